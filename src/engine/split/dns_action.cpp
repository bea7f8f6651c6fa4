#include "engine/split/dns_action.h"

namespace velto::split {

DNSAction DeriveDNSAction(RouteAction action, const DNSPolicyConfig& cfg) {
  // An unknown word counts as "dual-explicit", which allows local resolution like "dual-auto".
  const bool local = cfg.LocalDNSAvailable && cfg.Policy != "tunnel-only";
  switch (action) {
    case RouteAction::Proxy:
      return kDNSProxy;
    case RouteAction::Block:
      return kDNSBlock;
    case RouteAction::Direct:
      return local ? kDNSDirect : kDNSProxy;
    default:
      return local ? kDNSDual : kDNSProxy;
  }
}

}  // namespace velto::split
