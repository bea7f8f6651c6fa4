// Size-bucketed byte buffers for the tunnel codecs' hot paths, so that sealing and opening records
// does not allocate per record.
//
// A Pool keeps one free list per bucket size. Acquire(n) hands out a Buffer of the smallest bucket
// that fits n (its first n bytes are in use); requests that fit no bucket get a plain heap buffer.
// A Buffer gives its bytes back when it is released or destroyed.
//
// Every hand-out carries its own release token: a ReleaseFunc is bound to (buffer, hand-out), so a
// late second release, even after the buffer has been handed to someone else, is a no-op and never
// frees the buffer under its new holder. The token is checked with one compare-and-swap.
//
// Thread-safety: a Pool may be used from any thread. A Buffer belongs to one holder at a time.
// Ownership: buffers handed out must be released before their Pool is destroyed; the package pools
// (LegacyLargePool and friends) live for the whole process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velto::bytepool {

class Pool;

namespace detail {
struct Slot;
}

// Gives one hand-out of a pooled buffer back. Cheap to copy; every copy refers to the same
// hand-out, and only the first call of any copy acts.
class ReleaseFunc {
 public:
  ReleaseFunc() = default;
  void operator()() const;
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  friend class Pool;
  ReleaseFunc(detail::Slot* slot, uint64_t token) : slot_(slot), token_(token) {}
  detail::Slot* slot_ = nullptr;
  uint64_t token_ = 0;
};

// Bytes from a pool (or, for sizes no bucket serves, from the heap). Move-only; releases on
// destruction. The content is not cleared between hand-outs.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { Release(); }
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_, size_}; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  // A contiguous range of its first size() bytes, so that it converts to a span.
  uint8_t* begin() { return data_; }
  uint8_t* end() { return data_ + size_; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  // Changes the length within the capacity.
  void resize(size_t n) { size_ = n <= capacity_ ? n : capacity_; }
  // The release function of this hand-out; empty when the bytes are not pooled.
  ReleaseFunc release_func() const { return release_; }
  bool pooled() const { return static_cast<bool>(release_); }
  // Gives the bytes back now; the Buffer is empty afterwards.
  void Release();

 private:
  friend class Pool;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  ReleaseFunc release_;
  std::unique_ptr<uint8_t[]> heap_;  // set when not pooled
};

class Pool {
 public:
  // A ladder of buckets from about min_size to max_size, spaced by at most a quarter.
  static std::unique_ptr<Pool> New(int64_t min_size, int64_t max_size);
  // Buckets of exactly these sizes, after rounding each to the allocator's size class and
  // filling gaps wider than a quarter.
  static std::unique_ptr<Pool> NewSizes(std::vector<int64_t> sizes);

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The capacity that Acquire(n) hands out: 0 for n <= 0, the bucket size when a bucket serves
  // n, else n.
  size_t CapacityFor(int64_t n) const;
  // n bytes: empty for n <= 0; pooled when a bucket serves n; else a fresh heap buffer.
  Buffer Acquire(int64_t n);

  const std::vector<size_t>& sizes() const { return sizes_; }
  size_t min_request() const { return min_request_; }

 public:
  struct Bucket;  // internal: one size's free list

 private:
  Pool(std::vector<size_t> sizes, size_t min_request);
  int BucketIndex(int64_t n) const;

  std::vector<size_t> sizes_;
  std::vector<std::unique_ptr<Bucket>> buckets_;
  size_t min_request_ = 0;
};

// The capacity the allocator's size classes give a request of n bytes (n >= 1).
size_t SizeClass(size_t n);

// The pools of the tunnel codecs, made once and kept for the life of the process.
Pool& LegacyLargePool();    // New(256, 131072): sealing output and reassembly of legacy streams
Pool& LegacyPayloadPool();  // New(256, 32768): plaintext payloads of received legacy chunks
Pool& V36Pool();            // New(32, 131072): v36 records and packets
Pool& RelayPool();          // New(4096, 131072): relay reads, held only while bytes are there
Pool& DatagramPool();       // New(32, 65536): datagrams of the UDP sessions and the local relay

namespace detail {
struct Slot {
  uint8_t* data = nullptr;
  size_t capacity = 0;
  void* bucket = nullptr;  // Pool::Bucket
  // Even while free, odd while handed out; each hand-out gets the next odd value as its token.
  std::atomic<uint64_t> token{0};
};
}  // namespace detail

}  // namespace velto::bytepool
