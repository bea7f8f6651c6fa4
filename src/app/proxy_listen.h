// The value grammar of "proxy listen": a port, a host, "any", or host:port, applied to the shared
// address of the local proxy's SOCKS5 and HTTP listeners. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "state/persistent_state.h"

namespace velto::app {

struct proxyListenValue {
  // Exactly two: "socks5" first, then "http", on one address.
  std::vector<state::Listener> Listeners;
  // The line to print on standard error when the stored address was unusable and the default
  // stood in for the part the value left out; empty otherwise.
  std::string Warning;
};

// The host must pass netaddr::IsListenHost after normalizeProxyHost, and the port is stored as
// its canonical decimal ("01081" and "+1081" become "1081").
Result<proxyListenValue> parseProxyListenValue(const std::vector<state::Listener>& current,
                                               std::string_view value);
// The two default listeners, overlaid with the first current listener of each scheme.
std::vector<state::Listener> normalizedProxyListeners(const std::vector<state::Listener>& current);
Result<std::pair<std::string, std::string>> splitProxyAddress(std::string_view address);
Result<int> parseProxyPort(std::string_view port);
// Trimmed; "any" in any case is "0.0.0.0".
std::string normalizeProxyHost(std::string_view host);

}  // namespace velto::app
