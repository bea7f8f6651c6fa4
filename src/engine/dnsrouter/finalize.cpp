// The last step of every resolved query: the answers fitted to the routes, a SERVFAIL when the
// fake-IP state moved on while the query was out, route hints, the real answers stored, and
// the rewrite onto fake addresses.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

using split::RouteAction;

namespace {

// Takes a resolved reply, its plan and the configuration snapshot the query ran on, and produces
// the bytes for the client. A dual query first has one leg's packet chosen; then prepareFinalize
// settles the observation time, finalizeBeforeRewrite filters and records the real answers,
// fakeIPRewriteFor picks the addresses to replace, and rewriteWithAnswer applies what the store
// returned. The plain and awaiting forms share these steps and differ in how they wait for the
// store. Between steps an empty optional means going on with the reply as it stands. The order
// matters, because hints and stored answers must come from real addresses, before the rewrite.
std::vector<uint8_t> servfail(std::span<const uint8_t> reply) {
  auto r = dnsmsg::dnsRouterErrorResponse(reply, 2);
  return r ? std::move(*r) : std::vector<uint8_t>{};
}

}  // namespace

bool PacketDNSRouter::fakeIPSnapshotCurrent(const dnsRouterConfigSnapshot& snap) {
  // Without a store no fake-IP state can be out of date, so this is true even on a closed router.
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

std::optional<std::vector<uint8_t>> PacketDNSRouter::finalizeBeforeRewrite(
    std::vector<uint8_t>& reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap) {
  dnsRouterReplyAnswers answers(reply);
  if (auto f = dnsRouterFilterUnsupportedRouteAnswers(answers, plan, snap)) {
    reply = std::move(*f);
    // The parsed view belongs to the old bytes, so it is reset before the next step reads it.
    answers.reset(reply);
  }
  if (auto f = dnsRouterPreferRouteAlignedAnswers(answers, plan, snap)) {
    reply = std::move(*f);
    answers.reset(reply);
  }
  // Checked before anything is recorded, so that a reply from an older generation leaves neither
  // hints nor real answers behind.
  if (!fakeIPSnapshotCurrent(snap)) return servfail(reply);
  // A refresh wants the real addresses, so it ends here with the filtered reply: no hints, no
  // store update, no rewrite.
  if (plan.Refresh) return std::move(reply);
  applyRouteHints(answers, plan, snap);
  if (snap.fakeIP.Exists() && !plan.Name.empty()) {
    auto real = dnsRouterFakeIPRealAnswers(reply, plan.Name, plan.QType, plan.QClass);
    // If the answers cannot be extracted, nothing is stored and the reply still goes on to the
    // rewrite.
    if (real) {
      for (split::FakeIPRealAnswer& a : *real) a.ObservedAt = plan.ObservedAt;
      // The generation goes along because the store may have moved on since the check above.
      snap.fakeIP.UpdateResolution(plan.Name, plan.QType, plan.QClass, *real,
                                   snap.fakeIPGeneration);
    }
  }
  return std::nullopt;
}

std::vector<uint8_t> PacketDNSRouter::finalizeReply(std::vector<uint8_t> reply,
                                                    const dnsRouterPlan& plan,
                                                    const dnsRouterConfigSnapshot& snap) {
  if (auto done = finalizeBeforeRewrite(reply, plan, snap)) return std::move(*done);
  if (auto rw = rewriteFakeIP(reply, plan, snap)) return std::move(*rw);
  return reply;
}

// plan and snap are references used after the wait, so the caller must keep both alive until this
// finishes; finalizeQueryReplyAsync holds its plan in its own frame meanwhile.
boost::asio::awaitable<std::vector<uint8_t>> PacketDNSRouter::finalizeReplyAsync(
    std::vector<uint8_t> reply, const dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap) {
  if (auto done = finalizeBeforeRewrite(reply, plan, snap)) co_return std::move(*done);
  std::optional<dnsRouterFakeIPRewrite> rw = fakeIPRewriteFor(reply, plan, snap);
  if (!rw) co_return reply;
  if (rw->ready) co_return std::move(*rw->ready);
  const split::FakeIPStore& store = snap.fakeIP;
  const split::FakeIPQuestionKey question{plan.Name, plan.QType, plan.QClass};
  const uint64_t generation = snap.fakeIPGeneration;
  // The store answers once the leases are on disk, written in one go with those of the queries
  // beside this one, while this query's thread goes on with other work. Nothing of this frame is
  // used once the store holds the completion: it may resume on another thread at once.
  Result<split::FakeIPAnswer> answer =
      co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                           void(Result<split::FakeIPAnswer>)>(
          [&store, &question, &rw, generation](auto handler) {
            // Taken before the handler is moved into the completion, which needs the executor to
            // post the resumption.
            auto ex = boost::asio::get_associated_executor(handler);
            store.ProjectAnswerAtGenerationThen(
                question, rw->projections, generation,
                [ex, h = std::move(handler)](Result<split::FakeIPAnswer> r) mutable {
                  // Posting resumes the coroutine on its own executor, not inside the store's call
                  // to the completion.
                  boost::asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable {
                    std::move(h)(std::move(r));
                  });
                });
          },
          boost::asio::use_awaitable);
  if (auto out = rewriteWithAnswer(reply, plan, snap, std::move(answer), rw->projections.size())) {
    co_return std::move(*out);
  }
  co_return reply;
}

