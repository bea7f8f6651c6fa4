// Snapshot file names and listing, the restore of stale snapshots before an apply, and the
// repair of a working directory no runtime uses, over a restorer that records what it is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/sentinels.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/stale_repair.h"
#include "platform/file/packet_snapshot.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Exercises the naming, listing, restoring and repairing of network snapshot files in temporary
// directories, using short file contents that a recording restorer can tell apart. The restore
// before an apply and the stale repair both walk the files in name order, hand the bytes to the
// restorer and retire a file only once it is restored. The tests therefore compare what was
// restored, which names are left and what was reported. The two report differently: the restore
// returns an error carrying the blocked stage, while the repair puts a failed restore or cleanup
// into a result word. The last test merges the network result with the DNS one.
const Error kRestoreFailed = Error::Sentinel("restore failed");
const Error kFsFailed = Error::Sentinel("fs failed");

// Restores by recording the bytes; a content listed in failOn fails.
class RecordingRestorer : public netconfig::SnapshotRestorer {
 public:
  std::vector<std::string> restored;
  std::vector<std::string> failOn;
  Status RestoreSnapshot(const Context&, const std::vector<uint8_t>& data) override {
    std::string s(data.begin(), data.end());
    // Recorded before the failure check, so a refused content is listed too: with contents a, b, c
    // and b in failOn, restored ends up as a, b although only a succeeded.
    restored.push_back(s);
    for (const std::string& f : failOn) {
      if (f == s) return Fail(kRestoreFailed);
    }
    return {};
  }
};

std::vector<std::string> DirNames(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NetworkSnapshotFilesTest, NamesAndListing) {
  struct Case {
    std::string ifname, want;
  };
  // Only the part after the last slash or backslash names the file, so an interface name cannot
  // add a directory to the path. When that part is empty or a dot, the name becomes unknown: a/b
  // gives network_snapshot_b.json, while a/ gives network_snapshot_unknown.json.
  const Case cases[] = {
      {"tun0", "network_snapshot_tun0.json"},  {"", "network_snapshot_unknown.json"},
      {".", "network_snapshot_unknown.json"},  {"\\", "network_snapshot_unknown.json"},
      {"a/", "network_snapshot_unknown.json"}, {"a\\", "network_snapshot_unknown.json"},
      {"a/b", "network_snapshot_b.json"},      {"a\\b", "network_snapshot_b.json"}};
  for (const Case& c : cases) {
    EXPECT_EQ(networkSnapshotPath("/w", c.ifname), "/w/" + c.want) << "where ifname=" << c.ifname;
  }
  EXPECT_EQ(networkSnapshotPath("", "tun0"), "network_snapshot_tun0.json");

  testing::TempDir dir;
  // Three of these eight match: the name must start with network_snapshot_ and end in .json, and
  // an empty middle is accepted. Temporary and completed names fail by a leading dot or a trailing
  // suffix. b is written before a, so the expected order comes from sorting, where the dot of
  // network_snapshot_.json precedes the letters.
  for (const char* n : {"network_snapshot_b.json", "network_snapshot_a.json",
                        "network_snapshot_.json", "network_snapshot_a.json.tmp-1",
                        ".network_snapshot_a.json.tmp-2", ".network_snapshot_c.json.completed-3",
                        "dns_lockdown_snapshot_a.json", "network_snapshot_x.jsonx"}) {
    testing::WriteFile(dir / n, "x");
  }
  Result<std::vector<std::string>> files = networkSnapshotFiles(dir.path().string());
  ASSERT_TRUE(files) << files.error().Message();
  const std::string d = dir.path().string() + "/";
  EXPECT_THAT(*files, ElementsAre(d + "network_snapshot_.json", d + "network_snapshot_a.json",
                                  d + "network_snapshot_b.json"));

  // Listing reports a missing directory as an error and leaves its meaning to the callers: the
  // restore before an apply blocks at stage scan, the repair reports already_ok.
  Result<std::vector<std::string>> missing = networkSnapshotFiles(d + "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()),
            std::make_error_code(std::errc::no_such_file_or_directory));
}

