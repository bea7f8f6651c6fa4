#include "proxy/runtime.h"

#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "log/diaglog/diaglog.h"
#include "netaddr/netaddr.h"
#include "proxy/udp_relay.h"

namespace velto::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", std::string(host), port);
  return Sprintf("%s:%d", std::string(host), port);
}

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error CodeError(const boost::system::error_code& ec) {
  return Error::FromCode(std::error_code(ec.value(), std::generic_category()));
}

// Where a host listens: IPv4 (or IPv4-mapped) addresses on IPv4, other IPv6 addresses on IPv6,
// names on whatever the resolver gives first.
Result<asio::ip::address> ListenIP(asio::any_io_executor ex, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(unicode::TrimSpace(host), ec);
  if (!ec) {
    return netaddr::Unmap(ip);
  }
  tcp::resolver resolver(ex);
  auto rs = resolver.resolve(host, "", ec);
  if (ec || rs.empty()) {
    return Fail(
        errors::Errorf("lookup %s: %w", host, ec ? CodeError(ec) : Error::New("no such host")));
  }
  return rs.begin()->endpoint().address();
}

// TCP listeners, the preflight's probes among them, take SO_REUSEADDR: without it, connections
// the proxy served and closed keep the port in TIME_WAIT and a reconnect cannot bind it for about
// a minute. Linux still refuses the bind while another socket listens on the port. UDP sockets
// bind without it, since on UDP it would let a second socket share the port. Every socket is
// close-on-exec, so that no child of the daemon keeps the port bound past a restart.
template <typename Socket, typename Endpoint>
boost::system::error_code OpenBound(Socket& s, const Endpoint& ep, bool reuse,
                                    const socketopt::SocketControlFunc& control) {
  boost::system::error_code ec;
  const int fd = ::socket(ep.protocol().family(), ep.protocol().type() | SOCK_CLOEXEC,
                          ep.protocol().protocol());
  if (fd < 0) return boost::system::error_code(errno, boost::system::system_category());
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  if (ep.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (reuse) s.set_option(asio::socket_base::reuse_address(true), ec);
  if (control) {
    const std::string network =
        std::string(reuse ? "tcp" : "udp") + (ep.address().is_v6() ? "6" : "4");
    if (Status st = control(network, JoinHostPort(ep.address().to_string(), ep.port()), fd); !st) {
      boost::system::error_code ignored;
      s.close(ignored);
      const std::error_code* code = errors::As<std::error_code>(st.error());
      return boost::system::error_code(code ? code->value() : EPERM,
                                       boost::system::system_category());
    }
  }
  s.bind(ep, ec);
  if (ec) {
    boost::system::error_code ignored;
    s.close(ignored);
  }
  return ec;
}

boost::system::error_code OpenListener(tcp::acceptor& a, const tcp::endpoint& ep,
                                       const socketopt::SocketControlFunc& control) {
  boost::system::error_code ec = OpenBound(a, ep, true, control);
  if (ec) return ec;
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
  }
  return ec;
}

// Only address-in-use is worth waiting out: another socket may be releasing the port.
template <typename Open>
asio::awaitable<Status> ListenRetryLoop(Context ctx, Clock& clock, Open open) {
  MonoTime deadline = clock.Monotonic() + std::chrono::milliseconds(500);
  for (;;) {
    boost::system::error_code ec = open();
    if (!ec) co_return Status{};
    if (ec.value() != EADDRINUSE || clock.Monotonic() >= deadline) co_return Fail(CodeError(ec));
    Status slept = co_await SleepFor(ctx, clock, std::chrono::milliseconds(10));
    if (!slept) co_return slept;
  }
}

// The waits between attempts need a strand (see Bind), and the caller may await the start on a
// plain multi-threaded executor: the retry runs on the runtime's strand.
template <typename Open>
asio::awaitable<Status> WithListenRetry(asio::strand<asio::any_io_executor> strand, Context ctx,
                                        Clock& clock, Open open) {
  co_return co_await asio::co_spawn(strand, ListenRetryLoop(std::move(ctx), clock, std::move(open)),
                                    asio::use_awaitable);
}

