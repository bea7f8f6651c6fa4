// The last step of every resolved query: the answers fitted to the routes, a SERVFAIL when the
// fake-IP state moved on while the query was out, route hints, the real answers stored, and
// the rewrite onto fake addresses.
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

using split::RouteAction;

namespace {

std::vector<uint8_t> servfail(std::span<const uint8_t> reply) {
  auto r = dnsmsg::dnsRouterErrorResponse(reply, 2);
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

}  // namespace

bool PacketDNSRouter::fakeIPSnapshotCurrent(const dnsRouterConfigSnapshot& snap) {
  if (!snap.fakeIP.Exists()) return true;
  {
    std::lock_guard l(mu_);
    if (closedLocked()) return false;
  }
  // The store is asked without the router's lock: its own lock is held across each projection's
  // cache write, and every other query of the router would wait behind it. A close or a new
  // generation after this point is caught like one that comes a moment after the answer.
  return snap.fakeIP.RuntimeActive() &&
         snap.fakeIP.ResolutionGeneration() == snap.fakeIPGeneration;
}

std::vector<uint8_t> PacketDNSRouter::finalizeReply(std::vector<uint8_t> reply,
                                                    const dnsRouterPlan& plan,
                                                    const dnsRouterConfigSnapshot& snap) {
  dnsRouterReplyAnswers answers(reply);
  if (auto f = dnsRouterFilterUnsupportedRouteAnswers(answers, plan, snap)) {
    reply = std::move(*f);
    answers.reset(reply);
  }
  if (auto f = dnsRouterPreferRouteAlignedAnswers(answers, plan, snap)) {
    reply = std::move(*f);
    answers.reset(reply);
  }
  if (!fakeIPSnapshotCurrent(snap)) return servfail(reply);
  if (plan.Refresh) return reply;
  applyRouteHints(answers, plan, snap);
  if (snap.fakeIP.Exists() && !plan.Name.empty()) {
    auto real = dnsRouterFakeIPRealAnswers(reply, plan.Name, plan.QType, plan.QClass);
    if (real) {
      for (split::FakeIPRealAnswer& a : *real) a.ObservedAt = plan.ObservedAt;
      snap.fakeIP.UpdateResolution(plan.Name, plan.QType, plan.QClass, *real,
                                   snap.fakeIPGeneration);
    }
  }
  if (auto rw = rewriteFakeIP(reply, plan, snap)) return std::move(*rw);
  return reply;
}

std::optional<std::vector<uint8_t>> PacketDNSRouter::rewriteFakeIP(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  const split::FakeIPStore& store = snap.fakeIP;
  if (!store.Exists() || !store.Enabled() || !plan.Explicit || plan.Name.empty()) {
    return std::nullopt;
  }
  if (plan.Route != RouteAction::Proxy && plan.Route != RouteAction::Direct) return std::nullopt;
  if (plan.QType != 1 && plan.QType != 28) return std::nullopt;
  if (plan.DNSSECOK) {
    fakeIPDNSSecSkip.fetch_add(1);
    return std::nullopt;
  }
  if (snap.fakeIPFilter && snap.fakeIPFilter->Match(plan.Name)) {
    fakeIPFilterHits.fetch_add(1);
    return std::nullopt;
  }
  auto real = dnsRouterFakeIPRealAnswers(reply, plan.Name, plan.QType, plan.QClass);
  if (!real) return std::nullopt;
  std::vector<split::FakeIPProjection> projections;
  for (const split::FakeIPRealAnswer& a : *real) {
    if (dnsRouterUnsupportedRouteAnswer(a.Real, plan, snap)) continue;
    split::Decision d = dnsRouterRulesOnlyDecision(a.Real, snap);
    if (d.Action == RouteAction::Block || d.Action == plan.Route) continue;
    if (d.Source == split::kSourceCustom || d.Source == split::kSourceHardBlock ||
        d.Source == split::kSourceLinkLocal || d.Source == split::kSourceDNSHint ||
        d.Source == split::kSourceLoopback) {
      continue;
    }
    projections.push_back({.Domain = plan.Name,
                           .Real = a.Real,
                           .Action = plan.Route,
                           .TTL = a.TTL,
                           .ObservedAt = plan.ObservedAt});
  }
  if (projections.empty()) return std::nullopt;
  if (!store.SupportsQType(plan.QType)) {
    fakeIPMissingPool.fetch_add(1);
    dnsDebugf("split dns fake-ip missing pool qname=%s qtype=%d projections=%d", plan.Name,
              plan.QType, projections.size());
    auto empty = dnsRouterEmptyAnswerResponse(reply);
    if (!empty) return std::nullopt;
    return std::move(*empty);
  }
  auto answer = store.ProjectAnswerAtGeneration({plan.Name, plan.QType, plan.QClass}, projections,
                                                snap.fakeIPGeneration);
  if (!answer) {
    if (errors::Is(answer.error(), split::ErrFakeIPProjectionDisabled)) return std::nullopt;
    if (errors::Is(answer.error(), split::ErrFakeIPCapacityExhausted)) {
      fakeIPCapacityFallback.fetch_add(1);
      dnsDebugf("split dns fake-ip capacity exhausted; returning real answer");
      return std::nullopt;
    }
    return servfail(reply);
  }
  auto rw = dnsRouterRewriteFakeIPResponse(reply, *answer, store.clock());
  if (!rw) return std::nullopt;
  fakeIPProjected.fetch_add(1);
  dnsDebugf("split dns fake-ip projected qname=%s qtype=%d projections=%d", plan.Name, plan.QType,
            projections.size());
  return std::move(*rw);
}

Result<std::vector<uint8_t>> PacketDNSRouter::finalizeQueryReply(
    std::vector<uint8_t> reply, dnsRouterPlan plan, const dnsRouterConfigSnapshot& snap,
    const dnsRouterTCPLeg* leg) {
  if (plan.ObservedAt.IsZero()) plan.ObservedAt = snap.fakeIP.clock();
  if (plan.ObservedAtOut != nullptr) *plan.ObservedAtOut = plan.ObservedAt;
  // A TCP query interrupted meanwhile (close, reset, its client gone) takes no answer into the
  // fake-IP state.
  if (leg) {
    if (Error e = leg->interruptedError()) return Fail(e);
  }
  return finalizeReply(std::move(reply), plan, snap);
}

Result<std::vector<uint8_t>> PacketDNSRouter::finalizeDualQueryReply(
    std::span<const uint8_t> query, std::vector<dnsRouterDualResult> results, dnsRouterPlan plan,
    const dnsRouterConfigSnapshot& snap, const dnsRouterTCPLeg* leg) {
  if (std::optional<size_t> i = dnsRouterSelectDualResult(results, snap)) {
    plan.ObservedAt = results[*i].observedAt;
    return finalizeQueryReply(std::move(results[*i].packet), std::move(plan), snap, leg);
  }
  auto nx = dnsmsg::dnsRouterErrorResponse(query, 3);
  if (!nx) return Fail(nx.error());
  return finalizeQueryReply(std::move(*nx), std::move(plan), snap, leg);
}

}  // namespace velto::dnsrouter
