/*
 * Condenses a network plan and the default routes into one plain value for a DNS lock-down, and
 * carries that value to and from JSON. The builder fixes the primary link, its families and the
 * IPv6 mode; the server filter later reads those families to pick servers. Encoding writes the
 * fields by hand, while decoding goes through a separate wire struct, so both key lists have to
 * agree.
 */
#include "engine/dnslockdown/lockdown_plan.h"

#include "base/unicode.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"

namespace velto::dnslockdown {

// Tests presence only: server texts are not parsed, so a complete plan can still yield no servers
// from dnsLockdownPlanPrimaryServers.
bool DNSLockdownPlan::Complete() const {
  return !TunnelLink.Name.empty() && !PrimaryLink.Name.empty() && !Servers.empty();
}

// An empty layer matches any layer, so the relation is not transitive: eth0 with no layer matches
// eth0 under either of two layers that do not match each other. It cannot serve as a key equality.
bool sameDNSLockdownLink(const DNSLockdownPlanLink& a, const DNSLockdownPlanLink& b) {
  if (a.Name != b.Name) return false;
  return a.Layer.empty() || b.Layer.empty() || a.Layer == b.Layer;
}

DNSLockdownPlan dnsLockdownPlanFromNetworkPlanWithPrevious(
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6,
    const std::optional<netmon::DefaultRoute>& previous_ipv4,
    const std::optional<netmon::DefaultRoute>& previous_ipv6, const netconfig::Plan& plan) {
  DNSLockdownPlan out;
  for (const netaddr::IPText& s : plan.DNS.Servers) out.Servers.push_back(netaddr::FormatIP(s));
  // IPv4 wins when both routes exist: IPv4 on eth0 and IPv6 on wlan0 give eth0. With neither, the
  // name is empty and Complete is false.
  auto name = [](const std::optional<netmon::DefaultRoute>& a,
                 const std::optional<netmon::DefaultRoute>& b) {
    return a ? a->IfName : b ? b->IfName : std::string();
  };
  out.PrimaryLink.Name = name(ipv4, ipv6);
  out.PreviousPrimaryLink.Name = name(previous_ipv4, previous_ipv6);
  if (ipv4) out.PrimaryFamilies.push_back(4);
  if (ipv6) out.PrimaryFamilies.push_back(6);
  out.SearchDomains = plan.DNS.SearchDomains;
  out.RoutingDomains = plan.DNS.MatchDomains;
  out.TunnelLink.Name = plan.Interface.Name;
  bool v6 = false;
  for (const netaddr::Prefix& a : plan.Interface.Addresses) v6 = v6 || a.addr.v6;
  if (!v6) {
    for (const netconfig::Route& r : plan.Routes) v6 = v6 || r.Destination.addr.v6;
  }
  out.IPv6Mode = std::string(v6 ? kIPv6ModeTunnel : kIPv6ModeBlockNoTunnel);
  return out;
}

std::vector<std::string> dnsLockdownPlanPrimaryServers(const DNSLockdownPlan& plan) {
  if (plan.PrimaryFamilies.empty()) return plan.Servers;
  bool want4 = false, want6 = false;
  for (AddressFamily f : plan.PrimaryFamilies) {
    want4 = want4 || f == 4;
    want6 = want6 || f == 6;
  }
  std::vector<std::string> out;
  for (const std::string& s : plan.Servers) {
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(unicode::TrimSpace(s), true);
    if (!ip) continue;
    if (ip->v6 ? want6 : want4) out.push_back(netaddr::FormatIP(*ip));
  }
  return out;
}

DNSLockdownPlan cloneDNSLockdownPlan(const DNSLockdownPlan& plan) { return plan; }

namespace {

// The plan as read: lists null or [].
struct planWire {
  DNSLockdownPlanLink TunnelLink, PrimaryLink, PreviousPrimaryLink;
  std::vector<AddressFamily> PrimaryFamilies;
  std::vector<std::string> Servers, SearchDomains, RoutingDomains;
  std::string IPv6Mode;
  using R = planWire;
  // These keys must match the ones Encode writes, or a written plan does not read back.
  static constexpr auto kFields =
      std::tuple{json::Field{"TunnelLink", &R::TunnelLink},
                 json::Field{"PrimaryLink", &R::PrimaryLink},
                 json::Field{"PreviousPrimaryLink", &R::PreviousPrimaryLink},
                 json::Field{"PrimaryFamilies", &R::PrimaryFamilies},
                 json::Field{"Servers", &R::Servers},
                 json::Field{"SearchDomains", &R::SearchDomains},
                 json::Field{"RoutingDomains", &R::RoutingDomains},
                 json::Field{"IPv6Mode", &R::IPv6Mode}};
};

template <typename T>
void writeList(json::Encoder& e, std::string_view key, const std::vector<T>& list) {
  e.Key(key);
  e.BeginArray();
  for (const T& v : list) e.Value(v);
  e.EndArray();
}

}  // namespace

}  // namespace velto::dnslockdown

void velto::json::JsonCodec<velto::dnslockdown::DNSLockdownPlan>::Encode(
    json::Encoder& e, const velto::dnslockdown::DNSLockdownPlan& p) {
  using velto::dnslockdown::writeList;
  e.BeginObject();
  e.Key("TunnelLink");
  e.Value(p.TunnelLink);
  e.Key("PrimaryLink");
  e.Value(p.PrimaryLink);
  e.Key("PreviousPrimaryLink");
  e.Value(p.PreviousPrimaryLink);
  writeList(e, "PrimaryFamilies", p.PrimaryFamilies);
  writeList(e, "Servers", p.Servers);
  writeList(e, "SearchDomains", p.SearchDomains);
  writeList(e, "RoutingDomains", p.RoutingDomains);
  e.Key("IPv6Mode");
  e.String(p.IPv6Mode);
  e.EndObject();
}

velto::Status velto::json::JsonCodec<velto::dnslockdown::DNSLockdownPlan>::Decode(
    json::Decoder& d, velto::dnslockdown::DNSLockdownPlan& out) {
  velto::dnslockdown::planWire w;
  if (velto::Status s = d.Into(w); !s) return s;
  // Filled by position, in DNSLockdownPlan's member order; the three string lists share a type, so
  // a swap would compile unnoticed. A failed read returns earlier and leaves out as it was.
  out = {w.TunnelLink,
         w.PrimaryLink,
         w.PreviousPrimaryLink,
         std::move(w.PrimaryFamilies),
         std::move(w.Servers),
         std::move(w.SearchDomains),
         std::move(w.RoutingDomains),
         std::move(w.IPv6Mode)};
  return {};
}
