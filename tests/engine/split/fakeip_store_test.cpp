// The fake-IP store: pools, leases, projection, cached answers and pruning, on a fake clock.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/field_copy.h"
#include "base/json.h"
#include "engine/split/fakeip_status.h"
#include "engine/split/fakeip_store.h"
#include "fakeip_test_helpers.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"
#include "state/diagnostics.h"

namespace velto::split {
namespace {

using namespace fakeiptest;
using std::chrono::seconds;

// Real addresses are projected for a question and the fake addresses handed out are compared with
// exact values, which works because each store starts empty and walks its pool from the first
// address. A question's answer is cached for a client TTL of 1 s, and a lease lasts 600 s unless
// StoreTTL says otherwise, so tests advance the clock past the first to renew a lease and past the
// second to end it. Project and First send the calls at the current generation, and Stats shows
// what was kept, refused or pinned.
FakeIPProjection Proj(std::string_view real, std::string_view domain = "",
                      Duration ttl = seconds(300), RouteAction act = RouteAction::Proxy) {
  return {.Domain = std::string(domain), .Real = A(real), .Action = act, .TTL = ttl};
}

class FakeIPStoreTest : public ::testing::Test {
 protected:
  // A test may shrink the IPv4 pool, but the reserved range stays the whole /16, so the rest of
  // the /16 is still refused as a real address.
  FakeIPStoreConfig Config(std::string_view v4 = "198.18.0.0/16") {
    return {.V4Pool = P(v4),
            .V6Pool = P("fd00::/96"),
            .ReservedPools = {P("198.18.0.0/16"), P("fd00::/96")},
            .Now = &clock,
            .Enabled = true};
  }
  // The result is dereferenced unchecked, so the configuration must be valid; the test of refused
  // pools calls NewFakeIPStore itself.
  FakeIPStore Store(FakeIPStoreConfig cfg) { return *NewFakeIPStore(cfg); }
  FakeIPStore Store() { return Store(Config()); }
  Result<FakeIPAnswer> Project(const FakeIPStore& s, const FakeIPQuestionKey& q,
                               std::vector<FakeIPProjection> ps) {
    return s.ProjectAnswerAtGeneration(q, ps, s.ResolutionGeneration());
  }
  std::string First(const FakeIPStore& s, std::string_view name, std::string_view real) {
    Result<FakeIPAnswer> a = Project(s, Q(name), {Proj(real)});
    // Success and failure both come back as text, so one comparison can expect either an address
    // or an exact error message.
    if (!a) return "error: " + a.error().Message();
    return S(a->Records.at(0).Fake);
  }
  FakeClock clock;
};

TEST_F(FakeIPStoreTest, ConstructionRefusesPoolsOfTheWrongFamily) {
  struct {
    const char* where;
    FakeIPStoreConfig cfg;
    Error want;
  } cases[] = {
      {"v4 pool of IPv6", {.V4Pool = P("fd00::/96")}, ErrFakeIPv4PoolNotIPv4},
      {"v6 pool of IPv4", {.V6Pool = P("198.18.0.0/16")}, ErrFakeIPv6PoolNotIPv6},
      {"v6 pool mapped", {.V6Pool = P("::ffff:198.18.0.0/112")}, ErrFakeIPv6PoolNotIPv6},
      {"reserved mapped",
       {.ReservedPools = {P("::ffff:10.0.0.0/104")}},
       ErrInvalidReservedFakeIPPool},
  };
  for (const auto& c : cases) {
    // Each case has one wrong pool and leaves the other fields at their defaults. The mapped
    // prefixes are written as IPv6 but cover IPv4 addresses, and they are refused as well.
    Result<FakeIPStore> s = NewFakeIPStore(c.cfg);
    ASSERT_FALSE(s) << c.where;
    EXPECT_TRUE(errors::Is(s.error(), c.want)) << c.where << ": " << s.error().Message();
  }
  FakeIPStore s = Store();
  EXPECT_EQ(s.Stats().Capacity, 65536) << "the pools hold 2^16 + 2^32; the default limit wins";
  EXPECT_EQ(S(s.Stats().V4Pool->addr), "198.18.0.0");
}

TEST_F(FakeIPStoreTest, AllocationWalksThePoolInOrderAndWrapsPastLeasedAddresses) {
  FakeIPStore s = Store();
  EXPECT_EQ(First(s, "a.test", "1.1.1.1"), "198.18.0.0");
  EXPECT_EQ(First(s, "b.test", "1.1.1.2"), "198.18.0.1");

  // A /28 pool: 16 addresses; the first two stay leased, the rest run out and are pruned.
  FakeIPStoreConfig cfg = Config("198.18.0.0/28");
  // With leases of 100 s the two kept ones would end at 100 s and the other fourteen, made at 50
  // s, at 150 s.
  cfg.StoreTTL = seconds(100);
  FakeIPStore small = Store(cfg);
  EXPECT_EQ(First(small, "keep0.test", "2.0.0.0"), "198.18.0.0");
  EXPECT_EQ(First(small, "keep1.test", "2.0.0.1"), "198.18.0.1");
  clock.Advance(seconds(50));
  for (int i = 2; i < 16; ++i) {
    EXPECT_EQ(First(small, "n" + std::to_string(i) + ".test", "2.0.0." + std::to_string(i)),
              "198.18.0." + std::to_string(i));
  }
  // At 50 s the 16 addresses are all leased and none has ended, so there is nothing to prune.
  EXPECT_EQ(First(small, "full.test", "3.0.0.0"), "error: fake-IP lease capacity exhausted");
  // The first two were projected again (renewed); the other 14 end first.
  clock.Advance(seconds(40));
  // At 90 s the cached answer is long over, so this is a new projection: it keeps the address and
  // moves the lease end from 100 s to 190 s.
  EXPECT_EQ(First(small, "keep0.test", "2.0.0.0"), "198.18.0.0");
  EXPECT_EQ(First(small, "keep1.test", "2.0.0.1"), "198.18.0.1");
  // Now at 151 s: the fourteen leases have ended at 150 s, the two renewed ones run until 190 s.
  clock.Advance(seconds(61));
  // The cursor wrapped to 198.18.0.0 and skips the two leased addresses.
  EXPECT_EQ(First(small, "after.test", "3.0.0.1"), "198.18.0.2");
  // keep0, keep1 and after.test; the ended leases are no longer counted.
  EXPECT_EQ(small.Stats().Entries, 3);
}

TEST_F(FakeIPStoreTest, TheCursorWrapsAfterTheLastAddressOfASlash16) {
  FakeIPStoreConfig cfg = Config();
  // Short leases keep about ten live at a time, so 65,535 allocations stay far below the entry
  // limit and the cursor alone decides the address.
  cfg.StoreTTL = seconds(10);
  FakeIPStore s = Store(cfg);
  EXPECT_EQ(First(s, "held.test", "9.9.9.9"), "198.18.0.0");
  std::vector<FakeIPProjection> one{Proj("10.0.0.0")};
  for (int i = 1; i < 65536; ++i) {
    // Each projection a second after the last: only the held lease is renewed.
    if (i % 5 == 0) ASSERT_EQ(First(s, "held.test", "9.9.9.9"), "198.18.0.0");
    // One second is exactly the client TTL. With less, the question n.test would get its cached
    // answer and no new address would be taken.
    clock.Advance(seconds(1));
    one[0].Real.bytes[2] = static_cast<uint8_t>(i >> 8);
    one[0].Real.bytes[3] = static_cast<uint8_t>(i);
    // Nothing here invalidates resolutions, so the generation is still 0.
    Result<FakeIPAnswer> a = s.ProjectAnswerAtGeneration(Q("n.test"), one, 0);
    ASSERT_TRUE(a) << i;
    ASSERT_EQ(a->Records[0].Fake.bytes[2] * 256 + a->Records[0].Fake.bytes[3], i);
  }
  clock.Advance(seconds(1));
  ASSERT_EQ(First(s, "held.test", "9.9.9.9"), "198.18.0.0");
  EXPECT_EQ(First(s, "wrapped.test", "11.0.0.1"), "198.18.0.1") << "198.18.0.0 is still leased";
}

TEST_F(FakeIPStoreTest, CachedAnswerWithinTheClientTTLThenTheSameAddressWithANewEnd) {
  FakeIPStore s = Store();
  Result<FakeIPAnswer> a1 = Project(s, Q("www.example.com."), {Proj("93.184.216.34")});
  ASSERT_TRUE(a1);
  // Within the client TTL: the cached answer, whatever is projected now.
  clock.Advance(std::chrono::milliseconds(500));
  Result<FakeIPAnswer> a2 = Project(s, Q("WWW.example.com"), {Proj("1.2.3.4")});
  ASSERT_TRUE(a2);
  ASSERT_EQ(a2->Records.size(), 1u);
  EXPECT_EQ(S(a2->Records[0].Fake), "198.18.0.0");
  EXPECT_EQ(S(*a2->Records[0].Real), "93.184.216.34");
  // Serving from the cache does not renew the lease.
  EXPECT_EQ(a2->Records[0].ExpireAt.Wall, a1->Records[0].ExpireAt.Wall);
  auto [cached, found] = s.LookupAnswer("www.example.com", 1, 1);
  EXPECT_TRUE(found);
  // After it: the same fake address with a new lease end.
  clock.Advance(seconds(1));
  Result<FakeIPAnswer> a3 = Project(s, Q("www.example.com"), {Proj("93.184.216.34")});
  ASSERT_TRUE(a3);
  EXPECT_EQ(S(a3->Records[0].Fake), "198.18.0.0");
  EXPECT_EQ(a3->Records[0].ExpireAt.Wall,
            a1->Records[0].ExpireAt.Wall.Add(seconds(1) + std::chrono::milliseconds(500)));
  EXPECT_EQ(a3->Records[0].Domain, "www.example.com");
  EXPECT_EQ(a3->ClientExpireAt.Wall, clock.Now().Add(seconds(1)));
  EXPECT_EQ(a3->StoreExpireAt.Wall, clock.Now().Add(seconds(600)));
}

TEST_F(FakeIPStoreTest, RepeatedKeysAndNamesInOneCall) {
  FakeIPStore s = Store();
  // A lease's key includes both the name and the real address. The first two names have the same
  // normal form, so they share a key; "other.test" makes a second one for the same address.
  Result<FakeIPAnswer> a = Project(
      s, Q("cdn.test"),
      {Proj("5.5.5.5", "edge.test"), Proj("5.5.5.5", "EDGE.test."), Proj("5.5.5.5", "other.test")});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Records.size(), 2u) << "one record for a repeated key, two for two names";
  EXPECT_EQ(S(a->Records[0].Fake), "198.18.0.0");
  EXPECT_EQ(a->Records[0].Domain, "edge.test");
  EXPECT_EQ(S(a->Records[1].Fake), "198.18.0.1");
  EXPECT_EQ(a->Records[1].Domain, "other.test");
  EXPECT_EQ(s.Stats().Entries, 2);
  // No name, and the question's own name in another spelling, are the question's name: one key.
  Result<FakeIPAnswer> own =
      Project(s, Q("www.test"), {Proj("6.6.6.6", ""), Proj("6.6.6.6", "WWW.test.")});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->Records.size(), 1u);
  EXPECT_EQ(own->Records[0].Domain, "www.test");
  // The two leases from before plus a single new one.
  EXPECT_EQ(s.Stats().Entries, 3);
}

