#include "control/connect/local_proxy_runtime.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/format.h"
#include "base/run_and_wait.h"
#include "base/worker_group.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"
#include "control/service/connect_host.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "log/diaglog/diaglog.h"
#include "netaddr/text.h"

namespace velto::control {

namespace {

namespace asio = boost::asio;

constexpr auto kWatchDebounce = std::chrono::milliseconds(200);

// A stop that has nothing to wait for: its result at once.
asio::awaitable<Status> stopped(Status st) { co_return st; }

void debug(std::string_view format, const Error& err) {
  diaglog::Logf("debug", "egress", format, err);
}

}  // namespace

localProxyRuntime::localProxyRuntime(std::shared_ptr<proxy::SOCKS5Runtime> proxy,
                                     std::shared_ptr<veltosocks::Client> client,
                                     asio::any_io_executor executor, LogFunc logf)
    : proxy_(std::move(proxy)),
      client_(std::move(client)),
      executor_(std::move(executor)),
      logf_(std::move(logf)) {}

localProxyRuntime::~localProxyRuntime() {
  // The watch's callbacks reach this object: stop them even when the owner never closed it.
  if (!closed_.load() && stop_egress_) (void)stop_egress_();
}

void localProxyRuntime::setWatch(StopFunc stop, std::shared_ptr<netmon::Monitor> monitor) {
  stop_egress_ = std::move(stop);
  monitor_ = std::move(monitor);
}

asio::awaitable<Status> localProxyRuntime::CloseAsync() {
  AsyncMutex::Guard held = co_await close_mu_.Lock();
  if (!closed_.load()) {
    std::vector<Error> errs;
    if (stop_egress_) {
      Status watch = co_await stop_egress_.Await();
      errs.push_back(ErrorOf(watch));
    }
    Status client = co_await asio::co_spawn(executor_, client_->Close(), asio::use_awaitable);
    errs.push_back(ErrorOf(client));
    Status proxy = co_await proxy_->CloseAsync();
    errs.push_back(ErrorOf(proxy));
    if (Error joined = errors::Join(std::move(errs))) stop_result_ = Fail(joined);
    closed_.store(true);
  }
  co_return stop_result_;
}

Status localProxyRuntime::Close() {
  // The blocking form, for a thread that must wait (see packet::Runtime): it waits for the
  // coroutine close on the runtime's executor. Its one caller in the daemon is a teardown that
  // runtimeSlot::dispatchLocalRuntimeTeardown runs on its calling thread once worker admission
  // stopped (a stale account's runtime, torn down by a thread that holds the command lock while
  // the service closes); the shutdown close, the heartbeat's disconnect and every worker await
  // CloseAsync.
  // Not a platform call: a thread's wait for the coroutine close, for that caller only.
  return RunAndWait(executor_, CloseAsync());
}

void localProxyRuntime::reportMonitorError(const Error& err) {
  {
    std::unique_lock lk(monitor_mu_);
    monitor_err_ = err;
  }
  if (logf_ && err) logf_("WARN", networkMonitorFailureReason(err));
}

Error localProxyRuntime::NetworkMonitorError() {
  if (auto* r = packet::As<netmon::ErrorReporter>(monitor_.get())) return r->Err();
  std::shared_lock lk(monitor_mu_);
  return monitor_err_;
}

std::pair<bool, Error> localProxyRuntime::RepairNetworkMonitor(const Context& ctx) {
  if (auto* r = packet::As<netmon::Recoverer>(monitor_.get())) return r->Recover(ctx);
  return {false, Error()};
}

traffic::Totals localProxyRuntime::TrafficTotals() {
  traffic::Totals t = client_->TrafficTotals();
  t.Available = true;
  t.Unit = "payload";
  return t;
}

protocol::TargetAddr localProxyUDPProbeTarget(const connectconfig::VeltosocksLocalConfig& cfg) {
  Result<protocol::TargetAddr> t = veltovpn::VeltoVPNTunnelDNSTarget(veltoVPNDNS(cfg));
  return t ? *t : protocol::TargetAddr{};
}

asio::awaitable<Result<std::shared_ptr<localProxyRuntime>>> startLocalProxyRuntime(
    localProxyEnv env, Context ctx, LogFunc logf, connectconfig::VeltosocksLocalConfig cfg) {
  veltosocks::EndpointConfig endpoint = veltosocks::BindRuntimeAuthTime(ctx, cfg.Endpoint);
  endpoint.UDPProbeTarget = localProxyUDPProbeTarget(cfg);
  if (env.socketMark) {
    // The mark goes before whatever binds the socket to an interface. The time probe is chained
    // only where it dials at all: a bound dial without a probe hook runs no time probe.
    const bool probes = !endpoint.DialControl || endpoint.ProbeDialControl;
    endpoint.DialControl = socketopt::ChainSocketControl(env.socketMark, endpoint.DialControl);
    if (probes) {
      endpoint.ProbeDialControl =
          socketopt::ChainSocketControl(env.socketMark, endpoint.ProbeDialControl);
    }
    endpoint.ListenControl = socketopt::ChainSocketControl(env.socketMark, endpoint.ListenControl);
  }
  Result<std::shared_ptr<veltosocks::Client>> client = veltosocks::NewClient(
      env.executor, logf, std::move(endpoint), *env.clock, env.datagramExecutor);
  if (!client) co_return Fail(client.error());
  proxy::Options opts;
  opts.DatagramExecutor = env.datagramExecutor;
  opts.SocketControl = env.socketMark;
  Result<std::shared_ptr<proxy::SOCKS5Runtime>> px = co_await asio::co_spawn(
      env.executor,
      proxy::StartSOCKS5(ctx, env.executor, cfg.Frontend, *client, logf, *env.clock,
                         std::move(opts)),
      asio::use_awaitable);
  if (!px) {
    (void)co_await asio::co_spawn(env.executor, (*client)->Close(), asio::use_awaitable);
    co_return Fail(px.error());
  }
  auto rt = std::make_shared<localProxyRuntime>(*px, *client, env.executor, logf);
  localProxyRuntime* self = rt.get();
  std::shared_ptr<veltosocks::Client> c = *client;
  auto refresh = [c] {
    diaglog::Logf("debug", "egress",
                  "local proxy network changed; refreshing idle egress, keeping active flows");
    c->CloseIdleSessions();
  };
  auto [stop, monitor] = watchLocalProxyEgress(
      env, cfg.EgressChanges, refresh, [self](const Error& e) { self->reportMonitorError(e); });
  rt->setWatch(std::move(stop), std::move(monitor));
  co_return rt;
}

std::pair<StopFunc, std::shared_ptr<netmon::Monitor>> watchLocalProxyEgress(
    const localProxyEnv& env, const std::shared_ptr<connectconfig::EgressChangeSource>& source,
    std::function<void()> refresh, std::function<void(const Error&)> on_error) {
  if (source) {
    auto [unsubscribe, ok] = source->SubscribeEgressChange(refresh);
    if (ok) {
      auto stop = [unsubscribe = std::move(unsubscribe)]() -> Status {
        if (unsubscribe) unsubscribe();
        return {};
      };
      return {StopFunc(stop, [stop] { return stopped(stop()); }), nullptr};
    }
  }
  return watchPrimaryNetwork(env.executor, *env.clock, env.newLocalProxyNetworkMonitor,
                             std::move(refresh), std::move(on_error));
}

namespace {

// The watch's stop: the first caller cancels the loop and closes the monitor; every caller then
// waits for the loop to end.
struct watchStop {
  std::mutex mu;
  bool begun = false;  // guarded by mu
  Status closed;       // guarded by mu

