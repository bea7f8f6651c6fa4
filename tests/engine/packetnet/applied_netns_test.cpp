// The apply and its applied configuration in a namespace, with the rtnetlink monitor, the
// machine's network API and plain iproute2 as the source of changes; every result is read back
// with "ip -j".
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "base/clock.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/linux_network_api.h"
#include "support/fake_packet_parts.h"
#include "support/ipstate.h"
#include "support/netconfig_warnings.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "tun_topology.h"

namespace velto::packetnet {
namespace applied_netns_test {
namespace {

namespace fs = std::filesystem;

// The rows of "ip -j -<family> route show <args>" as one text.
std::string routes(testing::NetNamespace& ns, int family, std::vector<std::string> args = {}) {
  // The family is handed to Rows apart from the arguments, so the same call serves both address
  // families. The rows are flattened to text because the tests look for fragments such as a
  // gateway next to its device; no matching route gives "[]".
  std::vector<std::string> all = {"route", "show"};
  all.insert(all.end(), args.begin(), args.end());
  Result<boost::json::array> rows = testing::ipstate::Rows(ns, family, all);
  // A failed read becomes a text that begins with "error: ", so the reason appears in the message
  // of the check that used it.
  return rows ? boost::json::serialize(*rows) : "error: " + rows.error().Message();
}

// A test calls start, then apply, then expectRevertRestoresAll, and each step needs what the one
// before it stored here. Members are destroyed in reverse order, so cfg is released before the
// topology, the dialer and the loop.
class AppliedNetnsTest : public ::testing::Test {
 protected:
  // ASSERT leaves only this function, not the test that called it. Callers therefore wrap start,
  // apply and expectRevertRestoresAll in ASSERT_NO_FATAL_FAILURE, or the test would run on with
  // null members.
  void start(bool secondUplink) {
    Result<tunTopology> t = makeTunTopology({.second_uplink = secondUplink});
    ASSERT_TRUE(t) << t.error().Message();
    topo = std::move(t->topo);
    before = std::move(t->before);
  }
  // Needs loop to be set already, since the executor is its strand; apply creates the loop first.
  // The dialer is passed by address and so has to stay a member of the fixture.
  networkApplyOptions options() {
    networkApplyOptions o;
    o.linkDNS = *linkDNSStore::Open(dir / "link_dns.json", {});
    o.controlPlaneDialer = &dialer;
    o.executor = loop->strand();
    o.clock = &SystemClock::Default();
    return o;
  }
  // The apply of spec over the tunnel velto0, run in the client namespace (the API's and the
  // monitor's sockets are opened there): without a pool, on the thread of a loop that lives there,
  // which then runs the monitor loop and its handlings there too.
  void apply(const packet::PacketRuntimeSpec& spec, bool wireguard) {
    testing::FakeTunnel tunnel("velto0");
    loop = std::make_unique<testing::NamespaceLoop>(&topo->client());
    ASSERT_FALSE(loop->entered()) << loop->entered().Message();
    auto r = loop->Run(
        wireguard ? applyDaemonWireGuardNetwork(Context::Background(), tunnel, spec, options())
                  : applyDaemonVeltoVPNNetwork(Context::Background(), tunnel, spec, options()));
    ASSERT_TRUE(r) << r.error().Message();
    cfg = *r;
  }
  packet::PacketRuntimeSpec wireGuardSpec() {
    packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "wireguard"};
    packet::WireGuardSpec& wg = spec.WireGuard.emplace();
    wg.InterfaceAddresses = {"10.9.0.2/24"};
    wg.AllowedIPs = {"0.0.0.0/0"};
    wg.PeerEndpoints = {"203.0.113.7:51820"};
    wg.WorkingDir = dir.path().string();
    return spec;
  }
  // The monitor changes the status in its own time after a route change, so the state is polled
  // instead of read once.
  bool waitState(const std::string& want) {
    return testing::Eventually([&] { return cfg->PacketRuntimeStatus().first == want; });
  }
  std::string file() { return testing::ReadFile(dir / "network_snapshot_velto0.json"); }
  // Compares the whole observed namespace with the one taken before the apply, so the test must
  // first undo its own route changes. Dropping cfg here also keeps TearDown from reverting a
  // second time.
  void expectRevertRestoresAll() {
    ASSERT_TRUE(cfg->Revert(Context::Background()));
    cfg.reset();
    Result<testing::ipstate::Observation> after = testing::ipstate::Observe(topo->client());
    ASSERT_TRUE(after);
    EXPECT_EQ(testing::ipstate::Diff(before, *after), "");
    EXPECT_FALSE(fs::exists(dir / "network_snapshot_velto0.json"));
  }
  // Covers a test that an ASSERT ended early, with the configuration still applied.
  void TearDown() override {
    if (cfg) (void)cfg->Revert(Context::Background());
  }

