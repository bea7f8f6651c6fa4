// Lookups of the fake-IP store, the refresh of real addresses, and the owner's attachments.
#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "engine/split/classifier.h"
#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "fakeip_test_helpers.h"
#include "netaddr/prefix.h"

namespace velto::split {
namespace {

using namespace fakeiptest;
using std::chrono::seconds;

// A projection leases a fake address for a name and its real address, and these tests then age,
// invalidate or refresh that real address and watch what Resolve, Lookup and RecordAfterRefresh
// answer. Time comes from the fixture's fake clock, so an expiry happens when a test advances it.
// Updates carry the resolution generation they were made for, and the store refuses one from an
// older generation. The owner tests follow successive runtime views over shared leases, through
// detach, scope change and Close. The last test runs projections against a concurrent detach and
// Close.
FakeIPRealAnswer R(std::string_view real, Duration ttl = seconds(60)) {
  return {.Real = A(real), .TTL = ttl};
}

class FakeIPLookupTest : public ::testing::Test {
 protected:
  FakeIPStoreConfig Config() {
    return {.V4Pool = P("198.18.0.0/16"),
            .V6Pool = P("fd00::/96"),
            .ReservedPools = {P("198.18.0.0/16"), P("fd00::/96")},
            .Now = &clock,
            .Enabled = true};
  }
  // One lease of name -> real with the given TTL; its fake address.
  netaddr::IPText Lease(const FakeIPStore& s, std::string_view name, std::string_view real,
                        Duration ttl = seconds(300), RouteAction act = RouteAction::Proxy) {
    std::vector<FakeIPProjection> ps{{.Real = A(real), .Action = act, .TTL = ttl}};
    // The generation is read at the moment of the call, so the helper still works after a test has
    // invalidated resolutions.
    Result<FakeIPAnswer> a = s.ProjectAnswerAtGeneration(Q(name), ps, s.ResolutionGeneration());
    EXPECT_TRUE(a) << (a ? "" : a.error().Message());
    // The expectation above does not stop the test, so a failed projection returns an empty
    // address here instead of dereferencing an error.
    return a ? a->Records.at(0).Fake.Text() : netaddr::IPText{};
  }
  FakeClock clock;
};

// The steps share one store and one lease, and each starts from the state the one before left.
// Reordering them changes the results: the last step, for example, counts on the 300 s that the
// second step has already spent.
TEST_F(FakeIPLookupTest, ResolveAndRefresh) {
  FakeIPStore s = *NewFakeIPStore(Config());
  const netaddr::IPText f = Lease(s, "site.test", "8.8.8.8");
  struct Step {
    const char* where;
    std::function<void()> act;
    std::string rule;  // of Resolve(f)
  };
  // Read before any step runs, so the invalidation in the third step makes it an outdated
  // generation.
  uint64_t g0 = s.ResolutionGeneration();
  std::vector<Step> steps = {
      {"fresh lease: its action and domain", [] {}, "site.test"},
      {"after 300 s the real address needs resolving", [&] { clock.Advance(seconds(300)); },
       std::string(kFakeIPResolutionRequired)},
      {"invalidation keeps it stale; an old-generation update is refused",
       [&] {
         s.InvalidateResolutions();
         EXPECT_FALSE(s.UpdateResolution("site.test", 1, 1, {R("8.8.8.8")}, g0));
         EXPECT_FALSE(s.UpdateResolution("site.test", 1, 1, {R("1.1.1.1"), R("198.18.9.9")},
                                         s.ResolutionGeneration()))
             << "one answer in the pool refuses the whole update";
       },
       std::string(kFakeIPResolutionRequired)},
      {"an update at the new generation prefers the projected address",
       [&] {
         ASSERT_TRUE(s.UpdateResolution("SITE.test.", 1, 1, {R("9.9.9.9"), R("8.8.8.8")},
                                        s.ResolutionGeneration()));
         auto [rec, ok] = s.RecordAfterRefresh(f, s.ResolutionGeneration());
         ASSERT_TRUE(ok);
         EXPECT_EQ(S(*rec.Real), "8.8.8.8");
       },
       "site.test"},
      {"an empty update marks it stale and drops the cached answer",
       [&] {
         // An empty answer is accepted, not refused: the call returns true, and its effect is that
         // the lease has no usable real address.
         ASSERT_TRUE(s.UpdateResolution("site.test", 1, 1, {}, s.ResolutionGeneration()));
         EXPECT_FALSE(s.RecordAfterRefresh(f, s.ResolutionGeneration()).second);
         EXPECT_FALSE(s.LookupAnswer("site.test", 1, 1).second);
       },
       std::string(kFakeIPResolutionRequired)},
      {"an IPv6 answer refuses an A update; a mapped one counts as IPv4",
       [&] {
         EXPECT_FALSE(
             s.UpdateResolution("site.test", 1, 1, {R("2001:db8::1")}, s.ResolutionGeneration()));
         ASSERT_TRUE(s.UpdateResolution("site.test", 1, 1, {R("::ffff:4.4.4.4")},
                                        s.ResolutionGeneration()));
         EXPECT_EQ(S(*s.Lookup(f).first.Real), "4.4.4.4");
       },
       "site.test"},
      {"a TTL 0 answer serves the refresh but Resolve wants another",
       [&] {
         // RecordAfterRefresh accepts the answer that the refresh has just brought, while Resolve,
         // which asks for a real address still within its TTL, sees 0 s as already over.
         ASSERT_TRUE(s.UpdateResolution("site.test", 1, 1, {R("5.5.5.5", seconds(0))},
                                        s.ResolutionGeneration()));
         EXPECT_TRUE(s.RecordAfterRefresh(f, s.ResolutionGeneration()).second);
       },
       std::string(kFakeIPResolutionRequired)},
      {"past the lease end Lookup finds nothing; Resolve calls it unmapped",
       [&] {
         // The lease was made at 0 s for 600 s, and 300 s have passed. The updates in between
         // renewed the real address but not the lease, so another 300 s reach its end exactly, and
         // the end itself no longer counts as leased.
         EXPECT_TRUE(s.Lookup(f).second);
         clock.Advance(seconds(300));
         EXPECT_FALSE(s.Lookup(f).second);
       },
       std::string(kUnmappedFakeIP)},
  };
  for (const Step& st : steps) {
    st.act();
    FakeIPResolution r = s.Resolve(f);
    // The address stays in the pool whatever happens to its lease, so even the unmapped step must
    // report a fake address.
    EXPECT_TRUE(r.IsFake) << st.where;
    EXPECT_EQ(r.Route.Rule, st.rule) << st.where;
    EXPECT_EQ(r.Route.Source, kSourceFakeIP) << st.where;
    // The rule decides the rest: with "site.test" the projected Proxy action and a real address
    // come back, with either of the two other rules a Block and no real address.
    EXPECT_EQ(r.Route.Action, st.rule == "site.test" ? RouteAction::Proxy : RouteAction::Block)
        << st.where;
    EXPECT_EQ(r.Record.Real.has_value(), st.rule == "site.test") << st.where;
  }
  // An AAAA lease: a mapped answer is left out of its refresh; alone it acts as no answer.
  std::vector<FakeIPProjection> six{
      {.Real = A("2001:db8::6"), .Action = RouteAction::Proxy, .TTL = seconds(300)}};
  Result<FakeIPAnswer> a6 =
      s.ProjectAnswerAtGeneration(Q("six.test", 28), six, s.ResolutionGeneration());
  ASSERT_TRUE(a6);
  const netaddr::IPText f6 = a6->Records[0].Fake.Text();
  const uint64_t g = s.ResolutionGeneration();
  // The mapped address is skipped without refusing the update, so the real address becomes
  // 2001:db8::9 although the lease was projected for 2001:db8::6.
  ASSERT_TRUE(s.UpdateResolution("six.test", 28, 1, {R("::ffff:8.8.8.8"), R("2001:db8::9")}, g));
  EXPECT_EQ(S(*s.Lookup(f6).first.Real), "2001:db8::9");
  EXPECT_TRUE(s.RecordAfterRefresh(f6, g).second);
  ASSERT_TRUE(s.UpdateResolution("six.test", 28, 1, {R("::ffff:8.8.8.8")}, g));
  EXPECT_FALSE(s.RecordAfterRefresh(f6, g).second) << "stale, as after an empty answer";
  // Unlike the mapped form, which is accepted and skipped, a plain IPv4 address refuses the
  // update.
  EXPECT_FALSE(s.UpdateResolution("six.test", 28, 1, {R("8.8.8.8")}, g)) << "IPv4 for AAAA";
  // Outside the pools: no fake address at all.
  EXPECT_FALSE(s.Resolve(A("10.0.0.1")).IsFake);
  EXPECT_FALSE(s.AcquireForRefresh(A("10.0.0.1")).IsFake);
  // A pool address never handed out.
  FakeIPAcquired none = s.AcquireForRefresh(A("198.18.200.1"));
  // Being in the pool is enough for IsFake; the absent real address is what tells a caller that
  // there is no lease. Release must still be callable, though nothing was pinned.
  EXPECT_TRUE(none.IsFake);
  EXPECT_FALSE(none.Record.Real);
  none.Release();
}

TEST_F(FakeIPLookupTest, RealAnswerExpiry) {
  FakeIPInstant t0 = FakeIPInstant::Read(clock);
  // A TTL of 0 does not count as expired here, even 9 s after the observation.
  EXPECT_FALSE(FakeIPRealAnswerExpired({.TTL = seconds(0), .ObservedAt = t0}, t0.Add(seconds(9))));
  // Without an observation time there is no start to count the 5 s from, so the answer is not
  // expired.
  EXPECT_FALSE(FakeIPRealAnswerExpired({.TTL = seconds(5)}, t0.Add(seconds(9))));
  EXPECT_FALSE(FakeIPRealAnswerExpired({.TTL = seconds(5), .ObservedAt = t0}, t0.Add(seconds(4))));
  // The end is exclusive: a 5 s answer is good at 4 s and expired at exactly 5 s.
  EXPECT_TRUE(FakeIPRealAnswerExpired({.TTL = seconds(5), .ObservedAt = t0}, t0.Add(seconds(5))));
}

TEST_F(FakeIPLookupTest, AClassifierBlockHoldsWithoutARefresh) {
  FakeIPStore s = *NewFakeIPStore(Config());
  const netaddr::IPText f = Lease(s, "ads.test", "3.3.3.3", seconds(1));
  Classifier c;
  c.Custom.push_back(Rule{.Name = "custom-block",
                          .Action = RouteAction::Block,
                          .Domain = CompileDomainMatcher("block.txt", {"ads.test"})->Domain});
  // Two seconds outlast the real address's 1 s TTL but not the lease, so the domain is still known
  // while the address behind it is stale.
  clock.Advance(seconds(2));
  FakeIPResolution r = s.ResolveWithClassifier(f, &c);
  EXPECT_TRUE(r.IsFake);
  EXPECT_EQ(r.Route.Action, RouteAction::Block);
  // The rule reported is the domain entry that matched, not the rule's name "custom-block".
  EXPECT_EQ(r.Route.Rule, "ads.test") << "the classifier's fake-IP decision for the lease";
  EXPECT_EQ(r.Record.Domain, "ads.test");
  // Without a classifier: the store's own stale decision.
  EXPECT_EQ(s.ResolveWithClassifier(f, nullptr).Route.Rule, kFakeIPResolutionRequired);
}

TEST_F(FakeIPLookupTest, OwnerAttachmentStates) {
  // The owner holds the leases, and each attach hands out a view of them. The order below matters,
  // since v1, v2 and v3 must see what the earlier views left behind.
  std::unique_ptr<FakeIPOwner> owner = *NewFakeIPOwner(Config());
  // open, no runtime -> attach 1
  std::shared_ptr<FakeIPStore> v1 = *owner->AttachRuntime(true, true);
  EXPECT_TRUE(v1->RuntimeActive());
  // open, attached -> a second attach is refused and changes nothing
  Result<std::shared_ptr<FakeIPStore>> again = owner->AttachRuntime(true, true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrFakeIPOwnerActive));
  EXPECT_TRUE(v1->RuntimeActive());
  const netaddr::IPText f = Lease(*v1, "keep.test", "8.8.4.4");
  // detach of view 1 -> no runtime; the lease stays
  v1->DetachRuntime();
  EXPECT_FALSE(v1->RuntimeActive());
  EXPECT_FALSE(v1->Enabled());
  // attach 2, projection off, no IPv6
  std::shared_ptr<FakeIPStore> v2 = *owner->AttachRuntime(false, false);
  EXPECT_FALSE(v2->Enabled());
  // The second argument of the attach decides IPv6: type 28 (AAAA) is refused and the pool is
  // missing from the stats, while type 1 (A) still works.
  EXPECT_FALSE(v2->SupportsQType(28));
  EXPECT_TRUE(v2->SupportsQType(1));
  EXPECT_FALSE(v2->Stats().V6Pool);
  Result<FakeIPAnswer> off = v2->ProjectAnswerAtGeneration(
      Q("keep.test"), {{.Real = A("8.8.4.4"), .Action = RouteAction::Proxy, .TTL = seconds(300)}},
      v2->ResolutionGeneration());
  ASSERT_FALSE(off);
  EXPECT_TRUE(errors::Is(off.error(), ErrFakeIPProjectionDisabled));
  v2->SetEnabled(true);
  // The lease of view 1 is found again, stale until refreshed or projected again.
  EXPECT_EQ(v2->Resolve(f).Route.Rule, kFakeIPResolutionRequired);
  // The same name and real address find the lease made through view 1, so the fake address is
  // unchanged and its real address is fresh again.
  EXPECT_EQ(S(Lease(*v2, "keep.test", "8.8.4.4")), S(f));
  EXPECT_EQ(v2->Resolve(f).Route.Rule, "keep.test");
  // A late detach of view 1 leaves view 2 attached; view 1 can neither project nor set.
  v1->DetachRuntime();
  // If a detached view could still write, this call would turn projection off for view 2.
  v1->SetEnabled(false);
  EXPECT_TRUE(v2->RuntimeActive());
  EXPECT_TRUE(v2->Enabled());
  Result<FakeIPAnswer> old = v1->ProjectAnswerAtGeneration(
      Q("x.test"), {{.Real = A("1.1.1.1"), .Action = RouteAction::Proxy}},
      v1->ResolutionGeneration());
  ASSERT_FALSE(old);
  EXPECT_TRUE(errors::Is(old.error(), ErrFakeIPGenerationChanged));
  // Through a detached view even a leased address counts as unmapped.
  EXPECT_EQ(v1->Resolve(f).Route.Rule, kUnmappedFakeIP);
  EXPECT_FALSE(v1->UpdateResolution("keep.test", 1, 1, {R("1.1.1.1")}, v1->ResolutionGeneration()));
  // Scope retirement ends the attachment and hides the old scope's leases.
  EXPECT_TRUE(owner->UpdateAccountScope({.Device = "d"}, true));
  EXPECT_FALSE(v2->RuntimeActive());
  EXPECT_FALSE(owner->UpdateAccountScope({.Device = "d"}, true)) << "nobody attached";
  std::shared_ptr<FakeIPStore> v3 = *owner->AttachRuntime(true, true);
  EXPECT_FALSE(v3->Lookup(f).second);
  EXPECT_EQ(S(Lease(*v3, "keep.test", "8.8.4.4")), "198.18.0.1") << "the old lease blocks .0";
  // Close while attached: inactive at once, no leases, no new attachment.
  FakeIPAcquired pin = v3->AcquireForRefresh(A("198.18.0.1"));
  // Each Close raises the generation by one, the repeated one too, hence before + 1 here and
  // before + 2 further down.
  const uint64_t before = v3->ResolutionGeneration();
  owner->Close();
  EXPECT_FALSE(v3->RuntimeActive());
  EXPECT_EQ(v3->Stats().Entries, 0);
  EXPECT_FALSE(v3->Stats().Enabled);
  EXPECT_EQ(v3->ResolutionGeneration(), before + 1);
  Result<std::shared_ptr<FakeIPStore>> closed = owner->AttachRuntime(true, true);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(errors::Is(closed.error(), ErrClosedConnection));
  pin.Release();  // after Close: nothing to unpin, and nothing freed is touched
  pin.Release();
  owner->Close();
  EXPECT_EQ(v3->ResolutionGeneration(), before + 2);
  v3->DetachRuntime();
  // A private store is always active.
  FakeIPStore priv = *NewFakeIPStore(Config());
  EXPECT_TRUE(priv.RuntimeActive());
  // A store made without an owner has no attachment to end, so the detach changes nothing.
  priv.DetachRuntime();
  EXPECT_TRUE(priv.RuntimeActive());
  // The missing store answers as not found.
  FakeIPStore missing;
  EXPECT_FALSE(missing.RuntimeActive());
  EXPECT_FALSE(missing.ContainsPool(A("198.18.0.1")));
  EXPECT_FALSE(missing.Lookup(A("198.18.0.1")).second);
}

TEST_F(FakeIPLookupTest, ConfiguringPersistenceAfterAnAttachStopsTheProcess) {
  // In this style the child process starts the test binary anew instead of continuing from a bare
  // fork, which matters in a binary whose other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::unique_ptr<FakeIPOwner> owner = *NewFakeIPOwner(Config());
        (void)owner->AttachRuntime(true, true);
        owner->ConfigurePersistence({.Directory = "/nonexistent"});
      },
      "fake-IP persistence configured after use");
}

