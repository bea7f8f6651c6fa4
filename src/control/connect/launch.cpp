// The launch sequence every connect ends in, its rollback, the connect commit, and the checks of
// mode and kill switch that come before anything changes.
#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/local_proxy_runtime.h"
#include "control/connect/mode_switch.h"
#include "control/connect/mode_words.h"
#include "control/connect/wireguard.h"
#include "engine/veltosocks/config.h"
#include "state/device_id.h"

namespace velto::control {

namespace {

using connectconfig::ResolvedConnectConfig;
using DS = state::DaemonStatus;

Error joined(Error first, Error second) {
  if (!second) return first;
  if (!first) return second;
  return errors::Join({std::move(first), std::move(second)});
}

std::string trimBaseURL(std::string url) {
  url = unicode::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool emptySplitProfile(const state::ModeState& mode) {
  return mode.EffectiveVeltoVPNSplitProfile().IsZero();
}

}  // namespace

std::string killSwitchModeName(const state::KillSwitchState& st) {
  if (!st.Enabled) return "off";
  return std::string(wordOf(killSwitchOf(st.Mode) == KillSwitch::kLockdown ? KillSwitch::kLockdown
                                                                           : KillSwitch::kOn));
}

bool lockdownModeQualifies(const state::ModeState& mode) {
  if (localNetworkOf(mode.EffectiveLocalNetwork()) != LocalNetwork::kProtected ||
      policyOf(mode.Policy) != Policy::kGlobal)
    return false;
  const Transport t = transportOf(mode.Transport);
  if (t == Transport::kVeltoVPN) return emptySplitProfile(mode);
  return t == Transport::kWireGuard || t == Transport::kAuto;
}

Status validateLockdownRuntimeMode(std::string_view ks_mode, const state::ModeState& mode) {
  if (killSwitchOf(ks_mode) != KillSwitch::kLockdown || lockdownModeQualifies(mode)) return {};
  return Fail(errors::Errorf(
      "%w: lockdown requires a global VPN runtime and protected local network", ErrInvalidInput));
}

Error ensureConnectAllowedByUpdate(ConnectHost& svc, std::string_view kind) {
  svc.syncStateFromStoreBestEffort();
  return ensureConnectAllowedByPublishedUpdate(svc, kind);
}

Error ensureConnectAllowedByPublishedUpdate(ConnectHost& svc, std::string_view kind) {
  const state::UpdateState rec = svc.stateSnapshot()->Update;
  if (!rec.IsForceUpgrade) return {};
  // A record left by another version is stale: the running version may well be the upgrade.
  const std::string recorded = unicode::TrimSpace(rec.CurrentVersion);
  const std::string running = unicode::TrimSpace(svc.daemon().Version());
  if (!recorded.empty() && !running.empty() && recorded != running) {
    bool cleared = false;
    Result<state::PersistentState> saved = svc.store().UpdateWithHooks(
        [&](state::PersistentState& st) {
          if (st.Update.IsForceUpgrade &&
              unicode::TrimSpace(st.Update.CurrentVersion) == recorded) {
            st.Update = state::UpdateState{};
            cleared = true;
          }
          return Status{};
        },
        nullptr, nullptr);
    if (!saved) {
      svc.daemon().Log("WARN", Sprintf("clear stale force-update state failed: %v", saved.error()));
    } else if (cleared) {
      svc.setState(std::move(*saved));
      svc.daemon().Log("INFO", Sprintf("cleared stale force-update state recorded_version=%s "
                                       "running_version=%s",
                                       recorded, running));
      return {};
    }
  }
  const std::string k = unicode::TrimSpace(kind);
  if (!nodeSource(sourceOf(k))) return {};
  return errors::Errorf(
      "%w: version %s is no longer supported; run `velto update check` and install %s+%d before "
      "connecting to API nodes",
      ErrUpdateRequired, rec.CurrentVersion, rec.LatestVersionCode, rec.LatestVersionNum);
}

// ---- node configuration ----

boost::asio::awaitable<Result<ResolvedConnectConfig>> connectionService::resolveWireGuardNode(
    Context ctx, std::string language, connectconfig::NodeConnectInput in,
    catalogapi::NodeConnectPayload payload) {
  if (unicode::TrimSpace(payload.WireGuardClientPublicKeyB64).empty() ||
      unicode::TrimSpace(payload.WireGuardClientPrivateKeyB64).empty()) {
    co_return Fail(errors::Errorf("%w: wireguard node client keypair is missing", ErrInvalidInput));
  }
  Result<connectconfig::WireGuardNodeMetadata> meta =
      connectconfig::LoadWireGuardNodeMetadata(payload.Node.Name, payload.Data);
  if (!meta) co_return Fail(meta.error());
  // The device ID (made and stored when there is none). Platform: the store's file.
  Result<std::string> device = co_await blocking([&] { return commandDeviceID(ctx); });
  if (!device) co_return Fail(device.error());
  const std::string version = svc_.daemon().Version();
  Result<std::vector<std::string>> addrs = co_await opts_.seams->fetchWireGuardAssignedAddresses(
      svc_, ctx, language, version, *device, *meta, payload.WireGuardClientPublicKeyB64);
  if (!addrs) co_return Fail(addrs.error());
  in.Protocol = "wireguard";
  in.WireGuardAssignedAddresses = std::move(*addrs);
  co_return connectconfig::ResolveConnectNode(in);
}

boost::asio::awaitable<Result<ResolvedConnectConfig>> connectionService::resolveNodeRuntimeConfig(
    Context ctx, std::string host, int port, state::ModeState mode,
    catalogapi::NodeConnectPayload payload) {
  // The language and the account's user number. Platform: the store's file.
  std::string language;
  const std::string user = co_await blocking([&] {
    language = svc_.stateSnapshot()->Language;
    return cachedUserNumber(ctx);
  });
  connectconfig::NodeConnectInput in{
      .Node = payload.Node,
      .Protocol = payload.Protocol,
      .Frontend = {host, port},
      .UserNumber = user,
      .Data = payload.Data,
      .Source = payload.Source,
      .Target = payload.Target,
      .WireGuardClientPrivateKey = payload.WireGuardClientPrivateKeyB64};
  const Transport transport = transportOf(mode.Transport);
  if (transport == Transport::kProxy || transport == Transport::kVeltoVPN) {
    in.Protocol = "veltosocks";
  } else if (transport == Transport::kWireGuard) {
    co_return co_await resolveWireGuardNode(ctx, language, in, payload);
  } else if (transport == Transport::kAuto) {
    if (transportOf(payload.Protocol) == Transport::kWireGuard) {
      Result<ResolvedConnectConfig> wg = co_await resolveWireGuardNode(ctx, language, in, payload);
      if (wg) co_return wg;
      svc_.daemon().Log("INFO",
                        Sprintf("auto mode wireguard recommendation unavailable; falling back to "
                                "veltovpn: %v",
                                wg.error()));
    }
    in.Protocol = "veltosocks";
  }
  co_return connectconfig::ResolveConnectNode(in);
}

// ---- the launch ----

std::shared_ptr<runtimeState> connectionService::remoteReleaseRecord(
    const std::string& source, const runtimeLaunchOptions& opts, const state::PersistentState& st) {
  auto tmp = std::make_shared<runtimeState>();
  tmp->source = source;
  tmp->nodeID = opts.nodeID;
  tmp->apiBaseURL = opts.apiBaseURL;
  tmp->nodeScope = opts.node->scope;
  tmp->nodeAuthorized = true;
  // Prepared with the account the channel was authorized for, so that it is still released
  // when the account changes before the launch gives up (the release then no longer finds
  // that account's token in the state).
  if (veltoVPNNodeAccountForState(st) == tmp->nodeScope.account()) {
    tmp->disconnectRequest = svc_.remoteDisconnectForState(*tmp, st);
  }
  return tmp;
}

boost::asio::awaitable<Result<DS>> connectionService::launchRuntimeLocked(
    Context ctx, std::string source, std::string target, std::optional<state::SmartMatch> match,
    std::optional<state::Node> node, runtimeLaunchOptions opts) {
  opts.node = nullptr;
  co_return co_await launchRuntimeWithNodeOptionsLocked(std::move(ctx), std::move(source),
                                                        std::move(target), std::move(match),
                                                        std::move(node), std::move(opts));
}

struct connectionService::launchPlan {
  std::string source;
  std::string target;
  std::optional<state::SmartMatch> match;
  std::optional<state::Node> node;
  runtimeLaunchOptions opts;
  // Decided by the checks.
  state::ModeState stored;
  state::ModeState mode;
  bool killSwitch = false;
  ResolvedConnectConfig cfg;
  std::shared_ptr<runtimeState> old;
  // A fresh authorization's channel, released again on every failure from the retirement on.
  std::shared_ptr<runtimeState> release;
  // What a failed install left to close (awaited once the install's blocking step returned), and
  // the error it failed with.
  std::shared_ptr<runtimeState> undo;
  Error undoErr;
};

Result<DS> connectionService::failLaunch(launchPlan& plan, Error err) {
  if (plan.release) svc_.queueRemoteChannelDisconnect(plan.release, nullptr);
  return Fail(std::move(err));
}

Result<DS> connectionService::closeStarted(launchPlan& plan, Error err,
                                           const std::shared_ptr<packet::Runtime>& rt,
                                           const CancelFunc& cancel) {
  cancel();
  auto tmp = std::make_shared<runtimeState>();
  tmp->runtime = rt;
  plan.undo = std::move(tmp);
  plan.undoErr = err;
  return Fail(std::move(err));
}

Result<DS> connectionService::rollback(launchPlan& plan, Error err,
                                       const std::shared_ptr<runtimeState>& rt) {
  // Registered before it leaves the slot, so it is never outside both.
  svc_.runtimes().registerLocalRuntimeTeardown(rt);
  svc_.runtimes().detachRuntimeIfCurrent(rt);
  svc_.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair();
  if (rt->cancel) (*rt->cancel)();
  plan.undo = rt;
  plan.undoErr = err;
  return Fail(std::move(err));
}

boost::asio::awaitable<Result<DS>> connectionService::launchRuntimeWithNodeOptionsLocked(
    Context ctx, std::string source, std::string target, std::optional<state::SmartMatch> match,
    std::optional<state::Node> node, runtimeLaunchOptions opts) {
  launchPlan plan{.source = std::move(source),
                  .target = std::move(target),
                  .match = std::move(match),
                  .node = std::move(node),
                  .opts = std::move(opts)};
  // The command's one wait, the store read and the checks, then the live runtime retired.
  Status prepared = co_await prepareLaunchLocked(ctx, &plan);
  if (!prepared) co_return Fail(prepared.error());
  // The runtime context outlives the request; until the runtime is installed and its side
  // services run, the request's end cancels it.
  auto [base_ctx, cancel_fn] = Context::WithCancel(Context::Background());
  const CancelFunc cancel = cancel_fn;
  const Context rctx = veltosocks::WithRuntimeAuthTime(base_ctx, svc_.daemon().clock());
  std::optional<CancelRegistration> link(ctx.OnCancel([cancel] { cancel(); }));
  const std::function<void()> unlink = [&link] {
    if (link) link->Stop();
    link.reset();
  };
  Result<startResult> started = co_await startLaunchRuntime(ctx, rctx, &plan);
  if (!started) {
    cancel();
    unlink();
    co_return failLaunch(plan, started.error());
  }
  // A request that ended while the runtime started gets nothing running; else a node connect's
  // hot upstream check, a round trip through the new upstream, awaited.
  const Error ended = ctx.Err();
  std::optional<std::pair<bool, Error>> verified;
  if (!ended && plan.opts.node && started->config.HotVeltoVPNUpstream) {
    verified = co_await opts_.seams->verifyVeltoVPNNodeRuntime(rctx, started->started.runtime);
  }
  // The install, the kill switch, the PAC service and the commit.
  // Platform: the packet filter and the store's file.
  Result<DS> installed = co_await blocking([&] {
    return installLaunchedLocked(ctx, rctx, cancel, unlink, plan, std::move(*started), ended,
                                 verified);
  });
  if (!plan.undo) co_return installed;
  // A failed install's runtime is closed, awaited, before the launch gives up.
  Status closed = co_await svc_.runtimes().closeRuntimePACAsync(plan.undo, false);
  co_return failLaunch(plan, joined(plan.undoErr, ErrorOf(closed)));
}

boost::asio::awaitable<Status> connectionService::prepareLaunchLocked(Context ctx,
                                                                      launchPlan* plan) {
  // No launch while an earlier local runtime is still being taken down: the command's one wait.
  if (Status st = co_await svc_.runtimes().waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return st;
  }
  // Platform: the store's file (the command's state read).
  if (Status st = co_await blocking([&] { return checkLaunchLocked(ctx, *plan); }); !st) {
    co_return st;
  }
  const bool authorized = plan->opts.node && plan->opts.node->authorized;
  if (Status st = co_await svc_.runtimes().closeRuntimeLocalContextAsync(ctx, plan->old, false,
                                                                         !authorized, "connect");
      !st) {
    (void)failLaunch(*plan, st.error());
    co_return st;
  }
  co_return Status{};
}

Status connectionService::checkLaunchLocked(const Context& ctx, launchPlan& plan) {
  if (Error err = ctx.Err()) return Fail(err);
  syncCommandState(ctx);
  std::shared_ptr<const state::PersistentState> snap = svc_.stateSnapshot();
  plan.stored = snap->Mode;
  const std::string ks_mode = killSwitchModeName(snap->KillSwitch);
  plan.killSwitch = killSwitchOf(ks_mode) != KillSwitch::kOff;
  // The mode the runtime runs in: "auto", and a config file's own transport, follow the config.
  plan.cfg = applyTCPFastOpenPreference(snap->TCPFastOpen.str(), plan.opts.config);
  plan.mode = (transportOf(plan.stored.Transport) == Transport::kAuto ||
               sourceOf(plan.source) == Source::kConfig)
                  ? runtimeModeForConfig(plan.stored, plan.cfg)
                  : plan.stored;
  // Checks of the mode against the kill switch and the config; up to here the live runtime is
  // untouched.
  if (Status st = validateLockdownRuntimeMode(ks_mode, plan.mode); !st) return st;
  if (transportOf(plan.mode.Transport) == Transport::kProxy && plan.killSwitch) {
    if (sourceOf(plan.source) == Source::kConfig &&
        transportOf(plan.cfg.TransportOverride) == Transport::kProxy) {
      return Fail(errors::Errorf(
          "%w: standalone proxy runtime is not supported while kill-switch is enabled; turn "
          "kill-switch off or use --type veltovpn/auto",
          ErrInvalidInput));
    }
    return Fail(errors::Errorf(
        "%w: proxy mode is not supported while kill-switch is enabled; turn kill-switch off or "
        "choose veltovpn mode",
        ErrInvalidInput));
  }
  if (Status st = validateRuntimeInputForMode(plan.mode, plan.cfg); !st) return st;
  plan.old = svc_.runtimes().clearRuntime();
  // A fresh authorization is released again on every failure from here on.
  const bool authorized = plan.opts.node && plan.opts.node->authorized;
  if (authorized) plan.release = remoteReleaseRecord(plan.source, plan.opts, *snap);
  return {};
}

boost::asio::awaitable<Result<connectionService::startResult>>
connectionService::startLaunchRuntime(Context ctx, Context rctx, launchPlan* plan) {
  const state::ModeState& stored = plan->stored;
  Result<startResult> started = co_await startRuntimeWithWireGuardCandidates(
      rctx, plan->source, plan->killSwitch, stored, plan->mode, plan->cfg);
  // "auto" falls back from WireGuard to veltovpn for catalog nodes.
  if (!started && transportOf(stored.Transport) == Transport::kAuto &&
      transportOf(plan->mode.Transport) == Transport::kWireGuard &&
      nodeSource(sourceOf(plan->source)) && plan->cfg.Veltosocks != nullptr && !ctx.Done() &&
      !errors::Is(started.error(), ErrWireGuardStartAborted) &&
      !errors::Is(started.error(), ErrSafetyInvariant)) {
    state::ModeState fb_mode = stored;
    fb_mode.Transport = "veltovpn";
    fb_mode.Policy = "global";
    fb_mode.Region = "";
    ResolvedConnectConfig fb_cfg = plan->cfg;
    fb_cfg.Protocol = "veltosocks";
    fb_cfg.WireGuard.reset();
    svc_.daemon().Log("INFO", "auto mode wireguard candidates failed; falling back to veltovpn");
    Result<startedRuntime> fb = co_await launcher_->startRuntimeForTransport(rctx, fb_mode, fb_cfg);
    if (fb) {
      plan->mode = fb_mode;
      started = startResult{std::move(*fb), fb_cfg};
    } else {
      started = Fail(fb.error());
    }
  }
  co_return started;
}

std::shared_ptr<runtimeState> connectionService::newLaunchRecord(
    const Context& ctx, const Context& rctx, const CancelFunc& cancel, const launchPlan& plan,
    const std::shared_ptr<packet::Runtime>& engine, const std::string& protocol,
    const ResolvedConnectConfig& cfg) {
  const runtimeLaunchOptions& opts = plan.opts;
  const state::ModeState& mode = plan.mode;
  auto rt = std::make_shared<runtimeState>();
  rt->source = plan.source;
  rt->target = plan.target;
  rt->match = plan.match;
  rt->protocol = protocol;
  rt->appliedMode = packetModeSnapshot(mode);
  rt->connectedSince = svc_.daemon().clock().Now();
  rt->trafficStarted = rt->connectedSince;
  rt->configPath = opts.configPath;
  rt->profileID = opts.profileID;
  rt->nodeID = opts.nodeID;
  rt->node = plan.node;
  rt->apiBaseURL = trimBaseURL(opts.apiBaseURL);
  rt->listeners = fieldcopy::As<std::vector<state::Listener>>(engine->Listeners());
  if (std::optional<controlCaller> caller = controlCallerFromContext(ctx)) {
    rt->ownerUID = controlCallerUID(*caller);
  } else if (plan.old) {
    rt->ownerUID = plan.old->ownerUID;  // the daemon relaunching the session it had
  }
  rt->runtime = engine;
  rt->ctx = rctx;
  rt->cancel = cancel;
  rt->proxyCfg = activeProxyConfigForRuntime(engine, cfg);
  rt->wireGuardEndpoints = wireGuardEndpointsForResolved(protocol, cfg);
  if (transportOf(protocol) == Transport::kWireGuard && cfg.WireGuard) {
    rt->wireGuardCandidates = cfg.WireGuard->ServerCandidates;
    if (!rt->wireGuardEndpoints.empty()) {
      auto it = std::find(rt->wireGuardCandidates.begin(), rt->wireGuardCandidates.end(),
                          rt->wireGuardEndpoints.front());
      rt->wireGuardCandidateIndex = it == rt->wireGuardCandidates.end()
                                        ? -1
                                        : static_cast<int>(it - rt->wireGuardCandidates.begin());
    }
  }
  if (opts.node) {
    rt->nodeScope = opts.node->scope;
    rt->nodeAuthorized = !opts.node->cachedCredential;
  }
  return rt;
}

void connectionService::startLaunchCompanions(const Context& rctx, const launchPlan& plan,
                                              const std::shared_ptr<runtimeState>& rt,
                                              const ResolvedConnectConfig& cfg) {
  const runtimeLaunchOptions& opts = plan.opts;
  const std::string& protocol = rt->protocol;
  // The runtime's companions: heartbeat, exit-IP probe, endpoint watcher, split list prefetch.
  if (!(opts.node && opts.node->cachedCredential)) heartbeats_->start(rctx, rt);
  svc_.startVPNExitIPProbeAndWatchNetworkRefresh(rt);
  svc_.watchVPNExitIPUpstreamChanges(rt);
  opts_.seams->startWireGuardEndpointWatcher(svc_, rt);
  opts_.seams->prefetchSplitBuiltinListsForMode(plan.mode, "connect");
  svc_.cancelStartupAutoConnect();
  const std::string ports = runtimeUpstreamPortLogFields(protocol, cfg);
  if (!rt->configPath.empty()) {
    svc_.daemon().Log("INFO", Sprintf("connected %s config=%s%s", protocol, rt->configPath, ports));
  } else if (!rt->profileID.empty()) {
    svc_.daemon().Log("INFO", Sprintf("connected %s profile=%s%s", protocol, rt->profileID, ports));
  } else if (!rt->nodeID.empty()) {
    svc_.daemon().Log("INFO", Sprintf("connected %s node=%s%s", protocol, rt->nodeID, ports));
  } else {
    svc_.daemon().Log("INFO", Sprintf("connected %s runtime%s", protocol, ports));
  }
  opts_.seams->requestSystemProxyBoundaryReconcile(svc_, "connect-runtime");
}

Result<DS> connectionService::installLaunchedLocked(
    const Context& ctx, const Context& rctx, const CancelFunc& cancel,
    const std::function<void()>& unlink, launchPlan& plan, startResult started, const Error& ended,
    const std::optional<std::pair<bool, Error>>& verified_upstream) {
  runtimeLaunchOptions& opts = plan.opts;
  std::shared_ptr<packet::Runtime> engine = started.started.runtime;
  const std::string protocol = started.started.protocol;
  const ResolvedConnectConfig cfg = std::move(started.config);
  // A request that ended while the runtime started gets nothing running.
  if (ended) {
    cancel();
    unlink();
    svc_.killSwitch().clearKillSwitchWireGuardEndpointsAndRepair();
    return closeStarted(plan, ended, engine, cancel);
  }
  // The outcome of a node connect's hot upstream check.
  if (opts.node && cfg.HotVeltoVPNUpstream) {
    const std::pair<bool, Error>& verified = *verified_upstream;
    if (verified.second || (opts.node->cachedCredential && !verified.first)) {
      Error why = verified.second ? verified.second : ErrVeltoVPNReuse;
      unlink();
      return closeStarted(plan, why, engine, cancel);
    }
    opts.node->verified = verified.first;
    if (verified.first && opts.node->authorized) {
      veltoVPNNodeCredential cred{.node = plan.node ? *plan.node : state::Node{.ID = opts.nodeID},
                                  .baseURL = opts.apiBaseURL,
                                  .config = cfg};
      if (Status st = refresher_->verifiedNodeConfiguration(opts.node->scope, cred)(); !st) {
        unlink();
        return closeStarted(plan, st.error(), engine, cancel);
      }
    }
  }
  // The record, built first; checked and installed under the state write lock below.
  std::shared_ptr<runtimeState> rt =
      newLaunchRecord(ctx, rctx, cancel, plan, engine, protocol, cfg);
  // Installed only if nothing changed while no lock was held: no other runtime, the same account.
  Error changed = errors::Errorf("%w: runtime changed while connecting", ErrInvalidInput);
  const std::shared_ptr<nodeLaunchOptions> node_opts = opts.node;
  Status installed = svc_.runtimes().installRuntimeIfEmpty(
      rt,
      [&](const state::PersistentState& st, uint64_t epoch) -> Error {
        if (node_opts) {
          auto [device, user] = veltoVPNNodeAccountForState(st);
          if (veltoVPNNodeScope{device, user, epoch} != node_opts->scope) return ErrAuthentication;
        }
        // Prepared now, so the channel is released with this account's credentials even once
        // the account has changed.
        rt->disconnectRequest = svc_.remoteDisconnectForState(*rt, st);
        return {};
      },
      changed);
  if (!installed) {
    unlink();
    return closeStarted(plan, installed.error(), engine, cancel);
  }
  // The kill switch and the PAC service follow the new runtime.
  opts_.seams->updateKillSwitchWireGuardEndpoints(svc_, rt->wireGuardEndpoints);
  if (Status st = svc_.killSwitch().reconcileKillSwitchAfterRuntimeStart(Context::Background());
      !st) {
    unlink();
    return rollback(plan, st.error(), rt);
  }
  if (!rt->listeners.empty()) {
    if (Status st = opts_.seams->ensurePACServiceForLocalProxy(svc_, rctx); !st) {
      unlink();
      return rollback(plan, st.error(), rt);
    }
  }
  // From here the request's end no longer cancels the runtime; a request that ended already
  // rolls it back.
  unlink();
  if (Error err = ctx.Err()) return rollback(plan, err, rt);
  if (opts.commit) {
    if (Status st = commitConnectState(rt, opts.commit); !st) {
      return rollback(plan, st.error(), rt);
    }
  }
  startLaunchCompanions(rctx, plan, rt, cfg);
  return svc_.LiveStatus();
}

Status connectionService::commitConnectState(const std::shared_ptr<runtimeState>& rt,
                                             const connectCommitFunc& mutation) {
  if (svc_.runtimes().runtime() != rt) {
    return Fail(errors::Errorf("%w: runtime changed before connect state commit", ErrInvalidInput));
  }
  Result<state::PersistentState> saved = svc_.store().UpdateWithHooks(
      mutation, nullptr, [this](const state::PersistentState&, const state::PersistentState& st) {
        svc_.setState(st);
        return Status{};
      });
  if (!saved) return Fail(saved.error());
  return {};
}

}  // namespace velto::control
