// The tunnel plan and its failover, native retention, the tunnel datagram connection, the target
// exchange and the native attempts, on in-memory sockets and the fake clock.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "engine/dnsrouter/datagram_conn.h"
#include "engine/dnsrouter/native_use.h"
#include "router_fixture.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::dnsrouter {
namespace {

using testing::FakeUDPSelector;
using testing::KeyedComposer;

const protocol::TargetAddr kTunnelDNS{.AddrType = 1, .Host = "10.0.0.53", .Port = 53};

std::vector<int> Candidates(const std::vector<dnsRouterTarget>& ts) {
  std::vector<int> out;
  for (const auto& t : ts) out.push_back(t.candidate);
  return out;
}

Error Errno(int e) { return Error::FromCode(std::error_code(e, std::generic_category())); }
Error Windows(int e) { return Error::FromCode(socketerr::WindowsError(e)); }

class V4Only final : public AddrSupporter {
 public:
  bool SupportsAddr(const netaddr::IPText& a) const override { return !a.v6 || a.Mapped(); }
};

// ---- plan, failover evidence and error kinds ----

TEST(TunnelPlanTest, PlansFollowTheSelectorWithinWhatThePathSupports) {
  const Endpoint A = At("10.0.0.1", 53), B = At("10.0.0.2", 53), C = At("10.0.0.3", 53);
  const Endpoint V6 = At("fd00::2", 53);
  V4Only v4;
  struct Case {
    const char* where;
    std::vector<Endpoint> endpoints;
    int selected;  // -1: no selector
    const AddrSupporter* supporter;
    std::vector<int> first, retry;
    std::vector<int> alternatives;  // empty: no failover record
  };
  const std::vector<Case> cases = {
      {"selector index 1 of three", {A, B, C}, 1, nullptr, {1}, {1, 2, 0}, {2, 0}},
      {"index 1 on an unsupported family", {A, V6, C}, 1, &v4, {0}, {0, 2}, {}},
      {"no selector", {{}, B, C}, -1, nullptr, {1}, {1, 2}, {}},
      {"one usable endpoint", {A, {}, {}}, 0, nullptr, {0}, {0}, {}},
      {"index out of range", {A, B}, 5, nullptr, {0}, {0, 1}, {}},
      {"index on an empty slot", {A, {}, C}, 1, nullptr, {0}, {0, 2}, {}},
      {"nothing supported: the first non-empty", {{}, V6}, 1, &v4, {1}, {1}, {}},
  };
  for (const Case& c : cases) {
    dnsRouterTunnelUpstream up{
        .endpoints = c.endpoints, .composer = std::make_shared<KeyedComposer>(1), .generation = 9};
    if (c.selected >= 0) up.selector = std::make_shared<FakeUDPSelector>(c.selected, 4, 3);
    dnsRouterUDPPlan p = up.plan(c.supporter);
    EXPECT_EQ(Candidates(p.first), c.first) << c.where;
    EXPECT_EQ(Candidates(p.retry), c.retry) << c.where;
    EXPECT_EQ(p.retry.front().generation, 9u) << c.where;
    EXPECT_TRUE(p.retry.front().isProxy()) << c.where;
    ASSERT_EQ(p.failover.has_value(), !c.alternatives.empty()) << c.where;
    if (p.failover) {
      EXPECT_EQ(p.failover->revision, 4u) << c.where;
      EXPECT_EQ(p.failover->primary, c.endpoints[c.first[0]]) << c.where;
      EXPECT_EQ(p.failover->alternatives.size(), c.alternatives.size()) << c.where;
      for (int i : c.alternatives) {
        EXPECT_EQ(p.failover->alternatives.at(c.endpoints[i]), i) << c.where;
      }
    }
    // The retained transport is the one the plan tries first.
    EXPECT_EQ(dnsNativePreferred(c.supporter,
                                 dnsRouterTunnelUpstream{
                                     .endpoints = c.endpoints,
                                     .selector = up.selector,
                                     .native = std::make_shared<FakeCandidateDialer>(),
                                 })
                  .first,
              c.endpoints[c.first[0]])
        << c.where;
  }
  EXPECT_EQ(dnsNativePreferred(nullptr, dnsRouterTunnelUpstream{.endpoints = {A}}).first,
            Endpoint{});
  // Local targets: the supported resolvers in order, each with the direct generation.
  auto gen = std::make_shared<dnsDirectGeneration>();
  auto local = dnsRouterLocalTargets({A, V6, C}, &v4, gen);
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[1].endpoint, C);
  EXPECT_EQ(local[1].direct, gen);
  EXPECT_FALSE(local[1].isProxy());
}

