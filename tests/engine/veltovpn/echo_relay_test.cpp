// The runtime's echo relay on the fake clock, through the upstream pool over a fake tunnel client:
// one session per ping run, replies injected with the client's identifier, the bounded queue, the
// request lifetime, resets, idle flows and idle pipes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/asio_context.h"
#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "engine/veltovpn/upstream_pool.h"
#include "engine/veltovpn/veltovpn.h"
#include "netaddr/prefix.h"
#include "support/bypass_direct_dialer.h"
#include "support/fake_dialers.h"
#include "support/fake_dns_packet.h"
#include "support/fake_veltosocks_client.h"
#include "support/fake_veltovpn_parts.h"
#include "support/io_loop.h"
#include "support/v36_udp_node.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::FakeEchoSession;
using testing::FakeVeltosocksClient;

netaddr::IPText IP(std::string_view t) { return *netaddr::ParseIP(t); }

struct Injected {
  netaddr::IPText from;
  uint16_t id, seq;
  std::vector<uint8_t> payload;
};

class EchoRelayTest : public ::testing::Test {
 protected:
  EchoRelayTest() {
    pool = newVeltoVPNUpstream(io.executor(), client, companion);
    pool->markReady();
  }
  // The runtime over the pool; with a classifier, direct traffic would leave through loopback.
  void Start(dnsrouter::ClassifierRef split = nullptr, dnsrouter::FakeIPStoreView fakeip = {}) {
    RuntimeConfig cfg{.Dialer = pool, .executor = io.executor(), .clock = &clock};
    if (split) {
      cfg.Split = std::move(split);
      cfg.FakeIP = std::move(fakeip);
      cfg.DirectDialer = std::make_shared<testing::BypassDirectDialer>("lo");
      cfg.DirectPacketDialer = std::make_shared<testing::FakePacketDialer>(clock);
      cfg.DNSRouter = router;
    }
    auto r = NewRuntime(std::move(cfg));
    ASSERT_TRUE(r) << r.error().Message();
    rt = *r;
  }
  ~EchoRelayTest() override {
    if (rt) {
      rt->Close();
      rt->Wait();
    }
    (void)boost::asio::co_spawn(MakeStrand(io.executor()), pool->Close(), boost::asio::use_future)
        .get();
    boost::asio::co_spawn(MakeStrand(io.executor()), pool->Join(), boost::asio::use_future).get();
  }
  std::shared_ptr<FakeEchoSession> NextSession() {
    auto s = std::make_shared<FakeEchoSession>();
    client->echoes.Push(std::shared_ptr<echo::Session>(s));
    return s;
  }
  void Ping(uint16_t seq, std::string_view dst = "203.0.113.7", uint16_t id = 0x77) {
    std::vector<uint8_t> payload = {uint8_t(seq), 1, 2};
    rt->HandleEcho(
        {.Source = IP("10.0.0.2"),
         .Destination = IP(dst),
         .Identifier = id,
         .Sequence = seq,
         .Payload = payload},
        [this](const tun2socks::EchoRequest& r, uint8_t) -> Status {
          std::lock_guard l(mu);
          injected.push_back(
              {r.Destination, r.Identifier, r.Sequence, {r.Payload.begin(), r.Payload.end()}});
          return {};
        });
  }
  size_t Injections() {
    std::lock_guard l(mu);
    return injected.size();
  }

  testing::IoLoop io{2};
  FakeClock clock;
  std::shared_ptr<FakeVeltosocksClient> client = std::make_shared<FakeVeltosocksClient>();
  std::shared_ptr<FakeVeltosocksClient> companion = std::make_shared<FakeVeltosocksClient>();
  std::shared_ptr<testing::FakeDNSRouter> router = std::make_shared<testing::FakeDNSRouter>();
  std::shared_ptr<veltoVPNUpstream> pool;
  std::shared_ptr<Runtime> rt;
  std::mutex mu;
  std::vector<Injected> injected;
};

