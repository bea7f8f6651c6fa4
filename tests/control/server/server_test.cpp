#include "control/server/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "control/server/internal.h"
#include "daemon/compose/compose.h"
#include "log/diaglog/diaglog.h"
#include "log/logx/logx.h"
#include "support/io_loop.h"
#include "support/offline_backend_env.h"
#include "support/private_etc.h"
#include "support/run_server.h"
#include "support/scripted_server_seams.h"
#include "support/service_fixture.h"
#include "support/swap_hook.h"
#include "support/test_daemon.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::control::server {
namespace {

using velto::testing::CommandOutput;
using velto::testing::HTTPBodyOf;
using velto::testing::HTTPStatusOf;
using velto::testing::ReadyReceiver;
using velto::testing::ServiceFixture;

// One daemon over a temporary store, run on a loop of its own; Start returns once it is ready.
class Daemon {
 public:
  explicit Daemon(std::string lifecycle = "unmanaged",
                  std::function<void(compose::DaemonOptions&)> adjust = nullptr,
                  std::function<void(config::Paths&)> adjust_paths = nullptr)
      : fixture_([&adjust_paths](config::Paths& p) {
          velto::testing::PlaceDaemonFiles(p);
          if (adjust_paths) adjust_paths(p);
        }) {
    opts_.version = "9.9.9";
    opts_.store = &fixture_.store;
    opts_.lifecycle = std::move(lifecycle);
    opts_.killSwitchGuard = &fixture_.guard;
    opts_.clock = &SystemClock::Default();
    opts_.service = fixture_.Options();
    opts_.service.clock = &SystemClock::Default();
    opts_.service.backendEnv = &env_;
    velto::testing::Scripted(opts_).undoObserver = [this](std::string_view step) {
      std::lock_guard lock(mu_);
      undo_steps_.emplace_back(step);
    };
    if (adjust) adjust(opts_);
  }
  ~Daemon() { Stop(); }

  std::string addr() { return fixture_.store.Paths().ControlAddr; }
  Server& server() { return *server_->value(); }

  // Builds and runs the server; ready after the readiness datagram, or the error Run returned.
  // notify_socket replaces the receiver's address.
  Error Start(const char* notify_socket = nullptr) {
    server_ = compose::NewDaemonServer(opts_);
    if (!*server_) return server_->error();
    paths_ = fixture_.store.Paths();
    std::filesystem::create_directories(paths_.RuntimeDir);
    // Kept while the daemon runs: what it tells the service manager after its readiness.
    notify_ = std::make_unique<ReadyReceiver>(
        (std::filesystem::path(paths_.RuntimeDir) / "notify.sock").string());
    if (notify_socket != nullptr) ::setenv("NOTIFY_SOCKET", notify_socket, 1);
    ServerRun run = RunServerUntilReady(*server_->value(), loop_.executor(), *notify_);
    cancel_ = run.cancel;
    ready_line_ = run.readyLine;
    executor_ = run.executor;
    if (!run.readyLine.empty()) run_ = std::move(run.result);
    return run.early;
  }

  Error Stop() {
    if (!run_.valid()) return {};
    cancel_();
    return run_.get();
  }
  std::future<Error>& run() { return run_; }
  const std::string& ready_line() const { return ready_line_; }
  // The datagrams after the readiness one.
  ReadyReceiver& notifications() { return *notify_; }
  // The executor Run and its accept loop run on.
  boost::asio::any_io_executor executor() { return executor_; }
  ServiceFixture& fixture() { return fixture_; }

  // curl on the socket: the status line and headers (-i) and the body.
  std::string Curl(const std::string& args) { return velto::testing::CurlUnix(addr(), args); }
  // The undo steps Run took, in order.
  std::vector<std::string> undoSteps() {
    std::lock_guard lock(mu_);
    return undo_steps_;
  }

