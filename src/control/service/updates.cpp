// The service as the release checks' parent.
#include <mutex>
#include <shared_mutex>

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

}  // namespace velto::control
