// Hex helpers for the cipher tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace velto::cipher::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::optional<std::vector<uint8_t>> b = hex::Decode(s);
  EXPECT_TRUE(b) << "bad hex " << s;
  return b.value_or(std::vector<uint8_t>{});
}

inline std::string ToHex(const uint8_t* p, size_t n) { return hex::Encode({p, n}); }
inline std::string ToHex(const std::vector<uint8_t>& b) { return ToHex(b.data(), b.size()); }
inline std::string ToHex(std::span<const uint8_t> b) { return ToHex(b.data(), b.size()); }

inline std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velto::cipher::testing
