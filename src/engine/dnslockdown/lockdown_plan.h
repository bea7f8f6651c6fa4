// What a DNS lock-down locks: the tunnel link whose DNS goes to the tunnel's servers, the physical
// primary link now and before its latest change, the primary's families, the tunnel's servers,
// search and routing domains, and how IPv6 DNS is treated. Built from a network plan; a plain
// value whose copies are deep.
//
//   DNSLockdownPlan p = dnsLockdownPlanFromNetworkPlanWithPrevious(v4, v6, {}, {}, plan);
//   if (!p.Complete()) ...  // no lock-down wanted: change nothing
//
// JSON: the plan and the plan link carry no key names of their own, so their keys are the field
// names ("TunnelLink", ...; "Name", "Layer"), every field written, families as 4 and 6, an empty
// list as []; null or [] read back as empty.
//
// Pure functions, no state.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "engine/interfaces/netmon.h"
#include "engine/netconfig/plan.h"

namespace velto::dnslockdown {

using netmon::AddressFamily;

// One network link: its interface name and the mechanism holding its DNS settings (empty in
// plans built here).
struct DNSLockdownPlanLink {
  std::string Name;
  std::string Layer;

  friend bool operator==(const DNSLockdownPlanLink&, const DNSLockdownPlanLink&) = default;
  using R = DNSLockdownPlanLink;
  static constexpr auto kFields = std::tuple{json::Field{"Name", &R::Name, json::Always},
                                             json::Field{"Layer", &R::Layer, json::Always}};
};

inline constexpr std::string_view kIPv6ModeTunnel = "tunnel";
inline constexpr std::string_view kIPv6ModeBlockNoTunnel = "block_no_tunnel";

struct DNSLockdownPlan {
  DNSLockdownPlanLink TunnelLink;
  DNSLockdownPlanLink PrimaryLink;
  DNSLockdownPlanLink PreviousPrimaryLink;
  std::vector<AddressFamily> PrimaryFamilies;  // at most 4 then 6
  std::vector<std::string> Servers;            // canonical address texts
  std::vector<std::string> SearchDomains;
  std::vector<std::string> RoutingDomains;
  std::string IPv6Mode;  // "tunnel" or "block_no_tunnel" ("passthrough" is the backend's own)

  // A tunnel link, a primary link and servers: a lock-down is wanted.
  bool Complete() const;
  friend bool operator==(const DNSLockdownPlan&, const DNSLockdownPlan&) = default;
};

// Two plan links are the same link when their names are equal and, where both layers are set,
// their layers are equal.
bool sameDNSLockdownLink(const DNSLockdownPlanLink& a, const DNSLockdownPlanLink& b);

// The plan of a network plan with the current and previous primary routes (each possibly none).
DNSLockdownPlan dnsLockdownPlanFromNetworkPlanWithPrevious(
    const std::optional<netmon::DefaultRoute>& ipv4,
    const std::optional<netmon::DefaultRoute>& ipv6,
    const std::optional<netmon::DefaultRoute>& previous_ipv4,
    const std::optional<netmon::DefaultRoute>& previous_ipv6, const netconfig::Plan& plan);

// The plan's servers of the primary's families, trimmed and in canonical text, in order
// (unparsable ones dropped); with no families the servers as they stand.
std::vector<std::string> dnsLockdownPlanPrimaryServers(const DNSLockdownPlan& plan);

// A deep copy (a plain copy already is one; named for the callers that say so).
DNSLockdownPlan cloneDNSLockdownPlan(const DNSLockdownPlan& plan);

}  // namespace velto::dnslockdown

template <>
struct velto::json::JsonCodec<velto::dnslockdown::DNSLockdownPlan> {
  static void Encode(json::Encoder& e, const velto::dnslockdown::DNSLockdownPlan& p);
  static Status Decode(json::Decoder& d, velto::dnslockdown::DNSLockdownPlan& out);
  static bool IsEmpty(const velto::dnslockdown::DNSLockdownPlan&) { return false; }
  static bool IsZero(const velto::dnslockdown::DNSLockdownPlan& p) {
    return p == velto::dnslockdown::DNSLockdownPlan{};
  }
};
