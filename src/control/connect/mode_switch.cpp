// Keeping a packet runtime through a mode change, and putting things back when a change fails.
#include "control/connect/mode_switch.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/connections.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"

namespace velto::control {

namespace {

// Changes what a live packet runtime does without tearing it down, and undoes a change that fails
// halfway. The reload functions copy what they need from the runtime slot under its lock, call the
// engine outside it, and record the new mode in appliedMode only on success. Their pair reads: an
// error is a failure, false without an error means this runtime could not be reloaded in place.
// The direct-LAN commit builds on them in a fixed order (guard checked, runtime reloaded, guard
// policy installed, mode stored) and rolls back in reverse need. This timeout bounds single guard,
// reload, prepare and close steps.
constexpr Duration kStepTimeout = std::chrono::seconds(5);

bool packetProtocol(const std::string& p) { return packetTransport(transportOf(p)); }

// The controller's preparation; one that cannot run this backend counts as prepared.
Error prepareController(connectionService& conn, const Context& ctx, const state::ModeState& mode) {
  packet::Controller* controller = conn.service().daemon().packetController();
  auto [spec, ok] = packetRuntimeSpec(conn.launcher().env(), mode);
  // A mode without a packet runtime, or a daemon without a controller, has nothing to prepare and
  // counts as success.
  if (!ok || controller == nullptr) return {};
  Error err = ErrorOf(controller->Prepare(ctx, spec));
  if (errors::Is(err, packet::ErrControllerNotImplemented)) return {};
  return err;
}

void boundaryReconcile(connectionService& conn, const std::string& reason) {
  modeBoundaryReconcile(conn, reason);
}

void prefetchSplitLists(connectionService& conn, const state::ModeState& mode,
                        const std::string& reason) {
  modePrefetchSplitLists(conn, mode, reason);
}

bool killSwitchEnabled(ConnectHost& svc) {
  return state::NormalizeKillSwitchState(svc.stateSnapshot()->KillSwitch).Enabled;
}

}  // namespace

void modeBoundaryReconcile(connectionService& conn, const std::string& reason) {
  conn.options().seams->requestSystemProxyBoundaryReconcile(conn.service(), reason);
}

void modePrefetchSplitLists(connectionService& conn, const state::ModeState& mode,
                            const std::string& reason) {
  conn.options().seams->prefetchSplitBuiltinListsForMode(mode, reason);
}

// The form kept in appliedMode: effective values rather than stored words, and a split profile
// only for VeltoVPN. Later comparisons read it to learn what the engine really runs, so fields
// left out here are left at their defaults on purpose of comparison.
state::ModeState packetModeSnapshot(const state::ModeState& mode) {
  state::ModeState out;
  out.Transport = mode.Transport;
  out.Policy = mode.Policy;
  out.Region = mode.Region;
  out.LocalNetwork = mode.EffectiveLocalNetwork();
  if (transportOf(mode.Transport) == Transport::kVeltoVPN)
    out.SplitProfile = mode.EffectiveVeltoVPNSplitProfile();
  return out;
}

boost::asio::awaitable<Status> waitModeSwitchTeardown(ConnectHost& svc, Context ctx) {
  // The limit is 30 seconds, but the context derives from the caller's, so a cancelled request
  // ends the wait sooner.
  auto [wait_ctx, cancel] =
      Context::WithTimeout(ctx, std::chrono::seconds(30), svc.daemon().clock());
  Status st = co_await svc.runtimes().waitLocalRuntimeOwnersAsync(wait_ctx, true);
  cancel();
  co_return st;
}

std::pair<bool, Error> reloadActiveVeltoVPNMode(connectionService& conn, const Context& ctx,
                                                const state::ModeState& mode) {
  ConnectHost& svc = conn.service();
  std::shared_ptr<runtimeState> rt;
  std::shared_ptr<packet::Runtime> engine;
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> copy;
  // Only pointers and a clone of the proxy config are taken under the lock, because Prepare and
  // the reload below may block. The shared pointers keep the runtime and its engine alive if the
  // slot changes meanwhile. Without a matching runtime all three stay null and the answer is false
  // with no error.
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& cur) {
    if (!cur || transportOf(cur->protocol) != Transport::kVeltoVPN || !cur->proxyCfg) return;
    rt = cur;
    engine = cur->runtime;
    copy = cloneVeltosocksLocalConfig(cur->proxyCfg);
  });
  auto* reloader = packet::As<packet::VeltoVPNReloader>(engine.get());
  if (!reloader || !copy) return {false, Error()};
  packet::PacketRuntimeSpec spec = packetRuntimeSpecForVeltoVPN(conn.launcher().env(), mode, *copy);
  spec.VeltoVPN->HotUpstream = copy->SharedUpstream != nullptr;
  if (packet::Controller* controller = svc.daemon().packetController()) {
    if (Error err = ErrorOf(controller->Prepare(ctx, spec))) {
      // A controller that cannot prepare this backend cannot reload it either: rebuild.
      if (errors::Is(err, packet::ErrControllerNotImplemented)) return {false, Error()};
      return {false, err};
    }
  }
  auto [reloaded, err] = reloader->ReloadVeltoVPN(ctx, *spec.VeltoVPN);
  // On failure or refusal appliedMode is left alone, so it goes on describing the mode last
  // applied.
  if (err || !reloaded) return {reloaded, err};
  // The captured runtime is passed along so that the new mode is recorded against the one that was
  // reloaded, not against a successor in the slot.
  svc.runtimes().changeRuntimeIfCurrent(
      rt, [&](runtimeState& r) { r.appliedMode = packetModeSnapshot(mode); });
  svc.daemon().Log("INFO", Sprintf("reloaded veltovpn split mode policy=%s region=%s",
                                   mode.Policy.str(), mode.Region));
  return {true, Error()};
}

