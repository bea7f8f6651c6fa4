#include "control/server/server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <sstream>
#include <vector>

#include "apiutil/directory.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "base/task_group.h"
#include "base/unicode.h"
#include "base/worker_group.h"
#include "control/client/client.h"
#include "control/service/update_checks.h"
#include "control/server/http_server.h"
#include "control/server/internal.h"
#include "log/logx/logx.h"
#include "state/guard.h"
#include "systemd/notify/notify.h"

extern char** environ;

namespace velto::control::server {

namespace {

// The running program with its arguments, started in a session of its own.
class spawnRestart final : public selfRestartCommand {
 public:
  spawnRestart(std::string exe, std::vector<std::string> args)
      : exe_(std::move(exe)), args_(std::move(args)) {}
  Status Start() override {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    argv.push_back(exe_.data());
    for (std::string& a : args_) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Fail(Error::FromCode(std::error_code(rc, std::generic_category())));
    return {};
  }

 private:
  std::string exe_;
  std::vector<std::string> args_;
};

Result<std::unique_ptr<selfRestartCommand>> NewSpawnRestart() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Fail(errors::Errorf("resolve executable for restart: %w", Error::FromCode(ec)));
  }
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  if (args.empty()) args.push_back("daemon");
  return std::unique_ptr<selfRestartCommand>(new spawnRestart(exe.string(), std::move(args)));
}

bool IsServicePaths(const config::Paths& p) {
  Result<config::Paths> service = config::resolveServicePathsFunc();
  return service && service->ControlAddr == p.ControlAddr;
}

}  // namespace

void ServerSeams::undoStep(std::string_view) {}

void ServerSeams::serving(std::string_view, int, std::string_view) {}

Result<controlCaller> ServerSeams::callerOf(const pipe::PeerCredentials& peer,
                                            const ServerOptions& opts) {
  return resolveControlCaller(peer, opts);
}

Result<std::unique_ptr<selfRestartCommand>> ServerSeams::selfRestart() { return NewSpawnRestart(); }

void ServerSeams::runSplitListRefresh(const Context& ctx, Service& svc) {
  svc.split().runSplitBuiltinListRefreshLoop(ctx);
}

Result<std::unique_ptr<Server>> NewServerWithOptions(ServerOptions opts,
                                                     std::unique_ptr<Service> service) {
  if (service == nullptr || opts.store == nullptr || opts.clock == nullptr) {
    return Fail(
        errors::Errorf("%w: control server needs a service, a store and a clock", ErrInvalidInput));
  }
  std::unique_ptr<Server> s(new Server());
  s->service_ = std::move(service);
  s->impl_ = std::make_unique<Server::Impl>();
  s->impl_->server = s.get();
  s->impl_->opts = std::move(opts);
  s->impl_->service = s->service_.get();
  s->impl_->pool = s->impl_->opts.ioPool;
  if (s->impl_->pool == nullptr) {
    s->impl_->ownPool =
        std::make_unique<IoPool>(IoPool::Options{.threads = 1, .datagramThread = false});
    s->impl_->pool = s->impl_->ownPool.get();
  }
  // The one given, else the service's own (none when it has no cache folder).
  s->impl_->guiDownload = s->impl_->opts.guiUpdateDownload
                              ? s->impl_->opts.guiUpdateDownload
                              : s->service_->updates().downloads();
  if (s->impl_->opts.operations == nullptr) {
    s->impl_->ownOps = std::make_unique<serviceOperations>(*s->service_);
  }
  s->impl_->ops =
      s->impl_->opts.operations != nullptr ? s->impl_->opts.operations : s->impl_->ownOps.get();
  s->impl_->version = s->impl_->opts.version;
  s->impl_->clock = s->impl_->opts.clock;
  return s;
}

Server::~Server() {
  // The service goes first, as its close is the server's last step; one that no shutdown closed
  // is closed by its destructor.
  service_.reset();
}

