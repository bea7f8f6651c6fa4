#include "engine/dnsrouter/udp_packet_conn.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "datagram/datagram.h"

namespace velto::dnsrouter {

namespace {

class udpPacketConn final : public PacketConn,
                            public datagram::RecvExecutorProvider,
                            public std::enable_shared_from_this<udpPacketConn> {
 public:
  explicit udpPacketConn(boost::asio::ip::udp::socket s)
      : socket_(std::move(s)), ex_(socket_.get_executor()), fd_(socket_.native_handle()) {
    boost::system::error_code ec;
    local_ = socket_.local_endpoint(ec);
  }
  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await socket_.async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Fail(closed_ ? ErrClosedConnection : Error::FromCode(ec));
    co_return std::pair<size_t, SocketAddr>{n, SocketAddr::FromUDP(from)};
  }
  boost::asio::awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> bytes,
                                                 SocketAddr to) override {
    if (closed_) co_return Fail(ErrClosedConnection);
    const auto ep = ToUDP(to.udp);
    const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, ep.data(), ep.size());
    if (n < 0) co_return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
    co_return size_t(n);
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
};

}  // namespace

std::shared_ptr<PacketConn> NewUDPPacketConn(boost::asio::ip::udp::socket s) {
  return std::make_shared<udpPacketConn>(std::move(s));
}

}  // namespace velto::dnsrouter