TEST(TunnelPlanTest, SocketErrorKinds) {
  struct Case {
    Error err;
    const char* want;
  };
  const std::vector<Case> cases = {
      {errors::Errorf("%w: %w", ErrClosedConnection, ErrDeadlineExceeded), "closed"},
      {errDNSTransportReset, "closed"},
      {ErrDeadlineExceeded, "timeout"},
      {socketerr::ErrIODeadline, "timeout"},
      {Errno(ETIMEDOUT), "timeout"},
      {Windows(10060), "timeout"},
      {errors::Errorf("write: %w", Errno(ECONNREFUSED)), "refused"},
      {Windows(10061), "refused"},
      {Windows(1225), "refused"},
      {Errno(ENETUNREACH), "unreachable"},
      {Errno(EHOSTUNREACH), "unreachable"},
      {Errno(EADDRNOTAVAIL), "unreachable"},
      {Errno(ENOTCONN), "unreachable"},
      {Windows(10051), "unreachable"},
      {Windows(10065), "unreachable"},
      {Windows(10049), "unreachable"},
      {Windows(10057), "unreachable"},
      {Windows(1231), "unreachable"},
      {Windows(1232), "unreachable"},
      {Errno(ECONNRESET), "reset"},
      {Errno(EPIPE), "reset"},
      {Windows(10054), "reset"},
      {Windows(10053), "reset"},
      {Windows(10052), "reset"},
      {Errno(EACCES), "denied"},
      {Errno(EPERM), "denied"},
      {Windows(10013), "denied"},
      {Errno(ENOBUFS), "socket"},
      {Error::New("odd"), "socket"},
      {Error(), "socket"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsRouterSocketErrorKind(c.err), c.want) << c.err.Message();
  }
  // The race reason of an error: only an invalid transport that was not reset.
  EXPECT_EQ(
      dnsRouterUDPErrorRaceReason(errors::Errorf("%w: write failed", errInvalidDNSUDPTransport)),
      "udp_error");
  EXPECT_EQ(dnsRouterUDPErrorRaceReason(
                errors::Errorf("%w: draining transport_id=1", errDNSTransportReset)),
            "");
  EXPECT_EQ(dnsRouterUDPErrorRaceReason(ErrClosedConnection), "");
}

TEST(TunnelPlanTest, TheFirstAttemptMarksThePrimaryFailedOnlyOnStrongEvidence) {
  FakeClock clock;
  auto [live, cancelLive] = Context::WithCancel(Context::Background());
  auto [timedOut, c1] = Context::WithTimeoutCause(Context::Background(), Duration::zero(), clock,
                                                  errDNSUDPAttemptTimedOut);
  clock.Advance(std::chrono::milliseconds(1));
  auto [queryEnded, c2] = Context::WithTimeoutCause(Context::Background(), Duration::zero(), clock,
                                                    errDNSUDPQueryTimedOut);
  clock.Advance(std::chrono::milliseconds(1));
  const Endpoint A = At("10.0.0.1", 53);
  struct Case {
    const char* where;
    Context ctx;
    bool full;
    std::string reason;
    std::vector<Endpoint> written;
    Error socketErr;
    bool want;
  };
  const std::vector<Case> cases = {
      {"own deadline with the full budget", timedOut, true, "udp_timeout", {A}, {}, true},
      {"own deadline with a shortened budget", timedOut, false, "udp_timeout", {A}, {}, false},
      {"the query's budget ended", queryEnded, true, "udp_timeout", {A}, {}, false},
      {"refused before any write", live, true, "udp_error", {}, Errno(ECONNREFUSED), true},
      {"unreachable before any write", live, true, "udp_error", {}, Errno(ENETUNREACH), true},
      {"reset before any write", live, true, "udp_error", {}, Errno(ECONNRESET), false},
      {"refused after a write", live, true, "", {A}, Errno(ECONNREFUSED), false},
      {"no socket error", live, true, "", {}, {}, false},
  };
  for (const Case& c : cases) {
    dnsRouterTunnelFailover f{.primary = A};
    f.observeFirstAttempt(c.ctx, c.full, true, c.reason, c.written, c.socketErr);
    EXPECT_EQ(f.primaryFailed, c.want) << c.where;
  }
  cancelLive();
}

