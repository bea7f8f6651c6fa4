// The UDP flow table and its flows on the fake clock, with fake datagram sessions and fake
// conversations: reuse and replacement by age, the hard cap, one creation per key, the direct
// reset, close by destination, the drop-oldest queue, targets and replies.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>

#include "base/format.h"
#include "dnsmsg/dnsmsg.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/udp_flow.h"
#include "support/bypass_direct_dialer.h"
#include "support/fake_dialers.h"
#include "support/fake_dns_packet.h"
#include "support/fake_veltovpn_parts.h"
#include "support/io_loop.h"
#include "support/log_lines.h"
#include "support/wait.h"

namespace velto::veltovpn {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeDatagramSession;
using testing::FakeUDPConn;

// Dereferences the parse result without a check, so ip must be a valid literal.
packet::AddrPort AP(std::string_view ip, uint16_t port) {
  return {.ip = *netaddr::ParseIP(ip), .port = port};
}
// 17 is the IP protocol number of UDP.
packet::FlowID Flow(packet::AddrPort src, packet::AddrPort dst) {
  return {.Protocol = 17, .Source = src, .Destination = dst};
}

// Stands in for the path that sends a datagram to the client without a conversation. The payload
// is copied because the span belongs to the caller, and the lock is there because the loop injects
// while the test counts.
class RecordingInjector final : public UDPInjector {
 public:
  Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                   std::span<const uint8_t> payload) override {
    std::lock_guard l(mu);
    injected.push_back({src, dst, std::vector<uint8_t>(payload.begin(), payload.end())});
    return {};
  }
  size_t Count() {
    std::lock_guard l(mu);
    return injected.size();
  }
  std::mutex mu;
  std::vector<std::tuple<packet::AddrPort, packet::AddrPort, std::vector<uint8_t>>> injected;
};

// Runs a real Runtime and its real flow table on a test loop, with fakes for the clock, the
// dialers, the DNS router and the injector. A test calls Start first, since rt and table are null
// until then.
class UDPFlowTest : public ::testing::Test {
 protected:
  UDPFlowTest() {
    // Proxy sessions are created here in dial order, so Session(0) is the first one opened and
    // Session(1) the one after it.
    datagrams->SetFallback([this](Context, const testing::DatagramDial&)
                               -> boost::asio::awaitable<testing::FakeDatagramDialer::Outcome> {
      co_return NewSession();
    });
  }
  // The runtime is stopped and waited for before the members go, because its tasks still use the
  // clock and the fakes. rt is null if Start was not called or failed.
  ~UDPFlowTest() override {
    if (rt) {
      rt->Close();
      rt->Wait();
    }
  }
  std::shared_ptr<datagram::Session> NewSession() {
    auto s = std::make_shared<FakeDatagramSession>();
    std::lock_guard l(mu);
    sessions.push_back(s);
    return s;
  }
  std::shared_ptr<FakeDatagramSession> Session(size_t i) {
    std::lock_guard l(mu);
    // at() throws for a session that has not been opened yet, instead of reading past the end.
    return sessions.at(i);
  }
  size_t Sessions() {
    std::lock_guard l(mu);
    return sessions.size();
  }
  // ASSERT_TRUE needs a function that returns void, so the runtime is handed over through rt. A
  // failure leaves Start only, not the test that called it.
  void Start(UDPConfig udp = {}) {
    auto r = NewRuntime({.Dialer = std::make_shared<testing::FakeSessionDialer>(io.executor()),
                         .DatagramDialer = datagrams,
                         .DirectPacketDialer = packets,
                         .DNSRouter = router,
                         .UDPInjector = injector,
                         .UDP = udp,
                         .Logf = logs.Func(),
                         .executor = io.executor(),
                         .clock = &clock,
                         .NewUDPTable = [this](Runtime& r, const UDPConfig& c,
                                               std::shared_ptr<datagram::Dialer> d) {
                           auto t = NewUDPFlowTable(r, c, std::move(d));
                           // Keeps a plain pointer to the table while its ownership passes on with
                           // the returned t. The pointer is usable only as long as that owner
                           // keeps the table, and the cast relies on NewUDPFlowTable building a
                           // udpFlowTable.
                           table = static_cast<udpFlowTable*>(t.get());
                           return t;
                         }});
    ASSERT_TRUE(r) << r.error().Message();
    rt = *r;
  }
  // Blocks until the lookup or creation has finished. The default epoch 0 is the one a new runtime
  // starts with; after a reset of the direct sessions, a direct lookup has to pass
  // rt->DirectEpoch().
  Result<std::shared_ptr<udpFlow>> Get(std::string route, packet::AddrPort src,
                                       packet::AddrPort dst, uint64_t epoch = 0) {
    return io.Run(table->getOrCreateRouteAtEpoch(rt->context(), route, epoch, Flow(src, dst)));
  }
  // Advances the clock and asks for the flow in one step of the loop, before any timer that the
  // advance fired can run.
  Result<std::shared_ptr<udpFlow>> AdvanceThenGet(Duration d, packet::AddrPort src,
                                                  packet::AddrPort dst) {
    // The coroutine uses its captures by reference. That holds because io.Run blocks, so the
    // lambda object and the parameters outlive the coroutine.
    return io.Run([&]() -> boost::asio::awaitable<Result<std::shared_ptr<udpFlow>>> {
      clock.Advance(d);
      co_return co_await table->getOrCreateRouteAtEpoch(rt->context(), "proxy", 0, Flow(src, dst));
    }());
  }
  // Every task queued on the loop so far has run up to its next wait.
  void Settle() {
    io.Run([]() -> boost::asio::awaitable<void> { co_return; }());
  }

