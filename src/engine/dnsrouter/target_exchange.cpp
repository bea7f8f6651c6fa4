// The target exchange: one client query sent over UDP to an ordered list of resolvers, a first
// attempt on the primary with half the budget, a retry on the whole list, and the reasons the
// failover, the UDP/TCP race and the pool react to.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/container/small_vector.hpp>

#include "base/format.h"
#include "dnsmsg/router_helpers.h"
#include "engine/dnsrouter/internal.h"
#include "engine/dnsrouter/native_use.h"

namespace velto::dnsrouter {

namespace {

void UnregisterAll(dnsRouterQuery* q) {
  for (const auto& k : q->keysCopy()) {
    if (k.transport) k.transport->unregister(k.key.endpoint, k.key.id, q);
  }
}

std::optional<dnsRouterTarget> TargetWith(const std::vector<dnsRouterTarget>& targets,
                                          const Endpoint& ep) {
  for (const auto& t : targets) {
    if (t.endpoint == ep) return t;
  }
  return std::nullopt;
}

}  // namespace

std::pair<Context, CancelFunc> dnsRouterUDPAttemptContext(const Context& ctx, int n, Clock& clock) {
  if (auto d = ctx.Deadline()) return dnsRouterUDPAttemptContextUntil(ctx, *d, n, clock);
  return Context::WithCancel(ctx);
}

std::pair<Context, CancelFunc> dnsRouterUDPAttemptContextUntil(const Context& ctx,
                                                               MonoTime deadline, int n,
                                                               Clock& clock) {
  if (n > 1) {
    const auto left = deadline - clock.Monotonic();
    if (left > Duration::zero()) {
      return Context::WithTimeoutCause(ctx, left / n, clock, errDNSUDPAttemptTimedOut);
    }
  }
  return Context::WithCancel(ctx);
}

std::string dnsRouterUDPErrorRaceReason(const Error& err) {
  if (errors::Is(err, errInvalidDNSUDPTransport) && !errors::Is(err, errDNSTransportReset)) {
    return "udp_error";
  }
  return "";
}

bool dnsRouterUDPTransportTimeout(const Context& ctx) {
  const Error c = Cause(ctx);
  return errors::Is(c, errDNSUDPAttemptTimedOut) || errors::Is(c, errDNSUDPQueryTimedOut);
}

dnsRouterBudgetPlan PacketDNSRouter::queryBudgetPlan(const Context& ctx) {
  const auto d = ctx.Deadline();
  dnsRouterBudgetPlan p{.own = AddSat(clock_.Monotonic(), queryTimeout_)};
  if (const std::any* v = ctx.Value(dnsRouterFullBudgetKey); v != nullptr) {
    p.full = std::any_cast<bool>(*v);
  } else if (d && *d < p.own) {
    p.full = false;
  }
  p.deadline = d && *d < p.own ? *d : p.own;
  return p;
}

dnsRouterQueryBudget PacketDNSRouter::queryContext(const Context& ctx) {
  return queryContextFor(ctx, queryBudgetPlan(ctx));
}

dnsRouterQueryBudget PacketDNSRouter::queryContextFor(const Context& ctx,
                                                      const dnsRouterBudgetPlan& plan) {
  auto [c, cancel] = Context::WithDeadlineCause(ctx, plan.own, clock_, errDNSUDPQueryTimedOut);
  return {Context::WithValue(c, dnsRouterFullBudgetKey, plan.full), cancel, plan.full};
}

boost::asio::awaitable<Result<std::vector<uint8_t>>> PacketDNSRouter::exchangeTargets(
    Context ctx, std::span<const uint8_t> query, packet::FlowID flow, dnsRouterUDPPlan plan) {
  if (plan.first.empty()) co_return Fail(Error::New("dns router has no upstream targets"));
  std::function<void()> releaseNative = [] {};
  if (plan.first.front().native) std::tie(ctx, releaseNative) = nativeUseContext(ctx);
  // The budget's context is made only when something needs it (a retry, a race, a truncated
  // reply): the first attempt, which answers almost every query, ends before the budget could,
  // and runs on a context of its own made straight from the caller's, with its one timer.
  const dnsRouterBudgetPlan budgetPlan = queryBudgetPlan(ctx);
  std::optional<dnsRouterQueryBudget> budgetMade;
  auto budget = [&]() -> dnsRouterQueryBudget& {
    if (!budgetMade) {
      budgetMade = queryContextFor(ctx, budgetPlan);
      // Everything from here on runs on the budget or on contexts derived from it.
      if (plan.hold) plan.hold->track(budgetMade->cancel);
    }
    return *budgetMade;
  };
  struct Exit {
    std::optional<dnsRouterQueryBudget>& b;
    std::function<void()>& release;
    ~Exit() {
      if (b) b->cancel();
      release();
    }
  } exit{budgetMade, releaseNative};
  dnsRouterBaselines baselines;
  // Filled only for a race (the packet and the target list copied), which most queries never
  // run.
  dnsRouterRaceQuery rq;
  auto raceQuery = [&] {
    rq.targets = plan.retry;
    rq.packet.assign(query.begin(), query.end());
  };
  // The UDP side of a race owns what it uses: it may outlive this exchange when TCP wins.
  auto raceUDP = [&](bool retry) {
    auto own = std::make_shared<dnsRouterRaceUDP>(
        dnsRouterRaceUDP{rq.packet, budgetPlan.full, baselines, flow, plan, retry});
    own->plan.held = nullptr;  // the side may outlive the caller's hold of the generation
    own->plan.hold = nullptr;
    return [self = shared_from_this(), own](Context c) { return self->raceUDPSide(c, own); };
  };
  // A resolver marked as not answering over UDP goes straight to a race.
  std::optional<dnsRouterTarget> marked;
  std::tie(marked, rq.revision) = marks_.udpUnavailableTarget(plan.retry);
  if (marked) {
    raceQuery();
    rq.reason = "udp_unavailable";
    rq.target = *marked;
    rq.udp = raceUDP(false);
    dnsRouterRaceOutcome o = co_await tcp_.exchangeRace(budget().ctx, rq);
    if (o.handled) co_return std::move(o.reply);
  }

  // Under a budget made already (for a race) the attempt is its child, as every context is then;
  // otherwise it is the context the generation's hold tracks while it runs.
  std::pair<Context, CancelFunc> attempt;
  if (budgetMade) {
    attempt = dnsRouterUDPAttemptContext(budgetMade->ctx, 2, clock_);
  } else {
    attempt = dnsRouterUDPAttemptContextUntil(ctx, budgetPlan.deadline, 2, clock_);
    if (plan.hold) plan.hold->track(attempt.second);
  }
  auto& [actx, acancel] = attempt;
  dnsRouterAttempt a =
      co_await exchangeTargetsAttempt(actx, query, plan.first, flow, &baselines, plan.held);
  if (plan.failover) {
    plan.failover->observeFirstAttempt(actx, budgetPlan.full, a.outcome.retryable,
                                       a.outcome.raceReason, a.outcome.written,
                                       a.outcome.socketErr);
  }
  acancel();
  if (!a.err) {
    if (!dnsRouterTruncatedReply(a.result.packet)) co_return std::move(a.result.packet);
    co_return co_await udpReply(budget().ctx, plan.first, query, a);
  }
  if (!a.outcome.retryable || budget().ctx.Done()) co_return Fail(a.err);
  if (replanRotatedNativeDNS(plan)) a.outcome.raceReason.clear();
  dnsDebugf("split dns upstream retry attempt=2 targets=%d error=%v", plan.retry.size(), a.err);
  if (!a.outcome.raceReason.empty() && !plan.retry.empty()) {
    raceQuery();
    rq.reason = a.outcome.raceReason;
    rq.target = plan.retry.front();
    if (!a.outcome.written.empty()) {
      if (auto t = TargetWith(plan.retry, a.outcome.written.front())) rq.target = *t;
    }
    rq.udp = raceUDP(true);
    dnsRouterRaceOutcome o = co_await tcp_.exchangeRace(budget().ctx, rq);
    if (o.handled) co_return std::move(o.reply);
  }
  dnsRouterAttempt r = co_await exchangeRetryAttempt(budget().ctx, query, baselines, flow, plan);
  if (r.err) co_return Fail(r.err);
  co_return co_await udpReply(budget().ctx, plan.retry, query, r);
}

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::raceUDPSide(
    Context ctx, std::shared_ptr<dnsRouterRaceUDP> own) {
  if (own->retry) {
    co_return co_await exchangeRetryAttempt(ctx, own->query, own->baselines, own->flow, own->plan);
  }
  co_return co_await exchangeUDP(ctx, own->query, own->fullBudget, own->baselines, own->flow,
                                 own->plan);
}

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::exchangeUDP(
    Context ctx, std::span<const uint8_t> query, bool fullBudget, dnsRouterBaselines& baselines,
    packet::FlowID flow, dnsRouterUDPPlan& plan) {
  auto [actx, acancel] = dnsRouterUDPAttemptContext(ctx, 2, clock_);
  dnsRouterAttempt a =
      co_await exchangeTargetsAttempt(actx, query, plan.first, flow, &baselines, plan.held);
  if (plan.failover) {
    plan.failover->observeFirstAttempt(actx, fullBudget, a.outcome.retryable, a.outcome.raceReason,
                                       a.outcome.written, a.outcome.socketErr);
  }
  acancel();
  if (a.err && a.outcome.retryable && !ctx.Done()) {
    replanRotatedNativeDNS(plan);
    dnsDebugf("split dns upstream retry attempt=2 targets=%d error=%v", plan.retry.size(), a.err);
    a = co_await exchangeRetryAttempt(ctx, query, baselines, flow, plan);
  }
  co_return a;
}

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::exchangeRetryAttempt(
    Context ctx, std::span<const uint8_t> query, dnsRouterBaselines& baselines, packet::FlowID flow,
    dnsRouterUDPPlan& plan) {
  while (true) {
    dnsRouterAttempt a =
        co_await exchangeTargetsAttempt(ctx, query, plan.retry, flow, &baselines, plan.held);
    if (!a.err) {
      if (plan.failover) plan.failover->confirm(a.result.endpoint, baselines);
      a.replyTarget = TargetWith(plan.retry, a.result.endpoint);
      if (!a.replyTarget) a.replyTarget = dnsRouterTarget{};
      co_return a;
    }
    if (ctx.Done() || !a.outcome.written.empty() ||
        !(errors::Is(a.err, errDNSTransportReset) ||
          errors::Is(a.outcome.socketErr, errDNSTransportReset))) {
      co_return a;
    }
    if (!replanRotatedNativeDNS(plan)) co_return a;
  }
}

bool PacketDNSRouter::replanRotatedNativeDNS(dnsRouterUDPPlan& plan) {
  if (plan.first.empty() || !plan.first.front().native) return false;
  dnsRouterConfigSnapshot snap = configSnapshot();
  if (!snap.tunnel.valid() || snap.tunnel.generation == plan.first.front().generation) {
    return false;
  }
  plan = snap.tunnel.plan(snap.directSupport);
  return true;
}

boost::asio::awaitable<std::vector<uint8_t>> PacketDNSRouter::udpReply(
    const Context& ctx, const std::vector<dnsRouterTarget>& targets, std::span<const uint8_t> query,
    dnsRouterAttempt& attempt) {
  std::vector<uint8_t>& reply = attempt.result.packet;
  if (dnsRouterTruncatedReply(reply)) {
    std::optional<dnsRouterTarget> target = attempt.replyTarget;
    if (!target || !target->endpoint.ip) target = TargetWith(targets, attempt.result.endpoint);
    if (target) co_return co_await tcp_.exchangeTruncated(ctx, query, std::move(reply), *target);
  }
  co_return std::move(reply);
}

namespace {

// One send of an attempt: the transport, the target's endpoint, the query's ID there, the direct
// generation it belongs to, and the query as the client sent it with the ID replaced (kept inline
// unless it is unusually large).
struct attemptSend {
  std::shared_ptr<dnsUDPTransport> transport;
  Endpoint endpoint;
  uint16_t id = 0;
  std::shared_ptr<dnsDirectGeneration> direct;
  boost::container::small_vector<uint8_t, 512> packet;
};
using attemptSends = boost::container::small_vector<attemptSend, 1>;  // almost always one target
using attemptTransports = boost::container::small_vector<dnsUDPTransport*, 2>;

std::shared_ptr<dnsRouterQuery> newAttemptQuery(std::span<const uint8_t> query,
                                                const packet::FlowID& flow) {
  auto q = std::make_shared<dnsRouterQuery>();
  q->flow = flow;
  q->originalID = uint16_t(query[0]) << 8 | query[1];
  if (auto k = dnsmsg::dnsFirstQuestion(query)) q->question = *k;
  return q;
}

// The attempt's end when a transport could not be had and the attempt's context ended: false
// when the attempt goes on with the next target.
bool endAttemptWithoutTransport(const Context& ctx, const dnsRouterTarget& target, const Error& err,
                                dnsRouterQuery* q, dnsRouterAttempt& out) {
  if (!ctx.Done()) return false;
  UnregisterAll(q);
  if (target.native && dnsRouterUDPTransportTimeout(ctx)) {
    out.outcome = {.retryable = true, .raceReason = "udp_timeout"};
    out.err = ctx.Err();
  } else {
    out.err = err;
  }
  return true;
}

// A send whose write failed: its registration dropped and its transport noted as failed.
void noteFailedWrite(const attemptSend& s, dnsRouterQuery* q, const Error& err, bool debug,
                     const TunnelLabels* labels, attemptTransports& failed) {
  s.transport->unregister(s.endpoint, s.id, q);
  failed.push_back(s.transport.get());
  dnsDebugf("split dns upstream send failed transport_id=%d local=%s endpoint=%s id=%d error=%s",
            s.transport->id(), s.transport->localAddr(),
            debug ? dnsRouterEndpointText(s.endpoint, labels) : std::string(), s.id,
            dnsRouterSocketErrorKind(err));
}

// The registrations whose transport never took a write are invalidated, each once.
void invalidateFailedWrites(PacketDNSRouter& router, const attemptSends& sends,
                            const attemptTransports& failed, attemptTransports& working) {
  for (const attemptSend& s : sends) {
    dnsUDPTransport* t = s.transport.get();
    if (std::find(failed.begin(), failed.end(), t) == failed.end() ||
        std::find(working.begin(), working.end(), t) != working.end()) {
      continue;
    }
    working.push_back(t);  // invalidated once
    router.pool().invalidateTransport(
        t, errors::Errorf("%w: write failed transport_id=%d", errInvalidDNSUDPTransport, t->id()));
  }
}

// A send's write recorded: the endpoint reported written, its transport working, and the pair
// kept on the query once for the time-out's invalidation.
void recordAttemptWrite(dnsRouterQuery& q, const attemptSend& s, dnsRouterAttempt& out,
                        attemptTransports& working) {
  out.outcome.written.push_back(s.endpoint);
  working.push_back(s.transport.get());
  std::lock_guard l(q.mu);
  const dnsRouterTransportEndpoint te{s.transport.get(), s.endpoint};
  if (std::find(q.sent.begin(), q.sent.end(), te) == q.sent.end()) q.sent.push_back(te);
}

// The attempt's end from the result the query's transports delivered.
void endAttemptWithResult(dnsRouterQuery* q, dnsRouterResult r, dnsRouterAttempt& out) {
  if (r.err) {
    UnregisterAll(q);
    dnsDebugf("split dns upstream result failed original_id=%d error=%v", q->originalID, r.err);
    out.outcome.retryable = errors::Is(r.err, errInvalidDNSUDPTransport);
    out.outcome.raceReason = dnsRouterUDPErrorRaceReason(r.err);
    out.err = r.err;
    return;
  }
  dnsDebugf("split dns upstream result ok original_id=%d bytes=%d", q->originalID, r.packet.size());
  out.result = std::move(r);
}

// The send to target over t: the query registered under a fresh ID there and, for an encrypted
// target, encoded. False when the attempt ends (out says how).
bool prepareAttemptSend(PacketDNSRouter& router, const dnsRouterTarget& target,
                        std::shared_ptr<dnsUDPTransport> t, std::span<const uint8_t> query,
                        const std::shared_ptr<dnsRouterQuery>& q, dnsRouterBaselines* baselines,
                        attemptSends& sends, dnsRouterAttempt& out) {
  if (baselines) baselines->note(t, target.endpoint);
  Result<uint16_t> id = router.pool().registerUpstream(t, target.endpoint, q, target.codec);
  if (!id) {
    UnregisterAll(q.get());
    out.outcome = {.retryable = errors::Is(id.error(), errInvalidDNSUDPTransport),
                   .raceReason = dnsRouterUDPErrorRaceReason(id.error()),
                   .socketErr = id.error()};
    out.err = id.error();
    return false;
  }
  boost::container::small_vector<uint8_t, 512> packet(query.begin(), query.end());
  packet[0] = uint8_t(*id >> 8);
  packet[1] = uint8_t(*id);
  if (target.codec) {
    auto enc = target.codec->EncodeDNSQuery({packet.data(), packet.size()});
    if (!enc) {
      UnregisterAll(q.get());
      out.err = enc.error();
      return false;
    }
    packet.assign(enc->begin(), enc->end());
  }
  sends.push_back({std::move(t), target.endpoint, *id, target.direct, std::move(packet)});
  return true;
}

// The context a send of s runs in, with the finish of its direct generation's use: a send of a
// generation the caller holds already ends with the caller's context when the generation retires,
// and the caller's hold keeps the retirement waiting for it; another generation is begun here. An
// error (a generation that retired) ends the attempt.
Error beginAttemptSend(const attemptSend& s, const dnsDirectGeneration* held, const Context& ctx,
                       Context& wctx, std::function<void()>& finish) {
  if (!s.direct || s.direct.get() == held) return {};
  auto begun = dnsDirectGeneration::begin(s.direct, ctx);
  if (!begun) return begun.error();
  if (Error err = begun->ctx.Err()) {
    begun->finish();
    return err;
  }
  wctx = begun->ctx;
  finish = begun->finish;
  return {};
}

// No target had a transport and a registration.
void endAttemptUnsent(bool retryable, const Error& last, dnsRouterAttempt& out) {
  out.outcome = {
      .retryable = retryable, .raceReason = dnsRouterUDPErrorRaceReason(last), .socketErr = last};
  out.err = last;
}

// Every write failed.
void endAttemptUnwritten(const Error& last, dnsRouterAttempt& out) {
  out.outcome = {.retryable = true, .raceReason = "udp_error", .socketErr = last};
  out.err = errors::Errorf("%w: all DNS UDP upstream writes failed", errInvalidDNSUDPTransport);
}

// The attempt's end when its context ended before a result: a UDP time-out invalidates the
// transports that stayed silent and makes the attempt retryable.
void endAttemptTimedOut(PacketDNSRouter& router, const Context& ctx, dnsRouterQuery* q,
                        const dnsRouterBaselines* baselines, dnsRouterAttempt& out) {
  dnsDebugf("split dns upstream timeout original_id=%d keys=%s transports=%s error=%v",
            q->originalID, dnsRouterQueryKeySummary(q, router.tunnelLabels().get()),
            dnsRouterQueryTransportSummary(q), ctx.Err());
  if (dnsRouterUDPTransportTimeout(ctx)) {
    static const dnsRouterBaselines kNone;
    router.pool().invalidateUnresponsiveTransports(q, (baselines ? *baselines : kNone).counts,
                                                   ctx.Err());
    out.outcome.retryable = true;
    out.outcome.raceReason = "udp_timeout";
  }
  UnregisterAll(q);
  out.err = ctx.Err();
}

}  // namespace

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::exchangeTargetsAttempt(
    Context ctx, std::span<const uint8_t> query, const std::vector<dnsRouterTarget>& targets,
    packet::FlowID flow, dnsRouterBaselines* baselines, const dnsDirectGeneration* held) {
  if (targets.size() >= 2 && targets.front().native) {
    co_return co_await exchangeNativeTargetsAttempt(ctx, query, targets, flow, baselines);
  }
  dnsRouterAttempt out;
  std::shared_ptr<dnsRouterQuery> q = newAttemptQuery(query, flow);
  // The lines' fields cost more than the rest of an attempt: made only when they are written.
  // So are the tunnel labels read for them, a shared value every query would otherwise touch.
  const bool debug = dnsDebugOn();
  std::shared_ptr<const TunnelLabels> labels;
  if (debug) labels = tunnelLabels();

  attemptSends sends;
  Error last;
  for (const dnsRouterTarget& target : targets) {
    if (debug) {
      dnsDebugf("split dns upstream prepare endpoint=%s encrypted=%t flow_dst=%s",
                dnsRouterEndpointText(target.endpoint, labels.get()), target.isProxy(),
                flow.Destination.String());
    }
    Result<std::shared_ptr<dnsUDPTransport>> t;
    if (target.native) {
      t = co_await pool_.transportForTarget(ctx, target.endpoint, target.native, target.candidate,
                                            target.generation);
    } else {
      // A pooled direct socket is taken without a task of its own for the look-up.
      const int slot = dnsRouterDirectSlot();
      if (std::shared_ptr<dnsUDPTransport> pooled =
              pool_.pooledDirectTransport(target.endpoint, slot)) {
        t = std::move(pooled);
      } else {
        t = co_await pool_.transportForTarget(ctx, target.endpoint, nullptr, target.candidate,
                                              target.generation, slot);
      }
    }
    if (!t) {
      if (endAttemptWithoutTransport(ctx, target, t.error(), q.get(), out)) co_return out;
      dnsDebugf("split dns upstream transport failed endpoint=%s error=%v",
                dnsRouterEndpointText(target.endpoint, tunnelLabels().get()), t.error());
      last = t.error();
      continue;
    }
    if (!prepareAttemptSend(*this, target, std::move(*t), query, q, baselines, sends, out)) {
      co_return out;
    }
  }
  if (sends.empty()) {
    endAttemptUnsent(!ctx.Done(), last, out);
    co_return out;
  }

  attemptTransports failed, working;
  for (attemptSend& s : sends) {
    Context wctx = ctx;
    std::function<void()> finish = [] {};
    if (Error refused = beginAttemptSend(s, held, ctx, wctx, finish)) {
      UnregisterAll(q.get());
      out.err = refused;
      co_return out;
    }
    if (debug) {
      dnsDebugf("split dns upstream send transport_id=%d local=%s endpoint=%s id=%d bytes=%d",
                s.transport->id(), s.transport->localAddr(),
                dnsRouterEndpointText(s.endpoint, labels.get()), s.id, s.packet.size());
    }
    const std::span<const uint8_t> bytes(s.packet.data(), s.packet.size());
    Status st;
    if (std::optional<Status> now = s.transport->writeNow(s.endpoint, bytes)) {
      st = std::move(*now);
    } else {
      st = co_await s.transport->write(wctx, s.endpoint, bytes);
    }
    finish();
    if (!st) {
      noteFailedWrite(s, q.get(), st.error(), debug, labels.get(), failed);
      last = st.error();
      continue;
    }
    recordAttemptWrite(*q, s, out, working);
  }
  invalidateFailedWrites(*this, sends, failed, working);
  if (out.outcome.written.empty()) {
    endAttemptUnwritten(last, out);
    co_return out;
  }

  std::optional<dnsRouterResult> r = co_await q->resultc.Wait(ctx);
  if (r) {
    endAttemptWithResult(q.get(), std::move(*r), out);
    co_return out;
  }
  if (errors::Is(Cause(ctx), errDNSRaceDecided)) {
    co_return co_await awaitUDPAfterRace(ctx, q, std::move(out.outcome.written));
  }
  endAttemptTimedOut(*this, ctx, q.get(), baselines, out);
  co_return out;
}

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::awaitUDPAfterRace(
    Context ctx, std::shared_ptr<dnsRouterQuery> q, std::vector<Endpoint> written) {
  dnsRouterAttempt out;
  out.outcome.written = std::move(written);
  out.err = Cause(ctx);
  if (auto d = ctx.Deadline()) {
    auto [wctx, cancel] = Context::WithDeadline(Context::Background(), *d, clock_);
    CancelOnExit end(cancel);
    if (std::optional<dnsRouterResult> r = co_await q->resultc.Wait(wctx)) {
      if (!r->err) {
        dnsDebugf("split dns upstream reply after tcp won original_id=%d bytes=%d", q->originalID,
                  r->packet.size());
        out.result = std::move(*r);
        out.err = Error();
        co_return out;
      }
      out.err = r->err;
    }
  }
  UnregisterAll(q.get());
  co_return out;
}

}  // namespace velto::dnsrouter