// Sends the engine just the local-network word; a changed transport or policy cannot be applied
// this way. No WireGuard runtime, or an engine without the reload interface, gives false with no
// error.
std::pair<bool, Error> reloadActiveWireGuardLocalNetwork(connectionService& conn,
                                                         const state::ModeState& mode) {
  ConnectHost& svc = conn.service();
  std::shared_ptr<runtimeState> rt;
  std::shared_ptr<packet::Runtime> engine;
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& cur) {
    if (!cur || transportOf(cur->protocol) != Transport::kWireGuard) return;
    rt = cur;
    engine = cur->runtime;
  });
  auto* reloader = packet::As<packet::WireGuardLANReloader>(engine.get());
  if (!reloader) return {false, Error()};
  const state::LocalNetworkMode lan = mode.EffectiveLocalNetwork();
  // Built on the background context: once begun, the reload is bounded by the step timeout and not
  // by a request being cancelled.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), kStepTimeout, svc.daemon().clock());
  Status st = reloader->ReloadWireGuardLAN(ctx, lan.str());
  cancel();
  if (!st) return {false, st.error()};
  // appliedMode must name the concrete transport: reuseRuntimeAfterAutoModeSwitch keeps a runtime
  // only when the applied transport equals its protocol, so a recorded "auto" would make it
  // refuse.
  state::ModeState applied = mode;
  applied.Transport = "wireguard";  // an "auto" mode runs as WireGuard here
  svc.runtimes().changeRuntimeIfCurrent(
      rt, [&](runtimeState& r) { r.appliedMode = packetModeSnapshot(applied); });
  svc.daemon().Log("INFO", Sprintf("reloaded wireguard local network=%s", lan.str()));
  return {true, Error()};
}

