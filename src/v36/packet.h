// UDP packets of an association: a 16-byte header enciphered as one AES-256 block (association,
// flow, counter), then a ChaCha20-Poly1305 body of message, type byte and zero padding, with the
// plain header as additional data.
//
// HeaderCipher and PacketCipher hold no per-packet state and may be shared between tasks;
// Counter and Window are guarded by whoever owns the flow.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "v36/v36.h"

namespace velto::v36 {

inline constexpr size_t kPacketHeaderLen = 16;
inline constexpr size_t kMaxPacketLen = 65535;
// Message, type byte and padding together.
inline constexpr size_t kMaxPacketPlaintext = kMaxPacketLen - kPacketHeaderLen - 16;  // 65503

struct PacketHeader {
  uint32_t association = 0;
  uint32_t flow = 0;
  uint64_t counter = 0;
};

class HeaderCipher {
 public:
  // direction 1 or 2; the key is derived from the server's public key.
  static Result<HeaderCipher> New(uint8_t direction, const Key& server_public_key);
  HeaderCipher(HeaderCipher&& other) noexcept;
  HeaderCipher& operator=(HeaderCipher&& other) noexcept;
  ~HeaderCipher();

  std::array<uint8_t, kPacketHeaderLen> Seal(const PacketHeader& h) const;
  // Deciphers the first 16 bytes of a packet.
  Result<PacketHeader> Open(std::span<const uint8_t> packet) const;

 private:
  HeaderCipher() = default;
  // One block per call; the lock makes the shared cipher contexts safe between tasks.
  mutable std::mutex mu_;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

struct OpenedPacket {
  uint8_t type = 0;
  std::span<uint8_t> message;  // inside the caller's body
};

class PacketCipher {
 public:
  explicit PacketCipher(const Key& flow_key);

  // The sealed body into out (at least message + 1 + padding + 16 bytes; message may start at
  // out's first byte); returns its length. Allocates nothing.
  Result<size_t> SealInto(uint32_t association, uint32_t flow, uint64_t counter, uint8_t type,
                          std::span<const uint8_t> message, int padding,
                          std::span<uint8_t> out) const;
  // The sealed body alone: message, type, `padding` zero bytes, tag.
  Result<std::vector<uint8_t>> Seal(uint32_t association, uint32_t flow, uint64_t counter,
                                    uint8_t type, std::span<const uint8_t> message,
                                    int padding) const;
  // Opens a sealed body in place; the message points into it.
  Result<OpenedPacket> Open(uint32_t association, uint32_t flow, uint64_t counter,
                            std::span<uint8_t> body) const;

 private:
  Key key_;
};

// The length of a sealed packet: header, message, type byte, padding and tag.
inline size_t SealedPacketLen(size_t message, int padding) {
  return kPacketHeaderLen + message + 1 + size_t(padding < 0 ? 0 : padding) + 16;
}
// SealPacket into out (at least SealedPacketLen bytes); returns the length. Allocates nothing.
Result<size_t> SealPacketInto(const PacketCipher& packet, const HeaderCipher& header,
                              uint32_t association, uint32_t flow, uint64_t counter, uint8_t type,
                              std::span<const uint8_t> message, int padding,
                              std::span<uint8_t> out);
// Sealed header then sealed body.
Result<std::vector<uint8_t>> SealPacket(const PacketCipher& packet, const HeaderCipher& header,
                                        uint32_t association, uint32_t flow, uint64_t counter,
                                        uint8_t type, std::span<const uint8_t> message,
                                        int padding);

// Packet numbers of one flow and direction.
class Counter {
 public:
  // The next counter; ErrExhausted (and no advance) once it would be 2^64 - 1.
  Result<uint64_t> Take();
  uint64_t Next() const { return next_; }
  void SetNextForTest(uint64_t n) { next_ = n; }

 private:
  uint64_t next_ = 0;
};

// Replay protection: bit k of the bitmap says that counter highest - k was accepted.
class Window {
 public:
  explicit Window(size_t words);
  static constexpr size_t kClientWords = 32;  // 2048 packets

  bool Check(uint64_t counter) const;
  bool Commit(uint64_t counter);

 private:
  std::vector<uint64_t> bits_;
  uint64_t highest_ = 0;
  bool initialised_ = false;
};

}  // namespace velto::v36
