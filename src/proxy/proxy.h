// The local proxy: one TCP port that serves SOCKS5 and HTTP proxy clients into the tunnel.
//
//   Result<std::shared_ptr<SOCKS5Runtime>> rt =
//       co_await StartSOCKS5(ctx, ex, SOCKS5Config{"127.0.0.1", 1080}, dialer, logf, clock);
//   (*rt)->Listeners();   // "local-socks"/"socks5" and "local-http"/"http", one address
//   (*rt)->Close();       // stops accepting, closes every connection, waits for every task
//
// Ownership: the caller owns the runtime and must Close it; the runtime holds the dialer until
// then. The clock must outlive the runtime.
//
// Threads: Listeners and RuntimeDiagnostics may be called from any thread. Close blocks until
// every task of the runtime has ended: call it from a thread that does not run the executor the
// runtime was started on (or use CloseAsync from a coroutine).
//
// Who is served: every client that reaches the port. Loopback targets (addresses and localhost
// names) are dialled directly, and only for clients whose own address is loopback, so that a LAN
// host cannot use the port to reach services bound to this machine's loopback; targets that are
// the proxy's own socket are refused.
#pragma once

#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "engine/interfaces/runtime.h"
#include "proxy/socks5_config.h"
#include "sockets/socketopt/socketopt.h"
#include "state/diagnostics.h"
#include "state/persistent_state.h"
#include "stream/stream.h"

namespace velto::proxy {

// Settings a caller rarely changes.
struct Options {
  // The SOCKS5 greeting and request, and the HTTP header, must arrive within this time: idle
  // clients would otherwise hold handlers and descriptors for ever.
  Duration HandshakeTimeout = std::chrono::seconds(30);
  // Where the UDP relay's socket and loop run (the runtime's executor when none). Given the
  // dialer's datagram executor, of one thread, a datagram and its answer cross the relay and the
  // tunnel without a hand-off between threads.
  std::optional<boost::asio::any_io_executor> DatagramExecutor;
  // Run on every socket the runtime opens (its listener, the UDP relay, the direct loopback
  // dials) before it binds or connects; its error fails that bind or dial. None: nothing.
  socketopt::SocketControlFunc SocketControl;
};

// A running runtime as the connection code sees it: a runtime handle of the control service
// (packet::Runtime), with its listener rows and its close.
class Runtime : public packet::Runtime {
 public:
  virtual std::vector<engine::Listener> Listeners() const = 0;
  virtual Status Close() = 0;
  virtual boost::asio::awaitable<Status> CloseAsync() = 0;
};

// The counters come through the control service's capability for them.
class SOCKS5Runtime : public Runtime, public packet::ProxyRuntimeDiagnosticsProvider {};

// Opens the port (UDP relay too when the dialer is also a datagram::Dialer) and starts serving.
// On error nothing stays open and nothing runs.
boost::asio::awaitable<Result<std::shared_ptr<SOCKS5Runtime>>> StartSOCKS5(
    Context ctx, boost::asio::any_io_executor ex, SOCKS5Config cfg,
    std::shared_ptr<stream::Dialer> dialer, LogFunc logf, Clock& clock, Options opts = {});

// Whether a session's end is routine (client gone, cancelled, network unreachable...).
bool isExpectedLocalProxySessionError(const Error& err);

}  // namespace velto::proxy
