// The daemon's outside inputs that are words: a trusted local DNS server as the split DNS
// settings give it, and the options of the daemon, status and watch commands as a user types
// them. The input is cut into words at zero bytes and line feeds.
//   - an accepted DNS server has a specified address, never IPv4-mapped, and a non-zero port;
//   - the daemon options keep every word that is no option, in order, and the lifecycle is one
//     of the six words;
//   - a watch interval that parses is positive.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/lifecycle.h"
#include "daemon/run/run.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0' || in[i] == '\n') {
      words.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }

  for (const std::string& w : words) {
    auto ep = daemon::parseControlPlaneTrustedLocalDNSEndpoint(w);
    if (!ep) continue;
    if (ep->Port == 0 || ep->Addr.is_unspecified()) std::abort();
    if (ep->Addr.is_v6() && ep->Addr.to_v6().is_v4_mapped()) std::abort();
  }

  if (auto inv = app::parseDaemonInvocationArgs(words)) {
    size_t at = 0;
    for (const std::string& w : inv->Words) {
      while (at < words.size() && words[at] != w) ++at;
      if (at == words.size()) std::abort();  // a kept word that was not given, or out of order
      ++at;
    }
    if (!state::ParseDaemonLifecycle(inv->Lifecycle.str()).second) std::abort();
  }
  (void)app::parseStatusArgs(words);
  if (auto w = app::parseWatchArgs(words); w && w->Interval <= Duration::zero()) std::abort();
  return 0;
}
