// The daemon's life seen from outside: the test daemon program run as processes on one
// directory (one instance per socket, a killed predecessor, the self-restart, readiness, a flood
// of idle connections).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/server/server.h"
#include "support/test_daemon.h"
#include "support/unix_socket.h"
#include "support/wait.h"

namespace velto::control::server {
namespace {

namespace fs = std::filesystem;
using velto::testing::DaemonProcess;
using velto::testing::Eventually;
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
              line.starts_with("failed: listen control socket: "))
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

// The control connections a process holds: the sockets of its /proc/PID/fd that the kernel lists
// as connected on the control socket's path (an accepted socket has its listener's address).
size_t ControlConnectionsOf(pid_t pid, const std::string& socket_path) {
  std::set<std::string> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) held.insert(target.substr(8, target.size() - 9));
  }
  std::istringstream table(ReadFile("/proc/" + std::to_string(pid) + "/net/unix"));
  std::string line;
  std::getline(table, line);  // the heading
  size_t n = 0;
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, state, inode, path;
    f >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
    n += path == socket_path && state == "03" && held.contains(inode);
  }
  return n;
}

// n more connections to path, made as uid from a thread that takes that identity alone (the
// kernel records the thread's credentials as the peer's); false when one failed.
bool ConnectManyAs(uid_t uid, const std::string& path, size_t n, std::vector<int>& fds) {
  bool ok = true;
  std::thread([&] {
    if (uid != ::geteuid() &&
        (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, -1, uid, -1) != 0 ||
         ::syscall(SYS_setresuid, -1, uid, -1) != 0)) {
      ok = false;
      return;
    }
    for (size_t i = 0; i < n && ok; ++i) {
      int fd = velto::testing::ConnectUnix(path);
      ok = fd >= 0;
      if (ok) fds.push_back(fd);
    }
  }).join();
  return ok;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Idle connections by the thousand, more than the daemon has descriptors for, neither keep the
// owner's status from being answered nor hold the daemon when it is told to stop.
TEST(TestDaemon, TwoThousandIdleConnectionsNeitherStarveTheOwnerNorHoldTheStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  constexpr size_t kFlood = 2000;
  constexpr size_t kBatch = 250;
  // This process holds the whole flood.
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 512) GTEST_SKIP() << "the hard descriptor limit is too low";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  // The close bound: the daemon's grace for requests in progress, and time for its own teardown
  // on a loaded machine.
  const auto close_bound = std::chrono::duration_cast<std::chrono::milliseconds>(
      HTTPLimits{}.shutdown_grace + std::chrono::seconds(25));
  struct Case {
    const char* name;
    bool service;
    uid_t flooder;
  };
  // On the service the flood comes from another account, with the socket's mode opened by hand
  // (its own mode keeps that account out, but the caps hold for whoever connects); the owner of
  // a user's daemon floods it itself.
  const Case cases[] = {{"a user's daemon flooded by its owner", false, ::geteuid()},
                        {"the service flooded by another uid", true, 65534}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemons d;
    DaemonProcess daemon = d.Start("unmanaged", nullptr, c.service);
    ASSERT_EQ(d.WaitReady(), daemon.pid);
    if (c.service) {
      fs::permissions(d.dir(), fs::perms(0755));
      fs::permissions(d.paths().RuntimeDir, fs::perms(0755));
      fs::permissions(d.addr(), fs::perms(0666));
    }
    // The common hard limit of 1024: the flood is twice what the daemon could hold.
    rlimit low{1024, 1024};
    ASSERT_EQ(::prlimit(daemon.pid, RLIMIT_NOFILE, &low, nullptr), 0);
    auto held = [&] { return ControlConnectionsOf(daemon.pid, d.addr()); };

    std::vector<int> flood;
    while (flood.size() < kFlood) {
      ASSERT_TRUE(ConnectManyAs(c.flooder, d.addr(), kBatch, flood)) << flood.size();
      std::string reply = d.Curl("http://x/v1/status");
      ASSERT_EQ(HTTPStatusOf(reply), 200) << "with " << flood.size() << " open: " << reply;
    }
    // The daemon holds no more of them than one uid's cap.
    EXPECT_TRUE(Eventually([&] { return held() <= HTTPLimits{}.max_conns_per_uid; })) << held();
    // Once the callers are gone, so are all the daemon's descriptors of theirs.
    CloseAll(flood);
    EXPECT_TRUE(Eventually([&] { return held() == 0; })) << held();

    // Told to stop with the flood open, it stops within its bound and leaves nothing behind.
    ASSERT_TRUE(ConnectManyAs(c.flooder, d.addr(), kFlood, flood));
    ASSERT_EQ(HTTPStatusOf(d.Curl("http://x/v1/status")), 200);
    ::kill(daemon.pid, SIGTERM);
    EXPECT_EQ(d.NextLine(daemon, close_bound), "stopped");
    EXPECT_EQ(WaitExit(daemon.pid, close_bound), 0);
    CloseAll(flood);
    EXPECT_FALSE(fs::exists(d.paths().PIDFile));
    EXPECT_FALSE(fs::exists(d.addr()));
  }
}

}  // namespace
}  // namespace velto::control::server
