#include "engine/dnsrouter/tunnel_upstream.h"

#include <algorithm>

#include "engine/dnsrouter/errors.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::dnsrouter {

namespace {

bool Supported(const AddrSupporter* s, const Endpoint& e) {
  return s == nullptr || (e.ip && s->SupportsAddr(*e.ip));
}

}  // namespace

void dnsRouterBaselines::note(const std::shared_ptr<dnsUDPTransport>& t, const Endpoint& ep) {
  const dnsRouterTransportEndpoint key{t.get(), ep};
  if (counts.contains(key)) return;
  counts[key] = t->receiveSequence(ep);
  if (std::find(held.begin(), held.end(), t) == held.end()) held.push_back(t);
}

void dnsRouterBaselines::merge(const dnsRouterBaselines& other) {
  for (const auto& [k, v] : other.counts) counts[k] = v;
  for (const auto& t : other.held) {
    if (std::find(held.begin(), held.end(), t) == held.end()) held.push_back(t);
  }
}

dnsRouterTunnelUpstream::Primary dnsRouterTunnelUpstream::primary(
    const AddrSupporter* supporter) const {
  Primary p;
  if (selector) {
    auto [index, revision] = selector->UDPUpstream();
    p.selected = index;
    p.revision = revision;
  }
  const int n = int(endpoints.size());
  auto usable = [&](int i) { return endpoints[i].ip && Supported(supporter, endpoints[i]); };
  if (p.selected >= 0 && p.selected < n && usable(p.selected)) {
    p.index = p.selected;
    return p;
  }
  for (int i = 0; i < n; i++) {
    if (usable(i)) {
      p.index = i;
      return p;
    }
  }
  for (int i = 0; i < n; i++) {
    if (endpoints[i].ip) {
      p.index = i;
      return p;
    }
  }
  return p;
}

dnsRouterUDPPlan dnsRouterTunnelUpstream::plan(const AddrSupporter* supporter) const {
  dnsRouterUDPPlan out;
  const int n = int(endpoints.size());
  if (n == 0) return out;
  const Primary p = primary(supporter);
  auto target = [&](int i) {
    return dnsRouterTarget{.endpoint = endpoints[i],
                           .codec = composer,
                           .native = native,
                           .candidate = i,
                           .generation = generation};
  };
  out.first.push_back(target(p.index));
  out.retry.push_back(target(p.index));
  std::unordered_map<Endpoint, int, EndpointHash> alternatives;
  for (int j = 1; j < n; j++) {
    const int i = (p.index + j) % n;
    if (!endpoints[i].ip || !Supported(supporter, endpoints[i])) continue;
    out.retry.push_back(target(i));
    alternatives.emplace(endpoints[i], i);
  }
  if (selector && p.index == p.selected && !alternatives.empty()) {
    out.failover = dnsRouterTunnelFailover{.selector = selector,
                                           .revision = p.revision,
                                           .primary = endpoints[p.index],
                                           .alternatives = std::move(alternatives)};
  }
  return out;
}

void dnsRouterTunnelFailover::observeFirstAttempt(const Context& attempt, bool fullBudget, bool,
                                                  std::string_view raceReason,
                                                  const std::vector<Endpoint>& written,
                                                  const Error& socketErr) {
  if (raceReason == "udp_timeout") {
    primaryFailed = fullBudget && errors::Is(Cause(attempt), errDNSUDPAttemptTimedOut);
    return;
  }
  if (!written.empty() || !socketErr) return;
  const std::string kind = dnsRouterSocketErrorKind(socketErr);
  primaryFailed = kind == "refused" || kind == "unreachable";
}

void dnsRouterTunnelFailover::confirm(const Endpoint& ep, const dnsRouterBaselines& baselines) {
  if (!primaryFailed || !selector) return;
  auto alt = alternatives.find(ep);
  if (alt == alternatives.end()) return;
  for (const auto& [te, base] : baselines.counts) {
    if (!(te.endpoint == primary)) continue;
    if (te.transport->receiveSequence(primary) != base) return;
  }
  if (selector->ConfirmUDPUpstream(alt->second, revision)) {
    dnsDebugf("split dns tunnel upstream confirmed endpoint=tunnel#%d", alt->second + 1);
  }
}

std::string dnsRouterSocketErrorKind(const Error& err) {
  if (err && errors::Is(err, ErrClosedConnection)) return "closed";
  return socketerr::Kind(err);
}

std::vector<dnsRouterTarget> dnsRouterLocalTargets(const std::vector<Endpoint>& endpoints,
                                                   const AddrSupporter* supporter,
                                                   std::shared_ptr<dnsDirectGeneration> direct) {
  std::vector<dnsRouterTarget> out;
  for (const Endpoint& e : endpoints) {
    if (!Supported(supporter, e)) continue;
    out.push_back(dnsRouterTarget{.endpoint = e, .direct = direct});
  }
  return out;
}

}  // namespace velto::dnsrouter
