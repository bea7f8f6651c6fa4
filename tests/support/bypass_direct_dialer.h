// The direct dialer of the VPN path tests: a real TCP dial whose socket is bound to the bypass
// interface (support/tun_stack.h's BindToInterface), so it reaches the "internet" namespace
// whatever the routes into the TUN say. It runs on the executor it is called on, which must be in
// the namespace of the interface (the stack fixture's loop).
//
//   auto d = std::make_shared<BypassDirectDialer>("vc");
//   d->SetSupportsV6(false);               // SupportsAddr: IPv6 unreachable directly
//   d->SetAfterDial([](Context ctx) -> awaitable<void> { ... });  // a gate after a dial succeeds
//   ... d->Calls() lists "tcp4 10.99.0.2:8080" per dial ...
//
// Threads: every method may be called from any thread.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "engine/dnsrouter/router.h"
#include "stream/tcp_conn.h"
#include "support/tun_stack.h"

namespace velto::testing {

class BypassDirectDialer final : public dnsrouter::DirectDialer, public dnsrouter::AddrSupporter {
 public:
  using AfterDial = std::function<boost::asio::awaitable<void>(Context)>;
  explicit BypassDirectDialer(std::string ifname) : ifname_(std::move(ifname)) {}

  void SetSupportsV6(bool on) {
    std::lock_guard l(mu_);
    v6_ = on;
  }
  void SetAfterDial(AfterDial f) {
    std::lock_guard l(mu_);
    after_ = std::move(f);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Dials that have started and not returned.
  int InFlight() const {
    std::lock_guard l(mu_);
    return inflight_;
  }

  bool SupportsAddr(const netaddr::IPText& a) const override {
    std::lock_guard l(mu_);
    return !(a.v6 && !a.Mapped()) || v6_;
  }

  boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> DialContext(
      Context ctx, std::string network, std::string address) override {
    AfterDial after;
    {
      std::lock_guard l(mu_);
      calls_.push_back(network + " " + address);
      inflight_++;
      after = after_;
    }
    Result<std::shared_ptr<stream::Conn>> r = co_await dial(ctx, network, address);
    if (r && after) co_await after(ctx);
    std::lock_guard l(mu_);
    inflight_--;
    co_return r;
  }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> dial(Context ctx,
                                                                     const std::string& network,
                                                                     const std::string& address) {
    namespace asio = boost::asio;
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) co_return Fail(Error::New("bypass dialer: bad address " + address));
    uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    s.open(network == "tcp6" ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
    if (ec) co_return Fail(Error::FromCode(ec, "open"));
    if (Status b = BindToInterface(s.native_handle(), ifname_); !b) co_return Fail(b.error());
    const asio::ip::tcp::endpoint to(addr, port);
    Status st = co_await Bind(ctx, s.async_connect(to, asio::deferred));
    if (!st) co_return Fail(st.error());
    co_return std::make_shared<stream::TCPConn>(std::move(s));
  }

  std::string ifname_;
  mutable std::mutex mu_;
  bool v6_ = true;
  AfterDial after_;
  std::vector<std::string> calls_;
  int inflight_ = 0;
};

}  // namespace velto::testing
