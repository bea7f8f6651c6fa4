#include "controldns/dialer.h"

#include <boost/asio/deferred.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "netaddr/text.h"

namespace velto::controldns {

namespace {

using asio::ip::icmp;
using asio::ip::tcp;
using asio::ip::udp;

}  // namespace

asio::ip::address Unmap(const asio::ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

Result<std::pair<asio::ip::address, uint16_t>> ParseAddrPort(std::string_view text) {
  Result<std::pair<std::string, std::string>> split = netaddr::SplitHostPort(text);
  if (!split) return Fail(split.error());
  const std::string_view port = split->second;
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(split->first, ec);
  if (ec) return Fail(errors::Errorf("address %s: not an IP address", std::string(text)));
  uint32_t value = 0;
  if (port.empty() || port.size() > 5) {
    return Fail(errors::Errorf("address %s: invalid port", std::string(text)));
  }
  for (char c : port) {
    if (c < '0' || c > '9')
      return Fail(errors::Errorf("address %s: invalid port", std::string(text)));
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return Fail(errors::Errorf("address %s: invalid port", std::string(text)));
  return std::pair{ip, static_cast<uint16_t>(value)};
}

asio::awaitable<Result<tcp::socket>> SystemNetworkDialer::DialContext(Context ctx,
                                                                      asio::any_io_executor ex,
                                                                      std::string network,
                                                                      std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(errors::Errorf("dial %s %s: unknown network", network, address));
  }
  Result<std::pair<asio::ip::address, uint16_t>> ap = ParseAddrPort(address);
  if (!ap) co_return Fail(errors::Errorf("dial %s %s: %w", network, address, ap.error()));
  tcp::socket sock(ex);
  const tcp::endpoint ep(ap->first, ap->second);
  if (control_) {
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) co_return Fail(errors::Errorf("dial tcp %s: %w", address, Error::FromCode(ec)));
    if (Status c = control_(ep.address().is_v4() ? "tcp4" : "tcp6", address, sock.native_handle());
        !c) {
      co_return Fail(errors::Errorf("dial tcp %s: %w", address, c.error()));
    }
  }
  Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
  if (!st) co_return Fail(errors::Errorf("dial tcp %s: %w", address, st.error()));
  co_return std::move(sock);
}

asio::awaitable<Result<udp::socket>> SystemNetworkDialer::DialUDP(Context ctx,
                                                                  asio::any_io_executor ex,
                                                                  std::string address) {
  SocketHook hook;
  if (control_) {
    Result<std::pair<asio::ip::address, uint16_t>> ap = ParseAddrPort(address);
    std::string network = ap && ap->first.is_v4() ? "udp4" : "udp6";
    hook = [control = control_, network, address](int fd) { return control(network, address, fd); };
  }
  co_return co_await DialUDPWithHook(std::move(ctx), std::move(ex), std::move(address),
                                     std::move(hook));
}

asio::awaitable<Result<udp::socket>> DialUDPWithHook(Context ctx, asio::any_io_executor ex,
                                                     std::string address, SocketHook hook) {
  if (Error e = ctx.Err()) co_return Fail(e);
  Result<std::pair<asio::ip::address, uint16_t>> ap = ParseAddrPort(address);
  if (!ap) co_return Fail(errors::Errorf("dial udp %s: %w", address, ap.error()));
  udp::socket sock(ex);
  boost::system::error_code ec;
  const udp::endpoint ep(ap->first, ap->second);
  sock.open(ep.protocol(), ec);
  if (!ec && hook) {
    if (Status st = hook(sock.native_handle()); !st) {
      co_return Fail(errors::Errorf("dial udp %s: %w", address, st.error()));
    }
  }
  if (!ec) sock.connect(ep, ec);
  if (ec) co_return Fail(errors::Errorf("dial udp %s: %w", address, Error::FromCode(ec)));
  co_return std::move(sock);
}

Result<icmp::socket> SystemNetworkDialer::ListenPacket(const Context& ctx,
                                                       const asio::any_io_executor& ex,
                                                       std::string_view network,
                                                       std::string_view address) {
  SocketHook hook;
  if (control_) {
    hook = [this, network = std::string(network), address = std::string(address)](int fd) {
      return control_(network, address, fd);
    };
  }
  return ListenPacketWithHook(ctx, ex, network, address, hook);
}

Result<icmp::socket> ListenPacketWithHook(const Context& ctx, const asio::any_io_executor& ex,
                                          std::string_view network, std::string_view address,
                                          const SocketHook& hook) {
  if (Error e = ctx.Err()) return Fail(e);
  icmp protocol = icmp::v4();
  if (network == "ip6:ipv6-icmp") {
    protocol = icmp::v6();
  } else if (network != "ip4:icmp") {
    return Fail(errors::Errorf("listen %s: unknown network", std::string(network)));
  }
  boost::system::error_code ec;
  asio::ip::address local = asio::ip::make_address(std::string(address), ec);
  if (ec)
    return Fail(errors::Errorf("listen %s %s: not an IP address", std::string(network),
                               std::string(address)));
  icmp::socket sock(ex);
  sock.open(protocol, ec);
  if (!ec && hook) {
    if (Status st = hook(sock.native_handle()); !st) {
      return Fail(errors::Errorf("listen %s %s: %w", std::string(network), std::string(address),
                                 st.error()));
    }
  }
  if (!ec) sock.bind(icmp::endpoint(local, 0), ec);
  if (ec) {
    return Fail(errors::Errorf("listen %s %s: %w", std::string(network), std::string(address),
                               Error::FromCode(ec)));
  }
  return sock;
}

asio::awaitable<Result<udp::socket>> DialUDP(std::shared_ptr<apiutil::NetworkDialer> d, Context ctx,
                                             asio::any_io_executor ex, std::string address) {
  if (!d) {
    SystemNetworkDialer plain;
    co_return co_await plain.DialUDP(ctx, ex, std::move(address));
  }
  auto* u = dynamic_cast<udpNetworkDialer*>(d.get());
  // A dialer that cannot carry UDP must not be bypassed: it may be what keeps the query off the
  // tunnel.
  if (u == nullptr) {
    co_return Fail(errors::Errorf("dial udp %s: network dialer cannot dial udp", address));
  }
  co_return co_await u->DialUDP(ctx, ex, std::move(address));
}

Result<icmp::socket> ListenPacket(const std::shared_ptr<apiutil::NetworkDialer>& d,
                                  const Context& ctx, const asio::any_io_executor& ex,
                                  std::string_view network, std::string_view address) {
  if (!d) return SystemNetworkDialer().ListenPacket(ctx, ex, network, address);
  auto* l = dynamic_cast<packetListener*>(d.get());
  if (l == nullptr) {
    return Fail(errors::Errorf("listen %s: network dialer cannot open packet sockets",
                               std::string(network)));
  }
  return l->ListenPacket(ctx, ex, network, address);
}

bool SupportsAddr(apiutil::NetworkDialer* d, const asio::ip::address& addr) {
  if (auto* s = dynamic_cast<bootstrapAddrSupporter*>(d)) return s->SupportsAddr(addr);
  return true;
}

}  // namespace velto::controldns
