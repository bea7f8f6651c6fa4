// Keys and byte strings for the Noise and v36 tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "noise/noise.h"

namespace velto::noise::testing {

inline std::vector<uint8_t> Unhex(std::string_view text) {
  std::optional<std::vector<uint8_t>> b = hex::Decode(text);
  if (!b) ADD_FAILURE() << "bad hex " << text;
  return b.value_or(std::vector<uint8_t>{});
}

inline std::string Hex(std::span<const uint8_t> b) { return hex::Encode(b); }

inline Key KeyFromHex(std::string_view hex) {
  Key k{};
  auto b = Unhex(hex);
  EXPECT_EQ(b.size(), k.size()) << hex;
  std::copy_n(b.begin(), std::min(b.size(), k.size()), k.begin());
  return k;
}

inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velto::noise::testing
