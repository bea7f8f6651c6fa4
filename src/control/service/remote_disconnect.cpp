// The release of a node channel at the backend when a node or smart connection ends. Releases are
// sent one at a time in the order they were queued: each is a task of its own that waits for the
// one queued before it (their completion signals form a chain), for the local teardown it was
// queued behind, and for the node connect slot, so a new node authorization never reaches the
// backend while the release of the previous channel is still on its way.
#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/panic_log.h"
#include "base/unicode.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"

namespace velto::control {

bool waitContextFirst(const Context& first, const Context& other) {
  auto [both, cancel] = Context::WithCancel(first);
  CancelRegistration reg = other.OnCancel([cancel] { cancel(); });
  both.Wait();
  reg.Stop();
  cancel();
  return first.Done();
}

std::optional<remoteDisconnectRequest> Service::remoteDisconnectForState(
    const runtimeState& rt, const state::PersistentState& st) const {
  if (rt.source != "node" && rt.source != "smart") return std::nullopt;
  std::string channel = unicode::TrimSpace(rt.nodeID);
  if (channel.empty() || unicode::TrimSpace(st.AuthTokens.AccessToken).empty()) {
    return std::nullopt;
  }
  std::vector<std::string> explicit_urls;
  if (!unicode::TrimSpace(rt.apiBaseURL).empty()) explicit_urls.push_back(rt.apiBaseURL);
  std::vector<std::string> urls = apiutil::ResolveAPIBaseURLs(*backend_env_, explicit_urls, st);
  if (urls.empty()) return std::nullopt;
  return remoteDisconnectRequest{std::move(channel), std::move(urls), st};
}

std::optional<remoteDisconnectRequest> Service::snapshotRemoteDisconnect(
    const std::shared_ptr<runtimeState>& rt) const {
  if (!rt) return std::nullopt;
  std::shared_lock lk(mu_);
  // Authorized under an account that is gone: only what was prepared for that account is sent.
  if (rt->nodeScope.valid() && rt->nodeScope != nodeCredentialScopeLocked()) {
    return rt->disconnectRequest;
  }
  return remoteDisconnectForState(*rt, state_->st());
}

std::optional<Context> Service::nodeRemoteDisconnectDone() const {
  std::shared_lock lk(mu_);
  return node_remote_disconnect_done_;
}

void Service::queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                           std::shared_ptr<runtimeLocalTeardown> after) {
  std::optional<remoteDisconnectRequest> req = snapshotRemoteDisconnect(rt);
  if (!req) return;
  auto [done, raise] = Context::WithCancel(Context::Background());
  std::optional<Context> before;
  {
    std::unique_lock lk(mu_);
    before = std::exchange(node_remote_disconnect_done_, done);
  }
  auto task = [this, req = std::move(*req), before, after, raise](const Context& group) {
    try {
      if (before) waitContextFirst(*before, group);
      if (after) after->waitDone(group);
      // The slot is free again once its holder is done; at close the group's end frees this wait.
      Status sent = acquireNodeConnectAPI(group);
      if (sent) {
        struct slotHeld {
          Service* svc;
          CancelFunc cancel;
          ~slotHeld() {
            cancel();
            svc->releaseNodeConnectAPI();
          }
        };
        auto [ctx, cancel] =
            Context::WithTimeout(group, remote_disconnect_request_timeout_, clock_);
        slotHeld held{this, cancel};
        sent = runBackend(seams_.disconnectChannel(ctx, *backend_env_, version_, req.channelID,
                                                   req.baseURLs, req.state));
      }
      if (sent) {
        Log("INFO", Sprintf("remote disconnect channel=%s ok", req.channelID));
      } else {
        Log("WARN",
            Sprintf("remote disconnect channel=%s failed: %v", req.channelID, sent.error()));
      }
    } catch (...) {
      Log("WARN", panicLogf("remote disconnect panic channel=%s: %s", req.channelID,
                            currentExceptionText()));
    }
    raise();
  };
  // Refused only once the service closed: nothing is sent, and the chain goes on.
  if (!remote_disconnects_->Go("remote-disconnect", std::move(task))) raise();
}

}  // namespace velto::control
