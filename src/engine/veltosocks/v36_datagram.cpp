// Datagram sessions: one flow of the client's UDP association with a socket of its own, its
// sending, receiving, renewal when the node forgot the flow, and its close.
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "engine/veltosocks/v36_association.h"
#include "sockets/socketerr/socketerr.h"
#include "v36/frames.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

constexpr int64_t kFlowQuietNs = kV36QuietBeforeProbe.count();

Error MessageTooLong() {
  return Error::FromCode(std::error_code(EMSGSIZE, std::generic_category()));
}

bool IPv6Peer(const std::string& ip) {
  return ip.find(':') != std::string::npos && !ip.starts_with("::ffff:");
}

// The next ordinary identifier, when one is left.
bool OrdinaryLeftLocked(const v36Association& a) {
  return a.nextFlow != 0 && a.nextFlow != 0xffffffff &&
         !(a.caps != 0 && a.nextFlow >= kV36FirstEchoFlow);
}

uint32_t TakeOrdinaryLocked(v36Association& a) {
  const uint32_t id = a.nextFlow++;
  if (id >= kV36LastEchoFlow || (a.caps != 0 && uint64_t(id) + 1 >= kV36FirstEchoFlow)) {
    a.ordinaryExhausted.store(true);
  }
  return id;
}

}  // namespace

// ---- opening ----

asio::awaitable<Result<std::shared_ptr<datagram::Session>>> openV36Datagram(
    std::shared_ptr<const v36UDPHost> host, Context ctx) {
  Result<v36AssociationOpen> got = co_await ensureV36AssociationMode(host, ctx, false);
  if (!got) co_return Fail(got.error());
  v36AssociationPtr a = got->association;
  v36OpenerRelease release{host->v36(), a};
  Result<std::shared_ptr<UDPConn>> conn =
      co_await host->dialCandidate(ctx, host->cfg().ServerCandidates[a->pick.candidate]);
  if (!conn) co_return Fail(makeUDPSessionError("dial", conn.error(), true));
  if (int fd = (*conn)->NativeHandle(); fd >= 0) {
    if (Status st = udpmtu::AllowUDPFragmentation(fd); !st) {
      (void)(*conn)->Close();
      co_return Fail(makeUDPSessionError("fragmentation", st.error(), true));
    }
  }
  std::shared_ptr<v36Datagram> d = a->addFlow(got->pick, *conn, std::nullopt);
  if (!d) {
    (void)(*conn)->Close();
    co_return Fail(datagram::ErrSessionUnavailable);
  }
  co_return std::shared_ptr<datagram::Session>(std::move(d));
}

std::shared_ptr<v36Datagram> v36Association::addFlow(const udpUpstreamPick& flowPick,
                                                     std::shared_ptr<UDPConn> conn,
                                                     std::optional<v36::IPAddr> echoTarget) {
  std::lock_guard l(mu);
  if (closed.load()) return nullptr;
  uint32_t flow;
  if (echoTarget) {
    if (!v36EchoFlow(nextEchoFlow)) return nullptr;
    flow = nextEchoFlow++;
  } else {
    if (!OrdinaryLeftLocked(*this)) return nullptr;
    flow = TakeOrdinaryLocked(*this);
  }
  auto d = std::make_shared<v36Datagram>(shared_from_this(), flowPick, std::move(conn),
                                         ++nextSocket, flow, std::move(echoTarget));
  flows[flow] = d;
  std::lock_guard vl(host->v36()->mu);
  ++members;
  return d;
}

v36Datagram::v36Datagram(v36AssociationPtr association, udpUpstreamPick pick,
                         std::shared_ptr<UDPConn> conn, uint64_t socket, uint32_t id,
                         std::optional<v36::IPAddr> echoTarget)
    : echoTarget_(std::move(echoTarget)),
      association_(std::move(association)),
      pick_(pick),
      conn_(std::move(conn)),
      localIP_(conn_->LocalIP()),
      ipv6Peer_(IPv6Peer(conn_->RemoteIP())),
      socket_(socket),
      client_(association_->host->keepAlive()) {
  deriveKeysLocked(id);
  // An echo session counts its silence from its first request, a datagram session from now.
  if (!isEcho()) lastDown_ = association_->host->nowNs();
}

