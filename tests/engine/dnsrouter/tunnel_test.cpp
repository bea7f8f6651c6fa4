// The router through the real tunnel client: three v36 UDP test nodes on 127.0.0.2 to 127.0.0.4,
// each relaying to a dnsmasq that plays the node's DNS server. The router and the client share a
// fake clock: nothing times out unless the test moves it (it ends the first attempt once the
// primary has plainly been tried), while the nodes answer in real time.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "engine/dnsrouter/internal.h"
#include "engine/veltosocks/veltosocks.h"
#include "router_fixture.h"
#include "support/dns_servers.h"
#include "support/v36_udp_node.h"

namespace velto::dnsrouter {
namespace {

using testing::UDPNode;
using testing::UDPNodeOptions;

// The A record of a reply, as text ("" without one).
std::string AnswerA(std::span<const uint8_t> reply) {
  Result<dnsmsg::Message> m = dnsmsg::Parse(reply);
  if (!m || m->answers.empty()) return "";
  const auto* a = std::get_if<dnsmsg::AData>(&m->answers[0].data);
  if (a == nullptr) return "";
  return std::to_string(a->addr[0]) + "." + std::to_string(a->addr[1]) + "." +
         std::to_string(a->addr[2]) + "." + std::to_string(a->addr[3]);
}

class TunnelRouter : public ::testing::Test {
 protected:
  ~TunnelRouter() override {
    if (router) io.Run(router->Close());
    if (client) {
      EXPECT_TRUE(io.Run(client->Close()));
    }
  }
  // Nodes with the given faults, one port for all three as the client's candidates share it.
  void Start(const std::vector<std::vector<std::string>>& faults) {
    auto d = testing::Dnsmasq::Start({.records = {"--host-record=tunnel.velto.test,10.7.7.7"}});
    ASSERT_TRUE(d) << d.error().Message();
    dns = std::move(*d);
    for (int i = 0; i < 3; i++) {
      const int port = i == 0 ? 0 : nodes[0]->port();
      nodes.push_back(std::make_unique<UDPNode>(UDPNodeOptions{
          .host = "127.0.0." + std::to_string(i + 2), .port = port, .faults = faults[i]}));
      ASSERT_NE(nodes.back()->port(), 0);
    }
    auto c = veltosocks::NewClient(
        io.executor(),
        [this](std::string_view level, std::string_view msg) {
          std::lock_guard l(mu);
          clientLogs.push_back(std::string(level) + " " + std::string(msg));
        },
        testing::V36Config(nodes[0]->port(), {"127.0.0.2", "127.0.0.3", "127.0.0.4"}), clock);
    ASSERT_TRUE(c) << c.error().Message();
    client = *c;
    auto r =
        NewDNSRouter({.dialer = std::make_shared<FakePacketDialer>(clock),
                      .proxyDatagrams = client,
                      .tunnelTarget = {.AddrType = 1, .Host = "127.0.0.1", .Port = dns->port()},
                      .queryTimeout = std::chrono::seconds(1),
                      .clock = clock});
    ASSERT_TRUE(r) << r.error().Message();
    router = *r;
    ASSERT_TRUE(router->UpdateTunnelUpstream(eps, nullptr, client));
  }
  std::future<Result<std::vector<uint8_t>>> Ask(const std::vector<uint8_t>& query) {
    auto snap = router->configSnapshot();
    return io.Start(router->exchangeTargets(Context::Background(), query, {},
                                            snap.tunnel.plan(snap.directSupport)));
  }
  int ClientLogs(std::string_view line) {
    std::lock_guard l(mu);
    return int(std::count_if(clientLogs.begin(), clientLogs.end(), [&](const std::string& s) {
      return s.find(line) != std::string::npos;
    }));
  }

  const std::vector<Endpoint> eps{At("127.0.0.2", 53), At("127.0.0.3", 53), At("127.0.0.4", 53)};
  FakeClock clock;
  IoLoop io{2};
  std::unique_ptr<testing::Dnsmasq> dns;
  std::vector<std::unique_ptr<UDPNode>> nodes;
  std::shared_ptr<veltosocks::Client> client;
  std::shared_ptr<PacketDNSRouter> router;
  std::mutex mu;
  std::vector<std::string> clientLogs;
};

TEST_F(TunnelRouter, AQueryOverTheNativeTransportIsAnsweredByTheNodesDNSServer) {
  LogCapture logs;
  Start({{}, {}, {}});
  const auto query = Query(0x3131, "tunnel.velto.test");
  auto r = Ask(query).get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(IDOf(*r), 0x3131);
  EXPECT_EQ(AnswerA(*r), "10.7.7.7");
  EXPECT_TRUE(
      logs.Has("split dns upstream recv matched transport_id=1 local=0.0.0.0:0 "
               "endpoint=tunnel#1"));
  EXPECT_FALSE(logs.Has("127.0.0."));
}

TEST_F(TunnelRouter, ASilentPrimaryFailsOverToTheSecondCandidateOnce) {
  LogCapture logs;
  Start({{"silent"}, {}, {"silent"}});
  ASSERT_EQ(client->UDPUpstream().first, 0);
  const auto query = Query(0x4141, "tunnel.velto.test");
  const MonoTime start = clock.Monotonic();
  auto f = Ask(query);
  // The primary's handshake went unanswered; its half of the budget then runs out.
  ASSERT_TRUE(nodes[0]->WaitCount("dropped", 1));
  ASSERT_TRUE(clock.WaitForTimersAt(start + std::chrono::milliseconds(500), 1));
  clock.Advance(std::chrono::milliseconds(500));
  auto r = f.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(AnswerA(*r), "10.7.7.7");
  EXPECT_EQ(client->UDPUpstream().first, 1);
  EXPECT_EQ(ClientLogs("veltosocks udp upstream switched candidate=2/3 reason=dns"), 1);
  EXPECT_TRUE(logs.Has("split dns tunnel upstream confirmed endpoint=tunnel#2"));

  // The next query tries the second candidate first, and is answered there at once.
  LogCapture next;
  auto again = Ask(Query(0x4242, "tunnel.velto.test")).get();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(AnswerA(*again), "10.7.7.7");
  EXPECT_TRUE(next.Has("split dns upstream prepare endpoint=tunnel#2"));
  EXPECT_FALSE(next.Has("endpoint=tunnel#1"));
  EXPECT_FALSE(next.Has("split dns upstream retry"));
  EXPECT_EQ(ClientLogs("veltosocks udp upstream switched"), 1);
  EXPECT_FALSE(logs.Has("127.0.0."));
}

}  // namespace
}  // namespace velto::dnsrouter
