// The router record, its configuration updates and its transport pool, on in-memory sockets and
// the fake clock.
#include "router_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "base/field_copy.h"
#include "base/json.h"
#include "state/diagnostics.h"

namespace velto::dnsrouter {
namespace {

using testing::KeyedComposer;

// ---- construction and configuration ----

TEST_F(RouterFixture, ConstructionChecksAndTheQueryBudget) {
  struct Case {
    Duration configured;
    Duration want;
  };
  for (const Case& c : std::vector<Case>{{Duration::zero(), std::chrono::seconds(5)},
                                         {std::chrono::seconds(-1), std::chrono::seconds(5)},
                                         {std::chrono::seconds(2), std::chrono::seconds(2)}}) {
    auto r = NewDNSRouter({.dialer = dialer, .queryTimeout = c.configured, .clock = clock});
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->DNSQueryTimeout(), c.want);
    io.Run((*r)->Close());
  }
  auto none = NewDNSRouter({.clock = clock});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "dns router requires direct packet dialer");
  auto badTarget = NewDNSRouter({.dialer = dialer,
                                 .proxyDatagrams = datagrams,
                                 .tunnelTarget = {.AddrType = 1, .Host = "10.0.0.1", .Port = 0},
                                 .clock = clock});
  ASSERT_FALSE(badTarget);
  EXPECT_EQ(badTarget.error().Message(),
            "dns router proxy stream requires tunnel DNS target: invalid target port 0");
}

TEST_F(RouterFixture, TunnelUpstreamSlotsLabelsAndRefusals) {
  Make({.dialer = dialer,
        .proxyDatagrams = datagrams,
        .tunnelTarget = {.AddrType = 1, .Host = "10.0.0.53", .Port = 53},
        .fakeIP = store,
        .clock = clock});
  auto selector = std::shared_ptr<TunnelUDPSelector>();
  const Endpoint A = At("10.0.0.1", 53), B = At("10.0.0.2", 53);
  ASSERT_TRUE(router->UpdateTunnelUpstream({A, A, At("10.0.0.9", 0), B}, nullptr, selector));
  auto up = router->tunnel();
  EXPECT_EQ(up.endpoints, (std::vector<Endpoint>{A, {}, {}, B}));
  EXPECT_TRUE(up.valid());
  auto labels = router->tunnelLabels();
  EXPECT_EQ(labels->size(), 2u);
  EXPECT_EQ(labels->at(A), 0);
  EXPECT_EQ(labels->at(B), 3);
  EXPECT_EQ(dnsRouterEndpointText(B, labels.get()), "tunnel#4");
  EXPECT_EQ(dnsRouterEndpointText(At("192.0.2.1", 53), labels.get()), "192.0.2.1:53");

  // Both backends, or neither, with endpoints: refused, nothing changes.
  struct Refusal {
    std::shared_ptr<EncryptedDNSComposer> composer;
    std::shared_ptr<CandidateDialer> datagrams;
  };
  auto composer = std::make_shared<PlainComposer>();
  const uint64_t epoch = router->poolCounts().nativePreferenceEpoch;
  for (const Refusal& r : std::vector<Refusal>{{composer, datagrams}, {nullptr, nullptr}}) {
    Status st = router->updateTunnelUpstream({B}, r.composer, nullptr, nullptr, r.datagrams);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "DNS tunnel upstream requires exactly one legacy composer or authenticated "
              "datagram backend");
  }
  EXPECT_EQ(router->tunnel().endpoints, up.endpoints);
  EXPECT_EQ(router->poolCounts().nativePreferenceEpoch, epoch);

  // An empty list clears every backend; positions of endpoints that left stay labelled.
  ASSERT_TRUE(router->UpdateTunnelUpstream({}, nullptr, selector));
  up = router->tunnel();
  EXPECT_TRUE(up.endpoints.empty());
  EXPECT_FALSE(up.composer || up.selector || up.native);
  EXPECT_FALSE(router->configSnapshot().tunnelAvailable());
  EXPECT_EQ(dnsRouterEndpointText(B, router->tunnelLabels().get()), "tunnel#4");
}

