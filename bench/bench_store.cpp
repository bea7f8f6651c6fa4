// A change of one small field through the store when the state holds a 5,000-node catalog: every
// Update reads the whole file, applies the change, writes the whole state and replaces the file
// durably (flush of the file and its directory). The reference writes the same bytes with the
// same atomic replacement and nothing else, so the ratio shows what the store adds to the
// unavoidable I/O. Both wait on the disk's flushes, so their rates come from real time.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "config/config.h"
#include "platform/file/atomic_file.h"
#include "state/sealing.h"
#include "state/store.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

constexpr int kNodes = 5000;

struct BenchDir {
  fs::path path;
  BenchDir() {
    path = fs::temp_directory_path() / ("velto-bench-store-" + std::to_string(::getpid()));
    fs::create_directories(path);
  }
  ~BenchDir() { fs::remove_all(path); }
  config::Paths Paths() const {
    config::Paths p;
    p.ConfigDir = path.string();
    p.RuntimeDir = (path / "run").string();
    p.LogDir = (path / "run" / "logs").string();
    p.StateFile = (path / "state.json").string();
    p.ProfilesDir = (path / "profiles").string();
    return p;
  }
};

Status FillCatalog(state::PersistentState& s) {
  s.LegacyCustomAPIBaseURLMigrated = true;
  s.APIBaseURL = "https://api.example.com";
  s.APIDomains = {"https://d1.example.com", "https://d2.example.com"};
  s.Catalog.Nodes.clear();
  for (int i = 0; i < kNodes; ++i) {
    state::Node n;
    n.ID = std::to_string(100000 + i);
    n.Name = "Node " + std::to_string(i);
    n.Region = "US";
    n.Host = "n" + std::to_string(i) + ".nodes.example.net";
    n.Port = 443;
    n.Type = "ss";
    n.Tags = std::vector<std::string>{"premium"};
    s.Catalog.Nodes.push_back(std::move(n));
  }
  return {};
}

void BM_StoreUpdate_Ours(benchmark::State& bs) {
  BenchDir dir;
  state::Store store(dir.Paths(), SystemClock::Default());
  if (!store.Update(FillCatalog)) {
    bs.SkipWithError("seed update failed");
    return;
  }
  for (auto _ : bs) {
    Result<state::PersistentState> st = store.Update([](state::PersistentState& s) -> Status {
      ++s.Update.CurrentVersionNum;
      return {};
    });
    if (!st) bs.SkipWithError(st.error().Message().c_str());
    benchmark::DoNotOptimize(st);
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_StoreUpdate_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreUpdate_Reference(benchmark::State& bs) {
  BenchDir dir;
  state::PersistentState st = state::DefaultPersistentState();
  (void)FillCatalog(st);
  Result<state::PersistentState> sealed = state::protectPersistentStateForDisk(st);
  const std::string data = json::MarshalIndent(*sealed, "", "  ") + "\n";
  const fs::path target = dir.path / "state.json";
  for (auto _ : bs) {
    Status s = platform::WriteFileAtomic(target, data, {.mode = 0600, .what = "state file"});
    if (!s) bs.SkipWithError(s.error().Message().c_str());
  }
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_StoreUpdate_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
