// The PAC HTTP service: a small HTTP/1.1 server that hands out the proxy auto-config script on the
// path "/pac", and the install of the embedded ACL assets into a directory.
//
//   pac::Config cfg{.ListenAddress = "127.0.0.1", .ListenPort = stored_port,
//                   .PACFile = config::ProxyPACFile(paths), .DynamicContent = build_for_address};
//   Result<std::unique_ptr<pac::Runtime>> rt = pac::Start(runtime_ctx, cfg, log, clock);
//   (*rt)->Port();     // the port really bound (stored so the next start asks for it again)
//   (*rt)->Close();    // stops serving and waits for every task
//
// Serving: "/pac" answers every method (a query such as "?v=7" is allowed); every other path gets
// "404 page not found". With DynamicContent each request gets the script built for the local
// address it arrived on (a failure answers 500 "failed to build PAC"); without it the PAC file is
// served with its length, last-modified time and conditional and single range requests.
//
// Limits: the listener may be a LAN address, so a client that sends nothing must not hold a
// connection for ever: the request header must arrive within ReadHeaderTimeout and a kept-alive
// connection with no next request is closed after IdleTimeout, both on the given clock. A request
// body is never read; a request that has one is answered and its connection closed.
//
// Ownership and threads: the caller owns the runtime; it ends with Close or when the context given
// to Start ends (the caller still calls Close to wait for the tasks). Each request is handled in
// its connection's coroutine on the executor, so DynamicContent and the log function are called
// from the executor's threads, several at once; they must not block for long (they read memory
// and small local files) nor wait for anything that waits for the runtime. Close waits for the
// runtime's tasks to end on the executor, so it is never called from that executor's threads;
// the clock must outlive the runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::pac {

// The media type of the served script.
inline constexpr std::string_view kPACContentType = "application/x-ns-proxy-autoconfig";

// The script for a request, given the local address ("host:port", IPv6 in square brackets) on
// which it arrived, or nothing when that is unknown.
using DynamicContentFunc =
    std::function<Result<std::string>(std::optional<std::string_view> local_address)>;

struct Config {
  std::string ListenAddress;  // trimmed; blank: "127.0.0.1"
  int ListenPort = 0;         // 0 or negative: any free port
  std::string PACFile;        // served when DynamicContent is absent
  DynamicContentFunc DynamicContent;
  Duration ReadHeaderTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(60);
  // Where the listener and the connections run: the process's I/O pool. None: two threads of the
  // runtime's own.
  boost::asio::any_io_executor Executor;
  // Run on the listening socket before it binds; its error fails the start. None: nothing.
  socketopt::SocketControlFunc ListenControl;
};

class Runtime {
 public:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  ~Runtime();  // closes
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Stops serving (the listening socket and every connection at once, without draining) and
  // waits for every task; later calls do nothing.
  void Close();
  // The same close awaited: the tasks are cancelled and joined without parking the calling
  // thread. A runtime on threads of its own (no Config::Executor) then joins those threads.
  boost::asio::awaitable<void> CloseAsync();
  // The TCP port actually bound.
  int Port() const;
  // The bound address as text, "127.0.0.1:53124" or "[::1]:53124".
  std::string Address() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on the address and starts serving; "listen pac service: %w" when the socket cannot be
// opened (nothing keeps running then). Logs INFO "pac service ready address=%s".
Result<std::unique_ptr<Runtime>> Start(const Context& ctx, Config cfg, LogFunc log, Clock& clock);

// Writes every embedded file (PAC templates, GFW list seed, split lists) below `dir`, each
// replaced atomically, files 0644 in 0755 folders. A blank argument means the default ACL assets
// directory; a relative one fails with "acl assets dir must be absolute: %s" before anything is
// written; other failures come back as "install embedded acl assets: %w" (files written before
// stay, each one whole).
Status InstallACLAssets(std::string_view dir);

}  // namespace velto::pac
