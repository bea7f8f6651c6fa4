// rtnetlink: a socket of the calling thread's network namespace, requests with their
// acknowledgements, dumps and multicast events, and the parsers that turn the kernel's messages
// into our own records (link, address, route). Nothing above this folder reads a netlink
// attribute.
//
//   auto sock = netlink::Socket::Open();                       // a request socket
//   Result<netlink::Dump> d = (*sock)->DumpRoutes(ctx, AF_INET);
//   auto ev = netlink::Socket::Open({RTNLGRP_LINK, RTNLGRP_IPV4_ROUTE});
//   Result<netlink::EventRead> r = (*ev)->DrainEvents();      // non-blocking
//
// Namespaces: a socket belongs to the network namespace of the thread that opened it, for as
// long as it lives, whichever thread uses it later.
// Threads: one socket is used by one caller at a time (a dump's reply is read to its end before
// the next request); different sockets are independent. The parsers are pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velto::platform::netlink {

// An address as the kernel carries it: family AF_INET (4 bytes used) or AF_INET6; family 0 is
// absent.
struct IP {
  int Family = 0;
  std::array<uint8_t, 16> Bytes{};

  bool Valid() const { return Family != 0; }
  bool Unspecified() const;
  // inet_ntop's text; empty when absent.
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

struct Link {
  int Index = 0;
  std::string Name;    // IFLA_IFNAME
  uint32_t Flags = 0;  // IFF_*
  uint32_t MTU = 0;
};

struct Address {
  int Family = 0;
  int Index = 0;
  int PrefixLen = 0;
  uint8_t Scope = 0;
  IP Addr;   // IFA_ADDRESS (the peer's on a point-to-point link)
  IP Local;  // IFA_LOCAL, when given
  // IFA_FLAGS when the kernel sent it (it carries the flags above bit 7), else the header's
  // ifa_flags byte.
  uint32_t Flags = 0;
  std::string Label;
};

struct NextHop {
  int Index = 0;
  IP Gateway;  // absent: on-link
};

struct Route {
  int Family = 0;
  uint32_t Table = 0;  // RTA_TABLE when given, else rtm_table
  uint8_t Type = 0;    // RTN_*
  uint8_t Protocol = 0;
  uint8_t Scope = 0;
  int DstLen = 0;
  IP Dst;      // absent for a default route
  IP Gateway;  // RTA_GATEWAY (or RTA_VIA); absent: on-link
  int OifIndex = 0;
  std::optional<uint32_t> Priority;  // RTA_PRIORITY, the route's metric
  std::vector<NextHop> MultiPath;    // RTA_MULTIPATH, in the kernel's order
};

// What a dump (or a batch of events) held, in message order per kind.
struct Dump {
  std::vector<Link> Links;
  std::vector<Address> Addresses;
  std::vector<Route> Routes;
  int Other = 0;  // messages of another type, counted and passed over
};

// The kernel's refusal of a request: its errno, kept as the error's std::error_code payload.
// Parsers return it for an NLMSG_ERROR with a non-zero code and for an NLMSG_DONE that carries
// one.
inline const Error ErrTruncated = Error::Sentinel("netlink: truncated message");

// One message of any rtnetlink type this folder knows, added to out; other types count in
// out.Other. Fails with ErrTruncated (wrapped) when the fixed header does not fit.
Status ParseMessage(std::span<const uint8_t> message, Dump& out);
// One reply datagram of a request with sequence number seq (0: any): its messages are parsed
// into out until NLMSG_DONE or an acknowledgement. Returns whether the reply is complete; an
// NLMSG_ERROR with a code, an NLMSG_DONE carrying one, and a message that does not fit the
// buffer are errors.
Result<bool> ParseReply(std::span<const uint8_t> datagram, uint32_t seq, Dump& out);

// A request message under construction: the header, one fixed family header and attributes.
class Request {
 public:
  // NLM_F_REQUEST is always set; flags adds to it.
  Request(uint16_t type, uint16_t flags);
  // Reserves the family header (ifaddrmsg, rtmsg...) right after the netlink header.
  void* PutHeader(size_t size);
  void PutAttr(uint16_t type, std::span<const uint8_t> value);
  void PutU32(uint16_t type, uint32_t value);
  void PutString(uint16_t type, const std::string& value);
  std::span<const uint8_t> Bytes() const;
  void SetSeq(uint32_t seq);

