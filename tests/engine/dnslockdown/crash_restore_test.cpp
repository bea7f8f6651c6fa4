// A restore killed in the middle: a child restoring the recorded links is held right after it
// announced its first restore (the restoring flag published, nothing written on the link yet) and
// killed with SIGKILL; the next process settles every link from what the record says.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dnslockdown/linux_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "fixtures.h"
#include "platform/file/atomic_file.h"
#include "support/child_process.h"
#include "support/fake_dns_guard.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/fake_network_api.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

// Parent and child must use the same role text: the parent starts itself with it, and the child
// finds its argument under it.
constexpr std::string_view kRestorerRole = "dns-restore-crash";

// Publishes as the platform does, then, once a restore was announced, says so and waits to be
// killed.
class HoldAtRestoring : public recoveryFiles {
 public:
  explicit HoldAtRestoring(fs::path flag) : flag_(std::move(flag)) {}
  Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& r) override {
    // The real publish comes first, so by the time the flag file appears the record with the
    // restoring mark is already on disk.
    Status s = recoveryFiles::PublishRecord(path, r);
    // A failed publish is returned and not held, and so is one made before a restore is announced.
    if (s && r.RecoveryRestoring) {
      velto::testing::WriteFile(flag_, "");
      // pause returns when a signal handler has run, hence the loop; SIGKILL ends the process
      // without returning here.
      for (;;) ::pause();
    }
    return s;
  }

 private:
  fs::path flag_;
};

// The resolver-file backend of a test root: its file root/resolv.conf, the tunnel link present.
std::shared_ptr<DNSLockdownBackend> resolvConfBackend(const fs::path& root) {
  // Built afresh by each caller, so what passes between processes is the resolv.conf under root,
  // not the fake interface list or the guard.
  auto api = std::make_shared<velto::testing::FakeNetworkAPI>();
  api->AddInterface("Velto", 7);
  return *newLinuxDNSLockdownBackend({.api = api,
                                      .guard = std::make_shared<velto::testing::FakeDNSGuard>(),
                                      .layer = std::string(kResolvConfLayer),
                                      .resolv_conf = root / "resolv.conf"});
}

// In the child: "<root>\n<fake|resolv.conf>".
[[noreturn]] void RunRestorer(const std::string& arg) {
  // The first line is the root and the second the mode. at() throws if one is missing, so a
  // malformed argument cannot be taken for a valid mode.
  std::vector<std::string> a = velto::testing::ChildArgLines(arg);
  const fs::path root = a.at(0);
  packetSnapshotRecovery rec(
      {.root = root.native(), .files = std::make_shared<HoldAtRestoring>(root / "held")});
  std::shared_ptr<DNSLockdownBackend> backend;
  if (a.at(1) == "fake") {
    // The fake keeps its links in model.json, which lets the parent see what the child did to them
    // before it was killed.
    backend = std::make_shared<FakeDNSLockdownBackend>(
        FakeDNSLockdownBackend::Options{.file = root / "model.json"});
  } else {
    backend = resolvConfBackend(root);
  }
  RecoveryLock held = rec.lock();
  Result<DNSLockdownSnapshot> r = rec.read(held);
  // Exit codes 3 and 4 both differ from the death by SIGKILL that the parent expects, so a child
  // that could not read the record or was not held fails the test.
  if (!r) _exit(3);
  (void)rec.repairDNSLinks(held, Context::Background(), *backend, *r);
  _exit(4);  // never reached: the first restore is announced before any link is settled
}

// Environments are set up before the first test, so a process started in this role goes into
// RunRestorer, which does not return, and runs no tests of its own.
class RestorerRole : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = velto::testing::ChildArg(kRestorerRole)) RunRestorer(*arg);
  }
};
// Registered during static initialization, ahead of the test run. The framework owns the object;
// the pointer exists just to have something to initialize.
[[maybe_unused]] ::testing::Environment* const kRestorerRoleEnv =
    ::testing::AddGlobalTestEnvironment(new RestorerRole);

// Starts the child and kills it once it is held.
void killMidRestore(const fs::path& root, const std::string& mode) {
  pid_t pid = velto::testing::SpawnSelf(kRestorerRole, root.native() + "\n" + mode);
  // Waiting for the flag file and not for a fixed time puts the kill at the same point in each
  // run: announced, but not yet written to the link.
  ASSERT_TRUE(velto::testing::WaitForPath(root / "held"));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Collecting the child makes sure it is gone before the caller takes the recovery lock, and a
  // result of minus SIGKILL shows it did not exit by itself.
  ASSERT_EQ(velto::testing::WaitExit(pid), -SIGKILL);
}

