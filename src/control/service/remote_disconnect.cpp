// The release of a node channel at the backend when a node or smart connection ends: what the
// service sends for a record (the slot's queue that sends them in order is in
// control/runtime/remote_release.cpp).
#include "control/runtime/runtime_slot.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

std::optional<remoteDisconnectRequest> Service::Parts::remoteDisconnectForState(
    const runtimeState& rt, const state::PersistentState& st) const {
  return control::remoteDisconnectForState(rt, st, *backend_env_);
}

std::optional<remoteDisconnectRequest> Service::Parts::slotParent::releaseRequestFor(
    const std::shared_ptr<runtimeState>& rt) {
  if (!rt) return std::nullopt;
  std::shared_lock lk(p_.mu_);
  // Authorized under an account that is gone: only what was prepared for that account is sent.
  if (rt->nodeScope.valid() && rt->nodeScope != p_.credentials_.scopeLocked()) {
    return rt->disconnectRequest;
  }
  return p_.remoteDisconnectForState(*rt, p_.published_.currentLocked().st());
}

}  // namespace velto::control