// ---- the tunnel datagram connection ----

TEST_F(RouterFixture, TheTunnelDatagramConnection) {
  const Endpoint A = At("10.0.0.1", 53);
  auto session = std::make_shared<FakeDNSSession>();
  dnsDatagramConn conn(session, A, kTunnelDNS);
  // Another target's datagram is dropped, a receive time-out waited through.
  session->Deliver({.AddrType = 1, .Host = "10.0.0.54", .Port = 53}, std::vector<uint8_t>{9});
  session->FailRecv(socketerr::ErrIODeadline);
  session->Deliver(kTunnelDNS, std::vector<uint8_t>{1, 2, 3});
  std::vector<uint8_t> buf(8);
  auto r = io.Run(conn.ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first, 3u);
  EXPECT_EQ(r->second.String(), "10.0.0.1:53");
  // A payload larger than the buffer.
  session->Deliver(kTunnelDNS, std::vector<uint8_t>(9, 7));
  auto big = io.Run(conn.ReadFrom(buf));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "short buffer");
  // Another address.
  auto w = io.Run(conn.WriteTo(std::vector<uint8_t>{1, 2}, SocketAddr::UDP(At("10.0.0.2", 53))));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "authenticated DNS UDP session unavailable");
  EXPECT_TRUE(errors::Is(w.error(), errInvalidDNSUDPTransport));
  EXPECT_TRUE(errors::Is(w.error(), ErrClosedConnection));
  EXPECT_TRUE(
      io.Run(conn.WriteTo(std::vector<uint8_t>{1, 2}, SocketAddr::UDP(At("::ffff:10.0.0.1", 53)))));
  EXPECT_EQ(conn.LocalAddr().String(), "0.0.0.0:0");
  // Close twice: the same result; then writes fail with the closed-connection error.
  Status c1 = conn.Close(), c2 = conn.Close();
  EXPECT_EQ(c1.has_value(), c2.has_value());
  EXPECT_TRUE(session->closed());
  auto late = io.Run(conn.WriteTo(std::vector<uint8_t>{1, 2}, SocketAddr::UDP(A)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrClosedConnection);
  auto read = io.Run(conn.ReadFrom(buf));
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), errInvalidDNSUDPTransport));
}

// ---- native retention ----

class NativeFixture : public RouterFixture {
 protected:
  NativeFixture() {
    Make({.dialer = dialer,
          .proxyDatagrams = datagrams,
          .tunnelTarget = kTunnelDNS,
          .fakeIP = store,
          .clock = clock});
    datagrams->SetFallback(
        [this](Context, const testing::CandidateDial& call)
            -> boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> {
          auto s = std::make_shared<FakeDNSSession>(
              [this, i = call.index](FakeDNSSession& s, const protocol::TargetAddr& t,
                                     std::span<const uint8_t> payload) {
                if (answering[i]) s.Deliver(t, AnswerTo(payload));
              });
          co_return s;
        });
    EXPECT_TRUE(router->UpdateTunnelUpstream(eps, nullptr, selector));
  }
  std::shared_ptr<dnsUDPTransport> Open(const Context& ctx, int i) {
    auto t =
        io.Run(router->pool().transportForTarget(ctx, eps[i], datagrams, i, router->tunnel().generation));
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : nullptr;
  }
  std::vector<Endpoint> Pooled() {
    std::vector<Endpoint> out;
    for (int i = 0; i < 3; i++) {
      for (const auto& t : router->poolCounts().pooled) {
        if (t->endpoint() == eps[i]) out.push_back(eps[i]);
      }
    }
    return out;
  }

  const std::vector<Endpoint> eps{At("10.0.0.1", 53), At("10.0.0.2", 53), At("10.0.0.3", 53)};
  std::shared_ptr<FakeUDPSelector> selector = std::make_shared<FakeUDPSelector>(0, 5, 3);
  std::array<std::atomic<bool>, 3> answering{};
};

