// The heap profile of this process: a sampler of the allocations made through operator new and
// delete, and the writer of what it holds as a gzip-compressed pprof profile
// (perftools.profiles.Profile), with the sample types alloc_objects/count, alloc_space/bytes,
// inuse_objects/count and inuse_space/bytes.
//
//   if (heapprof::Available()) heapprof::WriteProfile(fd);
//
// The C library keeps no allocation stacks, so the sampler picks allocations at random, on
// average one per SampleRate() bytes allocated (each byte equally likely, so a large block is
// almost always picked and a small one seldom), and keeps the stack (up to 32 frames) and size of
// each picked block until it is freed; the profile scales the samples back to estimates of the
// whole heap. Only allocations through operator new and delete (every form) are seen: the
// replacement operators are a separate object (heapprof/operators, CMake target
// velto_heapprof_operators), linked only into the programs that want a profile (the velto
// program, the heap-profile tests, the benchmark); every other program keeps the plain
// allocator, and there Available() is false. Blocks the C libraries take with malloc are not
// seen; the profile's comments say so.
//
// Threads: every function may be called from any thread. The allocation and free paths take no
// lock unless the block is a sampled one; sampled blocks and the per-stack totals are kept under
// one internal mutex, which the writer holds only to copy them.
//
// Collections: this allocator has no collector; a collection is malloc_trim(0), which returns
// the free heap to the system. Collect runs one and counts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace velto::heapprof {

inline const Error ErrUnavailable = Error::Sentinel("heap profile is unavailable");

inline constexpr size_t kDefaultSampleRate = 512 * 1024;
inline constexpr int kMaxFrames = 32;

// Whether the replacement operators are linked into this program.
bool Available();
// The mean number of bytes between samples; 0, as a process starts, samples nothing (a program
// that links the operators but writes no profile, such as the command line, pays only a counter
// per allocation). Takes effect for each thread at its next sample.
void SetSampleRate(size_t bytes);
size_t SampleRate();

// The profile, gzip-compressed; ErrUnavailable without the operators.
Result<std::string> Profile();
// The profile written to an open file; ErrUnavailable without the operators, else a write error.
Status WriteProfile(int fd);

// One collection (malloc_trim(0)), stamped with the clock's time at its end.
void Collect(Clock& clock);
struct Collections {
  uint32_t count = 0;
  uint64_t last_end_unix_nanos = 0;
};
Collections CollectionStats();

// The hooks of the replacement operators: after an allocation of `size` bytes at `p` (not null),
// and before `p` is freed (null is fine).
namespace detail {
void MarkOperatorsLinked();
void OnAlloc(void* p, size_t size);
void OnFree(void* p);
}  // namespace detail

}  // namespace velto::heapprof
