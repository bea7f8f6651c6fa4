#include "engine/tun2socks/endpoint.h"

#include <cstring>

#include "base/format.h"
#include "engine/tun2socks/ip_packet.h"

namespace velto::tun2socks {

namespace {

constexpr size_t kMaxPacket = 65535;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Drop lines: the first five, then one per doubling.
bool LogDrop(uint64_t n) { return n <= 5 || (n & (n - 1)) == 0; }

}  // namespace

PacketHeader PacketHeader::Parse(std::span<const uint8_t> p) {
  PacketHeader h;
  if (p.size() < tun::kVirtioNetHdrLen) return h;
  h.flags = p[0];
  h.gso_type = p[1];
  h.hdr_len = Le16(&p[2]);
  h.gso_size = Le16(&p[4]);
  h.csum_start = Le16(&p[6]);
  h.csum_offset = Le16(&p[8]);
  return h;
}

void PacketHeader::Put(std::span<uint8_t> p) const {
  if (p.size() < tun::kVirtioNetHdrLen) return;
  p[0] = flags;
  p[1] = gso_type;
  PutLe16(&p[2], hdr_len);
  PutLe16(&p[4], gso_size);
  PutLe16(&p[6], csum_start);
  PutLe16(&p[8], csum_offset);
}

Result<std::unique_ptr<TunEndpoint>> NewTunEndpointWithOptions(
    std::shared_ptr<TunPacketDevice> device, uint32_t mtu, int offset, LogFunc logf) {
  if (!device) return Fail(Error::New("tun packet device is required"));
  if (mtu == 0) return Fail(Error::New("tun mtu is required"));
  if (offset < 0) return Fail(Error::New("tun packet offset must be non-negative"));
  return std::unique_ptr<TunEndpoint>(
      new TunEndpoint(std::move(device), mtu, static_cast<size_t>(offset), std::move(logf)));
}

TunEndpoint::~TunEndpoint() {
  Close();
  Wait();
}

void TunEndpoint::warn(const std::string& msg) {
  if (logf_) logf_("WARN", msg);
}

void TunEndpoint::Attach(Dispatcher* dispatcher) {
  dispatcher_.store(dispatcher);
  if (dispatcher == nullptr) return;
  std::call_once(start_once_, [&] {
    std::lock_guard lk(threadMu_);
    reader_ = std::thread([this] { dispatchLoop(); });
  });
}

void TunEndpoint::dispatchLoop() {
  // One buffer for every read; each packet is handed on as a view into it.
  std::vector<uint8_t> buf(offset_ + kMaxPacket);
  for (;;) {
    if (cancelled_.load()) return;
    Result<size_t> n = device_->Read(buf, offset_);
    if (!n) {
      if (cancelled_.load()) return;
      warn(Sprintf("tun read failed error=%v", n.error()));
      return;
    }
    Dispatcher* d = dispatcher_.load();
    if (*n == 0 || d == nullptr) continue;
    std::span<uint8_t> header(buf.data(), offset_);
    std::span<uint8_t> packet(buf.data() + offset_, *n);
    if (*n > mtu_ && PacketHeader::Parse(header).gso_type == 0) {
      uint64_t drops = ++oversized_drops_;
      if (LogDrop(drops)) {
        warn(Sprintf("tun inbound packet exceeds mtu bytes=%d mtu=%d dropped=%d", *n, mtu_, drops));
      }
      continue;
    }
    if (interceptEcho(packet)) continue;
    switch (packet[0] >> 4) {
      case 4:
        d->DeliverNetworkPacket(0x0800, header, packet);
        break;
      case 6:
        d->DeliverNetworkPacket(0x86DD, header, packet);
        break;
      default: {
        uint64_t drops = ++unsupported_drops_;
        if (LogDrop(drops)) {
          warn(
              Sprintf("tun inbound packet has unsupported ip version first_byte=0x%02x bytes=%d "
                      "dropped=%d",
                      packet[0], *n, drops));
        }
      }
    }
  }
}

std::pair<bool, Error> TunEndpoint::writeDevice(std::span<const uint8_t> frame) {
  std::lock_guard lk(writeMu_);
  if (closed_.load()) return {false, Error()};
  Result<size_t> n = device_->Write(frame, offset_);
  if (!n) {
    if (closed_.load()) return {false, Error()};
    return {true, n.error()};
  }
  return {true, Error()};
}

std::pair<size_t, Error> TunEndpoint::WritePackets(std::span<const OutboundPacket> packets) {
  size_t written = 0;
  for (const OutboundPacket& p : packets) {
    size_t len = 0;
    for (const auto& part : p.parts) len += part.size();
    std::vector<uint8_t> frame(offset_ + len);
    p.header.Put(std::span<uint8_t>(frame.data(), offset_));
    size_t at = offset_;
    for (const auto& part : p.parts) {
      if (!part.empty()) std::memcpy(frame.data() + at, part.data(), part.size());
      at += part.size();
    }
    auto [done, err] = writeDevice(frame);
    if (!done) return {written, ErrClosedForSend};
    if (err) {
      warn(Sprintf("tun write failed error=%v", err));
      return {written, ErrInvalidEndpointState};
    }
    ++written;
  }
  return {written, Error()};
}

velto::Status TunEndpoint::InjectUDP(const AddrPort& src, const AddrPort& dst,
                                     std::span<const uint8_t> payload) {
  if (closed_.load()) return Fail(ErrClosedConnection);
  Result<std::vector<uint8_t>> pkt = buildUDPPacket(src, dst, payload, mtu_, ipv4ID_);
  if (!pkt) return Fail(pkt.error());
  std::vector<uint8_t> frame(offset_ + pkt->size());
  std::memcpy(frame.data() + offset_, pkt->data(), pkt->size());
  auto [done, err] = writeDevice(frame);
  if (!done) return Fail(ErrClosedConnection);
  if (err) {
    warn(Sprintf("tun udp inject failed src=%s dst=%s error=%v", src.String(), dst.String(), err));
    return Fail(err);
  }
  return {};
}

Error TunEndpoint::WriteFrame(std::span<const uint8_t> frame) {
  auto [done, err] = writeDevice(frame);
  if (!done) return ErrClosedForSend;
  if (err) {
    warn(Sprintf("tun write failed error=%v", err));
    return ErrInvalidEndpointState;
  }
  return Error();
}

velto::Status TunEndpoint::WriteUDPDatagram(const AddrPort& src, const AddrPort& dst,
                                            std::span<const uint8_t> payload) {
  if (closed_.load()) return Fail(ErrClosedConnection);
  auto pkts = BuildUDPFragments(src, dst, payload, mtu_, ipv4ID_);
  if (!pkts) return Fail(pkts.error());
  for (const std::vector<uint8_t>& p : *pkts) {
    std::vector<uint8_t> frame(offset_ + p.size());
    std::memcpy(frame.data() + offset_, p.data(), p.size());
    auto [done, err] = writeDevice(frame);
    if (!done) return Fail(ErrClosedConnection);
    if (err) {
      warn(Sprintf("tun udp write failed src=%s dst=%s error=%v", src.String(), dst.String(), err));
      return Fail(err);
    }
  }
  return {};
}

void TunEndpoint::Close() {
  std::call_once(close_once_, [&] {
    closed_.store(true);
    cancelled_.store(true);  // the reader's read error from here on is the close's, not logged
    if (auto* w = dynamic_cast<WriteInterrupter*>(device_.get())) w->InterruptWrites();
    { std::lock_guard lk(writeMu_); }  // a write under way ends; later ones see closed_
    (void)device_->Close();
  });
}

void TunEndpoint::Wait() {
  std::lock_guard lk(threadMu_);
  if (reader_.joinable()) reader_.join();
}

}  // namespace velto::tun2socks

