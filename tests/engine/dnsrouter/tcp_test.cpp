// DNS over TCP through the router: client queries into ExchangeTCP, the local resolvers asked
// over TCP, and the direct and tunnel exchanges, against resolvers on loopback TCP.
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "engine/dnsrouter/dns_tcp_frame.h"
#include "resolution_fixture.h"
#include "support/dns_frontend.h"
#include "support/dns_servers.h"
#include "support/loopback_direct_dialer.h"
#include "support/wait.h"
#include "tcp_resolver.h"

namespace velto::dnsrouter {
namespace {

using testing::LoopbackDirectDialer;

inline std::vector<uint8_t> Wire(std::span<const uint8_t> m) { return TCPResolver::Frame(m); }

class TCPFixture : public ResolutionFixture {
 protected:
  // A router whose local resolvers are the given loopback TCP resolvers, with the loopback
  // direct dialer (none when withDirect is false) and the given tunnel stream dialer.
  void StartTCP(std::vector<Endpoint> local, bool withDirect = true,
                std::shared_ptr<StreamDialer> proxy = nullptr) {
    classifier = BuildClassifier(
        {.def = split::RouteAction::Direct, .tunnel = {"tun.test"}, .direct = {"dir.test"}}, clock);
    DNSRouterConfig cfg{.dialer = dialer,
                        .directStream = withDirect ? direct : nullptr,
                        .proxyStream = proxy,
                        .tunnelTarget = {1, "10.9.9.9", 53},
                        .local = std::move(local),
                        .classifier = classifier,
                        .policy = {"dual-auto", true},
                        .fakeIP = store,
                        .clock = clock};
    Make(std::move(cfg));
  }
  Result<std::vector<uint8_t>> AskTCP(std::vector<uint8_t> q) {
    return io.Run(router->ExchangeTCP(Context::Background(), {}, std::move(q)));
  }
  std::future<Result<std::vector<uint8_t>>> StartAskTCP(std::vector<uint8_t> q) {
    return io.Start(router->ExchangeTCP(Context::Background(), {}, std::move(q)));
  }
  static Endpoint Loop(const TCPResolver& r) { return At("127.0.0.1", r.port()); }

