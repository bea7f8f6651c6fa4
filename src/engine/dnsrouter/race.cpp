// The UDP/TCP race: when UDP to a resolver timed out, failed, or is known not to answer, a TCP
// exchange runs beside the UDP attempt and the first usable reply wins; a resolver whose UDP
// stayed silent while TCP answered is marked, so that later queries race at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_sync.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/dnsrouter/native_use.h"
#include "engine/dnsrouter/resolution.h"

namespace velto::dnsrouter {

struct dnsRouterRaceState {
  std::atomic<bool> won{false};
  ResultSlot<dnsRouterRaceResult> udp, tcp;
  ResultSlot<bool> first;  // true: the TCP leg reported first
};

void dnsRouterTCPSide::spawnTCPWorker(const boost::asio::any_io_executor& ex,
                                      boost::asio::awaitable<void> task) {
  tcpWorkers_.Add();
  tcpWorkerCount_.fetch_add(1);
  boost::asio::co_spawn(
      ex,
      // router: the worker's hold of the router, dropped when its frame ends.
      [](std::shared_ptr<void> router [[maybe_unused]], dnsRouterTCPSide* self,
         boost::asio::awaitable<void> task) -> boost::asio::awaitable<void> {
        co_await std::move(task);
        self->tcpWorkerCount_.fetch_sub(1);
        self->tcpWorkers_.Done();
      }(parent_.retain(), this, std::move(task)),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
}

boost::asio::awaitable<dnsRouterRaceOutcome> dnsRouterTCPSide::exchangeRace(Context ctx,
                                                                            dnsRouterRaceQuery rq) {
  const std::string_view side = dnsRouterTargetSide(rq.target);
  const int id = int(rq.packet[0]) << 8 | rq.packet[1];
  if (!tcpDialerFor(rq.target)) {
    dnsDebugf("split dns tcp fallback reason=%s side=%s id=%d result=unavailable", rq.reason, side,
              id);
    co_return dnsRouterRaceOutcome{};
  }
  auto [raceCtx, decide] = Context::WithCancelCause(ctx);
  struct Decide {
    CancelCauseFunc f;
    ~Decide() { f(errDNSRaceDecided); }
  } decideOnExit{decide};
  std::shared_ptr<dnsRouterTCPLeg> leg = startTCPLeg(raceCtx);
  if (!leg) co_return dnsRouterRaceOutcome{};
  tcpRaceTotal.fetch_add(1);
  auto st = std::make_shared<dnsRouterRaceState>();
  auto ex = co_await boost::asio::this_coro::executor;
  std::function<void()> releaseNative = holdDNSNativeUse(ctx);
  spawnTCPWorker(ex,
                 [](Context c, dnsRouterRaceQuery rq, std::shared_ptr<dnsRouterRaceState> st,
                    std::function<void()> releaseNative) -> boost::asio::awaitable<void> {
                   dnsRouterAttempt a = co_await rq.udp(c);
                   dnsRouterRaceResult r{
                       .tcp = false, .reply = std::move(a.result.packet), .err = a.err};
                   if (!r.err && !dnsRouterTruncatedReply(r.reply)) {
                     bool expected = false;
                     r.won = st->won.compare_exchange_strong(expected, true);
                   }
                   st->udp.Set(std::move(r));
                   st->first.Set(false);
                   releaseNative();
                 }(raceCtx, rq, st, releaseNative));
  spawnTCPWorker(
      ex,
      [](dnsRouterTCPSide* self, std::shared_ptr<dnsRouterTCPLeg> leg, dnsRouterRaceQuery rq,
         std::shared_ptr<dnsRouterRaceState> st) -> boost::asio::awaitable<void> {
        st->tcp.Set(co_await self->raceTCP(leg, st->won, rq.reason, rq.packet, rq.target));
        st->first.Set(true);
      }(this, leg, rq, st));

  bool udpDone = false, udpReplied = false;
  Error udpErr;
  std::optional<std::vector<uint8_t>> fallback;
  const bool tcpFirst = co_await st->first.Get();
  for (int k = 0; k < 2; k++) {
    const bool fromTCP = (k == 0) == tcpFirst;
    // if/else: g++ 12 miscompiles a co_await inside a conditional expression (use after free).
    dnsRouterRaceResult r;
    if (fromTCP) {
      r = co_await st->tcp.Get();
    } else {
      r = co_await st->udp.Get();
    }
    if (!r.tcp) {
      udpDone = true;
      if (r.err) {
        udpErr = r.err;
      } else {
        udpReplied = true;
        marks_.clearUDPUnavailable(rq.targets, rq.revision);
        if (dnsRouterTruncatedReply(r.reply)) fallback = r.reply;
      }
    }
    if (!r.won) continue;
    if (!r.tcp) co_return dnsRouterRaceOutcome{true, std::move(r.reply)};
    if (!udpReplied) marks_.markUDPUnavailable(rq.revision, rq.target);
    if (!udpDone) {
      // A UDP answer that still comes before the query deadline clears the mark again.
      spawnTCPWorker(ex,
                     [](dnsRouterUDPMarks* marks, dnsRouterRaceQuery rq,
                        std::shared_ptr<dnsRouterRaceState> st) -> boost::asio::awaitable<void> {
                       dnsRouterRaceResult late = co_await st->udp.Get();
                       if (!late.err) marks->clearUDPUnavailable(rq.targets, rq.revision);
                     }(&marks_, rq, st));
    }
    co_return dnsRouterRaceOutcome{true, std::move(r.reply)};
  }
  if (fallback) {
    truncatedPassthroughTotal.fetch_add(1);
    co_return dnsRouterRaceOutcome{true, std::move(*fallback)};
  }
  co_return dnsRouterRaceOutcome{true, Fail(udpErr ? udpErr : Error(ErrCanceled))};
}

boost::asio::awaitable<dnsRouterRaceResult> dnsRouterTCPSide::raceTCP(
    std::shared_ptr<dnsRouterTCPLeg> leg, std::atomic<bool>& won, std::string reason,
    std::vector<uint8_t> query, dnsRouterTarget target) {
  const std::string_view side = dnsRouterTargetSide(target);
  const int id = int(query[0]) << 8 | query[1];
  auto [r, cause, elapsed, streamField] = co_await legExchangeTCP(leg, query, target);
  bool claimed = false;
  if (r) {
    bool expected = false;
    claimed = won.compare_exchange_strong(expected, true);
  }
  if (claimed) {
    tcpWonTotal.fetch_add(1);
    dnsDebugf(
        "split dns tcp fallback reason=%s side=%s id=%d result=won bytes=%d stub_limit=%d%s "
        "elapsed_ms=%d",
        reason, side, id, r->size(), dnsRouterStubUDPLimit(query), streamField, elapsed);
    co_return dnsRouterRaceResult{.tcp = true, .reply = std::move(*r), .won = true};
  }
  if (!r && !errors::Is(cause, errDNSRaceDecided)) {
    if (errors::Is(cause, ErrCanceled)) {
      dnsDebugf("split dns tcp fallback reason=%s side=%s id=%d result=canceled%s elapsed_ms=%d",
                reason, side, id, streamField, elapsed);
    } else {
      tcpFailedTotal.fetch_add(1);
      dnsDebugf(
          "split dns tcp fallback reason=%s side=%s id=%d result=failed kind=%s%s elapsed_ms=%d",
          reason, side, id, dnsTCPFailureKind(cause, r.error()), streamField, elapsed);
    }
    co_return dnsRouterRaceResult{.tcp = true, .err = r.error()};
  }
  dnsDebugf("split dns tcp fallback reason=%s side=%s id=%d result=lost%s elapsed_ms=%d", reason,
            side, id, streamField, elapsed);
  co_return dnsRouterRaceResult{.tcp = true, .err = r ? Error() : r.error()};
}

}  // namespace velto::dnsrouter
