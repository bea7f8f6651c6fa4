// Arbitrary bytes through the connect-protocol detectors and the protocol word parser: a
// detected word is always one a resolver runs, and every refusal is an error that says why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sentinels.h"
#include "connectconfig/connectconfig.h"
#include "control/api/api.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"node.json", "wg0.conf", "x.ovpn", "profile"}) {
    auto p = connectconfig::detectConnectProtocolData(name, text);
    if (p ? (*p != "veltosocks" && *p != "wireguard") : !errors::Is(p.error(), ErrInvalidInput)) {
      std::abort();
    }
  }
  auto node = connectconfig::detectNodeConnectProtocolData(text);
  if (node && *node != "veltosocks" && *node != "wireguard") std::abort();
  if (!node && node.error().Message().empty()) std::abort();
  const std::string word(text.substr(0, 64));
  auto parsed = control::api::ParseConnectProtocol(word);
  if (parsed && *parsed != "auto" && *parsed != "veltosocks" && *parsed != "veltovpn" &&
      *parsed != "wireguard") {
    std::abort();
  }
  return 0;
}