 private:
  ServiceFixture fixture_;
  velto::testing::OfflineBackendEnv env_{SystemClock::Default()};
  compose::DaemonOptions opts_;
  std::mutex mu_;
  std::vector<std::string> undo_steps_;
  config::Paths paths_;
  std::optional<Result<std::unique_ptr<Server>>> server_;
  // Two threads, as the daemon's own loop: a task holding the server's strand leaves the other
  // free.
  velto::testing::IoLoop loop_{2};
  std::unique_ptr<ReadyReceiver> notify_;
  std::future<Error> run_;
  CancelFunc cancel_;
  std::string ready_line_;
  boost::asio::any_io_executor executor_;
};

bool HasHeader(const std::string& reply, const std::string& line) {
  return reply.find(line + "\r\n") != std::string::npos;
}

TEST(RouteTable, SeventyRoutes) {
  Server::Impl s;
  auto routes = buildRoutes(s, nullptr, nullptr);
  EXPECT_EQ(routes.size(), kRouteCount);
}

TEST(ServerCurl, VersionMethodShapesAndTheRoutersNotFound) {
  Daemon d;
  ASSERT_FALSE(d.Start());
  struct Case {
    std::string args;
    int status;
    std::string body;  // exact JSON line, or "" to skip
    bool version_headers = true;
  };
  const std::string mismatch = R"({"error":"control version mismatch: client=%s server=1"})";
  auto mm = [&](const std::string& v) {
    std::string text = mismatch;
    return text.replace(text.find("%s"), 2, v) + "\n";
  };
  const std::string version =
      "{\"version\":\"9.9.9\",\"api_version\":\"1\",\"capabilities\":[\"exact_group_selector\"]}\n";
  const std::string signed_out =
      "{\"error\":\"velto authentication error: access token is empty\"}\n";
  const Case cases[] = {
      {"http://x/v1/version", 200, version},
      {"-H 'X-Velto-Control-Version:  1 ' http://x/v1/version", 200, version},
      {"-X POST -d '{}' http://x/v1/connect", 401, signed_out},
      {"-H 'X-Velto-Control-Version: 01' http://x/v1/status", 409, mm("01")},
      {"-H 'X-Velto-Control-Version: 2' http://x/v1/status", 409, mm("2")},
      {"-H 'X-Velto-Control-Version: 1.0' http://x/v1/status", 409, mm("1.0")},
      // Read and command shapes: the method before the version.
      {"-X POST -H 'X-Velto-Control-Version: 2' http://x/v1/status", 405,
       "{\"error\":\"method not allowed\"}\n"},
      {"-X GET -H 'X-Velto-Control-Version: 2' http://x/v1/connect", 405,
       "{\"error\":\"method not allowed\"}\n"},
      // Multi-method shape: the version first.
      {"-X PUT -H 'X-Velto-Control-Version: 2' http://x/v1/config/language", 409, mm("2")},
      {"-X PUT http://x/v1/config/api-url", 405, "{\"error\":\"method PUT not allowed\"}\n"},
      {"-X GET http://x/v1/kill-switch/mode", 405, "{\"error\":\"method GET not allowed\"}\n"},
      {"-X PUT http://x/v1/status", 405, "{\"error\":\"method not allowed\"}\n"},
      {"http://x/v1/nodes/", 404, "404 page not found\n", false},
      {"http://x/v1/node", 404, "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    std::string reply = d.Curl(c.args);
    EXPECT_EQ(HTTPStatusOf(reply), c.status) << "where: " << c.args << "\n" << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(HTTPBodyOf(reply), c.body) << "where: " << c.args;
    }
    EXPECT_EQ(HasHeader(reply, "X-Velto-Control-Version: 1"), c.version_headers)
        << "where: " << c.args << "\n"
        << reply;
    EXPECT_EQ(HasHeader(reply, "X-Velto-Daemon-Version: 9.9.9"), c.version_headers)
        << "where: " << c.args;
    EXPECT_EQ(HasHeader(reply, "Content-Type: application/json"), c.version_headers)
        << "where: " << c.args;
  }
}

// The handlers run on the blocking side of the pool the options give, not on threads of the
// server's own; the status poll runs on its connection's strand and needs none.
TEST(ServerCurl, HandlersRunOnTheGivenPoolsBlockingSide) {
  // Threads that stay while the test looks: their end once idle is the pool's own test.
  auto options = IoPool::Options{
      .threads = 1, .datagramThread = false, .blockingIdle = std::chrono::minutes(10)};
  IoPool handlers(options), service(options);
  Daemon d("unmanaged", [&](compose::DaemonOptions& o) {
    o.ioPool = &handlers;
    o.service.ioPool = &service;  // the service's observations stay off the handlers' pool
  });
  ASSERT_FALSE(d.Start());
  EXPECT_EQ(handlers.blockingThreads(), 0);
  EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200);
  EXPECT_EQ(handlers.blockingThreads(), 0);
  EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/version")), 200);
  EXPECT_EQ(handlers.blockingThreads(), 1);
  EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/version")), 200);
  EXPECT_EQ(handlers.blockingThreads(), 1);  // the same thread again
}

