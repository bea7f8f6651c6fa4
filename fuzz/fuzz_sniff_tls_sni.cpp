// Reads arbitrary bytes as a flow's first bytes: the server name of a TLS ClientHello. A name,
// when one comes out, is already in normal form (normalising it again changes nothing) and is
// never an address literal.
#include <cstdint>
#include <cstdlib>

#include "engine/veltovpn/internal.h"
#include "netaddr/text.h"

using namespace velto;
using namespace velto::veltovpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  std::string name = sniffTLSClientHelloSNI(in);
  (void)sniffTLSServerName(in);
  if (name.empty()) return 0;
  if (normalizeSniffedDomain(name) != name) abort();
  if (netaddr::ParseIP(name, true)) abort();
  return 0;
}
