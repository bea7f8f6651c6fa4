// The control service's hot paths.
//
// StatusCached: the GUI polls the status every second. Ours is StatusForCaller (the cached form
// over a published observation) plus encoding, with a 2,000-node catalog in the state and a live
// runtime; the reference encodes the finished record only, so the ratio shows what the assembly
// adds to the encoding it cannot avoid. The background observation is the poll's side work by
// design (one worker at a time, outside the reply), so the run keeps worker admission closed
// after one observation was published.
//
// TrafficView: the GUI polls the traffic view every second. Ours is Traffic() (the source read
// under the service's locks, the recorder's check and its copy of a full 300-sample history)
// plus encoding; the reference encodes the same finished snapshot.
//
// memory TrafficHistory: heap bytes the recorder holds with a full history (300 s of samples).
//
// memory LogRingEntry: heap bytes per Log once the ring is full, with the log file attached.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "alloc_counter.h"
#include "control/service/log_ring.h"
#include "control/service/service.h"
#include "daemon/compose/compose.h"
#include "state/store.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

constexpr int kNodes = 2000;

// The daemon's log hooks with the process-wide diagnostic switch left alone.
struct quietDiagHooks final : compose::daemonLogHooks {
  control::LogHookRestore setDiagLogger(control::DiagSink) override { return {}; }
};