  testing::IoLoop io;
  FakeClock clock;
  testing::LogLines logs;
  std::shared_ptr<testing::FakeDatagramDialer> datagrams =
      std::make_shared<testing::FakeDatagramDialer>();
  std::shared_ptr<testing::FakePacketDialer> packets =
      std::make_shared<testing::FakePacketDialer>(clock);
  std::shared_ptr<testing::FakeDNSRouter> router = std::make_shared<testing::FakeDNSRouter>();
  std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
  std::shared_ptr<Runtime> rt;
  udpFlowTable* table = nullptr;
  std::mutex mu;
  std::vector<std::shared_ptr<FakeDatagramSession>> sessions;
};

const packet::AddrPort kClient = AP("198.19.0.1", 40000);
const packet::AddrPort kPeer = AP("192.0.2.1", 7000);

TEST_F(UDPFlowTest, FlowReusedUpToSessionTTLAndReplacedAfter) {
  Start();
  const MonoTime t0 = clock.Monotonic();
  auto first = Get("proxy", kClient, kPeer);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(30), 2)) << "the idle keeper's sweep is armed";
  // At 60 s the idle sweep is due as well and would end the flow, so the lookup has to come first
  // within the same loop step.
  auto same = AdvanceThenGet(seconds(60), kClient, AP("192.0.2.2", 9));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->get(), first->get()) << "last used exactly SessionTTL ago: reused";
  EXPECT_EQ(Sessions(), 1u) << "another destination of the same socket, route and family";
  // One millisecond past the limit. The lookup above counted as a use, so the age runs from t0 +
  // 60 s and reaches 60.001 s here.
  auto replaced = AdvanceThenGet(seconds(60) + milliseconds(1), kClient, kPeer);
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced->get(), first->get());
  EXPECT_EQ(Sessions(), 2u);
  // Replacing a flow must also close its session, or each expired flow would leave one open.
  EXPECT_TRUE(Session(0)->Closed()) << "the old flow's session";
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 1);
}

TEST_F(UDPFlowTest, KeysSeparateRouteAndFamilyAndMappedAddressesAreIPv4) {
  Start();
  // The lookups share one client address and port, so what separates flows here is the route and
  // the address family of the destination, not the destination itself.
  auto v4 = Get("proxy", kClient, kPeer);
  auto mapped = Get("proxy", kClient, AP("::ffff:192.0.2.3", 53));
  auto v6 = Get("proxy", kClient, AP("2001:db8::1", 53));
  auto empty_route = Get("", kClient, AP("192.0.2.4", 1));
  ASSERT_TRUE(v4 && mapped && v6 && empty_route);
  EXPECT_EQ(v4->get(), mapped->get()) << "an IPv4-mapped destination is family 4";
  EXPECT_EQ(v4->get(), empty_route->get()) << "an empty route is the proxy route";
  EXPECT_NE(v4->get(), v6->get());
  auto direct = Get("direct", kClient, kPeer);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_NE(direct->get(), v4->get());
  // The two sessions belong to the IPv4 and the IPv6 proxy flow.
  EXPECT_EQ(Sessions(), 2u) << "the direct flow's socket comes from the packet dialer";
  EXPECT_EQ(packets->calls(), std::vector<std::string>{"udp4 :0"});
  EXPECT_TRUE(Get("direct", kClient, AP("2001:db8::1", 5)));
  EXPECT_EQ(packets->calls().back(), "udp6 :0");
}

