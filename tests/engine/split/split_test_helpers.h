// Shared by the split tests.
#pragma once

#include <optional>
#include <string_view>

#include "netaddr/text.h"

namespace velto::split {

// An address read as the rule files and the tool read one (an IPv6 zone allowed).
inline std::optional<netaddr::IPText> IP(std::string_view text) {
  return netaddr::ParseIP(text, true);
}

}  // namespace velto::split