TEST_F(RouterFixture, UpstreamUpdatesDrainOnlyTheDatagramTransportsTheyRetire) {
  Make({.dialer = dialer,
        .proxyDatagrams = datagrams,
        .tunnelTarget = {.AddrType = 1, .Host = "10.0.0.53", .Port = 53},
        .local = {At("192.0.2.53", 53)},
        .fakeIP = store,
        .clock = clock});
  const Endpoint A = At("10.0.0.1", 53), B = At("10.0.0.2", 53);
  std::vector<std::shared_ptr<FakeDNSSession>> sessions;
  datagrams->SetFallback([&](Context, const testing::CandidateDial&)
                             -> boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> {
    auto s = std::make_shared<FakeDNSSession>();
    sessions.push_back(s);
    co_return s;
  });
  ASSERT_TRUE(router->UpdateTunnelUpstream({A, B}, nullptr, nullptr));
  auto a = Native(A, 0);
  auto b = Native(B, 1);
  auto direct = Direct(At("192.0.2.53", 53));
  ASSERT_TRUE(a && b && direct);
  router->udpMarks().markUDPUnavailable(A);
  const uint64_t gen = store.ResolutionGeneration();

  // The same endpoints: transports and marks stay, fake-IP resolutions are invalidated once.
  ASSERT_TRUE(router->UpdateTunnelUpstream({A, B}, nullptr, nullptr));
  EXPECT_EQ(store.ResolutionGeneration(), gen + 1);
  EXPECT_EQ(router->poolCounts().transports, 3u);
  EXPECT_TRUE(router->udpMarks().udpUnavailableTarget(A));

  // B leaves: only its datagram transport drains (nothing in flight: at once).
  ASSERT_TRUE(router->UpdateTunnelUpstream({A}, nullptr, nullptr));
  EXPECT_TRUE((*b)->isClosed());
  EXPECT_FALSE((*a)->isClosed());
  EXPECT_FALSE((*direct)->isClosed());
  EXPECT_EQ(router->poolCounts().transports, 2u);

  // A native target of an endpoint no longer there: reset, without opening.
  const size_t opens = datagrams->Calls().size();
  auto stale = io.Run(router->pool().transportForTarget(Context::Background(), B, datagrams, 1,
                                                 router->tunnel().generation));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), errDNSTransportReset);
  EXPECT_EQ(datagrams->Calls().size(), opens);

  // A switch with the same endpoints drains every datagram transport (the pending creation it
  // fails is the next test's) and runs its step once; the direct socket stays.
  int steps = 0;
  const uint64_t oldGen = router->tunnel().generation;
  ASSERT_TRUE(router->updateTunnelUpstream(
      {A}, nullptr, nullptr, [&] { steps++; }, datagrams));
  EXPECT_EQ(steps, 1);
  EXPECT_NE(router->tunnel().generation, oldGen);
  EXPECT_TRUE((*a)->isClosed());
  EXPECT_FALSE((*direct)->isClosed());
  EXPECT_FALSE(router->udpMarks().udpUnavailableTarget(At("10.0.0.2", 53)));
  auto old = io.Run(router->pool().transportForTarget(Context::Background(), A, datagrams, 0, oldGen));
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(), errDNSTransportReset);

  // A switch on a closed router fails without running its step.
  io.Run(router->Close());
  Status st = router->updateTunnelUpstream(
      {A}, nullptr, nullptr, [&] { steps++; }, datagrams);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrClosedConnection);
  EXPECT_EQ(steps, 1);
}