std::pair<bool, Error> reloadActiveLocalNetworkMode(connectionService& conn,
                                                    const std::string& reason,
                                                    const state::ModeState& mode) {
  state::ModeState m = mode;
  // An auto mode takes the live runtime's protocol and the "global" policy. With no runtime it
  // stays auto, matches neither branch below and ends as false with no error.
  if (transportOf(m.Transport) == Transport::kAuto) {
    if (std::shared_ptr<runtimeState> rt = conn.service().runtimes().runtime())
      m.Transport = rt->protocol;
    m.Policy = "global";
  }
  if (transportOf(m.Transport) == Transport::kVeltoVPN) {
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), kStepTimeout, conn.service().daemon().clock());
    auto [reloaded, err] = reloadActiveVeltoVPNMode(conn, ctx, m);
    cancel();
    if (err) return {false, err};
    if (!reloaded) return {false, Error()};
    // The proxy boundary and the split lists follow only a reload that took effect; a refused or
    // failed one leaves them as they were.
    boundaryReconcile(conn, reason);
    prefetchSplitLists(conn, m, reason);
    return {true, Error()};
  }
  if (transportOf(m.Transport) == Transport::kWireGuard) {
    auto [reloaded, err] = reloadActiveWireGuardLocalNetwork(conn, m);
    if (err) return {false, err};
    if (reloaded) boundaryReconcile(conn, reason);
    return {reloaded, Error()};
  }
  return {false, Error()};
}

// The first value says whether the switch was dealt with here. True without an error means the
// runtime was kept, true with an error means the switch failed, and false tells the caller to
// rebuild the runtime.
std::pair<bool, Error> reuseRuntimeAfterAutoModeSwitch(connectionService& conn, const Context& ctx,
                                                       bool guard_reconciled,
                                                       const state::ModeState& previous,
                                                       const state::ModeState& requested) {
  ConnectHost& svc = conn.service();
  std::string protocol;
  state::ModeState applied;
  bool up = false;
  svc.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& cur) {
    if (!cur) return;
    up = true;
    protocol = cur->protocol;
    applied = cur->appliedMode;
  });
  const bool ks_enabled = killSwitchEnabled(svc);
  const std::string from = previous.Transport.str(), to = requested.Transport.str();
  const bool to_auto = transportOf(to) == Transport::kAuto;
  // Only a move between "auto" and the protocol already running qualifies. Auto running wireguard
  // switched to "wireguard" is kept, and so is the way back; wireguard to veltovpn is not handled
  // and returns false.
  const bool handled =
      up && packetProtocol(protocol) && applied.Transport == protocol &&
      ((transportOf(from) == Transport::kAuto && to == protocol) || (from == protocol && to_auto));
  if (!handled) return {false, Error()};
  if (Error err = ctx.Err()) return {true, err};
  state::ModeState target = requested;
  // Auto is spelled out as what it runs: the live protocol, "global", no region and no split
  // profile. The comparisons and the reload below need this concrete form, since the request
  // itself says only "auto".
  if (to_auto) {
    target.Transport = protocol;
    target.Policy = "global";
    target.Region = "";
    target.SplitProfile = {};
  }
  // Compared with the mode the runtime has applied, not with the previously stored one, so a
  // stored change that never reached the engine still triggers a reload.
  const bool lan_changed = applied.EffectiveLocalNetwork() != target.EffectiveLocalNetwork();
  const bool split_changed = transportOf(protocol) == Transport::kVeltoVPN &&
                             !splitProfilesEqual(applied.EffectiveVeltoVPNSplitProfile(),
                                                 target.EffectiveVeltoVPNSplitProfile());
  // The guard comes before the runtime, so a failure here leaves the engine untouched. A changed
  // local network forces the repair even if the guard already reports itself active. Callers that
  // have reconciled it pass guard_reconciled to avoid doing it twice.
  if (ks_enabled && !guard_reconciled) {
    if (Status st = reconcileModeKillSwitchLocked(svc, lan_changed); !st) {
      return {true, st.error()};
    }
  }
  if (lan_changed || split_changed) {
    if (transportOf(protocol) == Transport::kWireGuard) {
      auto [reloaded, err] = reloadActiveWireGuardLocalNetwork(conn, target);
      if (err) return {true, err};
      // For WireGuard a refused reload is an error, whereas the VeltoVPN branch returns false for
      // the same answer and lets the caller rebuild.
      if (!reloaded) {
        return {true, errors::Errorf("%w: active wireguard runtime cannot reload local network",
                                     ErrSafetyInvariant)};
      }
    } else {
      auto [reload_ctx, cancel] =
          Context::WithTimeout(Context::Background(), kStepTimeout, svc.daemon().clock());
      auto [reloaded, err] = reloadActiveVeltoVPNMode(conn, reload_ctx, target);
      cancel();
      if (err) return {true, err};
      if (!reloaded) return {false, Error()};  // the caller rebuilds the runtime
    }
    prefetchSplitLists(conn, target, "set-mode");
  }
  // Reached also when nothing needed reloading, because the stored preference has changed even
  // though the runtime has not.
  boundaryReconcile(conn, "set-mode");
  svc.daemon().Log("INFO", Sprintf("mode preference changed; retained %s runtime", protocol));
  return {true, Error()};
}

