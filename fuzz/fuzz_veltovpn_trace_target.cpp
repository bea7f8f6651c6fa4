// The decision trace's reading of a target: the host split off a target text, and that host as
// an address. A host never keeps a bracket at either end; an address
// read from it is never IPv4-mapped, and reads the same again from its own text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/veltovpn/veltovpn_process.h"
#include "netaddr/prefix.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  const std::string host = veltovpn::traceTargetHost(target);
  if (!host.empty()) {
    if (host.front() == '[' || host.back() == ']' || host.front() == ']' || host.back() == '[') {
      std::abort();
    }
  }
  std::optional<netaddr::IPText> addr = veltovpn::traceTargetAddr(host);
  if (addr) {
    if (addr->Mapped()) std::abort();
    std::optional<netaddr::IPText> again = veltovpn::traceTargetAddr(netaddr::FormatIP(*addr));
    if (!again || !netaddr::EqualIP(*again, *addr)) std::abort();
  }
  return 0;
}
