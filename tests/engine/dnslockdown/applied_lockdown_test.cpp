// The applied DNS lock-down on the fake backend, in both modes (the per-tunnel file and the shared
// record): what each failure leaves on the system and on disk, the rollback of a failed Apply,
// the re-apply and revert, the control-plane registry and the status.
#include "engine/dnslockdown/applied_lockdown.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/error.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/dnslockdown/recovery_takeover.h"
#include "engine/interfaces/packet_settings.h"
#include "fixtures.h"
#include "netaddr/prefix.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

// Each server text must be a valid address, because the parse result is dereferenced unchecked.
// With an empty list the plan has no DNS servers, which is the case where Apply must leave the
// backend alone.
netconfig::Plan NetPlan(std::vector<std::string> servers = {"198.19.0.2"}) {
  netconfig::Plan p;
  p.Interface.Name = "Velto";
  for (const std::string& s : servers) p.DNS.Servers.push_back(*netaddr::ParseAddr(s));
  return p;
}
// The interface name is what tells one primary from another here; index 2 and the gateway are the
// same for whatever name is passed.
netmon::DefaultRoute Route(std::string name) {
  return {.Family = 4, .IfName = std::move(name), .IfIndex = 2, .Gateway = "192.168.1.1"};
}

// A backend whose calls fail on a done context, as the machine's network calls do; Apply may
// cancel its caller first (a connect cancelled while the backend works).
class ContextBackend : public FakeDNSLockdownBackend {
 public:
  Status Apply(const Context& ctx, const DNSLockdownPlan& plan,
               const DNSLockdownBootstrapAllow& allow) override {
    // The hook runs before the context check, so a cancel fired by it is seen by this same call.
    // The fake's own Apply is then not reached and its links and guard stay as they were.
    if (cancel_in_apply) cancel_in_apply();
    if (Error e = ctx.Err()) return Fail(e);
    return FakeDNSLockdownBackend::Apply(ctx, plan, allow);
  }
  Status Restore(const Context& ctx, const DNSLockdownSnapshot& s) override {
    // A done context stops the call before the fake counts it. A rollback that reused its caller's
    // cancelled context would therefore show up as zero restores.
    if (Error e = ctx.Err()) return Fail(e);
    return FakeDNSLockdownBackend::Restore(ctx, s);
  }
  // Empty unless a test sets it, hence the test before the call: calling an empty std::function
  // throws.
  std::function<void()> cancel_in_apply;
};

// Publishes that a test can fail.
class FailingFiles : public recoveryFiles {
 public:
  Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& r) override {
    // Counted before the comparison, so the number is that of the call being made. With
    // fail_publish = 1 the first publish fails without writing anything and the second goes
    // through.
    ++publishes;
    if (fail_publish == publishes) return Fail(Error::New("disk full"));
    return recoveryFiles::PublishRecord(path, r);
  }
  int publishes = 0;
  int fail_publish = 0;  // 1-based; 0 never
};

// One lock-down's world: a working directory under a recovery root, the fake backend, the
// registry, and in the shared mode the recovery over that root.
struct World {
  explicit World(bool shared) : shared(shared) {
    // The body runs after the default member initializers, so root, backend and files already
    // exist here.
    fs::create_directories(workDir());
    // In the per-tunnel mode recovery stays null, and that null pointer, handed on by apply(), is
    // what selects the mode.
    if (shared) {
      recovery = std::make_unique<packetSnapshotRecovery>(
          packetSnapshotRecoveryOptions{.root = root.path(), .files = files});
    }
    // The state before the lock-down is an automatic link without servers of its own. Tests look
    // for this Automatic flag in the saved originals and again on the link after a revert.
    backend->SetLink({.Name = "Velto", .Layer = "windows_dns_client", .Automatic = true});
  }
  std::string workDir() const { return (root.path() / "veltovpn").native(); }
  // Must name the same file the lock-down writes, since tests check its presence and contents
  // through this path. The shared record lies directly in the root; the per-tunnel file lies in
  // the working directory and is named after the link.
  std::string filePath() const {
    return shared ? (root.path() / std::string(kRecordFileName)).native()
                  : dnsLockdownSnapshotPath(workDir(), "Velto");
  }
  newDNSLockdownBackendFunc factory() {
    // The lambda holds its own reference to the one backend, so repeated applies in a World share
    // its links, guard and call list.
    return [b = backend]() -> Result<std::shared_ptr<DNSLockdownBackend>> { return b; };
  }
  // An empty f means the World's own factory. The registry and the clock are passed as raw
  // pointers, so the World has to outlive the lock-down it returns; tests declare it first for
  // that reason.
  Result<std::shared_ptr<appliedLockdown>> apply(const Context& ctx = Context::Background(),
                                                 netconfig::Plan plan = NetPlan(),
                                                 newDNSLockdownBackendFunc f = {}) {
    return applyDNSLockdownWithRecovery(ctx, workDir(), "Velto", Route("eth0"), std::nullopt,
                                        recovery.get(), plan, {},
                                        {.newBackend = f ? f : factory(), .registry = &registry, .clock = &clock});
  }

