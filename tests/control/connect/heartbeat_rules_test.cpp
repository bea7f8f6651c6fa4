// The heartbeat's pure rules as tables: protocol words, egress addresses, the family test over
// a list of addresses, the backend's interval and the request's own time-out.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "connectconfig/connectconfig.h"
#include "control/connect/heartbeat.h"
#include "control/runtime/runtime_state.h"

namespace velto::control {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;

// Keeps the order of the list, so the comparisons below check the order as well as the addresses.
std::vector<std::string> Texts(const std::vector<address>& addrs) {
  std::vector<std::string> out;
  for (const address& a : addrs) out.push_back(a.to_string());
  return out;
}

// Blanks and letter case do not count: " VeltoVPN " gives the same result as "veltovpn". The two
// columns are independent, since veltovpn and veltosocks share the word SS but only the former
// requires packet egress. An empty or unknown protocol has no word and requires no egress.
TEST(HeartbeatRulesTest, ProtocolWords) {
  struct Case {
    std::string protocol;
    std::optional<std::string> word;
    bool egress;
  };
  const Case cases[] = {
      {"veltovpn", "SS", true},     {" VeltoVPN ", "SS", true},     {"veltosocks", "SS", false},
      {"wireguard", "WGVPN", true}, {"ov", "OPENVPN", false},       {"OpenVPN", "OPENVPN", false},
      {"", std::nullopt, false},    {"proxy", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatAPIProtocol(c.protocol), c.word) << "where: " << c.protocol;
    EXPECT_EQ(heartbeatRequiresPacketEgress(c.protocol), c.egress) << "where: " << c.protocol;
  }
}

// Three conditions must hold together: the source is node or smart, the node ID is not blank, and
// the protocol has a word. Each row that expects no snapshot breaks exactly one of them, for
// example "proxy" as the protocol of an otherwise good smart record.
TEST(HeartbeatRulesTest, OnlyNodeAndSmartRecordsWithAWordGetASnapshot) {
  struct Case {
    std::string source, node, protocol;
    bool want;
    // Has a default so that rows without a snapshot can leave it out.
    bool egress = false;
  };
  const Case cases[] = {
      {"node", " 101 ", "veltosocks", true, false},
      {"smart", "101", " VeltoVPN ", true, true},
      {"node", "101", "wireguard", true, true},
      {"config", "101", "veltosocks", false},
      {"profile", "101", "veltovpn", false},
      {"node", "  ", "veltovpn", false},
      {"smart", "101", "proxy", false},
  };
  for (const Case& c : cases) {
    runtimeState rt;
    rt.source = c.source;
    rt.nodeID = c.node;
    rt.protocol = c.protocol;
    rt.apiBaseURL = "https://api.example";
    rt.proxyCfg = std::make_shared<connectconfig::VeltosocksLocalConfig>();
    // One literal and one host name: only the literal may turn up in the snapshot.
    rt.proxyCfg->Endpoint.ServerCandidates = {"198.51.100.7", "node.example"};
    const std::string where = c.source + "/" + c.node + "/" + c.protocol;
    std::optional<heartbeatRuntimeSnapshot> snap = snapshotHeartbeatRuntime(&rt);
    ASSERT_EQ(snap.has_value(), c.want) << "where: " << where;
    if (!snap) continue;
    EXPECT_EQ(snap->nodeID, "101") << "where: " << where;
    EXPECT_EQ(snap->baseURL, "https://api.example") << "where: " << where;
    EXPECT_EQ(snap->requiresPacketEgress, c.egress) << "where: " << where;
    // The addresses are filled in for veltosocks too, although that snapshot does not require
    // packet egress.
    EXPECT_EQ(Texts(snap->packetEgressAddrs), std::vector<std::string>{"198.51.100.7"})
        << "where: " << where;
  }
  EXPECT_FALSE(snapshotHeartbeatRuntime(nullptr));
}

TEST(HeartbeatRulesTest, EgressAddressesAreTheIPLiteralsAmongTheCandidates) {
  struct Case {
    std::string where;
    std::vector<std::string> candidates;
    std::string server;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"bracketed IPv6, IPv4, host name",
       {" [2001:db8::1] ", "198.51.100.7", "node.example"},
       "",
       {"2001:db8::1", "198.51.100.7"}},
      {"candidates win over the server", {"203.0.113.5"}, "198.51.100.9", {"203.0.113.5"}},
      {"the server when no candidates", {}, " 198.51.100.9 ", {"198.51.100.9"}},
      {"entries with a port and half brackets",
       {"198.51.100.7:443", "[2001:db8::1]:443", "[::1"},
       "",
       {}},
      {"host names only", {"a.example", "b.example"}, "", {}},
  };
  for (const Case& c : cases) {
    connectconfig::VeltosocksLocalConfig cfg;
    cfg.Endpoint.ServerCandidates = c.candidates;
    cfg.Endpoint.Server = c.server;
    EXPECT_EQ(Texts(heartbeatPacketEgressAddrs(&cfg)), c.want) << "where: " << c.where;
  }
  EXPECT_TRUE(heartbeatPacketEgressAddrs(nullptr).empty());
}

