// Arbitrary bytes as an imported profile: the veltosocks profile loader and the profile
// resolution for every stored protocol word. A loaded profile keeps the caller's listener.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connectconfig/connectconfig.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const proxy::SOCKS5Config frontend{"127.0.0.1", 1080};
  auto cfg = connectconfig::LoadVeltosocksProfileConfig("fuzz", text, frontend);
  if (cfg && (cfg->Frontend.ListenPort != 1080 || cfg->Endpoint.ServerPublicKey.size() != 32)) {
    std::abort();
  }
  (void)state::veltosocksProfileVersion(text);
  for (const char* protocol : {"", "veltosocks", "veltovpn", "wireguard", "openvpn"}) {
    state::Profile p;
    p.Name = size % 2 ? "fuzz.conf" : "fuzz.json";
    p.Protocol = protocol;
    auto r = connectconfig::resolveProfileData("imported.profile", text, frontend, p);
    if (!r) {
      if (r.error().Message().empty()) std::abort();
      continue;
    }
    if (!r->TransportOverride.empty() || !r->Source.empty()) std::abort();
    if ((r->Protocol == "wireguard") != (r->WireGuard != nullptr)) std::abort();
    if ((r->Protocol == "veltosocks") != (r->Veltosocks != nullptr)) std::abort();
  }
  return 0;
}
