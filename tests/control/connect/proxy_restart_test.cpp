#include "control/connect/proxy_restart.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/composite_runtime.h"
#include "support/fakeruntime.h"
#include "support/http_server.h"
#include "support/io_loop.h"
#include "support/loopback.h"
#include "support/scripted_seams.h"
#include "support/service_fixture.h"
#include "support/v36_map_node.h"

namespace velto::control {
namespace {

using connectconfig::VeltosocksLocalConfig;
using velto::testing::FakeCallLog;
using velto::testing::FakeRuntime;
using velto::testing::ServiceFixture;
using velto::testing::SilentTCP;

std::vector<state::Listener> ListenersOn(int port) {
  const std::string addr = Sprintf("127.0.0.1:%d", port);
  return {{"local-socks", "socks5", addr}, {"local-http", "http", addr}};
}

std::vector<std::string> ListenerRows(const std::vector<state::Listener>& listeners) {
  std::vector<std::string> out;
  for (const state::Listener& l : listeners)
    out.push_back(l.Name + " " + l.Scheme + " " + l.Address);
  return out;
}

std::vector<std::string> LinesOf(const Error& err) {
  std::vector<std::string> out;
  std::istringstream text(err ? err.Message() : "");
  for (std::string l; std::getline(text, l);) out.push_back(l);
  return out;
}

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = velto::testing::BindLoopback(fd);
  close(fd);
  return port;
}

// A service with a live proxy record and a runtime launcher whose proxy starts go through
// `startProxy` (the real local proxy unless a test scripts it); the hooks the restart reaches are
// recorded.
class ProxyListenerRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o = f_.Options();
    velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
      calls_.Record("reconcile " + reason);
    };
    velto::testing::Scripted(o).closePACService = [this](Service&) {
      calls_.Record("close PAC");
      return Status{};
    };
    velto::testing::Scripted(o).queueRemoteChannelDisconnect = [this](Service&, std::shared_ptr<runtimeState>,
                                                  std::shared_ptr<runtimeLocalTeardown>) {
      calls_.Record("remote disconnect");
    };
    ASSERT_TRUE(f_.Start(std::move(o)));
    runtimeEnv env;
    env.executor = io_.executor();
    env.clock = &SystemClock::Default();
    env.pool = &io_.pool();
    env.log = [this](std::string_view level, std::string_view msg) { f_.svc->Log(level, msg); };
    env.waitLocalRuntimeOwners = [this](Context ctx) {
      return f_.svc->runtimes().waitLocalRuntimeOwnersAsync(ctx, true);
    };
    env.startProxy = [this](Context ctx, LogFunc logf, VeltosocksLocalConfig cfg)
        -> boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> {
      calls_.Record(Sprintf("start proxy %d", cfg.Frontend.ListenPort));
      if (before_start_) before_start_(cfg);
      if (fake_start_) co_return fake_start_(cfg);
      co_return co_await launcher_->startProxyRuntimeWithConfigDefault(std::move(ctx),
                                                                       std::move(logf), cfg);
    };
    launcher_ = std::make_unique<runtimeLauncher>(env);
  }

  // A live record serving `proxy` from `cfg`, with a runtime context of its own.
  std::shared_ptr<runtimeState> Install(std::shared_ptr<packet::Runtime> engine,
                                        const VeltosocksLocalConfig& cfg,
                                        std::string protocol = "veltosocks") {
    auto rt = std::make_shared<runtimeState>();
    rt->protocol = std::move(protocol);
    rt->runtime = std::move(engine);
    rt->listeners = fieldcopy::As<std::vector<state::Listener>>(rt->runtime->Listeners());
    rt->proxyCfg = std::make_shared<VeltosocksLocalConfig>(cfg);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    rt->ctx = ctx;
    rt->cancel = cancel;
    f_.svc->runtimes().setRuntime(rt);
    return rt;
  }

  proxyRestartOutcome Restart(const std::vector<state::Listener>& listeners) {
    runtimeCommandLock::Guard command = f_.svc->connectHost().runtimeCommands().lockCommand();
    return io_.Run(restartActiveProxyRuntime(f_.svc->connectHost(), *launcher_, listeners));
  }

  // Fakes for the proxy parts: each start makes one serving the configuration's port.
  void FakeProxies() {
    fake_start_ = [this](const VeltosocksLocalConfig& cfg) {
      auto px = FakeRuntime::With(FakeRuntime::kTrafficTotals);
      px->listeners =
          fieldcopy::As<std::vector<engine::Listener>>(ListenersOn(cfg.Frontend.ListenPort));
      started_.push_back(px);
      return Result<std::shared_ptr<packet::Runtime>>(px);
    };
  }

  velto::testing::IoLoop io_{2};
  FakeCallLog calls_;  // outlives the service, whose close calls the hooks
  ServiceFixture f_;
  std::unique_ptr<runtimeLauncher> launcher_;
  std::function<void(const VeltosocksLocalConfig&)> before_start_;
  std::function<Result<std::shared_ptr<packet::Runtime>>(const VeltosocksLocalConfig&)> fake_start_;
  std::vector<std::shared_ptr<FakeRuntime>> started_;
};

