#include <sodium.h>

#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/unicode.h"
#include "sensitive/sensitive.h"
#include "sensitive/settings.h"

namespace velto::sensitive {

Result<std::string> OpenStaticString(std::string_view scrambled) {
  static const std::string key = [] {
    std::string k(kStaticStringKeyHex.size() / 2, '\0');
    size_t len = 0;
    sodium_hex2bin(reinterpret_cast<uint8_t*>(k.data()), k.size(), kStaticStringKeyHex.data(),
                   kStaticStringKeyHex.size(), nullptr, &len, nullptr);
    return k;
  }();
  const std::string hex = unicode::TrimSpace(scrambled);
  if (hex.size() % 2 != 0) {
    return Fail(errors::Errorf("decode obfuscated static string: %w",
                               errors::New("odd number of hex digits")));
  }
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return Fail(
          errors::Errorf("decode obfuscated static string: %w",
                         errors::New(Sprintf("invalid hex digit %q", std::string(1, bad)))));
    }
    out[i] = static_cast<char>((hi << 4 | lo) ^ static_cast<uint8_t>(key[i % key.size()]));
  }
  return out;
}

}  // namespace velto::sensitive
