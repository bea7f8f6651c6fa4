// The route hint store on a fake clock: creation, confirmation and contest of a hint, its
// sources, its expiry, and the sweep that keeps an unread store near its live hints.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "engine/split/classifier.h"
#include "engine/split/route_hints.h"
#include "netaddr/text.h"
#include "split_test_helpers.h"

namespace velto::split {
namespace {

using std::chrono::seconds;

// DNS answers are recorded as route hints for addresses and domains, and the tests read them back
// at chosen instants. Setting returns true when it makes a new hint and false when it refuses,
// confirms or contests one. Lookup and Stats are given the instant to judge by, while the setters
// read the store's clock, so a test can look ahead without moving time. Expired hints are dropped
// by Stats and by a sweep in the setters. The last test shares a store between classifying threads
// and a setter. The clock is declared before the store that is built on it.
struct HintStoreTest : ::testing::Test {
  FakeClock clock;
  RouteHintStore store{clock};
  Time At(int s) { return clock.Now().Add(seconds(s)); }
};

TEST_F(HintStoreTest, FirstAnswerMakesTheHintAndLaterOnesConfirmOrContestIt) {
  // Fixed once at the start; the clock does not move in this test, so the three stay comparable.
  const Time t60 = At(60), t30 = At(30), t90 = At(90);
  EXPECT_TRUE(store.Set(IP("192.0.2.1"), RouteAction::Proxy, "a.example", t60));
  // The same answer again confirms the hint: false here means that nothing new was made, not that
  // the answer was refused.
  EXPECT_FALSE(store.Set(IP("192.0.2.1"), RouteAction::Proxy, "a.example", t60));
  std::optional<RouteHint> h = store.Lookup(IP("192.0.2.1"), clock.Now());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->SourceDomains, std::vector<std::string>{"a.example"});
  EXPECT_EQ(h->ExpireAt, t60);

  EXPECT_FALSE(store.Set(IP("192.0.2.1"), RouteAction::Proxy, "", t30));  // never shortened
  EXPECT_EQ(store.Lookup(IP("192.0.2.1"), clock.Now())->ExpireAt, t60);
  EXPECT_FALSE(store.Set(IP("192.0.2.1"), RouteAction::Proxy, "", t90));  // extended
  EXPECT_EQ(store.Lookup(IP("192.0.2.1"), clock.Now())->ExpireAt, t90);

