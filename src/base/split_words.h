// The split settings' route and region words and the command texts of a profile, read alike by
// the daemon's stored profiles and by the engines' own records of them.
//
//   splitwords::Route(" Proxy ") == "proxy";  splitwords::Route("tunnel") == "";
//   splitwords::Regions({"CN, us", "cn", "x"}) == {"cn", "us"};
//   splitwords::VeltoVPNShortCommand({.defaultRoute = "direct", .gfwlist = true,
//                                     .customRules = true}) == "mode veltovpn gfwlist";
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velto::splitwords {

// Trimmed, lower-cased "proxy" or "direct"; anything else empty.
std::string Route(std::string_view route);
// Two-letter codes a-z, split at commas, lower-cased, each once in first order.
std::vector<std::string> Regions(const std::vector<std::string>& entries);

// A normalised profile's fields as the command texts read them.
struct ProfileWords {
  std::string defaultRoute;  // "proxy", "direct" or empty
  std::vector<std::string> directRegions;
  std::vector<std::string> proxyRegions;
  bool gfwlist = false;
  bool customRules = false;
};
// "mode veltovpn split default tunnel|direct [direct-region ..] [tunnel-region ..] [gfwlist]
// custom-rules|exclude-custom-rules", or empty without a default route.
std::string VeltoVPNFullCommand(const ProfileWords& p);
// The short command of the preset the profile equals, or empty.
std::string VeltoVPNShortCommand(const ProfileWords& p);
// "mode proxy split default proxy|direct [direct-region ..] [proxy-region ..] [gfwlist]", or empty
// without a default route.
std::string ProxyFullCommand(const ProfileWords& p);

}  // namespace velto::splitwords
