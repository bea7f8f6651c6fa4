// The process guard every test program links: a test that leaves a process running, re-parented
// or unreaped fails, and the process is ended; a test that waits for its children passes; a
// program that aborts leaves neither processes nor network namespaces behind. The probe tests run
// in a copy of this program, as disabled tests picked by name.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/netns.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::testing {
namespace {

// A child that waits for ever (until a signal ends it).
pid_t Sleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

TEST(ProcessGuardProbe, DISABLED_Running) { ASSERT_GT(Sleeper(), 0); }

TEST(ProcessGuardProbe, DISABLED_Reparented) {
  // The middle process starts the sleeper and exits; the sleeper goes to init.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    pid_t s = Sleeper();
    (void)!::write(p[1], &s, sizeof s);
    ::_exit(0);
  }
  pid_t sleeper = 0;
  ASSERT_EQ(::read(p[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  std::printf("sleeper %d\n", sleeper);
}

TEST(ProcessGuardProbe, DISABLED_Unreaped) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ASSERT_TRUE(velto::testing::Eventually([&] { return StateOf(pid) == 'Z'; }));
}

TEST(ProcessGuardProbe, DISABLED_Clean) {
  pid_t pid = Sleeper();
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
}

// Starts a child and a re-parented grandchild (their standard streams away from the caller's pipe,
// so that only the guard can end them), makes a namespace, prints what it made, and aborts.
TEST(ProcessGuardProbe, DISABLED_Aborts) {
  const int null = ::open("/dev/null", O_RDWR);
  ASSERT_GE(null, 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t middle = ::fork();
  if (middle == 0) {
    ::dup2(null, 1);
    ::dup2(null, 2);
    pid_t s = Sleeper();
    (void)!::write(p[1], &s, sizeof s);
    ::_exit(0);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(::read(p[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  ASSERT_EQ(::waitpid(middle, nullptr, 0), middle);
  ::dup2(null, 1);  // the child below inherits these; the report goes out through a copy
  const int out = ::dup(2);
  ::dup2(null, 2);
  const pid_t child = Sleeper();
  ::dup2(out, 1);
  ::dup2(out, 2);
  Result<std::unique_ptr<NetNamespace>> ns = NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  std::printf("child %d grandchild %d namespace %s\n", child, grandchild, (*ns)->name().c_str());
  std::fflush(stdout);
  std::abort();
}

// A program that aborts (a sanitizer's report, a failed check) runs no end of test: its reaper
// ends what it started and removes its namespaces. The program's first namespace also removes one
// left by a test program that is gone.
TEST(ProcessGuardTest, AnAbortedProgramLeavesNoProcessOrNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  // A pid no process has: a child that was waited for (its pid is not reused this soon).
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string orphan = "velto-t" + std::to_string(gone) + "-0";
  ASSERT_EQ(std::system(("ip netns add " + orphan).c_str()), 0);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // Without this program's mark the copy is a test program of its own, with its own reaper.
  std::string out = CommandOutput("env -u VELTO_TEST_OWNERS " + self +
                                  " --gtest_also_run_disabled_tests "
                                  "--gtest_filter=ProcessGuardProbe.DISABLED_Aborts 2>&1");
  pid_t child = 0, grandchild = 0;
  char name[64] = {};
  const size_t at = out.find("child ");
  ASSERT_NE(at, std::string::npos) << out;
  ASSERT_EQ(std::sscanf(out.c_str() + at, "child %d grandchild %d namespace %63s", &child,
                        &grandchild, name),
            3)
      << out;
  for (pid_t pid : {child, grandchild}) {
    SCOPED_TRACE(pid);
    // The reaper holds the copy's output until it is done, so the answer is there once it ends.
    const char st = StateOf(pid);
    EXPECT_TRUE(st == '?' || st == 'Z') << "still " << st << "\n" << out;
    EXPECT_NE(out.find("left pid " + std::to_string(pid) + " "), std::string::npos) << out;
    if (st != '?' && st != 'Z') ::kill(pid, SIGKILL);
  }
  EXPECT_FALSE(std::filesystem::exists(std::string("/run/netns/") + name)) << out;
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + orphan));
  (void)std::system(("ip netns del " + orphan + " 2>/dev/null; ip netns del " + name +
                     " 2>/dev/null").c_str());
}

TEST(ProcessGuardTest, FailsATestThatLeavesAProcessAndEndsIt) {
  struct Case {
    const char* probe;
    bool fails;
    const char* says;
  } cases[] = {
      {"Running", true, "the test left a running process: pid "},
      {"Reparented", true, "), re-parented;"},
      {"Unreaped", true, "the test left an unreaped process: pid "},
      {"Clean", false, "[  PASSED  ] 1 test."},
  };
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    std::string out = CommandOutput(self + " --gtest_also_run_disabled_tests " +
                                    "--gtest_filter=ProcessGuardProbe.DISABLED_" + c.probe +
                                    " 2>&1; echo \"exit=$?\"");
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find(c.fails ? "exit=1" : "exit=0"), std::string::npos) << out;
    // The re-parented sleeper was ended by the guard of the copy.
    if (size_t at = out.find("sleeper "); at != std::string::npos) {
      pid_t sleeper = std::atoi(out.c_str() + at + 8);
      ASSERT_GT(sleeper, 0);
      char st = StateOf(sleeper);
      EXPECT_TRUE(st == '?' || st == 'Z') << "sleeper " << sleeper << " still " << st;
    }
  }
}

}  // namespace
}  // namespace velto::testing
