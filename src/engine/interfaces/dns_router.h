// The split DNS router's tunnel-only lookup, as the packet runtime reaches it to resolve a name
// exactly as the far end of the tunnel sees it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"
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

}  // namespace velto::packet