TEST(ServerCurl, RequestIDsEchoedOnlyInLowerCaseUUIDForm) {
  Daemon d;
  ASSERT_FALSE(d.Start());
  const std::string lower = "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b";
  std::string ok = d.Curl("-H 'X-Velto-Request-ID: " + lower + "' http://x/v1/nodes/");
  EXPECT_TRUE(HasHeader(ok, "X-Velto-Request-Id: " + lower) ||
              HasHeader(ok, "X-Velto-Request-ID: " + lower))
      << ok;
  for (std::string bad : {std::string("0F8E3B2A-1C4D-4E5F-9A6B-7C8D9E0F1A2B"),
                          std::string("12345678901234567890123456789012")}) {
    std::string reply = d.Curl("-H 'X-Velto-Request-ID: " + bad + "' http://x/v1/status");
    EXPECT_EQ(reply.find("Request-I"), std::string::npos) << reply;
  }
}

TEST(ServerLifecycle, PIDFileSecondDaemonAndOrderlyStop) {
  Daemon d;
  ASSERT_FALSE(d.Start());
  EXPECT_EQ(d.ready_line().substr(0, 8), "READY=1\n");
  config::Paths p = d.fixture().store.Paths();
  struct stat st {};
  ASSERT_EQ(::stat(p.PIDFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(velto::testing::ReadFile(p.PIDFile), std::to_string(d.server().service().identity().pid) + "\n");

  // A second daemon on the same paths refuses at once.
  Result<std::unique_ptr<Server>> second = compose::NewDaemonServer([&] {
    compose::DaemonOptions o;
    o.version = "9.9.9";
    o.store = &d.fixture().store;
    o.lifecycle = "unmanaged";
    o.clock = &SystemClock::Default();
    o.probeTimeout = std::chrono::seconds(10);  // the first answers, however busy the machine
    o.service = d.fixture().Options();
    return o;
  }());
  ASSERT_TRUE(second);
  velto::testing::IoLoop loop;
  Error refused = loop.Run([](Server* s) -> boost::asio::awaitable<Error> {
    Status st = co_await s->Run(Context::Background());
    co_return st ? Error() : st.error();
  }(second->get()));
  EXPECT_TRUE(errors::Is(refused, ErrControlDaemonAlreadyRunning));
  EXPECT_EQ(refused.Message(), "velto control daemon already running: " + p.ControlAddr);

  EXPECT_FALSE(d.Stop());
  EXPECT_FALSE(std::filesystem::exists(p.PIDFile));
  EXPECT_FALSE(std::filesystem::exists(p.ControlAddr));
}

TEST(ServerLifecycle, ForeignListenerKeepsItsSocket) {
  Daemon d;
  config::Paths p = d.fixture().store.Paths();
  std::filesystem::create_directories(p.RuntimeDir);
  // Something that accepts but never answers: the probe gives up, the listen refuses.
  Result<pipe::Listener> foreign = pipe::Listen(p.ControlAddr + ".x", 0600);
  ASSERT_TRUE(foreign);
  std::filesystem::rename(p.ControlAddr + ".x", p.ControlAddr);
  Error err = d.Start();
  EXPECT_TRUE(err.Message().starts_with("listen control socket: ")) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(p.ControlAddr));
}

TEST(ServerLifecycle, RestartOnlyForUnmanagedDaemons) {
  // What the successor would find when it starts: no socket, no PID file, a closed service.
  struct Found {
    bool socket = true, pid_file = true, admits_workers = true;
  };
  struct FakeRestart : selfRestartCommand {
    std::shared_ptr<std::promise<Found>> started;
    std::function<Found()> look;
    Status Start() override {
      started->set_value(look());
      return {};
    }
  };
  auto started = std::make_shared<std::promise<Found>>();
  Daemon* running = nullptr;
  auto restart = [started, &running](compose::DaemonOptions& o) {
    velto::testing::Scripted(o).newSelfRestartCommand =
        [started, &running]() -> Result<std::unique_ptr<selfRestartCommand>> {
      auto c = std::make_unique<FakeRestart>();
      c->started = started;
      Daemon* d = running;
      c->look = [d] {
        config::Paths p = d->fixture().store.Paths();
        return Found{std::filesystem::exists(p.ControlAddr), std::filesystem::exists(p.PIDFile),
                     d->server().service().background().startWorker([] {})};
      };
      return std::unique_ptr<selfRestartCommand>(std::move(c));
    };
  };
  {
    Daemon managed("systemd", restart);
    ASSERT_FALSE(managed.Start());
    std::string reply = managed.Curl("-X POST http://x/internal/restart");
    EXPECT_EQ(HTTPStatusOf(reply), 501) << reply;
    EXPECT_EQ(HTTPBodyOf(reply),
              "{\"error\":\"daemon-side restart is only supported for unmanaged daemon "
              "lifecycle\"}\n");
  }
  {
    Daemon d("unmanaged", restart);
    running = &d;
    ASSERT_FALSE(d.Start());
    std::string reply = d.Curl("-X POST http://x/internal/restart");
    EXPECT_EQ(HTTPStatusOf(reply), 200) << reply;
    EXPECT_EQ(HTTPBodyOf(reply), "{\"status\":\"restarting\"}\n");
    // The daemon stops by itself, and starts its successor as the very last step.
    EXPECT_FALSE(d.run().get());
    Found found = started->get_future().get();
    EXPECT_FALSE(found.socket);
    EXPECT_FALSE(found.pid_file);
    EXPECT_FALSE(found.admits_workers);
    EXPECT_EQ(d.undoSteps().back(), "restart");
  }
}

// The service's paths for one daemon, while it lives.
class AsServicePaths {
 public:
  explicit AsServicePaths(Daemon& d) : saved_(config::resolveServicePathsFunc) {
    config::Paths paths = d.fixture().store.Paths();
    config::resolveServicePathsFunc = [paths]() -> Result<config::Paths> { return paths; };
  }
  ~AsServicePaths() { config::resolveServicePathsFunc = saved_; }

 private:
  std::function<Result<config::Paths>()> saved_;
};

// A request as uid 65534 with the given setpriv group option: the status code (000: no
// connection) and the body, one line per URL.
std::string AsNobody(const std::string& groups, const std::string& socket,
                     const std::string& args) {
  return CommandOutput("setpriv --reuid=65534 --regid=65534 " + groups +
                       " curl -s -w ' %{http_code}\\n' --unix-socket " + socket + " " + args +
                       " 2>&1");
}

TEST(ServerIdentity, OnlyRootAndTheOperatorGroupCommandTheService) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  velto::testing::TestWithPrivateEtc([] {
    ASSERT_TRUE(velto::testing::RunAccountTool({"groupadd", "--system", "velto"}));
    const long velto_gid = velto::testing::GroupIDOf("velto");
    ASSERT_GT(velto_gid, 0);
    // Were the restart below let through, it would start nothing but this stand-in.
    Daemon d("unmanaged", [](compose::DaemonOptions& o) {
      velto::testing::Scripted(o).newSelfRestartCommand =
          []() -> Result<std::unique_ptr<selfRestartCommand>> {
        return Fail(Error::New("no restart in this test"));
      };
    });
    AsServicePaths service(d);
    ASSERT_FALSE(d.Start());
    const std::string sock = d.addr();
    std::filesystem::permissions(d.fixture().dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(std::filesystem::path(sock).parent_path(),
                                 std::filesystem::perms(0755));
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(static_cast<long>(st.st_gid), velto_gid);

    // Not a member: the socket's mode refuses the connection.
    EXPECT_EQ(AsNobody("--clear-groups", sock, "http://x/v1/status"), " 000\n");

    // With the mode widened by hand, the server refuses every route itself, before it runs
    // (the shutdown did not stop the daemon; were the restart let through, it would start
    // nothing but the stand-in above).
    ASSERT_EQ(::chmod(sock.c_str(), 0666), 0);
    Server::Impl impl;
    std::string urls;
    size_t n = 0;
    for (const auto& [path, handler] : buildRoutes(impl, nullptr, nullptr)) {
      urls += " http://x" + path;
      ++n;
    }
    const std::string refused =
        "{\"error\":\"velto authentication error: only root and members of the group velto may "
        "command the service\"}\n 403\n";
    std::string expected;
    for (size_t i = 0; i < n; ++i) expected += refused;
    EXPECT_EQ(AsNobody("--clear-groups", sock, "-X POST -d '{}'" + urls), expected);
    EXPECT_EQ(AsNobody("--clear-groups", sock, "http://x/v1/status http://x/v1/nodes/none"),
              refused + refused);
    // A process that carries the group counts for nothing: the account database decides.
    ASSERT_EQ(::chmod(sock.c_str(), 0660), 0);
    EXPECT_EQ(AsNobody("--groups=" + std::to_string(velto_gid), sock, "http://x/v1/status"),
              refused);
    EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200) << "root still commands it";
    bool logged = false;
    for (const auto& e : d.server().service().logs().Logs()) {
      logged |= e.Level == "INFO" && e.Message.starts_with(
                                         "control command method=POST path=/internal/shutdown "
                                         "status=403 ");
    }
    EXPECT_TRUE(logged);

    // A member: commands work; the administrator routes still need an administrator.
    ASSERT_TRUE(velto::testing::RunAccountTool({"usermod", "-a", "-G", "velto", "nobody"}));
    auto member = [&](const std::string& args) { return AsNobody("--init-groups", sock, args); };
    EXPECT_TRUE(member("http://x/v1/status").ends_with(" 200\n"));
    EXPECT_TRUE(member("-X POST -H 'X-Velto-Control-Version: 1' http://x/v1/disconnect")
                    .ends_with(" 200\n"));
    const std::string admin_only =
        "{\"error\":\"velto authentication error: administrator rights are required for this "
        "operation\"}\n 403\n";
    EXPECT_EQ(member("-X DELETE -H 'X-Velto-Control-Version: 1' http://x/v1/config/api-url"),
              admin_only);
    EXPECT_EQ(member("-X POST -H 'X-Velto-Control-Version: 1' -d '{}' "
                     "http://x/v1/config/import/qt"),
              admin_only);
    // Made an administrator in the account database, the same process may.
    ASSERT_TRUE(velto::testing::RunAccountTool({"usermod", "-a", "-G", "sudo", "nobody"}));
    EXPECT_TRUE(member("-X DELETE -H 'X-Velto-Control-Version: 1' http://x/v1/config/api-url")
                    .ends_with(" 200\n"));
    EXPECT_FALSE(d.Stop());
  });
}

