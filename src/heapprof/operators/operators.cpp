// The replacement operators new and delete (every form: plain, array, nothrow, sized, aligned)
// that feed the heap sampler. A separate object (velto_heapprof_operators), linked only into the
// programs that want a heap profile; every other program keeps the C++ library's own operators.
#include <cstdlib>
#include <new>

#include "heapprof/heapprof.h"

namespace {

using velto::heapprof::detail::OnAlloc;
using velto::heapprof::detail::OnFree;

struct MarkLinked {
  MarkLinked() { velto::heapprof::detail::MarkOperatorsLinked(); }
} mark_linked;

void* Allocate(std::size_t size) noexcept {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) OnAlloc(p, size);
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) noexcept {
  std::size_t a = static_cast<std::size_t>(align);
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  if (::posix_memalign(&p, a, size == 0 ? 1 : size) != 0) return nullptr;
  OnAlloc(p, size);
  return p;
}

// The standard's loop: ask the new-handler for memory until it gives up.
template <typename F>
void* OrThrow(F allocate) {
  while (true) {
    if (void* p = allocate()) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void Release(void* p) noexcept {
  OnFree(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  return OrThrow([n] { return Allocate(n); });
}
void* operator new[](std::size_t n) {
  return OrThrow([n] { return Allocate(n); });
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return OrThrow([n, a] { return AllocateAligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return OrThrow([n, a] { return AllocateAligned(n, a); });
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}

void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