  bool shared;
  TempDir root;
  std::shared_ptr<ContextBackend> backend = std::make_shared<ContextBackend>();
  // Reaches the code under test through the recovery alone. In the per-tunnel mode nothing
  // publishes through it, so a write failure there has to be provoked on the file system.
  std::shared_ptr<FailingFiles> files = std::make_shared<FailingFiles>();
  std::unique_ptr<packetSnapshotRecovery> recovery;
  controlPlaneDNSRegistry registry;
  SystemClock clock;
};

// The parameter is true for the shared record and false for the per-tunnel file. Each TEST_P of
// this suite runs once in both modes, with the mode's name as its suffix.
class AppliedLockdownTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Modes, AppliedLockdownTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shared" : "PerTunnel"; });

TEST_P(AppliedLockdownTest, ASuccessfulApplyKeepsTheOriginalsFirstAndRevertGivesThemBack) {
  World w(GetParam());
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l) << l.error().Message();
  // Success may also carry a null pointer, meaning that no lock-down was needed, so the result and
  // the pointer are checked separately.
  ASSERT_TRUE(*l);
  // The originals are taken before anything changes.
  const std::vector<std::string> calls = w.backend->Calls();
  // Stops the test before calls[0] would read past the end of a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "Snapshot Velto");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Apply Velto"), 1);
  EXPECT_TRUE(w.backend->GuardActive());
  EXPECT_EQ(w.backend->Link("windows_dns_client", "Velto")->Servers,
            std::vector<std::string>{"198.19.0.2"});
  EXPECT_EQ(w.registry.current(), *l);
  Result<DNSLockdownSnapshot> kept = readDNSLockdownSnapshot(w.filePath());
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Links.size(), 1u);
  EXPECT_TRUE(kept->Links[0].Automatic);
  // The shared record also says who owns it and what was applied. Several lock-downs can follow
  // one another on that one file, so a revert has to be able to tell whether the record is still
  // its own.
  if (GetParam()) {
    EXPECT_EQ(kept->RecoveryOwner.size(), kOwnerLength);
    EXPECT_FALSE(kept->RecoveryApplied.empty());
  }

  // A full revert undoes four things: the guard, the link's servers, the saved file and the
  // registration. The file may go because the originals are back on the link.
  ASSERT_TRUE((*l)->Revert(Context::Background()));
  EXPECT_FALSE(w.backend->GuardActive());
  EXPECT_TRUE(w.backend->Link("windows_dns_client", "Velto")->Automatic);
  EXPECT_FALSE(fs::exists(w.filePath()));
  EXPECT_EQ(w.registry.current(), nullptr);
}

