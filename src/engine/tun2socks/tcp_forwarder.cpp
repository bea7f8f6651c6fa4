// The TCP path: packets rewritten between the applications and the listener, the held SYNs and
// their requests, the listeners' accepts and the flows' connections.
#include <boost/asio/deferred.hpp>

#include "base/asio_context.h"
#include "engine/tun2socks/reserved.h"
#include "engine/tun2socks/stack_impl.h"

namespace velto::tun2socks {

namespace asio = boost::asio;

TCPConn::TCPConn(asio::ip::tcp::socket sock, packet::FlowID flow, std::function<void()> on_close)
    : stream::TCPConn(std::move(sock)), flow_(std::move(flow)), on_close_(std::move(on_close)) {}

TCPConn::~TCPConn() { (void)Close(); }

Status TCPConn::Close() {
  std::call_once(closed_once_, [&] {
    if (on_close_) on_close_();
  });
  return stream::TCPConn::Close();
}

Status TCPConn::Abort() {
  std::call_once(closed_once_, [&] {
    if (on_close_) on_close_();
  });
  return stream::TCPConn::Abort();
}

namespace {

class tcpRequest final : public TCPRequest {
 public:
  tcpRequest(std::weak_ptr<StackCore> core, FlowKey key, std::shared_ptr<FlowSlot> slot)
      : core_(std::move(core)), key_(key), slot_(std::move(slot)) {}
  ~tcpRequest() override { Refuse(); }

  const packet::FlowID& FlowID() const override { return slot_->flow; }

  asio::awaitable<Result<std::shared_ptr<TCPConn>>> Accept(Context ctx) override {
    if (answered_.exchange(true)) co_return Fail(ErrRequestNotPending);
    auto core = core_.lock();
    if (!core) co_return Fail(ErrStackClosed);
    if (velto::Status st = core->LetThrough(key_, slot_); !st) co_return Fail(st.error());
    auto waiter = slot_->accepted;
    CancelRegistration reg = ctx.OnCancel([waiter, ctx] { waiter->Set(Fail(ctx.Err())); });
    Result<std::shared_ptr<TCPConn>> got = co_await waiter->Get();
    reg.Stop();
    // The slot must not keep the connection alive past its user.
    core->ForgetAccepted(slot_);
    if (!got) core->GiveUp(key_, slot_);
    co_return got;
  }

  void Refuse() override {
    if (answered_.exchange(true)) return;
    if (auto core = core_.lock()) core->Refuse(key_, slot_);
  }

