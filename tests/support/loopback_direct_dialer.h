// A direct stream dialer for the DNS router's tests: a real TCP dial on loopback, with the
// address families it claims to reach, a scripted failure, and the dials it made.
//
//   auto d = std::make_shared<LoopbackDirectDialer>();
//   d->SetSupportsV6(false);                 // SupportsAddr refuses IPv6
//   d->FailNext(Error::New("refused"));      // the next dial fails with it
//   d->Redirect("192.0.2.53:53", "127.0.0.1:40000");  // a resolver's address onto loopback
//   ... d->Calls() lists "tcp4 127.0.0.1:5353" per dial ...
//   ... d->Closes() gives, per connection it handed out, how often Close was called on it ...
//
// Threads: every method may be called from any thread; dials run on the caller's executor.
#pragma once

#include <atomic>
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
  // Close calls per connection handed out, in the order of the dials: 1 for each connection
  // closed once, more for a connection whose closer ran twice.
  std::vector<int> Closes() const {
    std::lock_guard l(mu_);
    std::vector<int> out;
    for (const auto& c : closes_) out.push_back(c->load());
    return out;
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
    const asio::ip::tcp::endpoint to(addr, port);
    Status st = co_await Bind(ctx, s.async_connect(to, asio::deferred));
    if (!st) co_return Fail(st.error());
    auto closes = std::make_shared<std::atomic<int>>(0);
    {
      std::lock_guard l(mu_);
      closes_.push_back(closes);
    }
    co_return std::make_shared<CountedConn>(std::make_shared<stream::TCPConn>(std::move(s)),
                                            std::move(closes));
  }

 private:
  // The dialled connection, counting its Close calls.
  class CountedConn final : public stream::Conn {
   public:
    CountedConn(std::shared_ptr<stream::TCPConn> c, std::shared_ptr<std::atomic<int>> closes)
        : c_(std::move(c)), closes_(std::move(closes)) {}
    boost::asio::awaitable<Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
      return c_->Read(std::move(ctx), buf);
    }
    boost::asio::awaitable<Result<size_t>> Write(Context ctx,
                                                 std::span<const uint8_t> data) override {
      return c_->Write(std::move(ctx), data);
    }
    boost::asio::awaitable<Result<size_t>> WriteGathered(
        Context ctx, std::span<const std::span<const uint8_t>> parts) override {
      return c_->WriteGathered(std::move(ctx), parts);
    }
    Status CloseWrite() override { return c_->CloseWrite(); }
    Status Close() override {
      closes_->fetch_add(1);
      return c_->Close();
    }
    stream::ReadinessConn* Readiness() override { return c_->Readiness(); }

   private:
    std::shared_ptr<stream::TCPConn> c_;
    std::shared_ptr<std::atomic<int>> closes_;
  };

  mutable std::mutex mu_;
  bool v6_ = true;
  Error fail_;
  std::function<void()> onDial_;
  std::map<std::string, std::string> redirect_;
  std::vector<std::string> calls_;
  std::vector<std::shared_ptr<std::atomic<int>>> closes_;
};

}  // namespace velto::testing
