// The slot's queue of node channel releases at the backend, sent one at a time in the order they
// were queued (see runtime_slot.h).
#include "apiutil/base_urls.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "base/io_pool.h"
#include "base/panic_log.h"
#include "base/unicode.h"
#include "control/runtime/runtime_slot.h"

namespace velto::control {

std::optional<remoteDisconnectRequest> remoteDisconnectForState(const runtimeState& rt,
                                                                const state::PersistentState& st,
                                                                const apiutil::BackendEnv& env) {
  if (rt.source != "node" && rt.source != "smart") return std::nullopt;
  std::string channel = unicode::TrimSpace(rt.nodeID);
  if (channel.empty() || unicode::TrimSpace(st.AuthTokens.AccessToken).empty()) {
    return std::nullopt;
  }
  std::vector<std::string> explicit_urls;
  if (!unicode::TrimSpace(rt.apiBaseURL).empty()) explicit_urls.push_back(rt.apiBaseURL);
  std::vector<std::string> urls = apiutil::ResolveAPIBaseURLs(env, explicit_urls, st);
  if (urls.empty()) return std::nullopt;
  return remoteDisconnectRequest{std::move(channel), std::move(urls), st};
}

bool waitContextFirst(const Context& first, const Context& other) {
  auto [both, cancel] = Context::WithCancel(first);
  CancelRegistration reg = other.OnCancel([cancel] { cancel(); });
  both.Wait();
  reg.Stop();
  cancel();
  return first.Done();
}

boost::asio::awaitable<bool> awaitContextFirst(Context first, Context other) {
  auto [both, cancel] = Context::WithCancel(first);
  CancelRegistration reg = other.OnCancel([cancel] { cancel(); });
  co_await WaitDone(both);
  reg.Stop();
  cancel();
  co_return first.Done();
}

std::optional<Context> runtimeSlot::nodeRemoteDisconnectDone() const {
  std::lock_guard lk(mu_);
  return releases_done_;
}

void runtimeSlot::queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                               std::shared_ptr<runtimeLocalTeardown> after) {
  std::optional<remoteDisconnectRequest> req = parent_.releaseRequestFor(rt);
  if (!req) return;
  auto [done, raise] = Context::WithCancel(Context::Background());
  std::optional<Context> before;
  {
    std::lock_guard lk(mu_);
    before = std::exchange(releases_done_, done);
  }
  // A coroutine worker on a strand of the pool: it awaits the releases before it, the teardown,
  // the slot and the backend's answer.
  auto task = [this, req = std::move(*req), before, after,
               raise](Context group) -> boost::asio::awaitable<void> {
    try {
      if (before) co_await awaitContextFirst(*before, group);
      if (after) co_await awaitContextFirst(after->doneContext(), group);
      // The slot is free again once its holder is done; at close the group's end frees this wait.
      Status sent = co_await node_connect_.acquireAsync(group);
      if (sent) {
        struct slotHeld {
          nodeConnectSlot* slot;
          CancelFunc cancel;
          ~slotHeld() {
            cancel();
            slot->release();
          }
        };
        auto [ctx, cancel] = Context::WithTimeout(group, opts_.releaseRequestTimeout, clock_);
        slotHeld held{&node_connect_, cancel};
        sent = co_await parent_.sendRelease(ctx, req);
      }
      if (sent) {
        log("INFO", Sprintf("remote disconnect channel=%s ok", req.channelID));
      } else {
        log("WARN", Sprintf("remote disconnect channel=%s failed: %v", req.channelID,
                            sent.error()));
      }
    } catch (...) {
      log("WARN", panicLogf("remote disconnect panic channel=%s: %s", req.channelID,
                            currentExceptionText()));
    }
    raise();
  };
  // Refused only once the service closed (or on a slot made without the pool): nothing is sent,
  // and the chain goes on.
  if (opts_.pool == nullptr ||
      !releases_.Spawn(MakeStrand(opts_.pool->executor()), std::move(task))) {
    raise();
  }
}

void runtimeSlot::closeReleases() {
  // A process that exited with releases in flight would leave the backend counting this device's
  // session, and a backend that never answers must not hold the stop. What is left then ends
  // with the cancellation.
  if (std::optional<Context> last = nodeRemoteDisconnectDone()) {
    auto [bound, cancel] =
        Context::WithTimeout(Context::Background(), opts_.releaseCloseWait, clock_);
    if (!waitContextFirst(*last, bound)) {
      log("WARN", "remote disconnect still pending at close");
    }
    cancel();
  }
  releases_.Cancel();
  releases_.Wait();
}

}  // namespace velto::control