TEST_F(NativeFixture, ReleasingAScopeKeepsOnlyThePreferredAndPinnedNativeTransports) {
  auto [ctx, release] = router->nativeUseContext(Context::Background());
  auto t0 = Open(ctx, 0);
  auto t2 = Open(ctx, 2);
  Open(ctx, 2);  // counted once per scope
  EXPECT_EQ(t2->nativeUsers, 1);
  // A second holder keeps both until it lets go too.
  auto second = holdDNSNativeUse(ctx);
  release();
  release();  // a holder's release works once
  EXPECT_EQ(Pooled(), (std::vector<Endpoint>{eps[0], eps[2]}));
  // A direct transport is never pinned and never retired.
  auto direct = Direct(At("192.0.2.1", 53));
  ASSERT_TRUE(direct);
  pinDNSNativeTransport(ctx, *direct);
  EXPECT_EQ((*direct)->nativeUsers, 0);
  second();
  EXPECT_EQ(Pooled(), (std::vector<Endpoint>{eps[0]}));
  EXPECT_TRUE(t2->isClosed());  // nothing in flight: drained at once
  EXPECT_FALSE(t0->isClosed());
  EXPECT_FALSE((*direct)->isClosed());
  EXPECT_EQ(router->poolCounts().transports, 2u);
  holdDNSNativeUse(Context::Background())();  // without a scope: nothing
}

TEST_F(NativeFixture, AnOlderPreferenceNeverOverridesANewerOne) {
  auto t0 = Open(Context::Background(), 0);
  auto t2 = Open(Context::Background(), 2);
  router->releaseNativeTransports({});  // revision 5 prefers 0
  EXPECT_EQ(Pooled(), (std::vector<Endpoint>{eps[0]}));
  auto t2b = Open(Context::Background(), 2);
  selector->Set(2, 4);  // computed under an older revision, finishing later
  router->releaseNativeTransports({});
  EXPECT_EQ(Pooled(), (std::vector<Endpoint>{eps[0]}));
  EXPECT_TRUE(t2b->isClosed());
  selector->Set(2, 6);
  router->releaseNativeTransports({});
  EXPECT_EQ(Pooled(), (std::vector<Endpoint>{}));  // 0's transport was not pinned either
  EXPECT_TRUE(t0->isClosed());
}

TEST_F(NativeFixture, ACreationOthersWaitForIsNotRetired) {
  datagrams->DelayCalls(&clock, std::chrono::seconds(1));
  auto [scope, release] = router->nativeUseContext(Context::Background());
  const uint64_t gen = router->tunnel().generation;
  // The creator releases another scope as soon as its transport is pooled, before the waiter
  // that joined its creation has resumed.
  auto create = [&]() -> boost::asio::awaitable<bool> {
    auto t = co_await router->pool().transportForTarget(Context::Background(), eps[2], datagrams, 2, gen);
    release();
    co_return t && !(*t)->isClosed() && router->poolCounts().transports == 1;
  };
  auto creator = io.Start(create());
  ASSERT_TRUE(datagrams->WaitForCalls(1));
  auto waiter =
      io.Start(router->pool().transportForTarget(Context::Background(), eps[2], datagrams, 2, gen));
  io.Run([]() -> boost::asio::awaitable<void> { co_return; }());  // the waiter has joined
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(creator.get());
  auto w = waiter.get();
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->isClosed());
  EXPECT_EQ(datagrams->Calls().size(), 1u);
  router->releaseNativeTransports({});  // nobody waits any more
  EXPECT_TRUE((*w)->isClosed());
}

// ---- native attempts ----

TEST_F(NativeFixture, NativeAttemptsTakeTheFirstSuccessAndMergeInTargetOrder) {
  answering[1] = true;
  dnsRouterUDPPlan plan = router->tunnel().plan(nullptr);
  ASSERT_EQ(Candidates(plan.retry), (std::vector<int>{0, 1, 2}));
  const auto query = Query(0x4242, "native.test");
  dnsRouterBaselines baselines;
  auto a = io.Run(
      router->exchangeTargetsAttempt(Context::Background(), query, plan.retry, {}, &baselines));
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(a.result.endpoint, eps[1]);
  EXPECT_EQ(IDOf(a.result.packet), 0x4242);
  EXPECT_EQ(a.outcome.written, eps);  // every target wrote, in target order
  EXPECT_FALSE(a.outcome.retryable);
  EXPECT_EQ(baselines.counts.size(), 3u);
  for (const auto& t : router->poolCounts().pooled) EXPECT_EQ(t->inflightCount(), 0);
  // Without baselines the attempts run all the same.
  auto b =
      io.Run(router->exchangeTargetsAttempt(Context::Background(), query, plan.retry, {}, nullptr));
  EXPECT_FALSE(b.err);
}