TEST_F(RouterFixture, ASwitchFailsAPendingCreationWithTheTransportReset) {
  Make({.dialer = dialer,
        .proxyDatagrams = datagrams,
        .tunnelTarget = {.AddrType = 1, .Host = "10.0.0.53", .Port = 53},
        .fakeIP = store,
        .clock = clock});
  const Endpoint A = At("10.0.0.1", 53);
  // The open waits until its query gives up.
  datagrams->SetFallback([](Context ctx, const testing::CandidateDial&)
                             -> boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> {
    co_await WaitDone(ctx);
    co_return Fail(Cause(ctx));
  });
  ASSERT_TRUE(router->UpdateTunnelUpstream({A}, nullptr, nullptr));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto pending =
      io.Start(router->pool().transportForTarget(ctx, A, datagrams, 0, router->tunnel().generation));
  ASSERT_TRUE(datagrams->WaitForCalls(1));
  EXPECT_EQ(router->poolCounts().creates, 1u);
  ASSERT_TRUE(router->updateTunnelUpstream(
      {A}, nullptr, nullptr, [] {}, datagrams));
  EXPECT_EQ(router->poolCounts().creates, 0u);
  cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errDNSTransportReset);  // the pool's completion came first
  EXPECT_EQ(router->poolCounts().transports, 0u);
}

TEST_F(RouterFixture, PolicyAndLocalResolverUpdates) {
  const Endpoint L1 = At("192.0.2.1", 53), L2 = At("192.0.2.2", 53), L3 = At("192.0.2.3", 53);
  Make({.dialer = dialer,
        .local = {L1, L2, L3},
        .policy = {.Policy = "dual-auto", .LocalDNSAvailable = true},
        .fakeIP = store,
        .clock = clock});
  auto rules = std::make_shared<split::Classifier>();
  router->UpdatePolicyAndLocalDNS(rules, "dual-auto", true, {L1, L2, L3});
  router->udpMarks().markUDPUnavailable(L1);
  router->udpMarks().markUDPUnavailable(L3);
  uint64_t gen = store.ResolutionGeneration();
  const uint64_t rev = router->poolCounts().udpAvailabilityRevision;

  // The same rules (another classifier holding them), policy and resolvers: nothing changes.
  router->UpdatePolicyAndLocalDNS(std::make_shared<split::Classifier>(), "dual-auto", true,
                                  {L1, L2, L3});
  EXPECT_EQ(store.ResolutionGeneration(), gen);
  EXPECT_EQ(router->poolCounts().udpAvailabilityRevision, rev);
  // Another policy: resolutions are invalidated, marks stay.
  router->UpdatePolicyAndLocalDNS(rules, "tunnel-only", true, {L1, L2, L3});
  EXPECT_EQ(store.ResolutionGeneration(), ++gen);
  EXPECT_TRUE(router->udpMarks().udpUnavailableTarget(L3));
  // Other resolvers in another order: the stale mark goes, the configured one stays.
  router->UpdatePolicyAndLocalDNS(rules, "tunnel-only", true, {L2, L1});
  EXPECT_EQ(store.ResolutionGeneration(), ++gen);
  EXPECT_TRUE(router->udpMarks().udpUnavailableTarget(L1));
  EXPECT_FALSE(router->udpMarks().udpUnavailableTarget(L3));
  EXPECT_EQ(router->poolCounts().udpAvailabilityRevision, rev + 1);
  EXPECT_EQ(router->configSnapshot().localEndpoints(), (std::vector<Endpoint>{L2, L1}));

  // No resolvers: the snapshot reports local DNS unavailable whatever the policy said.
  router->UpdatePolicyAndLocalDNS(rules, "dual-auto", true, {});
  auto snap = router->configSnapshot();
  EXPECT_FALSE(snap.policy.LocalDNSAvailable);
  EXPECT_EQ(snap.policy.Policy, "dual-auto");
  EXPECT_EQ(snap.directSupport, dialer.get());
  EXPECT_EQ(snap.fakeIPGeneration, store.ResolutionGeneration());

  EXPECT_EQ(
      json::Marshal(fieldcopy::As<state::DNSRouterRuntimeDiagnostics>(RuntimeDiagnostics(nullptr))),
      "{}");
}

// ---- transports ----

