/*
 * Turns hex text into an int or bytes, and bytes into text; both readers drop the whole input at
 * the first non-digit, so no partial result gets out.
 */
#include "base/hex.h"

namespace velto::hex {

int Value(std::string_view digits) {
  if (digits.empty() || digits.size() > 7) return -1;
  int v = 0;
  for (char c : digits) {
    const int d = DigitValue(c);
    if (d < 0) return -1;
    // The first digit ends up highest: "1f" gives 1, then 16 | 15 = 31.
    v = v << 4 | d;
  }
  return v;
}

std::string Encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendByte(out, b);
  return out;
}

std::optional<std::vector<uint8_t>> Decode(std::string_view text) {
  // The even length also keeps text[i + 1] in range in the loop.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = DigitValue(text[i]), lo = DigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace velto::hex
