// The release of a node channel at the backend when a node or smart connection ends: what the
// service sends for a record (the slot's queue that sends them in order is in
// control/runtime/remote_release.cpp).
#include "control/runtime/runtime_slot.h"
#include "control/service/service_parents.h"

namespace velto::control {

std::optional<remoteDisconnectRequest> slotParent::releaseRequestFor(
    const std::shared_ptr<runtimeState>& rt) {
  if (!rt) return std::nullopt;
  return r_.state.read([&](const publishedState& published)
                           -> std::optional<remoteDisconnectRequest> {
    // Authorized under an account that is gone: only what was prepared for that account is sent.
    if (rt->nodeScope.valid() && rt->nodeScope != r_.credentials.scopeLocked()) {
      return rt->disconnectRequest;
    }
    return control::remoteDisconnectForState(*rt, published.st(), *r_.backendEnv);
  });
}

}  // namespace velto::control
