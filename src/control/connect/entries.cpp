// The connect entry points: what each connect request is to connect, resolved into a
// configuration and launch options, and what it writes into the persisted state once it runs.
#include <algorithm>
#include <any>
#include <atomic>
#include <charconv>

#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/connect/connections.h"
#include "control/connect/exact_node.h"
#include "control/connect/mode_switch.h"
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

// Recovers the group flag of a recorded target. ConnectGroup and ConnectSmart are both recorded by
// smartCommit, which stores no such flag, so connectTargetLocked derives it from the match kind.
// The comparison is exact and case-sensitive, and an absent match counts as no group.
bool groupMatchKind(const std::optional<state::SmartMatch>& m) {
  if (!m) return false;
  return std::find(std::begin(kGroupMatchKinds), std::end(kGroupMatchKinds), m->Kind.str()) !=
         std::end(kGroupMatchKinds);
}

// The largest configuration file a connect reads.
constexpr size_t kMaxConfigFile = 1 << 20;

// Runs against the persisted state once the launch gets that far, so it owns copies of the path
// and uid. The uid is what lets readerForRecordedTarget read the file later with the same user's
// rights; it is empty when the connect had no caller. The selected node and profile stay as they
// were.
connectCommitFunc configCommit(std::string path, std::string uid) {
  return [path = std::move(path), uid = std::move(uid)](state::PersistentState& st) {
    st.LastConnect = state::LastConnectTarget{.Kind = "config", .Value = path, .UID = uid};
    st.ConnectedNodeID.clear();
    st.LastError.clear();
    return Status{};
  };
}

// Looks the profile up again in the state it is given, because connectProfileLocked found it
// before the launch and it may have been deleted since. The check comes before the first
// assignment, so a failure leaves the state unchanged.
connectCommitFunc profileCommit(std::string id, bool select) {
  return [id = std::move(id), select](state::PersistentState& st) -> Status {
    bool found = false;
    for (const state::Profile& p : st.Profiles) found = found || p.ID == id;
    if (!found) {
      return Fail(errors::Errorf("%w: profile was deleted while connecting", ErrNotFound));
    }
    st.LastConnect = state::LastConnectTarget{.Kind = "profile", .Value = id};
    // An explicit connect moves the selection to this profile and drops the selected node. A
    // reconnect to a recorded target passes false and leaves the user's selection alone.
    if (select) {
      st.SelectedNodeID.clear();
      st.SelectedProfileID = id;
    }
    st.ConnectedNodeID.clear();
    st.LastError.clear();
    return Status{};
  };
}