  // Another action: counted, the first action and expiry stay, the source is still added.
  EXPECT_FALSE(store.Set(IP("192.0.2.1"), RouteAction::Direct, "B.Example.", t30));
  h = store.Lookup(IP("192.0.2.1"), clock.Now());
  // The first answer wins: Direct does not replace Proxy, and the contesting answer's t30 has no
  // effect on the end either.
  EXPECT_EQ(h->Action, RouteAction::Proxy);
  EXPECT_EQ(h->ExpireAt, t90);
  EXPECT_EQ(h->AmbiguousCount, 1);
  // The name is stored in lower case and without its final dot.
  EXPECT_EQ(h->SourceDomains, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(store.Stats(clock.Now()).AmbiguousCount, 1);

  // A hint that never expires takes the first expiry given with its action.
  EXPECT_TRUE(store.Set(IP("192.0.2.2"), RouteAction::Direct, "", Time()));
  // A zero time stands for no expiry, so the lookup 1,000,000 s ahead still finds the hint.
  EXPECT_EQ(store.Lookup(IP("192.0.2.2"), clock.Now())->ExpireAt, Time());
  EXPECT_TRUE(store.Lookup(IP("192.0.2.2"), At(1000000))->SourceDomains.empty());
  // Here an earlier end does replace the old one, unlike above, where t30 could not shorten t60.
  store.Set(IP("192.0.2.2"), RouteAction::Direct, "", t30);
  EXPECT_EQ(store.Lookup(IP("192.0.2.2"), clock.Now())->ExpireAt, t30);
}

TEST_F(HintStoreTest, SourcesAreNormalisedKeptInOrderAndCappedAtFour) {
  const Time t = At(60);
  for (std::string_view name : {"One.example.", "two.example", "one.example", "three.example",
                                "four.example", "five.example", "six.example", "two.example"}) {
    store.Set(IP("2001:db8::1"), RouteAction::Proxy, name, t);
  }
  std::optional<RouteHint> h = store.Lookup(IP("2001:db8::1"), clock.Now());
  ASSERT_TRUE(h);
  // Eight calls bring six different names. The first four are kept, and five.example and
  // six.example make the overflow of 2; the repeats of one.example and two.example are not
  // counted.
  EXPECT_EQ(h->SourceDomains, (std::vector<std::string>{"one.example", "two.example",
                                                        "three.example", "four.example"}));
  EXPECT_EQ(h->OverflowCount, 2);
  // The copy handed out is the caller's own.
  h->SourceDomains.clear();
  EXPECT_EQ(store.Lookup(IP("2001:db8::1"), clock.Now())->SourceDomains.size(), 4u);
  EXPECT_EQ(store.Stats(clock.Now()).OverflowCount, 2);
}

TEST_F(HintStoreTest, KeysAndRefusals) {
  const Time t = At(60);
  EXPECT_FALSE(store.Set(std::nullopt, RouteAction::Proxy, "a", t));
  EXPECT_FALSE(store.Set(IP("192.0.2.1"), RouteAction::Unknown, "a", t));
  // The name is empty once its blanks and dot are gone, so there is no key to store it under.
  EXPECT_FALSE(store.SetDomain(" . ", RouteAction::Proxy, "a", t));
  EXPECT_FALSE(store.SetDomain("x.example", RouteAction::Unknown, "a", t));
  // The zone is part of an address's key; a domain's key is its normal form.
  EXPECT_TRUE(store.Set(IP("fe80::1%eth0"), RouteAction::Direct, "", t));
  // Without its zone the address is another key, so a hint learned on one link is not applied on
  // another.
  EXPECT_FALSE(store.Lookup(IP("fe80::1"), clock.Now()));
  EXPECT_TRUE(store.Lookup(IP("fe80::1%eth0"), clock.Now()));
  EXPECT_TRUE(store.SetDomain("CDN.Example.", RouteAction::Direct, "www.example", t));
  EXPECT_FALSE(store.SetDomain("cdn.example", RouteAction::Direct, "www.example", t));
  EXPECT_TRUE(store.LookupDomain("cdn.example.", clock.Now()));
  EXPECT_TRUE(store.LookupDomain("CDN.EXAMPLE", clock.Now()));
  EXPECT_FALSE(store.LookupDomain("", clock.Now()));
  engine::SplitRouteHintStatus st = store.Stats(clock.Now());
  // Just fe80::1%eth0 was stored: the refused calls above left no entries behind.
  EXPECT_EQ(st.Entries, 1);
  EXPECT_EQ(st.DomainEntries, 1);
}

TEST_F(HintStoreTest, AHintIsGoneFromItsExpiryInstantOnAndStartsAfreshWhenAnsweredAgain) {
  const Time t = At(60);
  store.Set(IP("192.0.2.1"), RouteAction::Proxy, "a.example", t);
  store.Set(IP("192.0.2.1"), RouteAction::Direct, "b.example", t);
  store.SetDomain("c.example", RouteAction::Proxy, "a.example", t);
  EXPECT_TRUE(store.Lookup(IP("192.0.2.1"), t.Add(-std::chrono::nanoseconds(1))));
  // The clock has not moved; Stats judges by the instant it is given. It also removes what has
  // expired by then, which is why both maps are empty on the next line.
  EXPECT_EQ(store.Stats(t).Entries, 0);
  EXPECT_EQ(store.Size(), (std::pair<size_t, size_t>{0, 0}));
  store.Set(IP("192.0.2.3"), RouteAction::Proxy, "", t);
  EXPECT_FALSE(store.Lookup(IP("192.0.2.3"), t));

  // Set reads the clock: once it has passed the expiry, the next answer makes a new hint.
  store.Set(IP("192.0.2.4"), RouteAction::Proxy, "a.example", t);
  // Contests the hint, so that the checks below can tell a new hint from the old one carried on.
  store.Set(IP("192.0.2.4"), RouteAction::Direct, "b.example", t);
  clock.Advance(seconds(60));
  // No lookup has come in between, so Set itself must notice that the old hint is over. At is
  // computed after the advance, so the new end is 120 s from the start.
  EXPECT_TRUE(store.Set(IP("192.0.2.4"), RouteAction::Direct, "c.example", At(60)));
  std::optional<RouteHint> h = store.Lookup(IP("192.0.2.4"), clock.Now());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Action, RouteAction::Direct);
  // Nothing of the old hint survives: neither its Proxy action, nor the contest, nor its two
  // sources.
  EXPECT_EQ(h->AmbiguousCount, 0);
  EXPECT_EQ(h->SourceDomains, std::vector<std::string>{"c.example"});
}

TEST_F(HintStoreTest, SettersSweepDeadHintsSoAnUnreadStoreHoldsAboutTheLiveOnes) {
  auto addr = [](int i) {
    netaddr::IPText ip;
    ip.bytes = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                static_cast<uint8_t>(i)};
    return ip;
  };
  for (int i = 0; i < 10000; ++i) store.Set(addr(i), RouteAction::Proxy, "a.example", At(60));
  for (int i = 0; i < 10000; ++i) {
    store.SetDomain("n" + std::to_string(i) + ".example", RouteAction::Proxy, "", At(60));
  }
  // Twice the 60 s the first hints last, so these are dead before the second half is stored.
  clock.Advance(seconds(120));
  for (int i = 10000; i < 20000; ++i) store.Set(addr(i), RouteAction::Proxy, "b.example", At(60));
  for (int i = 10000; i < 20000; ++i) {
    store.SetDomain("n" + std::to_string(i) + ".example", RouteAction::Proxy, "", At(60));
  }
  // Read before Stats, which would itself remove the dead hints and hide whether the setters had
  // done so.
  auto [entries, domains] = store.Size();
  // Without the sweep each map would hold 20,000.
  EXPECT_GE(entries, 10000u);
  // Sweeping is not immediate: up to 1,000 dead hints may remain beside the 10,000 live ones.
  EXPECT_LE(entries, 11000u);
  EXPECT_GE(domains, 10000u);
  EXPECT_LE(domains, 11000u);
  EXPECT_EQ(store.Stats(clock.Now()).Entries, 10000);
}