  void begin(WorkerGroup& loop, netmon::Monitor& monitor) {
    std::lock_guard lk(mu);
    if (std::exchange(begun, true)) return;
    loop.Cancel();
    closed = monitor.Close();
  }
  Status result() {
    std::lock_guard lk(mu);
    return closed;
  }
};

asio::awaitable<Status> awaitWatchStop(std::shared_ptr<watchStop> state,
                                       std::shared_ptr<netmon::Monitor> monitor,
                                       std::shared_ptr<WorkerGroup> loop) {
  state->begin(*loop, *monitor);
  co_await loop->Join();
  co_return state->result();
}

}  // namespace

std::pair<StopFunc, std::shared_ptr<netmon::Monitor>> watchPrimaryNetwork(
    const asio::any_io_executor& ex, Clock& clock, const MonitorFactory& factory,
    std::function<void()> on_change, std::function<void(const Error&)> on_error) {
  Result<std::unique_ptr<netmon::Monitor>> made =
      factory ? factory()
              : Result<std::unique_ptr<netmon::Monitor>>(
                    Fail(Error::New("network monitor is not available on this platform")));
  if (!made) {
    debug("local proxy network monitor unavailable: %v", made.error());
    return {StopFunc([]() -> Status { return {}; }, [] { return stopped(Status{}); }), nullptr};
  }
  std::shared_ptr<netmon::Monitor> monitor = std::move(*made);
  auto loop = std::make_shared<WorkerGroup>();
  (void)loop->Spawn(MakeStrand(ex), [&clock, monitor, on_change = std::move(on_change),
                                     on_error = std::move(on_error)](Context ctx) {
    return runPrimaryNetworkWatch(std::move(ctx), clock, *monitor, on_change, on_error);
  });
  auto state = std::make_shared<watchStop>();
  StopFunc stop(
      [state, monitor, loop]() -> Status {
        state->begin(*loop, *monitor);
        loop->Wait();
        return state->result();
      },
      [state, monitor, loop] { return awaitWatchStop(state, monitor, loop); });
  return {std::move(stop), monitor};
}

namespace {

// The debounce beside the watch: a change (on the monitor's thread) re-arms the timer, and the
// timer (on the clock's thread) hands the snapshot that is due to the watch, at once when it
// waits, else when it next asks.
struct watchSignals {
  std::mutex mu;
  TimerHandle timer;
  bool due = false;
  bool ended = false;
  std::shared_ptr<ResultSlot<bool>> waiter;  // the watch's wait under way: true due, false ended

