#include "control/server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "control/server/internal.h"
#include "log/logx/logx.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"
#include "support/test_support.h"

namespace velto::control::server {
namespace {

using velto::testing::ServiceFixture;

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A datagram receiver standing in for the service manager: Run's readiness says when it serves.
class ReadyReceiver {
 public:
  explicit ReadyReceiver(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  }
  ~ReadyReceiver() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  // The datagram if one arrives within ms.
  std::string Read(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
};

// One daemon over a temporary store, run on a loop of its own; Start returns once it is ready.
class Daemon {
 public:
  explicit Daemon(std::string lifecycle = "unmanaged",
                  std::function<void(ServerOptions&)> adjust = nullptr)
      : fixture_([](config::Paths& p) {
          std::filesystem::path run = std::filesystem::path(p.RuntimeDir);
          p.SocketPath = (run / "control.sock").string();
          p.ControlAddr = p.SocketPath;
          p.PIDFile = (run / "velto.pid").string();
        }) {
    opts_.version = "9.9.9";
    opts_.store = &fixture_.store;
    opts_.lifecycle = std::move(lifecycle);
    opts_.killSwitchGuard = &fixture_.guard;
    opts_.clock = &SystemClock::Default();
    opts_.service = fixture_.Options();
    opts_.service.clock = &SystemClock::Default();
    if (adjust) adjust(opts_);
  }
  ~Daemon() { Stop(); }

  std::string addr() { return fixture_.store.Paths().ControlAddr; }
  Server& server() { return *server_->value(); }

  // Builds and runs the server; ready after the readiness datagram, or the error Run returned.
  Error Start() {
    server_ = NewServerWithOptions(opts_);
    if (!*server_) return server_->error();
    paths_ = fixture_.store.Paths();
    std::filesystem::create_directories(paths_.RuntimeDir);
    ReadyReceiver ready((std::filesystem::path(paths_.RuntimeDir) / "notify.sock").string());
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    run_ = boost::asio::co_spawn(
        boost::asio::make_strand(loop_.executor()),
        [](Server* s, Context ctx) -> boost::asio::awaitable<Error> {
          Status st = co_await s->Run(ctx);
          co_return st ? Error() : st.error();
        }(server_->value().get(), ctx),
        boost::asio::use_future);
    // Either the readiness datagram or Run's early failure, whichever comes.
    for (;;) {
      ready_line_ = ready.Read(20);
      if (!ready_line_.empty()) return {};
      if (run_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        return run_.get();
      }
    }
  }

  Error Stop() {
    if (!run_.valid()) return {};
    cancel_();
    return run_.get();
  }
  std::future<Error>& run() { return run_; }
  const std::string& ready_line() const { return ready_line_; }
  ServiceFixture& fixture() { return fixture_; }

  // curl on the socket: the status line and headers (-i) and the body.
  std::string Curl(const std::string& args) {
    return Shell("curl -s -i --max-time 10 --unix-socket " + addr() + " " + args + " 2>&1");
  }

 private:
  ServiceFixture fixture_;
  ServerOptions opts_;
  config::Paths paths_;
  std::optional<Result<std::unique_ptr<Server>>> server_;
  velto::testing::IoLoop loop_;
  std::future<Error> run_;
  CancelFunc cancel_;
  std::string ready_line_;
};

int StatusOf(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(reply.substr(9, 3));
}
std::string BodyOf(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}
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
    return std::regex_replace(mismatch, std::regex("%s"), v) + "\n";
  };
  const std::string version =
      "{\"version\":\"9.9.9\",\"api_version\":\"1\",\"capabilities\":[\"exact_group_selector\"]}\n";
  const std::string not_impl = "{\"error\":\"velto control route not implemented\"}\n";
  const Case cases[] = {
      {"http://x/v1/version", 200, version},
      {"-H 'X-Velto-Control-Version:  1 ' http://x/v1/version", 200, version},
      {"-X POST -d '{}' http://x/v1/connect", 501, not_impl},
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
    EXPECT_EQ(StatusOf(reply), c.status) << "where: " << c.args << "\n" << reply;
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(reply), c.body) << "where: " << c.args;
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
  EXPECT_EQ(velto::testing::ReadFile(p.PIDFile), std::to_string(d.server().service().PID()) + "\n");

