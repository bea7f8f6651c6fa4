// Runtime starts on the fake controller: the packet part, its companion and what goes wrong.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/run_and_wait.h"
#include "base/sentinels.h"
#include "control/connect/composite_runtime.h"
#include "control/connect/connect.h"
#include "daemon/compose/engines.h"
#include "engine/veltosocks/net.h"
#include "support/fake_dialers.h"
#include "support/fakeruntime.h"
#include "support/io_loop.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

using connectconfig::ResolvedConnectConfig;
using connectconfig::VeltosocksLocalConfig;
using velto::testing::FakeController;
using velto::testing::FakeRuntime;
using velto::testing::MakeFakeRuntime;
namespace cap = velto::testing::fakecap;

struct unusedNetworkDialer final : veltosocks::NetworkDialer {
  boost::asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>> DialContext(
      Context, boost::asio::any_io_executor, std::string, std::string) override {
    co_return Fail(Error::New("not dialled here"));
  }
};

ResolvedConnectConfig VeltosocksConfig(int listen_port = 1080) {
  ResolvedConnectConfig c;
  c.Protocol = "veltosocks";
  c.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  c.Veltosocks->Frontend = {"127.0.0.1", listen_port};
  c.Veltosocks->Endpoint.Server = "node.example";
  c.Veltosocks->Endpoint.ServerCandidates = {"node.example", "alt.example"};
  c.Veltosocks->Endpoint.ServerPort = 443;
  return c;
}

ResolvedConnectConfig WireGuardConfig(bool with_veltosocks) {
  ResolvedConnectConfig c = with_veltosocks ? VeltosocksConfig() : ResolvedConnectConfig{};
  c.Protocol = "wireguard";
  c.WireGuard = std::make_shared<connectconfig::WireGuardLocalConfig>();
  c.WireGuard->PeerEndpoints = {"192.0.2.1:51820"};
  return c;
}

state::ModeState StartMode(std::string transport) {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = "global";
  return m;
}

class StartTest : public ::testing::Test {
 protected:
  StartTest() {
    env_.controller = &controller_;
    env_.executor = io_.executor();
    env_.clock = &SystemClock::Default();
    env_.startProxy = [this](Context, LogFunc, VeltosocksLocalConfig cfg)
        -> boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> {
      companions_.push_back(cfg);
      Part p = MakeFakeRuntime();
      p->listeners = {{"local-socks", "socks5", "127.0.0.1:1080"}};
      co_return std::shared_ptr<packet::Runtime>(p);
    };
  }
  using Part = std::shared_ptr<FakeRuntime>;

  // A start awaited on the runtimes' executor, as the launch awaits it there.
  static Result<startedRuntime> Start(runtimeLauncher& l, state::ModeState mode,
                                      ResolvedConnectConfig cfg) {
    return RunAndWait(l.env().executor,
                      l.startRuntimeForTransport(Context::Background(), std::move(mode),
                                                 std::move(cfg)));
  }

  velto::testing::IoLoop io_;
  FakeController controller_;
  runtimeEnv env_;
  std::vector<VeltosocksLocalConfig> companions_;
};

TEST_F(StartTest, VeltoVPNWithCompanion) {
  Part packet_part = MakeFakeRuntime();
  controller_.start = [&] { return packet_part; };
  ResolvedConnectConfig cfg = VeltosocksConfig();
  cfg.HotVeltoVPNUpstream = true;
  runtimeLauncher l(env_);
  auto rt = Start(l, StartMode("veltovpn"), cfg);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(rt->protocol, "veltovpn");
  ASSERT_EQ(controller_.specs.size(), 1u);
  EXPECT_TRUE(controller_.specs[0].VeltoVPN->HotUpstream);
  auto* composite = packet::As<packet::Composite>(rt->runtime.get());
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(composite->PacketPart(), packet_part);
  EXPECT_EQ(rt->runtime->Listeners().size(), 1u);
  auto active = activeProxyConfigForRuntime(rt->runtime, cfg);
  ASSERT_NE(active, nullptr);
  EXPECT_NE(active, cfg.Veltosocks);
  EXPECT_TRUE(rt->runtime->Close());
  EXPECT_TRUE(packet_part->Closed());
}

