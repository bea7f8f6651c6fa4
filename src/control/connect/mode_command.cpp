// A mode switch: the request checked and normalised, refused where the kill switch forbids it,
// persisted, the guard kept consistent, then the live connection kept, reloaded in place, or torn
// down and restarted. Order of effects: stored mode, guard, runtime, system-proxy reconcile and
// split-list prefetch. A guarded switch of the local network to "direct" stores "protected"
// first and commits "direct" only once the runtime and the guard have taken it.
#include <optional>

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

boost::asio::awaitable<Result<state::ModeState>> modePolicy::SetModeContext(
    Context ctx, state::ModeState request) {
  Status before = co_await beforeModeSwitch(ctx);
  if (!before) co_return Fail(before.error());
  AsyncMutex::Guard mode_write = co_await conn_.service().killSwitch().modeWrite();
  co_return co_await setModeContextLocked(std::move(ctx), std::move(request));
}

boost::asio::awaitable<Status> modePolicy::beforeModeSwitch(Context ctx) {
  ConnectHost& svc = conn_.service();
  svc.cancelStartupAutoConnect();
  co_return co_await waitModeSwitchTeardown(svc, std::move(ctx));
}

boost::asio::awaitable<Status> modePolicy::restartRuntimeAfterModeSwitch(
    std::shared_ptr<runtimeState> old, state::LastConnectTarget target, state::ModeState mode) {
  std::string from = old ? old->protocol : std::string();
  if (transportOf(from) == Transport::kVeltoSocks) from = wordOf(Transport::kProxy);
  if (setModeCanRestartVeltosocksLocally(from, mode.Transport.str(), old.get(), target)) {
    co_return co_await conn_.restartVeltosocksRuntimeAfterModeSwitch(old, target);
  }
  co_return co_await conn_.reconnectRuntimeAfterModeSwitchAfterTeardown(old, target);
}

// What a mode switch decided before it changes anything, and what it stored.
struct modePolicy::modeSwitch {
  state::ModeState request;
  std::string transport;
  Transport tr = Transport::kAuto;
  state::ModeState previous;
  state::LocalNetworkMode previousLAN;
  normalizedModeInput in;
  bool proxyGlobal = false;
  state::ModePolicy proxyPolicy;
  std::string proxyRegion;
  state::ProxySplitProfileState proxyProfile;
  bool transportChanged = false;
  bool vpnChanged = false;
  bool guarded = false;
  bool directSwitch = false;
  // Written by the store step.
  state::PersistentState saved;
  state::ModeState stored;
};

