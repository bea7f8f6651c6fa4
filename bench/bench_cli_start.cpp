// Start-up of the velto program against a trivial C++ program that prints one line: each
// iteration spawns the program with its output on /dev/null and waits for it.
//   CLIStart   `velto version`
//   HelpStart  `velto help`
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

// Times whole process launches. The file actions and the argument array are prepared once, then
// each iteration spawns a child with this process's environment and blocks until it ends. The
// benchmarks differ only in the command line they pass.
extern char** environ;

namespace {

void spawnAndWait(benchmark::State& state, const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptor 2 is not redirected, so a child's error messages stay visible.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to argv's own strings, which outlive the loop; posix_spawn wants a
  // null-terminated array of non-const pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    // Waiting also reaps the child, so no zombies pile up over many iterations.
    waitpid(pid, &status, 0);
    // Death by a signal counts as failure, like a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_CLIStart_Ours(benchmark::State& state) { spawnAndWait(state, {VELTO_PROGRAM, "version"}); }
void BM_CLIStart_Reference(benchmark::State& state) { spawnAndWait(state, {TRIVIAL_PROGRAM}); }
void BM_HelpStart_Ours(benchmark::State& state) { spawnAndWait(state, {VELTO_PROGRAM, "help"}); }
void BM_HelpStart_Reference(benchmark::State& state) { spawnAndWait(state, {TRIVIAL_PROGRAM}); }

// Real time is used because the parent mostly sleeps in waitpid, and its own CPU time would miss
// the child's work.
BENCHMARK(BM_CLIStart_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CLIStart_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HelpStart_Ours)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HelpStart_Reference)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
