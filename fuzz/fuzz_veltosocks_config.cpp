// Arbitrary bytes as a veltosocks configuration file: the lenient pass and the file loader. A
// failure always says why; a loaded configuration is one the tunnel client accepts as it is.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectconfig/connectconfig.h"
#include "connectconfig/options.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  connectconfig::Options opts;
  if (opts.LoadBytes(text) && !opts.ServerPorts.empty() && opts.ServerPort != opts.ServerPorts[0]) {
    std::abort();
  }
  auto cfg = connectconfig::loadVeltosocksLocalConfigData("fuzz.json", text);
  if (!cfg) {
    if (cfg.error().Message().empty()) std::abort();
    return 0;
  }
  const auto& ep = cfg->Endpoint;
  if (ep.ServerPort < 1 || ep.ServerPort > 65535 || ep.ServerPublicKey.size() != 32 ||
      (ep.SSVersion != 35 && ep.SSVersion != 36) || ep.ServerCandidates.empty()) {
    std::abort();
  }
  if (cfg->Frontend.ListenPort < 0 || cfg->Frontend.ListenPort > 65535) std::abort();
  // Normalising again changes nothing the loader set.
  auto again = veltosocks::NormalizeEndpointConfig(ep);
  if (!again || again->ServerPort != ep.ServerPort || again->Method != ep.Method) std::abort();
  return 0;
}
