// Real UDP sockets for the DNS router's tests and benchmarks: a direct packet dialer that opens
// kernel sockets on "udp4"/"udp6" ":0" and records every open, so that a test can show every
// socket the router used came from it.
//
//   auto dialer = std::make_shared<UDPPacketDialer>();
//   auto router = dnsrouter::NewDNSRouter({.dialer = dialer, ...});
//   ... queries ...
//   EXPECT_EQ(dialer->opened(), n);
//
// Threads: the sockets are the router's own kernel UDP sockets (dnsrouter/udp_packet_conn.h); the
// record of opens is guarded by a mutex.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dnsrouter/router.h"
#include "engine/dnsrouter/udp_packet_conn.h"

namespace velto::testing {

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
    std::shared_ptr<dnsrouter::PacketConn> c = dnsrouter::NewUDPPacketConn(std::move(s));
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