v36Datagram::~v36Datagram() = default;

void v36Datagram::deriveKeysLocked(uint32_t flow) {
  id_ = flow;
  v36::Key rk = v36::DeriveFlowKey(association_->rxRoot, flow);
  v36::Key tk = v36::DeriveFlowKey(association_->txRoot, flow);
  rx_.emplace(rk);
  tx_.emplace(tk);
  v36::Wipe(rk);
  v36::Wipe(tk);
  window_ = v36::Window(v36::Window::kClientWords);
  counter_ = v36::Counter();
}

uint32_t v36Datagram::flowID() {
  std::lock_guard l(mu);
  return id_;
}

// ---- sending ----

size_t v36Datagram::largestDatagram() const {
  const size_t wire = ipv6Peer_ ? 65527 : 65507;
  return std::min<size_t>(wire, association_->budget);
}

int v36Datagram::paddingFor(uint8_t type, size_t payload) const {
  const size_t largest = largestDatagram();
  const int iface = association_->host->v36()->mtu->PayloadBudget(localIP_, ipv6Peer_);
  const int64_t room = int64_t(std::min<size_t>(size_t(std::max(iface, 0)), largest)) -
                       int64_t(payload) - int64_t(kV36PacketOverhead);
  if (room <= 0) return 0;
  int64_t want;
  if (type == v36::PacketDatagram || type == v36::PacketEcho) {
    want = payload + 1 < 512 ? int64_t(v36RandomPaddingSize(0, 32)) : 0;
  } else {
    want = int64_t(v36RandomPaddingSize(16, 96));
  }
  return static_cast<int>(std::min(room, want));
}

Result<bytepool::Buffer> v36Datagram::sealLocked(const Context* ctx, uint8_t type,
                                                 std::span<const uint8_t> payload) {
  const v36Association& a = *association_;
  if (closed_.load() || a.closed.load()) return Fail(datagram::ErrSessionUnavailable);
  if (ctx != nullptr) {
    if (Error e = ctx->Err()) return Fail(e);
  }
  if (largestDatagram() < payload.size() + kV36PacketOverhead) return Fail(MessageTooLong());
  const int padding = paddingFor(type, payload.size());
  Result<uint64_t> n = counter_.Take();
  if (!n) return Fail(n.error());
  bytepool::Buffer out =
      bytepool::DatagramPool().Acquire(int64_t(v36::SealedPacketLen(payload.size(), padding)));
  Result<size_t> len =
      v36::SealPacketInto(*tx_, a.txHeader, a.id, id_, *n, type, payload, padding, out.span());
  if (!len) return Fail(len.error());
  out.resize(*len);
  return out;
}

asio::awaitable<Status> v36Datagram::writePacket(Context ctx, uint8_t type,
                                                 std::span<const uint8_t> packet) {
  const v36UDPHost& host = *association_->host;
  AsyncMutex::Guard lock = co_await writeMu_.Lock();
  const Duration limit =
      type == v36::PacketPathResponse ? kV36ControlWriteTimeout : host.cfg().UDPTimeout;
  MonoTime at = AddSat(host.clock().Monotonic(), limit);
  if (std::optional<MonoTime> c = ctx.Deadline(); c && *c < at) at = *c;
  conn_->SetWriteDeadline(host.clock(), at);
  Result<size_t> n = co_await conn_->Write(ctx, packet);
  if (!n) {
    if (socketerr::TooLarge(n.error())) host.v36()->mtu->Refresh();
    co_return Fail(n.error());
  }
  if (*n < packet.size()) co_return Fail(ErrShortWrite);
  co_return Status{};
}

