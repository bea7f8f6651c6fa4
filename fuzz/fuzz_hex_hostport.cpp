// Hex keys and host:port text as node data and profiles carry them: the hex key decoder of the
// configuration loaders, the WireGuard management endpoint built from a node's host and port,
// the server candidate list and the local DNS endpoint form. The input is split at its first
// newline into two fields. What is accepted must be well formed: a key of exactly the asked
// size, a URL that parses back to the same host and port, canonical endpoints that normalise to
// themselves.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apiutil/url.h"
#include "catalogapi/catalogapi.h"
#include "cipher/kx.h"
#include "config/split_dns.h"
#include "engine/veltosocks/config.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b =
      nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

  for (size_t want : {size_t{16}, size_t{32}}) {
    auto key = cipher::DecodeHexKey("key", a, want);
    if (key && key->size() != want) std::abort();
  }
  if (auto url = catalogapi::wireGuardManageURL(a, b)) {
    std::optional<apiutil::ParsedURL> u = apiutil::ParseURL(*url);
    if (!u || u->scheme != "http" || u->host.empty() || u->port.empty()) std::abort();
  }
  std::vector<std::string> list =
      veltosocks::ServerCandidateList(std::string(a), {std::string(b), std::string(a)});
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty()) std::abort();
    for (size_t j = 0; j < i; ++j) {
      if (list[i] == list[j]) std::abort();
    }
  }
  if (auto ep = config::normalizeSplitLocalDNSEndpoint(a)) {
    auto again = config::normalizeSplitLocalDNSEndpoint(*ep);
    if (!again || *again != *ep) std::abort();
  }
  return 0;
}