TEST_F(UDPFlowTest, HardCapClosesTheLeastRecentlyUsedFlow) {
  // With room for two flows, a is used at 0 s, b at 1 s, a again at 2 s, and c arrives at 3 s. The
  // oldest last use is then b's, although a was created first.
  Start({.SessionHardCap = 2});
  auto a = Get("proxy", AP("198.19.0.1", 1), kPeer);
  clock.Advance(seconds(1));
  auto b = Get("proxy", AP("198.19.0.1", 2), kPeer);
  clock.Advance(seconds(1));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Get("proxy", AP("198.19.0.1", 1), kPeer)->get(), a->get()) << "a used again";
  clock.Advance(seconds(1));
  auto c = Get("proxy", AP("198.19.0.1", 3), kPeer);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*b)->isClosed()) << "b was used least recently";
  EXPECT_FALSE((*a)->isClosed());
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 2);
}

TEST_F(UDPFlowTest, ConcurrentConversationsOfOneKeyOpenOneSession) {
  Start();
  // The dial now takes one second of fake time, which holds the first creation open while the
  // second conversation asks for the same key.
  datagrams->DelayCalls(&clock, seconds(1));
  auto f1 =
      io.Start(table->getOrCreateRouteAtEpoch(rt->context(), "proxy", 0, Flow(kClient, kPeer)));
  // A different destination of the same family gives the same key, so this call has to wait for
  // the first creation.
  auto f2 = io.Start(
      table->getOrCreateRouteAtEpoch(rt->context(), "proxy", 0, Flow(kClient, AP("192.0.2.9", 1))));
  // The timer shows that the creator is inside its dial; Settle then lets the second call reach
  // its wait. Without both steps the pending count could be read too early.
  ASSERT_TRUE(clock.WaitForTimers(1));
  Settle();
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.PendingCreates, 1);
  clock.Advance(seconds(1));
  // Both futures are ready after one advance because the waiter takes the creator's result instead
  // of dialling itself.
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->get(), r2->get());
  EXPECT_EQ(datagrams->Calls().size(), 1u);
}

TEST_F(UDPFlowTest, DirectResetDuringCreationCancelsCreatorAndWaiters) {
  Start();
  auto proxy = Get("proxy", kClient, kPeer);
  ASSERT_TRUE(proxy);
  // Five seconds of fake time in the packet dial leave a window for the reset to fall into.
  packets->delay = seconds(5);
  auto creator =
      io.Start(table->getOrCreateRouteAtEpoch(rt->context(), "direct", 0, Flow(kClient, kPeer)));
  auto waiter = io.Start(table->getOrCreateRouteAtEpoch(rt->context(), "direct", 0,
                                                        Flow(kClient, AP("192.0.2.8", 1))));
  // The recorded call shows that the creator is inside the dial, and Settle brings the waiter to
  // its wait. Only then does the reset meet both of them.
  ASSERT_TRUE(testing::Eventually([&] { return packets->calls().size() == 1; }));
  Settle();
  rt->CloseDirectSessions();
  // The clock has not moved, so the waiter's end comes from the reset and not from the dial
  // finishing.
  auto w = waiter.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrCanceled)) << w.error().Message();
  // The creator may still be inside its dial, so the clock passes the 5 s before its result is
  // taken. The socket then arrives too late and must not become a flow.
  clock.Advance(seconds(5));
  auto c = creator.get();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrCanceled)) << c.error().Message();
  engine::UDPFlowDiagnostics d = rt->RuntimeDiagnostics().UDP;
  EXPECT_EQ(d.ActiveFlows, 1) << "the proxy flow only";
  EXPECT_EQ(d.PendingCreates, 0);
  EXPECT_FALSE((*proxy)->isClosed());
  // The reset moved the direct epoch on. A conversation that still carries epoch 0 was decided
  // before the reset and may not create a flow after it.
  auto old_epoch = Get("direct", kClient, kPeer, 0);
  ASSERT_FALSE(old_epoch);
  EXPECT_TRUE(errors::Is(old_epoch.error(), ErrCanceled));
  packets->delay = Duration::zero();
  EXPECT_TRUE(Get("direct", kClient, kPeer, rt->DirectEpoch())) << "the new epoch creates";
}