TEST(PendingNetworkSnapshotErrorTest, TextsAndWhatItMatches) {
  Error restore = PendingNetworkSnapshotError("restore", kRestoreFailed);
  EXPECT_EQ(
      restore.Message(),
      "previous packet network snapshot restore failed; run velto repair before reconnecting");
  // One error matches both the general invariant and its own cause, so callers can test for
  // either; the stage selects the advice in the text.
  EXPECT_TRUE(errors::Is(restore, ErrSafetyInvariant));
  EXPECT_TRUE(errors::Is(restore, kRestoreFailed));
  const auto* p = errors::As<pendingNetworkSnapshotError>(restore);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stage, "restore");
  EXPECT_EQ(PendingNetworkSnapshotError("cleanup", kFsFailed).Message(),
            "previous packet network snapshot cleanup failed; check working-directory "
            "permissions and file attributes before reconnecting");
}

TEST(RecoveryErrorTest, WarnsAndWrapsUnlessTheContextEnded) {
  testing::CapturedNetworkWarnings logs;
  Error e = recoveryError(Context::Background(), "dns-backend",
                          Error::New("shared DNS owner unavailable"));
  EXPECT_EQ(
      e.Message(),
      "packet recovery preflight failed stage=dns-backend; run velto repair before reconnecting");
  const auto* r = errors::As<packet::packetRecoveryError>(e);
  ASSERT_NE(r, nullptr);
  // The message names only the stage; the cause stays reachable through the typed error's field.
  EXPECT_EQ(r->cause.Message(), "shared DNS owner unavailable");
  EXPECT_THAT(logs.Lines(), ElementsAre("WARN packet recovery blocked stage=dns-backend"));

  logs.Clear();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // An ended context wins over the cause passed in, and nothing is logged, since a cancelled run
  // is not a blocked one.
  EXPECT_TRUE(errors::Is(recoveryError(ctx, "dns-backend", kFsFailed), ErrCanceled));
  EXPECT_TRUE(logs.Lines().empty());
}

class StaleRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written in reverse, so that restoring a before b shows name order and not creation order.
    testing::WriteFile(dir / "network_snapshot_b.json", "b");
    testing::WriteFile(dir / "network_snapshot_a.json", "a");
  }
  Status restore(const Context& ctx, netconfig::SnapshotRestorer* r,
                 const snapshotRetireFunc& retire = platform::retirePacketSnapshot) {
    return restoreNetworkSnapshotsBeforeApplyWithRetire(ctx, r, dir.path().string(), retire);
  }
  testing::TempDir dir;
  RecordingRestorer restorer;
  testing::CapturedNetworkWarnings logs;
};

TEST_F(StaleRestoreTest, RestoresInNameOrderAndRetiresEach) {
  ASSERT_TRUE(restore(Context::Background(), &restorer));
  EXPECT_THAT(restorer.restored, ElementsAre("a", "b"));
  EXPECT_TRUE(DirNames(dir.path()).empty());
  EXPECT_THAT(logs.Lines(), ElementsAre("INFO stale network snapshots restored count=2"));
}

TEST_F(StaleRestoreTest, AFailedRestoreStopsTheWalkAndAsksForRepair) {
  restorer.failOn = {"a"};
  Status s = restore(Context::Background(), &restorer);
  ASSERT_FALSE(s);
  EXPECT_THAT(restorer.restored, ElementsAre("a")) << "b is not restored";
  // The failed file and the one after it both stay, so a later repair still has what it needs to
  // undo the old changes.
  EXPECT_THAT(DirNames(dir.path()),
              ElementsAre("network_snapshot_a.json", "network_snapshot_b.json"));
  const auto* p = errors::As<pendingNetworkSnapshotError>(s.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->stage, "restore");
  EXPECT_TRUE(errors::Is(s.error(), ErrSafetyInvariant));
  EXPECT_TRUE(errors::Is(s.error(), kRestoreFailed));
  EXPECT_THAT(s.error().Message(), HasSubstr("run velto repair before reconnecting"));
  EXPECT_THAT(logs.Lines(), ElementsAre("WARN network snapshot recovery blocked stage=restore; run "
                                        "velto repair before reconnecting"));
}

