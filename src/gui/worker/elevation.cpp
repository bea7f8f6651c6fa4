#include "gui/worker/elevation.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

extern char** environ;

namespace velto::gui {

namespace {

void runRecoveryProcess(RecoveryProcessRequest request, const ElevationRunner& runner) {
  const int exitCode = runner.run(request);
  request.result.set_value(recoveryResultFromExit(exitCode, request.elevate));
}

}  // namespace

int SpawnElevationRunner::run(const RecoveryProcessRequest& request) const {
  // No dialog, no helper for an owner already going away.
  if (request.stop.stop_requested()) return -ECANCELED;
  int input[2] = {-1, -1};
  if (!request.standardInput.empty() && pipe2(input, O_CLOEXEC) != 0) return -errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input[0] >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The child starts with no signal blocked and SIGPIPE at its default, whatever this thread has.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &pipe);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string name = request.program.substr(request.program.rfind('/') + 1);
  argv.push_back(name.data());
  std::vector<std::string> args = request.arguments;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (input[0] >= 0) close(input[0]);
  if (spawned != 0) {
    if (input[1] >= 0) close(input[1]);
    return -spawned;
  }
  // Held until the process has ended but before it is reaped: until then its pid names it and
  // no other process, and a SIGTERM to what is left of it changes nothing.
  auto terminate = [pid] { kill(pid, SIGTERM); };
  std::optional<std::stop_callback<decltype(terminate)>> onStop(std::in_place, request.stop,
                                                                terminate);
  if (input[1] >= 0) {
    // A helper that ends before reading all of it must not end this process: SIGPIPE is held
    // on this thread, which ends with the run and takes a pending one with it.
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const std::string& text = request.standardInput;
    for (size_t off = 0; off < text.size();) {
      const ssize_t n = write(input[1], text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(input[1]);
    struct timespec zero = {0, 0};
    siginfo_t info;
    while (sigtimedwait(&pipe, &info, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  siginfo_t ended{};
  while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  onStop.reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const ElevationRunner& spawnElevationRunner() {
  static const SpawnElevationRunner runner;
  return runner;
}

uint32_t recoveryResultFromExit(int exitCode, bool elevated) {
  switch (exitCode) {
    case 0:
      return kRecoveryDone;
    case 10:
      return kRecoveryNothingToDo;
    case 11:
      return kRecoveryNotActive;
    case 12:
      return kRecoveryCanceled;
    case 13:
      return kRecoveryAccessDenied;
    // pkexec's own; from the plain shell they say it could not run the helper at all.
    case 126:
      return elevated ? kRecoveryCanceled : kRecoveryHelperFailed;
    case 127:
      return elevated ? kRecoveryAccessDenied : kRecoveryHelperFailed;
    default:
      break;
  }
  if (exitCode >= 30 && exitCode <= 255) {
    return kRecoverySystemctlBase + static_cast<uint32_t>(exitCode - 30);
  }
  return kRecoveryHelperFailed;
}

RecoveryLaunchers::~RecoveryLaunchers() {
  std::list<Launcher> all;
  {
    std::lock_guard lock(mu_);
    all.swap(launchers_);
  }
  // Every run is asked first, so that they end together; the list's end joins them.
  for (Launcher& launcher : all) launcher.thread.request_stop();
}

bool RecoveryLaunchers::start(RecoveryProcessRequest request) {
  std::list<Launcher> ended;  // joined when this returns, outside the lock
  std::lock_guard lock(mu_);
  for (auto it = launchers_.begin(); it != launchers_.end();) {
    const auto next = std::next(it);
    if (it->ended.load()) ended.splice(ended.end(), launchers_, it);
    it = next;
  }
  Launcher& launcher = launchers_.emplace_back();
  try {
    launcher.thread = std::jthread(
        [&launcher, &runner = runner_, request = std::move(request)](std::stop_token stop) mutable {
          request.stop = std::move(stop);
          runRecoveryProcess(std::move(request), runner);
          launcher.ended.store(true);
        });
  } catch (const std::system_error&) {
    launchers_.pop_back();
    return false;
  }
  return true;
}

}  // namespace velto::gui
