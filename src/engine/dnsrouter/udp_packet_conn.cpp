#include "engine/dnsrouter/udp_packet_conn.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <memory>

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
  // any, a batch per system call (recvmmsg): a reply read that way goes to its query without a
  // round through the event loop, which would hand it to another thread. A batch that came back
  // short emptied the socket, so the read after it waits in the loop at once (whose read tries
  // the socket first) rather than asking the socket again. A run of such reads ends after
  // kReadRun datagrams with a round through the loop, so that a socket flooded with datagrams
  // does not keep the thread.
  boost::asio::awaitable<Result<std::pair<size_t, SocketAddr>>> ReadFrom(
      std::span<uint8_t> buf) override {
    if (closed_) {
      batch_.reset();
    } else if (batch_ && batch_->next < batch_->got) {
      co_return takeBatched(buf);
    } else if (tryBatch_ && run_ < kReadRun && fillBatch()) {
      co_return takeBatched(buf);
    }
    run_ = 0;
    tryBatch_ = false;
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await socket_.async_receive_from(boost::asio::buffer(buf.data(), buf.size()), from,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return Fail(closed_ ? ErrClosedConnection : Error::FromCode(ec));
    run_ = 1;
    tryBatch_ = true;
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
  // Datagrams taken by one recvmmsg, each into room for the largest a UDP socket can receive, so
  // that none is cut short. The room is allocated once, at the socket's first batch, and left
  // uninitialised: only the pages the datagrams fill are ever touched.
  static constexpr int kBatch = 8;
  static constexpr size_t kRoom = 65536;
  struct Batch {
    std::unique_ptr<uint8_t[]> room{new uint8_t[size_t(kBatch) * kRoom]};
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_storage, kBatch> from{};
    int got = 0;   // datagrams the last recvmmsg took
    int next = 0;  // the first of them not yet handed out
  };

  // Whether a recvmmsg that does not wait took any datagram; an empty socket or an error sends
  // the reader back to the loop, whose read reports what there is to report. Only a full batch
  // leaves more to try.
  bool fillBatch() {
    if (!batch_) batch_ = std::make_unique<Batch>();
    Batch& b = *batch_;
    for (int i = 0; i < kBatch; i++) {
      b.iov[i] = {b.room.get() + size_t(i) * kRoom, kRoom};
      b.msgs[i].msg_hdr = {};
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
      b.msgs[i].msg_hdr.msg_name = &b.from[i];
      b.msgs[i].msg_hdr.msg_namelen = sizeof b.from[i];
    }
    const int got = ::recvmmsg(fd_, b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    b.got = std::max(got, 0);
    b.next = 0;
    run_ += b.got;
    tryBatch_ = b.got == kBatch;
    return b.got > 0;
  }

  // The next datagram of the batch, copied into buf and cut to its size as a single read would
  // cut it.
  std::pair<size_t, SocketAddr> takeBatched(std::span<uint8_t> buf) {
    Batch& b = *batch_;
    const int i = b.next++;
    const size_t n = std::min<size_t>(b.msgs[i].msg_len, buf.size());
    std::memcpy(buf.data(), b.room.get() + size_t(i) * kRoom, n);
    boost::asio::ip::udp::endpoint ep;
    const size_t l = std::min<size_t>(b.msgs[i].msg_hdr.msg_namelen, ep.capacity());
    std::memcpy(ep.data(), &b.from[i], l);
    ep.resize(l);
    return {n, SocketAddr::FromUDP(ep)};
  }

  boost::asio::ip::udp::socket socket_;
  const boost::asio::any_io_executor ex_;
  const int fd_;
  boost::asio::ip::udp::endpoint local_;
  std::atomic<bool> closed_{false};
  static constexpr int kReadRun = 64;
  // Only the reading task uses these.
  int run_ = 0;            // datagrams read since the last wait in the loop
  bool tryBatch_ = false;  // whether the socket may have more queued
  std::unique_ptr<Batch> batch_;
};

}  // namespace

std::shared_ptr<PacketConn> NewUDPPacketConn(boost::asio::ip::udp::socket s) {
  return std::make_shared<udpPacketConn>(std::move(s));
}

}  // namespace velto::dnsrouter
