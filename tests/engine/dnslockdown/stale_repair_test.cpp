// The repair of per-tunnel lock-down snapshots a crashed run left in a working directory, on the
// fake backend.
#include "engine/dnslockdown/stale_repair.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "engine/dnslockdown/lockdown_snapshot.h"
#include "engine/interfaces/packet_settings.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

struct Dir {
  TempDir dir;
  std::shared_ptr<FakeDNSLockdownBackend> backend = std::make_shared<FakeDNSLockdownBackend>();
  newDNSLockdownBackendFunc factory() {
    return [b = backend]() -> Result<std::shared_ptr<DNSLockdownBackend>> { return b; };
  }
  std::string path() const { return dir.path().native(); }
  void snapshot(const std::string& tunnel, std::string servers) {
    ASSERT_TRUE(writeDNSLockdownSnapshot(
        dnsLockdownSnapshotPath(path(), tunnel),
        {.Version = 1,
         .Links = {{.Name = tunnel, .Layer = "windows_dns_client", .Servers = {servers}}}}));
  }
};

void Expect(const std::pair<state::VPNRepairResult, Error>& got, const std::string& result,
            const std::string& reason, const std::string& actual) {
  ASSERT_FALSE(got.second) << got.second.Message();
  EXPECT_EQ(got.first.Result, result);
  EXPECT_EQ(got.first.Reason, reason);
  EXPECT_EQ(got.first.Actual, actual);
}

TEST(StaleDNSRepairTest, WithoutFilesTheGuardIsStillCleared) {
  Dir d;
  d.backend->SetGuardActive(true);  // left by a crash without a file
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), d.path(), d.factory()),
         "already_ok", "", "");
  EXPECT_FALSE(d.backend->GuardActive());
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), "", d.factory()), "already_ok",
         "", "");
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), (d.dir / "gone").native(),
                                         d.factory()),
         "already_ok", "", "");
  d.backend->Script("ClearGuard", Error::New("nft busy"));
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), d.path(), d.factory()),
         "verify_failed", "DNS lockdown guard cleanup failed: nft busy", "");
}

TEST(StaleDNSRepairTest, FilesAreRestoredInOrderAndTheFirstFailureStops) {
  Dir d;
  d.snapshot("Velto", "10.0.0.1");
  d.snapshot("velto1", "10.0.0.2");
  d.backend->SetGuardActive(true);
  d.backend->Script("Restore", Error::New("link busy"), 2);
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), d.path(), d.factory()),
         "verify_failed", "DNS lockdown snapshot restore failed: link busy",
         "dns_lockdown_snapshots=2 restored=1");
  EXPECT_FALSE(fs::exists(dnsLockdownSnapshotPath(d.path(), "Velto")));
  EXPECT_TRUE(fs::exists(dnsLockdownSnapshotPath(d.path(), "velto1")));
  EXPECT_FALSE(d.backend->GuardActive());
  EXPECT_EQ(d.backend->Link("windows_dns_client", "Velto")->Servers,
            std::vector<std::string>{"10.0.0.1"});

  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), d.path(), d.factory()),
         "released", "stale DNS lockdown snapshot restored", "dns_lockdown_snapshots=1");
  EXPECT_TRUE(fs::is_empty(d.dir.path()));
}

TEST(StaleDNSRepairTest, WithoutABackendFilesAreANoop) {
  Dir d;
  d.snapshot("Velto", "10.0.0.1");
  Expect(repairStaleDNSLockdownSnapshots(Context::Background(), d.path(),
                                         [] { return noDNSLockdownBackend(); }),
         "noop", "DNS lockdown snapshot restore is not supported on this platform",
         "dns_lockdown_snapshots=1");
  Expect(repairStaleDNSLockdownSnapshots(
             Context::Background(), d.path(),
             []() -> Result<std::shared_ptr<DNSLockdownBackend>> { return nullptr; }),
         "noop", "DNS lockdown snapshot restore is not supported by current backend",
         "dns_lockdown_snapshots=1");
  auto [r, err] = repairStaleDNSLockdownSnapshots(
      Context::Background(), d.path(),
      []() -> Result<std::shared_ptr<DNSLockdownBackend>> { return Fail(Error::New("no api")); });
  EXPECT_EQ(err.Message(), "no api");
  EXPECT_TRUE(r.Result.empty());
}

TEST(StaleDNSRepairTest, AnUndecodableFileIsAnErrorOnceTheGuardIsCleared) {
  Dir d;
  velto::testing::WriteFile(dnsLockdownSnapshotPath(d.path(), "Velto"), "not json");
  d.backend->SetGuardActive(true);
  auto [r, err] = repairStaleDNSLockdownSnapshots(Context::Background(), d.path(), d.factory());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("decode DNS lockdown snapshot: ")) << err.Message();
  EXPECT_TRUE(r.Result.empty());
  EXPECT_FALSE(d.backend->GuardActive());
  EXPECT_TRUE(fs::exists(dnsLockdownSnapshotPath(d.path(), "Velto")));
}

// A directory that cannot be listed may hold originals: it is no "already_ok".
TEST(StaleDNSRepairTest, AWorkingDirectoryThatCannotBeListedIsAVerifyFailure) {
  Dir d;
  const fs::path file = d.dir / "veltovpn";
  velto::testing::WriteFile(file, "a file in the directory's place");
  d.backend->SetGuardActive(true);
  auto [r, err] = repairStaleDNSLockdownSnapshots(Context::Background(), file.native(),
                                                  d.factory());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Result, "verify_failed");
  EXPECT_TRUE(r.Reason.starts_with("DNS lockdown snapshot scan failed: ")) << r.Reason;
  EXPECT_FALSE(d.backend->GuardActive());
}

}  // namespace
}  // namespace velto::dnslockdown
