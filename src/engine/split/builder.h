// The classifier of a veltovpn runtime, built from its runtime settings: the split policy, profile,
// regions and local-network handling become one normalised split profile, and the rule lists are
// read and compiled in a fixed order. The start and every split reload build a fresh classifier;
// nothing is cached between builds but the route hint store, which a reload hands in.
//
// Rules, in order (Builtin, then Custom):
//   "lan.list"                 the private prefixes, when the LAN route differs from the default
//   "<region>-aggregated.zone" per direct region, then per proxy region (address part only;
//                              left out when its zone files hold no prefix), each China region
//                              followed by "cn.list" (required)
//   "gfw.list"                 proxy, when the GFW list is on (required)
//   "custom-tunnel", "custom-direct", "custom-block"   the custom files that hold a rule
// Sources: a built-in list is the first readable of BuiltinListCandidates (below); a zone
// is <ZoneCacheDir>/<family>/<region>-aggregated.zone, then the same under <AssetsDir>/zone; a
// custom file is <CustomRulesDir>/<kind>.txt ("proxy.txt" standing in for a missing
// "tunnel.txt"). Files are read whole at each build (rule_text.h).
//
// Errors are returned unchanged and no classifier is made: at a start they fail the start, at a
// reload they leave the running classifier in place. Unreadable zone files and unparsable zone
// lines never fail; a missing optional list or custom file is no error.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/split/classifier.h"
#include "engine/split/route_hints.h"

namespace velto::split {

// The classifier of a running process: the split classifier, or without split routing one that
// sends everything through the tunnel but, when the local network is exactly "direct", the
// private prefixes. `hints` is kept; none gives a new empty store on `clock`. Never absent
// without an error.
Result<std::shared_ptr<Classifier>> veltoVPNRuntimeSplitClassifierForSpec(
    const packet::VeltoVPNSpec* spec, std::shared_ptr<RouteHintStore> hints, Clock& clock);

// The split classifier, or absent when the settings have no split routing.
Result<std::shared_ptr<Classifier>> buildVeltoVPNSplitClassifierWithHints(
    const packet::VeltoVPNSpec* spec, std::shared_ptr<RouteHintStore> hints, Clock& clock);

struct NormalizedSplitProfile {
  bool enabled = false;
  packet::SplitProfileSpec profile;
};
// The settings' own profile when it has content, else the preset of its policy ("global" and empty:
// not enabled; "split", "gfwlist", "proxy-region", "bypass-region" or "direct-region"; anything
// else "unsupported veltovpn split policy %q"), with the LAN routing of its local network.
Result<NormalizedSplitProfile> veltoVPNNormalizedSplitProfileForSpec(
    const packet::VeltoVPNSpec* spec);

// "protected" gives LAN routing "proxy", "direct" gives "direct"; another word keeps "proxy"
// when the profile says so and gives "direct" otherwise. Never empty.
packet::SplitProfileSpec veltoVPNSplitProfileWithLocalNetwork(std::string_view local_network,
                                                              packet::SplitProfileSpec profile);

// Where a built-in list is read from, in order: <lists_dir>/<file>, then
// <assets_dir>/split/<file>; a blank directory adds no path.
std::vector<std::string> BuiltinListCandidates(std::string_view lists_dir,
                                               std::string_view assets_dir, std::string_view file);

// The rules of the settings' profile (normalised here), in the order above.
Result<std::shared_ptr<Classifier>> buildVeltoVPNSplitClassifierFromProfile(
    const packet::VeltoVPNSpec& spec, std::shared_ptr<RouteHintStore> hints, Clock& clock);

// The lines of the first readable candidate of a built-in list. None readable: no lines for an
// optional list; for a required one "read split built-in rule %q: %w" with the last error other
// than a missing file, else "read split built-in rule %q: no candidate paths".
Result<std::vector<std::string>> readVeltoVPNBuiltinRuleLines(const packet::VeltoVPNSpec* spec,
                                                              std::string_view list, bool required);

// The region's masked prefixes as text, IPv4 then IPv6, each family from the first of its
// files that yields one.
std::vector<std::string> readVeltoVPNRegionalIPZoneLines(const packet::VeltoVPNSpec& spec,
                                                         std::string_view region);
// The trimmed, lower-cased text when it is two letters a-z, else empty.
std::string veltoVPNIPZoneRegion(std::string_view text);
// The trimmed region is "cn" in any case.
bool veltoVPNRegionIsCN(std::string_view region);

// Appending steps of the build, each a rule of the kind named.
void addPrivateRule(Classifier& c, RouteAction action);
Status addBuiltinDomainRule(Classifier& c, const packet::VeltoVPNSpec& spec, std::string_view list,
                            RouteAction action, bool required);
Status addBuiltinRegionalIPZoneRule(Classifier& c, const packet::VeltoVPNSpec& spec,
                                    std::string_view region, RouteAction action);
Status addCustomSplitRules(Classifier& c, std::string_view dir);

}  // namespace velto::split
