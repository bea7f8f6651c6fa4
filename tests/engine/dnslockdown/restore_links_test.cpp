// Restoring recorded links and the record's final cleanup, on the fake backend: the outcome of
// every case with the record's publishes around each restore.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "engine/dnslockdown/lockdown_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/dnslockdown/recovery_takeover.h"
#include "fixtures.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/netconfig_warnings.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using testdata::kLayer;
using testdata::LockdownPlan;
using testdata::V4Link;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

// Joins names with commas in the order given, so tests can check order too. An empty list gives
// "", which is why an expected line can read "links= pending=".
std::string names(const std::vector<DNSLockdownLinkState>& links) {
  std::string out;
  for (const DNSLockdownLinkState& l : links) out += (out.empty() ? "" : ",") + l.Name;
  return out;
}

// The record's publishes, one line each: its flags, links and pending originals. A test may
// act on a publish (cancel, hold) and fail the retirement's removals.
class RecordingFiles : public recoveryFiles {
 public:
  // Notes the record as one line, such as "done restoring links= pending=eth1", then calls the
  // hook, then does the real write. The tests thus see the order of checkpoints and not just the
  // final record.
  Status PublishRecord(const std::string& path, const DNSLockdownSnapshot& r) override {
    std::string line = std::string(r.RecoveryDone ? "done " : "") +
                       (r.RecoveryRestoring ? "restoring " : "") + "links=" + names(r.Links) +
                       " pending=" + names(r.RecoveryPending);
    // Added only when there is an applied value, so cases without one keep the shorter line.
    if (!r.RecoveryApplied.empty()) line += " applied=" + names(r.RecoveryApplied);
    publishes.push_back(line);
    // The hook runs before the record reaches the disk, so a test can act at the very moment a
    // step is announced.
    if (on_publish) on_publish(r);
    return recoveryFiles::PublishRecord(path, r);
  }
  // With fail_remove set the file stays where it is and the caller gets a permission error;
  // otherwise the real removal runs.
  Status Remove(const fs::path& path) override {
    if (fail_remove) {
      return Fail(Error::FromCode(std::make_error_code(std::errc::permission_denied),
                                  "remove " + path.native()));
    }
    return recoveryFiles::Remove(path);
  }

  std::vector<std::string> publishes;
  std::function<void(const DNSLockdownSnapshot&)> on_publish;
  bool fail_remove = false;
};

struct Restorer {
  TempDir dir;
  // Shared between the test and rec: rec writes through it while the test reads its lines and sets
  // its switches. It is declared before rec because rec's initializer copies the pointer.
  std::shared_ptr<RecordingFiles> files = std::make_shared<RecordingFiles>();
  packetSnapshotRecovery rec{{.root = dir.path().native(), .files = files}};
  FakeDNSLockdownBackend backend;

  // Publishes the record (not counted) and runs the restore on what is read back.
  Status run(const DNSLockdownSnapshot& r, const Context& ctx = Context::Background()) {
    RecoveryLock held = rec.lock();
    if (Status s = rec.publish(held, r); !s) return s;
    // The setup publish above passes through the same recorder, so its line is dropped here. A
    // hook set earlier has already seen it.
    files->publishes.clear();
    // The restore works on the record as read back, as it would after a restart, and not on the
    // object in memory.
    Result<DNSLockdownSnapshot> read = rec.read(held);
    if (!read) return Fail(read.error());
    record = std::move(*read);
    // The record is changed in place, which lets tests look at t.record after the call.
    return rec.repairDNSLinks(held, ctx, backend, record);
  }
  // Filters out observations and other calls, leaving the restores in the order they were made.
  std::vector<std::string> restores() {
    std::vector<std::string> out;
    for (const std::string& c : backend.Calls()) {
      if (c.starts_with("Restore")) out.push_back(c);
    }
    return out;
  }
  DNSLockdownSnapshot record;
};

