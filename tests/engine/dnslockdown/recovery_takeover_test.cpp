// Taking the shared record over: the selection rules against golden records, the crash rows of
// the record's life, the owner token, and the apply marks, on the fake backend (and on the real
// one over the emulated store where the families a backend reads matter).
#include "engine/dnslockdown/recovery_takeover.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/error.h"
#include "config/config.h"
#include "engine/dnslockdown/linux_backend.h"
#include "engine/dnslockdown/recovery_record.h"
#include "engine/interfaces/packet_parts.h"
#include "fixtures.h"
#include "support/fake_dns_guard.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/fake_network_api.h"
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

// Both sides of a comparison go through the encoder, so one string check covers each field the
// encoding carries and a mismatch prints as readable text. The result is dereferenced directly, so
// pass only snapshots that encode.
std::string encoded(const DNSLockdownSnapshot& s) { return *encodeDNSLockdownSnapshot(s); }

// One golden selection: the record, the newest snapshot and the plan, and the record the
// selection makes or its error.
struct selectionGolden {
  // Names the case in failure messages; selection never sees it.
  std::string Where;
  DNSLockdownSnapshot Before;
  DNSLockdownSnapshot Newest;
  // Absent means the selection runs with an empty plan list.
  std::optional<DNSLockdownPlan> Plan;
  // After and Error are alternatives. With a non-empty Error the selection must fail with exactly
  // that message and After is not looked at; with an empty Error, After has to be there.
  std::optional<DNSLockdownSnapshot> After;
  std::string Error;
  using R = selectionGolden;
  static constexpr auto kFields = std::tuple{json::Field{"where", &R::Where, json::Always},
                                             json::Field{"before", &R::Before, json::Always},
                                             json::Field{"newest", &R::Newest, json::Always},
                                             json::Field{"plan", &R::Plan, json::OmitEmpty},
                                             json::Field{"after", &R::After, json::OmitEmpty},
                                             json::Field{"error", &R::Error, json::OmitEmpty}};
};