  std::shared_ptr<LoopbackDirectDialer> direct = std::make_shared<LoopbackDirectDialer>();
};

TCPResolver::Answer Answering() {
  return [](std::span<const uint8_t> q) {
    return Wire(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.7"}}));
  };
}

TEST_F(TCPFixture, QueryLengthIsCheckedAndCountedBeforeAnything) {
  TCPResolver r;
  r.answer = Answering();
  StartTCP({Loop(r)});
  struct Case {
    size_t len;
    bool lengthError;
  };
  for (Case c : {Case{11, true}, Case{12, false}, Case{65536, true}}) {
    SCOPED_TRACE(c.len);
    // A bare header of 12 bytes; otherwise a query cut or padded to the length.
    std::vector<uint8_t> q =
        c.len == 12 ? Message(7, false, "x", dnsmsg::RCode::kSuccess, false) : Q("dir.test");
    q.resize(c.len);
    const uint64_t total = router->tcpQueryTotal, failed = router->tcpQueryFailedTotal;
    auto res = AskTCP(q);
    EXPECT_EQ(router->tcpQueryTotal, total + 1);
    const std::string want = "DNS TCP framing error: invalid query length " + std::to_string(c.len);
    if (c.lengthError) {
      ASSERT_FALSE(res);
      EXPECT_TRUE(errors::Is(res.error(), errDNSTCPFraming));
      EXPECT_EQ(res.error().Message(), want);
      EXPECT_EQ(router->tcpQueryFailedTotal, failed + 1);
    } else {
      EXPECT_TRUE(res || res.error().Message() != want);
    }
  }
  io.Run(router->Close());
  const uint64_t failed = router->tcpQueryFailedTotal;
  auto closed = AskTCP(Q("dir.test"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), errDNSRouterClosed);
  EXPECT_EQ(router->tcpQueryFailedTotal, failed);
}

TEST_F(TCPFixture, DirectRuledNameIsAnsweredByALocalResolverOverTCP) {
  TCPResolver r;
  r.answer = Answering();
  StartTCP({Loop(r)});
  LogCapture logs;
  auto res = AskTCP(Q("dir.test"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(AnswerTexts(*res), std::vector<std::string>{"dir.test 203.0.113.7 300"});
  EXPECT_EQ(direct->Calls(), std::vector<std::string>{"tcp4 " + Loop(r).String()});
  EXPECT_TRUE(logs.Has("split dns done protocol=tcp qname=dir.test"));
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
}

TEST_F(TCPFixture, TargetsAreDialledWithTheirFamily) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6);
    TCPResolver r(v6);
    r.answer = Answering();
    Endpoint ep = v6 ? At("::1", r.port()) : Loop(r);
    direct = std::make_shared<LoopbackDirectDialer>();
    StartTCP({ep});
    auto res = AskTCP(Q("dir.test"));
    EXPECT_TRUE(res) << res.error().Message();
    EXPECT_EQ(direct->Calls(), std::vector<std::string>{(v6 ? "tcp6 [::1]:" : "tcp4 127.0.0.1:") +
                                                        std::to_string(r.port())});
    io.Run(router->Close());
    router.reset();
  }
}

// Replies a resolver gives that the exchange must refuse, each with its error.
TEST_F(TCPFixture, MalformedRepliesFailTheQuery) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::span<const uint8_t>)> bytes;
    std::string want;
  };
  auto reply = [](std::span<const uint8_t> q) {
    return R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.7"}});
  };
  std::vector<Case> cases{
      {"prefix below 12",
       [](auto) {
         return std::vector<uint8_t>{0x00, 0x0b};
       },
       "invalid message length 11"},
      {"eleven-byte reply", [](auto) { return Wire(std::vector<uint8_t>(11)); },
       "invalid message length 11"},
      {"ends after the prefix",
       [](auto) {
         return std::vector<uint8_t>{0x00, 0x40};
       },
       "read direct DNS TCP response: unexpected EOF"},
      {"another ID",
       [&](auto q) {
         auto m = reply(q);
         m[1] ^= 1;
         return Wire(m);
       },
       "response ID mismatch"},
      {"QR clear",
       [&](auto q) {
         auto m = reply(q);
         m[2] &= 0x7f;
         return Wire(m);
       },
       "response is not a reply"},
      {"another question",
       [](auto q) { return Wire(R(Q("other.test", dnsmsg::Type::kA, {.id = IDOf(q)}), {})); },
       "response question mismatch"},
      {"closes at once", [](auto) { return std::vector<uint8_t>{}; },
       "read direct DNS TCP response: EOF"},
  };
  TCPResolver r;
  StartTCP({Loop(r)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.answer = [&](std::span<const uint8_t> q) { return std::optional(c.bytes(q)); };
    LogCapture logs;
    const uint64_t failed = router->tcpQueryFailedTotal;
    auto res = AskTCP(Q("dir.test"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    EXPECT_EQ(router->tcpQueryFailedTotal, failed + 1);
  }
  r.answer = [](auto) { return std::optional(std::vector<uint8_t>{0x00, 0x0b}); };
  LogCapture logs;
  auto res = AskTCP(Q("dir.test"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errDNSTCPFraming));
  EXPECT_TRUE(logs.Has("kind=framing"));
}

TEST_F(TCPFixture, LocalResolversAreAskedAtOnceAndTheFirstFailureIsKept) {
  TCPResolver a, b;
  a.answer = Answering();
  b.answer = Answering();
  StartTCP({Loop(a), Loop(b)});
  // The first resolver's dial fails at once; the second answers.
  direct->FailNext(Error::New("connection refused"));
  auto res = AskTCP(Q("dir.test"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(AnswerTexts(*res), std::vector<std::string>{"dir.test 203.0.113.7 300"});

  // Both fail: the first to fail is the one reported.
  direct->FailNext(Error::New("connection refused"));
  b.answer = [](std::span<const uint8_t> q) {
    auto m = R(q, {});
    m[2] &= 0x7f;
    return std::optional(Wire(m));
  };
  res = AskTCP(Q("dir.test"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errDNSTCPConnectFailed)) << res.error().Message();
  EXPECT_EQ(res.error().Message(), "DNS TCP connect failed: dial direct: connection refused");
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
}

TEST_F(TCPFixture, WithoutDirectStreamDialerLocalTCPIsUnavailable) {
  TCPResolver r;
  StartTCP({Loop(r)}, /*withDirect=*/false);
  auto res = AskTCP(Q("dir.test"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errDNSTCPUnavailable));
  EXPECT_EQ(res.error().Message(),
            "DNS TCP exchange unavailable: direct stream dialer not configured");
}

TEST_F(TCPFixture, LegAbortedBetweenTwoStartsFailsWithItsCause) {
  TCPResolver a, b;
  a.answer = TCPResolver::Silent;
  b.answer = TCPResolver::Silent;
  StartTCP({Loop(a), Loop(b)});
  auto leg = router->tcp().startTCPLeg(Context::Background());
  ASSERT_TRUE(leg);
  const Error cause = Error::New("aborted for the test");
  // The first exchange's dial runs before the second target is started; aborting there leaves
  // the second hold refused.
  direct->SetOnDial([&] { leg->abort(cause); });
  auto snap = router->configSnapshot();
  auto res = io.Run(router->tcp().exchangeLocalTCP(
      Context::Background(), leg, router->localQueryTargets(snap, leg.get()), Q("dir.test")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), cause);
  EXPECT_EQ(a.Queries() + b.Queries(), 0);
  leg->release();
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
}

TEST_F(TCPFixture, SilentResolverEndsWithTheQueryTimeoutAndItsConnectionClosed) {
  TCPResolver r;
  r.answer = TCPResolver::Silent;
  StartTCP({Loop(r)});
  LogCapture logs;
  auto f = StartAskTCP(Q("dir.test"));
  ASSERT_TRUE(r.WaitQueries(1));
  clock.Advance(kDefaultQueryTimeout);
  auto res = f.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), ErrDeadlineExceeded) << res.error().Message();
  EXPECT_TRUE(logs.Has("kind=timeout"));
  EXPECT_TRUE(r.WaitPeerClosed(1));
  EXPECT_EQ(router->tcpQueryFailedTotal, 1u);
}

// A reset or a close while the reply is awaited ends the query with its own error, closes the
// connection through the leg, and neither counts as a failed query.
TEST_F(TCPFixture, ResetAndCloseDuringAQuery) {
  TCPResolver r;
  r.answer = TCPResolver::Silent;
  StartTCP({Loop(r)});
  auto f = StartAskTCP(Q("dir.test"));
  ASSERT_TRUE(r.WaitQueries(1));
  router->ResetSessions();
  auto res = f.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), errDNSTransportReset) << res.error().Message();
  EXPECT_TRUE(r.WaitPeerClosed(1));

  f = StartAskTCP(Q("dir.test"));
  ASSERT_TRUE(r.WaitQueries(2));
  io.Run(router->Close());
  res = f.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), errDNSRouterClosed) << res.error().Message();
  EXPECT_TRUE(r.WaitPeerClosed(2));
  EXPECT_EQ(router->tcpQueryFailedTotal, 0u);
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
}

