// Where a proxy session's stream comes from: targets that are the proxy's own listening socket
// are refused, loopback targets are dialled directly (for loopback clients only), and all others
// go through the tunnel dialer the runtime was started with.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "protocol/protocol.h"
#include "sockets/socketopt/socketopt.h"
#include "stream/failover_stats.h"
#include "stream/stream.h"

namespace velto::proxy {

inline const Error ErrSelfTarget = Error::Sentinel("local proxy self-target rejected");
// A client that is not on this machine asked for a loopback target; nothing is dialled.
inline const Error ErrLoopbackForbidden =
    Error::Sentinel("local proxy loopback target refused for non-loopback client");

// The machine's interface addresses (getifaddrs by default).
using InterfaceAddrsFunc = std::function<Result<std::vector<boost::asio::ip::address>>()>;
Result<std::vector<boost::asio::ip::address>> SystemInterfaceAddrs();

bool isLocalhostName(std::string_view host);
bool shouldBypassLoopbackTarget(const protocol::TargetAddr& t);
bool localProxyTargetsSelf(const protocol::TargetAddr& t,
                           const std::optional<boost::asio::ip::tcp::endpoint>& listener,
                           const std::optional<boost::asio::ip::tcp::endpoint>& local,
                           const InterfaceAddrsFunc& ifaddrs);

// Dials loopback targets directly and everything else through upstream; reports the upstream's
// failover counters (zero when it has none: stream/failover_stats.h).
class loopbackBypassDialer final : public stream::Dialer {
 public:
  loopbackBypassDialer(boost::asio::any_io_executor ex, std::shared_ptr<stream::Dialer> upstream,
                       socketopt::SocketControlFunc control = nullptr)
      : ex_(std::move(ex)), upstream_(std::move(upstream)), control_(std::move(control)) {}
  boost::asio::awaitable<Result<std::shared_ptr<stream::Session>>> OpenStream(
      Context ctx, protocol::TargetAddr target) override;
  stream::FailoverStats TCPFailoverStats() const;
  stream::FailoverStats UDPFailoverStats() const;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<stream::Dialer> upstream_;
  socketopt::SocketControlFunc control_;  // run on each direct socket before its connect
};

}  // namespace velto::proxy
