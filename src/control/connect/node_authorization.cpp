// Node authorization: an exact catalog node is connected only after the backend authorized it
// for the signed-in account on this device. Every authorization passes one gate (after the
// channel releases queued before it, one at a time), its reply becomes a node credential, and
// the credential either replaces the live veltovpn upstream in place or is launched. A scope
// captured at the start is compared before anything is stored or started, so nothing of an
// account that signed out or changed meanwhile is ever applied.
#include <atomic>

#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "control/connect/connections.h"
#include "control/connect/exact_node.h"
#include "control/connect/mode_words.h"
#include "control/connect/runtime_settings.h"
#include "state/device_id.h"

namespace velto::control {

namespace {

using connectconfig::ResolvedConnectConfig;
using DS = state::DaemonStatus;

bool daemonPacketBackend(ConnectHost& svc) {
  return svc.daemon().packetController() != nullptr &&
         packetBackend(svc.daemon().packetController()) == "daemon";
}

}  // namespace

// ---- capabilities and the commit ----

std::shared_ptr<packet::Runtime> veltoVPNNodeUpstreamRuntime(
    const std::shared_ptr<packet::Runtime>& rt) {
  std::shared_ptr<packet::Runtime> part = rt;
  if (auto* c = packet::As<packet::Composite>(rt.get())) part = c->PacketPart();
  if (!packet::As<packet::VeltoVPNUpstreamSwitcher>(part.get()) ||
      !packet::As<packet::VeltoVPNUpstreamVerifier>(part.get())) {
    return nullptr;
  }
  return part;
}

boost::asio::awaitable<std::pair<bool, Error>> verifyVeltoVPNNodeRuntime(
    Context ctx, std::shared_ptr<packet::Runtime> rt) {
  std::shared_ptr<packet::Runtime> part = veltoVPNNodeUpstreamRuntime(rt);
  if (!part) co_return std::pair<bool, Error>{false, Error()};
  co_return co_await packet::As<packet::VeltoVPNUpstreamVerifier>(part.get())
      ->VerifyVeltoVPNUpstream(std::move(ctx));
}

connectCommitFunc persistExactNode(const veltoVPNNodeScope& scope, bool cached,
                                   const veltoVPNNodeCredential& cred, bool keep) {
  return [scope, cached, keep, id = cred.node.ID,
          base = cred.baseURL](state::PersistentState& st) -> Status {
    if (scope.valid() && veltoVPNNodeAccountForState(st) != scope.account()) {
      return Fail(ErrAuthentication);
    }
    if (!keep) {
      st.LastConnect = state::LastConnectTarget{.Kind = "node", .Value = id, .NodeID = id};
      st.SelectedNodeID = id;
      st.SelectedProfileID.clear();
    }
    st.ConnectedNodeID = id;
    st.LastError.clear();
    if (!cached) {
      st.APIBaseURL = base;
      st.APIDomains = apiutil::MergeAPIBaseURLs(base, st.APIDomains);
    }
    return Status{};
  };
}

// ---- the gate ----

boost::asio::awaitable<Result<nodeConnectGrant>> connectionService::requestNodeConnect(
    Context ctx, veltoVPNNodeScope scope, nodeConnectRequestFunc request) {
  // Never ahead of a channel release queued before it; then the node connect slot.
  if (std::optional<Context> pending = svc_.runtimes().nodeRemoteDisconnectDone()) {
    if (!co_await awaitContextFirst(*pending, ctx)) co_return Fail(ctx.Err());
  }
  Status admitted = co_await svc_.nodeConnect().acquireAsync(ctx);
  if (!admitted) co_return Fail(admitted.error());
  struct slotHeld {
    ConnectHost& svc;
    bool held = true;
    ~slotHeld() {
      if (held) svc.nodeConnect().release();
    }
  } slot{svc_};
  // The node connect is made for the account it was asked for, or not at all (the store's
  // device ID, made when there is none).
  Result<std::shared_ptr<const state::PersistentState>> st =
      co_await blocking([&]() -> Result<std::shared_ptr<const state::PersistentState>> {
        if (Result<std::string> device = commandDeviceID(ctx); !device) {
          return Fail(device.error());
        }
        std::shared_ptr<const state::PersistentState> snap = svc_.stateSnapshot();
        if (svc_.credentials().nodeCredentialScope() != scope ||
            veltoVPNNodeAccountForState(*snap) != scope.account()) {
          return Fail(ErrAuthentication);
        }
        if (Error err = ctx.Err()) return Fail(err);
        return snap;
      });
  if (!st) co_return Fail(st.error());
  Result<catalogapi::NodeConnectPayload> reply = co_await request(ctx, **st);
  if (!reply) {
    // The account session's check of a failed request.
    co_return Fail(co_await svc_.handleAuthenticatedRequestError(ctx, reply.error(), **st));
  }
  // The slot is released once, whoever calls the release how often.
  slot.held = false;
  auto released = std::make_shared<std::atomic<bool>>(false);
  ConnectHost* svc = &svc_;
  co_return nodeConnectGrant{std::move(*reply), [svc, released] {
                               if (!released->exchange(true)) svc->nodeConnect().release();
                             }};
}

boost::asio::awaitable<Result<nodeConnectGrant>> exactNodeConnector::requestExactNodeConnect(
    Context ctx, veltoVPNNodeScope scope, std::string ref) {
  nodeConnectRequestFunc request = [this, ref](Context c, state::PersistentState st) {
    return conn_.options().seams->connectNodeWithState(svc_, std::move(c), svc_.daemon().Version(),
                                                       ref, std::move(st));
  };
  co_return co_await conn_.requestNodeConnect(std::move(ctx), std::move(scope), std::move(request));
}

// ---- exact node connect ----

boost::asio::awaitable<Result<DS>> exactNodeConnector::connectExactNodeLocked(Context ctx,
                                                                              std::string ref_in,
                                                                              bool keep) {
  // The store read, and a remembered credential looked up.
  struct lookup {
    veltoVPNNodeScope scope;
    std::string ref;
    std::optional<veltoVPNNodeCredential> cached;
  };
  Result<lookup> found = co_await conn_.blocking([&]() -> Result<lookup> {
    conn_.syncCommandState(ctx);
    auto [st, scope] = svc_.stateWithNodeScope();
    lookup out{.scope = scope, .ref = ref_in, .cached = std::nullopt};
    // A remembered credential serves only the veltovpn transport of the daemon backend.
    if (transportOf(st->Mode.Transport) == Transport::kVeltoVPN && scope.valid() &&
        daemonPacketBackend(svc_)) {
      Result<state::Node> node = catalogapi::ResolveExactConnectNode(ref_in, *st);
      if (!node) return Fail(node.error());
      std::optional<veltoVPNNodeCredential> cred =
          svc_.credentials().nodeCredentialFor(scope, node->ID);
      if (cred && cred->config.Veltosocks) out.cached = std::move(cred);
      out.ref = node->ID;
    }
    return out;
  });
  if (!found) co_return Fail(found.error());
  if (found->cached) {
    co_return co_await connectCachedVeltoVPNNodeLocked(ctx, found->scope, keep, *found->cached);
  }
  // The gate; the slot is held across the whole launch.
  Result<nodeConnectGrant> grant = co_await requestExactNodeConnect(ctx, found->scope, found->ref);
  if (!grant) co_return Fail(grant.error());
  Result<DS> out = co_await launchFreshNodeLocked(ctx, keep, found->scope, grant->payload);
  grant->release();
  co_return out;
}

boost::asio::awaitable<Result<veltoVPNNodeCredential>> exactNodeConnector::resolveExactNode(
    Context ctx, veltoVPNNodeScope scope, std::shared_ptr<runtimeState> rt,
    catalogapi::NodeConnectPayload payload) {
  // The command's state: the mode, the account's scope and the front end.
  state::ModeState mode;
  Result<proxy::SOCKS5Config> fe = co_await conn_.blocking([&]() -> Result<proxy::SOCKS5Config> {
    conn_.syncCommandState(ctx);
    auto [st, current] = svc_.stateWithNodeScope();
    mode = rt ? rt->appliedMode : st->Mode;
    if (scope.valid() && scope != current) return Fail(ErrAuthentication);
    return conn_.commandFrontend(ctx);
  });
  if (!fe) co_return Fail(fe.error());
  Result<ResolvedConnectConfig> cfg = co_await conn_.resolveNodeRuntimeConfig(
      ctx, fe->ListenAddress, fe->ListenPort, mode, payload);
  if (!cfg) co_return Fail(cfg.error());
  // Only a v36 endpoint under veltovpn on the daemon backend may replace an upstream in place.
  cfg->HotVeltoVPNUpstream = scope.valid() && transportOf(mode.Transport) == Transport::kVeltoVPN &&
                             daemonPacketBackend(svc_) && cfg->Veltosocks &&
                             cfg->Veltosocks->Endpoint.SSVersion == 36;
  co_return veltoVPNNodeCredential{
      .node = payload.Node, .baseURL = payload.BaseURL, .config = std::move(*cfg)};
}

boost::asio::awaitable<Result<DS>> exactNodeConnector::launchFreshNodeLocked(
    Context ctx, bool keep, veltoVPNNodeScope scope, catalogapi::NodeConnectPayload payload) {
  Result<veltoVPNNodeCredential> cred = co_await resolveExactNode(ctx, scope, nullptr, payload);
  if (!cred) co_return Fail(cred.error());
  auto opts = std::make_shared<nodeLaunchOptions>();
  opts->scope = scope;
  opts->authorized = true;
  co_return co_await activateExactNodeLocked(ctx, keep, opts, std::move(*cred));
}

boost::asio::awaitable<Result<DS>> exactNodeConnector::activateExactNodeLocked(
    Context ctx, bool keep, std::shared_ptr<nodeLaunchOptions> opts, veltoVPNNodeCredential cred) {
  // The in-place switch: the runtime's switch and the store's file block.
  std::optional<Result<DS>> switched =
      co_await conn_.blocking([&] { return switchExactNodeInPlaceLocked(ctx, keep, opts, cred); });
  if (switched) co_return std::move(*switched);
  const std::string node_id = cred.node.ID;
  runtimeLaunchOptions launch{
      .config = cred.config,
      .nodeID = node_id,
      .apiBaseURL = cred.baseURL,
      .commit = persistExactNode(opts->scope, opts->cachedCredential, cred, keep),
      .node = opts};
  Result<DS> out = co_await conn_.launchRuntimeWithNodeOptionsLocked(
      ctx, "node", node_id, std::nullopt, cred.node, std::move(launch));
  if (out && opts->verified) svc_.credentials().rememberVeltoVPNNodeCredential(opts->scope, cred);
  co_return out;
}

std::optional<Result<DS>> exactNodeConnector::switchExactNodeInPlaceLocked(
    const Context& ctx, bool keep, const std::shared_ptr<nodeLaunchOptions>& opts,
    const veltoVPNNodeCredential& cred) {
  const std::string node_id = cred.node.ID;
  // The live runtime and the account it runs for.
  std::shared_ptr<runtimeState> live;
  std::shared_ptr<packet::Runtime> upstream;
  veltoVPNNodeScope live_scope;
  std::string live_node;
  auto [st, current] = svc_.stateWithNodeScope();
  if (opts->scope.valid() && opts->scope != current) return Fail(ErrAuthentication);
  const state::ModeState stored = st->Mode;
  const std::string ks = killSwitchModeName(st->KillSwitch);
  svc_.runtimes().withRuntimeLocked([&](const std::shared_ptr<runtimeState>& rt) {
    live = rt;
    if (rt) {
      upstream = veltoVPNNodeUpstreamRuntime(rt->runtime);
      live_scope = rt->nodeScope;
      live_node = rt->nodeID;
    }
  });
  // The in-place switch keeps the adapter, the network plan and the DNS router.
  if (live && cred.config.HotVeltoVPNUpstream && live_scope == opts->scope && upstream) {
    if (Status ok = conn_.checkNodeUpstreamSwitch(ctx, ks, stored); !ok) return Fail(ok.error());
    ResolvedConnectConfig cfg = applyTCPFastOpenPreference(st->TCPFastOpen.str(), cred.config);
    packet::PacketRuntimeSpec spec =
        packetRuntimeSpecForVeltoVPN(conn_.launcher().env(), stored, *cfg.Veltosocks);
    spec.VeltoVPN->HotUpstream = true;
    const bool same_node = live_node == node_id;
    std::function<Status()> verified;
    if (opts->authorized) verified = refresher_.verifiedNodeConfiguration(opts->scope, cred);
    auto [switched, err] = packet::As<packet::VeltoVPNUpstreamSwitcher>(upstream.get())
                               ->SwitchVeltoVPNUpstream(ctx, *spec.VeltoVPN, same_node, verified);
    if (err) return Fail(err);
    if (switched) {
      if (Status saved = conn_.commitConnectState(
              live, persistExactNode(opts->scope, opts->cachedCredential, cred, keep));
          !saved) {
        refresher_.stopVeltoVPNNodeLocked(live, "Could not save node selection");
        return Fail(saved.error());
      }
      const Time now = svc_.daemon().clock().Now();
      svc_.runtimes().changeRuntimeWithStateIfCurrent(
          live, [&](runtimeState& r, const state::PersistentState& st) {
            if (r.heartbeatCancel) (*r.heartbeatCancel)();
            r.heartbeatCancel.reset();
            if (r.nodeRefreshCancel) (*r.nodeRefreshCancel)();
            r.nodeRefreshCancel.reset();
            r.nodeRefresh.reset();
            r.source = "node";
            r.target = node_id;
            r.match.reset();
            r.node = cred.node;
            r.nodeID = node_id;
            r.apiBaseURL = cred.baseURL;
            if (auto req = svc_.remoteDisconnectForState(r, st)) {
              r.disconnectRequest = std::move(req);
            }
            if (!same_node) {
              r.connectedSince = now;
              if (r.vpnExitIPs) {
                state::VPNExitIPStatus fresh;
                fresh.Checking = r.vpnExitIPs->Checking && r.exitIPProbeDone != nullptr;
                r.vpnExitIPs = fresh;
              }
            }
            r.proxyCfg = activeProxyConfigForRuntime(r.runtime, cfg);
            r.nodeAuthorized = !opts->cachedCredential;
            svc_.credentials().rememberLocked(opts->scope, cred);
          });
      if (!opts->cachedCredential) conn_.heartbeats().start(live->ctx, live);
      svc_.startVPNExitIPProbeWithMode(live, false);
      return svc_.LiveStatus();
    }
  }
  // A remembered credential never replaces a live runtime by a new launch.
  if (opts->cachedCredential && live) return Fail(ErrVeltoVPNReuse);
  return std::nullopt;
}

}  // namespace velto::control
