// The store across processes: each child re-runs this binary in a role and works on the same
// state file as its siblings.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/device_id.h"
#include "state/store.h"
#include "store_support.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

namespace fs = std::filesystem;
using testutil::StorePathsIn;
using velto::testing::TempDir;

// Each role string is passed to SpawnSelf by a test and looked up in ChildRoles::SetUp, so a role
// added here needs a branch there; a child whose role matches no branch would go on into the test
// run.
constexpr std::string_view kIncrementRole = "store-increment";
constexpr std::string_view kReaderRole = "store-reader";
constexpr std::string_view kLoopRole = "store-loop";
constexpr std::string_view kDeviceIDRole = "store-device-id";

// Argument lines: the state directory, then role-specific values.
void WaitFor(const fs::path& p) {
  while (!fs::exists(p)) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The version number serves as a plain counter: it grows by one for each saved update, so the
// tests can tell lost or repeated updates from its value alone.
Status Increment(PersistentState& s) {
  ++s.Update.CurrentVersionNum;
  return {};
}

// "<dir>\n<rounds>\n<ready>\n<go>": rounds increments once go exists.
[[noreturn]] void RunIncrementChild(const std::string& arg) {
  auto l = testutil::ArgLines(arg);
  Store store(StorePathsIn(l[0]), SystemClock::Default());
  // Written only once the store exists, so a parent that has seen the ready file knows this child
  // has nothing left to do but wait for go.
  velto::testing::WriteFile(l[2], "");
  WaitFor(l[3]);
  for (int i = 0, n = std::stoi(l[1]); i < n; ++i) {
    // The exit status is all the parent learns. _exit also skips static destructors and any test
    // reporting inherited by the child.
    if (!store.Update(Increment)) _exit(2);
  }
  _exit(0);
}

// "<dir>\n<stop>\n<ready>": loads until stop exists; every load must decode.
[[noreturn]] void RunReaderChild(const std::string& arg) {
  auto l = testutil::ArgLines(arg);
  Store store(StorePathsIn(l[0]), SystemClock::Default());
  velto::testing::WriteFile(l[2], "");
  // Zero suits a directory with no state file yet, where the counter still has its default.
  int64_t last = 0;
  // The stop file is checked between loads, so a load that has begun is finished and judged before
  // the child leaves.
  while (!fs::exists(l[1])) {
    Result<PersistentState> st = store.Load();
    if (!st) _exit(2);
    if (st->Update.CurrentVersionNum < last) _exit(3);  // never goes back
    last = st->Update.CurrentVersionNum;
  }
  _exit(0);
}

// "<dir>": increments forever over a large catalog, until killed.
[[noreturn]] void RunLoopChild(const std::string& arg) {
  Store store(StorePathsIn(testutil::ArgLines(arg)[0]), SystemClock::Default());
  for (;;) {
    Result<PersistentState> st = store.Update([](PersistentState& s) -> Status {
      // The 2000 nodes are added by the first update and then carried along in the file, which
      // makes every later write long enough for a kill to have a fair chance of landing inside
      // one.
      if (s.Catalog.Nodes.empty()) s.Catalog.Nodes = testutil::Nodes(2000);
      return Increment(s);
    });
    if (!st) _exit(2);
  }
}

// "<dir>\n<out>\n<ready>\n<go>": writes the identifier it ends with to out.
[[noreturn]] void RunDeviceIDChild(const std::string& arg) {
  auto l = testutil::ArgLines(arg);
  Store store(StorePathsIn(l[0]), SystemClock::Default());
  velto::testing::WriteFile(l[2], "");
  // Both children are held here until go appears, so they ask for an identifier at nearly the same
  // time in a directory that has none.
  WaitFor(l[3]);
  Result<std::string> id = EnsureDeviceID(&store);
  if (!id) _exit(2);
  velto::testing::WriteFile(l[1], *id);
  _exit(0);
}

// Children take over once every static object of the program exists (the store's function values
// live in other translation units), from a global set-up that runs before any test.
class ChildRoles : public ::testing::Environment {
 public:
  // The Run functions do not return, so a child ends inside this call. In an ordinary run no role
  // is given, every branch is skipped and the tests start.
  void SetUp() override {
    if (auto arg = testing::ChildArg(kIncrementRole)) RunIncrementChild(*arg);
    if (auto arg = testing::ChildArg(kReaderRole)) RunReaderChild(*arg);
    if (auto arg = testing::ChildArg(kLoopRole)) RunLoopChild(*arg);
    if (auto arg = testing::ChildArg(kDeviceIDRole)) RunDeviceIDChild(*arg);
  }
};
// Registration happens during static initialisation, before main can start the tests. The test
// framework takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const kChildRoles =
    ::testing::AddGlobalTestEnvironment(new ChildRoles);

// Eight writers add 25 each, so the file must end at 200. If two of them read the same value and
// both wrote back that value plus one, an increment would vanish and the total would fall short.
// The reader runs alongside to check that no half-written or older state shows.
TEST(StoreProcessTest, EightProcessesNeverLoseAnIncrement) {
  TempDir dir;
  constexpr int kProcesses = 8, kRounds = 25;
  const fs::path go = dir / "go", stop = dir / "stop";
  std::vector<pid_t> writers;
  for (int i = 0; i < kProcesses; ++i) {
    const fs::path ready = dir / ("ready-" + std::to_string(i));
    writers.push_back(testing::SpawnSelf(kIncrementRole, dir.path().string() + "\n" +
                                                             std::to_string(kRounds) + "\n" +
                                                             ready.string() + "\n" + go.string()));
    ASSERT_TRUE(testing::WaitForPath(ready));
  }
  const fs::path reader_ready = dir / "ready-reader";
  pid_t reader = testing::SpawnSelf(
      kReaderRole, dir.path().string() + "\n" + stop.string() + "\n" + reader_ready.string());
  ASSERT_TRUE(testing::WaitForPath(reader_ready));
  velto::testing::WriteFile(go, "");

  for (pid_t pid : writers) EXPECT_EQ(testing::WaitExit(pid, std::chrono::seconds(120)), 0);
  // Stop comes after the last writer has exited, so the reader overlaps the whole period of
  // writing.
  velto::testing::WriteFile(stop, "");
  EXPECT_EQ(testing::WaitExit(reader, std::chrono::seconds(60)), 0);

  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  EXPECT_EQ(store.Load().value().Update.CurrentVersionNum, kProcesses * kRounds);
}

TEST(StoreProcessTest, KilledWriterLeavesALoadableFile) {
  TempDir dir;
  Store store(StorePathsIn(dir.path()), SystemClock::Default());
  int64_t last = 0;
  for (int round = 0; round < 6; ++round) {
    pid_t pid = testing::SpawnSelf(kLoopRole, dir.path().string());
    // Let it get well into its writes, at a different point each round.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waiting for two increments beyond the last round proves this child has saved at least once
    // before it is killed. If it never gets there, the loop ends after 30 seconds and the check
    // after the kill fails.
    while (std::chrono::steady_clock::now() < deadline) {
      Result<PersistentState> st = store.Load();
      ASSERT_TRUE(st) << st.error().Message();
      if (st->Update.CurrentVersionNum >= last + 2) break;
    }
    // The delay grows from 3 ms in round 0 to 38 ms in round 5, which moves the kill to different
    // stages of a write.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(pid, SIGKILL);
    // A child ended by a signal is reported as the negative signal number, so this also rules out
    // that it left by itself with status 2.
    EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);

    Result<PersistentState> st = store.Load();
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_GE(st->Update.CurrentVersionNum, last + 2);
    EXPECT_EQ(st->Catalog.Nodes.size(), 2000u);
    // The last node is checked as well as the count, since damage to a long file may show only
    // near its end.
    EXPECT_EQ(st->Catalog.Nodes[1999].Host, "n1999.nodes.example.net");
    last = st->Update.CurrentVersionNum;
  }
  // And the store goes on changing it.
  EXPECT_EQ(store.Update(Increment).value().Update.CurrentVersionNum, last + 1);
}

