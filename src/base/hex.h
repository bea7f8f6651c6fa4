// Hex digits: one table of each case, a digit's value, and bytes to and from lower-case hex text
// (as Go's encoding/hex writes it).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::hex {

inline constexpr char kLower[] = "0123456789abcdef";
inline constexpr char kUpper[] = "0123456789ABCDEF";

// The value of one hex digit of either case, or -1.
constexpr int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of one to seven hex digits (so that it fits an int), or -1 when the run is empty, too
// long or holds anything else.
int Value(std::string_view digits);

// Appends the byte as two digits of `digits` (kLower or kUpper).
inline void AppendByte(std::string& out, uint8_t b, const char* digits = kLower) {
  out += digits[b >> 4];
  out += digits[b & 15];
}

// Lower-case hex, two digits a byte.
std::string Encode(std::span<const uint8_t> bytes);

// The bytes of an even run of hex digits of either case; nothing for an odd length or a
// non-digit. Empty text gives no bytes.
std::optional<std::vector<uint8_t>> Decode(std::string_view text);

}  // namespace velto::hex
