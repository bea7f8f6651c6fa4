// The DNS plan of a query, the routes its answers may take, and the scores and selection of dual
// resolution.
#include <string>

#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

using split::RouteAction;

Result<dnsRouterPlan> dnsRouterPlanForAvailableUpstream(std::span<const uint8_t> query,
                                                        bool tunnelAvailable,
                                                        const dnsRouterConfigSnapshot& snap) {
  dnsRouterPlan plan;
  // With no classifier, policy, local DNS or tunnel, the plan is direct without parsing the query:
  // Name stays empty, and a malformed query does not fail here. Past this point tunnelAvailable
  // has no influence on the plan.
  if (!snap.classifier && snap.policy.Policy.empty() && !snap.policy.LocalDNSAvailable &&
      !tunnelAvailable) {
    plan.Action = split::kDNSDirect;
    return plan;
  }
  RouteAction effective = RouteAction::Unknown;
  if (snap.classifier) {
    auto q = dnsmsg::dnsRouterQuestion(query);
    if (!q) return Fail(q.error());
    plan.Name = q->name;
    plan.QType = q->qtype;
    plan.QClass = q->qclass;
    plan.DNSSECOK = q->dnssec_ok;
    split::Decision d = snap.fakeIP.Exists() ? snap.classifier->ClassifyFakeIPDomain(plan.Name)
                                             : snap.classifier->ClassifyDomain(plan.Name);
    plan.Route = d.Action;
    plan.Source = d.Source;
    plan.Rule = d.Rule;
    plan.Explicit = d.Source != split::kSourceDefault;
    effective = d.Action;
    // A decision that comes only from the default does not commit the query to one side: effective
    // becomes Unknown, which leads to dual when local DNS may be used. plan.Route still holds the
    // default's action, with Explicit false. A default of Block is exempt and still blocks.
    if (d.Source == split::kSourceDefault && d.Action != RouteAction::Block) {
      effective = RouteAction::Unknown;
    }
  }
  const std::string& policy = snap.policy.Policy;
  const bool tunnelOnly = policy == "tunnel-only";
  const bool local = snap.policy.LocalDNSAvailable;
  switch (effective) {
    case RouteAction::Block:
      plan.Action = split::kDNSBlock;
      break;
    case RouteAction::Direct:
      // Under tunnel-only, or without local DNS, even a name with a Direct decision is resolved by
      // proxy, while plan.Route stays Direct.
      plan.Action = (!tunnelOnly && local) ? split::kDNSDirect : split::kDNSProxy;
      break;
    case RouteAction::Unknown:
      plan.Action = (!tunnelOnly && local) ? split::kDNSDual : split::kDNSProxy;
      break;
    default:
      plan.Action = split::kDNSProxy;
  }
  return plan;
}

// Ranks decisions by their source when several compete. The rank is at most 6, so adding it in
// dnsRouterDualScore cannot lift a score from the 1000 band into the 2000 band.
int dnsRouterSourcePriority(split::DecisionSource s) {
  if (s == split::kSourceLoopback || s == split::kSourceHardBlock || s == split::kSourceLinkLocal)
    return 6;
  if (s == split::kSourceCustom) return 5;
  if (s == split::kSourceDNSHint) return 4;
  if (s == split::kSourceSoftBlock) return 3;
  if (s == split::kSourceBuiltin) return 2;
  if (s == split::kSourceDefault) return 1;
  return 0;
}

bool dnsRouterRouteAddrSupported(RouteAction route, const netaddr::IPText& addr,
                                 const dnsRouterConfigSnapshot& snap) {
  const AddrSupporter* s = nullptr;
  if (route == RouteAction::Proxy) s = snap.proxySupport;
  if (route == RouteAction::Direct) s = snap.directSupport;
  // No supporter means no restriction. This covers Block and Unknown as well, since neither is
  // given a supporter above.
  return s == nullptr || s->SupportsAddr(addr);
}