 private:
  std::vector<uint8_t> buf_;
};

// The write requests of addresses, routes and link settings (send them with Socket::Exchange).
struct AddressChange {
  int Index = 0;
  int PrefixLen = 0;
  IP Addr;             // its family is the request's
  uint32_t Flags = 0;  // IFA_F_*, e.g. IFA_F_NODAD
  // An address deprecated from the start (preferred lifetime 0, valid for ever): it takes its
  // traffic, but the kernel never picks it as a source address.
  bool Deprecated = false;
};
// RTM_NEWADDR (flags added to NLM_F_REQUEST, e.g. NLM_F_CREATE | NLM_F_EXCL) with infinite
// lifetimes unless Deprecated; RTM_DELADDR.
Request NewAddressRequest(const AddressChange& a, uint16_t flags);
Request DelAddressRequest(const AddressChange& a);

struct RouteChange {
  int Family = 0;
  uint32_t Table = 254;  // RT_TABLE_MAIN
  int DstLen = 0;
  IP Dst;      // absent: the family's default
  IP Gateway;  // absent: on-link
  int OifIndex = 0;
  std::optional<uint32_t> Priority;
};
// RTM_NEWROUTE of a unicast route (static protocol; scope link without a gateway);
// RTM_DELROUTE naming the same fields, so that only a route with this device and gateway goes.
Request NewRouteRequest(const RouteChange& r, uint16_t flags);
Request DelRouteRequest(const RouteChange& r);

// RTM_GETROUTE of the main-table entry that the kernel would pick for r's destination address
// out of r's device (RTM_F_FIB_MATCH): the route itself, not a cache entry.
Request FIBMatchRequest(const RouteChange& r);

// RTM_NEWLINK on an existing link, setting IFLA_MTU.
Request SetLinkMTURequest(int index, uint32_t mtu);

// The result of draining an event socket: how many messages arrived, and whether the kernel
// dropped some (ENOBUFS) since the last drain.
struct EventRead {
  int Messages = 0;
  bool Overrun = false;
};

class Socket {
 public:
  // A NETLINK_ROUTE socket of the calling thread's namespace, joined to the multicast groups
  // (RTNLGRP_* numbers), non-blocking, close-on-exec.
  static Result<std::unique_ptr<Socket>> Open(std::vector<unsigned> groups = {});
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // RTM_GETLINK / RTM_GETADDR / RTM_GETROUTE dumps of one family (AF_UNSPEC for every one).
  Result<Dump> DumpLinks(const Context& ctx);
  Result<Dump> DumpAddresses(const Context& ctx, int family);
  Result<Dump> DumpRoutes(const Context& ctx, int family);
  // Sends req with NLM_F_ACK and waits for its acknowledgement; the kernel's refusal is the
  // error (an std::error_code payload of its errno).
  Status Exchange(const Context& ctx, Request& req);
  // The same, returning the messages the kernel answered with before its acknowledgement (a
  // route lookup's RTM_NEWROUTE, for example).
  Result<Dump> Query(const Context& ctx, Request& req);
  // Reads every event that waits without blocking.
  Result<EventRead> DrainEvents();
  // The kernel's receive queue of this socket, in bytes (as root beyond the system's limit).
  Status SetReceiveBuffer(int bytes);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  Result<Dump> dump(const Context& ctx, uint16_t type, int family);
  Result<Dump> roundTrip(const Context& ctx, Request& req);
  Status waitReadable(const Context& ctx);

  int fd_ = -1;
  uint32_t seq_ = 0;
};

}  // namespace velto::platform::netlink
