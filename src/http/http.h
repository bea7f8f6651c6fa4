// The HTTP/1.1 client every backend request, DNS-over-HTTPS query and download goes through.
//
//   http::Client client(
//       {.timeout = std::chrono::seconds(10), .resolver = r, .dialer = d, .clock = &clock});
//   http::Request req{.method = "POST", .url = url, .body = body};
//   req.header.Set("Content-Type", "application/json");
//   Result<http::Response> resp = co_await client.Do(ctx, std::move(req));
//
// The client never uses a proxy: environment and system proxy settings play no part. It looks
// host names up through the resolver it was given (else the system's, both families), connects
// through the dialer it was given (else a plain TCP connect, one address at a time), verifies
// every TLS peer's certificate and host name, reads the whole reply into memory up to a limit
// (or hands it on piece by piece, for a download), keeps idle connections for reuse and follows
// redirects as Go's http.Client does.
//
// Every failure of Do is a URLError (Go's url.Error): "Post \"https://host/path\": <cause>",
// wrapping the cause, so errors::Is still finds ErrCanceled, ErrDeadlineExceeded or
// ErrBodyTooLarge through it, and callers that must not show the URL can rebuild the text from
// the payload's fields.
//
// Threads: a Client is a cheap handle; copies share one connection pool. Do may run from many
// coroutines at once; each must run on a strand (or a single-threaded executor), as every
// Context-bound Asio operation must. Idle connections hold sockets of the io_context that made
// them: end the last copy of the client (or call CloseIdleConnections) before that io_context
// is destroyed.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/trust_anchors.h"

namespace velto::http {

namespace asio = boost::asio;

// The reply's body was longer than the request's body limit.
inline const Error ErrBodyTooLarge = Error::Sentinel("http: response body too large");
// The eleventh redirect of one request (Go's default policy stops there).
inline const Error ErrTooManyRedirects = Error::Sentinel("stopped after 10 redirects");
// A redirect from https to plain http: the request's headers and body would go out unprotected.
inline const Error ErrInsecureRedirect = Error::Sentinel("redirect from https to http refused");
// A plain http request of a client that keeps plain http on the machine, to a peer that is not
// the loopback (see ClientOptions::plain_http_loopback_only).
inline const Error ErrPlainHTTPNotLoopback =
    Error::Sentinel("plain http refused: the peer is not a loopback address");

// A failed request: the operation ("Get", "Post", ... as Go prints methods; "parse" for a URL
// that does not parse), the URL (its password, if any, replaced by "***") and the cause, which
// the error built by MakeURLError also wraps.
struct URLError {
  std::string Op;
  std::string URL;
  velto::Error Err;
  std::string Error() const;  // Op, " ", the quoted URL, ": ", the cause's text
};
Error MakeURLError(std::string op, std::string url, Error cause);

// Go's name of a method in errors: "Get" for GET (and for an empty method), "Post", "Delete".
std::string MethodOp(std::string_view method);

// A header name in canonical form, as Go writes it: the first letter and each letter after a
// hyphen upper-case, the rest lower-case ("content-type" -> "Content-Type"). A name holding a
// character that no header name may hold is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in the order they were added; names are kept in canonical form and looked up
// without regard to letter case.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of name with this one (in the place of the first, else at the end).
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // The first value of name, or "" when it is absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Header header;
  std::string body;
  // Largest reply body this request accepts; 0 takes the client's.
  size_t body_limit = 0;

  // A streamed reply: with body_sink set, the reply's head goes to on_head (when set) as soon as
  // it is read, and each piece of its body to body_sink as it arrives; nothing of the body is
  // kept (Response::body stays empty) and no body limit applies. The body of a redirect that is
  // followed goes to neither. An error of either callback ends the request with it (as the
  // cause of the URLError) and closes the connection. Both run on the requesting coroutine's
  // thread; they must not block for long.
  std::function<Status(const Response& head)> on_head;
  std::function<Status(std::string_view piece)> body_sink;
  // Asked before each redirect is followed, with the next URL and the number of requests made
  // so far (1 at the first redirect); its error stops the request with it. None: at most 10
  // redirects. A redirect from https to plain http is refused either way.
  std::function<Status(std::string_view next_url, int requests)> check_redirect;
  // Longest wait for the reply's head once the request is written (each request of a redirect
  // chain has its own); zero: none but the client's time-out. Runs on the client's clock.
  Duration response_header_timeout{};
};

// What a request whose reply's head did not come within its response_header_timeout fails
// with (as the cause of the URLError). Not a deadline of the caller's context.
inline const Error ErrResponseHeaderTimeout =
    Error::Sentinel("net/http: timeout awaiting response headers");

