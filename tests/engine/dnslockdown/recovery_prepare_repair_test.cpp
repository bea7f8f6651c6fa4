// The recovery before a start and the repair without a runtime, over a temporary recovery root
// with the fake backend and a fake snapshot restorer: the result table row by row.
#include "engine/dnslockdown/recovery_prepare_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "base/field_copy.h"
#include "engine/dnslockdown/applied_lockdown.h"
#include "engine/dnslockdown/recovery_takeover.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/packet/runtime_file.h"
#include "fixtures.h"
#include "netaddr/prefix.h"
#include "state/results.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

// Stands in for the network side of the recovery. With fail set, every call reports an error and
// changes nothing but the counter.
class FakeRestorer : public netconfig::SnapshotRestorer {
 public:
  Status RestoreSnapshot(const Context&, const std::vector<uint8_t>&) override {
    // Counted before the failure check, so restores is the number of attempts, not of successes.
    ++restores;
    if (fail) return Fail(Error::New("route table busy"));
    return {};
  }
  int restores = 0;
  bool fail = false;
};

// The platform's record files, with the restoring flag's publish or the record's retirement
// refused on demand.
class FailingFiles : public recoveryFiles {
 public:
  // The refusal looks at the record's content, not at a call count: publishes that don't carry
  // RecoveryRestoring still reach the disk. A test can thereby fail exactly the step that
  // announces a restore while an import before it goes through.
  Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& r) override {
    if (failRestoring && r.RecoveryRestoring) return Fail(Error::New("no space left on device"));
    return recoveryFiles::PublishRecord(path, r);
  }
  // Matched by file name, so removing other files, such as a per-tunnel snapshot, goes on working
  // with failRetire set.
  Status Remove(const fs::path& path) override {
    if (failRetire && path.filename() == kRecordFileName) return refused(path);
    return recoveryFiles::Remove(path);
  }
  // The source name decides. Moving the record away is refused, while a rename that ends at the
  // record's name from another name still passes, so publishing isn't hit by failRetire.
  Status Rename(const fs::path& from, const fs::path& to) override {
    if (failRetire && from.filename() == kRecordFileName) return refused(from);
    return recoveryFiles::Rename(from, to);
  }
  bool failRestoring = false, failRetire = false;

 private:
  // Built from a real error code rather than plain text, so code that asks for permission_denied
  // can recognise it.
  static Status refused(const fs::path& path) {
    return Fail(Error::FromCode(std::make_error_code(std::errc::permission_denied),
                                "retire " + path.native()));
  }
};

// One recovery root and the fakes around it. The fakes are shared, so link state survives from a
// crashed lock-down to the coordinator that later repairs it, and flags set after construction
// still take effect. The factories made by options() capture this, so a Root has to outlive the
// coordinators built from it and must not be moved.
struct Root {
  TempDir dir;
  std::shared_ptr<FakeDNSLockdownBackend> backend = std::make_shared<FakeDNSLockdownBackend>();
  std::shared_ptr<FakeRestorer> restorer = std::make_shared<FakeRestorer>();
  std::shared_ptr<FailingFiles> files = std::make_shared<FailingFiles>();
  // These count factory calls, including calls that end in noDNSLockdownBackend().
  int backends = 0, configurators = 0;
  bool withBackend = true;

