// Parses arbitrary bytes as the earlier desktop client's settings file and decodes its byte-array
// values and domain lists; also normalises them as split DNS endpoints, whose canonical text must
// normalise to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/split_dns.h"
#include "desktopimport/desktopimport.h"
#include "state/persistent_state.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = desktopimport::parseINI(text);
  if (ini) {
    for (const auto& [section, keys] : *ini) {
      for (const auto& [key, value] : keys) {
        (void)desktopimport::decodeQTByteArray(value);
        (void)desktopimport::parseDomainList(value);
      }
    }
    state::PersistentState st;
    desktopimport::importProxyListeners(&st, *ini);
    for (const state::Listener& l : st.ProxyListeners) {
      if (l.Address.rfind("127.0.0.1:", 0) != 0) std::abort();
    }
  }
  auto canon = config::normalizeSplitLocalDNSEndpoint(text.substr(0, 80));
  if (canon) {
    auto again = config::normalizeSplitLocalDNSEndpoint(*canon);
    if (!again || *again != *canon) std::abort();
  }
  return 0;
}