// The real local proxy through the v36 node, fetched with curl.
class RealProxyRestartTest : public ProxyListenerRestartTest {
 protected:
  void SetUp() override {
    ProxyListenerRestartTest::SetUp();
    ASSERT_GT(node_.port(), 0) << "v36 node did not start";
    cfg_.Endpoint = velto::testing::V36NodeEndpoint(node_.port());
    // Started past the recording hook: the calls a test sees are its own.
    auto started = velto::testing::OnFreePort([&](int port) {
      cfg_.Frontend = {"127.0.0.1", port};
      return io_.Run(launcher_->startProxyRuntimeWithConfigDefault(Context::Background(),
                                                                   launcher_->env().log, cfg_));
    });
    ASSERT_TRUE(started) << started.error().Message();
    old_port_ = cfg_.Frontend.ListenPort;
    proxy_ = *started;
  }
  void TearDown() override {
    if (proxy_ && !f_.svc->runtimes().runtime()) (void)proxy_->Close();
  }

  bool Fetches(int port) {
    return velto::testing::CommandOutput(
               Sprintf("curl -sS --max-time 30 --socks5-hostname 127.0.0.1:%d "
                       "http://origin.test/ 2>&1",
                       port)) == kBody;
  }
  bool Refused(int port) {
    return velto::testing::CommandOutput(
               Sprintf("curl -sS --max-time 5 --socks5-hostname 127.0.0.1:%d "
                       "http://origin.test/ >/dev/null 2>&1; echo $?",
                       port)) != "0\n";
  }
  // Restarts on a port that was free a moment ago, again on another when some other test took
  // it in between.
  std::pair<proxyRestartOutcome, int> RestartOnFreePort() {
    for (int attempt = 0;; ++attempt) {
      int port = FreeLoopbackPort();
      proxyRestartOutcome out = Restart(ListenersOn(port));
      if (out.restarted || attempt == 20 ||
          Msg(out.err).find("ddress already in use") == std::string::npos) {
        return {out, port};
      }
    }
  }
  static std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }
  // The session's downloaded bytes as the sampler sees them a second later.
  uint64_t SessionDownloaded() {
    f_.clock.Advance(std::chrono::seconds(1));
    f_.svc->traffic().Sample({f_.clock.Now(), f_.clock.Monotonic()});
    return f_.svc->traffic().View().Downloaded;
  }

  static constexpr std::string_view kBody = "through the moved listener\n";
  velto::testing::LoopbackHTTPServer origin_{std::string(kBody)};
  velto::testing::V36MapNode node_{{Sprintf("origin.test=%d", origin_.port())}};
  VeltosocksLocalConfig cfg_;
  int old_port_ = 0;
  std::shared_ptr<packet::Runtime> proxy_;
};

