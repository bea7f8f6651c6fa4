// The tunnel upstream: the node's DNS resolver endpoints in the slots the runtime gave them, and
// the one backend that carries queries to them (the older protocol's composer over direct
// sockets, or authenticated datagram sessions of the current protocol). Its plan says which
// endpoint a query tries first and which ones the retry, in agreement with the tunnel client's
// own choice of UDP candidate; a failover record lets a retry that succeeded elsewhere move that
// choice when the primary was plainly dead.
#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/dnsrouter/direct_generation.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/udp_transport.h"

namespace velto::dnsrouter {

// One place a query can be sent to over UDP.
struct dnsRouterTarget {
  Endpoint endpoint;
  std::shared_ptr<EncryptedDNSComposer> codec;  // the older protocol's sealing, else none
  std::shared_ptr<dnsDirectGeneration> direct;  // a local resolver's query generation
  std::shared_ptr<CandidateDialer> native;      // a native transport's datagram dialer
  int candidate = 0;                            // index in the tunnel upstream's endpoints
  uint64_t generation = 0;                      // tunnel upstream generation planned in

  bool isProxy() const { return codec != nullptr || native != nullptr; }
};

// Receive counts by transport and endpoint. An exchange uses one pair or a few: they are kept in
// a list searched in order, the first of them without an allocation.
class dnsRouterBaselineCounts {
 public:
  using value_type = std::pair<dnsRouterTransportEndpoint, uint64_t>;
  using Items = boost::container::small_vector<value_type, 1>;
  using const_iterator = Items::const_iterator;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  const_iterator find(const dnsRouterTransportEndpoint& k) const {
    return std::find_if(items_.begin(), items_.end(),
                        [&](const value_type& v) { return v.first == k; });
  }
  bool contains(const dnsRouterTransportEndpoint& k) const { return find(k) != end(); }
  uint64_t& operator[](const dnsRouterTransportEndpoint& k) {
    for (value_type& v : items_) {
      if (v.first == k) return v.second;
    }
    return items_.emplace_back(k, 0).second;
  }

 private:
  Items items_;
};

// The receive counts of the transport-and-endpoint pairs an exchange used, taken when it first
// used each; the transports are held so that the counts can be read again later.
struct dnsRouterBaselines {
  dnsRouterBaselineCounts counts;
  boost::container::small_vector<std::shared_ptr<dnsUDPTransport>, 1> held;

  void note(const std::shared_ptr<dnsUDPTransport>& t, const Endpoint& ep);
  void merge(const dnsRouterBaselines& other);
};

struct dnsRouterTunnelFailover {
  std::shared_ptr<TunnelUDPSelector> selector;
  uint64_t revision = 0;
  Endpoint primary;
  std::unordered_map<Endpoint, int, EndpointHash> alternatives;  // endpoint -> candidate index
  bool primaryFailed = false;

  // After the first attempt: whether the evidence says the primary is dead (its own deadline ran
  // out with the full budget, or the network refused or could not reach it before any write).
  void observeFirstAttempt(const Context& attempt, bool fullBudget, bool retryable,
                           std::string_view raceReason, const std::vector<Endpoint>& written,
                           const Error& socketErr);
  // After a successful retry answered by ep: moves the tunnel client's choice there when the
  // primary failed and has received nothing since the exchange began.
  void confirm(const Endpoint& ep, const dnsRouterBaselines& baselines);
};

struct dnsRouterUDPPlan {
  std::vector<dnsRouterTarget> first;
  std::vector<dnsRouterTarget> retry;
  std::optional<dnsRouterTunnelFailover> failover;
  // The direct query generation the exchange's caller holds for as long as the exchange runs:
  // its sends to targets of that generation need no hold of their own.
  const dnsDirectGeneration* held = nullptr;
  // That hold, when the exchange is to name the contexts it runs on to it (a retirement cancels
  // them); none when the caller's context already ends with the generation.
  dnsDirectGeneration::Hold* hold = nullptr;
};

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
  // The primary index: the selector's when usable, else the first supported endpoint, else the
  // first non-empty one; with the selector's index and revision (0, 0 without one). Only for a
  // valid upstream.
  struct Primary {
    int index = 0;
    int selected = 0;
    uint64_t revision = 0;
  };
  Primary primary(const AddrSupporter* supporter) const;
  // The plan of a valid upstream: first = [primary], retry = the primary and then the other
  // usable endpoints after it in candidate order, wrapping.
  dnsRouterUDPPlan plan(const AddrSupporter* supporter) const;
};

// The short kind word of a socket error, for logs and the failover's evidence: "closed",
// "timeout", "refused", "unreachable", "reset", "denied" or "socket" (first match wins).
std::string dnsRouterSocketErrorKind(const Error& err);

// The targets of the local resolvers whose family the supporter can reach, in order.
std::vector<dnsRouterTarget> dnsRouterLocalTargets(const std::vector<Endpoint>& endpoints,
                                                   const AddrSupporter* supporter,
                                                   std::shared_ptr<dnsDirectGeneration> direct);

}  // namespace velto::dnsrouter
