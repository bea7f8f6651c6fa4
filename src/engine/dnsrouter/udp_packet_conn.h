// A kernel UDP socket as the router's packet socket, for whoever opens the router's direct
// sockets (the veltovpn process's pinned dialer, the tests' loopback dialer).
//
//   boost::asio::ip::udp::socket s(boost::asio::make_strand(ex));
//   s.open(...); s.bind(...);
//   std::shared_ptr<PacketConn> c = NewUDPPacketConn(std::move(s));
//
// Threads: reads run on the socket's strand, which is also its receive executor; writes are plain
// non-blocking sends from any task; Close is posted to the strand.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <memory>

#include "engine/dnsrouter/router.h"

namespace velto::dnsrouter {

std::shared_ptr<PacketConn> NewUDPPacketConn(boost::asio::ip::udp::socket s);

}  // namespace velto::dnsrouter
