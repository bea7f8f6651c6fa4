// Real UDP sockets for the VPN path tests (support/tun_stack.h):
// - BypassPacketDialer: the direct packet dialer, its sockets bound to the bypass interface so
//   that they reach the "internet" namespace whatever the routes into the TUN say;
// - MappedDatagramDialer: the tunnel's datagram dialer as a stand-in, each session a loopback
//   socket that sends a datagram for a mapped target to a local port and names replies from that
//   port by the target the session last sent there.
// Both run on the executor they are called on, which must be in the client namespace (the stack
// fixture's loop).
//
//   auto direct = std::make_shared<BypassPacketDialer>("vc");  // Calls(): "udp4 :0" per socket
//   auto tunnel = std::make_shared<MappedDatagramDialer>();
//   tunnel->Map("10.99.1.1:7007", 17007);                       // Opens() counts sessions
//
// Threads: every method may be called from any thread.
#pragma once

#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "datagram/datagram.h"
#include "engine/dnsrouter/endpoint.h"
#include "engine/dnsrouter/router.h"
#include "support/tun_stack.h"

namespace velto::testing {

// One UDP socket; Close may come from any thread (it is done on the socket's executor).
class RealPacketConn final : public dnsrouter::PacketConn {
 public:
  explicit RealPacketConn(boost::asio::ip::udp::socket s)
      : s_(std::make_shared<boost::asio::ip::udp::socket>(std::move(s))) {
    boost::system::error_code ec;
    local_ = s_->local_endpoint(ec);
  }
  ~RealPacketConn() override { (void)Close(); }

  boost::asio::awaitable<Result<std::pair<size_t, dnsrouter::SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await s_->async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                        boost::asio::as_tuple(boost::asio::deferred));
    if (ec) co_return Fail(closed_ ? ErrClosedConnection : Error::FromCode(ec, "read udp"));
    co_return std::pair{n, dnsrouter::SocketAddr::FromUDP(from)};
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 dnsrouter::SocketAddr to) override {
    if (closed_) co_return Fail(ErrClosedConnection);
    boost::asio::ip::udp::endpoint ep = dnsrouter::ToUDP(to.udp);
    if (local_.address().is_v6() && ep.address().is_v4()) {
      ep = {boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, ep.address().to_v4()),
            ep.port()};
    }
    auto [ec, n] = co_await s_->async_send_to(boost::asio::buffer(bytes.data(), bytes.size()), ep,
                                              boost::asio::as_tuple(boost::asio::deferred));
    if (ec) co_return Fail(Error::FromCode(ec, "write udp"));
    co_return n;
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    auto s = s_;
    boost::asio::post(s->get_executor(), [s] {
      boost::system::error_code ec;
      s->close(ec);
    });
    return {};
  }
  dnsrouter::SocketAddr LocalAddr() const override {
    return dnsrouter::SocketAddr::FromUDP(local_);
  }
  std::string ConnType() const override { return "udp"; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }

 private:
  std::shared_ptr<boost::asio::ip::udp::socket> s_;
  boost::asio::ip::udp::endpoint local_;
  std::atomic<bool> closed_{false};
};

// A UDP socket of the family, bound to addr:0 and, when ifname is given, to that interface.
inline boost::asio::awaitable<Result<std::shared_ptr<RealPacketConn>>> OpenRealPacketConn(
    bool v6, std::string ifname, boost::asio::ip::address addr) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  (void)s.open(v6 ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4(), ec);
  if (ec) co_return Fail(Error::FromCode(ec, "open udp"));
  if (!ifname.empty()) {
    if (Status st = BindToInterface(s.native_handle(), ifname); !st) co_return Fail(st.error());
  }
  (void)s.bind({addr, 0}, ec);
  if (ec) co_return Fail(Error::FromCode(ec, "bind udp"));
  co_return std::make_shared<RealPacketConn>(std::move(s));
}

