// Counts every heap allocation of a benchmark program by replacing the global operator new.
// Include it in exactly one file of a program (each bench_<area>.cpp is a whole program).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace velto::bench {
inline std::atomic<uint64_t> g_allocs{0};
inline std::atomic<uint64_t> g_alloc_bytes{0};
// Allocations made so far by the whole program, and the bytes they asked for.
inline uint64_t AllocCount() { return g_allocs.load(std::memory_order_relaxed); }
inline uint64_t AllocBytes() { return g_alloc_bytes.load(std::memory_order_relaxed); }
}  // namespace velto::bench

// GCC cannot see that these operators pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  velto::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  velto::bench::g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  velto::bench::g_allocs.fetch_add(1, std::memory_order_relaxed);
  velto::bench::g_alloc_bytes.fetch_add(n, std::memory_order_relaxed);
  return std::malloc(n ? n : 1);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
