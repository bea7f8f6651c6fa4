#include "v36/packet.h"

#include <algorithm>

#include <openssl/evp.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "v36/wire.h"

namespace velto::v36 {

namespace {

void PutHeader(const PacketHeader& h, uint8_t out[kPacketHeaderLen]) {
  wire::Put32(out, h.association);
  wire::Put32(out + 4, h.flow);
  wire::Put64(out + 8, h.counter);
}

// Four zero bytes, then the counter big-endian.
void PacketNonce(uint64_t counter, uint8_t nonce[12]) {
  std::memset(nonce, 0, 4);
  wire::Put64(nonce + 4, counter);
}

EVP_CIPHER_CTX* NewBlockCipher(const Key& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

void Block(EVP_CIPHER_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
  int n = 0;
  EVP_CipherUpdate(ctx, out, &n, in, 16);
}

}  // namespace

Result<HeaderCipher> HeaderCipher::New(uint8_t direction, const Key& server_public_key) {
  if (direction != DirectionC2S && direction != DirectionS2C) return Fail(ErrInvalidMessage);
  Key key = DeriveHeaderKey(server_public_key, direction);
  HeaderCipher c;
  c.enc_ = NewBlockCipher(key, true);
  c.dec_ = NewBlockCipher(key, false);
  Wipe(key);
  if (c.enc_ == nullptr || c.dec_ == nullptr)
    return Fail(Error::New("v36: AES-256 key setup failed"));
  return c;
}

HeaderCipher::HeaderCipher(HeaderCipher&& other) noexcept { *this = std::move(other); }

HeaderCipher& HeaderCipher::operator=(HeaderCipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    enc_ = std::exchange(other.enc_, nullptr);
    dec_ = std::exchange(other.dec_, nullptr);
  }
  return *this;
}

HeaderCipher::~HeaderCipher() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

std::array<uint8_t, kPacketHeaderLen> HeaderCipher::Seal(const PacketHeader& h) const {
  uint8_t plain[kPacketHeaderLen];
  PutHeader(h, plain);
  std::array<uint8_t, kPacketHeaderLen> out;
  std::lock_guard lock(mu_);
  Block(enc_, plain, out.data());
  return out;
}

Result<PacketHeader> HeaderCipher::Open(std::span<const uint8_t> packet) const {
  if (packet.size() < kPacketHeaderLen) return Fail(ErrInvalidMessage);
  uint8_t plain[kPacketHeaderLen];
  {
    std::lock_guard lock(mu_);
    Block(dec_, packet.data(), plain);
  }
  return PacketHeader{wire::Get32(plain), wire::Get32(plain + 4), wire::Get64(plain + 8)};
}

PacketCipher::PacketCipher(const Key& flow_key) : key_(flow_key) {}

Result<std::vector<uint8_t>> PacketCipher::Seal(uint32_t association, uint32_t flow,
                                                uint64_t counter, uint8_t type,
                                                std::span<const uint8_t> message,
                                                int padding) const {
  if (type == 0 || padding < 0 || message.size() + size_t(padding) + 1 > kMaxPacketPlaintext) {
    return Fail(ErrInvalidMessage);
  }
  const size_t plain_len = message.size() + 1 + size_t(padding);
  std::vector<uint8_t> body(plain_len + 16, 0);
  std::copy(message.begin(), message.end(), body.begin());
  body[message.size()] = type;
  uint8_t ad[kPacketHeaderLen];
  PutHeader({association, flow, counter}, ad);
  uint8_t nonce[12];
  PacketNonce(counter, nonce);
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(body.data(), body.data() + plain_len, nullptr,
                                                     body.data(), plain_len, ad, sizeof ad, nullptr,
                                                     nonce, key_.data());
  return body;
}

Result<OpenedPacket> PacketCipher::Open(uint32_t association, uint32_t flow, uint64_t counter,
                                        std::span<uint8_t> body) const {
  if (body.size() < 16 || body.size() > kMaxPacketPlaintext + 16) return Fail(ErrIncomplete);
  const size_t plain_len = body.size() - 16;
  uint8_t ad[kPacketHeaderLen];
  PutHeader({association, flow, counter}, ad);
  uint8_t nonce[12];
  PacketNonce(counter, nonce);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(body.data(), nullptr, body.data(),
                                                         plain_len, body.data() + plain_len, ad,
                                                         sizeof ad, nonce, key_.data()) != 0) {
    return Fail(ErrAuthFailed);
  }
  size_t end = plain_len;
  while (end > 0 && body[end - 1] == 0) end--;
  if (end == 0) return Fail(ErrInvalidMessage);
  return OpenedPacket{body[end - 1], body.first(end - 1)};
}

Result<std::vector<uint8_t>> SealPacket(const PacketCipher& packet, const HeaderCipher& header,
                                        uint32_t association, uint32_t flow, uint64_t counter,
                                        uint8_t type, std::span<const uint8_t> message,
                                        int padding) {
  auto body = packet.Seal(association, flow, counter, type, message, padding);
  if (!body) return Fail(body.error());
  auto h = header.Seal({association, flow, counter});
  std::vector<uint8_t> out;
  out.reserve(h.size() + body->size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<uint64_t> Counter::Take() {
  if (next_ == std::numeric_limits<uint64_t>::max()) return Fail(ErrExhausted);
  return next_++;
}

Window::Window(size_t words) : bits_(std::max<size_t>(words, 1), 0) {}  // never empty

bool Window::Check(uint64_t c) const {
  if (!initialised_ || c > highest_) return true;
  const uint64_t age = highest_ - c;
  if (age >= 64 * bits_.size()) return false;
  return (bits_[age / 64] >> (age % 64) & 1) == 0;
}

bool Window::Commit(uint64_t c) {
  if (!Check(c)) return false;
  if (!initialised_) {
    initialised_ = true;
    highest_ = c;
  } else if (c > highest_) {
    const uint64_t shift = c - highest_;
    const size_t n = bits_.size();
    if (shift >= 64 * n) {
      std::fill(bits_.begin(), bits_.end(), 0);
    } else {
      // Moving every bit towards higher ages: word k takes bits from words k - whole and
      // k - whole - 1.
      const size_t whole = size_t(shift / 64), part = size_t(shift % 64);
      for (size_t k = n; k-- > 0;) {
        uint64_t v = 0;
        if (k >= whole) {
          v = bits_[k - whole] << part;
          if (part != 0 && k >= whole + 1) v |= bits_[k - whole - 1] >> (64 - part);
        }
        bits_[k] = v;
      }
    }
    highest_ = c;
  }
  const uint64_t age = highest_ - c;
  bits_[age / 64] |= uint64_t(1) << (age % 64);
  return true;
}

}  // namespace velto::v36
