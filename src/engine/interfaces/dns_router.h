// Faces of the split DNS router that the packet runtime reaches: the tunnel-only lookup, to resolve
// a name exactly as the far end of the tunnel sees it, and DNS queries that clients send over TCP.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/flow.h"
#include "netaddr/text.h"

namespace velto::packet {

class TunnelDNSLookup {
 public:
  virtual ~TunnelDNSLookup() = default;
  // The first public unicast address of the asked family that the tunnel's resolvers give.
  virtual boost::asio::awaitable<Result<netaddr::IPText>> LookupTunnelIP(Context ctx,
                                                                         std::string host,
                                                                         bool ipv6) = 0;
};

// A router that answers DNS over TCP itself (a complete message, no length prefix).
class TCPDNSRouter {
 public:
  virtual ~TCPDNSRouter() = default;
  virtual boost::asio::awaitable<Result<std::vector<uint8_t>>> ExchangeTCP(
      Context ctx, FlowID flow, std::vector<uint8_t> query) = 0;
};

}  // namespace velto::packet