TEST_F(NativeFixture, NativeAttemptsThatAllFail) {
  // Candidate 0 is silent until the attempt's deadline; candidate 1 cannot be opened.
  const Error cause1 = Error::New("candidate 1 down");
  datagrams->SetFallback([cause1](Context, const testing::CandidateDial& call)
                             -> boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> {
    if (call.index == 1) co_return Fail(cause1);
    co_return std::make_shared<FakeDNSSession>();
  });
  struct Case {
    std::vector<int> order;
    const char* wantReason;  // the later target's
    bool wantTimeoutError;   // the earlier target's error
  };
  for (const Case& c :
       std::vector<Case>{{{0, 1}, "udp_error", true}, {{1, 0}, "udp_timeout", false}}) {
    dnsRouterUDPPlan plan = router->tunnel().plan(nullptr);
    std::vector<dnsRouterTarget> targets;
    for (int i : c.order) targets.push_back(plan.retry[i]);
    auto [base, cancelBase] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
    auto [actx, cancel] = dnsRouterUDPAttemptContext(base, 2, clock);
    const size_t calls = datagrams->Calls().size();
    const auto query = Query(7, "down.test");  // outlives the attempt
    auto f = io.Start(router->exchangeTargetsAttempt(actx, query, targets, {}, nullptr));
    // Both opens were asked for; each attempt runs on to its wait without suspending, so once
    // the loop has run a later task both have written or failed.
    ASSERT_TRUE(datagrams->WaitForCalls(calls + 2));
    io.Run([]() -> boost::asio::awaitable<void> { co_return; }());
    clock.Advance(std::chrono::seconds(1));
    auto a = f.get();
    cancel();
    cancelBase();
    ASSERT_TRUE(a.err);
    EXPECT_TRUE(a.outcome.retryable);
    EXPECT_EQ(a.outcome.raceReason, c.wantReason);
    EXPECT_EQ(a.outcome.written, (std::vector<Endpoint>{eps[0]}));
    EXPECT_EQ(errors::Is(a.err, ErrDeadlineExceeded), c.wantTimeoutError) << a.err.Message();
    EXPECT_EQ(errors::Is(a.err, cause1), !c.wantTimeoutError) << a.err.Message();
  }
}

// ---- the target exchange ----

class ExchangeFixture : public RouterFixture {
 protected:
  // A legacy tunnel of three resolvers over direct sockets; the selector prefers index 1.
  void Tunnel(
      std::function<void(FakePacketConn&, const Endpoint& to, std::span<const uint8_t>)> answer) {
    dialer = std::make_shared<FakePacketDialer>(clock);
    dialer->responder = [answer](FakePacketConn& c, std::span<const uint8_t> bytes,
                                 const SocketAddr& to) {
      auto plain = KeyedComposer(0x5a).DecodeDNSResponse(bytes);
      if (plain) answer(c, to.udp, *plain);
    };
    Make();
    ASSERT_TRUE(router->UpdateTunnelUpstream(eps, composer, selector));
  }
  static void Reply(FakePacketConn& c, const Endpoint& from, std::span<const uint8_t> message) {
    c.Inject(*KeyedComposer(0x5a).EncodeDNSQuery(message), SocketAddr::UDP(from));
  }
  int WritesTo(const Endpoint& ep) {
    int n = 0;
    for (const auto& c : dialer->conns()) {
      for (const auto& w : c->writes()) n += w.to.udp == ep;
    }
    return n;
  }
  dnsRouterUDPPlan Plan() { return router->tunnel().plan(nullptr); }

  const std::vector<Endpoint> eps{At("10.0.0.1", 53), At("10.0.0.2", 53), At("10.0.0.3", 53)};
  std::shared_ptr<KeyedComposer> composer = std::make_shared<KeyedComposer>(0x5a);
  std::shared_ptr<FakeUDPSelector> selector = std::make_shared<FakeUDPSelector>(1, 7, 3);
};

