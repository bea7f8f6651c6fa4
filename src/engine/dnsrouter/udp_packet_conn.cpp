#include "engine/dnsrouter/udp_packet_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "datagram/datagram.h"

namespace velto::dnsrouter {

namespace {

class udpPacketConn final : public PacketConn,
                            public ImmediatePacketWriter,
                            public datagram::RecvExecutorProvider,
                            public std::enable_shared_from_this<udpPacketConn> {
 public:
  explicit udpPacketConn(boost::asio::ip::udp::socket s)
      : socket_(std::move(s)), ex_(socket_.get_executor()), fd_(socket_.native_handle()) {
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
  }
  // After a datagram has arrived, the next ones are taken straight from the socket while it has
  // any: a reply read that way goes to its query without a round through the event loop, which
  // would hand it to another thread. A run of such reads ends after kReadRun datagrams with a
  // round through the loop, so that a socket flooded with datagrams does not keep the thread.
  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (run_ > 0 && run_ < kReadRun && !closed_) {
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) {
        run_++;
        boost::asio::ip::udp::endpoint ep;
        const size_t l = std::min<size_t>(len, ep.capacity());
        std::memcpy(ep.data(), &from, l);
        ep.resize(l);
        co_return std::pair<size_t, SocketAddr>{size_t(n), SocketAddr::FromUDP(ep)};
      }
    }
    run_ = 0;
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await socket_.async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Fail(closed_ ? ErrClosedConnection : Error::FromCode(ec));
    run_ = 1;
    co_return std::pair<size_t, SocketAddr>{n, SocketAddr::FromUDP(from)};
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 SocketAddr to) override {
    co_return WriteToNow(bytes, std::move(to));
  }
  Result<size_t> WriteToNow(std::span<const uint8_t> bytes, SocketAddr to) override {
    if (closed_) return Fail(ErrClosedConnection);
    const auto ep = ToUDP(to.udp);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, ep.data(), ep.size());
    if (n < 0) return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
    return size_t(n);
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    // The socket is closed on its strand, where its read runs; the post keeps it alive.
    boost::asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
    return {};
  }
  SocketAddr LocalAddr() const override { return SocketAddr::FromUDP(local_); }
  std::string ConnType() const override { return "udp"; }
  std::optional<boost::asio::any_io_executor> RecvExecutor() const override { return ex_; }

 private:
  boost::asio::ip::udp::socket socket_;
  const boost::asio::any_io_executor ex_;
  const int fd_;
  boost::asio::ip::udp::endpoint local_;
  std::atomic<bool> closed_{false};
  static constexpr int kReadRun = 64;
  int run_ = 0;  // datagrams read since the last wait in the loop; only the reading task uses it
};

}  // namespace

std::shared_ptr<PacketConn> NewUDPPacketConn(boost::asio::ip::udp::socket s) {
  return std::make_shared<udpPacketConn>(std::move(s));
}

}  // namespace velto::dnsrouter
