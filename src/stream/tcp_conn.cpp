#include "stream/tcp_conn.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/deferred.hpp>

#include "base/asio_context.h"

namespace velto::stream {

namespace asio = boost::asio;

TCPConn::TCPConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)), fd_(sock_.native_handle()) {
  boost::system::error_code ec;
  auto l = sock_.local_endpoint(ec);
  if (!ec) local_ = l;
  auto r = sock_.remote_endpoint(ec);
  if (!ec) remote_ = r;
}

TCPConn::~TCPConn() = default;

Error TCPConn::MapError(Error err) const {
  // After Close every failure is the closed-connection error, as callers test for it.
  if (closed_.load()) return ErrClosedConnection;
  return err;
}

asio::awaitable<Result<size_t>> TCPConn::Read(Context ctx, std::span<uint8_t> buf) {
  if (closed_.load()) co_return Fail(ErrClosedConnection);
  Result<size_t> n = co_await Bind(ctx, sock_.async_read_some(asio::buffer(buf), asio::deferred));
  if (!n) co_return Fail(MapError(n.error()));
  co_return n;
}

asio::awaitable<Status> TCPConn::waitReady(Context ctx, asio::socket_base::wait_type what) {
  if (closed_.load()) co_return Fail(ErrClosedConnection);
  Status st = co_await Bind(ctx, sock_.async_wait(what, asio::deferred));
  if (!st) co_return Fail(MapError(st.error()));
  co_return Status{};
}

asio::awaitable<Status> TCPConn::WaitReadable(Context ctx) {
  co_return co_await waitReady(std::move(ctx), asio::socket_base::wait_read);
}

asio::awaitable<Status> TCPConn::WaitWritable(Context ctx) {
  co_return co_await waitReady(std::move(ctx), asio::socket_base::wait_write);
}

Result<size_t> TCPConn::ReadNow(std::span<uint8_t> buf) {
  if (closed_.load()) return Fail(ErrClosedConnection);
  ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return Fail(ErrEOF);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
  return Fail(MapError(Error::FromCode(std::error_code(errno, std::generic_category()))));
}

asio::awaitable<Result<size_t>> TCPConn::Write(Context ctx, std::span<const uint8_t> data) {
  const std::span<const uint8_t> parts[] = {data};
  co_return co_await WriteGathered(std::move(ctx), parts);
}

asio::awaitable<Result<size_t>> TCPConn::WriteGathered(
    Context ctx, std::span<const std::span<const uint8_t>> parts) {
  // Straight to the socket while it takes the bytes, waiting through Asio only for room. An Asio
  // write that completes at once still passes its completion through the scheduler, which wakes
  // another I/O thread to resume the writer: a hand-off between cores for every write.
  constexpr size_t kBatch = 16;
  size_t total = 0, part = 0, off = 0;  // the next byte to send is parts[part][off]
  if (closed_.load()) co_return Fail(ErrClosedConnection);
  if (Error e = ctx.Err()) co_return Fail(e);
  for (;;) {
    while (part < parts.size() && off == parts[part].size()) {
      ++part;
      off = 0;
    }
    if (part == parts.size()) co_return total;
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    std::array<iovec, kBatch> iov;
    size_t k = 0;
    for (size_t i = part; i < parts.size() && k < kBatch; ++i) {
      const size_t from = i == part ? off : 0;
      if (parts[i].size() > from) {
        iov[k++] = {const_cast<uint8_t*>(parts[i].data() + from), parts[i].size() - from};
      }
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = k;
    const ssize_t n = sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      total += static_cast<size_t>(n);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        const size_t step = std::min(left, parts[part].size() - off);
        left -= step;
        off += step;
        if (off == parts[part].size()) {
          ++part;
          off = 0;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      co_return Fail(MapError(Error::FromCode(std::error_code(errno, std::generic_category()))));
    }
    Status room =
        co_await Bind(ctx, sock_.async_wait(asio::ip::tcp::socket::wait_write, asio::deferred));
    if (!room) co_return Fail(MapError(room.error()));
  }
}

Status TCPConn::SetCongestionControl(std::string_view name) {
  if (closed_.load()) return Fail(ErrClosedConnection);
  if (setsockopt(fd_, IPPROTO_TCP, TCP_CONGESTION, name.data(),
                 static_cast<socklen_t>(name.size())) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  }
  return {};
}

Status TCPConn::CloseWrite() {
  if (closed_.load()) return Fail(ErrClosedConnection);
  if (shutdown(fd_, SHUT_WR) != 0) {
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
  }
  return {};
}

Status TCPConn::Close() {
  if (closed_.exchange(true)) return Fail(ErrClosedConnection);
  // shutdown wakes the operations pending on other threads; the descriptor itself is released
  // with the object, once nothing can still be waiting on it (a close racing with a
  // cancellation of a pending operation would leave Asio cancelling on a closed socket).
  (void)shutdown(fd_, SHUT_RDWR);
  return {};
}

Status TCPConn::Abort() {
  if (closed_.exchange(true)) return Fail(ErrClosedConnection);
  linger l{1, 0};
  (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // SHUT_RD wakes pending reads without sending a FIN; the close of the descriptor resets.
  (void)shutdown(fd_, SHUT_RD);
  return {};
}

}  // namespace velto::stream
