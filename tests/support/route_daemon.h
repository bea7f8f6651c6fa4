// The route tests' daemon, which the command tests share: the real control server over the real
// control service, a temporary store and the test backend, on a socket in a temporary directory,
// run on a loop of its own. Requests go through curl on the socket, or a command's control client.
// On the service's socket (service_socket) a second identity, uid 65534, calls through setpriv;
// WithNobodyAnOperator gives it the right to.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "control/server/server.h"
#include "daemon/compose/compose.h"
#include "support/backed_service_fixture.h"
#include "support/io_loop.h"
#include "support/private_etc.h"
#include "support/recording_operations.h"
#include "support/run_server.h"

namespace velto::control::server::routetest {

// Standard output of a shell command.
inline std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A reply as curl -i prints it.
inline int ReplyStatus(const std::string& reply) {
  size_t at = reply.rfind("HTTP/1.1 ");
  if (at == std::string::npos) return 0;
  return std::stoi(reply.substr(at + 9, 3));
}
inline std::string ReplyBody(const std::string& reply) {
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}
inline bool ReplyHas(const std::string& reply, const std::string& header_line) {
  return reply.find(header_line + "\r\n") != std::string::npos;
}
// The error body of a reply: {"error": text} and a line feed.
inline std::string ErrorBody(const std::string& text) {
  return "{\"error\":" + json::Marshal(text) + "}\n";
}
// A text as a single-quoted shell word.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct RouteDaemonOptions {
  bool service_socket = false;  // the daemon's paths are the service's
  bool recording = false;       // the later families' operations go to the recording double
  std::string script;           // the test backend's script
  // Changes the service's options before the server is built (seams a test records).
  std::function<void(ServiceOptions&)> service;
};

class RouteDaemon {
 public:
  explicit RouteDaemon(RouteDaemonOptions o = {})
      : opts_(o), b([](config::Paths& p) {
          std::filesystem::path run(p.RuntimeDir);
          p.SocketPath = (run / "control.sock").string();
          p.ControlAddr = p.SocketPath;
          p.PIDFile = (run / "velto.pid").string();
        }) {}
  ~RouteDaemon() {
    Stop();
    if (saved_service_) config::resolveServicePathsFunc = *saved_service_;
  }

  // Backend, server, run; returns once the server said it is ready.
  Error Start() {
    if (Status st = b.StartBackend(opts_.script); !st) return st.error();
    const config::Paths paths = b.f.store.Paths();
    if (opts_.service_socket) {
      saved_service_ = config::resolveServicePathsFunc;
      config::resolveServicePathsFunc = [paths]() -> Result<config::Paths> { return paths; };
    }
    compose::DaemonOptions so;
    so.version = "9.9.9";
    so.store = &b.f.store;
    so.lifecycle = "unmanaged";
    so.killSwitchGuard = &b.f.guard;
    so.clock = &b.f.clock;
    so.service = b.Options();
    if (opts_.service) opts_.service(so.service);
    if (opts_.recording) so.operations = &ops;
    server_ = compose::NewDaemonServer(std::move(so));
    if (!*server_) return server_->error();
    std::filesystem::create_directories(paths.RuntimeDir);
    Error result;
    {
      velto::testing::ReadyReceiver ready(
          (std::filesystem::path(paths.RuntimeDir) / "notify.sock").string());
      ServerRun run = RunServerUntilReady(*server_->value(), loop_.executor(), ready);
      cancel_ = run.cancel;
      result = run.early;
      if (!run.readyLine.empty()) run_ = std::move(run.result);
    }
    if (opts_.service_socket && !result) {
      // The second identity must reach the socket through the temporary directories.
      std::filesystem::permissions(b.f.dir.path(), std::filesystem::perms(0755));
      std::filesystem::permissions(paths.RuntimeDir, std::filesystem::perms(0755));
    }
    return result;
  }

  Error Stop() {
    if (!run_.valid()) return {};
    cancel_();
    return run_.get();
  }

  std::string addr() { return b.f.store.Paths().ControlAddr; }
  Service& svc() { return server_->value()->service(); }

  // curl -i on the socket with the given arguments.
  std::string Curl(const std::string& args) {
    return RunShell("curl -s -i --max-time 20 --unix-socket " + addr() + " " + args + " 2>&1");
  }
  // The same as uid and gid 65534 with the groups of its account.
  std::string CurlAsNobody(const std::string& args) {
    return RunShell(
        "setpriv --reuid=65534 --regid=65534 --init-groups curl -s -i --max-time 20 "
        "--unix-socket " +
        addr() + " " + args + " 2>&1");
  }
  // A POST of `body` (as is) to `path`.
  std::string Post(const std::string& path, const std::string& body) {
    return Curl("-X POST --data-binary " + ShellQuote(body) + " http://x" + path);
  }

  // How many of the service's log lines are "LEVEL message" exactly; a wait for one.
  int CountLog(std::string_view line) {
    int n = 0;
    for (const state::LogEntry& e : svc().logs().Logs()) n += e.Level + " " + e.Message == line;
    return n;
  }
  bool WaitForLog(std::string_view line) {
    return testing::Eventually([&] { return CountLog(line) >= 1; });
  }

  testing::RecordingOperations ops;

 private:
  RouteDaemonOptions opts_;

 public:
  testing::BackedServiceFixture b;

 private:
  std::optional<std::function<Result<config::Paths>()>> saved_service_;
  std::optional<Result<std::unique_ptr<Server>>> server_;
  testing::IoLoop loop_;
  std::future<Error> run_;
  CancelFunc cancel_;
};

// Runs body on a thread with a private /etc in which uid 65534 (nobody) is a member of the
// service's operator group, so that it may command a daemon on the service's socket.
inline void WithNobodyAnOperator(const std::function<void()>& body) {
  Status st = velto::testing::RunWithPrivateEtc([&]() -> Status {
    if (Status g = velto::testing::RunAccountTool({"groupadd", "--system", "velto"}); !g) return g;
    if (Status g = velto::testing::RunAccountTool({"usermod", "-a", "-G", "velto", "nobody"}); !g) {
      return g;
    }
    body();
    return {};
  });
  ASSERT_TRUE(st) << st.error().Message();
}

}  // namespace velto::control::server::routetest
