// Echo interception on the TUN endpoint: an ICMP echo request (IPv4 type 8, ICMPv6 type 128) to a
// destination that is not local is taken out of the packet stream before the stack sees it and
// handed to the echo handler (the VPN runtime's relay), with a function that writes the matching
// reply straight into the TUN. Requests to local destinations, and every other packet, pass on.
//
// Threads: HandleEcho runs on the endpoint's reader thread and must return without waiting; the
// inject function may be called later from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "netaddr/text.h"

namespace velto::tun2socks {

struct EchoRequest {
  netaddr::IPText Source, Destination;
  uint16_t Identifier = 0, Sequence = 0;
  // A view into the endpoint's read buffer, valid only during HandleEcho: the handler copies it.
  std::span<const uint8_t> Payload;
};

// Writes one echo reply for the request (from its destination to its source) with the hop limit.
using EchoInjectFunc = std::function<Status(const EchoRequest&, uint8_t hop_limit)>;

class EchoHandler {
 public:
  virtual ~EchoHandler() = default;
  virtual void HandleEcho(const EchoRequest& request, EchoInjectFunc inject) = 0;
  // True when pings to addr are left to the stack.
  virtual bool IsLocalEcho(const netaddr::IPText& addr) = 0;
};

inline const Error ErrInvalidEchoAddresses = Error::Sentinel("invalid Echo addresses");
inline const Error ErrEchoReplyExceedsMTU = Error::Sentinel("Echo reply exceeds TUN MTU");

inline constexpr size_t kMaxEchoPayload = 1024;

struct tunEcho {
  bool matched = false;  // an ICMP echo request this interception owns
  bool valid = false;    // fit to be relayed
  EchoRequest request;   // addresses whenever the IP header could be read
};
tunEcho parseTunEcho(std::span<const uint8_t> p);

// The unfolded partial sum of the ICMPv6 pseudo-header: the 32 address bytes and the length with
// next header 58.
uint32_t echoV6Sum(std::span<const uint8_t, 32> addrs, uint32_t length);

// The reply packet behind offset zero bytes. IPv4 packets take the next value of ipv4_id (shared
// with the endpoint's UDP injection).
Result<std::vector<uint8_t>> buildEchoReply(const EchoRequest& r, uint8_t hop_limit, uint32_t mtu,
                                            size_t offset, std::atomic<uint32_t>& ipv4_id);

}  // namespace velto::tun2socks
