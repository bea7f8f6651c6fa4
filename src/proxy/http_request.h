// The HTTP proxy request as this proxy reads it: the header (bounded), the target and, for a
// forwarded request, the header rewritten into origin form with how much body follows it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "proxy/conn.h"

namespace velto::proxy {

inline constexpr size_t kMaxHTTPProxyHeader = 65536;

struct HTTPProxyRequest {
  protocol::TargetAddr target;
  // Sent ahead of the client's further bytes; empty for CONNECT and Upgrade requests.
  std::vector<uint8_t> header;
  bool connect = false;
  // CONNECT and Upgrade requests relay the rest of the connection; a forwarded request relays
  // exactly its own body.
  bool tunnel = false;
  BodyFramer body = BodyFramer::None();
};

// The header up to and including the empty line that ends it.
boost::asio::awaitable<Result<std::string>> readHTTPProxyHeader(Context ctx,
                                                                BufferedReader& reader);
// Parses a complete header: target, and for a forwarded request its rewritten header.
Result<HTTPProxyRequest> parseHTTPProxyRequest(std::string_view header);

std::string defaultHTTPProxyPort(std::string_view method, std::string_view scheme);
Result<protocol::TargetAddr> httpProxyTarget(std::string_view authority,
                                             std::string_view host_field, std::string_view method,
                                             std::string_view scheme);
// The header with its request line in origin form, the proxy's own fields dropped and, unless the
// request upgrades the connection, Connection and Keep-Alive replaced by "Connection: close".
Result<std::vector<uint8_t>> rewriteHTTPProxyHeader(std::string_view header,
                                                    std::string_view method,
                                                    std::string_view origin_target,
                                                    std::string_view version, bool keep_connection);

// The answer to a request that is not served.
std::string writeHTTPProxyError(int status);

}  // namespace velto::proxy
