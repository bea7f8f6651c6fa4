// A "/v1/mode" body decoded and normalised as the mode switch does before it stores anything:
// either an error that wraps ErrInvalidInput, or a mode whose words are canonical.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/sentinels.h"
#include "control/api/records.h"
#include "control/connect/mode_policy.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  control::api::modeRequest req;
  if (!json::Unmarshal(std::string_view(reinterpret_cast<const char*>(data), size), req)) return 0;
  // The stored mode the request is measured against: its remembered profiles and local network.
  state::SplitProfileState last_split;
  last_split.DefaultRoute = "proxy";
  last_split.DirectRegions = {"cn"};
  state::ProxySplitProfileState last_proxy;
  for (std::string_view current : {"", "protected"}) {
    Result<control::normalizedModeInput> in =
        control::normalizeModeInput(req.Transport, req.Policy, req.Region, "", req.SplitProfile,
                                    req.ProxySplitProfile, last_split, last_proxy, current);
    if (!in) {
      if (!errors::Is(in.error(), ErrInvalidInput)) std::abort();
      continue;
    }
    if (in->localNetwork != "direct" && in->localNetwork != "protected") std::abort();
    if (!in->splitProfile.LANRouting.empty() || !in->proxySplitProfile.LANRouting.empty()) {
      std::abort();  // a profile's LAN routing always moves into the local network
    }
  }
  return 0;
}
