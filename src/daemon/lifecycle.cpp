#include "daemon/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/unicode.h"
#include "daemon/internal.h"
#include "state/words.h"

extern char** environ;

namespace velto::daemon {

namespace {

bool isRunning(const Result<state::DaemonStatus>& st) {
  return st.has_value() && st->DaemonState == "running";
}

// One probe of a start's wait, ended at the start's deadline: a daemon that holds its socket
// without answering yet (busy starting on a loaded machine, or frozen) would otherwise keep the
// start waiting for the probe's own, longer limit, well past the start's budget.
Result<state::DaemonStatus> probeBy(const Context& ctx, const DaemonProbe& probe,
                                    MonoTime deadline, Clock& clock) {
  auto [bounded, cancel] = Context::WithDeadline(ctx, deadline, clock);
  auto st = probe(bounded);
  cancel();
  return st;
}

// Polls until the probe fails (the daemon is gone), or the deadline passes.
Status waitGone(const Context& ctx, const DaemonProbe& probe, const LifecycleWaits& waits) {
  Clock& clock = waits.clock;
  const MonoTime deadline = AddSat(clock.Monotonic(), waits.stop);
  for (;;) {
    auto st = probe(ctx);
    if (!st) {
      // A cancelled probe says nothing about the daemon.
      if (Error e = ctx.Err()) return Fail(e);
      return {};
    }
    if (clock.Monotonic() > deadline) return Fail(errors::New("daemon stop timed out"));
    if (auto s = SleepOn(ctx, clock, waits.poll); !s) return s;
  }
}

Result<state::DaemonStatus> startForeground(const Context& ctx, std::string_view exe,
                                            const DaemonProbe& probe, const LifecycleWaits& waits) {
  auto child = spawnDetachedDaemon(exe);
  if (!child) return Fail(child.error());
  if (waits.spawned) waits.spawned(child->pid);
  struct Cleanup {
    detachedChild& c;
    ~Cleanup() { closeStartLog(c); }
  } cleanup{*child};

  Clock& clock = waits.clock;
  const MonoTime deadline = AddSat(clock.Monotonic(), waits.start);
  for (;;) {
    if (std::optional<Error> exit = childExited(child->pid)) {
      return Fail(formatChildExitError(*exit, readStartLog(*child)));
    }
    auto st = probeBy(ctx, probe, deadline, clock);
    if (isRunning(st)) return *st;
    if (clock.Monotonic() > deadline) {
      std::string out = TrimSpace(readStartLog(*child));
      if (out.empty()) return Fail(errors::New("daemon start timed out"));
      return Fail(errors::Errorf("daemon start timed out: %s", out));
    }
    if (auto s = SleepOn(ctx, clock, waits.poll); !s) return Fail(s.error());
  }
}

}  // namespace

InstalledService MachineService(Clock& clock) {
  return InstalledService{
      .installed =
          [&clock] {
            auto p = NewSystemdServicePlatform("/", clock);
            return windowsServiceInstalled(*p);
          },
      .start =
          [&clock](const Context& ctx) {
            auto p = NewSystemdServicePlatform("/", clock);
            return startService(ctx, *p);
          },
      .stop =
          [&clock](const Context& ctx) {
            auto p = NewSystemdServicePlatform("/", clock);
            return stopService(ctx, *p);
          },
  };
}

Result<state::DaemonStatus> Start(const Context& ctx, const InstalledService& service,
                                  std::string_view exe, const DaemonProbe& probe,
                                  const LifecycleWaits& waits) {
  if (auto st = probe(ctx); isRunning(st)) return *st;
  if (!service.installed()) return startForeground(ctx, exe, probe, waits);

  // The installed service is the daemon: no foreground child, even when it fails to start.
  if (auto st = service.start(ctx); !st) return Fail(st.error());
  Clock& clock = waits.clock;
  const MonoTime deadline = AddSat(clock.Monotonic(), waits.start);
  for (;;) {
    auto st = probeBy(ctx, probe, deadline, clock);
    if (isRunning(st)) return *st;
    if (clock.Monotonic() > deadline) return Fail(errors::New("daemon start timed out"));
    if (auto s = SleepOn(ctx, clock, waits.poll); !s) return Fail(s.error());
  }
}

Status stopManagedDaemon(const Context& ctx, const InstalledService& service, bool through_service,
                         const ShutdownRequest& shutdown) {
  if (through_service) return service.stop(ctx);
  return shutdown(ctx);
}

Status Stop(const Context& ctx, const InstalledService& service, bool through_service,
            const ShutdownRequest& shutdown, const DaemonProbe& probe,
            const LifecycleWaits& waits) {
  if (auto st = stopManagedDaemon(ctx, service, through_service, shutdown); !st) return st;
  return waitGone(ctx, probe, waits);
}

Result<state::DaemonStatus> Restart(const Context& ctx, const InstalledService& service,
                                    std::string_view exe, bool through_service,
                                    const ShutdownRequest& shutdown, const DaemonProbe& probe,
                                    const LifecycleWaits& waits) {
  if (auto st = probe(ctx); isRunning(st)) {
    if (auto s = stopManagedDaemon(ctx, service, through_service, shutdown); !s) {
      return Fail(s.error());
    }
    if (auto s = waitGone(ctx, probe, waits); !s) return Fail(s.error());
  } else if (Error e = ctx.Err()) {
    return Fail(e);
  }
  return Start(ctx, service, exe, probe, waits);
}

Error formatChildExitError(const Error& exit_err, std::string_view output) {
  std::string out = TrimSpace(output);
  if (!out.empty()) {
    if (exit_err) return errors::Errorf("daemon exited before ready: %w: %s", exit_err, out);
    return errors::Errorf("daemon exited before ready: %s", out);
  }
  if (exit_err) return errors::Errorf("daemon exited before ready: %w", exit_err);
  return errors::New("daemon exited before ready");
}

std::string RestartHint(std::string_view lifecycle) {
  auto [word, ok] = state::ParseDaemonLifecycle(lifecycle);
  if (!ok) return {};
  if (word.str() == "windows" || word.str() == "launchd") return "velto service restart windows";
  if (word.str() == "systemd") return "sudo systemctl restart veltod.service";
  return {};
}

// ---- the detached child ----

Result<detachedChild> spawnDetachedDaemon(std::string_view exe) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(errors::Errorf("open %s: %w", "/dev/null", OSError("open")));
  struct CloseNull {
    int fd;
    ~CloseNull() { ::close(fd); }
  } close_null{null_fd};

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string tmpl = dir + "/velto-daemon-start-XXXXXX.log";
  int log_fd = ::mkostemps(tmpl.data(), 4, O_CLOEXEC);  // mode 0600
  if (log_fd < 0) return Fail(errors::Errorf("create daemon start log: %w", OSError("mkstemp")));
  detachedChild c{-1, log_fd, tmpl};

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&fa, null_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, log_fd, 2);
  // Only the three standard streams: nothing of the command line's (sockets, pipes of a
  // caller) may stay open for the daemon's whole life.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                      POSIX_SPAWN_SETSIGDEF);
  std::string path(exe);
  std::string word = "daemon";
  char* argv[] = {path.data(), word.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeStartLog(c);
    return Fail(errors::Errorf("start daemon %s: %w", path, OSError("posix_spawn", rc)));
  }
  c.pid = pid;
  return c;
}

std::optional<Error> childExited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return std::nullopt;
  if (r < 0) return OSError("wait");
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return errors::Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return errors::Errorf("signal: %s", ToLower(name != nullptr ? name : "unknown"));
  }
  return errors::New("exited");
}

std::string readStartLog(const detachedChild& c) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(c.log_fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

void closeStartLog(detachedChild& c) {
  if (c.log_fd >= 0) ::close(c.log_fd);
  c.log_fd = -1;
  if (!c.log_path.empty()) (void)::unlink(c.log_path.c_str());
  c.log_path.clear();
}

}  // namespace velto::daemon
