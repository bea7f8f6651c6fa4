// The router against real resolvers on loopback: kernel sockets from a recording dialer, the
// scriptable DNS double, dnsmasq, and unbound behind the v36 tunnel (UDP and TCP nodes), through
// the loopback front-end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/dnsrouter/internal.h"
#include "engine/split/compile.h"
#include "router_fixture.h"
#include "support/child_process.h"
#include "support/dns_frontend.h"
#include "support/dns_servers.h"
#include "support/loopback.h"
#include "support/loopback_direct_dialer.h"
#include "support/test_support.h"
#include "support/udp_packet_dialer.h"
#include "support/v36_map_node.h"
#include "support/v36_udp_node.h"
#include "support/wait.h"

namespace velto::dnsrouter {
namespace {

using testing::DNSFrontEnd;
using testing::UDPPacketDialer;

// A client's UDP socket whose receives end after 10 s, which bounds a broken test only.
int ClientSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Queries 1 to n sent to the front-end at once, query id asking for name(id).
void SendQueries(int fd, const sockaddr_in& to, uint16_t n,
                 const std::function<std::string_view(uint16_t)>& name) {
  // All the queries leave before the caller reads a reply, so the replies gather in the socket's
  // buffer. An ASSERT here returns from this function only, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. `n` has to be below 65535, as `id` would wrap to 0 and the loop go
  // on.
  for (uint16_t id = 1; id <= n; id++) {
    auto q = Query(id, name(id));
    ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(q.size()));
  }
}

// Runs exchangeTargets against one local resolver, with the targets given by the test, so that no
// rule or classifier takes part. Make has to come before LocalPlan, which reads the router's
// configuration.
class LoopbackRouter : public ::testing::Test {
 protected:
  // The body runs before any member is destroyed, so the loop still turns while Close finishes.
  // The router is null when Make was not reached or failed.
  ~LoopbackRouter() override {
    if (router) io.Run(router->Close());
  }
  void Make(const Endpoint& resolver) {
    auto r = NewDNSRouter({.dialer = dialer, .local = {resolver}, .clock = SystemClock::Default()});
    ASSERT_TRUE(r) << r.error().Message();
    router = *r;
  }
  // The targets come from the router's current snapshot, and the first attempt and the retry get
  // the same list.
  dnsRouterUDPPlan LocalPlan() {
    auto snap = router->configSnapshot();
    auto targets =
        dnsRouterLocalTargets(snap.localEndpoints(), snap.directSupport, snap.directQueries);
    return {.first = targets, .retry = targets};
  }

  // Declared first and so destroyed last: the router and its sockets go while the loop they run on
  // still exists. It has two threads, so callbacks of these tests may run at the same time.
  IoLoop io{2};
  std::shared_ptr<UDPPacketDialer> dialer = std::make_shared<UDPPacketDialer>();
  std::shared_ptr<PacketDNSRouter> router;
};

TEST_F(LoopbackRouter, DirectQueriesSpreadOverManySourcePortsFromTheDialersSockets) {
  auto dd = testing::DNSDouble::Start({});
  ASSERT_TRUE(dd) << dd.error().Message();
  Make(At("127.0.0.1", (*dd)->udp_port()));
  // 512 queries in eight batches of 64. A batch is read to its end before the next one starts, so
  // at most 64 exchanges are open together.
  constexpr int kQueries = 512, kBatch = 64;
  std::vector<std::vector<uint8_t>> queries;
  // All queries are built before the first exchange starts, so the vector does not grow and move
  // its elements while an exchange uses one.
  for (int i = 0; i < kQueries; i++) queries.push_back(Query(uint16_t(i + 1), "spread.test"));
  for (int b = 0; b < kQueries; b += kBatch) {
    std::vector<std::future<Result<std::vector<uint8_t>>>> batch;
    for (int i = b; i < b + kBatch; i++) {
      batch.push_back(
          io.Start(router->exchangeTargets(Context::Background(), queries[i], {}, LocalPlan())));
    }
    for (int i = b; i < b + kBatch; i++) {
      auto r = batch[i - b].get();
      ASSERT_TRUE(r) << r.error().Message();
      // Every query asks the same name, so the ID is what tells the replies apart: query i was
      // sent with ID i + 1 and its own future has to bring that ID back.
      EXPECT_EQ(IDOf(*r), i + 1);
    }
  }
  std::set<int64_t> ports;
  int logged = 0;
  for (const auto& q : (*dd)->Queries()) {
    // Only the test's own name counts, whatever else reached the double.
    if (q.name != "spread.test") continue;
    logged++;
    ports.insert(q.port);
  }
  EXPECT_EQ(logged, kQueries);
  // A floor well under the number of queries, since sockets may be shared; the number really seen
  // is kept as a test property.
  EXPECT_GE(ports.size(), 16u);
  RecordProperty("source_ports", int(ports.size()));
  // Every source port is one of a socket the dialer opened.
  const std::vector<uint16_t> opened = dialer->ports();
  for (int64_t p : ports) {
    EXPECT_NE(std::find(opened.begin(), opened.end(), uint16_t(p)), opened.end()) << p;
  }
  // Port 0 leaves the choice of the source port to the kernel, so the spread comes from opening
  // several sockets and not from a list of ports.
  for (const auto& c : dialer->calls()) EXPECT_EQ(c, "udp4 :0");
}

TEST_F(LoopbackRouter, TheFrontEndHandsEveryDatagramToItsHandler) {
  auto dnsmasq = testing::Dnsmasq::Start({.records = {"--host-record=front.test,10.9.8.7"}});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  Make(At("127.0.0.1", (*dnsmasq)->port()));
  auto fe = DNSFrontEnd::Start(
      io.executor(),
      [this](Context ctx, std::vector<uint8_t> q,
             packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        co_return co_await router->exchangeTargets(ctx, q, flow, LocalPlan());
      });
  const int fd = ClientSocket();
  ASSERT_GE(fd, 0);
  const sockaddr_in to = testing::LoopbackAddr(fe->port());
  for (uint16_t id = 1; id <= 8; id++) {
    auto q = Query(id, "front.test");
    ASSERT_EQ(sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              ssize_t(q.size()));
  }
  // Replies over UDP may come in any order, so the IDs are gathered in a set: eight receives
  // giving eight different IDs mean that each query had its reply.
  std::set<uint16_t> got;
  for (int i = 0; i < 8; i++) {
    uint8_t buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // The DNS header is 12 bytes. The check also catches the -1 of a receive that timed out,
    // before the length is cast to size_t and the header bytes are read.
    ASSERT_GT(n, 12);
    got.insert(IDOf(std::span<const uint8_t>(buf, size_t(n))));
    auto q = dnsmsg::dnsFirstQuestion(std::span<const uint8_t>(buf, size_t(n)));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "front.test");
    EXPECT_EQ(buf[7], 1);  // one answer
  }
  EXPECT_EQ(got.size(), 8u);
  close(fd);
  // The handler uses the fixture's router, so the front-end stops here, before the fixture's
  // destructor closes the router.
  fe->Stop();
}

