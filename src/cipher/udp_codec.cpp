#include "cipher/udp_codec.h"

#include <cstring>

#include "base/format.h"
#include "cipher/kdf.h"

namespace velto::cipher {

namespace {
const Error kNotInitialized = Error::Sentinel("udp codec is not initialized");
constexpr uint8_t kZeroNonce[24] = {};
}  // namespace

Result<UDPPacketCodec> UDPPacketCodec::New(std::string_view method, std::span<const uint8_t> key) {
  Result<MethodSpec> spec = ResolveMethod(method);
  if (!spec) return Fail(spec.error());
  size_t want = static_cast<size_t>(spec->KeySize);
  if (key.size() < want) {
    return Fail(errors::Errorf("session key too short: got=%d want>=%d", key.size(), want));
  }
  UDPPacketCodec c;
  c.spec_ = std::move(*spec);
  c.session_key_.assign(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(want));
  return c;
}

Result<std::unique_ptr<AEAD>> UDPPacketCodec::deriveAEADFromSalt(
    std::span<const uint8_t> salt) const {
  if (salt.size() != static_cast<size_t>(spec_.KeySize)) {
    return Fail(errors::Errorf("salt length mismatch: got=%d want=%d", salt.size(), spec_.KeySize));
  }
  Result<Bytes> sub = DeriveSubkey(spec_, salt, session_key_);
  if (!sub) return Fail(sub.error());
  return newAEADCipher(spec_.Name, *sub);
}

Result<std::vector<uint8_t>> UDPPacketCodec::EncryptParts(
    std::span<const std::span<const uint8_t>> parts) const {
  if (session_key_.empty()) return Fail(kNotInitialized);
  size_t ks = static_cast<size_t>(spec_.KeySize);
  size_t total = 0;
  for (auto p : parts) total += p.size();
  std::vector<uint8_t> out(ks + total + kTagSize);
  if (Status st = RandomBytes(std::span(out).first(ks)); !st) return Fail(st.error());
  Result<std::unique_ptr<AEAD>> aead = deriveAEADFromSalt(std::span(out).first(ks));
  if (!aead) return Fail(aead.error());
  uint8_t* w = out.data() + ks;
  for (auto p : parts) {
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
  uint8_t* body = out.data() + ks;
  if (Status st =
          (*aead)->Seal({kZeroNonce, static_cast<size_t>(spec_.NonceSize)}, {body, total}, body);
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<uint8_t>> UDPPacketCodec::Encrypt(std::span<const uint8_t> plaintext) const {
  std::span<const uint8_t> one[] = {plaintext};
  return EncryptParts(one);
}

Result<std::vector<uint8_t>> UDPPacketCodec::Decrypt(std::span<const uint8_t> packet) const {
  if (session_key_.empty()) return Fail(kNotInitialized);
  size_t ks = static_cast<size_t>(spec_.KeySize);
  if (packet.size() <= ks) return Fail(ErrUDPPacketTooShort);
  Result<std::unique_ptr<AEAD>> aead = deriveAEADFromSalt(packet.first(ks));
  if (!aead) return Fail(aead.error());
  std::span<const uint8_t> body = packet.subspan(ks);
  if (body.size() < kTagSize) return Fail(ErrOpen);
  std::vector<uint8_t> out(body.size() - kTagSize);
  if (Status st =
          (*aead)->Open({kZeroNonce, static_cast<size_t>(spec_.NonceSize)}, body, out.data());
      !st) {
    return Fail(st.error());
  }
  return out;
}

}  // namespace velto::cipher
