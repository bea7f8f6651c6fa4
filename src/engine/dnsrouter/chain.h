// The names a question's CNAME chain reaches in a reply: the records those names own are the
// question's answers; every other owner's records are not.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dnsmsg/dnsmsg.h"

namespace velto::dnsrouter {

inline std::string NormalQuestionName(const dnsmsg::Question& q) {
  return dnsmsg::NormalName(q.name.String());
}

struct dnsRouterChain {
  std::unordered_set<std::string> reached;
  uint16_t qclass = 0;
  // The smallest TTL of the edges that leave a reached name (4294967295 without any).
  uint32_t ttl = 0xFFFFFFFF;

  bool Owns(const dnsmsg::ResourceHeader& h) const {
    return static_cast<uint16_t>(h.cls) == qclass &&
           reached.contains(dnsmsg::NormalName(h.name.String()));
  }
};

// Breadth first from name over the CNAME answers of class qclass; each name is reached once, so
// a loop ends.
inline dnsRouterChain dnsRouterChainOf(const dnsmsg::Message& m, const std::string& name,
                                       uint16_t qclass) {
  std::unordered_map<std::string, std::vector<std::pair<std::string, uint32_t>>> edges;
  for (const dnsmsg::Resource& r : m.answers) {
    auto* c = std::get_if<dnsmsg::CNAMEData>(&r.data);
    if (c == nullptr || static_cast<uint16_t>(r.header.cls) != qclass) continue;
    edges[dnsmsg::NormalName(r.header.name.String())].push_back(
        {dnsmsg::NormalName(c->target.String()), r.header.ttl});
  }
  dnsRouterChain chain{.qclass = qclass};
  std::deque<std::string> todo{name};
  chain.reached.insert(name);
  while (!todo.empty()) {
    std::string n = std::move(todo.front());
    todo.pop_front();
    auto it = edges.find(n);
    if (it == edges.end()) continue;
    for (const auto& [target, ttl] : it->second) {
      chain.ttl = std::min(chain.ttl, ttl);
      if (chain.reached.insert(target).second) todo.push_back(target);
    }
  }
  return chain;
}

}  // namespace velto::dnsrouter