std::optional<PacketDNSRouter::dnsRouterFakeIPRewrite> PacketDNSRouter::fakeIPRewriteFor(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  const split::FakeIPStore& store = snap.fakeIP;
  if (!store.Exists() || !store.Enabled() || !plan.Explicit || plan.Name.empty()) {
    return std::nullopt;
  }
  if (plan.Route != RouteAction::Proxy && plan.Route != RouteAction::Direct) return std::nullopt;
  // 1 is A and 28 is AAAA; replies to other question types stay as they are.
  if (plan.QType != 1 && plan.QType != 28) return std::nullopt;
  // A client that validates DNSSEC could not match fake addresses to the real signatures, so it
  // keeps the real answer.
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
  dnsRouterFakeIPRewrite rw;
  for (const split::FakeIPRealAnswer& a : *real) {
    if (dnsRouterUnsupportedRouteAnswer(a.Real, plan, snap)) continue;
    // Asks what the rules would do with the bare address, without the name. A fake address is
    // needed where that differs from the name's route: for a name routed Proxy whose addresses are
    // decided Proxy and Direct, just the second is projected, and the reply then mixes one real
    // and one fake address.
    split::Decision d = dnsRouterRulesOnlyDecision(a.Real, snap);
    if (d.Action == RouteAction::Block || d.Action == plan.Route) continue;
    // Decisions from these sources keep the real address in the reply even when their action
    // differs from the name's route.
    if (d.Source == split::kSourceCustom || d.Source == split::kSourceHardBlock ||
        d.Source == split::kSourceLinkLocal || d.Source == split::kSourceDNSHint ||
        d.Source == split::kSourceLoopback) {
      continue;
    }
    // The projection carries the name's route, not the one the address alone would get.
    rw.projections.push_back({.Domain = plan.Name,
                              .Real = a.Real,
                              .Action = plan.Route,
                              .TTL = a.TTL,
                              .ObservedAt = plan.ObservedAt});
  }
  if (rw.projections.empty()) return std::nullopt;
  // Asked after the projections are collected, so a reply that needs no fake address keeps its
  // real answers even when no pool serves its type.
  if (!store.SupportsQType(plan.QType)) {
    fakeIPMissingPool.fetch_add(1);
    dnsDebugf("split dns fake-ip missing pool qname=%s qtype=%d projections=%d", plan.Name,
              plan.QType, rw.projections.size());
    auto empty = dnsRouterEmptyAnswerResponse(reply);
    // If the empty answer cannot be built either, the real reply stands.
    if (!empty) return std::nullopt;
    rw.ready = std::move(*empty);
  }
  return rw;
}

std::optional<std::vector<uint8_t>> PacketDNSRouter::rewriteWithAnswer(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap, Result<split::FakeIPAnswer> answer,
    size_t projections) {
  if (!answer) {
    // With projection disabled or, below, the pool's capacity used up, the client gets the real
    // addresses and the query does not fail.
    if (errors::Is(answer.error(), split::ErrFakeIPProjectionDisabled)) return std::nullopt;
    if (errors::Is(answer.error(), split::ErrFakeIPCapacityExhausted)) {
      fakeIPCapacityFallback.fetch_add(1);
      dnsDebugf("split dns fake-ip capacity exhausted; returning real answer");
      return std::nullopt;
    }
    // Any other store error, such as one from a changed generation, hides the real addresses
    // behind a SERVFAIL.
    return servfail(reply);
  }
  // The clock is read again here, so time spent waiting for the store comes off the TTL the client
  // sees.
  auto rw = dnsRouterRewriteFakeIPResponse(reply, *answer, snap.fakeIP.clock());
  // A reply that cannot be rewritten is passed on as it was, and the projected counter below does
  // not move.
  if (!rw) return std::nullopt;
  fakeIPProjected.fetch_add(1);
  dnsDebugf("split dns fake-ip projected qname=%s qtype=%d projections=%d", plan.Name, plan.QType,
            projections);
  return std::move(*rw);
}