  fs::path wg() const { return dir.path() / "wireguard"; }
  fs::path vpn() const { return dir.path() / "veltovpn"; }
  packetRecoveryOptions options() {
    packetRecoveryOptions o{.root = dir.path(), .files = files};
    // withBackend is read at the call, not when options() runs. The counter goes up first, so a
    // refused request for a backend is visible too.
    o.newDNSLockdownBackend = [this]() -> Result<std::shared_ptr<DNSLockdownBackend>> {
      ++backends;
      if (!withBackend) return noDNSLockdownBackend();
      return std::shared_ptr<DNSLockdownBackend>(backend);
    };
    o.newNetworkConfigurator = [this]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
      ++configurators;
      return std::shared_ptr<netconfig::SnapshotRestorer>(restorer);
    };
    return o;
  }
  // The content can be an empty object because FakeRestorer ignores the bytes it is given; what
  // matters is the file name and its place under wg().
  void networkSnapshot(const std::string& name) {
    fs::create_directories(wg());
    velto::testing::WriteFile(wg() / ("network_snapshot_" + name + ".json"), "{}");
  }
  // A lock-down of the record that died after its backend applied, before it recorded the
  // applied values (the crash row "dns-applied"), or after it (with_applied).
  void crashedLockdown(packetSnapshotRecovery& rec, bool with_applied) {
    // The link starts out automatic. This is the original that a later restore has to bring back,
    // and tests tell a restored link from an untouched one by this flag.
    backend->SetLink({.Name = "Velto", .Layer = "windows_dns_client", .Automatic = true});
    netconfig::Plan np;
    np.Interface.Name = "Velto";
    // The address the lock-down writes to the link, so after Apply the link differs from its
    // recorded original.
    np.DNS.Servers.push_back(*netaddr::ParseAddr("198.19.0.2"));
    DNSLockdownPlan plan = dnsLockdownPlanFromNetworkPlanWithPrevious(
        netmon::DefaultRoute{.Family = 4, .IfName = "eth0"}, std::nullopt, std::nullopt,
        std::nullopt, np);
    // Held until the function returns and passed to begin, publish and recordApplied. It is
    // released before the caller goes on to build a second recovery over the same root.
    RecoveryLock held = rec.lock();
    // Taken before Apply. Afterwards the backend would report the tunnel's own server as if it
    // were the original.
    Result<DNSLockdownSnapshot> originals = backend->Snapshot(Context::Background(), plan);
    Result<DNSLockdownSnapshot> s =
        rec.begin(held, Context::Background(), plan, {backend.get()}, *originals);
    // A fatal assertion in this helper returns from the helper only; the calling test goes on,
    // with a root that is half set up.
    ASSERT_TRUE(s);
    // The plan and the link about to be written go to disk before the backend applies anything. A
    // death between the publish and recordApplied thus leaves a record that says a write was
    // started but not what was found on the link afterwards.
    s->RecoveryPlan = plan;
    beginDNSRecoveryApply(*s, {{"Velto", "windows_dns_client"}});
    ASSERT_TRUE(rec.publish(held, *s));
    ASSERT_TRUE(backend->Apply(Context::Background(), plan, {}));
    if (with_applied) {
      rec.recordApplied(held, Context::Background(), *backend, *s, true, plan);
    }
  }
};

// The target name is the same whatever the fixture, so two fixtures planted in different
// directories speak of the same tunnel. copy_file throws if the target exists, which limits this
// to one planting per directory.
void Plant(const fs::path& dir, const std::string& fixture) {
  fs::create_directories(dir);
  fs::copy_file(testdata::Dir() / fixture, dir / "dns_lockdown_snapshot_Velto.json");
}

using R = engine::VPNRepairResult;
// A verify_failed is a regular result, so the error half has to be empty for it as well. Fields a
// row leaves out are still compared, against their defaults: {.Result = "released"} also demands
// no Reason and no Actual.
void ExpectResult(const std::pair<R, Error>& got, const R& want) {
  ASSERT_FALSE(got.second) << got.second.Message();
  EXPECT_EQ(got.first.Result, want.Result);
  EXPECT_EQ(got.first.Reason, want.Reason);
  EXPECT_EQ(got.first.Actual, want.Actual);
}

TEST(RecoveryPrepareRepairTest, AnEmptyRootNeedsNeitherConfiguratorNorBackend) {
  Root r;
  packetRecoveryCoordinator rec(r.options());
  ASSERT_TRUE(rec.prepare(Context::Background()));
  // Read before the repair runs, so the two zeros speak for prepare alone.
  EXPECT_EQ(r.configurators, 0);
  EXPECT_EQ(r.backends, 0);
  ExpectResult(rec.repair(Context::Background()), {.Result = "already_ok"});
  EXPECT_FALSE(rec.PendingDNSRecoveryStatus());
}

TEST(RecoveryPrepareRepairTest, NetworkSnapshotsAreRestoredAndRetired) {
  struct Row {
    const char* where;
    bool backend;
    R want;
  };
  // Both rows restore the same two files. The count shows up in Actual just where no DNS backend
  // exists; with one, Actual stays empty.
  for (const Row& row : {
           Row{"no DNS backend: the count", false,
               {.Result = "released", .Actual = "network_snapshots=2"}},
           Row{"a DNS backend", true, {.Result = "released"}},
       }) {
    SCOPED_TRACE(row.where);
    Root r;
    r.withBackend = row.backend;
    r.networkSnapshot("Velto");
    r.networkSnapshot("velto1");
    packetRecoveryCoordinator rec(r.options());
    ExpectResult(rec.repair(Context::Background()), row.want);
    EXPECT_EQ(r.restorer->restores, 2);
    // is_empty throws for a missing path, so this also requires that the directory itself remains.
    EXPECT_TRUE(fs::is_empty(r.wg()));
  }
  // In a prepare too, and a failed restore is the preflight reason of its stage.
  Root r;
  r.networkSnapshot("Velto");
  r.restorer->fail = true;
  packetRecoveryCoordinator rec(r.options());
  Status p = rec.prepare(Context::Background());
  ASSERT_FALSE(p);
  // The same coordinator is used after its failed prepare. The repair meets the same busy route
  // table, but reports it in Reason instead of returning the error as prepare does.
  ExpectResult(rec.repair(Context::Background()),
               {.Result = "verify_failed",
                .Reason = "packet recovery preflight failed stage=network-restore; recovery "
                          "evidence retained"});
  // A snapshot may go only after its restore succeeded; deleting it here would lose the one copy
  // of the earlier network state.
  EXPECT_TRUE(fs::exists(r.wg() / "network_snapshot_Velto.json"));
}