TEST_F(UDPFlowTest, AfterRuntimeCloseEveryConversationEndsCanceled) {
  Start();
  rt->Close();
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, kPeer));
  // Serve is called directly on a table whose runtime is closed. It must return ErrCanceled and
  // must not dial a session.
  Status st = io.Run(table->Serve(rt->context(), conn));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_EQ(Sessions(), 0u);
}

TEST_F(UDPFlowTest, CloseUDPByDestClosesEveryFlowWithATargetOfTheAddress) {
  Start();
  // The first two conversations share the address but not the port, and the third shares a port
  // with the first but not the address. Only the address may decide.
  struct Conv {
    packet::AddrPort src, dst;
    std::shared_ptr<udpFlow> flow;
    std::shared_ptr<FakeUDPConn> conn;
  } convs[] = {{AP("198.19.0.1", 1), AP("192.0.2.1", 1000)},
               {AP("198.19.0.1", 2), AP("192.0.2.1", 2000)},
               {AP("198.19.0.1", 3), AP("192.0.2.2", 1000)}};
  for (Conv& c : convs) {
    c.flow = *Get("proxy", c.src, c.dst);
    c.conn = std::make_shared<FakeUDPConn>(Flow(c.src, c.dst));
    // Closing by destination looks at registered targets, so each flow needs its target set before
    // the call.
    ASSERT_TRUE(c.flow->setTarget(c.dst, c.conn));
  }
  rt->CloseUDPByDest(std::nullopt);
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 3) << "an invalid address changes nothing";
  // The address is given in IPv4-mapped form and must still match the targets stored as plain
  // IPv4.
  rt->CloseUDPByDest(*netaddr::ParseIP("::ffff:192.0.2.1"));
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 1);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(convs[i].flow->isClosed(), i < 2);
    EXPECT_EQ(convs[i].conn->Closed(), i < 2);
  }
}

TEST_F(UDPFlowTest, EmptyTableDiagnosticsShowTheLimits) {
  // The limits are reported from the configuration, so they show even while no flow exists.
  Start({.TargetIdleTimeout = seconds(90), .PerFlowTargetHardCap = 7});
  engine::UDPFlowDiagnostics d = rt->RuntimeDiagnostics().UDP;
  EXPECT_EQ(d.ActiveFlows, 0);
  EXPECT_EQ(d.TargetIdleTimeoutSeconds, 90);
  EXPECT_EQ(d.PerFlowTargetHardCap, 7);
}

TEST_F(UDPFlowTest, BlockedSendKeepsTheNewestDatagramsInOrder) {
  Start();
  auto flow = *Get("proxy", kClient, kPeer);
  Session(0)->HoldSends();
  flow->enqueue(kPeer, {0});
  // Waits until datagram 0 has left the queue and stands in the held send. Otherwise it could be
  // dropped with the others when the queue overflows.
  ASSERT_TRUE(testing::Eventually([&] { return Session(0)->Started() == 1; }));
  // 100 datagrams meet a queue of 64, and each one too many pushes out the oldest. 1 to 36 are
  // lost and 37 to 100 remain.
  for (int i = 1; i <= 100; i++) flow->enqueue(kPeer, {uint8_t(i)});
  EXPECT_EQ(flow->diagnostics().second, 64);
  Session(0)->Release();
  // One datagram in flight plus 64 queued makes 65.
  ASSERT_TRUE(testing::Eventually([&] { return Session(0)->Sends().size() == 65; }));
  std::vector<FakeDatagramSession::Sent> sent = Session(0)->Sends();
  EXPECT_EQ(sent[0].payload, std::vector<uint8_t>{0});
  // sent[1] carries 37 and sent[64] carries 100, so the newest were kept and their order did not
  // change.
  for (int i = 1; i < 65; i++) EXPECT_EQ(sent[i].payload.at(0), 36 + i) << i;
  EXPECT_EQ(sent[1].target.Host, "192.0.2.1");
  EXPECT_EQ(sent[1].target.Port, 7000);

  flow->close();
  flow->enqueue(kPeer, {1});
  EXPECT_EQ(flow->diagnostics().second, 0) << "a closed flow drops";
}

