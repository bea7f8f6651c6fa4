// The veltovpn runtime's split settings as the engines read them: their own record, which the
// control side copies in from the daemon's stored profile field by field
// (fieldcopy::As<packet::SplitProfileSpec>) and which the runtime's settings file carries under the
// stored profile's keys, so the file reads the same either way.
//
//   packet::SplitProfileSpec p = spec.SplitProfile.Normalized();  // routes and regions canonical
//   if (p.IsZero()) ...                                          // nothing set: the policy's
//   preset
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/split_words.h"

namespace velto::packet {

struct SplitProfileSpec {
  std::string DefaultRoute;                // "proxy" (the tunnel), "direct" or empty
  std::vector<std::string> DirectRegions;  // two-letter codes
  std::vector<std::string> ProxyRegions;   // the tunnel regions
  bool GFWList = false;
  std::string LANRouting;  // as DefaultRoute
  bool CustomRules = false;

  // Every field empty, as read (not normalised); a zero profile is not written.
  bool IsZero() const {
    return DefaultRoute.empty() && DirectRegions.empty() && ProxyRegions.empty() && !GFWList &&
           LANRouting.empty() && !CustomRules;
  }
  // Routes canonical ("proxy", "direct" or empty), region lists canonical.
  SplitProfileSpec Normalized() const {
    SplitProfileSpec out = *this;
    out.DefaultRoute = splitwords::Route(DefaultRoute);
    out.LANRouting = splitwords::Route(LANRouting);
    out.DirectRegions = splitwords::Regions(DirectRegions);
    out.ProxyRegions = splitwords::Regions(ProxyRegions);
    return out;
  }

  // The command that sets this profile and the short one of the preset it equals, or empty
  // (splitwords), of its normalised form.
  std::string FullCommand() const { return splitwords::VeltoVPNFullCommand(normalizedWords()); }
  std::string ShortCommand() const { return splitwords::VeltoVPNShortCommand(normalizedWords()); }

  static constexpr auto kFields =
      std::tuple{json::Field{"default_route", &SplitProfileSpec::DefaultRoute, json::OmitEmpty},
                 json::Field{"direct_regions", &SplitProfileSpec::DirectRegions, json::OmitEmpty},
                 json::Field{"proxy_regions", &SplitProfileSpec::ProxyRegions, json::OmitEmpty},
                 json::Field{"gfwlist", &SplitProfileSpec::GFWList, json::OmitEmpty},
                 json::Field{"lan_routing", &SplitProfileSpec::LANRouting, json::OmitEmpty},
                 json::Field{"custom_rules", &SplitProfileSpec::CustomRules, json::OmitEmpty}};

 private:
  splitwords::ProfileWords normalizedWords() const {
    SplitProfileSpec p = Normalized();
    return {.defaultRoute = std::move(p.DefaultRoute),
            .directRegions = std::move(p.DirectRegions),
            .proxyRegions = std::move(p.ProxyRegions),
            .gfwlist = p.GFWList,
            .customRules = p.CustomRules};
  }
};

}  // namespace velto::packet
