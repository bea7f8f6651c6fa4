#include "base/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace velto::unicode {
namespace {

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Maps every rune of s through `map`; invalid bytes are copied as they are.
template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[0]);
    } else {
      AppendRune(out, map(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

// The simple case fold of a rune as read by DecodeRune (invalid bytes fold as U+FFFD).
char32_t Fold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  int need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i <= need; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // ASCII eight bytes at a time: most text is ASCII.
    while (s.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, s.data(), 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      s.remove_prefix(8);
    }
    if (s.empty()) break;
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = DecodeRune(s);
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last rune: at most four bytes, skipping continuation bytes.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    if (start + static_cast<size_t>(d.width) != s.size()) {
      // The tail is not one whole rune: its last byte stands alone as an invalid byte.
      break;
    }
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return MapRunes(
      s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = DecodeRune(a);
    DecodedRune rb = DecodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune == rb.rune) continue;
    if (Fold(ra.rune) != Fold(rb.rune)) return false;
  }
  return a.empty() && b.empty();
}

}  // namespace velto::unicode
