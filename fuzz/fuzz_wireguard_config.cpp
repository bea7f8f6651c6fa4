// Arbitrary text as a WireGuard configuration: the strict parse, the loader around it, and the
// candidate rewrite on what loaded. Every engine line is key=value, the lists hold no repeats,
// and a rewrite leaves the configuration it was made from unchanged.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "connectconfig/connectconfig.h"

using namespace velto;

namespace {
void NoRepeats(const std::vector<std::string>& list) {
  if (std::set<std::string>(list.begin(), list.end()).size() != list.size()) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = connectconfig::parseWireGuardConfig(text);
  if (parsed) {
    size_t start = 0;
    const std::string& u = parsed->UAPIConfig;
    while (start < u.size()) {
      size_t nl = u.find('\n', start);
      if (nl == std::string::npos) std::abort();  // every line ends in a line feed
      if (u.substr(start, nl - start).find('=') == std::string::npos) std::abort();
      start = nl + 1;
    }
    NoRepeats(parsed->PeerEndpoints);
    NoRepeats(parsed->AllowedIPs);
    NoRepeats(parsed->DNS);
  }
  auto cfg = connectconfig::loadWireGuardLocalConfigData("fuzz.conf", text);
  if (!cfg) return 0;
  if (!parsed || cfg->UAPIConfig != parsed->UAPIConfig) std::abort();
  cfg->ServerCandidates = {"192.0.2.1:51820", "[2001:db8::1]:1"};
  const connectconfig::WireGuardLocalConfig before = *cfg;
  for (int64_t i : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}}) {
    auto picked = cfg->SelectServerCandidate(i);
    if (picked && (picked->PeerEndpoints.size() != 1 ||
                   picked->PeerEndpoints[0] != cfg->ServerCandidates[static_cast<size_t>(i)])) {
      std::abort();
    }
  }
  if (cfg->UAPIConfig != before.UAPIConfig || cfg->PeerEndpoints != before.PeerEndpoints) {
    std::abort();
  }
  return 0;
}
