// The node credentials' parent on the service's side: the published state's account.
#include "control/runtime/node_credentials.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

veltoVPNNodeAccount Service::Parts::credentialParent::currentNodeAccountLocked() const {
  return veltoVPNNodeAccountForState(p_.state_->st());
}

std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope>
Service::Parts::stateWithNodeScope() const {
  std::shared_lock lk(mu_);
  return {std::shared_ptr<const state::PersistentState>(state_, &state_->st()),
          credentials_.scopeLocked()};
}

nodeCredentialBook& Service::nodeCredentials() { return parts_->credentials_; }

}  // namespace velto::control
