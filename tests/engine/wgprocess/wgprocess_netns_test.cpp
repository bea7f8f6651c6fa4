// The WireGuard process with our real engine, its bind pinned by the real primary binder, against
// wireguard-go across the shared two-namespace topology. The applied network configuration is
// the shared fake with the real binder: the routes the test sets up stand in for its plan.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "engine/netconfig/binder.h"
#include "engine/wgprocess/wgprocess.h"
#include "support/child_process.h"
#include "support/fake_applied_network.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::wgprocess {
namespace {

using velto::testing::CommandOutput;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class WireGuardProcessNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and TUN devices";
    const std::string tag = std::to_string(getpid() % 100000);
    go_if_ = "wgp" + tag;
    tun_name_ = "vlt" + tag;
    auto topo = velto::testing::Topology::Create({.second_uplink = true});
    ASSERT_TRUE(topo) << topo.error().Message();
    topo_ = std::move(*topo);
    go_pid_ = velto::testing::Spawn(topo_->internet().Wrap({"wireguard-go", "-f", go_if_}),
                                    dir_.path() / "go.log");
    ASSERT_TRUE(velto::testing::WaitForPath("/var/run/wireguard/" + go_if_ + ".sock"));
    const std::string go_key = Trim(CommandOutput("wg genkey"));
    const std::string our_key = Trim(CommandOutput("wg genkey"));
    go_pub_ = Trim(CommandOutput("echo " + go_key + " | wg pubkey"));
    our_pub_ = Trim(CommandOutput("echo " + our_key + " | wg pubkey"));
    velto::testing::WriteFile(dir_.path() / "go.key", go_key + "\n");
    auto& inet = topo_->internet();
    ASSERT_TRUE(inet.Run({"wg", "set", go_if_, "listen-port", "51820", "private-key",
                          (dir_.path() / "go.key").string(), "peer", our_pub_, "allowed-ips",
                          "10.99.0.2/32"}));
    ASSERT_TRUE(inet.Run({"ip", "addr", "add", "10.99.0.1/24", "dev", go_if_}));
    ASSERT_TRUE(inet.Run({"ip", "link", "set", go_if_, "up"}));
    // The peer's endpoint lies behind the client's default route, which the tunnel's
    // half-default routes capture: only a socket pinned to the uplink reaches it.
    uapi_ = "private_key=" + Hex(our_key) +
            "\nlisten_port=51821\nreplace_peers=true\npublic_key=" + Hex(go_pub_) +
            "\nendpoint=" + velto::testing::kInternetHostV4 +
            ":51820\nreplace_allowed_ips=true\nallowed_ip=10.99.0.0/24\n";
  }
  void TearDown() override {
    if (go_pid_ > 0) {
      kill(go_pid_, SIGTERM);
      velto::testing::WaitExit(go_pid_);
    }
    if (HasFailure()) std::cerr << velto::testing::ReadFile(dir_.path() / "go.log");
  }
  static std::string Hex(const std::string& b64) {
    return Trim(CommandOutput("echo " + b64 + " | base64 -d | od -An -tx1 -v | tr -d ' \\n'"));
  }
  // The primary of the client's uplink i, as the monitor would report it.
  netmon::Primary PrimaryOn(int i) {
    const auto& u = topo_->uplinks()[i];
    const int index = topo_->IfIndex(u.dev);
    netmon::Primary p;
    p.IPv4 =
        netmon::DefaultRoute{.Family = 4, .IfName = u.dev, .IfIndex = index, .Gateway = u.peer_v4};
    p.IPv6 =
        netmon::DefaultRoute{.Family = 6, .IfName = u.dev, .IfIndex = index, .Gateway = u.peer_v6};
    return p;
  }
  // The devices our UDP sockets on 51821 are bound to, as ss prints them ("%veth0").
  std::string BoundDevices() {
    return CommandOutput(
        "ip netns exec " + topo_->client().name() +
        " ss -Huan 'sport = :51821' | grep -o '%[a-z0-9]*' | sort -u | tr '\\n' ' '");
  }

  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::Topology> topo_;
  pid_t go_pid_ = -1;
  std::string go_if_, tun_name_, go_pub_, our_pub_, uapi_;
};