TEST_F(FakeIPStoreTest, ProjectionsWithoutKeyFailTheWholeCallAndAllocateNothing) {
  FakeIPStore s = Store();
  std::shared_ptr<FakeIPOwner> owner = *NewFakeIPOwner(Config());
  // The first star takes the value out of the result, the second copies the view out of its shared
  // pointer. The owner declared above outlives the copy.
  FakeIPStore no_v6 = **owner->AttachRuntime(true, false);
  struct {
    const char* where;
    const FakeIPStore* store;
    FakeIPQuestionKey q;
    std::vector<FakeIPProjection> ps;
  } cases[] = {
      {"reserved v4 beside a valid one", &s, Q("a.test"), {Proj("8.8.8.8"), Proj("198.18.3.3")}},
      {"reserved v6", &s, Q("a.test", 28), {Proj("fd00::5")}},
      {"unspecified", &s, Q("a.test"), {Proj("0.0.0.0")}},
      {"AAAA through a view without IPv6", &no_v6, Q("a.test", 28), {Proj("2001:db8::1")}},
      {"A with an IPv6 address", &s, Q("a.test"), {Proj("2001:db8::1")}},
      {"no projections", &s, Q("a.test"), {}},
      {"no action", &s, Q("a.test"), {Proj("8.8.8.8", "", seconds(1), RouteAction::Unknown)}},
      {"negative TTL", &s, Q("a.test"), {Proj("8.8.8.8", "", seconds(-1))}},
      {"TXT question", &s, Q("a.test", 16), {Proj("8.8.8.8")}},
      {"empty name", &s, Q("."), {Proj("8.8.8.8")}},
      {"a mapped AAAA alone", &s, Q("a.test", 28), {Proj("::ffff:8.8.8.8")}},
  };
  for (const auto& c : cases) {
    Result<FakeIPAnswer> a = Project(*c.store, c.q, c.ps);
    ASSERT_FALSE(a) << c.where;
    EXPECT_TRUE(errors::Is(a.error(), ErrInvalidFakeIPProjection))
        << c.where << ": " << a.error().Message();
    EXPECT_EQ(c.store->Stats().Entries, 0) << c.where;
  }
  // The cursor did not move: the first good projection still gets the first address.
  EXPECT_EQ(First(s, "a.test", "8.8.8.8"), "198.18.0.0");
  // A mapped AAAA answer beside a valid one: the valid one is projected.
  Result<FakeIPAnswer> mixed =
      Project(s, Q("six.test", 28), {Proj("::ffff:8.8.4.4"), Proj("2001:db8::7")});
  ASSERT_TRUE(mixed) << mixed.error().Message();
  ASSERT_EQ(mixed->Records.size(), 1u);
  // The IPv6 pool has its own position: the IPv4 lease above did not use up its first address.
  EXPECT_EQ(S(mixed->Records[0].Fake), "fd00::");
  EXPECT_EQ(S(*mixed->Records[0].Real), "2001:db8::7");
  // An A question takes a mapped address as the IPv4 address it carries.
  Result<FakeIPAnswer> four = Project(s, Q("four.test"), {Proj("::ffff:8.8.4.4")});
  ASSERT_TRUE(four);
  EXPECT_EQ(S(*four->Records[0].Real), "8.8.4.4");
}

