#include "control/client/client.h"

#include <fstream>

#include <unistd.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/asio_context.h"
#include "base/format.h"
#include "control/client/route_call.h"
#include "platform/pipe/pipe.h"

namespace velto::control::client {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Larger replies than any route's are refused rather than held in memory.
constexpr size_t kReplyBodyLimit = size_t{64} << 20;
// What one receive call may take of a reply (the most Beast's reader asks for at once).
constexpr size_t kReplyReadSize = size_t{64} << 10;

std::string ServiceControlAddr() {
  Result<config::Paths> service = config::resolveServicePathsFunc();
  return service ? service->ControlAddr : std::string();
}

Status DefaultCheckSocketOwner(std::string_view address, uid_t peer_uid) {
  std::string service = ServiceControlAddr();
  if (!service.empty() && address == service) {
    if (peer_uid == 0) return {};
    return Fail(errors::Errorf("%w: %s is served by uid %d, not by root", ErrDaemonUnavailable,
                               address, peer_uid));
  }
  uid_t self = ::geteuid();
  if (peer_uid == self || peer_uid == 0) return {};
  return Fail(errors::Errorf("%w: %s is served by uid %d, not by uid %d or root",
                             ErrDaemonUnavailable, address, peer_uid, self));
}

// A connection and the pid of the process that holds its socket.
struct Dialled {
  Socket sock;
  pid_t peer_pid = 0;
};

// Dials the addresses in order; the first that answers with the right owner is the connection.
asio::awaitable<Result<Dialled>> DialAddresses(Context ctx, Clock& clock,
                                               std::vector<std::string> addresses) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<Error> failures;
  for (const std::string& addr : addresses) {
    Result<Socket> sock = co_await pipe::Dial(ctx, ex, clock, addr);
    if (!sock) {
      failures.push_back(sock.error());
      if (ctx.Err()) break;
      continue;
    }
    // Before the first byte: who holds this socket?
    Result<pipe::PeerCredentials> peer = pipe::PeerCredentialsOf(sock->native_handle());
    if (!peer) {
      failures.push_back(peer.error());
      continue;
    }
    if (Status owner = checkSocketOwnerFunc(addr, peer->uid); !owner) {
      failures.push_back(owner.error());
      continue;
    }
    co_return Dialled{std::move(*sock), peer->pid};
  }
  co_return Fail(errors::Errorf("dial control socket: %w", errors::Join(std::move(failures))));
}

// Whether the process is stopped by a signal (SIGSTOP, a tracer): its state letter in
// /proc/<pid>/stat is "T" or "t". Such a daemon cannot answer until it is continued.
bool processStopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state == 'T' || state == 't';
}

const Error errPeerStopped = Error::Sentinel("the daemon's process is stopped");

}  // namespace

std::function<Status(std::string_view, uid_t)> checkSocketOwnerFunc = DefaultCheckSocketOwner;

bool IsLongRoute(std::string_view path) { return path == "/v1/connect" || path == "/v1/mode"; }

std::optional<std::string> serviceFallbackControlAddr(bool fallback, const config::Paths& paths) {
  if (!fallback) return std::nullopt;
  Result<config::Paths> user = config::resolvePathsFunc();
  if (!user || user->ControlAddr != paths.ControlAddr) return std::nullopt;
  Result<config::Paths> service = config::resolveServicePathsFunc();
  if (!service || service->ControlAddr.empty() || service->ControlAddr == paths.ControlAddr) {
    return std::nullopt;
  }
  return service->ControlAddr;
}

Client::Client(config::Paths paths, bool fallback, Clock& clock)
    : paths_(std::move(paths)), fallback_(fallback), clock_(&clock) {}

Client NewClient(config::Paths paths, Clock& clock) {
  return Client(std::move(paths), true, clock);
}
Client NewDirectClient(config::Paths paths, Clock& clock) {
  return Client(std::move(paths), false, clock);
}

