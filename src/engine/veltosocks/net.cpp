#include "engine/veltosocks/net.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/asio_context.h"
#include "base/format.h"
#include "sockets/socketerr/socketerr.h"

namespace velto::veltosocks {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string NetOpError::Error() const {
  // The cause's text is appended by MakeNetOpError's wrapper.
  return Op + " " + Net + " " + Addr;
}

velto::Error MakeNetOpError(std::string op, std::string net, std::string addr, velto::Error cause) {
  NetOpError e{std::move(op), std::move(net), std::move(addr)};
  std::string text = e.Error() + ": " + cause.Message();
  // The record rides on a cause of its own, so that the outer text carries the cause's text.
  velto::Error tag = velto::Error::Typed(std::move(e));
  return velto::Error::Wrap(text, {tag, cause});
}

velto::Error MakeDNSError(std::string name, std::string server, std::string message,
                          velto::Error cause) {
  return velto::Error::Typed(DNSError{std::move(name), std::move(server), std::move(message)},
                             {std::move(cause)});
}

asio::awaitable<Status> ReadFull(NetConn& conn, Context ctx, std::span<uint8_t> buf) {
  for (size_t got = 0; got < buf.size();) {
    Result<size_t> r = co_await conn.Read(ctx, buf.subspan(got));
    if (!r) co_return Fail(got > 0 && errors::Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error());
    got += *r;
  }
  co_return Status{};
}

namespace {

// A plain TCP connection. Reads use the socket object; writes use a second object on a duplicate
// of the descriptor, so that a writer on another strand never touches the object the reader uses
// (Asio does not promise that one socket object may be used from two threads at once; the kernel
// socket behind both may). Close shuts the socket down at once, ending pending operations on any
// thread; the read object is closed on its own executor, where those operations complete, and the
// write object by whoever uses it last.
class TCPConn final : public NetConn,
                      public stream::ReadinessConn,
                      public std::enable_shared_from_this<TCPConn> {
 public:
  TCPConn(tcp::socket sock, std::string remote)
      : sock_(std::move(sock)),
        fd_(sock_.native_handle()),
        remote_(std::move(remote)),
        wsock_(sock_.get_executor()) {
    boost::system::error_code ec;
    const tcp::endpoint local = sock_.local_endpoint(ec);
    const int dup = ec ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      wsock_.assign(local.protocol(), dup, ec);
      if (ec) ::close(dup);
    }
    // Without a second descriptor every write stays on the reader's strand.
    duplex_ = wsock_.is_open();
  }
  ~TCPConn() override = default;