TEST_F(RouterFixture, RepliesAreMatchedByEndpointIDCodecAndQuestion) {
  LogCapture logs;
  Make();
  const Endpoint R1 = At("192.0.2.1", 53), R2 = At("192.0.2.2", 53), R3 = At("192.0.2.3", 53);
  auto t = Direct(R1);
  ASSERT_TRUE(t);
  auto conn = dialer->conns().at(0);

  // Two codecs to one endpoint: each decodes until one yields a registered ID.
  auto k1 = std::make_shared<KeyedComposer>(0x11), k2 = std::make_shared<KeyedComposer>(0x22);
  auto q1 = Send(*t, {R1}, Query(101, "one.test"), k1);
  auto q2 = Send(*t, {R1}, Query(102, "two.test"), k2);
  auto w = conn->writes();
  ASSERT_EQ(w.size(), 2u);
  auto plain2 = *k2->DecodeDNSResponse(w[1].bytes);
  conn->Inject(*k2->EncodeDNSQuery(AnswerTo(plain2)), SocketAddr::UDP(R1));
  auto r2 = Wait(q2);
  ASSERT_FALSE(r2.err) << r2.err.Message();
  EXPECT_EQ(IDOf(r2.packet), 102);  // the client's own ID back
  EXPECT_EQ(r2.endpoint, R1);
  EXPECT_EQ((*t)->inflightCount(), 1);

  // A reply with another question first is dropped and the real one then delivered; an ID no
  // query holds is an id_miss; both count as receives from the endpoint.
  auto plain1 = *k1->DecodeDNSResponse(conn->writes()[0].bytes);
  const uint64_t before = (*t)->receiveSequence(R1);
  auto forged = Message(IDOf(plain1), true, "elsewhere.test");
  conn->Inject(*k1->EncodeDNSQuery(forged), SocketAddr::UDP(R1));
  conn->Inject(*k1->EncodeDNSQuery(Message(IDOf(plain1) ^ 0x8000, true, "one.test")),
               SocketAddr::UDP(R1));
  conn->Inject(*k1->EncodeDNSQuery(AnswerTo(plain1)), SocketAddr::UDP(R1));
  auto r1 = Wait(q1);
  ASSERT_FALSE(r1.err);
  EXPECT_EQ(IDOf(r1.packet), 101);
  auto q = dnsmsg::dnsFirstQuestion(r1.packet);
  EXPECT_EQ(q->name, "one.test");
  EXPECT_EQ((*t)->receiveSequence(R1), before + 3);
  EXPECT_TRUE(logs.Has("reason=question_mismatch"));
  EXPECT_TRUE(logs.Has("reason=id_miss"));

  // Sent to three endpoints: completed once, and the other registrations are gone, so a later
  // reply from another endpoint is an id_miss.
  auto q3 = Send(*t, {R1, R2, R3}, Query(103, "three.test"));
  EXPECT_EQ((*t)->inflightCount(), 3);
  auto ws = conn->writes();
  conn->Inject(AnswerTo(ws[ws.size() - 2].bytes), SocketAddr::UDP(R2));
  auto r3 = Wait(q3);
  ASSERT_FALSE(r3.err);
  EXPECT_EQ(r3.endpoint, R2);
  EXPECT_EQ((*t)->inflightCount(), 0);
  EXPECT_EQ(q3->resultc.Peek()->endpoint, R2);

  // A bare error reply without a question ends the query; one with records but no question
  // does not.
  auto q4 = Send(*t, {R1}, Query(104, "four.test"));
  const auto w4 = conn->writes().back().bytes;
  conn->Inject(Message(IDOf(w4), true, "", dnsmsg::RCode::kRefused, false), SocketAddr::UDP(R1));
  auto r4 = Wait(q4);
  ASSERT_FALSE(r4.err);
  EXPECT_EQ(IDOf(r4.packet), 104);
}

