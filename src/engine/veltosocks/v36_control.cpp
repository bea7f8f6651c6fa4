// The association's control flow (flow 0): control messages out, control packets in, the
// round-trip estimate, flow-query expiry and the control loop that keeps the association alive.
#include <boost/asio/this_coro.hpp>
#include <random>

#include "engine/veltosocks/v36_association.h"
#include "sockets/socketerr/socketerr.h"
#include "v36/frames.h"

namespace velto::veltosocks {

namespace asio = boost::asio;

namespace {

MonoTime AtNs(int64_t ns) { return MonoTime(Duration(ns)); }
constexpr int64_t kWriteTimeoutNs = kV36ControlWriteTimeout.count();
constexpr int64_t kQuietNs = kV36QuietBeforeProbe.count();

uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

std::optional<v36ProbeReply> parseV36ProbeReply(std::span<const uint8_t> p) {
  if (p.size() != 8 && p.size() != 13) return std::nullopt;
  v36ProbeReply r;
  for (int i = 0; i < 8; ++i) r.number = r.number << 8 | p[i];
  if (p.size() == 13) {
    r.flow = Get32(p.data() + 8);
    r.present = p[12] == 1;
  }
  return r;
}

// ---- sending ----

asio::awaitable<Status> v36Association::writeControlPacket(UDPConn& conn, AsyncMutex& writeMu,
                                                           std::span<const uint8_t> packet) {
  AsyncMutex::Guard lock = co_await writeMu.Lock();
  conn.SetWriteDeadline(host->clock(), AtNs(host->nowNs() + kWriteTimeoutNs));
  Result<size_t> n = co_await conn.Write(Context::Background(), packet);
  if (!n) co_return Fail(n.error());
  if (*n < packet.size()) co_return Fail(ErrShortWrite);
  controlSent_.fetch_add(1);
  co_return Status{};
}

asio::awaitable<Result<uint64_t>> v36Association::sendControl(std::shared_ptr<UDPConn> conn,
                                                              AsyncMutex& writeMu, uint64_t socket,
                                                              uint32_t flow, uint8_t type,
                                                              std::span<const uint8_t> payload) {
  std::vector<uint8_t> packet;
  uint64_t number = 0;
  {
    std::lock_guard l(controlTX);
    if (closed.load()) co_return Fail(datagram::ErrSessionUnavailable);
    Result<uint64_t> n = counter.Take();
    if (!n) co_return Fail(n.error());
    number = *n;
    const int64_t room = int64_t(budget) - int64_t(payload.size()) - int64_t(kV36PacketOverhead);
    const int padding = static_cast<int>(
        std::min<int64_t>(v36RandomPaddingSize(16, 96), std::max<int64_t>(0, room)));
    v36::PacketCipher cipher(v36::DeriveFlowKey(txRoot, 0));
    Result<std::vector<uint8_t>> p =
        v36::SealPacket(cipher, txHeader, id, 0, number, type, payload, padding);
    if (!p) co_return Fail(p.error());
    packet = std::move(*p);
    if (type == v36::PacketProbe) {
      const int64_t now = host->nowNs();
      std::lock_guard pl(probeMu);
      probes[number] = v36UDPProbe{socket, flow, now, now + probeTimeoutLocked()};
    }
  }
  Status st = co_await writeControlPacket(*conn, writeMu, packet);
  if (type == v36::PacketProbe) wakeControlAt(std::nullopt);
  if (!st) co_return Fail(st.error());
  co_return number;
}

asio::awaitable<Status> v36Association::sendPathResponse(std::shared_ptr<UDPConn> conn,
                                                         AsyncMutex& writeMu,
                                                         std::span<const uint8_t> payload) {
  Result<uint64_t> r =
      co_await sendControl(std::move(conn), writeMu, 0, 0, v36::PacketPathResponse, payload);
  if (!r) co_return Fail(r.error());
  co_return Status{};
}

bool v36Association::offerOutbound(std::vector<uint8_t> packet) {
  std::lock_guard l(outboundMu_);
  if (outbound_.size() >= kV36OutboundQueue) return false;
  outbound_.push_back(std::move(packet));
  return true;
}

// ---- timing ----

void v36Association::setControlReadDeadlineLocked(int64_t at) {
  controlDeadline = at;
  control->SetReadDeadline(host->clock(), AtNs(at));
}

void v36Association::wakeControlAt(std::optional<int64_t> t) {
  std::lock_guard l(timerMu);
  std::optional<int64_t> d = t;
  if (controlDeadline && (!t || *t > *controlDeadline)) d = controlDeadline;
  {
    std::lock_guard pl(probeMu);
    for (const auto& [n, p] : probes) {
      if (!d || p.deadline < *d) d = p.deadline;
    }
  }
  {
    std::lock_guard ol(outboundMu_);
    if (!outbound_.empty()) d = host->nowNs();
  }
  if (d) setControlReadDeadlineLocked(*d);
}

void v36Association::noteSent() {
  const int64_t now = host->nowNs();
  lastSent.store(now);
  if (!watch.exchange(true)) wakeControlAt(now + kQuietNs);
}

void v36Association::observeRTTLocked(int64_t sample) {
  if (srtt == 0) {
    srtt = sample;
  } else {
    srtt += (sample - srtt) / 8;
  }
}

int64_t v36Association::probeTimeoutLocked() const {
  return std::max<int64_t>(3 * srtt, kV36MinProbeTimeout.count());
}

int64_t v36Association::keepaliveAt(int64_t t) {
  std::lock_guard l(timerMu);
  if (!keepSet || keepSent != t) {
    int64_t timeout;
    {
      std::lock_guard pl(probeMu);
      timeout = probeTimeoutLocked();
    }
    const int64_t idleNs = idle.count();
    int64_t x = idleNs - timeout;
    if (!(x > 0 && x < idleNs / 2)) x = idleNs / 2;
    const int64_t low = std::min(x, idleNs / 3);
    int64_t delay = x;
    if (low < x) {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      delay = std::uniform_int_distribution<int64_t>(low, x)(rng);
    }
    keepAt = t + delay;
    keepSent = t;
    keepSet = true;
  }
  return keepAt;
}

// ---- receiving ----

std::optional<v36ControlPacket> v36Association::decodeZero(std::span<uint8_t> d) {
  Result<v36::PacketHeader> h = rxHeader.Open(d);
  if (!h || h->association != id || h->flow != 0 || closed.load()) return std::nullopt;
  {
    std::lock_guard l(mu);
    if (!window.Check(h->counter)) return std::nullopt;
  }
  if (!integrity.Reserve()) return std::nullopt;
  v36::PacketCipher cipher(v36::DeriveFlowKey(rxRoot, 0));
  Result<v36::OpenedPacket> opened =
      cipher.Open(id, 0, h->counter, d.subspan(v36::kPacketHeaderLen));
  integrity.Finish(!opened && errors::Is(opened.error(), v36::ErrAuthFailed));
  if (integrity.Closed()) {
    closeAfterIntegrity();
    return std::nullopt;
  }
  if (!opened) return std::nullopt;
  auto [judged, invalid] = v36::ValidatePacket(opened->type, 0, v36::DirectionS2C, opened->message);
  if (!judged || invalid) return std::nullopt;
  {
    std::lock_guard l(mu);
    if (!window.Commit(h->counter)) return std::nullopt;
  }
  return v36ControlPacket{opened->type, opened->message, h->counter};
}

asio::awaitable<void> v36Association::handleZero(std::shared_ptr<UDPConn> conn, AsyncMutex& writeMu,
                                                 uint64_t socket, uint8_t type,
                                                 std::span<const uint8_t> payload) {
  if (type == v36::PacketPathChallenge) {
    (void)co_await sendPathResponse(std::move(conn), writeMu, payload);
    co_return;
  }
  if (type == v36::PacketAssociationClose) {
    close();
    co_return;
  }
  if (type != v36::PacketProbeReply) co_return;
  std::optional<v36ProbeReply> reply = parseV36ProbeReply(payload);
  if (!reply) co_return;
  v36UDPProbe probe;
  bool echoFlow = false;
  {
    std::lock_guard l(probeMu);
    auto it = probes.find(reply->number);
    if (it == probes.end() || it->second.socket != socket) co_return;
    const bool matches =
        (it->second.flow == 0 && !reply->flow) || (reply->flow && *reply->flow == it->second.flow);
    if (!matches) co_return;
    probe = it->second;
    probes.erase(it);
    echoFlow = (caps & (v36::CapEchoIPv4 | v36::CapEchoIPv6)) != 0 && v36EchoFlow(probe.flow);
    if (!echoFlow) {
      const int64_t sample = host->nowNs() - probe.sent;
      if (sample > 0) observeRTTLocked(sample);
    }
  }
  if (echoFlow) {
    if (!reply->present) {
      std::shared_ptr<v36Datagram> d;
      {
        std::lock_guard l(mu);
        auto it = flows.find(probe.flow);
        if (it != flows.end() && it->second->socketNumber() == socket) d = it->second;
      }
      if (d && d->isEcho()) d->closeAbsent(probe.sent);
    }
    co_return;
  }
  lastDown.store(host->nowNs());
  watch.store(false);
  if (probe.flow != 0 && reply->flow && !reply->present) {
    std::shared_ptr<v36Datagram> d;
    {
      std::lock_guard l(mu);
      auto it = flows.find(probe.flow);
      if (it != flows.end() && it->second->socketNumber() == socket && !it->second->isEcho()) {
        d = it->second;
      }
    }
    if (d) d->renew(probe.flow);
  }
}

v36Association::FlowQueryExpiry v36Association::expireFlowQueries(int64_t now) {
  FlowQueryExpiry out;
  std::vector<v36UDPProbe> kept;
  {
    std::lock_guard l(probeMu);
    const bool echoCaps = (caps & (v36::CapEchoIPv4 | v36::CapEchoIPv6)) != 0;
    for (auto it = probes.begin(); it != probes.end();) {
      const v36UDPProbe& p = it->second;
      if (p.socket != 0) {
        if (now >= p.deadline) {
          if (!(echoCaps && v36EchoFlow(p.flow))) kept.push_back(p);
          ++out.expired;
          it = probes.erase(it);
          continue;
        }
      } else if (p.flow == 0) {
        if (!out.probePending || p.deadline < out.earliest) out.earliest = p.deadline;
        out.probePending = true;
      }
      ++it;
    }
  }
  for (const v36UDPProbe& q : kept) {
    std::shared_ptr<v36Datagram> d;
    {
      std::lock_guard l(mu);
      auto it = flows.find(q.flow);
      if (it != flows.end()) d = it->second;
    }
    if (d && d->socketNumber() == q.socket && d->queryExpired(q.flow, q.sent)) out.lost = true;
  }
  return out;
}

// ---- the control loop ----

asio::awaitable<void> v36Association::controlLoop(Context ctx) {
  std::vector<uint8_t> buf(recvBudget);
  std::span<const uint8_t> none;
  for (;;) {
    if (closed.load()) co_return;
    for (;;) {
      std::vector<uint8_t> packet;
      {
        std::lock_guard l(outboundMu_);
        if (outbound_.empty()) break;
        packet = std::move(outbound_.front());
        outbound_.pop_front();
      }
      {
        std::lock_guard l(controlTX);
        if (closed.load()) co_return;
      }
      (void)co_await writeControlPacket(*control, controlWriteMu, packet);
    }
    const int64_t now = host->nowNs();
    const FlowQueryExpiry e = expireFlowQueries(now);
    if (e.lost && !e.probePending) {
      Result<uint64_t> sent =
          co_await sendControl(control, controlWriteMu, 0, 0, v36::PacketProbe, none);
      if (!sent) break;
      lastSent.store(now);
      continue;
    }
    if (e.probePending && now >= e.earliest) break;  // the node stopped answering
    int64_t due;
    if (!e.probePending) {
      const int64_t down = lastDown.load(), sent = lastSent.load();
      due = sent > down ? down + kQuietNs : now + kV36ControlIdleWake.count();
      if (idle.count() > 0) due = std::min(due, keepaliveAt(sent));
      if (now >= due) {
        Result<uint64_t> probed =
            co_await sendControl(control, controlWriteMu, 0, 0, v36::PacketProbe, none);
        if (!probed) break;
        lastSent.store(now);
        continue;
      }
    } else {
      due = e.earliest;
    }
    {
      std::lock_guard l(timerMu);
      if (!e.probePending && lastDown.load() < lastSent.load()) due = std::min(due, now + kQuietNs);
      {
        std::lock_guard pl(probeMu);
        for (const auto& [n, p] : probes) {
          if (p.socket != 0) due = std::min(due, p.deadline);
        }
      }
      {
        std::lock_guard ol(outboundMu_);
        if (!outbound_.empty()) due = now;
      }
      if (controlDeadline) due = std::min(due, *controlDeadline);
      setControlReadDeadlineLocked(due);
    }
    Result<UDPConn::Message> m = co_await control->ReadMsg(ctx, buf);
    {
      std::lock_guard l(timerMu);
      controlDeadline.reset();
    }
    if (!m) {
      if (socketerr::TooLarge(m.error()) ||
          (socketerr::Timeout(m.error()) && !ctx.Err() && !closed.load())) {
        continue;
      }
      break;
    }
    if (m->truncated || m->size < kV36PacketOverhead) continue;
    std::optional<v36ControlPacket> pkt = decodeZero(std::span<uint8_t>(buf.data(), m->size));
    if (pkt) co_await handleZero(control, controlWriteMu, 0, pkt->type, pkt->payload);
  }
  close();
}

}  // namespace velto::veltosocks
