// The PAC HTTP service on Boost.Beast: one accept loop and one coroutine per connection on the
// given executor (the process's I/O pool), each request's handler run in its connection's
// coroutine: a handler only reads memory and small local files.
#include "pac/service.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <optional>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/io_pool.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "pac/serve_file.h"

namespace velto::pac {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Threads that run the sockets when no executor is given.
constexpr int kIOThreads = 2;

std::string EndpointText(const tcp::endpoint& ep) {
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The path of a request target: origin form up to the query, or the path of an absolute URL.
std::string_view TargetPath(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target[0] != '/') {
    std::string_view rest = target.substr(scheme + 3);
    size_t slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

}  // namespace

struct Runtime::Impl {
  Impl(Config c, LogFunc l, Clock& clk, const Context& parent)
      : cfg(std::move(c)), log(std::move(l)), clock(&clk), tasks(parent) {
    if (cfg.Executor) {
      ex = cfg.Executor;
    } else {
      own_pool.emplace(IoPool::Options{.threads = kIOThreads, .datagramThread = false});
      ex = own_pool->executor();
    }
  }

  void Log(std::string_view level, std::string_view msg) const {
    if (log) log(level, msg);
  }

  asio::awaitable<void> Serve();
  asio::awaitable<void> ServeConn(Context ctx, std::shared_ptr<tcp::socket> sock);
  Reply Handle(std::string_view method, std::string_view target, const RequestConditions& cond,
               const std::optional<std::string>& local) const;
  // Handle, with a builder's escaped exception answered as a failed build.
  Reply HandleGuarded(std::string_view method, std::string_view target,
                      const RequestConditions& cond, const std::optional<std::string>& local) const;

  Config cfg;
  LogFunc log;
  Clock* clock;
  std::optional<IoPool> own_pool;  // only when the config names no executor
  asio::any_io_executor ex;
  std::optional<tcp::acceptor> acceptor;
  tcp::endpoint bound;
  // The service's own context: the two tasks and every connection end with it.
  WorkerGroup tasks;
  std::once_flag closed;
};

Reply Runtime::Impl::Handle(std::string_view method, std::string_view target,
                            const RequestConditions& cond,
                            const std::optional<std::string>& local) const {
  if (TargetPath(target) != "/pac") return NotFoundReply();
  if (cfg.DynamicContent) {
    std::optional<std::string_view> addr;
    if (local) addr = *local;
    Result<std::string> script = cfg.DynamicContent(addr);
    if (!script) {
      Log("WARN", Sprintf("build pac response failed: %v", script.error()));
      return PlainErrorReply(500, "failed to build PAC");
    }
    Reply r{.status = 200, .body = std::move(*script)};
    r.headers.emplace_back("Content-Type", std::string(kPACContentType));
    return r;
  }
  std::string file = unicode::TrimSpace(cfg.PACFile);
  if (file.empty()) return NotFoundReply();
  return ServeFileReply(file, kPACContentType, method, cond);
}

Reply Runtime::Impl::HandleGuarded(std::string_view method, std::string_view target,
                                   const RequestConditions& cond,
                                   const std::optional<std::string>& local) const {
  try {
    return Handle(method, target, cond, local);
  } catch (const std::exception& e) {
    // A builder's escaped exception is a bug; the request still gets an answer.
    Log("WARN", Sprintf("build pac response failed: %s", e.what()));
    return PlainErrorReply(500, "failed to build PAC");
  }
}

asio::awaitable<void> Runtime::Impl::Serve() {
  const Context& ctx = tasks.context();
  for (;;) {
    auto op = acceptor->async_accept(asio::make_strand(ex), asio::deferred);
    Result<tcp::socket> sock = co_await Bind(ctx, std::move(op));
    if (!sock) {
      // The end of the context closes the server; any other failure ends serving.
      if (!ctx.Err()) Log("WARN", Sprintf("pac service stopped: %v", sock.error()));
      break;
    }
    // Accepted sockets too: a child started meanwhile must not hold a client's connection.
    ::fcntl(sock->native_handle(), F_SETFD, FD_CLOEXEC);
    auto conn = std::make_shared<tcp::socket>(std::move(*sock));
    auto ex = conn->get_executor();
    if (!tasks.Spawn(ex, [this, conn](const Context& c) { return ServeConn(c, conn); })) break;
  }
  // Out of the listening state at once: a close alone leaves the socket listening while the
  // reactor's non-blocking accept on another thread still holds the file, and a new start on the
  // same port would then fail.
  ::shutdown(acceptor->native_handle(), SHUT_RDWR);
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

namespace {

// Closes the socket, on its strand, when ctx ends. A limit or a stop ends a connection by closing
// its socket rather than by cancelling the operation in progress: a composed read between two of
// its reads has no operation to cancel, and the cancellation would be lost.
CancelRegistration CloseWhenDone(const Context& ctx, const std::shared_ptr<tcp::socket>& sock) {
  return ctx.OnCancel([sock] {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ignored;
      sock->shutdown(tcp::socket::shutdown_both, ignored);
      sock->close(ignored);
    });
  });
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> Runtime::Impl::ServeConn(Context ctx, std::shared_ptr<tcp::socket> sock) {
  std::optional<std::string> local;
  {
    boost::system::error_code ec;
    tcp::endpoint ep = sock->local_endpoint(ec);
    if (!ec) local = EndpointText(ep);
  }
  CancelRegistration on_stop = CloseWhenDone(ctx, sock);
  beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (!first && buf.size() == 0) {
      // Kept alive with nothing of a next request yet: idle until the idle limit.
      auto [idle_ctx, idle_cancel] = Context::WithTimeout(ctx, cfg.IdleTimeout, *clock);
      CancelRegistration on_idle = CloseWhenDone(idle_ctx, sock);
      auto [ec] = co_await sock->async_wait(tcp::socket::wait_read, kTuple);
      on_idle.Stop();
      idle_cancel();
      if (ec) break;
    }
    // From the first byte waited for (a new connection) or read (a kept-alive one), the whole
    // header must come within the limit.
    bhttp::request_parser<bhttp::empty_body> parser;
    auto [hctx, hcancel] = Context::WithTimeout(ctx, cfg.ReadHeaderTimeout, *clock);
    CancelRegistration on_header = CloseWhenDone(hctx, sock);
    auto [ec, n] = co_await bhttp::async_read_header(*sock, buf, parser, kTuple);
    on_header.Stop();
    hcancel();
    (void)n;
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        bad.set(bhttp::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        (void)co_await bhttp::async_write(*sock, bad, kTuple);
      }
      break;
    }
    const auto& req = parser.get();
    RequestConditions cond{
        .IfModifiedSince = std::string(req[bhttp::field::if_modified_since]),
        .IfUnmodifiedSince = std::string(req[bhttp::field::if_unmodified_since]),
        .IfRange = std::string(req[bhttp::field::if_range]),
        .Range = std::string(req[bhttp::field::range]),
    };
    const std::string method(req.method_string());
    const std::string target(req.target());
    // A body is never read: the connection it would arrive on is not used again.
    bool keep_alive = req.keep_alive() && parser.is_done();
    Reply reply = HandleGuarded(method, target, cond, local);

    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<unsigned>(reply.status));
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(keep_alive);
    if (method == "HEAD") {
      // The length of what a GET would give, without the body.
      if (reply.status != 304) res.content_length(reply.body.size());
    } else {
      res.body() = std::move(reply.body);
      if (reply.status != 304) res.prepare_payload();
    }
    auto [wec, wrote] = co_await bhttp::async_write(*sock, res, kTuple);
    (void)wrote;
    if (wec || !keep_alive || ctx.Err()) break;
  }
  boost::system::error_code ignored;
  sock->shutdown(tcp::socket::shutdown_both, ignored);
  sock->close(ignored);
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { Close(); }

void Runtime::Close() {
  std::call_once(impl_->closed, [this] {
    impl_->tasks.Cancel();
    impl_->tasks.Wait();
    if (impl_->own_pool) impl_->own_pool->Stop();
  });
}

asio::awaitable<void> Runtime::CloseAsync() {
  impl_->tasks.Cancel();
  co_await impl_->tasks.Join();
  // Every task has ended: Close no longer waits for any, it only marks the runtime closed (and
  // stops threads of its own).
  Close();
}

int Runtime::Port() const { return impl_->bound.port(); }

std::string Runtime::Address() const { return EndpointText(impl_->bound); }

Result<std::unique_ptr<Runtime>> Start(const Context& ctx, Config cfg, LogFunc log, Clock& clock) {
  std::string host = unicode::TrimSpace(cfg.ListenAddress);
  if (host.empty()) host = "127.0.0.1";
  const int port = cfg.ListenPort < 0 ? 0 : cfg.ListenPort;
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  // The task group's context is the service's own: Close cancels it, and it ends with ctx.
  auto impl = std::make_unique<Runtime::Impl>(std::move(cfg), std::move(log), clock, ctx);
  auto listen_error = [&](const boost::system::error_code& ec) {
    return Fail(
        errors::Errorf("listen pac service: %w", Error::FromCode(ec, "listen tcp " + address)));
  };
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (asio::ip::address ip = asio::ip::make_address(host, ec); !ec) {
    ep = tcp::endpoint(ip, static_cast<uint16_t>(port));
  } else {
    tcp::resolver resolver(impl->ex);
    auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return listen_error(ec);
    if (found.empty()) return listen_error(asio::error::host_not_found);
    ep = found.begin()->endpoint();
  }
  tcp::acceptor& acc = impl->acceptor.emplace(impl->ex);
  // Close-on-exec, so that a program the daemon starts does not keep the port open after Close.
  // As every listener of this system: a port left in TIME_WAIT by the last run can be bound again.
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return listen_error(boost::system::error_code(errno, boost::system::system_category()));
  acc.assign(ep.protocol(), fd, ec);
  if (ec) ::close(fd);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && impl->cfg.ListenControl) {
    const std::string network = ep.address().is_v6() ? "tcp6" : "tcp4";
    if (Status st = impl->cfg.ListenControl(network, address, fd); !st) {
      return Fail(errors::Errorf("listen pac service: %w", st.error()));
    }
  }
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listen_error(ec);
  impl->bound = acc.local_endpoint(ec);
  if (ec) return listen_error(ec);
  Runtime::Impl* raw = impl.get();
  raw->tasks.Spawn(asio::make_strand(raw->ex), [raw](const Context&) { return raw->Serve(); });
  raw->Log("INFO", Sprintf("pac service ready address=%s", EndpointText(raw->bound)));
  return std::make_unique<Runtime>(std::move(impl));
}

}  // namespace velto::pac
