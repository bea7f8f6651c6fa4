// The exit-IP prober's probes and watchers (exit_ip_prober.h); the fetch of one family through
// the tunnel is in exit_ip_fetch.cpp.
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "control/service/exit_ip.h"
#include "control/service/exit_ip_prober.h"
#include "control/runtime/runtime_state.h"

namespace velto::control {

namespace asio = boost::asio;

// Raised once when a probe ends.
struct vpnExitIPSignal {
  vpnExitIPSignal() { std::tie(done, raise) = Context::WithCancel(Context::Background()); }
  Context done;
  CancelFunc raise;
};

// A one-slot wake-up: posts while one is pending collapse into it; Post never waits and may be
// called from any thread (the engines' notification threads).
class exitIPProber::wakeSlot {
 public:
  explicit wakeSlot(const asio::any_io_executor& ex) : ch_(ex, 1) {}
  void Post() { (void)ch_.try_send(boost::system::error_code{}); }
  // Clears a pending wake-up.
  void Drain() {
    (void)ch_.try_receive([](boost::system::error_code) {});
  }
  // Takes the next wake-up; false when ctx ended first.
  asio::awaitable<bool> Wait(Context ctx) {
    Status woke = co_await Bind(ctx, ch_.async_receive(asio::deferred));
    co_return woke && !ctx.Done();
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

namespace {

bool vpnProtocol(const runtimeState& rt) {
  return rt.protocol == "veltovpn" || rt.protocol == "wireguard";
}

// What every exit-IP task runs under: the connection's context, ended early by the prober's
// task group at close.
struct exitIPTaskContext {
  exitIPTaskContext(const Context& conn, const Context& group) {
    std::tie(ctx, cancel) = Context::WithCancel(conn);
    reg = group.OnCancel([c = cancel] { c(); });
  }
  ~exitIPTaskContext() {
    reg.Stop();
    cancel();
  }
  exitIPTaskContext(const exitIPTaskContext&) = delete;
  exitIPTaskContext& operator=(const exitIPTaskContext&) = delete;

  Context ctx;
  CancelFunc cancel;
  CancelRegistration reg;
};

// Suspends until `first` or `other` ends; whether `first` did. On a strand.
asio::awaitable<bool> firstToEnd(Context first, Context other) {
  if (first.Done()) co_return true;
  auto [either, cancel] = Context::WithCancel(other);
  CancelRegistration reg = first.OnCancel([c = cancel] { c(); });
  co_await WaitDone(either);
  reg.Stop();
  cancel();
  co_return first.Done();
}

}  // namespace

struct exitIPProber::plan {
  uint64_t generation = 0;
  std::string ipv4, ipv6;  // known before the probe (kept by a missing-only one)
  uint64_t r0 = 0;
  bool want4 = false, want6 = false, ipv6Supported = false;
  std::shared_ptr<vpnExitIPSignal> signal;
};

exitIPProber::exitIPProber(Options o, Parent& parent)
    : echo4_(std::move(o.echoIPv4)),
      echo6_(std::move(o.echoIPv6)),
      ex_(std::move(o.executor)),
      clock_(*o.clock),
      mark_(std::move(o.socketMark)),
      parent_(parent) {}

exitIPProber::~exitIPProber() {
  Cancel();
  Wait();
}

void exitIPProber::Cancel() { tasks_.Cancel(); }

void exitIPProber::Wait() { tasks_.Wait(); }

boost::asio::awaitable<void> exitIPProber::Join() { return tasks_.Join(); }

bool exitIPProber::live(const std::shared_ptr<runtimeState>& rt,
                        const std::function<void(runtimeState&)>& fn) {
  if (tasks_.context().Done()) return false;
  return parent_.withLiveExitIPRecord(rt, fn);
}

std::shared_ptr<packet::Runtime> exitIPProber::engineOf(const std::shared_ptr<runtimeState>& rt) {
  std::shared_ptr<packet::Runtime> engine;
  (void)parent_.withLiveExitIPRecord(rt, [&](runtimeState& r) { engine = r.runtime; });
  return engine;
}

bool exitIPProber::spawn(std::function<asio::awaitable<void>(Context)> fn) {
  if (!ex_) return false;
  return tasks_.Spawn(asio::make_strand(ex_), std::move(fn));
}

void exitIPProber::publish(const std::shared_ptr<runtimeState>& rt, uint64_t generation,
                           std::string ipv4, std::string ipv6, bool checking) {
  (void)live(rt, [&](runtimeState& r) {
    if (generation != r.exitIPGeneration) return;
    r.vpnExitIPs = state::VPNExitIPStatus{
        .IPv4 = std::move(ipv4), .IPv6 = std::move(ipv6), .Checking = checking};
  });
}

void exitIPProber::Start(std::shared_ptr<runtimeState> rt, bool missing_only) {
  if (!rt || !vpnProtocol(*rt)) return;
  const std::shared_ptr<packet::Runtime> engine = engineOf(rt);
  const bool ipv6 = vpnExitIPTunnelSupportsIPv6(engine);
  const uint64_t revision = vpnExitIPTCPRevision(engine);
  auto p = std::make_shared<plan>();
  bool go = false;
  (void)live(rt, [&](runtimeState& r) {
    if (r.vpnExitIPs && r.vpnExitIPs->Checking && r.exitIPProbeDone) {
      (missing_only ? r.exitIPPendingMissing : r.exitIPPendingFull) = true;
      return;
    }
    // Addresses seen under another upstream do not count as known.
    if (missing_only && revision != r.exitIPRevision) missing_only = false;
    if (missing_only && r.vpnExitIPs) {
      p->ipv4 = r.vpnExitIPs->IPv4;
      p->ipv6 = r.vpnExitIPs->IPv6;
    }
    p->want4 = !missing_only || p->ipv4.empty();
    p->want6 = ipv6 && (!missing_only || p->ipv6.empty());
    if (!p->want4 && !p->want6) return;
    p->ipv6Supported = ipv6;
    p->generation = ++r.exitIPGeneration;
    r.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = p->ipv4, .IPv6 = p->ipv6, .Checking = true};
    p->signal = std::make_shared<vpnExitIPSignal>();
    r.exitIPProbeDone = p->signal;
    p->r0 = r.exitIPRevision;
    go = true;
  });
  if (!go) return;
  if (!spawn([this, rt, p](Context group) { return run(rt, p, std::move(group)); })) {
    publish(rt, p->generation, p->ipv4, p->ipv6, false);
    p->signal->raise();
  }
}

asio::awaitable<void> exitIPProber::run(std::shared_ptr<runtimeState> rt, std::shared_ptr<plan> p,
                                        Context group) {
  exitIPTaskContext task(rt->ctx, group);
  const std::shared_ptr<packet::Runtime> engine = engineOf(rt);
  const uint64_t before = vpnExitIPTCPRevision(engine);
  vpnExitIPSeen o4{p->ipv4, p->r0}, o6{p->ipv6, p->r0};
  Error failed;
  {
    // The families run beside each other on this strand, and the probe goes on only once both
    // (and the relays of their streams) have ended.
    auto ex = co_await asio::this_coro::executor;
    TaskGroup families(task.ctx);
    if (p->want4) (void)families.Spawn(ex, probeFamily(rt, engine, families.context(), false, &o4));
    if (p->want6) (void)families.Spawn(ex, probeFamily(rt, engine, families.context(), true, &o6));
    failed = co_await families.Wait();
  }
  if (failed) {
    // No observation: what the probe started from stays, marked stale so that the next upstream
    // change probes again.
    parent_.exitIPLog("WARN", Sprintf("exit IP probe failed: %v", failed));
    (void)live(rt, [&](runtimeState& r) {
      if (p->generation != r.exitIPGeneration) return;
      r.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = p->ipv4, .IPv6 = p->ipv6, .Checking = false};
      r.exitIPStale = true;
    });
    finish(rt, p->signal);
    co_return;
  }
  const uint64_t after = vpnExitIPTCPRevision(engine);
  bool stale = after != before && (o4.ip.empty() || (p->ipv6Supported && o6.ip.empty()));
  for (vpnExitIPSeen* o : {&o4, &o6}) {
    if (!o->ip.empty() && o->revision != after) {
      o->ip.clear();
      stale = true;
    }
  }
  (void)live(rt, [&](runtimeState& r) {
    if (p->generation != r.exitIPGeneration) return;
    r.vpnExitIPs = state::VPNExitIPStatus{.IPv4 = o4.ip, .IPv6 = o6.ip, .Checking = false};
    r.exitIPRevision = after;
    r.exitIPStale = stale;
  });
  finish(rt, p->signal);
}

void exitIPProber::finish(const std::shared_ptr<runtimeState>& rt,
                          const std::shared_ptr<vpnExitIPSignal>& signal) {
  bool full = false, missing = false;
  (void)live(rt, [&](runtimeState& r) {
    if (r.exitIPProbeDone != signal) return;
    full = std::exchange(r.exitIPPendingFull, false);
    missing = std::exchange(r.exitIPPendingMissing, false);
  });
  if (full) {
    Start(rt, false);
  } else if (missing) {
    Start(rt, true);
  }
  // Raised last, so that a watcher woken by it already finds the next probe's signal.
  signal->raise();
}

asio::awaitable<Error> exitIPProber::probeFamily(std::shared_ptr<runtimeState> rt,
                                                 std::shared_ptr<packet::Runtime> engine,
                                                 Context ctx, bool ipv6, vpnExitIPSeen* out) {
  *out = vpnExitIPSeen{};
  if (ipv6 && !vpnExitIPTunnelSupportsIPv6(engine)) co_return Error();
  const std::optional<std::string> base = parent_.exitIPBackendBase(rt);
  vpnExitIPRoad road{.protocol = rt->protocol,
                     .engine = engine,
                     .echo4 = echo4_,
                     .echo6 = echo6_,
                     .backend = base ? vpnExitIPBackendTargetForBase(*base) : std::nullopt,
                     .trust = parent_.exitIPTrust(),
                     .clock = &clock_,
                     .socketControl = mark_};
  // Every way a fetch fails ends as no address for the family, but for a task of it that threw.
  Result<vpnExitIPSeen> seen = co_await fetchVPNExitIPThroughTunnel(ctx, std::move(road), ipv6);
  if (!seen && errors::Is(seen.error(), ErrTaskException)) co_return seen.error();
  if (seen) *out = std::move(*seen);
  co_return Error();
}

asio::awaitable<bool> exitIPProber::waitForProbes(std::shared_ptr<runtimeState> rt, Context ctx) {
  for (;;) {
    std::shared_ptr<vpnExitIPSignal> signal;
    if (!live(rt, [&](runtimeState& r) { signal = r.exitIPProbeDone; })) co_return false;
    if (!signal || signal->done.Done()) co_return !ctx.Done();
    if (!co_await firstToEnd(signal->done, ctx)) co_return false;
  }
}

asio::awaitable<void> exitIPProber::watchNetworkRefresh(std::shared_ptr<runtimeState> rt,
                                                        std::shared_ptr<wakeSlot> wake,
                                                        Context group) {
  exitIPTaskContext task(rt->ctx, group);
  while (co_await wake->Wait(task.ctx)) {
    if (!co_await waitForProbes(rt, task.ctx)) co_return;
    // Refreshes seen while the probe ran are all covered by the probe that starts now.
    wake->Drain();
    Start(rt, true);
  }
}

asio::awaitable<void> exitIPProber::watchUpstream(std::shared_ptr<runtimeState> rt,
                                                  std::shared_ptr<wakeSlot> wake, Context group) {
  exitIPTaskContext task(rt->ctx, group);
  const std::shared_ptr<packet::Runtime> engine = engineOf(rt);
  while (co_await wake->Wait(task.ctx)) {
    bool probed = false;
    (void)live(rt, [&](runtimeState& r) { probed = r.exitIPProbeDone != nullptr; });
    if (!probed) {
      if (vpnExitIPTCPRevision(engine) != 0) Start(rt, false);
      continue;
    }
    if (!co_await waitForProbes(rt, task.ctx)) co_return;
    bool stale = false;
    uint64_t seen = 0;
    (void)live(rt, [&](runtimeState& r) {
      stale = r.exitIPStale;
      seen = r.exitIPRevision;
    });
    if (stale || seen != vpnExitIPTCPRevision(engine)) Start(rt, false);
  }
}

void exitIPProber::StartAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt) {
  if (!rt || !vpnProtocol(*rt)) return;
  const std::shared_ptr<packet::Runtime> engine = engineOf(rt);
  auto* subscriber = packet::As<packet::NetworkRefreshSubscriber>(engine.get());
  if (!subscriber || !ex_) {
    Start(rt, false);
    return;
  }
  auto wake = std::make_shared<wakeSlot>(ex_);
  std::pair<std::function<void()>, bool> sub =
      subscriber->SubscribeNetworkRefresh([wake] { wake->Post(); });
  std::function<void()> unsubscribe = std::move(sub.first);
  Start(rt, false);
  if (!sub.second) return;
  // The task holds the engine: the unsubscribe may need it.
  const bool started =
      spawn([this, rt, wake, unsubscribe, engine](Context group) -> asio::awaitable<void> {
        co_await watchNetworkRefresh(rt, wake, std::move(group));
        if (unsubscribe) unsubscribe();
      });
  if (!started && unsubscribe) unsubscribe();
}

void exitIPProber::WatchUpstreamChanges(std::shared_ptr<runtimeState> rt) {
  if (!rt || !ex_) return;
  const std::shared_ptr<packet::Runtime> engine = engineOf(rt);
  auto* changes = packet::As<packet::TunnelTCPPreferredChangeSubscriber>(engine.get());
  if (!changes) return;
  auto wake = std::make_shared<wakeSlot>(ex_);
  std::function<void()> unsubscribe = changes->TunnelTCPPreferredChanges([wake] { wake->Post(); });
  if (!unsubscribe) return;  // no signal of its own
  const bool started =
      spawn([this, rt, wake, unsubscribe, engine](Context group) -> asio::awaitable<void> {
        co_await watchUpstream(rt, wake, std::move(group));
        unsubscribe();
      });
  if (!started) unsubscribe();
}

}  // namespace velto::control