class BypassPacketDialer final : public dnsrouter::DirectPacketDialer {
 public:
  explicit BypassPacketDialer(std::string ifname) : ifname_(std::move(ifname)) {}
  // "udp4 :0 -> 0.0.0.0:41234" per socket opened.
  std::vector<std::string> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  boost::asio::awaitable<Result<std::shared_ptr<dnsrouter::PacketConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override {
    if (Error e = ctx.Err()) co_return Fail(e);
    const bool v6 = network == "udp6";
    auto c = co_await OpenRealPacketConn(
        v6, ifname_,
        v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
           : boost::asio::ip::address(boost::asio::ip::address_v4::any()));
    if (!c) co_return Fail(c.error());
    std::lock_guard l(mu_);
    calls_.push_back(network + " " + address + " -> " + (*c)->LocalAddr().String());
    co_return *c;
  }

 private:
  const std::string ifname_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class MappedDatagramDialer final : public datagram::Dialer {
 public:
  void Map(const std::string& target, uint16_t loopback_port) {
    std::lock_guard l(mu_->mu);
    mu_->to[target] = loopback_port;
  }
  int Opens() const {
    std::lock_guard l(mu_->mu);
    return mu_->opens;
  }
  // "host:port" of every datagram sent, in order.
  std::vector<std::string> Targets() const {
    std::lock_guard l(mu_->mu);
    return mu_->sent;
  }

  boost::asio::awaitable<Result<std::shared_ptr<datagram::Session>>> OpenDatagram(
      Context ctx) override {
    if (Error e = ctx.Err()) co_return Fail(e);
    auto c = co_await OpenRealPacketConn(false, "", boost::asio::ip::address_v4::loopback());
    if (!c) co_return Fail(c.error());
    {
      std::lock_guard l(mu_->mu);
      mu_->opens++;
    }
    co_return std::make_shared<session>(*c, mu_);
  }

 private:
  struct maps {
    std::mutex mu;
    std::map<std::string, uint16_t> to;
    int opens = 0;
    std::vector<std::string> sent;
  };
  class session final : public datagram::Session {
   public:
    session(std::shared_ptr<RealPacketConn> c, std::shared_ptr<maps> m)
        : c_(std::move(c)), m_(std::move(m)) {}
    boost::asio::awaitable<Status> Send(Context, protocol::TargetAddr target,
                                        std::span<const uint8_t> payload) override {
      std::string key =
          (target.AddrType == protocol::kAddrIPv6 ? "[" + target.Host + "]" : target.Host) + ":" +
          std::to_string(target.Port);
      uint16_t port = 0;
      {
        std::lock_guard l(m_->mu);
        m_->sent.push_back(key);
        if (auto it = m_->to.find(key); it != m_->to.end()) port = it->second;
        if (port != 0) last_[port] = key;
      }
      if (port == 0) co_return Status{};  // the tunnel's far side has no route to it
      // A named address: an aggregate built inside the co_await's expression is freed twice by
      // g++ 12 (docs/pitfalls.md).
      const dnsrouter::SocketAddr to =
          dnsrouter::SocketAddr::UDP({.ip = *netaddr::ParseIP("127.0.0.1"), .port = port});
      auto n = co_await c_->WriteTo(payload, to);
      if (!n) co_return Fail(n.error());
      co_return Status{};
    }
    boost::asio::awaitable<Result<datagram::Datagram>> Recv(Context) override {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto r = co_await c_->ReadFrom(buf);
        if (!r) co_return Fail(r.error());
        std::string key;
        {
          std::lock_guard l(m_->mu);
          if (auto it = last_.find(r->second.udp.port); it != last_.end()) key = it->second;
        }
        if (key.empty()) continue;
        size_t colon = key.rfind(':');
        std::string host = key.substr(0, colon);
        bool v6 = host.starts_with("[");
        if (v6) host = host.substr(1, host.size() - 2);
        co_return datagram::Datagram{
            .from = {.AddrType = v6 ? protocol::kAddrIPv6 : protocol::kAddrIPv4,
                     .Host = host,
                     .Port = std::stoi(key.substr(colon + 1))},
            .payload = datagram::CopyPayload(std::span(buf.data(), r->first))};
      }
    }
    Status Close() override { return c_->Close(); }

   private:
    std::shared_ptr<RealPacketConn> c_;
    std::shared_ptr<maps> m_;
    // Under m_->mu: the target last sent to each local port; replies from it carry its name.
    std::map<uint16_t, std::string> last_;
  };
  std::shared_ptr<maps> mu_ = std::make_shared<maps>();
};

}  // namespace velto::testing