struct BenchDir {
  fs::path path;
  explicit BenchDir(std::string_view tag) {
    path = fs::temp_directory_path() /
           ("velto-bench-" + std::string(tag) + "-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() { fs::remove_all(path); }
  config::Paths Paths() const {
    config::Paths p;
    p.ConfigDir = (path / "config").string();
    p.RuntimeDir = (path / "run").string();
    p.LogDir = (path / "logs").string();
    p.StateFile = (path / "config" / "state.json").string();
    p.ProfilesDir = (path / "config" / "profiles").string();
    return p;
  }
};

class benchRuntime : public packet::Runtime {
 public:
  std::vector<engine::Listener> Listeners() const override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Status> CloseAsync() override { co_return Status{}; }
};

struct ServiceUnderTest {
  BenchDir dir{"control"};
  state::Store store{dir.Paths(), SystemClock::Default()};
  FakeClock clock;
  std::unique_ptr<control::Service> svc;

  ServiceUnderTest() {
    (void)store.Update([](state::PersistentState& st) {
      st.AuthState = "logged_in";
      st.LegacyCustomAPIBaseURLMigrated = true;
      st.APIBaseURL = "https://api.example.net";
      st.Mode.Transport = "veltovpn";
      for (int i = 0; i < kNodes; ++i) {
        state::Node n;
        n.ID = std::to_string(100000 + i);
        n.Name = "Node " + std::to_string(i);
        n.Region = "US";
        n.Host = "192.0.2." + std::to_string(i % 250 + 1);
        st.Catalog.Nodes.push_back(std::move(n));
      }
      st.SelectedNodeID = "101999";
      return Status{};
    });
    control::ServiceOptions o{
        .version = "1.0.0", .store = &store, .lifecycle = "systemd", .clock = &clock};
    o.hooks = std::make_shared<quietDiagHooks>();
    compose::withDaemonEngines(o);
    svc = std::move(*control::NewServiceWithOptions(std::move(o)));
    auto rt = std::make_shared<control::runtimeState>();
    rt->source = "node";
    rt->target = "101000";
    rt->protocol = "veltovpn";
    rt->nodeID = "101000";
    rt->runtime = std::make_shared<benchRuntime>();
    rt->vpnExitIPs = state::VPNExitIPStatus{.IPv4 = "203.0.113.9"};
    svc->runtimes().setRuntime(rt);
    (void)svc->status().StatusForCaller({});
    while (svc->observer().statusSampling()) std::this_thread::yield();
    svc->background().stopAdmission();
  }
};

void BM_StatusCached_Ours(benchmark::State& state) {
  ServiceUnderTest s;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = state::MarshalDaemonStatus(s.svc->status().StatusForCaller({}));
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StatusCached_Ours);

void BM_StatusCached_Reference(benchmark::State& state) {
  ServiceUnderTest s;
  const state::DaemonStatus finished = s.svc->status().StatusForCaller({});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = state::MarshalDaemonStatus(finished);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_StatusCached_Reference);

class benchTrafficRuntime : public packet::Runtime, public packet::TrafficTotalsProvider {
 public:
  std::vector<engine::Listener> Listeners() const override { return {}; }
  Status Close() override { return {}; }
  boost::asio::awaitable<Status> CloseAsync() override { co_return Status{}; }
  traffic::Totals TrafficTotals() override { return {true, "payload", up, down}; }
  uint64_t up = 0, down = 0;
};

// A service whose recorder holds a full history of its live runtime's traffic.
struct TrafficUnderTest {
  BenchDir dir{"traffic"};
  state::Store store{dir.Paths(), SystemClock::Default()};
  FakeClock clock{Time::FromUnix(1700000000, 123456789)};
  std::unique_ptr<control::Service> svc;

  TrafficUnderTest() {
    control::ServiceOptions o{
        .version = "1.0.0", .store = &store, .lifecycle = "systemd", .clock = &clock};
    o.hooks = std::make_shared<quietDiagHooks>();
    compose::withDaemonEngines(o);
    svc = std::move(*control::NewServiceWithOptions(std::move(o)));
    auto engine = std::make_shared<benchTrafficRuntime>();
    auto rt = std::make_shared<control::runtimeState>();
    rt->protocol = "veltovpn";
    rt->connectedSince = clock.Now();
    rt->runtime = engine;
    svc->runtimes().setRuntime(rt);
    for (int i = 0; i < 400; ++i) {
      engine->up += 123457 + 17 * i;
      engine->down += 2345679 + 31 * i;
      if (i > 0) clock.Advance(std::chrono::seconds(1));
      svc->traffic().Sample({clock.Now(), clock.Monotonic()});
    }
  }
};

void BM_TrafficView_Ours(benchmark::State& state) {
  TrafficUnderTest t;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = json::Marshal(t.svc->traffic().View());
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TrafficView_Ours);

void BM_TrafficView_Reference(benchmark::State& state) {
  TrafficUnderTest t;
  const traffic::Snapshot finished = t.svc->traffic().View();
  if (finished.Samples.size() != 301) state.SkipWithError("history is not full");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = json::Marshal(finished);
    bytes += json.size();
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TrafficView_Reference);

void BM_TrafficHistory(benchmark::State& state) {
  FakeClock clock;
  int64_t held = 0;
  for (auto _ : state) {
    const int64_t before = bench::LiveBytes();
    auto rec = std::make_unique<traffic::Recorder>();
    for (uint64_t i = 0; i < 300; ++i) {
      rec->Update({clock.Now(), clock.Monotonic()}, "2023-11-14T22:13:20Z/2023-11-14T22:13:20Z",
                  {true, "payload", i * 1000, i * 2000});
      clock.Advance(std::chrono::seconds(1));
    }
    held = bench::LiveBytes() - before;
    benchmark::DoNotOptimize(rec);
  }
  state.counters["memory_TrafficHistory"] = static_cast<double>(held);
}
BENCHMARK(BM_TrafficHistory);

void BM_LogRingEntry(benchmark::State& state) {
  BenchDir dir("logring");
  FakeClock clock;
  control::logRing ring(clock);
  auto opened = logfile::openInDir(dir.path.string(), "daemon", 0600, nullptr);
  ring.setSink(std::move(opened->sink));
  const std::string message(64, 'm');  // the text each entry owns
  for (size_t i = 0; i < 2 * control::logRing::kLimit; ++i) ring.add("INFO", message);
  const uint64_t before = bench::AllocBytes();
  int64_t n = 0;
  for (auto _ : state) {
    ring.add("INFO", message);
    ++n;
  }
  state.counters["memory_LogRingEntry"] =
      static_cast<double>(bench::AllocBytes() - before) / static_cast<double>(n);
}
BENCHMARK(BM_LogRingEntry);

}  // namespace

BENCHMARK_MAIN();
