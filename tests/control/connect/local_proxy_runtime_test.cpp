/*
 * Runs the local proxy runtime over real loopback sockets and a test node, and its primary-network
 * watch on a fake monitor and a fake clock. The runtime tests start a proxy on a free port, then
 * fetch through it with curl or provoke a failure, and check totals, errors and what Close
 * returns. The watch tests queue snapshots before the start; the first is the baseline, and a
 * fired change plus 200 ms of fake time takes the next. Effects appear on loop threads, so the
 * tests poll for them before they compare. Two table tests cover the UDP probe target and the port
 * fields for the log.
 */
#include "control/connect/local_proxy_runtime.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "control/connect/connect.h"
#include "log/diaglog/diaglog.h"
#include "support/fakenetmon.h"
#include "support/fakeruntime.h"
#include "support/http_server.h"
#include "support/io_loop.h"
#include "support/log_lines.h"
#include "support/loopback.h"
#include "support/v36_map_node.h"
#include "support/wait.h"

namespace velto::control {
namespace {

using namespace std::chrono_literals;
using connectconfig::ResolvedConnectConfig;
using connectconfig::VeltosocksLocalConfig;
using velto::testing::Eventually;
using velto::testing::FakeManagedMonitor;
using velto::testing::FakeNetworkMonitor;
using velto::testing::LogLines;
using velto::testing::OnFreePort;

// Log lines of a runtime, shared with the test thread.
// The proxy transport for real: a local proxy runtime over a tunnel client to the v36 node, which
// maps origin.test to a loopback origin; curl fetches through both front ends.
TEST(LocalProxyRuntimeTest, ProxyTransportThroughTheTestNode) {
  velto::testing::LoopbackHTTPServer origin("through the local proxy runtime\n");
  velto::testing::V36MapNode node({Sprintf("origin.test=%d", origin.port())});
  ASSERT_GT(node.port(), 0) << "v36 node did not start";
  velto::testing::IoLoop io(2);
  LogLines logs;
  // Shared and atomic, because the factory is copied with the env and may run on a loop thread
  // while the test thread reads the count.
  auto monitor_made = std::make_shared<std::atomic<int>>(0);
  runtimeEnv env;
  env.executor = io.executor();
  env.clock = &SystemClock::Default();
  env.log = logs.Func();
  env.newLocalProxyNetworkMonitor = [monitor_made]() -> Result<std::unique_ptr<netmon::Monitor>> {
    ++*monitor_made;
    return std::unique_ptr<netmon::Monitor>(std::make_unique<FakeNetworkMonitor>());
  };
  ResolvedConnectConfig cfg;
  cfg.Protocol = "veltosocks";
  cfg.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  cfg.Veltosocks->Endpoint = velto::testing::V36NodeEndpoint(node.port());
  state::ModeState mode;
  mode.Transport = "proxy";

  runtimeLauncher launcher(env);
  // The port is known only inside the callback, so the frontend is filled in there, just before
  // the start that has to bind it.
  auto started = OnFreePort([&](int port) {
    cfg.Veltosocks->Frontend = {"127.0.0.1", port};
    return io.Run(launcher.startRuntimeForTransport(Context::Background(), mode, cfg));
  });
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->protocol, "veltosocks");
  auto* rt = dynamic_cast<localProxyRuntime*>(started->runtime.get());
  ASSERT_NE(rt, nullptr);
  EXPECT_GE(*monitor_made, 1);
  std::vector<engine::Listener> rows = rt->Listeners();
  // Two listener rows are expected, yet the address of the first serves both fetches below: SOCKS5
  // and HTTP proxying answer on the same port.
  ASSERT_EQ(rows.size(), 2u);
  const std::string addr = rows[0].Address;