// Three different causes give the same outcome, success with a null lock-down, so a caller must
// test the pointer before using it.
TEST_P(AppliedLockdownTest, NoLockdownWithoutABackendOrWithoutServers) {
  World w(GetParam());
  // The unbound factory: a platform without DNS lock-down. An empty record blocks nothing.
  Result<std::shared_ptr<appliedLockdown>> none = w.apply(Context::Background(), NetPlan(),
                                                          [] { return noDNSLockdownBackend(); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  Result<std::shared_ptr<appliedLockdown>> nil =
      w.apply(Context::Background(), NetPlan(),
              []() -> Result<std::shared_ptr<DNSLockdownBackend>> { return nullptr; });
  ASSERT_TRUE(nil);
  EXPECT_EQ(*nil, nullptr);
  // A network plan without DNS servers: the backend is never asked anything.
  Result<std::shared_ptr<appliedLockdown>> noServers = w.apply(Context::Background(), NetPlan({}));
  ASSERT_TRUE(noServers);
  EXPECT_EQ(*noServers, nullptr);
  // The fake was handed over in the third call alone, and even its Snapshot was not called. The
  // empty server list is therefore noticed before the originals are taken.
  EXPECT_TRUE(w.backend->Calls().empty());
  EXPECT_EQ(w.registry.current(), nullptr);
}

// The same missing backend that counts as success with an empty record is an error here: the
// record lists a link still to be restored, and without a backend nothing can restore it.
TEST(AppliedLockdownShared, AMissingBackendFailsWhileOriginalsWaitInTheRecord) {
  World w(true);
  {
    // The inner scope gives the lock back before apply() runs on the same recovery.
    RecoveryLock held = w.recovery->lock();
    ASSERT_TRUE(w.recovery->publish(
        held, {.Version = 1, .Links = {{.Name = "Velto", .Layer = "windows_dns_client"}}}));
  }
  Result<std::shared_ptr<appliedLockdown>> l =
      w.apply(Context::Background(), NetPlan(), [] { return noDNSLockdownBackend(); });
  ASSERT_FALSE(l);
  // Looks for the typed error inside the returned one, null if there is none; the stage tells
  // which step of the recovery failed.
  const auto* r = errors::As<packet::packetRecoveryError>(l.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->stage, "dns-backend");
}

TEST(AppliedLockdownPerTunnel, AFileLeftByACrashIsRestoredAndRetiredFirst) {
  World w(false);
  const DNSLockdownSnapshot left{
      .Version = 1,
      .Links = {{.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"10.0.0.53"}}}};
  ASSERT_TRUE(writeDNSLockdownSnapshot(w.filePath(), left));
  // The last argument limits the scripted failure to one call, so the first apply fails and the
  // second finds a working Restore.
  w.backend->Script("Restore", Error::New("link busy"), 1);
  Result<std::shared_ptr<appliedLockdown>> failed = w.apply();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "restore stale DNS lockdown snapshot: link busy");
  // After the failed restore neither Snapshot nor Apply ran. A snapshot taken at that point would
  // have saved the leftover state as the originals and lost 10.0.0.53.
  EXPECT_EQ(w.backend->Calls(), std::vector<std::string>{"Restore windows_dns_client/Velto"});
  EXPECT_EQ(*readDNSLockdownSnapshot(w.filePath()), left);

  // The call list goes on from the failed attempt, so the first of the two restores expected below
  // belongs to that attempt.
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(w.backend->Calls(),
            (std::vector<std::string>{"Restore windows_dns_client/Velto",
                                      "Restore windows_dns_client/Velto", "Snapshot Velto",
                                      "Apply Velto"}));
  // The new originals are what the stale restore put back.
  EXPECT_EQ(readDNSLockdownSnapshot(w.filePath())->Links[0].Servers,
            std::vector<std::string>{"10.0.0.53"});
}

TEST_P(AppliedLockdownTest, AFailedFirstWriteChangesNothing) {
  World w(GetParam());
  // The modes write through different code, so the failure is made differently: the shared one
  // fails its first publish, the per-tunnel one gets a plain file where its working directory
  // should be.
  if (GetParam()) {
    w.files->fail_publish = 1;
  } else {
    // The directory has to go first, as a file cannot take the path of an existing directory.
    fs::remove_all(w.workDir());
    ASSERT_TRUE(platform::WriteFileAtomic(w.workDir(), "not a directory"));
  }
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_FALSE(l);
  if (GetParam()) {
    const auto* r = errors::As<packet::packetRecoveryError>(l.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->stage, "dns-publish");
  }
  // This pins the order of the steps: the originals must be on disk before the system is touched,
  // so a failed write ends the attempt with no Apply and no guard.
  EXPECT_EQ(w.backend->Count("Apply"), 0);
  EXPECT_FALSE(w.backend->GuardActive());
  EXPECT_EQ(w.registry.current(), nullptr);
}

