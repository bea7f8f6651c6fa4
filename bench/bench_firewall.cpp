// The kill-switch check on an installed 50-rule table, in a network namespace the benchmark makes
// for itself (root; without it both halves skip). Ours: the guard's Status (its own library
// context, the listing in process, parse and check). Reference: `nft -j list table inet
// velto_killswitch` run as a process, with the same parse and check.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "engine/firewall/guards.h"
#include "engine/firewall/killswitch_filters.h"
#include "engine/firewall/nft_text.h"

extern char** environ;

namespace {

using namespace velto;

const state::KillSwitchState kOn{.Enabled = true, .AllowLAN = true};

// Moves this (single-threaded) benchmark process into a namespace of its own, once, and installs
// the kill switch there; false without root.
bool Prepared(firewall::Engine& engine) {
  static const bool ok = [&] {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
    firewall::KillSwitchGuard g(engine,
                                {.resolveInterface = [](const Context&, const std::string&) {
                                  return Result<uint32_t>(7u);
                                }});
    return !g.Enable(Context::Background(), kOn).Err;
  }();
  return ok;
}

firewall::Engine& TheEngine() {
  static std::unique_ptr<firewall::Engine> e = firewall::NewNftablesEngine();
  return *e;
}

// Runs argv and returns its standard output.
std::string Capture(const char* const argv[]) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(pipefd[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void BM_KillSwitchCheck_Ours(benchmark::State& state) {
  if (!Prepared(TheEngine())) {
    state.SkipWithError("skip: needs root for a network namespace of its own");
    return;
  }
  firewall::KillSwitchGuard g(TheEngine());
  for (auto _ : state) {
    state::KillSwitchStatus s = g.Status(Context::Background(), kOn);
    if (s.Guard != "active") {
      state.SkipWithError("the kill switch is not active");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_KillSwitchCheck_Reference(benchmark::State& state) {
  if (!Prepared(TheEngine())) {
    state.SkipWithError("skip: needs root for a network namespace of its own");
    return;
  }
  const char* const argv[] = {"nft", "-j", "list", "table", "inet", "velto_killswitch", nullptr};
  for (auto _ : state) {
    Result<firewall::nft::Listing> l = firewall::nft::ParseListing(Capture(argv));
    if (!l || !firewall::KillSwitchFiltersActive(firewall::nft::KeyedFilters(*l), kOn)) {
      state.SkipWithError("the reference check failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Wall time: the reference's work is mostly in its child process.
BENCHMARK(BM_KillSwitchCheck_Ours)->UseRealTime();
BENCHMARK(BM_KillSwitchCheck_Reference)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
