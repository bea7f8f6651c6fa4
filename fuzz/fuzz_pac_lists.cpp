// Reads arbitrary bytes as a GFW list and as zone files of both families, as the generator and
// the download checks do. Whatever the bytes, every rule entry must stay one string literal on
// one line (no raw quote, backslash or line break escapes it), and every zone entry must be a
// well-formed list row.
#include <cstdint>
#include <cstdlib>
#include <spanstream>
#include <string_view>

#include "pac/internal.h"
#include "pac/pac.h"

using namespace velto;
using namespace velto::pac;

namespace {

std::ispanstream Stream(const uint8_t* data, size_t size) {
  return std::ispanstream(std::span<const char>(reinterpret_cast<const char*>(data), size));
}

// One entry per line: a quote, the escaped text, a quote and a comma.
void CheckRules(std::string_view rules) {
  while (!rules.empty()) {
    size_t end = rules.find('\n');
    if (end == std::string_view::npos) abort();
    std::string_view entry = rules.substr(0, end);
    rules.remove_prefix(end + 1);
    if (entry.size() < 3 || entry.front() != '"' || !entry.ends_with("\",")) abort();
    std::string_view body = entry.substr(1, entry.size() - 3);
    for (size_t i = 0; i < body.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(body[i]);
      if (c == '\\') {
        ++i;  // an escape: the next byte belongs to it
        if (i == body.size()) abort();
        continue;
      }
      if (c == '"' || c < 0x20 || c == 0x7f) abort();
      if (c == 0xe2 && i + 2 < body.size() && static_cast<unsigned char>(body[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(body[i + 2]) & 0xfe) == 0xa8) {
        abort();
      }
    }
  }
}

void CheckZone(std::string_view zone, int entries) {
  int rows = 0;
  while (!zone.empty()) {
    size_t end = zone.find('\n');
    if (end == std::string_view::npos) abort();
    std::string_view row = zone.substr(0, end);
    zone.remove_prefix(end + 1);
    if (!row.starts_with("[\"") || !row.ends_with("\"],") ||
        row.find("\", \"") == std::string_view::npos) {
      abort();
    }
    ++rows;
  }
  if (rows != entries) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    auto in = Stream(data, size);
    if (auto rules = detail::RenderGFWRules(in)) CheckRules(*rules);
  }
  for (bool ipv6 : {false, true}) {
    auto in = Stream(data, size);
    std::string out;
    detail::ZoneReadResult r = detail::AppendZoneEntries(in, ipv6, out);
    CheckZone(out, r.entries);
    auto again = Stream(data, size);
    Status valid = validateRegionalZone(again, ipv6 ? "ipv6" : "ipv4");
    // A zone that passes the download check yields entries for the generator.
    if (valid && r.entries == 0) abort();
  }
  {
    auto in = Stream(data, size);
    (void)validateGFWList(in);
  }
  return 0;
}
