// The real answers of a question, as the fake-IP store keeps them behind its leases.
#include "engine/dnsrouter/chain.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

Result<std::vector<split::FakeIPRealAnswer>> dnsRouterFakeIPRealAnswers(
    std::span<const uint8_t> reply, std::string_view name, uint16_t qtype, uint16_t qclass) {
  auto m = dnsmsg::Parse(reply);
  if (!m) return Fail(errFakeIPIncompleteResponse);
  const dnsmsg::Header& h = m->header;
  if (!h.response || h.truncated ||
      (h.rcode != dnsmsg::RCode::kSuccess && h.rcode != dnsmsg::RCode::kNameError) ||
      m->questions.empty()) {
    return Fail(errFakeIPIncompleteResponse);
  }
  const dnsmsg::Question& q = m->questions.front();
  if (NormalQuestionName(q) != name || static_cast<uint16_t>(q.type) != qtype ||
      static_cast<uint16_t>(q.cls) != qclass) {
    return Fail(errFakeIPIncompleteResponse);
  }
  std::vector<split::FakeIPRealAnswer> out;
  if (h.rcode == dnsmsg::RCode::kNameError) return out;
  const dnsRouterChain chain = dnsRouterChainOf(*m, std::string(name), qclass);
  for (const dnsmsg::Resource& r : m->answers) {
    if (!chain.Owns(r.header)) continue;
    netaddr::IPText ip;
    if (auto* a = std::get_if<dnsmsg::AData>(&r.data); a && qtype == 1) {
      std::copy(a->addr.begin(), a->addr.end(), ip.bytes.begin());
    } else if (auto* a6 = std::get_if<dnsmsg::AAAAData>(&r.data); a6 && qtype == 28) {
      ip.bytes = a6->addr;
      ip.v6 = true;
      // The store keys an AAAA question by IPv6 addresses: a mapped one is no real answer.
      if (ip.Mapped()) continue;
    } else {
      continue;
    }
    if (ip.Unspecified()) continue;
    const Duration ttl = std::chrono::seconds(std::min(r.header.ttl, chain.ttl));
    auto same = std::find_if(out.begin(), out.end(), [&](const split::FakeIPRealAnswer& x) {
      return x.Real.bytes == ip.bytes && x.Real.v6 == ip.v6;
    });
    if (same != out.end()) {
      same->TTL = std::min(same->TTL, ttl);
      continue;
    }
    out.push_back({.Real = ip, .TTL = ttl});
  }
  return out;
}

}  // namespace velto::dnsrouter
