// How a DNS query is resolved, from its route decision and the split DNS policy.
#pragma once

#include <string>
#include <string_view>

#include "engine/split/route_action.h"

namespace velto::split {

using DNSAction = std::string_view;
inline constexpr DNSAction kDNSBlock = "dns-block";    // answered with a blocked reply
inline constexpr DNSAction kDNSProxy = "dns-proxy";    // resolved through the tunnel only
inline constexpr DNSAction kDNSDirect = "dns-direct";  // resolved by the local resolvers
inline constexpr DNSAction kDNSDual = "dns-dual";      // resolved both ways, then chosen

// "tunnel-only", "dual-explicit" or "dual-auto", from the split DNS settings.
using DNSPolicy = std::string;

struct DNSPolicyConfig {
  DNSPolicy Policy;
  bool LocalDNSAvailable = false;  // local resolvers are configured or found
};

// Proxy: tunnel; block: blocked; direct: local, and Unknown (a decision no rule made): both ways,
// each only when local resolvers exist and the policy is not "tunnel-only" (else tunnel). A
// policy word other than the three counts as "dual-explicit".
DNSAction DeriveDNSAction(RouteAction action, const DNSPolicyConfig& cfg);

}  // namespace velto::split