// Go's http.NewRequest: a request whose method is a valid token and whose URL parses (a
// URLError with Op "parse" when it does not). Do checks the same, so this only moves the check
// to where the request is built.
Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

struct Response {
  int status_code = 0;
  std::string reason;  // the reason phrase as the server sent it
  Header header;
  std::string body;
  std::string url;  // the URL that gave this reply: the last one after redirects
  // The length the head declares (Content-Length); -1 when it declares none (chunked, or a body
  // that ends with the connection).
  int64_t content_length = -1;

  // The status line's text after the version, as Go's Response.Status: "502 Bad Gateway".
  std::string Status() const;
};

// Looks a host name up: the addresses to try, in order.
using Resolver = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(
    Context ctx, std::string host)>;
// The system's lookup (the hosts file, then DNS as the system is set up), both families, in the
// system's order. What the client uses when it has neither a resolver nor a dialer.
asio::awaitable<Result<std::vector<asio::ip::address>>> SystemResolve(Context ctx,
                                                                      std::string host);
// Connects to address ("ip:port" once a resolver has answered, else "host:port"; IPv6 hosts in
// brackets) over network ("tcp"). The socket must belong to ex's execution context; it belongs to
// the client from then on. The dial must end when ctx ends.
using Dialer = std::function<asio::awaitable<Result<asio::ip::tcp::socket>>(
    Context ctx, asio::any_io_executor ex, std::string network, std::string address)>;
// Any stream socket a connection may run over: TCP, a Unix socket, one end of a socketpair.
using StreamSocket = asio::generic::stream_protocol::socket;
// Connects to the URL's "host:port" (IPv6 hosts in brackets; the name is not looked up) over
// network ("tcp") by whatever means the caller has, and yields the connected stream socket, under
// the same rules as Dialer.
using StreamDialer = std::function<asio::awaitable<Result<StreamSocket>>(
    Context ctx, asio::any_io_executor ex, std::string network, std::string address)>;

// What happened while a connection was made, for callers that write diagnostics. Called on the
// requesting coroutine's thread; it must not block.
struct TraceEvent {
  enum class Kind {
    kResolve,   // host, network, addrs or err
    kDial,      // host, address (the target), network, local and remote or err
    kTLSStart,  // host, network, address
    kTLS,       // host, network, address, negotiated, resumed or err
  };
  Kind kind;
  std::string host;  // the URL's host, without brackets
  std::string network;
  std::string address;
  std::vector<asio::ip::address> addrs;
  std::string local, remote;
  std::string negotiated;  // the application protocol agreed in the handshake; empty for none
  bool resumed = false;
  Duration elapsed{};
  velto::Error err;
};
using TraceFunc = std::function<void(const TraceEvent&)>;

struct ClientOptions {
  // Limit of one Do, redirects and body included; zero means none. Runs on clock.
  Duration timeout{};
  Resolver resolver;  // absent: the system resolver, unless a dialer is given (it resolves)
  Dialer dialer;      // absent: a plain TCP connect
  // When set, every connection comes from it; resolver and dialer play no part. Plain http
  // under plain_http_loopback_only is then refused, since no peer address can be checked.
  StreamDialer stream_dialer;
  TrustAnchors trust;
  bool follow_redirects = true;  // false: a 3xx reply is returned as it is
  // Plain http goes only to the loopback: an address literal must be one, a "localhost" or
  // "*.localhost" name is resolved here to 127.0.0.1 and ::1 (never by the resolver, whose answer
  // could be forged), any other name is refused, and a connection whose peer turns out not to be
  // the loopback is closed. https is not affected.
  bool plain_http_loopback_only = false;
  size_t body_limit = size_t{16} << 20;
  size_t max_idle_per_host = 2;
  size_t max_idle = 100;
  Duration idle_timeout = std::chrono::seconds(90);
  Duration dial_timeout = std::chrono::seconds(30);  // of the plain TCP connect
  // Run on the plain TCP connect's socket before it connects ("tcp4" or "tcp6", "ip:port", the
  // descriptor); its error fails the dial. The daemon marks its sockets with it.
  std::function<Status(std::string_view network, std::string_view address, int fd)> socket_control;
  Duration tls_handshake_timeout = std::chrono::seconds(10);
  Clock* clock = nullptr;  // required: the time-outs and the idle connections' ages
  TraceFunc trace;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&);
  Client& operator=(const Client&);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  // Sends req and reads the whole reply. Any status is a reply, not an error.
  asio::awaitable<Result<Response>> Do(Context ctx, Request req);

  void CloseIdleConnections();
  // Idle connections kept right now (for tests and diagnostics).
  size_t IdleConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velto::http
