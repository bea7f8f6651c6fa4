/*
 * Seals and opens single datagrams, each under a sub-key derived from the session key and the salt
 * at its front. Sealing writes a random salt, joins the parts behind it and encrypts them in
 * place; opening splits the packet at the same offsets and reverses this. Both meet in crypt,
 * which derives the sub-key and runs the cipher that New picked. The vector-returning calls are
 * wrappers that allocate and then use the in-place ones.
 */
#include "cipher/udp_codec.h"

#include <sodium.h>

#include <cstring>

#include "base/format.h"
#include "cipher/kdf.h"

namespace velto::cipher {

namespace {
const Error kNotInitialized = Error::Sentinel("udp codec is not initialized");
// A constant nonce is acceptable because the key changes with each salt; two datagrams with the
// same salt would share both key and nonce. 24 bytes cover the longest nonce used here, and
// shorter ones read a prefix.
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
  // Every datagram has a key of its own: libsodium's one-shot calls take the key as they go,
  // where an OpenSSL context would be made, keyed and freed per datagram.
  if (sodium_init() >= 0) {
    const std::string& n = c.spec_.Name;
    if (n == "chacha20-ietf-poly1305") {
      c.direct_ = Direct::kChaCha;
    } else if (n == "xchacha20-ietf-poly1305") {
      c.direct_ = Direct::kXChaCha;
    } else if ((n == "aes-256-gcm" || n == "sodium-aes-256-gcm") &&
               crypto_aead_aes256gcm_is_available()) {
      // Without the processor support direct_ stays kNone, and crypt takes the general AEAD, as it
      // does for other methods.
      c.direct_ = Direct::kAes256;
    }
  }
  return c;
}

Status UDPPacketCodec::crypt(bool seal, std::span<const uint8_t> salt, std::span<uint8_t> body,
                             uint8_t* tag) const {
  // Later steps lean on this check: salt.size() also serves as the sub-key's length.
  if (salt.size() != static_cast<size_t>(spec_.KeySize)) {
    return Fail(errors::Errorf("salt length mismatch: got=%d want=%d", salt.size(), spec_.KeySize));
  }
  uint8_t sub[32];
  if (Status st = DeriveSubkeyInto(spec_, salt, session_key_, sub); !st) return st;
  uint8_t* const b = body.data();
  const size_t n = body.size();
  // The direct calls report through rc and the general AEAD through `out`; the one not used keeps
  // its success value.
  int rc = 0;
  Status out;
  switch (direct_) {
    case Direct::kChaCha:
      rc = seal ? crypto_aead_chacha20poly1305_ietf_encrypt_detached(b, tag, nullptr, b, n, nullptr,
                                                                     0, nullptr, kZeroNonce, sub)
                : crypto_aead_chacha20poly1305_ietf_decrypt_detached(b, nullptr, b, n, tag, nullptr,
                                                                     0, kZeroNonce, sub);
      break;
    case Direct::kXChaCha:
      rc = seal ? crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
                      b, tag, nullptr, b, n, nullptr, 0, nullptr, kZeroNonce, sub)
                : crypto_aead_xchacha20poly1305_ietf_decrypt_detached(b, nullptr, b, n, tag,
                                                                      nullptr, 0, kZeroNonce, sub);
      break;
    case Direct::kAes256:
      rc = seal ? crypto_aead_aes256gcm_encrypt_detached(b, tag, nullptr, b, n, nullptr, 0, nullptr,
                                                         kZeroNonce, sub)
                : crypto_aead_aes256gcm_decrypt_detached(b, nullptr, b, n, tag, nullptr, 0,
                                                         kZeroNonce, sub);
      break;
    case Direct::kNone: {
      // The tag follows the body, where every caller keeps it: the AEAD writes and reads them as
      // one.
      Result<std::unique_ptr<AEAD>> aead =
          newAEADCipher(spec_.Name, std::span<const uint8_t>(sub, salt.size()));
      // Cut to the method's own nonce length.
      const std::span<const uint8_t> nonce(kZeroNonce, static_cast<size_t>(spec_.NonceSize));
      if (!aead) {
        out = Fail(aead.error());
      } else if (seal) {
        out = (*aead)->Seal(nonce, body, b);
      } else {
        // Reaches past `body` to take in the tag, which is valid only because the tag lies
        // directly behind it.
        out = (*aead)->Open(nonce, {b, n + kTagSize}, b);
      }
      break;
    }
  }
  // Comes before either result is looked at, so the sub-key is wiped after a failed open too.
  sodium_memzero(sub, sizeof sub);
  if (rc != 0) return Fail(ErrOpen);
  return out;
}