TEST(CrashRestoreTest, AKilledRestoreIsSettledByTheNextProcess) {
  TempDir dir;
  const DNSLockdownLinkState velto = testdata::V4Link("user", {"192.168.1.1"});
  const DNSLockdownLinkState eth1 = testdata::V4Link("user", {"192.168.1.1"}, "eth1");
  DNSLockdownPlan p = testdata::LockdownPlan();
  p.PrimaryLink.Name = "eth1";
  {
    FakeDNSLockdownBackend model({.file = dir / "model.json"});
    model.SetLink(testdata::V4Link("", {"198.19.0.2"}));
    model.SetLink(testdata::V4Link("", {"198.19.0.2"}, "eth1"));
    packetSnapshotRecovery rec({.root = dir.path().native()});
    RecoveryLock held = rec.lock();
    ASSERT_TRUE(rec.publish(held, {.Version = 1,
                                   .Links = {velto, eth1},
                                   .RecoveryPlan = p,
                                   .RecoveryTargets = {{"Velto", std::string(testdata::kLayer)},
                                                       {"eth1", std::string(testdata::kLayer)}}}));
  }
  killMidRestore(dir.path(), "fake");

  packetSnapshotRecovery rec({.root = dir.path().native()});
  // A new model read from the file, as a following process would have it, not the state in the
  // memory of the one above.
  FakeDNSLockdownBackend model({.file = dir / "model.json"});
  EXPECT_EQ(model.Link(std::string(testdata::kLayer), "Velto")->Servers,
            std::vector<std::string>{"198.19.0.2"})
      << "the child died before its first restore";
  RecoveryLock held = rec.lock();
  Result<DNSLockdownSnapshot> r = rec.read(held);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The mark outlived the kill. It tells this process that a restore had begun, so a link may hold
  // either its old or its new servers.
  EXPECT_TRUE(r->RecoveryRestoring);
  ASSERT_TRUE(rec.repairDNSLinks(held, Context::Background(), model, *r));
  // Read again from disk, so the checks cover what was published and not just the copy in memory.
  DNSLockdownSnapshot after = *rec.read(held);
  EXPECT_TRUE(after.RecoveryDone);
  EXPECT_TRUE(after.RecoveryPending.empty());
  EXPECT_TRUE(after.Links.empty());
  for (const char* name : {"Velto", "eth1"}) {
    EXPECT_EQ(model.Link(std::string(testdata::kLayer), name)->Servers,
              std::vector<std::string>{"192.168.1.1"})
        << name;
  }
  // The record goes last, after both links have their servers back; deleting it earlier would
  // throw away the originals while they were still needed.
  ASSERT_TRUE(rec.restored(held, after));
  EXPECT_FALSE(fs::exists(rec.recordPath()));
}

TEST(CrashRestoreTest, AKilledResolverFileRestoreGivesTheFileBackByteForByte) {
  TempDir dir;
  // The explicit length keeps the null byte inside the text: 8 bytes for the first line, 23 for
  // the second and 13 for the third make 44. Without it the string would end after lan, at 41
  // bytes. The mixed line ends are there to catch a restore that rewrites the file line by line.
  const std::string original = std::string("# mine\r\nnameserver 192.168.1.1\nsearch lan\0x\n", 44);
  ASSERT_TRUE(platform::WriteFileAtomic(dir / "resolv.conf", original, {.mode = 0644}));
  {
    std::shared_ptr<DNSLockdownBackend> backend = resolvConfBackend(dir.path());
    DNSLockdownPlan p = testdata::LockdownPlan();
    Result<DNSLockdownSnapshot> snap = backend->Snapshot(Context::Background(), p);
    ASSERT_TRUE(snap.has_value());
    packetSnapshotRecovery rec({.root = dir.path().native()});
    RecoveryLock held = rec.lock();
    // Published before the Apply below, so the original file contents are on disk before the file
    // changes.
    ASSERT_TRUE(rec.publish(held, {.Version = 1,
                                   .Links = snap->Links,
                                   .RecoveryPlan = p,
                                   .RecoveryTargets = {{"Velto", std::string(kResolvConfLayer)}}}));
    ASSERT_TRUE(backend->Apply(Context::Background(), p, {}));
    // Makes sure the Apply really changed the file; otherwise the final comparison would hold
    // without a restore.
    ASSERT_NE(velto::testing::ReadFile(dir / "resolv.conf"), original);
  }
  killMidRestore(dir.path(), "resolv.conf");

  // Backend and recovery are both new, so the bytes compared at the end can have come from the
  // record alone.
  std::shared_ptr<DNSLockdownBackend> backend = resolvConfBackend(dir.path());
  packetSnapshotRecovery rec({.root = dir.path().native()});
  RecoveryLock held = rec.lock();
  Result<DNSLockdownSnapshot> r = rec.read(held);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(rec.repairDNSLinks(held, Context::Background(), *backend, *r));
  EXPECT_TRUE(r->RecoveryPending.empty());
  EXPECT_EQ(velto::testing::ReadFile(dir / "resolv.conf"), original);
}

}  // namespace
}  // namespace velto::dnslockdown
