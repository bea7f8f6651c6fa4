// Whether the packet runtime's applied network can carry an address: its primary route serves
// the address's family. The heartbeat's tunnel check and the WireGuard candidate checks share it.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>

#include "engine/interfaces/records.h"

namespace velto::control {

// True for no address. The family word is "ipv4" for an IPv4 address and "ipv6" for any other
// (an IPv4-mapped IPv6 address counts as "ipv6"). With primary families listed, true exactly
// when they hold the word; with none listed, true when a primary route text begins with the word
// and one blank ("ipv4 ...").
bool networkConfigSupportsAddr(const engine::NetworkConfigStatus& st,
                               const std::optional<boost::asio::ip::address>& addr);

}  // namespace velto::control
