// A direct stream dialer for the DNS router's tests: a real TCP dial on loopback, with the
// address families it claims to reach, a scripted failure, and the dials it made.
//
//   auto d = std::make_shared<LoopbackDirectDialer>();
//   d->SetSupportsV6(false);                 // SupportsAddr refuses IPv6
//   d->FailNext(Error::New("refused"));      // the next dial fails with it
//   d->Redirect("192.0.2.53:53", "127.0.0.1:40000");  // a resolver's address onto loopback
//   ... d->Calls() lists "tcp4 127.0.0.1:5353" per dial ...
//
// Threads: every method may be called from any thread; dials run on the caller's executor.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "engine/dnsrouter/router.h"
#include "stream/tcp_conn.h"

namespace velto::testing {

class LoopbackDirectDialer final : public dnsrouter::DirectDialer, public dnsrouter::AddrSupporter {
 public:
  void SetSupportsV6(bool on) {
    std::lock_guard l(mu_);
    v6_ = on;
  }
  void FailNext(Error err) {
    std::lock_guard l(mu_);
    fail_ = std::move(err);
  }
  // Dials to `from` ("192.0.2.53:53") go to `to` ("127.0.0.1:40000") instead.
  void Redirect(std::string from, std::string to) {
    std::lock_guard l(mu_);
    redirect_[std::move(from)] = std::move(to);
  }
  // Runs at the start of every dial, before it can suspend.
  void SetOnDial(std::function<void()> f) {
    std::lock_guard l(mu_);
    onDial_ = std::move(f);
  }
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

  bool SupportsAddr(const netaddr::IPText& a) const override {
    std::lock_guard l(mu_);
    return !(a.v6 && !a.Mapped()) || v6_;
  }

  boost::asio::awaitable<Result<std::shared_ptr<stream::Conn>>> DialContext(
      Context ctx, std::string network, std::string address) override {
    namespace asio = boost::asio;
    std::function<void()> onDial;
    {
      std::lock_guard l(mu_);
      calls_.push_back(network + " " + address);
      onDial = onDial_;
    }
    if (onDial) onDial();
    {
      std::lock_guard l(mu_);
      if (fail_) co_return Fail(std::exchange(fail_, Error()));
      if (auto it = redirect_.find(address); it != redirect_.end()) address = it->second;
    }
    size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    boost::system::error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) co_return Fail(Error::New("loopback dialer: bad address " + address));
    const bool v6 = network == "tcp6";
    if (addr.is_v6() != v6)
      co_return Fail(Error::New("loopback dialer: " + network + " " + address));
    uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    Status st = co_await Bind(ctx, s.async_connect({addr, port}, asio::deferred));
    if (!st) co_return Fail(st.error());
    co_return std::make_shared<stream::TCPConn>(std::move(s));
  }

 private:
  mutable std::mutex mu_;
  bool v6_ = true;
  Error fail_;
  std::function<void()> onDial_;
  std::map<std::string, std::string> redirect_;
  std::vector<std::string> calls_;
};

}  // namespace velto::testing