asio::awaitable<Status> v36Datagram::sendPacket(Context ctx, uint8_t type,
                                                std::span<const uint8_t> payload) {
  Result<bytepool::Buffer> packet;
  {
    std::lock_guard l(mu);
    packet = sealLocked(&ctx, type, payload);
  }
  if (!packet) co_return Fail(packet.error());
  co_return co_await writePacket(std::move(ctx), type, packet->span());
}

asio::awaitable<Status> v36Datagram::Send(Context ctx, protocol::TargetAddr target,
                                          std::span<const uint8_t> data) {
  v36Association& a = *association_;
  const v36UDPHost& host = *a.host;
  if (host.probesOverUDP() && !silence_->replied.load() && host.retired(pick_)) {
    co_return Fail(makeUDPSessionError("write", ErrUDPEntryRetired, true));
  }
  // The address and the data, joined in a pooled buffer: sending allocates nothing.
  uint8_t header[protocol::kMaxTargetAddrLen];
  Result<size_t> headerLen = protocol::PutTargetAddr(header, target);
  if (!headerLen) co_return Fail(headerLen.error());
  bytepool::Buffer payload = bytepool::DatagramPool().Acquire(int64_t(*headerLen + data.size()));
  std::memcpy(payload.data(), header, *headerLen);
  if (!data.empty()) std::memcpy(payload.data() + *headerLen, data.data(), data.size());

  Result<bytepool::Buffer> packet;
  {
    std::lock_guard l(mu);
    if (idleFlowExpiredLocked(host.nowNs()) && !renewLocked(id_)) {
      co_return Fail(datagram::ErrSessionUnavailable);
    }
    packet = sealLocked(&ctx, v36::PacketDatagram, payload.span());
  }
  payload.Release();
  Error err = packet ? Error() : packet.error();
  if (!err) {
    Status st = co_await writePacket(ctx, v36::PacketDatagram, packet->span());
    if (!st) err = st.error();
  }
  if (err) {
    co_return Fail(makeUDPSessionError("write", err, hardUDPSocketError(err) || a.closed.load()));
  }
  bool queryDue = false;
  uint32_t queried = 0;
  {
    std::lock_guard l(mu);
    const int64_t now = host.nowNs();
    queryDue = sent_ && !queryChecked_ && now - lastDown_ > kFlowQuietNs;
    if (queryDue) {
      lastQuery_ = now;
      queryChecked_ = true;
      queried = id_;
    }
    lastSent_ = now;
    sent_ = true;
  }
  host.traffic().Uploaded.fetch_add(data.size());
  a.noteSent();
  if (!probeSent_.exchange(true) && host.probesOverUDP()) host.watchSilence(pick_, silence_);
  if (queryDue) co_await sendFlowQuery(queried);
  co_return Status{};
}

// ---- receiving ----