// The companion cannot bind its port: the packet runtime is closed again, and the bind error
// comes first, joined with the packet runtime's close error.
TEST_F(StartTest, CompanionThatCannotBindLeavesNoPacketRuntime) {
  velto::testing::SilentTCP held;
  Part packet_part = MakeFakeRuntime<cap::UpstreamDialer>();
  packet_part->upstream_dialer = std::make_shared<velto::testing::FakeStreamDialer>();
  packet_part->close_error = Error::New("packet close failed");
  controller_.start = [&] { return packet_part; };
  env_.startProxy = nullptr;  // the real proxy start, over the shared upstream
  runtimeLauncher l(env_);
  auto rt = Start(l, StartMode("veltovpn"),
                                       VeltosocksConfig(held.port()));
  ASSERT_FALSE(rt);
  EXPECT_TRUE(packet_part->Closed());
  const std::string msg = rt.error().Message();
  EXPECT_NE(msg.find("ddress already in use"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("\npacket close failed")) << msg;
  EXPECT_TRUE(errors::Is(rt.error(), packet_part->close_error));

  // Without a close error only the bind error is returned.
  Part second = MakeFakeRuntime<cap::UpstreamDialer>();
  second->upstream_dialer = std::make_shared<velto::testing::FakeStreamDialer>();
  controller_.start = [&] { return second; };
  rt = Start(l, StartMode("veltovpn"),
                                  VeltosocksConfig(held.port()));
  ASSERT_FALSE(rt);
  EXPECT_TRUE(second->Closed());
  EXPECT_EQ(rt.error().Message().find('\n'), std::string::npos) << rt.error().Message();
}

TEST_F(StartTest, WireGuardWithoutVeltosocksHasNoListeners) {
  runtimeLauncher l(env_);
  ResolvedConnectConfig cfg = WireGuardConfig(false);
  auto rt = Start(l, StartMode("wireguard"), cfg);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(rt->protocol, "wireguard");
  EXPECT_EQ(packet::As<packet::Composite>(rt->runtime.get()), nullptr);
  EXPECT_TRUE(rt->runtime->Listeners().empty());
  EXPECT_EQ(activeProxyConfigForRuntime(rt->runtime, cfg), nullptr);
  EXPECT_TRUE(companions_.empty());
  ASSERT_EQ(controller_.specs.size(), 1u);
  EXPECT_TRUE(controller_.specs[0].WireGuard->BypassEndpoints.empty());

  // With veltosocks settings a companion serves them, and the WireGuard settings let its server by.
  auto both = Start(l, StartMode("wireguard"),
                                         WireGuardConfig(true));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->protocol, "wireguard");
  EXPECT_NE(packet::As<packet::Composite>(both->runtime.get()), nullptr);
  EXPECT_EQ(controller_.specs[1].WireGuard->BypassEndpoints,
            std::vector<std::string>{"node.example:443"});
}

TEST_F(StartTest, StartsRefusedBeforeAnythingRuns) {
  runtimeLauncher l(env_);
  struct Case {
    std::string where;
    state::ModeState mode;
    ResolvedConnectConfig cfg;
    std::string err;
  } cases[] = {
      {"veltovpn without veltosocks", StartMode("veltovpn"), WireGuardConfig(false),
       "velto invalid input: current mode veltovpn requires veltosocks runtime input, got "
       "\"wireguard\""},
      {"wireguard without wireguard", StartMode("wireguard"), VeltosocksConfig(),
       "velto invalid input: current mode wireguard requires wireguard runtime input, got "
       "\"veltosocks\""},
      {"openvpn", StartMode("openvpn"), VeltosocksConfig(),
       "velto control route not implemented: openvpn runtime is not implemented yet"},
      {"auto", StartMode("auto"), VeltosocksConfig(),
       "velto invalid input: unsupported mode transport \"auto\""},
      {"proxy with wireguard", StartMode("proxy"), WireGuardConfig(false),
       "velto control route not implemented: connect protocol \"wireguard\" is not implemented "
       "yet"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    auto rt = Start(l, k.mode, k.cfg);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Message(), k.err);
  }
  EXPECT_TRUE(controller_.started.empty());

  // A pending teardown that fails stops the start first.
  env_.waitLocalRuntimeOwners = [](Context) -> boost::asio::awaitable<Status> {
    co_return Fail(Error::New("earlier teardown failed"));
  };
  runtimeLauncher waiting(env_);
  auto rt = Start(waiting, StartMode("proxy"),
                                             VeltosocksConfig());
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Message(), "earlier teardown failed");
  EXPECT_TRUE(companions_.empty());
}

