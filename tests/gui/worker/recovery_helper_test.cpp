// The recovery helper run for real by the shell, from the GUI's resource as the worker runs it
// (the spawn runner, its text on standard input), with stub systemctl and curl first on its PATH:
// the modes against the service states the stubs report, and its owner check against real
// processes' /proc entries. The process start-time reader is checked against the same entries.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "gui/worker/elevation.h"
#include "gui/worker/proc_start_time.h"
#include "gui/worker/service_recovery.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::gui {
namespace {

using ::velto::testing::Eventually;
using ::velto::testing::ReadFile;
using ::velto::testing::SourceDir;
using ::velto::testing::TempDir;
using ::velto::testing::WriteFile;

// systemctl: ActiveState takes the next line of "states" (the last repeating), MainPID is "pid",
// start and stop print "<op>.message" to stderr and exit with "<op>.code" (0 when missing).
// curl prints "http" (000 when missing). Both log their arguments.
constexpr char kSystemctl[] = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "systemctl $*" >> "$d/log"
case "$*" in
  *ActiveState*)
    n=$(($(cat "$d/n" 2>/dev/null || echo 0) + 1)); echo "$n" > "$d/n"
    line=$(sed -n "${n}p" "$d/states"); [ -n "$line" ] || line=$(tail -n 1 "$d/states")
    echo "$line" ;;
  *MainPID*) cat "$d/pid" ;;
  *)
    for a in "$@"; do case $a in start|stop) op=$a ;; esac; done
    [ -f "$d/$op.message" ] && cat "$d/$op.message" >&2
    exit "$(cat "$d/$op.code" 2>/dev/null || echo 0)" ;;
esac
)SH";
constexpr char kCurl[] = R"SH(#!/bin/sh
d=$(dirname "$0")
echo "curl $*" >> "$d/log"
cat "$d/http" 2>/dev/null || printf 000
)SH";

std::string helperText() {
  QFile resource(QString::fromLatin1(kRecoveryHelperResource));
  if (!resource.open(QIODevice::ReadOnly)) return {};
  return resource.readAll().toStdString();
}

class RecoveryHelper : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tools_ / "systemctl", kSystemctl);
    WriteFile(tools_ / "curl", kCurl);
    std::filesystem::permissions(tools_ / "systemctl", std::filesystem::perms(0755));
    std::filesystem::permissions(tools_ / "curl", std::filesystem::perms(0755));
    // The spawn runner hands its environment on, as the GUI's plain run does.
    ASSERT_EQ(setenv("VELTO_RECOVERY_TOOLS", tools_.path().c_str(), 1), 0);
  }
  void TearDown() override { unsetenv("VELTO_RECOVERY_TOOLS"); }

  // Runs the helper with these four arguments; its exit code.
  int run(const std::vector<std::string>& args, std::stop_token stop = {}) {
    RecoveryProcessRequest r;
    r.stop = std::move(stop);
    r.program = "/bin/sh";
    r.arguments = {"-s", "--"};
    r.arguments.insert(r.arguments.end(), args.begin(), args.end());
    r.standardInput = helperText();
    EXPECT_FALSE(r.standardInput.empty()) << "no resource";
    return spawnElevationRunner().run(r);
  }
  void script(const std::string& states, const std::string& pid, const std::string& http = "000") {
    WriteFile(tools_ / "states", states);
    WriteFile(tools_ / "pid", pid + "\n");
    WriteFile(tools_ / "http", http);
    std::filesystem::remove(tools_ / "n");
    std::filesystem::remove(tools_ / "log");
    for (const char* f : {"start.code", "stop.code", "start.message", "stop.message"}) {
      std::filesystem::remove(tools_ / f);
    }
  }
  // The start and stop calls, in order.
  std::string changes() {
    std::ifstream in(tools_ / "log");
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.find(" start ") != std::string::npos) out += "start;";
      if (line.find(" stop ") != std::string::npos) out += "stop;";
      if (line.starts_with("curl")) out += "curl;";
    }
    return out;
  }

  TempDir tools_;
};

std::string self() { return std::to_string(getpid()); }
std::string selfStart() { return std::to_string(processStartTime(0).value_or(0)); }

// A process that is gone, waited for: its pid names nothing (or, much later, something else).
std::string deadPid() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