RouteAction dnsRouterAnswerRoute(const netaddr::IPText& addr, const dnsRouterPlan& plan,
                                 const dnsRouterConfigSnapshot& snap) {
  // An explicit Proxy or Direct decision on the name outranks whatever the address itself would be
  // classified as.
  if (plan.Explicit && (plan.Route == RouteAction::Proxy || plan.Route == RouteAction::Direct)) {
    return plan.Route;
  }
  if (!snap.classifier) return RouteAction::Unknown;
  return snap.classifier->ClassifyIP(addr).Action;
}

bool dnsRouterUnsupportedRouteAnswer(const netaddr::IPText& addr, const dnsRouterPlan& plan,
                                     const dnsRouterConfigSnapshot& snap) {
  return !dnsRouterRouteAddrSupported(dnsRouterAnswerRoute(addr, plan, snap), addr, snap);
}

split::Decision dnsRouterRulesOnlyDecision(const netaddr::IPText& addr,
                                           const dnsRouterConfigSnapshot& snap) {
  if (snap.classifier) return snap.classifier->ClassifyIPRulesOnly(addr);
  static const split::Classifier kNoRules;
  return kNoRules.ClassifyIP(addr);
}

bool dnsRouterAnswerAddrRouteAligned(RouteAction route, const netaddr::IPText& addr,
                                     const dnsRouterConfigSnapshot& snap) {
  return dnsRouterRouteAddrSupported(route, addr, snap) &&
         dnsRouterRulesOnlyDecision(addr, snap).Action == route;
}

std::optional<split::Decision> dnsRouterSupportedAnswerDecision(
    std::span<const uint8_t> reply, const dnsRouterConfigSnapshot& snap) {
  auto owned = dnsRouterOwnedAnswerRecords(reply);
  if (!owned || owned->addrs.empty()) return std::nullopt;
  split::Classifier empty;
  const split::Classifier& c = snap.classifier ? *snap.classifier : empty;
  std::optional<split::Decision> best;
  for (const dnsRouterOwnedAddr& a : owned->addrs) {
    split::Decision d = c.ClassifyIP(a.addr);
    if (!dnsRouterRouteAddrSupported(d.Action, a.addr, snap)) continue;
    // The comparison is strict, so the earlier record wins a tie. Unsupported addresses were
    // skipped above and cannot win even with a higher rank.
    if (!best || dnsRouterSourcePriority(d.Source) > dnsRouterSourcePriority(best->Source)) {
      best = std::move(d);
    }
  }
  return best;
}

// Puts a result in a band by whether its side matches the decision and whether that decision is
// explicit, then adds the rank. A default decision for its own side scores 2000 + 1 = 2001, a
// custom one for the other side 1000 + 5 = 1005, and a default one for the other side 1. A reply
// with no supported address scores 0, which still beats a blocked one at -1.
int64_t dnsRouterDualScore(const dnsRouterDualResult& r, const dnsRouterConfigSnapshot& snap) {
  std::optional<split::Decision> d = dnsRouterSupportedAnswerDecision(r.packet, snap);
  if (!d) return 0;
  if (d->Action == RouteAction::Block) return -1;
  const bool explicitly =
      !d->Source.empty() && d->Source != "unknown" && d->Source != split::kSourceDefault;
  const int64_t p = dnsRouterSourcePriority(d->Source);
  const bool same = r.side == d->Action;
  if (explicitly && same) return kDNSRouterDualExplicitScore + p;
  if (same) return 2000 + p;
  if (explicitly) return 1000 + p;
  return p;
}

std::optional<size_t> dnsRouterSelectDualResult(const std::vector<dnsRouterDualResult>& results,
                                                const dnsRouterConfigSnapshot& snap) {
  std::optional<size_t> best;
  int64_t bestScore = 0;
  for (size_t i = 0; i < results.size(); i++) {
    int64_t s = dnsRouterDualScore(results[i], snap);
    // The first result is taken whatever its score, and only a strictly higher one replaces it, so
    // ties go to the earlier. Scores of -1 and 0 select the second result; a lone -1 or an empty
    // list selects none.
    if (!best || s > bestScore) {
      best = i;
      bestScore = s;
    }
  }
  if (!best || bestScore < 0) return std::nullopt;
  return best;
}

}  // namespace velto::dnsrouter
