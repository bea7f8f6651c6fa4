// The allocation sampler. Sampled blocks live in an open-addressing table keyed by address: a
// free looks its address up without a lock (a sequence counter tells it when a removal moved
// entries under it, and it looks again), and only a hit takes the mutex. Everything here is in
// static arrays: the sampler runs inside operator new and must not allocate through it.
#include <execinfo.h>
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "heapprof/internal.h"

namespace velto::heapprof {

namespace detail {

namespace {

constexpr size_t kSlots = size_t{1} << 16;  // live sampled blocks, at most half of them used
constexpr size_t kSlotMask = kSlots - 1;

std::atomic<bool> g_linked{false};
std::atomic<size_t> g_rate{0};       // armed by the process that wants a profile
std::atomic<uint64_t> g_live{0};     // sampled blocks not yet freed
std::atomic<uint64_t> g_version{0};  // odd while a removal moves entries

std::atomic<uintptr_t> g_keys[kSlots];  // 0: empty
uint32_t g_slot_bucket[kSlots];         // under g_mu
uint64_t g_slot_size[kSlots];           // under g_mu
size_t g_used_slots = 0;                // under g_mu

std::mutex g_mu;
Bucket g_buckets[kBuckets];  // under g_mu

std::atomic<uint32_t> g_collections{0};
std::atomic<uint64_t> g_last_collection{0};

thread_local int64_t t_countdown = 0;
thread_local bool t_drawn = false;
thread_local uint64_t t_rng = 0;
// Inside the sampler or the writer's copy: this thread's allocations are not sampled.
thread_local bool t_busy = false;

size_t SlotOf(uintptr_t p) {
  return static_cast<size_t>((p >> 4) * 0x9E3779B97F4A7C15ull >> 48) & kSlotMask;
}

uint64_t NextRandom() {
  if (t_rng == 0) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    t_rng = (reinterpret_cast<uintptr_t>(&t_rng) ^ static_cast<uint64_t>(ts.tv_nsec) ^
             (static_cast<uint64_t>(ts.tv_sec) << 32)) |
            1;
  }
  // xorshift64*
  t_rng ^= t_rng >> 12;
  t_rng ^= t_rng << 25;
  t_rng ^= t_rng >> 27;
  return t_rng * 0x2545F4914F6CDD1Dull;
}

// Bytes until the next sample: exponential with mean `rate`, so every byte is equally likely.
int64_t Draw(size_t rate) {
  double u = (static_cast<double>(NextRandom() >> 11) + 1.0) / 9007199254740993.0;  // (0, 1]
  double bytes = -std::log(u) * static_cast<double>(rate);
  if (bytes > 4e18) bytes = 4e18;
  return static_cast<int64_t>(bytes) + 1;
}

uint64_t HashFrames(const uintptr_t* pc, int depth) {
  uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i) h = (h ^ pc[i]) * 1099511628211ull;
  return h;
}

// The bucket of a stack, made when new; nullptr when the table is full. Under g_mu.
Bucket* BucketFor(const uintptr_t* pc, int depth, uint32_t& index) {
  uint64_t h = HashFrames(pc, depth);
  for (size_t i = 0; i < kBuckets; ++i) {
    size_t at = (h + i) & (kBuckets - 1);
    Bucket& b = g_buckets[at];
    if (!b.used) {
      b.used = true;
      b.hash = h;
      b.depth = depth;
      std::memcpy(b.pc, pc, sizeof(uintptr_t) * static_cast<size_t>(depth));
      index = static_cast<uint32_t>(at);
      return &b;
    }
    if (b.hash == h && b.depth == depth &&
        std::memcmp(b.pc, pc, sizeof(uintptr_t) * static_cast<size_t>(depth)) == 0) {
      index = static_cast<uint32_t>(at);
      return &b;
    }
  }
  return nullptr;
}

// Under g_mu: empties slot i, moving later entries of its probe run back (linear probing's
// removal without tombstones), inside an odd g_version so that lock-free readers look again.
void RemoveSlotLocked(size_t i) {
  g_version.fetch_add(1, std::memory_order_acq_rel);
  size_t j = i;
  while (true) {
    j = (j + 1) & kSlotMask;
    uintptr_t key = g_keys[j].load(std::memory_order_relaxed);
    if (key == 0) break;
    size_t home = SlotOf(key);
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    g_slot_bucket[i] = g_slot_bucket[j];
    g_slot_size[i] = g_slot_size[j];
    g_keys[i].store(key, std::memory_order_relaxed);
    i = j;
  }
  g_keys[i].store(0, std::memory_order_relaxed);
  --g_used_slots;
  g_version.fetch_add(1, std::memory_order_release);
}

// Under g_mu, or lock-free inside a stable g_version: the slot holding p, or kSlots.
size_t FindSlot(uintptr_t p) {
  size_t i = SlotOf(p);
  for (size_t n = 0; n < kSlots; ++n, i = (i + 1) & kSlotMask) {
    uintptr_t key = g_keys[i].load(std::memory_order_relaxed);
    if (key == p) return i;
    if (key == 0) return kSlots;
  }
  return kSlots;
}

[[gnu::noinline]] void Record(void* p, size_t size) {
  t_busy = true;
  void* frames[kMaxFrames + 2];
  int n = backtrace(frames, kMaxFrames + 2);
  // Drop this function and OnAlloc; the stack starts at the operator.
  constexpr int kSkip = 2;
  uintptr_t pc[kMaxFrames];
  int depth = 0;
  for (int i = kSkip; i < n && depth < kMaxFrames; ++i)
    pc[depth++] = reinterpret_cast<uintptr_t>(frames[i]);
  {
    std::lock_guard lock(g_mu);
    uint32_t index = 0;
    Bucket* b = BucketFor(pc, depth, index);
    if (b != nullptr && g_used_slots < kSlots / 2) {
      b->alloc_n += 1;
      b->alloc_b += size;
      b->inuse_n += 1;
      b->inuse_b += size;
      const uintptr_t key = reinterpret_cast<uintptr_t>(p);
      size_t i = SlotOf(key);
      while (g_keys[i].load(std::memory_order_relaxed) != 0) i = (i + 1) & kSlotMask;
      g_slot_bucket[i] = index;
      g_slot_size[i] = size;
      // Publishing into an empty slot moves no entry: readers need no new version.
      g_keys[i].store(key, std::memory_order_release);
      ++g_used_slots;
      g_live.fetch_add(1, std::memory_order_relaxed);
    }
  }
  t_busy = false;
}

}  // namespace