TEST_F(UDPFlowTest, TargetCapEvictsTheLeastRecentlyUsedAndReRegisteringEvictsNothing) {
  Start();
  auto flow = *Get("proxy", kClient, kPeer);
  std::vector<std::shared_ptr<FakeUDPConn>> conns;
  // The default cap is 128 targets per flow, and this loop registers 129.
  for (int i = 0; i < 129; i++) {
    auto c = std::make_shared<FakeUDPConn>(Flow(kClient, AP("192.0.2.1", uint16_t(1000 + i))));
    ASSERT_TRUE(flow->setTarget(AP("192.0.2.1", uint16_t(1000 + i)), c));
    conns.push_back(c);
    // A step of 1 ms gives each target its own last-use time, so conns[0] is clearly the oldest
    // when the last one arrives.
    clock.Advance(milliseconds(1));
  }
  EXPECT_TRUE(conns[0]->Closed());
  EXPECT_FALSE(conns[1]->Closed());
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.TargetEvictedTotal, 1u);
  EXPECT_EQ(flow->diagnostics().first, 128);
  // A second conversation for a registered target replaces the first and closes it.
  auto again = std::make_shared<FakeUDPConn>(Flow(kClient, AP("192.0.2.1", 1005)));
  // Port 1005 belongs to conns[5]. The flow already holds 128 targets, but replacing one adds
  // none, so nothing else may be evicted and the counter stays at 1.
  ASSERT_TRUE(flow->setTarget(AP("192.0.2.1", 1005), again));
  EXPECT_TRUE(conns[5]->Closed());
  EXPECT_FALSE(again->Closed());
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.TargetEvictedTotal, 1u) << "re-registering evicts none";
  EXPECT_EQ(flow->target(AP("192.0.2.1", 1005)), again);
}

TEST(UDPTargetSweep, IntervalIsHalfTheIdleTimeWithinBounds) {
  struct {
    Duration idle, want;
  } cases[] = {{milliseconds(1), milliseconds(1)},
               {seconds(40), seconds(20)},
               {seconds(90), seconds(30)},
               {seconds(600), seconds(30)},
               {Duration::zero(), Duration::zero()}};
  for (const auto& c : cases) {
    EXPECT_EQ(udpTargetSweepInterval(c.idle), c.want)
        << std::chrono::duration_cast<milliseconds>(c.idle).count() << " ms";
  }
}

TEST_F(UDPFlowTest, IdleTargetsAreSweptAndIdleFlowsEnd) {
  // A target timeout of 40 s makes the target sweep run every 20 s, so it falls due at 20, 40 and
  // 60 s.
  Start({.SessionTTL = seconds(60), .TargetIdleTimeout = seconds(40)});
  auto flow = *Get("proxy", kClient, kPeer);
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, kPeer));
  ASSERT_TRUE(flow->setTarget(kPeer, conn));
  const MonoTime t0 = clock.Monotonic();
  // Each advance waits until the next timer is armed. Moving the clock earlier would let the sweep
  // arm itself from the later time and miss the expected moment.
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(20), 1));
  clock.Advance(seconds(20));
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(40), 1));
  EXPECT_FALSE(conn->Closed()) << "20 s idle, the timeout is 40 s";
  // The target has now been idle for exactly 40 s, which is enough: the limit itself counts as
  // expired.
  clock.Advance(seconds(20));
  ASSERT_TRUE(testing::Eventually([&] { return conn->Closed(); }));
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.TargetIdleClosedTotal, 1u);
  // The flow outlives its last target. It ends only when its own 60 s without use are over.
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(60), 1));
  clock.Advance(seconds(20));
  ASSERT_TRUE(testing::Eventually([&] { return flow->isClosed(); })) << "60 s without use";
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 0);
  EXPECT_TRUE(Session(0)->Closed());
}

