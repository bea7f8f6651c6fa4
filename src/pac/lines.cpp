/*
 * Splits list and zone files into lines and parses single IP prefixes; a reader remembers its
 * failure and stays stopped, while a malformed prefix is simply nullopt.
 */
#include <arpa/inet.h>

#include <charconv>

#include "base/format.h"

#include "netaddr/text.h"
#include "pac/internal.h"

namespace velto::pac::detail {

bool LineReader::Next(std::string& line) {
  if (err_) return false;
  if (!std::getline(in_, line)) {
    // A plain end of input leaves err_ empty, which is how callers tell it from a failure.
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
  // Digits only: from_chars would take a sign.
  if (bits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || end != bits.data() + bits.size()) return std::nullopt;

  std::optional<netaddr::IPText> ip = netaddr::ParseIP(addr);
  if (!ip || n > (ip->v6 ? 128 : 32)) return std::nullopt;
  Prefix p;
  std::copy(ip->bytes.begin(), ip->bytes.end(), p.network.begin());
  p.v6 = ip->v6;
  p.v4_mapped = ip->Mapped();
  p.bits = n;
  const int total = p.v6 ? 128 : 32;
  for (int bit = n; bit < total; ++bit) p.network[bit / 8] &= ~(0x80u >> (bit % 8));
  return p;
}

}  // namespace velto::pac::detail