Status WildcardPreflight(asio::any_io_executor ex, const std::string& address, int port,
                         bool udp_enabled, const socketopt::SocketControlFunc& control) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(unicode::TrimSpace(address), ec);
  if (ec || !ip.is_unspecified()) return {};
  bool v4 = ip.is_v4() || ip.to_v6().is_v4_mapped();
  std::vector<std::pair<std::string, asio::ip::address>> hosts{
      {unicode::TrimSpace(address), ip},
      {v4 ? "127.0.0.1" : "::1", v4 ? asio::ip::address(asio::ip::address_v4::loopback())
                                    : asio::ip::address(asio::ip::address_v6::loopback())}};
  for (auto& [text, a] : hosts) {
    if (v4 && a.is_v6()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    tcp::acceptor probe(ex);
    if (auto e = OpenListener(probe, tcp::endpoint(a, static_cast<uint16_t>(port)), control)) {
      return Fail(
          errors::Errorf("listen local proxy: %s:%d is unavailable: %w", text, port, CodeError(e)));
    }
    probe.close(ec);
    if (udp_enabled) {
      udp::socket u(ex);
      if (auto e = OpenBound(u, udp::endpoint(a, static_cast<uint16_t>(port)), false, control)) {
        return Fail(errors::Errorf("listen local udp proxy: %s:%d is unavailable: %w", text, port,
                                   CodeError(e)));
      }
    }
  }
  return {};
}

bool HasErrno(const Error& err, std::initializer_list<int> codes) {
  if (const std::error_code* c = errors::As<std::error_code>(err)) {
    for (int v : codes) {
      if (c->value() == v) return true;
    }
  }
  for (const Error& cause : err.Causes()) {
    if (HasErrno(cause, codes)) return true;
  }
  return false;
}

}  // namespace

bool isExpectedLocalProxySessionError(const Error& err) {
  if (!err) return true;
  if (errors::Is(err, ErrEOF) || errors::Is(err, ErrUnexpectedEOF) ||
      errors::Is(err, ErrClosedConnection) || errors::Is(err, ErrCanceled) ||
      errors::Is(err, ErrDeadlineExceeded)) {
    return true;
  }
  if (HasErrno(err, {ECONNRESET, ECONNABORTED, EPIPE, ETIMEDOUT, EADDRNOTAVAIL, ENETUNREACH,
                     EHOSTUNREACH, ECONNREFUSED})) {
    return true;
  }
  std::string text = Lower(err.Message());
  for (const char* s : {"network is unreachable", "no route to host", "host is down",
                        "can't assign requested address", "cannot assign requested address",
                        "connection refused", "operation timed out", "i/o timeout"}) {
    if (text.find(s) != std::string::npos) return true;
  }
  return false;
}

asio::awaitable<Result<std::shared_ptr<SOCKS5Runtime>>> StartSOCKS5(
    Context ctx, asio::any_io_executor ex, SOCKS5Config cfg, std::shared_ptr<stream::Dialer> dialer,
    LogFunc logf, Clock& clock, Options opts) {
  if (!dialer) co_return Fail(Error::New("stream dialer is required"));
  if (cfg.ListenPort < 1 || cfg.ListenPort > 65535) {
    co_return Fail(errors::Errorf("listen_port out of range: %d", cfg.ListenPort));
  }
  auto bypass = std::make_shared<loopbackBypassDialer>(ex, dialer, opts.SocketControl);
  auto udp_dialer = std::dynamic_pointer_cast<datagram::Dialer>(dialer);
  if (cfg.ListenAddress.empty()) cfg.ListenAddress = "127.0.0.1";
  Status pre = WildcardPreflight(ex, cfg.ListenAddress, cfg.ListenPort, udp_dialer != nullptr,
                                 opts.SocketControl);
  if (!pre) co_return Fail(pre.error());
  auto [rctx, cancel] = Context::WithCancel(ctx);

  std::string host = cfg.ListenAddress;
  Result<asio::ip::address> ip = ListenIP(ex, host);
  if (!ip) {
    cancel();
    co_return Fail(errors::Errorf("listen local proxy: %w", ip.error()));
  }
  auto strand = asio::make_strand(ex);
  tcp::acceptor listener(strand);
  tcp::endpoint tep(*ip, static_cast<uint16_t>(cfg.ListenPort));
  Status st = co_await WithListenRetry(
      strand, rctx, clock, [&] { return OpenListener(listener, tep, opts.SocketControl); });
  if (!st) {
    cancel();
    co_return Fail(errors::Errorf("listen local proxy: %w", st.error()));
  }
  std::optional<udp::socket> usock;
  if (udp_dialer) {
    // MakeStrand: the relay socket's operations copy its executor, which then allocates nothing.
    usock.emplace(MakeStrand(opts.DatagramExecutor.value_or(ex)));
    udp::endpoint uep(*ip, static_cast<uint16_t>(cfg.ListenPort));
    st = co_await WithListenRetry(
        strand, rctx, clock, [&] { return OpenBound(*usock, uep, false, opts.SocketControl); });
    if (!st) {
      boost::system::error_code ec;
      listener.close(ec);
      cancel();
      co_return Fail(errors::Errorf("listen local udp proxy: %w", st.error()));
    }
  }
  auto rt = std::make_shared<RuntimeImpl>(ex, cfg, logf, clock, opts, bypass, udp_dialer, rctx,
                                          cancel, std::move(listener), std::move(usock));
  rt->StartTasks();
  co_return rt;
}