TEST_F(UDPFlowTest, RepliesGoThroughTheTargetOrAreInjectedFromTheUnknownPeer) {
  Start();
  auto flow = *Get("proxy", kClient, kPeer);
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, kPeer));
  ASSERT_TRUE(flow->setTarget(kPeer, conn));
  // The sender is the registered target, so the payload is written to that target's conversation.
  Session(0)->Deliver({.AddrType = protocol::kAddrIPv4, .Host = "192.0.2.1", .Port = 7000}, {1, 2});
  ASSERT_TRUE(testing::Eventually([&] { return conn->Written().size() == 1; }));
  EXPECT_EQ(conn->Written()[0], (std::vector<uint8_t>{1, 2}));
  // Taken after the first reply. The clock then moves 5 s so that a use recorded by the second
  // reply would show as a different time.
  const MonoTime used = flow->lastUsedTime();
  clock.Advance(seconds(5));
  Session(0)->Deliver({.AddrType = protocol::kAddrIPv4, .Host = "192.0.2.77", .Port = 9}, {3});
  ASSERT_TRUE(testing::Eventually([&] { return injector->Count() == 1; }));
  auto [src, dst, payload] = injector->injected[0];
  EXPECT_EQ(src, AP("192.0.2.77", 9));
  EXPECT_EQ(dst, kClient);
  EXPECT_EQ(payload, std::vector<uint8_t>{3});
  EXPECT_EQ(flow->lastUsedTime(), used) << "an injected reply is no use of the flow";
}

TEST_F(UDPFlowTest, SessionUnavailableEndsTheFlowAndTheNextDatagramOpensAnother) {
  Start();
  auto flow = *Get("proxy", kClient, kPeer);
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, kPeer));
  ASSERT_TRUE(flow->setTarget(kPeer, conn));
  // The error is wrapped, so the flow has to look through the chain to see that the session is
  // gone and not merely that one send failed.
  Session(0)->FailSends(errors::Errorf("v36 association: %w", datagram::ErrSessionUnavailable));
  flow->enqueue(kPeer, {1});
  // The failed send closes the flow together with its conversations; nothing in the test closes
  // them.
  ASSERT_TRUE(testing::Eventually([&] { return conn->Closed(); }));
  EXPECT_TRUE(flow->isClosed());
  EXPECT_TRUE(logs.WaitFor("udp send failed source=198.19.0.1:40000 target=192.0.2.1:7000"));
  auto next = Get("proxy", kClient, kPeer);
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), flow.get());
  EXPECT_EQ(Sessions(), 2u);

  // A session that says it is closed is not handed out again.
  Session(1)->SetSessionClosed(true);
  // Nothing has closed this flow itself. The lookup also has to ask its session, or the client
  // would be left with a flow that can't send.
  EXPECT_NE(Get("proxy", kClient, kPeer)->get(), next->get());
}

TEST(UDPPacketAddr, Conversions) {
  EXPECT_EQ(addrPortFromPacketAddr({}).error().Message(), "unsupported nil packet address");
  // A socket address in IPv4-mapped form is unwrapped, so replies compare equal to targets stored
  // as plain IPv4.
  auto udp = addrPortFromPacketAddr(dnsrouter::SocketAddr::UDP(AP("::ffff:192.0.2.1", 53)));
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->String(), "192.0.2.1:53");
  // An address of another kind carries only text, which is parsed as address and port. Text that
  // does not parse is quoted in the error.
  auto other = addrPortFromPacketAddr(
      {.kind = dnsrouter::SocketAddr::Kind::kOther, .text = "[2001:db8::1]:5353"});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->String(), "[2001:db8::1]:5353");
  auto bad = addrPortFromPacketAddr({.kind = dnsrouter::SocketAddr::Kind::kOther, .text = "x"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("unsupported packet address x: "))
      << bad.error().Message();
  // Tells errors that end a session from those that concern one datagram. Unavailable, even when
  // wrapped, and end of stream count as closed; other errors such as "no route" leave the session
  // in use.
  EXPECT_TRUE(datagramSessionClosed(errors::Errorf("x: %w", datagram::ErrSessionUnavailable)));
  EXPECT_TRUE(datagramSessionClosed(ErrEOF));
  EXPECT_FALSE(datagramSessionClosed(Error::New("no route")));
}

}  // namespace
}  // namespace velto::veltovpn

