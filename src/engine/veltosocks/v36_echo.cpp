// Echo sessions: ICMP echo for one target address on an echo flow of the client's UDP
// association, with a socket of its own.
#include <memory>
#include <span>

#include "engine/veltosocks/v36_association.h"
#include "sockets/socketerr/socketerr.h"
#include "v36/frames.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

constexpr int64_t kQueryAfterNs = 1499999999;

Duration EchoIdleLimit(Duration flowIdle) {
  if (flowIdle > Duration::zero() && flowIdle < std::chrono::seconds(60)) return flowIdle;
  return std::chrono::seconds(60);
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<echo::Session>>> openV36Echo(
    std::shared_ptr<const v36UDPHost> host, Context ctx, v36::IPAddr target) {
  v36::Echo probe;
  probe.Peer = target;
  const uint32_t capability = v36::Capability(probe);
  if (!host->cfg().Echo || capability == 0) co_return Fail(datagram::ErrSessionUnavailable);
  Result<v36AssociationOpen> got = co_await ensureV36AssociationMode(host, ctx, true);
  if (!got) co_return Fail(got.error());
  v36AssociationPtr a = got->association;
  v36OpenerRelease release{host->v36(), a};
  if ((a->caps & capability) == 0) co_return Fail(datagram::ErrSessionUnavailable);
  Result<std::shared_ptr<UDPConn>> conn =
      co_await host->dialCandidate(ctx, host->cfg().ServerCandidates[a->pick.candidate]);
  if (!conn) co_return Fail(conn.error());
  std::shared_ptr<v36Datagram> d = a->addFlow(got->pick, *conn, target);
  if (!d) {
    (void)(*conn)->Close();
    co_return Fail(datagram::ErrSessionUnavailable);
  }
  co_return std::shared_ptr<echo::Session>(std::move(d));
}

asio::awaitable<Status> v36Datagram::SendEcho(Context ctx, uint16_t sequence,
                                              std::span<const uint8_t> payload) {
  if (!echoTarget_) co_return Fail(datagram::ErrSessionUnavailable);
  v36Association& a = *association_;
  const v36UDPHost& host = *a.host;
  v36::Echo e;
  e.Peer = *echoTarget_;
  e.Sequence = sequence;
  e.Payload.assign(payload.begin(), payload.end());
  Result<std::vector<uint8_t>> request = v36::Marshal(e, v36::DirectionC2S);
  if (!request) co_return Fail(request.error());
  Result<bytepool::Buffer> packet;
  {
    std::lock_guard l(mu);
    const int64_t now = host.nowNs();
    if (lastSent_ != kV36Never && now - lastSent_ >= EchoIdleLimit(a.flowIdle).count()) {
      co_return Fail(ErrEchoFlowIdle);
    }
    packet = sealLocked(&ctx, v36::PacketEcho, *request);
  }
  if (!packet) co_return Fail(packet.error());
  if (Status st = co_await writePacket(ctx, v36::PacketEcho, packet->span()); !st) {
    co_return Fail(st.error());
  }
  bool query = false;
  uint32_t queried = 0;
  {
    std::lock_guard l(mu);
    const int64_t now = host.nowNs();
    lastSent_ = now;
    if (lastDown_ == kV36Never) lastDown_ = now;
    if (now - lastDown_ > kQueryAfterNs &&
        (lastQuery_ == kV36Never || now - lastQuery_ > kQueryAfterNs)) {
      lastQuery_ = now;
      query = true;
      queried = id_;
    }
  }
  if (query) co_await sendFlowQuery(queried);
  co_return Status{};
}

asio::awaitable<Result<v36::Echo>> v36Datagram::ReceiveEcho(Context ctx) {
  if (!echoTarget_) co_return Fail(datagram::ErrSessionUnavailable);
  v36Association& a = *association_;
  const v36UDPHost& host = *a.host;
  AsyncMutex::Guard lock = co_await recvMu_.Lock();
  auto room = std::make_unique_for_overwrite<uint8_t[]>(a.recvBudget);
  std::span<uint8_t> buf(room.get(), a.recvBudget);
  // No time limit of its own; a deadline that an earlier call's context left goes, and the end
  // of this call's context ends the pending read as a time-out.
  conn_->SetReadDeadline(host.clock(), MonoTime::max());
  std::shared_ptr<UDPConn> conn = conn_;
  Clock* clock = &host.clock();
  CancelRegistration watch =
      ctx.OnCancel([conn, clock] { conn->SetReadDeadline(*clock, clock->Monotonic()); });
  for (;;) {
    Result<FlowPacket> in = co_await readFlowPacket(Context::Background(), buf, true);
    if (!in) co_return Fail(in.error());
    const v36::PacketHeader* h = &in->header;
    std::span<uint8_t> d = in->datagram;
    if (h->flow != id_ || closed_.load() || a.closed.load()) continue;
    // The receiver alone touches rx and the window of an echo flow: no renewal moves them.
    bool budgetClosed = false;
    std::optional<v36::OpenedPacket> opened = openFlowPacket(*h, d, budgetClosed);
    if (budgetClosed) {
      a.close();
      co_return Fail(datagram::ErrSessionUnavailable);
    }
    if (!opened) continue;
    if (opened->type == v36::PacketEcho) {
      Result<v36::Echo> reply = v36::ParseEcho(opened->message, v36::DirectionS2C);
      if (!reply || !(reply->Peer == *echoTarget_) || !window_.Commit(h->counter)) continue;
      std::lock_guard l(mu);
      lastDown_ = host.nowNs();
      co_return std::move(*reply);
    }
    auto [judged, invalid] =
        v36::ValidatePacket(opened->type, id_, v36::DirectionS2C, opened->message);
    if (!judged || invalid || !window_.Commit(h->counter)) continue;
    if (opened->type == v36::PacketFlowClose) {
      (void)Close();
      co_return Fail(datagram::ErrSessionUnavailable);
    }
    if (opened->type == v36::PacketPathChallenge) {
      if (Status st = co_await sendPacket(ctx, v36::PacketPathResponse, opened->message); !st) {
        co_return Fail(st.error());
      }
    }
  }
}

void v36Datagram::closeAbsent(int64_t querySent) {
  {
    std::lock_guard l(mu);
    if (lastDown_ != kV36Never && lastDown_ > querySent) return;  // a reply came since
  }
  (void)Close();
}

}  // namespace velto::veltosocks
