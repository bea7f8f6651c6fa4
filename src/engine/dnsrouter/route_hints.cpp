// Route hints: the route of an explicitly ruled name carried over to its answer addresses and
// CNAME targets, so that the connections that follow the answer take the name's route.
#include <algorithm>
#include <string>

#include "engine/dnsrouter/resolution.h"
#include "netaddr/prefix.h"

namespace velto::dnsrouter {

using split::RouteAction;

namespace {

// Whole seconds as hours, minutes and seconds: "30s", "10m0s", "1h0m0s".
std::string hintTTLText(int64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m" + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h" + std::to_string(s / 60 % 60) + "m" +
         std::to_string(s % 60) + "s";
}

int64_t hintLifetime(uint32_t ttl) {
  return std::min<int64_t>(
      ttl, std::chrono::duration_cast<std::chrono::seconds>(kDNSRouterMaxHintLifetime).count());
}

}  // namespace

void PacketDNSRouter::applyRouteHints(std::span<const uint8_t> reply, const dnsRouterPlan& plan,
                                      const dnsRouterConfigSnapshot& snap) {
  dnsRouterReplyAnswers r(reply);
  applyRouteHints(r, plan, snap);
}

void PacketDNSRouter::applyRouteHints(dnsRouterReplyAnswers& reply, const dnsRouterPlan& plan,
                                      const dnsRouterConfigSnapshot& snap) {
  if (!plan.Explicit || plan.Name.empty()) return;
  if (plan.Route != RouteAction::Proxy && plan.Route != RouteAction::Direct) return;
  if (!snap.classifier || !snap.classifier->Hints) return;
  split::RouteHintStore& store = *snap.classifier->Hints;
  const dnsRouterOwnedAnswers* owned = reply.owned();
  if (owned == nullptr) return;
  const Time now = store.Now();
  for (const dnsRouterOwnedAddr& a : owned->addrs) {
    if (dnsRouterUnsupportedRouteAnswer(a.addr, plan, snap)) continue;
    split::Decision d = snap.classifier->ClassifyIP(a.addr);
    if (d.Action == RouteAction::Block) continue;
    if (d.Source == split::kSourceCustom || d.Source == split::kSourceHardBlock ||
        d.Source == split::kSourceLinkLocal || d.Source == split::kSourceLoopback) {
      continue;
    }
    if (d.Action == plan.Route && d.Source != split::kSourceDNSHint) continue;
    if (a.ttl == 0) continue;
    const int64_t life = hintLifetime(a.ttl);
    if (!store.Set(a.addr, plan.Route, plan.Name, now.Add(std::chrono::seconds(life)))) continue;
    if (!snap.onRouteHint) continue;
    dnsDebugf("split dns route hint qname=%s addr=%s route=%s ttl=%s", plan.Name,
              netaddr::FormatIP(a.addr), split::String(plan.Route), hintTTLText(life));
    snap.onRouteHint(a.addr);
  }
  for (const dnsmsg::dnsRouterCNAMERecord& c : owned->cnames) {
    if (c.ttl == 0) continue;
    const int64_t life = hintLifetime(c.ttl);
    if (store.SetDomain(c.domain, plan.Route, plan.Name, now.Add(std::chrono::seconds(life)))) {
      dnsDebugf("split dns cname route hint qname=%s cname=%s route=%s ttl=%s", plan.Name, c.domain,
                split::String(plan.Route), hintTTLText(life));
    }
  }
}

}  // namespace velto::dnsrouter
