// The WireGuard endpoint watcher and the in-place switch of a running runtime's peer.
#include <deque>
#include <mutex>

#include "base/format.h"
#include "base/thread_wait.h"
#include "control/connect/wireguard.h"
#include "control/service/connect_host.h"
#include "log/diaglog/diaglog.h"

namespace velto::control {

namespace {

// The switch's own wait for the new endpoint's handshake.
constexpr Duration kWireGuardSwitchTimeout = std::chrono::seconds(5);

bool knownFailure(packet::WireGuardEndpointFailure f) {
  return f == packet::WireGuardEndpointFailure::Peer ||
         f == packet::WireGuardEndpointFailure::Family;
}

// Whether the record is still the live one and its connection not ended.
bool liveRecord(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt) {
  bool live = false;
  svc.runtimes().withRuntimeLocked(
      [&](const std::shared_ptr<runtimeState>& cur) { live = cur == rt && !rt->ctx.Done(); });
  return live;
}

// Events from the runtime's callback, handed to the watcher's thread in order. The watcher stays
// a thread: each event it handles waits for the runtime command lock and the switch's handshake.
struct endpointEventQueue {
  std::mutex mu;
  ContextCondition cond;
  std::deque<packet::WireGuardEndpointEvent> events;

  void push(const packet::WireGuardEndpointEvent& ev) {
    {
      std::lock_guard lk(mu);
      events.push_back(ev);
    }
    cond.NotifyAll();
  }
  // The oldest event not handed out yet; none once ctx ended, events still queued or not.
  std::optional<packet::WireGuardEndpointEvent> next(const Context& ctx) {
    std::unique_lock lk(mu);
    if (!cond.Wait(lk, ctx, [&] { return !events.empty(); }) || ctx.Done()) return std::nullopt;
    packet::WireGuardEndpointEvent ev = std::move(events.front());
    events.pop_front();
    return ev;
  }
};

}  // namespace

std::optional<wireGuardSwitchTarget> wireGuardEndpointSwitchTarget(
    ConnectHost& svc, const std::shared_ptr<runtimeState>& rt,
    packet::WireGuardEndpointSwitcher& sw, const packet::WireGuardEndpointEvent& ev,
    wireGuardFailoverMemory& mem) {
  if (ev.Revision != sw.WireGuardNetworkRevision() || !knownFailure(ev.Failure)) {
    return std::nullopt;
  }
  bool live = false;
  wireGuardSwitchTarget t;
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& cur) {
    live = cur == rt && !rt->ctx.Done();
    if (live) {
      t.current = rt->wireGuardCandidateIndex;
      t.candidates = rt->wireGuardCandidates;
    }
  });
  if (!live || t.current < 0 || t.current >= static_cast<int>(t.candidates.size()) ||
      ev.FailedEndpoint != t.candidates[static_cast<size_t>(t.current)]) {
    return std::nullopt;
  }
  mem.tried.insert(t.current);
  t.next = nextWireGuardEndpointCandidate(
      t.candidates, t.current, ev.Failure, mem.tried,
      [&sw](const std::string& e) { return sw.WireGuardEndpointFamilyUnavailable(e); });
  if (t.next >= 0) return t;
  if (!mem.noAlternativeLogged) {
    mem.noAlternativeLogged = true;
    svc.daemon().Log("INFO", Sprintf("wireguard endpoint failed with no usable alternative "
                                     "candidate=%d/%d reason=%s",
                                     t.current + 1, t.candidates.size(),
                                     packet::WireGuardEndpointFailureWord(ev.Failure)));
  }
  return std::nullopt;
}