Result<state::ModeState> modePolicy::planModeSwitchLocked(modeSwitch& sw) {
  ConnectHost& svc = conn_.service();
  const state::ModeState& request = sw.request;
  sw.transport = request.Transport.str();
  sw.tr = transportOf(sw.transport);
  const Transport tr = sw.tr;
  if (tr == Transport::kOpenVPN) {
    return Fail(errors::Errorf("%w: openvpn runtime is not implemented yet", ErrInvalidInput));
  }
  if (tr != Transport::kAuto && tr != Transport::kProxy && tr != Transport::kVeltoVPN &&
      tr != Transport::kWireGuard) {
    return Fail(errors::Errorf("%w: unsupported mode transport %q", ErrInvalidInput, sw.transport));
  }

  svc.syncStateFromStoreBestEffort();
  state::KillSwitchState ks;
  std::string source;
  svc.runtimes().withRuntimeAndStateLocked(
      [&](const std::shared_ptr<runtimeState>& rt, const state::PersistentState& st) {
        sw.previous = st.Mode;
        ks = st.KillSwitch;
        if (rt) source = rt->source;
      });
  const state::ModeState& previous = sw.previous;
  const std::string ks_word = killSwitchModeName(state::NormalizeKillSwitchState(ks));
  const KillSwitch ks_mode = killSwitchOf(ks_word);
  const bool ks_enabled = ks_mode != KillSwitch::kOff;
  sw.previousLAN = previous.EffectiveLocalNetwork();

  sw.proxyGlobal = request.ProxySplitProfile.IsZero() &&
                   (request.Policy.empty() || policyOf(request.Policy) == Policy::kGlobal);
  Result<normalizedModeInput> in = normalizeModeInput(
      request.Transport, request.Policy, request.Region, request.LocalNetwork.str(),
      request.SplitProfile, request.ProxySplitProfile, previous.LastVeltoVPNSplitProfile,
      previous.LastProxySplitProfile, sw.previousLAN.str());
  if (!in) return Fail(in.error());
  sw.in = std::move(*in);
  const state::LocalNetworkMode lan = sw.in.localNetwork;

  if (ks_mode == KillSwitch::kLockdown) {
    state::ModeState candidate;
    candidate.Transport = request.Transport;
    candidate.Policy = sw.in.policy;
    candidate.SplitProfile = sw.in.splitProfile;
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
  sw.proxyPolicy = sw.in.policy;
  sw.proxyRegion = sw.in.region;
  sw.proxyProfile = sw.in.proxySplitProfile;
  if (tr == Transport::kProxy && sw.proxyGlobal) {
    sw.proxyPolicy = "global";
    sw.proxyRegion.clear();
    sw.proxyProfile = {};
  }

  sw.transportChanged = request.Transport != previous.Transport;
  sw.vpnChanged =
      tr == Transport::kVeltoVPN && !sw.transportChanged &&
      (sw.in.policy != previous.Policy || sw.in.region != previous.Region ||
       lan != sw.previousLAN || !splitProfilesEqual(previous.SplitProfile, sw.in.splitProfile));
  const bool proxy_changed =
      tr == Transport::kProxy && !sw.transportChanged &&
      (sw.proxyPolicy != previous.Policy || sw.proxyRegion != previous.Region ||
       !proxySplitProfilesEqual(previous.ProxySplitProfile, sw.proxyProfile) ||
       (localNetworkOf(lan) == LocalNetwork::kProtected) != previous.ProxyLAN);
  if ((sw.transportChanged || sw.vpnChanged || proxy_changed) && sourceIsNodeOrSmart(source)) {
    if (Error err = ensureConnectAllowedByUpdate(svc, unicode::TrimSpace(source))) {
      return Fail(err);
    }
  }

  sw.guarded = ks_enabled && tr == Transport::kVeltoVPN && lan != sw.previousLAN;
  sw.directSwitch = sw.guarded && localNetworkOf(lan) == LocalNetwork::kDirect;
  return previous;
}

Status modePolicy::storeModeSwitchLocked(modeSwitch& sw) {
  ConnectHost& svc = conn_.service();
  const state::ModeState& request = sw.request;
  const normalizedModeInput& in = sw.in;
  const state::LocalNetworkMode lan = in.localNetwork;
  const state::LocalNetworkMode store_lan =
      sw.directSwitch ? state::LocalNetworkMode("protected") : lan;
  const bool store_proxy_lan = localNetworkOf(lan) == LocalNetwork::kProtected || sw.directSwitch;
  Result<state::PersistentState> saved;
  if (sw.tr == Transport::kProxy) {
    saved = svc.updateStateWithPAC([&](state::PersistentState& st) -> Status {
      state::ModeState& m = st.Mode;
      m.Transport = "proxy";
      m.Policy = sw.proxyPolicy;
      m.Region = sw.proxyRegion;
      m.ProxySplitProfile = sw.proxyProfile;
      m.SplitProfile = {};
      m.LastProxyPolicy = sw.proxyGlobal ? "global" : "split";
      if (!sw.proxyGlobal && !in.proxySplitProfile.IsZero()) {
        m.LastProxySplitProfile = in.proxySplitProfile;
      }
      m.LocalNetwork = store_lan;
      m.ProxyLAN = store_proxy_lan;
      m.PACVersion = state::NextPACVersion(m.PACVersion);
      defaultLocalProxy(m);
      return {};
    });
  } else {
    saved = svc.updateState([&](state::PersistentState& st) -> Status {
      state::ModeState& m = st.Mode;
      m.Transport = request.Transport;
      m.ProxySplitProfile = {};
      if (sw.tr == Transport::kVeltoVPN) {
        m.Policy = in.policy;
        m.Region = in.region;
        m.SplitProfile = in.splitProfile;
        m.LastVeltoVPNPolicy = in.policy;
        if (policyOf(in.policy) == Policy::kSplit && !in.splitProfile.IsZero()) {
          m.LastVeltoVPNSplitProfile = in.splitProfile;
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
    if (saved) svc.setState(*saved);
  }
  if (!saved) return Fail(saved.error());
  sw.stored = saved->Mode;
  sw.saved = std::move(*saved);
  return {};
}

std::optional<Result<state::ModeState>> modePolicy::keepOrReloadForModeSwitchLocked(
    const Context& ctx, const modeSwitch& sw) {
  ConnectHost& svc = conn_.service();
  const state::ModeState& previous = sw.previous;
  const state::ModeState& stored = sw.stored;
  if (sw.guarded) {
    if (Status st = reconcileModeKillSwitchLocked(svc, !sw.directSwitch); !st) {
      return Fail(st.error());
    }
  }
  auto [kept, keep_err] = reuseRuntimeAfterAutoModeSwitch(conn_, ctx, sw.guarded, previous, stored);
  if (kept) {
    if (!keep_err) return stored;
    if (sw.guarded) return Fail(keep_err);
    return Fail(errors::Join(
        {keep_err, ErrorOf(restorePacketModeAfterFailedSwitch(conn_, previous, stored))}));
  }
  if (sw.vpnChanged) {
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
  return std::nullopt;
}

boost::asio::awaitable<Status> modePolicy::retireForModeSwitchLocked(
    Context ctx, const modeSwitch* sw, std::shared_ptr<runtimeState>* old,
    state::LastConnectTarget* target) {
  ConnectHost& svc = conn_.service();
  bool local = false;
  // Platform: the packet filter (the guard's repair once the slot is cleared).
  co_await conn_.blocking([&] {
    *old = svc.runtimes().clearRuntime();
    *target = modeSwitchReconnectTarget(old->get(), *target);
    local = setModeCanRestartVeltosocksLocally(sw->previous.Transport.str(), sw->transport,
                                               old->get(), *target);
  });
  auto [cctx, cancel] = Context::WithTimeout(ctx, kModeTeardownTimeout, svc.daemon().clock());
  Status closed = co_await svc.runtimes().closeRuntimeLocalContextAsync(
      cctx, *old, transportOf(sw->previous.Transport) == Transport::kProxy, !local, "set-mode");
  cancel();
  if (!closed) co_return Fail(closed.error());
  // Platform: the packet backend's stop (its processes and the network's revert).
  co_return co_await conn_.blocking([&]() -> Status {
    if (transportOf(sw->previous.Transport) != Transport::kProxy) {
      if (auto* stopper = packet::As<packet::Stopper>(svc.daemon().packetController())) {
        auto [sctx, scancel] =
            Context::WithTimeout(Context::Background(), kModeStepTimeout, svc.daemon().clock());
        Error err = ErrorOf(stopper->Stop(sctx));
        scancel();
        if (err && !errors::Is(err, packet::ErrControllerNotImplemented)) return Fail(err);
      }
    }
    modeBoundaryReconcile(conn_, "set-mode");
    return {};
  });
}

Status modePolicy::prepareControllerForModeSwitch(const modeSwitch& sw) {
  ConnectHost& svc = conn_.service();
  packet::Controller* controller = svc.daemon().packetController();
  auto [spec, ok] = packetRuntimeSpec(conn_.launcher().env(), sw.stored);
  if (!ok || controller == nullptr) return {};
  auto [pctx, cancel] =
      Context::WithTimeout(Context::Background(), kModeStepTimeout, svc.daemon().clock());
  Error err = ErrorOf(controller->Prepare(pctx, spec));
  cancel();
  if (errors::Is(err, packet::ErrControllerNotImplemented)) {
    svc.daemon().Log("WARN", Sprintf("packet backend prepare skipped transport=%s backend=%s: %v",
                                     sw.transport, controller->Backend(), err));
    return {};
  }
  if (err) return Fail(err);
  return {};
}

boost::asio::awaitable<Result<state::ModeState>> modePolicy::applyModeSwitch(Context ctx,
                                                                              modeSwitch* sw) {
  const state::ModeState& stored = sw->stored;
  // The guard, a runtime kept or reloaded in place.
  // Platform: the packet filter, the runtime's reload and, after a failure, the store's file.
  std::optional<Result<state::ModeState>> done =
      co_await conn_.blocking([&] { return keepOrReloadForModeSwitchLocked(ctx, *sw); });
  if (done) co_return std::move(*done);
  state::LastConnectTarget target = sw->saved.EffectiveReconnectTarget();
  const bool restart = sw->transportChanged || sw->vpnChanged;
  std::shared_ptr<runtimeState> old;
  if (restart) {
    // The old runtime's close and the packet backend's stop.
    Status retired = co_await retireForModeSwitchLocked(ctx, sw, &old, &target);
    if (!retired) co_return Fail(retired.error());
  }
  if (sw->tr != Transport::kProxy) {
    // Platform: the packet backend's preparation (its settings file and device).
    Status prepared = co_await conn_.blocking([&] { return prepareControllerForModeSwitch(*sw); });
    if (!prepared) co_return Fail(prepared.error());
  }
  if (restart) {
    Status restarted = co_await restartRuntimeAfterModeSwitch(old, target, stored);
    if (!restarted) co_return Fail(restarted.error());
  }
  // The system proxy's boundary reconcile and the split lists' prefetch start other parts'
  // work, as the commands' other steps do, from the blocking side.
  // Platform: the system proxy's settings and the split lists' files.
  co_await conn_.blocking([&] {
    if (!restart) modeBoundaryReconcile(conn_, "set-mode");
    if (sw->tr != Transport::kProxy) modePrefetchSplitLists(conn_, stored, "set-mode");
  });
  co_return stored;
}

boost::asio::awaitable<Result<state::ModeState>> modePolicy::finishGuardedModeSwitchLocked(
    Context ctx, const modeSwitch* sw, Result<state::ModeState> result) {
  // The direct-LAN completion of a guarded switch.
  const state::ModeState& previous = sw->previous;
  Error err = result ? Error() : result.error();
  if (!err && sw->directSwitch) {
    directLANCommit commit = co_await commitDirectLAN(conn_, ctx, true, false, *result);
    if (commit.err) {
      err = commit.err;
      if (sw->transportChanged || sw->in.policy != previous.Policy ||
          sw->in.region != previous.Region ||
          !splitProfilesEqual(sw->in.splitProfile, previous.SplitProfile)) {
        Status restored = co_await restoreRuntimeAfterFailedDirectMode(conn_, previous);
        err = errors::Join({err, ErrorOf(restored)});
      }
    } else {
      result = commit.mode;
    }
  }
  if (err) {
    // Platform: the store's file and the packet filter (the guard's reconcile).
    Status restored = co_await conn_.blocking(
        [&] { return restorePacketModeAfterFailedSwitch(conn_, previous, sw->stored); });
    co_return Fail(errors::Join({err, ErrorOf(restored)}));
  }
  co_return result;
}

boost::asio::awaitable<Result<state::ModeState>> modePolicy::setModeContextLocked(
    Context ctx, state::ModeState request) {
  ConnectHost& svc = conn_.service();
  runtimeCommandLock::Guard command = co_await svc.runtimeCommands().command();
  modeSwitch sw;
  sw.request = std::move(request);
  if (Status st = co_await waitModeSwitchTeardown(svc, ctx); !st) co_return Fail(st.error());
  // Platform: the store's file (the read before the checks).
  Result<state::ModeState> planned =
      co_await conn_.blocking([&] { return planModeSwitchLocked(sw); });
  if (!planned) co_return Fail(planned.error());
  std::function<void()> end_change;
  if (sw.guarded) end_change = svc.killSwitch().beginStatusGuardChange();
  guardChangeScope end_guard_change(std::move(end_change));
  // Persisted first. Platform: the store's file, for the proxy transport the PAC file too.
  Status stored = co_await conn_.blocking([&] { return storeModeSwitchLocked(sw); });
  if (!stored) co_return Fail(stored.error());
  // Steps after the store; a guarded switch puts the previous mode back when one fails.
  Result<state::ModeState> result = co_await applyModeSwitch(ctx, &sw);
  if (!sw.guarded) co_return result;
  // The direct-LAN commit and the restores.
  co_return co_await finishGuardedModeSwitchLocked(ctx, &sw, std::move(result));
}

}  // namespace velto::control
