// The chunk layer of the legacy stream codec: one direction's sealer and opener.
//
// A chunk is a sealed 4-byte header record (header word, payload length L), P plain padding
// bytes, then a sealed payload record of L bytes. Records use the direction's sub-key and a
// little-endian nonce counter that advances after every record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "bytepool/bytepool.h"
#include "cipher/aead.h"

namespace velto::cipher {

inline const Error ErrAEADNeedMoreData = Error::Sentinel("aead need more data");
inline const Error ErrAEADControlChunkUnsupported =
    Error::Sentinel("aead control chunk unsupported");

inline constexpr size_t kMaxChunkPayload = 16383;
inline constexpr size_t kHeaderRecord = 4 + kTagSize;

// One decrypted chunk. The receiver owns it; its payload bytes stay valid until ReleasePayload
// (or destruction). Small payloads live inside the frame, larger ones in a buffer of the payload
// pool, so that receiving whole records allocates nothing.
class AEADFrame {
 public:
  bool Control = false;
  uint8_t ControlCode = 0;  // 0 for data

  std::span<const uint8_t> Payload() const {
    return pooled_.data() ? pooled_.span() : std::span<const uint8_t>(small_.data(), small_len_);
  }
  void ReleasePayload() {
    pooled_.Release();
    small_len_ = 0;
  }

 private:
  friend class ChunkOpener;
  static constexpr size_t kSmall = 128;
  bytepool::Buffer pooled_;
  uint32_t small_len_ = 0;
  std::array<uint8_t, kSmall> small_;
};

// A nonce counter: incremented as one little-endian integer.
class NonceCounter {
 public:
  explicit NonceCounter(size_t size) : size_(size) {}
  std::span<const uint8_t> bytes() const { return {b_.data(), size_}; }
  void Increment() {
    for (size_t i = 0; i < size_; ++i) {
      if (++b_[i] != 0) break;
    }
  }

 private:
  std::array<uint8_t, 24> b_{};
  size_t size_;
};

// Makes the AEAD of one direction from its session key and salt, both KeySize bytes.
Result<std::unique_ptr<AEAD>> MakeDirectionAEAD(const MethodSpec& spec,
                                                std::span<const uint8_t> session_key,
                                                std::span<const uint8_t> salt);

class ChunkSealer {
 public:
  static Result<std::unique_ptr<ChunkSealer>> Make(const MethodSpec& spec,
                                                   std::span<const uint8_t> session_key,
                                                   std::span<const uint8_t> salt);
  // Seals one record: out receives p.size() + 16 bytes (it may start at p's first byte).
  Status SealRecord(std::span<const uint8_t> p, uint8_t* out);

 private:
  ChunkSealer(std::unique_ptr<AEAD> aead, size_t nonce_size)
      : aead_(std::move(aead)), nonce_(nonce_size) {}
  std::unique_ptr<AEAD> aead_;
  NonceCounter nonce_;
};

// Turns one direction's chunk stream (after the preface) back into frames. Bytes may arrive in
// any split; a record that arrives whole inside one call is opened where it lies.
class ChunkOpener {
 public:
  static Result<std::unique_ptr<ChunkOpener>> Make(const MethodSpec& spec,
                                                   std::span<const uint8_t> session_key,
                                                   std::span<const uint8_t> salt,
                                                   bool allow_control);
  void set_allow_control(bool v) { allow_control_ = v; }

  // Appends the frames that b completes to *out. With no frame completed, fails with
  // ErrAEADNeedMoreData (not a failure: feed more). On any other error the frames of this call
  // are dropped from *out and the opener must not be used again.
  Status Feed(std::span<const uint8_t> b, std::vector<AEADFrame>* out);

  // Received bytes held but not yet yielded (a consumed header counts while its chunk is open).
  size_t Buffered() const { return state_ == kHeader ? size_ : size_ + kHeaderRecord; }

 private:
  enum State { kHeader = 1, kPadding = 2, kPayload = 3 };
  ChunkOpener(std::unique_ptr<AEAD> aead, size_t nonce_size, bool allow_control)
      : aead_(std::move(aead)), nonce_(nonce_size), allow_control_(allow_control) {}
  // The next n-byte record from b (advancing b), or an empty span while it is incomplete.
  std::span<const uint8_t> Assemble(std::span<const uint8_t>& b, size_t n);
  void ResetAssembly() {
    reasm_.Release();
    size_ = 0;
  }

  std::unique_ptr<AEAD> aead_;
  NonceCounter nonce_;
  bool allow_control_;
  bytepool::Buffer reasm_;
  size_t size_ = 0;
  State state_ = kHeader;
  size_t padding_left_ = 0;
  size_t payload_len_ = 0;
  bool control_flag_ = false;
  uint8_t control_code_ = 0;
};

}  // namespace velto::cipher
