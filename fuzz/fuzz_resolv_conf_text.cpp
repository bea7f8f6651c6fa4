// Reads arbitrary bytes as the DNS settings of two links (each family's server and search texts,
// as the store keeps them, split at 0x1f) and writes the /etc/resolv.conf text they give. Whatever
// the bytes: the text is the program's comment line and then only "nameserver <address>" lines
// (an address that reads back as itself, each once) and at most one "search" line, last, of
// pieces without blanks or control bytes; nothing else reaches the file.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packetnet/resolv_conf_dns.h"
#include "netaddr/text.h"

using namespace velto;
using namespace velto::packetnet;

namespace {

std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    size_t at = in.find('\x1f');
    if (at == std::string_view::npos) break;
    out.emplace_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

bool CleanPiece(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<uint8_t>(c) <= ' ' || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> f =
      Fields(std::string_view(reinterpret_cast<const char*>(data), size), 8);
  std::vector<linkDNSEntry> links(2);
  for (size_t i = 0; i < links.size(); ++i) {
    links[i].Name = "link" + std::to_string(i);
    links[i].Index = static_cast<int>(i) + 1;
    links[i].IPv4 = {.NameServer = f[4 * i], .SearchList = f[4 * i + 1]};
    links[i].IPv6 = {.NameServer = f[4 * i + 2], .SearchList = f[4 * i + 3]};
  }
  const std::string text = resolvConfText(links);
  if (text.empty() || text.back() != '\n') abort();
  std::set<std::string> servers;
  bool first = true, searched = false;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (first) {
      if (!line.starts_with("# Written by velto")) abort();
      first = false;
      continue;
    }
    if (searched) abort();  // the search line comes last
    if (line.starts_with("nameserver ")) {
      const std::string_view addr = line.substr(11);
      std::optional<netaddr::IPText> ip = netaddr::ParseIP(addr, true);
      if (!CleanPiece(addr) || !ip || !servers.insert(std::string(addr)).second) abort();
      continue;
    }
    if (!line.starts_with("search ")) abort();
    searched = true;
    std::string_view rest = line.substr(7);
    while (!rest.empty()) {
      const size_t sp = rest.find(' ');
      if (!CleanPiece(rest.substr(0, sp))) abort();
      rest.remove_prefix(sp == std::string_view::npos ? rest.size() : sp + 1);
    }
  }
  return 0;
}
