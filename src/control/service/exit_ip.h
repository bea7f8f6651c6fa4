// What the exit-IP prober (exit_ip_prober.h) uses to learn one address family's exit IP through the
// tunnel (exit_ip_fetch.cpp): how a reply is read, where the backend's user-IP endpoint is, which
// tunnel targets a probe may open, the tunnel's DNS servers, what the runtime says of its IPv6
// support and upstream revision, and the fetch itself.
//
// Every failure here ends as an empty address for that family, but for a task of the fetch that
// threw (an error wrapping ErrTaskException), which fails the probe; the texts never reach a user
// and exist for logs and tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/interfaces/runtime.h"
#include "http/http.h"
#include "http/trust_anchors.h"
#include "protocol/protocol.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::control {

inline const Error errExitIPUnexpectedTarget = Error::Sentinel("unexpected exit IP probe target");
inline const Error errExitIPUnexpectedBackendTarget =
    Error::Sentinel("unexpected exit IP backend target");
inline const Error errExitIPInvalidBackendPort = Error::Sentinel("invalid exit IP backend port");
inline const Error errExitIPTunnelDNSMissing = Error::Sentinel("tunnel DNS is unavailable");
inline const Error errExitIPTunnelDNSFamily =
    Error::Sentinel("tunnel DNS returned an invalid API address family");
inline const Error errExitIPBoundDNSUnavailable =
    Error::Sentinel("exit IP tunnel DNS is unavailable");
inline const Error errExitIPInterfaceUnavailable =
    Error::Sentinel("exit IP tunnel interface is unavailable");
inline const Error errExitIPResponseTooLarge = Error::Sentinel("exit IP response is too large");
inline const Error errExitIPInvalidFamily =
    Error::Sentinel("exit IP response has an invalid address family");
// The runtime offers no way through the tunnel for the connection's protocol.
inline const Error errExitIPNoRoad = Error::Sentinel("exit IP probe has no tunnel road");

// Largest reply body a source may send, and how long one fetch (and its TLS handshake) may take.
inline constexpr size_t kVPNExitIPMaxBody = 256;
inline constexpr Duration kVPNExitIPFetchTimeout = std::chrono::seconds(6);

// The backend's user-IP endpoint.
inline constexpr std::string_view kVPNExitIPBackendPath = "/api/utils/user-ip-info";

// The address of a reply body: the member "ip" of the top-level object, or in backend form of
// its object "data"; trimmed, a public unicast address of the wanted family, in canonical text.
// Bodies over kVPNExitIPMaxBody bytes are refused.
Result<std::string> parseVPNExitIPReply(std::string_view body, bool ipv6, bool backend_form);
// "exit IP probe returned HTTP %d" for any status but 200, else the body's address.
Result<std::string> vpnExitIPFromReply(int status, std::string_view body, bool ipv6,
                                       bool backend_form);

// "https://<host>/?format=json"; empty for an empty host.
std::string vpnExitIPEchoURL(std::string_view host);

struct vpnExitIPBackendTarget {
  std::string url;     // the base without trailing "/" and the user-IP path
  std::string host;    // without brackets
  std::string port;    // "1".."65535"
  std::string target;  // host and port joined (IPv6 in brackets)
};
// The user-IP endpoint under a base URL: https only, a host, no user information, query or
// fragment, a port from 1 to 65535 (443 when none); none otherwise.
std::optional<vpnExitIPBackendTarget> vpnExitIPBackendTargetForBase(std::string_view base);

// The tunnel target of a dial to an echo service: only port 443 of exactly one of the two
// (non-empty) echo hosts, as a domain-name target.
Result<protocol::TargetAddr> vpnExitIPEchoTarget(std::string_view address, std::string_view echo4,
                                                 std::string_view echo6);
// Whether a dialled address is the backend target (letter case ignored) with a valid port:
// (host, port number), or errExitIPUnexpectedBackendTarget / errExitIPInvalidBackendPort.
Result<std::pair<std::string, int>> vpnExitIPBackendDialTarget(std::string_view address,
                                                               const vpnExitIPBackendTarget& b);
// An address the backend target stands for, as an IPv4 or IPv6 target (errExitIPTunnelDNSFamily
// unless it is a public unicast address of the family).
Result<protocol::TargetAddr> vpnExitIPBackendAddrTarget(std::string_view ip, int port, bool ipv6);

// The tunnel's DNS servers a WireGuard probe asks: IP literals on port exactly "53".
struct dnsEndpoint {
  std::string address;  // "ip:53", IPv6 in brackets
  bool ipv6 = false;
};
std::vector<dnsEndpoint> vpnExitIPDNSEndpoints(const std::vector<std::string>& servers);

// The WireGuard probe's dial: TCP over the probe's family only, names resolved through the
// tunnel DNS endpoints in turn, every socket (the DNS ones too) bound to the tunnel interface
// `device`. Fails with errExitIPBoundDNSUnavailable without endpoints and with
// errExitIPInterfaceUnavailable when the interface is missing. control runs on each socket
// before it binds (none: nothing).
http::StreamDialer vpnExitIPBoundDialContext(std::string device,
                                             const std::vector<std::string>& dns_servers, bool ipv6,
                                             Clock& clock,
                                             socketopt::SocketControlFunc control = nullptr);

// Whether the applied network of the packet runtime (inside a composite) has an IPv6 address.
bool vpnExitIPTunnelSupportsIPv6(const std::shared_ptr<packet::Runtime>& rt);
// The runtime's upstream revision, else its TCP failover count, else 0.
uint64_t vpnExitIPTCPRevision(const std::shared_ptr<packet::Runtime>& rt);

// Where one family's fetch goes: the connection's protocol and runtime, the echo hosts, the
// backend target (none: the echo service only) and the trust and clock of the fetches.
struct vpnExitIPRoad {
  std::string protocol;  // "veltovpn" or "wireguard"
  std::shared_ptr<packet::Runtime> engine;
  std::string echo4, echo6;
  std::optional<vpnExitIPBackendTarget> backend;
  http::TrustAnchors trust;
  Clock* clock = nullptr;
  // The daemon's mark, run on the probe's own sockets (bound to the tunnel); none: unmarked.
  socketopt::SocketControlFunc socketControl;
};
// An address and the upstream revision of the tunnel stream it came through (0 when the stream
// dialer tells none, the largest value when the upstream moved while the stream opened).
struct vpnExitIPSeen {
  std::string ip;
  uint64_t revision = 0;
};
// The echo service of the family, then the backend, each within kVPNExitIPFetchTimeout; every
// connection (and its relay) is gone when it returns.
boost::asio::awaitable<Result<vpnExitIPSeen>> fetchVPNExitIPThroughTunnel(Context ctx,
                                                                          vpnExitIPRoad road,
                                                                          bool ipv6);

}  // namespace velto::control
