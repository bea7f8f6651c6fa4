// OpenSSL for velto, opened on the first call into it.
//
// Every command starts this program, and most of them never speak TLS or use a cipher. Linked in,
// OpenSSL's method, algorithm and object tables are some 370 KB of pointers that the loader
// relocates at every start, copying each of their pages, and its constructor probes the CPU: a
// third of `velto version`'s start. So the program links no OpenSSL code: each function it calls
// is a stub here, which jumps through its own slot. The slot starts empty; the first call opens the
// system's libssl (and with it libcrypto), looks the function up, fills the slot and goes on into
// it, with the caller's arguments untouched. Later calls cost one indirect jump.
//
// x86-64 only (the build links OpenSSL itself elsewhere); the list of stubs is functions.h.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "opensslstubs/functions.h"

#ifndef VELTO_LIBSSL_SONAME
#error "VELTO_LIBSSL_SONAME names the system's libssl (the build sets it)"
#endif

// A stub's record, in the program's writable data: the function's address once known (zero before),
// then its name. The name is text, not a pointer, so the records need no relocation at start.
//
// The stub: load the slot; if filled, jump; else hand the record to velto_openssl_bind in r11, the
// one register that is neither an argument nor preserved across calls.
asm(R"(
    .macro velto_openssl_stub name
    .pushsection .data.velto_openssl, "aw"
    .balign 8
.Lvelto_openssl_record_\name:
    .quad 0
    .asciz "\name"
    .popsection
    .text
    .globl \name
    .hidden \name
    .type \name, @function
    .balign 16
\name:
    movq .Lvelto_openssl_record_\name(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:  leaq .Lvelto_openssl_record_\name(%rip), %r11
    jmp velto_openssl_bind
    .size \name, . - \name
    .endm
)");

#define VELTO_OPENSSL_STUB(name) "velto_openssl_stub " #name "\n"
asm(VELTO_OPENSSL_FUNCTIONS(VELTO_OPENSSL_STUB));

// The first call of a function: keep every register an argument may be in (the six integer ones,
// al with a variadic call's count of vector registers, xmm0 to xmm7), resolve, restore, and jump
// to the function as if called directly. Arguments on the stack stay where the caller put them.
// On entry the stack is 8 bytes off 16 (the caller's return address); with rbp pushed and 192
// bytes below it, the resolver is called on a 16-byte boundary and the xmm saves are aligned.
asm(R"(
    .text
    .hidden velto_openssl_bind
    .type velto_openssl_bind, @function
    .balign 16
velto_openssl_bind:
    pushq %rbp
    movq %rsp, %rbp
    subq $192, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movaps %xmm0, 64(%rsp)
    movaps %xmm1, 80(%rsp)
    movaps %xmm2, 96(%rsp)
    movaps %xmm3, 112(%rsp)
    movaps %xmm4, 128(%rsp)
    movaps %xmm5, 144(%rsp)
    movaps %xmm6, 160(%rsp)
    movaps %xmm7, 176(%rsp)
    movq %r11, %rdi
    call velto_openssl_resolve
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movaps 64(%rsp), %xmm0
    movaps 80(%rsp), %xmm1
    movaps 96(%rsp), %xmm2
    movaps 112(%rsp), %xmm3
    movaps 128(%rsp), %xmm4
    movaps 144(%rsp), %xmm5
    movaps 160(%rsp), %xmm6
    movaps 176(%rsp), %xmm7
    leave
    jmp *%r11
    .size velto_openssl_bind, . - velto_openssl_bind
)");

namespace {

// A stub cannot return an error its caller would understand, and a missing libssl is a broken
// installation: say so and stop.
[[noreturn]] void fail(const char* what, const char* detail) {
  const char* parts[] = {"velto: ", what, ": ", detail ? detail : "unknown error", "\n"};
  for (const char* p : parts) {
    [[maybe_unused]] ssize_t n = ::write(2, p, std::strlen(p));
  }
  std::abort();
}

}  // namespace

// Called by velto_openssl_bind with a stub's record; returns the function's address. Threads that
// meet the same empty slot at once each look it up and store the same address.
extern "C" [[gnu::visibility("hidden"), gnu::used]] void* velto_openssl_resolve(void** record) {
  static void* const library = [] {
    void* h = ::dlopen(VELTO_LIBSSL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) fail("cannot open " VELTO_LIBSSL_SONAME, ::dlerror());
    return h;
  }();
  const char* name = reinterpret_cast<const char*>(record + 1);
  // Searches libssl and what it depends on: libcrypto.
  void* fn = ::dlsym(library, name);
  if (fn == nullptr) fail("cannot find an OpenSSL function", name);
  __atomic_store_n(record, fn, __ATOMIC_RELEASE);
  return fn;
}