RuntimeImpl::RuntimeImpl(asio::any_io_executor ex, SOCKS5Config cfg, LogFunc logf, Clock& clock,
                         Options opts, std::shared_ptr<loopbackBypassDialer> dialer,
                         std::shared_ptr<datagram::Dialer> udp_dialer, Context ctx,
                         CancelFunc cancel, tcp::acceptor listener, std::optional<udp::socket> udp)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      cfg_(std::move(cfg)),
      logf_(std::move(logf)),
      clock_(clock),
      opts_(opts),
      dialer_(std::move(dialer)),
      udp_dialer_(std::move(udp_dialer)),
      ctx_(ctx),
      cancel_(std::move(cancel)),
      listener_(std::move(listener)),
      udp_(std::move(udp)),
      wg_(ctx) {
  boost::system::error_code ec;
  auto l = listener_.local_endpoint(ec);
  if (!ec) listener_addr_ = l;
  if (udp_) {
    auto u = udp_->local_endpoint(ec);
    if (!ec) udp_bound_ = u;
  }
}

RuntimeImpl::~RuntimeImpl() = default;

void RuntimeImpl::log(std::string_view level, std::string_view message) const {
  if (logf_) logf_(level, message);
}

void RuntimeImpl::StartTasks() {
  std::string addr =
      listener_addr_ ? JoinHostPort(listener_addr_->address().to_string(), listener_addr_->port())
                     : "";
  log("INFO", Sprintf("local proxy listener ready address=%s", addr));
  auto self = shared_from_this();
  auto lex = listener_.get_executor();
  wg_.Spawn(lex, [self](const Context&) { return self->shutdownWatcher(); });
  wg_.Spawn(lex, [self](const Context&) { return self->acceptLoop(); });
  if (udp_) {
    log("INFO", Sprintf("local udp relay ready address=%s",
                        JoinHostPort(udp_bound_->address().to_string(), udp_bound_->port())));
    wg_.Spawn(udp_->get_executor(), [self](const Context&) { return self->serveUDP(); });
  }
}

asio::awaitable<void> RuntimeImpl::shutdownWatcher() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  (void)co_await Bind(ctx_, forever.async_wait(asio::deferred));
  // The accept loop and the relay loop end on the cancelled context; the listening sockets are
  // closed once no task can be using them (CloseSockets).
  {
    std::lock_guard l(mu_);
    for (const auto& c : conns_) (void)c->Close();
  }
  closeAssociations();
}

asio::awaitable<void> RuntimeImpl::acceptLoop() {
  for (;;) {
    // Each connection gets a strand of its own, which its handler and its reads run on.
    Result<tcp::socket> s =
        co_await Bind(ctx_, listener_.async_accept(asio::make_strand(ex_), asio::deferred));
    if (!s) {
      if (ctx_.Done()) co_return;
      log("WARN", Sprintf("accept local proxy failed: %v", s.error()));
      continue;
    }
    auto conn = std::make_shared<stream::TCPConn>(std::move(*s));
    track(conn);
    auto self = shared_from_this();
    wg_.Spawn(conn->executor(), [self, conn](const Context&) -> asio::awaitable<void> {
      Error err = co_await self->handleConn(conn);
      (void)conn->Close();
      if (err) self->logSessionEnded(err);
      self->untrack(conn);
    });
  }
}

bool RuntimeImpl::track(const std::shared_ptr<stream::TCPConn>& c) {
  std::lock_guard l(mu_);
  if (closed_ || ctx_.Done()) {
    (void)c->Close();
    return false;
  }
  conns_.insert(c);
  return true;
}

void RuntimeImpl::untrack(const std::shared_ptr<stream::TCPConn>& c) {
  std::lock_guard l(mu_);
  conns_.erase(c);
}

