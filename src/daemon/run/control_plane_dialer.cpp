/*
 * Opens TCP, UDP and ICMP sockets for the control plane, running the mark and the shared dialer
 * state's hook on them. TCP is dialed here: the address is parsed or resolved, then its endpoints
 * are tried in order until one connects. UDP and ICMP wrap the same kind of chain in a hook that
 * takes only a descriptor and leave the opening to controldns. The chain is built anew for each
 * call, so a later call picks up the state as it is then.
 */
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

}  // namespace

ControlPlaneNetworkDialer::ControlPlaneNetworkDialer(
    std::shared_ptr<netconfig::ControlPlaneDialerState> state, socketopt::SocketControlFunc mark)
    : state_(std::move(state)), mark_(std::move(mark)) {}

// The parameters are taken by value because the coroutine body runs only once awaited, when the
// caller's own strings may be gone.
asio::awaitable<Result<tcp::socket>> ControlPlaneNetworkDialer::DialContext(
    Context ctx, asio::any_io_executor ex, std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    co_return Fail(errors::Errorf("dial %s %s: unknown network", network, address));
  }
  // The flag is read once, when the dial starts.
  const socketopt::SocketControlFunc hook = socketopt::ChainSocketControl(mark_, state_->DialHook());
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
    // Plain "tcp" takes both families; "tcp4" to a name with A and AAAA records tries only the A
    // addresses.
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
    // The hook must run between open and connect, since a mark or interface binding has to be in
    // place before the first packet leaves. Its refusal ends the whole dial, while a failed open
    // or connect moves on to the next endpoint.
    if (hook) {
      if (Status st = hook(network, target, sock.native_handle()); !st) {
        co_return Fail(errors::Errorf("dial %s %s: %w", network, address, st.error()));
      }
    }
    Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (!st) {
      last = st.error();
      // A finished context would fail the remaining endpoints too, so the loop ends with this
      // error.
      if (ctx.Done()) break;
      continue;
    }
    // Both options are best effort: ec is not read, and the connected socket is returned either
    // way.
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
  controldns::SocketHook hook;
  if (socketopt::SocketControlFunc control =
          socketopt::ChainSocketControl(mark_, state_->DialHook())) {
    // Copies of control and address keep the hook valid for as long as controldns holds it.
    hook = [control, address](int fd) { return control("udp", address, fd); };
  }
  co_return co_await controldns::DialUDPWithHook(std::move(ctx), std::move(ex), address,
                                                 std::move(hook));
}

Result<icmp::socket> ControlPlaneNetworkDialer::ListenPacket(const Context& ctx,
                                                             const asio::any_io_executor& ex,
                                                             std::string_view network,
                                                             std::string_view address) {
  controldns::SocketHook hook;
  if (socketopt::SocketControlFunc control =
          socketopt::ChainSocketControl(mark_, state_->ListenHook())) {
    // The views are copied into strings so that the hook does not depend on the caller's buffers.
    hook = [control, n = std::string(network), a = std::string(address)](int fd) {
      return control(n, a, fd);
    };
  }
  return controldns::ListenPacketWithHook(ctx, ex, network, address, hook);
}

bool ControlPlaneNetworkDialer::SupportsAddr(const asio::ip::address& addr) {
  return state_->SupportsAddr(addr);
}

}  // namespace velto::daemon