// A burst of queries, some answered at once on the reading thread and the others through the
// handler: every query gets its one reply, each from the side that was meant to give it.
TEST_F(LoopbackRouter, TheFrontEndAnswersAtOnceWhatNeedsNoWaitingAndHandsOnTheRest) {
  auto dnsmasq = testing::Dnsmasq::Start({.records = {"--host-record=front.test,10.9.8.7"}});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  Make(At("127.0.0.1", (*dnsmasq)->port()));
  // Atomic because the loop has two threads, and each may run the handler.
  std::atomic<int> handled{0};
  auto fe = DNSFrontEnd::Start(
      io.executor(),
      [&](Context ctx, std::vector<uint8_t> q,
          packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        handled++;
        co_return co_await router->exchangeTargets(ctx, q, flow, LocalPlan());
      },
      [](std::span<const uint8_t> q,
         const packet::FlowID& flow) -> std::optional<std::vector<uint8_t>> {
        EXPECT_EQ(flow.Protocol, 17);
        auto k = dnsmsg::dnsFirstQuestion(q);
        // An empty optional passes the query on to the handler. A query whose question cannot be
        // read takes that way too.
        if (!k || k->name != "now.test") return std::nullopt;
        // Response code 3 is NXDOMAIN. The handler's side gives dnsmasq's address instead, so the
        // reply itself shows which side made it.
        return *dnsmsg::dnsRouterErrorResponse(q, 3);
      });
  const int fd = ClientSocket();
  ASSERT_GE(fd, 0);
  const sockaddr_in to = testing::LoopbackAddr(fe->port());
  constexpr uint16_t kQueries = 64;
  // Even IDs ask the name that is answered at once, odd ones the name that waits for dnsmasq. Of
  // IDs 1 to 64, 32 go each way.
  ASSERT_NO_FATAL_FAILURE(SendQueries(
      fd, to, kQueries, [](uint16_t id) { return id % 2 == 0 ? "now.test" : "front.test"; }));
  std::set<uint16_t> got;
  for (int i = 0; i < kQueries; i++) {
    uint8_t buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    const uint16_t id = IDOf(std::span<const uint8_t>(buf, size_t(n)));
    // A second reply to one ID would take the place of another query's reply in this loop of
    // exactly 64 receives, so it is caught as it comes.
    EXPECT_TRUE(got.insert(id).second) << "a second reply to " << id;
    auto q = dnsmsg::dnsFirstQuestion(std::span<const uint8_t>(buf, size_t(n)));
    ASSERT_TRUE(q);
    if (id % 2 == 0) {
      EXPECT_EQ(q->name, "now.test");
      // The low four bits of the header's byte 3 are the response code.
      EXPECT_EQ(buf[3] & 0x0f, 3) << "answered at once with NXDOMAIN";
    } else {
      EXPECT_EQ(q->name, "front.test");
      // Bytes 6 and 7 of the header are the answer count, high byte first, so byte 7 is enough for
      // small counts.
      EXPECT_EQ(buf[7], 1) << "dnsmasq's one answer";
    }
  }
  EXPECT_EQ(got.size(), size_t(kQueries));
  EXPECT_EQ(handled, kQueries / 2) << "only the queries that wait reach the handler";
  close(fd);
  // Stopped before the function returns, since the handler holds `handled` by reference.
  fe->Stop();
}