// Each row pairs a record with what the link holds now, and expects a list of publishes, whether a
// restore ran and the servers left on the link. The rule behind them: restore only over a value
// known to be ours, and otherwise leave the link alone.
TEST(RestoreLinksTest, EveryCase) {
  // The user's original, which a successful restore has to bring back.
  const DNSLockdownLinkState d = V4Link("user", {"192.168.1.1"});
  const DNSLockdownLinkState own = V4Link("velto", {"10.8.0.1"});
  // This record has a plan and a target but no confirmed applied value, as after an apply that was
  // never recorded as finished.
  DNSLockdownSnapshot planned{.Version = 1,
                              .Links = {d},
                              .RecoveryPlan = LockdownPlan(),
                              .RecoveryTargets = {{"Velto", std::string(kLayer)}}};
  DNSLockdownSnapshot applied{.Version = 1, .Links = {d}, .RecoveryApplied = {own}};
  DNSLockdownSnapshot appliedRestoring = applied;
  appliedRestoring.RecoveryRestoring = true;
  DNSLockdownSnapshot appliedApplying = applied;
  appliedApplying.RecoveryApplying = true;
  // With neither a plan nor an applied value, nothing can explain a link that differs from its
  // original.
  DNSLockdownSnapshot bare{.Version = 1, .Links = {d}};

  // The two common endings. A settled link is in neither list; a pending one has moved from Links
  // to RecoveryPending, which keeps its original for another try.
  const std::string kSettled = "done links= pending=";
  const std::string kPending = "done links= pending=Velto";
  struct Row {
    const char* where;
    DNSLockdownSnapshot record;
    std::function<void(FakeDNSLockdownBackend&)> on_link;
    std::vector<std::string> publishes;
    bool restored;
    std::vector<std::string> model_after;  // the link's servers after; empty: no link
  } rows[] = {
      {"a: nothing of the link is left",
       planned,
       [](FakeDNSLockdownBackend&) {},
       {kSettled, kSettled},
       false,
       {}},
      {"b: the observation fails",
       planned,
       [](FakeDNSLockdownBackend& b) {
         b.SetLink(V4Link("", {"198.19.0.2"}));
         // The link holds the plan's server, which case d restores. Here it cannot be observed, so
         // it is left untouched and its original stays pending.
         b.Script("ObserveRecoveryLink", Error::New("busy"));
       },
       {kPending},
       false,
       {"198.19.0.2"}},
      {"c: the original is in place",
       planned,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"192.168.1.1"})); },
       {kSettled, kSettled},
       false,
       {"192.168.1.1"}},
      {"d: the recorded plan's servers are restored",
       planned,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"198.19.0.2"})); },
       {"restoring links=Velto pending=", "done restoring links= pending=",
        "done restoring links= pending="},
       true,
       {"192.168.1.1"}},
      {"e: our applied value is restored",
       applied,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"10.8.0.1"})); },
       {"restoring links=Velto pending= applied=Velto",
        "done restoring links= pending= applied=Velto",
        "done restoring links= pending= applied=Velto"},
       true,
       {"192.168.1.1"}},
      {"f: a third value while restoring stays pending",
       appliedRestoring,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"9.9.9.9"})); },
       {"done restoring links= pending=Velto applied=Velto"},
       false,
       {"9.9.9.9"}},
      {"g: a third value under an unfinished apply stays pending",
       appliedApplying,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"9.9.9.9"})); },
       {"done links= pending=Velto applied=Velto"},
       false,
       {"9.9.9.9"}},
      {"h: our applied value was replaced by someone: settled, not restored",
       applied,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"9.9.9.9"})); },
       {"done links= pending= applied=Velto", "done links= pending= applied=Velto"},
       false,
       {"9.9.9.9"}},
      {"i: a value nobody explains stays pending",
       bare,
       [](FakeDNSLockdownBackend& b) { b.SetLink(V4Link("", {"9.9.9.9"})); },
       {kPending},
       false,
       {"9.9.9.9"}},
  };
  for (const Row& row : rows) {
    Restorer t;
    row.on_link(t.backend);
    // Success is expected in the pending rows too: a link that cannot be settled is recorded for
    // later and is not an error of the run.
    ASSERT_TRUE(t.run(row.record)) << row.where;
    // The order matters most in d and e. "restoring" is published while Velto is still in Links,
    // before the backend is touched, so a crash during the restore leaves a mark saying the link
    // may be half changed.
    EXPECT_EQ(t.files->publishes, row.publishes) << row.where;
    EXPECT_EQ(t.restores().size(), row.restored ? 1u : 0u) << row.where;
    std::optional<DNSLockdownLinkState> now = t.backend.Link(std::string(kLayer), "Velto");
    // A link that does not exist counts as an empty server list, which is what row a expects.
    EXPECT_EQ(now ? now->Servers : std::vector<std::string>{}, row.model_after) << row.where;
    // Done holds in each row, even with an original left over. Links is then empty, and whatever
    // is unfinished lives in RecoveryPending.
    EXPECT_TRUE(t.record.RecoveryDone) << row.where;
    EXPECT_TRUE(t.record.Links.empty()) << row.where;
  }
}

