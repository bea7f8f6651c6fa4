// TCP records: a sealed 4-byte header, clear padding and a sealed body, under one direction's key
// with a counter that advances by two per record.
//
//   sealed header (20) | padding (P) | sealed body (L + 16)
//
// Header H: byte 0 bit 7 clear -> bytes 0-1 are P (0..512) and the code is 0 (data); bit 7 set ->
// bits 0-6 are the code (1..127) and byte 1 is P (0..255). Bytes 2-3 are L (0..16383). The body's
// additional data is H followed by the padding.
//
// A RecordCipher belongs to one direction of one tunnel and is used by one task at a time.
// Received payloads are decrypted in place in buffers from the v36 byte pool and lent to the
// caller until its next call on the cipher; in the steady state nothing is allocated.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bytepool/bytepool.h"
#include "v36/v36.h"

namespace velto::v36 {

inline constexpr size_t kRecordHeaderLen = 20;  // 4 bytes of H and a 16-byte tag
inline constexpr size_t kRecordOverhead = 36;
inline constexpr size_t kMaxRecordPayload = 16383;
inline constexpr size_t kMaxDataPadding = 512;
inline constexpr size_t kMaxControlPadding = 255;
inline constexpr size_t kMaxRecordLen = kRecordOverhead + kMaxDataPadding + kMaxRecordPayload;
// Undecoded input a cipher holds at most; more is a flood.
inline constexpr size_t kMaxBufferedInput = 131072;

// ChaCha20-Poly1305 (RFC 8439) under one key, keeping its cipher context between messages so that
// a message costs no set-up. One task at a time.
class AEAD {
 public:
  explicit AEAD(const Key& key);
  ~AEAD();
  AEAD(AEAD&& other) noexcept;
  AEAD& operator=(AEAD&& other) noexcept;
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Writes plaintext.size() + 16 bytes to out; out may equal plaintext.data().
  void Seal(const uint8_t nonce[12], std::span<const uint8_t> ad,
            std::span<const uint8_t> plaintext, uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to out (which may equal ciphertext.data()); false when
  // the tag does not match (out then holds garbage).
  bool Open(const uint8_t nonce[12], std::span<const uint8_t> ad,
            std::span<const uint8_t> ciphertext, uint8_t* out);

 private:
  void Init(bool encrypt);

  Key key_{};
  EVP_CIPHER_CTX* ctx_ = nullptr;
  int mode_ = -1;  // 1 encrypt, 0 decrypt, -1 not initialised
};

// Growing a vector value-initialises the new bytes; sealing overwrites them all at once, so the
// write buffer skips that pass.
template <typename T>
struct NoInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
// The buffer records are sealed into; a tunnel keeps one and reuses its capacity.
using WireBuffer = std::vector<uint8_t, NoInitAllocator<uint8_t>>;

// One decoded record; the payload is borrowed from the cipher.
struct Record {
  uint8_t code = 0;
  std::span<uint8_t> payload;
};

class RecordCipher {
 public:
  explicit RecordCipher(const Key& key);
  ~RecordCipher() { Close(); }
  RecordCipher(RecordCipher&&) noexcept = default;
  RecordCipher& operator=(RecordCipher&&) noexcept = default;

  // Appends one record to dst (whose capacity the caller keeps between writes).
  Status SealInto(WireBuffer& dst, uint8_t code, std::span<const uint8_t> payload,
                  std::span<const uint8_t> padding);

  // The next complete record from what is buffered plus `input`. ErrIncomplete: everything given
  // has been kept and more is needed. The payload stays valid until the next call of any method.
  Result<Record> FeedBorrowed(std::span<const uint8_t> input);
  // The next complete record of what is already buffered, without new input and without ending
  // the loans of the records given since the last FeedBorrowed: a reader can take every record
  // one read brought and pass all their payloads on at once. ErrIncomplete when no whole record
  // is buffered (what there is stays kept for the next FeedBorrowed).
  Result<Record> NextBuffered();
  // Decodes `record`, exactly one whole record, decrypting in place.
  Result<Record> OpenInput(std::span<uint8_t> record);
  // Bytes of a partial record plus undecoded input.
  size_t BufferedLen() const;
  // Returns the buffers whose contents the caller borrowed.
  void ReleaseBorrowed();
  // Returns every buffer and fails the cipher.
  void Close();

  uint64_t Counter() const { return q_; }
  bool Failed() const { return failed_; }

  // Test hook: the counter (for exhaustion tests).
  void SetCounterForTest(uint64_t q) { q_ = q; }

 private:
  struct Decoded {
    size_t consumed = 0;
    Result<Record> record;
  };
  // Decodes from `in`. A record that lies whole in `in` is opened into `out` at the same offsets
  // (out may equal in.data()); without `out`, bytes are assembled in the partial buffer.
  Decoded Decode(std::span<const uint8_t> in, uint8_t* out);
  // Marks the cipher failed, returns every buffer and passes err on.
  Error FailWith(const Error& err);
  void GrowPartial(size_t need);

  AEAD aead_;
  uint64_t q_ = 0;
  bool failed_ = false;
  bytepool::Buffer partial_;  // size() = bytes held
  bytepool::Buffer held_;
  bytepool::Buffer pending_;  // size() = bytes held; [offset_, size()) undecoded
  size_t pending_off_ = 0;
  bool have_header_ = false;
  uint8_t code_ = 0;
  size_t padding_len_ = 0;
  size_t payload_len_ = 0;
  std::array<uint8_t, 4 + kMaxDataPadding> ad_{};
};

}  // namespace velto::v36