namespace velto::veltovpn {
namespace {

// DNS over UDP through the table with the fake router, on the fake clock.
class DNSUDPTest : public UDPFlowTest {
 protected:
  // The base constructor has already built the fakes, so the runtime can start here and the tests
  // need no Start call of their own.
  DNSUDPTest() { Start(); }
  // Returns a future because Serve runs until the conversation ends, while the test pushes queries
  // and moves the clock.
  std::future<Status> Serve(std::shared_ptr<FakeUDPConn> conn) {
    return io.Start(table->Serve(rt->context(), conn));
  }

 public:
  // Packs a query with a single question of type A. It is public and static so that the plain TEST
  // at the end can call it without the fixture.
  static std::vector<uint8_t> Query(uint16_t id, std::string name) {
    dnsmsg::Message m;
    m.header.id = id;
    m.header.recursion_desired = true;
    m.questions.push_back({.name = *dnsmsg::Name::Parse(name), .type = dnsmsg::Type::kA});
    return *dnsmsg::Pack(m);
  }
};

TEST_F(DNSUDPTest, QueriesWithinASecondShareTheConversationThenItEnds) {
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, AP("10.99.0.2", 53)));
  auto served = Serve(conn);
  const MonoTime t0 = clock.Monotonic();
  // Waiting for this timer makes sure the conversation is reading before the first query is
  // pushed.
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(10), 1)) << "the first read waits 10 s";
  conn->Push(Query(1, "a.test."));
  ASSERT_TRUE(testing::Eventually([&] { return conn->Written().size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimersAt(t0 + seconds(1), 1)) << "then 1 s after the answer";
  // One millisecond before the second of silence is over, so the next query still finds the
  // conversation open.
  clock.Advance(milliseconds(999));
  conn->Push(Query(2, "b.test."));
  ASSERT_TRUE(testing::Eventually([&] { return conn->Written().size() == 2; }));
  // A zero wait only looks at the state: timeout means that Serve is still running after the
  // second answer.
  EXPECT_EQ(served.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // An empty reply sends nothing and arms the second again.
  router->Answer([](std::span<const uint8_t>) { return std::vector<uint8_t>{}; });
  const MonoTime t1 = clock.Monotonic();
  conn->Push(Query(3, "c.test."));
  // The third query gets no reply to count, so its arrival is read from the router.
  ASSERT_TRUE(testing::Eventually([&] { return router->Queries().size() == 3; }));
  ASSERT_TRUE(clock.WaitForTimersAt(t1 + seconds(1), 1));
  EXPECT_EQ(conn->Written().size(), 2u);
  clock.Advance(seconds(1));
  Status st = served.get();
  EXPECT_TRUE(st) << "a second of silence ends it quietly";
  EXPECT_TRUE(
      logs.HasPrefix("DEBUG dns router reply write ok source=198.19.0.1:40000 "
                     "destination=10.99.0.2:53 qname=a.test qtype=1 id=1 reply_bytes="))
      << logs.All();
  EXPECT_EQ(Sessions(), 0u) << "no UDP flow for DNS";
}

// What the router can answer at once (a blocked or cached name) is answered without Exchange, and
// written and logged as any reply; what it declines goes through Exchange.
TEST_F(DNSUDPTest, AnswersTheRouterGivesAtOnceSkipExchange) {
  const std::vector<uint8_t> blocked = *dnsmsg::dnsRouterErrorResponse(Query(1, "now.test."), 3);
  // blocked is captured by reference. The conversation has ended by the time the test returns, so
  // it is not called after blocked is gone.
  router->AnswerAtOnce([&](std::span<const uint8_t> q) -> std::optional<std::vector<uint8_t>> {
    if (std::vector<uint8_t>(q.begin(), q.end()) == Query(1, "now.test.")) return blocked;
    return std::nullopt;
  });
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, AP("10.99.0.2", 53)));
  auto served = Serve(conn);
  conn->Push(Query(1, "now.test."));
  conn->Push(Query(2, "later.test."));
  ASSERT_TRUE(testing::Eventually([&] { return conn->Written().size() == 2; }));
  EXPECT_EQ(conn->Written()[0], blocked);
  EXPECT_EQ(conn->Written()[1], *testing::FakeDNSRouter::DefaultAnswer(Query(2, "later.test.")));
  // Only the declined query is recorded here, which shows that the first one skipped Exchange.
  ASSERT_EQ(router->Queries().size(), 1u);
  EXPECT_EQ(router->Queries()[0], Query(2, "later.test."));
  EXPECT_TRUE(logs.WaitFor("destination=10.99.0.2:53 qname=now.test qtype=1 id=1 reply_bytes="))
      << logs.All();
  // The clock stands still, so the silence timeout would never come. Closing the runtime ends the
  // conversation, and this counts as a clean end.
  rt->Close();
  EXPECT_TRUE(served.get());
}