// Each golden file is one rule's case. The loop decodes it, runs selectDNSOriginals on its plan,
// record and newest snapshot, and compares either the error message or the resulting record.
TEST(RecoveryTakeoverTest, TheEightSelectionRules) {
  const char* files[] = {"rule1_original_in_place.json", "rule2_recorded_plan.json",
                         "rule3_own_applied.json",       "rule4_legacy_write.json",
                         "rule5_this_plan.json",         "rule6_claimable.json",
                         "rule7_unverified.json",        "rule8_applied_gone.json"};
  for (const char* f : files) {
    selectionGolden g;
    ASSERT_TRUE(json::Unmarshal(testdata::Golden(std::string("selection/") + f), g)) << f;
    // A golden whose starting record the validator rejects stops the test here, so no rule is
    // judged on a state that could not pass validation.
    ASSERT_TRUE(validateRecoverySnapshot(g.Before)) << f;
    // The selection takes a list of plans, while a golden carries at most one, so the list has
    // zero or one entry.
    std::vector<DNSLockdownPlan> plans;
    if (g.Plan) plans.push_back(*g.Plan);
    Result<DNSLockdownSnapshot> got = selectDNSOriginals(plans, g.Before, g.Newest);
    // A refused selection yields no record, so this branch checks the message and goes on to the
    // next file before After is needed.
    if (!g.Error.empty()) {
      ASSERT_FALSE(got.has_value()) << g.Where;
      EXPECT_EQ(got.error().Message(), g.Error) << g.Where;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << g.Where << ": " << got.error().Message();
    ASSERT_TRUE(g.After) << f;
    // Comparing encodings also pins the order of links inside each list, not only their contents.
    EXPECT_EQ(encoded(*got), encoded(*g.After)) << g.Where;
  }
}

TEST(RecoveryTakeoverTest, SelectionEdgeCases) {
  // An observe-only link records its current value; its earlier original is dropped.
  {
    DNSLockdownSnapshot r{.Version = 1, .Links = {V4Link("user", {"192.168.1.1"})}};
    DNSLockdownLinkState now = V4Link("user", {"9.9.9.9"});
    now.ObserveOnly = true;
    Result<DNSLockdownSnapshot> s =
        selectDNSOriginals({LockdownPlan()}, r, {.Version = 1, .Links = {now}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Links, std::vector<DNSLockdownLinkState>{now});
    EXPECT_TRUE(s->RecoveryPending.empty());
    EXPECT_TRUE(s->RecoveryQuarantined.empty());
  }
  // Originals of links outside the newest snapshot go pending, ordered by layer, then name.
  {
    DNSLockdownLinkState b = V4Link("user", {"10.0.0.2"}, "wlan0");
    DNSLockdownLinkState a = V4Link("user", {"10.0.0.1"}, "eth1");
    DNSLockdownLinkState z = V4Link("user", {"10.0.0.3"}, "eth0");
    // A second layer makes the ordering visible: "linux_resolv_conf" sorts before
    // "windows_dns_client", so z leads, and a (eth1) and b (wlan0) follow by name within their
    // shared layer.
    z.Layer = "linux_resolv_conf";
    z.WindowsDNSFamilies.clear();
    // Originals come from two places here, b and z from Links and a from RecoveryPending. The
    // result has to merge them into one sorted list.
    DNSLockdownSnapshot r{.Version = 1, .Links = {b, z}, .RecoveryPending = {a}};
    // The newest snapshot has no links, so none of the three originals can be matched. They must
    // survive as pending, because dropping one would lose the only copy of the user's setting.
    Result<DNSLockdownSnapshot> s = selectDNSOriginals({}, r, {.Version = 1});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->RecoveryPending, (std::vector<DNSLockdownLinkState>{z, a, b}));
    EXPECT_TRUE(s->Links.empty());
  }
  // A done record's links are no originals any more.
  {
    DNSLockdownSnapshot r{
        .Version = 1, .Links = {V4Link("user", {"192.168.1.1"})}, .RecoveryDone = true};
    Result<DNSLockdownSnapshot> s =
        selectDNSOriginals({}, r, {.Version = 1, .Links = {V4Link("user", {"9.9.9.9"})}});
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Links, std::vector<DNSLockdownLinkState>{V4Link("user", {"9.9.9.9"})});
    EXPECT_TRUE(s->RecoveryQuarantined.empty());
  }
  // A recorded original of other families than the link's: refused before any rule.
  {
    DNSLockdownSnapshot r{.Version = 1, .Links = {V4Link("user", {"192.168.1.1"})}};
    // The servers are equal on both sides and only the families differ, so the refusal cannot come
    // from a changed value.
    DNSLockdownLinkState both = V4Link("user", {"192.168.1.1"});
    both.WindowsDNSFamilies = {"ipv4", "ipv6"};
    Result<DNSLockdownSnapshot> s = selectDNSOriginals({}, r, {.Version = 1, .Links = {both}});
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(errors::Is(s.error(), ErrFamilyScopeUnverified));
    EXPECT_EQ(s.error().Message(), "historical Windows DNS family scope needs verification");
  }
}

// A hint is a plan some earlier write may have put on a link. The lookup returns it only when the
// link's present value fits, and returns it narrowed to what the link really shows.
TEST(RecoveryTakeoverTest, LegacyWriteHints) {
  DNSLockdownSnapshot r{.Version = 1};
  // The hint has one server of each family, while the links in the rows hold IPv4 servers only. A
  // match therefore has to compare the IPv4 part alone.
  DNSLockdownPlan hinted = LockdownPlan({"10.7.0.1", "fd00::7"});
  hinted.SearchDomains = {"corp.example"};
  r.RecoveryLegacyWrites = {
      {"wireguard/dns_lockdown_snapshot_Velto.json", {"Velto", std::string(kLayer)}, hinted}};
  struct Row {
    const char* where;
    // The link as it would be observed now; its name, servers and search list are what the lookup
    // compares.
    DNSLockdownLinkState present;
    bool found;
  } rows[] = {
      {"the IPv4 part of the write, with its search list",
       [] {
         DNSLockdownLinkState l = V4Link("unknown", {"10.7.0.1"});
         l.SearchDomains = {"corp.example"};
         return l;
       }(),
       true},
      {"another search list drops the hint's before the match", V4Link("unknown", {"10.7.0.1"}),
       true},
      {"another server", V4Link("unknown", {"10.7.0.9"}), false},
      {"another link", V4Link("unknown", {"10.7.0.1"}, "eth1"), false},
  };
  for (const Row& row : rows) {
    std::optional<DNSLockdownPlan> q = legacyWriteForLink(r, row.present);
    EXPECT_EQ(q.has_value(), row.found) << row.where;
    if (q) {
      EXPECT_EQ(q->Servers, std::vector<std::string>{"10.7.0.1"}) << row.where;
      // The search list follows the link too: "corp.example" in the first row, empty in the
      // second, where the hint's own list was dropped.
      EXPECT_EQ(q->SearchDomains, row.present.SearchDomains) << row.where;
    }
  }
  // A primary link's hint takes the families of the link's servers.
  DNSLockdownLinkState primary = V4Link("unknown", {"fd00::7"}, "eth0");
  primary.WasPrimary = true;
  primary.WindowsDNSFamilies = {"ipv6"};
  // The hint has to name eth0 as well, or the lookup would find nothing, as in the "another link"
  // row above.
  r.RecoveryLegacyWrites[0].Link.Name = "eth0";
  r.RecoveryLegacyWrites[0].Plan.SearchDomains.clear();
  std::optional<DNSLockdownPlan> q = legacyWriteForLink(r, primary);
  ASSERT_TRUE(q.has_value());
  // The link shows fd00::7 alone, so the plan's primary families are just 6, although the hint
  // also lists an IPv4 server.
  EXPECT_EQ(q->PrimaryFamilies, std::vector<AddressFamily>{6});
}