void handleWireGuardEndpointFailure(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt,
                                    packet::WireGuardEndpointSwitcher& sw,
                                    const packet::WireGuardEndpointEvent& ev,
                                    wireGuardFailoverMemory& mem) {
  if (!wireGuardEndpointSwitchTarget(svc, rt, sw, ev, mem)) return;
  // Undone in reverse on every return: the registration cleared, the switch context cancelled,
  // the lock released.
  runtimeCommandLock::Guard command = svc.runtimeCommands().lockForCheck();
  auto [switch_ctx, switch_cancel] = Context::WithCancel(rt->ctx);
  svc.runtimeCommands().setWireGuardSwitchCancel(switch_cancel);
  struct exitScope {
    ConnectHost& svc;
    CancelFunc cancel;
    ~exitScope() {
      svc.runtimeCommands().setWireGuardSwitchCancel(std::nullopt);
      cancel();
    }
  } on_exit{svc, switch_cancel};
  // A command that counted itself before the registration finds no switch to cancel, so the
  // switch gives way here instead.
  if (svc.runtimeCommands().commandWaiting()) return;
  std::optional<wireGuardSwitchTarget> target = wireGuardEndpointSwitchTarget(svc, rt, sw, ev, mem);
  if (!target) return;
  const int next = target->next;
  const std::string old_ep = target->candidates[static_cast<size_t>(target->current)];
  const std::string new_ep = target->candidates[static_cast<size_t>(next)];
  const size_t total = target->candidates.size();
  state::ModeState mode = svc.stateSnapshot()->Mode;
  mode.Transport = "wireguard";
  std::function<void()> end_change = svc.killSwitch().beginStatusGuardChange();
  struct changeScope {
    std::function<void()> end;
    ~changeScope() { end(); }
  } change_scope{end_change};
  if (!liveRecord(svc, rt)) return;
  auto restoreOldGuard = [&] {
    if (!liveRecord(svc, rt)) return;
    if (Error err = svc.killSwitch().prepareWireGuardCandidateGuard({old_ep}, mode)) {
      svc.daemon().Log("WARN", "restore wireguard endpoint guard after failed switch failed");
    }
  };
  if (Error err = svc.killSwitch().prepareWireGuardCandidateGuard({old_ep, new_ep}, mode)) {
    mem.tried.insert(next);
    restoreOldGuard();
    svc.daemon().Log("WARN", "prepare wireguard endpoint guard for switch failed");
    return;
  }
  auto [wait_ctx, wait_cancel] =
      Context::WithTimeout(switch_ctx, kWireGuardSwitchTimeout, svc.daemon().clock());
  Status switched = sw.SwitchWireGuardEndpoint(wait_ctx, next, ev.Revision);
  const bool timed_out = !switch_ctx.Done() && errors::Is(wait_ctx.Err(), ErrDeadlineExceeded);
  wait_cancel();
  if (!switched) {
    restoreOldGuard();
    if (switch_ctx.Done()) {
      diaglog::Logf("debug", "egress", "wireguard candidate switch canceled candidate=%d/%d",
                    next + 1, total);
    } else if (errors::Is(switched.error(), packet::ErrWireGuardNetworkChanged)) {
      svc.daemon().Log("INFO", Sprintf("wireguard candidate switch aborted candidate=%d/%d "
                                       "reason=network_changed",
                                       next + 1, total));
    } else {
      mem.tried.insert(next);
      svc.daemon().Log("INFO", Sprintf("wireguard candidate failed candidate=%d/%d reason=%s",
                                       next + 1, total, timed_out ? "handshake" : "switch"));
    }
    return;
  }
  svc.runtimes().changeRuntimeIfCurrent(rt, [&](runtimeState& r) {
    r.wireGuardCandidateIndex = next;
    r.wireGuardEndpoints = {new_ep};
  });
  if (!liveRecord(svc, rt)) return;
  svc.daemon().Log("INFO",
                   Sprintf("wireguard upstream switched candidate=%d/%d reason=%s", next + 1, total,
                           packet::WireGuardEndpointFailureWord(ev.Failure)));
  if (Error err = svc.killSwitch().prepareWireGuardCandidateGuard({new_ep}, mode)) {
    svc.daemon().Log("WARN",
                     "narrow wireguard endpoint guard after switch failed; run velto repair");
  }
  svc.startVPNExitIPProbeWithMode(rt, false);
}

void startWireGuardEndpointWatcher(ConnectHost& svc, const std::shared_ptr<runtimeState>& rt) {
  if (!rt) return;
  bool eligible = false;
  std::shared_ptr<packet::Runtime> engine;
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& cur) {
    eligible = cur == rt && rt->wireGuardCandidates.size() > 1 && rt->wireGuardCandidateIndex >= 0;
    engine = rt->runtime;
  });
  auto* sw = packet::As<packet::WireGuardEndpointSwitcher>(engine.get());
  if (!eligible || !sw) return;
  auto queue = std::make_shared<endpointEventQueue>();
  std::function<void()> unsubscribe = sw->WireGuardEndpointEvents(
      [queue](const packet::WireGuardEndpointEvent& ev) { queue->push(ev); });
  if (!unsubscribe) return;
  const Context ctx = rt->ctx;
  // The worker holds the engine: the switcher and the unsubscribe belong to it.
  const bool started = svc.daemon().startWorker([&svc, rt, engine, sw, queue, unsubscribe, ctx] {
    wireGuardFailoverMemory mem;
    uint64_t last = sw->WireGuardNetworkRevision();
    while (std::optional<packet::WireGuardEndpointEvent> ev = queue->next(ctx)) {
      const uint64_t current = sw->WireGuardNetworkRevision();
      if (current != last) mem = wireGuardFailoverMemory{};
      if (ev->Revision == current) handleWireGuardEndpointFailure(svc, rt, *sw, *ev, mem);
      last = current;
    }
    unsubscribe();
  });
  if (!started) unsubscribe();
}

}  // namespace velto::control
