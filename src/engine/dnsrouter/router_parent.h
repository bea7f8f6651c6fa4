// What the router's parts (the transport pool, the UDP marks, the TCP side) ask of the router
// that holds them.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/dnsrouter/endpoint.h"

namespace velto::dnsrouter {

class dnsRouterParent {
 public:
  virtual ~dnsRouterParent() = default;
  // Whether the router has closed; under the router's mu.
  virtual bool closedLocked() const = 0;
  // Whether e is one of the configured resolvers, local or tunnel; under the router's mu.
  virtual bool configuredEndpointLocked(const Endpoint& e) const = 0;
  // Whether a native transport made for the tunnel generation towards e may still be handed out
  // (the generation is current and e one of its resolvers); under the router's mu.
  virtual bool nativeTargetCurrentLocked(uint64_t generation, const Endpoint& e) const = 0;
  // A hold of the router, and so of its parts, for a task that outlives its call; any lock.
  virtual std::shared_ptr<void> retain() = 0;
};

}  // namespace velto::dnsrouter
