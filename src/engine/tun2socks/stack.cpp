#include "engine/tun2socks/stack.h"

#include <boost/asio/ip/v6_only.hpp>

#include "base/format.h"
#include "engine/tun2socks/reserved.h"
#include "engine/tun2socks/stack_impl.h"

namespace velto::tun2socks {

namespace asio = boost::asio;

namespace {

const char* const kDropNames[] = {
    "reserved_destination", "pending_cap",   "stale_request", "bad_checksum",     "fragment",
    "fragment_expired",     "nat_exhausted", "unknown_icmp",  "extension_header", "malformed",
    "unmatched_accept",     "udp_queue_full"};

NatConfig NatConfigFor(const StackOptions& o) {
  NatConfig c;
  for (uint32_t i = 0; i < kFakeSources; i++) {
    c.v4_sources.push_back(ReservedHost(false, 2 + i));
    if (o.ipv6) c.v6_sources.push_back(ReservedHost(true, 2 + i));
  }
  c.hold = o.nat_hold;
  return c;
}

class stackImpl final : public Stack {
 public:
  explicit stackImpl(std::shared_ptr<StackCore> core) : core_(std::move(core)) {}
  ~stackImpl() override {
    Close();
    Wait();
  }
  void Close() override { core_->Close(); }
  void Wait() override { core_->Wait(); }
  velto::Status InjectUDP(const packet::AddrPort& src, const packet::AddrPort& dst,
                          std::span<const uint8_t> payload) override {
    if (core_->endpoint() == nullptr) {
      return Fail(Error::New("tun2socks stack has no link endpoint"));
    }
    return core_->endpoint()->InjectUDP(src, dst, payload);
  }
  engine::Tun2SocksRuntimeDiagnostics RuntimeDiagnostics() override {
    return core_->RuntimeDiagnostics();
  }
  StackDiagnostics Diagnostics() override { return core_->Diagnostics(); }
  size_t NATEntries() override { return core_->NATEntries(); }

 private:
  std::shared_ptr<StackCore> core_;
};

}  // namespace

Result<std::unique_ptr<Stack>> NewStack(std::shared_ptr<TransportHandler> handler,
                                        TunEndpoint* endpoint, StackOptions opts) {
  if (!handler) return Fail(Error::New("tun2socks transport handler is required"));
  RequiredClock(opts.clock);
  auto core = std::make_shared<StackCore>(std::move(handler), endpoint, std::move(opts));
  if (velto::Status st = core->Start(); !st) {
    core->Close();
    core->Wait();
    return Fail(st.error());
  }
  return std::unique_ptr<Stack>(new stackImpl(std::move(core)));
}

StackCore::StackCore(std::shared_ptr<TransportHandler> handler, TunEndpoint* ep, StackOptions opts)
    : opts_(std::move(opts)),
      handler_(std::move(handler)),
      ep_(ep),
      clock_(*opts_.clock),
      nat_(NatConfigFor(opts_)),
      frags_(opts_.reassembly_timeout) {}

StackCore::~StackCore() = default;

velto::Status StackCore::Start() {
  if (ep_ == nullptr) return {};
  if (!opts_.executor) return Fail(Error::New("tun2socks stack requires an executor"));
  if (opts_.offload && ep_->Offset() > 0) {
    if (auto* d = dynamic_cast<DeviceAdapter*>(ep_->device())) {
      if (velto::Status st =
              d->device().SetOffload(tun::kOffloadCsum | tun::kOffloadTSO4 | tun::kOffloadTSO6);
          !st) {
        return Fail(errors::Errorf("enable tun offloads: %w", st.error()));
      }
    }
  }
  for (bool v6 : {false, true}) {
    if (v6 && !opts_.ipv6) continue;
    if (!opts_.interface_name.empty()) {
      if (velto::Status st = AddReservedAddress(opts_.interface_name, v6); !st) {
        return Fail(errors::Errorf("add reserved address: %w", st.error()));
      }
      (v6 ? added6_ : added4_) = true;
    }
    const std::array<uint8_t, 16> host = ReservedHost(v6, 1);
    asio::ip::address addr;
    if (v6) {
      asio::ip::address_v6::bytes_type b;
      std::copy(host.begin(), host.end(), b.begin());
      addr = asio::ip::make_address_v6(b);
    } else {
      addr = asio::ip::make_address_v4(
          asio::ip::address_v4::bytes_type{host[0], host[1], host[2], host[3]});
    }
    auto acc = std::make_unique<asio::ip::tcp::acceptor>(opts_.executor);
    boost::system::error_code ec;
    const asio::ip::tcp::endpoint at(addr, 0);
    acc->open(at.protocol(), ec);
    if (!ec && v6) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(at, ec);
    if (!ec) acc->listen(4096, ec);
    if (ec) {
      return Fail(Error::FromCode(std::error_code(ec.value(), std::generic_category()),
                                  Sprintf("listen on %s", addr.to_string())));
    }
    RawEndpoint l;
    l.v6 = v6;
    l.addr = host;
    l.port = acc->local_endpoint().port();
    (v6 ? listener6_ : listener4_) = l;
    auto* raw = acc.get();
    (v6 ? acc6_ : acc4_) = std::move(acc);
    auto self = shared_from_this();
    workers_.Spawn(opts_.executor, [self, raw](const Context& ctx) -> asio::awaitable<void> {
      co_await self->acceptLoop(ctx, raw);
    });
  }
  // A handler that also answers pings takes the echo requests the endpoint intercepts.
  if (auto echo = std::dynamic_pointer_cast<EchoHandler>(handler_)) ep_->SetEchoHandler(echo);
  ep_->Attach(this);
  return {};
}

void StackCore::drop(Drop why, uint64_t n) {
  const uint64_t total = drops_[why].fetch_add(n) + n;
  // The first five, then one line per doubling.
  if (opts_.logf && (total <= 5 || (total & (total - 1)) == 0)) {
    opts_.logf("DEBUG",
               Sprintf("tun2socks packet dropped reason=%s dropped=%d", kDropNames[why], total));
  }
}

void StackCore::DeliverNetworkPacket(uint16_t, std::span<uint8_t> header,
                                     std::span<uint8_t> packet) {
  const PacketInfo info = ParsePacket(packet);
  const bool needs_csum = !header.empty() && (header[0] & kNeedsCsum) != 0;
  switch (info.kind) {
    case PacketKind::kTCP:
      handleTCP(header, packet, info);
      return;
    case PacketKind::kUDP:
      handleUDP(packet, info, needs_csum);
      return;
    case PacketKind::kFragment:
      if (info.protocol == packet::kProtocolUDP) {
        handleFragment(packet, info);
      } else {
        drop(kDropFragment);
      }
      return;
    case PacketKind::kICMP:
      drop(kDropICMP);
      return;
    case PacketKind::kNeighbor:
      return;  // the link's own discovery traffic
    case PacketKind::kExtension:
      drop(kDropExtension);
      return;
    case PacketKind::kOtherProtocol:
    case PacketKind::kMalformed:
      drop(kDropMalformed);
      return;
  }
}

void StackCore::writeBuilt(std::span<const uint8_t> pkt) {
  if (ep_ == nullptr) return;
  std::vector<uint8_t> frame(ep_->Offset() + pkt.size());
  std::copy(pkt.begin(), pkt.end(), frame.begin() + static_cast<ptrdiff_t>(ep_->Offset()));
  (void)ep_->WriteFrame(frame);
}

void StackCore::writeBack(std::span<uint8_t> header, std::span<uint8_t> packet,
                          const PacketInfo& info) {
  // The header and the packet lie one after the other in the endpoint's read buffer.
  (void)ep_->WriteFrame(
      std::span<const uint8_t>(packet.data() - header.size(), header.size() + info.end));
}

void StackCore::Close() {
  std::vector<std::shared_ptr<TCPConn>> conns;
  std::vector<std::shared_ptr<ResultSlot<Result<std::shared_ptr<TCPConn>>>>> waiters;
  std::vector<std::vector<uint8_t>> resets;  // every flow the application still has ends
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    nat_.ForEach([&](NatEntry& e) {
      if (!e.slot) return;
      e.slot->timer.Stop();
      if (e.slot->state == FlowSlot::State::kHeld && ep_ != nullptr) {
        std::span<const uint8_t> syn(e.slot->syn);
        syn = syn.subspan(ep_->Offset());
        resets.push_back(BuildReset(syn, ParsePacket(syn)));
      } else if (!e.closed && e.reply_next) {
        resets.push_back(BuildResetFrom(e.key.dst, e.key.app, *e.reply_next));
      }
      if (auto c = e.slot->conn.lock()) conns.push_back(std::move(c));
      waiters.push_back(e.slot->accepted);
      e.slot->state = FlowSlot::State::kDone;
    });
    sweep_timer_.Stop();
    frag_timer_.Stop();
  }
  for (auto& w : waiters) w->Set(Fail(ErrStackClosed));
  for (auto& r : resets) {
    if (!r.empty()) writeBuilt(r);
  }
  // The accept loops close their listeners as they end.
  workers_.Cancel();
  for (auto& c : conns) (void)c->Close();
  closeConversations();
  if (ep_ != nullptr) ep_->Close();
  if (added4_) (void)RemoveReservedAddress(opts_.interface_name, false);
  if (added6_) (void)RemoveReservedAddress(opts_.interface_name, true);
}