void RuntimeImpl::logSessionEnded(const Error& err) const {
  std::string msg = Sprintf("local proxy session ended: %v", err);
  if (isExpectedLocalProxySessionError(err)) {
    diaglog::Logf("debug", "tcp", "%s", msg);
  } else {
    log("WARN", msg);
  }
}

std::pair<Context, CancelFunc> RuntimeImpl::HandshakeContext() const {
  return Context::WithTimeout(ctx_, opts_.HandshakeTimeout, clock_);
}

asio::awaitable<Error> RuntimeImpl::handleConn(std::shared_ptr<stream::TCPConn> conn) {
  auto reader = std::make_shared<BufferedReader>(conn, 4096);
  // One deadline from the accept to the end of the handshake.
  auto [hctx, hcancel] = HandshakeContext();
  Result<uint8_t> first = co_await reader->Peek(hctx);
  Error err;
  if (!first) {
    err = first.error();
  } else if (*first == 0x05) {
    err = co_await handleSOCKS5Conn(ctx_, hctx, conn, reader);
  } else {
    err = co_await handleHTTPConn(ctx_, hctx, conn, reader);
  }
  hcancel();
  co_return err;
}

asio::awaitable<Status> RuntimeImpl::runStreamSession(Context ctx,
                                                      std::shared_ptr<stream::Session> session,
                                                      std::shared_ptr<stream::Conn> conn) {
  CancelRegistration reg = ctx_.OnCancel([session] { (void)session->Close(); });
  Status st = co_await session->Run(ctx, conn);
  reg.Stop();
  co_return st;
}

asio::awaitable<Result<std::shared_ptr<stream::Session>>> RuntimeImpl::openProxyStream(
    Context ctx, const stream::TCPConn& conn, protocol::TargetAddr target, std::string label) {
  if (localProxyTargetsSelf(target, listener_addr_, conn.LocalEndpoint(), interface_addrs)) {
    co_return Fail(errors::Errorf("%w protocol=%s", ErrSelfTarget, label));
  }
  if (shouldBypassLoopbackTarget(target)) {
    const auto& peer = conn.RemoteEndpoint();
    bool loopback_client = false;
    if (peer) {
      loopback_client = netaddr::Unmap(peer->address()).is_loopback();
    }
    if (!loopback_client)
      co_return Fail(errors::Errorf("%w protocol=%s", ErrLoopbackForbidden, label));
  }
  co_return co_await dialer_->OpenStream(ctx, target);
}

std::vector<engine::Listener> RuntimeImpl::Listeners() const {
  std::string addr =
      listener_addr_ ? JoinHostPort(listener_addr_->address().to_string(), listener_addr_->port())
                     : "";
  return {engine::Listener{"local-socks", "socks5", addr},
          engine::Listener{"local-http", "http", addr}};
}

Status RuntimeImpl::Close() {
  {
    std::unique_lock l(mu_);
    if (!closed_) {
      closed_ = true;
      l.unlock();
      cancel_();
    }
  }
  wg_.Wait();
  CloseSockets();
  return {};
}

void RuntimeImpl::CloseSockets() {
  std::lock_guard l(sockets_mu_);
  boost::system::error_code ec;
  listener_.close(ec);
  if (udp_) udp_->close(ec);
}

asio::awaitable<Status> RuntimeImpl::CloseAsync() {
  {
    std::unique_lock l(mu_);
    if (!closed_) {
      closed_ = true;
      l.unlock();
      cancel_();
    }
  }
  co_await wg_.Join();
  CloseSockets();
  co_return Status{};
}

engine::ProxyRuntimeDiagnostics RuntimeImpl::RuntimeDiagnostics() {
  engine::ProxyRuntimeDiagnostics d;
  {
    std::lock_guard l(mu_);
    d.ActiveTCP = static_cast<int64_t>(conns_.size());
  }
  {
    std::lock_guard l(assoc_mu_);
    d.ActiveUDPAssociations = static_cast<int64_t>(associations_.size());
  }
  auto t = dialer_->TCPFailoverStats();
  d.TCPCandidates = t.candidates;
  d.TCPPreferredCandidate = t.preferred;
  d.TCPFailoverTotal = t.failover_total;
  if (udp_dialer_) {
    auto u = dialer_->UDPFailoverStats();
    d.UDPCandidates = u.candidates;
    d.UDPPreferredCandidate = u.preferred;
    d.UDPFailoverTotal = u.failover_total;
  }
  return d;
}

}  // namespace velto::proxy
