// Native target attempts: an attempt on several tunnel resolvers reached through native sessions
// runs one single-target attempt per target at once and takes the first success.
#include <boost/asio/this_coro.hpp>

#include "base/task_group.h"
#include "engine/dnsrouter/internal.h"

namespace velto::dnsrouter {

// query is only a view, and baselines and out are raw pointers, so what they refer to must outlive
// the task. exchangeNativeTargetsAttempt ensures this for its slots by waiting for the whole group
// before it returns.
boost::asio::awaitable<void> PacketDNSRouter::nativeTargetTask(
    Context ctx, std::span<const uint8_t> query, dnsRouterTarget target, packet::FlowID flow,
    dnsRouterBaselines* baselines, dnsRouterAttempt* out) {
  std::vector<dnsRouterTarget> one{std::move(target)};
  *out = co_await exchangeTargetsAttempt(ctx, query, std::move(one), flow, baselines);
}

boost::asio::awaitable<dnsRouterAttempt> PacketDNSRouter::exchangeNativeTargetsAttempt(
    Context ctx, std::span<const uint8_t> query, std::vector<dnsRouterTarget> targets,
    packet::FlowID flow, dnsRouterBaselines* baselines) {
  const size_t n = targets.size();
  // Sized once and not resized later: the tasks hold pointers to elements of done and copies, so
  // growing either vector while they run would leave those pointers dangling.
  std::vector<dnsRouterAttempt> done(n);
  // Each attempt works on its own copy; they are merged here once every attempt has ended.
  std::vector<std::optional<dnsRouterBaselines>> copies(n);
  auto ex = co_await boost::asio::this_coro::executor;
  TaskGroup g(ctx);
  for (size_t i = 0; i < n; i++) {
    if (baselines) copies[i] = *baselines;
    g.Spawn(ex, nativeTargetTask(g.context(), query, targets[i], flow,
                                 copies[i] ? &*copies[i] : nullptr, &done[i]));
  }
  std::optional<size_t> winner;
  for (size_t k = 0; k < n; k++) {
    // Waits on a background context, so cancelling ctx or the group does not by itself cut the
    // collection short.
    Result<TaskGroup::Ended> e = co_await g.Next(Context::Background());
    if (!e) break;
    // A task that ended with an error may not have filled its slot, and an empty attempt would
    // look like a success. An error already in the slot is kept.
    if (e->err && !done[e->index].err) done[e->index].err = e->err;
    if (!winner && !done[e->index].err) {
      winner = e->index;
      g.Cancel();
    }
  }
  co_await g.Wait();

  dnsRouterAttempt out;
  Error first;
  for (size_t i = 0; i < n; i++) {
    // Losers are merged too, in target order. The last non-empty raceReason and socketErr are
    // kept, but the first error: if targets 0 and 2 both fail, target 0's is reported even when 2
    // failed sooner.
    if (baselines && copies[i]) baselines->merge(*copies[i]);
    const dnsRouterAttemptOutcome& o = done[i].outcome;
    out.outcome.written.insert(out.outcome.written.end(), o.written.begin(), o.written.end());
    out.outcome.retryable = out.outcome.retryable || o.retryable;
    if (!o.raceReason.empty()) out.outcome.raceReason = o.raceReason;
    if (o.socketErr) out.outcome.socketErr = o.socketErr;
    if (!first && done[i].err) first = done[i].err;
  }
  if (winner) {
    out.result = std::move(done[*winner].result);
    out.replyTarget = std::move(done[*winner].replyTarget);
  } else {
    out.err = first;
  }
  co_return out;
}

}  // namespace velto::dnsrouter
