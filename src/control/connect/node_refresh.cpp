// The cached node connect (exactNodeConnector, exact_node.h) and its background refresh
// (nodeRefresher, node_refresh.h): a remembered node credential starts (or switches) the runtime
// at once while the backend is asked in parallel, and the fresh authorization, when it comes, is
// applied in place, by a rebuild, or stops the node. Also the two guards of every in-place upstream
// switch: the check context a user command pre-empts, and the confirmation that the kill-switch
// guard is in force.
#include "control/connect/node_refresh.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "control/connect/connections.h"
#include "control/connect/exact_node.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"

namespace velto::control {

namespace {

using DS = state::DaemonStatus;

const std::string kNodeRejected = "Node connection was rejected by the server";

// Runs its function when the scope it guards is left.
struct onExit {
  std::function<void()> fn;
  ~onExit() {
    if (fn) fn();
  }
};

// Suspends until a or b ends.
boost::asio::awaitable<void> waitEither(Context a, Context b) {
  auto [either, cancel] = Context::WithCancel(a);
  CancelRegistration link = b.OnCancel([cancel] { cancel(); });
  co_await WaitDone(either);
  cancel();
}

// A worker may begin on the spawning thread, under the worker admission lock: its body begins
// after a turn of the loop.
boost::asio::awaitable<void> nextTurn() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace

class nodeConnectResults {
 public:
  nodeConnectResults() { std::tie(arrived_, arrive_) = Context::WithCancel(Context::Background()); }
  void Put(veltoVPNNodeConnectResult r) {
    {
      std::lock_guard lk(mu_);
      result_ = std::move(r);
    }
    arrive_();
  }
  // The result once it came; none when ctx ended first. It has one taker: the refresh, or the
  // cached connect after a failed activation (the refresh is then never started).
  boost::asio::awaitable<std::optional<veltoVPNNodeConnectResult>> Take(Context ctx) {
    co_await waitEither(ctx, arrived_);
    std::lock_guard lk(mu_);
    co_return std::exchange(result_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<veltoVPNNodeConnectResult> result_;  // guarded by mu_
  Context arrived_;                                  // ends once a result is put
  CancelFunc arrive_;
};

// ---- the cached connect ----

boost::asio::awaitable<Result<DS>> exactNodeConnector::connectCachedVeltoVPNNodeLocked(
    Context ctx, veltoVPNNodeScope scope, bool keep, veltoVPNNodeCredential remembered) {
  if (!remembered.config.Veltosocks) {
    co_return Fail(errors::Errorf("%w: cached node credential has no veltosocks configuration",
                                  ErrInvalidInput));
  }
  // A copy of the remembered credential, serving the listeners configured now (the store's file).
  Result<proxy::SOCKS5Config> front =
      co_await conn_.blocking([&] { return defaultSOCKS5Frontend(svc_); });
  if (!front) co_return Fail(front.error());
  veltoVPNNodeCredential cred = remembered;
  cred.config.Veltosocks = cloneVeltosocksLocalConfig(cred.config.Veltosocks);
  cred.config.Veltosocks->Frontend.ListenAddress = front->ListenAddress;
  cred.config.Veltosocks->Frontend.ListenPort = front->ListenPort;
  const std::string node_id = cred.node.ID;
  auto [check, check_done] = conn_.withNodeUpstreamCheck(ctx);
  onExit done_guard{check_done};
  if (Error err = check.Err()) co_return Fail(err);
  // The refresh outlives the request that made it, and runs beside the command: outside its
  // scope. The activation gives way to a command.
  auto [rctx, rcancel] =
      Context::WithCancel(connectionService::withoutCommand(Context::WithoutCancel(ctx)));
  auto [actx, acancel] = Context::WithCancel(check);
  auto [finished, finish] = Context::WithCancel(Context::Background());
  onExit finish_guard{[finish] { finish(); }};
  auto results = std::make_shared<nodeConnectResults>();
  // The slot stays held until this connect returns, so no other authorization or remote
  // disconnect runs beside the cached activation.
  const bool started = svc_.daemon().spawn(
      io_, [this, rctx, acancel, finished, results, scope, node_id](Context) {
        return authorizeInBackground(rctx, acancel, finished, results, scope, node_id);
      });
  if (!started) {
    rcancel();
    co_return Fail(ErrCanceled);
  }
  auto launch = std::make_shared<nodeLaunchOptions>();
  launch->scope = scope;
  launch->cachedCredential = true;
  Result<DS> activated = co_await activateExactNodeLocked(actx, keep, launch, cred);
  // The record runs on the remembered credential, not yet authorized, without a heartbeat.
  if (activated) {
    refresher_.startVeltoVPNNodeRefreshLocked(rctx, rcancel, scope, node_id, results);
    co_return activated;
  }
  // The activation failed: a rejection by the backend forgets the credential.
  onExit rcancel_guard{[rcancel] { rcancel(); }};
  if (errors::Is(activated.error(), ErrSafetyInvariant)) co_return activated;
  // The background authorization's answer.
  std::optional<veltoVPNNodeConnectResult> res = co_await results->Take(check);
  if (!res) co_return Fail(check.Err());
  if (res->err) {
    if (catalogapi::IsConnectRejection(res->err)) {
      std::shared_ptr<runtimeState> live;
      svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& rt) {
        svc_.credentials().forgetLocked(scope, node_id);
        if (rt && rt->nodeID == node_id && rt->nodeScope == scope) live = rt;
      });
      // The record's store write and teardown.
      if (live)
        co_await conn_.blocking([&] { refresher_.stopVeltoVPNNodeLocked(live, kNodeRejected); });
    }
    co_return Fail(res->err);
  }
  co_return co_await launchFreshNodeLocked(check, keep, scope, res->payload);
}

boost::asio::awaitable<void> exactNodeConnector::authorizeInBackground(
    Context rctx, CancelFunc acancel, Context finished,
    std::shared_ptr<nodeConnectResults> results, veltoVPNNodeScope scope, std::string node_id) {
  co_await nextTurn();
  Result<nodeConnectGrant> grant = co_await requestExactNodeConnect(rctx, scope, node_id);
  if (!grant && catalogapi::IsConnectRejection(grant.error())) acancel();
  std::function<void()> release;
  if (grant) {
    release = std::move(grant->release);
    results->Put({.payload = std::move(grant->payload), .err = {}});
  } else {
    results->Put({.payload = {}, .err = grant.error()});
  }
  if (release) {
    co_await waitEither(rctx, finished);
    release();
  }
}

// ---- the refresh ----

void nodeRefresher::startVeltoVPNNodeRefreshLocked(const Context& rctx, const CancelFunc& rcancel,
                                                   const veltoVPNNodeScope& scope,
                                                   const std::string& node,
                                                   std::shared_ptr<nodeConnectResults> results) {
  auto refresh = std::make_shared<veltoVPNNodeRefresh>(
      veltoVPNNodeRefresh{.scope = scope, .node = node, .cancel = rcancel});
  std::shared_ptr<runtimeState> rt;
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& live) {
    rt = live;
    if (!live) return;
    live->nodeRefresh = refresh;
    live->nodeRefreshCancel = rcancel;
  });
  if (!rt || !svc_.daemon().spawn(io_, [this, rctx, rt, refresh, results](Context) {
        return runVeltoVPNNodeRefresh(rctx, rt, refresh, results);
      })) {
    rcancel();
  }
}

