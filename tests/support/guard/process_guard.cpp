// Linked into every test program: a test fails when it leaves a process it started running (or
// unreaped) at its end, and the process is then ended so that it cannot outlive the run.
//
// What counts as a process of this test program:
// - every child of it (the parent field of /proc/<pid>/stat), a zombie included: a child that
//   exited but was never waited for;
// - every process whose environment carries this program's mark (VELTO_TEST_OWNERS, set here
//   at start and inherited through fork and exec): a daemon the product detached, or any
//   grandchild, re-parented to init once its parent is gone. A process started with a cleared
//   environment escapes this second rule.
// Processes that already ran when the test began (a global environment's, a test suite's set-up)
// are not the test's: only those that appeared during it are checked. Only processes started
// after this program are looked at closely, so a scan costs one small read per process.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <utility>
#include <vector>
#include "support/proc_stat.h"
#include "support/wait.h"

namespace velto::testing {
namespace {

constexpr const char* kOwnersVar = "VELTO_TEST_OWNERS";

// The mark this program's descendants carry: "<pid>.<start>", unique for the machine's uptime.
std::string& OwnMark() {
  static std::string mark;
  return mark;
}

bool CarriesMark(pid_t pid, const std::string& mark) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(kOwnersVar) + "=";
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (!entry.starts_with(prefix)) continue;
    std::istringstream owners(entry.substr(prefix.size()));
    for (std::string one; std::getline(owners, one, ',');) {
      if (one == mark) return true;
    }
  }
  return false;
}

using Key = std::pair<pid_t, unsigned long long>;  // a pid and its start: pids are reused

struct Scan {
  std::set<Key> keys;
  std::vector<ProcStat> procs;
};

Scan ScanOwn(pid_t self, unsigned long long self_start) {
  Scan out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n <= 0 || n == self) continue;
    std::optional<ProcStat> s = ReadProcStat(static_cast<pid_t>(n));
    if (!s || s->start < self_start) continue;
    if (s->ppid != self && !CarriesMark(s->pid, OwnMark())) continue;
    out.keys.insert({s->pid, s->start});
    out.procs.push_back(*s);
  }
  ::closedir(d);
  return out;
}

// Ends a leftover and waits until it is gone (reaped here when it is this program's child).
void End(const ProcStat& p, pid_t self) {
  ::kill(p.pid, SIGKILL);
  if (p.ppid == self) {
    ::waitpid(p.pid, nullptr, 0);
    return;
  }
  (void)velto::testing::Eventually([&] { return ProcessEnded(p); });
}

class ProcessGuard final : public ::testing::EmptyTestEventListener {
 public:
  ProcessGuard() : self_(::getpid()) {
    std::optional<ProcStat> me = ReadProcStat(self_);
    self_start_ = me ? me->start : 0;
  }

  void OnTestStart(const ::testing::TestInfo&) override {
    before_ = ScanOwn(self_, self_start_).keys;
  }

  // Runs before the result printer's OnTestEnd (listeners end in reverse order), so the failure
  // is part of the test's result.
  void OnTestEnd(const ::testing::TestInfo&) override {
    Scan now = ScanOwn(self_, self_start_);
    for (const ProcStat& p : now.procs) {
      if (before_.contains({p.pid, p.start})) continue;
      const bool zombie = p.state == 'Z';
      ADD_FAILURE() << "the test left " << (zombie ? "an unreaped" : "a running")
                    << " process: pid " << p.pid << " (" << p.comm << "), "
                    << (p.ppid == self_ ? "a child" : "re-parented")
                    << "; every test ends and waits for what it starts";
      End(p, self_);
    }
    before_.clear();
  }

 private:
  pid_t self_;
  unsigned long long self_start_ = 0;
  std::set<Key> before_;
};

// The program's arguments as it was started.
std::vector<std::string> OwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  return args;
}

// Before main. A process's /proc environ is the block it was executed with: a child made by
// fork alone shows its parent's, and setenv changes no block. So the program runs itself again
// (same pid, same arguments) with the mark in its environment the first time, and only then
// installs the guard.
const bool kInstalled = [] {
  const pid_t self = ::getpid();
  std::optional<ProcStat> me = ReadProcStat(self);
  OwnMark() = std::to_string(self) + "." + std::to_string(me ? me->start : 0);
  const char* outer = std::getenv(kOwnersVar);
  std::string owners = outer != nullptr ? outer : "";
  bool marked = false;
  std::istringstream list(owners);
  for (std::string one; std::getline(list, one, ',');) marked = marked || one == OwnMark();
  if (!marked) {
    // An outer test program's mark stays, so it still finds its own.
    owners = owners.empty() ? OwnMark() : owners + "," + OwnMark();
    ::setenv(kOwnersVar, owners.c_str(), 1);
    std::vector<std::string> args = OwnArgs();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The program's own path rather than /proc/self/exe, which would become its name.
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (!args.empty() && !ec) ::execv(exe.c_str(), argv.data());
    std::fprintf(stderr, "process guard: cannot run the program again; children are not marked\n");
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessGuard);
  return true;
}();

}  // namespace
}  // namespace velto::testing
