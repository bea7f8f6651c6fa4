// A mode switch: the request checked and normalised, refused where the kill switch forbids it,
// persisted, the guard kept consistent, then the live connection kept, reloaded in place, or torn
// down and restarted. Order of effects: stored mode, guard, runtime, system-proxy reconcile and
// split-list prefetch. A guarded switch of the local network to "direct" stores "protected"
// first and commits "direct" only once the runtime and the guard have taken it.
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/mode_policy.h"
#include "control/connect/mode_switch.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"

namespace velto::control {

namespace {

constexpr Duration kModeStepTimeout = std::chrono::seconds(5);
constexpr Duration kModeTeardownTimeout = std::chrono::seconds(30);

bool sourceIsNodeOrSmart(std::string_view source) {
  const std::string s = unicode::TrimSpace(source);
  return nodeSource(sourceOf(s));
}

// Every mode write turns the local proxy on when nothing was stored.
void defaultLocalProxy(state::ModeState& m) {
  if (m.LocalProxy.empty()) m.LocalProxy = "on";
}

}  // namespace

bool runtimeMatchesReconnectTarget(const runtimeState* rt, const state::LastConnectTarget& t) {
  if (rt == nullptr) return false;
  const Source kind = sourceOf(unicode::TrimSpace(t.Kind.str()));
  const std::string value = unicode::TrimSpace(t.Value);
  const std::string node_id = unicode::TrimSpace(t.NodeID);
  const Source source = sourceOf(unicode::TrimSpace(rt->source));
  const std::string rt_node = unicode::TrimSpace(rt->nodeID);
  if (kind == Source::kNode) {
    const std::string id = node_id.empty() ? value : node_id;
    if (id.empty()) return false;
    if (source == Source::kNode) return rt_node == id || unicode::TrimSpace(rt->target) == id;
    return source == Source::kSmart && rt_node == id;
  }
  if (kind == Source::kSmart) {
    return source == Source::kSmart && unicode::TrimSpace(rt->target) == value &&
           (node_id.empty() || node_id == rt_node);
  }
  if (kind == Source::kConfig) {
    return source == Source::kConfig && unicode::TrimSpace(rt->configPath) == value;
  }
  if (kind == Source::kProfile) {
    return source == Source::kProfile && unicode::TrimSpace(rt->profileID) == value;
  }
  return false;
}

state::LastConnectTarget modeSwitchReconnectTarget(const runtimeState* old,
                                                   const state::LastConnectTarget& target) {
  if (old == nullptr) return target;
  const std::string id = unicode::TrimSpace(old->nodeID);
  if (id.empty() || !sourceIsNodeOrSmart(old->source)) return target;
  return state::LastConnectTarget{.Kind = "node", .Value = id, .NodeID = id};
}

bool setModeCanRestartVeltosocksLocally(std::string_view from, std::string_view to,
                                        const runtimeState* old,
                                        const state::LastConnectTarget& target) {
  if (old == nullptr || !old->proxyCfg) return false;
  const bool scope_incomplete = old->nodeScope.device.empty() || old->nodeScope.user.empty();
  if (!scope_incomplete && !old->nodeAuthorized) return false;
  auto local = [](std::string_view t) {
    const Transport tr = transportOf(t);
    return tr == Transport::kAuto || tr == Transport::kProxy || tr == Transport::kVeltoVPN;
  };
  return local(from) && local(to) && runtimeMatchesReconnectTarget(old, target);
}

std::pair<packet::PacketRuntimeSpec, bool> connectionService::packetRuntimeSpecForMode(
    const state::ModeState& mode) {
  return packetRuntimeSpec(launcher_->env(), mode);
}

Result<state::ModeState> modePolicy::SetModeContext(const Context& ctx, state::ModeState request) {
  if (Status st = beforeModeSwitch(ctx); !st) return Fail(st.error());
  AsyncMutex::Guard mode_write = conn_.service().killSwitch().lockModeWrite();
  return setModeContextLocked(ctx, std::move(request));
}

Status modePolicy::beforeModeSwitch(const Context& ctx) {
  ConnectHost& svc = conn_.service();
  svc.daemon().cancelStartupAutoConnect();
  return waitModeSwitchTeardown(svc, ctx);
}

Status modePolicy::restartRuntimeAfterModeSwitch(const std::shared_ptr<runtimeState>& old,
                                                 const state::LastConnectTarget& target,
                                                 const state::ModeState& mode) {
  std::string from = old ? old->protocol : std::string();
  if (transportOf(from) == Transport::kVeltoSocks) from = wordOf(Transport::kProxy);
  if (setModeCanRestartVeltosocksLocally(from, mode.Transport.str(), old.get(), target)) {
    return conn_.restartVeltosocksRuntimeAfterModeSwitch(old, target);
  }
  return conn_.reconnectRuntimeAfterModeSwitchAfterTeardown(old, target);
}

Result<state::ModeState> modePolicy::setModeContextLocked(const Context& ctx,
                                                          state::ModeState request) {
  ConnectHost& svc = conn_.service();
  runtimeCommandLock::Guard command = svc.runtimeCommands().lockCommand();
  if (Status st = waitModeSwitchTeardown(svc, ctx); !st) return Fail(st.error());
  const std::string transport = request.Transport.str();
  const Transport tr = transportOf(transport);
  if (tr == Transport::kOpenVPN) {
    return Fail(errors::Errorf("%w: openvpn runtime is not implemented yet", ErrInvalidInput));
  }
  if (tr != Transport::kAuto && tr != Transport::kProxy && tr != Transport::kVeltoVPN &&
      tr != Transport::kWireGuard) {
    return Fail(errors::Errorf("%w: unsupported mode transport %q", ErrInvalidInput, transport));
  }

  svc.stateView().syncStateFromStoreBestEffort();
  state::ModeState previous;
  state::KillSwitchState ks;
  std::string source;
  svc.runtimes().withRuntimeAndStateLocked(
      [&](const std::shared_ptr<runtimeState>& rt, const state::PersistentState& st) {
        previous = st.Mode;
        ks = st.KillSwitch;
        if (rt) source = rt->source;
      });
  const std::string ks_word = killSwitchModeName(state::NormalizeKillSwitchState(ks));
  const KillSwitch ks_mode = killSwitchOf(ks_word);
  const bool ks_enabled = ks_mode != KillSwitch::kOff;
  const state::LocalNetworkMode previous_lan = previous.EffectiveLocalNetwork();

  const bool proxy_global = request.ProxySplitProfile.IsZero() &&
                            (request.Policy.empty() || policyOf(request.Policy) == Policy::kGlobal);
  Result<normalizedModeInput> in = normalizeModeInput(
      request.Transport, request.Policy, request.Region, request.LocalNetwork.str(),
      request.SplitProfile, request.ProxySplitProfile, previous.LastVeltoVPNSplitProfile,
      previous.LastProxySplitProfile, previous_lan.str());
  if (!in) return Fail(in.error());
  const state::LocalNetworkMode lan = in->localNetwork;

  if (ks_mode == KillSwitch::kLockdown) {
    state::ModeState candidate;
    candidate.Transport = request.Transport;
    candidate.Policy = in->policy;
    candidate.SplitProfile = in->splitProfile;
    candidate.LocalNetwork = lan;
    if (!lockdownModeQualifies(candidate)) {
      return Fail(errors::Errorf(
          "%w: lockdown requires a global VPN mode and protected local network", ErrInvalidInput));
    }
  }
  if (tr == Transport::kProxy && ks_enabled) {
    return Fail(errors::Errorf(
        "%w: proxy mode is not supported while kill-switch is enabled; turn kill-switch off or "
        "choose veltovpn mode",
        ErrInvalidInput));
  }
  // The proxy transport stores a global request as "global" without a profile.
  state::ModePolicy proxy_policy = in->policy;
  std::string proxy_region = in->region;
  state::ProxySplitProfileState proxy_profile = in->proxySplitProfile;
  if (tr == Transport::kProxy && proxy_global) {
    proxy_policy = "global";
    proxy_region.clear();
    proxy_profile = {};
  }

  const bool transport_changed = request.Transport != previous.Transport;
  const bool vpn_changed =
      tr == Transport::kVeltoVPN && !transport_changed &&
      (in->policy != previous.Policy || in->region != previous.Region || lan != previous_lan ||
       !splitProfilesEqual(previous.SplitProfile, in->splitProfile));
  const bool proxy_changed =
      tr == Transport::kProxy && !transport_changed &&
      (proxy_policy != previous.Policy || proxy_region != previous.Region ||
       !proxySplitProfilesEqual(previous.ProxySplitProfile, proxy_profile) ||
       (localNetworkOf(lan) == LocalNetwork::kProtected) != previous.ProxyLAN);
  if ((transport_changed || vpn_changed || proxy_changed) && sourceIsNodeOrSmart(source)) {
    if (Error err = ensureConnectAllowedByUpdate(svc, unicode::TrimSpace(source))) {
      return Fail(err);
    }
  }

  const bool guarded = ks_enabled && tr == Transport::kVeltoVPN && lan != previous_lan;
  const bool direct_switch = guarded && localNetworkOf(lan) == LocalNetwork::kDirect;
  const state::LocalNetworkMode store_lan =
      direct_switch ? state::LocalNetworkMode("protected") : lan;
  const bool store_proxy_lan = localNetworkOf(lan) == LocalNetwork::kProtected || direct_switch;
  guardChangeScope end_guard_change(guarded ? svc.killSwitch().beginStatusGuardChange()
                                            : std::function<void()>());

  // Persist.
  Result<state::PersistentState> saved;
  if (tr == Transport::kProxy) {
    saved = svc.daemon().updateStateWithPAC([&](state::PersistentState& st) -> Status {
      state::ModeState& m = st.Mode;
      m.Transport = "proxy";
      m.Policy = proxy_policy;
      m.Region = proxy_region;
      m.ProxySplitProfile = proxy_profile;
      m.SplitProfile = {};
      m.LastProxyPolicy = proxy_global ? "global" : "split";
      if (!proxy_global && !in->proxySplitProfile.IsZero()) {
        m.LastProxySplitProfile = in->proxySplitProfile;
      }
      m.LocalNetwork = store_lan;
      m.ProxyLAN = store_proxy_lan;
      m.PACVersion = state::NextPACVersion(m.PACVersion);
      defaultLocalProxy(m);
      return {};
    });
  } else {
    saved = svc.stateView().updateState([&](state::PersistentState& st) -> Status {
      state::ModeState& m = st.Mode;
      m.Transport = request.Transport;
      m.ProxySplitProfile = {};
      if (tr == Transport::kVeltoVPN) {
        m.Policy = in->policy;
        m.Region = in->region;
        m.SplitProfile = in->splitProfile;
        m.LastVeltoVPNPolicy = in->policy;
        if (policyOf(in->policy) == Policy::kSplit && !in->splitProfile.IsZero()) {
          m.LastVeltoVPNSplitProfile = in->splitProfile;
        }
        m.LocalNetwork = store_lan;
        m.ProxyLAN = store_proxy_lan;
      } else {
        m.Policy = "global";
        m.Region.clear();
        m.SplitProfile = {};
      }
      defaultLocalProxy(m);
      return {};
    });
    if (saved) svc.stateView().setState(*saved);
  }
  if (!saved) return Fail(saved.error());
  const state::ModeState stored = saved->Mode;

  // Steps after the store; a guarded switch puts the previous mode back when one fails.
  auto apply = [&]() -> Result<state::ModeState> {
    if (guarded) {
      if (Status st = reconcileModeKillSwitchLocked(svc, !direct_switch); !st) {
        return Fail(st.error());
      }
    }
    auto [kept, keep_err] = reuseRuntimeAfterAutoModeSwitch(conn_, ctx, guarded, previous, stored);
    if (kept) {
      if (!keep_err) return stored;
      if (guarded) return Fail(keep_err);
      return Fail(errors::Join(
          {keep_err, ErrorOf(restorePacketModeAfterFailedSwitch(conn_, previous, stored))}));
    }
    state::LastConnectTarget target = saved->EffectiveReconnectTarget();
    if (vpn_changed) {
      auto [rctx, cancel] =
          Context::WithTimeout(Context::Background(), kModeStepTimeout, svc.daemon().clock());
      auto [reloaded, err] = reloadActiveVeltoVPNMode(conn_, rctx, stored);
      cancel();
      if (err) return Fail(err);
      if (reloaded) {
        modeBoundaryReconcile(conn_, "set-mode");
        modePrefetchSplitLists(conn_, stored, "set-mode");
        return stored;
      }
    }
    packet::Controller* controller = svc.daemon().packetController();
    const bool restart = transport_changed || vpn_changed;
    std::shared_ptr<runtimeState> old;
    if (restart) {
      old = svc.runtimes().clearRuntime();
      target = modeSwitchReconnectTarget(old.get(), target);
      const bool local = setModeCanRestartVeltosocksLocally(previous.Transport.str(), transport,
                                                            old.get(), target);
      auto [cctx, cancel] = Context::WithTimeout(ctx, kModeTeardownTimeout, svc.daemon().clock());
      Status closed = svc.runtimes().closeRuntimeLocalContext(
          cctx, old, transportOf(previous.Transport) == Transport::kProxy, !local, "set-mode");
      cancel();
      if (!closed) return Fail(closed.error());
      if (transportOf(previous.Transport) != Transport::kProxy) {
        if (auto* stopper = packet::As<packet::Stopper>(controller)) {
          auto [sctx, scancel] =
              Context::WithTimeout(Context::Background(), kModeStepTimeout, svc.daemon().clock());
          Error err = ErrorOf(stopper->Stop(sctx));
          scancel();
          if (err && !errors::Is(err, packet::ErrControllerNotImplemented)) return Fail(err);
        }
      }
      modeBoundaryReconcile(conn_, "set-mode");
    }
    if (tr == Transport::kProxy) {
      if (restart) {
        if (Status st = restartRuntimeAfterModeSwitch(old, target, stored); !st) {
          return Fail(st.error());
        }
      } else {
        modeBoundaryReconcile(conn_, "set-mode");
      }
      return stored;
    }
    auto [spec, ok] = packetRuntimeSpec(conn_.launcher().env(), stored);
    if (ok && controller != nullptr) {
      auto [pctx, cancel] =
          Context::WithTimeout(Context::Background(), kModeStepTimeout, svc.daemon().clock());
      Error err = ErrorOf(controller->Prepare(pctx, spec));
      cancel();
      if (errors::Is(err, packet::ErrControllerNotImplemented)) {
        svc.daemon().Log(
            "WARN", Sprintf("packet backend prepare skipped transport=%s backend=%s: %v", transport,
                            controller->Backend(), err));
      } else if (err) {
        return Fail(err);
      }
    }
    if (restart) {
      if (Status st = restartRuntimeAfterModeSwitch(old, target, stored); !st) {
        return Fail(st.error());
      }
    } else {
      modeBoundaryReconcile(conn_, "set-mode");
    }
    modePrefetchSplitLists(conn_, stored, "set-mode");
    return stored;
  };
  Result<state::ModeState> result = apply();
  if (!guarded) return result;

  // The direct-LAN completion of a guarded switch.
  Error err = result ? Error() : result.error();
  if (!err && direct_switch) {
    directLANCommit commit = commitDirectLANLocked(conn_, ctx, true, false, *result);
    if (commit.err) {
      err = commit.err;
      if (transport_changed || in->policy != previous.Policy || in->region != previous.Region ||
          !splitProfilesEqual(in->splitProfile, previous.SplitProfile)) {
        err = errors::Join({err, ErrorOf(restoreRuntimeAfterFailedDirectMode(conn_, previous))});
      }
    } else {
      result = commit.mode;
    }
  }
  if (err) {
    return Fail(
        errors::Join({err, ErrorOf(restorePacketModeAfterFailedSwitch(conn_, previous, stored))}));
  }
  return result;
}

}  // namespace velto::control
