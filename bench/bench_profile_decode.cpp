// The profile editor's strict request decoder on the largest body the content routes take.
//
// ProfileDecode: ours is the control server's strict decode of a 6 MiB import-content body
// (UTF-8 check, the UTF-16 escape scan, the first-value split and the decode into the request
// record); the reference is a bare Boost.JSON parse of the same bytes. Goal: ratio >= 0.5.
//
// memory ProfileDecodePeak: the most heap bytes held at once during one strict decode, over what
// was held before it (the body itself is not counted). Goal: at most three times the body.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <boost/json.hpp>
#include <string>

#include "alloc_counter.h"
#include "control/api/records.h"
#include "control/server/handlers.h"

namespace {

using namespace velto;

constexpr size_t kLimit = 6324224;

// A profile text of about 6 MiB with the escapes an editor's text carries: line breaks, quotes,
// tabs and a few non-ASCII characters as raw UTF-8 and as \u escapes (one a surrogate pair).
const std::string& TheBody() {
  static const std::string body = [] {
    std::string line =
        "[Peer] # caf\xC3\xA9 \\u00e9 \\ud83d\\ude00 \\\"quoted\\\"\\tAllowedIPs = 0.0.0.0/0\\n";
    std::string content;
    const std::string head = "{\"name\":\"big\",\"region\":\"jp\",\"tags\":[\"a\"],\"content\":\"";
    while (head.size() + content.size() + line.size() + 2 <= 6 * 1024 * 1024) content += line;
    return head + content + "\"}";
  }();
  return body;
}

const bool kWarmHeap = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

void BM_ProfileDecode_Ours(benchmark::State& state) {
  const std::string& body = TheBody();
  for (auto _ : state) {
    control::api::profileContentRequest req;
    if (control::server::strictProfileDecode(body, false, kLimit, req) != 0) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(req.Content.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ProfileDecode_Reference(benchmark::State& state) {
  const std::string& body = TheBody();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    benchmark::DoNotOptimize(&v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_ProfileDecodePeak(benchmark::State& state) {
  const std::string& body = TheBody();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t before = bench::LiveBytes();
    bench::ResetPeak();
    {
      control::api::profileContentRequest req;
      if (control::server::strictProfileDecode(body, false, kLimit, req) != 0) {
        state.SkipWithError("decode failed");
      }
      benchmark::DoNotOptimize(req.Content.data());
    }
    peak = std::max(peak, bench::PeakLiveBytes() - before);
  }
  state.counters["memory_ProfileDecodePeak"] = static_cast<double>(peak);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

BENCHMARK(BM_ProfileDecode_Ours);
BENCHMARK(BM_ProfileDecode_Reference);
BENCHMARK(BM_ProfileDecodePeak)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