  const std::string body = "through the local proxy runtime\n";
  // With --socks5-hostname curl passes the name on unresolved. A local lookup of origin.test would
  // fail, and the node's map would never be asked.
  EXPECT_EQ(velto::testing::CommandOutput("curl -sS --max-time 30 --socks5-hostname " + addr +
                                          " http://origin.test/s 2>&1"),
            body);
  EXPECT_EQ(velto::testing::CommandOutput("curl -sS --max-time 30 -x http://" + addr +
                                          " http://origin.test/h 2>&1"),
            body);
  ASSERT_TRUE(origin.WaitForRequests(2));
  // One open per fetch: the SOCKS5 request and the HTTP proxy request each reach the node as a
  // stream of their own.
  ASSERT_EQ(node.Opens().size(), 2u);
  // Both fetches' bytes went through the client: the two requests up, two responses down.
  const uint64_t sent = origin.received()[0].size() + origin.received()[1].size();
  const uint64_t got = 2 * origin.response().size();
  // The totals may trail curl's exit, so they are polled. Up must equal the two requests as the
  // origin received them, and down twice its response. Bytes of the proxy handshake or of the
  // tunnel's framing would make the sums too large.
  EXPECT_TRUE(Eventually([&] {
    traffic::Totals t = rt->TrafficTotals();
    return t.Uploaded == sent && t.Downloaded == got;
  })) << rt->TrafficTotals().Uploaded
      << " up, " << rt->TrafficTotals().Downloaded << " down";
  traffic::Totals t = rt->TrafficTotals();
  EXPECT_TRUE(t.Available);
  EXPECT_EQ(t.Unit, "payload");

  // The runtime reports the monitor error it was given; the fake monitor has no capabilities.
  EXPECT_FALSE(rt->NetworkMonitorError());
  // Only the repaired flag is checked: a monitor without the repair capability gives false.
  EXPECT_EQ(rt->RepairNetworkMonitor(Context::Background()).first, false);

  Status first = rt->Close();
  EXPECT_TRUE(first) << first.error().Message();
  Status second = rt->Close();
  EXPECT_TRUE(second);
  // The listener must be gone after Close. Standard error is folded into the output, so a refused
  // connection gives curl's message, which differs from the body.
  EXPECT_NE(velto::testing::CommandOutput("curl -sS --max-time 5 --socks5-hostname " + addr +
                                          " http://origin.test/ 2>&1"),
            body);
}

// Close runs its steps once: a failing monitor close (the watch's stop) is reported joined, and a
// second call returns the same error without closing anything again.
TEST(LocalProxyRuntimeTest, CloseRunsOnceAndKeepsItsError) {
  velto::testing::V36MapNode node({});
  ASSERT_GT(node.port(), 0);
  velto::testing::IoLoop io;
  FakeNetworkMonitor* mon = nullptr;
  // The factory captures locals by reference. The runtime is declared after them and so is
  // destroyed first, which keeps the references valid for its whole life.
  localProxyEnv env{
      .executor = io.executor(),
      .clock = &SystemClock::Default(),
      .newLocalProxyNetworkMonitor = [&]() -> Result<std::unique_ptr<netmon::Monitor>> {
        auto m = std::make_unique<FakeNetworkMonitor>();
        m->close_error = Error::New("monitor close failed");
        // Ownership moves to the runtime on the next line; this raw pointer is kept only to read
        // the log later. It is used after both Close calls, so the monitor has to live as long as
        // the runtime.
        mon = m.get();
        return std::unique_ptr<netmon::Monitor>(std::move(m));
      }};
  VeltosocksLocalConfig cfg;
  cfg.Endpoint = velto::testing::V36NodeEndpoint(node.port());
  auto rt = OnFreePort([&](int port) {
    cfg.Frontend = {"127.0.0.1", port};
    return io.Run(startLocalProxyRuntime(env, Context::Background(), nullptr, cfg));
  });
  ASSERT_TRUE(rt) << rt.error().Message();
  Status first = (*rt)->Close();
  ASSERT_FALSE(first);
  // With one failing step the joined error reads exactly like that step's own message, with no
  // prefix.
  EXPECT_EQ(first.error().Message(), "monitor close failed");
  Status second = (*rt)->Close();
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), first.error()));
  // The second Close returned the stored error, and the count of one shows that it did not reach
  // the monitor again.
  EXPECT_EQ(mon->log.Count("Close"), 1);
}