TEST(RecoveryPrepareRepairTest, ARecordALockdownTookOverWaitsForTheRepair) {
  struct Row {
    const char* where;
    bool with_applied;
    bool foreign_edit;
    R want;
  };
  for (const Row& row : {
           Row{"killed after recording: released", true, false, {.Result = "released"}},
           Row{"killed after recording, a foreign edit: kept, released", true, true,
               {.Result = "released"}},
           Row{"killed before recording, a foreign edit: pending", false, true,
               {.Result = "verify_failed",
                .Reason = "historical DNS links need ownership verification on connect "
                          "stage=dns-ownership"}},
       }) {
    SCOPED_TRACE(row.where);
    Root r;
    {
      // The inner scope ends this recovery before the coordinator below opens the same root, so
      // the second one knows just what is on disk and in the fake backend, like a new process
      // after a crash.
      packetSnapshotRecovery first({.root = r.dir.path()});
      r.crashedLockdown(first, row.with_applied);
    }
    if (row.foreign_edit) {
      // Set after the crash and before the coordinator exists, so it plays the part of a change
      // made while nothing was running.
      r.backend->SetLink(
          {.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"192.0.2.53"}});
    }
    packetRecoveryCoordinator rec(r.options());
    // Building the coordinator is enough to pick up the pending record; neither prepare nor repair
    // has run yet.
    ASSERT_TRUE(rec.PendingDNSRecoveryStatus());
    const std::string before = velto::testing::ReadFile(rec.recovery().recordPath());
    ASSERT_TRUE(rec.prepare(Context::Background()));
    // Compared byte for byte. Prepare succeeds without rewriting a record of this kind; the
    // decision is left to the repair.
    EXPECT_EQ(velto::testing::ReadFile(rec.recovery().recordPath()), before) << "untouched";
    ExpectResult(rec.repair(Context::Background()), row.want);
    const auto link = r.backend->Link("windows_dns_client", "Velto");
    if (row.foreign_edit) {
      EXPECT_EQ(link->Servers, std::vector<std::string>{"192.0.2.53"});
    } else {
      EXPECT_TRUE(link->Automatic);
    }
    // The record and its status go together. For the last row with_applied is false, so both are
    // still there; for the other two both are gone.
    EXPECT_EQ(fs::exists(rec.recovery().recordPath()), !row.with_applied);
    EXPECT_EQ(bool(rec.PendingDNSRecoveryStatus()), !row.with_applied);
    EXPECT_FALSE(r.backend->GuardActive());
  }
}

