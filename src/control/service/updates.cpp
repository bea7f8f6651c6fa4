// The service as the release checks' parent.
#include <mutex>
#include <shared_mutex>

#include "apiutil/frame.h"
#include "base/io_pool.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "control/service/backend_parents.h"
#include "control/service/update_checks.h"

namespace velto::control {

updateChecks& Service::updates() { return *updates_; }

Time updateParent::lastUpdateCheckAt() {
  return r_.state.read(
      [](const publishedState& published) { return published.st().Update.LastCheckedAt; });
}

boost::asio::awaitable<Result<state::UpdateStatus>> updateParent::awaitUpdateCheck(
    boost::asio::awaitable<Result<state::UpdateStatus>> check) {
  return r_.backend->Await(std::move(check));
}

boost::asio::awaitable<void> updateParent::reloadUpdateStateAsync() {
  // Blocking: the reload reads the store's file.
  co_await r_.pool->RunBlocking([this] { r_.state.syncFromStore(); });
}

Result<update::GUIUpdateDownloadEgress> updateParent::selectGUIUpdateDownloadEgress() {
  // Only tried: a download never waits for, nor holds up, a connect or disconnect.
  runtimeCommandLock::Guard command = r_.commands.tryLock();
  if (!command.owns_lock()) return Fail(update::ErrGUIUpdateEgressTransitioning);
  std::string protocol;
  r_.state.read([&](const publishedState&) {
    if (std::shared_ptr<runtimeState> rt = r_.runtimes.runtimeLocked()) protocol = rt->protocol;
  });
  std::optional<packet::Status> packet;
  if (protocol == "veltovpn" || protocol == "wireguard") {
    if (r_.snapshotter != nullptr) {
      packet = r_.snapshotter->StatusSnapshot();
    } else if (r_.controller != nullptr) {
      packet = r_.controller->Status(Context::Background());
    }
  }
  Result<std::string> route = guiUpdateDownloadRoute(protocol, packet);
  if (!route) return Fail(route.error());
  // No proxy either way: the tunnel's route through the system's resolver and routes, or the
  // control plane's resolver and the dialer bound to the physical interface.
  const apiutil::BackendEnv& env = *r_.backendEnv;
  if (*route == "tunnel") {
    return update::GUIUpdateDownloadEgress{.Name = *route,
                                           .Client = apiutil::NewSystemRouteHTTPClient(env, {})};
  }
  return update::GUIUpdateDownloadEgress{.Name = *route,
                                         .Client = apiutil::NewDirectHTTPClient(env, {})};
}

}  // namespace velto::control
