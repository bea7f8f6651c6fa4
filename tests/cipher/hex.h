// Hex helpers for the cipher tests.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::cipher::testing {

inline std::vector<uint8_t> Hex(std::string_view s) {
  std::vector<uint8_t> out;
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<uint8_t>(v(s[i]) << 4 | v(s[i + 1])));
  return out;
}

inline std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}
inline std::string ToHex(const std::vector<uint8_t>& b) { return ToHex(b.data(), b.size()); }
inline std::string ToHex(std::span<const uint8_t> b) { return ToHex(b.data(), b.size()); }

inline std::vector<uint8_t> Range(int from, int to) {
  std::vector<uint8_t> out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<uint8_t>(i));
  return out;
}

inline std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace velto::cipher::testing