TEST_F(RecoveryHelper, ModesAgainstServiceStates) {
  const std::string start = selfStart();
  const std::string later = std::to_string(processStartTime(0).value_or(0) + 1);
  const struct {
    const char* name;
    std::string states;  // ActiveState readings, one a line
    std::string pid;     // MainPID
    std::string http;    // the control test's status
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files;  // more stub files
    int exit;
    std::string changes;
  } cases[] = {
      {"start from stopped", "inactive\n", "0", "000", {"0", self(), start, "1"}, {}, 0, "start;"},
      {"start from failed, systemctl's code",
       "failed\n",
       "0",
       "000",
       {"0", self(), start, "1"},
       {{"start.code", "5"}},
       35,
       "start;"},
      {"start when not stopped", "active\n", "4100", "000", {"0", self(), start, "1"}, {}, 10, ""},
      {"start, owner gone", "inactive\n", "0", "000", {"0", deadPid(), start, "1"}, {}, 12, ""},
      {"start, pid reused by another process",
       "inactive\n",
       "0",
       "000",
       {"0", self(), later, "1"},
       {},
       12,
       ""},
      {"start refused by polkit",
       "inactive\n",
       "0",
       "000",
       {"0", self(), start, "1"},
       {{"start.code", "1"}, {"start.message", "Failed to start veltod.service: Access denied\n"}},
       13,
       "start;"},
      {"start, insufficient privileges",
       "inactive\n",
       "0",
       "000",
       {"0", self(), start, "1"},
       {{"start.code", "4"}},
       13,
       "start;"},
      {"restart, the pid changed",
       "active\n",
       "4200",
       "000",
       {"4100", self(), start, "1"},
       {},
       10,
       ""},
      {"restart, unit not active",
       "activating\n",
       "4100",
       "000",
       {"4100", self(), start, "1"},
       {},
       10,
       ""},
      {"restart, control answers 403",
       "active\n",
       "4100",
       "403",
       {"4100", self(), start, "1"},
       {},
       10,
       "curl;"},
      {"restart, stopped meanwhile",
       "active\ninactive\n",
       "4100",
       "000",
       {"4100", self(), start, "1"},
       {},
       0,
       "curl;start;"},
      {"restart, owner gone",
       "active\n",
       "4100",
       "000",
       {"4100", deadPid(), start, "1"},
       {},
       12,
       "curl;"},
      {"restart, loops until inactive",
       "active\nactive\nactive\ndeactivating\ninactive\n",
       "4100",
       "000",
       {"4100", self(), start, "1"},
       {},
       0,
       "curl;stop;start;"},
      {"restart, another daemon came up",
       "active\nactive\nactivating\n",
       "4100",
       "000",
       {"4100", self(), start, "1"},
       {},
       10,
       "curl;stop;"},
      {"restart, stop fails",
       "active\n",
       "4100",
       "000",
       {"4100", self(), start, "1"},
       {{"stop.code", "1"}},
       31,
       "curl;stop;"},
      {"too few arguments", "inactive\n", "0", "000", {"0", self(), start}, {}, 20, ""},
      {"an argument that is not a number",
       "inactive\n",
       "0",
       "000",
       {"0", self(), start, "1;x"},
       {},
       20,
       ""},
  };
  for (const auto& c : cases) {
    script(c.states, c.pid, c.http);
    for (const auto& [name, text] : c.files) WriteFile(tools_ / name, text);
    EXPECT_EQ(run(c.args), c.exit) << c.name;
    EXPECT_EQ(changes(), c.changes) << c.name;
  }
}

// The owner goes away (its runner's stop, SIGTERM) once systemd has taken the stop: the helper
// still waits for the service to stop and starts it.
TEST_F(RecoveryHelper, AStopTakenOwnsTheStartThatFollows) {
  script("active\nactive\ndeactivating\n", "4100");
  std::stop_source owner;
  std::packaged_task<int()> task([&] {
    return run({"4100", self(), selfStart(), "1"}, owner.get_token());
  });
  std::future<int> result = task.get_future();
  std::jthread helper(std::move(task));
  const bool stopping = Eventually([&] { return changes() == "curl;stop;"; });
  owner.request_stop();
  std::ofstream(tools_ / "states", std::ios::app) << "inactive\n";
  ASSERT_TRUE(stopping) << changes();
  EXPECT_EQ(result.get(), 0);
  EXPECT_EQ(changes(), "curl;stop;start;");
}

TEST_F(RecoveryHelper, TheControlTestAsksTheVersionWithTheHeader) {
  script("active\n", "4100", "401");
  EXPECT_EQ(run({"4100", self(), selfStart(), "1"}), 10);
  const std::string log = ReadFile(tools_ / "log");
  EXPECT_NE(log.find("--unix-socket /run/velto/control.sock"), std::string::npos) << log;
  EXPECT_NE(log.find("-H X-Velto-Control-Version: 1 http://velto/v1/version"), std::string::npos)
      << log;
}

// The resource is the file in the tree, byte for byte: the service install writes the same one.
TEST(RecoveryHelperResource, IsTheTreesFile) {
  EXPECT_EQ(helperText(), ReadFile(SourceDir() / "assets/gui/daemon-recovery.sh"));
}

