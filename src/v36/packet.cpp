/*
 * Seals and opens UDP packets, numbers them and filters out replays. A packet is a 16-byte header
 * encrypted as a single AES block, followed by a ChaCha20-Poly1305 body that holds the message, a
 * type byte, zero padding and the tag. On receipt HeaderCipher::Open yields the flow and counter,
 * and PacketCipher::Open needs both to verify the body. Counter gives the sender numbers that
 * don't repeat, which the nonce depends on, and Window remembers those already received.
 */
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

// The same 16 bytes are encrypted as the header and authenticated with the body, so a header
// changed on the way makes the body fail to open.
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
  // With padding on, a decrypting context holds back the last block, and the single 16-byte update
  // in Block would return nothing.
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
  // If only one context could be made, the destructor of c frees it.
  if (c.enc_ == nullptr || c.dec_ == nullptr)
    return Fail(Error::New("v36: AES-256 key setup failed"));
  return c;
}

HeaderCipher::HeaderCipher(HeaderCipher&& other) noexcept { *this = std::move(other); }

// The mutex stays with each object and isn't taken here, so neither side may be in use during a
// move. The source keeps null contexts, which the destructor accepts but Seal and Open can't work
// with.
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
  // The method is const, but the OpenSSL context changes with each update, so concurrent callers
  // must take turns.
  std::lock_guard lock(mu_);
  Block(enc_, plain, out.data());
  return out;
}

// Nothing is authenticated at this point: foreign bytes simply decrypt to arbitrary fields. Treat
// them as hints for finding the flow until the body has opened.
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

Result<size_t> PacketCipher::SealInto(uint32_t association, uint32_t flow, uint64_t counter,
                                      uint8_t type, std::span<const uint8_t> message, int padding,
                                      std::span<uint8_t> out) const {
  // Type 0 is refused because Open finds the type as the last nonzero byte.
  if (type == 0 || padding < 0 || message.size() + size_t(padding) + 1 > kMaxPacketPlaintext) {
    return Fail(ErrInvalidMessage);
  }
  const size_t plain_len = message.size() + 1 + size_t(padding);
  if (out.size() < plain_len + 16) return Fail(ErrInvalidMessage);
  // The message may already stand at the front of out, or overlap it elsewhere. It is moved before
  // the type and padding are written, which could otherwise overwrite it.
  if (!message.empty() && message.data() != out.data()) {
    std::memmove(out.data(), message.data(), message.size());
  }
  out[message.size()] = type;
  std::memset(out.data() + message.size() + 1, 0, size_t(padding));
  uint8_t ad[kPacketHeaderLen];
  PutHeader({association, flow, counter}, ad);
  uint8_t nonce[12];
  PacketNonce(counter, nonce);
  // The nonce holds nothing but the counter, so a counter must not be used twice with the same
  // key. A 100-byte message with padding 10 has its type at offset 100, zeros up to 110 and the
  // tag at 111 to 126, 127 bytes in all.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plain_len, nullptr,
                                                     out.data(), plain_len, ad, sizeof ad, nullptr,
                                                     nonce, key_.data());
  return plain_len + 16;
}

Result<std::vector<uint8_t>> PacketCipher::Seal(uint32_t association, uint32_t flow,
                                                uint64_t counter, uint8_t type,
                                                std::span<const uint8_t> message,
                                                int padding) const {
  // Checked before the allocation too, since a negative padding would turn into a huge size.
  if (type == 0 || padding < 0 || message.size() + size_t(padding) + 1 > kMaxPacketPlaintext) {
    return Fail(ErrInvalidMessage);
  }
  std::vector<uint8_t> body(message.size() + 1 + size_t(padding) + 16);
  Result<size_t> n = SealInto(association, flow, counter, type, message, padding, body);
  if (!n) return Fail(n.error());
  return body;
}

// Decrypts in place, and the returned message is a view into body, so body must outlive it. Treat
// body as used up even on failure.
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
  // Zeros are stripped from the end until the type byte. A message that itself ends in zeros stays
  // whole, because its nonzero type stands behind it. A plaintext of zeros alone has no type and
  // is invalid.
  size_t end = plain_len;
  while (end > 0 && body[end - 1] == 0) end--;
  if (end == 0) return Fail(ErrInvalidMessage);
  return OpenedPacket{body[end - 1], body.first(end - 1)};
}

Result<size_t> SealPacketInto(const PacketCipher& packet, const HeaderCipher& header,
                              uint32_t association, uint32_t flow, uint64_t counter, uint8_t type,
                              std::span<const uint8_t> message, int padding,
                              std::span<uint8_t> out) {
  if (out.size() < kPacketHeaderLen) return Fail(ErrInvalidMessage);
  // The body is sealed before the header is written, so a message overlapping the header's space
  // is moved out first, and a refused call leaves those 16 bytes untouched.
  Result<size_t> body = packet.SealInto(association, flow, counter, type, message, padding,
                                        out.subspan(kPacketHeaderLen));
  if (!body) return Fail(body.error());
  auto h = header.Seal({association, flow, counter});
  std::memcpy(out.data(), h.data(), h.size());
  return kPacketHeaderLen + *body;
}

Result<std::vector<uint8_t>> SealPacket(const PacketCipher& packet, const HeaderCipher& header,
                                        uint32_t association, uint32_t flow, uint64_t counter,
                                        uint8_t type, std::span<const uint8_t> message,
                                        int padding) {
  if (padding < 0) return Fail(ErrInvalidMessage);
  std::vector<uint8_t> out(SealedPacketLen(message.size(), padding));
  Result<size_t> n =
      SealPacketInto(packet, header, association, flow, counter, type, message, padding, out);
  if (!n) return Fail(n.error());
  return out;
}

Result<uint64_t> Counter::Take() {
  // The maximum itself is not handed out, and the error repeats on later calls, since wrapping to
  // 0 would reuse nonces.
  if (next_ == std::numeric_limits<uint64_t>::max()) return Fail(ErrExhausted);
  return next_++;
}

Window::Window(size_t words) : bits_(std::max<size_t>(words, 1), 0) {}  // never empty

bool Window::Check(uint64_t c) const {
  if (!initialised_ || c > highest_) return true;
  const uint64_t age = highest_ - c;
  // Two words cover 128 counters: with 1000 as the highest, 873 can still be accepted, while 872
  // has age 128 and is too old. Age 70 is bit 6 of word 1.
  if (age >= 64 * bits_.size()) return false;
  return (bits_[age / 64] >> (age % 64) & 1) == 0;
}

// Call this only after the packet has authenticated, as a forged high counter would push genuine
// ones out of the window. It repeats Check, so a duplicate gets false.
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
      // Going from the highest word down reads each source word before it is overwritten. A shift
      // of 70 gives whole 1 and part 6, so word 1 becomes word 0 shifted by 6 and word 0 is
      // cleared.
      for (size_t k = n; k-- > 0;) {
        uint64_t v = 0;
        if (k >= whole) {
          v = bits_[k - whole] << part;
          // With part 0 the right shift would be by 64, which is undefined for a 64-bit value.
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
