// The proxy listener change behind POST /v1/proxy/listen: one shared SOCKS5 and HTTP endpoint,
// checked, stored (with a new PAC version when the PAC changes), applied to a running proxy and
// followed by the PAC service. Off loopback the proxy relays for other hosts through the session
// it carries, so only an administrator or that session's owner may move it there.
#include "base/format.h"
#include "base/io_pool.h"
#include "base/sentinels.h"
#include "config/config.h"
#include "control/service/pac_host.h"
#include "netaddr/text.h"
#include "pac/pac.h"
#include "state/store.h"

namespace velto::control {

namespace {

// The first socks5 and the first http listener (schemes exact), both on the same address.
Result<std::vector<state::Listener>> validateSharedProxyListeners(
    const std::vector<state::Listener>& listeners) {
  const state::Listener* socks = nullptr;
  const state::Listener* http = nullptr;
  for (const state::Listener& l : listeners) {
    if (!socks && l.Scheme == "socks5") socks = &l;
    if (!http && l.Scheme == "http") http = &l;
  }
  if (!socks || !http) return Fail(Error::New("proxy listeners must include both socks5 and http"));
  if (socks->Address != http->Address) {
    return Fail(Error::New("proxy listeners must share one address"));
  }
  auto hp = netaddr::SplitHostPort(socks->Address);
  if (!hp) {
    return Fail(errors::Errorf("invalid proxy listen address %q: %w", socks->Address, hp.error()));
  }
  // The host reaches the PAC's strings, the proxy's bind and the shell lines of "proxy env".
  if (!netaddr::IsListenHost(hp->first)) {
    return Fail(errors::Errorf(
        "invalid proxy listen host %q: use an IP address, localhost or a DNS name of letters, "
        "digits, hyphens and dots",
        hp->first));
  }
  return std::vector<state::Listener>{*socks, *http};
}

bool onLoopback(const state::Listener& l) {
  auto hp = netaddr::SplitHostPort(l.Address);
  return hp && netaddr::IsLoopbackListenHost(hp->first);
}

}  // namespace

Status pacHost::mayMoveProxyListenersOffLoopback(const controlCaller& caller,
                                                 const std::string& address) {
  bool allowed = !caller.Err && (caller.IsAdmin || caller.IsSystem);
  if (!allowed) {
    // On the service's socket the session belongs to the caller that connected it; a per-user
    // daemon's sessions all belong to the user it runs as. No session, no owner.
    std::optional<uint32_t> owner;
    if (!caller.IsServicePipe) {
      owner = static_cast<uint32_t>(config::effectiveUIDFunc());
    } else {
      owner = parent_.pacView().runtimeOwnerUID;
    }
    const std::optional<uint32_t> uid = controlCallerUID(caller);
    allowed = owner && uid && *owner == *uid;
  }
  if (allowed) return {};
  parent_.pacLog("WARN", Sprintf("refused proxy listeners off loopback address=%s %s", address,
                                 callerLogText(caller)));
  return Fail(errors::Errorf(
      "%w: administrator rights or the connected session's owner are required to move proxy "
      "listeners off loopback",
      ErrAuthentication));
}

Status pacHost::validateBuildForListeners(const std::vector<state::Listener>& listeners) {
  state::ModeState mode = parent_.pacView().state->Mode;
  // The version the state will have once the listeners are stored.
  mode.PACVersion = state::NextPACVersion(mode.PACVersion);
  Result<std::string> built = pac::BuildCurrentWithOptions(paths_, mode, listeners, buildOptions());
  if (!built) return Fail(built.error());
  return {};
}

boost::asio::awaitable<Result<state::ProxyListenResult>> pacHost::SetProxyListenersContext(
    Context ctx, std::vector<state::Listener> listeners, controlCaller caller) {
  Result<AsyncMutex::Guard> command = co_await parent_.beginRuntimeCommand(ctx);
  if (!command) co_return Fail(command.error());
  // Blocking: the PAC build reads the asset files the PAC carries.
  Result<listenerChange> change =
      co_await pool_->RunBlocking([&] { return checkProxyListeners(listeners, caller); });
  if (!change) co_return Fail(change.error());
  // A live local proxy moves to the new listeners now.
  proxyRestartOutcome restart = co_await parent_.restartLocalProxy(change->valid);
  if (restart.err) co_return Fail(restart.err);
  // Blocking: the store's file, the PAC file and the PAC service's restart.
  co_return co_await pool_->RunBlocking(
      [&] { return applyProxyListeners(*change, restart, caller); });
}

Result<pacHost::listenerChange> pacHost::checkProxyListeners(
    const std::vector<state::Listener>& listeners, const controlCaller& caller) {
  const pacHostView view = parent_.pacView();
  const bool proxy_mode = view.state->Mode.Transport == "proxy";
  const bool pac_check = proxy_mode || !view.runtimeListeners.empty();
  Result<std::vector<state::Listener>> valid = validateSharedProxyListeners(listeners);
  if (!valid) return Fail(valid.error());
  // Off loopback the proxy, and the session it carries, is open to other hosts: checked under the
  // runtime command lock, so the session cannot change hands before the listeners are applied.
  const bool exposed = !onLoopback(valid->front());
  if (exposed) {
    if (Status st = mayMoveProxyListenersOffLoopback(caller, valid->front().Address); !st) {
      return Fail(st.error());
    }
  }
  if (pac_check) {
    if (Status st = validateBuildForListeners(*valid); !st) return Fail(st.error());
  }
  return listenerChange{.valid = std::move(*valid), .proxyMode = proxy_mode, .exposed = exposed};
}

Result<state::ProxyListenResult> pacHost::applyProxyListeners(const listenerChange& change,
                                                              const proxyRestartOutcome& restart,
                                                              const controlCaller& caller) {
  const bool proxy_mode = change.proxyMode;
  const bool exposed = change.exposed;
  // Saved; in proxy mode, or with a proxy that moved, the PAC script follows.
  if (proxy_mode || restart.restarted) {
    Result<state::PersistentState> saved = updateStateWithPAC([&](state::PersistentState& st) {
      st.ProxyListeners = change.valid;
      st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
      return Status{};
    });
    if (!saved) return Fail(saved.error());
  } else {
    Result<state::PersistentState> saved = store_.Update([&](state::PersistentState& st) {
      st.ProxyListeners = change.valid;
      return Status{};
    });
    if (!saved) return Fail(saved.error());
    parent_.publishState(std::move(*saved));
  }
  // The new listeners are stored and bound; the PAC service follows them.
  if (restart.restarted) {
    if (Status st = parent_.closePACServiceStep(); !st) return Fail(st.error());
    if (Status st = ensureForLocalProxy(*restart.ctx); !st) return Fail(st.error());
  }
  const bool live = parent_.pacView().runtimeLive;
  if (proxy_mode) parent_.reconcileSystemProxyForPAC("set-proxy-listeners");
  parent_.pacLog("INFO", Sprintf("saved proxy listeners address=%s", change.valid.front().Address));
  if (exposed) {
    parent_.pacLog("INFO", Sprintf("proxy listeners moved off loopback address=%s %s",
                                   change.valid.front().Address, callerLogText(caller)));
  }
  // A live runtime that kept its proxy takes the new listeners on its next connect.
  return state::ProxyListenResult{.ProxyListeners = change.valid,
                                  .AppliesOnReconnect = live && !restart.restarted};
}

}  // namespace velto::control
