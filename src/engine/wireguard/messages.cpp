/*
 * Converts between raw packets and message structs. Each parser first passes the packet through
 * Expect, which settles type and size, and then walks it with a moving pointer, so the fixed
 * offsets stay in bounds. The Marshal functions walk the same layouts the other way.
 * CheckInnerPacket is separate: it looks at decrypted IP packets, not at WireGuard messages.
 */
#include "engine/wireguard/messages.h"

#include <algorithm>

namespace velto::wireguard {
namespace {

// Copies as many bytes as the field holds and returns the position after them, so the order of the
// calls in a parser is the wire layout.
template <size_t N>
const uint8_t* TakeInto(const uint8_t* p, std::array<uint8_t, N>& a) {
  std::copy_n(p, N, a.begin());
  return p + N;
}

template <size_t N>
uint8_t* PutFrom(uint8_t* p, const std::array<uint8_t, N>& a) {
  return std::copy(a.begin(), a.end(), p);
}

// The type is judged before the size: a 148-byte packet with the response type gives
// ErrMessageType in ParseInitiation but ErrMessageSize in ParseResponse.
Status Expect(std::span<const uint8_t> packet, uint32_t type, size_t size, bool at_least) {
  auto t = MessageType(packet);
  if (!t) return Fail(t.error());
  if (*t != type) return Fail(ErrMessageType);
  if (at_least ? packet.size() < size : packet.size() != size) return Fail(ErrMessageSize);
  return {};
}

}  // namespace

Result<uint32_t> MessageType(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return Fail(ErrMessageSize);
  const uint32_t t = LoadLE32(packet.data());
  // The whole word is compared, so the bytes 01 00 00 01 load as 0x01000001 and fall outside the
  // range.
  if (t < kMessageInitiationType || t > kMessageTransportType) return Fail(ErrMessageType);
  return t;
}

Result<MessageInitiation> ParseInitiation(std::span<const uint8_t> packet) {
  if (auto st = Expect(packet, kMessageInitiationType, kMessageInitiationSize, false); !st) {
    return Fail(st.error());
  }
  MessageInitiation m;
  const uint8_t* p = packet.data() + 4;
  m.sender = LoadLE32(p);
  p = TakeInto(p + 4, m.ephemeral);
  p = TakeInto(p, m.encrypted_static);
  p = TakeInto(p, m.encrypted_timestamp);
  p = TakeInto(p, m.mac1);
  TakeInto(p, m.mac2);
  return m;
}

Result<MessageResponse> ParseResponse(std::span<const uint8_t> packet) {
  if (auto st = Expect(packet, kMessageResponseType, kMessageResponseSize, false); !st) {
    return Fail(st.error());
  }
  MessageResponse m;
  const uint8_t* p = packet.data() + 4;
  m.sender = LoadLE32(p);
  m.receiver = LoadLE32(p + 4);
  p = TakeInto(p + 8, m.ephemeral);
  p = TakeInto(p, m.encrypted_nothing);
  p = TakeInto(p, m.mac1);
  TakeInto(p, m.mac2);
  return m;
}

Result<MessageCookieReply> ParseCookieReply(std::span<const uint8_t> packet) {
  if (auto st = Expect(packet, kMessageCookieReplyType, kMessageCookieReplySize, false); !st) {
    return Fail(st.error());
  }
  MessageCookieReply m;
  const uint8_t* p = packet.data() + 4;
  m.receiver = LoadLE32(p);
  p = TakeInto(p + 4, m.nonce);
  TakeInto(p, m.encrypted_cookie);
  return m;
}

// Accepts any length from the minimum up, as the content varies; nothing here authenticates the
// header.
Result<MessageTransportHeader> ParseTransportHeader(std::span<const uint8_t> packet) {
  if (auto st = Expect(packet, kMessageTransportType, kMessageTransportSize, true); !st) {
    return Fail(st.error());
  }
  return MessageTransportHeader{.receiver = LoadLE32(packet.data() + 4),
                                .counter = LoadLE64(packet.data() + 8)};
}

// The returned spans point into p and last only as long as its buffer. An empty plaintext, such as
// a keepalive, gives nullopt.
std::optional<InnerPacket> CheckInnerPacket(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  InnerPacket out;
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < 20) return std::nullopt;
      const size_t length = size_t{p[2]} << 8 | p[3];
      // Longer plaintexts are fine: 96 bytes with a length field of 84 give 84, and the 12 bytes
      // of padding are dropped.
      if (length < 20 || length > p.size()) return std::nullopt;
      out.length = length;
      out.source = p.subspan(12, 4);
      out.destination = p.subspan(16, 4);
      return out;
    }
    case 6: {
      if (p.size() < 40) return std::nullopt;
      // The IPv6 field leaves out the fixed 40-byte header, so a value of 20 means 60 bytes and no
      // lower bound needs checking.
      const size_t length = (size_t{p[4]} << 8 | p[5]) + 40;
      if (length > p.size()) return std::nullopt;
      out.length = length;
      out.v6 = true;
      out.source = p.subspan(8, 16);
      out.destination = p.subspan(24, 16);
      return out;
    }
    default:
      return std::nullopt;
  }
}

// Fills the span exactly: 4 + 4 + 32 + 48 + 28 + 16 + 16 = 148 bytes, with mac1 at 116 and mac2 at
// 132.
void Marshal(const MessageInitiation& m, std::span<uint8_t, kMessageInitiationSize> out) {
  uint8_t* p = out.data();
  StoreLE32(p, kMessageInitiationType);
  StoreLE32(p + 4, m.sender);
  p = PutFrom(p + 8, m.ephemeral);
  p = PutFrom(p, m.encrypted_static);
  p = PutFrom(p, m.encrypted_timestamp);
  p = PutFrom(p, m.mac1);
  PutFrom(p, m.mac2);
}

void Marshal(const MessageResponse& m, std::span<uint8_t, kMessageResponseSize> out) {
  uint8_t* p = out.data();
  StoreLE32(p, kMessageResponseType);
  StoreLE32(p + 4, m.sender);
  StoreLE32(p + 8, m.receiver);
  p = PutFrom(p + 12, m.ephemeral);
  p = PutFrom(p, m.encrypted_nothing);
  p = PutFrom(p, m.mac1);
  PutFrom(p, m.mac2);
}

void Marshal(const MessageCookieReply& m, std::span<uint8_t, kMessageCookieReplySize> out) {
  uint8_t* p = out.data();
  StoreLE32(p, kMessageCookieReplyType);
  StoreLE32(p + 4, m.receiver);
  p = PutFrom(p + 8, m.nonce);
  PutFrom(p, m.encrypted_cookie);
}

// Takes a bare pointer, so the caller must provide 16 writable bytes.
void MarshalTransportHeader(const MessageTransportHeader& h, uint8_t* out) {
  StoreLE32(out, kMessageTransportType);
  StoreLE32(out + 4, h.receiver);
  StoreLE64(out + 8, h.counter);
}

}  // namespace velto::wireguard