TEST_F(FakeIPStoreTest, TheEntryLimitCountsExhaustionAndReuseStillWorks) {
  FakeIPStoreConfig cfg = Config();
  // The limit is far below the pool's 65,536 addresses, so the refusals below come from the count
  // and not from a full pool.
  cfg.MaxEntries = 2;
  FakeIPStore s = Store(cfg);
  ASSERT_EQ(First(s, "a.test", "1.0.0.1"), "198.18.0.0");
  ASSERT_EQ(First(s, "b.test", "1.0.0.2"), "198.18.0.1");
  Result<FakeIPAnswer> third = Project(s, Q("c.test"), {Proj("1.0.0.3")});
  ASSERT_FALSE(third);
  EXPECT_TRUE(errors::Is(third.error(), ErrFakeIPCapacityExhausted));
  EXPECT_EQ(s.Stats().Exhausted, 1u);
  // Past the 1 s client TTL, so the calls below are real projections. Within it, the cached
  // answers of b.test and a.test would be returned and the limit never tested.
  clock.Advance(seconds(2));
  EXPECT_EQ(First(s, "b.test", "1.0.0.2"), "198.18.0.1") << "reuse needs no capacity";
  // One new key beside a reused one still exceeds the limit, and nothing changes.
  Result<FakeIPAnswer> mix = Project(s, Q("a.test"), {Proj("1.0.0.1"), Proj("1.0.0.9")});
  ASSERT_FALSE(mix);
  EXPECT_EQ(s.Stats().Exhausted, 2u);
  EXPECT_EQ(s.Stats().Entries, 2);
  // A full store refuses the new key; it does not evict a live lease to make room.
  EXPECT_EQ(s.Stats().Evicted, 0u);
}