TEST(StoreProcessTest, RacingProcessesAgreeOnTheDeviceID) {
  for (int round = 0; round < 3; ++round) {
    // Each round needs a new directory, because an identifier left by an earlier round would end
    // the race before it began.
    TempDir dir;
    const fs::path go = dir / "go";
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
      const fs::path ready = dir / ("ready-" + std::to_string(i));
      pids.push_back(testing::SpawnSelf(
          kDeviceIDRole, dir.path().string() + "\n" + (dir / ("id-" + std::to_string(i))).string() +
                             "\n" + ready.string() + "\n" + go.string()));
      ASSERT_TRUE(testing::WaitForPath(ready));
    }
    velto::testing::WriteFile(go, "");
    for (pid_t pid : pids) ASSERT_EQ(testing::WaitExit(pid), 0);
    const std::string a = velto::testing::ReadFile(dir / "id-0");
    EXPECT_EQ(a.size(), 36u);
    EXPECT_EQ(a, velto::testing::ReadFile(dir / "id-1"));
    Store store(StorePathsIn(dir.path()), SystemClock::Default());
    // The stored value must match too, or both children could have returned an identifier that the
    // next load does not give.
    EXPECT_EQ(store.Load().value().DeviceID, a);
  }
}

}  // namespace
}  // namespace velto::state