void Server::Impl::setShutdown(CancelFunc cancel) {
  std::lock_guard lock(mu);
  shutdown = std::move(cancel);
}

void Server::Impl::clearShutdown() {
  std::lock_guard lock(mu);
  shutdown.reset();
}

void Server::Impl::requestShutdown() {
  std::optional<CancelFunc> f;
  {
    std::lock_guard lock(mu);
    f = shutdown;
  }
  if (f) (*f)();
}

Status Server::Impl::prepareSelfRestart() {
  Result<std::unique_ptr<selfRestartCommand>> cmd = opts.seams->selfRestart();
  if (!cmd) return Fail(cmd.error());
  std::lock_guard lock(mu);
  restart = std::move(*cmd);
  return {};
}

void Server::Impl::startPendingRestart() {
  std::unique_ptr<selfRestartCommand> cmd;
  {
    std::lock_guard lock(mu);
    cmd = std::move(restart);
  }
  if (cmd == nullptr) return;
  if (Status st = cmd->Start(); !st) {
    std::string line = Sprintf("WARN daemon restart failed: %v\n", st.error());
    (void)!::write(2, line.data(), line.size());
  }
}

void Server::Impl::handleShutdown(ResponseWriter& w, Request& r) {
  if (requireMethodVersion(w, r, "POST")) return;
  if (requireDaemonControl(w, r)) return;
  writeJSON(w, 200, version, api::daemonControlResponse{"shutting_down"});
  // After the reply: the stop runs on a worker, so it cannot cut the reply off.
  if (!service->background().startWorker([this] { requestShutdown(); })) requestShutdown();
}

void Server::Impl::handleRestart(ResponseWriter& w, Request& r) {
  if (requireMethodVersion(w, r, "POST")) return;
  if (requireDaemonControl(w, r)) return;
  auto [lifecycle, ok] = state::ParseDaemonLifecycle(service->identity().lifecycle.str());
  std::string word = ok ? lifecycle.str() : "unmanaged";
  if (word != "unmanaged") {
    writeError(w, 501, version,
               Error::New("daemon-side restart is only supported for unmanaged daemon lifecycle"));
    return;
  }
  if (Status st = prepareSelfRestart(); !st) {
    writeError(w, 500, version, st.error());
    return;
  }
  writeJSON(w, 200, version, api::daemonControlResponse{"restarting"});
  if (!service->background().startWorker([this] { requestShutdown(); })) requestShutdown();
}

namespace {

// Whether any daemon answers on the paths' own socket within the limit (200 ms): any reply
// counts.
asio::awaitable<bool> hasActiveControlEndpoint(config::Paths paths, Clock& clock, Duration limit) {
  client::Client c = client::NewDirectClient(paths, clock);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit, clock);
  std::optional<std::string> no_body;
  Result<client::Reply> r = co_await c.Exchange(ctx, "GET", "/v1/version", no_body, false);
  cancel();
  co_return r.has_value();
}

// The service's socket: 0660, its group the operator group, so that only root and the group's
// members can connect at all. Without the group (a service never installed) only root can.
Result<pipe::Listener> ListenOnServiceSocket(Service& svc, const config::Paths& paths,
                                             const std::string& group) {
  std::optional<gid_t> gid = groupID(group);
  if (!gid) {
    svc.Log("WARN", Sprintf("group %s does not exist: only root can command the service until "
                            "the service install creates it",
                            group));
  }
  return pipe::Listen(paths.ControlAddr, 0660, gid);
}

Status writePIDFile(const config::Paths& p, int pid) {
  std::string text = std::to_string(pid) + "\n";
  int fd = ::open(p.PIDFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(
        Error::FromCode(std::error_code(errno, std::generic_category()), "open " + p.PIDFile));
  }
  (void)::fchmod(fd, 0600);
  ssize_t n = ::write(fd, text.data(), text.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return Fail(
        Error::FromCode(std::error_code(err, std::generic_category()), "write " + p.PIDFile));
  }
  return {};
}

