// Decimal integers as the stored texts and selectors write them.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::state {

// An optional sign ("+" or "-") and decimal digits only, within 64 bits; nothing else (no
// spaces, no fraction) is accepted.
inline std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace velto::state
