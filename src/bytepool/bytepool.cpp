#include "bytepool/bytepool.h"

#include <algorithm>
#include <bit>

namespace velto::bytepool {

struct Pool::Bucket {
  size_t size = 0;
  std::mutex mu;
  std::vector<detail::Slot*> free;                 // guarded by mu
  std::vector<std::unique_ptr<detail::Slot>> all;  // guarded by mu; owns every slot made

  void Put(detail::Slot* s) {
    std::lock_guard lock(mu);
    free.push_back(s);
  }
};

namespace {

// The size classes of the allocator behind the pools: a small-object ladder up to 32 KiB, then
// whole 8 KiB pages. The bucket ladders of the codec pools are built on these classes, so that a
// bucket's capacity is exactly what one allocation of its class holds.
constexpr size_t kClasses[] = {
    8,     16,    24,    32,    48,    64,    80,    96,    112,   128,   144,  160,   176,   192,
    208,   224,   240,   256,   288,   320,   352,   384,   416,   448,   480,  512,   576,   640,
    704,   768,   896,   1024,  1152,  1280,  1408,  1536,  1792,  2048,  2304, 2688,  3072,  3200,
    3456,  4096,  4864,  5376,  6144,  6528,  6784,  6912,  8192,  9472,  9728, 10240, 10880, 12288,
    13568, 14336, 16384, 18432, 19072, 20480, 21760, 24576, 27264, 28672, 32768};
constexpr size_t kPage = 8192;

int BitLen(uint64_t v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

}  // namespace

size_t SizeClass(size_t n) {
  if (n <= kClasses[std::size(kClasses) - 1]) {
    return *std::lower_bound(std::begin(kClasses), std::end(kClasses), n);
  }
  return (n + kPage - 1) / kPage * kPage;
}

void ReleaseFunc::operator()() const {
  if (slot_ == nullptr) return;
  uint64_t expected = token_;
  // Only the hand-out that owns the current token may return the buffer.
  if (slot_->token.compare_exchange_strong(expected, token_ + 1, std::memory_order_acq_rel)) {
    static_cast<Pool::Bucket*>(slot_->bucket)->Put(slot_);
  }
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    data_ = o.data_;
    size_ = o.size_;
    capacity_ = o.capacity_;
    release_ = o.release_;
    heap_ = std::move(o.heap_);
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.release_ = ReleaseFunc();
  }
  return *this;
}

void Buffer::Release() {
  if (release_) release_();
  release_ = ReleaseFunc();
  heap_.reset();
  data_ = nullptr;
  size_ = capacity_ = 0;
}

std::unique_ptr<Pool> Pool::New(int64_t min_size, int64_t max_size) {
  int s = BitLen(static_cast<uint64_t>(std::max<int64_t>(min_size, 1) - 1));
  uint64_t base = uint64_t{1} << s;
  uint64_t floor = base / 2 + 1;
  int t = BitLen(static_cast<uint64_t>(std::max(min_size, max_size) - 1));
  uint64_t top = uint64_t{1} << t;

  std::vector<int64_t> nominal;
  if (floor < base) nominal.push_back(static_cast<int64_t>(floor));
  for (int k = s; k <= t; ++k) {
    uint64_t p = uint64_t{1} << k;
    for (int q = 0; q < 4; ++q) {
      uint64_t v = p + q * p / 4;
      if (v > top) break;
      nominal.push_back(static_cast<int64_t>(v));
    }
  }
  // 16 KiB plus one header's worth: a full chunk with its tag and padding lands here.
  if (base <= 18432 && top >= 18432) nominal.push_back(18432);
  std::unique_ptr<Pool> p = NewSizes(std::move(nominal));
  if (p->min_request_ < floor) p->min_request_ = floor;
  return p;
}

std::unique_ptr<Pool> Pool::NewSizes(std::vector<int64_t> in) {
  std::vector<size_t> sorted;
  for (int64_t v : in) {
    if (v > 0) sorted.push_back(SizeClass(static_cast<size_t>(v)));
  }
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<size_t> sizes;
  for (size_t next : sorted) {
    while (!sizes.empty() && sizes.back() * 5 / 4 < next) {
      size_t fill = SizeClass(sizes.back() + 1);
      if (fill >= next) break;
      sizes.push_back(fill);
    }
    sizes.push_back(next);
  }
  size_t min_request = sizes.empty() ? 0 : (sizes.front() * 4 + 4) / 5;
  return std::unique_ptr<Pool>(new Pool(std::move(sizes), min_request));
}

Pool::Pool(std::vector<size_t> sizes, size_t min_request)
    : sizes_(std::move(sizes)), min_request_(min_request) {
  for (size_t s : sizes_) {
    auto b = std::make_unique<Bucket>();
    b->size = s;
    buckets_.push_back(std::move(b));
  }
}

Pool::~Pool() {
  for (auto& b : buckets_) {
    for (auto& s : b->all) delete[] s->data;
  }
}

int Pool::BucketIndex(int64_t n) const {
  if (n <= 0 || sizes_.empty() || static_cast<size_t>(n) < min_request_) return -1;
  auto it = std::lower_bound(sizes_.begin(), sizes_.end(), static_cast<size_t>(n));
  if (it == sizes_.end()) return -1;
  return static_cast<int>(it - sizes_.begin());
}

size_t Pool::CapacityFor(int64_t n) const {
  if (n <= 0) return 0;
  int i = BucketIndex(n);
  return i < 0 ? static_cast<size_t>(n) : sizes_[i];
}

Buffer Pool::Acquire(int64_t n) {
  Buffer out;
  if (n <= 0) return out;
  int i = BucketIndex(n);
  if (i < 0) {
    out.heap_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(n));
    out.data_ = out.heap_.get();
    out.size_ = out.capacity_ = static_cast<size_t>(n);
    return out;
  }
  Bucket& b = *buckets_[i];
  detail::Slot* slot = nullptr;
  {
    std::lock_guard lock(b.mu);
    if (!b.free.empty()) {
      slot = b.free.back();
      b.free.pop_back();
    } else {
      // A bucket that ran dry grows by a quarter of what it holds, rounded up: a pool whose peak
      // use creeps up then allocates ever more rarely, not at every new peak.
      const size_t add = (b.all.size() + 4) / 4;
      for (size_t i = 0; i < add; ++i) {
        auto s = std::make_unique<detail::Slot>();
        s->data = new uint8_t[b.size];
        s->capacity = b.size;
        s->bucket = &b;
        if (i == 0) {
          slot = s.get();
        } else {
          b.free.push_back(s.get());
        }
        b.all.push_back(std::move(s));
      }
      // Room for every slot to come back without the free list growing under the lock later;
      // grown by doubling, so that it is not made again at each growth of the bucket.
      if (b.free.capacity() < b.all.size()) {
        b.free.reserve(std::max(b.all.size(), 2 * b.free.capacity()));
      }
    }
  }
  // The slot came off the free list, so nobody else holds it: advance to the next odd token.
  uint64_t token = slot->token.fetch_add(1, std::memory_order_acq_rel) + 1;
  out.data_ = slot->data;
  out.size_ = static_cast<size_t>(n);
  out.capacity_ = slot->capacity;
  out.release_ = ReleaseFunc(slot, token);
  return out;
}

Pool& LegacyLargePool() {
  static Pool* p = Pool::New(256, 131072).release();
  return *p;
}
Pool& LegacyPayloadPool() {
  static Pool* p = Pool::New(256, 32768).release();
  return *p;
}
Pool& V36Pool() {
  // From 32 bytes: a record header being assembled and the small records of interactive traffic
  // are served too.
  static Pool* p = Pool::New(32, 131072).release();
  return *p;
}
Pool& DatagramPool() {
  static Pool* p = Pool::New(32, 65536).release();
  return *p;
}
Pool& RelayPool() {
  static Pool* p = Pool::New(4096, 131072).release();
  return *p;
}

}  // namespace velto::bytepool
