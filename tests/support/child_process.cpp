/*
 * Starts helper processes, hands them a role and an argument, and waits for them or for what they
 * create. The role and argument travel in two environment variables that SpawnSelf sets and
 * ChildArg reads back in the child. A started pid belongs to the caller, who passes it to WaitExit
 * once to reap it. The two path waits poll once a millisecond against a steady-clock deadline.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velto::testing {
namespace {

constexpr std::string_view kRoleVar = "VELTO_TEST_ROLE=";
constexpr std::string_view kArgVar = "VELTO_TEST_ARG=";

pid_t SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                bool search_path, const std::filesystem::path& log = {}) {
  std::vector<std::string> env_store = extra_env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // A child that spawns in its turn carries its own role in environ. Copying it would put two
    // entries of the same name in the new environment.
    if (!v.starts_with(kRoleVar) && !v.starts_with(kArgVar)) env_store.emplace_back(v);
  }
  std::vector<char*> env;
  // Pointers are taken only once env_store is complete: a later emplace_back could move the
  // strings and leave them dangling.
  for (std::string& s : env_store) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  std::vector<char*> args;
  for (std::string& s : argv_store) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!log.empty()) {
    // Descriptor 1 is opened first and then duplicated onto 2, so both streams share one open file
    // and their lines interleave in the order written.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = 0;
  int rc = search_path ? posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data())
                       : posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  return pid;
}

}  // namespace

pid_t SpawnSelf(std::string_view role, std::string_view arg) {
  return SpawnWith(
      {"/proc/self/exe"},
      {std::string(kRoleVar) + std::string(role), std::string(kArgVar) + std::string(arg)}, false);
}

pid_t Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  return SpawnWith(argv, {}, true, log);
}

Result<PipedChild> SpawnPiped(const std::vector<std::string>& argv, bool search_path,
                              const std::filesystem::path& log) {
  auto sys_error = [](const char* what) {
    return Error::New(std::string(what) + ": " + std::strerror(errno));
  };
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return Fail(sys_error("pipe"));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return Fail(sys_error("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 onto 0 and 1 yields copies without close-on-exec, so these survive the exec while the
  // original pipe descriptors vanish from the child.
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  std::vector<std::string> store = argv;
  std::vector<char*> args;
  for (auto& a : store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = search_path ? posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ)
                       : posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends must be closed here: while this process held a write end of out_pipe, reading
  // stdout_fd would never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    return Fail(Error::New("spawn " + argv[0] + ": " + std::strerror(rc)));
  }
  return PipedChild{pid, in_pipe[1], out_pipe[0]};
}

int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // An error such as ECHILD, for a pid already reaped, is also reported as kHung. EINTR just
    // leads to another poll.
    if (r < 0 && errno != EINTR) return kHung;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
      waitpid(pid, &status, 0);
      return kHung;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL gives -9; kHung lies far below any negated signal number, so the two
  // cannot be confused.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return kHung;
}

std::vector<std::string> ChildArgLines(std::string_view arg) {
  std::vector<std::string> parts;
  // The <= yields a last, possibly empty part: "a\nb" gives "a" and "b", "a\n" gives "a" and "",
  // and an empty argument gives one empty string.
  for (size_t at = 0; at <= arg.size();) {
    size_t nl = arg.find('\n', at);
    if (nl == std::string_view::npos) nl = arg.size();
    parts.emplace_back(arg.substr(at, nl - at));
    at = nl + 1;
  }
  return parts;
}

std::optional<std::string> ChildArg(std::string_view role) {
  const char* r = getenv(std::string(kRoleVar.substr(0, kRoleVar.size() - 1)).c_str());
  // Any other process returns here, before its parent-death signal is touched.
  if (r == nullptr || role != r) return std::nullopt;
  // A parent that dies (or is killed by a time-out) must not leave helpers running.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* a = getenv(std::string(kArgVar.substr(0, kArgVar.size() - 1)).c_str());
  return std::string(a != nullptr ? a : "");
}

bool WaitForPath(const std::filesystem::path& p, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (!std::filesystem::exists(p, ec)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitForUnixListener(const std::filesystem::path& p, std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = p.string();
  // The path needs room for its terminating zero; one that is too long fails at once, without
  // waiting.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (accepted) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace velto::testing
