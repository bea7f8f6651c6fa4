// Reads arbitrary bytes as a flow's first bytes: the server name of a TLS ClientHello. The parser
// must never crash, and a name, when one comes out, is in lower case and never an address literal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/veltovpn/internal.h"
#include "netaddr/text.h"

using namespace velto;
using namespace velto::veltovpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string name = sniffTLSClientHelloSNI(in);
  (void)sniffTLSServerName(in);
  if (name.empty()) return 0;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') abort();
  }
  if (netaddr::ParseIP(name, true)) abort();
  return 0;
}
