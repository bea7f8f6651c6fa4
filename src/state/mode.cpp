/*
 * Turns a stored mode into the split profile that takes effect and into the command text that
 * describes it. A profile with all fields empty, called zero, means that nothing is stored; the
 * effective-profile methods then fall back to a policy preset, the last profile or a default. Both
 * profile types share their field handling through templates and differ in CustomRules. LAN
 * routing is settled separately: EffectiveLocalNetwork derives one mode, and the effective
 * profiles take their LAN route from it. SetLocalNetwork changes the state, while the other
 * ModeState methods only read it.
 */
#include "state/mode.h"

#include "base/join.h"
#include "base/split_words.h"
#include "base/unicode.h"

namespace velto::state {
namespace {

constexpr std::string_view kModePrefix = "mode ";

// Text without the prefix comes back unchanged, so an empty command stays empty in the summaries.
std::string WithoutPrefix(const std::string& text, std::string_view prefix) {
  if (text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

// The fields both kinds of profile share, compared and normalised alike.
template <typename P>
bool CommonFieldsZero(const P& p) {
  return p.DefaultRoute.empty() && p.DirectRegions.empty() && p.ProxyRegions.empty() &&
         !p.GFWList && p.LANRouting.empty();
}

template <typename P>
P NormalizedCommon(const P& p) {
  // Starting from a copy carries over the fields not rewritten below: GFWList and, for veltovpn,
  // CustomRules.
  P out = p;
  out.DefaultRoute = normalizeSplitRoute(p.DefaultRoute);
  out.LANRouting = normalizeSplitRoute(p.LANRouting);
  out.DirectRegions = normalizeSplitRegions(p.DirectRegions);
  out.ProxyRegions = normalizeSplitRegions(p.ProxyRegions);
  return out;
}

template <typename P>
splitwords::ProfileWords Words(const P& p) {
  // LAN routing is not passed on, so the command texts do not depend on it. CustomRules is added
  // by the veltovpn callers, since the proxy profile has no such field.
  return {.defaultRoute = p.DefaultRoute.str(),
          .directRegions = p.DirectRegions,
          .proxyRegions = p.ProxyRegions,
          .gfwlist = p.GFWList};
}

template <typename P>
P WithoutLANRouting(const P& p) {
  // The result is normalised as well, so a profile that SetLocalNetwork strips is also stored in
  // canonical form.
  P out = p.Normalized();
  out.LANRouting = SplitRoute();
  return out;
}

bool IsPresetlessPolicy(const ModePolicy& policy) { return policy.empty() || policy == "global"; }

}  // namespace

SplitRoute normalizeSplitRoute(const SplitRoute& route) {
  return SplitRoute(splitwords::Route(route.str()));
}

std::vector<std::string> normalizeSplitRegions(const std::vector<std::string>& entries) {
  return splitwords::Regions(entries);
}

SplitRoute splitRouteForLocalNetwork(const LocalNetworkMode& mode) {
  return SplitRoute(mode == "protected" ? "proxy" : "direct");
}

std::string veltoVPNSplitRouteToken(const SplitRoute& route) {
  if (route == "proxy") return "tunnel";
  return route.str();
}

// ---- veltovpn profiles ----

bool SplitProfileState::IsZero() const { return CommonFieldsZero(*this) && !CustomRules; }

SplitProfileState SplitProfileState::Normalized() const { return NormalizedCommon(*this); }

std::string SplitProfileState::FullCommand() const {
  SplitProfileState p = Normalized();
  splitwords::ProfileWords w = Words(p);
  w.customRules = p.CustomRules;
  return splitwords::VeltoVPNFullCommand(w);
}

std::string SplitProfileState::ShortCommand() const {
  SplitProfileState p = Normalized();
  splitwords::ProfileWords w = Words(p);
  w.customRules = p.CustomRules;
  return splitwords::VeltoVPNShortCommand(w);
}

std::string SplitProfileState::RuleSummary() const {
  return WithoutPrefix(FullCommand(), "mode veltovpn split ");
}

// ---- proxy profiles ----

bool ProxySplitProfileState::IsZero() const { return CommonFieldsZero(*this); }

ProxySplitProfileState ProxySplitProfileState::Normalized() const {
  return NormalizedCommon(*this);
}

std::string ProxySplitProfileState::FullCommand() const {
  return splitwords::ProxyFullCommand(Words(Normalized()));
}

// Recognises a preset only when the fields tested here fit it exactly, because a short command
// would otherwise drop a rule. Default "direct" with the GFW list gives "mode proxy gfwlist";
// adding the proxy region "us" gives "mode proxy proxy-region us"; adding a direct region too
// gives an empty text, and callers use FullCommand.
std::string ProxySplitProfileState::ShortCommand() const {
  ProxySplitProfileState p = Normalized();
  bool direct = !p.DirectRegions.empty(), tunnel = !p.ProxyRegions.empty();
  if (p.DefaultRoute == "proxy" && !direct && !tunnel && !p.GFWList) return "mode proxy global";
  if (p.DefaultRoute == "direct" && !direct && !tunnel && p.GFWList) return "mode proxy gfwlist";
  if (p.DefaultRoute == "proxy" && direct && !tunnel && p.GFWList) {
    return "mode proxy direct-region " + JoinStrings(p.DirectRegions, ",");
  }
  if (p.DefaultRoute == "direct" && !direct && tunnel && p.GFWList) {
    return "mode proxy proxy-region " + JoinStrings(p.ProxyRegions, ",");
  }
  return "";
}

std::string ProxySplitProfileState::RuleSummary() const {
  return WithoutPrefix(FullCommand(), "mode proxy split ");
}

// ---- presets ----

SplitProfileState SplitProfileForPolicy(const ModePolicy& policy, std::string_view region) {
  // "global", "split" and unknown words match no branch and return a zero profile.
  SplitProfileState p;
  if (policy == "gfwlist") {
    p.DefaultRoute = "direct";
    p.GFWList = true;
    p.CustomRules = true;
  } else if (policy == "proxy-region") {
    p.DefaultRoute = "direct";
    p.ProxyRegions = normalizeSplitRegions({std::string(region)});
    p.CustomRules = true;
  } else if (policy == "bypass-region") {
    p.DefaultRoute = "proxy";
    // If normalising leaves no region, the list is empty but the default route still makes the
    // profile non-zero.
    p.DirectRegions = normalizeSplitRegions({std::string(region)});
    p.GFWList = true;
    p.CustomRules = true;
  }
  return p;
}

ProxySplitProfileState ProxySplitProfileForPolicy(const ModePolicy& policy,
                                                  std::string_view region) {
  ProxySplitProfileState p;
  // Unlike for veltovpn, "global" is a real preset here, so its profile is non-zero and later
  // receives a LAN route.
  if (IsPresetlessPolicy(policy)) {
    p.DefaultRoute = "proxy";
  } else if (policy == "gfwlist") {
    p.DefaultRoute = "direct";
    p.GFWList = true;
  } else if (policy == "proxy-region") {
    p.DefaultRoute = "direct";
    p.ProxyRegions = normalizeSplitRegions({std::string(region)});
    // ShortCommand recognises the region presets only with the GFW list set, so this flag keeps
    // the two in step.
    p.GFWList = true;
  } else if (policy == "bypass-region") {
    p.DefaultRoute = "proxy";
    p.DirectRegions = normalizeSplitRegions({std::string(region)});
    p.GFWList = true;
  }
  return p.Normalized();
}

SplitProfileState DefaultVeltoVPNSplitProfile() {
  SplitProfileState p;
  p.DefaultRoute = "proxy";
  p.GFWList = true;
  p.CustomRules = true;
  return p.Normalized();
}

// Equal to the "global" preset, so its short command is "mode proxy global".
ProxySplitProfileState DefaultProxySplitProfile() {
  ProxySplitProfileState p;
  p.DefaultRoute = "proxy";
  return p.Normalized();
}

LocalNetworkMode LocalNetworkModeFromProxyLAN(bool proxy_lan) {
  return LocalNetworkMode(proxy_lan ? "protected" : "direct");
}

ModePolicy LastProxyPolicyForInput(const ModePolicy& policy,
                                   const ProxySplitProfileState& profile) {
  if (!profile.IsZero()) return ModePolicy("split");
  return ModePolicy(IsPresetlessPolicy(policy) ? "global" : "split");
}

std::string modePolicyCommandTokenForTransport(const ModeTransport& transport,
                                               const ModePolicy& policy) {
  if (transport == "veltovpn" && policy == "proxy-region") return "tunnel-region";
  return CommandToken(policy);
}

// ---- mode ----

LocalNetworkMode ModeState::EffectiveLocalNetwork() const {
  if (!unicode::TrimSpace(LocalNetwork.str()).empty()) {
    // A stored word that cannot be normalised is ignored, and the older fields below decide.
    if (auto [mode, ok] = NormalizeLocalNetworkMode(LocalNetwork.str()); ok) return mode;
  }
  // One sign of protection is enough: if only LastProxySplitProfile has the LAN route "proxy", the
  // mode is still "protected".
  bool protected_lan = ProxyLAN || normalizeSplitRoute(SplitProfile.LANRouting) == "proxy" ||
                       normalizeSplitRoute(LastVeltoVPNSplitProfile.LANRouting) == "proxy" ||
                       normalizeSplitRoute(ProxySplitProfile.LANRouting) == "proxy" ||
                       normalizeSplitRoute(LastProxySplitProfile.LANRouting) == "proxy";
  return LocalNetworkMode(protected_lan ? "protected" : "direct");
}

bool ModeState::SetLocalNetwork(std::string_view text) {
  auto [mode, ok] = NormalizeLocalNetworkMode(text);
  // Returning before the first assignment keeps the state untouched for an unknown word.
  if (!ok) return false;
  LocalNetwork = mode;
  // The older flag follows the new mode, so the two stored forms cannot contradict each other
  // after this call.
  ProxyLAN = mode == "protected";
  // The stored profiles lose their LAN routing so that LocalNetwork alone decides.
  if (Transport == "proxy" && Policy == "split" && !ProxySplitProfile.IsZero()) {
    ProxySplitProfile = WithoutLANRouting(ProxySplitProfile);
    // The remembered profile is overwritten with the active one, so both hold the same rules.
    LastProxySplitProfile = ProxySplitProfile;
  } else if (!LastProxySplitProfile.IsZero()) {
    LastProxySplitProfile = WithoutLANRouting(LastProxySplitProfile);
  }
  if (Transport == "veltovpn" && Policy == "split" && !SplitProfile.IsZero()) {
    SplitProfile = WithoutLANRouting(SplitProfile);
    LastVeltoVPNSplitProfile = SplitProfile;
  } else if (!LastVeltoVPNSplitProfile.IsZero()) {
    LastVeltoVPNSplitProfile = WithoutLANRouting(LastVeltoVPNSplitProfile);
  }
  return true;
}

SplitProfileState ModeState::EffectiveVeltoVPNSplitProfile() const {
  // Normalising comes before the zero test: a profile holding nothing but an unusable route
  // becomes zero and lets the fallbacks apply.
  SplitProfileState p = SplitProfile.Normalized();
  if (p.IsZero()) {
    if (Policy != "split") {
      p = SplitProfileForPolicy(Policy, Region).Normalized();
    } else {
      // For "split" the last used profile comes before the built-in default, so earlier rules
      // return when no current ones are stored.
      p = LastVeltoVPNSplitProfile.Normalized();
      if (p.IsZero()) p = DefaultVeltoVPNSplitProfile();
    }
  }
  // A zero profile must stay zero: a LAN route alone would make it non-zero, and a "global" policy
  // would then look like split rules. For other profiles this replaces any stored LAN route.
  if (!p.IsZero()) p.LANRouting = splitRouteForLocalNetwork(EffectiveLocalNetwork());
  return p;
}

// Follows the same order as the veltovpn version. With policy "global", nothing stored and
// LocalNetwork "protected", the result has default route "proxy" and LAN route "proxy".
ProxySplitProfileState ModeState::EffectiveProxySplitProfile() const {
  ProxySplitProfileState p = ProxySplitProfile.Normalized();
  if (p.IsZero()) {
    if (Policy == "split") {
      p = LastProxySplitProfile.Normalized();
      if (p.IsZero()) p = DefaultProxySplitProfile();
    } else {
      p = ProxySplitProfileForPolicy(Policy, Region).Normalized();
    }
  }
  if (!p.IsZero()) p.LANRouting = splitRouteForLocalNetwork(EffectiveLocalNetwork());
  return p;
}

std::string ModeState::RuntimeSummary() const {
  std::string t = unicode::TrimSpace(Transport.str());
  if (t.empty()) return "<none>";
  // Other transports, such as "auto", have no split profile, so their name is the whole summary.
  if (Transport != "proxy" && Transport != "veltovpn") return t;
  auto stored = [](const auto& profile) -> std::string {
    if (profile.IsZero()) return "";
    std::string text = profile.ShortCommand();
    // The short form is empty for a profile that equals no preset; the full command then stands
    // in.
    if (text.empty()) text = profile.FullCommand();
    return WithoutPrefix(text, kModePrefix);
  };
  std::string text = Transport == "proxy" ? stored(ProxySplitProfile) : stored(SplitProfile);
  if (!text.empty()) return text;
  // Reached when no stored profile gives a text. Transport "veltovpn" with policy "proxy-region"
  // and region "us" reads "veltovpn tunnel-region us"; "global" adds nothing, leaving "veltovpn".
  std::string p = unicode::TrimSpace(modePolicyCommandTokenForTransport(Transport, Policy));
  if (p.empty() || p == "global") return t;
  std::string out = t + " " + p;
  if (std::string region = unicode::TrimSpace(Region); !region.empty()) out += " " + region;
  return out;
}

std::string ModeState::RuntimeFullSummary() const {
  auto full = [](const auto& profile) -> std::string {
    if (profile.IsZero()) return "";
    return WithoutPrefix(profile.FullCommand(), kModePrefix);
  };
  std::string text;
  if (Transport == "proxy") text = full(ProxySplitProfile);
  if (Transport == "veltovpn") text = full(SplitProfile);
  return text.empty() ? RuntimeSummary() : text;
}

}  // namespace velto::state
