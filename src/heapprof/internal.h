// Internal to velto_heapprof: what the sampler keeps per stack, and the writer's copy of it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "heapprof/heapprof.h"

namespace velto::heapprof::detail {

inline constexpr size_t kBuckets = size_t{1} << 12;  // distinct sampled stacks

// The sampled totals of one stack (return addresses, innermost first).
struct Bucket {
  bool used = false;
  int depth = 0;
  uint64_t hash = 0;
  uintptr_t pc[kMaxFrames] = {};
  int64_t alloc_n = 0, alloc_b = 0, inuse_n = 0, inuse_b = 0;
};

bool OperatorsLinked();
// The used buckets, copied under the sampler's lock into a malloc'ed array (free it with free);
// nullptr when that memory is not there.
Bucket* CopyBuckets(size_t& count);

}  // namespace velto::heapprof::detail