TEST(RestoreLinksTest, AFailedRestoreLeavesItsLinkPendingAndGoesOn) {
  Restorer t;
  t.backend.SetLink(V4Link("", {"198.19.0.2"}));
  t.backend.SetLink(V4Link("", {"198.19.0.2"}, "eth1"));
  // The failure applies to a single Restore call. Velto comes first and takes it, so eth1's
  // restore goes through.
  t.backend.Script("Restore", Error::New("denied"), 1);
  DNSLockdownPlan p = LockdownPlan();
  p.PrimaryLink.Name = "eth1";
  ASSERT_TRUE(
      t.run({.Version = 1,
             .Links = {V4Link("user", {"192.168.1.1"}), V4Link("user", {"192.168.1.1"}, "eth1")},
             .RecoveryPlan = p,
             .RecoveryTargets = {{"Velto", std::string(kLayer)}, {"eth1", std::string(kLayer)}}}));
  EXPECT_EQ(t.restores(), (std::vector<std::string>{"Restore windows_dns_client/Velto",
                                                    "Restore windows_dns_client/eth1"}));
  // Only the failed link stays pending, and run still reported success.
  EXPECT_EQ(names(t.record.RecoveryPending), "Velto");
  EXPECT_EQ(t.backend.Link(std::string(kLayer), "eth1")->Servers,
            std::vector<std::string>{"192.168.1.1"});
  // The failed restore changed nothing, so Velto still holds the plan's server and a later attempt
  // can recognise it.
  EXPECT_EQ(t.backend.Link(std::string(kLayer), "Velto")->Servers,
            std::vector<std::string>{"198.19.0.2"});
}

TEST(RestoreLinksTest, ALegacyWriteStillOnTheLinkIsAdopted) {
  Restorer t;
  DNSLockdownLinkState recorded = V4Link("user", {"192.168.1.1"});
  // The recorded original has a search list and the link has none. The difference shows below
  // which side the restored search list comes from.
  recorded.SearchDomains = {"old.lan"};
  t.backend.SetLink(V4Link("", {"10.7.0.1"}));
  DNSLockdownPlan hinted = LockdownPlan();
  // The hint names exactly the server now on the link, the only evidence that the value came from
  // an earlier write of ours.
  hinted.Servers = {"10.7.0.1"};
  ASSERT_TRUE(t.run({.Version = 1,
                     .Links = {recorded},
                     .RecoveryLegacyWrites = {{"wireguard/dns_lockdown_snapshot_Velto.json",
                                               {"Velto", std::string(kLayer)},
                                               hinted}}}));
  // The first line stores the adopted write as an applied value while the original is still
  // pending. Only then is the restore announced, and afterwards the pending entry goes. A crash at
  // any of these points leaves a record that explains the link.
  EXPECT_EQ(t.files->publishes,
            (std::vector<std::string>{"done links= pending=Velto applied=Velto",
                                      "done restoring links= pending=Velto applied=Velto",
                                      "done restoring links= pending= applied=Velto",
                                      "done restoring links= pending= applied=Velto"}));
  // The derived original: the recorded servers on the link's families, the link's search list.
  DNSLockdownLinkState derived{.Name = "Velto",
                               .Layer = std::string(kLayer),
                               .Owner = "unknown",
                               .Servers = {"192.168.1.1"},
                               .WindowsDNSFamilies = {"ipv4"}};
  EXPECT_EQ(t.restores(), std::vector<std::string>{"Restore windows_dns_client/Velto"});
  EXPECT_EQ(t.backend.Link(std::string(kLayer), "Velto")->Servers,
            std::vector<std::string>{"192.168.1.1"});
  // Empty like the link's own list: "old.lan" from the recorded original is not written back.
  EXPECT_TRUE(t.backend.Link(std::string(kLayer), "Velto")->SearchDomains.empty());
  // What was restored differs from the recorded original, so the recorded one is kept in
  // quarantine and not lost.
  EXPECT_EQ(t.record.RecoveryQuarantined, std::vector<DNSLockdownLinkState>{recorded});
  ASSERT_EQ(t.record.RecoveryApplied.size(), 1u);
  EXPECT_EQ(t.record.RecoveryApplied[0].Owner, "velto");
  EXPECT_EQ(t.record.RecoveryApplied[0].Servers, std::vector<std::string>{"10.7.0.1"});
  (void)derived;
}

