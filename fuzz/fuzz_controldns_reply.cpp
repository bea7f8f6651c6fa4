// Reads arbitrary bytes as a reply to the control-plane resolver's query, and as a resolv.conf
// text. Whatever is accepted as an answer must hold only addresses of the queried type; the
// servers taken from resolv.conf must survive the system DNS filter's own checks.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controldns/controldns.h"
#include "controldns/message.h"

using namespace velto::controldns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const uint16_t id = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  for (uint16_t qtype : {kTypeA, kTypeAAAA}) {
    auto got = parseDNSAnswerAddrs(in, qtype, id, "api.velto.test");
    if (!got) continue;
    for (const auto& a : got->addrs) {
      if (a.is_v4() != (qtype == kTypeA)) abort();
    }
    if (got->ttl.count() < 0) abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const AddrPort& ep : FilterSystemDNSEndpoints(ParseResolvConfNameservers(text))) {
    if (!usableSystemDNSServerAddr(ep.Addr) || ep.Port != 53) abort();
  }
  return 0;
}