asio::awaitable<Result<datagram::Datagram>> v36Datagram::Recv(Context ctx) {
  v36Association& a = *association_;
  const v36UDPHost& host = *a.host;
  AsyncMutex::Guard lock = co_await recvMu_.Lock();
  // Room for the largest datagram from the pool, left as it was: the read fills what it uses, and
  // zeroing 64 KiB per datagram cost more than the datagram's own work.
  bytepool::Buffer room = bytepool::DatagramPool().Acquire(a.recvBudget);
  std::span<uint8_t> buf = room.span();
  MonoTime at = AddSat(host.clock().Monotonic(), host.cfg().UDPTimeout);
  if (std::optional<MonoTime> c = ctx.Deadline(); c && *c < at) at = *c;
  conn_->SetReadDeadline(host.clock(), at);
  for (;;) {
    Result<FlowPacket> in = co_await readFlowPacket(ctx, buf, false);
    if (!in) {
      Error err = ctx.Err() ? ctx.Err() : in.error();
      co_return Fail(makeUDPSessionError("read", err, hardUDPSocketError(err) || a.closed.load()));
    }
    const v36::PacketHeader* h = &in->header;
    std::span<uint8_t> d = in->datagram;
    std::optional<bytepool::Buffer> response;
    std::span<uint8_t> message;
    {
      std::unique_lock l(mu);
      if (h->flow != id_) continue;
      bool budgetClosed = false;
      std::optional<v36::OpenedPacket> opened = openFlowPacket(*h, d, budgetClosed);
      if (budgetClosed) a.closeAfterIntegrity();
      if (!opened) continue;
      auto [judged, invalid] =
          v36::ValidatePacket(opened->type, id_, v36::DirectionS2C, opened->message);
      if (!judged || invalid || !window_.Commit(h->counter)) continue;
      const int64_t now = host.nowNs();
      a.lastDown.store(now);
      a.watch.store(false);
      const uint8_t type = opened->type;
      message = opened->message;
      if (type == v36::PacketFlowClose) {
        if (message[0] == 2 && renewLocked(id_)) continue;
        co_return Fail(datagram::ErrSessionUnavailable);
      }
      if (type == v36::PacketPathChallenge) {
        Result<bytepool::Buffer> p = sealLocked(&ctx, v36::PacketPathResponse, message);
        if (!p) co_return Fail(p.error());
        response = std::move(*p);
      } else if (type != v36::PacketDatagram) {
        continue;
      } else {
        lastDown_ = now;
        queryChecked_ = false;
      }
    }
    if (response) {
      if (Status st = co_await writePacket(ctx, v36::PacketPathResponse, response->span()); !st) {
        co_return Fail(st.error());
      }
      continue;
    }
    Result<v36::ParsedTarget> from = v36::ParseTarget(message);
    if (!from) continue;
    if (host.probesOverUDP()) host.received(pick_);
    if (!silence_->replied.exchange(true)) host.replied(pick_);
    std::span<const uint8_t> data = std::span<const uint8_t>(message).subspan(from->used);
    host.traffic().Downloaded.fetch_add(data.size());
    co_return datagram::Datagram{std::move(from->target), datagram::CopyPayload(data)};
  }
}

asio::awaitable<Result<v36Datagram::FlowPacket>> v36Datagram::readFlowPacket(Context ctx,
                                                                             std::span<uint8_t> buf,
                                                                             bool stopWhenClosed) {
  v36Association& a = *association_;
  for (;;) {
    Result<UDPConn::Message> m = co_await conn_->ReadMsg(ctx, buf);
    if (!m) {
      if (socketerr::TooLarge(m.error())) continue;
      co_return Fail(m.error());
    }
    if (m->truncated || m->size <= 32) continue;
    std::span<uint8_t> d(buf.data(), m->size);
    Result<v36::PacketHeader> h = a.rxHeader.Open(d);
    if (!h || h->association != a.id) continue;
    if (h->flow != 0) co_return FlowPacket{*h, d};
    if (std::optional<v36ControlPacket> pkt = a.decodeZero(d)) {
      co_await a.handleZero(conn_, writeMu_, socket_, pkt->type, pkt->payload);
    }
    if (stopWhenClosed && closed_.load()) co_return Fail(datagram::ErrSessionUnavailable);
  }
}

std::optional<v36::OpenedPacket> v36Datagram::openFlowPacket(const v36::PacketHeader& h,
                                                             std::span<uint8_t> d,
                                                             bool& budgetClosed) {
  v36Association& a = *association_;
  if (!window_.Check(h.counter) || !a.integrity.Reserve()) return std::nullopt;
  Result<v36::OpenedPacket> opened =
      rx_->Open(a.id, id_, h.counter, d.subspan(v36::kPacketHeaderLen));
  a.integrity.Finish(!opened && errors::Is(opened.error(), v36::ErrAuthFailed));
  budgetClosed = a.integrity.Closed();
  if (!opened) return std::nullopt;
  return *opened;
}