TEST(RestoreLinksTest, AnObserveOnlyOriginalIsDroppedUnobserved) {
  Restorer t;
  DNSLockdownLinkState watched = V4Link("user", {"192.168.1.1"}, "eth0");
  watched.ObserveOnly = true;
  // The original sits in RecoveryPending and not in Links, which shows that a restore also works
  // through entries left by earlier runs.
  ASSERT_TRUE(t.run({.Version = 1, .RecoveryPending = {watched}}));
  // No call at all reaches the backend: a link that was only watched has nothing of ours to undo.
  EXPECT_TRUE(t.backend.Calls().empty());
  EXPECT_EQ(t.files->publishes,
            (std::vector<std::string>{"done links= pending=", "done links= pending="}));
}

TEST(RestoreLinksTest, ABackendWithoutTheObserverLeavesLinksPending) {
  Restorer t;
  FakeDNSLockdownBackend blind({.link_observer = false});
  RecoveryLock held = t.rec.lock();
  DNSLockdownSnapshot r{.Version = 1, .Links = {V4Link("user", {"192.168.1.1"})}};
  // Called directly, because run would use the Restorer's own backend. Without a way to observe
  // links the call still succeeds.
  ASSERT_TRUE(t.rec.repairDNSLinks(held, Context::Background(), blind, r));
  EXPECT_EQ(names(r.RecoveryPending), "Velto");
  // The backend is not asked for a restore either. Writing without first seeing the link could
  // overwrite a value the user has set since.
  EXPECT_TRUE(blind.Calls().empty());
}

TEST(RestoreLinksTest, CancellationComesBetweenLinksNeverInsideOne) {
  Restorer t;
  t.backend.SetLink(V4Link("", {"198.19.0.2"}, "Velto"));
  t.backend.SetLink(V4Link("", {"198.19.0.2"}, "eth1"));
  DNSLockdownPlan p = LockdownPlan();
  p.PrimaryLink.Name = "eth1";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled as the first link's restore is announced: that link still runs to its checkpoint.
  t.files->on_publish = [&, cancel = cancel](const DNSLockdownSnapshot& r) {
    // The setup publish in run reaches this hook too, but its restoring flag is not set, so the
    // cancel waits until Velto's restore is announced.
    if (r.RecoveryRestoring) cancel();
  };
  Status s = t.run(
      {.Version = 1,
       .Links = {V4Link("user", {"192.168.1.1"}, "Velto"), V4Link("user", {"192.168.1.1"}, "eth1")},
       .RecoveryPlan = p,
       .RecoveryTargets = {{"Velto", std::string(kLayer)}, {"eth1", std::string(kLayer)}}},
      ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled));
  // Identities sort by layer, then name: "Velto" before "eth1".
  EXPECT_EQ(t.restores(), std::vector<std::string>{"Restore windows_dns_client/Velto"});
  // After the cancel there is a single further publish. It takes Velto out as finished and keeps
  // eth1 as pending, so the next run knows exactly what is left.
  EXPECT_EQ(t.files->publishes, (std::vector<std::string>{"restoring links=Velto,eth1 pending=",
                                                          "done restoring links= pending=eth1"}));
  // eth1 was never touched and still holds the plan's server.
  EXPECT_EQ(t.backend.Link(std::string(kLayer), "eth1")->Servers,
            std::vector<std::string>{"198.19.0.2"});
}