TEST_F(FakeIPLookupTest, ConcurrentProjectionsLookupsReleasesDetachAndClose) {
  std::unique_ptr<FakeIPOwner> owner = *NewFakeIPOwner(Config());
  std::shared_ptr<FakeIPStore> v = *owner->AttachRuntime(true, true);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // 300 rounds over 40 names make each thread return to its own names about seven times,
        // mixing new leases with reused ones. The thread number in name and address keeps the
        // threads' keys apart.
        std::string name = "n" + std::to_string(t) + "-" + std::to_string(i % 40) + ".test";
        std::vector<FakeIPProjection> ps{
            {.Real = A("10.0." + std::to_string(t) + "." + std::to_string(i % 40 + 1)),
             .Action = RouteAction::Proxy,
             .TTL = seconds(30)}};
        Result<FakeIPAnswer> a = v->ProjectAnswerAtGeneration({.Name = name, .Type = 1, .Class = 1},
                                                              ps, v->ResolutionGeneration());
        // Failure is allowed: the view may be detached by now, or the generation may have moved
        // between reading it and projecting.
        if (a) {
          FakeIPAcquired p = v->AcquireForRefresh(a->Records[0].Fake.Text());
          (void)v->Lookup(a->Records[0].Fake.Text());
          (void)v->Stats();
          p.Release();
        }
        // One invalidation in mid-run lets the other threads hold a generation that has just
        // become old.
        if (i == 150 && t == 0) v->InvalidateResolutions();
      }
    });
  }
  threads.emplace_back([&] {
    // The clock moves 50 s in total, past the 30 s TTL, so real addresses can go stale while other
    // threads look them up.
    for (int i = 0; i < 50; ++i) clock.Advance(seconds(1));
    v->DetachRuntime();
    owner->Close();
  });
  for (std::thread& th : threads) th.join();
  // Holds for any interleaving: a projection or release that comes after Close must not bring a
  // lease back.
  EXPECT_EQ(v->Stats().Entries, 0);
}

}  // namespace
}  // namespace velto::split
