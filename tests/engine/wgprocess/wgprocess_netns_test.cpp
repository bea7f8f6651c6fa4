// The WireGuard process with our real engine, its bind pinned by the real primary binder, against
// wireguard-go across the shared two-namespace topology. Some tests run it over the shared fake
// of the applied network configuration with the real binder (the routes the test sets up stand in
// for its plan); the others over the real applied configuration, as the daemon's controller
// builds it: the plan applied by the configurator, the rtnetlink monitor and its loop.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cstring>

#include "engine/netconfig/binder.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/plans.h"
#include "engine/wgprocess/wgprocess.h"
#include "support/child_process.h"
#include "support/fake_applied_network.h"
#include "support/ipstate.h"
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
    tun_name_ = "Velto";  // the daemon's name; the client namespace is the test's own
    tunnel_ = std::make_shared<velto::testing::FakeTunnel>(tun_name_);
    auto topo = velto::testing::Topology::Create({.second_uplink = true});
    ASSERT_TRUE(topo) << topo.error().Message();
    topo_ = std::move(*topo);
    go_pid_ = velto::testing::Spawn(topo_->internet().Wrap({"wireguard-go", "-f", go_if_}),
                                    dir_.path() / "go.log");
    ASSERT_TRUE(velto::testing::WaitForUnixListener("/var/run/wireguard/" + go_if_ + ".sock"));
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
    if (applied_proc_) (void)applied_proc_->Close();
    applied_proc_.reset();
    if (cfg_) (void)cfg_->Revert(Context::Background());
    cfg_.reset();
    for (pid_t pid : {go_pid_, second_pid_}) {
      if (pid > 0) {
        kill(pid, SIGTERM);
        velto::testing::WaitExit(pid);
      }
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

  // Starts the process in the client namespace over a new TUN device with the tunnel address and
  // the half-default routes.
  std::shared_ptr<packet::Process> StartIn(packet::PacketRuntimeSpec spec,
                                           packet::NetworkHandle* net) {
    auto& client = topo_->client();
    std::shared_ptr<packet::Process> proc;
    Status st = velto::testing::RunInNamespace(&client, [&]() -> Status {
      auto dev = tun::Device::Create({.name = tun_name_, .mtu = 1420, .vnet_hdr = true});
      if (!dev) return Fail(dev.error());
      tunnel_->device = std::move(*dev);
      auto started =
          startDaemonWireGuard(Context(), *tunnel_, net, spec,
                               {.clock = &SystemClock::Default(), .log = [&](std::string_view l) {
                                  std::lock_guard lk(log_mu_);
                                  engine_log_.emplace_back(l);
                                }});
      if (!started) return Fail(started.error());
      proc = *started;
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return nullptr;
    EXPECT_TRUE(client.Run({"ip", "addr", "add", "10.99.0.2/24", "dev", tun_name_}));
    EXPECT_TRUE(client.Run({"ip", "route", "add", "0.0.0.0/1", "dev", tun_name_}));
    EXPECT_TRUE(client.Run({"ip", "route", "add", "128.0.0.0/1", "dev", tun_name_}));
    return proc;
  }
  packet::PacketRuntimeSpec Spec(std::vector<std::string> candidates = {}) {
    packet::PacketRuntimeSpec spec;
    spec.Backend = "daemon";
    spec.Kind = "wireguard";
    spec.WireGuard.emplace();
    spec.WireGuard->UAPIConfig = uapi_;
    spec.WireGuard->DNS = {"10.99.0.1"};
    spec.WireGuard->InterfaceAddresses = {"10.99.0.2/24"};
    spec.WireGuard->PeerEndpoints = {std::string(velto::testing::kInternetHostV4) + ":51820"};
    spec.WireGuard->ServerCandidates = std::move(candidates);
    return spec;
  }
  std::shared_ptr<velto::testing::fakenet::Applied> Network(std::shared_ptr<netconfig::Binder> b) {
    auto net = std::dynamic_pointer_cast<velto::testing::fakenet::Applied>(
        velto::testing::MakeFakeNetwork<velto::testing::fakenet::Applied>());
    net->binder = std::move(b);
    return net;
  }
  void ExpectNoEngineErrors() {
    std::lock_guard lk(log_mu_);
    for (const auto& l : engine_log_) ADD_FAILURE() << "engine error: " << l;
  }

  // A second wireguard-go in the internet namespace with the node's key, listening on 51822.
  void StartSecondServer() {
    auto& inet = topo_->internet();
    second_if_ = go_if_ + "b";
    second_pid_ = velto::testing::Spawn(inet.Wrap({"wireguard-go", "-f", second_if_}),
                                        dir_.path() / "go2.log");
    ASSERT_TRUE(velto::testing::WaitForUnixListener("/var/run/wireguard/" + second_if_ + ".sock"));
    ASSERT_TRUE(inet.Run({"wg", "set", second_if_, "listen-port", "51822", "private-key",
                          (dir_.path() / "go.key").string(), "peer", our_pub_, "allowed-ips",
                          "10.99.0.2/32"}));
    ASSERT_TRUE(inet.Run({"ip", "link", "set", second_if_, "up"}));
  }
  // The process's switch to a candidate, from the client namespace (where its probes go out),
  // with `limit` for the caller's context.
  Status SwitchTo(packet::Process* proc, int index, Duration limit) {
    auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc);
    return velto::testing::RunInNamespace(&topo_->client(), [&]() -> Status {
      auto [ctx, cancel] = Context::WithTimeout(Context(), limit, SystemClock::Default());
      Status st = sw->SwitchWireGuardEndpoint(ctx, index, sw->WireGuardNetworkRevision());
      cancel();
      return st;
    });
  }
  engine::WireGuardRuntimeDiagnostics Diagnostics(packet::Process* proc) {
    return *packet::As<packet::PacketRuntimeDiagnosticsProvider>(proc)
                ->PacketRuntimeDiagnostics()
                ->WireGuard;
  }

  // ---- over the real applied network configuration ----

  packet::PacketRuntimeSpec AppliedSpec(std::vector<std::string> candidates = {}) {
    packet::PacketRuntimeSpec spec = Spec(std::move(candidates));
    spec.WireGuard->AllowedIPs = {"0.0.0.0/0"};
    spec.WireGuard->MTU = 1420;
    spec.WireGuard->WorkingDir = dir_.path().string();
    return spec;
  }
  // As the daemon's controller does: the plan of spec applied over a new TUN device in the client
  // namespace, on a loop that lives there and then runs the configuration's monitor loop and its
  // handlings (their new sockets open in the namespace), then the process started over the
  // applied configuration. The process is closed and the network reverted at the end of the test.
  std::shared_ptr<packet::Process> ApplyAndStart(const packet::PacketRuntimeSpec& spec) {
    Status st = velto::testing::RunInNamespace(&topo_->client(), [&]() -> Status {
      auto dev = tun::Device::Create({.name = tun_name_, .mtu = 1420, .vnet_hdr = true});
      if (!dev) return Fail(dev.error());
      tunnel_->device = std::move(*dev);
      packetnet::networkApplyOptions o;
      auto dns = packetnet::linkDNSStore::Open(dir_.path() / "link_dns.json", {});
      if (!dns) return Fail(dns.error());
      o.linkDNS = *dns;
      o.controlPlaneDialer = &dialer_;
      // Without a pool the platform work runs on the loop's thread, in the namespace.
      loop_ = std::make_unique<velto::testing::NamespaceLoop>(&topo_->client());
      if (Error err = loop_->entered()) return Fail(err);
      o.executor = loop_->strand();
      o.clock = &SystemClock::Default();
      auto cfg = loop_->Run(packetnet::applyDaemonWireGuardNetwork(Context(), *tunnel_, spec, o));
      if (!cfg) return Fail(cfg.error());
      cfg_ = *cfg;
      Options po{.clock = &SystemClock::Default()};
      po.log = [&](std::string_view l) {
        std::lock_guard lk(log_mu_);
        engine_log_.emplace_back(l);
      };
      po.newStdBind = [&] {
        auto b = wireguard::NewStdBind();
        std_bind_ = b.get();
        return b;
      };
      auto started = startDaemonWireGuard(Context(), *tunnel_, cfg_.get(), spec, po);
      if (!started) return Fail(started.error());
      applied_proc_ = *started;
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return st ? applied_proc_ : nullptr;
  }
  // The device the engine's socket of a family is pinned to, as the kernel gives it back: the
  // name (SO_BINDTODEVICE) and the index (SO_BINDTOIFINDEX), "name#index".
  std::string PinnedTo(bool v6) {
    const int fd = std_bind_->SocketFd(v6);
    char name[IFNAMSIZ] = {};
    socklen_t name_len = sizeof name;
    int index = -1;
    socklen_t index_len = sizeof index;
    if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &name_len) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &index_len) != 0) {
      return "error: " + std::string(strerror(errno));
    }
    return std::string(name) + "#" + std::to_string(index);
  }
  std::string Device(int uplink) {
    const std::string& dev = topo_->uplinks()[uplink].dev;
    return dev + "#" + std::to_string(topo_->IfIndex(dev));
  }
  // The client's routes of "ip -j -<family> route show <args>" as one text.
  std::string Routes(int family, std::vector<std::string> args) {
    args.insert(args.begin(), {"route", "show"});
    auto rows = velto::testing::ipstate::Rows(topo_->client(), family, args);
    return rows ? boost::json::serialize(*rows) : "error: " + rows.error().Message();
  }
  // Whether the client routes prefix (exactly) via the uplink's gateway and device.
  bool BypassedOn(int uplink, const std::string& prefix) {
    const auto& u = topo_->uplinks()[uplink];
    const bool v6 = prefix.find(':') != std::string::npos;
    return Routes(v6 ? 6 : 4, {prefix})
               .find(R"("gateway":")" + (v6 ? u.peer_v6 : u.peer_v4) + R"(","dev":")" + u.dev +
                     "\"") != std::string::npos;
  }
  Status WaitHandshake(packet::Process* proc) {
    return velto::testing::RunInNamespace(&topo_->client(), [&]() -> Status {
      auto [ctx, cancel] =
          Context::WithTimeout(Context(), std::chrono::seconds(60), SystemClock::Default());
      // A loop of its own, whose threads send the probes from the client's namespace.
      velto::testing::IoLoop io;
      Status st =
          io.Run(packet::As<packet::WireGuardHandshakeWaiter>(proc)->WaitWireGuardHandshake(ctx));
      cancel();
      return st;
    });
  }
  std::string GoShow(const std::string& dev, const std::string& what) {
    return CommandOutput("ip netns exec " + topo_->internet().name() + " wg show " + dev + " " +
                         what);
  }

  std::shared_ptr<velto::testing::FakeTunnel> tunnel_;
  std::mutex log_mu_;
  std::vector<std::string> engine_log_;
  velto::testing::TempDir dir_;
  std::unique_ptr<velto::testing::Topology> topo_;
  pid_t go_pid_ = -1, second_pid_ = -1;
  std::string go_if_, second_if_, tun_name_, go_pub_, our_pub_, uapi_;
  // Over the real applied configuration: the loop of its work in the client namespace, the
  // configuration, the process over it and its standard bind (owned by the engine).
  std::unique_ptr<velto::testing::NamespaceLoop> loop_;
  netconfig::ControlPlaneDialerState dialer_;
  std::shared_ptr<packetnet::persistentAppliedNetworkConfig> cfg_;
  std::shared_ptr<packet::Process> applied_proc_;
  wireguard::Bind* std_bind_ = nullptr;
};