TEST_F(RealProxyRestartTest, MovesTheLiveProxyAndRollsBackWhenTheNewPortIsTaken) {
  // Disconnected: nothing to restart, nothing started.
  proxyRestartOutcome idle = Restart(ListenersOn(FreeLoopbackPort()));
  EXPECT_FALSE(idle.restarted);
  EXPECT_FALSE(idle.ctx);
  EXPECT_FALSE(idle.err) << Msg(idle.err);
  EXPECT_TRUE(calls_.Calls().empty());

  std::shared_ptr<runtimeState> rt = Install(proxy_, cfg_);
  ASSERT_TRUE(Fetches(old_port_));
  ASSERT_TRUE(testing::Eventually([&] { return SessionDownloaded() > 0; }));
  const traffic::Snapshot before = f_.svc->traffic().View();
  const uint64_t revision = f_.svc->runtimes().runtimeRevision();

  auto [moved, new_port] = RestartOnFreePort();
  ASSERT_TRUE(moved.restarted) << Msg(moved.err);
  ASSERT_TRUE(moved.ctx);
  EXPECT_FALSE(moved.ctx->Done());
  EXPECT_TRUE(Fetches(new_port));
  EXPECT_TRUE(Refused(old_port_));
  EXPECT_EQ(f_.svc->runtimes().runtime(), rt);
  EXPECT_EQ(ListenerRows(rt->listeners), ListenerRows(ListenersOn(new_port)));
  EXPECT_EQ(rt->proxyCfg->Frontend.ListenPort, new_port);
  EXPECT_EQ(rt->proxyCfg->Endpoint.ServerPort, node_.port());
  EXPECT_GT(f_.svc->runtimes().runtimeRevision(), revision);
  // The replaced proxy's bytes stay in the session: its totals moved into the record.
  EXPECT_EQ(rt->retiredProxyTraffic.Unit, "payload");
  EXPECT_GE(rt->retiredProxyTraffic.Downloaded, before.Downloaded);
  EXPECT_EQ(f_.svc->traffic().View().Session, before.Session);
  EXPECT_GE(SessionDownloaded(), before.Downloaded) << "no drop when the listener moved";
  EXPECT_TRUE(testing::Eventually([&] {
    return SessionDownloaded() > rt->retiredProxyTraffic.Downloaded;
  })) << "the new proxy's bytes come on top";

  // The next port is taken: the previous one serves again.
  SilentTCP held;
  proxyRestartOutcome refused = Restart(ListenersOn(held.port()));
  EXPECT_FALSE(refused.restarted);
  EXPECT_EQ(Msg(refused.err).rfind("restart local proxy listener: ", 0), 0u) << Msg(refused.err);
  EXPECT_EQ(LinesOf(refused.err).size(), 1u) << Msg(refused.err);
  EXPECT_TRUE(Fetches(new_port));
  EXPECT_EQ(f_.svc->runtimes().runtime(), rt);
  EXPECT_EQ(ListenerRows(rt->listeners), ListenerRows(ListenersOn(new_port)));
  EXPECT_EQ(calls_.Count("remote disconnect"), 0);
}

