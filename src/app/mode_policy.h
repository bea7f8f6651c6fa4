// The words after "mode proxy" and "mode veltovpn": a short preset (global, gfwlist, one region
// direct or through the tunnel) or an explicit split profile. Pure functions; every failure is a
// usage error (exit code 2) with a fixed text, and every profile returned is normalised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/mode.h"

namespace velto::app {

struct modePolicyArgs {
  state::ModePolicy Policy;
  std::string Region;
  state::SplitProfileState SplitProfile;
  state::ProxySplitProfileState ProxySplitProfile;
};

// transport is the canonical "proxy" or "veltovpn".
Result<modePolicyArgs> parseModePolicyArgs(std::string_view transport,
                                           const std::vector<std::string>& words);
Result<state::SplitProfileState> parseVeltoVPNSplitProfileArgs(
    const std::vector<std::string>& words);
Result<state::ProxySplitProfileState> parseProxySplitProfileArgs(
    const std::vector<std::string>& words);
Result<std::string> parseVeltoVPNSplitRouteToken(std::string_view label, std::string_view word);
Result<std::string> parseProxySplitRouteToken(std::string_view label, std::string_view word);

struct splitRegionList {
  std::vector<std::string> Regions;
  size_t Next = 0;  // the index of the first word not taken
};
Result<splitRegionList> parseSplitRegionList(const std::vector<std::string>& words, size_t start);
bool isVeltoVPNSplitOptionToken(std::string_view word);

}  // namespace velto::app
