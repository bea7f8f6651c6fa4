#include <arpa/inet.h>

#include <charconv>

#include "base/format.h"

#include "pac/internal.h"

namespace velto::pac::detail {

bool LineReader::Next(std::string& line) {
  if (err_) return false;
  if (!std::getline(in_, line)) {
    if (in_.bad()) err_ = Error::New("read failed");
    return false;
  }
  if (line.size() > kMaxLine) {
    err_ = ErrLineTooLong;
    return false;
  }
  return true;
}

std::optional<Prefix> ParsePrefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;

  Prefix p;
  if (inet_pton(AF_INET, addr.c_str(), p.network.data()) == 1) {
    if (n > 32) return std::nullopt;
  } else if (inet_pton(AF_INET6, addr.c_str(), p.network.data()) == 1) {
    if (n > 128) return std::nullopt;
    p.v6 = true;
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    p.v4_mapped = std::equal(kMapped, kMapped + 12, p.network.begin());
  } else {
    return std::nullopt;
  }
  p.bits = n;
  const int total = p.v6 ? 128 : 32;
  for (int bit = n; bit < total; ++bit) p.network[bit / 8] &= ~(0x80u >> (bit % 8));
  return p;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& a) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    out.append(buf, end);
  }
  return out;
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(errors::Errorf("address %s: %s", hp, why)); };
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hp.size()) return fail("missing port in address");
    if (hp[close + 1] != ':') return fail("missing port in address");
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = hp.substr(0, colon);
    port = hp.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos)
      return fail("unexpected '[' in address");
  }
  if (port.find_first_of("[]") != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace velto::pac::detail
