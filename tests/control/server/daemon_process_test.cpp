// The daemon's life seen from outside: the test daemon program run as processes on one
// directory (one instance per socket, a killed predecessor, the self-restart, readiness).
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/test_daemon.h"

namespace velto::control::server {
namespace {

namespace fs = std::filesystem;
using velto::testing::DaemonProcess;
using velto::testing::HTTPBodyOf;
using velto::testing::HTTPStatusOf;
using velto::testing::ReadFile;
using velto::testing::TestDaemons;
using velto::testing::WaitExit;

std::string ReadyText(pid_t pid) {
  std::string p = std::to_string(pid);
  return "READY=1\nMAINPID=" + p + "\nSTATUS=running pid=" + p;
}

// The arguments after the program's name.
std::string ArgsOf(pid_t pid) {
  std::string all = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  return all.substr(all.find('\0') + 1);
}

TEST(TestDaemon, SecondRefusesWhileTheFirstServesAndAnOrderlyStopLeavesNothing) {
  TestDaemons d;
  config::Paths p = d.paths();
  DaemonProcess first = d.Start("unmanaged");
  ASSERT_EQ(d.WaitReady(), first.pid);
  EXPECT_EQ(d.lastReady(), ReadyText(first.pid));
  struct stat st {};
  ASSERT_EQ(::stat(p.PIDFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(p.PIDFile), std::to_string(first.pid) + "\n");

  DaemonProcess second = d.Start("unmanaged");
  EXPECT_EQ(d.NextLine(second), "failed: velto control daemon already running: " + p.ControlAddr);
  EXPECT_EQ(WaitExit(second.pid), 1);
  EXPECT_NE(HTTPStatusOf(d.Curl("http://x/v1/version")), 0) << "the first still serves";

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(d.NextLine(first), "stopped");
  EXPECT_EQ(WaitExit(first.pid), 0);
  EXPECT_FALSE(fs::exists(p.PIDFile));
  EXPECT_FALSE(fs::exists(p.ControlAddr));
  EXPECT_EQ(HTTPStatusOf(d.Curl("http://x/v1/version")), 0);
}

TEST(TestDaemon, TwoStartedTogetherLeaveOne) {
  TestDaemons d;
  DaemonProcess a = d.Start("unmanaged");
  DaemonProcess b = d.Start("unmanaged");
  pid_t winner = d.WaitReady();
  ASSERT_TRUE(winner == a.pid || winner == b.pid) << winner;
  DaemonProcess& loser = winner == a.pid ? b : a;
  std::string line = d.NextLine(loser);
  EXPECT_TRUE(line.starts_with("failed: velto control daemon already running: ") ||
              line.starts_with("failed: listen named pipe: "))
      << line;
  EXPECT_EQ(WaitExit(loser.pid), 1);
  // The loser removed nothing of the winner's.
  EXPECT_EQ(ReadFile(d.paths().PIDFile), std::to_string(winner) + "\n");
  EXPECT_NE(HTTPStatusOf(d.Curl("http://x/v1/version")), 0);
}

TEST(TestDaemon, AfterSIGKILLTheNextReplacesTheStaleSocketAndPIDFile) {
  TestDaemons d;
  config::Paths p = d.paths();
  DaemonProcess killed = d.Start("unmanaged");
  ASSERT_EQ(d.WaitReady(), killed.pid);
  ::kill(killed.pid, SIGKILL);
  EXPECT_EQ(WaitExit(killed.pid), -SIGKILL);
  ASSERT_TRUE(fs::exists(p.ControlAddr));
  ASSERT_TRUE(fs::exists(p.PIDFile));

  DaemonProcess next = d.Start("unmanaged");
  ASSERT_EQ(d.WaitReady(), next.pid);
  EXPECT_EQ(ReadFile(p.PIDFile), std::to_string(next.pid) + "\n");
  EXPECT_NE(HTTPStatusOf(d.Curl("http://x/v1/version")), 0);
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(d.NextLine(next), "stopped");
}

TEST(TestDaemon, RestartStartsASuccessorWithTheSameArgumentsOnceTheOldSocketIsGone) {
  TestDaemons d;
  config::Paths p = d.paths();
  DaemonProcess old = d.Start("unmanaged");
  ASSERT_EQ(d.WaitReady(), old.pid);
  const std::string args = ArgsOf(old.pid);

  std::string reply = d.Curl("-X POST http://x/internal/restart");
  EXPECT_EQ(HTTPStatusOf(reply), 200) << reply;
  EXPECT_EQ(HTTPBodyOf(reply), "{\"status\":\"restarting\"}\n");
  EXPECT_EQ(d.NextLine(old), "stopped");
  EXPECT_EQ(WaitExit(old.pid), 0);

  // The successor's own single-instance probe and listen succeed: the old socket was gone.
  pid_t successor = d.WaitReady();
  ASSERT_GT(successor, 0);
  EXPECT_NE(successor, old.pid);
  EXPECT_EQ(ArgsOf(successor), args);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(successor) + "/exe"),
            fs::canonical(VELTO_TEST_DAEMON));
  EXPECT_EQ(ReadFile(p.PIDFile), std::to_string(successor) + "\n");
  EXPECT_NE(HTTPStatusOf(d.Curl("http://x/v1/version")), 0);
  // Its standard output is the old one's.
  ::kill(successor, SIGTERM);
  EXPECT_EQ(d.NextLine(old), "stopped");
}

TEST(TestDaemon, ABadNotifySocketStopsTheDaemon) {
  struct Case {
    const char* value;
    std::string text;
  };
  const Case cases[] = {
      {"relative/path", "NOTIFY_SOCKET must start with '/' or '@': \"relative/path\""},
      {"@", "NOTIFY_SOCKET abstract socket is empty"},
  };
  for (const Case& c : cases) {
    TestDaemons d;
    config::Paths p = d.paths();
    DaemonProcess daemon = d.Start("unmanaged", c.value);
    EXPECT_EQ(d.NextLine(daemon), "failed: systemd notify ready failed: " + c.text)
        << "where: " << c.value;
    EXPECT_EQ(WaitExit(daemon.pid), 1) << "where: " << c.value;
    EXPECT_FALSE(fs::exists(p.PIDFile)) << "where: " << c.value;
    EXPECT_FALSE(fs::exists(p.ControlAddr)) << "where: " << c.value;
    // The warning reached the daemon log through the log ring.
    bool logged = false;
    for (const auto& e : fs::directory_iterator(p.LogDir)) {
      std::string log = ReadFile(e.path());
      logged |= log.find(" WARN ") != std::string::npos &&
                log.find("systemd notify ready failed: " + c.text) != std::string::npos;
    }
    EXPECT_TRUE(logged) << "where: " << c.value;
  }
}

}  // namespace
}  // namespace velto::control::server