// Two small record changes are checked without a backend: which links an apply mark covers, and
// when a partial restore counts as finished.
TEST(RecoveryTakeoverTest, MarkingAnApplyAndEndingAPartialRestore) {
  DNSLockdownSnapshot r{.Version = 1,
                        .Links = {V4Link("user", {"1.1.1.1"}), V4Link("user", {"2.2.2.2"}, "eth0")},
                        .RecoveryPending = {V4Link("user", {"3.3.3.3"}, "eth1")},
                        .RecoveryApplying = true};
  // The record already carries an unfinished apply, so the new mark must not forget links that one
  // may have touched. Velto and eth0 come from Links, eth1 from RecoveryPending and wlan0 from the
  // call. eth0 is named twice but listed once. "Velto" sorts first because capitals precede small
  // letters.
  beginDNSRecoveryApply(r, {{"eth0", std::string(kLayer)}, {"wlan0", std::string(kLayer)}});
  EXPECT_EQ(r.RecoveryApplyingLinks,
            (std::vector<DNSLockdownPlanLink>{{"Velto", std::string(kLayer)},
                                              {"eth0", std::string(kLayer)},
                                              {"eth1", std::string(kLayer)},
                                              {"wlan0", std::string(kLayer)}}));
  DNSLockdownSnapshot fresh{.Version = 1, .Links = {V4Link("user", {"1.1.1.1"})}};
  // Without an earlier mark the call sets the flag itself, and Velto, both recorded and passed in,
  // appears once.
  beginDNSRecoveryApply(fresh, {{"Velto", std::string(kLayer)}});
  EXPECT_TRUE(fresh.RecoveryApplying);
  EXPECT_EQ(fresh.RecoveryApplyingLinks,
            (std::vector<DNSLockdownPlanLink>{{"Velto", std::string(kLayer)}}));

  DNSLockdownSnapshot p{.Version = 1,
                        .Links = {V4Link("user", {"1.1.1.1"})},
                        .RecoveryTargets = {{"Velto", std::string(kLayer)}},
                        .RecoveryRestoring = true};
  // The checks read the returned record, and p carries its restoring flag on to the next check.
  EXPECT_FALSE(completeDNSRestorePhase(true, p).RecoveryRestoring)
      << "nothing pending, every link a target";
  p.RecoveryPending = {V4Link("user", {"3.3.3.3"}, "eth1")};
  // One pending original is enough to keep the restore open, even though each recorded link is
  // still a target.
  EXPECT_TRUE(completeDNSRestorePhase(true, p).RecoveryRestoring);
  // With false as the first argument the flag is cleared, whatever is still pending.
  EXPECT_FALSE(completeDNSRestorePhase(false, p).RecoveryRestoring);
  p.RecoveryPending.clear();
  // Nothing is pending now, but Velto is recorded without being a target, which alone keeps the
  // flag set.
  p.RecoveryTargets.clear();
  EXPECT_TRUE(completeDNSRestorePhase(true, p).RecoveryRestoring) << "a link that is no target";
}

