// The daemon's diagnostics on the hot paths.
//
// DiagLogOff: Logf with the switch off, from 8 threads, against formatting the same line with
// Sprintf and dropping it (what a logger that formats first pays on every DNS query).
//
// DiagLogFiltered: the switch on for dns at "warn", a "debug" line of category udp, 8 threads,
// against the same reference. memory DiagLogFilteredAllocs: heap allocations per filtered call.
//
// LogRing: 8 threads adding entries through the daemon's log ring into a log file with rotation,
// against 8 threads writing the same preformatted line to one O_APPEND file under one mutex.
//
// HeapSampler: a 64-byte allocation and its free with the heap sampler active, against malloc
// and free of the same size. This program replaces operator new with the allocation counter
// (alloc_counter.h), so the pair calls the sampler's hooks around malloc and free exactly as the
// sampling operators (heapprof/operators) do, with sampled blocks alive so that each free looks
// its address up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "alloc_counter.h"
#include "base/clock.h"
#include "base/format.h"
#include "control/service/log_ring.h"
#include "heapprof/heapprof.h"
#include "log/diaglog/diaglog.h"
#include "log/file/logfile.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

// The arguments of a typical DNS router line.
const std::string kName = "updates.example.test";
constexpr int kType = 28;
constexpr int kID = 4711;

void BM_DiagLogOff_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) diaglog::Reset();
  for (auto _ : state) {
    diaglog::Logf("debug", "dns", "router query name=%s type=%d id=%d", kName, kType, kID);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_DiagLogOff_Reference(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = Sprintf("router query name=%s type=%d id=%d", kName, kType, kID);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagLogOff_Ours)->Threads(8)->UseRealTime();
BENCHMARK(BM_DiagLogOff_Reference)->Threads(8)->UseRealTime();

FakeClock g_clock(Time::FromCivil(2030, 1, 1));

void BM_DiagLogFiltered_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) {
    (void)diaglog::Configure(g_clock, "warn", {"dns"}, std::chrono::hours(1));
  }
  const uint64_t allocs_before = bench::AllocCount();
  for (auto _ : state) {
    diaglog::Logf("debug", "udp", "router query name=%s type=%d id=%d", kName, kType, kID);
  }
  const uint64_t allocs = bench::AllocCount() - allocs_before;
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Counted over every thread's calls while this thread ran: zero stays zero.
    state.counters["memory_DiagLogFilteredAllocs"] =
        static_cast<double>(allocs) / static_cast<double>(state.iterations());
    diaglog::Reset();
  }
}
void BM_DiagLogFiltered_Reference(benchmark::State& state) {
  for (auto _ : state) {
    std::string line = Sprintf("router query name=%s type=%d id=%d", kName, kType, kID);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiagLogFiltered_Ours)->Threads(8)->UseRealTime();
BENCHMARK(BM_DiagLogFiltered_Reference)->Threads(8)->UseRealTime();

fs::path BenchDir(std::string_view tag) {
  fs::path p = fs::temp_directory_path() /
               ("velto-bench-diag-" + std::string(tag) + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

const std::string kMessage =
    "diag category=dns router answer name=updates.example.test type=28 id=4711 rcode=0 "
    "upstream=tunnel elapsed_ms=12";

struct RingBench {
  fs::path dir = BenchDir("ring");
  control::logRing ring{SystemClock::Default()};
  RingBench() {
    Result<logfile::Opened> o = logfile::openInDir(dir.string(), "daemon", 0600, nullptr);
    if (o) ring.setSink(std::move(o->sink));
  }
  ~RingBench() {
    (void)ring.close();
    fs::remove_all(dir);
  }
};
RingBench* g_ring = nullptr;

void BM_LogRing_Ours(benchmark::State& state) {
  if (state.thread_index() == 0) g_ring = new RingBench();
  for (auto _ : state) g_ring->ring.add("DEBUG", kMessage);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_ring;
    g_ring = nullptr;
  }
}

struct AppendBench {
  fs::path dir = BenchDir("append");
  int fd = ::open((dir / "velto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::mutex mu;
  std::string line = logfile::formatLine("daemon", "DEBUG", kMessage, Time::FromCivil(2030, 1, 1));
  ~AppendBench() {
    ::close(fd);
    fs::remove_all(dir);
  }
};
AppendBench* g_append = nullptr;

void BM_LogRing_Reference(benchmark::State& state) {
  if (state.thread_index() == 0) g_append = new AppendBench();
  for (auto _ : state) {
    std::lock_guard lock(g_append->mu);
    benchmark::DoNotOptimize(::write(g_append->fd, g_append->line.data(), g_append->line.size()));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_append;
    g_append = nullptr;
  }
}
BENCHMARK(BM_LogRing_Ours)->Threads(8)->UseRealTime();
BENCHMARK(BM_LogRing_Reference)->Threads(8)->UseRealTime();

// A few large sampled blocks stay alive, so the sampler's free path has a table to look in.
struct LiveSamples {
  void* blocks[8];
  LiveSamples() {
    for (void*& b : blocks) {
      b = std::malloc(4 << 20);
      heapprof::detail::OnAlloc(b, 4 << 20);
    }
  }
};

void BM_HeapSampler_Ours(benchmark::State& state) {
  heapprof::SetSampleRate(heapprof::kDefaultSampleRate);  // as the daemon arms it
  static LiveSamples live;
  benchmark::DoNotOptimize(live);
  for (auto _ : state) {
    void* p = std::malloc(64);
    heapprof::detail::OnAlloc(p, 64);
    benchmark::DoNotOptimize(p);
    heapprof::detail::OnFree(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_HeapSampler_Reference(benchmark::State& state) {
  for (auto _ : state) {
    void* p = std::malloc(64);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeapSampler_Ours);
BENCHMARK(BM_HeapSampler_Reference);

}  // namespace

BENCHMARK_MAIN();
