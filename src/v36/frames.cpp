/*
 * Decides which TCP records and UDP packets are well formed, builds and reads the OPEN payload,
 * and tracks the streams that follow one another in a tunnel. The validators look only at the
 * bytes, the code or type and, for packets, the flow and direction; whether a record fits the
 * present moment is for Lifecycle to say. A stream there goes from Open through a FIN and an ACK
 * each way to Retire, which makes room for the next generation.
 */
#include "v36/frames.h"

#include <limits>

#include "base/format.h"
#include "v36/v36.h"
#include "v36/wire.h"

namespace velto::v36 {

namespace {

bool NonZeroGeneration(std::span<const uint8_t> p) {
  return p.size() == 8 && wire::Get64(p.data()) != 0;
}

}  // namespace

Result<ParsedTarget> ParseTarget(std::span<const uint8_t> b) {
  if (b.empty()) return Fail(ErrIncomplete);
  if (b[0] != protocol::kAddrIPv4 && b[0] != protocol::kAddrDomain && b[0] != protocol::kAddrIPv6) {
    return Fail(ErrInvalidMessage);
  }
  // A zero-length name is refused as soon as its length byte is there, so the caller is not told
  // to wait for more bytes of an address that can't become valid.
  if (b[0] == protocol::kAddrDomain && b.size() >= 2 && b[1] == 0) return Fail(ErrInvalidMessage);
  auto parsed = protocol::ParseTargetAddr(b);
  if (!parsed) {
    return Fail(errors::Is(parsed.error(), protocol::ErrNeedMoreData) ? ErrIncomplete
                                                                      : ErrInvalidMessage);
  }
  if (parsed->addr.Port == 0) return Fail(ErrInvalidMessage);
  return ParsedTarget{std::move(parsed->addr), parsed->consumed};
}

Result<std::vector<uint8_t>> OpenPayload(uint64_t generation, const protocol::TargetAddr& target,
                                         std::span<const uint8_t> first) {
  if (generation == 0) return Fail(ErrInvalidMessage);
  std::vector<uint8_t> p(8);
  wire::Put64(p.data(), generation);
  if (Status s = protocol::AppendTargetAddr(p, target); !s) return Fail(s.error());
  if (p.size() + first.size() > kMaxOpenPayload) {
    return Fail(errors::Errorf("%w: OPEN length", ErrInvalidMessage));
  }
  p.insert(p.end(), first.begin(), first.end());
  return p;
}

Result<OpenRequest> ParseOpen(std::span<const uint8_t> payload) {
  if (payload.size() < 8) return Fail(ErrInvalidMessage);
  const uint64_t g = wire::Get64(payload.data());
  if (g == 0) return Fail(ErrInvalidMessage);
  auto t = ParseTarget(payload.subspan(8));
  // The payload is a whole record, so an address cut short is invalid here, not incomplete.
  if (!t) return Fail(ErrInvalidMessage);
  return OpenRequest{g, std::move(t->target), payload.subspan(8 + t->used)};
}

Status ValidateTCPFrame(uint8_t code, std::span<const uint8_t> p) {
  switch (code) {
    case CodeData:
      return {};
    case CodeFIN:
    case CodeACK:
      if (NonZeroGeneration(p)) return {};
      break;
    case CodeClose:
    case CodeCloseACK:
      // Unlike FIN and ACK, a close may name generation 0: that is the value of Completed before
      // any stream has finished.
      if (p.size() == 8) return {};
      break;
    case CodePing:
    case CodePong:
    case CodeSwitch:
      if (p.empty()) return {};
      break;
    case CodeOpen: {
      auto r = ParseOpen(p);
      if (!r) return Fail(r.error());
      return {};
    }
    default:
      break;
  }
  return Fail(ErrInvalidMessage);
}

std::pair<bool, Error> ValidatePacket(uint8_t type, uint32_t flow, uint8_t direction,
                                      std::span<const uint8_t> m) {
  if (direction != DirectionC2S && direction != DirectionS2C) return {true, ErrInvalidMessage};
  const bool c2s = direction == DirectionC2S;
  bool ok = false;
  switch (type) {
    case PacketDatagram:
      if (flow != 0) {
        // Only the address at the front is judged. Bytes after it are the datagram's content, and
        // even an incomplete address ends up as ErrInvalidMessage.
        auto t = ParseTarget(m);
        ok = t.has_value();
      }
      break;
    case PacketFlowClose:
      ok = flow != 0 && (c2s ? m.empty() : (m.size() == 1 && m[0] >= 1 && m[0] <= 3));
      break;
    case PacketEmpty:
      ok = m.empty();
      break;
    case PacketPathChallenge:
      ok = !c2s && m.size() == 16;
      break;
    case PacketPathResponse:
      ok = c2s && m.size() == 16;
      break;
    case PacketProbe:
      ok = c2s && flow == 0 && (m.empty() || (m.size() == 4 && wire::Get32(m.data()) != 0));
      break;
    case PacketProbeReply:
      ok = !c2s && flow == 0 &&
           (m.size() == 8 || (m.size() == 13 && wire::Get32(m.data() + 8) != 0 && m[12] <= 1));
      break;
    case PacketAssociationClose:
      ok = flow == 0 && (c2s ? m.empty() : (m.size() == 1 && m[0] >= 1 && m[0] <= 3));
      break;
    default:
      return {false, Error()};
  }
  return {true, ok ? Error() : ErrInvalidMessage};
}

// ---- Lifecycle ----

Status Lifecycle::Open(uint64_t g) {
  // Generations run 1, 2, 3 without gaps: after Completed = 3 only 4 opens. The test for the
  // maximum keeps Completed + 1 from wrapping to 0. The first stream may open before Switch, any
  // later one needs Final.
  if (Closed || Active || Completed == std::numeric_limits<uint64_t>::max() || g != Completed + 1 ||
      (!Final && Completed != 0)) {
    return Fail(ErrInvalidMessage);
  }
  Generation = g;
  Active = true;
  LocalFIN = LocalACK = RemoteFIN = RemoteACK = Closing = false;
  return {};
}

Status Lifecycle::SendData() const {
  if (Closed || !Active || LocalFIN) return Fail(ErrInvalidMessage);
  return {};
}

Status Lifecycle::ReceiveData() const {
  if (Closed || !Active || RemoteFIN) return Fail(ErrInvalidMessage);
  return {};
}

Status Lifecycle::SentFIN(uint64_t g) {
  if (!Active || Closed || g > Generation) return Fail(ErrInvalidMessage);
  // A FIN for an earlier generation succeeds but must not mark the current stream as finished.
  if (g == Generation) LocalFIN = true;
  return {};
}

// With generation 2 active, a FIN for 1 gives false, the first for 2 gives true, a repeat gives
// false, and one for 3 is an error.
Result<bool> Lifecycle::ReceivedFIN(uint64_t g) {
  if (Closed) return Fail(ErrInvalidMessage);
  if (!Active) {
    if (g <= Completed) return false;  // late FIN of a finished stream
    return Fail(ErrInvalidMessage);
  }
  if (g < Generation) return false;
  if (g > Generation) return Fail(ErrInvalidMessage);
  const bool fresh = !RemoteFIN;
  RemoteFIN = true;
  return fresh;
}

// RemoteACK records that we acknowledged the peer's FIN, so that FIN must have arrived first;
// LocalACK is the peer's acknowledgement of ours.
Status Lifecycle::SentACK(uint64_t g) {
  if (!Active || Closed || g > Generation) return Fail(ErrInvalidMessage);
  if (g == Generation) {
    if (!RemoteFIN) return Fail(ErrInvalidMessage);
    RemoteACK = true;
  }
  return {};
}

Status Lifecycle::ReceivedACK(uint64_t g) {
  if (Closed) return Fail(ErrInvalidMessage);
  if (!Active) {
    if (g <= Completed) return {};
    return Fail(ErrInvalidMessage);
  }
  if (g < Generation) return {};
  if (g > Generation || !LocalFIN) return Fail(ErrInvalidMessage);
  LocalACK = true;
  return {};
}

bool Lifecycle::Ready() const {
  return !Closed && Active && Final && LocalFIN && LocalACK && RemoteFIN && RemoteACK;
}

Status Lifecycle::Retire() {
  if (!Ready()) return Fail(ErrInvalidMessage);
  // The four FIN and ACK flags keep their values until the next Open clears them.
  Completed = Generation;
  Active = false;
  return {};
}

// A close names the last completed stream. With Completed = 2 and nothing active, 1 is late, 2 is
// accepted once Final is set, and 3 is an error. If stream 3 is already active, a close for 2
// crossed its OPEN and counts as late too. Late requests are sorted out before Closed is looked
// at.
Result<bool> Lifecycle::ReceivedClose(uint64_t g) const {
  if (g < Completed) return false;
  if (Active && g < Generation) return false;
  if (Closed || Active || g != Completed || !Final) return Fail(ErrInvalidMessage);
  return true;
}

Status Lifecycle::CommitCloseACK(uint64_t g) {
  auto accepted = ReceivedClose(g);
  if (!accepted) return Fail(accepted.error());
  if (*accepted) Closed = true;
  return {};
}

Status Lifecycle::Switch() {
  if (Final || Closed) return Fail(ErrInvalidMessage);
  Final = true;
  return {};
}

}  // namespace velto::v36