boost::asio::awaitable<void> nodeRefresher::runVeltoVPNNodeRefresh(
    Context rctx, std::shared_ptr<runtimeState> rt, std::shared_ptr<veltoVPNNodeRefresh> refresh,
    std::shared_ptr<nodeConnectResults> results) {
  co_await nextTurn();
  onExit on_exit{[&] {
    refresh->cancel();
    svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>&) {
      if (rt->nodeRefresh == refresh) {
        rt->nodeRefresh.reset();
        rt->nodeRefreshCancel.reset();
      }
    });
  }};
  std::optional<veltoVPNNodeConnectResult> res = co_await results->Take(rctx);
  if (!res) co_return;
  const Duration period =
      kNodeRefreshRetryPeriod > Duration::zero() ? kNodeRefreshRetryPeriod : Duration(1);
  while (!rctx.Done()) {
    bool fetch = true;
    if (res->err && !catalogapi::IsConnectRejection(res->err)) {
      if (catalogapi::IsTemporaryConnectError(res->err)) {
        svc_.daemon().Log("INFO",
                          "node authorization temporarily unavailable; using verified in-memory "
                          "credentials");
      } else {
        svc_.daemon().Log(
            "WARN", "node authorization response unusable; using verified in-memory credentials");
      }
    } else {
      const nodeRefreshOutcome out = co_await finishVeltoVPNNodeRefresh(rctx, rt, refresh, *res);
      if (out == nodeRefreshOutcome::done) co_return;
      fetch = out == nodeRefreshOutcome::refetch;
    }
    if (!co_await SleepFor(rctx, svc_.daemon().clock(), period)) co_return;
    if (fetch) {
      Result<nodeConnectGrant> grant = co_await conn_.exactNodes().requestExactNodeConnect(
          rctx, refresh->scope, refresh->node);
      if (grant) {
        if (grant->release) grant->release();
        res = veltoVPNNodeConnectResult{.payload = std::move(grant->payload), .err = {}};
      } else {
        res = veltoVPNNodeConnectResult{.payload = {}, .err = grant.error()};
      }
    }
  }
}

