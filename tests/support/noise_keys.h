// Keys and byte strings for the Noise and v36 tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "noise/noise.h"
#include "support/hex.h"

namespace velto::noise::testing {

using velto::testing::Hex;
using velto::testing::Unhex;

inline Key KeyFromHex(std::string_view hex) {
  Key k{};
  auto b = Unhex(hex);
  EXPECT_EQ(b.size(), k.size()) << hex;
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

using velto::testing::Bytes;

}  // namespace velto::noise::testing
