// The router's pure query helpers on arbitrary input: the reverse-name parser, the client's UDP
// size limit, the stub-limit truncation and the real answers of a question. The reverse name an
// address comes from must name that address again in canonical form; the limit stays in
// 512..65535; a limited reply is the reply itself when it fits, else a truncated message within
// the limit; real answers match the asked family and never hold a mapped IPv6 address.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "dnsmsg/dnsmsg.h"
#include "engine/dnsrouter/resolution.h"
#include "support/fake_dns_packet.h"

using namespace velto;
using namespace velto::dnsrouter;

namespace {

std::string CanonicalReverseName(const netaddr::IPText& a) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  if (!a.v6) {
    for (int i = 3; i >= 0; i--) out += std::to_string(a.bytes[i]) + ".";
    return out + "in-addr.arpa.";
  }
  for (int i = 15; i >= 0; i--) {
    out += kHex[a.bytes[i] & 0xf];
    out += '.';
    out += kHex[a.bytes[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa.";
}

PacketDNSRouter& Router() {
  static FakeClock clock;
  static std::shared_ptr<PacketDNSRouter> router =
      *NewDNSRouter({.dialer = std::make_shared<testing::FakePacketDialer>(clock), .clock = clock});
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto a = dnsRouterReversePTRAddr(text)) {
    auto again = dnsRouterReversePTRAddr(CanonicalReverseName(*a));
    if (!again || again->bytes != a->bytes || again->v6 != a->v6) abort();
  }

  const int limit = dnsRouterStubUDPLimit(in);
  if (limit < 512 || limit > 65535) abort();

  // The first two bytes split the rest into a query and a reply.
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(size - 2, size_t(data[0] << 8 | data[1]));
  std::span<const uint8_t> query = in.subspan(2, split), reply = in.subspan(2 + split);
  const int queryLimit = dnsRouterStubUDPLimit(query);
  auto limited = Router().limitStubReply(query, std::vector<uint8_t>(reply.begin(), reply.end()));
  if (limited) {
    if (reply.size() <= size_t(queryLimit)) {
      if (!std::equal(limited->begin(), limited->end(), reply.begin(), reply.end())) abort();
    } else {
      if (limited->size() > size_t(queryLimit)) abort();
      auto m = dnsmsg::Parse(*limited);
      if (!m || !m->header.truncated || !m->header.response || !m->answers.empty()) abort();
    }
  }

  if (auto q = dnsmsg::dnsFirstQuestion(reply)) {
    for (uint16_t qtype : {uint16_t(1), uint16_t(28), q->qtype}) {
      auto real = dnsRouterFakeIPRealAnswers(reply, q->name, qtype, q->qclass);
      if (!real) continue;
      for (const split::FakeIPRealAnswer& a : *real) {
        if (qtype == 1 && a.Real.v6) abort();
        if (qtype == 28 && (!a.Real.v6 || a.Real.Mapped())) abort();
        if (a.TTL < Duration::zero()) abort();
      }
    }
  }
  return 0;
}
