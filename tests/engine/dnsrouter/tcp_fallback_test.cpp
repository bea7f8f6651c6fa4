// The TCP fallback of truncated UDP replies and the UDP/TCP race with its UDP-unavailable marks:
// UDP to a local resolver on fake sockets, TCP to a loopback resolver standing at its address.
#include <filesystem>

#include "resolution_fixture.h"
#include "support/loopback_direct_dialer.h"
#include "tcp_resolver.h"

namespace velto::dnsrouter {
namespace {

using testing::LoopbackDirectDialer;

// n A records of the name: about 16 bytes each.
std::vector<RR> Records(int n, const std::string& name = "dir.test") {
  std::vector<RR> out;
  for (int i = 0; i < n; i++) {
    out.push_back({name, dnsmsg::Type::kA, "203.0.113." + std::to_string(i % 250 + 1)});
  }
  return out;
}

std::string QName(std::span<const uint8_t> m) {
  auto p = dnsmsg::Parse(m);
  if (!p || p->questions.empty()) return "";
  return dnsmsg::NormalName(p->questions[0].name.String());
}

class FallbackFixture : public ResolutionFixture {
 protected:
  void StartFallback(bool withDirect = true, bool withStore = false) {
    Start({.def = split::RouteAction::Direct, .tunnel = {"tun.test"}, .direct = {"dir.test"}},
          "dual-auto", true, false);
    if (withDirect) {
      direct->Redirect(localEP.String(), "127.0.0.1:" + std::to_string(tcp.port()));
      // The router is made again with the direct stream dialer.
      io.Run(router->Close());
      DNSRouterConfig cfg{.dialer = dialer,
                          .directStream = direct,
                          .local = {localEP},
                          .classifier = classifier,
                          .policy = {"dual-auto", true},
                          .clock = clock};
      // Without the fake-IP store replies reach the client as the resolvers gave them. Closing
      // the first router detached the store's attachment: a router on it would answer SERVFAIL,
      // as one whose fake-IP state moved on does, so the store is attached again.
      if (withStore) cfg.fakeIP = store = **owner->AttachRuntime(true, false);
      Make(std::move(cfg));
    }
  }
  // Holds back UDP replies: each query the local resolver reads is kept to be answered later.
  void HoldUDP() {
    dialer->responder = [this](FakePacketConn& c, std::span<const uint8_t> q, const SocketAddr&) {
      {
        std::lock_guard l(heldMu);
        held.emplace_back(q.begin(), q.end());
        heldOn.push_back(&c);
      }
      heldCv.notify_all();
    };
  }
  std::future<Result<std::vector<uint8_t>>> StartAsk(std::vector<uint8_t> q) {
    return io.Start(router->Exchange(Context::Background(), {}, std::move(q)));
  }