TEST_F(ExchangeFixture, ASilentPrimaryFailsOverOnlyOnStrongEvidence) {
  struct Case {
    const char* where;
    bool primaryTalks;    // the primary answers someone else (an ID nobody holds) meanwhile
    bool primaryAnswers;  // the primary answers the retry itself
    bool wantSwitch;
  };
  for (const Case& c : std::vector<Case>{
           {"silent primary, retry answered by endpoint 2", false, false, true},
           {"the primary received meanwhile", true, false, false},
           {"the primary answers the retry", false, true, false},
       }) {
    LogCapture logs;
    selector = std::make_shared<FakeUDPSelector>(1, 7, 3);
    std::atomic<int> primaryWrites{0};
    Tunnel([&, c](FakePacketConn& conn, const Endpoint& to, std::span<const uint8_t> q) {
      if (to == eps[1]) {
        const int n = ++primaryWrites;
        if (c.primaryTalks) Reply(conn, to, Message(IDOf(q) ^ 0x0101, true, "else.test"));
        if (c.primaryAnswers && n == 2) Reply(conn, to, AnswerTo(q));
      } else if (to == eps[2] && !c.primaryAnswers) {
        Reply(conn, to, AnswerTo(q));
      }
    });
    const auto query = Query(0x1234, "fail.test");
    const MonoTime start = clock.Monotonic();
    auto f = io.Start(router->exchangeTargets(Context::Background(), query, {}, Plan()));
    // The first attempt's deadline is half the budget.
    ASSERT_TRUE(clock.WaitForTimersAt(start + std::chrono::milliseconds(2500), 1)) << c.where;
    while (primaryWrites.load() == 0) std::this_thread::yield();
    EXPECT_EQ(WritesTo(eps[2]), 0) << c.where;
    clock.Advance(std::chrono::milliseconds(2500));
    auto r = f.get();
    ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
    EXPECT_EQ(IDOf(*r), 0x1234) << c.where;
    EXPECT_TRUE(logs.Has("split dns upstream retry attempt=2 targets=3 error=")) << c.where;
    EXPECT_TRUE(logs.Has("split dns upstream prepare endpoint=tunnel#2 encrypted=true")) << c.where;
    EXPECT_FALSE(logs.Has("10.0.0.")) << c.where;  // tunnel resolvers only by label
    if (c.wantSwitch) {
      EXPECT_EQ(selector->confirms(), (std::vector<std::pair<int, uint64_t>>{{2, 7}})) << c.where;
      EXPECT_TRUE(logs.Has("split dns tunnel upstream confirmed endpoint=tunnel#3")) << c.where;
    } else {
      EXPECT_TRUE(selector->confirms().empty()) << c.where;
    }
    io.Run(router->Close());
    router.reset();
  }
}

TEST_F(ExchangeFixture, TheQueryContextsOwnEndDoesNotRetry) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Tunnel([&, cancel = cancel](FakePacketConn&, const Endpoint&, std::span<const uint8_t>) {
    cancel();
  });
  auto r = io.Run(router->exchangeTargets(ctx, Query(1, "gone.test"), {}, Plan()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled);
  EXPECT_EQ(WritesTo(eps[1]), 1);
  EXPECT_EQ(WritesTo(eps[2]) + WritesTo(eps[0]), 0);
}

TEST_F(ExchangeFixture, EveryWriteFailingIsAUDPErrorAndInvalidatesThoseTransports) {
  Tunnel([](FakePacketConn&, const Endpoint&, std::span<const uint8_t>) {});
  dialer->writeFailure = Errno(ECONNREFUSED);
  auto [actx, cancel] = Context::WithCancel(Context::Background());
  auto a =
      io.Run(router->exchangeTargetsAttempt(actx, Query(3, "x.test"), Plan().retry, {}, nullptr));
  cancel();
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "invalid DNS UDP transport state: all DNS UDP upstream writes failed");
  EXPECT_TRUE(a.outcome.retryable);
  EXPECT_EQ(a.outcome.raceReason, "udp_error");
  EXPECT_EQ(dnsRouterSocketErrorKind(a.outcome.socketErr), "refused");
  EXPECT_EQ(router->poolCounts().transports, 0u);
  for (const auto& c : dialer->conns()) EXPECT_TRUE(c->closed());
  // The failover reads that as a dead primary.
  dnsRouterTunnelFailover f;
  f.observeFirstAttempt(actx, true, a.outcome.retryable, "", a.outcome.written,
                        a.outcome.socketErr);
  EXPECT_TRUE(f.primaryFailed);
}

