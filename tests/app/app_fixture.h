// An App over a temporary store directory whose standard output and error are temporary files,
// for tests that run commands in-process.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "app/app.h"
#include "app/scripted_deps.h"
#include "base/clock.h"
#include "support/daemon_files.h"
#include "support/fake_control_daemon.h"
#include "support/test_support.h"

namespace velto::platform::sysproxy {
class UserProxyStore;
}

namespace velto::app {

// The exit code an error carries, -1 when it carries none.
inline int codeOf(const Error& err) {
  const auto* e = errors::As<ExitError>(err);
  return e == nullptr ? -1 : e->Code;
}

// A running daemon's status after a connect through a node.
inline state::DaemonStatus ConnectedStatus() {
  state::DaemonStatus s;
  s.DaemonState = "running";
  s.ConnectedSource = "node";
  return s;
}

// A temporary file holding text, at its start: a command's standard input.
inline std::FILE* InputFile(const std::string& text) {
  std::FILE* in = std::tmpfile();
  std::fputs(text.c_str(), in);
  std::rewind(in);
  return in;
}

// The real daemon operations on the system clock, with no daemon or user agent to run: what an
// App of these tests reaches unless a test puts a double in its place.
Deps TestDeps();

// TestDeps whose system-proxy repair only counts its calls in *repairs.
Deps RepairCountingDeps(int* repairs);

// The current PAC file's content; empty when there is no such file.
std::string CurrentPACFile(const config::Paths& paths);

struct AppFixture {
  explicit AppFixture(bool is_tty = false, Deps deps = TestDeps());
  ~AppFixture();

  std::string Out();  // everything written to standard output so far
  std::string Err();

  testing::TempDir dir;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  std::unique_ptr<App> app;
};

// The local proxy repair over an in-memory proxy store (the entry binds the user's own), its
// writer lock a plain call.
std::shared_ptr<const sysproxy::proxyRepairPlatform> memoryProxyRepairPlatform(
    platform::sysproxy::UserProxyStore& store);

// An App on daemon paths in a temporary folder with the fake control daemon on its socket
// (listening unless `listen` is false: no socket, as with no daemon), for the command tests.
// Whether a system service owns the daemon is `service`, false until a test sets it.
// The App's executable is `exec_path` (what a daemon start launches) and its standard input `in`.
struct DaemonAppFixture {
  explicit DaemonAppFixture(Deps deps = TestDeps(), bool listen = true, bool is_tty = false,
                            std::string exec_path = "/usr/bin/velto", std::FILE* in = stdin);
  ~DaemonAppFixture();

  // One command line, as the program runs it.
  Status Run(const std::vector<std::string>& words);
  std::string Out();
  std::string Err();

  testing::TempDir dir;
  config::Paths paths;
  testing::FakeControlDaemon daemon;
  bool service = false;
  std::FILE* out = nullptr;
  std::FILE* err = nullptr;
  std::unique_ptr<App> app;
};

}  // namespace velto::app