 private:
  std::weak_ptr<StackCore> core_;
  FlowKey key_;
  std::shared_ptr<FlowSlot> slot_;
  std::atomic<bool> answered_{false};
};

}  // namespace

void StackCore::handleTCP(std::span<uint8_t> header, std::span<uint8_t> packet,
                          const PacketInfo& info) {
  const bool needs_csum = !header.empty() && (header[0] & kNeedsCsum) != 0;
  const RawEndpoint src = RawSource(packet, info), dst = RawDestination(packet, info);
  std::unique_lock lk(mu_);
  if (closed_) return;
  if (src == listenerOf(src.v6)) {
    // The listener's reply to a fake source: back to what the application addressed.
    NatEntry* e = nat_.FindFake(dst);
    if (e == nullptr) return;
    const FlowKey key = e->key;
    e->reply_next = NextSequence(packet, info);
    lk.unlock();
    RewriteTCP(packet, info, needs_csum, key.dst, key.app);
    writeBack(header, packet, info);
    return;
  }
  if (InReserved(dst)) {
    lk.unlock();
    drop(kDropReserved);
    return;
  }
  const FlowKey key{src, dst};
  NatEntry* e = nat_.FindFlow(key);
  const bool syn = (info.tcp_flags & (kTCPSyn | kTCPAck | kTCPRst)) == kTCPSyn;
  if (e != nullptr && e->closed && syn) {
    // The application's new connection from a port whose old flow is in its hold.
    nat_.Detach(e);
    e = nullptr;
  }
  if (e == nullptr) {
    if (!syn) {
      lk.unlock();
      // As a host answers a segment of no connection.
      std::vector<uint8_t> rst = BuildReset(packet, info);
      if (!rst.empty()) writeBuilt(rst);
      return;
    }
    newSYN(header, packet, info, key, lk);
    return;
  }
  if (e->slot && e->slot->state == FlowSlot::State::kHeld) return;  // a retransmitted SYN
  const RawEndpoint fake = e->fake;
  lk.unlock();
  RewriteTCP(packet, info, needs_csum, fake, listenerOf(src.v6));
  writeBack(header, packet, info);
}

void StackCore::newSYN(std::span<uint8_t> header, std::span<uint8_t> packet, const PacketInfo& info,
                       const FlowKey& key, std::unique_lock<std::mutex>& lk) {
  const bool needs_csum = !header.empty() && (header[0] & kNeedsCsum) != 0;
  if (key.app.v6 && !opts_.ipv6) {
    lk.unlock();
    drop(kDropMalformed);
    return;
  }
  // A corrupted SYN must not make the daemon dial.
  if (!needs_csum && !TCPChecksumValid(packet, info)) {
    lk.unlock();
    drop(kDropChecksum);
    return;
  }
  if (pending_ >= opts_.pending_cap) {
    lk.unlock();
    drop(kDropPendingCap);
    return;
  }
  NatEntry* e = nat_.Create(key);
  if (e == nullptr) {
    lk.unlock();
    drop(kDropNAT);
    std::vector<uint8_t> rst = BuildReset(packet, info);
    if (!rst.empty()) writeBuilt(rst);
    return;
  }
  auto slot = std::make_shared<FlowSlot>();
  slot->flow = packet::FlowID{.Protocol = packet::kProtocolTCP,
                              .Source = ToAddrPort(key.app),
                              .Destination = ToAddrPort(key.dst)};
  slot->syn.assign(header.begin(), header.end());
  slot->syn.insert(slot->syn.end(), packet.begin(),
                   packet.begin() + static_cast<ptrdiff_t>(info.end));
  e->slot = slot;
  ++pending_;
  std::weak_ptr<StackCore> weak = weak_from_this();
  slot->timer = clock_.AfterFunc(opts_.pending_timeout, [weak, key, slot] {
    if (auto core = weak.lock()) core->expire(key, slot);
  });
  lk.unlock();
  handler_->HandleTCP(std::make_shared<tcpRequest>(weak, key, slot));
}

velto::Status StackCore::LetThrough(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(ErrStackClosed);
  NatEntry* e = nat_.FindFlow(key);
  if (e == nullptr || e->slot != slot || slot->state != FlowSlot::State::kHeld) {
    return Fail(ErrRequestNotPending);
  }
  slot->state = FlowSlot::State::kLetThrough;
  std::vector<uint8_t> frame = std::move(slot->syn);
  const RawEndpoint fake = e->fake;
  lk.unlock();
  const size_t hl = ep_->Offset();
  std::span<uint8_t> header(frame.data(), hl), packet(frame.data() + hl, frame.size() - hl);
  const PacketInfo info = ParsePacket(packet);
  const bool needs_csum = hl > 0 && (header[0] & kNeedsCsum) != 0;
  RewriteTCP(packet, info, needs_csum, fake, listenerOf(key.app.v6));
  (void)ep_->WriteFrame(frame);
  return {};
}

void StackCore::Refuse(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot) {
  std::unique_lock lk(mu_);
  NatEntry* e = nat_.FindFlow(key);
  if (e == nullptr || e->slot != slot || slot->state != FlowSlot::State::kHeld) return;
  slot->state = FlowSlot::State::kDone;
  slot->timer.Stop();
  std::vector<uint8_t> frame = std::move(slot->syn);
  nat_.Remove(e);
  --pending_;
  lk.unlock();
  const size_t hl = ep_ ? ep_->Offset() : 0;
  std::span<const uint8_t> packet(frame.data() + hl, frame.size() - hl);
  std::vector<uint8_t> rst = BuildReset(packet, ParsePacket(packet));
  if (!rst.empty()) writeBuilt(rst);
}

void StackCore::ForgetAccepted(const std::shared_ptr<FlowSlot>& slot) {
  std::lock_guard lk(mu_);
  slot->accepted = std::make_shared<ResultSlot<Result<std::shared_ptr<TCPConn>>>>();
}

void StackCore::GiveUp(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot) {
  std::lock_guard lk(mu_);
  NatEntry* e = nat_.FindFlow(key);
  if (e == nullptr || e->slot != slot || slot->state != FlowSlot::State::kLetThrough) return;
  // The kernel may have the handshake: the port waits out its hold.
  slot->state = FlowSlot::State::kDone;
  slot->timer.Stop();
  --pending_;
  nat_.Close(e, clock_.Monotonic());
  armSweepLocked(e->reuse_at);
}

void StackCore::expire(const FlowKey& key, const std::shared_ptr<FlowSlot>& slot) {
  std::unique_lock lk(mu_);
  if (closed_) return;
  NatEntry* e = nat_.FindFlow(key);
  if (e == nullptr || e->slot != slot) return;
  if (slot->state == FlowSlot::State::kHeld) {
    lk.unlock();
    drop(kDropStale);
    Refuse(key, slot);
    return;
  }
  if (slot->state != FlowSlot::State::kLetThrough) return;
  auto waiter = slot->accepted;
  lk.unlock();
  drop(kDropStale);
  waiter->Set(Fail(ErrRequestNotPending));
  GiveUp(key, slot);
}

void StackCore::armSweepLocked(MonoTime at) {
  if (closed_ || (sweep_at_ && *sweep_at_ <= at)) return;
  sweep_timer_.Stop();
  sweep_at_ = at;
  std::weak_ptr<StackCore> weak = weak_from_this();
  sweep_timer_ = clock_.AtFunc(at, [weak] {
    auto core = weak.lock();
    if (!core) return;
    std::lock_guard lk(core->mu_);
    core->sweep_at_.reset();
    if (std::optional<MonoTime> next = core->nat_.Sweep(core->clock_.Monotonic())) {
      core->armSweepLocked(*next);
    }
  });
}

void StackCore::flowClosed(const RawEndpoint& fake) {
  tcp_active_.fetch_sub(1);
  tcp_closed_.fetch_add(1);
  std::lock_guard lk(mu_);
  NatEntry* e = nat_.FindFake(fake);
  if (e == nullptr || e->closed) return;
  nat_.Close(e, clock_.Monotonic());
  armSweepLocked(e->reuse_at);
}

asio::awaitable<void> StackCore::acceptLoop(Context ctx, asio::ip::tcp::acceptor* acc) {
  for (;;) {
    Result<asio::ip::tcp::socket> s = co_await Bind(ctx, acc->async_accept(asio::deferred));
    if (!s) {
      if (ctx.Done() || !acc->is_open()) break;
      continue;
    }
    accepted(std::move(*s));
  }
  // The listener is closed here, once its accept has completed: closed from Close's thread, it
  // would race the cancellation of that accept, which runs on the listener's executor.
  boost::system::error_code ec;
  acc->close(ec);
}

void StackCore::accepted(asio::ip::tcp::socket sock) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint peer = sock.remote_endpoint(ec);
  RawEndpoint fake;
  if (!ec) {
    const asio::ip::address a = peer.address();
    fake.v6 = a.is_v6();
    if (fake.v6) {
      auto b = a.to_v6().to_bytes();
      std::copy(b.begin(), b.end(), fake.addr.begin());
    } else {
      auto b = a.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), fake.addr.begin());
    }
    fake.port = peer.port();
  }
  std::unique_lock lk(mu_);
  NatEntry* e = ec ? nullptr : nat_.FindFake(fake);
  if (closed_ || e == nullptr || !e->slot || e->slot->state != FlowSlot::State::kLetThrough) {
    // Not a flow of the NAT: a local program connecting to the listener itself.
    lk.unlock();
    drop(kDropUnmatched);
    sock.close(ec);
    return;
  }
  std::shared_ptr<FlowSlot> slot = e->slot;
  slot->state = FlowSlot::State::kAccepted;
  slot->timer.Stop();
  --pending_;
  std::weak_ptr<StackCore> weak = weak_from_this();
  auto conn = std::make_shared<TCPConn>(std::move(sock), slot->flow, [weak, fake] {
    if (auto core = weak.lock()) core->flowClosed(fake);
  });
  slot->conn = conn;
  tcp_active_.fetch_add(1);
  tcp_opened_.fetch_add(1);
  auto waiter = slot->accepted;
  lk.unlock();
  waiter->Set(conn);
}

}  // namespace velto::tun2socks
