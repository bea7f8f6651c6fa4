#include "platform/sysproxy/utf16.h"

#include "base/unicode.h"

namespace velto::platform::sysproxy {

std::u16string toUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    unicode::DecodedRune d = unicode::DecodeRune(s);
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    s.remove_prefix(d.width > 0 ? d.width : 1);
  }
  return out;
}

std::string fromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t r = s[i];
    if (r >= 0xD800 && r < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      r = 0x10000 + ((r - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (r >= 0xD800 && r < 0xE000) {
      r = 0xFFFD;
    }
    unicode::AppendRune(out, r);
  }
  return out;
}

}  // namespace velto::platform::sysproxy