// A held port: the proxy cannot start, the client is closed again and the error returned.
TEST(LocalProxyRuntimeTest, StartFailsWhenThePortIsTaken) {
  velto::testing::SilentTCP held;
  velto::testing::IoLoop io;
  int made = 0;
  localProxyEnv env{
      .executor = io.executor(),
      .clock = &SystemClock::Default(),
      .newLocalProxyNetworkMonitor = [&]() -> Result<std::unique_ptr<netmon::Monitor>> {
        ++made;
        return std::unique_ptr<netmon::Monitor>(std::make_unique<FakeNetworkMonitor>());
      }};
  VeltosocksLocalConfig cfg;
  cfg.Frontend = {"127.0.0.1", held.port()};
  // No node listens for this test. The start has to fail at the held local port, before the
  // endpoint matters.
  cfg.Endpoint = velto::testing::V36NodeEndpoint(1);
  auto rt = io.Run(startLocalProxyRuntime(env, Context::Background(), nullptr, cfg));
  ASSERT_FALSE(rt);
  // The missing first letter lets the check match both "Address already in use" and "address
  // already in use".
  EXPECT_NE(rt.error().Message().find("ddress already in use"), std::string::npos)
      << rt.error().Message();
  // The monitor is made only after the listener is bound, so a failed bind leaves no monitor to
  // close.
  EXPECT_EQ(made, 0);
}

// An egress source that accepts the subscription replaces the monitor.
TEST(LocalProxyRuntimeTest, EgressSourceMakesNoMonitor) {
  velto::testing::V36MapNode node({});
  ASSERT_GT(node.port(), 0);
  velto::testing::IoLoop io;
  int made = 0;
  localProxyEnv env{
      .executor = io.executor(),
      .clock = &SystemClock::Default(),
      .newLocalProxyNetworkMonitor = [&]() -> Result<std::unique_ptr<netmon::Monitor>> {
        ++made;
        return std::unique_ptr<netmon::Monitor>(std::make_unique<FakeNetworkMonitor>());
      }};
  auto packet_rt = velto::testing::MakeFakeRuntime<velto::testing::fakecap::EgressChange>();
  ResolvedConnectConfig in;
  in.Protocol = "veltosocks";
  in.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  in.Veltosocks->Endpoint = velto::testing::V36NodeEndpoint(node.port());
  // The companion config carries the packet runtime along as the source of egress changes. The
  // proxy then subscribes to it, and the factory above, which would count a call, stays unused.
  ResolvedConnectConfig companion = companionProxyConfigForPacketRuntime(packet_rt, in);
  auto rt = OnFreePort([&](int port) {
    companion.Veltosocks->Frontend = {"127.0.0.1", port};
    return io.Run(
        startLocalProxyRuntime(env, Context::Background(), nullptr, *companion.Veltosocks));
  });
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(made, 0);
  EXPECT_EQ(packet_rt->EgressSubscribers(), 1u);
  packet_rt->FireEgressChange();  // drops idle sessions; nothing to observe but no failure
  EXPECT_FALSE((*rt)->NetworkMonitorError());
  // False without an error means that there was nothing to repair, as opposed to a repair that
  // failed.
  auto [repaired, err] = (*rt)->RepairNetworkMonitor(Context::Background());
  EXPECT_FALSE(repaired);
  EXPECT_FALSE(err);
  EXPECT_TRUE((*rt)->Close());
  // Close has to drop the subscription; otherwise the packet runtime would go on calling into a
  // closed proxy.
  EXPECT_EQ(packet_rt->EgressSubscribers(), 0u);
}

