// The process guard every test program links: a test that leaves a process running, re-parented
// or unreaped fails, and the process is ended; a test that waits for its children passes. The
// probe tests run in a copy of this program, as disabled tests picked by name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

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