std::optional<std::vector<uint8_t>> PacketDNSRouter::rewriteFakeIP(
    std::span<const uint8_t> reply, const dnsRouterPlan& plan,
    const dnsRouterConfigSnapshot& snap) {
  std::optional<dnsRouterFakeIPRewrite> rw = fakeIPRewriteFor(reply, plan, snap);
  if (!rw) return std::nullopt;
  if (rw->ready) return std::move(rw->ready);
  // The store's result is returned directly, so the calling thread stays in this call until the
  // store is done; finalizeReplyAsync suspends instead.
  return rewriteWithAnswer(reply, plan, snap,
                           snap.fakeIP.ProjectAnswerAtGeneration(
                               {plan.Name, plan.QType, plan.QClass}, rw->projections,
                               snap.fakeIPGeneration),
                           rw->projections.size());
}

Error PacketDNSRouter::prepareFinalize(dnsRouterPlan& plan, const dnsRouterConfigSnapshot& snap,
                                       const dnsRouterTCPLeg* leg) {
  // A dual query already has the time of its chosen leg; a plan without a time gets the present
  // one.
  if (plan.ObservedAt.IsZero()) plan.ObservedAt = snap.fakeIP.clock();
  // Written before the leg is checked, so the caller learns the time even when the query was
  // interrupted.
  if (plan.ObservedAtOut != nullptr) *plan.ObservedAtOut = plan.ObservedAt;
  // A TCP query interrupted meanwhile (close, reset, its client gone) takes no answer into the
  // fake-IP state.
  if (leg) return leg->interruptedError();
  return Error();
}

Result<std::vector<uint8_t>> PacketDNSRouter::finalizeQueryReply(
    std::vector<uint8_t> reply, dnsRouterPlan plan, const dnsRouterConfigSnapshot& snap,
    const dnsRouterTCPLeg* leg) {
  if (Error e = prepareFinalize(plan, snap, leg)) return Fail(e);
  return finalizeReply(std::move(reply), plan, snap);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::finalizeQueryReplyAsync(
    std::vector<uint8_t> reply, dnsRouterPlan plan, const dnsRouterConfigSnapshot& snap,
    const dnsRouterTCPLeg* leg) {
  if (Error e = prepareFinalize(plan, snap, leg)) co_return Fail(e);
  co_return co_await finalizeReplyAsync(std::move(reply), plan, snap);
}

Result<std::vector<uint8_t>> PacketDNSRouter::finalizeDualQueryReply(
    std::span<const uint8_t> query, std::vector<dnsRouterDualResult> results, dnsRouterPlan plan,
    const dnsRouterConfigSnapshot& snap, const dnsRouterTCPLeg* leg) {
  // Must come before plan is moved on, since the choice writes the observation time into it.
  Result<std::vector<uint8_t>> chosen = dualChoice(query, results, plan, snap);
  if (!chosen) return Fail(chosen.error());
  return finalizeQueryReply(std::move(*chosen), std::move(plan), snap, leg);
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::finalizeDualQueryReplyAsync(
    std::span<const uint8_t> query, std::vector<dnsRouterDualResult> results, dnsRouterPlan plan,
    const dnsRouterConfigSnapshot& snap, const dnsRouterTCPLeg* leg) {
  // query and results are read here, before the first wait; later steps need just the chosen
  // packet.
  Result<std::vector<uint8_t>> chosen = dualChoice(query, results, plan, snap);
  if (!chosen) co_return Fail(chosen.error());
  co_return co_await finalizeQueryReplyAsync(std::move(*chosen), std::move(plan), snap, leg);
}

Result<std::vector<uint8_t>> PacketDNSRouter::dualChoice(std::span<const uint8_t> query,
                                                         std::vector<dnsRouterDualResult>& results,
                                                         dnsRouterPlan& plan,
                                                         const dnsRouterConfigSnapshot& snap) {
  if (std::optional<size_t> i = dnsRouterSelectDualResult(results, snap)) {
    // The leg's own arrival time is kept: a reply that came at second 10 and is finalised at
    // second 12 counts as observed at 10.
    plan.ObservedAt = results[*i].observedAt;
    // The packet is moved out, so the chosen entry of results must not be read again.
    return std::move(results[*i].packet);
  }
  // 3 is NXDOMAIN, built from the query because no leg was selected. It counts as a chosen reply
  // and goes through the same final steps.
  return dnsmsg::dnsRouterErrorResponse(query, 3);
}

}  // namespace velto::dnsrouter