Status requireActiveModeGuard(const Error& err, const state::KillSwitchStatus& status) {
  // An error outweighs the status: even a guard that reports itself active fails here if its
  // repair returned one. Both failures wrap ErrSafetyInvariant, and this one wraps the cause as
  // well.
  if (err) {
    return Fail(errors::Errorf("%w: repair kill-switch guard for mode switch: %w",
                               ErrSafetyInvariant, err));
  }
  if (guardActive(status)) return {};
  return Fail(errors::Errorf("%w: kill-switch guard is not active after mode switch repair",
                             ErrSafetyInvariant));
}

Status reconcileModeKillSwitchLocked(ConnectHost& svc, bool force) {
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), kStepTimeout, svc.daemon().clock());
  // Without force, a guard already active for the stored mode is left as it is. The check reads
  // the state snapshot, so a caller that wants a new mode judged must have published it with
  // setState first.
  if (!force) {
    std::shared_ptr<const state::PersistentState> st = svc.stateSnapshot();
    if (guardActive(svc.killSwitch().killSwitchStatusForModeState(ctx, st->Mode, st->KillSwitch))) {
      cancel();
      return {};
    }
  }
  auto [status, err] = svc.killSwitch().repairKillSwitchLocked(ctx);
  cancel();
  if (Status st = requireActiveModeGuard(err, status); !st) return st;
  svc.daemon().Log("INFO", "kill-switch guard reconciled for mode switch");
  return {};
}

