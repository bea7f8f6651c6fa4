// The refresh of a fake address's real answers: one exchange per question however many
// connections wait, another attempt after an upstream switch, the caller's deadline apart from
// the task's, and the router's close waiting for the tasks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "resolution_fixture.h"
#include "support/wait.h"

namespace velto::dnsrouter {
namespace {

using dnsmsg::Type;
using split::RouteAction;

// The tests steer the tunnel through three fields: `real` is the address its next answer gives,
// `hold` decides whether that answer is sent or kept, and `held` lists those kept. The test's
// thread and the loop's both touch the last two, so they go under `mu`.
class RefreshFixture : public ResolutionFixture {
 protected:
  // A router whose tunnel answers tun.test with 198.51.100.1 (TTL 5 s), each query held until
  // Release when `hold` is set; and a lease for it whose real address has gone stale.
  void SetUp() override {
    Start({.def = RouteAction::Direct, .tunnel = {"tun.test"}});
    tunnelAnswer = [this](std::span<const uint8_t> q) -> std::optional<std::vector<uint8_t>> {
      // The reply is built when the query arrives, before `hold` is looked at. A held reply so
      // carries the value `real` had then, and a test has to change `real` before it calls
      // Refresh.
      std::vector<uint8_t> reply = R(q, {{"tun.test", Type::kA, real, 5}});
      std::lock_guard l(mu);
      if (!hold) return reply;
      held.push_back(std::move(reply));
      return std::nullopt;
    };
    auto r = Ask(Q("tun.test"));
    ASSERT_TRUE(r) << r.error().Message();
    auto texts = AnswerTexts(*r);
    ASSERT_EQ(texts.size(), 1u);
    // "tun.test" and its separator take nine characters, so the address text starts at index 9 and
    // runs to the next space.
    fake = *netaddr::ParseIP(texts[0].substr(9, texts[0].find(' ', 9) - 9));
    ASSERT_TRUE(store.ContainsPool(fake));
    // Six seconds pass the answer's TTL of five, so the lease stays but its real address needs a
    // refresh.
    clock.Advance(std::chrono::seconds(6));
  }
  // Returns at once with a future, so that a test can start many refreshes, or act on one while it
  // waits.
  std::future<Result<split::FakeIPRecord>> Refresh(Context ctx = Context::Background()) {
    return boost::asio::co_spawn(io.executor(), router->RefreshFakeIP(ctx, fake),
                                 boost::asio::use_future);
  }
  // Answers every held query through the tunnel socket.
  void Release() {
    // The list is swapped out under the lock and the replies are injected after it is released.
    // Each reply goes to every connection the dialer made, since the fixture does not record which
    // one carried the query.
    std::vector<std::vector<uint8_t>> replies;
    {
      std::lock_guard l(mu);
      replies.swap(held);
    }
    for (auto& r : replies) {
      for (const auto& c : dialer->conns()) {
        c->Inject(*KeyedComposer(0x5a).EncodeDNSQuery(r), SocketAddr::UDP(tunnelEP));
      }
    }
  }
  size_t Held() {
    std::lock_guard l(mu);
    return held.size();
  }
  static bool WaitFor(const std::function<bool()>& cond) { return testing::Eventually(cond); }

  std::mutex mu;
  bool hold = false;
  std::vector<std::vector<uint8_t>> held;
  std::string real = "198.51.100.1";
  netaddr::IPText fake;
};

TEST_F(RefreshFixture, OneExchangeForManyWaiters) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  real = "198.51.100.2";
  std::vector<std::future<Result<split::FakeIPRecord>>> waiters;
  for (int i = 0; i < 100; i++) waiters.push_back(Refresh());
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  // Some of the hundred may start only after this. They then find the lease fresh, so the counts
  // below hold however the starts interleave.
  Release();
  for (auto& w : waiters) {
    auto r = w.get();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_TRUE(r->Real);
    EXPECT_EQ(netaddr::FormatIP(r->Real->Text()), "198.51.100.2");
  }
  EXPECT_EQ(tunnelQueries, 2) << "the first answer and one refresh";
  EXPECT_EQ(router->fakeIPRefreshTotal, 1u);
  EXPECT_EQ(router->fakeIPRefreshFailed, 0u);

  // Fresh now: no exchange, no task.
  auto again = Refresh().get();
  ASSERT_TRUE(again);
  EXPECT_EQ(tunnelQueries, 2);
  EXPECT_EQ(router->fakeIPRefreshTotal, 1u);
}

TEST_F(RefreshFixture, AnUpstreamSwitchGivesTheWaitersOneMoreAttempt) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  auto w = Refresh();
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  {
    // Dropping the held reply means that only a second query can bring the answer. `hold` has to
    // go off before the switch, or that query would be held too and the waiter would never end.
    std::lock_guard l(mu);
    hold = false;
    held.clear();
  }
  ASSERT_TRUE(
      router->UpdateTunnelUpstream({tunnelEP}, std::make_shared<KeyedComposer>(0x5a), nullptr));
  auto r = w.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(router->fakeIPRefreshTotal, 2u);
  EXPECT_EQ(router->fakeIPRefreshFailed, 0u) << "a reset is no failure";
}

TEST_F(RefreshFixture, TheCallersDeadlineEndsOnlyItsWait) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  real = "198.51.100.3";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto w = Refresh(ctx);
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  cancel();
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  // The only waiter has already ended with its cancel, so a lease that turns fresh after this was
  // filled by the task alone.
  Release();
  // The task still stores the answer: the lease is fresh afterwards.
  ASSERT_TRUE(WaitFor([&] { return store.AcquireForRefresh(fake).Fresh; }));
  EXPECT_EQ(netaddr::FormatIP(store.Lookup(fake).first.Real->Text()), "198.51.100.3");
}

TEST_F(RefreshFixture, ATimeOutCountsAsAFailure) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  auto w = Refresh();
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  // The clock moves only once the query is out and its reply is held, so nothing but the time-out
  // can end the wait.
  clock.Advance(std::chrono::seconds(6));
  auto r = w.get();
  ASSERT_FALSE(r);
  // The counter is polled, as having the waiter's result does not prove that the task has counted
  // its failure yet.
  ASSERT_TRUE(WaitFor([&] { return router->fakeIPRefreshFailed == 1u; }));
}

TEST_F(RefreshFixture, ALongNameCannotBeRefreshed) {
  const std::string l63(63, 'a');
  // Four labels of 63 characters and three dots make 255 characters of text, but on the wire each
  // label has a length byte and the name a closing zero: 4 * 64 + 1 = 257 bytes, over the DNS
  // limit of 255. The task is run directly, with no lease behind it.
  split::FakeIPQuestionKey key{l63 + "." + l63 + "." + l63 + "." + l63, 1, 1};
  auto err = io.Run(router->runFakeIPRefresh(key, std::make_shared<dnsRouterFakeIPRefresh>(),
                                             router->configSnapshot()));
  EXPECT_TRUE(errors::Is(err, errFakeIPIncompleteResponse)) << err.Message();
}

TEST_F(RefreshFixture, CloseEndsAndWaitsForTheRefreshes) {
  {
    std::lock_guard l(mu);
    hold = true;
  }
  auto w = Refresh();
  ASSERT_TRUE(WaitFor([&] { return Held() == 1; }));
  io.Run(router->Close());
  // The reply is still held, so it was the close that ended this wait.
  auto r = w.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrClosedConnection)) << r.error().Message();
  router.reset();
}

}  // namespace
}  // namespace velto::dnsrouter
