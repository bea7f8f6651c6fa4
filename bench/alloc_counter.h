// Counts every heap allocation of a benchmark program by replacing the global operator new.
// Include it in exactly one file of a program (each bench_<area>.cpp is a whole program).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velto::bench {
inline std::atomic<uint64_t> g_allocs{0};
inline std::atomic<uint64_t> g_alloc_bytes{0};
inline std::atomic<int64_t> g_live_bytes{0};
inline thread_local bool t_uncounted = false;
// The most live heap bytes seen while peak tracking is on (ResetPeak turns it on).
inline std::atomic<bool> g_track_peak{false};
inline std::atomic<int64_t> g_peak_live_bytes{0};
// Allocations made so far by the whole program (but the threads left out below), and the bytes
// they asked for.
inline uint64_t AllocCount() { return g_allocs.load(std::memory_order_relaxed); }
inline uint64_t AllocBytes() { return g_alloc_bytes.load(std::memory_order_relaxed); }
// Heap bytes held right now by every thread (as the allocator sized the blocks), for what a
// structure keeps once built rather than what building it churned through.
inline int64_t LiveBytes() { return g_live_bytes.load(std::memory_order_relaxed); }
// Leaves the calling thread's allocations out of the counts from now on: for the benchmark's own
// peers, whose heap use is not what is measured.
inline void LeaveThreadUncounted() { t_uncounted = true; }

inline void CountAlloc(size_t n) {
  if (t_uncounted) return;
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
}
inline void* TrackLive(void* p) {
  if (p != nullptr) {
    int64_t now = g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                                         std::memory_order_relaxed) +
                  static_cast<int64_t>(malloc_usable_size(p));
    if (g_track_peak.load(std::memory_order_relaxed)) {
      int64_t peak = g_peak_live_bytes.load(std::memory_order_relaxed);
      while (now > peak &&
             !g_peak_live_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
      }
    }
  }
  return p;
}
// Starts peak tracking from the live bytes of now; PeakLiveBytes is the most held since.
inline void ResetPeak() {
  g_peak_live_bytes.store(g_live_bytes.load(std::memory_order_relaxed));
  g_track_peak.store(true);
}
inline int64_t PeakLiveBytes() { return g_peak_live_bytes.load(std::memory_order_relaxed); }
}  // namespace velto::bench

// GCC cannot see that these operators pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  velto::bench::CountAlloc(n);
  if (void* p = velto::bench::TrackLive(std::malloc(n ? n : 1))) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  velto::bench::CountAlloc(n);
  return velto::bench::TrackLive(std::malloc(n ? n : 1));
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
  if (p != nullptr) {
    velto::bench::g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                                         std::memory_order_relaxed);
  }
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