TEST_P(AppliedLockdownTest, AFailedApplyIsRolledBack) {
  struct Row {
    const char* where;
    bool rollback_fails;
    // The Apply error comes first, since it is the cause. A failed rollback adds its own message
    // on a new line and does not replace it.
    std::string want;
  };
  for (const Row& row : {
           Row{"rollback succeeds: Apply's error alone", false, "guard refused"},
           Row{"rollback fails: both messages", true,
               "guard refused\nrollback DNS lockdown after failed apply: link gone"},
       }) {
    SCOPED_TRACE(row.where);
    // A new World for each row, because scripted failures, call counts and the file on disk would
    // otherwise carry over from the row before.
    World w(GetParam());
    w.backend->Script("Apply", Error::New("guard refused"));
    if (row.rollback_fails) w.backend->Script("Restore", Error::New("link gone"));
    Result<std::shared_ptr<appliedLockdown>> l = w.apply();
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Message(), row.want);
    // One restore in both rows: a rollback that fails is not tried again within the same apply.
    EXPECT_EQ(w.backend->Count("Restore"), 1);
    // The originals go only once they are back on the link.
    EXPECT_EQ(fs::exists(w.filePath()), row.rollback_fails);
    EXPECT_EQ(w.registry.current(), nullptr);
  }
}

TEST_P(AppliedLockdownTest, AnApplyCancelledMidwayStillRollsBack) {
  World w(GetParam());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel function fires inside the backend's Apply, after the originals were saved, so there
  // is something to roll back although the caller has already given up.
  w.backend->cancel_in_apply = cancel;
  // The fake's Apply wrote nothing, so make it look as if the machine did before the cancel.
  w.backend->SetGuardActive(true);
  Result<std::shared_ptr<appliedLockdown>> l = w.apply(ctx);
  ASSERT_FALSE(l);
  EXPECT_TRUE(errors::Is(l.error(), ErrCanceled)) << l.error().Message();
  // The backend refuses a done context before counting, so a count of 1 shows that the rollback
  // ran under a context the caller's cancel does not reach.
  EXPECT_EQ(w.backend->Count("Restore"), 1);
  EXPECT_FALSE(w.backend->GuardActive());
  EXPECT_FALSE(fs::exists(w.filePath()));
}

TEST_P(AppliedLockdownTest, ReapplyFollowsThePrimary) {
  World w(GetParam());
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l && *l);
  // The same primary: nothing to release.
  ASSERT_TRUE((*l)->Reapply(Context::Background(), Route("eth0"), std::nullopt, Route("eth0"),
                            std::nullopt, NetPlan({"198.19.0.3"}), {}));
  // Both route pairs name eth0, so the new server is applied over the old one without giving the
  // link back in between.
  EXPECT_EQ(w.backend->Count("Restore"), 0);
  EXPECT_EQ((*l)->plan().Servers, std::vector<std::string>{"198.19.0.3"});
  // An incomplete plan keeps the plan in force.
  ASSERT_TRUE((*l)->Reapply(Context::Background(), Route("eth0"), std::nullopt, std::nullopt,
                            std::nullopt, NetPlan({"198.19.0.4"}), {}));
  EXPECT_EQ((*l)->plan().Servers, std::vector<std::string>{"198.19.0.3"});
  // The originals only grow: the first snapshot's stay.
  EXPECT_TRUE(readDNSLockdownSnapshot(w.filePath())->Links[0].Automatic);
  ASSERT_TRUE((*l)->Revert(Context::Background()));
}

// In this mode a failed restore is returned to the caller, and the file and the registration both
// stay, so that a later Revert can try again.
TEST(AppliedLockdownPerTunnel, RevertOfAMissingFileOnlyUnregistersAndAFailedRestoreKeepsAll) {
  World w(false);
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l && *l);
  w.backend->Script("Restore", Error::New("link busy"), 1);
  EXPECT_FALSE((*l)->Revert(Context::Background()));
  EXPECT_TRUE(fs::exists(w.filePath()));
  EXPECT_EQ(w.registry.current(), *l);

  // Without the file there are no originals to put back. The count below stays at 1, the failed
  // attempt from before, while the registration still ends.
  fs::remove(w.filePath());
  ASSERT_TRUE((*l)->Revert(Context::Background()));
  EXPECT_EQ(w.registry.current(), nullptr);
  EXPECT_EQ(w.backend->Count("Restore"), 1);
}