TEST(LocalProxyRuntimeTest, UDPProbeTarget) {
  VeltosocksLocalConfig cfg;
  EXPECT_EQ(localProxyUDPProbeTarget(cfg), (protocol::TargetAddr{1, "1.1.1.1", 53}));
  cfg.DNS = {"dns.example", "2606:4700::1111"};
  cfg.IPv6 = true;
  EXPECT_EQ(localProxyUDPProbeTarget(cfg), (protocol::TargetAddr{4, "2606:4700::1111", 53}));
  cfg.DNS = {"dns.example"};
  EXPECT_EQ(localProxyUDPProbeTarget(cfg), protocol::TargetAddr{});
}

// ---- the primary-network watch on the fake monitor and the fake clock ----

netmon::Primary Routes(std::string gw4, int index4 = 2, std::optional<std::string> gw6 = {}) {
  // The IPv6 route, when given, takes the same interface index as the IPv4 one, so a new index
  // changes both routes at once.
  netmon::Primary p;
  p.IPv4 = netmon::DefaultRoute{4, "eth0", index4, std::move(gw4)};
  if (gw6) p.IPv6 = netmon::DefaultRoute{6, "eth0", index4, *gw6};
  return p;
}

// Holds the watch and what its callbacks report. The callbacks run on the loop's threads, hence
// the atomic counter and the mutex around the errors. Tests that start a whole runtime use only
// the clock and Burst, and leave the stop function empty.
class WatchTest : public ::testing::Test {
 protected:
  // Starts the watch over `mon` (which the factory hands over).
  void Start(std::unique_ptr<netmon::Monitor> mon) {
    netmon::Monitor* raw = mon.get();
    // A std::function must be copyable and a unique_ptr is not, so the monitor travels in a shared
    // holder. It can be handed over once; a second call of the factory would yield a null pointer.
    auto holder = std::make_shared<std::unique_ptr<netmon::Monitor>>(std::move(mon));
    auto [stop, m] = watchPrimaryNetwork(
        io_.executor(), clock_,
        [holder] { return Result<std::unique_ptr<netmon::Monitor>>(std::move(*holder)); },
        [this] { ++changes_; },
        [this](const Error& e) {
          std::lock_guard lk(mu_);
          errors_.push_back(e);
        });
    stop_ = std::move(stop);
    ASSERT_EQ(m.get(), raw);
  }
  // The callbacks capture this, so the watch is stopped here, while the counter, the mutex and the
  // error list still exist. A test may have called the stop function already, so it has to bear a
  // second call.
  ~WatchTest() override {
    if (stop_) (void)stop_();
  }
  // One burst: a change, then the debounce's time; waits for the snapshot it gives.
  void Burst(FakeNetworkMonitor& mon, size_t snapshots_before) {
    mon.Fire();
    clock_.Advance(200ms);
    // Waits for exactly one more snapshot than before. Callers therefore pass the number taken so
    // far, 1 after the baseline.
    ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == snapshots_before + 1; }));
  }
  std::vector<Error> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }

  velto::testing::IoLoop io_;
  FakeClock clock_;
  std::atomic<int> changes_{0};
  std::mutex mu_;
  std::vector<Error> errors_;
  StopFunc stop_;
};