directLANCommit commitDirectLANLocked(connectionService& conn, const Context& ctx,
                                      bool prepare_when_idle, bool record_allow_lan,
                                      const state::ModeState& current) {
  ConnectHost& svc = conn.service();
  directLANCommit out;
  if (Error err = ctx.Err()) {
    out.err = err;
    return out;
  }
  if (Status st = reconcileModeKillSwitchLocked(svc, false); !st) {
    out.err = st.error();
    return out;
  }
  // The direct mode, and the one to restore, in the live packet runtime's transport.
  state::ModeState direct = current;
  direct.LocalNetwork = "direct";
  state::ModeState previous = current;
  std::shared_ptr<runtimeState> rt = svc.runtimes().runtime();
  const state::KillSwitchState ks = svc.stateSnapshot()->KillSwitch;
  if (rt && packetProtocol(rt->protocol)) {
    // Example: a stored "auto" with wireguard live turns both copies into wireguard, "global", no
    // region, no split profile. A stored mode already on that transport keeps its policy, region
    // and profile. The comparison has to precede the assignment of Transport, or the reset would
    // never happen.
    for (state::ModeState* m : {&direct, &previous}) {
      if (m->Transport != rt->protocol) {
        m->Policy = "global";
        m->Region = "";
        m->SplitProfile = {};
      }
      m->Transport = rt->protocol;
    }
  }
  // Nothing to undo when these fail.
  auto [applied, reload_err] = reloadActiveLocalNetworkMode(conn, "set-mode-lan-direct", direct);
  if (reload_err) {
    out.err = reload_err;
    return out;
  }
  // A live runtime that did not take the direct mode ends the commit here. Past this point,
  // applied being false therefore means that there was no runtime when the commit began.
  if (rt && !applied) {
    out.err = errors::Errorf("%w: active VPN runtime did not apply direct local network",
                             ErrSafetyInvariant);
    return out;
  }
  if (!rt && prepare_when_idle) {
    auto [prep_ctx, cancel] = Context::WithTimeout(ctx, kStepTimeout, svc.daemon().clock());
    Error err = prepareController(conn, prep_ctx, direct);
    cancel();
    if (err) {
      out.err = err;
      return out;
    }
  }
  // From here on a failure is rolled back, each step on a context the request cannot cancel.
  bool touched = false;
  // Puts the guard back to the previous mode first and the runtime second, joining each step's
  // error to the original one, so the first cause is never lost. Contexts here are detached from
  // the request, since a cancelled request must not stop the undoing.
  auto rollback = [&](Error err) {
    auto [rctx, cancel] =
        Context::WithTimeout(Context::WithoutCancel(ctx), kStepTimeout, svc.daemon().clock());
    if (touched) {
      auto [status, guard_err] =
          svc.killSwitch().installKillSwitchPolicyLocked(rctx, rt, previous, ks);
      out.status = status;
      err = errors::Join({err, ErrorOf(requireActiveModeGuard(guard_err, status))});
    }
    // Nothing was running, so only the controller's preparation is undone, and only if the commit
    // was asked to make one.
    if (!applied) {
      if (prepare_when_idle) err = errors::Join({err, prepareController(conn, rctx, previous)});
    } else {
      // If the runtime cannot be brought back to its previous local network, it is not left
      // running with the direct one: it leaves the slot, and its close is handed to the caller,
      // since closing is a coroutine and this function blocks.
      auto [restored, restore_err] =
          reloadActiveLocalNetworkMode(conn, "restore-protected-lan", previous);
      if (restore_err || !restored) {
        err = errors::Join({err, errors::Errorf("%w: could not restore protected LAN runtime",
                                                ErrSafetyInvariant)});
        err = errors::Join({err, restore_err});
        // Cleared here; its close, on this context, is the caller's to await (its error is
        // joined last).
        out.close =
            directLANClose{.rt = svc.runtimes().clearRuntime(), .ctx = rctx, .cancel = cancel};
      }
    }
    // When a close is handed over, its context must stay live until the close has run;
    // closeDirectLANRollback ends it then. Cancelling here would cut that close short.
    if (!out.close) cancel();
    out.mode = {};
    out.err = err;
    return out;
  };
  // The kill-switch policy for the direct mode.
  if (Error err = ctx.Err()) return rollback(err);
  {
    auto [pctx, cancel] =
        Context::WithTimeout(Context::WithoutCancel(ctx), kStepTimeout, svc.daemon().clock());
    // Set before the call, so that an install that fails partway is also rolled back.
    touched = true;
    auto [status, guard_err] = svc.killSwitch().installKillSwitchPolicyLocked(pctx, rt, direct, ks);
    cancel();
    out.status = status;
    if (Status st = requireActiveModeGuard(guard_err, status); !st) return rollback(st.error());
  }
  // The mode saved, with the LAN allowance when asked for.
  const Time now = svc.daemon().clock().Now();  // times are UTC instants
  // The store is written last, once the runtime and the guard have both accepted the direct mode.
  // If the write fails, both are rolled back and the published state is unchanged, because
  // setState runs only after a successful save.
  Result<state::PersistentState> saved =
      svc.updateState([&](state::PersistentState& st) {
        st.Mode.SetLocalNetwork("direct");
        if (record_allow_lan) {
          st.KillSwitch.AllowLAN = true;
          st.KillSwitch.UpdatedAt = now;
        }
        return Status{};
      });
  if (!saved) return rollback(saved.error());
  out.mode = saved->Mode;
  svc.setState(std::move(*saved));
  return out;
}

boost::asio::awaitable<directLANCommit> commitDirectLAN(connectionService& conn, Context ctx,
                                                        bool prepare_when_idle,
                                                        bool record_allow_lan,
                                                        state::ModeState current) {
  // Platform: the packet filter, the runtime's reload and the store's file.
  directLANCommit out = co_await conn.blocking([&] {
    return commitDirectLANLocked(conn, ctx, prepare_when_idle, record_allow_lan, current);
  });
  if (out.close) {
    // The error goes in and comes back with the close's own error joined. The optional still holds
    // a moved-from value afterwards, hence the reset: a returned commit never carries a close that
    // has been spent.
    out.err = co_await closeDirectLANRollback(conn.service(), std::move(out.close), out.err);
    out.close.reset();
  }
  co_return out;
}