TEST_F(RouterFixture, ShortAndEmptyDatagrams) {
  Make();
  const Endpoint R1 = At("192.0.2.1", 53);
  auto t = Direct(R1);
  ASSERT_TRUE(t);
  auto conn = dialer->conns().at(0);
  auto q = Send(*t, {R1}, Query(7, "short.test"));
  conn->Inject({0x01}, SocketAddr::UDP(R1));
  conn->Inject({}, SocketAddr::UDP(R1));  // empty from a real source: a short packet too
  const auto w = conn->writes().back().bytes;
  conn->Inject(AnswerTo(w), SocketAddr::UDP(R1));
  auto r = Wait(q);
  ASSERT_FALSE(r.err);
  EXPECT_EQ((*t)->shortPacketDrops(), 2u);
  EXPECT_FALSE((*t)->isClosed());

  // Empty from the unspecified address and port 0, either family: the transport is invalid.
  for (std::string_view any : {"0.0.0.0", "::"}) {
    auto t2 = Direct(R1, 1 + (any == "::"));
    ASSERT_TRUE(t2);
    auto c2 = dialer->conns().back();
    auto q2 = Send(*t2, {R1}, Query(8, "empty.test"));
    c2->Inject({}, SocketAddr::UDP(At(any, 0)));
    auto r2 = Wait(q2);
    EXPECT_TRUE(errors::Is(r2.err, errInvalidDNSUDPTransport)) << r2.err.Message();
    EXPECT_TRUE((*t2)->isClosed());
  }
}

TEST_F(RouterFixture, DrainingAndClosing) {
  Make();
  const Endpoint R1 = At("192.0.2.1", 53);
  // Nothing in flight: closed at once.
  auto idle = Direct(R1, 0);
  ASSERT_TRUE(idle);
  (*idle)->drain(std::chrono::seconds(5));
  EXPECT_TRUE((*idle)->isClosed());

  // With queries: at the last answer, or at the drain limit.
  for (bool answer : {true, false}) {
    auto t = Direct(R1, answer ? 1 : 2);
    ASSERT_TRUE(t);
    auto conn = dialer->conns().back();
    auto q = Send(*t, {R1}, Query(9, "drain.test"));
    (*t)->drain(std::chrono::seconds(5));
    EXPECT_FALSE((*t)->isClosed());
    // A draining transport takes no new registration.
    auto late = std::make_shared<dnsRouterQuery>();
    Status reg = (*t)->register_(R1, 77, late, nullptr);
    ASSERT_FALSE(reg);
    EXPECT_TRUE(errors::Is(reg.error(), errDNSTransportReset));
    if (answer) {
      conn->Inject(AnswerTo(conn->writes().back().bytes), SocketAddr::UDP(R1));
      EXPECT_FALSE(Wait(q).err);
    } else {
      ASSERT_GE(clock.PendingTimers(), 1u);  // the drain limit, armed by drain itself
      clock.Advance(std::chrono::seconds(5));
      auto r = Wait(q);
      EXPECT_TRUE(errors::Is(r.err, errDNSTransportReset));
      EXPECT_NE(r.err.Message().find("drain timeout"), std::string::npos);
    }
    // The read loop delivers first and closes after; closing twice reports false.
    auto [now, qs] = (*t)->closeWithErrorAndQueries(Error());
    (void)now;
    EXPECT_TRUE((*t)->isClosed());
    EXPECT_FALSE((*t)->closeWithErrorAndQueries(Error()).first);
  }
  // A registration after a close returns the close error.
  auto t = Direct(R1, 3);
  ASSERT_TRUE(t);
  const Error why = Error::New("why");
  EXPECT_TRUE((*t)->closeWithErrorAndQueries(why).first);
  EXPECT_EQ((*t)->register_(R1, 5, std::make_shared<dnsRouterQuery>(), nullptr).error(), why);
}

// ---- pool ----

TEST_F(RouterFixture, ConcurrentFirstQueriesOpenOneSocketPerSlot) {
  Make();
  const Endpoint R1 = At("192.0.2.1", 53);
  std::vector<std::future<Result<std::shared_ptr<dnsUDPTransport>>>> all;
  for (int i = 0; i < 1000; i++) {
    all.push_back(io.Start(router->pool().transportForTarget(Context::Background(), R1, nullptr, 0, 0)));
  }
  std::set<dnsUDPTransport*> got;
  for (auto& f : all) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().Message();
    got.insert(r->get());
  }
  EXPECT_EQ(dialer->calls().size(), got.size());
  EXPECT_LE(got.size(), size_t(kDirectSlots));
  EXPECT_GE(got.size(), 8u);  // 1,000 random draws over 16 slots
  for (const auto& c : dialer->calls()) EXPECT_EQ(c, "udp4 :0");
}

