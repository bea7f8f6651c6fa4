// Retention of native transports: while a query exchange uses native transports they stay open;
// when the last holder of its scope lets go, only the transport of the endpoint the tunnel client
// prefers for UDP stays pooled (besides those pinned by running scopes or still being created for
// waiting queries), and the others drain.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "engine/dnsrouter/tunnel_upstream.h"
#include "engine/dnsrouter/udp_transport.h"

namespace velto::dnsrouter {

class PacketDNSRouter;

struct dnsNativeUse {
  std::weak_ptr<PacketDNSRouter> router;
  std::mutex mu;  // after the router's lock
  int refs = 1;
  std::vector<std::shared_ptr<dnsUDPTransport>> transports;

  void release();
};

inline const ContextKey dnsNativeUseKey{"dns native use"};

// A further holder of the context's scope (a race leg that outlives the exchange); a release that
// does nothing when the context carries no scope. Each release function runs its work once.
std::function<void()> holdDNSNativeUse(const Context& ctx);
// Called under the router's lock: counts a native transport once per scope.
void pinDNSNativeTransport(const Context& ctx, const std::shared_ptr<dnsUDPTransport>& t);
// The endpoint the next exchange tries first, with the selector's revision; empty for an invalid
// upstream.
std::pair<Endpoint, uint64_t> dnsNativePreferred(const AddrSupporter* supporter,
                                                 const dnsRouterTunnelUpstream& upstream);

}  // namespace velto::dnsrouter