// The cleanup after a restore: sources retired with the word that says whether anything is left,
// quarantined values archived, and the record gone only when nothing remains.
TEST(RestoreLinksTest, TheFinalCleanup) {
  // Rows vary three things: whether the link can be settled, whether quarantined values exist and
  // whether files can be removed. "completed" marks a source with nothing left to recover,
  // "transferred" one whose values live on in the record or an archive.
  struct Row {
    const char* where;
    std::vector<std::string> on_link;  // Velto's servers when the restore runs
    bool quarantined;
    bool fail_remove;
    std::string source_left;  // a file name pattern left in wireguard/, "" for none
    bool record_left;
  } rows[] = {
      {"every link in place: the record and the source are retired",
       {"192.168.1.1"},
       false,
       false,
       "",
       false},
      {"removals refused: the source set aside as completed",
       {"192.168.1.1"},
       false,
       true,
       ".dns_lockdown_snapshot_Velto.json.completed-",
       false},
      {"a link left pending: the source set aside as transferred, the record kept",
       {"9.9.9.9"},
       false,
       true,
       ".dns_lockdown_snapshot_Velto.json.transferred-",
       true},
      {"quarantined values: archived, the source set aside as transferred",
       {"192.168.1.1"},
       true,
       true,
       ".dns_lockdown_snapshot_Velto.json.transferred-",
       false},
  };
  for (const Row& row : rows) {
    Restorer t;
    testing::CapturedNetworkWarnings warnings;
    fs::create_directories(t.dir / "wireguard");
    // The same bytes are written to the source file and digested into the record, so the two agree
    // when the cleanup compares them.
    const std::string sourceBytes = "{\"version\": 1}\n";
    ASSERT_TRUE(platform::WriteFileAtomic(t.dir / "wireguard/dns_lockdown_snapshot_Velto.json",
                                          sourceBytes));
    DNSLockdownSnapshot r{.Version = 1,
                          .Links = {V4Link("user", {"192.168.1.1"})},
                          .RecoverySources = {{"wireguard/dns_lockdown_snapshot_Velto.json",
                                               dnsRecoveryDigest(sourceBytes)}}};
    // A quarantined value on another link, so Velto itself still settles and only the archive step
    // is added.
    if (row.quarantined) r.RecoveryQuarantined = {V4Link("user", {"8.8.8.8"}, "wlan0")};
    t.backend.SetLink(V4Link("", row.on_link));
    t.files->fail_remove = row.fail_remove;
    ASSERT_TRUE(t.run(r)) << row.where;
    // run released its lock on returning, so the cleanup takes it again.
    RecoveryLock held = t.rec.lock();
    ASSERT_TRUE(t.rec.restored(held, t.record)) << row.where;

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(t.dir / "wireguard")) {
      left.push_back(e.path().filename().native());
    }
    if (row.source_left.empty()) {
      EXPECT_TRUE(left.empty()) << row.where;
    } else {
      // Exactly one file is left: the source is set aside under a new name, and its old name is
      // gone from the folder.
      ASSERT_EQ(left.size(), 1u) << row.where;
      // Only the start of the name is compared, up to the word that tells completed from
      // transferred.
      EXPECT_TRUE(left[0].starts_with(row.source_left)) << row.where << ": " << left[0];
    }
    // With removals refused the record still leaves its path when nothing is pending, as in the
    // second and fourth rows. Only a pending link keeps it there.
    EXPECT_EQ(fs::exists(t.rec.recordPath()), row.record_left) << row.where;
    EXPECT_EQ(t.rec.PendingDNSRecoveryStatus().has_value(), row.record_left) << row.where;
    // The list is emptied even when a file could not be deleted: once set aside, the source no
    // longer takes part in recovery.
    EXPECT_TRUE(t.record.RecoverySources.empty()) << row.where;
    bool archived = false;
    // The archive is written in the recovery root, beside the record, and not in the wireguard
    // folder checked above.
    for (const auto& e : fs::directory_iterator(t.dir.path())) {
      archived = archived || e.path().filename().native().starts_with("dns_recovery_archive_");
    }
    EXPECT_EQ(archived, row.quarantined) << row.where;
    // Once archived, the values leave the record, so they no longer hold up its removal.
    EXPECT_TRUE(t.record.RecoveryQuarantined.empty()) << row.where;
    // A refused removal leaves the set-aside file for later, and says so.
    std::vector<std::string> lines = warnings.Lines();
    EXPECT_EQ(lines.empty(), !row.fail_remove) << row.where;
    for (const std::string& l : lines) {
      EXPECT_EQ(l,
                "WARN restored packet snapshot removed from recovery scans; completed file "
                "cleanup deferred")
          << row.where;
    }
  }
}

}  // namespace
}  // namespace velto::dnslockdown
