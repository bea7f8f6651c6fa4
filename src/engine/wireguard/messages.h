// The four wire formats: handshake initiation (148 bytes), handshake response (92), cookie reply
// (64) and transport data (a 16-byte header, then at least a 16-byte tag). Integers are
// little-endian; the type is a 32-bit word whose upper three bytes are reserved zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "engine/wireguard/constants.h"

namespace velto::wireguard {

inline const Error ErrMessageType = Error::Sentinel("wireguard: unknown message type");
inline const Error ErrMessageSize = Error::Sentinel("wireguard: message has the wrong size");

struct MessageInitiation {
  uint32_t sender = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 48> encrypted_static{};
  std::array<uint8_t, 28> encrypted_timestamp{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};
};

struct MessageResponse {
  uint32_t sender = 0;
  uint32_t receiver = 0;
  std::array<uint8_t, 32> ephemeral{};
  std::array<uint8_t, 16> encrypted_nothing{};
  std::array<uint8_t, 16> mac1{};
  std::array<uint8_t, 16> mac2{};
};

struct MessageCookieReply {
  uint32_t receiver = 0;
  std::array<uint8_t, 24> nonce{};
  std::array<uint8_t, 32> encrypted_cookie{};
};

// A transport message's header; the content is the rest of the packet and is not copied.
struct MessageTransportHeader {
  uint32_t receiver = 0;
  uint64_t counter = 0;
};

// The message's type word, or ErrMessageType when it is not one of the four (a non-zero reserved
// byte makes it unknown), or ErrMessageSize when the packet cannot hold the type.
Result<uint32_t> MessageType(std::span<const uint8_t> packet);

// Each parser checks the type word and the exact (transport: minimum) size.
Result<MessageInitiation> ParseInitiation(std::span<const uint8_t> packet);
Result<MessageResponse> ParseResponse(std::span<const uint8_t> packet);
Result<MessageCookieReply> ParseCookieReply(std::span<const uint8_t> packet);
Result<MessageTransportHeader> ParseTransportHeader(std::span<const uint8_t> packet);

// What the receive path checks of a decrypted packet before it goes to the TUN side: an IPv4 or
// IPv6 header whose length fits the plaintext (padding after it is cut off), and its source.
struct InnerPacket {
  size_t length = 0;  // the IP packet's own length, at most the plaintext's
  bool v6 = false;
  std::span<const uint8_t> source;  // 4 or 16 bytes inside the plaintext
  std::span<const uint8_t> destination;
};
std::optional<InnerPacket> CheckInnerPacket(std::span<const uint8_t> plaintext);

void Marshal(const MessageInitiation& m, std::span<uint8_t, kMessageInitiationSize> out);
void Marshal(const MessageResponse& m, std::span<uint8_t, kMessageResponseSize> out);
void Marshal(const MessageCookieReply& m, std::span<uint8_t, kMessageCookieReplySize> out);
void MarshalTransportHeader(const MessageTransportHeader& h, uint8_t* out);

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace velto::wireguard
