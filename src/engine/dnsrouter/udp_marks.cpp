/*
 * Keeps a set of endpoints marked as failing over UDP, together with a revision that tells late
 * results from current ones. A race first reads the revision through the list form of
 * udpUnavailableTarget and hands it back when it marks or clears, so an outcome from before a
 * change of resolvers or a reset is dropped. The overloads without a revision act on the current
 * state at once.
 */
#include "engine/dnsrouter/udp_marks.h"

#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

bool dnsRouterUDPMarks::udpUnavailableTarget(const Endpoint& ep) {
  std::lock_guard l(mu_);
  return udpUnavailable_.contains(ep);
}

std::pair<std::optional<dnsRouterTarget>, uint64_t> dnsRouterUDPMarks::udpUnavailableTarget(
    const std::vector<dnsRouterTarget>& targets) {
  std::lock_guard l(mu_);
  for (const dnsRouterTarget& t : targets) {
    if (udpUnavailable_.contains(t.endpoint)) return {t, udpAvailabilityRevision_};
  }
  return {std::nullopt, udpAvailabilityRevision_};
}

void dnsRouterUDPMarks::markUDPUnavailable(const Endpoint& ep) {
  std::lock_guard l(mu_);
  // An unconfigured endpoint is ignored, so the set cannot fill with resolvers that no later
  // change of the lists would remove.
  if (parent_.configuredEndpointLocked(ep)) udpUnavailable_.insert(ep);
}

void dnsRouterUDPMarks::markUDPUnavailable(uint64_t revision, const dnsRouterTarget& target) {
  {
    std::lock_guard l(mu_);
    if (parent_.closedLocked() || revision != udpAvailabilityRevision_ ||
        !parent_.configuredEndpointLocked(target.endpoint)) {
      return;
    }
    // A repeated mark changes nothing, so only the first one is logged, and that after the lock is
    // released.
    if (!udpUnavailable_.insert(target.endpoint).second) return;
  }
  dnsDebugf("split dns udp unavailable side=%s action=mark", dnsRouterTargetSide(target));
}

void dnsRouterUDPMarks::clearUDPUnavailable(const Endpoint& ep) {
  std::lock_guard l(mu_);
  udpUnavailable_.erase(ep);
}

void dnsRouterUDPMarks::clearUDPUnavailable(const std::vector<dnsRouterTarget>& targets,
                                            uint64_t revision) {
  int removed = 0;
  {
    std::lock_guard l(mu_);
    // A race that read revision 4 clears nothing once a reset has moved it to 5.
    if (revision != udpAvailabilityRevision_) return;
    for (const dnsRouterTarget& t : targets) removed += int(udpUnavailable_.erase(t.endpoint));
  }
  if (removed > 0) {
    // Something was removed, so targets has a first element.
    dnsDebugf("split dns udp unavailable side=%s action=clear endpoints=%d",
              dnsRouterTargetSide(targets.front()), removed);
  }
}

void dnsRouterUDPMarks::endpointsChangedLocked() {
  udpAvailabilityRevision_++;
  std::erase_if(udpUnavailable_,
                [&](const Endpoint& e) { return !parent_.configuredEndpointLocked(e); });
}

void dnsRouterUDPMarks::resetLocked() {
  udpAvailabilityRevision_++;
  udpUnavailable_.clear();
}

}  // namespace velto::dnsrouter
