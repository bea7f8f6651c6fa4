// What the control plane needs of a network dialer besides TCP connections: UDP sockets for plain
// DNS, ICMP sockets for the node probes and the address families usable right now. Each is an
// optional capability of an apiutil::NetworkDialer, found by asking it (dynamic_cast), so the
// dialer that binds sockets to the physical interface can offer all of them while a TCP-only
// dialer keeps working for HTTPS.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "apiutil/net.h"
#include "base/context.h"
#include "base/error.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::controldns {

namespace asio = boost::asio;

// Whether an address's family can be used now (a bound dialer refuses a family its interface
// lacks). SupportsAddr is called while the resolver holds its lock: it must not call back.
class bootstrapAddrSupporter {
 public:
  virtual ~bootstrapAddrSupporter() = default;
  virtual bool SupportsAddr(const asio::ip::address& addr) = 0;
};

// A connected UDP socket to "ip:port" (IPv6 in brackets), of ex's execution context.
class udpNetworkDialer {
 public:
  virtual ~udpNetworkDialer() = default;
  virtual asio::awaitable<Result<asio::ip::udp::socket>> DialUDP(Context ctx,
                                                                 asio::any_io_executor ex,
                                                                 std::string address) = 0;
};

// A packet socket for a network ("ip4:icmp" or "ip6:ipv6-icmp") bound to a local address.
class packetListener {
 public:
  virtual ~packetListener() = default;
  virtual Result<asio::ip::icmp::socket> ListenPacket(const Context& ctx,
                                                      const asio::any_io_executor& ex,
                                                      std::string_view network,
                                                      std::string_view address) = 0;
};

// The plain system dialer: connects and listens without binding to an interface, every family
// usable.
class SystemNetworkDialer final : public apiutil::NetworkDialer,
                                  public udpNetworkDialer,
                                  public packetListener {
 public:
  SystemNetworkDialer() = default;
  // control runs on every socket before it connects or binds (the daemon's socket mark).
  explicit SystemNetworkDialer(socketopt::SocketControlFunc control)
      : control_(std::move(control)) {}
  asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(Context ctx, asio::any_io_executor ex,
                                                             std::string network,
                                                             std::string address) override;
  asio::awaitable<Result<asio::ip::udp::socket>> DialUDP(Context ctx, asio::any_io_executor ex,
                                                         std::string address) override;
  Result<asio::ip::icmp::socket> ListenPacket(const Context& ctx, const asio::any_io_executor& ex,
                                              std::string_view network,
                                              std::string_view address) override;

 private:
  socketopt::SocketControlFunc control_;
};

// The system dialer's UDP dial and packet listen with a hook run on the socket's descriptor after
// it is opened and before it connects or binds (a dialer that pins sockets to an interface); an
// empty hook runs nothing, and the hook's error ends the call.
using SocketHook = std::function<Status(int fd)>;
asio::awaitable<Result<asio::ip::udp::socket>> DialUDPWithHook(Context ctx,
                                                               asio::any_io_executor ex,
                                                               std::string address,
                                                               SocketHook hook);
Result<asio::ip::icmp::socket> ListenPacketWithHook(const Context& ctx,
                                                    const asio::any_io_executor& ex,
                                                    std::string_view network,
                                                    std::string_view address,
                                                    const SocketHook& hook);

// Through the dialer's capability, else the way SystemNetworkDialer does it.
asio::awaitable<Result<asio::ip::udp::socket>> DialUDP(std::shared_ptr<apiutil::NetworkDialer> d,
                                                       Context ctx, asio::any_io_executor ex,
                                                       std::string address);
Result<asio::ip::icmp::socket> ListenPacket(const std::shared_ptr<apiutil::NetworkDialer>& d,
                                            const Context& ctx, const asio::any_io_executor& ex,
                                            std::string_view network, std::string_view address);
bool SupportsAddr(apiutil::NetworkDialer* d, const asio::ip::address& addr);

// An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
asio::ip::address Unmap(const asio::ip::address& addr);
// Splits "ip:port" / "[ip]:port"; fails for anything else.
Result<std::pair<asio::ip::address, uint16_t>> ParseAddrPort(std::string_view text);

}  // namespace velto::controldns