// Each block builds its own Root, so planted files, scripted errors and flags don't leak from one
// case into the next.
TEST(RecoveryPrepareRepairTest, TheFailuresOfTheTable) {
  {
    SCOPED_TRACE("a contradicting per-tunnel snapshot");
    Root r;
    // Both snapshots carry the same tunnel name in the two directories the import reads, with
    // different originals. Neither can be preferred, so prepare stops with a stage of its own
    // instead of picking one.
    Plant(r.wg(), "snapshot_with_families.json");
    Plant(r.vpn(), "snapshot_contradicts.json");
    packetRecoveryCoordinator rec(r.options());
    Status p = rec.prepare(Context::Background());
    ASSERT_FALSE(p);
    EXPECT_EQ(errors::As<packet::packetRecoveryError>(p.error())->stage, "dns-conflict");
    ExpectResult(rec.repair(Context::Background()),
                 {.Result = "verify_failed",
                  .Reason = "packet recovery preflight failed stage=dns-conflict; recovery "
                            "evidence retained"});
  }
  {
    SCOPED_TRACE("an unreadable record: the import, which reads it first, stops the preflight");
    Root r;
    // A directory in the record's place makes the read fail whoever runs the test; file
    // permissions would not stop root.
    fs::create_directories(r.dir.path() / std::string(kRecordFileName));
    packetRecoveryCoordinator rec(r.options());
    EXPECT_TRUE(rec.PendingDNSRecoveryStatus());
    ExpectResult(rec.repair(Context::Background()),
                 {.Result = "verify_failed",
                  .Reason = "packet recovery preflight failed stage=dns-read; recovery evidence "
                            "retained"});
  }
  {
    SCOPED_TRACE("recorded originals without a backend");
    Root r;
    {
      packetSnapshotRecovery first({.root = r.dir.path()});
      r.crashedLockdown(first, true);
    }
    // crashedLockdown calls the backend directly and doesn't go through the factory, so the crash
    // could still be staged. From here on the coordinator is told there is none, while the record
    // holds an original to restore.
    r.withBackend = false;
    packetRecoveryCoordinator rec(r.options());
    ExpectResult(rec.repair(Context::Background()),
                 {.Result = "verify_failed",
                  .Reason = "shared DNS recovery backend unavailable stage=dns-backend"});
  }
  {
    SCOPED_TRACE("the guard cleanup, checked last, turns released into verify_failed");
    Root r;
    r.networkSnapshot("Velto");
    // The network snapshot alone would give released. The scripted error shows that a repair is
    // not reported as released while the guard may still be in place.
    r.backend->Script("ClearGuard", Error::New("nft busy"));
    packetRecoveryCoordinator rec(r.options());
    ExpectResult(rec.repair(Context::Background()),
                 {.Result = "verify_failed", .Reason = "DNS guard cleanup failed stage=dns-guard"});
  }
  {
    SCOPED_TRACE("a cancelled context: an empty result and its error");
    Root r;
    r.networkSnapshot("Velto");
    packetRecoveryCoordinator rec(r.options());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the call, with a snapshot waiting, so there would be work to do if the
    // context were ignored.
    cancel();
    auto [result, err] = rec.repair(ctx);
    EXPECT_TRUE(errors::Is(err, ErrCanceled));
    // Comparing the JSON with that of a default result covers the marshalled fields at once,
    // including ones added later.
    EXPECT_EQ(json::Marshal(fieldcopy::As<state::VPNRepairResult>(result)),
              json::Marshal(state::VPNRepairResult{}));
  }
}

// The two failures sit on either side of the actual restore. The restoring flag has to be on disk
// before the link is touched, so failing it leaves the link as the lock-down set it. Retiring
// comes last, so failing it finds the link already restored. The restored column captures this
// difference.
TEST(RecoveryPrepareRepairTest, ARestoreOrCleanupThatCannotWriteKeepsTheEvidence) {
  struct Row {
    const char* where;
    bool fail_restoring, fail_retire;
    R want;
    bool restored;  // the original is back on the link
  };
  for (const Row& row : {
           Row{"the restoring flag cannot be published", true, false,
               {.Result = "verify_failed",
                .Reason = "shared DNS recovery verification failed stage=dns-restore; evidence "
                          "retained"},
               false},
           Row{"the record cannot be retired", false, true,
               {.Result = "verify_failed",
                .Reason = "shared DNS recovery cleanup failed stage=dns-cleanup; check "
                          "working-directory permissions and file attributes"},
               true},
       }) {
    SCOPED_TRACE(row.where);
    Root r;
    {
      packetSnapshotRecovery first({.root = r.dir.path()});
      r.crashedLockdown(first, true);
    }
    // Set after the crash was staged, which used the default record files, so the refusals hit the
    // repair alone.
    r.files->failRestoring = row.fail_restoring;
    r.files->failRetire = row.fail_retire;
    packetRecoveryCoordinator rec(r.options());
    ExpectResult(rec.repair(Context::Background()), row.want);
    EXPECT_EQ(r.backend->Link("windows_dns_client", "Velto")->Automatic, row.restored);
    EXPECT_TRUE(fs::exists(rec.recovery().recordPath())) << "the evidence stays";
    EXPECT_FALSE(r.backend->GuardActive());
    // Once the files can be written again, the next repair settles it.
    r.files->failRestoring = r.files->failRetire = false;
    ExpectResult(rec.repair(Context::Background()), {.Result = "released"});
    EXPECT_TRUE(r.backend->Link("windows_dns_client", "Velto")->Automatic);
    EXPECT_FALSE(fs::exists(rec.recovery().recordPath()));
  }
}

