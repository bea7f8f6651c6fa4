// Real UDP sockets for the DNS router's tests and benchmarks: a direct packet dialer that opens
// kernel sockets on "udp4"/"udp6" ":0" and records every open, so that a test can show every
// socket the router used came from it.
//
//   auto dialer = std::make_shared<UDPPacketDialer>();
//   auto router = dnsrouter::NewDNSRouter({.dialer = dialer, ...});
//   ... queries ...
//   EXPECT_EQ(dialer->opened(), n);
//
// Threads: writes are plain sendto calls (safe from any task); the socket's strand is its receive
// executor, where the router runs its read task, and its Close is posted there.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dnsrouter/router.h"

namespace velto::testing {

class UDPPacketConn final : public dnsrouter::PacketConn, public datagram::RecvExecutorProvider {
 public:
  explicit UDPPacketConn(boost::asio::ip::udp::socket s)
      : socket_(std::move(s)), ex_(socket_.get_executor()) {
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
  }
  boost::asio::awaitable<Result<std::pair<size_t, dnsrouter::SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await socket_.async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Fail(closed_ ? ErrClosedConnection : Error::FromCode(ec));
    co_return std::pair<size_t, dnsrouter::SocketAddr>{n, dnsrouter::SocketAddr::FromUDP(from)};
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 dnsrouter::SocketAddr to) override {
    if (closed_) co_return Fail(ErrClosedConnection);
    const auto ep = dnsrouter::ToUDP(to.udp);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, ep.data(), ep.size());
    if (n < 0) co_return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
    co_return size_t(n);
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    boost::asio::post(socket_.get_executor(), [this, self = self_.lock()] {
      boost::system::error_code ec;
      socket_.close(ec);
    });
    return {};
  }
  dnsrouter::SocketAddr LocalAddr() const override {
    return dnsrouter::SocketAddr::FromUDP(local_);
  }
  std::string ConnType() const override { return "udp"; }
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override { return ex_; }

  void init(const std::shared_ptr<UDPPacketConn>& self) {
    self_ = self;
    fd_ = socket_.native_handle();
  }

 private:
  boost::asio::ip::udp::socket socket_;
  const boost::asio::any_io_executor ex_;
  boost::asio::ip::udp::endpoint local_;
  std::weak_ptr<UDPPacketConn> self_;
  int fd_ = -1;
  std::atomic<bool> closed_{false};
};

class UDPPacketDialer final : public dnsrouter::DirectPacketDialer {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
      Context, std::string network, std::string address) override {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::ip::udp::socket s(boost::asio::make_strand(ex));
    boost::system::error_code ec;
    const bool v6 = network == "udp6";
    s.open(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
    if (!ec) s.bind({v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), 0}, ec);
    if (ec) co_return Fail(Error::FromCode(ec));
    auto c = std::make_shared<UDPPacketConn>(std::move(s));
    c->init(c);
    std::lock_guard l(mu_);
    calls_.push_back(network + " " + address);
    ports_.push_back(c->LocalAddr().udp.port);
    co_return c;
  }
  size_t opened() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The local port of every socket opened, in order.
  std::vector<uint16_t> ports() const {
    std::lock_guard l(mu_);
    return ports_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<uint16_t> ports_;
};

}  // namespace velto::testing
