// The marks of resolvers whose UDP stayed silent while TCP answered: a query to a marked resolver
// races TCP beside UDP at once instead of waiting for UDP to time out first.
//
// Owns: the marked endpoints and the availability revision. The revision moves whenever the
// configured resolvers change or the transports are reset, so that a race which read an older
// revision neither marks nor clears anything.
// Lock: the router's mu, handed in, because the marks change in the same steps as the router's
// resolver lists and its transports; methods named ...Locked run with it held, the others take it.
// Calls back: the router (dnsRouterParent), under that lock, for whether it is closed and whether
// an endpoint is still configured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router_parent.h"
#include "engine/dnsrouter/tunnel_upstream.h"

namespace velto::dnsrouter {

class dnsRouterUDPMarks {
 public:
  dnsRouterUDPMarks(std::mutex& mu, const dnsRouterParent& parent) : mu_(mu), parent_(parent) {}

  bool udpUnavailableTarget(const Endpoint& ep);
  // The first marked target of targets, and the availability revision read with it.
  std::pair<std::optional<dnsRouterTarget>, uint64_t> udpUnavailableTarget(
      const std::vector<dnsRouterTarget>& targets);
  // Marks ep when it is configured.
  void markUDPUnavailable(const Endpoint& ep);
  // Nothing when the router is closed, the revision moved on, or the endpoint left the
  // configuration.
  void markUDPUnavailable(uint64_t revision, const dnsRouterTarget& target);
  void clearUDPUnavailable(const Endpoint& ep);
  void clearUDPUnavailable(const std::vector<dnsRouterTarget>& targets, uint64_t revision);

  // The resolver lists changed: a new revision, and the marks of endpoints no longer configured
  // dropped.
  void endpointsChangedLocked();
  // The transports were reset or closed: a new revision and no marks.
  void resetLocked();
  size_t countLocked() const { return udpUnavailable_.size(); }
  uint64_t revisionLocked() const { return udpAvailabilityRevision_; }

 private:
  std::mutex& mu_;
  const dnsRouterParent& parent_;
  std::unordered_set<Endpoint, EndpointHash> udpUnavailable_;  // (mu)
  uint64_t udpAvailabilityRevision_ = 0;                       // (mu)
};

}  // namespace velto::dnsrouter