std::vector<std::string> Client::Addresses() const {
  std::vector<std::string> out;
  if (std::optional<std::string> service = serviceFallbackControlAddr(fallback_, paths_)) {
    out.push_back(*service);
  }
  out.push_back(paths_.ControlAddr);
  return out;
}

asio::awaitable<Result<Reply>> Client::Exchange(Context ctx, std::string method, std::string path,
                                                std::optional<std::string> body,
                                                bool control_header) {
  // The request as the user can read it: the route, not the placeholder URL of the socket.
  const std::string request = (method.empty() ? std::string("GET") : method) + " " + path;
  auto unavailable = [&](const Error& cause) {
    Error transport = errors::Errorf("%s: %w", request, cause);
    return errors::Errorf("%w: %v", ErrDaemonUnavailable, transport);
  };
  Context call = ctx;
  CancelFunc cancel;
  if (!IsLongRoute(path.substr(0, path.find('?')))) {
    std::tie(call, cancel) = Context::WithTimeout(ctx, kRequestTimeout, *clock_);
  }
  CancelOnExit cancel_on_exit{cancel};

  Result<Dialled> dialled = co_await DialAddresses(call, *clock_, Addresses());
  if (!dialled) co_return Fail(unavailable(dialled.error()));
  Socket* sock = &dialled->sock;
  // Past the dial a deadline means a daemon that holds the socket but does not answer.
  auto exchange_failed = [&](const Error& cause) {
    if (!errors::Is(cause, ErrDeadlineExceeded) && !errors::Is(cause, errPeerStopped)) {
      return unavailable(cause);
    }
    Error transport = errors::Errorf("%s: %w", request, cause);
    Error silent = dialled->peer_pid > 0
                       ? errors::Errorf("%w (pid %d)", ErrDaemonNotResponding, dialled->peer_pid)
                       : ErrDaemonNotResponding;
    return errors::Errorf("%w: %w: %v", ErrDaemonUnavailable, silent, transport);
  };
  // A stopped daemon would hold the call to its limit: it is reported at once.
  if (dialled->peer_pid > 0 && processStopped(dialled->peer_pid)) {
    co_return Fail(exchange_failed(errPeerStopped));
  }

  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(path);
  req.version(11);
  req.set(bhttp::field::host, std::string(api::kBaseURL.substr(api::kBaseURL.find("//") + 2)));
  if (control_header) {
    req.set(std::string(api::kControlVersionHeader), std::string(api::kControlVersion));
  }
  if (body) {
    req.set(bhttp::field::content_type, std::string(api::kContentTypeJSON));
    req.body() = std::move(*body);
  }
  req.prepare_payload();

  auto write_op = bhttp::async_write(*sock, req, asio::deferred);
  Result<size_t> wrote = co_await Bind(call, std::move(write_op));
  if (!wrote) co_return Fail(exchange_failed(wrote.error()));

  // Room for a whole ordinary reply: the parser reads as much as the buffer has free, 512 bytes
  // at first, which took a status reply in three receive calls and as many reactor turns.
  beast::flat_buffer buf;
  buf.reserve(kReplyReadSize);
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kReplyBodyLimit);
  parser.header_limit(1 << 16);
  auto read_op = bhttp::async_read(*sock, buf, parser, asio::deferred);
  Result<size_t> read = co_await Bind(call, std::move(read_op));
  if (!read) co_return Fail(exchange_failed(read.error()));

  bhttp::response<bhttp::string_body>& res = parser.get();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  out.status_text = std::to_string(out.status);
  if (!res.reason().empty()) {
    out.status_text.push_back(' ');
    out.status_text.append(res.reason());
  }
  out.body = std::move(res.body());
  boost::system::error_code ignored;
  sock->shutdown(Socket::shutdown_both, ignored);
  co_return out;
}

asio::awaitable<Result<state::DaemonStatus>> Client::Status(Context ctx) {
  return detail::Without<state::DaemonStatus>(*this, std::move(ctx), "GET", "/v1/status");
}

}  // namespace velto::control::client