TEST(AppliedLockdownShared, ARevertWhoseRestoreFailsDefersToTheRecoveryAndSucceeds) {
  World w(true);
  // Has to exist before the calls whose warnings it collects.
  velto::testing::CapturedNetworkWarnings log;
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l && *l);
  w.backend->Script("Restore", Error::New("link busy"));
  // Unlike the per-tunnel mode, a failed restore still counts as a successful Revert: the link
  // stays in the record as pending and the registration ends, leaving the rest to a repair.
  ASSERT_TRUE((*l)->Revert(Context::Background()));
  bool deferred = false;
  for (const std::string& line : log.Lines()) {
    deferred = deferred || line.find("DNS restore deferred to shared recovery; original settings "
                                     "retained; run velto repair") != std::string::npos;
  }
  EXPECT_TRUE(deferred);
  EXPECT_FALSE(readDNSLockdownSnapshot(w.filePath())->RecoveryPending.empty());
  EXPECT_EQ(w.registry.current(), nullptr);
}

TEST(AppliedLockdownShared, ARevertAfterAnotherTookTheRecordOverLeavesDNSAndTheGuard) {
  World w(true);
  Result<std::shared_ptr<appliedLockdown>> a = w.apply();
  ASSERT_TRUE(a && *a) << (a ? "" : a.error().Message());
  // A second apply over the same root takes the record over while the first lock-down is still
  // live. From here on, the first one no longer owns the originals.
  Result<std::shared_ptr<appliedLockdown>> b = w.apply();
  ASSERT_TRUE(b && *b) << (b ? "" : b.error().Message());
  EXPECT_EQ(w.registry.current(), *b);
  // Copied before the revert, so that equal lists afterwards show that the backend received no
  // call from it.
  const std::vector<std::string> before = w.backend->Calls();
  ASSERT_TRUE((*a)->Revert(Context::Background()));
  EXPECT_EQ(w.backend->Calls(), before);  // neither restore nor guard
  EXPECT_TRUE(w.backend->GuardActive());
  // A's release leaves B registered.
  EXPECT_EQ(w.registry.current(), *b);
  // The present owner does the real work: it lifts the guard and clears the registry.
  ASSERT_TRUE((*b)->Revert(Context::Background()));
  EXPECT_EQ(w.registry.current(), nullptr);
  EXPECT_FALSE(w.backend->GuardActive());
}

TEST(ControlPlaneDNSRegistry, ALaterRegistrationReplacesAndAnOlderReleaseLeavesIt) {
  controlPlaneDNSRegistry r;
  r.registerLockdown(nullptr)();  // a function that does nothing
  EXPECT_FALSE(r.active());
  // A null backend and an empty path are enough, since the test only registers these objects and
  // compares their pointers.
  auto a = std::make_shared<appliedLockdown>(nullptr, "", DNSLockdownPlan{}, nullptr, "");
  auto b = std::make_shared<appliedLockdown>(nullptr, "", DNSLockdownPlan{}, nullptr, "");
  std::function<void()> releaseA = r.registerLockdown(a);
  std::function<void()> releaseB = r.registerLockdown(b);
  // Released in the order of registration, so the older release runs while the newer lock-down is
  // current. Were it to clear the registry regardless, the active lock-down would be lost from
  // view.
  releaseA();
  EXPECT_EQ(r.current(), b);
  releaseB();
  EXPECT_FALSE(r.active());
}

TEST(AppliedLockdownStatus, AnObservationFailureIsDegraded) {
  World w(false);
  Result<std::shared_ptr<appliedLockdown>> l = w.apply();
  ASSERT_TRUE(l && *l);
  std::optional<engine::DNSLockdownStatus> ok = (*l)->Status(Context::Background());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Message, "DNS lockdown active on Velto");
  // Scripted after the first status, so the same lock-down is seen once healthy and once with its
  // query failing.
  w.backend->Script("Observe", Error::New("query timed out"));
  std::optional<engine::DNSLockdownStatus> s = (*l)->Status(Context::Background());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "degraded");
  // With no observation to go by, the status still has a value but reports fixed texts: an unknown
  // resolver, an absent guard and both families off. The cause is found in the message.
  EXPECT_EQ(s->Resolver, "unknown");
  EXPECT_EQ(s->Guard, "absent");
  EXPECT_EQ(s->IPv4, "off");
  EXPECT_EQ(s->IPv6, "off");
  EXPECT_EQ(s->Message, "DNS lockdown observe failed: query timed out");
  ASSERT_TRUE((*l)->Revert(Context::Background()));
}

}  // namespace
}  // namespace velto::dnslockdown
