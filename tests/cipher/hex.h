// Byte builders for the cipher tests; hex text comes from the shared helpers.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/hex.h"

namespace velto::cipher::testing {

using velto::testing::Hex;
using velto::testing::Unhex;

inline std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velto::cipher::testing
