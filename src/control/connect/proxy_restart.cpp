#include "control/connect/proxy_restart.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/field_copy.h"
#include "base/format.h"
#include "base/run_blocking_on.h"
#include "base/sentinels.h"
#include "control/connect/composite_runtime.h"
#include "netaddr/text.h"
#include "state/parse_int.h"

namespace velto::control {

using connectconfig::VeltosocksLocalConfig;

Result<std::pair<std::string, int>> proxyFrontendDefaultsFromListeners(
    const std::vector<state::Listener>& listeners) {
  for (const state::Listener& l : listeners) {
    if (l.Scheme != "socks5") continue;
    auto hp = netaddr::SplitHostPort(l.Address);
    if (!hp) {
      return Fail(errors::Errorf("invalid proxy listen address %q: %w", l.Address, hp.error()));
    }
    std::optional<int64_t> port = state::ParseDecimalInt64(hp->second);
    if (!port || *port < 1 || *port > 65535) {
      return Fail(errors::Errorf("invalid proxy listen port %q", hp->second));
    }
    return std::pair{hp->first, static_cast<int>(*port)};
  }
  return Fail(Error::New("proxy listeners must include a socks5 listener"));
}

std::optional<engine::NetworkConfigStatus> networkConfigStatusForRuntime(
    const std::shared_ptr<packet::Runtime>& rt) {
  if (!rt) return std::nullopt;
  if (auto* composite = packet::As<packet::Composite>(rt.get())) {
    return networkConfigStatusForRuntime(composite->PacketPart());
  }
  if (auto* reporter = packet::As<packet::NetworkConfigStatusReporter>(rt.get())) {
    return reporter->NetworkConfigStatus();  // a value: the caller's own copy
  }
  return std::nullopt;
}

void replaceProxyRuntimeComponent(runtimeState& rt, std::shared_ptr<packet::Runtime> proxy) {
  std::shared_ptr<packet::Runtime> old = proxyRuntimeOf(rt.runtime);
  if (auto* totals = old ? packet::As<packet::TrafficTotalsProvider>(old.get()) : nullptr) {
    traffic::Totals t = totals->TrafficTotals();
    if (t.Available && t.Unit == "payload") {
      rt.retiredProxyTraffic.Uploaded += t.Uploaded;
      rt.retiredProxyTraffic.Downloaded += t.Downloaded;
      rt.retiredProxyTraffic.Available = true;
      rt.retiredProxyTraffic.Unit = t.Unit;
    }
  }
  if (auto* composite = packet::As<packet::Composite>(rt.runtime.get())) {
    rt.runtime = std::make_shared<compositeRuntime>(composite->PacketPart(), std::move(proxy));
  } else {
    rt.runtime = std::move(proxy);
  }
}

namespace {

// Puts a started proxy and the configuration it serves in place while the slot holds `rt`.
bool installProxy(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt,
                  const std::shared_ptr<packet::Runtime>& proxy,
                  const std::shared_ptr<VeltosocksLocalConfig>& cfg) {
  return svc.runtimes().changeRuntimeIfCurrent(rt, [&](runtimeState& r) {
    replaceProxyRuntimeComponent(r, proxy);
    r.listeners = fieldcopy::As<std::vector<state::Listener>>(proxy->Listeners());
    r.proxyCfg = cfg;
  });
}

// The start of a listener restart, which waits for earlier runtimes itself (the launcher it
// shares with the connects does not), on the runtimes' executor as every start.
boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>> startAfterTeardowns(
    ConnectHost& svc, runtimeLauncher& launcher, Context ctx, VeltosocksLocalConfig cfg) {
  if (Status st = co_await svc.runtimes().waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  co_return co_await boost::asio::co_spawn(launcher.env().executor,
                                           launcher.startProxyRuntimeWithConfig(ctx, cfg),
                                           boost::asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Status> restoreProxyRuntime(
    ConnectHost& svc, runtimeLauncher& launcher, std::shared_ptr<runtimeState> rt, Context ctx,
    std::shared_ptr<VeltosocksLocalConfig> previous) {
  if (!rt || !previous) co_return Status{};
  std::shared_ptr<VeltosocksLocalConfig> copy = cloneVeltosocksLocalConfig(previous);
  Result<std::shared_ptr<packet::Runtime>> proxy =
      co_await startAfterTeardowns(svc, launcher, ctx, *copy);
  if (!proxy) {
    co_return Fail(errors::Errorf("restore previous local proxy listener: %w", proxy.error()));
  }
  if (!installProxy(svc, rt, *proxy, previous)) (void)co_await (*proxy)->CloseAsync();
  co_return Status{};
}

boost::asio::awaitable<void> stopRuntimeAfterProxyRestartFailure(
    ConnectHost& svc, IoPool* pool, std::shared_ptr<runtimeState> rt) {
  if (!rt) co_return;
  if (rt->cancel) (*rt->cancel)();
  if (!svc.runtimes().detachRuntimeIfCurrent(rt)) co_return;
  // Blocking platform call: the kill-switch guard's repair rewrites the packet filter.
  co_await RunBlockingOn(pool, [&] { svc.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair(); });
  if (Status st = co_await svc.runtimes().closeRuntimePACAndDisconnectAsync(rt, true); !st) {
    svc.daemon().Log(
        "WARN",
        Sprintf("stop broken runtime after local proxy listener restart failed: %v", st.error()));
  }
  svc.daemon().Log("WARN", "stopped active runtime after local proxy listener restart failed");
  svc.requestSystemProxyReconcile("proxy-listen-restart-failed");
}

boost::asio::awaitable<proxyRestartOutcome> restartActiveProxyRuntime(
    ConnectHost& svc, runtimeLauncher& launcher, std::vector<state::Listener> listeners) {
  Result<std::pair<std::string, int>> frontend = proxyFrontendDefaultsFromListeners(listeners);
  if (!frontend) co_return proxyRestartOutcome{.err = frontend.error()};
  // Only a live runtime with a local proxy restarts; the new config differs in the listener.
  std::shared_ptr<runtimeState> rt;
  std::shared_ptr<packet::Runtime> old_proxy;
  Context ctx;
  std::shared_ptr<VeltosocksLocalConfig> previous, next;
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& live) {
    if (!live || live->listeners.empty() || !live->proxyCfg) return;
    old_proxy = proxyRuntimeOf(live->runtime);
    if (!old_proxy) return;
    rt = live;
    ctx = live->ctx;
    previous = cloneVeltosocksLocalConfig(live->proxyCfg);
    next = cloneVeltosocksLocalConfig(live->proxyCfg);
    next->Frontend.ListenAddress = frontend->first;
    next->Frontend.ListenPort = frontend->second;
  });
  if (!rt) co_return proxyRestartOutcome{};
  // The new listener may be the old port, so the old proxy lets go of it first.
  if (Status st = co_await old_proxy->CloseAsync(); !st) {
    svc.daemon().Log("WARN", Sprintf("close old local proxy listener failed: %v", st.error()));
  }
  // A proxy that cannot start on the new listener is put back on the old one.
  Result<std::shared_ptr<packet::Runtime>> proxy =
      co_await startAfterTeardowns(svc, launcher, ctx, *next);
  if (!proxy) {
    Error start = errors::Errorf("restart local proxy listener: %w", proxy.error());
    Status restored = co_await restoreProxyRuntime(svc, launcher, rt, ctx, previous);
    if (restored) co_return proxyRestartOutcome{.err = start};
    co_await stopRuntimeAfterProxyRestartFailure(svc, launcher.env().pool, rt);
    Error stopped = Error::New("active runtime stopped after local proxy listener rollback failed");
    co_return proxyRestartOutcome{.err = errors::Join({start, restored.error(), stopped})};
  }
  if (!installProxy(svc, rt, *proxy, next)) {
    (void)co_await (*proxy)->CloseAsync();
    co_return proxyRestartOutcome{
        .err = errors::Errorf("%w: runtime changed while restarting local proxy", ErrInvalidInput)};
  }
  co_return proxyRestartOutcome{.restarted = true, .ctx = ctx};
}

}  // namespace velto::control