// With KeySize 32, parts of 7 and 100 bytes make 32 + 107 + 16 = 155 bytes; any room beyond that
// in `out` is left alone. No parts, or empty ones, still give a valid datagram of salt and tag.
Result<size_t> UDPPacketCodec::SealPartsInto(std::span<const std::span<const uint8_t>> parts,
                                             std::span<uint8_t> out) const {
  // An empty session key is the mark of a default-constructed codec.
  if (session_key_.empty()) return Fail(kNotInitialized);
  const size_t ks = static_cast<size_t>(spec_.KeySize);
  size_t total = 0;
  for (auto p : parts) total += p.size();
  const size_t size = SealedSize(total);
  if (out.size() < size) return Fail(Error::New("udp packet buffer too small"));
  // The salt is written before the parts are read, so no part may lie in the first KeySize bytes
  // of `out`.
  if (Status st = RandomSaltBytes(out.first(ks)); !st) return Fail(st.error());
  uint8_t* w = out.data() + ks;
  for (auto p : parts) {
    // memmove allows a part to overlap its own destination, but not the space an earlier part has
    // already filled. The test skips empty parts, whose pointer may be null.
    if (!p.empty()) std::memmove(w, p.data(), p.size());
    w += p.size();
  }
  if (Status st = crypt(true, out.first(ks), out.subspan(ks, total), out.data() + ks + total);
      !st) {
    return Fail(st.error());
  }
  return size;
}

Result<size_t> UDPPacketCodec::OpenInPlace(std::span<uint8_t> packet) const {
  if (session_key_.empty()) return Fail(kNotInitialized);
  const size_t ks = static_cast<size_t>(spec_.KeySize);
  // Both checks come before the subtraction below, which would otherwise wrap around. With KeySize
  // 32, up to 32 bytes is too short, 33 to 47 fails as ErrOpen, and 48 is a datagram with an empty
  // body.
  if (packet.size() <= ks) return Fail(ErrUDPPacketTooShort);
  if (packet.size() - ks < kTagSize) return Fail(ErrOpen);
  const size_t len = packet.size() - ks - kTagSize;
  if (Status st = crypt(false, packet.first(ks), packet.subspan(ks, len), packet.data() + ks + len);
      !st) {
    return Fail(st.error());
  }
  return len;
}

Result<std::vector<uint8_t>> UDPPacketCodec::EncryptParts(
    std::span<const std::span<const uint8_t>> parts) const {
  size_t total = 0;
  for (auto p : parts) total += p.size();
  std::vector<uint8_t> out(SealedSize(total));
  Result<size_t> n = SealPartsInto(parts, out);
  if (!n) return Fail(n.error());
  return out;
}

Result<std::vector<uint8_t>> UDPPacketCodec::Encrypt(std::span<const uint8_t> plaintext) const {
  std::span<const uint8_t> one[] = {plaintext};
  return EncryptParts(one);
}

Result<std::vector<uint8_t>> UDPPacketCodec::Decrypt(std::span<const uint8_t> packet) const {
  // Opening overwrites its input, so the caller's read-only packet is copied first.
  std::vector<uint8_t> copy(packet.begin(), packet.end());
  Result<size_t> n = OpenInPlace(copy);
  if (!n) return Fail(n.error());
  const size_t ks = static_cast<size_t>(spec_.KeySize);
  // Dropping the salt moves the plain text to the front, and the resize then cuts off the tag: 155
  // bytes become 123, then 107.
  copy.erase(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(ks));
  copy.resize(*n);
  return copy;
}

}  // namespace velto::cipher
