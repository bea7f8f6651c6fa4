#include "echo/record.h"

#include <algorithm>

namespace velto::echo {

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  ip.bytes = {a, b, c, d};
  ip.len = 4;
  return ip;
}

IPAddr IPAddr::V6(std::span<const uint8_t, 16> b, std::string zone) {
  IPAddr ip;
  std::copy(b.begin(), b.end(), ip.bytes.begin());
  ip.len = 16;
  ip.zone = std::move(zone);
  return ip;
}

bool IPAddr::Is4In6() const {
  return len == 16 && std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), bytes.begin());
}

}  // namespace velto::echo
