// The server half of SOCKS5 as this proxy speaks it: no-authentication only, CONNECT and UDP
// ASSOCIATE, and the UDP datagram header. Pure apart from the handshake's reads and writes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "proxy/conn.h"

namespace velto::proxy {

enum : uint8_t { kCmdConnect = 1, kCmdBind = 2, kCmdUDPAssociate = 3 };
enum : uint8_t {
  kRepSuccess = 0,
  kRepGeneralFailure = 1,
  kRepNotAllowed = 2,
  kRepCommandNotSupported = 7,
  kRepAddrTypeNotSupported = 8,
};

// A failed handshake: the reply code to send, unless the answer has already gone out. Found with
// errors::As on the handshake's error.
struct socks5ReplyError {
  uint8_t code = kRepGeneralFailure;
  std::string msg;
  bool alreadyWrote = false;
  std::string Error() const { return msg; }
};
velto::Error MakeSOCKS5ReplyError(uint8_t code, std::string msg, bool already_wrote = false);

struct SOCKS5Request {
  uint8_t command = 0;
  protocol::TargetAddr target;
};

// Greeting, method selection and request, read from reader and answered on conn.
boost::asio::awaitable<Result<SOCKS5Request>> readSOCKS5Request(Context ctx, BufferedReader& reader,
                                                                stream::Conn& conn);

// The reply bytes; without an address (or with an address of no IP) 0.0.0.0 and its port.
struct BoundAddr {
  std::optional<boost::asio::ip::address> ip;
  int port = 0;
};
std::vector<uint8_t> SOCKS5Reply(uint8_t rep, const std::optional<BoundAddr>& bound);

// The UDP datagram header (RSV, FRAG, target) around a payload.
struct SOCKS5UDPPacket {
  protocol::TargetAddr target;
  std::vector<uint8_t> payload;
};
Result<SOCKS5UDPPacket> parseSOCKS5UDPPacket(std::span<const uint8_t> b);
// The same datagram read in place: the payload points into b.
struct SOCKS5UDPView {
  protocol::TargetAddr target;
  std::span<const uint8_t> payload;
};
Result<SOCKS5UDPView> parseSOCKS5UDPView(std::span<const uint8_t> b);
// The room buildSOCKS5UDPPacket's datagram takes at most for a payload of n bytes.
inline constexpr size_t SOCKS5UDPPacketRoom(size_t n) {
  return 3 + protocol::kMaxTargetAddrLen + n;
}
// buildSOCKS5UDPPacket into out (at least SOCKS5UDPPacketRoom bytes); returns the length.
Result<size_t> putSOCKS5UDPPacket(std::span<uint8_t> out, const protocol::TargetAddr& from,
                                  std::span<const uint8_t> payload);
Result<std::vector<uint8_t>> buildSOCKS5UDPPacket(const protocol::TargetAddr& from,
                                                  std::span<const uint8_t> payload);

}  // namespace velto::proxy