TEST_F(RealProxyRestartTest, StopsTheRuntimeWhenNeitherPortOpens) {
  std::shared_ptr<runtimeState> rt = Install(proxy_, cfg_);
  SilentTCP held;
  std::unique_ptr<SilentTCP> old_held;
  // Once the old proxy let go of its port, something else takes it before the rollback can.
  before_start_ = [&](const VeltosocksLocalConfig& cfg) {
    if (cfg.Frontend.ListenPort == held.port()) old_held = std::make_unique<SilentTCP>(old_port_);
  };

  proxyRestartOutcome out = Restart(ListenersOn(held.port()));
  ASSERT_NE(old_held, nullptr);
  ASSERT_EQ(old_held->port(), old_port_);
  EXPECT_FALSE(out.restarted);
  std::vector<std::string> lines = LinesOf(out.err);
  ASSERT_EQ(lines.size(), 3u) << Msg(out.err);
  EXPECT_EQ(lines[0].rfind("restart local proxy listener: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("restore previous local proxy listener: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "active runtime stopped after local proxy listener rollback failed");

  EXPECT_EQ(f_.svc->runtimes().runtime(), nullptr);
  EXPECT_TRUE(rt->ctx.Done());
  EXPECT_EQ(calls_.Calls(),
            (std::vector<std::string>{
                Sprintf("start proxy %d", held.port()), Sprintf("start proxy %d", old_port_),
                "close PAC", "remote disconnect", "reconcile proxy-listen-restart-failed"}));
  EXPECT_EQ(f_.CountLog("WARN stopped active runtime after local proxy listener restart failed"),
            1);
  EXPECT_TRUE(f_.svc->runtimes().waitLocalRuntimeOwners(Context::Background(), true))
      << "torn down";
}

TEST_F(ProxyListenerRestartTest, ACompositeKeepsItsPacketPart) {
  FakeProxies();
  auto packet_part = FakeRuntime::With(FakeRuntime::kNetworkConfig);
  auto old_proxy = FakeRuntime::With(FakeRuntime::kTrafficTotals);
  old_proxy->listeners = fieldcopy::As<std::vector<engine::Listener>>(ListenersOn(1080));
  old_proxy->totals = {.Available = true, .Unit = "payload", .Uploaded = 10, .Downloaded = 20};
  VeltosocksLocalConfig cfg;
  cfg.Frontend = {"127.0.0.1", 1080};
  std::shared_ptr<runtimeState> rt =
      Install(std::make_shared<compositeRuntime>(packet_part, old_proxy), cfg, "veltovpn");
  std::shared_ptr<VeltosocksLocalConfig> first_cfg = rt->proxyCfg;

  proxyRestartOutcome out = Restart(ListenersOn(1081));
  ASSERT_TRUE(out.restarted) << out.err.Message();
  ASSERT_EQ(started_.size(), 1u);
  auto* composite = packet::As<packet::Composite>(rt->runtime.get());
  ASSERT_NE(composite, nullptr);
  EXPECT_EQ(composite->PacketPart(), packet_part);
  EXPECT_EQ(composite->ProxyPart(), started_[0]);
  EXPECT_EQ(packet_part->log.Count("Close"), 0) << "the packet runtime keeps running";
  EXPECT_EQ(old_proxy->log.Count("Close"), 1);
  EXPECT_EQ(ListenerRows(rt->listeners), ListenerRows(ListenersOn(1081)));
  EXPECT_EQ(rt->proxyCfg->Frontend.ListenPort, 1081);
  EXPECT_EQ(first_cfg->Frontend.ListenPort, 1080) << "the record's copy, not the old one, changed";

  // A second move adds the next proxy's bytes to the retired ones.
  started_[0]->totals = {.Available = true, .Unit = "payload", .Uploaded = 5, .Downloaded = 6};
  ASSERT_TRUE(Restart(ListenersOn(1082)).restarted);
  EXPECT_EQ(packet::As<packet::Composite>(rt->runtime.get())->PacketPart(), packet_part);
  EXPECT_TRUE(rt->retiredProxyTraffic.Available);
  EXPECT_EQ(rt->retiredProxyTraffic.Unit, "payload");
  EXPECT_EQ(rt->retiredProxyTraffic.Uploaded, 15u);
  EXPECT_EQ(rt->retiredProxyTraffic.Downloaded, 26u);
  EXPECT_EQ(packet_part->log.Count("Close"), 0);
}

TEST_F(ProxyListenerRestartTest, RefusedListenersAndAReplacedRecord) {
  struct Case {
    std::vector<state::Listener> listeners;
    std::string want;
  } cases[] = {
      {{}, "proxy listeners must include a socks5 listener"},
      {{{"local-http", "http", "127.0.0.1:1080"}, {"x", "SOCKS5", "127.0.0.1:1080"}},
       "proxy listeners must include a socks5 listener"},
      {{{"local-socks", "socks5", "127.0.0.1"}},
       "invalid proxy listen address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {{{"local-socks", "socks5", "127.0.0.1:0"}}, "invalid proxy listen port \"0\""},
      {{{"local-socks", "socks5", "127.0.0.1:65536"}}, "invalid proxy listen port \"65536\""},
      {{{"local-socks", "socks5", "127.0.0.1:http"}}, "invalid proxy listen port \"http\""},
      {{{"local-socks", "socks5", ":1080"}}, "ok"},
  };
  FakeProxies();
  auto live_proxy = FakeRuntime::With(0);
  live_proxy->listeners = fieldcopy::As<std::vector<engine::Listener>>(ListenersOn(1080));
  VeltosocksLocalConfig cfg;
  cfg.Frontend = {"127.0.0.1", 1080};
  std::shared_ptr<runtimeState> rt = Install(live_proxy, cfg);
  for (const Case& c : cases) {
    Result<std::pair<std::string, int>> fe = proxyFrontendDefaultsFromListeners(c.listeners);
    EXPECT_EQ(fe ? std::string("ok") : fe.error().Message(), c.want);
    if (fe) continue;
    proxyRestartOutcome out = Restart(c.listeners);
    EXPECT_FALSE(out.restarted);
    EXPECT_EQ(out.err ? out.err.Message() : "ok", c.want);
  }
  EXPECT_EQ(live_proxy->log.Count("Close"), 0) << "nothing closed";
  EXPECT_TRUE(started_.empty());

  // Another command replaces the record while the new proxy starts: that record is left alone.
  auto other = std::make_shared<runtimeState>();
  auto other_engine = FakeRuntime::With(0);
  other->runtime = other_engine;
  other->listeners = ListenersOn(2080);
  before_start_ = [&](const VeltosocksLocalConfig&) {
    if (f_.svc->runtimes().runtime() == rt) f_.svc->runtimes().setRuntime(other);
  };
  proxyRestartOutcome out = Restart(ListenersOn(1081));
  EXPECT_FALSE(out.restarted);
  EXPECT_TRUE(errors::Is(out.err, ErrInvalidInput));
  EXPECT_EQ(out.err ? out.err.Message() : "ok",
            "velto invalid input: runtime changed while restarting local proxy");
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_TRUE(started_[0]->Closed());
  EXPECT_EQ(f_.svc->runtimes().runtime(), other);
  EXPECT_EQ(other->runtime, other_engine);
  EXPECT_EQ(ListenerRows(other->listeners), ListenerRows(ListenersOn(2080)));
  EXPECT_EQ(other_engine->log.Count("Close"), 0);
  EXPECT_EQ(ListenerRows(rt->listeners), ListenerRows(ListenersOn(1080)))
      << "the replaced record was not changed either";
}

TEST(NetworkConfigStatusForRuntimeTest, ACopyFromThePacketPartAndNoneWithoutTheCapability) {
  auto packet_part = FakeRuntime::With(FakeRuntime::kNetworkConfig);
  packet_part->network_config.Active = true;
  packet_part->network_config.Routes = {"0.0.0.0/1", "128.0.0.0/1"};
  auto composite = std::make_shared<compositeRuntime>(packet_part, FakeRuntime::With(0));

  std::optional<engine::NetworkConfigStatus> st = networkConfigStatusForRuntime(composite);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Active);
  EXPECT_EQ(st->Routes, packet_part->network_config.Routes);
  st->Routes.clear();
  EXPECT_EQ(packet_part->network_config.Routes.size(), 2u) << "a copy";
  EXPECT_TRUE(networkConfigStatusForRuntime(packet_part));
  EXPECT_FALSE(networkConfigStatusForRuntime(FakeRuntime::With(0)));
  EXPECT_FALSE(networkConfigStatusForRuntime(
      std::make_shared<compositeRuntime>(FakeRuntime::With(0), packet_part)));
  EXPECT_FALSE(networkConfigStatusForRuntime(nullptr));
}

}  // namespace
}  // namespace velto::control