TEST(RecoveryTakeoverTest, OwnerTokens) {
  std::string seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> t = newDNSRecoveryOwner();
    ASSERT_TRUE(t.has_value());
    // 26 characters from a 32-letter alphabet carry 26 x 5 = 130 random bits. 256 is a multiple of
    // 32, so taking bytes modulo 32 favours no letter.
    ASSERT_EQ(t->size(), 26u);
    EXPECT_EQ(t->find_first_not_of(kOwnerAlphabet), std::string::npos) << *t;
    // Each token is compared with the one before it; the first is compared with the empty string.
    EXPECT_NE(*t, seen);
    seen = *t;
  }
  // Each byte modulo 32: 0, 31, 32 and 255 give 'A', '7', 'A' and '7'.
  auto saved = config::randomRead;
  config::randomRead = [](std::span<uint8_t> b) -> Result<size_t> {
    // The four bytes repeat over the whole buffer, whatever length the token code asks for.
    const uint8_t pattern[] = {0, 31, 32, 255};
    for (size_t i = 0; i < b.size(); ++i) b[i] = pattern[i % 4];
    return b.size();
  };
  Result<std::string> fixed = newDNSRecoveryOwner();
  // A random source that fails must surface as an error. A token made without randomness could
  // equal an earlier owner's and pass its check.
  config::randomRead = [](std::span<uint8_t>) -> Result<size_t> {
    return Fail(Error::New("no entropy"));
  };
  Result<std::string> failed = newDNSRecoveryOwner();
  // The source is put back before the assertions, because a failing ASSERT returns from the test
  // at once and would leave the stub in place for later tests.
  config::randomRead = saved;
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->substr(0, 8), "A7A7A7A7");
  EXPECT_FALSE(failed.has_value());
}

// A recovery root in a temporary folder with the fake backend.
struct Takeover {
  // Members are built in declaration order, and rec takes its root from dir, so dir has to stay
  // first. It is also destroyed last, after the code that uses the folder.
  TempDir dir;
  packetSnapshotRecovery rec{{.root = dir.path().native()}};
  // Stands for the machine. Its links outlive each apply call, so a second apply on the same
  // Takeover acts like a later lock-down finding what the first left.
  FakeDNSLockdownBackend backend;

  // The first apply of a lock-down, as the applied lock-down runs it; false when begin refused.
  Result<DNSLockdownSnapshot> apply(const DNSLockdownPlan& p, bool crash_before_applied = false) {
    // One lock covers the whole sequence from the snapshot to the applied mark, so the record
    // cannot change hands between the steps.
    RecoveryLock held = rec.lock();
    // Taken before anything is changed, because this is the value that can become the original to
    // restore.
    Result<DNSLockdownSnapshot> newest = backend.Snapshot(Context::Background(), p);
    if (!newest) return Fail(newest.error());
    std::vector<DNSLockdownBackend*> observers{&backend};
    Result<DNSLockdownSnapshot> s = rec.begin(held, Context::Background(), p, observers, *newest);
    if (!s) return s;
    // The plan goes into the record ahead of the apply. After a crash it is what lets the next
    // take-over recognise the plan's servers on the link as ours.
    s->RecoveryPlan = p;
    std::vector<DNSLockdownPlanLink> links;
    for (const DNSLockdownLinkState& l : newest->Links) links.push_back({l.Name, l.Layer});
    beginDNSRecoveryApply(*s, links);
    // Publishing must come before Apply. In the other order, a crash between the two would leave
    // our servers on the link and no record of what they replaced.
    if (Status w = rec.publish(held, *s); !w) return Fail(w.error());
    if (Status a = backend.Apply(Context::Background(), p, {}); !a) return Fail(a.error());
    // Skipping this step leaves the state of a crash: the link is already changed, while the
    // record on disk still says an apply is under way.
    if (!crash_before_applied) rec.recordApplied(held, Context::Background(), backend, *s, true, p);
    return s;
  }
  // Takes the lock itself and expects a readable record. Tests that already hold the lock call
  // rec.read(held) instead.
  DNSLockdownSnapshot record() {
    RecoveryLock held = rec.lock();
    return *rec.read(held);
  }
};

