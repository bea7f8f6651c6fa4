// One UDP flow: the drop-oldest send queue, its targets, and the sender, receiver and idle keeper
// tasks; and the direct datagram session over a socket of the direct packet dialer.
#include "engine/veltovpn/udp_flow.h"

#include <algorithm>

#include "base/asio_context.h"
#include "base/format.h"
#include "engine/veltovpn/internal.h"
#include "netaddr/text.h"

namespace velto::veltovpn {

// Carries the datagrams of one UDP flow between the client's connections and a datagram session.
// enqueue fills a bounded queue that sendLoop drains into the session; recvLoop takes replies and
// writes them to the connection kept for their sender, or injects them when there is none;
// idleLoop retires unused targets and at last the flow. queueMu_ guards the queue, mu_ guards the
// target map and the use times, and no method holds both at once. Whichever task ends the flow,
// close() tears it down once. The direct session at the end offers the same session interface over
// a plain packet socket.
static std::string targetKey(const packet::AddrPort& t) { return t.String(); }

udpFlow::udpFlow(udpFlowTable& table, udpFlowKey key, std::shared_ptr<datagram::Session> session,
                 MonoTime now)
    : table_(table), key_(std::move(key)), session_(std::move(session)), lastUsed_(now) {
  // A child of the runtime's context: close() can end this flow's waits alone, and the end of the
  // runtime ends them too.
  std::tie(ctx_, cancel_) = Context::WithCancel(table_.runtime().context());
}

void udpFlow::enqueue(const packet::AddrPort& target, std::vector<uint8_t> payload) {
  // Counts as a use even if the datagram is later dropped. It takes and releases mu_ before
  // queueMu_ is locked.
  touch(table_.runtime().clock().Monotonic());
  {
    std::lock_guard l(queueMu_);
    // close() sets done_ and clears the queue under this same lock, so nothing can be queued
    // behind that clearing.
    if (done_.load()) return;
    // A slow or stalled session loses the oldest datagrams rather than stalling the stack.
    if (static_cast<int>(queue_.size()) >= table_.cfg().SendQueueDepth) queue_.pop_front();
    queue_.push_back({target, std::move(payload)});
  }
  // A surplus signal does no harm: sendLoop looks at the queue again after each wake and waits
  // once more if it is empty.
  queued_.Post();
}

// Binds conn to the target, replacing an earlier connection or evicting the least recently used
// targets to make room. On false the flow is closed and conn was neither stored nor closed, so it
// remains the caller's to deal with.
bool udpFlow::setTarget(const packet::AddrPort& target, std::shared_ptr<tun2socks::UDPConn> conn) {
  std::shared_ptr<tun2socks::UDPConn> replaced;
  std::vector<std::shared_ptr<tun2socks::UDPConn>> evicted;
  const MonoTime now = table_.runtime().clock().Monotonic();
  {
    std::lock_guard l(mu_);
    // close() sets done_ before it takes mu_ to empty the map. A target stored ahead of that is
    // closed there, and a later call sees done_ here; tested outside the lock, a connection could
    // slip in and stay open.
    if (done_.load()) return false;
    lastUsed_ = now;
    const std::string k = targetKey(target);
    if (auto it = targets_.find(k); it != targets_.end()) {
      replaced = std::exchange(it->second.second.conn, conn);
      it->second.second.lastUsed = now;
    } else {
      const int cap = table_.cfg().PerFlowTargetHardCap;
      // A cap of zero or less means no limit. With a cap of 2 and targets last used at 5 and 9, a
      // new target evicts the one from 5.
      while (cap > 0 && static_cast<int>(targets_.size()) >= cap) {
        auto oldest = targets_.end();
        for (auto i = targets_.begin(); i != targets_.end(); ++i) {
          if (oldest == targets_.end() ||
              i->second.second.lastUsed < oldest->second.second.lastUsed) {
            oldest = i;
          }
        }
        if (oldest == targets_.end()) break;
        evicted.push_back(oldest->second.second.conn);
        targets_.erase(oldest);
      }
      targets_[k] = {target, udpTarget{conn, now}};
    }
  }
  // Connections are closed after mu_ is released, so a slow Close, or one that leads back into
  // this flow, does not block on it. Setting the same connection again must not close it.
  if (replaced && replaced != conn) (void)replaced->Close();
  if (!evicted.empty()) {
    table_.targetEvictedTotal.fetch_add(evicted.size());
    for (auto& c : evicted) (void)c->Close();
  }
  return true;
}

void udpFlow::removeTarget(const packet::AddrPort& target, const tun2socks::UDPConn* conn) {
  std::lock_guard l(mu_);
  auto it = targets_.find(targetKey(target));
  // The pointer must match: a connection already replaced by setTarget may be removed late, and
  // must not take its successor's entry with it.
  if (it != targets_.end() && it->second.second.conn.get() == conn) targets_.erase(it);
}

std::shared_ptr<tun2socks::UDPConn> udpFlow::target(const packet::AddrPort& t) {
  std::lock_guard l(mu_);
  auto it = targets_.find(targetKey(t));
  return it == targets_.end() ? nullptr : it->second.second.conn;
}

bool udpFlow::hasTargetAddr(const netaddr::IPText& addr) {
  std::lock_guard l(mu_);
  for (auto& [k, v] : targets_) {
    if (!v.first.ip) continue;
    netaddr::IPText a = packet::Unmap(*v.first.ip);
    if (a.v6 == addr.v6 && a.bytes == addr.bytes) return true;
  }
  return false;
}

void udpFlow::touch(MonoTime now) {
  std::lock_guard l(mu_);
  lastUsed_ = now;
}

// Marks both the target and the flow as used. False means the target has gone and nothing was
// marked; it is not created again.
bool udpFlow::touchTarget(const packet::AddrPort& t, MonoTime now) {
  std::lock_guard l(mu_);
  auto it = targets_.find(targetKey(t));
  if (it == targets_.end()) return false;
  it->second.second.lastUsed = now;
  lastUsed_ = now;
  return true;
}

void udpFlow::closeIdleTargets(MonoTime now, Duration timeout) {
  // A timeout of zero or less turns idle closing off.
  if (timeout <= Duration::zero()) return;
  std::vector<std::shared_ptr<tun2socks::UDPConn>> idle;
  {
    std::lock_guard l(mu_);
    for (auto it = targets_.begin(); it != targets_.end();) {
      // An age exactly equal to the timeout already counts as idle.
      if (now - it->second.second.lastUsed >= timeout) {
        idle.push_back(it->second.second.conn);
        it = targets_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (idle.empty()) return;
  table_.targetIdleClosedTotal.fetch_add(idle.size());
  for (auto& c : idle) (void)c->Close();
}

MonoTime udpFlow::lastUsedTime() {
  std::lock_guard l(mu_);
  return lastUsed_;
}

// The session may know that it has ended before any task has called close(). One that does not
// implement the reporter counts as open until done_ is set.
bool udpFlow::isClosed() {
  if (done_.load()) return true;
  auto* r = dynamic_cast<SessionClosedReporter*>(session_.get());
  return r && r->SessionClosed();
}

// Reached from all three loops, so the body runs once and a concurrent caller waits for it to
// finish. The order matters: done_ first, so that enqueue and setTarget refuse new work, then the
// context and the session, which wake the loops, and last the targets.
void udpFlow::close() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard l(queueMu_);
      done_.store(true);
      queue_.clear();
    }
    cancel_();
    (void)session_->Close();
    std::map<std::string, std::pair<packet::AddrPort, udpTarget>> targets;
    {
      std::lock_guard l(mu_);
      // Swapping the map out lets the connections be closed without holding mu_.
      targets.swap(targets_);
    }
    for (auto& [k, v] : targets) (void)v.second.conn->Close();
  });
}

