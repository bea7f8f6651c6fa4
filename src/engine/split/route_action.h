// Route actions and decisions of the split classifier, and the words of decision sources.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::split {

enum class RouteAction : uint8_t {
  Unknown = 0,  // no action; as input to DeriveDNSAction, a decision no rule made
  Proxy = 1,    // through the tunnel
  Direct = 2,   // over the physical network
  Block = 3,    // refused
};

// "unknown", "proxy", "direct", "block"; any other value "unknown".
std::string_view String(RouteAction a);

// Who made a decision. Callers compare these words.
using DecisionSource = std::string_view;
inline constexpr DecisionSource kSourceHardBlock = "hard_block";
inline constexpr DecisionSource kSourceCustom = "custom";
inline constexpr DecisionSource kSourceSoftBlock = "soft_block";
inline constexpr DecisionSource kSourceBuiltin = "builtin";
inline constexpr DecisionSource kSourceDNSHint = "dns_hint";
inline constexpr DecisionSource kSourceDefault = "default";
inline constexpr DecisionSource kSourceLoopback = "loopback";
inline constexpr DecisionSource kSourceLinkLocal = "link_local";
inline constexpr DecisionSource kSourceFakeIP = "fake_ip";

struct Decision {
  RouteAction Action = RouteAction::Unknown;
  DecisionSource Source;  // one of the words above (static storage)
  std::string Rule;       // the rule's name, a hint's first source, or empty

  friend bool operator==(const Decision&, const Decision&) = default;
};

}  // namespace velto::split