TEST_F(TCPFixture, AnInterruptedLegRefusesTheReplyItGot) {
  StartTCP({});
  auto leg = router->tcp().startTCPLeg(Context::Background());
  ASSERT_TRUE(leg);
  auto q = Q("dir.test");
  auto snap = router->configSnapshot();
  auto plan = PlanOf(q);
  EXPECT_TRUE(router->finalizeQueryReply(R(q, {}), plan, snap, leg.get()));
  leg->abort(errDNSTransportReset);
  auto res = router->finalizeQueryReply(R(q, {}), plan, snap, leg.get());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), errDNSTransportReset);
  leg->release();
}

TEST_F(TCPFixture, TunnelRuledNameGoesOverATunnelStreamWithoutUDPUpstream) {
  TCPResolver r;
  r.answer = [](std::span<const uint8_t> q) {
    return std::optional(Wire(R(q, {{"tun.test", dnsmsg::Type::kA, "198.51.100.9"}})));
  };
  auto streams = std::make_shared<testing::FakeStreamDialer>();
  auto session = std::make_shared<RelaySession>(r.port(), true);
  streams->Push(std::shared_ptr<stream::Session>(session));
  StartTCP({}, true, streams);
  auto res = AskTCP(Q("tun.test"));
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(streams->Calls().size(), 1u);
  EXPECT_EQ(streams->Calls()[0].target, (protocol::TargetAddr{1, "10.9.9.9", 53}));
  EXPECT_EQ(r.Queries(), 1);
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

// A session that never reads its exchange: the request is never handed over.
class StuckSession final : public stream::Session {
 public:
  boost::asio::awaitable<Status> Run(Context, std::shared_ptr<stream::Conn> conn) override {
    {
      std::lock_guard l(mu_);
      conn_ = conn;
    }
    // Ends when the exchange connection is closed.
    co_await WaitDone(static_cast<stream::ExchangeConn&>(*conn).Done());
    co_return Status{};
  }
  Status Close() override {
    closes++;
    return Status{};
  }
  stream::BindAddress BindAddr() const override { return {}; }
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  std::shared_ptr<stream::Conn> conn_;
};

TEST_F(TCPFixture, TunnelReplyFollowedByExtraBytesIsAFramingFailure) {
  TCPResolver r;
  r.answer = [](std::span<const uint8_t> q) {
    auto out = Wire(R(q, {{"tun.test", dnsmsg::Type::kA, "198.51.100.9"}}));
    out.insert(out.end(), {1, 2, 3});
    return std::optional(out);
  };
  auto streams = std::make_shared<testing::FakeStreamDialer>();
  streams->Push(std::shared_ptr<stream::Session>(std::make_shared<RelaySession>(r.port(), false)));
  StartTCP({}, true, streams);
  LogCapture logs;
  auto res = AskTCP(Q("tun.test"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), stream::ErrExchangeResponseHasTrailingData));
  EXPECT_EQ(res.error().Message(), "tunnel DNS TCP exchange: exchange response has trailing data");
  EXPECT_TRUE(logs.Has("kind=framing"));
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

// A race lost after the request went into the tunnel leaves the session to finish until the
// query deadline, closed then only if no reply has come; before the request went, or after a
// reset, the session is closed at once.
TEST_F(TCPFixture, AbandonedTunnelExchange) {
  TCPResolver r;
  r.answer = TCPResolver::Silent;
  auto streams = std::make_shared<testing::FakeStreamDialer>();
  StartTCP({}, true, streams);
  const std::vector<uint8_t> query = Q("tun.test");  // outlives every exchange below
  auto [qctx, qcancel] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(3), clock);
  CancelOnExit endQuery(qcancel);
  // Hands the request to a session relaying to the resolver, then loses the race: the exchange
  // returns at once and leaves the session open, with two workers (the session and the wait for
  // the deadline).
  auto loseAfterHandOver = [&](TCPResolver& resolver, const Context& ctx) {
    auto session = std::make_shared<RelaySession>(resolver.port(), true);
    streams->Push(std::shared_ptr<stream::Session>(session));
    auto leg = router->tcp().startTCPLeg(ctx);
    auto f = io.Start(router->tcp().exchangeProxyTCP(leg, query));
    EXPECT_TRUE(resolver.WaitQueries(1));
    leg->cancel(errDNSRaceDecided);
    auto res = f.get();
    EXPECT_TRUE(!res && res.error() == ErrCanceled);
    leg->release();
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(router->tcp().tcpWorkers(), 2u);
    return session;
  };

  {
    SCOPED_TRACE("sent, race lost");
    auto session = loseAfterHandOver(r, qctx);
    ASSERT_TRUE(clock.WaitForTimers(2));  // the query deadline and the abandoned wait
    clock.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(r.WaitPeerClosed(1));
    EXPECT_GE(session->closes, 1);
  }
  auto [q2, c2] = Context::WithTimeout(Context::Background(), std::chrono::seconds(3), clock);
  CancelOnExit end2(c2);
  {
    SCOPED_TRACE("not sent");
    auto session = std::make_shared<StuckSession>();
    streams->Push(std::shared_ptr<stream::Session>(session));
    auto leg = router->tcp().startTCPLeg(q2);
    auto f = io.Start(router->tcp().exchangeProxyTCP(leg, query));
    ASSERT_TRUE(streams->WaitForCalls(2));
    leg->cancel(errDNSRaceDecided);
    EXPECT_FALSE(f.get());
    EXPECT_EQ(session->closes, 1);
    leg->release();
  }
  {
    SCOPED_TRACE("reset");
    auto session = std::make_shared<RelaySession>(r.port(), true);
    streams->Push(std::shared_ptr<stream::Session>(session));
    auto leg = router->tcp().startTCPLeg(q2);
    auto f = io.Start(router->tcp().exchangeProxyTCP(leg, query));
    ASSERT_TRUE(r.WaitQueries(2));
    router->ResetSessions();
    EXPECT_FALSE(f.get());
    EXPECT_GE(session->closes, 1);
    EXPECT_TRUE(r.WaitPeerClosed(2));
    leg->release();
  }
  {
    SCOPED_TRACE("sent, race lost, the reply completes in time");
    ASSERT_TRUE(testing::Eventually([&] { return router->tcp().tcpWorkers() == 0; }));
    // The resolver holds its answer until the race is lost.
    std::promise<void> go;
    std::shared_future<void> gone = go.get_future().share();
    TCPResolver late;
    late.answer = [gone](std::span<const uint8_t> q) {
      gone.wait_for(std::chrono::seconds(10));  // bounds a broken test only
      return std::optional(Wire(R(q, {{"tun.test", dnsmsg::Type::kA, "198.51.100.9"}})));
    };
    auto [lctx, lcancel] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(3), clock);
    CancelOnExit endLate(lcancel);
    auto session = loseAfterHandOver(late, lctx);
    go.set_value();
    // A worker ends only once the reply has completed; the deadline then passes and both have
    // ended, the session still open.
    EXPECT_TRUE(testing::Eventually([&] { return router->tcp().tcpWorkers() <= 1; }));
    clock.Advance(std::chrono::seconds(3));
    EXPECT_TRUE(testing::Eventually([&] { return router->tcp().tcpWorkers() == 0; }));
    EXPECT_EQ(session->closes, 0);
    EXPECT_TRUE(late.WaitNoConnections());
  }
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
}

