// The PAC addresses the local proxy's listener rows give: the script's URL, the endpoint a script
// points at (from the listener rows, and back out of a written script). Pure functions over
// their arguments: any thread. The PAC generation (pac/pac.h) and the doctor share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::pac {

struct ProxyEndpoint {
  std::string Host;
  int Port = 0;
  // host:port, the host in square brackets when it holds a colon.
  std::string PACAddress() const;
};

// The endpoint of the first socks5 row (scheme compared trimmed and without case). With a local
// address (host or host:port of the socket a request arrived on), an unspecified listener host
// becomes that address. The host (trimmed) must pass netaddr::IsListenHost. Errors: "no socks5
// listener configured", "parse proxy listener %q: %w", "parse proxy listener %q: invalid host
// %q", "parse proxy port %q".
Result<ProxyEndpoint> proxyEndpointFromListeners(const std::vector<state::Listener>& listeners,
                                                 std::optional<std::string_view> local_address);
// The host for PAC URLs: that of the first socks5 row whose address splits into a host the
// listener rule admits, unspecified hosts as loopback; "127.0.0.1" when there is none.
std::string PACURLHostFromListeners(const std::vector<state::Listener>& listeners);
// "http://host:port/pac" (the host as given, in square brackets when it holds a colon), then
// "?v=" and the trimmed version when that is not blank.
std::string BuildURLForHost(std::string_view host, int64_t port, std::string_view version);
// The endpoint after the first "PROXY " of a written script, when it has a valid host and port.
std::optional<ProxyEndpoint> ProxyEndpointFromContent(std::string_view script);

}  // namespace velto::pac
