#include "daemon/run/control_plane_dialer.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "netaddr/text.h"

namespace velto::daemon {

namespace {

using asio::ip::icmp;
using asio::ip::tcp;
using asio::ip::udp;

// Runs the hook of the dialer's state (when it is active) on a socket before it connects.
Status runHook(const socketopt::SocketControlFunc& hook, std::string_view network,
               std::string_view address, int fd) {
  if (!hook) return {};
  return hook(network, address, fd);
}

}  // namespace

ControlPlaneNetworkDialer::ControlPlaneNetworkDialer(
    std::shared_ptr<netconfig::ControlPlaneDialerState> state)
    : state_(std::move(state)) {}

asio::awaitable<Result<tcp::socket>> ControlPlaneNetworkDialer::DialContext(
    Context ctx, asio::any_io_executor ex, std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(errors::Errorf("dial %s %s: unknown network", network, address));
  }
  // The flag is read once, when the dial starts.
  const socketopt::SocketControlFunc hook = state_->DialHook();
  std::vector<tcp::endpoint> endpoints;
  if (Result<std::pair<asio::ip::address, uint16_t>> ap = controldns::ParseAddrPort(address)) {
    endpoints.emplace_back(ap->first, ap->second);
  } else {
    Result<std::pair<std::string, std::string>> hp = netaddr::SplitHostPort(address);
    if (!hp) co_return Fail(errors::Errorf("dial %s %s: %w", network, address, hp.error()));
    tcp::resolver resolver(ex);
    auto [ec, found] = co_await BindRaw(
        ctx, resolver.async_resolve(hp->first, hp->second, tcp::resolver::numeric_service,
                                    asio::deferred));
    if (ec) {
      co_return Fail(errors::Errorf("dial %s %s: %w", network, address, ErrorFromAsio(ec, ctx)));
    }
    for (const auto& e : found) endpoints.push_back(e.endpoint());
  }
  Error last;
  for (const tcp::endpoint& ep : endpoints) {
    if ((network == "tcp4" && !ep.address().is_v4()) ||
        (network == "tcp6" && !ep.address().is_v6())) {
      continue;
    }
    tcp::socket sock(ex);
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = Error::FromCode(ec);
      continue;
    }
    const std::string target = netaddr::JoinHostPort(ep.address().to_string(), ep.port());
    if (Status st = runHook(hook, network, target, sock.native_handle()); !st) {
      co_return Fail(errors::Errorf("dial %s %s: %w", network, address, st.error()));
    }
    Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (!st) {
      last = st.error();
      if (ctx.Done()) break;
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    sock.set_option(asio::socket_base::keep_alive(true), ec);
    co_return std::move(sock);
  }
  if (!last) last = Error::New("no address of the wanted family");
  co_return Fail(errors::Errorf("dial tcp %s: %w", address, last));
}

asio::awaitable<Result<udp::socket>> ControlPlaneNetworkDialer::DialUDP(Context ctx,
                                                                        asio::any_io_executor ex,
                                                                        std::string address) {
  if (Error e = ctx.Err()) co_return Fail(e);
  const socketopt::SocketControlFunc hook = state_->DialHook();
  Result<std::pair<asio::ip::address, uint16_t>> ap = controldns::ParseAddrPort(address);
  if (!ap) co_return Fail(errors::Errorf("dial udp %s: %w", address, ap.error()));
  udp::socket sock(ex);
  boost::system::error_code ec;
  const udp::endpoint ep(ap->first, ap->second);
  sock.open(ep.protocol(), ec);
  if (ec) co_return Fail(errors::Errorf("dial udp %s: %w", address, Error::FromCode(ec)));
  if (Status st = runHook(hook, "udp", address, sock.native_handle()); !st) {
    co_return Fail(errors::Errorf("dial udp %s: %w", address, st.error()));
  }
  sock.connect(ep, ec);
  if (ec) co_return Fail(errors::Errorf("dial udp %s: %w", address, Error::FromCode(ec)));
  co_return std::move(sock);
}

Result<icmp::socket> ControlPlaneNetworkDialer::ListenPacket(const Context& ctx,
                                                             const asio::any_io_executor& ex,
                                                             std::string_view network,
                                                             std::string_view address) {
  if (Error e = ctx.Err()) return Fail(e);
  const socketopt::SocketControlFunc hook = state_->ListenHook();
  icmp protocol = icmp::v4();
  if (network == "ip6:ipv6-icmp") {
    protocol = icmp::v6();
  } else if (network != "ip4:icmp") {
    return Fail(errors::Errorf("listen %s: unknown network", std::string(network)));
  }
  boost::system::error_code ec;
  asio::ip::address local = asio::ip::make_address(std::string(address), ec);
  if (ec) {
    return Fail(errors::Errorf("listen %s %s: not an IP address", std::string(network),
                               std::string(address)));
  }
  icmp::socket sock(ex);
  sock.open(protocol, ec);
  if (!ec) {
    if (Status st = runHook(hook, network, address, sock.native_handle()); !st) {
      return Fail(errors::Errorf("listen %s %s: %w", std::string(network), std::string(address),
                                 st.error()));
    }
    sock.bind(icmp::endpoint(local, 0), ec);
  }
  if (ec) {
    return Fail(errors::Errorf("listen %s %s: %w", std::string(network), std::string(address),
                               Error::FromCode(ec)));
  }
  return sock;
}

bool ControlPlaneNetworkDialer::SupportsAddr(const asio::ip::address& addr) {
  return state_->SupportsAddr(addr);
}

}  // namespace velto::daemon
