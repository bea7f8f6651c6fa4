// The veltovpn DNS runtime's readings of resolver texts: each input line is one local resolver
// entry and one tunnel DNS entry. What is accepted must be well formed: every local endpoint has
// an address and prints as a text that reads back to the same endpoint; the tunnel DNS target is on
// port 53 and is an IPv4 target (type 1, dotted text) or an IPv6 one (type 4) that packs as a
// target address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/veltovpn/veltovpn_process.h"
#include "netaddr/text.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> lines;
  for (size_t at = 0; at <= text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.emplace_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  for (const dnsrouter::Endpoint& e : veltovpn::veltoVPNDNSRouterEndpoints(lines)) {
    if (!e.ip) std::abort();
    std::vector<dnsrouter::Endpoint> again = veltovpn::veltoVPNDNSRouterEndpoints({e.String()});
    if (again.size() != 1 || !(again[0] == e)) std::abort();
  }
  Result<protocol::TargetAddr> t = veltovpn::VeltoVPNTunnelDNSTarget(lines);
  if (t) {
    if (t->Port != 53) std::abort();
    std::optional<netaddr::IPText> ip = netaddr::ParseIP(t->Host);
    if (!ip || ip->Mapped()) std::abort();
    if ((t->AddrType == 1) != !ip->v6 || (t->AddrType != 1 && t->AddrType != 4)) std::abort();
    if (!protocol::PackTargetAddr(*t)) std::abort();
  }
  return 0;
}