// Copies the fields it needs out of the payload, so the function does not depend on the grant that
// holds it. Whichever target is recorded, the chosen node becomes both the selected and the
// connected node.
connectCommitFunc smartCommit(std::string selector, const catalogapi::NodeConnectPayload& p) {
  return [selector = std::move(selector), node_id = p.Node.ID, base = p.BaseURL,
          match = p.Match](state::PersistentState& st) {
    // Decides how the next default connect behaves. With selector "x" and chosen node "n7", a
    // match by node ID records node "n7", which is connected exactly next time; any other match
    // records smart "x" with "n7" beside it, so the choice is made anew.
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

// io_ is initialised from opts_, not from the parameter, which has already been moved from; this
// needs opts_ to be declared before io_. The body then builds the helpers in dependency order: the
// pool, the launcher, and the refresher before the connector that takes a reference to it.
connectionService::connectionService(ConnectHost& svc, connectOptions opts)
    : svc_(svc), opts_(std::move(opts)), io_(opts_.ioPool) {
  // A pool passed in the options stays the property of whoever passed it. Otherwise the service
  // creates its own, and own_io_ keeps it alive behind the raw pointer that the code below uses.
  if (io_ == nullptr) {
    own_io_ = std::make_unique<IoPool>(IoPool::Options{.threads = opts_.ioThreads});
    io_ = own_io_.get();
  }
  // The callbacks stored here capture the host by reference, so the host has to outlive the
  // launcher that receives this environment.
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
  env.pool = io_;
  // No waitLocalRuntimeOwners: a connect waits once, at its launch, before the launcher starts
  // anything; the listener restart waits itself (proxy_restart.cpp).
  env.closeRuntimeLocal = [&svc](std::shared_ptr<packet::Runtime> rt) {
    auto tmp = std::make_shared<runtimeState>();
    tmp->runtime = std::move(rt);
    return svc.runtimes().closeRuntimePACAsync(std::move(tmp), false);
  };
  env.newLocalProxyNetworkMonitor = opts_.newLocalProxyNetworkMonitor;
  env.socketMark = opts_.socketMark;
  env.startProxy = opts_.startProxy;
  launcher_ = std::make_unique<runtimeLauncher>(std::move(env));
  // The helpers from here on receive *this while it is still being constructed. Members assigned
  // further down are null at that point, so the helpers' constructors must not reach for them.
  modes_ = std::make_unique<modePolicy>(*this);
  refresher_ = std::make_unique<nodeRefresher>(*this, svc, *io_);
  exact_ = std::make_unique<exactNodeConnector>(*this, svc, *io_, *refresher_);
  // Has to come before the heartbeats, which dereference the pointer on the next line.
  // connectSmartLocked also uses it without a null check.
  if (!opts_.seams) opts_.seams = std::make_shared<connectSeams>();
  heartbeats_ = std::make_unique<sessionHeartbeats>(svc, *io_, *opts_.seams);
}

connectionService::~connectionService() = default;

boost::asio::awaitable<proxyRestartOutcome> connectionService::restartActiveProxyRuntime(
    std::vector<state::Listener> listeners) {
  // The qualification selects the free function. Unqualified, the name would find this member
  // function, which takes only the listeners.
  return control::restartActiveProxyRuntime(svc_, *launcher_, std::move(listeners));
}

std::unique_ptr<connectionOrchestrator> newConnectionService(ConnectHost& svc,
                                                             connectOptions opts) {
  return std::make_unique<connectionService>(svc, std::move(opts));
}

// ---- caller rights ----

Result<std::string> connectionService::readFile(const std::optional<callerRights>& rights,
                                                const std::string& path) {
  // Empty rights mean that the daemon reads with its own. The limit is passed down and the
  // returned size is checked again here: exactly 1048576 bytes are accepted, one more is refused
  // as invalid input. A read error is returned as it is.
  Result<std::string> data = readFileWithRights(rights, path, kMaxConfigFile);
  if (data && data->size() > kMaxConfigFile) {
    return Fail(errors::Errorf("%w: %s: configuration file is too large", ErrInvalidInput, path));
  }
  return data;
}

// Pairs a read function with the uid that configCommit records. A context without a caller gives
// empty rights and an empty uid, and so does a caller for whom callerRightsFor yields no rights; a
// failed lookup ends the connect. The read function captures this and must not outlive the
// service.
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

// Used by startup recovery, where the rights come from the uid recorded with the target and not
// from a caller. A blank uid is refused in a service daemon, since reading would then happen with
// the service's own rights; elsewhere the daemon reads the file as itself.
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
  // Both tests are needed. from_chars stops at the first character that is no digit, so "501x"
  // parses as 501 without an error and only the end pointer shows the rest. "-1" and "4294967296"
  // fail through the error code.
  if (ec != std::errc() || end != uid_text.data() + uid_text.size()) {
    return Fail(errors::Errorf("%w: invalid recorded caller uid %q", ErrInvalidInput, uid_text));
  }
  Result<callerRights> who = callerRightsForUID(uid);
  if (!who) return Fail(who.error());
  std::optional<callerRights> rights = *who;
  // Hands back the same uid, so that the commit after a successful recovery records it again and
  // the next recovery can still read the file.
  return configFileReader{
      .read = [this, rights](const std::string& p) { return readFile(rights, p); },
      .uid = uid_text};
}

// ---- public entries ----
//
// Each awaits the runtime command lock on the pool and runs its command in the command's scope
// (withCommand): one store read for the whole command.

boost::asio::awaitable<Result<DS>> connectionService::ConnectDefault(Context ctx) {
  // Called before the lock is awaited, here and in the other connect entries.
  // connectStartupRecovery holds the same lock while it connects, so a call made after the wait
  // would come only once that recovery had ended.
  svc_.cancelStartupAutoConnect();
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await connectDefaultLocked(withCommand(ctx));
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectConfig(Context ctx, std::string path,
                                                                    std::string protocol) {
  svc_.cancelStartupAutoConnect();
  // Asked before the wait for the lock, so that a refused command returns at once and does not
  // queue behind a running one.
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // Platform: the caller's rights, read from the system's account database.
  Result<configFileReader> reader = co_await blocking([&] { return readerForCaller(ctx); });
  if (!reader) co_return Fail(reader.error());
  if (protocol.empty()) protocol = "auto";
  // The context is passed on without a command scope: the configuration path does not use
  // syncCommandState, and applyConfigFrontendDefaults reads the store itself when it needs the
  // listeners.
  co_return co_await connectConfigLocked(ctx, path, protocol, std::move(*reader));
}

boost::asio::awaitable<Result<DS>> connectionService::connectProfile(Context ctx, std::string ref,
                                                                     bool id_only) {
  svc_.cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // The true is the select flag: a profile connected on request also becomes the selected one.
  co_return co_await connectProfileLocked(ctx, ref, true, id_only);
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectNode(Context ctx,
                                                                  std::string node_id) {
  svc_.cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  co_return co_await connectNodeLocked(withCommand(ctx), node_id, false);
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectSmart(Context ctx,
                                                                   std::string selector) {
  svc_.cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // With group false, a selector that has the form of an exact node ID is connected as that node.
  co_return co_await connectSmartLocked(withCommand(ctx), selector, false);
}

boost::asio::awaitable<Result<DS>> connectionService::ConnectGroup(Context ctx, std::string group) {
  svc_.cancelStartupAutoConnect();
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return Fail(st.error());
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // With group true, the name goes to the backend as a group even if it has the form of a node ID.
  co_return co_await connectSmartLocked(withCommand(ctx), group, true);
}

// ---- the mode policy's commands ----
//
// Each awaits the mode write lock (outermost of the command's locks) on the pool. The mode switch
// and the kill switch's modes are coroutines below it (the switch's reconnects await the launch, a
// lockdown awaits the switch); the local-network and allow-LAN commands await the runtime command
// lock and run their bodies (the store, the packet filter and in-place reloads of the live
// runtime) on the blocking side.

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetModeContext(
    Context ctx, state::ModeState request) {
  // The teardown an earlier switch left is awaited before the lock.
  Status before = co_await modes_->beforeModeSwitch(ctx);
  if (!before) co_return Fail(before.error());
  // Held until the switch has finished, since the guard lives in this coroutine's frame.
  // setModeContextLocked relies on its caller for this lock.
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await modes_->setModeContextLocked(ctx, std::move(request));
}

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetLocalNetworkPreference(
    std::string word) {
  // Takes no lock at this level, and neither do the next two commands. SetModeContext and
  // SetKillSwitchMode differ: they hold the mode write lock around a method of modes_ that expects
  // it.
  co_return co_await modes_->SetLocalNetworkPreference(std::move(word));
}

boost::asio::awaitable<Result<state::ModeState>> connectionService::SetProxyLANPreference(
    bool enabled) {
  co_return co_await modes_->SetProxyLANPreference(enabled);
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
connectionService::SetKillSwitchAllowLAN(Context ctx, bool allow) {
  co_return co_await modes_->SetKillSwitchAllowLAN(std::move(ctx), allow);
}

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>>
connectionService::SetKillSwitchMode(Context ctx, std::string mode) {
  AsyncMutex::Guard mode_write = co_await svc_.killSwitch().modeWrite();
  co_return co_await modes_->setKillSwitchModeLocked(std::move(ctx), std::move(mode));
}

boost::asio::awaitable<std::pair<DS, Error>> connectionService::connectStartupRecovery(
    Context ctx) {
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().command();
  // The wait for the lock can be long. A recovery whose context ended meanwhile stops here, before
  // it reads the store or starts anything.
  if (Error err = ctx.Err()) co_return std::pair{DS{}, err};
  // The store's file.
  std::shared_ptr<const state::PersistentState> st = co_await blocking([this] {
    svc_.syncStateFromStoreBestEffort();
    return svc_.stateSnapshot();
  });
  state::LastConnectTarget target = st->EffectiveStartupRecoveryTarget();
  // True when the persisted state still names a connected node. Of the branches in
  // connectTargetLocked, only the node one uses the flag.
  const bool keep = !unicode::TrimSpace(st->ConnectedNodeID).empty();
  // No user is asking during recovery, so a configuration file is read with the rights recorded in
  // the target. connectDefaultLocked passes the current caller's reader instead.
  Result<DS> out = co_await connectTargetLocked(
      ctx, target, keep, [this, target] { return readerForRecordedTarget(target); });
  if (!out) co_return std::pair{DS{}, out.error()};
  co_return std::pair{std::move(*out), Error()};
}

// ---- locked operations ----

boost::asio::awaitable<Result<DS>> connectionService::connectDefaultLocked(Context ctx) {
  // Platform: the store's file (the command's state read).
  state::LastConnectTarget target = co_await blocking([&] {
    syncCommandState(ctx);
    return svc_.stateSnapshot()->EffectiveReconnectTarget();
  });
  // A recorded configuration file is read as the caller who asks for it now.
  co_return co_await connectTargetLocked(ctx, std::move(target), false,
                                         [this, ctx] { return readerForCaller(ctx); });
}

// Turns a recorded target back into a connect of its kind; the caller already holds the command
// lock. The reader arrives as a function and not as a finished value, so that the account lookup,
// and a refusal for a missing uid, concern configuration targets alone.
boost::asio::awaitable<Result<DS>> connectionService::connectTargetLocked(
    Context ctx, state::LastConnectTarget target, bool keep,
    std::function<Result<configFileReader>()> reader) {
  const Source kind = sourceOf(target.Kind);
  if (kind == Source::kSmart) {
    co_return co_await connectSmartLocked(ctx, target.Value, groupMatchKind(target.Match));
  }
  if (kind == Source::kNode) co_return co_await connectNodeLocked(ctx, target.Value, keep);
  if (kind == Source::kConfig) {
    // Platform: the account database.
    Result<configFileReader> r = co_await blocking([&] { return reader(); });
    if (!r) co_return Fail(r.error());
    // configCommit records the path and uid but no protocol, so a recorded file is resolved with
    // "auto".
    co_return co_await connectConfigLocked(ctx, target.Value, "auto", std::move(*r));
  }
  if (kind == Source::kProfile) {
    // A reconnect does not change the selection. profileCommit recorded an ID, so the lookup is by
    // ID only; otherwise a profile that happens to be named like a deleted one's ID could be
    // connected in its place.
    co_return co_await connectProfileLocked(ctx, target.Value, false, true);
  }
  // Nothing usable recorded: the smart choice (connectSmartLocked passes the update gate first).
  co_return co_await connectSmartLocked(ctx, "", false);
}

boost::asio::awaitable<Result<DS>> connectionService::connectConfigLocked(Context ctx,
                                                                          std::string path,
                                                                          std::string protocol,
                                                                          configFileReader reader) {
  // Comes before the file is read, so the configuration is resolved from the file as it stands
  // after the wait, not as it was when the command arrived.
  if (Status st = co_await svc_.runtimes().waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  // Platform: the configuration file and the store's listeners.
  Result<ResolvedConnectConfig> cfg = co_await blocking([&]() -> Result<ResolvedConnectConfig> {
    Result<ResolvedConnectConfig> resolved =
        connectconfig::ResolveConnectConfig(path, protocol, reader.read);
    if (!resolved) return resolved;
    // Runs after the resolution because it fills only what the file left open. A failure here ends
    // the connect before any launch.
    if (Status st = applyConfigFrontendDefaults(svc_, *resolved); !st) return Fail(st.error());
    return resolved;
  });
  if (!cfg) co_return Fail(cfg.error());
  runtimeLaunchOptions opts{
      .config = std::move(*cfg), .configPath = path, .commit = configCommit(path, reader.uid)};
  // The path serves as the launch target. The two empty options are the smart match and the node,
  // which a configuration file does not have.
  co_return co_await launchRuntimeLocked(ctx, "config", path, std::nullopt, std::nullopt,
                                         std::move(opts));
}

Status applyConfigFrontendDefaults(ConnectHost& svc, ResolvedConnectConfig& cfg) {
  if (!cfg.Veltosocks) return {};
  proxy::SOCKS5Config& fe = cfg.Veltosocks->Frontend;
  if (!unicode::TrimSpace(fe.ListenAddress).empty() && fe.ListenPort > 0) return {};
  svc.syncStateFromStoreBestEffort();
  std::vector<state::Listener> listeners = svc.stateSnapshot()->ProxyListeners;
  // An empty listener list is not an error; the built-in listeners supply the values.
  if (listeners.empty()) listeners = state::DefaultListeners();
  Result<std::pair<std::string, int>> def = proxyFrontendDefaultsFromListeners(listeners);
  if (!def) return Fail(def.error());
  if (unicode::TrimSpace(fe.ListenAddress).empty()) fe.ListenAddress = def->first;
  if (fe.ListenPort == 0) fe.ListenPort = def->second;
  return {};
}

boost::asio::awaitable<Result<DS>> connectionService::connectProfileLocked(Context ctx,
                                                                           std::string ref_in,
                                                                           bool select,
                                                                           bool id_only) {
  if (Status st = co_await svc_.runtimes().waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  // Platform: the store's profiles and the profile's files.
  std::string id;
  Result<ResolvedConnectConfig> cfg = co_await blocking([&]() -> Result<ResolvedConnectConfig> {
    // Loads from the store directly and not from the snapshot, and a failed load ends the connect,
    // whereas the best-effort sync elsewhere reports nothing to its caller.
    Result<state::PersistentState> st = svc_.store().Load();
    if (!st) return Fail(st.error());
    const std::string ref = unicode::TrimSpace(ref_in);
    const state::Profile* found = nullptr;
    // IDs are searched through the whole list before names are considered. If one profile has the
    // ID "work" and an earlier one the name "work", the ID wins. Among profiles with equal names
    // the first in the list is taken.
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
    // Copied out because found points into st, which is destroyed when the lambda returns.
    id = found->ID;
    return connectconfig::ResolveConnectProfile(*fe, svc_.daemon().Paths(), *found);
  });
  if (!cfg) co_return Fail(cfg.error());
  // The commit is bound to the ID and not to the reference the caller typed, so a profile renamed
  // during the launch is still found.
  runtimeLaunchOptions opts{
      .config = std::move(*cfg), .profileID = id, .commit = profileCommit(id, select)};
  co_return co_await launchRuntimeLocked(ctx, "profile", id, std::nullopt, std::nullopt,
                                         std::move(opts));
}

// The single way to an exact node connect, for both connectNodeLocked and connectSmartLocked. A
// hook set in the options replaces the connector entirely.
boost::asio::awaitable<Result<DS>> connectionService::exactNode(Context ctx, std::string ref,
                                                                bool keep) {
  if (opts_.hooks.connectExactNodeLocked) {
    co_return co_await opts_.hooks.connectExactNodeLocked(std::move(ctx), std::move(ref), keep);
  }
  co_return co_await exact_->connectExactNodeLocked(std::move(ctx), std::move(ref), keep);
}

boost::asio::awaitable<Result<DS>> connectionService::connectNodeLocked(Context ctx,
                                                                        std::string node_id,
                                                                        bool keep) {
  // The launch waits for earlier runtimes; here only a daemon that shuts down refuses at once.
  if (Error gate = co_await admitNodeConnect(ctx, "node")) co_return Fail(gate);
  co_return co_await exactNode(ctx, node_id, keep);
}

// The gate shared by node and smart connects; an empty error means admitted. The daemon's own
// refusal is checked first because it needs no store access, then the published update's rule is
// applied with the state freshly synced.
boost::asio::awaitable<Error> connectionService::admitNodeConnect(const Context& ctx,
                                                                  std::string_view kind) {
  if (Status st = svc_.runtimes().admitCommand(ctx); !st) co_return st.error();
  // Platform: the store's file (the read, and a stale update record's clearing).
  co_return co_await blocking([&] {
    syncCommandState(ctx);
    return ensureConnectAllowedByPublishedUpdate(svc_, kind);
  });
}

boost::asio::awaitable<Result<DS>> connectionService::connectSmartLocked(Context ctx,
                                                                         std::string selector,
                                                                         bool group) {
  if (Error gate = co_await admitNodeConnect(ctx, "smart")) co_return Fail(gate);
  // A node ID needs no choice by the backend, so it leaves the smart path before a connect is
  // requested. Group requests are exempt, because their selector is a name.
  if (!group && catalogapi::IsExactNodeID(selector)) {
    co_return co_await exactNode(ctx, selector, false);
  }
  // The node authorization's gate, for the account of the state read now. Platform: the store.
  const veltoVPNNodeScope scope = co_await blocking([&] {
    syncCommandState(ctx);
    return currentNodeScope();
  });
  // Owns copies of the selector and the flag, and receives the state as an argument, so
  // requestNodeConnect determines which state a call is made with.
  nodeConnectRequestFunc request = [this, selector, group](Context c, state::PersistentState st) {
    return opts_.seams->connectSmartWithState(svc_, std::move(c), svc_.daemon().Version(), selector,
                                              group, std::move(st));
  };
  Result<nodeConnectGrant> grant = co_await requestNodeConnect(ctx, scope, request);
  if (!grant) co_return Fail(grant.error());
  // From here the node connect slot is released exactly once, whatever happens.
  struct releaseOnce {
    std::function<void()> fn;
    ~releaseOnce() {
      // Calling an empty std::function throws, so a grant without a release function is skipped.
      if (fn) fn();
    }
  } release{grant->release};
  // A reference into grant, which lives in this coroutine's frame until the end of the function.
  const catalogapi::NodeConnectPayload& payload = grant->payload;
  // The runtime configuration of the node the backend chose, for the stored mode and front end.
  state::ModeState mode;
  // Platform: the store's file (the mode and the front end's listeners).
  Result<proxy::SOCKS5Config> fe = co_await blocking([&] {
    syncCommandState(ctx);
    mode = svc_.stateSnapshot()->Mode;
    return commandFrontend(ctx);
  });
  if (!fe) co_return Fail(fe.error());
  Result<ResolvedConnectConfig> cfg =
      co_await resolveNodeRuntimeConfig(ctx, fe->ListenAddress, fe->ListenPort, mode, payload);
  if (!cfg) co_return Fail(cfg.error());
  // A selector that named a node connects as that node; any other keeps its smart match.
  const bool by_id = payload.Match && matchesByNodeID(payload.Match->Kind.str());
  const std::string source = by_id ? "node" : "smart";
  const std::string target = by_id ? payload.Node.ID : selector;
  std::optional<state::SmartMatch> match = by_id ? std::nullopt : payload.Match;
  auto node_opts = std::make_shared<nodeLaunchOptions>();
  node_opts->scope = scope;
  // The node connect request above has already been granted for this scope.
  node_opts->authorized = true;
  runtimeLaunchOptions opts{.config = std::move(*cfg),
                            .nodeID = payload.Node.ID,
                            .apiBaseURL = payload.BaseURL,
                            .commit = smartCommit(selector, payload),
                            .node = node_opts};
  co_return co_await launchRuntimeWithNodeOptionsLocked(ctx, source, target, match, payload.Node,
                                                        std::move(opts));
}

// ---- mode switch reconnects ----

boost::asio::awaitable<Status> connectionService::reconnectRuntimeAfterModeSwitchAfterTeardown(
    std::shared_ptr<runtimeState> old, state::LastConnectTarget target) {
  // Without an old runtime there is nothing to reconnect, and that counts as success. So does a
  // target that reconnectRuntimeAfterModeSwitch declines: the flag in its result is dropped and
  // only an error is passed on.
  if (!old) co_return Status{};
  Status waited = co_await waitModeSwitchTeardown(svc_, Context::Background());
  if (!waited) co_return waited;
  std::pair<bool, Error> reconnected = co_await reconnectRuntimeAfterModeSwitch(old, target);
  if (reconnected.second) co_return Fail(reconnected.second);
  co_return Status{};
}

// The first value tells whether a reconnect was attempted, the second how it ended. A missing old
// runtime, a configuration or profile target, a signed-out account and a node target without an ID
// all give false with no error.
boost::asio::awaitable<std::pair<bool, Error>> connectionService::reconnectRuntimeAfterModeSwitch(
    std::shared_ptr<runtimeState> old, state::LastConnectTarget target) {
  if (!old) co_return std::pair<bool, Error>(false, Error());
  // A background context does not end with the command that switched the mode. It carries no
  // command scope either, so each syncCommandState below reads the store again.
  const Context ctx = Context::Background();
  const Source kind = sourceOf(target.Kind);
  // Only a node or smart target reconnects, while signed in. Platform: the store's file.
  bool signed_in = false;
  if (kind == Source::kNode || kind == Source::kSmart) {
    signed_in = co_await blocking([&] { return hasAccessToken(); });
  }
  if (kind == Source::kNode && signed_in) {
    // The recorded node ID is preferred, and the target's value is the fallback: an empty NodeID
    // with the value " n7 " connects "n7".
    std::string id = unicode::TrimSpace(target.NodeID);
    if (id.empty()) id = unicode::TrimSpace(target.Value);
    if (id.empty()) co_return std::pair<bool, Error>(false, Error());
    Result<DS> r = co_await connectNodeLocked(ctx, id, true);
    co_return std::pair<bool, Error>(true, r ? Error() : r.error());
  }
  if (kind == Source::kSmart && signed_in) {
    Result<DS> r = co_await connectSmartLocked(ctx, target.Value, false);
    co_return std::pair<bool, Error>(true, r ? Error() : r.error());
  }
  co_return std::pair<bool, Error>(false, Error());
}

// Starts the proxy again from the old runtime's own configuration, without resolving it anew. Only
// when there is none does it fall back to a reconnect by target.
boost::asio::awaitable<Status> connectionService::restartVeltosocksRuntimeAfterModeSwitch(
    std::shared_ptr<runtimeState> old, state::LastConnectTarget target) {
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> proxy_cfg;
  if (old) {
    // Only the shared pointer is copied under the runtime lock; cloning and launching happen
    // outside it.
    svc_.runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { proxy_cfg = old->proxyCfg; });
  }
  // Also covers a null old, since proxy_cfg can only be set from it. Past this line old is known
  // to be non-null and is dereferenced freely.
  if (!proxy_cfg) co_return co_await reconnectRuntimeAfterModeSwitchAfterTeardown(old, target);
  // The old runtime may still be shutting down with this configuration, so the resets below are
  // made on a copy.
  std::shared_ptr<connectconfig::VeltosocksLocalConfig> clone =
      cloneVeltosocksLocalConfig(proxy_cfg);
  // These belonged to the old runtime.
  clone->EgressChanges.reset();
  clone->Endpoint.NetworkDialer.reset();
  clone->Endpoint.V36ClockEgress = nullptr;
  ResolvedConnectConfig cfg{.Protocol = "veltosocks", .Veltosocks = clone};
  Status waited = co_await waitModeSwitchTeardown(svc_, Context::Background());
  if (!waited) co_return waited;
  // No commit function is set, so this restart supplies no new last-connect target; the
  // identifiers are carried over from the old runtime.
  runtimeLaunchOptions opts{.config = std::move(cfg),
                            .configPath = old->configPath,
                            .profileID = old->profileID,
                            .nodeID = old->nodeID,
                            .apiBaseURL = old->apiBaseURL};
  // Only a runtime that had a node scope gets node options. Unlike in connectSmartLocked,
  // authorized is not set, because no connect request was made here.
  if (old->nodeScope.valid()) {
    opts.node = std::make_shared<nodeLaunchOptions>();
    opts.node->scope = old->nodeScope;
  }
  Result<DS> r = co_await launchRuntimeWithNodeOptionsLocked(
      Context::Background(), old->source, old->target, old->match, old->node, std::move(opts));
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

// ---- account views ----

bool connectionService::hasAccessToken() {
  // Syncs on each call, outside the once-per-command rule, so a sign-out written to the store in
  // the meantime is noticed. A token of blanks counts as none.
  svc_.syncStateFromStoreBestEffort();
  return !unicode::TrimSpace(svc_.stateSnapshot()->AuthTokens.AccessToken).empty();
}

std::string connectionService::cachedUserNumber(const Context& ctx) {
  // The result is empty both when no user information is cached and when its number is blank;
  // callers cannot tell the two apart.
  syncCommandState(ctx);
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  return st->CachedUserInfo ? unicode::TrimSpace(st->CachedUserInfo->UserNumber) : std::string();
}

veltoVPNNodeScope connectionService::currentNodeScope() {
  // Does not sync by itself. connectSmartLocked calls syncCommandState first, so that the scope
  // belongs to the account in the state just read.
  return svc_.credentials().nodeCredentialScope();
}

// ---- the command's state ----

namespace {

// Whether the command has read the store; shared by every step of the command.
struct commandReads {
  // Atomic because copies of one context share it and the steps of a command run on pool threads.
  std::atomic<bool> read{false};
};
const ContextKey kCommandScope{"connect-command"};

// Returns null in three cases: no value under the key, a value of another type, for which the
// pointer form of any_cast gives null and does not throw, and a stored null pointer, which is what
// withoutCommand leaves.
std::shared_ptr<commandReads> commandReadsOf(const Context& ctx) {
  const std::any* v = ctx.Value(kCommandScope);
  if (v == nullptr) return nullptr;
  const auto* reads = std::any_cast<std::shared_ptr<commandReads>>(v);
  return reads ? *reads : nullptr;
}

}  // namespace

Context connectionService::withCommand(const Context& ctx) {
  // A scope inside another shares the outer one's read.
  if (commandReadsOf(ctx)) return ctx;
  return Context::WithValue(ctx, kCommandScope, std::make_shared<commandReads>());
}

// A derived context cannot remove a value, so a null pointer of the same type hides the outer one.
// commandReadsOf then reports no scope, each sync reads the store, and a later withCommand opens a
// fresh scope.
Context connectionService::withoutCommand(const Context& ctx) {
  if (!commandReadsOf(ctx)) return ctx;
  return Context::WithValue(ctx, kCommandScope, std::shared_ptr<commandReads>());
}

// Reads the store at the first call in a command scope and on every call outside one. The flag is
// set after the sync, so a step that sees it finds the snapshot already updated; two steps
// arriving together would at worst read twice.
void connectionService::syncCommandState(const Context& ctx) {
  std::shared_ptr<commandReads> reads = commandReadsOf(ctx);
  if (reads && reads->read.load()) return;
  svc_.syncStateFromStoreBestEffort();
  if (reads) reads->read.store(true);
}

Result<proxy::SOCKS5Config> connectionService::commandFrontend(const Context& ctx) {
  syncCommandState(ctx);
  return defaultSOCKS5FrontendFromListeners(svc_.stateSnapshot()->ProxyListeners);
}

// Returns the stored ID without surrounding blanks, and has one ensured in the store only if that
// leaves nothing. Failure to do so is returned to the caller.
Result<std::string> connectionService::commandDeviceID(const Context& ctx) {
  syncCommandState(ctx);
  if (std::string id = unicode::TrimSpace(svc_.stateSnapshot()->DeviceID); !id.empty()) {
    return id;
  }
  Result<std::string> made = state::EnsureDeviceID(&svc_.store());
  if (!made) return Fail(made.error());
  // Published, so that the command's later steps see it.
  svc_.syncStateFromStoreBestEffort();
  return made;
}

}  // namespace velto::control