// dig over TCP through the front-end, answered by dnsmasq over TCP as the local resolver.
TEST_F(TCPFixture, DigOverTCPIsAnsweredFromDnsmasq) {
  auto dnsmasq = testing::Dnsmasq::Start(
      {.records = {"--host-record=www.dir.test,10.1.2.3", "--host-record=two.dir.test,10.1.2.4"}});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  classifier = BuildClassifier({.def = split::RouteAction::Direct, .direct = {"dir.test"}}, clock);
  Make({.dialer = dialer,
        .directStream = direct,
        .local = {At("127.0.0.1", (*dnsmasq)->port())},
        .classifier = classifier,
        .policy = {"dual-auto", true},
        .clock = clock});
  auto r = router;
  auto fe = testing::DNSFrontEnd::StartWithTCP(
      io.executor(),
      [r](Context ctx, std::vector<uint8_t> q, packet::FlowID flow) {
        return r->Exchange(std::move(ctx), flow, std::move(q));
      },
      [r](Context ctx, std::vector<uint8_t> q, packet::FlowID flow) {
        return r->ExchangeTCP(std::move(ctx), flow, std::move(q));
      });
  const std::string at = "@127.0.0.1", port = std::to_string(fe->port());
  auto one = testing::CommandOutput(
      {"dig", "+tcp", "+tries=1", "+time=5", at, "-p", port, "www.dir.test", "A"});
  ASSERT_TRUE(one) << one.error().Message();
  std::cout << "$ dig +tcp @127.0.0.1 -p " << port << " www.dir.test A\n" << *one << std::endl;
  EXPECT_NE(one->find("www.dir.test.\t\t0\tIN\tA\t10.1.2.3"), std::string::npos);
  auto two = testing::CommandOutput({"dig", "+tcp", "+keepopen", "+tries=1", "+time=5", at, "-p",
                                     port, "www.dir.test", "A", "two.dir.test", "A"});
  ASSERT_TRUE(two) << two.error().Message();
  std::cout << "$ dig +tcp +keepopen ... www.dir.test two.dir.test\n" << *two << std::endl;
  EXPECT_NE(two->find("10.1.2.3"), std::string::npos);
  EXPECT_NE(two->find("10.1.2.4"), std::string::npos);
  EXPECT_EQ(router->tcpQueryTotal, 3u);
  EXPECT_EQ(router->tcpQueryFailedTotal, 0u);
  EXPECT_EQ(direct->Calls().size(), 3u);  // each asked of dnsmasq over TCP
  fe->Stop();
}

}  // namespace
}  // namespace velto::dnsrouter
