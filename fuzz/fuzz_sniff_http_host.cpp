// Reads arbitrary bytes as a flow's first bytes: the Host header of an HTTP request head. A
// name, when one comes out, is in normal form and is never an address literal.
#include <cstdint>
#include <cstdlib>

#include "engine/veltovpn/internal.h"
#include "netaddr/text.h"

using namespace velto;
using namespace velto::veltovpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name = sniffHTTPHost(std::span<const uint8_t>(data, size));
  if (name.empty()) return 0;
  if (normalizeSniffedDomain(name) != name) abort();
  if (netaddr::ParseIP(name, true)) abort();
  return 0;
}