TEST_F(WireGuardProcessNetns, PinnedSocketsReachThePeerAndMoveWithThePrimary) {
  auto& client = topo_->client();
  auto binder = netconfig::NewBinder();
  binder->Update(PrimaryOn(0));
  auto net = std::dynamic_pointer_cast<velto::testing::fakenet::Applied>(
      velto::testing::MakeFakeNetwork<velto::testing::fakenet::Applied>());
  net->binder = binder;
  auto tunnel = std::make_shared<velto::testing::FakeTunnel>(tun_name_);
  packet::PacketRuntimeSpec spec;
  spec.Backend = "daemon";
  spec.Kind = "wireguard";
  spec.WireGuard.emplace();
  spec.WireGuard->UAPIConfig = uapi_;
  spec.WireGuard->DNS = {"10.99.0.1"};
  spec.WireGuard->InterfaceAddresses = {"10.99.0.2/24"};
  spec.WireGuard->PeerEndpoints = {std::string(velto::testing::kInternetHostV4) + ":51820"};
  std::vector<std::string> engine_log;
  std::mutex log_mu;
  std::shared_ptr<packet::Process> proc;
  Status started_st = velto::testing::RunInNamespace(&client, [&]() -> Status {
    auto dev = tun::Device::Create({.name = tun_name_, .mtu = 1420, .vnet_hdr = true});
    if (!dev) return Fail(dev.error());
    tunnel->device = std::move(*dev);
    auto started =
        startDaemonWireGuard(Context(), *tunnel, net.get(), spec,
                             {.clock = &SystemClock::Default(), .log = [&](std::string_view l) {
                                std::lock_guard lk(log_mu);
                                engine_log.emplace_back(l);
                              }});
    if (!started) return Fail(started.error());
    proc = *started;
    return {};
  });
  ASSERT_TRUE(started_st) << started_st.error().Message();
  ASSERT_TRUE(client.Run({"ip", "addr", "add", "10.99.0.2/24", "dev", tun_name_}));
  ASSERT_TRUE(client.Run({"ip", "route", "add", "0.0.0.0/1", "dev", tun_name_}));
  ASSERT_TRUE(client.Run({"ip", "route", "add", "128.0.0.0/1", "dev", tun_name_}));
  EXPECT_EQ(BoundDevices(), "%veth0 ");

  // The wait provokes the handshake with a probe to the tunnel's DNS server.
  auto* waiter = packet::As<packet::WireGuardHandshakeWaiter>(proc.get());
  ASSERT_TRUE(velto::testing::RunInNamespace(&client, [&]() -> Status {
    auto [ctx, cancel] =
        Context::WithTimeout(Context(), std::chrono::seconds(60), SystemClock::Default());
    Status st = waiter->WaitWireGuardHandshake(ctx);
    cancel();
    return st;
  })) << "handshake";
  ASSERT_TRUE(client.Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  const traffic::Totals before =
      packet::As<packet::TrafficTotalsProvider>(proc.get())->TrafficTotals();
  EXPECT_EQ(before.Unit, "inner_ip");
  EXPECT_GE(before.Uploaded, 2u * 84);
  EXPECT_GE(before.Downloaded, 2u * 84);

  // The default route moves to the second uplink: the hook re-opens the sockets bound to it.
  ASSERT_TRUE(client.Run({"ip", "route", "del", "default", "dev", "veth0"}));
  binder->Update(PrimaryOn(1));
  ASSERT_TRUE(velto::testing::RunInNamespace(
      &client, [&]() -> Status { return net->Hook().UpdateBind(Context()); }));
  EXPECT_EQ(BoundDevices(), "%veth1 ");
  ASSERT_TRUE(client.Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  EXPECT_NE(CommandOutput("ip netns exec " + topo_->internet().name() + " wg show " + go_if_ +
                          " endpoints"),
            "");
  EXPECT_GT(packet::As<packet::TrafficTotalsProvider>(proc.get())->TrafficTotals().Downloaded,
            before.Downloaded);
  EXPECT_TRUE(proc->Close());
  proc.reset();  // the engine's retired sockets go with it
  EXPECT_EQ(BoundDevices(), "");
  EXPECT_FALSE(client.Run({"ip", "link", "show", tun_name_}));
  std::lock_guard lk(log_mu);
  for (const auto& l : engine_log) ADD_FAILURE() << "engine error: " << l;
}

}  // namespace
}  // namespace velto::wgprocess