TEST_F(WatchTest, ABurstGivesOneSnapshotAfterItsLastChange) {
  auto owned = std::make_unique<FakeNetworkMonitor>(&clock_);
  FakeNetworkMonitor& mon = *owned;
  mon.PushSnapshot(Routes("10.0.0.1"));
  Start(std::move(owned));
  // Waits for the subscription as well as the baseline snapshot, since a change fired with no
  // subscriber would be lost.
  ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == 1 && mon.Subscribers(); }));
  // Changes fire at 0, 50 and 100 ms. Each restarts the 200 ms wait, so the snapshot is due at 300
  // ms. After the advance by 199 ms the clock stands at 299, and the last millisecond sets it off.
  const MonoTime start = clock_.Monotonic();
  mon.Fire();
  clock_.Advance(50ms);
  mon.Fire();
  clock_.Advance(50ms);
  mon.Fire();
  clock_.Advance(199ms);
  EXPECT_EQ(mon.SnapshotTimes().size(), 1u);  // the timer has not come due: nothing ran
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == 2; }));
  EXPECT_EQ(mon.SnapshotTimes()[1] - start, 300ms);  // 200 ms after the last of the three
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(WatchTest, RefreshOncePerRealRouteChange) {
  auto owned = std::make_unique<FakeNetworkMonitor>(&clock_);
  FakeNetworkMonitor& mon = *owned;
  // The steps run in order and share one history: each snapshot is compared with what the earlier
  // ones left. ErrDefaultRouteUnavailable counts as a change to no routes (4 to 5), while any
  // other failure keeps the last known state (still 5). The old routes then differ from "none" and
  // count again (6).
  struct Step {
    std::string where;
    Result<netmon::Primary> snapshot;
    int changes;  // the total after this snapshot
  } steps[] = {
      {"same routes", Routes("10.0.0.1"), 0},
      {"a new gateway", Routes("10.0.0.254"), 1},
      {"a new interface index", Routes("10.0.0.254", 3), 2},
      {"an IPv6 route comes", Routes("10.0.0.254", 3, "fe80::1"), 3},
      {"the same again", Routes("10.0.0.254", 3, "fe80::1"), 3},
      {"the IPv6 route goes", Routes("10.0.0.254", 3), 4},
      {"no default route: the routes went", Fail(netmon::ErrDefaultRouteUnavailable), 5},
      {"a failed snapshot changes nothing", Fail(Error::New("netlink busy")), 5},
      {"the same routes as before count again", Routes("10.0.0.254", 3), 6},
  };
  // The baseline goes in first, so that the first step gives the second snapshot and its equal
  // routes count as no change.
  mon.PushSnapshot(Routes("10.0.0.1"));
  for (const Step& s : steps) mon.PushSnapshot(s.snapshot);
  Start(std::move(owned));
  ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == 1 && mon.Subscribers(); }));
  size_t taken = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.where);
    Burst(mon, taken++);
    // The snapshot was taken; its comparison follows on the loop thread before the next wait.
    ASSERT_TRUE(Eventually([&] { return changes_.load() == s.changes; }));
  }
  EXPECT_EQ(changes_.load(), 6);
  // Neither the missing default route nor the "netlink busy" failure reaches the error callback.
  EXPECT_TRUE(Errors().empty());
}