boost::asio::awaitable<nodeRefreshOutcome> nodeRefresher::finishVeltoVPNNodeRefresh(
    Context rctx, std::shared_ptr<runtimeState> rt, std::shared_ptr<veltoVPNNodeRefresh> refresh,
    veltoVPNNodeConnectResult res) {
  // The runtime command mutex itself: a refresh is no user command and pre-empts nothing.
  runtimeCommandLock::Guard command = co_await svc_.runtimeCommands().background();
  if (!co_await conn_.blocking([&] { return refreshStillCurrent(rctx, rt, refresh); })) {
    co_return nodeRefreshOutcome::done;
  }
  // The credential forgotten, then the record's store write and teardown.
  auto stop = [&](const std::string& message) {
    return conn_.blocking([&, message] {
      svc_.credentials().forgetVeltoVPNNodeCredential(refresh->scope, refresh->node);
      stopVeltoVPNNodeLocked(rt, message);
    });
  };
  // The backend refused the node: the record stops.
  if (res.err) {
    co_await stop(kNodeRejected);
    co_return nodeRefreshOutcome::done;
  }
  auto [check, check_done] = conn_.withNodeUpstreamCheck(rctx);
  onExit done_guard{check_done};
  Result<veltoVPNNodeCredential> cred =
      co_await conn_.exactNodes().resolveExactNode(check, refresh->scope, rt, res.payload);
  if (check.Done()) co_return nodeRefreshOutcome::retry;
  // A node that no longer offers the hot upstream cannot keep the record running.
  const bool hot = cred && cred->config.HotVeltoVPNUpstream;
  if ((!cred && errors::Is(cred.error(), ErrControlRouteNotImplemented)) || (cred && !hot)) {
    co_await stop("Node no longer offers the cached VeltoVPN protocol");
    co_return nodeRefreshOutcome::done;
  }
  // The backend has authorized the node, whatever becomes of this reply.
  const refreshSettings settings = markNodeAuthorized(rt);
  if (!cred) {
    svc_.daemon().Log(
        "WARN",
        "node credential refresh returned unusable configuration; will request a fresh "
        "configuration");
    co_return nodeRefreshOutcome::refetch;
  }
  // The store's file and the packet filter.
  Status guarded = co_await conn_.blocking(
      [&] { return conn_.checkNodeUpstreamSwitch(check, settings.ksMode, settings.mode); });
  if (!guarded) {
    if (!check.Done()) {
      svc_.daemon().Log(
          "WARN", "node credential refresh could not verify the kill-switch guard; will retry");
    }
    co_return nodeRefreshOutcome::retry;
  }
  // A runtime without the upstream capability cannot switch in place; it is rebuilt below.
  connectconfig::ResolvedConnectConfig cfg =
      applyTCPFastOpenPreference(settings.tcpFastOpen, cred->config);
  auto [switched, switch_err] = co_await conn_.blocking(
      [&] { return switchRefreshedUpstream(check, rt, refresh->scope, settings.mode, *cred, cfg); });
  if (switch_err || (check.Done() && !switched)) {
    if (!check.Done()) {
      svc_.daemon().Log(
          "WARN", "node credential refresh could not replace the current upstream; will retry");
    }
    co_return nodeRefreshOutcome::retry;
  }
  if (!switched) co_return co_await rebuildForNodeRefresh(check, rt, refresh, *cred);
  // The commit's store write.
  co_await conn_.blocking([&] { adoptSwitchedCredential(rt, refresh->scope, *cred, cfg); });
  co_return nodeRefreshOutcome::done;
}

bool nodeRefresher::refreshStillCurrent(const Context& rctx,
                                        const std::shared_ptr<runtimeState>& rt,
                                        const std::shared_ptr<veltoVPNNodeRefresh>& refresh) {
  svc_.syncStateFromStoreBestEffort();
  const veltoVPNNodeScope current = conn_.currentNodeScope();
  bool live = false;
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& l) {
    live = l == rt && rt->nodeRefresh == refresh;
  });
  return live && current == refresh->scope && !rctx.Done();
}

