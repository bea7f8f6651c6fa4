// The service as the release checks' parent.
#include <mutex>
#include <shared_mutex>

#include "apiutil/frame.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"
#include "control/service/update_checks.h"

namespace velto::control {

updateChecks& Service::updates() { return *parts_->updates_; }

Time Service::Parts::updateParent::lastUpdateCheckAt() {
  std::shared_lock lk(p_.mu_);
  return p_.state_->st().Update.LastCheckedAt;
}

Result<state::UpdateStatus> Service::Parts::updateParent::waitForUpdateCheck(
    boost::asio::awaitable<Result<state::UpdateStatus>> check) {
  return p_.runBackend(std::move(check));
}

Result<update::GUIUpdateDownloadEgress>
Service::Parts::updateParent::selectGUIUpdateDownloadEgress() {
  // Only tried: a download never waits for, nor holds up, a connect or disconnect.
  runtimeCommandLock::Guard command = p_.runtime_commands_.tryLock();
  if (!command.owns_lock()) return Fail(update::ErrGUIUpdateEgressTransitioning);
  std::string protocol;
  {
    std::shared_lock lk(p_.mu_);
    if (std::shared_ptr<runtimeState> rt = p_.runtime_slot_.runtimeLocked()) {
      protocol = rt->protocol;
    }
  }
  std::optional<packet::Status> packet;
  if (protocol == "veltovpn" || protocol == "wireguard") {
    if (p_.packet_snapshotter_ != nullptr) {
      packet = p_.packet_snapshotter_->StatusSnapshot();
    } else if (p_.packet_controller_ != nullptr) {
      packet = p_.packet_controller_->Status(Context::Background());
    }
  }
  Result<std::string> route = guiUpdateDownloadRoute(protocol, packet);
  if (!route) return Fail(route.error());
  // No proxy either way: the tunnel's route through the system's resolver and routes, or the
  // control plane's resolver and the dialer bound to the physical interface.
  const apiutil::BackendEnv& env = *p_.backend_env_;
  if (*route == "tunnel") {
    return update::GUIUpdateDownloadEgress{.Name = *route,
                                           .Client = apiutil::NewSystemRouteHTTPClient(env, {})};
  }
  return update::GUIUpdateDownloadEgress{.Name = *route,
                                         .Client = apiutil::NewDirectHTTPClient(env, {})};
}

}  // namespace velto::control
