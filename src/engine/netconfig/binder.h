// Socket binding to the primary interface: while a tunnel's routes capture the machine's
// traffic, the daemon's own sockets (backend calls, node pings, the tunnel's own connections)
// are pinned to the interface of the physical primary route of their family.
//
//   std::shared_ptr<Binder> b = NewBinder();          // no routes: lenient hooks bind nothing
//   b->Update(primary);
//   socketopt::SocketControlFunc hook = DialControlOf(b);  // run before connect
//
// On this platform a socket is pinned with SO_BINDTOIFINDEX: per socket, nothing to undo after a
// crash, and replies stay on that interface too. A socket is pinned once, when it is made; a
// later Update does not move it.
//
// Threads: the hooks run on whatever thread dials or listens, concurrently with each other and
// with Update; each works on its own copy of the routes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "engine/interfaces/netmon.h"
#include "netaddr/text.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::netconfig {

using netmon::AddressFamily;
using netmon::DefaultRoute;
using netmon::Primary;

class Binder {
 public:
  virtual ~Binder() = default;
  // The lenient hooks of outgoing connections and of listeners and packet sockets: a socket
  // whose family cannot be told, or has no bindable route, is left unbound.
  virtual Status ControlDial(std::string_view network, std::string_view address, int fd) = 0;
  virtual Status ControlListen(std::string_view network, std::string_view address, int fd) = 0;
  virtual Primary Snapshot() = 0;  // a copy
  virtual void Update(const Primary& primary) = 0;
};

// Pins one socket (fd) to the route's interface.
using socketBindFunc = std::function<Status(std::string_view network, std::string_view address,
                                            const DefaultRoute& route, int fd)>;

// A binder without routes that binds with bindSocketToPrimaryRoute.
std::shared_ptr<Binder> NewBinder();
std::shared_ptr<Binder> newBinder(socketBindFunc bind);

// The binder's hooks as socket-control functions (the binder stays alive with them).
socketopt::SocketControlFunc DialControlOf(std::shared_ptr<Binder> binder);
socketopt::SocketControlFunc ListenControlOf(std::shared_ptr<Binder> binder);
// The strict hook of probe sockets: a socket that cannot be pinned fails. With a binder that is
// not this folder's own (or none), every socket fails with "scoped probe binder is unavailable".
socketopt::SocketControlFunc BoundDialControl(std::shared_ptr<Binder> binder);

// SO_BINDTOIFINDEX with the index, for either family; index 0 fails with "interface index is
// required", a refusal with "bind socket to interface index %d: %w".
Status BindSocketToInterface(int fd, uint32_t index, bool ipv6);
// The default bind: "primary route interface index is required" for an index below 1, the
// binding's error wrapped as "bind socket to primary route: %w".
Status bindSocketToPrimaryRoute(std::string_view network, std::string_view address,
                                const DefaultRoute& route, int fd);

// The family of a socket: "tcp4"/"udp4"/"ip4:..." 4, "tcp6"/"udp6"/"ip6:..." 6, else the
// address's (an IPv4-mapped or zoned address is IPv6); none when neither tells.
std::optional<AddressFamily> socketAddressFamily(std::string_view network,
                                                 std::string_view address);
// The address of "host:port", of the host part alone, or of the whole text, the first that
// parses.
std::optional<netaddr::IPText> socketAddressAddr(std::string_view address);
bool routeReadyForSocketBind(const std::optional<DefaultRoute>& route);

// The Winsock option values the interface index is written as where that platform's options
// pin a socket: IP_UNICAST_IF takes it in network byte order, IPV6_UNICAST_IF in host order
// (little-endian there).
std::array<uint8_t, 4> windowsIPv4UnicastIFValue(uint32_t index);
std::array<uint8_t, 4> windowsIPv6UnicastIFValue(uint32_t index);

}  // namespace velto::netconfig