TEST(ServerIdentity, WithoutTheGroupOnlyRootCommandsTheService) {
  velto::testing::TestWithPrivateEtc([] {
    ASSERT_EQ(velto::testing::GroupIDOf("velto"), -1) << "this machine has a group velto";
    Daemon d;
    AsServicePaths service(d);
    ASSERT_FALSE(d.Start());
    struct stat st {};
    ASSERT_EQ(::stat(d.addr().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_gid, 0u);
    bool warned = false;
    for (const auto& e : d.server().service().logs().Logs()) {
      warned |=
          e.Level == "WARN" && e.Message ==
                                   "group velto does not exist: only root can command the service "
                                   "until the service install creates it";
    }
    EXPECT_TRUE(warned);
    EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200);
  });
}

TEST(ServerIdentity, TheCallerRecordOnTheServiceSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  velto::testing::TestWithPrivateEtc([] {
    ASSERT_TRUE(velto::testing::RunAccountTool({"groupadd", "--system", "velto"}));
    ASSERT_TRUE(velto::testing::RunAccountTool({"usermod", "-a", "-G", "velto", "nobody"}));
    std::mutex mu;
    std::vector<controlCaller> seen;
    // The real resolver, recorded; a failing one once `refuse` is set.
    std::atomic<bool> refuse{false};
    Daemon d("unmanaged", [&](compose::DaemonOptions& o) {
      velto::testing::Scripted(o).resolveControlCaller = [&](const pipe::PeerCredentials& peer,
                                                             const ServerOptions& opts) {
        if (refuse) return Result<controlCaller>(std::unexpected(Error::New("no such account")));
        Result<controlCaller> c = resolveControlCaller(peer, opts);
        std::lock_guard lock(mu);
        if (c) seen.push_back(*c);
        return c;
      };
    });
    AsServicePaths service(d);
    ASSERT_FALSE(d.Start());
    std::filesystem::permissions(d.fixture().dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(std::filesystem::path(d.addr()).parent_path(),
                                 std::filesystem::perms(0755));
    EXPECT_EQ(AsNobody("--init-groups", d.addr(), "-o /dev/null http://x/v1/status"), " 200\n");
    EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200);
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].SID, "65534");
      EXPECT_EQ(seen[0].UID, "65534");
      EXPECT_EQ(seen[0].Username, "nobody");
      EXPECT_TRUE(seen[0].IsOperator);
      EXPECT_FALSE(seen[0].IsAdmin);
      EXPECT_FALSE(seen[0].IsSystem);
      EXPECT_EQ(seen[1].SID, "0");
      EXPECT_TRUE(seen[1].IsSystem);
      EXPECT_TRUE(seen[1].IsAdmin);
      EXPECT_TRUE(seen[1].IsOperator);
      EXPECT_EQ(seen[1].Username, "root");
    }

    // A resolver that fails: 403 with both texts and the warning; the handler never runs.
    std::vector<std::string> warnings;
    logx::Output saved_out = logx::SetOutput([&](std::string_view line) {
      std::lock_guard lock(mu);
      warnings.emplace_back(line);
    });
    refuse = true;
    std::string refused = d.Curl("-X POST http://x/v1/connect");
    EXPECT_EQ(HTTPStatusOf(refused), 403) << refused;
    EXPECT_EQ(HTTPBodyOf(refused),
              "{\"error\":\"velto authentication error: authenticated Windows user or "
              "LocalSystem is required for this operation: caller identity unavailable\"}\n");
    logx::SetOutput(saved_out);
    bool refusal_logged = false;
    for (const auto& e : d.server().service().logs().Logs()) {
      refusal_logged |=
          e.Level == "INFO" &&
          e.Message.starts_with("control command method=POST path=/v1/connect status=403 ");
    }
    EXPECT_TRUE(refusal_logged);
    {
      std::lock_guard lock(mu);
      bool found = false;
      for (const std::string& w : warnings) {
        found |= w.find("[WARN] resolve Windows control caller failed: no such account") !=
                 std::string::npos;
      }
      EXPECT_TRUE(found);
    }
    EXPECT_FALSE(d.Stop());
  });
}

