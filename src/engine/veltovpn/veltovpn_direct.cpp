// The direct dialers of a veltovpn process: TCP streams and UDP sockets pinned to the physical
// interface by the applied network's socket binder, so that direct traffic and direct DNS never
// follow the tunnel's routes back into it.
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/dnsrouter/udp_packet_conn.h"
#include "engine/veltosocks/net.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "netaddr/text.h"

namespace velto::veltovpn {

namespace {

bool binderSupports(netconfig::Binder& binder, const netaddr::IPText& addr) {
  boost::asio::ip::address a;
  if (!addr.v6) {
    a = boost::asio::ip::address_v4({addr.bytes[0], addr.bytes[1], addr.bytes[2], addr.bytes[3]});
  } else {
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(addr.bytes.begin(), addr.bytes.end(), b.begin());
    a = boost::asio::ip::address_v6(b);
  }
  return binder.Snapshot().SupportsAddr(a);
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> listenUDP(
    std::string network, std::string address, const socketopt::SocketControlFunc& control) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  const bool v6 = network == "udp6";
  asio::ip::udp::endpoint local(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  if (!address.empty()) {
    Result<std::pair<std::string, uint16_t>> hp = veltosocks::SplitHostNumericPort(address);
    if (!hp) co_return Fail(hp.error());
    if (!hp->first.empty()) {
      boost::system::error_code ec;
      asio::ip::address a = asio::ip::make_address(hp->first, ec);
      if (ec) co_return Fail(errors::Errorf("listen %s %s: invalid address", network, address));
      local = {a, hp->second};
    } else {
      local.port(hp->second);
    }
  }
  asio::ip::udp::socket s(asio::make_strand(ex));
  boost::system::error_code ec;
  s.open(local.protocol(), ec);
  if (ec) co_return Fail(Error::FromCode(ec, "listen " + network));
  if (control) {
    if (Status st = control(network, address, s.native_handle()); !st) co_return Fail(st.error());
  }
  s.bind(local, ec);
  if (ec) co_return Fail(Error::FromCode(ec, "listen " + network));
  co_return dnsrouter::NewUDPPacketConn(std::move(s));
}

boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> veltoVPNDirectDialer::DialContext(
    Context ctx, std::string network, std::string address) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (networkDialer) {
    Result<std::shared_ptr<veltosocks::NetConn>> c =
        co_await networkDialer->DialContext(ctx, ex, "tcp", address);
    if (!c) co_return Fail(c.error());
    co_return std::shared_ptr<stream::Conn>(*c);
  }
  Result<std::shared_ptr<veltosocks::NetConn>> c =
      co_await veltosocks::DialTCP(ctx, ex, address, dialControl);
  if (!c) co_return Fail(c.error());
  (void)network;
  co_return std::shared_ptr<stream::Conn>(*c);
}

bool veltoVPNDirectDialer::SupportsAddr(const netaddr::IPText& addr) const {
  if (!binder) return true;
  return binderSupports(*binder, addr);
}

boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>>
veltoVPNDirectPacketDialer::ListenPacket(Context ctx, std::string network, std::string address) {
  if (inner) co_return co_await inner->ListenPacket(ctx, std::move(network), std::move(address));
  co_return co_await listenUDP(std::move(network), std::move(address), listenControl);
}

bool veltoVPNDirectPacketDialer::SupportsAddr(const netaddr::IPText& addr) const {
  if (binder) return binderSupports(*binder, addr);
  if (auto* s = dynamic_cast<const dnsrouter::AddrSupporter*>(inner.get())) {
    return s->SupportsAddr(addr);
  }
  return true;
}

boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>>
veltoVPNDNSDirectSockets::ListenPacket(Context, std::string network, std::string address) {
  co_return co_await listenUDP(std::move(network), std::move(address), listenControl);
}

boost::asio::awaitable<Result<std::shared_ptr<veltosocks::NetConn>>>
veltoVPNDNSDirectSockets::DialContext(Context ctx, boost::asio::any_io_executor ex, std::string,
                                      std::string address) {
  co_return co_await veltosocks::DialTCP(ctx, ex, address, dialControl);
}

void veltoVPNUDPByDestCloserRef::Set(std::shared_ptr<veltoVPNUDPByDestCloser> closer) {
  std::unique_lock lk(mu_);
  closer_ = std::move(closer);
}

void veltoVPNUDPByDestCloserRef::CloseUDPByDest(const netaddr::IPText& addr) {
  std::shared_ptr<veltoVPNUDPByDestCloser> c;
  {
    std::shared_lock lk(mu_);
    c = closer_;
  }
  if (c) c->CloseUDPByDest(addr);
}

}  // namespace velto::veltovpn