asio::awaitable<void> v36Datagram::sendFlowQuery(uint32_t flow) {
  const uint8_t q[4] = {uint8_t(flow >> 24), uint8_t(flow >> 16), uint8_t(flow >> 8),
                        uint8_t(flow)};
  (void)co_await association_->sendControl(conn_, writeMu_, socket_, flow, v36::PacketProbe, q);
}

// ---- renewal and expiry ----

bool v36Datagram::renewLocked(uint32_t expected) {
  v36Association& a = *association_;
  if (id_ != expected || closed_.load() || a.closed.load()) return false;
  {
    std::lock_guard l(a.mu);
    if (!OrdinaryLeftLocked(a)) return false;
    auto it = a.flows.find(id_);
    if (it != a.flows.end() && it->second.get() == this) a.flows.erase(it);
    deriveKeysLocked(TakeOrdinaryLocked(a));
    a.flows[id_] = shared_from_this();
  }
  lastDown_ = a.host->nowNs();
  queryChecked_ = false;
  lastQuery_ = kV36Never;
  lastSent_ = kV36Never;
  sent_ = false;
  return true;
}

void v36Datagram::renew(uint32_t expected) {
  std::lock_guard l(mu);
  (void)renewLocked(expected);
}

bool v36Datagram::idleFlowExpiredLocked(int64_t now) {
  const int64_t flowIdle = association_->flowIdle.count();
  if (!sent_ || flowIdle == 0 || now - lastSent_ < flowIdle) return false;
  int64_t reference = lastSent_;
  if (lastDown_ > lastSent_) {
    if (now - lastDown_ >= flowIdle) return true;
    int64_t srtt;
    {
      std::lock_guard l(association_->probeMu);
      srtt = association_->srtt;
    }
    reference = std::max(lastSent_, lastDown_ - srtt);
  }
  return now - reference >= flowIdle;
}

bool v36Datagram::queryExpired(uint32_t flow, int64_t sent) {
  std::lock_guard l(mu);
  if (closed_.load() || id_ != flow || sent < lastQuery_) return false;
  queryChecked_ = false;
  return !(lastDown_ > sent);
}

// ---- closing ----

Status v36Datagram::Close() {
  if (closed_.exchange(true)) return {};
  v36Association& a = *association_;
  const v36UDPHost& host = *a.host;
  silence_->closed.store(true);
  silence_->Stop();
  Status result = conn_->Close();
  if (!a.closed.load() && mu.try_lock()) {
    // Tell the node the flow is over, from the control socket, without waiting for anything.
    std::vector<uint8_t> packet;
    if (Result<uint64_t> n = counter_.Take()) {
      std::span<const uint8_t> none;
      Result<std::vector<uint8_t>> p =
          v36::SealPacket(*tx_, a.txHeader, a.id, id_, *n, v36::PacketFlowClose, none,
                          static_cast<int>(v36RandomPaddingSize(16, 96)));
      if (p) packet = std::move(*p);
    }
    mu.unlock();
    if (!packet.empty() && a.offerOutbound(std::move(packet))) {
      std::lock_guard l(a.timerMu);
      a.control->SetReadDeadline(host.clock(), host.clock().Monotonic());
    }
  }
  uint32_t id;
  bool sent;
  {
    std::lock_guard l(mu);
    id = id_;
    sent = sent_;
  }
  {
    std::lock_guard l(a.mu);
    auto it = a.flows.find(id);
    if (it != a.flows.end() && it->second.get() == this) a.flows.erase(it);
    std::lock_guard vl(host.v36()->mu);
    --a.members;
  }
  host.v36()->retireUnusedAssociation(association_);
  if (!isEcho() && sent && !silence_->replied.load()) host.closedWithoutReply(pick_);
  return result;
}

}  // namespace velto::veltosocks
