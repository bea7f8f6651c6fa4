// The node credentials' parent on the service's side: the published state's account.
#include "control/runtime/node_credentials.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

veltoVPNNodeAccount credentialParent::currentNodeAccountLocked() const {
  return veltoVPNNodeAccountForState(state_.currentLocked().st());
}

std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope>
Service::Parts::stateWithNodeScope() const {
  return published_.read([&](const publishedState&) {
    return std::pair{published_.snapshotLocked(), credentials_.scopeLocked()};
  });
}

nodeCredentialBook& Service::nodeCredentials() { return parts_->credentials_; }

}  // namespace velto::control