  // A second daemon on the same paths refuses at once.
  Result<std::unique_ptr<Server>> second = NewServerWithOptions([&] {
    ServerOptions o;
    o.version = "9.9.9";
    o.store = &d.fixture().store;
    o.lifecycle = "unmanaged";
    o.clock = &SystemClock::Default();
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
  EXPECT_TRUE(err.Message().starts_with("listen named pipe: ")) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(p.ControlAddr));
}

TEST(ServerLifecycle, RestartOnlyForUnmanagedDaemons) {
  struct FakeRestart : selfRestartCommand {
    std::shared_ptr<std::promise<void>> started;
    Status Start() override {
      started->set_value();
      return {};
    }
  };
  auto started = std::make_shared<std::promise<void>>();
  auto saved = newSelfRestartCommand;
  newSelfRestartCommand = [started]() -> Result<std::unique_ptr<selfRestartCommand>> {
    auto c = std::make_unique<FakeRestart>();
    c->started = started;
    return std::unique_ptr<selfRestartCommand>(std::move(c));
  };
  {
    Daemon managed("systemd");
    ASSERT_FALSE(managed.Start());
    std::string reply = managed.Curl("-X POST http://x/internal/restart");
    EXPECT_EQ(StatusOf(reply), 501) << reply;
    EXPECT_EQ(BodyOf(reply),
              "{\"error\":\"daemon-side restart is only supported for unmanaged daemon "
              "lifecycle\"}\n");
  }
  {
    Daemon d("unmanaged");
    ASSERT_FALSE(d.Start());
    std::string reply = d.Curl("-X POST http://x/internal/restart");
    EXPECT_EQ(StatusOf(reply), 200) << reply;
    EXPECT_EQ(BodyOf(reply), "{\"status\":\"restarting\"}\n");
    // The daemon stops by itself, and only then starts its successor.
    EXPECT_FALSE(d.run().get());
    started->get_future().get();
    EXPECT_FALSE(std::filesystem::exists(d.fixture().store.Paths().ControlAddr));
  }
  newSelfRestartCommand = saved;
}

TEST(ServerIdentity, StandardUserAndRootOnTheServiceSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  std::mutex mu;
  std::vector<controlCaller> seen;
  auto saved_resolver = resolveControlCallerFunc;
  resolveControlCallerFunc = [&](const pipe::PeerCredentials& peer, const std::string& group) {
    Result<controlCaller> c = resolveControlCaller(peer, group);
    std::lock_guard lock(mu);
    if (c) seen.push_back(*c);
    return c;
  };
  // This daemon's paths are the service's.
  config::Paths service_paths;
  auto saved_service = config::resolveServicePathsFunc;
  Daemon d;
  service_paths = d.fixture().store.Paths();
  config::resolveServicePathsFunc = [&]() -> Result<config::Paths> { return service_paths; };
  ASSERT_FALSE(d.Start());
  std::filesystem::permissions(d.fixture().dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(service_paths.RuntimeDir, std::filesystem::perms(0755));
  struct stat st {};
  ASSERT_EQ(::stat(service_paths.ControlAddr.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  std::string as_user = Shell(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -i "
      "--unix-socket " +
      service_paths.ControlAddr + " http://x/v1/status 2>&1");
  EXPECT_EQ(StatusOf(as_user), 200) << as_user;
  std::string as_root = d.Curl("http://x/v1/status");
  EXPECT_EQ(StatusOf(as_root), 200) << as_root;
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].SID, "65534");
    EXPECT_EQ(seen[0].UID, "65534");
    EXPECT_FALSE(seen[0].IsAdmin);
    EXPECT_FALSE(seen[0].IsSystem);
    EXPECT_EQ(seen[1].SID, "0");
    EXPECT_TRUE(seen[1].IsSystem);
    EXPECT_TRUE(seen[1].IsAdmin);
    EXPECT_EQ(seen[1].Username, "root");
  }

  // A resolver that fails: 403 with both texts and the warning; the handler never runs.
  std::vector<std::string> warnings;
  logx::Output saved_out = logx::SetOutput([&](std::string_view line) {
    std::lock_guard lock(mu);
    warnings.emplace_back(line);
  });
  resolveControlCallerFunc = [](const pipe::PeerCredentials&, const std::string&) {
    return Result<controlCaller>(std::unexpected(Error::New("no such account")));
  };
  std::string refused = d.Curl("-X POST http://x/v1/connect");
  EXPECT_EQ(StatusOf(refused), 403) << refused;
  EXPECT_EQ(BodyOf(refused),
            "{\"error\":\"velto authentication error: authenticated Windows user or LocalSystem "
            "is required for this operation: caller identity unavailable\"}\n");
  logx::SetOutput(saved_out);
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
  resolveControlCallerFunc = saved_resolver;
  config::resolveServicePathsFunc = saved_service;
}

TEST(ServerIdentity, AnotherUserCannotReachAUsersSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to call as uid 65534";
  Daemon d;
  ASSERT_FALSE(d.Start());
  std::string path = d.fixture().store.Paths().ControlAddr;
  std::filesystem::permissions(d.fixture().dir.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(d.fixture().store.Paths().RuntimeDir, std::filesystem::perms(0755));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out = Shell(
      "setpriv --reuid=65534 --regid=65534 --clear-groups curl -s -o /dev/null "
      "-w '%{http_code}' --unix-socket " +
      path +
      " http://x/v1/status; echo "
      " rc=$?");
  EXPECT_NE(out.find("000"), std::string::npos) << out;
  EXPECT_EQ(out.find("200"), std::string::npos) << out;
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
  std::vector<state::LogEntry> logs = d.server().service().Logs();
  std::vector<std::string> lines;
  for (const auto& e : logs) {
    if (e.Message.starts_with("control command")) lines.push_back(e.Level + " " + e.Message);
    EXPECT_EQ(e.Message.find("hunter2"), std::string::npos) << e.Message;
  }
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      lines[0].starts_with("INFO control command method=POST path=/v1/connect status=501 "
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
  Daemon d("unmanaged", [](ServerOptions& o) {
    o.limits.read_header_timeout = std::chrono::milliseconds(300);
    o.limits.body_timeout = std::chrono::milliseconds(300);
  });
  ASSERT_FALSE(d.Start());
  const std::string script = velto::testing::SourceDir() / "tests/control/server/raw_client.py";
  std::string out = Shell("/usr/bin/python3 " + script + " " + d.addr());
  EXPECT_NE(out.find("brace 400 {\"error\":\"decode request: unexpected EOF\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("empty-select 400 {\"error\":\"decode request: EOF\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("empty-mode 501"), std::string::npos) << out;
  EXPECT_NE(out.find("too-large 413 {\"error\":\"request body is too large\"}"), std::string::npos)
      << out;
  EXPECT_NE(out.find("big-header 431"), std::string::npos) << out;
  EXPECT_NE(out.find("slow-header closed"), std::string::npos) << out;
  EXPECT_NE(out.find("slow-body closed"), std::string::npos) << out;
}

}  // namespace
}  // namespace velto::control::server
