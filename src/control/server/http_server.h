// The HTTP/1.1 side of the control server: accepts on the control socket, reads each request
// within its limits (header size and time, body size and time, idle keep-alive), awaits the
// handler on the connection's own strand and writes the reply. Shutdown stops accepting, closes
// idle connections, lets requests already arriving finish within the grace and then closes the
// rest.
//
// Connections are counted per peer uid (read once, at accept) against the limits' caps; see
// HTTPLimits. Running out of descriptors pauses the accept loop instead of ending it: it accepts
// again as soon as one of its own connections ends, or after a pause that doubles from 5 ms to
// 1 s on the server's clock.
//
// Threads: Serve and Shutdown run on the caller's strand; each connection runs on a strand of its
// own on the executor beneath it, so no connection waits for another's work or for the caller's.
// Shutdown must have returned before the server is destroyed: the destructor then finds nothing
// to wait for.
#pragma once

#include <sys/types.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/io_pool.h"
#include "base/worker_group.h"
#include "control/server/internal.h"

namespace velto::control::server {

inline const Error ErrServerClosed = Error::Sentinel("http: Server closed");

// The status line and header fields of a reply with a body of body_size bytes, byte for byte as
// Beast's serializer writes the same message (each field set in turn, its value trimmed; then
// "Connection: close" unless kept alive, then Content-Length). Empty for what only Beast's own
// rules settle: a status that carries no body (1xx, 204, 304), a field the server sets itself
// (Connection, Content-Length, Transfer-Encoding) or one of a size Beast refuses.
std::string PlainReplyHead(int status, const Headers& fields, size_t body_size, bool keep_alive);

class HTTPServer {
 public:
  // The handler is a coroutine that runs on the connection's strand; a step of it that must
  // block hands itself to the I/O pool's blocking side.
  HTTPServer(AsyncHandler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
             std::string version);
  // A handler written as a plain function that never blocks (the tests' servers): it runs on the
  // connection's strand.
  struct neverBlocks {};
  HTTPServer(Handler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
             std::string version, neverBlocks);
  ~HTTPServer();

  // Serves the listening descriptor (taken over) until Shutdown: then ErrServerClosed. Running
  // out of descriptors or memory, or a connection that went away before it was taken, never ends
  // it; any other accept failure does, with that error.
  asio::awaitable<Status> Serve(int listen_fd);
  // Stops accepting and waits up to grace for requests in progress; then closes every connection
  // and waits for them to end.
  asio::awaitable<void> Shutdown(Duration grace);

  // Connections open right now (for tests and the idle-memory benchmark).
  size_t Connections();

  struct Conn;

 private:
  asio::awaitable<void> ServeConn(std::shared_ptr<Conn> conn);
  asio::awaitable<bool> ServeOne(Context ctx, Conn& conn, bool first);
  // Waits for the next request to begin and marks conn active for it; false when the
  // connection is to close instead (idle too long, gone, a shutdown, or given way).
  asio::awaitable<bool> AwaitNextRequest(const Context& ctx, Conn& conn, bool first);
  // Under mu_: whether a shutdown ends conn before its next request.
  bool EndsAtShutdownLocked(Conn& conn);
  // Under mu_: counts conn in, making room under the caps; false when it must be closed at once.
  bool AdmitLocked(const std::shared_ptr<Conn>& conn);
  // Under mu_: takes conn out of the list and the counts (once).
  void UnlistLocked(Conn& conn);
  // Waits until a connection ends, `pause` has passed on the server's clock, or ctx ends; at once
  // when a connection ended since `ends_seen`.
  asio::awaitable<void> PauseAccepting(const Context& ctx, Duration pause, uint64_t ends_seen);

  AsyncHandler handler_;
  HTTPLimits limits_;
  Clock* clock_;
  bool service_pipe_;
  std::string version_;
  WorkerGroup conns_;
  uid_t own_uid_;
  std::mutex mu_;
  // Every connection counted in, in the order each last became idle (or came in): the front is
  // the one idle longest, the first to give way to a new connection.
  std::list<Conn*> open_;
  std::map<uid_t, size_t> per_uid_;
  size_t shared_ = 0;       // the connections of uids other than root and the daemon's own
  uint64_t conn_ends_ = 0;  // connections ended so far
  std::optional<CancelFunc> wake_accept_;  // ends a paused accept loop's pause
  bool closing_ = false;
  bool grace_over_ = false;
  CancelFunc stop_accept_;
};

}  // namespace velto::control::server
