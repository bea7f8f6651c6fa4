/*
 * Turns address, route and link changes into rtnetlink messages: each builder writes the fixed
 * header first and then appends attributes. The add and delete forms of an address or route share
 * one builder, and the message type decides the fields that differ. Nothing is sent here; the
 * caller gets the finished Request.
 */
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink/netlink.h"

namespace velto::platform::netlink {

namespace {

// The span points into ip, so ip must outlive it. Any family but AF_INET yields 16 bytes.
std::span<const uint8_t> ipBytes(const IP& ip) {
  return {ip.Bytes.data(), ip.Family == AF_INET ? size_t(4) : size_t(16)};
}

Request addressRequest(uint16_t type, uint16_t flags, const AddressChange& a) {
  Request req(type, flags);
  auto* ifa = static_cast<ifaddrmsg*>(req.PutHeader(sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(a.Addr.Family);
  ifa->ifa_prefixlen = static_cast<uint8_t>(a.PrefixLen);
  // The header has room for only the low eight flag bits, so IFA_FLAGS below carries the full
  // value: 0x280 gives 0x80 here and 0x280 there.
  ifa->ifa_flags = static_cast<uint8_t>(a.Flags & 0xFF);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = static_cast<uint32_t>(a.Index);
  req.PutAttr(IFA_LOCAL, ipBytes(a.Addr));
  req.PutAttr(IFA_ADDRESS, ipBytes(a.Addr));
  if (a.Flags != 0) req.PutU32(IFA_FLAGS, a.Flags);
  if (a.Deprecated && type == RTM_NEWADDR) {
    // A preferred lifetime of zero with an endless valid one keeps the address working but
    // deprecated, so the kernel avoids it as a source for new connections.
    ifa_cacheinfo ci{};
    ci.ifa_prefered = 0;
    ci.ifa_valid = 0xffffffffu;
    req.PutAttr(IFA_CACHEINFO,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&ci), sizeof ci));
  }
  return req;
}

Request routeRequest(uint16_t type, uint16_t flags, const RouteChange& r) {
  Request req(type, flags);
  auto* rtm = static_cast<rtmsg*>(req.PutHeader(sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(r.Family);
  rtm->rtm_dst_len = static_cast<uint8_t>(r.DstLen);
  // The header field is eight bits wide: table 254 fits, while 1000 is sent as unspecified here
  // and in full in RTA_TABLE.
  rtm->rtm_table =
      r.Table < 256 ? static_cast<uint8_t>(r.Table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  rtm->rtm_protocol = type == RTM_NEWROUTE ? RTPROT_STATIC : RTPROT_UNSPEC;
  // On deletion, scope NOWHERE and protocol UNSPEC act as wildcards for IPv4, so the route is
  // found whatever values it was made with.
  rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE
                   : r.Gateway.Valid()  ? RT_SCOPE_UNIVERSE
                                        : RT_SCOPE_LINK;
  rtm->rtm_type = RTN_UNICAST;
  req.PutU32(RTA_TABLE, r.Table);
  if (r.Dst.Valid() && r.DstLen > 0) req.PutAttr(RTA_DST, ipBytes(r.Dst));
  if (r.Gateway.Valid()) req.PutAttr(RTA_GATEWAY, ipBytes(r.Gateway));
  if (r.OifIndex != 0) req.PutU32(RTA_OIF, static_cast<uint32_t>(r.OifIndex));
  if (r.Priority) req.PutU32(RTA_PRIORITY, *r.Priority);
  return req;
}

}  // namespace

Request NewAddressRequest(const AddressChange& a, uint16_t flags) {
  return addressRequest(RTM_NEWADDR, flags, a);
}
Request DelAddressRequest(const AddressChange& a) { return addressRequest(RTM_DELADDR, 0, a); }

Request NewRouteRequest(const RouteChange& r, uint16_t flags) {
  return routeRequest(RTM_NEWROUTE, flags, r);
}
Request DelRouteRequest(const RouteChange& r) { return routeRequest(RTM_DELROUTE, 0, r); }

Request FIBMatchRequest(const RouteChange& r) {
  Request req(RTM_GETROUTE, 0);
  auto* rtm = static_cast<rtmsg*>(req.PutHeader(sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(r.Family);
  rtm->rtm_dst_len = static_cast<uint8_t>(r.Family == AF_INET ? 32 : 128);
  rtm->rtm_flags = RTM_F_FIB_MATCH;
  req.PutU32(RTA_TABLE, r.Table);
  IP dst = r.Dst;
  if (!dst.Valid()) dst.Family = r.Family;  // the family's unspecified address
  req.PutAttr(RTA_DST, ipBytes(dst));
  if (r.OifIndex != 0) req.PutU32(RTA_OIF, static_cast<uint32_t>(r.OifIndex));
  return req;
}

Request SetLinkMTURequest(int index, uint32_t mtu) {
  Request req(RTM_NEWLINK, 0);
  auto* ifi = static_cast<ifinfomsg*>(req.PutHeader(sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  req.PutU32(IFLA_MTU, mtu);
  return req;
}

}  // namespace velto::platform::netlink
