// The client's insides, shared by its source files: URL targets, connections, the idle pool and
// the client state behind the public handle.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace velto::http {
namespace detail {

// Where a URL's request goes and how it names itself there.
struct Target {
  bool tls = false;
  std::string host;            // without brackets, percent escapes decoded
  bool host_is_ip = false;     // an address literal: no server name, verified as an address
  uint16_t port = 0;           // the URL's, else 80 or 443
  std::string host_header;     // the authority as written, without user information
  std::string request_target;  // "/path?query"
  std::string key;             // "scheme://host:port" in lower case: the idle pool's key
};

// The cause (not yet a URLError) when url is no http or https URL with a host.
Result<Target> ParseTarget(std::string_view url);
// A URL with its password, if any, replaced by "***"; text that does not parse stays as it is.
std::string StripPassword(std::string_view url);
bool ValidMethod(std::string_view method);
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// One error for several, their texts on separate lines (Go's errors.Join).

// One connection to a server, plain or TLS, with the bytes read past the last reply. Any stream
// socket carries it: TCP, or what a stream dialer made (a Unix socket, one end of a socketpair).
struct Conn {
  std::optional<StreamSocket> plain;
  std::optional<asio::ssl::stream<StreamSocket>> tls;
  boost::beast::flat_buffer buffer;
  std::string key;
  MonoTime idle_since{};

  StreamSocket& socket() { return tls ? tls->next_layer() : *plain; }
  // Whether an idle connection can still carry a request: the server has neither closed it
  // nor sent anything unasked (a TLS close alert, a stray reply).
  bool LooksAlive();
};

// Idle connections by key, newest last. Safe from any thread; never held across a suspension.
class Pool {
 public:
  std::unique_ptr<Conn> Take(const std::string& key, const asio::execution_context* owner,
                             MonoTime now, Duration idle_timeout);
  void Put(std::unique_ptr<Conn> conn, MonoTime now, size_t max_per_host, size_t max_total);
  void CloseAll();
  size_t Size();

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
  size_t total_ = 0;
};

}  // namespace detail

struct Client::Impl {
  explicit Impl(ClientOptions o);

  ClientOptions opts;
  Clock& clock;
  asio::ssl::context tls_ctx{asio::ssl::context::tls_client};
  Error tls_err;  // trust anchors that did not load: every request fails with it
  detail::Pool pool;

  static asio::awaitable<Result<Response>> Run(std::shared_ptr<Impl> self, Context ctx,
                                               Request req);
  // One request and its reply, on an idle connection or a new one.
  asio::awaitable<Result<Response>> RoundTrip(const Context& ctx, const detail::Target& t,
                                              const Request& req, bool& got_header);
  // A new connection: resolve, dial (or the stream dialer), and for https the verified TLS
  // handshake.
  asio::awaitable<Result<std::unique_ptr<detail::Conn>>> Connect(const Context& ctx,
                                                                 const detail::Target& t);
  // The connected socket: the stream dialer's, else Dial's.
  asio::awaitable<Result<StreamSocket>> DialStream(const Context& ctx,
                                                   const asio::any_io_executor& ex,
                                                   const detail::Target& t);
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(const Context& ctx,
                                                      const asio::any_io_executor& ex,
                                                      const detail::Target& t);
  // Dial for plain http under plain_http_loopback_only.
  asio::awaitable<Result<asio::ip::tcp::socket>> DialLoopback(const Context& ctx,
                                                              const asio::any_io_executor& ex,
                                                              const detail::Target& t);
  asio::awaitable<Result<asio::ip::tcp::socket>> DialOne(const Context& ctx,
                                                         const asio::any_io_executor& ex,
                                                         const std::string& address,
                                                         const asio::ip::tcp::endpoint* ep);
  asio::awaitable<Result<asio::ip::tcp::socket>> ConnectTCP(const Context& ctx,
                                                            const asio::any_io_executor& ex,
                                                            const asio::ip::tcp::endpoint& ep);
  asio::awaitable<Status> Handshake(const Context& ctx, detail::Conn& conn, const detail::Target& t,
                                    const std::string& address);
  void Emit(TraceEvent ev) const {
    if (opts.trace) opts.trace(ev);
  }
};

}  // namespace velto::http