TEST_F(WatchTest, StoppedMonitorThatRecoversWarnsOnceAndClears) {
  // Through the runtime's error callback: one WARN per report, cleared by the next good snapshot.
  velto::testing::V36MapNode node({});
  ASSERT_GT(node.port(), 0);
  velto::testing::IoLoop io;
  FakeManagedMonitor* mon = nullptr;
  LogLines logs;
  localProxyEnv env{
      .executor = io.executor(),
      .clock = &clock_,
      .newLocalProxyNetworkMonitor = [&]() -> Result<std::unique_ptr<netmon::Monitor>> {
        auto m = std::make_unique<FakeManagedMonitor>(&clock_);
        m->PushSnapshot(Routes("10.0.0.1"));
        // The sentinel is wrapped in a longer message, so the watch has to recognise it with
        // errors::Is and not by comparing texts.
        m->PushSnapshot(Fail(errors::Errorf("%w: netlink socket closed", netmon::ErrStopped)));
        m->PushSnapshot(Routes("10.0.0.1"));
        mon = m.get();
        return std::unique_ptr<netmon::Monitor>(std::move(m));
      }};
  VeltosocksLocalConfig cfg;
  cfg.Endpoint = velto::testing::V36NodeEndpoint(node.port());
  auto rt = OnFreePort([&](int port) {
    cfg.Frontend = {"127.0.0.1", port};
    return io.Run(startLocalProxyRuntime(env, Context::Background(), logs.Func(), cfg));
  });
  ASSERT_TRUE(rt) << rt.error().Message();
  ASSERT_TRUE(Eventually([&] { return mon->SnapshotTimes().size() == 1 && mon->Subscribers(); }));
  Burst(*mon, 1);
  ASSERT_TRUE(Eventually([&] {
    return logs.CountPrefix(
               "WARN local proxy network monitor stopped; run velto repair or reconnect: ") == 1;
  }));
  // A managed monitor answers for itself.
  mon->SetErr(netmon::ErrRecovering);
  // The stored error is ErrStopped at this point, but the answer is ErrRecovering: for a managed
  // monitor its own state wins over what the watch last saw.
  EXPECT_TRUE(errors::Is((*rt)->NetworkMonitorError(), netmon::ErrRecovering));
  auto [repaired, err] = (*rt)->RepairNetworkMonitor(Context::Background());
  EXPECT_TRUE(repaired);
  EXPECT_FALSE(err);
  EXPECT_FALSE((*rt)->NetworkMonitorError());
  // The watch went on: the next good snapshot clears the stored error, with no further WARN.
  Burst(*mon, 2);
  // The prefix matches a warning of any wording, so the count also rules out a second message of
  // another kind.
  EXPECT_EQ(logs.CountPrefix("WARN "), 1);
  EXPECT_TRUE((*rt)->Close());
}

TEST_F(WatchTest, RecoveredMonitorClearsTheReportedError) {
  auto owned = std::make_unique<FakeManagedMonitor>(&clock_);
  FakeManagedMonitor& mon = *owned;
  mon.PushSnapshot(Routes("10.0.0.1"));
  mon.PushSnapshot(Fail(netmon::ErrStopped));
  mon.PushSnapshot(Fail(netmon::ErrStopped));
  mon.PushSnapshot(Routes("10.0.0.1"));
  Start(std::move(owned));
  ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == 1 && mon.Subscribers(); }));
  // The baseline is snapshot 1; the three bursts take snapshots 2 to 4, two stopped and one good.
  // The callback gets one report for each, and the last carries an empty error, which is how a
  // recovery is told.
  for (size_t taken = 1; taken <= 3; ++taken) Burst(mon, taken);
  ASSERT_TRUE(Eventually([&] { return Errors().size() == 3; }));
  std::vector<Error> errs = Errors();
  EXPECT_TRUE(errors::Is(errs[0], netmon::ErrStopped));
  EXPECT_TRUE(errors::Is(errs[1], netmon::ErrStopped));
  EXPECT_FALSE(errs[2]);          // the good snapshot clears it
  EXPECT_EQ(changes_.load(), 0);  // the routes are those of before
}

TEST_F(WatchTest, StoredErrorOfAMonitorThatDoesNotReport) {
  auto owned = std::make_unique<FakeNetworkMonitor>(&clock_);
  FakeNetworkMonitor& mon = *owned;
  mon.PushSnapshot(Routes("10.0.0.1"));
  mon.PushSnapshot(Fail(netmon::ErrStopped));
  Start(std::move(owned));
  ASSERT_TRUE(Eventually([&] { return mon.SnapshotTimes().size() == 1 && mon.Subscribers(); }));
  Burst(mon, 1);
  // Without recovery the watch ends: it unsubscribes and arms nothing for later changes.
  ASSERT_TRUE(Eventually([&] { return mon.Subscribers() == 0; }));
  std::vector<Error> errs = Errors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errors::Is(errs[0], netmon::ErrStopped));
  mon.Fire();
  // With the watch ended, a change must not start the debounce again; a pending timer here would
  // mean that someone is still listening.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Stopping a watch that has already ended by itself still succeeds.
  EXPECT_TRUE(stop_());
}