TEST_F(RouterFixture, ARotationOrACloseDuringAnOpen) {
  Make();
  const Endpoint R1 = At("192.0.2.1", 53);
  dialer->delay = std::chrono::seconds(1);
  const size_t timers = clock.PendingTimers();
  auto opening = io.Start(router->pool().transportForTarget(Context::Background(), R1, nullptr, 0, 0, 0));
  ASSERT_TRUE(clock.WaitForTimers(timers + 2));  // the open's deadline, the dialer's delay
  router->RotateTransports();
  clock.Advance(std::chrono::seconds(1));
  auto r = opening.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errDNSTransportReset);
  ASSERT_EQ(dialer->conns().size(), 1u);
  EXPECT_TRUE(dialer->conns()[0]->closed());
  EXPECT_EQ(router->poolCounts().transports, 0u);

  ASSERT_EQ(clock.PendingTimers(), timers);
  auto closing = io.Start(router->pool().transportForTarget(Context::Background(), R1, nullptr, 0, 0, 0));
  ASSERT_TRUE(clock.WaitForTimers(timers + 2));  // the open's deadline, the dialer's delay
  auto closed = io.Start(router->Close());
  closed.get();
  clock.Advance(std::chrono::seconds(1));
  r = closing.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrClosedConnection);
  EXPECT_EQ(router->pool().allocateUpstreamID().error(), ErrClosedConnection);
  io.Run(router->Close());  // twice
  EXPECT_EQ(router->poolCounts().transports, 0u);
}

TEST_F(RouterFixture, SilentResolversLoseTheirTransport) {
  LogCapture logs;
  Make();
  const Endpoint Silent = At("192.0.2.1", 53), Talks = At("192.0.2.2", 53);
  auto t = Direct(Silent, 0);
  auto u = Direct(Talks, 1);
  ASSERT_TRUE(t && u);
  auto q = Send(*t, {Silent}, Query(1, "silent.test"));
  auto other = Send(*t, {Silent}, Query(2, "other.test"));
  auto kept = Send(*u, {Talks}, Query(3, "kept.test"));
  dnsRouterBaselineCounts base;
  base[{t->get(), Silent}] = 0;
  base[{u->get(), Talks}] = 0;
  // The other resolver answers someone else meanwhile (an id_miss still counts).
  auto cu = dialer->conns()[1];
  cu->Inject(Message(999, true, "else.test"), SocketAddr::UDP(Talks));
  while ((*u)->receiveSequence(Talks) == 0) std::this_thread::yield();
  router->pool().invalidateUnresponsiveTransports(q.get(), base, errDNSUDPAttemptTimedOut);
  router->pool().invalidateUnresponsiveTransports(kept.get(), base, errDNSUDPAttemptTimedOut);
  auto r = Wait(other);
  EXPECT_TRUE(errors::Is(r.err, errInvalidDNSUDPTransport));
  EXPECT_NE(r.err.Message().find("no response before query timeout"), std::string::npos);
  EXPECT_FALSE((*u)->isClosed());
  auto fresh = Direct(Silent, 0);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), t->get());
  // Invalidating a transport already out of the pool: the stale line, false.
  router->RotateTransports();
  EXPECT_FALSE(router->pool().invalidateTransport(u->get(), errInvalidDNSUDPTransport));
  EXPECT_TRUE(logs.Has("split dns stale transport closed transport_id="));
  EXPECT_TRUE(logs.Has("action=rebuild"));
}

TEST_F(RouterFixture, ResetCountsAndAnIdleReset) {
  Make();
  EXPECT_EQ(router->resetTransports(errDNSTransportReset), std::make_pair(0, 0));
  const Endpoint R1 = At("192.0.2.1", 53);
  auto t = Direct(R1, 0);
  ASSERT_TRUE(t);
  auto a = Send(*t, {R1}, Query(1, "a.test"));
  auto b = Send(*t, {R1, At("192.0.2.2", 53)}, Query(2, "b.test"));
  EXPECT_EQ(router->resetTransports(errDNSTransportReset), std::make_pair(1, 2));
  EXPECT_EQ(Wait(a).err, errDNSTransportReset);
}