// The apply is stopped before recordApplied so that the record can be seen in both states, first
// as published ahead of the change and then with the change confirmed.
TEST(RecoveryTakeoverTest, AFirstLockDownTakesTheRecordOverAndRecordsWhatItApplied) {
  Takeover t;
  // The link is set without an owner, yet the published original says "user", so the owner is
  // worked out on the way from the link to the record.
  t.backend.SetLink(V4Link("", {"192.168.1.1"}));
  Result<DNSLockdownSnapshot> s = t.apply(LockdownPlan(), /*crash_before_applied=*/true);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  DNSLockdownSnapshot published = t.record();
  DNSLockdownLinkState original{
      .Name = "Velto", .Layer = std::string(kLayer), .Owner = "user", .Servers = {"192.168.1.1"}};
  EXPECT_EQ(published.Links, std::vector<DNSLockdownLinkState>{original});
  EXPECT_TRUE(published.RecoveryPending.empty());
  EXPECT_EQ(published.RecoveryTargets,
            (std::vector<DNSLockdownPlanLink>{{"Velto", std::string(kLayer)}}));
  EXPECT_EQ(published.RecoveryOwner.size(), 26u);
  EXPECT_TRUE(published.RecoveryApplying);
  // Just one link takes part, so the apply mark and the restore targets name the same single
  // entry.
  EXPECT_EQ(published.RecoveryApplyingLinks, published.RecoveryTargets);
  EXPECT_EQ(published.RecoveryPlan, LockdownPlan());

  // Runs the step that the simulated crash left out, on the record begin returned.
  RecoveryLock held = t.rec.lock();
  t.rec.recordApplied(held, Context::Background(), t.backend, *s, true, LockdownPlan());
  DNSLockdownSnapshot applied = *t.rec.read(held);
  EXPECT_FALSE(applied.RecoveryApplying);
  EXPECT_TRUE(applied.RecoveryApplyingLinks.empty());
  // The applied value is what the link shows after the change: the plan's server, now owned by
  // "velto".
  EXPECT_EQ(applied.RecoveryApplied,
            (std::vector<DNSLockdownLinkState>{{.Name = "Velto",
                                                .Layer = std::string(kLayer),
                                                .Owner = "velto",
                                                .Servers = {"198.19.0.2"}}}));
  // The original must still read 192.168.1.1. If the applied value took its place, a later restore
  // would put our own server back.
  EXPECT_EQ(applied.Links, std::vector<DNSLockdownLinkState>{original});
}

