#include "engine/veltosocks/net.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>

#include "base/asio_context.h"
#include "base/format.h"
#include "engine/socketerr/socketerr.h"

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

asio::awaitable<Status> ReadFull(NetConn& conn, Context ctx, std::span<uint8_t> buf) {
  for (size_t got = 0; got < buf.size();) {
    Result<size_t> r = co_await conn.Read(ctx, buf.subspan(got));
    if (!r) co_return Fail(got > 0 && errors::Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error());
    got += *r;
  }
  co_return Status{};
}

namespace {

// A plain TCP connection. Close shuts the socket down at once (ending pending operations on any
// thread) and releases the descriptor on the socket's own executor.
class TCPConn final : public NetConn, public std::enable_shared_from_this<TCPConn> {
 public:
  TCPConn(tcp::socket sock, std::string remote)
      : sock_(std::move(sock)), fd_(sock_.native_handle()), remote_(std::move(remote)) {}
  ~TCPConn() override = default;

  asio::awaitable<velto::Result<size_t>> Read(Context ctx, std::span<uint8_t> buf) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Result<size_t> n = co_await Bind(ctx, sock_.async_read_some(asio::buffer(buf), asio::deferred));
    if (!n) co_return Fail(MapError("read", n.error()));
    co_return n;
  }
  asio::awaitable<velto::Result<size_t>> Write(Context ctx,
                                               std::span<const uint8_t> data) override {
    if (closed_.load()) co_return Fail(ErrClosedConnection);
    Result<size_t> n =
        co_await Bind(ctx, asio::async_write(sock_, asio::buffer(data), asio::deferred));
    if (!n) co_return Fail(MapError("write", n.error()));
    co_return n;
  }
  velto::Result<size_t> TryRead(std::span<uint8_t> buf) override {
    if (closed_.load()) return Fail(ErrClosedConnection);
    ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(socketerr::ErrIODeadline);
    return Fail(MapError("read", Error::FromCode(std::error_code(errno, std::generic_category()))));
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

  tcp::socket sock_;
  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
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
    if (!r) co_return fail(r.error());
    for (const auto& e : *r) endpoints.push_back(e.endpoint());
    if (endpoints.empty()) co_return fail(Error::New("no such host"));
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
