// `velto status --json` from start to exit against a running daemon, against a trivial C++
// client (libc only) that sends the same GET "/v1/status" on the same socket and prints the
// body: the command line's own cost around one status request.
//   StatusCommand
// The program runs in a network namespace of its own (only lo up) with XDG directories under a
// temporary folder, and starts the daemon there before the benchmarks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string g_socket;

pid_t spawnQuiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void spawnAndWait(benchmark::State& state, const std::vector<std::string>& argv) {
  if (g_socket.empty()) {
    state.SkipWithError("no daemon");
    return;
  }
  for (auto _ : state) {
    pid_t pid = spawnQuiet(argv);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
}

void BM_StatusCommand_Ours(benchmark::State& state) {
  spawnAndWait(state, {VELTO_PROGRAM, "status", "--json"});
}
void BM_StatusCommand_Reference(benchmark::State& state) {
  spawnAndWait(state, {STATUS_CLIENT_PROGRAM, g_socket});
}

BENCHMARK(BM_StatusCommand_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusCommand_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Nothing the daemon does in the background may leave the machine.
  if (unshare(CLONE_NEWNET) == 0) {
    pid_t ip = spawnQuiet({"/usr/sbin/ip", "link", "set", "lo", "up"});
    if (ip > 0) waitpid(ip, nullptr, 0);
  }
  char tmpl[] = "/tmp/velto-bench-status-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  pid_t daemon = -1;
  if (dir != nullptr) {
    std::string d = dir;
    for (const char* sub : {"/home", "/config", "/cache", "/run"}) {
      fs::create_directories(d + sub);
      chmod((d + sub).c_str(), 0700);
    }
    setenv("HOME", (d + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (d + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (d + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
    setenv("VELTO_DISABLE_API_DOMAINS_CDN", "1", 1);
    std::string socket = d + "/cache/VeltoCLI/control.sock";
    daemon = spawnQuiet({VELTO_PROGRAM, "daemon"});
    for (int i = 0; i < 3000 && daemon > 0; ++i) {
      pid_t probe = spawnQuiet({STATUS_CLIENT_PROGRAM, socket});
      int status = 0;
      if (probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
          WEXITSTATUS(status) == 0) {
        g_socket = socket;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (daemon > 0) {
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
  }
  if (dir != nullptr) fs::remove_all(dir);
  return 0;
}
