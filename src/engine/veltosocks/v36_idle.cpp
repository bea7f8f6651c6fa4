// Keep-alive of idle v36 tunnels: one task per tunnel on the idle list reads it, answers the
// node's pings and close requests, pings on the newest few idle tunnels so that a dead connection
// is noticed before reuse, and gives the tunnel up when it has idled too long, a ping went
// unanswered, or the node sent something that does not belong on an idle tunnel.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/veltosocks/v36_client.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

bool v36ClientTunnel::startIdle(const Lease& idleLease) {
  std::shared_ptr<WorkerGroup> workers = client->workers_;
  auto [ctx, cancel] = Context::WithCancel(workers->context());
  auto done = std::make_shared<ResultSlot<bool>>();
  {
    std::lock_guard l(idleMu_);
    idleCancel_ = cancel;
    idleDone_ = done;
    idleAt_ = clock->Monotonic();
  }
  // Not under idleMu_: starting on the strand may run on this thread (the task then yields at
  // once, see runIdle).
  bool started =
      workers->Spawn(strand_, [self = shared_from_this(), ctx = ctx, done, idleLease](Context) {
        return self->runIdle(ctx, done, idleLease);
      });
  if (!started) {
    // The client is closing: nobody will take this tunnel again.
    cancel();
    {
      std::lock_guard l(idleMu_);
      if (idleDone_ == done) {
        idleCancel_ = {};
        idleDone_.reset();
      }
    }
    done->Set(true);
  }
  return started;
}

asio::awaitable<void> v36ClientTunnel::stopIdle() {
  CancelFunc cancel;
  std::shared_ptr<ResultSlot<bool>> done;
  {
    std::lock_guard l(idleMu_);
    cancel = idleCancel_;
    done = idleDone_;
  }
  if (!done) co_return;
  // Cancelling the task's context ends its read at once.
  cancel();
  co_await done->Get();
}

MonoTime v36ClientTunnel::idleSince() {
  std::lock_guard l(idleMu_);
  return idleAt_;
}

void v36ClientTunnel::touchIdle() {
  std::lock_guard l(idleMu_);
  idleAt_ = clock->Monotonic();
}

bool v36ClientTunnel::idleEligible() {
  const int cap = cfg->TCPReuseClientKeepaliveCap;
  if (cap < 1) return false;
  v36Client& v = *client->v36_;
  std::lock_guard l(v.mu);
  const auto& list = v.idle;
  auto it = std::find(list.begin(), list.end(), shared_from_this());
  return it != list.end() && list.end() - it <= cap;
}

Duration v36ClientTunnel::idleInterval() {
  Duration d = cfg->TCPReuseClientKeepaliveIntervalMin;
  if (cfg->TCPReuseClientKeepaliveJitter > Duration::zero()) {
    d += keepaliveJitter(cfg->TCPReuseClientKeepaliveJitter);
  }
  return d;
}

asio::awaitable<std::optional<bool>> v36ClientTunnel::idleCloseRecord(Context ctx, Lease lease,
                                                                      uint64_t g) {
  AsyncMutex::Guard lock = co_await txMu.Lock();
  if (owner_.load() != lease) co_return std::nullopt;
  Result<bool> accepted;
  {
    std::lock_guard l(stateMu);
    accepted = state.ReceivedClose(g);
  }
  bool failed = false;
  if (accepted && *accepted) {
    std::array<uint8_t, 8> payload = v36GenerationPayload(g);
    Status st = co_await writeLocked(ctx, v36::CodeCloseACK, payload);
    if (st) {
      std::lock_guard l(stateMu);
      (void)state.CommitCloseACK(g);
    }
    failed = !st;
  }
  lock.Unlock();
  if (failed) close();  // the failed write took the lease; nobody else closes it
  co_return !accepted || *accepted;
}

asio::awaitable<void> v36ClientTunnel::runIdle(Context ctx, std::shared_ptr<ResultSlot<bool>> done,
                                               Lease lease) {
  struct OnExit {
    v36ClientTunnel* t;
    std::shared_ptr<ResultSlot<bool>> done;
    ~OnExit() {
      {
        std::lock_guard l(t->idleMu_);
        if (t->idleDone_ == done) {
          t->idleCancel_ = {};
          t->idleDone_.reset();
        }
      }
      done->Set(true);
    }
  } onExit{this, done};
  // The task is started under the client's locks; it waits for the strand's queue before it
  // touches anything.
  co_await asio::post(strand_, asio::use_awaitable);
  const Duration idleTimeout = cfg->TCPReuseIdleTimeout;
  const bool pings = cfg->TCPReuseClientKeepaliveCap > 0;
  MonoTime nextPing = clock->Monotonic() + idleInterval();
  bool awaitingPong = false;
  MonoTime pongDeadline{};
  bool giveUp = false;
  while (!giveUp) {
    MonoTime readDeadline;
    {
      std::lock_guard l(idleMu_);
      if (ctx.Done()) co_return;
      const MonoTime expiry = AddSat(idleAt_, idleTimeout);
      readDeadline = expiry;
      if (awaitingPong) {
        readDeadline = std::min(expiry, pongDeadline);
      } else if (pings) {
        readDeadline = std::min(expiry, nextPing);
      }
    }
    auto [rctx, rcancel] = Context::WithDeadline(ctx, readDeadline, *clock);
    Result<v36::Record> r = co_await readFrame(rctx);
    rcancel();
    if (ctx.Done()) co_return;
    if (!r) {
      if (!errors::Is(r.error(), ErrDeadlineExceeded)) break;
      const MonoTime now = clock->Monotonic();
      if (now >= AddSat(idleSince(), idleTimeout)) break;  // idle too long
      if (awaitingPong && now >= pongDeadline) break;      // the ping went unanswered
      if (awaitingPong || now < nextPing) continue;
      awaitingPong = false;
      if (idleEligible()) {
        Status sent = co_await write(ctx, lease, v36::CodePing, kV36NoPayload);
        if (!sent) co_return;  // write closed the tunnel, or the lease is gone
        pongDeadline = now + cfg->TCPReuseClientPongTimeout;
        awaitingPong = true;
      }
      nextPing = now + idleInterval();
      continue;
    }
    const uint8_t code = r->code;
    const uint64_t g = code == v36::CodeData ? 0 : v36PayloadGeneration(r->payload);
    switch (code) {
      case v36::CodeData:
        giveUp = !r->payload.empty();
        break;
      case v36::CodeFIN:
      case v36::CodeACK: {
        // A late record of the finished stream is harmless; one of a later stream is not.
        std::lock_guard l(stateMu);
        giveUp = g > state.Completed;
        break;
      }
      case v36::CodeClose: {
        std::optional<bool> give = co_await idleCloseRecord(ctx, lease, g);
        if (!give) co_return;
        giveUp = *give;
        break;
      }
      case v36::CodePing: {
        Status sent = co_await write(ctx, lease, v36::CodePong, kV36NoPayload);
        if (!sent) co_return;
        touchIdle();
        break;
      }
      case v36::CodePong:
        touchIdle();
        nextPing = clock->Monotonic() + idleInterval();
        awaitingPong = false;
        break;
      default:
        giveUp = true;
    }
  }
  closeLease(lease);
}

}  // namespace velto::veltosocks
