// The ICMP echo relay: pings the TUN endpoint takes out of the packet stream are queued here,
// routed like flows, sent through one tunnel echo session per (client, destination, identifier)
// and their replies written back into the TUN as if the pinged address answered. Nothing here
// logs: every failure is a lost ping, as on a real network.
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <set>
#include <tuple>

#include "base/asio_context.h"
#include "echo/echo.h"
#include "engine/veltovpn/veltovpn.h"

namespace velto::veltovpn {

namespace asio = boost::asio;

namespace {
// Requests still waiting when a new one arrives: the 65th is dropped and counted in
// echoQueueFullDrops_.
constexpr size_t kEchoQueue = 64;
// Counted from queueing, so one deadline covers the wait in the queue, the routing, the opening of
// a session and the send.
constexpr Duration kEchoLife = std::chrono::seconds(5);
constexpr Duration kEchoTick = std::chrono::seconds(1);
// Measured from the last successful send; replies do not extend it.
constexpr Duration kEchoPipeIdle = std::chrono::seconds(60);

constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// Family and zone count too, so callers unmap both sides first: an IPv4-mapped IPv6 address would
// otherwise differ from its IPv4 form.
bool sameIP(const netaddr::IPText& a, const netaddr::IPText& b) {
  return a.v6 == b.v6 && a.bytes == b.bytes && a.zone == b.zone;
}

// Routable on the internet: not unspecified, loopback, multicast, link-local or broadcast.
bool globalUnicast(const netaddr::IPText& ip) {
  if (ip.Unspecified()) return false;
  const auto& b = ip.bytes;
  if (!ip.v6) {
    if (b[0] == 127 || b[0] >= 224) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  if (b[0] == 0xff) return false;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match and fec0
  // does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return b != kLoopback6;
}

echo::IPAddr echoAddr(const netaddr::IPText& ip) {
  if (!ip.v6) return echo::IPAddr::V4(ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]);
  return echo::IPAddr::V6(ip.bytes, ip.zone);
}
}  // namespace

// Ties one ping, and later the pipe it opened, to the addresses that can invalidate it. It stays
// in echoRelay::routes from HandleEcho until releaseEchoRoute, so an invalidation reaches it while
// queued, while being routed and while its pipe is open.
struct echoRouteLease {
  netaddr::IPText visible;
  std::optional<netaddr::IPText> target;  // under the relay's mutex
  // Set once and never cleared. Atomic because the relay and reader tasks test it without the
  // mutex.
  std::atomic<bool> invalid{false};
};

struct queuedEcho {
  netaddr::IPText src, dst;
  uint16_t id = 0, seq = 0;
  std::vector<uint8_t> payload;
  tun2socks::EchoInjectFunc inject;
  MonoTime deadline;
  // The value of echoEpoch_ at queueing. ResetSessions raises the counter, so a different value
  // means the ping predates a reset.
  uint64_t epoch = 0;
  std::shared_ptr<echoRouteLease> route;
};

struct echoPipe {
  std::shared_ptr<echoRouteLease> route;
  std::shared_ptr<echo::Session> session;
  netaddr::IPText target;
  uint64_t epoch = 0;
  // Time of the last successful send; empty until the first one, and an empty value never counts
  // as idle.
  std::optional<MonoTime> last;
  CancelFunc cancel;
  // Gives back what acquireDestination handed out; stopEchoPipe calls it when the pipe ends.
  std::function<void()> release;
  Context done;
  CancelFunc markDone;
};

struct echoRelay {
  std::shared_ptr<echo::Dialer> dialer;
  std::mutex mu;
  std::set<std::shared_ptr<echoRouteLease>> routes;
  std::deque<queuedEcho> queue;
  // Offered without waiting on a new request and on an invalidation; capacity 1.
  veltosocks::ChangeQueue signal;
  // Tells the relay that the signal came from an invalidation, so it must look through its pipes
  // as well as the queue.
  std::atomic<bool> wake{false};
  WorkerGroup readers;
  std::map<echoKey, std::shared_ptr<echoPipe>> pipes;  // the relay task's own