boost::asio::awaitable<Error> closeDirectLANRollback(ConnectHost& svc,
                                                     std::optional<directLANClose> close,
                                                     Error err) {
  if (!close) co_return err;
  // Keeps the handed-over context alive across the await and ends it on every way out, which is
  // why the rollback left it uncancelled.
  CancelOnExit end_ctx(close->cancel);
  Status closed = co_await svc.runtimes().closeRuntimeLocalContextAsync(
      close->ctx, std::move(close->rt), true, true, "restore-protected-lan");
  co_return errors::Join({err, ErrorOf(closed)});
}

boost::asio::awaitable<Status> restoreRuntimeAfterFailedDirectMode(connectionService& conn,
                                                                   state::ModeState mode) {
  ConnectHost& svc = conn.service();
  // The live runtime reloaded back, else cleared (none: nothing to close).
  // Platform: the runtime's reload.
  std::optional<std::shared_ptr<runtimeState>> cleared =
      co_await conn.blocking([&]() -> std::optional<std::shared_ptr<runtimeState>> {
        std::shared_ptr<runtimeState> rt = svc.runtimes().runtime();
        if (!rt) return std::nullopt;
        // A reload can only restore a mode that runs on the live transport. Restoring wireguard
        // while veltovpn is live skips the attempt and clears the slot, as does a reload that
        // fails or is refused.
        if (transportOf(mode.Transport) == Transport::kAuto || mode.Transport == rt->protocol) {
          auto [reloaded, err] = reloadActiveLocalNetworkMode(conn, "restore-failed-mode", mode);
          if (!err && reloaded) return std::nullopt;
        }
        return svc.runtimes().clearRuntime();
      });
  if (!cleared) co_return Status{};
  // The five seconds start only now, so time spent on the reload attempt does not shorten the
  // close.
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), kStepTimeout, svc.daemon().clock());
  CancelOnExit end_ctx(cancel);
  co_return co_await svc.runtimes().closeRuntimeLocalContextAsync(ctx, std::move(*cleared), true,
                                                                  true, "restore-failed-mode");
}

Status restorePacketModeAfterFailedSwitch(connectionService& conn, const state::ModeState& previous,
                                          const state::ModeState& attempted) {
  ConnectHost& svc = conn.service();
  Result<state::PersistentState> saved =
      svc.updateState([&](state::PersistentState& st) {
        state::ModeState& m = st.Mode;
        m.Transport = previous.Transport;
        m.Policy = previous.Policy;
        m.Region = previous.Region;
        m.SplitProfile = previous.SplitProfile;
        m.ProxySplitProfile = previous.ProxySplitProfile;
        // These fields go back only when the failed switch was to VeltoVPN. After any other
        // attempt the stored local network, proxy LAN and last VeltoVPN choices stay as the store
        // has them.
        if (transportOf(attempted.Transport) == Transport::kVeltoVPN) {
          m.LastVeltoVPNPolicy = previous.LastVeltoVPNPolicy;
          m.LastVeltoVPNSplitProfile = previous.LastVeltoVPNSplitProfile;
          m.LocalNetwork = previous.LocalNetwork;
          m.ProxyLAN = previous.ProxyLAN;
        }
        return Status{};
      });
  if (!saved) {
    return Fail(errors::Errorf("restore mode after failed switch: %w", saved.error()));
  }
  // Read before the next line moves the saved state away.
  const bool ks_enabled = state::NormalizeKillSwitchState(saved->KillSwitch).Enabled;
  svc.setState(std::move(*saved));
  if (!ks_enabled) return {};
  // Runs after setState so that the guard is judged against the restored mode. If the two modes
  // differ in local network the repair is forced; otherwise an active guard is enough.
  return reconcileModeKillSwitchLocked(
      svc, previous.EffectiveLocalNetwork() != attempted.EffectiveLocalNetwork());
}

}  // namespace velto::control