void StackCore::Wait() {
  workers_.Wait();
  // A listener whose loop never ran is closed here, where no accept is left to race.
  boost::system::error_code ec;
  if (acc4_) acc4_->close(ec);
  if (acc6_) acc6_->close(ec);
  if (ep_ != nullptr) ep_->Wait();
}

engine::Tun2SocksRuntimeDiagnostics StackCore::RuntimeDiagnostics() {
  engine::Tun2SocksRuntimeDiagnostics d;
  d.TCPActive = tcp_active_.load();
  d.TCPOpenedTotal = tcp_opened_.load();
  d.TCPClosedTotal = tcp_closed_.load();
  d.UDPActive = udp_active_.load();
  d.UDPOpenedTotal = udp_opened_.load();
  d.UDPClosedTotal = udp_closed_.load();
  d.PlainDNSUDPActive = dns_active_.load();
  d.PlainDNSUDPOpenedTotal = dns_opened_.load();
  d.PlainDNSUDPClosedTotal = dns_closed_.load();
  return d;
}

StackDiagnostics StackCore::Diagnostics() {
  StackDiagnostics d;
  d.ReservedDestination = drops_[kDropReserved].load();
  d.PendingCap = drops_[kDropPendingCap].load();
  d.StaleRequest = drops_[kDropStale].load();
  d.BadChecksum = drops_[kDropChecksum].load();
  d.Fragment = drops_[kDropFragment].load();
  d.FragmentExpired = drops_[kDropFragmentExpired].load();
  d.NATExhausted = drops_[kDropNAT].load();
  d.UnknownICMP = drops_[kDropICMP].load();
  d.ExtensionHeader = drops_[kDropExtension].load();
  d.Malformed = drops_[kDropMalformed].load();
  d.UnmatchedAccept = drops_[kDropUnmatched].load();
  d.UDPQueueFull = drops_[kDropUDPQueue].load();
  return d;
}

size_t StackCore::NATEntries() {
  std::lock_guard lk(mu_);
  return nat_.Size();
}

}  // namespace velto::tun2socks