  // Wakes the watch's wait (due: a snapshot is due; else the watch ends), or keeps the due
  // snapshot for its next ask.
  void wake(bool is_due) {
    std::shared_ptr<ResultSlot<bool>> w;
    {
      std::lock_guard lk(mu);
      w = std::exchange(waiter, nullptr);
      if (!w && is_due) due = true;
    }
    if (w) w->Set(is_due);
  }
};

// Until a snapshot is due (true) or ctx ended (false).
asio::awaitable<bool> snapshotDue(const std::shared_ptr<watchSignals>& sig, const Context& ctx) {
  std::shared_ptr<ResultSlot<bool>> slot;
  {
    std::lock_guard lk(sig->mu);
    // The context's wake takes the lock, so it comes after this test or finds the wait below.
    if (ctx.Done()) co_return false;
    if (std::exchange(sig->due, false)) co_return true;
    slot = std::make_shared<ResultSlot<bool>>();
    sig->waiter = slot;
  }
  const bool due = co_await slot->Get();
  co_return due && !ctx.Done();
}

}  // namespace

asio::awaitable<void> runPrimaryNetworkWatch(Context ctx, Clock& clock, netmon::Monitor& monitor,
                                             const std::function<void()>& on_change,
                                             const std::function<void(const Error&)>& on_error) {
  const bool recoverable = packet::As<netmon::Recoverer>(&monitor) != nullptr;
  auto report = [&](const Error& e) {
    if (on_error) on_error(e);
  };

  auto sig = std::make_shared<watchSignals>();
  CancelRegistration on_cancel = ctx.OnCancel([sig] { sig->wake(false); });
  std::function<void()> unsubscribe = monitor.Changed([sig, &clock] {
    std::lock_guard lk(sig->mu);
    if (sig->ended) return;
    if (sig->timer) sig->timer.Stop();
    std::weak_ptr<watchSignals> weak = sig;
    sig->timer = clock.AfterFunc(kWatchDebounce, [weak] {
      if (auto s = weak.lock()) s->wake(true);
    });
  });
  auto finish = [&] {
    {
      std::lock_guard lk(sig->mu);
      sig->ended = true;
      if (sig->timer) sig->timer.Stop();
    }
    if (unsubscribe) unsubscribe();
  };

  // The snapshots are taken on the pool's thread: reading the routes is a short local call.
  std::optional<netmon::DefaultRoute> last4, last6;
  bool failed = false;
  Result<netmon::Primary> first = monitor.Snapshot(ctx);
  if (!first) {
    const Error& err = first.error();
    if (!ctx.Done() && errors::Is(err, netmon::ErrStopped)) {
      report(err);
      failed = true;
      if (!recoverable) {
        finish();
        co_return;
      }
    }
    if (!errors::Is(err, netmon::ErrDefaultRouteUnavailable)) {
      debug("local proxy network snapshot failed: %v", err);
    }
  } else {
    last4 = first->IPv4;
    last6 = first->IPv6;
  }

  while (co_await snapshotDue(sig, ctx)) {
    Result<netmon::Primary> snap = monitor.Snapshot(ctx);
    if (ctx.Done()) break;
    netmon::Primary now;
    if (!snap) {
      const Error& err = snap.error();
      if (errors::Is(err, netmon::ErrStopped)) {
        report(err);
        failed = true;
        if (!recoverable) break;
        continue;
      }
      if (!errors::Is(err, netmon::ErrDefaultRouteUnavailable)) {
        debug("local proxy network snapshot failed: %v", err);
        continue;
      }
    } else {
      now = *snap;
    }
    if (failed) {
      report(Error());
      failed = false;
    }
    if (now.IPv4 != last4 || now.IPv6 != last6) {
      last4 = now.IPv4;
      last6 = now.IPv6;
      if (on_change) on_change();
    }
  }
  finish();
}

std::string runtimeUpstreamPortLogFields(std::string_view protocol,
                                         const connectconfig::ResolvedConnectConfig& cfg) {
  std::set<int> ports;
  const Transport t = transportOf(protocol);
  if (t == Transport::kWireGuard) {
    if (!cfg.WireGuard) return "";
    for (const std::string& ep : cfg.WireGuard->PeerEndpoints) {
      Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(ep);
      if (!hp) continue;
      const std::string& p = hp->second;
      int port = 0;
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      if (ec != std::errc() || end != p.data() + p.size() || p.empty()) continue;
      if (port < 1 || port > 65535) continue;
      ports.insert(port);
    }
  } else if (t == Transport::kVeltoSocks || t == Transport::kVeltoVPN || t == Transport::kProxy) {
    if (cfg.Veltosocks) {
      int port = cfg.Veltosocks->Endpoint.ServerPort;
      if (port >= 1 && port <= 65535) ports.insert(port);
    }
  }
  if (ports.empty()) return "";
  std::string list;
  for (int p : ports) {
    if (!list.empty()) list += ",";
    list += std::to_string(p);
  }
  return (ports.size() == 1 ? " server_port=" : " server_ports=") + list;
}

}  // namespace velto::control