TEST_F(EchoRelayTest, APingRunUsesOneSessionAndRepliesCarryTheIdentifier) {
  Start();
  auto s = NextSession();
  for (uint16_t seq = 1; seq <= 10; seq++) Ping(seq);
  ASSERT_TRUE(Eventually([&] { return s->Sends().size() == 10; }));
  EXPECT_EQ(client->echoes.Calls().size(), 1u);
  EXPECT_EQ(client->echoes.Calls()[0].target, echo::IPAddr::V4(203, 0, 113, 7));
  for (uint16_t seq = 1; seq <= 10; seq++) {
    EXPECT_EQ(s->Sends()[seq - 1].sequence, seq);
    s->Deliver(seq, {uint8_t(seq), 1, 2});
  }
  ASSERT_TRUE(Eventually([&] { return Injections() == 10; }));
  std::lock_guard l(mu);
  for (size_t i = 0; i < 10; i++) {
    EXPECT_EQ(injected[i].id, 0x77);
    EXPECT_EQ(injected[i].seq, i + 1);
    EXPECT_EQ(injected[i].payload, (std::vector<uint8_t>{uint8_t(i + 1), 1, 2}));
  }
}

TEST_F(EchoRelayTest, AFullQueueDropsAndCounts) {
  Start();
  // The first request holds the relay in its open; 64 more fill the queue.
  client->echoes.PushHang();
  Ping(1);
  ASSERT_TRUE(client->echoes.WaitForCalls(1));
  for (uint16_t seq = 2; seq <= 65; seq++) Ping(seq);
  EXPECT_EQ(rt->RuntimeDiagnostics().EchoQueueFullDrops, 0u);
  Ping(66);
  EXPECT_EQ(rt->RuntimeDiagnostics().EchoQueueFullDrops, 1u);
}

TEST_F(EchoRelayTest, ARequestPastItsLifetimeIsDropped) {
  Start();
  client->echoes.PushHang();
  Ping(1);
  ASSERT_TRUE(client->echoes.WaitForCalls(1));
  Ping(2);  // admitted now, processed only once the first open gave up
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(5));
  auto s = NextSession();
  Ping(3);
  // Requests are processed in order: the third's open means the second was handled.
  ASSERT_TRUE(client->echoes.WaitForCalls(2));
  ASSERT_TRUE(Eventually([&] { return s->Sends().size() == 1; }));
  EXPECT_EQ(s->Sends()[0].sequence, 3);
}

TEST_F(EchoRelayTest, FlowIdleReplacesTheSessionOtherErrorsDropTheRequest) {
  Start();
  auto first = NextSession();
  Ping(1);
  ASSERT_TRUE(Eventually([&] { return first->Sends().size() == 1; }));
  // The node forgot the flow: the same request goes out on a new session.
  first->FailNextSend(echo::ErrEchoFlowIdle);
  auto second = NextSession();
  Ping(2);
  ASSERT_TRUE(Eventually([&] { return second->Sends().size() == 1; }));
  EXPECT_EQ(second->Sends()[0].sequence, 2);
  EXPECT_TRUE(first->Closed());
  // Another error loses only that ping; the next one opens again.
  second->FailNextSend(Error::New("send failed"));
  auto third = NextSession();
  Ping(3);
  Ping(4);
  ASSERT_TRUE(Eventually([&] { return third->Sends().size() == 1; }));
  EXPECT_EQ(third->Sends()[0].sequence, 4);
  EXPECT_EQ(client->echoes.Calls().size(), 3u);
}

TEST_F(EchoRelayTest, ResetsAndInvalidationsStopPipes) {
  Start();
  auto first = NextSession();
  Ping(1);
  ASSERT_TRUE(Eventually([&] { return first->Sends().size() == 1; }));
  rt->ResetSessions();
  auto second = NextSession();
  Ping(2);
  ASSERT_TRUE(Eventually([&] { return second->Sends().size() == 1; }));
  EXPECT_TRUE(first->Closed());

  // A route change of the destination stops its pipe at once, without a request.
  rt->CloseUDPByDest(IP("203.0.113.7"));
  ASSERT_TRUE(Eventually([&] { return second->Closed(); }));
  // An address no pipe names changes nothing.
  auto other = NextSession();
  Ping(1, "198.51.100.1");
  ASSERT_TRUE(Eventually([&] { return other->Sends().size() == 1; }));
  rt->CloseUDPByDest(IP("203.0.113.9"));
  rt->CloseUDPByDest(std::nullopt);
  Ping(2, "198.51.100.1");
  ASSERT_TRUE(Eventually([&] { return other->Sends().size() == 2; }));
  EXPECT_FALSE(other->Closed());
}