// Each row runs one lock-down, possibly cut short, sets the link to a chosen value and lets a
// second take-over judge it. The second must either keep the first original or refuse without
// touching the record.
TEST(RecoveryTakeoverTest, CrashRowsOfTheRecordsLife) {
  struct Row {
    const char* where;
    std::vector<std::string> on_link;  // what the link holds at the next take-over
    bool crash_before_applied;
    // Only whether this is empty steers the checks; a refusal is matched by its error kinds and
    // its user-facing message.
    std::string err;  // "" when the take-over goes on
  } rows[] = {
      {"crash before recordApplied, the link holds the recorded plan's servers",
       {"198.19.0.2"},
       true,
       ""},
      {"crash before recordApplied, the link holds its original", {"192.168.1.1"}, true, ""},
      {"crash before recordApplied, a third value",
       {"9.9.9.9"},
       true,
       "historical DNS ownership cannot be verified"},
      {"after recordApplied, the link holds our applied value", {"198.19.0.2"}, false, ""},
  };
  for (const Row& row : rows) {
    Takeover t;
    t.backend.SetLink(V4Link("", {"192.168.1.1"}));
    ASSERT_TRUE(t.apply(LockdownPlan(), row.crash_before_applied)) << row.where;
    // Kept so that the end of the row can tell a new take-over from an untouched record.
    const std::string first_owner = t.record().RecoveryOwner;
    t.backend.SetLink(V4Link("", row.on_link));
    // The next daemon, a different plan's servers: only the record can vouch for the link.
    testing::CapturedNetworkWarnings warnings;
    RecoveryLock held = t.rec.lock();
    DNSLockdownPlan next = LockdownPlan({"198.19.0.9"});
    Result<DNSLockdownSnapshot> newest = t.backend.Snapshot(Context::Background(), next);
    std::vector<DNSLockdownBackend*> observers{&t.backend};
    Result<DNSLockdownSnapshot> s =
        t.rec.begin(held, Context::Background(), next, observers, *newest);
    if (!row.err.empty()) {
      ASSERT_FALSE(s.has_value()) << row.where;
      // One error answers to both kinds, so callers can test for the precise cause or the broader
      // class while the user sees only the general message.
      EXPECT_TRUE(errors::Is(s.error(), ErrOwnershipUnverified)) << row.where;
      EXPECT_TRUE(errors::Is(s.error(), ErrSafetyInvariant)) << row.where;
      EXPECT_EQ(s.error().Message(),
                "Velto couldn't safely restore the previous VPN DNS settings. Please contact "
                "support.")
          << row.where;
      // The log line gives the stage that blocked and none of the link's names or addresses.
      EXPECT_EQ(warnings.Lines(),
                std::vector<std::string>{"WARN packet recovery blocked stage=dns-ownership"})
          << row.where;
      // The first owner's token is still in place, which shows that a refusal leaves the evidence
      // for a later attempt.
      EXPECT_EQ(t.rec.read(held)->RecoveryOwner, first_owner) << row.where << ": nothing written";
      continue;
    }
    ASSERT_TRUE(s.has_value()) << row.where << ": " << s.error().Message();
    ASSERT_EQ(s->Links.size(), 1u) << row.where;
    EXPECT_EQ(s->Links[0].Servers, std::vector<std::string>{"192.168.1.1"}) << row.where;
    EXPECT_TRUE(s->RecoveryQuarantined.empty()) << row.where;
    // Each successful take-over makes its own token, which shuts out the previous holder.
    EXPECT_NE(s->RecoveryOwner, first_owner) << row.where;
  }
}

TEST(RecoveryTakeoverTest, AnEarlierOwnerIsRefused) {
  Takeover t;
  t.backend.SetLink(V4Link("", {"192.168.1.1"}));
  ASSERT_TRUE(t.apply(LockdownPlan()));
  const std::string first = t.record().RecoveryOwner;
  // The same plan is applied again on the same root, so only the take-over itself can account for
  // the changed token.
  ASSERT_TRUE(t.apply(LockdownPlan()));
  const std::string second = t.record().RecoveryOwner;
  EXPECT_NE(first, second);
  RecoveryLock held = t.rec.lock();
  EXPECT_TRUE(t.rec.requireOwner(held, second));
  // The superseded token and the empty one fail alike: having no token must never pass for
  // ownership.
  for (const std::string& token : {first, std::string()}) {
    Status s = t.rec.requireOwner(held, token);
    ASSERT_FALSE(s.has_value()) << token;
    EXPECT_TRUE(errors::Is(s.error(), ErrClosedConnection));
    EXPECT_TRUE(s.error().Message().starts_with("DNS recovery owner has changed: ")) << token;
  }
  DNSLockdownSnapshot done = *t.rec.read(held);
  // The copy still holds the second token, so the refusal below comes from the done flag alone.
  done.RecoveryDone = true;
  ASSERT_TRUE(t.rec.publish(held, done));
  EXPECT_FALSE(t.rec.requireOwner(held, second)) << "a done record has no owner";
}

TEST(RecoveryTakeoverTest, AFailedAppliedObservationKeepsTheApplyMark) {
  Takeover t;
  t.backend.SetLink(V4Link("", {"192.168.1.1"}));
  // Stopping short leaves the apply mark set and recordApplied still to run.
  Result<DNSLockdownSnapshot> s = t.apply(LockdownPlan(), true);
  ASSERT_TRUE(s.has_value());
  const std::string before = encoded(t.record());
  // The failure is scripted only now, because apply takes a Snapshot of its own and would have
  // failed earlier.
  t.backend.Script("Snapshot", Error::New("gone"));
  testing::CapturedNetworkWarnings warnings;
  RecoveryLock held = t.rec.lock();
  t.rec.recordApplied(held, Context::Background(), t.backend, *s, true, LockdownPlan());
  // The record is byte for byte the same: the apply mark, plan and original all remain, so a later
  // take-over can still explain the link.
  EXPECT_EQ(encoded(*t.rec.read(held)), before);
  EXPECT_EQ(warnings.Lines(),
            std::vector<std::string>{
                "WARN DNS recovery applied-state observation failed; original evidence retained"});
}