TEST_F(StaleRestoreTest, EachBlockedStage) {
  // stage selects most of the setup below, and name tells apart the two read cases. An empty
  // warning means that only the stage in the log line is checked.
  struct Case {
    std::string name, stage, warning;
  };
  const Case cases[] = {
      {"file can be neither removed nor moved aside", "cleanup",
       "WARN network snapshot recovery blocked stage=cleanup; check working-directory permissions "
       "and file attributes"},
      {"no restorer", "restore", ""},
      {"unreadable file", "read", ""},
      {"file over 16 MiB", "read", ""},
      {"missing directory", "scan", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    restorer.restored.clear();
    testing::TempDir d;
    testing::WriteFile(d / "network_snapshot_a.json", "a");
    std::string where = d.path().string();
    netconfig::SnapshotRestorer* r = &restorer;
    snapshotRetireFunc retire = platform::retirePacketSnapshot;
    // Removing and moving aside both fail here, so no way of retiring the file is left.
    if (c.stage == "cleanup") {
      retire = [](const fs::path& p) {
        return platform::retireSnapshotWithOps(
            p, "completed", [](const fs::path&) -> Status { return Fail(kFsFailed); },
            [](const fs::path&, const fs::path&) -> Status { return Fail(kFsFailed); });
      };
    }
    if (c.stage == "restore") r = nullptr;
    if (c.name == "file over 16 MiB") {
      fs::resize_file(d / "network_snapshot_a.json", kMaxNetworkSnapshotBytes + 1);
    } else if (c.stage == "read") {
      // A directory with the snapshot's name is still picked up by the listing but is not a
      // regular file. Unlike cleared permission bits, this also fails for root.
      fs::remove(d / "network_snapshot_a.json");
      fs::create_directory(d / "network_snapshot_a.json");
    }
    if (c.stage == "scan") where += "/missing";
    Status s =
        restoreNetworkSnapshotsBeforeApplyWithRetire(Context::Background(), r, where, retire);
    ASSERT_FALSE(s);
    const auto* p = errors::As<pendingNetworkSnapshotError>(s.error());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->stage, c.stage);
    if (c.stage == "restore")
      EXPECT_EQ(p->cause.Message(), "configurator has no snapshot restorer");
    if (c.name == "unreadable file") {
      EXPECT_TRUE(errors::Is(s.error(), platform::ErrNotRegularFile));
    }
    if (c.stage == "read") EXPECT_TRUE(restorer.restored.empty());
    if (c.stage == "cleanup") {
      EXPECT_TRUE(errors::Is(s.error(), kFsFailed));
      // Cleanup follows the restore, so the snapshot has been handed to the restorer by now and
      // its file is still there for the next run to find.
      EXPECT_THAT(restorer.restored, ElementsAre("a"));
      EXPECT_THAT(DirNames(d.path()), ElementsAre("network_snapshot_a.json"));
    }
    ASSERT_EQ(logs.Lines().size(), 1u);
    if (!c.warning.empty()) EXPECT_EQ(logs.Lines()[0], c.warning);
    EXPECT_THAT(logs.Lines()[0], HasSubstr("stage=" + c.stage));
  }
}

TEST_F(StaleRestoreTest, ACancelledContextReturnsItsErrorAndWritesNoWarning) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status s = restore(ctx, &restorer);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));
  // The context's error comes back without a stage, so callers do not mistake cancellation for a
  // snapshot that needs repair.
  EXPECT_EQ(errors::As<pendingNetworkSnapshotError>(s.error()), nullptr);
  EXPECT_TRUE(restorer.restored.empty());
  EXPECT_TRUE(logs.Lines().empty());

  // Ended during the walk: a cleanup failure then reports the context, not a blocked stage.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  // Retiring runs after the first restore, so the context is live when the walk starts and ended
  // by the time the cleanup failure is handled.
  Status s2 = restore(ctx2, &restorer, [&](const fs::path&) -> Status {
    cancel2();
    return Fail(kFsFailed);
  });
  EXPECT_TRUE(errors::Is(s2.error(), ErrCanceled));
  EXPECT_TRUE(logs.Lines().empty());
}

