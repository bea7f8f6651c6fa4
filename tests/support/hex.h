// Hex text of bytes and bytes of hex text, for test vectors and the test peers' command lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"

namespace velto::testing {

// Lower-case hex of b.
inline std::string Hex(std::span<const uint8_t> b) { return hex::Encode(b); }

// The bytes of hex text (either case); text that is not an even run of hex digits fails the test.
inline std::vector<uint8_t> Unhex(std::string_view text) {
  std::optional<std::vector<uint8_t>> b = hex::Decode(text);
  if (!b) ADD_FAILURE() << "bad hex " << text;
  return b.value_or(std::vector<uint8_t>{});
}

// The bytes of a text, as written.
inline std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velto::testing
