// The names a question's CNAME chain reaches in a reply: the records those names own are the
// question's answers; every other owner's records are not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "dnsmsg/dnsmsg.h"

namespace velto::dnsrouter {

struct dnsRouterChain {
  // The names reached, the question's first. A reply names a few at most: a list compared on the
  // wire form without regard to letter case costs less than a set of lower-cased copies.
  std::vector<dnsmsg::Name> reached;
  uint16_t qclass = 0;
  // The smallest TTL of the edges that leave a reached name (4294967295 without any).
  uint32_t ttl = 0xFFFFFFFF;

  bool Reaches(const dnsmsg::Name& n) const {
    return std::any_of(reached.begin(), reached.end(),
                       [&](const dnsmsg::Name& r) { return r.EqualFold(n); });
  }
  bool Owns(const dnsmsg::ResourceHeader& h) const {
    return static_cast<uint16_t>(h.cls) == qclass && Reaches(h.name);
  }
};

// Breadth first from name over the CNAME answers of class qclass; each name is reached once, so
// a loop ends.
inline dnsRouterChain dnsRouterChainOf(const dnsmsg::Message& m, const dnsmsg::Name& name,
                                       uint16_t qclass) {
  dnsRouterChain chain{.qclass = qclass};
  chain.reached.push_back(name);
  for (size_t i = 0; i < chain.reached.size(); i++) {
    for (const dnsmsg::Resource& r : m.answers) {
      auto* c = std::get_if<dnsmsg::CNAMEData>(&r.data);
      if (c == nullptr || static_cast<uint16_t>(r.header.cls) != qclass) continue;
      if (!r.header.name.EqualFold(chain.reached[i])) continue;
      chain.ttl = std::min(chain.ttl, r.header.ttl);
      if (!chain.Reaches(c->target)) chain.reached.push_back(c->target);
    }
  }
  return chain;
}

}  // namespace velto::dnsrouter