// Classifying threads and a setting thread share one store (run under ThreadSanitizer too).
TEST(HintStoreConcurrencyTest, ClassifyingThreadsAndASetterShareTheStore) {
  FakeClock clock;
  Classifier c;
  c.Hints = NewRouteHintStore(clock);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> hinted{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&, t] {
      netaddr::IPText ip;
      ip.bytes = {192, 0, 2, static_cast<uint8_t>(t)};
      while (!stop.load()) {
        // Counts the lookups that a hint has decided, which later proves that the readers really
        // met hints.
        if (c.ClassifyIP(ip).Source == kSourceDNSHint) hinted.fetch_add(1);
        c.ClassifyDomain("h" + std::to_string(t) + ".example");
        c.ClassifyFakeIPDomain("h" + std::to_string(t) + ".example");
      }
    });
  }
  for (int round = 0; round < 2000; ++round) {
    netaddr::IPText ip;
    ip.bytes = {192, 0, 2, static_cast<uint8_t>(round % 8)};
    // Eight addresses with five source names go past the limit of four sources, and ends of 1 to 3
    // s make hints expire during the run.
    c.Hints->Set(ip, RouteAction::Direct, "s" + std::to_string(round % 5) + ".example",
                 clock.Now().Add(seconds(1 + round % 3)));
    c.Hints->SetDomain("h" + std::to_string(round % 8) + ".example", RouteAction::Direct,
                       "s.example", clock.Now().Add(seconds(2)));
    // Every 100 rounds Stats sweeps and a second passes, 20 s in all, so readers meet hints that
    // are being removed and made again.
    if (round % 100 == 0) {
      c.Hints->Stats(clock.Now());
      clock.Advance(seconds(1));
    }
  }
  // Hints that never expire, and the readers stop only once they have classified by hints.
  for (int t = 0; t < 8; ++t) {
    netaddr::IPText ip;
    ip.bytes = {192, 0, 2, static_cast<uint8_t>(t)};
    // The clock stands still from here on, so these hints stay live however late a reader thread
    // gets to run. Without them the wait below might not end.
    c.Hints->Set(ip, RouteAction::Direct, "last.example", Time());
  }
  while (hinted.load() < 8) std::this_thread::yield();
  stop = true;
  // The readers use the classifier, the counters and the clock by reference, so they must finish
  // before these go out of scope.
  for (std::thread& r : readers) r.join();
}

}  // namespace
}  // namespace velto::split