TEST_F(WireGuardProcessNetns, PinnedSocketsReachThePeerAndMoveWithThePrimary) {
  auto& client = topo_->client();
  auto binder = netconfig::NewBinder();
  binder->Update(PrimaryOn(0));
  auto net = Network(binder);
  std::shared_ptr<packet::Process> proc = StartIn(Spec(), net.get());
  ASSERT_TRUE(proc);
  EXPECT_EQ(BoundDevices(), "%veth0 ");

  // The wait provokes the handshake with a probe to the tunnel's DNS server.
  auto* waiter = packet::As<packet::WireGuardHandshakeWaiter>(proc.get());
  ASSERT_TRUE(velto::testing::RunInNamespace(&client, [&]() -> Status {
    auto [ctx, cancel] =
        Context::WithTimeout(Context(), std::chrono::seconds(60), SystemClock::Default());
    velto::testing::IoLoop io;  // its threads in the client's namespace, where the probe goes out
    Status st = io.Run(waiter->WaitWireGuardHandshake(ctx));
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
  // Closed, though still held: the TUN is gone already, so its name is free for the next tunnel.
  EXPECT_FALSE(client.Run({"ip", "link", "show", tun_name_})) << "the closed engine holds its TUN";
  proc.reset();  // the engine's retired sockets go with it
  EXPECT_EQ(BoundDevices(), "");
  EXPECT_FALSE(client.Run({"ip", "link", "show", tun_name_}));
  ExpectNoEngineErrors();
}

// A second wireguard-go with the node's key on another port: the switch moves the peer there,
// waits for the new handshake and counts the failover; a switch to a port where nothing answers
// rolls the peer back once the caller's time is up, and the tunnel keeps working.
TEST_F(WireGuardProcessNetns, SwitchToASecondServerAndBackAfterAFailedOne) {
  auto& inet = topo_->internet();
  ASSERT_NO_FATAL_FAILURE(StartSecondServer());
  const std::string& second = second_if_;
  // Replies to our tunnel address leave by the second server once we are there.
  ASSERT_TRUE(inet.Run({"ip", "route", "add", "10.99.0.2/32", "dev", second}));
  const std::string host = velto::testing::kInternetHostV4;
  auto binder = netconfig::NewBinder();
  binder->Update(PrimaryOn(0));
  auto net = Network(binder);
  auto proc = StartIn(Spec({host + ":51820", host + ":51822", host + ":51899"}), net.get());
  ASSERT_TRUE(proc);
  auto diagnostics = [&] { return Diagnostics(proc.get()); };
  auto switch_to = [&](int index, Duration limit) { return SwitchTo(proc.get(), index, limit); };
  ASSERT_TRUE(switch_to(1, std::chrono::seconds(60)));
  EXPECT_NE(
      CommandOutput("ip netns exec " + inet.name() + " wg show " + second + " latest-handshakes"),
      our_pub_ + "\t0\n");
  EXPECT_EQ(diagnostics().PreferredCandidate, 2);
  EXPECT_EQ(diagnostics().FailoverTotal, 1u);
  ASSERT_EQ(net->updates.size(), 1u);
  bool bypass = false;
  for (const auto& ex : net->updates[0]) bypass |= ex.Endpoint == host + ":51822";
  EXPECT_TRUE(bypass);

  Status failed = switch_to(2, std::chrono::seconds(2));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("wireguard handshake was not observed"),
            std::string::npos)
      << failed.error().Message();
  EXPECT_EQ(diagnostics().PreferredCandidate, 2);
  EXPECT_EQ(diagnostics().FailoverTotal, 1u);
  ASSERT_EQ(net->updates.size(), 3u);  // the move and its rollback
  EXPECT_EQ(net->updates[2].size(), net->updates[0].size());
  // Back on the second server: its session still carries the tunnel.
  const std::string before =
      CommandOutput("ip netns exec " + inet.name() + " wg show " + second + " transfer");
  ASSERT_TRUE(topo_->client().Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  EXPECT_NE(CommandOutput("ip netns exec " + inet.name() + " wg show " + second + " transfer"),
            before);
  // The engine logged the refused sends to the closed port; nothing else is checked of its log.
  EXPECT_TRUE(proc->Close());
}

// The peer's endpoint is a port nothing listens on: the handshake draws ICMP port unreachable,
// which the bind reads off its error queue, and the process reports it as a "peer" failure of
// that endpoint at the network revision of the moment.
TEST_F(WireGuardProcessNetns, AClosedPortGivesAPeerEventWithTheCurrentRevision) {
  const std::string host = velto::testing::kInternetHostV4;
  const std::string closed = host + ":51899";
  const size_t at = uapi_.find(":51820\n");
  ASSERT_NE(at, std::string::npos);
  uapi_.replace(at, 6, ":51899");
  packet::PacketRuntimeSpec spec = Spec({closed, host + ":51820"});
  spec.WireGuard->PeerEndpoints = {closed};
  auto binder = netconfig::NewBinder();
  binder->Update(PrimaryOn(0));
  auto net = Network(binder);
  auto proc = StartIn(spec, net.get());
  ASSERT_TRUE(proc);
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(proc.get());
  // A network change before the failure: the event carries the revision it moved to.
  ASSERT_TRUE(
      net->Hook().ApplyResult(Context(), netconfig::ReconfigureResult{},
                              netconfig::networkReconfigureCause::reconfigureCauseNetworkChange));
  ASSERT_EQ(sw->WireGuardNetworkRevision(), 1u);
  std::mutex mu;
  std::vector<packet::WireGuardEndpointEvent> events;
  auto unsubscribe = sw->WireGuardEndpointEvents([&](const packet::WireGuardEndpointEvent& ev) {
    std::lock_guard lk(mu);
    events.push_back(ev);
  });
  // A packet into the tunnel makes the engine send its initiation to the closed port.
  (void)topo_->client().Run({"ping", "-c", "1", "-W", "1", "10.99.0.1"});
  EXPECT_TRUE(velto::testing::Eventually([&] {
    std::lock_guard lk(mu);
    return !events.empty();
  }));
  unsubscribe();
  EXPECT_TRUE(proc->Close());
  std::lock_guard lk(mu);
  ASSERT_FALSE(events.empty());
  // Each later retry of the handshake may draw one more: all name the same failure.
  for (const auto& ev : events) {
    EXPECT_EQ(ev.FailedEndpoint, closed);
    EXPECT_EQ(ev.Revision, 1u);
    EXPECT_EQ(ev.Failure, packet::WireGuardEndpointFailure::Peer);
  }
}

// Over the real applied configuration the tunnel holds both halves of the IPv4 default route: only
// sockets pinned to the primary reach the peer. When the default routes move to the second uplink,
// the monitor loop moves the bypass route and re-opens the sockets pinned there.
TEST_F(WireGuardProcessNetns, OverTheAppliedNetworkTheSocketsArePinnedAndFollowThePrimary) {
  auto& client = topo_->client();
  std::shared_ptr<packet::Process> proc = ApplyAndStart(AppliedSpec());
  ASSERT_TRUE(proc);
  const std::string on_tunnel = Routes(4, {"dev", tun_name_});
  EXPECT_NE(on_tunnel.find(R"("dst":"0.0.0.0/1")"), std::string::npos) << on_tunnel;
  EXPECT_NE(on_tunnel.find(R"("dst":"128.0.0.0/1")"), std::string::npos) << on_tunnel;
  const std::string endpoint = velto::testing::kInternetHostV4;
  EXPECT_TRUE(BypassedOn(0, endpoint)) << Routes(4, {endpoint});
  EXPECT_EQ(PinnedTo(false), Device(0));
  EXPECT_EQ(PinnedTo(true), Device(0));
  ASSERT_TRUE(WaitHandshake(proc.get()));
  ASSERT_TRUE(client.Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  EXPECT_EQ(GoShow(go_if_, "endpoints"), our_pub_ + "\t10.60.1.2:51821\n");

  const auto& second = topo_->uplinks()[1];
  ASSERT_TRUE(client.Run({"ip", "-4", "route", "replace", "default", "via", second.peer_v4, "dev",
                          second.dev, "metric", "50"}));
  ASSERT_TRUE(client.Run({"ip", "-6", "route", "replace", "default", "via", second.peer_v6, "dev",
                          second.dev, "metric", "50"}));
  EXPECT_TRUE(velto::testing::Eventually([&] {
    return PinnedTo(false) == Device(1) && PinnedTo(true) == Device(1);
  })) << PinnedTo(false)
      << " " << PinnedTo(true);
  EXPECT_TRUE(BypassedOn(1, endpoint)) << Routes(4, {endpoint});
  ASSERT_TRUE(client.Run({"ping", "-c", "2", "-W", "10", "10.99.0.1"}));
  EXPECT_EQ(GoShow(go_if_, "endpoints"), our_pub_ + "\t10.60.2.2:51821\n");
  EXPECT_TRUE(velto::testing::Eventually([&] {
    return cfg_->PacketRuntimeStatus().first == "connected";
  })) << cfg_->PacketRuntimeStatus().second;
  // The routes the test added are its own; they go before the revert.
  for (const char* family : {"-4", "-6"}) {
    ASSERT_TRUE(
        client.Run({"ip", family, "route", "del", "default", "dev", second.dev, "metric", "50"}));
  }
  EXPECT_TRUE(proc->Close());
  EXPECT_TRUE(cfg_->Revert(Context()));
  ExpectNoEngineErrors();
}

// Three candidates: wireguard-go on the internet host, a second one with the node's key on
// another address, and an address where every datagram is dropped. The switch to the second
// moves the endpoint's bypass route there; the switch to the silent one sends its handshake
// there and, once the caller's time is up, puts the routes and the peer back.
TEST_F(WireGuardProcessNetns, OverTheAppliedNetworkASwitchMovesTheBypassRouteOrRollsBack) {
  auto& inet = topo_->internet();
  ASSERT_NO_FATAL_FAILURE(StartSecondServer());
  const std::string& second = second_if_;
  const std::string first = velto::testing::kInternetHostV4, other = "203.0.113.11",
                    silent = "203.0.113.12";
  ASSERT_TRUE(inet.Run({"ip", "addr", "add", other + "/32", "dev", "lo"}));
  ASSERT_TRUE(inet.Run({"ip", "addr", "add", silent + "/32", "dev", "lo"}));
  // Dropped without an answer (no ICMP either), counted.
  ASSERT_TRUE(inet.Run({"nft",
                        "add table ip silent; add chain ip silent in { type filter hook "
                        "input priority 0; }; add rule ip silent in ip daddr " +
                            silent + " counter drop"}));
  auto proc = ApplyAndStart(AppliedSpec({first + ":51820", other + ":51822", silent + ":51820"}));
  ASSERT_TRUE(proc);
  auto diagnostics = [&] { return Diagnostics(proc.get()); };
  auto switch_to = [&](int index, Duration limit) { return SwitchTo(proc.get(), index, limit); };
  EXPECT_TRUE(BypassedOn(0, first)) << Routes(4, {first});
  EXPECT_EQ(Routes(4, {other}), "[]");
  // Replies to our tunnel address leave by the second server once we are there.
  ASSERT_TRUE(inet.Run({"ip", "route", "add", "10.99.0.2/32", "dev", second}));

  Status moved = switch_to(1, std::chrono::seconds(60));
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_TRUE(BypassedOn(0, other)) << Routes(4, {other});
  EXPECT_EQ(Routes(4, {first}), "[]");
  EXPECT_NE(GoShow(second, "latest-handshakes"), our_pub_ + "\t0\n");
  EXPECT_EQ(diagnostics().PreferredCandidate, 2);
  EXPECT_EQ(diagnostics().FailoverTotal, 1u);
  ASSERT_TRUE(topo_->client().Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));

  Status failed = switch_to(2, std::chrono::seconds(2));
  ASSERT_FALSE(failed);
  // The rollback itself succeeded: a failed one would be joined to the error and mark the
  // tunnel degraded.
  EXPECT_EQ(failed.error().Message(),
            "wireguard handshake was not observed: context deadline exceeded");
  EXPECT_EQ(cfg_->PacketRuntimeStatus().first, "connected");
  const std::string counted =
      CommandOutput("ip netns exec " + inet.name() + " nft list chain ip silent in");
  EXPECT_EQ(counted.find("counter packets 0 "), std::string::npos) << counted;
  EXPECT_NE(counted.find("counter packets "), std::string::npos) << counted;
  EXPECT_TRUE(BypassedOn(0, other)) << Routes(4, {other});
  EXPECT_EQ(Routes(4, {silent}), "[]");
  EXPECT_EQ(diagnostics().PreferredCandidate, 2);
  EXPECT_EQ(diagnostics().FailoverTotal, 1u);
  // The peer is back on the second server, whose session still carries the tunnel.
  const std::string before = GoShow(second, "transfer");
  ASSERT_TRUE(topo_->client().Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  EXPECT_NE(GoShow(second, "transfer"), before);
  EXPECT_TRUE(proc->Close());
  EXPECT_TRUE(cfg_->Revert(Context()));
}

// "direct" adds a bypass route via the primary for each local-network prefix beside the
// endpoint's; "protected" takes them away again and leaves the endpoint's.
TEST_F(WireGuardProcessNetns, OverTheAppliedNetworkTheLANReloadAddsAndRemovesTheBypassRoutes) {
  auto proc = ApplyAndStart(AppliedSpec());
  ASSERT_TRUE(proc);
  auto* reloader = packet::As<packet::LocalNetworkReloader>(proc.get());
  const std::string endpoint = velto::testing::kInternetHostV4;
  for (const char* mode : {"direct", "protected"}) {
    Status st = reloader->ReloadLocalNetwork(Context(), engine::LocalNetworkMode(mode), cfg_.get());
    ASSERT_TRUE(st) << mode << ": " << st.error().Message();
    for (const char* prefix : packetnet::wireGuardLocalNetworkPrefixes) {
      const bool v6 = std::string_view(prefix).find(':') != std::string_view::npos;
      if (std::string_view(mode) == "direct") {
        EXPECT_TRUE(BypassedOn(0, prefix)) << prefix << ": " << Routes(v6 ? 6 : 4, {prefix});
      } else {
        EXPECT_EQ(Routes(v6 ? 6 : 4, {prefix}), "[]") << prefix;
      }
    }
    EXPECT_TRUE(BypassedOn(0, endpoint)) << mode << ": " << Routes(4, {endpoint});
  }
  ASSERT_TRUE(topo_->client().Run({"ping", "-c", "1", "-W", "10", "10.99.0.1"}));
  EXPECT_TRUE(proc->Close());
  EXPECT_TRUE(cfg_->Revert(Context()));
}

}  // namespace
}  // namespace velto::wgprocess
