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

class FakeRestorer : public netconfig::SnapshotRestorer {
 public:
  Status RestoreSnapshot(const Context&, const std::vector<uint8_t>&) override {
    ++restores;
    if (fail) return Fail(Error::New("route table busy"));
    return {};
  }
  int restores = 0;
  bool fail = false;
};

struct Root {
  TempDir dir;
  std::shared_ptr<FakeDNSLockdownBackend> backend = std::make_shared<FakeDNSLockdownBackend>();
  std::shared_ptr<FakeRestorer> restorer = std::make_shared<FakeRestorer>();
  int backends = 0, configurators = 0;
  bool withBackend = true;

  fs::path wg() const { return dir.path() / "wireguard"; }
  fs::path vpn() const { return dir.path() / "veltovpn"; }
  packetRecoveryOptions options() {
    packetRecoveryOptions o{.root = dir.path()};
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
  void networkSnapshot(const std::string& name) {
    fs::create_directories(wg());
    velto::testing::WriteFile(wg() / ("network_snapshot_" + name + ".json"), "{}");
  }
  // A lock-down of the record that died after its backend applied, before it recorded the
  // applied values (the crash row "dns-applied"), or after it (with_applied).
  void crashedLockdown(packetSnapshotRecovery& rec, bool with_applied) {
    backend->SetLink({.Name = "Velto", .Layer = "windows_dns_client", .Automatic = true});
    netconfig::Plan np;
    np.Interface.Name = "Velto";
    np.DNS.Servers.push_back(*netaddr::ParseAddr("198.19.0.2"));
    DNSLockdownPlan plan = dnsLockdownPlanFromNetworkPlanWithPrevious(
        netmon::DefaultRoute{.Family = 4, .IfName = "eth0"}, std::nullopt, std::nullopt,
        std::nullopt, np);
    RecoveryLock held = rec.lock();
    Result<DNSLockdownSnapshot> originals = backend->Snapshot(Context::Background(), plan);
    Result<DNSLockdownSnapshot> s =
        rec.begin(held, Context::Background(), plan, {backend.get()}, *originals);
    ASSERT_TRUE(s);
    s->RecoveryPlan = plan;
    beginDNSRecoveryApply(*s, {{"Velto", "windows_dns_client"}});
    ASSERT_TRUE(rec.publish(held, *s));
    ASSERT_TRUE(backend->Apply(Context::Background(), plan, {}));
    if (with_applied) {
      rec.recordApplied(held, Context::Background(), *backend, *s, true, plan);
    }
  }
};

void Plant(const fs::path& dir, const std::string& fixture) {
  fs::create_directories(dir);
  fs::copy_file(testdata::Dir() / fixture, dir / "dns_lockdown_snapshot_Velto.json");
}

using R = engine::VPNRepairResult;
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
    EXPECT_TRUE(fs::is_empty(r.wg()));
  }
  // In a prepare too, and a failed restore is the preflight reason of its stage.
  Root r;
  r.networkSnapshot("Velto");
  r.restorer->fail = true;
  packetRecoveryCoordinator rec(r.options());
  Status p = rec.prepare(Context::Background());
  ASSERT_FALSE(p);
  ExpectResult(rec.repair(Context::Background()),
               {.Result = "verify_failed",
                .Reason = "packet recovery preflight failed stage=network-restore; recovery "
                          "evidence retained"});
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
      packetSnapshotRecovery first({.root = r.dir.path()});
      r.crashedLockdown(first, row.with_applied);
    }
    if (row.foreign_edit) {
      r.backend->SetLink(
          {.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"192.0.2.53"}});
    }
    packetRecoveryCoordinator rec(r.options());
    ASSERT_TRUE(rec.PendingDNSRecoveryStatus());
    const std::string before = velto::testing::ReadFile(rec.recovery().recordPath());
    ASSERT_TRUE(rec.prepare(Context::Background()));
    EXPECT_EQ(velto::testing::ReadFile(rec.recovery().recordPath()), before) << "untouched";
    ExpectResult(rec.repair(Context::Background()), row.want);
    const auto link = r.backend->Link("windows_dns_client", "Velto");
    if (row.foreign_edit) {
      EXPECT_EQ(link->Servers, std::vector<std::string>{"192.0.2.53"});
    } else {
      EXPECT_TRUE(link->Automatic);
    }
    EXPECT_EQ(fs::exists(rec.recovery().recordPath()), !row.with_applied);
    EXPECT_EQ(bool(rec.PendingDNSRecoveryStatus()), !row.with_applied);
    EXPECT_FALSE(r.backend->GuardActive());
  }
}

TEST(RecoveryPrepareRepairTest, TheFailuresOfTheTable) {
  {
    SCOPED_TRACE("a contradicting per-tunnel snapshot");
    Root r;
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
    cancel();
    auto [result, err] = rec.repair(ctx);
    EXPECT_TRUE(errors::Is(err, ErrCanceled));
    EXPECT_EQ(json::Marshal(fieldcopy::As<state::VPNRepairResult>(result)),
              json::Marshal(state::VPNRepairResult{}));
  }
}

}  // namespace
}  // namespace velto::dnslockdown