nodeRefresher::refreshSettings nodeRefresher::markNodeAuthorized(
    const std::shared_ptr<runtimeState>& rt) {
  refreshSettings out;
  bool heartbeat_runs = false;
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>&) {
    out.mode = rt->appliedMode;
    heartbeat_runs = rt->heartbeatCancel.has_value();
    rt->nodeAuthorized = true;
  });
  out.tcpFastOpen = st->TCPFastOpen.str();
  out.ksMode = killSwitchModeName(st->KillSwitch);
  if (!heartbeat_runs) conn_.heartbeats().start(rt->ctx, rt);
  return out;
}

std::pair<bool, Error> nodeRefresher::switchRefreshedUpstream(
    const Context& check, const std::shared_ptr<runtimeState>& rt, const veltoVPNNodeScope& scope,
    const state::ModeState& mode, const veltoVPNNodeCredential& cred,
    const connectconfig::ResolvedConnectConfig& cfg) {
  packet::PacketRuntimeSpec spec =
      packetRuntimeSpecForVeltoVPN(conn_.launcher().env(), mode, *cfg.Veltosocks);
  std::shared_ptr<packet::Runtime> engine;
  svc_.runtimes().withRuntimeLocked(
      [&](const std::shared_ptr<runtimeState>&) { engine = rt->runtime; });
  if (auto* composite = packet::As<packet::Composite>(engine.get()))
    engine = composite->PacketPart();
  bool switched = false;
  Error switch_err;
  if (auto* sw = packet::As<packet::VeltoVPNUpstreamSwitcher>(engine.get()); sw && spec.VeltoVPN) {
    spec.VeltoVPN->HotUpstream = true;
    std::tie(switched, switch_err) = sw->SwitchVeltoVPNUpstream(
        check, *spec.VeltoVPN, true, verifiedNodeConfiguration(scope, cred));
  }
  return {switched, switch_err};
}

void nodeRefresher::adoptSwitchedCredential(const std::shared_ptr<runtimeState>& rt,
                                            const veltoVPNNodeScope& scope,
                                            const veltoVPNNodeCredential& cred,
                                            const connectconfig::ResolvedConnectConfig& cfg) {
  // Switched in place: the authorization is saved and the record follows the new credential.
  if (Status ok = conn_.commitConnectState(rt, persistExactNode(scope, false, cred, true)); !ok) {
    svc_.daemon().Log("WARN", "could not save node authorization state");
  }
  svc_.runtimes().changeRuntimeWithStateIfCurrent(
      rt, [&](runtimeState& r, const state::PersistentState& st) {
        r.apiBaseURL = cred.baseURL;
        if (auto req = svc_.remoteDisconnectForState(r, st)) {
          r.disconnectRequest = std::move(req);
        }
        r.proxyCfg = activeProxyConfigForRuntime(r.runtime, cfg);
        svc_.credentials().rememberLocked(scope, cred);
      });
  svc_.startVPNExitIPProbeWithMode(rt, false);
  conn_.heartbeats().start(rt->ctx, rt);
}

boost::asio::awaitable<nodeRefreshOutcome> nodeRefresher::rebuildForNodeRefresh(
    Context check, std::shared_ptr<runtimeState> rt, std::shared_ptr<veltoVPNNodeRefresh> refresh,
    veltoVPNNodeCredential cred) {
  // The rebuild is a node authorization's launch, so it holds the node connect slot (a wait on a
  // thread-side slot).
  if (Status ok = co_await conn_.blocking([&] { return svc_.nodeConnect().acquire(check); }); !ok) {
    co_return nodeRefreshOutcome::retry;
  }
  onExit release{[&] { svc_.nodeConnect().release(); }};
  // The refresh is detached from the record, so that replacing the record does not end it.
  std::string source, target, config_path, profile_id;
  std::optional<state::SmartMatch> match;
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>&) {
    if (rt->nodeRefresh == refresh) {
      rt->nodeRefresh.reset();
      rt->nodeRefreshCancel.reset();
    }
    source = rt->source;
    target = rt->target;
    match = rt->match;
    config_path = rt->configPath;
    profile_id = rt->profileID;
  });
  svc_.daemon().Log("INFO", "node configuration changed; rebuilding packet runtime");
  runtimeLaunchOptions opts;
  opts.config = cred.config;
  opts.configPath = config_path;
  opts.profileID = profile_id;
  opts.nodeID = cred.node.ID;
  opts.apiBaseURL = cred.baseURL;
  opts.commit = persistExactNode(refresh->scope, false, cred, true);
  opts.node = std::make_shared<nodeLaunchOptions>();
  opts.node->scope = refresh->scope;
  opts.node->authorized = true;
  Result<DS> launched = co_await conn_.launchRuntimeWithNodeOptionsLocked(
      check, source, target, match, cred.node, std::move(opts));
  if (launched) co_return nodeRefreshOutcome::done;
  // A failed rebuild is tried again while the record still runs, else the failure is recorded
  // (the store's file).
  svc_.daemon().Log("WARN", "could not apply the verified node configuration");
  co_return co_await conn_.blocking([&] { return afterFailedRebuild(rt, refresh); });
}