TEST(RecoveryPrepareRepairTest, QuarantinedValuesAreArchivedForDiagnosis) {
  Root r;
  {
    packetSnapshotRecovery first({.root = r.dir.path()});
    RecoveryLock held = first.lock();
    // Written directly as an earlier run would have left it: one original for Velto's link and one
    // value set aside in quarantine with another address.
    ASSERT_TRUE(first.publish(
        held, {.Version = 1,
               .Links = {testdata::V4Link("user", {"192.168.1.1"})},
               .RecoveryQuarantined = {testdata::V4Link("user", {"8.8.8.8"}, "wlan0")}}));
  }
  r.backend->SetLink(testdata::V4Link("", {"192.168.1.1"}));
  packetRecoveryCoordinator rec(r.options());
  ExpectResult(rec.repair(Context::Background()),
               {.Result = "released", .Reason = "Historical DNS evidence archived for diagnosis"});
  EXPECT_FALSE(fs::exists(rec.recovery().recordPath()));
  std::vector<fs::path> archives;
  // Found by prefix, since the test makes no assumption about the rest of the name.
  for (const auto& e : fs::directory_iterator(r.dir.path())) {
    if (e.path().filename().string().starts_with("dns_recovery_archive_"))
      archives.push_back(e.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  // The quarantined server must survive in the archive, because the record that held it has just
  // been removed.
  EXPECT_NE(velto::testing::ReadFile(archives[0]).find("8.8.8.8"), std::string::npos);
  EXPECT_EQ(r.backend->Count("Restore"), 0) << "the original was in place";
}

// A per-tunnel snapshot of a runtime that wrote its DNS the legacy way (its spec.json names what
// it wrote): the import gives its hint, and prepare puts the original back before the start.
TEST(RecoveryPrepareRepairTest, APrepareRestoresAnImportedSnapshotWithLegacyWriteHints) {
  struct Row {
    const char* where;
    bool backend;
    bool fail_restoring;
    // Names the stage rather than the message, since prepare returns a typed error whose stage can
    // be read directly.
    std::string stage;  // of prepare's error; "" for success
    std::vector<std::string> on_link;
  };
  for (const Row& row : {
           Row{"restored, the record done", true, false, "", {"192.168.1.1"}},
           Row{"no DNS backend: nothing touched", false, false, "", {"172.19.0.2"}},
           Row{"the restore cannot publish", true, true, "dns-restore", {"172.19.0.2"}},
       }) {
    SCOPED_TRACE(row.where);
    Root r;
    packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "veltovpn"};
    packet::VeltoVPNSpec v;
    v.Netconfig = packet::VeltoVPNNetconfigSpec{.InterfaceAddresses = {"172.19.0.1/30"},
                                                .DNS = {"172.19.0.2"}};
    spec.VeltoVPN = v;
    fs::create_directories(r.vpn());
    // The spec has to lie in the same directory as the snapshot, as the import takes the hint from
    // the pair.
    velto::testing::WriteFile(r.vpn() / "spec.json", packet::EncodeSpecFile(spec));
    Plant(r.vpn(), "snapshot_with_families.json");
    r.backend->SetLink(testdata::V4Link("", {"172.19.0.2"}));
    r.withBackend = row.backend;
    r.files->failRestoring = row.fail_restoring;
    packetRecoveryCoordinator rec(r.options());
    Status p = rec.prepare(Context::Background());
    if (row.stage.empty()) {
      ASSERT_TRUE(p) << p.error().Message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(errors::As<packet::packetRecoveryError>(p.error())->stage, row.stage);
    }
    EXPECT_EQ(r.backend->Link("windows_dns_client", "Velto")->Servers, row.on_link);
    // Holds in all three rows: the import finishes and removes its source even when there is no
    // backend or the restore fails afterwards. From then on the shared record is the place where
    // the original is kept.
    EXPECT_FALSE(fs::exists(r.vpn() / "dns_lockdown_snapshot_Velto.json")) << "imported";
    RecoveryLock held = rec.recovery().lock();
    Result<DNSLockdownSnapshot> record = rec.recovery().read(held);
    ASSERT_TRUE(record);
    EXPECT_TRUE(fs::exists(rec.recovery().recordPath()));
    EXPECT_EQ(record->RecoveryDone, row.backend) << "the cleanup is left to a repair";
    // One snapshot with one link gives one hint, and the hint stays in the record after prepare.
    EXPECT_EQ(record->RecoveryLegacyWrites.size(), 1u);
  }
}

}  // namespace
}  // namespace velto::dnslockdown