TEST_F(FakeIPStoreTest, ZeroTTLAndTheTwoClocks) {
  FakeIPStore s = Store();
  Result<FakeIPAnswer> zero = Project(s, Q("zero.test"), {Proj("7.7.7.7", "", seconds(0))});
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Records[0].RealExpireAt.Wall, clock.Now()) << "stale from the start";
  FakeIPResolution r = s.Resolve(zero->Records[0].Fake.Text());
  EXPECT_TRUE(r.IsFake);
  EXPECT_EQ(r.Route.Rule, kFakeIPResolutionRequired);
  // It serves the refresh that fetched it.
  EXPECT_TRUE(s.RecordAfterRefresh(zero->Records[0].Fake.Text(), s.ResolutionGeneration()).second);

  Result<FakeIPAnswer> a = Project(s, Q("jump.test"), {Proj("6.6.6.6", "", seconds(300))});
  ASSERT_TRUE(a);
  const netaddr::IPText fake = a->Records[0].Fake.Text();
  EXPECT_EQ(s.Resolve(fake).Route.Rule, "jump.test");
  // The wall clock alone jumps forward past the real address's end: stale at once, while the
  // lease and the cached answer still follow the monotonic clock.
  clock.Set(clock.Now().Add(seconds(301)));
  EXPECT_EQ(s.Resolve(fake).Route.Rule, kFakeIPResolutionRequired);
  EXPECT_TRUE(s.Lookup(fake).second);
  EXPECT_EQ(s.Stats().Entries, 2);
  // A jump past the lease end too does not end the lease: it follows the monotonic clock.
  clock.Set(clock.Now().Add(seconds(3600)));
  EXPECT_TRUE(s.Lookup(fake).second);
  EXPECT_EQ(s.Stats().Entries, 2);
  // These are the first 600 s on the monotonic clock, exactly the lease's length, so both leases
  // end here.
  clock.Advance(seconds(600));
  EXPECT_FALSE(s.Lookup(fake).second);
  EXPECT_EQ(s.Stats().Entries, 0);
}

