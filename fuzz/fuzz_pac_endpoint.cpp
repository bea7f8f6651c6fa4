// The scan of a written PAC script for its proxy endpoint: a found endpoint has a port from 1 to
// 65535 and came after a "PROXY " of the text; written back in the generator's own form it is
// found again unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pac/pac.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::optional<pac::ProxyEndpoint> ep = pac::ProxyEndpointFromContent(script);
  if (!ep) return 0;
  if (ep->Port < 1 || ep->Port > 65535) std::abort();
  if (script.find("PROXY ") == std::string_view::npos) std::abort();
  if (ep->Host.find_first_of("[]") != std::string::npos) return 0;  // brackets are not a host's
  const std::string written = "PROXY " + ep->PACAddress() + "; SOCKS " + ep->PACAddress() + ";";
  std::optional<pac::ProxyEndpoint> again = pac::ProxyEndpointFromContent(written);
  if (!again || again->Host != ep->Host || again->Port != ep->Port) std::abort();
  return 0;
}
