/*
 * Finds processes by executable, kills them and waits for their end, and runs external tools while
 * collecting their output. Processes are held through pidfds, so a signal or a wait cannot reach a
 * later process that reuses the id. A search yields handles that KillProcess and WaitProcessExit
 * then take; killing only sends the signal, and waiting confirms the exit. RunTool goes from
 * program lookup through spawn and reading to reaping, with a cancel callback that may fire
 * alongside.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/format.h"

extern char** environ;

namespace velto::platform {

namespace {

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage for C++.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int fd, int sig, siginfo_t* info, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, info, flags));
}

// The default reads errno at the call. posix_spawn returns its error instead, so RunTool passes
// that code explicitly.
Error OSError(std::string_view what, int err = errno) {
  return Error::FromCode(std::error_code(err, std::generic_category()), what);
}

// Works on the text alone and resolves no symbolic links: "/opt/x/../app/" becomes "/opt/app". The
// root "/" is kept.
std::string Clean(std::string_view p) {
  std::string s = std::filesystem::path(p).lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();  // "dir/." normalises to "dir/"
  return s;
}

// Linux adds the suffix once a running program's file has been removed or replaced, as an upgrade
// does. The length test keeps "/opt/app2 (deleted)" from matching "/opt/app".
bool ImageIs(std::string_view image, std::string_view path) {
  if (image == path) return true;
  constexpr std::string_view kDeleted = " (deleted)";
  return image.size() == path.size() + kDeleted.size() && image.starts_with(path) &&
         image.ends_with(kDeleted);
}

Result<std::string> ReadLink(const std::string& p) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(p.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(OSError("readlink " + p));
  // readlink writes no terminator, so the returned count is the only mark of where the target
  // ends.
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) close(fd_);
}

Result<std::vector<ProcessMatch>> ProcessesByImagePath(const Context& ctx, std::string_view path,
                                                       std::string_view proc_dir) {
  std::string want = Clean(path);
  std::string dir(proc_dir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return Fail(errors::Errorf("list processes: %w", OSError("opendir " + dir)));
  std::vector<ProcessMatch> out;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    // Cancellation is checked at each entry, and the matches found so far are dropped.
    if (Error err = ctx.Err()) {
      closedir(d);
      return Fail(err);
    }
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // The whole name must be a positive number, which skips entries such as "self" and "..". The
    // calling process is left out of its own results.
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    // Open before reading the image: the handle then names this process and no later one.
    int fd = pidfd_open(static_cast<pid_t>(pid), 0);
    if (fd < 0) continue;
    auto handle = std::make_shared<ProcessHandle>(fd);
    auto image = ReadLink(dir + "/" + e->d_name + "/exe");
    // An unreadable link, as with kernel threads, skips the entry rather than failing the search.
    // Dropping handle here closes its pidfd.
    if (!image || !ImageIs(*image, want)) continue;
    // The image was read after the pidfd was opened; if the id had been reused in between the
    // pidfd would name a process that has ended, and the kill below finds it gone.
    out.push_back(ProcessMatch{static_cast<uint32_t>(pid), std::move(*image), std::move(handle)});
  }
  closedir(d);
  return out;
}

Status KillProcess(const ProcessHandle& handle) {
  // ESRCH means the process has already ended, which is the wanted result and so counts as
  // success.
  if (pidfd_send_signal(handle.fd(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return Fail(OSError("kill"));
  }
  return {};
}

Result<bool> WaitProcessExit(const ProcessHandle& handle, std::chrono::milliseconds timeout) {
  // A pidfd becomes readable when its process exits. A timeout of zero only checks the present
  // state.
  pollfd p{handle.fd(), POLLIN, 0};
  for (;;) {
    int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(OSError("poll pidfd"));
  }
}

namespace {

std::string FindProgram(const std::string& name, std::string_view search_path) {
  // A name with a slash is used as given, without a search; a bad one shows up when the spawn
  // fails.
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  // The bound includes the end so that a trailing empty entry counts: "/bin:" tries "/bin" and
  // then ".".
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string_view::npos) colon = search_path.size();
    std::string dir(search_path.substr(start, colon - start));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

}  // namespace

ToolOutput RunTool(const Context& ctx, const std::vector<std::string>& argv,
                   std::string_view search_path) {
  ToolOutput r;
  if (argv.empty()) {
    r.err = errors::New("run tool: no program");
    return r;
  }
  if (Error err = ctx.Err()) {
    r.err = err;
    return r;
  }
  std::string program = FindProgram(argv[0], search_path);
  if (program.empty()) {
    r.err = errors::Errorf("exec: %q: executable file not found in $PATH", argv[0]);
    return r;
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile; the dup2 copies on
  // 1 and 2 lose the flag and reach the tool.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    r.err = OSError("pipe");
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The caller's sockets and files are not the tool's: not every one is close-on-exec (Asio
  // opens sockets without it), and a tool that lingers would hold them open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The tool sees argv[0] as the caller wrote it, though the file run is the one found by the
  // search.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    r.err = OSError("start " + program, rc);
    return r;
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process.
  int pidfd = pidfd_open(pid, 0);
  // A cancelled context kills the tool; its output pipe then closes and the read loop ends.
  std::mutex mu;
  bool reaped = false;
  CancelRegistration reg = ctx.OnCancel([&] {
    std::lock_guard lock(mu);
    if (!reaped && pidfd >= 0) pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  });
  char buf[4096];
  for (;;) {
    // Output is drained before waitpid: a tool that fills the pipe would block on writing and
    // never exit.
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      r.output.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    // Once reaped is set under the lock, a late callback leaves pidfd alone, so it cannot signal
    // through a number that was closed and reused.
    std::lock_guard lock(mu);
    reaped = true;
  }
  reg.Stop();
  if (pidfd >= 0) close(pidfd);
  // Cancellation takes precedence over the exit status, even if the tool finished by itself. The
  // output read so far is kept.
  if (Error err = ctx.Err()) {
    r.err = err;
  } else if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
    if (r.exit_code != 0) r.err = errors::Errorf("exit status %d", r.exit_code);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.err = errors::Errorf("signal: %s", strsignal(WTERMSIG(status)));
  }
  return r;
}

ToolRunner SystemToolRunner(std::string search_path) {
  // The runner owns its copy of the search path, so it stays usable after the argument is gone.
  return [search_path = std::move(search_path)](const Context& ctx,
                                                const std::vector<std::string>& argv) {
    return RunTool(ctx, argv, search_path);
  };
}

Result<std::string> CurrentExecutable() {
  auto p = ReadLink("/proc/self/exe");
  if (!p) return Fail(p.error());
  return *p;
}

}  // namespace velto::platform