  explicit echoRelay(const Context& ctx) : readers(ctx) {}
};

// When the stream dialer cannot open echo sessions, echo_ stays null, and HandleEcho and
// invalidateEchoDestination then do nothing.
void Runtime::initEcho() {
  auto dialer = std::dynamic_pointer_cast<echo::Dialer>(dialer_);
  if (!dialer) return;
  echo_ = std::make_shared<echoRelay>(ctx_);
  echo_->dialer = std::move(dialer);
  Runtime* self = this;
  wg_->Spawn(MakeStrand(ex_),
             [self](const Context&) -> asio::awaitable<void> { co_await self->runEcho(); });
}

bool Runtime::IsLocalEcho(const netaddr::IPText& raw) {
  netaddr::IPText addr = packet::Unmap(raw);
  if (!addr.v6 && addr.bytes[0] == 127) return true;
  if (addr.v6 && addr.bytes == kLoopback6) return true;
  for (const auto& l : echoLocal_) {
    if (sameIP(packet::Unmap(l), addr)) return true;
  }
  return false;
}

void Runtime::HandleEcho(const tun2socks::EchoRequest& request, tun2socks::EchoInjectFunc inject) {
  echoRelay* r = echo_.get();
  if (!r || ctx_.Done()) return;
  {
    std::lock_guard l(r->mu);
    // Tested again under the lock: runEcho empties the queue under the same lock after
    // cancellation, so a request arriving later must not be added, as nothing would take it out.
    if (ctx_.Done()) return;
    if (r->queue.size() >= kEchoQueue) {
      echoQueueFullDrops_.fetch_add(1);
      return;
    }
    auto lease = std::make_shared<echoRouteLease>();
    lease->visible = packet::Unmap(request.Destination);
    r->routes.insert(lease);
    r->queue.push_back(
        queuedEcho{.src = request.Source,
                   .dst = request.Destination,
                   .id = request.Identifier,
                   .seq = request.Sequence,
                   .payload = std::vector<uint8_t>(request.Payload.begin(), request.Payload.end()),
                   .inject = std::move(inject),
                   .deadline = clock_->Monotonic() + kEchoLife,
                   .epoch = echoEpoch_.load(),
                   .route = std::move(lease)});
  }
  r->signal.Post();
}

// Only marks the leases. The pipes belong to the relay task, which is woken to close them. Both
// the pinged address and the routed target match.
void Runtime::invalidateEchoDestination(const netaddr::IPText& raw) {
  echoRelay* r = echo_.get();
  if (!r) return;
  netaddr::IPText addr = packet::Unmap(raw);
  {
    std::lock_guard l(r->mu);
    for (const auto& lease : r->routes) {
      if (sameIP(lease->visible, addr) || (lease->target && sameIP(*lease->target, addr))) {
        lease->invalid = true;
      }
    }
  }
  // Set before the signal: in the other order the relay could take the signal, find the flag still
  // false and skip the check.
  r->wake = true;
  r->signal.Post();
}

void Runtime::releaseEchoRoute(const std::shared_ptr<echoRouteLease>& lease) {
  std::lock_guard l(echo_->mu);
  echo_->routes.erase(lease);
}

asio::awaitable<void> Runtime::runEcho() {
  echoRelay& r = *echo_;
  for (;;) {
    Status got;
    // With no pipe open nothing can expire, so the wait needs no tick.
    if (r.pipes.empty()) {
      got = co_await r.signal.Receive(ctx_);
    } else {
      auto [tick, cancel] = Context::WithTimeout(ctx_, kEchoTick, *clock_);
      got = co_await r.signal.Receive(tick);
      cancel();
    }
    if (ctx_.Done()) break;
    // The runtime's end was handled above, so a failed receive here means the tick ran out.
    if (!got || r.wake.exchange(false)) co_await expireEchoPipes();
    // Drains the whole queue, because the signal holds one item and several posts may arrive as
    // one.
    for (;;) {
      std::optional<queuedEcho> q;
      {
        std::lock_guard l(r.mu);
        if (r.queue.empty()) break;
        q = std::move(r.queue.front());
        r.queue.pop_front();
      }
      co_await processEcho(std::move(*q));
      if (ctx_.Done()) break;
    }
  }
  while (!r.pipes.empty()) co_await stopEchoPipe(r.pipes.begin()->first);
  std::lock_guard l(r.mu);
  // These requests never reached processEcho, which would have released their leases.
  for (const queuedEcho& q : r.queue) r.routes.erase(q.route);
  r.queue.clear();
}

// The key is taken by value: runEcho passes a reference into the very map entry that is erased
// below.
asio::awaitable<void> Runtime::stopEchoPipe(echoKey key) {
  echoRelay& r = *echo_;
  auto it = r.pipes.find(key);
  if (it == r.pipes.end()) co_return;
  std::shared_ptr<echoPipe> p = it->second;
  r.pipes.erase(it);
  p->cancel();
  (void)p->session->Close();
  // The reader must have ended before the route is given back, so that no reply is injected for a
  // released route.
  co_await WaitDone(p->done);
  if (p->release) p->release();
  releaseEchoRoute(p->route);
}

asio::awaitable<void> Runtime::expireEchoPipes() {
  MonoTime now = clock_->Monotonic();
  // Keys are gathered first because stopEchoPipe erases from the map, which would invalidate the
  // iterator of the loop.
  std::vector<echoKey> stale;
  for (const auto& [k, p] : echo_->pipes) {
    bool idle = p->last ? now - *p->last >= kEchoPipeIdle : false;
    if (p->route->invalid || p->done.Done() || idle || p->epoch != echoEpoch_.load()) {
      stale.push_back(k);
    }
  }
  for (const echoKey& k : stale) co_await stopEchoPipe(k);
}

// relayEcho returns true once a new pipe owns the lease and the release function. In the other
// cases both are given back here; release is empty if the ping ended before it was routed.
asio::awaitable<void> Runtime::processEcho(queuedEcho q) {
  std::function<void()> release;
  const bool taken = co_await relayEcho(q, release);
  if (taken) co_return;
  if (release) release();
  releaseEchoRoute(q.route);
}

asio::awaitable<bool> Runtime::relayEcho(queuedEcho& q, std::function<void()>& release) {
  echoRelay& r = *echo_;
  const std::shared_ptr<echoRouteLease> lease = q.route;
  // Evaluated again after suspensions, since a reset or an invalidation can arrive during any of
  // them.
  auto stale = [&] { return q.epoch != echoEpoch_.load() || lease->invalid.load(); };
  if (clock_->Monotonic() >= q.deadline || stale()) co_return false;
  // The sequence number is left out, so successive pings with one identifier share a pipe.
  echoKey key{q.src.bytes, q.src.v6, q.dst.bytes, q.dst.v6, q.id};
  auto [rctx, rcancel] = Context::WithDeadline(ctx_, q.deadline, *clock_);
  CancelOnExit end(rcancel);
  auto [dest, rel] = co_await acquireDestination(rctx, q.dst, 0, false);
  release = std::move(rel);
  netaddr::IPText target = dest.Target.ip ? packet::Unmap(*dest.Target.ip) : netaddr::IPText{};
  {
    std::lock_guard l(r.mu);
    lease->target = target;
  }
  netaddr::IPText visible = packet::Unmap(q.dst);
  // The families must agree because replies go back under the pinged address: an IPv6 target
  // cannot answer for an IPv4 one.
  bool usable = dest.Action == split::RouteAction::Proxy && dest.Target.ip &&
                globalUnicast(target) && visible.v6 == target.v6;
  std::shared_ptr<echoPipe> pipe;
  if (auto it = r.pipes.find(key); it != r.pipes.end()) {
    pipe = it->second;
    if (!usable || pipe->route->invalid || !sameIP(pipe->target, target) ||
        pipe->epoch != q.epoch || pipe->done.Done()) {
      co_await stopEchoPipe(key);
      pipe.reset();
    }
  }
  if (!usable || rctx.Done() || stale() || (pipe && pipe->route->invalid)) co_return false;
  if (pipe) {
    Status sent = co_await pipe->session->SendEcho(rctx, q.seq, q.payload);
    if (sent) {
      pipe->last = clock_->Monotonic();
      // False although the ping was sent: the pipe keeps the lease of the ping that opened it, and
      // this ping's own is released by the caller.
      co_return false;
    }
    co_await stopEchoPipe(key);
    // An idle flow is replaced by a new session and the same ping is tried again; after another
    // error the ping is lost.
    if (!errors::Is(sent.error(), echo::ErrEchoFlowIdle)) co_return false;
  }
  if (rctx.Done() || stale()) co_return false;
  auto opened = co_await r.dialer->OpenEcho(rctx, echoAddr(target));
  if (!opened) co_return false;
  if (stale()) {
    (void)(*opened)->Close();
    co_return false;
  }
  pipe = std::make_shared<echoPipe>();
  pipe->route = lease;
  pipe->session = *opened;
  pipe->target = target;
  pipe->epoch = q.epoch;
  pipe->release = std::move(release);
  // Not derived from ctx_: it must report that the reader has ended, not that the runtime was
  // cancelled.
  std::tie(pipe->done, pipe->markDone) = Context::WithCancel(Context::Background());
  auto [pctx, pcancel] = Context::WithCancel(ctx_);
  pipe->cancel = pcancel;
  r.pipes[key] = pipe;
  Runtime* self = this;
  bool started = r.readers.Spawn(MakeStrand(ex_),
                                 [self, pipe, pctx = pctx, inject = q.inject, src = q.src,
                                  dst = q.dst, id = q.id](const Context&) -> asio::awaitable<void> {
                                   co_await self->readEcho(pctx, pipe, inject, src, dst, id);
                                 });
  // Without a reader nobody else would mark the pipe done, and stopEchoPipe would wait forever.
  if (!started) pipe->markDone();
  if (q.epoch == echoEpoch_.load() && !lease->invalid) {
    Status sent = co_await pipe->session->SendEcho(rctx, q.seq, q.payload);
    if (sent) {
      pipe->last = clock_->Monotonic();
    } else {
      co_await stopEchoPipe(key);
    }
  }
  // True even if the send failed: the pipe took over the lease and release, and stopEchoPipe has
  // then already given them back.
  co_return true;
}

asio::awaitable<void> Runtime::readEcho(Context ctx, std::shared_ptr<echoPipe> pipe,
                                        tun2socks::EchoInjectFunc inject, netaddr::IPText src,
                                        netaddr::IPText dst, uint16_t id) {
  for (;;) {
    Result<echo::Echo> reply = co_await pipe->session->ReceiveEcho(ctx);
    // Checked after the receive, so a reply that arrives after a reset or an invalidation is not
    // injected.
    if (!reply || ctx.Done() || pipe->route->invalid || pipe->epoch != echoEpoch_.load()) break;
    // Replies always come from the address the client pinged, with its identifier.
    tun2socks::EchoRequest out{.Source = src,
                               .Destination = dst,
                               .Identifier = id,
                               .Sequence = reply->Sequence,
                               .Payload = reply->Payload};
    if (!inject(out, reply->HopLimit)) break;
  }
  // Lets stopEchoPipe go on; if the reader ended by itself, the next ping or expiry check finds
  // the pipe done and removes it.
  pipe->markDone();
}

}  // namespace velto::veltovpn