TEST(RecoveryTakeoverTest, FailuresToReadOrToObserveStopTheTakeOver) {
  Takeover t;
  testing::CapturedNetworkWarnings warnings;
  RecoveryLock held = t.rec.lock();
  std::vector<DNSLockdownBackend*> observers{&t.backend};
  // A link with a name but no layer cannot be identified. It is refused at the observe stage, as
  // the first warning below shows.
  DNSLockdownSnapshot bad{.Version = 1, .Links = {{.Name = "Velto"}}};
  Result<DNSLockdownSnapshot> s =
      t.rec.begin(held, Context::Background(), LockdownPlan(), observers, bad);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), ErrLinkIdentity));
  // A directory in the record's place makes the read fail. Treating it as a missing record would
  // start afresh and ignore what may be recorded there.
  fs::create_directory(t.rec.recordPath());
  // The newest snapshot is empty but valid, so this call gets past the observe stage and fails on
  // the read.
  s = t.rec.begin(held, Context::Background(), LockdownPlan(), observers, {.Version = 1});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), ErrRecordNotRegular));
  EXPECT_EQ(warnings.Lines(),
            (std::vector<std::string>{"WARN packet recovery blocked stage=dns-observe",
                                      "WARN packet recovery blocked stage=dns-read"}));
}

// Over the emulated store a backend reads only the families a record names, so an original of
// IPv4 alone can be checked against a link that now covers both.
TEST(RecoveryTakeoverTest, AnOriginalOfFewerFamiliesIsVerifiedOnTheLink) {
  struct Row {
    const char* where;
    std::string ipv4_now;
    bool ok;
  } rows[] = {
      {"the link still holds the IPv4 original: the current value replaces it", "192.168.1.1",
       true},
      {"the IPv4 part changed: the scope cannot be verified", "10.0.0.9", false},
  };
  for (const Row& row : rows) {
    TempDir dir;
    packetSnapshotRecovery rec({.root = dir.path().native()});
    auto api = std::make_shared<velto::testing::FakeNetworkAPI>();
    api->AddInterface("Velto", 7);
    api->Edit("Velto", [&](velto::testing::FakeNetworkAPI::Interface& i) {
      // The link has servers of both families, while the record published below names only an IPv4
      // one.
      i.DNS[4].Servers = {*netaddr::ParseIP(row.ipv4_now)};
      i.DNS[6].Servers = {*netaddr::ParseIP("fd00::1")};
    });
    auto backend = *newLinuxDNSLockdownBackend(
        {.api = api, .guard = std::make_shared<velto::testing::FakeDNSGuard>()});
    RecoveryLock held = rec.lock();
    // The record is published directly, without an apply, so it has no plan or applied value that
    // could explain the link.
    ASSERT_TRUE(rec.publish(held, {.Version = 1, .Links = {V4Link("user", {"192.168.1.1"})}}));
    // One server of each family makes the plan's snapshot cover IPv4 and IPv6 together.
    DNSLockdownPlan p = LockdownPlan({"198.19.0.2", "fd00::2"});
    Result<DNSLockdownSnapshot> newest = backend->Snapshot(Context::Background(), p);
    ASSERT_TRUE(newest.has_value());
    std::vector<DNSLockdownBackend*> observers{backend.get()};
    testing::CapturedNetworkWarnings warnings;
    Result<DNSLockdownSnapshot> s = rec.begin(held, Context::Background(), p, observers, *newest);
    if (!row.ok) {
      ASSERT_FALSE(s.has_value()) << row.where;
      EXPECT_TRUE(errors::Is(s.error(), ErrFamilyScopeUnverified)) << row.where;
      continue;
    }
    ASSERT_TRUE(s.has_value()) << row.where << ": " << s.error().Message();
    // The recorded IPv4 part was confirmed, so the fuller snapshot, with fd00::1 as well, takes
    // over as the original and a restore can bring back both families.
    EXPECT_EQ(s->Links, newest->Links) << row.where;
    EXPECT_TRUE(s->RecoveryQuarantined.empty()) << row.where;
  }
}

}  // namespace
}  // namespace velto::dnslockdown