nodeRefreshOutcome nodeRefresher::afterFailedRebuild(
    const std::shared_ptr<runtimeState>& rt, const std::shared_ptr<veltoVPNNodeRefresh>& refresh) {
  bool attached = false;
  const bool current_scope = conn_.currentNodeScope() == refresh->scope;
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& live) {
    if (live != rt || !current_scope) return;
    rt->nodeRefresh = refresh;
    rt->nodeRefreshCancel = refresh->cancel;
    attached = true;
  });
  if (attached) return nodeRefreshOutcome::retry;
  const veltoVPNNodeScope scope = refresh->scope;
  Result<state::PersistentState> saved = svc_.store().UpdateWithHooks(
      [scope](state::PersistentState& st) -> Status {
        if (veltoVPNNodeAccountForState(st) != scope.account()) return Fail(ErrAuthentication);
        st.ConnectedNodeID.clear();
        st.LastError = "Could not apply the updated node configuration";
        return {};
      },
      nullptr, nullptr);
  if (saved) svc_.setState(std::move(*saved));
  return nodeRefreshOutcome::done;
}

// ---- the credential steps every node connect shares ----

std::function<Status()> nodeRefresher::verifiedNodeConfiguration(
    const veltoVPNNodeScope& scope, const veltoVPNNodeCredential& cred) {
  ConnectHost* svc = &svc_;
  return [svc, scope, cred]() -> Status {
    bool current = false;
    svc->runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>&) {
      current = svc->credentials().scopeLocked() == scope;
      if (current) svc->credentials().rememberLocked(scope, cred);
    });
    if (!current) return Fail(ErrAuthentication);
    return Status{};
  };
}

void nodeRefresher::stopVeltoVPNNodeLocked(const std::shared_ptr<runtimeState>& rt,
                                           const std::string& message) {
  const veltoVPNNodeScope scope = rt->nodeScope;
  Status saved =
      conn_.commitConnectState(rt, [scope, message](state::PersistentState& st) -> Status {
        if (scope.valid() && veltoVPNNodeAccountForState(st) != scope.account()) {
          return Fail(ErrAuthentication);
        }
        st.ConnectedNodeID.clear();
        st.LastError = message;
        return Status{};
      });
  if (!saved)
    svc_.daemon().Log("WARN", Sprintf("could not save stopped node state: %v", saved.error()));
  svc_.teardownUnauthorizedNodeLocked(rt, message);
}

// ---- the guards of an upstream switch ----

std::pair<Context, std::function<void()>> connectionService::withNodeUpstreamCheck(
    const Context& ctx) {
  auto [check, cancel] = Context::WithCancel(ctx);
  svc_.runtimeCommands().setNodeUpstreamCheckCancel(cancel);
  // A command that came in before the registration never saw it: give way now.
  if (svc_.runtimeCommands().commandWaiting()) cancel();
  return {check, [this, cancel] {
            cancel();
            svc_.runtimeCommands().setNodeUpstreamCheckCancel(std::nullopt);
          }};
}

Status connectionService::checkNodeUpstreamSwitch(const Context& ctx, std::string_view ks_mode,
                                                  const state::ModeState& mode) {
  if (Status st = validateLockdownRuntimeMode(ks_mode, mode); !st) {
    return Fail(errors::Errorf("%w: %w", ErrSafetyInvariant, st.error()));
  }
  if (Error err = ctx.Err()) return Fail(err);
  if (killSwitchOf(ks_mode) == KillSwitch::kOff) return {};
  auto [guard_ctx, cancel] =
      Context::WithTimeout(ctx, std::chrono::seconds(5), svc_.daemon().clock());
  svc_.syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  state::KillSwitchStatus status =
      svc_.killSwitch().killSwitchStatusForModeState(guard_ctx, st->Mode, st->KillSwitch);
  if (!guardActive(status)) {
    if (Status rec = svc_.killSwitch().reconcileKillSwitchAfterRuntimeStart(guard_ctx); !rec) {
      cancel();
      if (Error err = ctx.Err()) return Fail(err);
      return Fail(errors::Errorf("%w: %w", ErrSafetyInvariant, rec.error()));
    }
  }
  cancel();
  if (Error err = ctx.Err()) return Fail(err);
  return {};
}

}  // namespace velto::control