namespace velto::tun2socks {

void TunEndpoint::SetEchoHandler(std::shared_ptr<EchoHandler> handler) {
  std::atomic_store(&echoHandler_, std::move(handler));
}

bool TunEndpoint::interceptEcho(std::span<const uint8_t> packet) {
  std::shared_ptr<EchoHandler> h = std::atomic_load(&echoHandler_);
  if (!h) return false;
  tunEcho e = parseTunEcho(packet);
  if (!e.matched) return false;
  if (h->IsLocalEcho(e.request.Destination)) return false;
  if (!e.valid) return true;
  // The handler may answer long after this call: its owner ends it before the endpoint goes, and
  // a reply after Close is refused by injectEcho.
  h->HandleEcho(e.request,
                [this](const EchoRequest& r, uint8_t hop) { return injectEcho(r, hop); });
  return true;
}

velto::Status TunEndpoint::injectEcho(const EchoRequest& r, uint8_t hop_limit) {
  Result<std::vector<uint8_t>> frame = buildEchoReply(r, hop_limit, mtu_, offset_, ipv4ID_);
  if (!frame) return Fail(frame.error());
  auto [done, err] = writeDevice(*frame);
  if (!done) return Fail(ErrClosedConnection);
  if (err) return Fail(err);
  return {};
}

}  // namespace velto::tun2socks
