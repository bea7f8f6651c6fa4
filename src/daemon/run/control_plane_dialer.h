// The control-plane dialer's face for the backend client: a network dialer that also dials UDP,
// opens ICMP sockets and tells which address families are usable, over the one control-plane
// dialer state the daemon makes at start (engine/netconfig/control_plane.h). While a tunnel's
// routes are applied, every socket it opens is pinned to the physical primary interface of its
// family; otherwise it dials like the system dialer.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include <memory>

#include "controldns/dialer.h"
#include "engine/netconfig/control_plane.h"

namespace velto::daemon {

namespace asio = boost::asio;

class ControlPlaneNetworkDialer final : public apiutil::NetworkDialer,
                                        public controldns::udpNetworkDialer,
                                        public controldns::packetListener,
                                        public controldns::bootstrapAddrSupporter {
 public:
  // mark, when given, runs on every socket before the state's own hook: the daemon's socket mark,
  // which the kill switch lets through.
  explicit ControlPlaneNetworkDialer(std::shared_ptr<netconfig::ControlPlaneDialerState> state,
                                     socketopt::SocketControlFunc mark = nullptr);

  // "tcp", "tcp4" or "tcp6" to "ip:port", or to "host:port" through the system resolver.
  asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(Context ctx, asio::any_io_executor ex,
                                                             std::string network,
                                                             std::string address) override;
  asio::awaitable<Result<asio::ip::udp::socket>> DialUDP(Context ctx, asio::any_io_executor ex,
                                                         std::string address) override;
  // "ip4:icmp" and "ip6:ipv6-icmp" as raw sockets, as the system dialer opens them.
  Result<asio::ip::icmp::socket> ListenPacket(const Context& ctx, const asio::any_io_executor& ex,
                                              std::string_view network,
                                              std::string_view address) override;
  bool SupportsAddr(const asio::ip::address& addr) override;

  const std::shared_ptr<netconfig::ControlPlaneDialerState>& state() const { return state_; }

 private:
  const std::shared_ptr<netconfig::ControlPlaneDialerState> state_;
  const socketopt::SocketControlFunc mark_;
};

}  // namespace velto::daemon