TEST_F(FakeIPStoreTest, APinnedLeaseOutlivesItsEndUntilReleased) {
  FakeIPStore s = Store();
  ASSERT_EQ(First(s, "pin.test", "4.4.4.4"), "198.18.0.0");
  FakeIPAcquired got = s.AcquireForRefresh(A("198.18.0.0"));
  ASSERT_TRUE(got.IsFake);
  // The real address is still within its 300 s TTL, so the caller would not need to refresh it.
  EXPECT_TRUE(got.Fresh);
  EXPECT_EQ(got.Question, Q("pin.test"));
  EXPECT_EQ(s.Stats().Pinned, 1);
  // One second past the lease's 600 s. The pin stops the removal but does not lengthen the lease,
  // hence the two different answers below.
  clock.Advance(seconds(601));
  FakeIPStats st = s.Stats();
  EXPECT_EQ(st.Entries, 1) << "pinned: not pruned";
  EXPECT_FALSE(s.Lookup(A("198.18.0.0")).second) << "but no longer found";
  // Its address stays taken.
  EXPECT_EQ(First(s, "other.test", "4.4.4.5"), "198.18.0.1");
  got.Release();
  // The second release must not count again: the handle gives its pin back once.
  got.Release();
  EXPECT_EQ(s.Stats().Pinned, 0);
  EXPECT_EQ(s.Stats().Entries, 1) << "only other.test is left";
  // A lease that ended and was pruned does not count as evicted.
  EXPECT_EQ(s.Stats().Evicted, 0u);
  // A release after its lease was pruned touches nothing, not even another pinned lease.
  FakeIPAcquired other = s.AcquireForRefresh(A("198.18.0.1"));
  // The old handle is released a third time while another lease has the only pin. Were it to act
  // on whatever is there now, the count would drop to 0.
  got.Release();
  EXPECT_EQ(s.Stats().Pinned, 1);
  other.Release();
  EXPECT_EQ(s.Stats().Pinned, 0);
}

TEST_F(FakeIPStoreTest, TheSplitStatusPartFromStats) {
  // The lambda is called on the spot to change one field of the shared configuration.
  FakeIPStore off = Store([&] {
    FakeIPStoreConfig c = Config();
    c.Enabled = false;
    return c;
  }());
  // Counts of zero are left out of the JSON, but "enabled" is written even when false.
  EXPECT_EQ(json::Marshal(
                fieldcopy::As<state::SplitFakeIPStatus>(SplitFakeIPStatusFromStats(off.Stats()))),
            R"({"enabled":false,"v4_pool":"198.18.0.0/16","v6_pool":"fd00::/96",)"
            R"("capacity":65536})")
      << "no persistence keys without a cache";
  FakeIPStore s = Store();
  ASSERT_EQ(First(s, "a.test", "1.1.1.1"), "198.18.0.0");
  FakeIPAcquired pin = s.AcquireForRefresh(A("198.18.0.0"));
  FakeIPStats st = s.Stats();
  // The stats are a copy, so values this store never reached can be set by hand to fill the
  // remaining keys.
  st.Exhausted = 3;
  st.Persistence =
      FakeIPPersistenceStatus{.State = "recovering", .RecoveryUntil = Time::FromUnix(1700000600)};
  // 1700000600 seconds after the epoch is 22:23:20 UTC on 14 November 2023. The counts of 1 come
  // from the lease and the pin above, which must still be held when the stats are read.
  EXPECT_EQ(json::Marshal(fieldcopy::As<state::SplitFakeIPStatus>(SplitFakeIPStatusFromStats(st))),
            R"({"persistence":"recovering","recovery_until":"2023-11-14T22:23:20Z",)"
            R"("enabled":true,"v4_pool":"198.18.0.0/16","v6_pool":"fd00::/96","entries":1,)"
            R"("questions":1,"capacity":65536,"exhausted_count":3,)"
            R"("pinned_entries":1})");
  pin.Release();
}

}  // namespace
}  // namespace velto::split