// Undo actions, run in the reverse order of registration whenever Run returns. A step may
// await (a worker group's join), so the stack is unwound by a coroutine, not a destructor.
class undoStack {
 public:
  explicit undoStack(std::function<void(std::string_view)> observer)
      : observer_(std::move(observer)) {}
  void Push(std::string name, std::function<void()> f) {
    steps_.push_back({std::move(name), std::move(f), nullptr});
  }
  void PushAsync(std::string name, std::function<asio::awaitable<void>()> f) {
    steps_.push_back({std::move(name), nullptr, std::move(f)});
  }
  asio::awaitable<void> Unwind() {
    while (!steps_.empty()) {
      // The step stays in the vector while it runs: an awaited lambda's captures live there.
      step& last = steps_.back();
      if (observer_) observer_(last.name);
      if (last.async) {
        co_await last.async();
      } else {
        last.sync();
      }
      steps_.pop_back();
    }
  }

 private:
  struct step {
    std::string name;
    std::function<void()> sync;
    std::function<asio::awaitable<void>()> async;
  };
  std::function<void(std::string_view)> observer_;
  std::vector<step> steps_;
};

// Ends when ctx ends.
asio::awaitable<Error> WaitStopped(Context ctx) {
  co_await WaitDone(std::move(ctx));
  co_return Error();
}

// The exact-path router: the route's own step, or the router's not-found, or the 413 of a body
// over the limit for a route that does not answer it itself. The table and the version live as
// long as the server.
asio::awaitable<void> routeRequest(const std::map<std::string, AsyncHandler>* routes,
                                   const std::string* version, ResponseWriter& w, Request& r) {
  auto it = routes->find(r.path);
  if (it == routes->end()) {
    writeRouterNotFound(w);
    co_return;
  }
  if (r.bodyTooLarge && !answersOverSizeBody(r.path)) {
    writeError(w, 413, *version, Error::New("request body is too large"));
    co_return;
  }
  co_await it->second(w, r);
}

asio::awaitable<Error> ServeTask(HTTPServer* http, int fd) {
  Status st = co_await http->Serve(fd);
  co_return st ? Error() : st.error();
}

// Tells the service manager the daemon is alive, at once (readiness is the first sign of life)
// and then every `every` for as long as the server's loop shows it runs: each feed posts a probe
// to the loop's executor, the one the accept loop runs on, and the next feed is sent only once
// the loop has run it. A wedged loop so stops the feed within two rounds and the manager restarts
// the daemon; the caller ends the feed (ctx) as soon as the accept loop ends. A failed send is
// logged once: a later one may reach the manager again.
void FeedWatchdog(const Context& ctx, const asio::any_io_executor& loop, Service& svc, Clock& clock,
                  const notify::Notifier& n, Duration every) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  bool warned = false;
  for (;;) {
    if (alive->exchange(false)) {
      if (Status st = notify::NotifyWatchdog(n); !st && !warned) {
        warned = true;
        svc.Log("WARN", Sprintf("systemd watchdog notify failed: %v", st.error()));
      }
      asio::post(loop, [alive] { alive->store(true); });
    }
    if (!SleepOn(ctx, clock, every)) return;
  }
}

// The daemon's own background work outside the service's worker group: the API domain
// directory's refresh.
struct daemonWork {
  daemonWork(const Context& bg, Service& svc, state::Store* store, asio::any_io_executor ex)
      : group(bg),
        domains(
            svc.backendEnv(), store, group, std::move(ex),
            [&svc](std::string_view level, std::string_view message) { svc.Log(level, message); }) {
  }
  WorkerGroup group;
  apiutil::APIDomainsRefresh domains;
};

asio::awaitable<void> stopDaemonWork(std::shared_ptr<daemonWork> work) {
  work->group.Cancel();
  co_await work->group.Join();
}