// What the Immediate answers is read, answered and sent by the front-end's own thread: it waits on
// no executor thread, here on a loop that nothing runs.
TEST(DnsFrontEnd, AnswersAtOnceWithoutItsExecutorRunning) {
  // No thread calls run on this context, so work posted to it would stay undone and the receives
  // below would time out.
  boost::asio::io_context idle;
  std::mutex mu;
  std::set<std::string> flows;  // (mu)
  auto fe = DNSFrontEnd::Start(
      idle.get_executor(),
      [](Context, std::vector<uint8_t>,
         packet::FlowID) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        // A query handed on would show as a missing reply; this line names the cause should the
        // handler ever run.
        ADD_FAILURE() << "the handler ran";
        co_return Fail(Error::New("unexpected"));
      },
      [&](std::span<const uint8_t> q, const packet::FlowID& flow) {
        {
          // The front-end's thread fills the set while the test's thread reads it further down, so
          // both take the lock.
          std::lock_guard l(mu);
          flows.insert(std::to_string(flow.Protocol) + " " + flow.Source.String() + " " +
                       flow.Destination.String());
        }
        return std::optional<std::vector<uint8_t>>(*dnsmsg::dnsRouterErrorResponse(q, 3));
      });
  const int fd = ClientSocket();
  ASSERT_GE(fd, 0);
  const sockaddr_in to = testing::LoopbackAddr(fe->port());
  constexpr uint16_t kQueries = 8;
  ASSERT_NO_FATAL_FAILURE(SendQueries(fd, to, kQueries, [](uint16_t) { return "now.test"; }));
  std::set<uint16_t> got;
  for (int i = 0; i < kQueries; i++) {
    uint8_t buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 12);
    got.insert(IDOf(std::span<const uint8_t>(buf, size_t(n))));
    EXPECT_EQ(buf[3] & 0x0f, 3);
  }
  EXPECT_EQ(got.size(), size_t(kQueries));
  // The client's socket was never bound: the kernel gave it a port at the first send, so its port
  // can be asked for only now.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len), 0);
  {
    std::lock_guard l(mu);
    // All eight queries came from one socket to one port, so the set holds a single flow: protocol
    // 17 (UDP), the client as source and the front-end as destination. `sin_port` is in network
    // byte order, hence the ntohs.
    EXPECT_EQ(flows, (std::set<std::string>{"17 127.0.0.1:" + std::to_string(ntohs(self.sin_port)) +
                                            " 127.0.0.1:" + std::to_string(fe->port())}));
  }
  close(fd);
  fe->Stop();
}

