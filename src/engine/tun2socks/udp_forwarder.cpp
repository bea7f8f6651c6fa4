// The UDP path: conversations keyed by (application source, destination), fed whole datagrams
// (fragments reassembled first) and answered through the endpoint.
#include <boost/asio/post.hpp>
#include <deque>

#include "base/format.h"
#include "engine/tun2socks/reserved.h"
#include "engine/tun2socks/stack_impl.h"

namespace velto::tun2socks {

namespace asio = boost::asio;

class udpConversation final : public UDPConn, public std::enable_shared_from_this<udpConversation> {
 public:
  udpConversation(std::weak_ptr<StackCore> core, FlowKey key, packet::FlowID flow, size_t cap)
      : core_(std::move(core)), key_(key), flow_(std::move(flow)), cap_(cap) {}
  ~udpConversation() override { (void)Close(); }

  const packet::FlowID& FlowID() const override { return flow_; }

  // False when the queue is full (the datagram is dropped).
  bool Push(std::span<const uint8_t> payload) {
    std::optional<detail::Waiter> w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return true;
      if (queue_.size() >= cap_) return false;
      queue_.emplace_back(payload.begin(), payload.end());
      w.swap(waiter_);
    }
    if (w) detail::Wake(std::move(*w));
    return true;
  }

  asio::awaitable<Result<std::vector<uint8_t>>> ReadFrom(Context ctx) override {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          std::vector<uint8_t> d = std::move(queue_.front());
          queue_.pop_front();
          co_return d;
        }
        if (closed_) co_return Fail(ErrClosedConnection);
      }
      if (Error e = ctx.Err()) co_return Fail(e);
      CancelRegistration reg = ctx.OnCancel([this] { wake(); });
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, &ctx](auto handler) {
            std::unique_lock lk(mu_);
            if (!queue_.empty() || closed_ || ctx.Done()) {
              lk.unlock();
              detail::Wake(detail::MakeWaiter(std::move(handler)));
              return;
            }
            waiter_.emplace(detail::MakeWaiter(std::move(handler)));
          },
          asio::use_awaitable);
    }
  }

  asio::awaitable<Status> WriteTo(Context ctx, std::span<const uint8_t> payload) override {
    if (Error e = ctx.Err()) co_return Fail(e);
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrClosedConnection);
    }
    auto core = core_.lock();
    if (!core) co_return Fail(ErrClosedConnection);
    co_return core->WriteUDP(flow_, payload);
  }

  Status Close() override {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    wake();
    if (auto core = core_.lock()) core->ConversationClosed(key_, this);
    return {};
  }

 private:
  void wake() {
    std::optional<detail::Waiter> w;
    {
      std::lock_guard lk(mu_);
      w.swap(waiter_);
    }
    if (w) detail::Wake(std::move(*w));
  }

  std::weak_ptr<StackCore> core_;
  const FlowKey key_;
  const packet::FlowID flow_;
  const size_t cap_;
  std::mutex mu_;
  std::deque<std::vector<uint8_t>> queue_;
  std::optional<detail::Waiter> waiter_;
  bool closed_ = false;
};

void StackCore::handleUDP(std::span<const uint8_t> packet, const PacketInfo& info,
                          bool needs_csum) {
  const RawEndpoint src = RawSource(packet, info), dst = RawDestination(packet, info);
  if (InReserved(dst)) {
    drop(kDropReserved);
    return;
  }
  if (src.v6 && !opts_.ipv6) {
    drop(kDropMalformed);
    return;
  }
  if (!needs_csum && !UDPChecksumValid(packet, info)) {
    drop(kDropChecksum);
    return;
  }
  const FlowKey key{src, dst};
  const std::span<const uint8_t> payload = packet.subspan(info.l4 + 8, info.end - info.l4 - 8);
  std::shared_ptr<udpConversation> conv;
  bool fresh = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto it = udp_.find(key);
    if (it != udp_.end()) {
      conv = it->second;
    } else {
      packet::FlowID flow{.Protocol = packet::kProtocolUDP,
                          .Source = ToAddrPort(src),
                          .Destination = ToAddrPort(dst)};
      conv = std::make_shared<udpConversation>(weak_from_this(), key, std::move(flow),
                                               opts_.udp_queue);
      udp_.emplace(key, conv);
      fresh = true;
      udp_active_.fetch_add(1);
      udp_opened_.fetch_add(1);
      if (dst.port == 53) {
        dns_active_.fetch_add(1);
        dns_opened_.fetch_add(1);
      }
    }
  }
  if (!conv->Push(payload)) drop(kDropUDPQueue);
  if (fresh) handler_->HandleUDP(conv);
}

void StackCore::ConversationClosed(const FlowKey& key, udpConversation* conv) {
  {
    std::lock_guard lk(mu_);
    auto it = udp_.find(key);
    if (it != udp_.end() && it->second.get() == conv) udp_.erase(it);
  }
  udp_active_.fetch_sub(1);
  udp_closed_.fetch_add(1);
  if (key.dst.port == 53) {
    dns_active_.fetch_sub(1);
    dns_closed_.fetch_add(1);
  }
}

void StackCore::closeConversations() {
  std::vector<std::shared_ptr<udpConversation>> convs;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, c] : udp_) convs.push_back(c);
  }
  for (auto& c : convs) (void)c->Close();
}

velto::Status StackCore::WriteUDP(const packet::FlowID& flow, std::span<const uint8_t> payload) {
  if (ep_ == nullptr) return Fail(Error::New("tun2socks stack has no link endpoint"));
  return ep_->WriteUDPDatagram(flow.Destination, flow.Source, payload);
}

void StackCore::handleFragment(std::span<const uint8_t> packet, const PacketInfo& info) {
  std::optional<std::vector<uint8_t>> whole;
  bool dropped = false;
  size_t expired = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    expired = frags_.Expire(clock_.Monotonic());
    whole = frags_.Add(packet, info, clock_.Monotonic(), &dropped);
    armFragmentsLocked();
  }
  if (expired > 0) drop(kDropFragmentExpired, expired);
  if (dropped) drop(kDropFragment);
  if (!whole) return;
  const PacketInfo wi = ParsePacket(*whole);
  if (wi.kind != PacketKind::kUDP) {
    drop(kDropMalformed);
    return;
  }
  handleUDP(*whole, wi, false);
}

void StackCore::armFragmentsLocked() {
  std::optional<MonoTime> next = frags_.NextDeadline();
  if (!next || (frag_at_ && *frag_at_ <= *next)) return;
  frag_timer_.Stop();
  frag_at_ = next;
  std::weak_ptr<StackCore> weak = weak_from_this();
  frag_timer_ = clock_.AtFunc(*next, [weak] {
    auto core = weak.lock();
    if (!core) return;
    size_t expired = 0;
    {
      std::lock_guard lk(core->mu_);
      if (core->closed_) return;
      core->frag_at_.reset();
      expired = core->frags_.Expire(core->clock_.Monotonic());
      core->armFragmentsLocked();
    }
    if (expired > 0) core->drop(kDropFragmentExpired, expired);
  });
}

}  // namespace velto::tun2socks