  asio::awaitable<velto::Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Result<size_t> n =
        co_await reads_.Await(ctx, sock_.async_read_some(asio::buffer(buf), asio::deferred));
    if (!n) co_return Fail(MapError("read", n.error()));
    co_return n;
  }
  asio::awaitable<velto::Result<size_t>> Write(Context ctx,
                                               std::span<const uint8_t> data) override {
    if (!duplex_) {
      if (closed_.load()) co_return Fail(ErrClosedConnection);
      Result<size_t> n =
          co_await writes_.Await(ctx, asio::async_write(sock_, asio::buffer(data), asio::deferred));
      if (!n) co_return Fail(MapError("write", n.error()));
      co_return n;
    }
    {
      std::lock_guard l(wmu_);
      if (closed_.load()) co_return Fail(ErrClosedConnection);
      writing_ = true;
    }
    Result<size_t> n =
        co_await writes_.Await(ctx, asio::async_write(wsock_, asio::buffer(data), asio::deferred));
    {
      std::lock_guard l(wmu_);
      writing_ = false;
      if (closed_.load()) closeWriteObjectLocked();
    }
    if (!n) co_return Fail(MapError("write", n.error()));
    co_return n;
  }
  bool WritesFromAnyStrand() const override { return duplex_; }
  stream::ReadinessConn* Readiness() override { return this; }
  // One at a time with Read: both are the reader's.
  asio::awaitable<Status> WaitReadable(Context ctx) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Status st =
        co_await reads_.Await(ctx, sock_.async_wait(tcp::socket::wait_read, asio::deferred));
    if (!st) co_return Fail(MapError("read", st.error()));
    co_return Status{};
  }
  velto::Result<size_t> ReadNow(std::span<uint8_t> buf) override {
    if (closed_.load()) return Fail(ErrClosedConnection);
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t{0};
    return Fail(MapError("read", Error::FromCode(std::error_code(errno, std::generic_category()))));
  }
  velto::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    Result<size_t> n = ReadNow(buf);
    if (n && *n == 0) return Fail(socketerr::ErrIODeadline);
    return n;
  }
  Status CloseWrite() override {
    if (closed_.load()) return Fail(ErrClosedConnection);
    if (shutdown(fd_, SHUT_WR) != 0) {
      return Fail(Error::FromCode(std::error_code(errno, std::generic_category())));
    }
    return {};
  }
  Status Close() override {
    if (closed_.exchange(true)) return Fail(ErrClosedConnection);
    // shutdown wakes operations that are pending on other threads; the descriptor itself is
    // released on the socket's executor, where those operations complete.
    (void)shutdown(fd_, SHUT_RDWR);
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      boost::system::error_code ec;
      self->sock_.close(ec);
    });
    {
      std::lock_guard l(wmu_);
      if (!writing_) closeWriteObjectLocked();
    }
    return {};
  }
  int NativeHandle() const override { return closed_.load() ? -1 : fd_; }

 private:
  velto::Error MapError(const char* op, velto::Error err) {
    // After Close every failure is the closed-connection error, as callers test for it.
    if (closed_.load()) err = ErrClosedConnection;
    if (errors::Is(err, ErrEOF) || errors::Is(err, ErrCanceled) ||
        errors::Is(err, ErrDeadlineExceeded)) {
      return err;
    }
    return MakeNetOpError(op, "tcp", remote_, err);
  }
  // No write is in flight: nobody else uses the object now or later.
  void closeWriteObjectLocked() {
    boost::system::error_code ec;
    if (duplex_ && wsock_.is_open()) wsock_.close(ec);
  }

  tcp::socket sock_;
  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  OperationBinder reads_, writes_;
  // The write object; opened once, then used by one writer at a time and closed under wmu_.
  tcp::socket wsock_;
  bool duplex_ = false;
  std::mutex wmu_;
  bool writing_ = false;  // under wmu_
};

}  // namespace

velto::Result<std::pair<std::string, uint16_t>> SplitHostNumericPort(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = netaddr::SplitHostPort(address);
  if (!split) return Fail(split.error());
  const std::string& host = split->first;
  const std::string_view port = split->second;
  unsigned p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
    return Fail(Error::New("invalid port"));
  }
  return std::pair{host, static_cast<uint16_t>(p)};
}

asio::awaitable<velto::Result<std::shared_ptr<NetConn>>> DialTCP(
    Context ctx, asio::any_io_executor ex, std::string address,
    const socketopt::SocketControlFunc& control) {
  auto fail = [&](velto::Error e) { return Fail(MakeNetOpError("dial", "tcp", address, e)); };
  Result<std::pair<std::string, uint16_t>> hp = SplitHostNumericPort(address);
  if (!hp) co_return fail(hp.error());
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(hp->first, ec);
  if (!ec) {
    endpoints.emplace_back(ip, hp->second);
  } else {
    tcp::resolver resolver(ex);
    Result<tcp::resolver::results_type> r = co_await Bind(
        ctx, resolver.async_resolve(hp->first, std::to_string(hp->second), asio::deferred));
    if (!r) co_return fail(MakeDNSError(hp->first, "", r.error().Message(), r.error()));
    for (const auto& e : *r) endpoints.push_back(e.endpoint());
    if (endpoints.empty()) co_return fail(MakeDNSError(hp->first, "", "no such host"));
  }
  velto::Error last;
  for (const tcp::endpoint& ep : endpoints) {
    tcp::socket sock(ex);
    sock.open(ep.protocol(), ec);
    if (ec) {
      last = ErrorFromAsio(ec, ctx);
      continue;
    }
    if (control) {
      if (Status st = control("tcp", address, sock.native_handle()); !st)
        co_return fail(st.error());
    }
    Status st = co_await Bind(ctx, sock.async_connect(ep, asio::deferred));
    if (st) co_return std::make_shared<TCPConn>(std::move(sock), address);
    last = st.error();
    if (ctx.Err()) break;
  }
  co_return fail(last);
}

}  // namespace velto::veltosocks
