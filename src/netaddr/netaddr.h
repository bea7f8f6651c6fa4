// Whether an IP address is a public unicast address, so that the VPN exit address and tunnel
// lookups never accept a private, reserved or documentation address as an answer.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace velto::netaddr {

// True for a public unicast address of the wanted family (IPv6 when want_ipv6, else IPv4).
// False for an address with a zone, an IPv4-mapped IPv6 address, the unspecified, broadcast,
// loopback, multicast, link-local and private ranges, and the shared, documentation,
// benchmarking and reserved ranges. An IPv6 address outside 2000::/3 that passes counts as
// public. Asio keeps a zone as a numeric scope id, so a zone naming no interface (scope 0) is
// not seen.
bool IsPublicUnicast(const boost::asio::ip::address& addr, bool want_ipv6);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other address unchanged.
inline boost::asio::ip::address Unmap(const boost::asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

}  // namespace velto::netaddr