TEST_F(RouterFixture, UpstreamIDsAreRandomNonZeroAndNeverInFlightTwice) {
  Make();
  std::vector<uint16_t> ids;
  int followers = 0;
  for (int i = 0; i < 10000; i++) {
    auto id = router->pool().allocateUpstreamID();
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0);
    if (!ids.empty() && *id == uint16_t(ids.back() + 1)) followers++;
    ids.push_back(*id);
  }
  EXPECT_LT(followers, 100);

  // A source that repeats itself: the ID in flight is skipped, not replaced.
  const Endpoint R1 = At("192.0.2.1", 53);
  auto t = Direct(R1, 0);
  ASSERT_TRUE(t);
  std::vector<uint16_t> script{7, 7, 7, 0, 9};
  size_t next = 0;
  router->pool().setIDSource([&] { return script[std::min(next++, script.size() - 1)]; });
  auto q1 = std::make_shared<dnsRouterQuery>(), q2 = std::make_shared<dnsRouterQuery>();
  EXPECT_EQ(*router->pool().registerUpstream(*t, R1, q1, nullptr), 7);
  EXPECT_EQ(*router->pool().registerUpstream(*t, R1, q2, nullptr), 9);
  EXPECT_EQ((*t)->inflightCount(), 2);
  // The same ID to another endpoint is free.
  next = 0;
  EXPECT_EQ(*router->pool().registerUpstream(*t, At("192.0.2.2", 53), q2, nullptr), 7);
}

}  // namespace
}  // namespace velto::dnsrouter

namespace velto::dnsrouter {
namespace {

TEST_F(RouterFixture, DirectQueryGenerations) {
  Make();
  auto gen = router->directQueries();
  ASSERT_TRUE(gen);
  auto held = dnsDirectGeneration::begin(gen, Context::Background());
  ASSERT_TRUE(held);
  std::atomic<bool> finished{false};
  // The query finishes only once its context has been cancelled by the retirement.
  auto query = io.Start([](Context ctx, std::function<void()> finish,
                           std::atomic<bool>& done) -> boost::asio::awaitable<void> {
    co_await WaitDone(ctx);
    done = true;
    finish();
  }(held->ctx, held->finish, finished));
  io.Run(router->CloseDirectQueries());
  EXPECT_TRUE(finished.load());
  query.get();
  auto retired = dnsDirectGeneration::begin(gen, Context::Background());
  ASSERT_FALSE(retired);
  EXPECT_EQ(retired.error().Message(), "context canceled");
  auto next = router->directQueries();
  ASSERT_TRUE(next);
  EXPECT_NE(next, gen);
  auto fresh = dnsDirectGeneration::begin(next, Context::Background());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->ctx.Done());
  fresh->finish();
  // No generation: the caller's context as it is; an ended caller's context: its error.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(dnsDirectGeneration::begin(nullptr, ended).error(), ErrCanceled);
  io.Run(router->Close());
  EXPECT_FALSE(router->directQueries());
}

// A local query waiting on its resolver belongs to the generation it started in: retiring that
// generation ends the query; the next query runs in the new generation and is answered.
TEST_F(RouterFixture, ALocalQueryInFlightEndsWithItsGeneration) {
  const Endpoint R = At("192.0.2.53", 53);
  std::atomic<bool> answer{false};
  dialer->responder = [&answer](FakePacketConn& c, std::span<const uint8_t> bytes,
                                const SocketAddr& to) {
    if (answer.load()) c.Inject(AnswerTo(bytes), to);
  };
  LogCapture logs;
  Make({.dialer = dialer, .local = {R}, .fakeIP = store, .clock = clock});
  auto first = io.Start(router->Exchange(Context::Background(), {}, Query(0x1234, "x.test")));
  ASSERT_TRUE(logs.WaitFor("split dns upstream send"));
  io.Run(router->CloseDirectQueries());
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrCanceled);
  answer = true;
  auto second = io.Start(router->Exchange(Context::Background(), {}, Query(0x4321, "y.test")));
  auto reply = second.get();
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(IDOf(*reply), 0x4321);
}

}  // namespace
}  // namespace velto::dnsrouter