class StaleRepairTest : public ::testing::Test {
 protected:
  staleRepairOptions options() {
    return {
        .newNetworkConfigurator = [this]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
          return std::shared_ptr<netconfig::SnapshotRestorer>(restorer);
        }};
  }
  std::shared_ptr<RecordingRestorer> restorer = std::make_shared<RecordingRestorer>();
  testing::TempDir dir;
};

TEST_F(StaleRepairTest, NothingToRepair) {
  // An empty path, a blank one, a missing directory and an empty directory all count as nothing to
  // do, not as errors.
  for (const std::string& where : {std::string(""), std::string(" \t"),
                                   dir.path().string() + "/missing", dir.path().string()}) {
    auto [r, err] = repairStalePacketSnapshots(Context::Background(), where, options());
    EXPECT_FALSE(err) << "where=" << where;
    EXPECT_EQ(r.Result, "already_ok") << "where=" << where;
  }
  EXPECT_TRUE(restorer->restored.empty());
}

TEST_F(StaleRepairTest, ThreeFilesWhoseSecondFailsToRestore) {
  for (const char* n : {"a", "b", "c"}) {
    testing::WriteFile(dir / ("network_snapshot_" + std::string(n) + ".json"), n);
  }
  restorer->failOn = {"b"};
  auto [r, err] =
      repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), options());
  // A snapshot that cannot be restored is reported in the result; err is kept for failures such as
  // a cancelled context or an unreadable file.
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Result, "verify_failed");
  EXPECT_EQ(r.Reason, "network snapshot restore failed: restore failed");
  // a is restored and retired, b fails and ends the walk, c is not reached: three files found, one
  // done.
  EXPECT_EQ(r.Actual, "snapshots=3 restored=1");
  EXPECT_THAT(restorer->restored, ElementsAre("a", "b"));
  EXPECT_THAT(DirNames(dir.path()),
              ElementsAre("network_snapshot_b.json", "network_snapshot_c.json"));

  restorer->failOn.clear();
  auto [again, err2] =
      repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), options());
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.Result, "released");
  EXPECT_EQ(again.Reason, "stale network snapshot restored");
  // Only b and c were left, so the second run counts two and does not restore a again.
  EXPECT_EQ(again.Actual, "snapshots=2");
  EXPECT_TRUE(DirNames(dir.path()).empty());
}

TEST_F(StaleRepairTest, CleanupFailureNoopsAndErrors) {
  testing::WriteFile(dir / "network_snapshot_a.json", "a");
  staleRepairOptions o = options();
  o.remove = [](const fs::path&) -> Status { return Fail(kFsFailed); };
  o.rename = [](const fs::path&, const fs::path&) -> Status { return Fail(kFsFailed); };
  auto [r, err] = repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), o);
  ASSERT_FALSE(err);
  EXPECT_EQ(r.Result, "verify_failed");
  EXPECT_THAT(r.Reason,
              ::testing::StartsWith("restored network snapshot cleanup failed; check "
                                    "working-directory permissions and file attributes: "));
  // restored counts files that were also retired: the content reached the restorer, but the failed
  // cleanup keeps the count at 0.
  EXPECT_EQ(r.Actual, "snapshots=1 restored=0");
  EXPECT_THAT(DirNames(dir.path()), ElementsAre("network_snapshot_a.json"));

  o = options();
  // A wrapped not-implemented error is still recognised and turns into noop, unlike the other
  // configurator error further down, which is returned as err. The file left by the failed cleanup
  // is the 1 in snapshots=1.
  o.newNetworkConfigurator = []() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
    return Fail(errors::Errorf("%w", packet::ErrControllerNotImplemented));
  };
  auto [np, e1] = repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), o);
  EXPECT_FALSE(e1);
  EXPECT_EQ(np.Result, "noop");
  EXPECT_EQ(np.Reason, "network snapshot restore is not supported on this platform");
  EXPECT_EQ(np.Actual, "snapshots=1");

  // Success with a null restorer is a case of its own: noop too, with a different reason.
  o.newNetworkConfigurator = []() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
    return std::shared_ptr<netconfig::SnapshotRestorer>();
  };
  auto [nr, e2] = repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), o);
  EXPECT_FALSE(e2);
  EXPECT_EQ(nr.Result, "noop");
  EXPECT_EQ(nr.Reason, "network snapshot restore is not supported by current configurator");

  o.newNetworkConfigurator = []() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
    return Fail(kFsFailed);
  };
  // The outer repair is called here, showing that an error from the network step passes through it
  // with an empty result.
  auto [ne, e3] = repairStalePacketSnapshots(Context::Background(), dir.path().string(), o);
  EXPECT_TRUE(errors::Is(e3, kFsFailed));
  EXPECT_TRUE(ne.Result.empty());

  // Unreadable file and a cancelled context are errors with an empty result.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [nc, e4] = repairStaleNetworkSnapshots(ctx, dir.path().string(), options());
  EXPECT_TRUE(errors::Is(e4, ErrCanceled));
  EXPECT_TRUE(nc.Result.empty());
  fs::remove(dir / "network_snapshot_a.json");
  fs::create_directory(dir / "network_snapshot_a.json");
  auto [nd, e5] =
      repairStaleNetworkSnapshots(Context::Background(), dir.path().string(), options());
  EXPECT_TRUE(errors::Is(e5, platform::ErrNotRegularFile));
  EXPECT_TRUE(nd.Result.empty());
}