// The locks are taken one after the other, so the two counts may belong to slightly different
// moments.
std::pair<int, int> udpFlow::diagnostics() {
  int targets, queued;
  {
    std::lock_guard l(mu_);
    targets = static_cast<int>(targets_.size());
  }
  {
    std::lock_guard l(queueMu_);
    queued = static_cast<int>(queue_.size());
  }
  return {targets, queued};
}

boost::asio::awaitable<void> udpFlow::sendLoop() {
  Runtime& rt = table_.runtime();
  for (;;) {
    std::optional<udpOutboundDatagram> d;
    {
      std::lock_guard l(queueMu_);
      if (!queue_.empty()) {
        d = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (!d) {
      // A failed wait ends the task without touching the table; ctx_ ends through close() or with
      // the runtime.
      if (Status st = co_await queued_.Receive(ctx_); !st) co_return;
      continue;
    }
    // close() may have run after this datagram left the queue; it is then dropped.
    if (done_.load()) co_return;
    Result<protocol::TargetAddr> t = targetAddrFromAddrPort(d->target);
    if (!t) {
      rt.logf("WARN", Sprintf("udp target conversion failed target=%s error=%v", d->target.String(),
                              t.error()));
      continue;
    }
    // Uses the runtime's context, not ctx_: when only this flow closes, a pending send is ended by
    // closing the session, not by its context.
    Status sent = co_await session_->Send(rt.context(), *t, d->payload);
    if (sent) continue;
    if (rt.context().Done() || done_.load()) co_return;
    rt.logNetworkFailure(kOpUDPSend, sent.error(),
                         Sprintf("udp send failed source=%s target=%s error=%v",
                                 key_.source.String(), d->target.String(), sent.error()));
    // Other errors cost just this datagram and the loop goes on; only an error that means the
    // session itself is finished ends the flow.
    if (datagramSessionClosed(sent.error())) break;
  }
  // Leaves the table before closing, since the other order would leave a closed flow to be found
  // under its key.
  table_.remove(key_, this);
  close();
}

boost::asio::awaitable<void> udpFlow::recvLoop() {
  Runtime& rt = table_.runtime();
  Error failed;
  for (;;) {
    Result<datagram::Datagram> r = co_await session_->Recv(ctx_);
    // Unlike a send error, any receive error ends the loop and with it the flow.
    if (!r) {
      failed = r.error();
      break;
    }
    Result<packet::AddrPort> from = addrPortFromTargetAddr(r->from);
    if (!from) {
      rt.logf("WARN", Sprintf("udp reply target conversion failed target={AddrType:%d Host:%s "
                              "Port:%d} error=%v",
                              int(r->from.AddrType), r->from.Host, r->from.Port, from.error()));
      continue;
    }
    std::span<const uint8_t> payload(r->payload.data(), r->payload.size());
    std::shared_ptr<tun2socks::UDPConn> conn = target(*from);
    if (!conn) {
      // A peer the client never addressed: the kernel sees a datagram from that peer itself.
      if (Status st = rt.injectUDP(*from, key_.source, payload); !st) {
        rt.logNetworkFailure(kOpUDPInject, st.error(),
                             Sprintf("udp reply inject failed source=%s target=%s error=%v",
                                     key_.source.String(), from->String(), st.error()));
      }
      continue;
    }
    // The target may have been evicted or swept since the lookup above; its reply is dropped.
    // Otherwise the reply counts as a use and keeps target and flow alive.
    if (!touchTarget(*from, rt.clock().Monotonic())) continue;
    Status w = co_await conn->WriteTo(rt.context(), payload);
    if (!w) {
      // A write error ends the loop only if the runtime is stopping; else one client connection's
      // failure would cut off the flow's other targets.
      if (rt.context().Done()) break;
      rt.logNetworkFailure(kOpUDPReply, w.error(),
                           Sprintf("udp reply write failed source=%s target=%s error=%v",
                                   key_.source.String(), from->String(), w.error()));
    }
  }
  // Only an unexpected end is logged. failed is still empty after a break from the write above,
  // and an error that follows the flow's own close, the runtime's stop or an ordinary end of
  // stream is no news.
  if (failed && !rt.context().Done() && !done_.load() && !errors::Is(failed, ErrEOF) &&
      !errors::Is(failed, ErrClosedConnection)) {
    rt.logNetworkFailure(
        kOpUDPRecv, failed,
        Sprintf("udp recv failed source=%s error=%v", key_.source.String(), failed));
  }
  table_.remove(key_, this);
  close();
}

// Half the timeout, held between 1 ms and 30 s: 20 s gives 10 s, 5 minutes gives 30 s, and zero or
// less gives zero, which idleLoop reads as no sweeping. A target thus outlives its timeout by
// about one interval at most.
Duration udpTargetSweepInterval(Duration t) {
  if (t <= Duration::zero()) return Duration::zero();
  Duration i = t / 2;
  return std::clamp<Duration>(i, std::chrono::milliseconds(1), std::chrono::seconds(30));
}

// One task serves two deadlines, the target sweep and the session's TTL, by sleeping until the
// nearer one and then checking both. It ends when ctx_ does or when it retires the flow itself.
boost::asio::awaitable<void> udpFlow::idleLoop() {
  Runtime& rt = table_.runtime();
  Clock& clock = rt.clock();
  const Duration ttl = table_.cfg().SessionTTL;
  const Duration idle = table_.cfg().TargetIdleTimeout;
  const Duration sweep = udpTargetSweepInterval(idle);
  MonoTime session_at = clock.Monotonic() + ttl;
  MonoTime sweep_at = clock.Monotonic() + sweep;
  for (;;) {
    MonoTime now = clock.Monotonic();
    MonoTime next = sweep > Duration::zero() ? std::min(session_at, sweep_at) : session_at;
    if (next > now) {
      if (Status st = co_await SleepFor(ctx_, clock, next - now); !st) co_return;
      now = clock.Monotonic();
    }
    if (sweep > Duration::zero() && now >= sweep_at) {
      closeIdleTargets(now, idle);
      sweep_at = now + sweep;
    }
    if (now >= session_at) {
      // The session timer: a use since it was armed moves it to a full TTL after that use.
      Duration e = now - lastUsedTime();
      if (e < ttl) {
        // With a TTL of 60 s armed at 0 and a last use at 45, the timer fires at 60, finds 15 s of
        // idleness and moves to 60 + 45 = 105, which is 45 + 60.
        session_at = now + (ttl - e);
      } else if (table_.removeIfIdle(key_, this, ttl)) {
        close();
        co_return;
      } else {
        session_at = now + ttl;
      }
    }
  }
}

// Tells sendLoop which errors mean that no further datagram can pass, as opposed to the loss of
// one.
bool datagramSessionClosed(const Error& err) {
  return errors::Is(err, ErrEOF) || errors::Is(err, ErrClosedConnection) ||
         errors::Is(err, errClosedPipe) || errors::Is(err, datagram::ErrSessionUnavailable);
}

namespace {

class directDatagramSession final : public datagram::Session {
 public:
  explicit directDatagramSession(std::shared_ptr<dnsrouter::PacketConn> conn)
      : conn_(std::move(conn)) {}

  boost::asio::awaitable<Status> Send(Context ctx, protocol::TargetAddr target,
                                      std::span<const uint8_t> payload) override {
    // The write below takes no context, so cancellation is honoured only up to this point.
    if (Error e = ctx.Err()) co_return Fail(e);
    Result<packet::AddrPort> to = addrPortFromTargetAddr(target);
    if (!to) co_return Fail(to.error());
    Result<size_t> n = co_await conn_->WriteTo(payload, dnsrouter::SocketAddr::UDP(*to));
    if (!n) co_return Fail(n.error());
    co_return Status{};
  }

  boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context ctx) override {
    // The socket read takes no context: its end closes the socket, as a deadline would.
    std::shared_ptr<dnsrouter::PacketConn> conn = conn_;
    // The callback holds its own reference to the socket, so it stays valid even if the session
    // goes first. Cancelling closes the socket for good, so the session cannot receive again after
    // it.
    CancelRegistration reg = ctx.OnCancel([conn] { (void)conn->Close(); });
    // A UDP length field ends at 65,535, so no datagram is cut short by this buffer.
    std::vector<uint8_t> buf(65536);
    Result<std::pair<size_t, dnsrouter::SocketAddr>> r = co_await conn_->ReadFrom(buf);
    if (!r) {
      // A read broken off by the callback fails with a socket error; the context's error is
      // reported instead, so the caller sees the cancellation.
      if (Error e = ctx.Err()) co_return Fail(e);
      co_return Fail(r.error());
    }
    Result<packet::AddrPort> from = addrPortFromPacketAddr(r->second);
    if (!from) co_return Fail(from.error());
    Result<protocol::TargetAddr> t = targetAddrFromAddrPort(*from);
    if (!t) co_return Fail(t.error());
    co_return datagram::Datagram{.from = *t,
                                 .payload = datagram::CopyPayload(std::span(buf.data(), r->first))};
  }

  Status Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<dnsrouter::PacketConn> conn_;
};

}  // namespace

Result<std::shared_ptr<datagram::Session>> newDirectDatagramSession(
    std::shared_ptr<dnsrouter::PacketConn> conn) {
  return std::make_shared<directDatagramSession>(std::move(conn));
}

// Opens a socket on a port chosen by the system and wraps it as a session. Family 4 selects IPv4
// and every other value IPv6; a null dialer is answered with an error.
boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openDirectDatagramSession(
    Context ctx, dnsrouter::DirectPacketDialer* dialer, int family) {
  if (!dialer) co_return Fail(Error::New("veltovpn direct UDP requires packet dialer"));
  Result<std::shared_ptr<dnsrouter::PacketConn>> c =
      co_await dialer->ListenPacket(ctx, family == 4 ? "udp4" : "udp6", ":0");
  if (!c) co_return Fail(c.error());
  co_return newDirectDatagramSession(*c);
}

Result<packet::AddrPort> addrPortFromPacketAddr(const dnsrouter::SocketAddr& a) {
  switch (a.kind) {
    case dnsrouter::SocketAddr::Kind::kNone:
      return Fail(Error::New("unsupported nil packet address"));
    case dnsrouter::SocketAddr::Kind::kUDP:
      // A UDP address without an IP leaves the switch and is tried as text, like the other kinds.
      if (a.udp.ip) return packet::AddrPort{.ip = packet::Unmap(*a.udp.ip), .port = a.udp.port};
      break;
    case dnsrouter::SocketAddr::Kind::kOther:
      break;
  }
  std::string text = a.String();
  Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(text);
  if (!hp) return Fail(errors::Errorf("unsupported packet address %s: %w", text, hp.error()));
  std::optional<netaddr::IPText> ip = netaddr::ParseIP(hp->first, true);
  char* end = nullptr;
  long port = std::strtol(hp->second.c_str(), &end, 10);
  if (!ip || hp->second.empty() || *end != 0 || port < 0 || port > 65535) {
    Error cause = errors::Errorf("ParseAddrPort(%q): invalid address", text);
    return Fail(errors::Errorf("unsupported packet address %s: %w", text, cause));
  }
  return packet::AddrPort{.ip = packet::Unmap(*ip), .port = static_cast<uint16_t>(port)};
}

}  // namespace velto::veltovpn