TEST_F(EchoRelayTest, APipeWithoutSendsFor60sCloses) {
  Start();
  auto s = NextSession();
  Ping(1);
  ASSERT_TRUE(Eventually([&] { return s->Sends().size() == 1; }));
  // One tick at a time: each step waits for the relay's next tick before it lets time pass.
  for (int i = 1; i <= 60; i++) {
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + seconds(1), 1)) << i;
    EXPECT_FALSE(s->Closed()) << i;
    clock.Advance(seconds(1));
  }
  ASSERT_TRUE(Eventually([&] { return s->Closed(); }));
}

TEST_F(EchoRelayTest, LocalAddressesAreLeftToTheStack) {
  Start();
  EXPECT_TRUE(rt->IsLocalEcho(IP("127.0.0.1")));
  EXPECT_TRUE(rt->IsLocalEcho(IP("::1")));
  EXPECT_TRUE(rt->IsLocalEcho(IP("::ffff:127.0.0.5")));
  EXPECT_FALSE(rt->IsLocalEcho(IP("203.0.113.7")));
}

TEST_F(EchoRelayTest, OnlyProxiedRoutesAreRelayedAndFakeAddressesAnswer) {
  split::FakeIPStore store =
      *split::NewFakeIPStore({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
                              .V6Pool = *netaddr::ParsePrefix("fd00::/96"),
                              .ReservedPools = {*netaddr::ParsePrefix("198.18.0.0/16"),
                                                *netaddr::ParsePrefix("fd00::/96")},
                              .Now = &clock,
                              .Enabled = true});
  auto fake = [&](std::string name, std::string real, Duration ttl = seconds(300)) {
    netaddr::IPText r = IP(real);
    split::FakeIPProjection p{
        .Domain = name, .Real = r, .Action = split::RouteAction::Proxy, .TTL = ttl};
    auto a =
        store.ProjectAnswerAtGeneration({.Name = name, .Type = uint16_t(r.v6 ? 28 : 1), .Class = 1},
                                        {p}, store.ResolutionGeneration());
    return netaddr::FormatIP(a->Records.at(0).Fake.Text());
  };
  // An IPv6 fake address whose real address expired; the refresh resolves it to IPv4, which an
  // IPv6 ping cannot be answered from.
  std::string six = fake("six.test", "2001:db8::50", seconds(1));
  clock.Advance(seconds(2));
  router->SetRefreshed({.Fake = split::FakeIPAddr::Of(IP(six)),
                        .Real = split::FakeIPAddr::Of(IP("203.0.113.53")),
                        .Domain = "six.test"});
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Proxy;
  classifier->Custom.push_back(
      {.Name = "custom-direct",
       .Action = split::RouteAction::Direct,
       .Domain = split::CompileDomainMatcher("test", {"full:direct.test"})->Domain});
  classifier->Custom.push_back(
      {.Name = "custom-block",
       .Action = split::RouteAction::Block,
       .Domain = split::CompileDomainMatcher("test", {"full:blocked.test"})->Domain});
  std::string proxied = fake("proxied.test", "203.0.113.50");
  std::string direct = fake("direct.test", "203.0.113.51");
  std::string blocked = fake("blocked.test", "203.0.113.52");
  Start(classifier, store);

  auto s = NextSession();
  Ping(1, direct);
  Ping(1, blocked);
  Ping(1, six);
  Ping(1, proxied);
  ASSERT_TRUE(Eventually([&] { return s->Sends().size() == 1; }));
  // Requests are handled in order: the proxied one's open came after the others were dropped.
  ASSERT_EQ(client->echoes.Calls().size(), 1u);
  EXPECT_EQ(client->echoes.Calls()[0].target, echo::IPAddr::V4(203, 0, 113, 50));
  EXPECT_EQ(router->Calls("RefreshFakeIP"), 1) << "the IPv6 destination was resolved";
  s->Deliver(1, {1});
  ASSERT_TRUE(Eventually([&] { return Injections() == 1; }));
  std::lock_guard l(mu);
  EXPECT_EQ(netaddr::FormatIP(injected[0].from), proxied) << "the reply comes from the fake IP";
}

// Ends the runtime, then the pool over it (closing its clients) on the fixture's loop.
void StopPool(VPN& v, std::shared_ptr<veltoVPNUpstream>& pool) {
  v.rt->Close();
  v.rt->Wait();
  EXPECT_TRUE(v.f->loop().Run(pool->Close()));
  v.f->loop().Run(pool->Join());
  // The pool holds the loop's executor: it goes before the loop does.
  v.rt.reset();
  pool.reset();
}