// The daemon's controller of this build: a packet connect opens the adapter (in a namespace of
// the test's own) and fails cleanly, leaving no adapter.
TEST_F(StartTest, DaemonControllerRefusesPacketConnects) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
  velto::testing::TempDir dir;
  env_.paths.RuntimeDir = dir.path().string();
  auto daemon = compose::NewControllerWithRecoveryRoot("daemon", (dir / "packet").string(),
                                                       SystemClock::Default());
  ASSERT_TRUE(daemon);
  env_.controller = daemon->get();
  auto ns = velto::testing::NetNamespace::Create();
  ASSERT_TRUE(ns);
  // The controller has no pool: its start runs on the executor's thread, which must live in the
  // namespace too.
  velto::testing::NamespaceLoop loop(ns->get());
  ASSERT_FALSE(loop.entered()) << loop.entered().Message();
  // The fixture's settings outlive the loop: they get their own executor back first.
  struct restoreExecutor {
    runtimeEnv& env;
    boost::asio::any_io_executor was;
    ~restoreExecutor() { env.executor = was; }
  } restore{env_, env_.executor};
  env_.executor = loop.strand();
  runtimeLauncher l(env_);
  // Both processes are bound. The veltovpn process refuses to route anything direct without the
  // applied network's socket binder, which this build does not apply yet; this WireGuard
  // configuration, without a text configuration, fails in its process.
  for (auto [mode, cfg, want] :
       {std::tuple{StartMode("veltovpn"), VeltosocksConfig(),
                   "veltovpn direct routing requires a primary interface binder"},
        std::tuple{StartMode("wireguard"), WireGuardConfig(true),
                   "wireguard UAPI config is required"}}) {
    SCOPED_TRACE(mode.Transport.str());
    Result<startedRuntime> rt = Fail(Error::New("not started"));
    ASSERT_TRUE(velto::testing::RunInNamespace(ns->get(), [&]() -> Status {
      rt = Start(l, mode, cfg);
      return {};
    }));
    ASSERT_FALSE(rt);
    EXPECT_FALSE(errors::Is(rt.error(), packet::ErrControllerNotImplemented))
        << rt.error().Message();
    EXPECT_NE(rt.error().Message().find(want), std::string::npos) << rt.error().Message();
  }
  EXPECT_TRUE(companions_.empty());
  EXPECT_FALSE((*ns)->Run({"ip", "link", "show", "Velto"}));
}