  TCPResolver tcp;
  std::shared_ptr<LoopbackDirectDialer> direct = std::make_shared<LoopbackDirectDialer>();
  // Until n UDP queries have been held (in real time, bounding a broken test only).
  bool WaitHeld(size_t n) {
    std::unique_lock l(heldMu);
    return heldCv.wait_for(l, std::chrono::seconds(10), [&] { return held.size() >= n; });
  }
  std::mutex heldMu;
  std::condition_variable heldCv;
  std::vector<std::vector<uint8_t>> held;
  std::vector<FakePacketConn*> heldOn;  // the socket each held query came on
};

TEST_F(FallbackFixture, TruncatedReplyIsFetchedOverTCPWhenTheClientCanTakeIt) {
  struct Case {
    uint16_t announced;
    bool tcpReply;
    const char* result;
    bool store = false;
  };
  for (Case c : {Case{1232, false, "result=exceeds_stub_limit"}, Case{4096, true, "result=won"},
                 Case{1232, false, "result=exceeds_stub_limit", true},
                 Case{4096, true, "result=won", true}}) {
    SCOPED_TRACE(::testing::Message() << c.announced << (c.store ? " with the store" : ""));
    StartFallback(true, c.store);
    localAnswer = [](std::span<const uint8_t> q) {
      return std::optional(R(q, {}, {.truncated = true}));
    };
    tcp.answer = [](std::span<const uint8_t> q) {
      return std::optional(TCPResolver::Frame(R(q, Records(85))));
    };
    LogCapture logs;
    auto q = Q("dir.test", dnsmsg::Type::kA, {.udpSize = c.announced});
    auto res = Ask(q);
    ASSERT_TRUE(res) << res.error().Message();
    const bool truncated = ((*res)[2] & 0x02) != 0;
    EXPECT_EQ(truncated, !c.tcpReply);
    EXPECT_EQ((*res)[3] & 0x0F, 0) << "rcode";
    EXPECT_EQ(AnswerTexts(*res).size(), c.tcpReply ? 85u : 0u);
    EXPECT_EQ(router->tcp().tcpTruncatedTotal, 1u);
    EXPECT_EQ(router->tcp().truncatedPassthroughTotal, c.tcpReply ? 0u : 1u);
    EXPECT_EQ(router->tcp().tcpWonTotal, c.tcpReply ? 1u : 0u);
    EXPECT_TRUE(logs.Has(
        std::string("split dns tcp fallback reason=truncated side=local id=4660 ") + c.result));
    EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
    io.Run(router->Close());
    router.reset();
  }
}

TEST_F(FallbackFixture, TruncatedReplyWithoutDirectStreamDialerPassesThrough) {
  StartFallback(/*withDirect=*/false);
  localAnswer = [](std::span<const uint8_t> q) {
    return std::optional(R(q, {}, {.truncated = true}));
  };
  LogCapture logs;
  auto res = Ask(Q("dir.test"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_NE((*res)[2] & 0x02, 0);
  EXPECT_TRUE(
      logs.Has("split dns tcp fallback reason=truncated side=local id=4660 result=unavailable"));
  EXPECT_EQ(router->tcp().truncatedPassthroughTotal, 1u);
  EXPECT_EQ(router->tcp().tcpTruncatedTotal, 0u);
}

TEST_F(FallbackFixture, CancelledFallbackCountsNothing) {
  StartFallback();
  localAnswer = [](std::span<const uint8_t> q) {
    return std::optional(R(q, {}, {.truncated = true}));
  };
  tcp.answer = TCPResolver::Silent;
  LogCapture logs;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto f = io.Start(router->Exchange(ctx, {}, Q("dir.test")));
  ASSERT_TRUE(tcp.WaitQueries(1));
  cancel();
  auto res = f.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_NE((*res)[2] & 0x02, 0);
  EXPECT_TRUE(logs.Has("result=canceled"));
  EXPECT_EQ(router->tcp().tcpFailedTotal, 0u);
  EXPECT_EQ(router->tcp().truncatedPassthroughTotal, 0u);
  EXPECT_TRUE(tcp.WaitPeerClosed(1));
}

// UDP silent, TCP answering: the first attempt times out, the retry races and TCP wins; the
// resolver is marked, and the next query races at once. A UDP reply that still comes to the
// raced attempt clears the mark.
TEST_F(FallbackFixture, TCPWinsAgainstSilentUDPAndMarksTheResolver) {
  StartFallback();
  HoldUDP();
  tcp.answer = [](std::span<const uint8_t> q) {
    return std::optional(TCPResolver::Frame(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.5"}})));
  };
  LogCapture logs;
  auto f = StartAsk(Q("dir.test"));
  ASSERT_TRUE(WaitHeld(1));  // the first attempt waits for its reply, on half the budget
  clock.Advance(kDefaultQueryTimeout / 2);
  auto res = f.get();
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(AnswerTexts(*res), std::vector<std::string>{"dir.test 203.0.113.5 300"});
  EXPECT_TRUE(logs.Has("split dns tcp fallback reason=udp_timeout side=local id=4660 result=won"));
  EXPECT_EQ(logs.Count("split dns udp unavailable side=local action=mark"), 1u);
  EXPECT_EQ(router->tcp().tcpRaceTotal, 1u);
  EXPECT_EQ(router->tcp().tcpWonTotal, 1u);
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 1);

  // The next query races at once.
  res = Ask(Q("dir.test"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_TRUE(logs.Has("reason=udp_unavailable side=local id=4660 result=won"));
  EXPECT_EQ(router->tcp().tcpRaceTotal, 2u);
  // Winning again over the resolver already marked marks nothing more.
  EXPECT_EQ(logs.Count("action=mark"), 1u);

  // A late UDP reply to a raced attempt clears the mark.
  std::vector<uint8_t> last;
  {
    std::lock_guard l(heldMu);
    ASSERT_FALSE(held.empty());
    last = held.back();
  }
  auto conns = dialer->conns();
  ASSERT_FALSE(conns.empty());
  for (auto& c : conns) c->Inject(R(last, {}), SocketAddr::UDP(localEP));
  EXPECT_TRUE(logs.WaitFor("split dns udp unavailable side=local action=clear endpoints=1"));
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 0);
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

TEST_F(FallbackFixture, UDPAnsweringFirstWinsAndClearsMarks) {
  StartFallback();
  localAnswer = [](std::span<const uint8_t> q) {
    return std::optional(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.9"}}));
  };
  tcp.answer = TCPResolver::Silent;
  router->udpMarks().markUDPUnavailable(localEP);
  LogCapture logs;
  auto res = Ask(Q("dir.test"));
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(AnswerTexts(*res), std::vector<std::string>{"dir.test 203.0.113.9 300"});
  EXPECT_TRUE(logs.WaitFor("reason=udp_unavailable side=local id=4660 result=lost"));
  EXPECT_TRUE(logs.Has("action=clear endpoints=1"));
  EXPECT_FALSE(logs.Has("action=mark"));
  EXPECT_EQ(router->tcp().tcpWonTotal, 0u);
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 0);
  EXPECT_TRUE(tcp.WaitPeerClosed(1));
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

// A truncated UDP reply in a race never wins: the TCP reply does, or, when TCP fails, the
// truncated reply reaches the client.
TEST_F(FallbackFixture, TruncatedUDPInARace) {
  for (bool tcpAnswers : {true, false}) {
    SCOPED_TRACE(tcpAnswers);
    StartFallback();
    localAnswer = [](std::span<const uint8_t> q) {
      return std::optional(R(q, {}, {.truncated = true}));
    };
    tcp.answer = [tcpAnswers](std::span<const uint8_t> q) {
      if (!tcpAnswers) return std::optional(std::vector<uint8_t>{});
      return std::optional(
          TCPResolver::Frame(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.4"}})));
    };
    router->udpMarks().markUDPUnavailable(localEP);
    LogCapture logs;
    auto res = Ask(Q("dir.test"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(((*res)[2] & 0x02) != 0, !tcpAnswers);
    EXPECT_EQ(router->tcp().truncatedPassthroughTotal, tcpAnswers ? 0u : 1u);
    EXPECT_FALSE(logs.Has("action=mark"));
    if (!tcpAnswers) {
      EXPECT_TRUE(logs.Has("result=failed kind=eof"));
    }
    io.Run(router->Close());
    router.reset();
  }
}

// Both legs failing: the client gets the UDP side's error, not the TCP leg's.
TEST_F(FallbackFixture, BothLegsFailingGiveTheUDPError) {
  StartFallback();
  dialer->writeFailure = Error::New("udp write refused");
  tcp.answer = [](std::span<const uint8_t>) { return std::optional(std::vector<uint8_t>{}); };
  router->udpMarks().markUDPUnavailable(localEP);
  LogCapture logs;
  auto res = Ask(Q("dir.test"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(errors::Is(res.error(), errInvalidDNSUDPTransport)) << res.error().Message();
  EXPECT_FALSE(errors::Is(res.error(), ErrEOF)) << res.error().Message();
  EXPECT_TRUE(logs.Has("reason=udp_unavailable side=local id=4660 result=failed kind=eof"));
  EXPECT_EQ(router->tcp().tcpFailedTotal, 1u);
  EXPECT_EQ(router->tcp().tcpWonTotal, 0u);
  EXPECT_EQ(router->tcp().truncatedPassthroughTotal, 0u);
  io.Run(router->Close());
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

TEST_F(FallbackFixture, MarkOfAnEndpointRemovedMeanwhileIsDropped) {
  StartFallback();
  auto [none, revision] =
      router->udpMarks().udpUnavailableTarget(router->localQueryTargets(router->configSnapshot()));
  EXPECT_FALSE(none);
  dnsRouterTarget target{.endpoint = localEP};
  router->UpdatePolicyAndLocalDNS(classifier, "dual-auto", true, {At("192.0.2.54", 53)});
  auto [r2, rev2] = router->udpMarks().udpUnavailableTarget({target});
  router->udpMarks().markUDPUnavailable(revision, target);
  EXPECT_FALSE(router->udpMarks().udpUnavailableTarget(localEP));
  // Under the current revision, an endpoint no longer configured is not marked either.
  router->udpMarks().markUDPUnavailable(rev2, target);
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 0);
}

TEST_F(FallbackFixture, TunnelFallbackLinesNameTheStreamKind) {
  for (bool reused : {true, false}) {
    SCOPED_TRACE(reused);
    Start({.def = split::RouteAction::Proxy, .tunnel = {"tun.test"}}, "dual-auto", false, true);
    io.Run(router->Close());
    auto streams = std::make_shared<testing::FakeStreamDialer>();
    streams->Push(
        std::shared_ptr<stream::Session>(std::make_shared<RelaySession>(tcp.port(), reused)));
    Make({.dialer = dialer,
          .proxyStream = streams,
          .tunnelTarget = {1, "10.9.9.9", 53},
          .classifier = classifier,
          .policy = {"dual-auto", false},
          .clock = clock});
    ASSERT_TRUE(
        router->UpdateTunnelUpstream({tunnelEP}, std::make_shared<KeyedComposer>(0x5a), nullptr));
    tunnelAnswer = [](std::span<const uint8_t> q) {
      return std::optional(R(q, {}, {.truncated = true}));
    };
    tcp.answer = [](std::span<const uint8_t> q) {
      return std::optional(
          TCPResolver::Frame(R(q, {{"tun.test", dnsmsg::Type::kA, "198.51.100.3"}})));
    };
    LogCapture logs;
    auto res = Ask(Q("tun.test"));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(AnswerTexts(*res), std::vector<std::string>{"tun.test 198.51.100.3 300"});
    EXPECT_TRUE(logs.Has(std::string("reason=truncated side=tunnel id=4660 result=won bytes=")));
    EXPECT_TRUE(logs.Has(reused ? " stream=reused elapsed_ms=" : " stream=fresh elapsed_ms="));
    io.Run(router->Close());
    EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
    router.reset();
  }
}

size_t OpenFDs() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Many races at once against a resolver whose TCP answer differs from its UDP one (another TTL),
// beside truncation fallbacks of a larger name and client TCP queries: each racing client gets
// exactly one of the two answers, each fallen-back one the whole TCP answer, the TCP ones are
// those counted as won, and once the router is closed no leg, worker or descriptor is left and
// no connection was closed twice.
TEST_F(FallbackFixture, ConcurrentRacesEachReturnOneAnswerAndLeaveNothingBehind) {
  StartFallback();
  HoldUDP();
  // big.dir.test is truncated over UDP; over TCP its 85 records fit the client's 4096 bytes.
  tcp.answer = [](std::span<const uint8_t> q) {
    if (QName(q) == "big.dir.test")
      return std::optional(TCPResolver::Frame(R(q, Records(85, "big.dir.test"))));
    return std::optional(
        TCPResolver::Frame(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.5", 200}})));
  };
  // One TCP query first: the loop's reactor opens its own descriptors with its first socket.
  ASSERT_TRUE(io.Run(router->ExchangeTCP(Context::Background(), {}, Q("dir.test"))));
  ASSERT_TRUE(tcp.WaitNoConnections());
  const size_t fdsBefore = OpenFDs();
  // The fallen-back queries go out over UDP before the resolver is marked, so that they do not
  // race; their truncated replies come among the races.
  constexpr int kFallbacks = 200;
  std::vector<std::future<Result<std::vector<uint8_t>>>> fallbacks;
  for (int i = 0; i < kFallbacks; i++)
    fallbacks.push_back(StartAsk(Q("big.dir.test", dnsmsg::Type::kA, {.udpSize = 4096})));
  ASSERT_TRUE(WaitHeld(kFallbacks));
  router->udpMarks().markUDPUnavailable(localEP);
  constexpr int kQueries = 1000;
  std::vector<std::future<Result<std::vector<uint8_t>>>> futures;
  for (int i = 0; i < kQueries; i++) futures.push_back(StartAsk(Q("dir.test")));
  // The held UDP queries are answered as they come, racing the TCP answers.
  size_t answered = 0;
  while (answered < size_t(kFallbacks + kQueries)) {
    if (!WaitHeld(answered + 1)) break;
    std::vector<std::pair<std::vector<uint8_t>, FakePacketConn*>> batch;
    {
      std::lock_guard l(heldMu);
      for (; answered < held.size(); answered++)
        batch.emplace_back(held[answered], heldOn[answered]);
    }
    for (auto& [q, c] : batch) {
      if (QName(q) == "big.dir.test") {
        c->Inject(R(q, {}, {.truncated = true}), SocketAddr::UDP(localEP));
      } else {
        c->Inject(R(q, {{"dir.test", dnsmsg::Type::kA, "203.0.113.5", 100}}),
                  SocketAddr::UDP(localEP));
      }
    }
  }
  uint64_t tcpAnswers = 0;
  for (auto& f : futures) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().Message();
    auto texts = AnswerTexts(*res);
    ASSERT_EQ(texts.size(), 1u);
    if (texts[0] == "dir.test 203.0.113.5 200") {
      tcpAnswers++;
    } else {
      EXPECT_EQ(texts[0], "dir.test 203.0.113.5 100");
    }
  }
  for (auto& f : fallbacks) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)[2] & 0x02, 0) << "truncated";
    EXPECT_EQ(AnswerTexts(*res).size(), 85u);
  }
  EXPECT_EQ(router->tcp().tcpTruncatedTotal.load(), uint64_t(kFallbacks));
  EXPECT_EQ(router->tcp().truncatedPassthroughTotal.load(), 0u);
  EXPECT_EQ(tcpAnswers + kFallbacks, router->tcp().tcpWonTotal.load());
  EXPECT_GT(router->tcp().tcpRaceTotal.load(), 0u);

  // Client TCP queries on the same router.
  for (int i = 0; i < 50; i++) {
    auto t = io.Run(router->ExchangeTCP(Context::Background(), {}, Q("dir.test")));
    ASSERT_TRUE(t) << t.error().Message();
  }
  io.Run(router->Close());
  EXPECT_EQ(router->RuntimeDiagnostics().TCPInflight, 0);
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
  // Every connection the legs dialled was closed, and none twice.
  const std::vector<int> closes = direct->Closes();
  EXPECT_GE(closes.size(), size_t(kFallbacks + 51));
  size_t wrong = 0;
  int first = 1;
  for (int n : closes) {
    if (n != 1 && wrong++ == 0) first = n;
  }
  EXPECT_EQ(wrong, 0u) << "of " << closes.size() << " connections; the first closed " << first
                       << " times";
  // The resolver closes its side of each connection on its own thread: wait for that.
  ASSERT_TRUE(tcp.WaitNoConnections());
  EXPECT_LE(OpenFDs(), fdsBefore);
}

}  // namespace
}  // namespace velto::dnsrouter
