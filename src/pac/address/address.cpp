// The proxy endpoint a script points at: from the local proxy's listener rows, and back out of a
// written script.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "base/format.h"
#include "base/unicode.h"
#include "netaddr/text.h"
#include "pac/address/address.h"

namespace velto::pac {

namespace {

// A decimal port from 1 to 65535, digits only.
std::optional<int> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

using ParsedIP = netaddr::IPText;

std::optional<ParsedIP> ParseIP(std::string_view text) { return netaddr::ParseIP(text); }

bool IsUnspecified(const ParsedIP& ip) { return ip.Unspecified(); }

// Shortest text form; an IPv4-mapped address as dotted IPv4.
std::string ShortForm(const ParsedIP& ip) {
  if (!ip.v6) return netaddr::FormatIPv4(ip.V4());
  if (ip.Mapped()) return netaddr::FormatIPv4(ip.V6().subspan<12, 4>());
  return netaddr::FormatIPv6(ip.bytes);
}

// The listener host as a script names it: unspecified addresses as the loopback of their family.
std::string MappedListenerHost(std::string_view host_in) {
  std::string host = unicode::TrimSpace(host_in);
  if (std::optional<ParsedIP> ip = ParseIP(host); ip && IsUnspecified(*ip)) {
    return ip->v6 ? "::1" : "127.0.0.1";
  }
  return host;
}

bool IsSOCKS5(const state::Listener& l) {
  return unicode::ToLower(unicode::TrimSpace(l.Scheme)) == "socks5";
}

}  // namespace

std::string ProxyEndpoint::PACAddress() const {
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + std::to_string(Port);
  return Host + ":" + std::to_string(Port);
}

Result<ProxyEndpoint> proxyEndpointFromListeners(const std::vector<state::Listener>& listeners,
                                                 std::optional<std::string_view> local_address) {
  auto it = std::find_if(listeners.begin(), listeners.end(), IsSOCKS5);
  if (it == listeners.end()) return Fail(Error::New("no socks5 listener configured"));
  auto hp = netaddr::SplitHostPort(it->Address);
  if (!hp) return Fail(errors::Errorf("parse proxy listener %q: %w", it->Address, hp.error()));
  // The host ends up inside the script's strings: only what the listener rule admits.
  if (std::string host = unicode::TrimSpace(hp->first); !netaddr::IsListenHost(host)) {
    return Fail(errors::Errorf("parse proxy listener %q: invalid host %q", it->Address, host));
  }
  std::optional<int> port = ParsePort(hp->second);
  if (!port) return Fail(errors::Errorf("parse proxy port %q", it->Address));

  ProxyEndpoint ep{MappedListenerHost(hp->first), *port};
  std::optional<ParsedIP> listen_ip = ParseIP(unicode::TrimSpace(hp->first));
  if (local_address && listen_ip && IsUnspecified(*listen_ip)) {
    // A listener on every address answers on the one the request came to; the script names that
    // address so that the browser reaches the proxy the same way.
    std::string local(*local_address);
    if (auto lhp = netaddr::SplitHostPort(local)) local = lhp->first;
    if (std::optional<ParsedIP> ip = ParseIP(local); ip && !IsUnspecified(*ip)) {
      ep.Host = ShortForm(*ip);
    }
  }
  return ep;
}

std::string PACURLHostFromListeners(const std::vector<state::Listener>& listeners) {
  for (const state::Listener& l : listeners) {
    if (!IsSOCKS5(l)) continue;
    auto hp = netaddr::SplitHostPort(l.Address);
    if (!hp || !netaddr::IsListenHost(unicode::TrimSpace(hp->first))) continue;
    return MappedListenerHost(hp->first);
  }
  return "127.0.0.1";
}

std::string BuildURLForHost(std::string_view host, int64_t port, std::string_view version) {
  std::string url = "http://";
  if (host.find(':') != std::string_view::npos) {
    url.append("[").append(host).append("]");
  } else {
    url.append(host);
  }
  url.append(":").append(std::to_string(port)).append("/pac");
  if (std::string v = unicode::TrimSpace(version); !v.empty()) url.append("?v=").append(v);
  return url;
}

std::optional<ProxyEndpoint> ProxyEndpointFromContent(std::string_view script) {
  size_t at = script.find("PROXY ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = script.substr(at + 6);
  std::string_view token = rest.substr(0, rest.find_first_of("\t\n\r ;"));
  if (token.empty()) return std::nullopt;
  std::string host, port;
  if (auto hp = netaddr::SplitHostPort(token)) {
    host = hp->first;
    port = hp->second;
  } else {
    size_t colon = token.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(token.substr(0, colon));
    port = std::string(token.substr(colon + 1));
  }
  std::optional<int> p = ParsePort(port);
  if (!p) return std::nullopt;
  return ProxyEndpoint{host, *p};
}

}  // namespace velto::pac
