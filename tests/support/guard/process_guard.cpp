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
//
// A program that aborts (a sanitizer report, a failed check, ctest's timeout) runs no end of test.
// So the top test program also starts a reaper, a process of its own outside it that waits for
// the program to end however it ends, then kills every process that carries the program's mark,
// names each on standard error, and removes the network namespaces named after the program's pid
// (support/netns.h): nothing the run started outlives it, and no helper keeps ctest's output pipe.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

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

// skip: a pid left out of the scan besides `self` (the reaper's own).
Scan ScanOwn(pid_t self, unsigned long long self_start, pid_t skip = 0) {
  Scan out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long n = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || n <= 0 || n == self || n == skip) continue;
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

// The reaper's work once the program `owner` (started at `owner_start`) has ended.
void ReapAfter(pid_t owner, unsigned long long owner_start) {
  for (int round = 0; round < 20; ++round) {
    Scan left = ScanOwn(owner, owner_start, ::getpid());
    if (left.procs.empty()) break;
    for (const ProcStat& p : left.procs) {
      if (p.state == 'Z') continue;  // over; its parent or init reaps it
      std::fprintf(stderr, "process guard: test program %d ended and left pid %d (%s); killed\n",
                   owner, p.pid, p.comm.c_str());
      ::kill(p.pid, SIGKILL);
    }
    for (const ProcStat& p : left.procs) {
      (void)velto::testing::Eventually([&] { return ProcessEnded(p); });
    }
  }
  const std::string prefix = "velto-t" + std::to_string(owner) + "-";
  if (DIR* d = ::opendir("/run/netns")) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      // What "ip netns del" does: the namespace ends once its last process and mount are gone.
      const std::string path = "/run/netns/" + name;
      (void)::umount2(path.c_str(), MNT_DETACH);
      (void)::unlink(path.c_str());
    }
  }
}

// Starts the reaper: a grandchild, so that no test's wait for any child takes it, holding a
// descriptor of this process that becomes readable when the process ends.
void StartReaper() {
  const pid_t owner = ::getpid();
  std::optional<ProcStat> me = ReadProcStat(owner);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  if (!me || pidfd < 0) {
    std::fprintf(stderr, "process guard: no reaper (pidfd_open); an abort may leave processes\n");
    return;
  }
  const pid_t mid = ::fork();
  if (mid == 0) {
    if (::fork() != 0) ::_exit(0);
    // Out of the program's process group, so that a signal to the group (a terminal's ^C) leaves
    // it to clean up; standard error stays for its report, nothing else is held.
    (void)::setsid();
    (void)::prctl(PR_SET_NAME, "velto-reaper");
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pidfd, 3);
    ::syscall(SYS_close_range, 4, ~0U, 0);
    pollfd p{.fd = 3, .events = POLLIN, .revents = 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ReapAfter(owner, me->start);
    ::_exit(0);
  }
  ::close(pidfd);
  if (mid > 0) ::waitpid(mid, nullptr, 0);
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
  // Only the outermost test program reaps: a test program started by a test carries its
  // starter's mark too and is reaped with it.
  if (owners.find(',') == std::string::npos) StartReaper();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessGuard);
  return true;
}();

}  // namespace
}  // namespace velto::testing