// Background work, all bound to the background context: the API domains' prefetch and refresh,
// the catalog refresh loop, the traffic sampling and the built-in split lists' refresh.
std::shared_ptr<daemonWork> startDaemonWork(Server::Impl& s, const Context& bg,
                                            const asio::any_io_executor& ex) {
  Service* svc = s.service;
  auto work = std::make_shared<daemonWork>(bg, *svc, s.opts.store, ex);
  work->domains.PrefetchAPIDomainsCDNInBackground(bg);
  work->domains.RunAPIDomainsCDNRefreshLoop(bg);
  svc->catalogRefresh().StartLoop(bg);
  (void)svc->traffic().Start(bg);
  (void)svc->background().startWorker(
      [bg = bg, svc, seams = s.opts.seams] { seams->runSplitListRefresh(bg, *svc); });
  return work;
}

// The watchdog is fed at half the interval the manager asked for, while the accept loop runs.
// The feed has a thread of its own: it must go on deciding while the loop is held.
void startWatchdogFeed(Server::Impl& s, daemonWork& work, const Context& feed_ctx,
                       const asio::any_io_executor& ex, const notify::Notifier& notifier,
                       const Result<std::optional<Duration>>& watchdog) {
  Service* svc = s.service;
  if (!watchdog) {
    svc->Log("WARN", Sprintf("systemd watchdog ignored: %v", watchdog.error()));
  } else if (*watchdog && !notifier.Socket.empty()) {
    (void)work.group.Go("systemd-watchdog", [feed_ctx = feed_ctx, ex, svc, clock = s.clock,
                                             notifier, every = **watchdog / 2](const Context&) {
      FeedWatchdog(feed_ctx, ex, *svc, *clock, notifier, every);
    });
  }
}

// The undo step of the service: its close; the daemon stops whatever it returns.
asio::awaitable<void> closeService(Service* svc) { (void)co_await svc->CloseAsync(); }