TEST_F(DNSUDPTest, QuestionsThatDoNotParseAndRouterErrors) {
  // Each query that is not failed gets the same 12 zero bytes, so a reply exists even for input
  // that is no DNS message.
  router->Answer([](std::span<const uint8_t>) { return std::vector<uint8_t>(12, 0); });
  // Applies to the next query only: the first push fails and the identical second one is answered.
  router->FailNext(Error::New("upstream gone"));
  auto conn = std::make_shared<FakeUDPConn>(Flow(kClient, AP("10.99.0.2", 53)));
  auto served = Serve(conn);
  conn->Push({0x12, 0x34, 0xff});  // fails in the router
  conn->Push({0x12, 0x34, 0xff});
  // A single byte is too short to hold an id, which the log shows as id=-1. The two pushes before
  // it start with 0x1234, logged as 4660.
  conn->Push({7});
  conn->Push(std::vector<uint8_t>(kDNSUDPMaxQuery + 1, 0));
  // Four datagrams go in and two replies come out: the first failed in the router and the last was
  // too long.
  ASSERT_TRUE(testing::Eventually([&] { return conn->Written().size() == 2; }));
  EXPECT_TRUE(
      logs.WaitFor("dns router query failed source=198.19.0.1:40000 "
                   "destination=10.99.0.2:53 error=upstream gone"));
  EXPECT_TRUE(logs.WaitFor("id=4660 qname=<parse-error> qtype=0 reply_bytes=12"));
  EXPECT_TRUE(logs.WaitFor("id=-1 qname=<parse-error> qtype=0 reply_bytes=12"));
  EXPECT_TRUE(
      logs.WaitFor("DEBUG dns router query dropped source=198.19.0.1:40000 "
                   "destination=10.99.0.2:53 query_bytes=4097"));
  // The failed query counts as seen by the router, so the three are the failed one and the two
  // answered. The one of 4097 bytes never got there.
  EXPECT_EQ(router->Queries().size(), 3u) << "the long query is dropped, not cut";
  auto errs = rt->RuntimeDiagnostics().NetworkErrors;
  ASSERT_TRUE(errs);
  // Only the router's failure is counted. Neither the dropped query nor the unparsable questions
  // add a network error.
  EXPECT_EQ(errs->ByOperation.at("dns_query"), 1u);
  // The runtime's stop ends the conversation without a report.
  rt->Close();
  EXPECT_TRUE(served.get());
  // The total is still 1 after the stop, so ending by Close was not counted as an error.
  EXPECT_EQ(rt->RuntimeDiagnostics().NetworkErrors->Total, 1u);
}

TEST(DNSRuntimeQuestion, LogFields) {
  std::vector<uint8_t> q = DNSUDPTest::Query(0xabcd, "Example.TEST.");
  // 0xabcd is 43981. The name is logged in lower case and without its final dot.
  EXPECT_EQ(dnsRuntimeQuestionLogFields(q), "qname=example.test qtype=1 id=43981");
  // The id stands last when the question parses but first when it does not, which matters to
  // whoever searches the log by a fixed text.
  EXPECT_EQ(dnsRuntimeQuestionLogFields({}), "id=-1 qname=<parse-error> qtype=0");
  // Two bytes are enough for the id, high byte first: 0 * 256 + 5 = 5. The question after it is
  // absent, so the rest reads as a parse error.
  const uint8_t two[] = {0, 5};
  EXPECT_EQ(dnsRuntimeQuestionLogFields(two), "id=5 qname=<parse-error> qtype=0");
}

}  // namespace
}  // namespace velto::veltovpn