void MarkOperatorsLinked() { g_linked.store(true, std::memory_order_release); }

[[gnu::noinline]] void OnAlloc(void* p, size_t size) {
  const size_t rate = g_rate.load(std::memory_order_relaxed);
  if (rate == 0) return;
  if (!t_drawn) {
    t_drawn = true;
    t_countdown = Draw(rate);
  }
  t_countdown -= static_cast<int64_t>(size);
  if (t_countdown > 0) return;
  t_countdown = Draw(rate);
  if (t_busy) return;
  Record(p, size);
}

void OnFree(void* p) {
  if (p == nullptr || g_live.load(std::memory_order_relaxed) == 0) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  while (true) {
    const uint64_t before = g_version.load(std::memory_order_acquire);
    if ((before & 1) == 0) {
      size_t at = FindSlot(key);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (g_version.load(std::memory_order_relaxed) == before) {
        if (at == kSlots) return;  // not a sampled block: the common case, no lock taken
        break;
      }
    }
    // A removal moved entries meanwhile: decide under the lock.
    std::lock_guard lock(g_mu);
    if (FindSlot(key) == kSlots) return;
    break;
  }
  std::lock_guard lock(g_mu);
  size_t at = FindSlot(key);
  if (at == kSlots) return;
  Bucket& b = g_buckets[g_slot_bucket[at]];
  b.inuse_n -= 1;
  b.inuse_b -= g_slot_size[at];
  RemoveSlotLocked(at);
  g_live.fetch_sub(1, std::memory_order_relaxed);
}

bool OperatorsLinked() { return g_linked.load(std::memory_order_acquire); }

Bucket* CopyBuckets(size_t& count) {
  // malloc, not new: the copy is made under the sampler's lock.
  Bucket* out = static_cast<Bucket*>(std::malloc(sizeof(Bucket) * kBuckets));
  if (out == nullptr) return nullptr;
  const bool busy = t_busy;
  t_busy = true;
  count = 0;
  {
    std::lock_guard lock(g_mu);
    for (const Bucket& b : g_buckets) {
      if (b.used) out[count++] = b;
    }
  }
  t_busy = busy;
  return out;
}

}  // namespace detail

bool Available() { return detail::OperatorsLinked(); }

void SetSampleRate(size_t bytes) { detail::g_rate.store(bytes, std::memory_order_relaxed); }
size_t SampleRate() { return detail::g_rate.load(std::memory_order_relaxed); }

void Collect(Clock& clock) {
  ::malloc_trim(0);
  detail::g_last_collection.store(static_cast<uint64_t>(clock.Now().UnixNano()),
                                  std::memory_order_relaxed);
  detail::g_collections.fetch_add(1, std::memory_order_release);
}

Collections CollectionStats() {
  Collections c;
  c.count = detail::g_collections.load(std::memory_order_acquire);
  c.last_end_unix_nanos = detail::g_last_collection.load(std::memory_order_relaxed);
  return c;
}

}  // namespace velto::heapprof
