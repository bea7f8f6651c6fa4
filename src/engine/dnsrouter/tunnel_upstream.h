// The tunnel upstream: the node's DNS resolver endpoints in the slots the runtime gave them, and
// the one backend that carries queries to them (the older protocol's composer over direct
// sockets, or authenticated datagram sessions of the current protocol).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"

namespace velto::dnsrouter {

struct dnsRouterTunnelUpstream {
  std::vector<Endpoint> endpoints;  // one slot per endpoint given; an unusable one stays empty
  std::shared_ptr<EncryptedDNSComposer> composer;
  std::shared_ptr<TunnelUDPSelector> selector;
  std::shared_ptr<CandidateDialer> native;  // the datagram dialer
  uint64_t generation = 0;

  // Exactly one backend and at least one usable endpoint.
  bool valid() const {
    if ((composer != nullptr) == (native != nullptr)) return false;
    for (const Endpoint& e : endpoints) {
      if (e.ip) return true;
    }
    return false;
  }
  bool contains(const Endpoint& e) const {
    if (!e.ip) return false;
    for (const Endpoint& x : endpoints) {
      if (x == e) return true;
    }
    return false;
  }
};

}  // namespace velto::dnsrouter