// On a loop of one thread, the queries of a burst for a tunnel-ruled name that are read before any
// upstream reply is taken all go upstream (usually the whole burst); the fake-IP answer their
// replies store then serves every query of the next burst at once, without the handler.
TEST(DnsRouterOneThread, TheFakeIPAnswerCacheFillsAndServesOnOneThread) {
  auto dnsmasq =
      testing::Dnsmasq::Start({.records = {"--host-record=cached.test,198.51.100.30,300"}});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  const Endpoint upstream = At("127.0.0.1", (*dnsmasq)->port());
  IoLoop io;             // one thread
  FakeClock storeClock;  // the answers never age meanwhile
  // The pool's prefix is what the byte checks on the replies rely on: a fake address starts with
  // 198.18, while dnsmasq's real one starts with 198.51.
  auto owner = std::move(*split::NewFakeIPOwner(
      {.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"), .Now = &storeClock}));
  auto store = **owner->AttachRuntime(true, false);
  auto classifier = std::make_shared<split::Classifier>();
  // Names go direct unless a rule says otherwise, so it is the rule for cached.test, added below,
  // that sends this name to the tunnel and gets it a fake address.
  classifier->Default = split::RouteAction::Direct;
  classifier->Hints = split::NewRouteHintStore(SystemClock::Default());
  auto m = split::CompileRuleMatchers("custom-tunnel", {"cached.test"});
  ASSERT_TRUE(m);
  classifier->Custom.push_back({"custom-tunnel", split::RouteAction::Proxy, m->Domain, m->IP});
  auto r = NewDNSRouter({.dialer = std::make_shared<UDPPacketDialer>(),
                         .local = {upstream},
                         .classifier = classifier,
                         .policy = {"dual-auto", true},
                         .fakeIP = store,
                         .clock = SystemClock::Default()});
  ASSERT_TRUE(r) << r.error().Message();
  auto router = *r;
  // The tunnel's upstream is the same dnsmasq that serves as local resolver. A fake address in the
  // reply is thus the sign that the tunnel's path was taken, not which server answered.
  ASSERT_TRUE(router->UpdateTunnelUpstream({upstream}, std::make_shared<PlainComposer>(), nullptr));
  std::atomic<int> handled{0};
  auto fe = DNSFrontEnd::Start(
      io.executor(),
      [&](Context ctx, std::vector<uint8_t> q,
          packet::FlowID flow) -> boost::asio::awaitable<Result<std::vector<uint8_t>>> {
        handled++;
        co_return co_await router->Exchange(ctx, flow, std::move(q));
      },
      [&](std::span<const uint8_t> q, const packet::FlowID& flow) {
        // What ExchangeAtOnce returns is passed on as it is: a reply goes out at once, and an
        // empty optional sends the query to the handler above, which counts it.
        return router->ExchangeAtOnce(flow, q);
      });
  const int fd = ClientSocket();
  ASSERT_GE(fd, 0);
  const sockaddr_in to = testing::LoopbackAddr(fe->port());
  constexpr int kQueries = 64;
  // Each burst's replies: every one a single fake address.
  auto burst = [&] {
    for (uint16_t id = 1; id <= kQueries; id++) {
      auto q = Query(id, "cached.test");
      ASSERT_EQ(
          sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
          ssize_t(q.size()));
    }
    for (int i = 0; i < kQueries; i++) {
      uint8_t buf[512];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      ASSERT_GT(n, 12);
      ASSERT_EQ(buf[7], 1) << "one answer";
      ASSERT_GE(n, 4);
      // The one A record ends the reply, so its last four bytes are the address. The second of
      // them decides: 18 is the pool, 51 would be the real address let through.
      EXPECT_EQ(buf[n - 4], 198);
      EXPECT_EQ(buf[n - 3], 18);
    }
  };
  ASSERT_NO_FATAL_FAILURE(burst());
  // The number is not fixed: it depends on how many queries of the first burst were read before a
  // reply was stored. Hence only a lower bound here, and differences from these readings after the
  // second burst.
  const uint64_t projected = router->fakeIPProjected.load();
  EXPECT_GE(projected, 1u);
  const int handledBefore = handled.load();
  const uint64_t hitsBefore = router->fakeIPCacheHits.load();
  ASSERT_NO_FATAL_FAILURE(burst());
  // All 64 queries hit the cache. With the handler's count and the projected count unchanged as
  // well, none of them went upstream or made a new fake answer.
  EXPECT_EQ(router->fakeIPCacheHits.load() - hitsBefore, uint64_t(kQueries));
  EXPECT_EQ(handled.load(), handledBefore) << "no query of the second burst waited";
  EXPECT_EQ(router->fakeIPProjected.load(), projected);
  close(fd);
  fe->Stop();
  // The front-end is stopped first, so no new query can reach the router while it closes.
  io.Run(router->Close());
}

// ---- the loopback demo: dig through the front-end at the router's Exchange ----

namespace demo {

// Runs dig, waits for it to end and only then reads its log, so the text is complete. `n` names
// the log file and has to differ between calls that share a folder. One try only: a repeated query
// would upset the exact query counts the tests check at the resolvers.
std::string Dig(const std::vector<std::string>& args, const std::filesystem::path& dir, int n) {
  const std::filesystem::path log = dir / ("dig" + std::to_string(n) + ".txt");
  std::vector<std::string> argv{"dig", "+tries=1", "+time=5"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = testing::Spawn(argv, log);
  EXPECT_EQ(testing::WaitExit(pid), 0);
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  std::cout << "$ " << cmd << "\n" << ss.str() << std::endl;
  return ss.str();
}

}  // namespace demo

// The router behind the front-end: dnsmasq is the local resolver, unbound the node's resolver
// behind the v36 tunnel (a client and the UDP test node relaying datagrams to it, another client
// and the TCP test node relaying streams). The fake-IP store runs on a fake clock of its own, so
// that a real answer's TTL passes without waiting for it.
TEST(DnsRouterLoopbackDemo, DigThroughTheRouter) {
  std::vector<std::string> records{"--host-record=www.dir.test,10.1.2.3",
                                   "--host-record=plain.test,198.51.100.6"};
  // Five TXT records of 200 characters, 'a' to 'e', make an answer of over 1,000 bytes: too large
  // for the 512 bytes of plain DNS over UDP, and well within a 4096-byte buffer.
  for (char c = 'a'; c < 'f'; c++) {
    records.push_back("--txt-record=big.dir.test," + std::string(200, c));
  }
  auto dnsmasq = testing::Dnsmasq::Start({.records = records});
  ASSERT_TRUE(dnsmasq) << dnsmasq.error().Message();
  // plain.test has another address here than in dnsmasq, so the address dig prints tells which
  // resolver's answer won.
  auto unbound = testing::Unbound::Start(
      {.local_data = {"www.tun.test. 30 IN A 198.51.100.20", "plain.test. 300 IN A 203.0.113.7",
                      "t1.tun.test. 300 IN A 198.51.100.21", "t2.tun.test. 300 IN A 198.51.100.22",
                      "t3.tun.test. 300 IN A 198.51.100.23"}});
  ASSERT_TRUE(unbound) << unbound.error().Message();
  testing::UDPNode node;
  ASSERT_NE(node.port(), 0);
  testing::V36MapNode tcpNode({});
  ASSERT_NE(tcpNode.port(), 0);
  Clock& clock = SystemClock::Default();
  FakeClock storeClock;
  auto owner = std::move(*split::NewFakeIPOwner(
      {.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"), .Now = &storeClock}));
  auto store = **owner->AttachRuntime(true, false);
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  classifier->Hints = split::NewRouteHintStore(clock);
  for (auto [name, action, rules] :
       {std::tuple{"custom-tunnel", split::RouteAction::Proxy,
                   std::vector<std::string>{"tun.test", "203.0.113.0/24"}},
        {"custom-direct", split::RouteAction::Direct, std::vector<std::string>{"dir.test"}},
        {"custom-block", split::RouteAction::Block, std::vector<std::string>{"ads.test"}}}) {
    auto m = split::CompileRuleMatchers(name, rules);
    ASSERT_TRUE(m);
    classifier->Custom.push_back({name, action, m->Domain, m->IP});
  }
  // One thread: the TCP exchanges wait through Bind, which wants a serial executor, and the
  // front-end runs UDP queries on the loop's executor itself.
  IoLoop io;
  // This client carries the datagrams and the next one the streams, each to its own node. That
  // lets the TCP node's list of opens be checked without the UDP queries in it.
  auto client = veltosocks::NewClient(
      io.executor(), [](std::string_view, std::string_view) {}, testing::V36Config(node.port()),
      clock);
  ASSERT_TRUE(client) << client.error().Message();
  auto streams = veltosocks::NewClient(
      io.executor(), [](std::string_view, std::string_view) {}, testing::V36Config(tcpNode.port()),
      clock);
  ASSERT_TRUE(streams) << streams.error().Message();
  auto r = NewDNSRouter(
      {.dialer = std::make_shared<UDPPacketDialer>(),
       .directStream = std::make_shared<testing::LoopbackDirectDialer>(),
       .proxyStream = *streams,
       .proxyDatagrams = *client,
       .tunnelTarget = {.AddrType = 1, .Host = "127.0.0.1", .Port = (*unbound)->port()},
       .local = {At("127.0.0.1", (*dnsmasq)->port())},
       .classifier = classifier,
       .policy = {"dual-auto", true},
       .fakeIP = store,
       .clock = clock});
  ASSERT_TRUE(r) << r.error().Message();
  auto router = *r;
  ASSERT_TRUE(router->UpdateTunnelUpstream({At("127.0.0.1", 53)}, nullptr, *client));
  // One port serves both transports, so the same -p goes with and without +tcp. The handlers hold
  // the router by shared pointer, which keeps it alive as long as they exist.
  auto fe = DNSFrontEnd::StartWithTCP(
      io.executor(),
      [router](Context ctx, std::vector<uint8_t> q, packet::FlowID flow) {
        return router->Exchange(std::move(ctx), flow, std::move(q));
      },
      [router](Context ctx, std::vector<uint8_t> q, packet::FlowID flow) {
        return router->ExchangeTCP(std::move(ctx), flow, std::move(q));
      });
  const std::string at = "@127.0.0.1", port = "-p" + std::to_string(fe->port());
  // The dig logs of this run alone, in a folder of its own that goes with the test.
  const testing::TempDir dig_logs;
  const std::filesystem::path& dir = dig_logs.path();
  int n = 0;
  std::cout << "step: a tunnel-ruled name is resolved by unbound through the tunnel and answered "
               "with a fake address"
            << std::endl;
  // Kept in a named string for the whole test: the match below holds iterators into it, and its
  // capture is still read in the refresh step near the end.
  const std::string tunnelled = demo::Dig({at, port, "www.tun.test"}, dir, n++);
  std::smatch fakeMatch;
  ASSERT_TRUE(std::regex_search(tunnelled, fakeMatch, std::regex(R"(\sA\s+(198\.18\.\d+\.\d+))")))
      << tunnelled;
  // The exact counts show the routing: the tunnel's resolver was asked once, and the name never
  // reached the local one.
  EXPECT_EQ((*unbound)->Queries("www.tun.test"), 1);
  EXPECT_EQ((*dnsmasq)->Queries("www.tun.test"), 0);
  std::cout << "step: a direct-ruled name is answered by the local resolver (dnsmasq)" << std::endl;
  EXPECT_NE(demo::Dig({at, port, "www.dir.test"}, dir, n++).find("10.1.2.3"), std::string::npos);
  std::cout << "step: a blocked name gets NXDOMAIN from the router itself" << std::endl;
  EXPECT_NE(demo::Dig({at, port, "x.ads.test"}, dir, n++).find("status: NXDOMAIN"),
            std::string::npos);
  std::cout << "step: a reverse lookup of a fake address gets NXDOMAIN" << std::endl;
  EXPECT_NE(demo::Dig({at, port, "-x", "198.18.0.1"}, dir, n++).find("status: NXDOMAIN"),
            std::string::npos);
  std::cout << "step: an unruled name is asked of both; the tunnel's answer, whose address a "
               "tunnel rule routes, wins over dnsmasq's 198.51.100.6"
            << std::endl;
  const std::string dual = demo::Dig({at, port, "plain.test"}, dir, n++);
  EXPECT_NE(dual.find("203.0.113.7"), std::string::npos);
  EXPECT_EQ(dual.find("198.51.100.6"), std::string::npos);
  // Both were asked, so the answer was chosen by its address and not by skipping a resolver.
  EXPECT_EQ((*dnsmasq)->Queries("plain.test"), 1);
  EXPECT_EQ((*unbound)->Queries("plain.test"), 1);
  std::cout << "step: about 1,000 bytes of TXT without EDNS come back truncated" << std::endl;
  // +noedns leaves the client at the 512-byte limit, and +ignore keeps dig from asking again over
  // TCP, so that the truncated reply itself, with its tc flag, is printed.
  EXPECT_NE(
      demo::Dig({at, port, "+noedns", "+ignore", "big.dir.test", "TXT"}, dir, n++).find(" tc"),
      std::string::npos);
  std::cout << "step: the same with a 4096-byte buffer comes back whole" << std::endl;
  EXPECT_NE(
      demo::Dig({at, port, "+bufsize=4096", "big.dir.test", "TXT"}, dir, n++).find("ANSWER: 5"),
      std::string::npos);

  std::cout << "step: over TCP, a tunnel-ruled name is resolved by unbound through the TCP node "
               "and answered with a fake address"
            << std::endl;
  // The type has to be followed by an address of the pool, so the question's line in dig's output,
  // which also has an A, does not match.
  const std::regex fakeA(R"(\sA\s+198\.18\.\d+\.\d+)");
  const std::string overTCP = demo::Dig({"+tcp", at, port, "t1.tun.test"}, dir, n++);
  EXPECT_TRUE(std::regex_search(overTCP, fakeA)) << overTCP;
  // The real address must not reach the client: it would then connect to it directly instead of
  // through its lease.
  EXPECT_EQ(overTCP.find("198.51.100.21"), std::string::npos);
  std::cout << "step: two tunnel-ruled names on one TCP connection (+keepopen)" << std::endl;
  const std::string kept =
      demo::Dig({"+tcp", "+keepopen", at, port, "t2.tun.test", "t3.tun.test"}, dir, n++);
  // Counts the matches in the output of one dig run: one fake address for each of the two names.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(kept.begin(), kept.end(), fakeA), std::sregex_iterator()),
      2)
      << kept;
  for (const char* name : {"t1.tun.test", "t2.tun.test", "t3.tun.test"}) {
    EXPECT_EQ((*unbound)->Queries(name), 1) << name;
    EXPECT_EQ((*dnsmasq)->Queries(name), 0) << name;
  }
  // t1 from the first run and t2 and t3 from the shared connection: three queries on one or on
  // several connections count alike.
  EXPECT_EQ(router->tcpQueryTotal, 3u);
  EXPECT_EQ(router->tcpQueryFailedTotal, 0u);
  // Each went to unbound's port through a stream the TCP node opened.
  const std::vector<std::string> opens = tcpNode.Opens();
  // One stream for each query, also for the two that shared a client connection.
  EXPECT_EQ(opens.size(), 3u);
  for (const std::string& o : opens) {
    EXPECT_NE(o.find("\"port\": " + std::to_string((*unbound)->port())), std::string::npos) << o;
  }

  std::cout << "step: the real answer's 30 s pass on the store's clock; RefreshFakeIP asks "
               "unbound through the tunnel again"
            << std::endl;
  const netaddr::IPText fake = *netaddr::ParseIP(fakeMatch[1].str());
  // The real answer came with a TTL of 30 s, so 31 s make it stale. Only the store's clock jumps;
  // the router, its time-outs and the clients stay on the system clock.
  storeClock.Advance(std::chrono::seconds(31));
  auto [stale, found] = store.Lookup(fake);
  // An expired real address does not remove the lease: the fake one is still found, and the record
  // just carries an expiry in the past.
  ASSERT_TRUE(found);
  EXPECT_TRUE(stale.RealExpireAt.Before(split::FakeIPInstant::Read(storeClock)));
  auto rec = io.Run(router->RefreshFakeIP(Context::Background(), fake));
  ASSERT_TRUE(rec) << rec.error().Message();
  ASSERT_TRUE(rec->Real);
  EXPECT_EQ(netaddr::FormatIP({.bytes = rec->Real->bytes, .v6 = rec->Real->v6}), "198.51.100.20");
  // The same address came back, so the expiry, now ahead of the store's clock, is what shows that
  // the record was renewed.
  EXPECT_TRUE(split::FakeIPInstant::Read(storeClock).Before(rec->RealExpireAt));
  // One query from the first dig and one from the refresh.
  EXPECT_EQ((*unbound)->Queries("www.tun.test"), 2);
  std::cout << "refreshed " << fakeMatch[1].str() << " -> 198.51.100.20, unbound queries for "
            << "www.tun.test: " << (*unbound)->Queries("www.tun.test") << std::endl;
  // Closed from the outside in: the front-end that brings queries, then the router, then the two
  // clients the router sends through.
  fe->Stop();
  io.Run(router->Close());
  EXPECT_TRUE(io.Run((*client)->Close()));
  EXPECT_TRUE(io.Run((*streams)->Close()));
}

// The router with the scriptable double as its local resolver, asked by dig through the
// front-end: a reply truncated over UDP is fetched over TCP and given whole when it fits the
// client's EDNS size; a double silent over UDP and answering over TCP makes the first query race
// TCP after its UDP attempt timed out and mark the resolver, and the next race at once.
TEST(DnsRouterLoopbackDemo, DigRacesAndFallsBackToTCPAgainstTheDouble) {
  std::string big;
  // Forty A records. Even with names compressed to two bytes each takes 16 bytes, so together they
  // need 640, more than the 512 a client without EDNS accepts. The comma goes before every item
  // but the first, as JSON allows none at the end.
  for (int i = 1; i <= 40; i++) {
    big += std::string(i > 1 ? "," : "") + R"({"type": "A", "data": "203.0.113.)" +
           std::to_string(i) + R"("})";
  }
  auto dd = testing::DNSDouble::Start({.rules = R"({"race.dir.test": {"A": {"udp_silent": true,
                       "answers": [{"type": "A", "data": "203.0.113.77", "ttl": 60}]}},
                    "big.dir.test": {"A": {"udp_truncated": true, "answers": [)" +
                                                big + "]}}}"});
  ASSERT_TRUE(dd) << dd.error().Message();
  Clock& clock = SystemClock::Default();
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  classifier->Hints = split::NewRouteHintStore(clock);
  auto m = split::CompileRuleMatchers("custom-direct", {"dir.test"});
  ASSERT_TRUE(m);
  classifier->Custom.push_back({"custom-direct", split::RouteAction::Direct, m->Domain, m->IP});
  // One thread: the TCP exchanges wait through Bind, which wants a serial executor, and the
  // front-end runs UDP queries on the loop's executor itself.
  IoLoop io;
  // A short query time-out: the first UDP attempt gives up after half of it.
  auto r = NewDNSRouter({.dialer = std::make_shared<UDPPacketDialer>(),
                         .directStream = std::make_shared<testing::LoopbackDirectDialer>(),
                         .local = {At("127.0.0.1", (*dd)->udp_port())},
                         .classifier = classifier,
                         .policy = {"dual-auto", true},
                         .queryTimeout = std::chrono::seconds(2),
                         .clock = clock});
  ASSERT_TRUE(r) << r.error().Message();
  auto router = *r;
  auto fe = DNSFrontEnd::Start(io.executor(),
                               [router](Context ctx, std::vector<uint8_t> q, packet::FlowID flow) {
                                 return router->Exchange(std::move(ctx), flow, std::move(q));
                               });
  const std::string at = "@127.0.0.1", port = "-p" + std::to_string(fe->port());
  // The dig logs of this run alone, in a folder of its own that goes with the test.
  const testing::TempDir dig_logs;
  const std::filesystem::path& dir = dig_logs.path();
  // Starts before the first dig, so that the log lines of every step are caught.
  LogCapture logs;
  // Lists the transports of one name's queries in the order the double gives them, so a test can
  // check both their number and their sequence.
  auto transports = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& q : (*dd)->Queries()) {
      if (q.name == name) out.push_back(q.transport);
    }
    return out;
  };

  std::cout << "step: truncated over UDP; the whole TCP reply fits dig's EDNS size" << std::endl;
  const std::string whole = demo::Dig({at, port, "big.dir.test"}, dir, 0);
  EXPECT_NE(whole.find("ANSWER: 40,"), std::string::npos) << whole;
  EXPECT_EQ(whole.find(" tc"), std::string::npos) << whole;
  EXPECT_TRUE(logs.Has("split dns tcp fallback reason=truncated side=local"));
  // First UDP with the truncated reply, then one TCP query for the whole: an exact list, so an
  // extra attempt would fail here.
  EXPECT_EQ(transports("big.dir.test"), (std::vector<std::string>{"udp", "tcp"}));
  std::cout << "step: without EDNS the same reply is too large: dig gets the truncated one"
            << std::endl;
  EXPECT_NE(demo::Dig({at, port, "+noedns", "+ignore", "big.dir.test"}, dir, 1).find(" tc"),
            std::string::npos);
  EXPECT_TRUE(logs.Has("result=exceeds_stub_limit"));

  // The race marks the resolver: from then on its queries race at once.
  const uint64_t wonBefore = router->tcp().tcpWonTotal;
  std::cout << "step: UDP is silent, TCP answers: the retry races and TCP wins" << std::endl;
  // With the query time-out of 2 s, the first UDP attempt ends after 1 s and the race begins,
  // which leaves TCP time to answer within the 5 s dig waits.
  EXPECT_NE(demo::Dig({at, port, "race.dir.test"}, dir, 2).find("203.0.113.77"), std::string::npos);
  EXPECT_TRUE(logs.Has("split dns tcp fallback reason=udp_timeout side=local"));
  EXPECT_TRUE(logs.Has("split dns udp unavailable side=local action=mark"));
  // The mark stands for the endpoint, not the name. The one local resolver makes it 1.
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 1);
  std::cout << "step: the resolver is marked: the next query races at once" << std::endl;
  EXPECT_NE(demo::Dig({at, port, "race.dir.test"}, dir, 3).find("203.0.113.77"), std::string::npos);
  EXPECT_TRUE(logs.Has("reason=udp_unavailable side=local"));
  // Two races for the two race.dir.test queries. The fetches after a truncated reply are not
  // counted as races, or the total would be higher.
  EXPECT_EQ(router->tcp().tcpRaceTotal, 2u);
  EXPECT_EQ(router->tcp().tcpWonTotal - wonBefore, 2u);
  const std::vector<std::string> raced = transports("race.dir.test");
  EXPECT_EQ(std::count(raced.begin(), raced.end(), "tcp"), 2);
  // A lower bound only: the first query may send over UDP again when its retry races, while each
  // of the two queries uses TCP exactly once.
  EXPECT_GE(std::count(raced.begin(), raced.end(), "udp"), 2);
  for (const std::string& t : raced) std::cout << "double: race.dir.test over " << t << "\n";
  std::cout << "step: UDP answers again, late: its reply clears the mark" << std::endl;
  (*dd)->SetRules(R"({"race.dir.test": {"A": {"udp_delay_ms": 300,
                         "answers": [{"type": "A", "data": "203.0.113.77", "ttl": 60}]}}})");
  // UDP now answers after 300 ms, while TCP has no delay. dig may so be served by TCP, with the
  // UDP reply still on its way.
  EXPECT_NE(demo::Dig({at, port, "race.dir.test"}, dir, 4).find("203.0.113.77"), std::string::npos);
  // Waited for and not just looked up, because dig can be done before the late UDP reply arrives
  // and clears the mark.
  EXPECT_TRUE(logs.WaitFor("split dns udp unavailable side=local action=clear endpoints=1"));
  EXPECT_EQ(router->RuntimeDiagnostics().UDPUnavailableEndpoints, 0);

  fe->Stop();
  io.Run(router->Close());
  // Close has to leave no TCP worker behind. The router is still held here, so it can be asked
  // after it closed.
  EXPECT_EQ(router->tcp().tcpWorkers(), 0u);
}

