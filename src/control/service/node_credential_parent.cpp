// The node credentials' parent on the service's side: the published state's account.
#include "control/runtime/node_credentials.h"
#include "control/service/service.h"

namespace velto::control {

veltoVPNNodeAccount credentialParent::currentNodeAccountLocked() const {
  return veltoVPNNodeAccountForState(state_.currentLocked().st());
}

nodeCredentialBook& Service::nodeCredentials() { return credentials_; }

}  // namespace velto::control