// Real pings from the client namespace through the TUN, the stack's echo interception and the
// relay, to a tunnel echo session that answers them: the kernel's ping checks every reply.
TEST(EchoRelayNetns, APingRunThroughThePool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and /dev/net/tun";
  auto client = std::make_shared<FakeVeltosocksClient>();
  auto companion = std::make_shared<FakeVeltosocksClient>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakeEchoSession>> sessions;
  client->echoes.SetFallback(
      [&](Context,
          const testing::EchoDial&) -> boost::asio::awaitable<testing::FakeEchoDialer::Outcome> {
        auto s = std::make_shared<FakeEchoSession>();
        s->ReflectSends();
        std::lock_guard l(mu);
        sessions.push_back(s);
        co_return std::shared_ptr<echo::Session>(s);
      });
  std::shared_ptr<veltoVPNUpstream> pool;
  auto v = StartVPN({.dialer = [&](boost::asio::any_io_executor ex) {
    pool = newVeltoVPNUpstream(ex, client, companion);
    pool->markReady();
    return std::shared_ptr<StreamDialer>(pool);
  }});
  ASSERT_TRUE(v);
  Result<std::string> out = testing::OutputIn(
      v->f->client(), {"ping", "-n", "-c", "10", "-i", "0.2", "-W", "5", "10.99.1.1"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("10 packets transmitted, 10 received"), std::string::npos) << *out;
  ASSERT_EQ(client->echoes.Calls().size(), 1u);
  EXPECT_EQ(client->echoes.Calls()[0].target, echo::IPAddr::V4(10, 99, 1, 1));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(sessions.size(), 1u);
    auto sent = sessions[0]->Sends();
    ASSERT_EQ(sent.size(), 10u);
    for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(sent[i].sequence, i + 1);
  }
  StopPool(*v, pool);
}

// The same run with the real tunnel client of a v36 UDP node that answers echo requests itself,
// running on the client namespace's loopback where the runtime's sockets live.
TEST(EchoRelayNetns, APingRunThroughTheRealTunnelClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and /dev/net/tun";
  // The client namespace is new: any port is free there.
  constexpr int kNodePort = 36036;
  testing::LogLines clientLogs;
  std::shared_ptr<veltoVPNUpstream> pool;
  Error made;
  auto v = StartVPN({.dialer = [&](boost::asio::any_io_executor ex) {
    veltosocks::EndpointConfig cfg = testing::V36Config(kNodePort);
    cfg.Echo = true;
    auto c = veltosocks::NewClient(ex, clientLogs.Func(), cfg, SystemClock::Default());
    if (!c) {
      made = c.error();
      return std::shared_ptr<StreamDialer>();
    }
    auto companion = (*c)->NewV36ProxyCompanion(clientLogs.Func());
    if (!companion) {
      made = companion.error();
      return std::shared_ptr<StreamDialer>();
    }
    pool = newVeltoVPNUpstream(ex, *c, *companion);
    pool->markReady();
    return std::shared_ptr<StreamDialer>(pool);
  }});
  ASSERT_FALSE(made) << made.Message();
  ASSERT_TRUE(v);
  testing::UDPNode node({.port = kNodePort, .ns = &v->f->client()});
  ASSERT_EQ(node.port(), kNodePort);
  Result<std::string> out = testing::OutputIn(
      v->f->client(), {"ping", "-n", "-c", "3", "-i", "0.2", "-W", "5", "10.99.1.1"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_NE(out->find("3 packets transmitted, 3 received"), std::string::npos)
      << *out << clientLogs.All();
  // The node saw each sequence once, for the pinged address, and answered it; it logs a reply
  // after sending it, so the last line may still be on its way when ping has its answer.
  ASSERT_TRUE(node.WaitCount("echo_reply", 3));
  std::vector<std::string> echoes = node.Lines("echo");
  ASSERT_EQ(echoes.size(), 3u);
  for (const std::string& l : echoes) EXPECT_NE(l.find("\"peer\": \"10.99.1.1\""), l.npos) << l;
  EXPECT_EQ(node.Count("echo_reply"), 3);
  StopPool(*v, pool);
}

}  // namespace
}  // namespace velto::veltovpn