TEST(CombineStalePacketRepairResultsTest, FirstRuleThatApplies) {
  auto r = [](std::string word, std::string actual = "") {
    engine::VPNRepairResult v;
    v.Result = std::move(word);
    // The reason carries the word, so the expected text shows which side's reason was taken.
    v.Reason = "reason of " + v.Result;
    v.Actual = std::move(actual);
    return v;
  };
  struct Case {
    engine::VPNRepairResult net, dns;
    std::string word, reason, actual;
  };
  // The order of precedence is verify_failed from either side, then released, then noop. When both
  // sides are released the reason is a common one and the details are joined with a space, as in
  // snapshots=1 dns_lockdown_snapshots=2; an empty side adds no space. When one side decides, its
  // own reason and details are kept.
  const Case cases[] = {
      {r("verify_failed"), r("released"), "verify_failed", "reason of verify_failed", ""},
      {r("released"), r("verify_failed"), "verify_failed", "reason of verify_failed", ""},
      {r("released", "snapshots=1"), r("released", "dns_lockdown_snapshots=2"), "released",
       "stale packet snapshots restored", "snapshots=1 dns_lockdown_snapshots=2"},
      {r("released", ""), r("released", "dns_lockdown_snapshots=2"), "released",
       "stale packet snapshots restored", "dns_lockdown_snapshots=2"},
      {r("released", "snapshots=1"), r("already_ok"), "released", "reason of released",
       "snapshots=1"},
      {r("already_ok"), r("released", "dns_lockdown_snapshots=1"), "released", "reason of released",
       "dns_lockdown_snapshots=1"},
      {r("noop"), r("released", "d"), "released", "reason of released", "d"},
      {r("already_ok"), r("noop"), "noop", "reason of noop", ""},
      {r("noop"), r("already_ok"), "noop", "reason of noop", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    engine::VPNRepairResult got = combineStalePacketRepairResults(c.net, c.dns);
    EXPECT_EQ(got.Result, c.word) << "where case " << i;
    EXPECT_EQ(got.Reason, c.reason) << "where case " << i;
    EXPECT_EQ(got.Actual, c.actual) << "where case " << i;
  }
  // The DNS repair's result joins the network one; its error is returned with an empty result.
  testing::TempDir dir;
  // Only the DNS step is replaced; with an empty directory the network step needs no configurator,
  // so the run reaches the DNS error.
  staleRepairOptions o{.repairStaleDNSLockdownSnapshots =
                           [](const Context&, const std::string&) -> staleRepairResult {
    return {{}, kFsFailed};
  }};
  auto [res, err] = repairStalePacketSnapshots(Context::Background(), dir.path().string(), o);
  EXPECT_TRUE(errors::Is(err, kFsFailed));
  EXPECT_TRUE(res.Result.empty());
}

}  // namespace
}  // namespace velto::packetnet
