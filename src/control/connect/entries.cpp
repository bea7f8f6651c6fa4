// The connect entry points: what each connect request is to connect, resolved into a
// configuration and launch options, and what it writes into the persisted state once it runs.
#include <algorithm>
#include <charconv>
#include <thread>

#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/mode_words.h"
#include "control/connect/proxy_restart.h"
#include "control/connect/wireguard.h"
#include "state/device_id.h"
#include "state/profile_store.h"

namespace velto::control {

namespace {

using connectconfig::ResolvedConnectConfig;
using DS = state::DaemonStatus;

// The match kinds that name a group of nodes rather than one node.
constexpr std::string_view kGroupMatchKinds[] = {"tab",       "group",        "subgroup",
                                                 "tab-group", "tab-subgroup", "nested-subgroup"};

bool groupMatchKind(const std::optional<state::SmartMatch>& m) {
  if (!m) return false;
  return std::find(std::begin(kGroupMatchKinds), std::end(kGroupMatchKinds), m->Kind.str()) !=
         std::end(kGroupMatchKinds);
}

// The largest configuration file a connect reads.
constexpr size_t kMaxConfigFile = 1 << 20;

connectCommitFunc configCommit(std::string path, std::string uid) {
  return [path = std::move(path), uid = std::move(uid)](state::PersistentState& st) {
    st.LastConnect = state::LastConnectTarget{.Kind = "config", .Value = path, .UID = uid};
    st.ConnectedNodeID.clear();
    st.LastError.clear();
    return Status{};
  };
}

connectCommitFunc profileCommit(std::string id, bool select) {
  return [id = std::move(id), select](state::PersistentState& st) -> Status {
    bool found = false;
    for (const state::Profile& p : st.Profiles) found = found || p.ID == id;
    if (!found) {
      return Fail(errors::Errorf("%w: profile was deleted while connecting", ErrNotFound));
    }
    st.LastConnect = state::LastConnectTarget{.Kind = "profile", .Value = id};
    if (select) {
      st.SelectedNodeID.clear();
      st.SelectedProfileID = id;
    }
    st.ConnectedNodeID.clear();
    st.LastError.clear();
    return Status{};
  };
}

connectCommitFunc smartCommit(std::string selector, const catalogapi::NodeConnectPayload& p) {
  return [selector = std::move(selector), node_id = p.Node.ID, base = p.BaseURL,
          match = p.Match](state::PersistentState& st) {
    if (match && matchesByNodeID(match->Kind.str())) {
      st.LastConnect =
          state::LastConnectTarget{.Kind = "node", .Value = node_id, .NodeID = node_id};
    } else {
      st.LastConnect = state::LastConnectTarget{
          .Kind = "smart", .Value = selector, .NodeID = node_id, .Match = match};
    }
    st.SelectedNodeID = node_id;
    st.SelectedProfileID.clear();
    st.ConnectedNodeID = node_id;
    st.LastError.clear();
    st.APIBaseURL = base;
    st.APIDomains = apiutil::MergeAPIBaseURLs(base, st.APIDomains);
    return Status{};
  };
}

}  // namespace

connectionService::connectionService(ConnectHost& svc, connectOptions opts)
    : svc_(svc), opts_(std::move(opts)), io_(opts_.ioPool) {
  if (io_ == nullptr) {
    own_io_ = std::make_unique<IoPool>(IoPool::Options{.threads = opts_.ioThreads});
    io_ = own_io_.get();
  }
  runtimeEnv env;
  env.controller = svc.daemon().packetController();
  env.fakeIPOwner = svc.daemon().fakeIPOwner();
  env.paths = svc.daemon().Paths();
  env.log = [&svc](std::string_view level, std::string_view message) {
    svc.daemon().Log(level, message);
  };
  env.executor = io_->executor();
  env.datagramExecutor = io_->datagramExecutor();
  env.clock = &svc.daemon().clock();
  // No waitLocalRuntimeOwners: a connect waits once, at its launch, before the launcher starts
  // anything; the listener restart waits itself (proxy_restart.cpp).
  env.closeRuntimeLocal = [&svc](const std::shared_ptr<packet::Runtime>& rt) {
    auto tmp = std::make_shared<runtimeState>();
    tmp->runtime = rt;
    return svc.runtimes().closeRuntimePAC(tmp, false);
  };
  env.newLocalProxyNetworkMonitor = opts_.newLocalProxyNetworkMonitor;
  env.socketMark = opts_.socketMark;
  env.startProxy = opts_.startProxy;
  launcher_ = std::make_unique<runtimeLauncher>(std::move(env));
  modes_ = std::make_unique<modePolicy>(*this);
  bindHeartbeatDefaults();
  if (!opts_.hooks.ensurePACServiceForLocalProxy) {
    opts_.hooks.ensurePACServiceForLocalProxy = [&svc](const Context& ctx) {
      return svc.daemon().ensurePACServiceForLocalProxy(ctx);
    };
  }
  if (!opts_.hooks.startWireGuardEndpointWatcher) {
    opts_.hooks.startWireGuardEndpointWatcher = [&svc](const std::shared_ptr<runtimeState>& rt) {
      startWireGuardEndpointWatcher(svc, rt);
    };
  }
  if (!opts_.hooks.updateKillSwitchWireGuardEndpoints) {
    opts_.hooks.updateKillSwitchWireGuardEndpoints =
        [&svc](const std::vector<std::string>& endpoints) {
          svc.killSwitch().updateKillSwitchWireGuardEndpoints(endpoints);
        };
  }
  connectHooks& h = opts_.hooks;
  if (!h.requestNodeConnect) {
    h.requestNodeConnect = [this](const Context& ctx, const veltoVPNNodeScope& scope,
                                  const nodeConnectRequestFunc& request) {
      return requestNodeConnect(ctx, scope, request);
    };
  }
  if (!h.connectExactNodeLocked) {
    h.connectExactNodeLocked = [this](const Context& ctx, const std::string& ref, bool keep) {
      return connectExactNodeLocked(ctx, ref, keep);
    };
  }
  if (!h.connectNodeWithState) {
    h.connectNodeWithState = [&svc](const Context& ctx, const std::string& version,
                                    const std::string& ref, const state::PersistentState& st) {
      return svc.backend().runNodeConnect(
          catalogapi::ConnectNodeWithState(ctx, svc.backend().backendEnv(), version, ref, {}, st));
    };
  }
  if (!h.connectSmartWithState) {
    h.connectSmartWithState = [&svc](const Context& ctx, const std::string& version,
                                     const std::string& selector, bool group,
                                     const state::PersistentState& st) {
      return svc.backend().runNodeConnect(catalogapi::ConnectSmartWithState(
          ctx, svc.backend().backendEnv(), version, selector, {}, st, group));
    };
  }
  if (!h.verifyVeltoVPNNodeRuntime) h.verifyVeltoVPNNodeRuntime = verifyVeltoVPNNodeRuntime;
  if (!h.fetchWireGuardAssignedAddresses) {
    h.fetchWireGuardAssignedAddresses =
        [&svc](const Context& ctx, const std::string& language, const std::string& version,
               const std::string& device_id, const connectconfig::WireGuardNodeMetadata& meta,
               const std::string& client_public_key) {
          return svc.backend().runAddresses(catalogapi::FetchWireGuardAssignedAddresses(
              ctx, svc.backend().backendEnv(), language, version, device_id,
              catalogapi::WireGuardManageData{meta.Token, meta.ManageIP, meta.ManagePort},
              client_public_key));
        };
  }
  if (!opts_.hooks.requestSystemProxyBoundaryReconcile) {
    opts_.hooks.requestSystemProxyBoundaryReconcile = [&svc](const std::string& reason) {
      svc.daemon().requestSystemProxyBoundaryReconcile(reason);
    };
  }
}

connectionService::~connectionService() = default;

proxyRestartOutcome connectionService::restartActiveProxyRuntime(
    const std::vector<state::Listener>& listeners) {
  return control::restartActiveProxyRuntime(svc_, *launcher_, listeners);
}

std::unique_ptr<connectionOrchestrator> newConnectionService(ConnectHost& svc,
                                                             connectOptions opts) {
  return std::make_unique<connectionService>(svc, std::move(opts));
}

// ---- caller rights ----

Result<std::string> connectionService::readFile(const std::optional<callerRights>& rights,
                                                const std::string& path) {
  Result<std::string> data = readFileWithRights(rights, path, kMaxConfigFile);
  if (data && data->size() > kMaxConfigFile) {
    return Fail(errors::Errorf("%w: %s: configuration file is too large", ErrInvalidInput, path));
  }
  return data;
}

Result<configFileReader> connectionService::readerForCaller(const Context& ctx) {
  std::optional<controlCaller> caller = controlCallerFromContext(ctx);
  if (!caller) {
    return configFileReader{.read = [this](const std::string& p) { return readFile({}, p); },
                            .uid = {}};
  }
  Result<std::optional<callerRights>> rights = callerRightsFor(*caller);
  if (!rights) return Fail(rights.error());
  std::optional<callerRights> who = *rights;
  return configFileReader{.read = [this, who](const std::string& p) { return readFile(who, p); },
                          .uid = who ? std::to_string(who->uid) : std::string()};
}

Result<configFileReader> connectionService::readerForRecordedTarget(
    const state::LastConnectTarget& target) {
  const std::string uid_text = unicode::TrimSpace(target.UID);
  if (uid_text.empty()) {
    if (opts_.serviceDaemon) {
      return Fail(errors::Errorf(
          "%w: configuration %q was connected without a recorded caller uid; the service does "
          "not read it with its own rights; connect it again",
          ErrInvalidInput, target.Value));
    }
    return configFileReader{.read = [this](const std::string& p) { return readFile({}, p); },
                            .uid = {}};
  }
  uint32_t uid = 0;
  auto [end, ec] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
  if (ec != std::errc() || end != uid_text.data() + uid_text.size()) {
    return Fail(errors::Errorf("%w: invalid recorded caller uid %q", ErrInvalidInput, uid_text));
  }
  Result<callerRights> who = callerRightsForUID(uid);
  if (!who) return Fail(who.error());
  std::optional<callerRights> rights = *who;
  return configFileReader{
      .read = [this, rights](const std::string& p) { return readFile(rights, p); },
      .uid = uid_text};
}

// ---- public entries ----
//
// Each awaits the runtime command lock on the pool; what it does under the lock runs on the
// pool's blocking side (onBlockingSide).

boost::asio::awaitable<Result<DS>> connectionService::ConnectDefault(Context ctx) {
  svc_.daemon().cancelStartupAutoConnect();
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide([&] {
    commandScope scope(*this);
    return connectDefaultLocked(ctx);
  });
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectConfig(Context ctx, std::string path,
                                                                    std::string protocol) {
  svc_.daemon().cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide([&]() -> Result<DS> {
    // The caller's rights are read from the system's account database.
    Result<configFileReader> reader = readerForCaller(ctx);
    if (!reader) return Fail(reader.error());
    return connectConfigLocked(ctx, path, protocol.empty() ? "auto" : protocol, *reader);
  });
}

boost::asio::awaitable<Result<DS>> connectionService::connectProfile(Context ctx, std::string ref,
                                                                     bool id_only) {
  svc_.daemon().cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide(
      [&] { return connectProfileLocked(ctx, ref, true, id_only); });
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectNode(Context ctx,
                                                                  std::string node_id) {
  svc_.daemon().cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide([&] {
    commandScope scope(*this);
    return connectNodeLocked(ctx, node_id, false);
  });
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectSmart(Context ctx,
                                                                   std::string selector) {
  svc_.daemon().cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide([&] {
    commandScope scope(*this);
    return connectSmartLocked(ctx, selector, false);
  });
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectGroup(Context ctx, std::string group) {
  svc_.daemon().cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await onBlockingSide([&] {
    commandScope scope(*this);
    return connectSmartLocked(ctx, group, true);
  });
}

// ---- the mode policy's commands ----
//
// Each awaits the mode write lock (outermost of the command's locks) on the pool and runs the
// policy's locked form on the blocking side: it takes the runtime command lock there and writes
// the store, the packet filter and the live runtime.

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetModeContext(
    Context ctx, state::ModeState request) {
  // The teardown an earlier switch left is waited for before the lock.
  Status before = co_await onBlockingSide([&] { return modes_->beforeModeSwitch(ctx); });
  if (!before) co_return Fail(before.error());
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await onBlockingSide(
      [&] { return modes_->setModeContextLocked(ctx, std::move(request)); });
}

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetLocalNetworkPreference(
    std::string word) {
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await onBlockingSide(
      [&] { return modes_->setLocalNetworkWordLocked(std::move(word)); });
}

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetProxyLANPreference(
    bool enabled) {
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await onBlockingSide([&] { return modes_->setProxyLANLocked(enabled); });
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
connectionService::SetKillSwitchAllowLAN(Context ctx, bool allow) {
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await onBlockingSide(
      [&] { return modes_->setKillSwitchAllowLANLocked(ctx, allow); });
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
connectionService::SetKillSwitchMode(Context ctx, std::string mode) {
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await onBlockingSide([&] { return modes_->setKillSwitchModeLocked(ctx, mode); });
}

std::pair<DS, Error> connectionService::connectStartupRecovery(const Context& ctx) {
  runtimeCommandLock::Guard command = svc_.runtimeCommands().lockCommand();
  if (Error err = ctx.Err()) return {DS{}, err};
  svc_.stateView().syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = svc_.stateView().stateSnapshot();
  state::LastConnectTarget target = st->EffectiveStartupRecoveryTarget();
  const bool keep = !unicode::TrimSpace(st->ConnectedNodeID).empty();
  Result<DS> out =
      connectTargetLocked(ctx, target, keep, [&] { return readerForRecordedTarget(target); });
  if (!out) return {DS{}, out.error()};
  return {std::move(*out), Error()};
}

// ---- locked operations ----

Result<DS> connectionService::connectDefaultLocked(const Context& ctx) {
  syncCommandState();
  state::LastConnectTarget target = svc_.stateView().stateSnapshot()->EffectiveReconnectTarget();
  // A recorded configuration file is read as the caller who asks for it now.
  return connectTargetLocked(ctx, target, false, [&] { return readerForCaller(ctx); });
}

Result<DS> connectionService::connectTargetLocked(
    const Context& ctx, const state::LastConnectTarget& target, bool keep,
    const std::function<Result<configFileReader>()>& reader) {
  const Source kind = sourceOf(target.Kind);
  if (kind == Source::kSmart)
    return connectSmartLocked(ctx, target.Value, groupMatchKind(target.Match));
  if (kind == Source::kNode) return connectNodeLocked(ctx, target.Value, keep);
  if (kind == Source::kConfig) {
    Result<configFileReader> r = reader();
    if (!r) return Fail(r.error());
    return connectConfigLocked(ctx, target.Value, "auto", *r);
  }
  if (kind == Source::kProfile) return connectProfileLocked(ctx, target.Value, false, true);
  // Nothing usable recorded: the smart choice (connectSmartLocked passes the update gate first).
  return connectSmartLocked(ctx, "", false);
}

Result<DS> connectionService::connectConfigLocked(const Context& ctx, const std::string& path,
                                                  const std::string& protocol,
                                                  const configFileReader& reader) {
  if (Status st = svc_.runtimes().waitLocalRuntimeOwners(ctx, true); !st) return Fail(st.error());
  Result<ResolvedConnectConfig> cfg =
      connectconfig::ResolveConnectConfig(path, protocol, reader.read);
  if (!cfg) return Fail(cfg.error());
  if (Status st = applyConfigFrontendDefaults(svc_, *cfg); !st) return Fail(st.error());
  runtimeLaunchOptions opts{
      .config = std::move(*cfg), .configPath = path, .commit = configCommit(path, reader.uid)};
  return launchRuntimeLocked(ctx, "config", path, std::nullopt, std::nullopt, std::move(opts));
}

Status applyConfigFrontendDefaults(ConnectHost& svc, ResolvedConnectConfig& cfg) {
  if (!cfg.Veltosocks) return {};
  proxy::SOCKS5Config& fe = cfg.Veltosocks->Frontend;
  if (!unicode::TrimSpace(fe.ListenAddress).empty() && fe.ListenPort > 0) return {};
  svc.stateView().syncStateFromStoreBestEffort();
  std::vector<state::Listener> listeners = svc.stateView().stateSnapshot()->ProxyListeners;
  if (listeners.empty()) listeners = state::DefaultListeners();
  Result<std::pair<std::string, int>> def = proxyFrontendDefaultsFromListeners(listeners);
  if (!def) return Fail(def.error());
  if (unicode::TrimSpace(fe.ListenAddress).empty()) fe.ListenAddress = def->first;
  if (fe.ListenPort == 0) fe.ListenPort = def->second;
  return {};
}

Result<DS> connectionService::connectProfileLocked(const Context& ctx, const std::string& ref_in,
                                                   bool select, bool id_only) {
  if (Status st = svc_.runtimes().waitLocalRuntimeOwners(ctx, true); !st) return Fail(st.error());
  Result<state::PersistentState> st = svc_.stateView().store().Load();
  if (!st) return Fail(st.error());
  const std::string ref = unicode::TrimSpace(ref_in);
  const state::Profile* found = nullptr;
  for (const state::Profile& p : st->Profiles) {
    if (p.ID == ref) {
      found = &p;
      break;
    }
  }
  if (found == nullptr && !id_only) {
    for (const state::Profile& p : st->Profiles) {
      if (p.Name == ref) {
        found = &p;
        break;
      }
    }
  }
  if (found == nullptr) {
    return Fail(errors::Errorf("%w: profile not found", ErrNotFound));
  }
  Result<proxy::SOCKS5Config> fe = defaultSOCKS5Frontend(svc_);
  if (!fe) return Fail(fe.error());
  Result<ResolvedConnectConfig> cfg =
      connectconfig::ResolveConnectProfile(*fe, svc_.daemon().Paths(), *found);
  if (!cfg) return Fail(cfg.error());
  const std::string id = found->ID;
  runtimeLaunchOptions opts{
      .config = std::move(*cfg), .profileID = id, .commit = profileCommit(id, select)};
  return launchRuntimeLocked(ctx, "profile", id, std::nullopt, std::nullopt, std::move(opts));
}

Result<DS> connectionService::connectNodeLocked(const Context& ctx, const std::string& node_id,
                                                bool keep) {
  // The launch waits for earlier runtimes; here only a daemon that shuts down refuses at once.
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) return Fail(st.error());
  syncCommandState();
  if (Error err = ensureConnectAllowedByPublishedUpdate(svc_, "node")) return Fail(err);
  return opts_.hooks.connectExactNodeLocked(ctx, node_id, keep);
}

Result<DS> connectionService::connectSmartLocked(const Context& ctx, const std::string& selector,
                                                 bool group) {
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) return Fail(st.error());
  syncCommandState();
  if (Error err = ensureConnectAllowedByPublishedUpdate(svc_, "smart")) return Fail(err);
  if (!group && catalogapi::IsExactNodeID(selector)) {
    return opts_.hooks.connectExactNodeLocked(ctx, selector, false);
  }
  syncCommandState();
  const veltoVPNNodeScope scope = currentNodeScope();
  nodeConnectRequestFunc request = [this, selector, group](const Context& c,
                                                           const state::PersistentState& st) {
    return opts_.hooks.connectSmartWithState(c, svc_.daemon().Version(), selector, group, st);
  };
  Result<nodeConnectGrant> grant = opts_.hooks.requestNodeConnect(ctx, scope, request);
  if (!grant) return Fail(grant.error());
  // From here the node connect slot is released exactly once, whatever happens.
  struct releaseOnce {
    std::function<void()> fn;
    ~releaseOnce() {
      if (fn) fn();
    }
  } release{grant->release};
  const catalogapi::NodeConnectPayload& payload = grant->payload;
  // The runtime configuration of the node the backend chose.
  syncCommandState();
  const state::ModeState mode = svc_.stateView().stateSnapshot()->Mode;
  Result<proxy::SOCKS5Config> fe = commandFrontend();
  if (!fe) return Fail(fe.error());
  Result<ResolvedConnectConfig> cfg =
      resolveNodeRuntimeConfig(ctx, fe->ListenAddress, fe->ListenPort, mode, payload);
  if (!cfg) return Fail(cfg.error());
  // A selector that named a node connects as that node; any other keeps its smart match.
  const bool by_id = payload.Match && matchesByNodeID(payload.Match->Kind.str());
  const std::string source = by_id ? "node" : "smart";
  const std::string target = by_id ? payload.Node.ID : selector;
  std::optional<state::SmartMatch> match = by_id ? std::nullopt : payload.Match;
  auto node_opts = std::make_shared<nodeLaunchOptions>();
  node_opts->scope = scope;
  node_opts->authorized = true;
  runtimeLaunchOptions opts{.config = std::move(*cfg),
                            .nodeID = payload.Node.ID,
                            .apiBaseURL = payload.BaseURL,
                            .commit = smartCommit(selector, payload),
                            .node = node_opts};
  return launchRuntimeWithNodeOptionsLocked(ctx, source, target, match, payload.Node,
                                            std::move(opts));
}

// ---- mode switch reconnects ----

Status connectionService::reconnectRuntimeAfterModeSwitchAfterTeardown(
    const std::shared_ptr<runtimeState>& old, const state::LastConnectTarget& target) {
  if (!old) return {};
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(30), svc_.daemon().clock());
  Status waited = svc_.runtimes().waitLocalRuntimeOwners(ctx, true);
  cancel();
  if (!waited) return waited;
  auto [handled, err] = reconnectRuntimeAfterModeSwitch(old, target);
  (void)handled;
  if (err) return Fail(err);
  return {};
}

std::pair<bool, Error> connectionService::reconnectRuntimeAfterModeSwitch(
    const std::shared_ptr<runtimeState>& old, const state::LastConnectTarget& target) {
  if (!old) return {false, Error()};
  const Context ctx = Context::Background();
  const Source kind = sourceOf(target.Kind);
  if (kind == Source::kNode && hasAccessToken()) {
    std::string id = unicode::TrimSpace(target.NodeID);
    if (id.empty()) id = unicode::TrimSpace(target.Value);
    if (id.empty()) return {false, Error()};
    Result<DS> r = connectNodeLocked(ctx, id, true);
    return {true, r ? Error() : r.error()};
  }
  if (kind == Source::kSmart && hasAccessToken()) {
    Result<DS> r = connectSmartLocked(ctx, target.Value, false);
    return {true, r ? Error() : r.error()};
  }
  return {false, Error()};
}

Status connectionService::restartVeltosocksRuntimeAfterModeSwitch(
    const std::shared_ptr<runtimeState>& old, const state::LastConnectTarget& target) {
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> proxy_cfg;
  if (old) {
    svc_.runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { proxy_cfg = old->proxyCfg; });
  }
  if (!proxy_cfg) return reconnectRuntimeAfterModeSwitchAfterTeardown(old, target);
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> clone =
      cloneVeltosocksLocalConfig(proxy_cfg);
  // These belonged to the old runtime.
  clone->EgressChanges.reset();
  clone->Endpoint.NetworkDialer.reset();
  clone->Endpoint.V36ClockEgress = nullptr;
  ResolvedConnectConfig cfg{.Protocol = "veltosocks", .Veltosocks = clone};
  {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30),
                                              svc_.daemon().clock());
    Status waited = svc_.runtimes().waitLocalRuntimeOwners(ctx, true);
    cancel();
    if (!waited) return waited;
  }
  runtimeLaunchOptions opts{.config = std::move(cfg),
                            .configPath = old->configPath,
                            .profileID = old->profileID,
                            .nodeID = old->nodeID,
                            .apiBaseURL = old->apiBaseURL};
  if (old->nodeScope.valid()) {
    opts.node = std::make_shared<nodeLaunchOptions>();
    opts.node->scope = old->nodeScope;
  }
  Result<DS> r = launchRuntimeWithNodeOptionsLocked(Context::Background(), old->source, old->target,
                                                    old->match, old->node, std::move(opts));
  if (!r) return Fail(r.error());
  return {};
}

// ---- account views ----

bool connectionService::hasAccessToken() {
  svc_.stateView().syncStateFromStoreBestEffort();
  return !unicode::TrimSpace(svc_.stateView().stateSnapshot()->AuthTokens.AccessToken).empty();
}

std::string connectionService::cachedUserNumber() {
  syncCommandState();
  std::shared_ptr<const state::PersistentState> st = svc_.stateView().stateSnapshot();
  return st->CachedUserInfo ? unicode::TrimSpace(st->CachedUserInfo->UserNumber) : std::string();
}

veltoVPNNodeScope connectionService::currentNodeScope() {
  return svc_.credentials().nodeCredentialScope();
}

// ---- the command's state ----

connectionService::commandScope::commandScope(connectionService& c)
    : c_(c), outer_(c.command_thread_.load() != std::this_thread::get_id()) {
  if (!outer_) return;
  c_.command_read_ = false;
  c_.command_thread_.store(std::this_thread::get_id());
}

connectionService::commandScope::~commandScope() {
  if (outer_) c_.command_thread_.store(std::thread::id());
}

void connectionService::syncCommandState() {
  const bool in_command = command_thread_.load() == std::this_thread::get_id();
  if (in_command && command_read_) return;
  svc_.stateView().syncStateFromStoreBestEffort();
  if (in_command) command_read_ = true;
}

Result<proxy::SOCKS5Config> connectionService::commandFrontend() {
  syncCommandState();
  return defaultSOCKS5FrontendFromListeners(svc_.stateView().stateSnapshot()->ProxyListeners);
}

Result<std::string> connectionService::commandDeviceID() {
  syncCommandState();
  if (std::string id = unicode::TrimSpace(svc_.stateView().stateSnapshot()->DeviceID);
      !id.empty()) {
    return id;
  }
  Result<std::string> made = state::EnsureDeviceID(&svc_.stateView().store());
  if (!made) return Fail(made.error());
  // Published, so that the command's later steps see it.
  svc_.stateView().syncStateFromStoreBestEffort();
  return made;
}

}  // namespace velto::control