TEST(HeartbeatRulesTest, AnyAddressOfTheList) {
  engine::NetworkConfigStatus only_v4;
  only_v4.PrimaryFamilies = {"ipv4"};
  engine::NetworkConfigStatus only_v6_routes;
  // PrimaryFamilies stays empty here, so the family has to be taken from the text of the route.
  only_v6_routes.PrimaryRoutes = {"ipv6 default dev tun0"};
  connectconfig::VeltosocksLocalConfig mixed, v4_only, names;
  mixed.Endpoint.ServerCandidates = {"[2001:db8::1]", "198.51.100.7", "node.example"};
  v4_only.Endpoint.ServerCandidates = {"198.51.100.7", "203.0.113.5"};
  names.Endpoint.ServerCandidates = {"a.example", "b.example"};

  EXPECT_TRUE(networkConfigSupportsAnyAddr(only_v4, heartbeatPacketEgressAddrs(&mixed)));
  EXPECT_FALSE(networkConfigSupportsAnyAddr(only_v6_routes, heartbeatPacketEgressAddrs(&v4_only)));
  // Host names give no address, so they never fail the family test.
  EXPECT_TRUE(networkConfigSupportsAnyAddr(only_v6_routes, heartbeatPacketEgressAddrs(&names)));
  // Without a network status there is nothing to rule a family out, so the test passes.
  EXPECT_TRUE(networkConfigSupportsAnyAddr(std::nullopt, heartbeatPacketEgressAddrs(&v4_only)));
}

// Zero and negative values fall back to 900 seconds, and values above 86400 are cut to a day:
// 86401 gives 24 hours. The largest int64 guards the order of steps, as converting it to a finer
// unit before the cap could overflow.
TEST(HeartbeatRulesTest, NextIntervalIsTheBackendsCappedAtADay) {
  struct Case {
    int64_t seconds;
    Duration want;
  };
  const Case cases[] = {
      {60, std::chrono::seconds(60)},
      {1, std::chrono::seconds(1)},
      {0, std::chrono::seconds(900)},
      {-5, std::chrono::seconds(900)},
      {86400, std::chrono::hours(24)},
      {86401, std::chrono::hours(24)},
      {std::numeric_limits<int64_t>::max(), std::chrono::hours(24)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(heartbeatNextInterval(c.seconds), c.want) << "where: " << c.seconds;
  }
}

// The earlier deadline wins. A caller's 10 seconds are kept and a caller's 60 are cut to
// kHeartbeatRequestTimeout, so the test holds only while that constant lies between the two.
TEST(HeartbeatRulesTest, RequestContextKeepsAnEarlierDeadline) {
  FakeClock clock;
  // The fake clock stands still during the test, so deadlines can be compared exactly.
  const MonoTime now = clock.Monotonic();
  {
    auto [ctx, cancel] = heartbeatRequestContext(Context::Background(), clock);
    ASSERT_TRUE(ctx.Deadline());
    EXPECT_EQ(*ctx.Deadline(), now + kHeartbeatRequestTimeout);
    // The returned cancel has to end the request's context at once, well before its deadline.
    cancel();
    EXPECT_TRUE(ctx.Done());
  }
  {
    auto [parent, pcancel] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(10), clock);
    auto [ctx, cancel] = heartbeatRequestContext(parent, clock);
    EXPECT_EQ(*ctx.Deadline(), now + std::chrono::seconds(10));
    cancel();  // does nothing to the caller's context
    EXPECT_FALSE(parent.Done());
    pcancel();
  }
  {
    auto [parent, pcancel] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(60), clock);
    auto [ctx, cancel] = heartbeatRequestContext(parent, clock);
    EXPECT_EQ(*ctx.Deadline(), now + kHeartbeatRequestTimeout);
    cancel();
    pcancel();
  }
}

}  // namespace
}  // namespace velto::control