  testing::CapturedNetworkWarnings logs;
  std::unique_ptr<testing::NamespaceLoop> loop;
  testing::TempDir dir;
  netconfig::ControlPlaneDialerState dialer;
  std::unique_ptr<testing::Topology> topo;
  testing::ipstate::Observation before;
  // Null until apply succeeds and again after expectRevertRestoresAll.
  std::shared_ptr<persistentAppliedNetworkConfig> cfg;
};

TEST_F(AppliedNetnsTest, WireGuardApplyFollowsTheDefaultRouteAndRevertsToBefore) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  ASSERT_NO_FATAL_FAILURE(apply(wireGuardSpec(), true));
  testing::NetNamespace& ns = topo->client();
  const testing::Uplink& u = topo->uplinks()[0];
  EXPECT_NE(routes(ns, 4, {"dev", "velto0"}), "[]");
  // One search string spans both keys, so gateway and device must belong to the same route and
  // stand next to each other in this order.
  EXPECT_NE(
      routes(ns, 4, {"203.0.113.7"}).find(R"("gateway":")" + u.peer_v4 + R"(","dev":"veth0")"),
      std::string::npos)
      << routes(ns, 4, {"203.0.113.7"});
  Result<std::string> link = testing::OutputIn(ns, {"ip", "-j", "link", "show", "velto0"});
  ASSERT_TRUE(link);
  // The spec names no MTU, so 1420 is the value the apply chose by itself.
  EXPECT_NE(link->find(R"("mtu":1420)"), std::string::npos) << *link;
  struct stat st;
  ASSERT_EQ(::stat((dir / "network_snapshot_velto0.json").c_str(), &st), 0);
  // The mask 07777 keeps the setuid, setgid and sticky bits too, so the mode must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(file().starts_with(R"({"reverts":[{)")) << file();
  EXPECT_EQ(file().find('\n'), std::string::npos) << "compact";
  EXPECT_EQ(cfg->PacketRuntimeStatus().first, "connected");

  // No default route of either family: degraded; a route back: connected again.
  ASSERT_TRUE(ns.Run({"ip", "-4", "route", "del", "default"}));
  ASSERT_TRUE(ns.Run({"ip", "-6", "route", "del", "default"}));
  ASSERT_TRUE(waitState("degraded"));
  EXPECT_EQ(cfg->PacketRuntimeStatus().second, "no default route");
  // The test deleted these routes itself, so the revert cannot be expected to bring them back.
  // They return with metric 100 to match the state that the final comparison uses.
  ASSERT_TRUE(ns.Run(
      {"ip", "-4", "route", "add", "default", "via", u.peer_v4, "dev", "veth0", "metric", "100"}));
  ASSERT_TRUE(ns.Run(
      {"ip", "-6", "route", "add", "default", "via", u.peer_v6, "dev", "veth0", "metric", "100"}));
  ASSERT_TRUE(waitState("connected")) << cfg->PacketRuntimeStatus().second;
  ASSERT_NO_FATAL_FAILURE(expectRevertRestoresAll());
}

TEST_F(AppliedNetnsTest, APrimaryMovedToTheSecondUplinkMovesTheBypassRoute) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_NO_FATAL_FAILURE(apply(wireGuardSpec(), true));
  testing::NetNamespace& ns = topo->client();
  const testing::Uplink& second = topo->uplinks()[1];
  // Without a metric the new IPv4 route gets metric 0, the most preferred, and so becomes the
  // primary.
  ASSERT_TRUE(
      ns.Run({"ip", "route", "replace", "default", "via", second.peer_v4, "dev", second.dev}));
  const std::string moved = R"("gateway":")" + second.peer_v4 + R"(","dev":"veth1")";
  ASSERT_TRUE(testing::Eventually([&] {
    return routes(ns, 4, {"203.0.113.7"}).find(moved) != std::string::npos &&
           cfg->PacketRuntimeStatus().first == "connected";
  })) << routes(ns, 4, {"203.0.113.7"});
  ASSERT_TRUE(testing::Eventually([&] {
    return file().find(R"("gateway":")" + second.peer_v4 + "\"") != std::string::npos;
  })) << file();
  // The route added by the test is the test's own; it goes before the comparison.
  ASSERT_TRUE(ns.Run({"ip", "route", "del", "default", "via", second.peer_v4, "dev", second.dev}));
  ASSERT_NO_FATAL_FAILURE(expectRevertRestoresAll());
}

TEST_F(AppliedNetnsTest, VeltoVPNApplySetsHalfDefaultsAndTheTunnelDNS) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "veltovpn"};
  packet::VeltoVPNSpec& v = spec.VeltoVPN.emplace();
  // No route is listed here; the two checked below come from the apply.
  v.Netconfig = packet::VeltoVPNNetconfigSpec{
      .MTU = 1420, .InterfaceAddresses = {"10.7.0.1/30"}, .DNS = {"10.7.0.2"}};
  v.WorkingDir = dir.path().string();
  ASSERT_NO_FATAL_FAILURE(apply(spec, false));
  testing::NetNamespace& ns = topo->client();
  const std::string tunnelRoutes = routes(ns, 4, {"dev", "velto0"});
  EXPECT_NE(tunnelRoutes.find(R"("dst":"0.0.0.0/1")"), std::string::npos) << tunnelRoutes;
  EXPECT_NE(tunnelRoutes.find(R"("dst":"128.0.0.0/1")"), std::string::npos) << tunnelRoutes;
  EXPECT_NE(testing::ReadFile(dir / "link_dns.json").find("10.7.0.2"), std::string::npos)
      << testing::ReadFile(dir / "link_dns.json");
  EXPECT_EQ(cfg->NetworkConfigStatus().Interface, "velto0");
  ASSERT_NO_FATAL_FAILURE(expectRevertRestoresAll());
}

}  // namespace
}  // namespace applied_netns_test
}  // namespace velto::packetnet
