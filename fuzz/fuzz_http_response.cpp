// HTTP replies as the client reads them off a connection: the status line and header fields,
// interim replies before the real one, bodies by length, chunked or to the end, and redirects
// whose Location is resolved against the request URL and followed (each new connection answers
// with the same bytes, so a redirect loop runs into the client's limit). The input is the
// server's side of every connection.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/http.h"

using namespace velto;
namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // what one socket buffer holds without a reader
  const std::string reply(reinterpret_cast<const char*>(data), size);
  std::vector<int> peers;
  asio::io_context io;
  http::ClientOptions o;
  o.body_limit = 1 << 16;
  o.clock = &SystemClock::Default();
  o.trust.system_roots = false;  // plain http only: loading the system store per input is slow
  o.dialer = [&](Context, asio::any_io_executor ex, std::string,
                 std::string) -> asio::awaitable<Result<asio::ip::tcp::socket>> {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::send(fds[1], reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);  // the reply ends where the input does
    peers.push_back(fds[1]);      // kept open so that the request can be written
    asio::ip::tcp::socket sock(ex);
    sock.assign(asio::ip::tcp::v4(), fds[0]);
    co_return std::move(sock);
  };
  http::Client client(std::move(o));
  Result<http::Response> got;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        http::Request req{.method = "POST", .url = "http://api.example.test/api/x", .body = "{}"};
        got = co_await client.Do(Context::Background(), std::move(req));
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::abort();
      });
  io.run();
  client.CloseIdleConnections();
  for (int fd : peers) ::close(fd);
  if (!done) std::abort();
  if (got) {
    // Three digits, as Go reads them ("001" is status 1).
    if (got->status_code < 0 || got->status_code > 999) std::abort();
    if (got->body.size() > (1 << 16)) std::abort();
  }
  return 0;
}
