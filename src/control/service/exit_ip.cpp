// VPN exit-IP detection: while a veltovpn or WireGuard connection is up, the public IPv4 and IPv6
// addresses its traffic leaves the tunnel under are asked for through the tunnel itself (a public
// IP echo service first, the backend's user-IP endpoint second; exit_ip_fetch.cpp) and published
// in the connection's record, from where the daemon status shows them.
//
// Probes are numbered (generations): only the latest may publish. While one runs, further
// requests leave one pending probe behind it, a full one winning over a missing-only one. A
// result seen while the tunnel's upstream moved is dropped and marked stale, and the upstream
// watch probes again. Everything stops with the connection's context, and with the service's
// exit-IP context at close.
//
// Threads: probes and watchers are service workers. A probe runs its family fetches as
// coroutines on an io_context of its own thread, together with the relays of their tunnel
// streams, so that when the probe's worker ends nothing of it is left running.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "control/service/exit_ip.h"
#include "control/service/service.h"

namespace velto::control {

namespace asio = boost::asio;

// ---- waiting ----

struct vpnExitIPSignal {
  vpnExitIPSignal() { std::tie(done, raise) = Context::WithCancel(Context::Background()); }
  Context done;
  CancelFunc raise;
};

namespace {

// A one-slot wake-up: posts while one is pending collapse into it; Post never waits.
class exitIPWakeSlot : public std::enable_shared_from_this<exitIPWakeSlot> {
 public:
  void Post() {
    std::lock_guard lk(mu_);
    pending_ = true;
    cv_.notify_all();
  }
  // Clears a pending wake-up.
  void Drain() {
    std::lock_guard lk(mu_);
    pending_ = false;
  }
  // Takes the next wake-up; false when ctx ended first.
  bool Wait(const Context& ctx) {
    CancelRegistration reg = ctx.OnCancel([self = shared_from_this()] {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ || ctx.Done(); });
    const bool woke = !ctx.Done();
    if (woke) pending_ = false;
    lk.unlock();
    reg.Stop();
    return woke;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// What every exit-IP task runs under: the connection's context, ended early by the service's
// exit-IP context at close.
struct exitIPTaskContext {
  exitIPTaskContext(const Context& conn, const Context& service) {
    std::tie(ctx, cancel) = Context::WithCancel(conn);
    reg = service.OnCancel([c = cancel] { c(); });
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

}  // namespace

// ---- the probe ----

class vpnExitIPProbe {
 public:
  struct known {
    std::string ipv4, ipv6;
  };
  using observation = vpnExitIPSeen;
  struct plan {
    uint64_t generation = 0;
    known k;
    uint64_t r0 = 0;
    bool want4 = false, want6 = false, ipv6Supported = false;
    std::shared_ptr<vpnExitIPSignal> signal;
  };

  static bool vpnProtocol(const runtimeState& rt) {
    return rt.protocol == "veltovpn" || rt.protocol == "wireguard";
  }

  // Caller holds mu.
  static bool liveLocked(const Service& s, const std::shared_ptr<runtimeState>& rt) {
    return s.runtime_ == rt && !rt->ctx.Done() && !s.exit_ip_ctx_.Done();
  }

  static std::shared_ptr<packet::Runtime> engineOf(Service& s,
                                                   const std::shared_ptr<runtimeState>& rt) {
    std::shared_lock lk(s.mu_);
    return rt->runtime;
  }

  static void start(Service& s, std::shared_ptr<runtimeState> rt, bool missing_only) {
    if (!rt || !vpnProtocol(*rt)) return;
    const std::shared_ptr<packet::Runtime> engine = engineOf(s, rt);
    const bool ipv6 = vpnExitIPTunnelSupportsIPv6(engine);
    const uint64_t revision = vpnExitIPTCPRevision(engine);
    plan p;
    {
      std::unique_lock lk(s.mu_);
      if (!liveLocked(s, rt)) return;
      if (rt->vpnExitIPs && rt->vpnExitIPs->Checking && rt->exitIPProbeDone) {
        (missing_only ? rt->exitIPPendingMissing : rt->exitIPPendingFull) = true;
        return;
      }
      // Addresses seen under another upstream do not count as known.
      if (missing_only && revision != rt->exitIPRevision) missing_only = false;
      if (missing_only && rt->vpnExitIPs) p.k = {rt->vpnExitIPs->IPv4, rt->vpnExitIPs->IPv6};
      p.want4 = !missing_only || p.k.ipv4.empty();
      p.want6 = ipv6 && (!missing_only || p.k.ipv6.empty());
      if (!p.want4 && !p.want6) return;
      p.ipv6Supported = ipv6;
      p.generation = ++rt->exitIPGeneration;
      rt->vpnExitIPs = state::VPNExitIPStatus{.IPv4 = p.k.ipv4, .IPv6 = p.k.ipv6, .Checking = true};
      p.signal = std::make_shared<vpnExitIPSignal>();
      rt->exitIPProbeDone = p.signal;
      p.r0 = rt->exitIPRevision;
    }
    if (!s.startWorker([&s, rt, p] { run(s, rt, p); })) {
      s.publishVPNExitIPs(rt, p.generation, p.k.ipv4, p.k.ipv6, false);
      p.signal->raise();
    }
  }

  static void run(Service& s, const std::shared_ptr<runtimeState>& rt, const plan& p) {
    exitIPTaskContext task(rt->ctx, s.exit_ip_ctx_);
    const std::shared_ptr<packet::Runtime> engine = engineOf(s, rt);
    const uint64_t before = vpnExitIPTCPRevision(engine);
    observation o4{p.k.ipv4, p.r0}, o6{p.k.ipv6, p.r0};
    {
      asio::io_context io;
      auto family = [&](bool ipv6, observation& out) {
        asio::co_spawn(io, probeFamily(&s, rt, engine, task.ctx, ipv6),
                       [&out](std::exception_ptr e, observation o) {
                         // A probe that threw found nothing.
                         out = e ? observation{} : std::move(o);
                       });
      };
      if (p.want4) family(false, o4);
      if (p.want6) family(true, o6);
      io.run();
    }
    const uint64_t after = vpnExitIPTCPRevision(engine);
    bool stale = after != before && (o4.ip.empty() || (p.ipv6Supported && o6.ip.empty()));
    for (observation* o : {&o4, &o6}) {
      if (!o->ip.empty() && o->revision != after) {
        o->ip.clear();
        stale = true;
      }
    }
    {
      std::unique_lock lk(s.mu_);
      if (liveLocked(s, rt) && p.generation == rt->exitIPGeneration) {
        rt->vpnExitIPs = state::VPNExitIPStatus{.IPv4 = o4.ip, .IPv6 = o6.ip, .Checking = false};
        rt->exitIPRevision = after;
        rt->exitIPStale = stale;
      }
    }
    finish(s, rt, p.signal);
  }

  static void finish(Service& s, const std::shared_ptr<runtimeState>& rt,
                     const std::shared_ptr<vpnExitIPSignal>& signal) {
    bool full = false, missing = false;
    {
      std::unique_lock lk(s.mu_);
      if (liveLocked(s, rt) && rt->exitIPProbeDone == signal) {
        full = std::exchange(rt->exitIPPendingFull, false);
        missing = std::exchange(rt->exitIPPendingMissing, false);
      }
    }
    if (full) {
      start(s, rt, false);
    } else if (missing) {
      start(s, rt, true);
    }
    // Raised last, so that a watcher woken by it already finds the next probe's signal.
    signal->raise();
  }

  static std::optional<vpnExitIPBackendTarget> backendTarget(
      Service& s, const std::shared_ptr<runtimeState>& rt) {
    std::string base;
    {
      std::shared_lock lk(s.mu_);
      if (s.runtime_ != rt) return std::nullopt;
      const state::PersistentState& st = s.state_->st();
      base = !rt->apiBaseURL.empty()        ? rt->apiBaseURL
             : !st.CustomAPIBaseURL.empty() ? st.CustomAPIBaseURL
                                            : st.APIBaseURL;
    }
    return vpnExitIPBackendTargetForBase(base);
  }

  // One family through the tunnel: (address, the upstream revision it was seen under), or empty.
  static asio::awaitable<observation> probeFamily(Service* s, std::shared_ptr<runtimeState> rt,
                                                  std::shared_ptr<packet::Runtime> engine,
                                                  Context ctx, bool ipv6) {
    if (ipv6 && !vpnExitIPTunnelSupportsIPv6(engine)) co_return observation{};
    const std::optional<vpnExitIPBackendTarget> backend = backendTarget(*s, rt);
    vpnExitIPRoad road{.protocol = rt->protocol,
                       .engine = engine,
                       .echo4 = s->exit_ip_echo_ipv4_,
                       .echo6 = s->exit_ip_echo_ipv6_,
                       .backend = backend,
                       .trust = s->backendEnv().trust,
                       .clock = &s->clock_};
    Result<vpnExitIPSeen> seen = co_await fetchVPNExitIPThroughTunnel(ctx, std::move(road), ipv6);
    if (!seen) co_return observation{};
    co_return std::move(*seen);
  }

  static void watchNetworkRefresh(Service& s, const std::shared_ptr<runtimeState>& rt,
                                  const std::shared_ptr<exitIPWakeSlot>& wake) {
    exitIPTaskContext task(rt->ctx, s.exit_ip_ctx_);
    while (wake->Wait(task.ctx)) {
      if (!waitForProbes(s, rt, task.ctx)) return;
      // Refreshes seen while the probe ran are all covered by the probe that starts now.
      wake->Drain();
      start(s, rt, true);
    }
  }

  static void watchUpstream(Service& s, const std::shared_ptr<runtimeState>& rt,
                            const std::shared_ptr<exitIPWakeSlot>& wake) {
    exitIPTaskContext task(rt->ctx, s.exit_ip_ctx_);
    const std::shared_ptr<packet::Runtime> engine = engineOf(s, rt);
    while (wake->Wait(task.ctx)) {
      bool probed;
      {
        std::shared_lock lk(s.mu_);
        probed = rt->exitIPProbeDone != nullptr;
      }
      if (!probed) {
        if (vpnExitIPTCPRevision(engine) != 0) start(s, rt, false);
        continue;
      }
      if (!waitForProbes(s, rt, task.ctx)) return;
      bool stale;
      uint64_t seen;
      {
        std::shared_lock lk(s.mu_);
        stale = rt->exitIPStale;
        seen = rt->exitIPRevision;
      }
      if (stale || seen != vpnExitIPTCPRevision(engine)) start(s, rt, false);
    }
  }

  // Until the latest probe (following newer ones as they start) has finished; false when ctx
  // ended or the record left the slot first.
  static bool waitForProbes(Service& s, const std::shared_ptr<runtimeState>& rt,
                            const Context& ctx) {
    for (;;) {
      std::shared_ptr<vpnExitIPSignal> signal;
      {
        std::shared_lock lk(s.mu_);
        if (!liveLocked(s, rt)) return false;
        signal = rt->exitIPProbeDone;
      }
      if (!signal || signal->done.Done()) return !ctx.Done();
      if (!waitContextFirst(signal->done, ctx)) return false;
    }
  }
};

void Service::startVPNExitIPProbeWithMode(std::shared_ptr<runtimeState> rt, bool missing_only) {
  vpnExitIPProbe::start(*this, std::move(rt), missing_only);
}

void Service::publishVPNExitIPs(const std::shared_ptr<runtimeState>& rt, uint64_t generation,
                                std::string ipv4, std::string ipv6, bool checking) {
  std::unique_lock lk(mu_);
  if (!vpnExitIPProbe::liveLocked(*this, rt) || generation != rt->exitIPGeneration) return;
  rt->vpnExitIPs = state::VPNExitIPStatus{
      .IPv4 = std::move(ipv4), .IPv6 = std::move(ipv6), .Checking = checking};
}

void Service::startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt) {
  if (!rt || !vpnExitIPProbe::vpnProtocol(*rt)) return;
  const std::shared_ptr<packet::Runtime> engine = vpnExitIPProbe::engineOf(*this, rt);
  auto* subscriber = packet::As<packet::NetworkRefreshSubscriber>(engine.get());
  if (!subscriber) {
    startVPNExitIPProbeWithMode(rt, false);
    return;
  }
  auto wake = std::make_shared<exitIPWakeSlot>();
  std::pair<std::function<void()>, bool> sub =
      subscriber->SubscribeNetworkRefresh([wake] { wake->Post(); });
  std::function<void()> unsubscribe = std::move(sub.first);
  startVPNExitIPProbeWithMode(rt, false);
  if (!sub.second) return;
  // The worker holds the engine: the unsubscribe may need it.
  const bool started = startWorker([this, rt, wake, unsubscribe, engine] {
    vpnExitIPProbe::watchNetworkRefresh(*this, rt, wake);
    if (unsubscribe) unsubscribe();
  });
  if (!started && unsubscribe) unsubscribe();
}

void Service::watchVPNExitIPUpstreamChanges(std::shared_ptr<runtimeState> rt) {
  if (!rt) return;
  const std::shared_ptr<packet::Runtime> engine = vpnExitIPProbe::engineOf(*this, rt);
  auto* changes = packet::As<packet::TunnelTCPPreferredChangeSubscriber>(engine.get());
  if (!changes) return;
  auto wake = std::make_shared<exitIPWakeSlot>();
  std::function<void()> unsubscribe = changes->TunnelTCPPreferredChanges([wake] { wake->Post(); });
  if (!unsubscribe) return;  // no signal of its own
  const bool started = startWorker([this, rt, wake, unsubscribe, engine] {
    vpnExitIPProbe::watchUpstream(*this, rt, wake);
    unsubscribe();
  });
  if (!started) unsubscribe();
}

void Service::stopVPNExitIPProbes() { exit_ip_cancel_(); }

}  // namespace velto::control
