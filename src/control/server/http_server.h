// The HTTP/1.1 side of the control server: accepts on the control socket, reads each request
// within its limits (header size and time, body size and time, idle keep-alive), runs the handler
// on the handler pool (or, for the requests the owner says never block, on the connection's own
// strand) and writes the reply. Shutdown stops accepting, closes idle connections,
// lets requests already arriving finish within the grace and then closes the rest.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/clock.h"
#include "base/context.h"
#include "base/worker_group.h"
#include "control/server/internal.h"

namespace velto::control::server {

inline const Error ErrServerClosed = Error::Sentinel("http: Server closed");

class HTTPServer {
 public:
  // `never_blocks` picks the requests whose handling only reads memory under short locks (the
  // status poll); none when empty.
  HTTPServer(Handler handler, HTTPLimits limits, Clock& clock, bool service_pipe,
             std::string version, size_t handler_threads,
             std::function<bool(const Request&)> never_blocks = nullptr);
  ~HTTPServer();

  // Serves the listening descriptor (taken over) until Shutdown: then ErrServerClosed; an accept
  // failure ends it with that error.
  asio::awaitable<Status> Serve(int listen_fd);
  // Stops accepting and waits up to grace for requests in progress; then closes every connection
  // and waits for them to end.
  asio::awaitable<void> Shutdown(Duration grace);

  // Connections open right now (for tests and the idle-memory benchmark).
  size_t Connections();

  struct Conn;

 private:
  asio::awaitable<void> ServeConn(Context ctx, std::shared_ptr<Conn> conn);
  asio::awaitable<bool> ServeOne(Context ctx, Conn& conn, bool first);

  Handler handler_;
  std::function<bool(const Request&)> never_blocks_;
  HTTPLimits limits_;
  Clock* clock_;
  bool service_pipe_;
  std::string version_;
  asio::thread_pool pool_;
  WorkerGroup conns_;
  std::mutex mu_;
  std::set<Conn*> open_;
  bool closing_ = false;
  bool grace_over_ = false;
  CancelFunc stop_accept_;
};

}  // namespace velto::control::server
