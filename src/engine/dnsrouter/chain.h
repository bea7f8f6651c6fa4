// The names a question's CNAME chain reaches in a reply: the records those names own are the
// question's answers; every other owner's records are not.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dnsmsg/dnsmsg.h"

namespace velto::dnsrouter {

// Up to this many CNAME records, a reply's names are kept in a list compared on the wire form;
// past it, in a set of their normal forms.
inline constexpr size_t kDNSRouterChainListEdges = 16;

struct dnsRouterChain {
  // The names reached, the question's first. A reply names a few at most: a list compared on the
  // wire form without regard to letter case costs less than a set of lower-cased copies. A reply
  // with many CNAME records reaches its names in normal instead (lower case, no trailing dot), so
  // that a long chain, which a resolver may send on purpose, costs a look-up per record rather
  // than a walk of the list.
  std::vector<dnsmsg::Name> reached;
  std::unordered_set<std::string> normal;
  uint16_t qclass = 0;
  // The smallest TTL of the edges that leave a reached name (4294967295 without any).
  uint32_t ttl = 0xFFFFFFFF;

  bool Reaches(const dnsmsg::Name& n) const {
    if (!normal.empty()) return normal.contains(n.NormalText());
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
  auto edge = [&](const dnsmsg::Resource& r) {
    return static_cast<uint16_t>(r.header.cls) == qclass &&
           std::holds_alternative<dnsmsg::CNAMEData>(r.data);
  };
  dnsRouterChain chain{.qclass = qclass};
  if (static_cast<size_t>(std::count_if(m.answers.begin(), m.answers.end(), edge)) >
      kDNSRouterChainListEdges) {
    std::unordered_map<std::string, std::vector<std::pair<std::string, uint32_t>>> edges;
    for (const dnsmsg::Resource& r : m.answers) {
      if (!edge(r)) continue;
      edges[r.header.name.NormalText()].push_back(
          {std::get<dnsmsg::CNAMEData>(r.data).target.NormalText(), r.header.ttl});
    }
    std::string first = name.NormalText();
    std::deque<std::string> todo{first};
    chain.normal.insert(std::move(first));
    while (!todo.empty()) {
      std::string n = std::move(todo.front());
      todo.pop_front();
      auto it = edges.find(n);
      if (it == edges.end()) continue;
      for (const auto& [target, ttl] : it->second) {
        chain.ttl = std::min(chain.ttl, ttl);
        if (chain.normal.insert(target).second) todo.push_back(target);
      }
    }
    return chain;
  }
  chain.reached.push_back(name);
  for (size_t i = 0; i < chain.reached.size(); i++) {
    for (const dnsmsg::Resource& r : m.answers) {
      if (!edge(r) || !r.header.name.EqualFold(chain.reached[i])) continue;
      chain.ttl = std::min(chain.ttl, r.header.ttl);
      const dnsmsg::Name& target = std::get<dnsmsg::CNAMEData>(r.data).target;
      if (!chain.Reaches(target)) chain.reached.push_back(target);
    }
  }
  return chain;
}

}  // namespace velto::dnsrouter