TEST(ServerIdentity, AnotherUserCannotCommandAUsersDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  Daemon d;
  ASSERT_FALSE(d.Start());
  std::string path = d.addr();
  std::filesystem::permissions(d.fixture().dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(d.fixture().store.Paths().RuntimeDir, std::filesystem::perms(0755));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AsNobody("--clear-groups", path, "http://x/v1/status"), " 000\n");
  // With the mode widened by hand, the server refuses anyone but its owner and root.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const std::string refused =
      "{\"error\":\"velto authentication error: only uid 0, the daemon's owner, and root may "
      "command this daemon\"}\n 403\n";
  EXPECT_EQ(AsNobody("--clear-groups", path, "http://x/v1/status -X POST http://x/v1/disconnect"),
            refused + refused);
  EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200);
}

TEST(ServerRequestLog, CommandsReadsAndPolls) {
  Daemon d;
  ASSERT_FALSE(d.Start());
  const std::string id = "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b";
  d.Curl("-X POST -H 'X-Velto-Request-ID: " + id + "' http://x/v1/connect");
  d.Curl("-X POST -H 'X-Velto-Control-Version: 7' http://x/v1/connect");
  d.Curl("http://x/v1/nodes");
  d.Curl("http://x/v1/status");
  d.Curl("-X POST http://x/v1/session/logout");
  std::vector<state::LogEntry> logs = d.server().service().logs().Logs();
  std::vector<std::string> lines;
  for (const auto& e : logs) {
    if (e.Message.starts_with("control command")) lines.push_back(e.Level + " " + e.Message);
    EXPECT_EQ(e.Message.find("hunter2"), std::string::npos) << e.Message;
  }
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      lines[0].starts_with("INFO control command method=POST path=/v1/connect status=401 "
                           "elapsed_ms="))
      << lines[0];
  EXPECT_NE(lines[0].find(" request_id=" + id + " phase=handled at="), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("INFO control command method=POST path=/v1/connect status=409"))
      << lines[1];
  EXPECT_TRUE(
      lines[2].starts_with("INFO control command method=POST path=/v1/session/logout "
                           "status=200"))
      << lines[2];
}

