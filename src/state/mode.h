// The connection mode and its split profiles, with the rules that turn a stored mode into what
// the runtimes use (effective profiles, local-network handling) and what the user reads
// (command texts and one-line summaries). Everything works on the values it is given.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "state/words.h"

namespace velto::state {

// Split settings of the veltovpn transport. Copies are deep (the region lists are values).
struct SplitProfileState {
  SplitRoute DefaultRoute;
  std::vector<std::string> DirectRegions;
  std::vector<std::string> ProxyRegions;  // the tunnel regions
  bool GFWList = false;
  SplitRoute LANRouting;
  bool CustomRules = false;

  // All fields empty, as stored (not normalised); a zero profile is not written.
  bool IsZero() const;
  // Routes canonical ("proxy", "direct" or empty), region lists canonical.
  SplitProfileState Normalized() const;
  // "mode veltovpn split default tunnel ..." or empty when there is no default route.
  std::string FullCommand() const;
  // The short command of the preset this profile equals, or empty.
  std::string ShortCommand() const;
  // FullCommand without its leading "mode veltovpn split ".
  std::string RuleSummary() const;

  static constexpr auto kFields =
      std::tuple{json::Field{"default_route", &SplitProfileState::DefaultRoute, json::OmitEmpty},
                 json::Field{"direct_regions", &SplitProfileState::DirectRegions, json::OmitEmpty},
                 json::Field{"proxy_regions", &SplitProfileState::ProxyRegions, json::OmitEmpty},
                 json::Field{"gfwlist", &SplitProfileState::GFWList, json::OmitEmpty},
                 json::Field{"lan_routing", &SplitProfileState::LANRouting, json::OmitEmpty},
                 json::Field{"custom_rules", &SplitProfileState::CustomRules, json::OmitEmpty}};
};

// Split settings of the local proxy and its PAC file: the veltovpn ones without custom rules.
struct ProxySplitProfileState {
  SplitRoute DefaultRoute;
  std::vector<std::string> DirectRegions;
  std::vector<std::string> ProxyRegions;
  bool GFWList = false;
  SplitRoute LANRouting;

  bool IsZero() const;
  ProxySplitProfileState Normalized() const;
  // "mode proxy split default proxy ..." or empty.
  std::string FullCommand() const;
  std::string ShortCommand() const;
  // FullCommand without its leading "mode proxy split ".
  std::string RuleSummary() const;

  static constexpr auto kFields = std::tuple{
      json::Field{"default_route", &ProxySplitProfileState::DefaultRoute, json::OmitEmpty},
      json::Field{"direct_regions", &ProxySplitProfileState::DirectRegions, json::OmitEmpty},
      json::Field{"proxy_regions", &ProxySplitProfileState::ProxyRegions, json::OmitEmpty},
      json::Field{"gfwlist", &ProxySplitProfileState::GFWList, json::OmitEmpty},
      json::Field{"lan_routing", &ProxySplitProfileState::LANRouting, json::OmitEmpty}};
};

struct ModeState {
  ModeTransport Transport;
  ModePolicy Policy;
  std::string Region;  // used by "proxy-region" and "bypass-region"
  SplitProfileState SplitProfile;
  ModePolicy LastVeltoVPNPolicy;
  SplitProfileState LastVeltoVPNSplitProfile;
  ProxySplitProfileState ProxySplitProfile;
  ModePolicy LastProxyPolicy;
  ProxySplitProfileState LastProxySplitProfile;
  Toggle SystemProxy;  // "on", "off" or "lock"
  Toggle LocalProxy;
  LocalNetworkMode LocalNetwork;
  bool ProxyLAN = false;  // the earlier form of LocalNetwork "protected"
  int64_t PACPort = 0;
  std::string PACVersion;

  // The local-network mode in effect, inferred from older fields when none is stored.
  LocalNetworkMode EffectiveLocalNetwork() const;
  // Sets the local-network mode and drops the LAN routing of the stored profiles, so that the
  // mode alone decides; false (and no change) for an unknown word.
  bool SetLocalNetwork(std::string_view text);
  SplitProfileState EffectiveVeltoVPNSplitProfile() const;
  ProxySplitProfileState EffectiveProxySplitProfile() const;
  // A short line such as "veltovpn gfwlist".
  std::string RuntimeSummary() const;
  // The full command of a stored split profile without "mode ", else RuntimeSummary.
  std::string RuntimeFullSummary() const;

  static constexpr auto kFields = std::tuple{
      json::Field{"transport", &ModeState::Transport, json::OmitEmpty},
      json::Field{"policy", &ModeState::Policy, json::OmitEmpty},
      json::Field{"region", &ModeState::Region, json::OmitEmpty},
      json::Field{"split_profile", &ModeState::SplitProfile, json::OmitZero},
      json::Field{"last_veltovpn_policy", &ModeState::LastVeltoVPNPolicy, json::OmitEmpty},
      json::Field{"last_veltovpn_split_profile", &ModeState::LastVeltoVPNSplitProfile,
                  json::OmitZero},
      json::Field{"proxy_split_profile", &ModeState::ProxySplitProfile, json::OmitZero},
      json::Field{"last_proxy_policy", &ModeState::LastProxyPolicy, json::OmitEmpty},
      json::Field{"last_proxy_split_profile", &ModeState::LastProxySplitProfile, json::OmitZero},
      json::Field{"system_proxy", &ModeState::SystemProxy, json::OmitEmpty},
      json::Field{"local_proxy", &ModeState::LocalProxy, json::OmitEmpty},
      json::Field{"local_network", &ModeState::LocalNetwork, json::OmitEmpty},
      json::Field{"proxy_lan", &ModeState::ProxyLAN, json::OmitEmpty},
      json::Field{"pac_port", &ModeState::PACPort, json::OmitEmpty},
      json::Field{"pac_version", &ModeState::PACVersion, json::OmitEmpty}};
};

// The presets that a policy implies; `region` is normalised as one region list entry.
SplitProfileState SplitProfileForPolicy(const ModePolicy& policy, std::string_view region);
ProxySplitProfileState ProxySplitProfileForPolicy(const ModePolicy& policy,
                                                  std::string_view region);
// Used when the policy is "split" and nothing is stored.
SplitProfileState DefaultVeltoVPNSplitProfile();
ProxySplitProfileState DefaultProxySplitProfile();

LocalNetworkMode LocalNetworkModeFromProxyLAN(bool proxy_lan);
// "split" for a non-zero profile; else "global" for an empty or global policy, "split" otherwise.
ModePolicy LastProxyPolicyForInput(const ModePolicy& policy, const ProxySplitProfileState& profile);
// "tunnel-region" for veltovpn with "proxy-region", else the policy's CommandToken.
std::string modePolicyCommandTokenForTransport(const ModeTransport& transport,
                                               const ModePolicy& policy);

// Canonical route: trimmed, lower-cased "proxy" or "direct", anything else empty.
SplitRoute normalizeSplitRoute(const SplitRoute& route);
// Two-letter codes a-z, split at commas, lower-cased, each once in first order.
std::vector<std::string> normalizeSplitRegions(const std::vector<std::string>& entries);
// "proxy" for "protected", "direct" for anything else.
SplitRoute splitRouteForLocalNetwork(const LocalNetworkMode& mode);
// "tunnel" for "proxy", else the route.
std::string veltoVPNSplitRouteToken(const SplitRoute& route);

}  // namespace velto::state