// The double's faults over TCP, each refused by the router's TCP exchange with its error: asked
// of a local resolver directly (the silent one ends with the query time-out on the router's fake
// clock), and through the tunnel's TCP node. A direct exchange reads exactly the announced
// message; the tunnel's stream delivers what follows it too, which fails the exchange.
TEST(DnsRouterLoopbackDouble, TCPFaultsFailTheTCPQuery) {
  struct Case {
    const char* name;
    const char* rule;
    const char* want;  // none: the reply is taken
  };
  // Each name carries one fault, so a case chooses its fault by the name it asks. The trailing
  // bytes are the one fault without an error here.
  const std::vector<Case> direct{
      {"prefix.dir.test", R"("tcp_prefix_only": true)", "unexpected EOF"},
      {"short.dir.test", R"("tcp_short_prefix": true)", "invalid message length 11"},
      {"id.dir.test", R"("tcp_wrong_id": true)", "response ID mismatch"},
      {"qr.dir.test", R"("qr": false)", "response is not a reply"},
      {"question.dir.test", R"("question": "other.test")", "response question mismatch"},
      {"trailing.dir.test", R"("tcp_trailing": true)", nullptr},
      {"silent.dir.test", R"("tcp_silent": true)", "deadline exceeded"},
  };
  // The same trailing bytes as in the direct list, now with an error expected: the two lists pin
  // down the difference between the two exchanges.
  const std::vector<Case> tunnel{
      {"trailing.tun.test", R"("tcp_trailing": true)",
       "tunnel DNS TCP exchange: exchange response has trailing data"},
      {"id.tun.test", R"("tcp_wrong_id": true)", "response ID mismatch"},
  };
  // The double's rules are built from the case lists themselves, so a new case needs no second
  // entry. A length above 1 means that an item already follows the opening brace, and a comma is
  // due.
  std::string rules = "{";
  for (const auto* list : {&direct, &tunnel}) {
    for (const Case& c : *list) {
      if (rules.size() > 1) rules += ",";
      rules += std::string("\"") + c.name + R"(": {"A": {)" + c.rule +
               R"(, "answers": [{"type": "A", "data": "203.0.113.1"}]}})";
    }
  }
  auto dd = testing::DNSDouble::Start({.rules = rules + "}"});
  ASSERT_TRUE(dd) << dd.error().Message();
  testing::V36MapNode tcpNode({});
  ASSERT_NE(tcpNode.port(), 0);
  // Time stands still unless the test moves it, so no case but the silent one can end by a
  // time-out, however slow the machine is.
  FakeClock clock;
  IoLoop io;  // one thread: the TCP exchanges wait through Bind, which wants a serial executor
  auto streams = veltosocks::NewClient(
      io.executor(), [](std::string_view, std::string_view) {}, testing::V36Config(tcpNode.port()),
      clock);
  ASSERT_TRUE(streams) << streams.error().Message();
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  classifier->Hints = split::NewRouteHintStore(clock);
  for (auto [name, action, suffix] :
       {std::tuple{"custom-tunnel", split::RouteAction::Proxy, "tun.test"},
        {"custom-direct", split::RouteAction::Direct, "dir.test"}}) {
    auto m = split::CompileRuleMatchers(name, {suffix});
    ASSERT_TRUE(m);
    classifier->Custom.push_back({name, action, m->Domain, m->IP});
  }
  // The local resolver and the tunnel's target are the same double, on one port number for UDP and
  // TCP. Only the name's suffix decides the path: dir.test goes direct, tun.test through the node.
  auto r =
      NewDNSRouter({.dialer = std::make_shared<UDPPacketDialer>(),
                    .directStream = std::make_shared<testing::LoopbackDirectDialer>(),
                    .proxyStream = *streams,
                    .tunnelTarget = {.AddrType = 1, .Host = "127.0.0.1", .Port = (*dd)->udp_port()},
                    .local = {At("127.0.0.1", (*dd)->udp_port())},
                    .classifier = classifier,
                    .policy = {"dual-auto", true},
                    .clock = clock});
  ASSERT_TRUE(r) << r.error().Message();
  auto router = *r;
  uint64_t failures = 0;
  for (const auto* list : {&direct, &tunnel}) {
    for (const Case& c : *list) {
      SCOPED_TRACE(c.name);
      // Started and not run to its end, since the silent case needs the clock moved while its
      // exchange is under way.
      auto f = io.Start(router->ExchangeTCP(Context::Background(), {}, Query(7, c.name)));
      if (std::string_view(c.rule).find("tcp_silent") != std::string_view::npos) {
        // The clock must not move before the double has logged the query over TCP. Otherwise the
        // deadline could end the exchange while it still connects, and the silence after the query
        // would go untested.
        ASSERT_TRUE(testing::Eventually([&] {
          for (const auto& q : (*dd)->Queries()) {
            if (q.name == c.name && q.transport == "tcp") return true;
          }
          return false;
        }));
        // No queryTimeout was given to this router, so the default is the span that ends the
        // exchange.
        clock.Advance(kDefaultQueryTimeout);
      }
      auto res = f.get();
      if (!c.want) {
        ASSERT_TRUE(res) << res.error().Message();
        EXPECT_EQ(IDOf(*res), 7);
        continue;
      }
      // Counted as the cases run and compared with the router's own counter at the end: six of the
      // seven direct cases and both tunnel cases, 8 in all.
      failures++;
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
    }
  }
  EXPECT_EQ(router->tcpQueryFailedTotal, failures);
  // One stream for each tunnel case: the direct cases do not touch the node, and a faulty reply is
  // not asked for again on a new stream.
  EXPECT_EQ(tcpNode.Opens().size(), tunnel.size());
  io.Run(router->Close());
  EXPECT_TRUE(io.Run((*streams)->Close()));
}

}  // namespace
}  // namespace velto::dnsrouter