// The companion's configuration follows the packet runtime's capabilities in order; the caller's
// configuration is never changed.
TEST(CompanionConfigTest, AdjustmentsFollowTheCapabilities) {
  auto stream_dialer = std::make_shared<velto::testing::FakeStreamDialer>();
  auto bound = std::make_shared<unusedNetworkDialer>();
  socketopt::SocketControlFunc control = [](std::string_view, std::string_view, int) {
    return Status{};
  };
  const std::vector<std::string> both = {"node.example", "alt.example"};
  const std::vector<std::string> server_only = {"node.example"};
  struct Case {
    std::string where;
    std::function<std::shared_ptr<FakeRuntime>()> make;
    std::string protocol;
    bool shared, egress, network_dialer, dial_control, probe_control;
    uint64_t generation;
    std::vector<std::string> candidates;
  } cases[] = {
      {"nothing offered", [] { return MakeFakeRuntime(); }, "veltosocks", false, false, false,
       false, false, 0, both},
      {"nothing offered, wireguard: the server alone", [] { return MakeFakeRuntime(); },
       "wireguard", false, false, false, false, false, 0, server_only},
      {"upstream dialer",
       [&] {
         auto p = MakeFakeRuntime<cap::UpstreamDialer>();
         p->upstream_dialer = stream_dialer;
         return p;
       },
       "veltosocks", true, false, false, false, false, 0, both},
      {"clock egress",
       [] {
         auto p = MakeFakeRuntime<cap::ClockEgress>();
         p->clock_egress_generation = 7;
         return p;
       },
       "veltosocks", false, false, false, false, false, 7, both},
      {"egress changes", [] { return MakeFakeRuntime<cap::EgressChange>(); }, "veltosocks", false,
       true, false, false, false, 0, both},
      {"bound dialer ends it before the socket controls",
       [&] {
         auto p = MakeFakeRuntime<cap::BoundDialer, cap::Control>();
         p->network_dialer = bound;
         p->dial_control = control;
         return p;
       },
       "wireguard", false, false, true, false, false, 0, both},
      {"no bound dialer: dial and probe controls",
       [&] {
         auto p = MakeFakeRuntime<cap::BoundDialer, cap::Control, cap::ProbeControl>();
         p->dial_control = control;
         p->probe_dial_control = control;
         return p;
       },
       "wireguard", false, false, false, true, true, 0, both},
      {"dial control without probe control",
       [&] {
         auto p = MakeFakeRuntime<cap::Control>();
         p->dial_control = control;
         return p;
       },
       "veltosocks", false, false, false, true, false, 0, both},
      {"no dial control, wireguard: the server alone",
       [] { return MakeFakeRuntime<cap::Control, cap::BoundDialer>(); }, "wireguard", false, false,
       false, false, false, 0, server_only},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    ResolvedConnectConfig cfg = VeltosocksConfig();
    cfg.Protocol = k.protocol;
    cfg.TransportOverride = "veltovpn";
    std::shared_ptr<FakeRuntime> rt = k.make();
    ResolvedConnectConfig c = companionProxyConfigForPacketRuntime(rt, cfg);
    EXPECT_EQ(c.Protocol, "veltosocks");
    EXPECT_EQ(c.TransportOverride, "");
    EXPECT_EQ(c.WireGuard, nullptr);
    ASSERT_NE(c.Veltosocks, nullptr);
    ASSERT_NE(c.Veltosocks, cfg.Veltosocks);
    const VeltosocksLocalConfig& v = *c.Veltosocks;
    EXPECT_EQ(v.SharedUpstream != nullptr, k.shared);
    if (k.shared) {
      EXPECT_EQ(v.SharedUpstream, stream_dialer);
    }
    ASSERT_TRUE(v.Endpoint.V36ClockEgress);
    EXPECT_EQ(v.Endpoint.V36ClockEgress().first, k.generation);
    EXPECT_EQ(v.EgressChanges != nullptr, k.egress);
    if (k.egress) {
      auto [unsubscribe, ok] = v.EgressChanges->SubscribeEgressChange([] {});
      EXPECT_TRUE(ok);
      EXPECT_EQ(rt->EgressSubscribers(), 1u);
      unsubscribe();
    }
    EXPECT_EQ(v.Endpoint.NetworkDialer != nullptr, k.network_dialer);
    EXPECT_EQ(static_cast<bool>(v.Endpoint.DialControl), k.dial_control);
    EXPECT_EQ(static_cast<bool>(v.Endpoint.ProbeDialControl), k.probe_control);
    EXPECT_EQ(v.Endpoint.ServerCandidates, k.candidates);
    // The caller's configuration is untouched.
    EXPECT_EQ(cfg.Veltosocks->Endpoint.ServerCandidates, both);
    EXPECT_FALSE(cfg.Veltosocks->Endpoint.V36ClockEgress);
  }
  // Without a runtime the veltosocks part is passed on as it is.
  ResolvedConnectConfig cfg = VeltosocksConfig();
  EXPECT_EQ(companionProxyConfigForPacketRuntime(nullptr, cfg).Veltosocks, cfg.Veltosocks);
}

}  // namespace
}  // namespace velto::control