TEST_F(ExchangeFixture, ATruncatedReplyPassesThroughAsItCame) {
  Tunnel([](FakePacketConn& conn, const Endpoint& to, std::span<const uint8_t> q) {
    auto reply = AnswerTo(q);
    reply[2] |= 0x02;
    Reply(conn, to, reply);
  });
  auto r = io.Run(router->exchangeTargets(Context::Background(), Query(9, "big.test"), {}, Plan()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE((*r)[2] & 0x02, 0);
  EXPECT_EQ(IDOf(*r), 9);
  EXPECT_EQ(router->tcp().truncatedPassthroughTotal.load(), 1u);
}

TEST_F(ExchangeFixture, AnUnavailableMarkWithoutATCPRouteRunsThePlainPath) {
  Tunnel([](FakePacketConn& conn, const Endpoint& to, std::span<const uint8_t> q) {
    Reply(conn, to, AnswerTo(q));
  });
  router->udpMarks().markUDPUnavailable(eps[1]);
  ASSERT_TRUE(router->udpMarks().udpUnavailableTarget(eps[1]));
  auto r =
      io.Run(router->exchangeTargets(Context::Background(), Query(4, "mark.test"), {}, Plan()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(WritesTo(eps[1]), 1);
  EXPECT_EQ(router->tcp().tcpRaceTotal.load(), 0u);
}

TEST_F(ExchangeFixture, EmptyPlansAndARaceDecidedAttempt) {
  LogCapture logs;
  Tunnel([](FakePacketConn&, const Endpoint&, std::span<const uint8_t>) {});
  auto none = io.Run(router->exchangeTargets(Context::Background(), Query(1, "x.test"), {}, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dns router has no upstream targets");

  // The TCP side won: a UDP answer before the attempt's deadline still comes back to the race,
  // and none arriving ends the attempt with the race-decided error.
  for (bool answer : {true, false}) {
    auto [dctx, cancelDeadline] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(2), clock);
    auto [actx, decide] = Context::WithCancelCause(dctx);
    dnsRouterUDPPlan plan = Plan();
    const auto query = Query(0x77, "race.test");
    auto f = io.Start(router->exchangeTargetsAttempt(actx, query, plan.first, {}, nullptr));
    while (WritesTo(eps[1]) < (answer ? 1 : 2)) std::this_thread::yield();
    const size_t timers = clock.PendingTimers();
    decide(errDNSRaceDecided);
    ASSERT_TRUE(clock.WaitForTimers(timers + 1));  // waiting until the deadline
    if (answer) {
      auto conn = dialer->conns().back();
      auto sent = *composer->DecodeDNSResponse(conn->writes().back().bytes);
      Reply(*conn, eps[1], AnswerTo(sent));
    } else {
      clock.Advance(std::chrono::seconds(2));
    }
    auto a = f.get();
    cancelDeadline();
    if (answer) {
      ASSERT_FALSE(a.err) << a.err.Message();
      EXPECT_EQ(IDOf(a.result.packet), 0x77);
      EXPECT_TRUE(logs.Has("split dns upstream reply after tcp won original_id=119 bytes="));
    } else {
      EXPECT_EQ(a.err, errDNSRaceDecided);
      EXPECT_EQ(a.outcome.written, (std::vector<Endpoint>{eps[1]}));
    }
  }
}

TEST_F(NativeFixture, ATargetPlannedBeforeASwitchIsReplannedAndSentToTheNewTargets) {
  answering[0] = answering[1] = answering[2] = true;
  dnsRouterUDPPlan old = router->tunnel().plan(nullptr);
  const std::vector<Endpoint> next{At("10.0.1.1", 53)};
  ASSERT_TRUE(router->updateTunnelUpstream(
      next, nullptr, nullptr, [] {}, datagrams));
  auto r = io.Run(router->exchangeTargets(Context::Background(), Query(5, "switch.test"), {}, old));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(IDOf(*r), 5);
  ASSERT_EQ(router->poolCounts().pooled.size(), 1u);
  EXPECT_EQ(router->poolCounts().pooled[0]->endpoint(), next[0]);
  EXPECT_EQ(datagrams->Calls().size(), 1u);  // nothing opened for the old targets
}

}  // namespace
}  // namespace velto::dnsrouter