// A monitor without recovery that stops ends the watch; the proxy keeps serving.
TEST_F(WatchTest, ProxyKeepsServingAfterTheWatchEnds) {
  velto::testing::LoopbackHTTPServer origin("still serving\n");
  velto::testing::V36MapNode node({Sprintf("origin.test=%d", origin.port())});
  ASSERT_GT(node.port(), 0);
  velto::testing::IoLoop io(2);
  FakeNetworkMonitor* mon = nullptr;
  localProxyEnv env{
      .executor = io.executor(),
      .clock = &clock_,
      .newLocalProxyNetworkMonitor = [&]() -> Result<std::unique_ptr<netmon::Monitor>> {
        auto m = std::make_unique<FakeNetworkMonitor>(&clock_);
        // The very first snapshot fails, so the watch ends before it has a baseline. The start of
        // the proxy must succeed all the same.
        m->PushSnapshot(Fail(netmon::ErrStopped));
        mon = m.get();
        return std::unique_ptr<netmon::Monitor>(std::move(m));
      }};
  VeltosocksLocalConfig cfg;
  cfg.Endpoint = velto::testing::V36NodeEndpoint(node.port());
  auto rt = OnFreePort([&](int port) {
    cfg.Frontend = {"127.0.0.1", port};
    return io.Run(startLocalProxyRuntime(env, Context::Background(), nullptr, cfg));
  });
  ASSERT_TRUE(rt) << rt.error().Message();
  ASSERT_TRUE(Eventually([&] { return mon->log.Count("Snapshot") == 1 && !mon->Subscribers(); }));
  // This monitor does not report for itself, so the answer is the error that the watch stored
  // before it ended.
  EXPECT_TRUE(errors::Is((*rt)->NetworkMonitorError(), netmon::ErrStopped));
  EXPECT_EQ(
      velto::testing::CommandOutput("curl -sS --max-time 30 --socks5-hostname " +
                                    (*rt)->Listeners()[0].Address + " http://origin.test/ 2>&1"),
      "still serving\n");
  EXPECT_TRUE((*rt)->Close());
}

TEST(UpstreamPortLogFieldsTest, Table) {
  ResolvedConnectConfig wg;
  wg.WireGuard = std::make_shared<connectconfig::WireGuardLocalConfig>();
  // Of the seven endpoints only three give a port: 51820 twice and 443. They come out once each
  // and in rising order, "443,51820". Left out are the entry without a port, the one that is not a
  // number, and 0 and 65536, which lie outside 1 to 65535.
  wg.WireGuard->PeerEndpoints = {"192.0.2.1:51820", "[2001:db8::1]:443", "192.0.2.2:51820", "bad",
                                 "192.0.2.3:x",     "192.0.2.4:0",       "192.0.2.5:65536"};
  ResolvedConnectConfig vs;
  vs.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  vs.Veltosocks->Endpoint.ServerPort = 8443;
  // Both config pointers stay null here; the last two cases expect an empty string for that.
  ResolvedConnectConfig none;
  struct Case {
    std::string protocol;
    const ResolvedConnectConfig* cfg;
    std::string want;
  } cases[] = {
      {"wireguard", &wg, " server_ports=443,51820"},
      {"veltosocks", &vs, " server_port=8443"},
      {"veltovpn", &vs, " server_port=8443"},
      {"proxy", &vs, " server_port=8443"},
      {"auto", &vs, ""},
      {"wireguard", &none, ""},
      {"veltosocks", &none, ""},
  };
  // The protocol word picks which config is read: "veltovpn" and "proxy" use the same server port
  // as "veltosocks". "auto" names no running protocol, so it gives nothing even though a port is
  // set.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    EXPECT_EQ(runtimeUpstreamPortLogFields(c.protocol, *c.cfg), c.want);
  }
}

}  // namespace
}  // namespace velto::control
