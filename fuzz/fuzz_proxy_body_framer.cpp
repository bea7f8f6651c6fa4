// The HTTP proxy's body framer on outside bytes: how much of a client's stream belongs to the one
// request it forwards. The answer may not depend on how the reads split the stream, a body that
// ends is found again from its own bytes alone, and nothing is taken past its end.
//
// Input: a kind byte (even: chunked; odd: a length from the next two bytes), a seed byte for the
// read sizes, then the stream.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "proxy/conn.h"

using velto::proxy::BodyFramer;

namespace {

struct Outcome {
  size_t taken = 0;
  bool done = false;
  std::string error;
};

// Feeds the stream in reads of sizes from a small generator seeded by `seed` (0: all at once).
Outcome Feed(BodyFramer f, std::span<const uint8_t> stream, uint8_t seed) {
  Outcome out;
  uint32_t state = seed;
  size_t at = 0;
  while (at < stream.size()) {
    size_t n = stream.size() - at;
    if (seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 7);
    }
    auto r = f.Take(stream.subspan(at, n));
    if (!r) {
      out.error = r.error().Message();
      return out;
    }
    if (*r > n) std::abort();
    if (f.Done() && *r < n) {
      // Past the end nothing more is taken.
      auto again = f.Take(stream.subspan(at + *r, n - *r));
      if (!again || *again != 0) std::abort();
    }
    if (!f.Done() && *r != n) std::abort();  // before the end, every byte is the body's
    out.taken += *r;
    at += n;
    if (f.Done()) break;
  }
  out.done = f.Done();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::span<const uint8_t> in(data, size);
  const bool chunked = (in[0] & 1) == 0;
  uint64_t length = 0;
  std::span<const uint8_t> stream = in.subspan(2);
  if (!chunked) {
    if (stream.size() < 2) return 0;
    length = (uint64_t{stream[0]} << 8) | stream[1];
    stream = stream.subspan(2);
  }
  const BodyFramer framer = chunked ? BodyFramer::Chunked() : BodyFramer::Length(length);
  const Outcome whole = Feed(framer, stream, 0);
  const Outcome split = Feed(framer, stream, in[1] | 1);
  if (whole.error != split.error) std::abort();
  if (!whole.error.empty()) return 0;
  if (whole.done != split.done || whole.taken != split.taken) std::abort();
  if (!chunked) {
    if (whole.taken != std::min<uint64_t>(length, stream.size())) std::abort();
    if (whole.done != (length <= stream.size())) std::abort();
    return 0;
  }
  if (whole.done) {
    // The body alone frames itself to its last byte.
    const Outcome alone = Feed(framer, stream.first(whole.taken), 0);
    if (!alone.error.empty() || !alone.done || alone.taken != whole.taken) std::abort();
  }
  return 0;
}
