/*
 * Opens outgoing sockets with two controls applied to them, an optional mark and then the
 * binder's, so that traffic leaves by the chosen interface. startScopedEgressRuntime gives a
 * binder the initial default routes and wraps it in a dialer and a runtime. UpdatePrimary later
 * updates that same binder, so the dialer need not be rebuilt when the primary routes change.
 */
#include "engine/packetnet/scoped_egress.h"

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "base/format.h"
#include "engine/veltosocks/udp_conn.h"
#include "netaddr/netaddr.h"

namespace velto::packetnet {

namespace asio = boost::asio;

namespace {

// The platform dialer names the socket's concrete network to its control: "tcp4" or "tcp6" by
// the socket the address resolved to, so that a host name dial still binds by family.
socketopt::SocketControlFunc concreteNetwork(socketopt::SocketControlFunc control,
                                             std::string base) {
  // The network name the dialer passes is ignored and worked out from the socket: a host name that
  // resolved to an IPv6 address gives "tcp6". The captures are owned copies because the control is
  // called after this function has returned.
  return [control = std::move(control), base = std::move(base)](
             std::string_view, std::string_view address, int fd) -> Status {
    int domain = 0;
    socklen_t len = sizeof(domain);
    std::string network = base;
    // If the domain cannot be read, or is neither of the two, the control gets the plain base
    // name.
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) {
      if (domain == AF_INET) network += "4";
      if (domain == AF_INET6) network += "6";
    }
    return control(network, address, fd);
  };
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>>
windowsScopedEgressDialer::DialContext(Context ctx, asio::any_io_executor ex, std::string network,
                                       std::string address) {
  // The tunnel client asks for its UDP association through here too: a "udp" network gets a
  // connected UDP socket, bound like the TCP ones.
  const bool udp = network.starts_with("udp");
  socketopt::SocketControlFunc control;
  // Without a binder the control stays empty here and only the mark, if there is one, is applied.
  if (binder_) control = netconfig::DialControlOf(binder_);
  control = socketopt::ChainSocketControl(mark_, std::move(control));
  // An empty control is left empty; wrapped, it would look callable and then fail when the wrapper
  // called it.
  if (control) control = concreteNetwork(std::move(control), udp ? "udp" : "tcp");
  // Two statements, not `udp ? co_await ... : co_await ...`: g++ 12 miscompiles co_await
  // inside a conditional expression (docs/pitfalls.md).
  Result<std::shared_ptr<veltosocks::NetConn>> conn = Fail(Error::New("no dial"));
  if (udp) {
    conn = co_await veltosocks::DialUDP(ctx, ex, address, control);
  } else {
    conn = co_await veltosocks::DialTCP(ctx, ex, address, control);
  }
  if (!conn) co_return Fail(conn.error());
  // An empty network was dialed as TCP above, so it is named that way here as well.
  socketopt::ConfigureClientTCPConn(network.empty() ? "tcp" : network, (*conn)->NativeHandle(),
                                    clock_);
  co_return conn;
}

asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>> windowsScopedEgressDialer::DialProbe(
    Context ctx, asio::any_io_executor ex, std::string, std::string address) {
  // A probe is TCP whatever network the caller names, which is why that parameter has no name.
  // Unlike DialContext, it returns the connection without the client TCP configuration.
  socketopt::SocketControlFunc control = concreteNetwork(
      socketopt::ChainSocketControl(mark_, netconfig::BoundDialControl(binder_)), "tcp");
  co_return co_await veltosocks::DialTCP(ctx, ex, address, control);
}

Result<asio::ip::udp::socket> windowsScopedEgressDialer::ListenPacket(
    const Context& ctx, const asio::any_io_executor& ex, std::string network, std::string local) {
  if (Error e = ctx.Err()) return Fail(e);
  Result<std::pair<std::string, uint16_t>> hp = veltosocks::SplitHostNumericPort(local);
  if (!hp) return Fail(hp.error());
  boost::system::error_code ec;
  asio::ip::address ip;
  if (!hp->first.empty()) {
    // make_address parses and does not resolve, so "localhost:53" is refused here.
    ip = asio::ip::make_address(hp->first, ec);
    if (ec) return Fail(errors::Errorf("listen %s %s: address is not numeric", network, local));
  } else {
    // With no host the network's suffix picks the wildcard: "udp6" listens on ::, while "udp" and
    // "udp4" listen on 0.0.0.0.
    ip = network.ends_with("6") ? asio::ip::address(asio::ip::address_v6::any())
                                : asio::ip::address(asio::ip::address_v4::any());
  }
  asio::ip::udp::endpoint ep(ip, hp->second);
  asio::ip::udp::socket sock(ex);
  sock.open(ep.protocol(), ec);
  if (ec) return Fail(Error::FromCode(ec, "listen udp"));
  const std::string concrete = ip.is_v4() ? "udp4" : "udp6";
  // Both controls need an open descriptor and must come before bind, after which packets can
  // already arrive. On a failure the socket is closed by its destructor.
  if (mark_) {
    if (Status st = mark_(concrete, local, sock.native_handle()); !st) return Fail(st.error());
  }
  if (binder_) {
    if (Status st = binder_->ControlListen(concrete, local, sock.native_handle()); !st) {
      return Fail(st.error());
    }
  }
  sock.bind(ep, ec);
  if (ec) return Fail(Error::FromCode(ec, "listen udp"));
  return sock;
}

bool windowsScopedEgressDialer::SupportsAddr(const asio::ip::address& addr) const {
  asio::ip::address a = netaddr::Unmap(addr);
  if (a.is_unspecified()) return false;
  if (!binder_) return true;
  return binder_->Snapshot().SupportsAddr(a);
}

Status windowsScopedEgressRuntime::UpdatePrimary(const Context&, const netmon::Primary& primary) {
  // A runtime without a dialer or binder has nothing to update, and that counts as success.
  if (dialer_ && dialer_->binder()) dialer_->binder()->Update(primary);
  return {};
}

Result<std::shared_ptr<windowsScopedEgressRuntime>> startScopedEgressRuntime(
    const Context&, const std::string&, std::optional<netmon::DefaultRoute> ipv4,
    std::optional<netmon::DefaultRoute> ipv6, Clock& clock, socketopt::SocketControlFunc mark) {
  std::shared_ptr<netconfig::Binder> binder = netconfig::NewBinder();
  // Done before the dialer exists, so that its first dial already finds the routes. A family
  // without a default route is passed on as an empty optional.
  binder->Update(netmon::Primary{std::move(ipv4), std::move(ipv6)});
  return std::make_shared<windowsScopedEgressRuntime>(
      std::make_shared<windowsScopedEgressDialer>(std::move(binder), clock, std::move(mark)));
}

}  // namespace velto::packetnet
