// The daemon's main loop: the control API served on the control socket, in front of the control
// service. Run refuses to start beside a daemon that answers, listens, writes the PID file,
// registers the routes, tells a supervising service manager it is ready (and, when the manager
// watches it, that it is alive, for as long as the accept loop runs and its executor answers),
// serves until its context ends or a client asks it to stop, and takes everything down in the
// reverse order.
//
//   Result<std::unique_ptr<Server>> s = NewServerWithOptions(opts, std::move(service));
//   Status st = co_await (*s)->Run(ctx);   // on a strand of the daemon's io_context
//
// The server holds a service it is handed, built with its engines and connection orchestration
// by the daemon's composition (daemon/compose); it builds none of them itself.
//
// Every connection is served on its own coroutine; handlers run on the I/O pool's blocking side
// and are awaited, so a long command (a connect) never holds up the reads of others, and no
// thread waits while no request runs. Handlers hold no lock
// of their own: the service's locks order them. The server's own lock guards only the stored
// cancel function and the armed self-restart.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "config/config.h"
#include "control/runtime/caller.h"
#include "control/service/operations.h"
#include "control/service/service.h"
#include "platform/pipe/pipe.h"
#include "state/store.h"

namespace velto::control::server {

namespace asio = boost::asio;

// The limits of the HTTP server; tests shorten the durations.
struct HTTPLimits {
  Duration read_header_timeout = std::chrono::seconds(5);
  Duration idle_timeout = std::chrono::seconds(30);
  // A body must have arrived this long after its header; handlers themselves are untimed.
  Duration body_timeout = std::chrono::seconds(30);
  Duration shutdown_grace = std::chrono::seconds(5);
  size_t max_header_bytes = 32768;
  // The largest body any route accepts.
  size_t max_body_bytes = 6324224;
  // Control connections open at once. Every uid has a cap of its own; the uids other than root
  // and the daemon's own also share the total cap, so other accounts together never crowd those
  // two out. A connection over a cap takes the place of the oldest idle one of its kind (same
  // uid, or any uid under the total), and is closed at once when none of those is idle.
  size_t max_conns_per_uid = 64;
  size_t max_conns = 256;
};

// A prepared process that Start launches without waiting for it.
class selfRestartCommand {
 public:
  virtual ~selfRestartCommand() = default;
  virtual Status Start() = 0;
};

struct ServerOptions;

// The server's replaceable steps and its observers; this class's own bodies are the production
// ones (server.cpp). The daemon's entry overrides serving; a test what it replaces
// (tests/support/scripted_server_seams.h).
class ServerSeams {
 public:
  virtual ~ServerSeams() = default;
  // Told the name of each undo step as Run takes it, in the order taken after a full start:
  // "pid-file", "listener", "service", "shutdown", "daemon-work", "background-context",
  // "restart". For tests; nothing by default.
  virtual void undoStep(std::string_view step);
  // Called once the socket serves (after the readiness message), with the control address, the
  // daemon's pid and its log file (blank when the file could not be opened). Nothing by default.
  virtual void serving(std::string_view control_addr, int pid, std::string_view log_path);
  // The caller of a request on the service's socket from its peer credentials:
  // resolveControlCaller (the account database's view of the peer's uid).
  virtual Result<controlCaller> callerOf(const pipe::PeerCredentials& peer,
                                         const ServerOptions& opts);
  // The successor an internal restart starts as Run's very last step: the running program again
  // with the same arguments ("daemon" when there are none), in a new session with standard input
  // from /dev/null.
  virtual Result<std::unique_ptr<selfRestartCommand>> selfRestart();
  // The split lists' refresh loop, run on a worker bound to the background context: the
  // service's (splitSettings::runSplitBuiltinListRefreshLoop). The release checks' hourly loop is
  // the service's own, started with its start-up tasks.
  virtual void runSplitListRefresh(const Context& ctx, Service& svc);
};

struct ServerOptions {
  std::string version;
  state::Store* store = nullptr;  // the service's; kept alive by the caller until Run returned
  Clock* clock = nullptr;  // required
  HTTPLimits limits;
  // How long the single-instance probe waits for a daemon's reply; tests on a loaded machine
  // lengthen it.
  Duration probeTimeout = std::chrono::milliseconds(200);
  // On the service's socket, the group whose members may command the service besides root.
  std::string operatorGroup = std::string(config::kServiceOperatorGroup);
  // On the service's socket, the groups whose members are administrators besides root (the
  // ones that do not exist on this machine count for nobody).
  std::vector<std::string> adminGroups = {"sudo", "wheel"};
  // The process's I/O pool, which the server's caller runs Run on, whose blocking side runs the
  // handlers, and which the connections' runtimes run on; used, not owned (it outlives the
  // server). None: the server's handlers and the connections have pools of their own.
  IoPool* ioPool = nullptr;
  // The GUI installer download manager the service was given; none: no download manager yet.
  std::shared_ptr<updateDownloadManager> guiUpdateDownload;
  // Stands in for the service's connection, mode, split, diagnostics and update operations;
  // none: the service's own. Kept alive by the caller until Run returned.
  controlOperations* operations = nullptr;
  // The substitutable steps and observers; never null.
  std::shared_ptr<ServerSeams> seams = std::make_shared<ServerSeams>();
};

class Server;
// The server in front of `service`, which it owns from here on (its Close is the server's last
// step). Fails without a service, a store or a clock.
Result<std::unique_ptr<Server>> NewServerWithOptions(ServerOptions opts,
                                                     std::unique_ptr<Service> service);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until ctx ends or a client asks the daemon to stop. Called once.
  asio::awaitable<Status> Run(Context ctx);

  Service& service() { return *service_; }

  struct Impl;

 private:
  friend Result<std::unique_ptr<Server>> NewServerWithOptions(ServerOptions opts,
                                                              std::unique_ptr<Service> service);
  Server() = default;
  std::unique_ptr<Service> service_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::control::server