TEST(ServerRaw, BodiesAndHeadersAtTheirLimits) {
  Daemon d("unmanaged", [](compose::DaemonOptions& o) {
    o.limits.read_header_timeout = std::chrono::milliseconds(300);
    // The whole body's deadline: long enough for the over-size bodies (several MiB) to reach the
    // size limit on a loaded machine, which must be what ends them; the slow body waits it out.
    o.limits.body_timeout = std::chrono::seconds(3);
  });
  ASSERT_FALSE(d.Start());
  const std::string script = velto::testing::SourceDir() / "tests/control/server/raw_client.py";
  std::string out = CommandOutput("/usr/bin/python3 " + script + " " + d.addr());
  EXPECT_NE(out.find("brace 400 {\"error\":\"decode request: unexpected EOF\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("empty-select 400 {\"error\":\"decode request: EOF\"}"), std::string::npos)
      << out;
  // An empty body reaches the mode switch, which refuses the empty transport.
  EXPECT_NE(out.find("empty-mode 400 {\"error\":\"velto invalid input: unsupported mode "
                     "transport \\\"\\\"\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("too-large 413 {\"error\":\"request body is too large\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("too-large-profile 413 {\"error\":\"profile request is too large\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("too-large-chunked 413 {\"error\":\"profile request is too large\"}"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("big-header 431"), std::string::npos) << out;
  EXPECT_NE(out.find("slow-header closed"), std::string::npos) << out;
  EXPECT_NE(out.find("slow-body closed"), std::string::npos) << out;
}

TEST(ServerLifecycle, UndoStepsRunInReverseWhereverTheStartStops) {
  struct Case {
    std::string where;
    std::function<void(config::Paths&)> paths;
    const char* notify_socket = nullptr;
    std::string error;  // the beginning of Run's error; empty: an orderly stop
    std::vector<std::string> steps;
  };
  const std::vector<std::string> after_listen = {"service", "shutdown", "daemon-work",
                                                 "background-context", "restart"};
  auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
  };
  const Case cases[] = {
      {"listen",
       [](config::Paths& p) {
         p.ControlAddr = p.RuntimeDir + "/" + std::string(120, 's') + ".sock";
         p.SocketPath = p.ControlAddr;
       },
       nullptr, "listen control socket: unix socket path too long: ", after_listen},
      {"pid file", [](config::Paths& p) { std::filesystem::create_directories(p.PIDFile); },
       nullptr, "open ", with({"listener"}, after_listen)},
      {"readiness", nullptr, "@",
       "systemd notify ready failed: NOTIFY_SOCKET abstract socket is empty",
       with({"pid-file", "listener"}, after_listen)},
      {"orderly stop", nullptr, nullptr, "", with({"pid-file", "listener"}, after_listen)},
  };
  for (const Case& c : cases) {
    Daemon d("unmanaged", nullptr, c.paths);
    Error err = d.Start(c.notify_socket);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      err = d.Stop();
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.error))
          << "where: " << c.where << ": " << err.Message();
    }
    EXPECT_EQ(d.undoSteps(), c.steps) << "where: " << c.where;
    config::Paths p = d.fixture().store.Paths();
    EXPECT_EQ(std::filesystem::is_regular_file(p.PIDFile), false) << "where: " << c.where;
    EXPECT_FALSE(std::filesystem::exists(p.ControlAddr)) << "where: " << c.where;
    EXPECT_FALSE(d.server().service().background().startWorker([] {})) << "where: " << c.where;
  }
}

// A raw client on the control socket.
class RawConn {
 public:
  explicit RawConn(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    error_ = errno;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }
  int error() const { return error_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // One reply (its Content-Length body included), or what came before the end of the stream.
  std::string ReadReply() { return velto::testing::ReadHTTPReply(fd_); }
  // Whether the server closed the connection (after what it still sent).
  bool ClosedByPeer() {
    char buf[64];
    return ::recv(fd_, buf, sizeof(buf), 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
};

TEST(ServerShutdown, ARequestStillArrivingFinishesWithinTheGraceAndNoLonger) {
  const std::string request = "GET /v1/nodes/ HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool completes : {true, false}) {
    SCOPED_TRACE(completes ? "completed within the grace" : "stalled past the grace");
    Daemon d("unmanaged", [&](compose::DaemonOptions& o) {
      o.limits.read_header_timeout = std::chrono::seconds(60);
      o.limits.shutdown_grace =
          completes ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(200);
    });
    ASSERT_FALSE(d.Start());
    RawConn c(d.addr());
    ASSERT_TRUE(c.connected());
    // One whole request first: the connection is then served and idle between requests.
    c.Send(request);
    EXPECT_EQ(HTTPStatusOf(c.ReadReply()), 404);
    c.Send(request.substr(0, 20));

    std::future<Error> stopped = std::async(std::launch::async, [&d] { return d.Stop(); });
    // The stop has begun once the server accepts nothing more.
    ASSERT_TRUE(velto::testing::Eventually([&] {
      RawConn probe(d.addr());
      return !probe.connected();
    }));
    if (completes) {
      c.Send(request.substr(20));
      std::string reply = c.ReadReply();
      EXPECT_EQ(HTTPStatusOf(reply), 404) << reply;
      EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
    }
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_FALSE(stopped.get());
  }
}

// The grace runs on the server's clock; a stop with a connection still open must not depend on
// that clock moving (a fake clock in tests, or a suspended machine's monotonic clock).
TEST(ServerShutdown, AnOpenConnectionDoesNotHoldTheStopOnAStoppedClock) {
  const std::string request = "GET /v1/nodes/ HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "a request half sent" : "idle between requests");
    FakeClock clock(Time::FromUnix(1700000000));
    Daemon d("unmanaged", [&](compose::DaemonOptions& o) {
      o.clock = &clock;
      o.limits.shutdown_grace = std::chrono::milliseconds(200);
    });
    ASSERT_FALSE(d.Start());
    RawConn c(d.addr());
    ASSERT_TRUE(c.connected());
    c.Send(request);
    EXPECT_EQ(HTTPStatusOf(c.ReadReply()), 404);
    if (partial) c.Send(request.substr(0, 20));
    std::future<Error> stopped = std::async(std::launch::async, [&d] { return d.Stop(); });
    if (partial) {
      // The half-sent request holds the stop until its grace is over on the server's clock.
      ASSERT_TRUE(velto::testing::Eventually([&] {
        RawConn probe(d.addr());
        return !probe.connected();
      }));
      ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::milliseconds(200), 1));
      clock.Advance(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(c.ClosedByPeer());
    EXPECT_FALSE(stopped.get());
  }
}

// The watchdog is fed at half the manager's interval while the accept loop's executor runs the
// probe each feed leaves on it. While a task holds that executor (the server accepts nothing), the
// feed's rounds come and go without a datagram, for longer than the manager's whole interval;
// once the executor is free the feed goes on. Each round ends by arming the next one's timer, so
// a round's decision is complete once that timer is there.
TEST(ServerWatchdog, FedWhileServingAndNotWhileTheServerLoopIsHeld) {
  using std::chrono::milliseconds;
  FakeClock clock(Time::FromUnix(1700000000));
  ::setenv("WATCHDOG_USEC", "20000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  Daemon d("unmanaged", [&](compose::DaemonOptions& o) { o.clock = &clock; });
  Error started = d.Start();
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  ASSERT_FALSE(started) << started.Message();
  ReadyReceiver& manager = d.notifications();
  const Duration half = std::chrono::seconds(10);
  auto round = [&] {
    const MonoTime next = clock.Monotonic() + half;
    clock.Advance(half);
    return clock.WaitForTimersAt(next + half, 1);
  };
  // What the server's executor has run by the time it runs this.
  auto drain = [&] {
    std::promise<void> ran;
    boost::asio::post(d.executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  };
  EXPECT_EQ(manager.Read(milliseconds(30000)), "WATCHDOG=1") << "the first comes with readiness";
  ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + half, 1));
  drain();
  ASSERT_TRUE(round());
  EXPECT_EQ(manager.Read(milliseconds(30000)), "WATCHDOG=1");

  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  boost::asio::post(d.executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  // The probe of the last feed ran before the hold began: one more feed is owed to it.
  ASSERT_TRUE(round());
  EXPECT_EQ(manager.Read(milliseconds(30000)), "WATCHDOG=1");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(round());
    EXPECT_EQ(manager.Read(milliseconds(0)), "") << "fed while the server's executor was held";
  }
  release.set_value();
  drain();
  ASSERT_TRUE(round());
  EXPECT_EQ(manager.Read(milliseconds(30000)), "WATCHDOG=1");
  EXPECT_FALSE(d.Stop());
}

// The diagnostic log's lines of category "control"; the sink can be held to fill the trace queue.
class controlDiagLines {
 public:
  controlDiagLines() {
    diaglog::SetEnabled([](std::string_view level, std::string_view category) {
      return level == "debug" && category == "control";
    });
    restore_ = diaglog::SetLogger(
        [this](std::string_view, std::string_view category, std::string_view message) {
          if (category != "control") return;
          std::unique_lock lock(mu_);
          lines_.emplace_back(message);
          cv_.notify_all();
          cv_.wait(lock, [&] { return !hold_; });
        });
  }
  ~controlDiagLines() {
    Release();
    restore_();
    diaglog::SetEnabled(nullptr);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The lines once there are at least n.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return lines_.size() >= n; });
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool hold_ = false;
  std::function<void()> restore_;
};

TEST(ServerRequestLog, PollsTracedWithControlDebuggingAndABurstOfDropsReportedOnce) {
  controlDiagLines diag;
  Daemon d;
  ASSERT_FALSE(d.Start());
  const std::string id = "0f8e3b2a-1c4d-4e5f-9a6b-7c8d9e0f1a2b";
  d.Curl("-H 'X-Velto-Request-ID: " + id + "' http://x/v1/status");
  std::vector<std::string> lines = diag.WaitFor(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("control trace request_id=" + id +
                                   " phase=received path=/v1/status at="))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("control command method=GET path=/v1/status status="))
      << lines[1];
  EXPECT_NE(lines[1].find(" request_id=" + id + " phase=handled at="), std::string::npos);
  // A read that is no poll: one line of its own, straight to the diagnostic log.
  d.Curl("http://x/v1/nodes");
  lines = diag.WaitFor(3);
  EXPECT_TRUE(lines[2].starts_with("control command method=GET path=/v1/nodes status="))
      << lines[2];
  EXPECT_EQ(lines[2].find("request_id"), std::string::npos);

  // The drain holds one line; 128 wait behind it, the rest of 150 are dropped.
  diag.Hold();
  d.Curl("http://x/v1/status");
  ASSERT_EQ(diag.WaitFor(4).size(), 4u);
  std::string many;
  for (int i = 0; i < 150; ++i) many += " http://x/v1/status";
  d.Curl(many);
  diag.Release();
  lines = diag.WaitFor(4 + 1 + 128);
  ASSERT_GE(lines.size(), 5u + 128u);
  EXPECT_EQ(lines[4], "control trace dropped=22");
  for (size_t i = 5; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("control command method=GET path=/v1/status")) << lines[i];
  }
  EXPECT_EQ(lines.size(), 5u + 128u);
}

}  // namespace
}  // namespace velto::control::server