// Run once the paths are made and no other daemon answers: each resource acquired registers
// its undo step.
asio::awaitable<Status> startAndServe(Server::Impl& s, Context ctx, const config::Paths& paths,
                                      undoStack& undo) {
  Service* svc = s.service;
  auto ex = co_await asio::this_coro::executor;
  auto [bg, cancel_bg] = Context::WithCancel(ctx);
  s.setShutdown(cancel_bg);
  undo.Push("restart", [&s] { s.startPendingRestart(); });
  svc->background().setContext(bg);
  undo.Push("background-context", [svc] { svc->background().setContext(std::nullopt); });

  std::shared_ptr<daemonWork> work = startDaemonWork(s, bg, ex);
  undo.PushAsync("daemon-work", [work] { return stopDaemonWork(work); });
  undo.Push("shutdown", [&s] { s.clearShutdown(); });
  // The service's close is awaited: it waits for the service's workers and coroutines without
  // parking a thread, and hands only its blocking platform steps to the pool's blocking side.
  undo.PushAsync("service", [svc] { return closeService(svc); });

  bool service_pipe = IsServicePaths(paths);
  Result<pipe::Listener> listener = service_pipe
                                        ? ListenOnServiceSocket(*svc, paths, s.opts.operatorGroup)
                                        : pipe::Listen(paths.ControlAddr, 0600);
  if (!listener) co_return Fail(errors::Errorf("listen control socket: %w", listener.error()));
  auto owned = std::make_shared<pipe::Listener>(std::move(*listener));
  undo.Push("listener", [owned] { owned->Close(); });

  if (Status st = writePIDFile(paths, svc->identity().pid); !st) co_return Fail(st.error());
  undo.Push("pid-file", [paths] { (void)::unlink(paths.PIDFile.c_str()); });

  Handler shutdown = [&s](ResponseWriter& w, Request& r) { s.handleShutdown(w, r); };
  Handler restart = [&s](ResponseWriter& w, Request& r) { s.handleRestart(w, r); };
  auto routes = std::make_shared<std::map<std::string, AsyncHandler>>(
      buildRoutes(s, std::move(shutdown), std::move(restart)));
  AsyncHandler router = [routes, version = s.version](ResponseWriter& w, Request& r) {
    return routeRequest(routes.get(), &version, w, r);
  };

  // The kill switch left from the last run is settled before the first request is served.
  co_await svc->startup().KillSwitchReconcile(bg);

  AsyncHandler chain = s.controlRequestLogMiddleware(
      s.controlServerRequestMiddleware(s.controlAuthorizationMiddleware(std::move(router))));
  HTTPServer http(std::move(chain), s.opts.limits, *s.clock, service_pipe, s.version);

  TaskGroup group(Context::Background());
  size_t serve = group.Spawn(ex, ServeTask(&http, owned->Release()));

  svc->Log("INFO", "velto control daemon ready");
  // Both read before readiness is told: what follows never depends on the environment after it.
  const notify::Notifier notifier = notify::NewFromEnv();
  const Result<std::optional<Duration>> watchdog = notify::WatchdogFromEnv();
  if (Status st = notify::NotifyReady(notifier, svc->identity().pid); !st) {
    logx::Warnf("systemd notify ready failed: %v", st.error());
    svc->Log("WARN", Sprintf("systemd notify ready failed: %v", st.error()));
    co_await http.Shutdown(s.opts.limits.shutdown_grace);
    (void)co_await group.Wait(serve);
    co_return Fail(errors::Errorf("systemd notify ready failed: %w", st.error()));
  }
  s.opts.seams->serving(paths.ControlAddr, svc->identity().pid, svc->logs().path());
  auto [feed_ctx, stop_feed] = Context::WithCancel(bg);
  startWatchdogFeed(s, *work, feed_ctx, ex, notifier, watchdog);
  // Packet repair, the release check and auto-connect follow once requests are served.
  (void)svc->background().spawn(
      *s.pool, [bg = bg, svc](Context) { return svc->startup().RunPostKillSwitch(bg); });

  // Whichever first: the background context ends, or the serve loop does.
  size_t stopped = group.Spawn(ex, WaitStopped(bg));
  Result<TaskGroup::Ended> next = co_await group.Next(Context::Background());
  TaskGroup::Ended first = next ? *next : TaskGroup::Ended{serve, next.error()};
  Error result;
  // A server that no longer accepts, or a daemon on its way out, is not fed any more: a stop
  // that hangs is then the manager's to end.
  stop_feed();
  if (first.index == serve) {
    if (first.err && !errors::Is(first.err, ErrServerClosed)) result = first.err;
    cancel_bg();
    (void)co_await group.Wait(stopped);
    // The connections still open end here, without blocking this thread: the server's
    // destructor would wait for them on it.
    co_await http.Shutdown(s.opts.limits.shutdown_grace);
  } else {
    co_await http.Shutdown(s.opts.limits.shutdown_grace);
    Error served = co_await group.Wait(serve);
    if (served && !errors::Is(served, ErrServerClosed)) result = served;
  }
  if (result) co_return Fail(result);
  co_return Status{};
}

}  // namespace

asio::awaitable<Status> Server::Run(Context ctx) {
  Impl& s = *impl_;
  const config::Paths paths = service_->Paths();
  if (Status st = config::EnsurePaths(paths); !st) co_return Fail(st.error());
  if (co_await hasActiveControlEndpoint(paths, *s.clock, s.opts.probeTimeout)) {
    co_return Fail(errors::Errorf("%w: %s", ErrControlDaemonAlreadyRunning, paths.ControlAddr));
  }
  undoStack undo([seams = s.opts.seams](std::string_view step) { seams->undoStep(step); });
  Status st;
  try {
    st = co_await startAndServe(s, std::move(ctx), paths, undo);
  } catch (const std::exception& e) {
    // Whatever failed, what was acquired is still given back.
    st = Fail(Error::New(Sprintf("control server: %s", e.what())));
  }
  co_await undo.Unwind();
  co_return st;
}

}  // namespace velto::control::server