TEST(ProcStartTime, ParsesFieldTwentyTwoAfterTheLastParenthesis) {
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654321 20 21\n";
  const struct {
    std::string text;
    std::optional<uint64_t> want;
  } cases[] = {
      {"42 (velto)" + tail, 987654321},
      {"42 () 1 2 ()" + tail, 987654321},
      {"42 (a b) c)" + tail, 987654321},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551615", UINT64_MAX},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 18446744073709551616", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 20", std::nullopt},
      {"42 (x) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5x 20", std::nullopt},
      {"42 x S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 5 20", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcStartTime(c.text), c.want) << c.text;
}

// A child named ") 1 2 (" would shift every field of a reader that splits at the first ")" or
// counts blanks from the start; both readers, ours and the helper's, find its real start time.
TEST_F(RecoveryHelper, ARenamedChildPassesTheOwnerCheck) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, ") 1 2 (");
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
  EXPECT_NE(stat.find("() 1 2 ()"), std::string::npos) << stat;
  const std::optional<uint64_t> started = processStartTime(child);
  const std::optional<uint64_t> own = processStartTime(0);
  ASSERT_TRUE(started && own);
  // Between this process's start and now, in clock ticks since boot.
  timespec boot{};
  clock_gettime(CLOCK_BOOTTIME, &boot);
  const uint64_t now = static_cast<uint64_t>(boot.tv_sec) * sysconf(_SC_CLK_TCK) +
                       static_cast<uint64_t>(boot.tv_nsec) * sysconf(_SC_CLK_TCK) / 1000000000;
  EXPECT_GE(*started, *own);
  EXPECT_LE(*started, now + 1);
  EXPECT_EQ(processStartTime(getpid()), own);

  script("inactive\n", "0");
  EXPECT_EQ(run({"0", std::to_string(child), std::to_string(*started), "1"}), 0);
  EXPECT_EQ(changes(), "start;");
  script("inactive\n", "0");
  EXPECT_EQ(run({"0", std::to_string(child), std::to_string(*started + 1), "1"}), 12);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(processStartTime(child), std::nullopt) << "gone";
}

// The spawn runner: a process that ends without reading its standard input costs this process no
// SIGPIPE, a missing program is not an exit code, and a signal is not one either.
TEST(SpawnElevationRunner, ExitCodesAndFailures) {
  RecoveryProcessRequest unread;
  unread.program = "/bin/sh";
  unread.arguments = {"-c", "exit 3"};
  unread.standardInput = std::string(1 << 20, '#');
  EXPECT_EQ(spawnElevationRunner().run(unread), 3);
  RecoveryProcessRequest missing;
  missing.program = "/nonexistent/pkexec";
  EXPECT_LT(spawnElevationRunner().run(missing), 0);
  RecoveryProcessRequest killed;
  killed.program = "/bin/sh";
  killed.arguments = {"-c", "kill -9 $$"};
  EXPECT_LT(spawnElevationRunner().run(killed), 0);
  RecoveryProcessRequest reads;
  reads.program = "/bin/sh";
  reads.arguments = {"-s", "--", "7"};
  reads.standardInput = "exit $1\n";
  EXPECT_EQ(spawnElevationRunner().run(reads), 7);
}

TEST(RecoveryResult, ExitCodesMapBack) {
  const struct {
    int exit;
    bool elevated;
    uint32_t want;
  } cases[] = {
      {0, false, 0},       {10, false, 1056},   {11, false, 1062},  {12, true, 1223},
      {13, false, 5},      {20, false, 60001},  {126, true, 1223},  {127, true, 5},
      {126, false, 60001}, {127, false, 60001}, {31, false, 61001}, {35, true, 61005},
      {1, false, 60001},   {29, true, 60001},   {-1, false, 60001}, {255, false, 61225},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recoveryResultFromExit(c.exit, c.elevated), c.want) << c.exit << " " << c.elevated;
  }
}

// A stop ends the spawn runner's process with SIGTERM and the run still waits for it; once asked
// before the start, nothing is started.
TEST(SpawnElevationRunner, AStopEndsTheProcessAndWaitsForIt) {
  TempDir dir;
  const std::filesystem::path pidFile = dir / "pid";
  RecoveryProcessRequest blocked;
  blocked.program = "/bin/sh";
  blocked.arguments = {"-c", "echo $$ > '" + pidFile.string() + ".new' && mv '" + pidFile.string() +
                                 ".new' '" + pidFile.string() + "' && exec sleep infinity"};
  std::stop_source owner;
  blocked.stop = owner.get_token();
  std::packaged_task<int()> task([&] { return spawnElevationRunner().run(blocked); });
  std::future<int> result = task.get_future();
  std::jthread runner(std::move(task));
  const bool started = Eventually([&] { return std::filesystem::exists(pidFile); });
  owner.request_stop();
  ASSERT_TRUE(started);
  const pid_t pid = std::stoi(ReadFile(pidFile));
  const bool ended = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!ended) kill(pid, SIGKILL);  // only for a fault, so that the run and the test end
  ASSERT_TRUE(ended) << "the stop did not end the process";
  EXPECT_LT(result.get(), 0) << "ended by a signal";
  EXPECT_EQ(kill(pid, 0), -1) << "waited for";

  RecoveryProcessRequest late;
  late.program = "/bin/sh";
  late.arguments = {"-c", "echo started > '" + (dir / "late").string() + "'"};
  std::stop_source gone;
  gone.request_stop();
  late.stop = gone.get_token();
  EXPECT_LT(spawnElevationRunner().run(late), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "late"));
}

}  // namespace
}  // namespace velto::gui
