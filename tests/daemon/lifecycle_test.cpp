// Start, stop and restart from the command line, with the fake daemon program as the child and
// a status probe that reads the state it shows.
#include "daemon/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "base/sentinels.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::daemon {
namespace {

namespace fs = std::filesystem;

struct Lifecycle : ::testing::Test {
  LifecycleWaits waits{.clock = SystemClock::Default(),
                       .start = std::chrono::milliseconds(1500),
                       .stop = std::chrono::milliseconds(500)};
  // This machine's service (not installed here); tests put stand-ins in its fields.
  InstalledService service = MachineService(SystemClock::Default());

  void SetUp() override {
    fs::create_directories(dir_ / "tmp");
    if (const char* t = getenv("TMPDIR")) saved_tmpdir_ = t;
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    setenv("VELTO_FAKE_DAEMON_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // The start leaves its child running by design; it is this process's child, so it is ended
    // and reaped here. Its pid file may still be on its way (a start that timed out before the
    // child wrote it): wait for it rather than leave the child behind.
    // A child that exited before it was ready was reaped by the start itself.
    if (started_child_) {
      EXPECT_TRUE(velto::testing::Eventually([&] { return childPID() > 0; }));
      if (pid_t pid = childPID(); pid > 0) {
        kill(pid, SIGKILL);
        EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
      }
    }
    unsetenv("VELTO_FAKE_DAEMON_MODE");
    if (saved_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
  }

  // The child's pid from its pid file; 0 before the file is written (never a process: kill
  // with 0 would signal this test's own process group).
  pid_t childPID() {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid > 0 ? pid : 0;
  }
  // The fake daemon's state, as a daemon's status would give it.
  DaemonProbe probe() {
    return [this](const Context&) -> Result<state::DaemonStatus> {
      ++probes_;
      std::ifstream in(dir_ / "state");
      state::DaemonStatus st;
      if (!(in >> st.DaemonState)) return Fail(errors::Errorf("%w: no answer", ErrDaemonUnavailable));
      return st;
    };
  }
  Result<state::DaemonStatus> start(const char* mode) {
    setenv("VELTO_FAKE_DAEMON_MODE", mode, 1);
    // Every mode but exit1 keeps running after the start returns.
    started_child_ = std::string_view(mode) != "exit1";
    return Start(Context::Background(), service, VELTO_FAKE_DAEMON, probe(), waits);
  }

  bool started_child_ = false;
  std::string saved_tmpdir_;
  velto::testing::TempDir dir_;
  int probes_ = 0;
};

TEST(FormatChildExitError, FourRows) {
  Error exit = errors::New("exit status 1");
  struct Case {
    Error exit;
    const char* out;
    const char* text;
  } cases[] = {
      {exit, " boom \n", "daemon exited before ready: exit status 1: boom"},
      {Error(), "boom\n", "daemon exited before ready: boom"},
      {exit, " \n", "daemon exited before ready: exit status 1"},
      {Error(), "", "daemon exited before ready"},
  };
  for (const auto& c : cases) {
    Error e = formatChildExitError(c.exit, c.out);
    EXPECT_EQ(e.Message(), c.text);
    if (c.exit) {
      EXPECT_TRUE(errors::Is(e, c.exit)) << c.text;  // callers can still test it
    }
  }
}

TEST_F(Lifecycle, ChildThatExitsBeforeReady) {
  auto st = start("exit1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "daemon exited before ready: exit status 1: fatal: cannot listen");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // the start log is gone
}

TEST_F(Lifecycle, ChildThatNeverAnswersTimesOutWithItsLog) {
  setenv("VELTO_FAKE_DAEMON_MODE", "silent", 1);
  DaemonProbe inner = probe();
  // The deadline passes only after the child has written its line.
  auto st = Start(
      Context::Background(), service, VELTO_FAKE_DAEMON,
      [&](const Context& c) {
        if (probes_ > 0) {
          EXPECT_TRUE(velto::testing::Eventually([&] { return childPID() > 0; }));
        }
        return inner(c);  // the first probe comes before the child is started
      },
      waits);
  started_child_ = true;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "daemon start timed out: still warming up");
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  // The child is not stopped by the time-out. Its pid file may follow the line it printed.
  ASSERT_TRUE(velto::testing::Eventually([&] { return childPID() > 0; }));
  EXPECT_EQ(kill(childPID(), 0), 0);
  int status = 0;
  EXPECT_EQ(waitpid(childPID(), &status, WNOHANG), 0) << "the child has exited";
}

TEST_F(Lifecycle, OnlyARunningStateCountsAsStarted) {
  auto st = start("starting");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "daemon start timed out");
}

TEST_F(Lifecycle, ChildThatAnswersLateIsStarted) {
  // The go-ahead comes once the start has probed a few times without an answer.
  DaemonProbe inner = probe();
  setenv("VELTO_FAKE_DAEMON_MODE", "late", 1);
  started_child_ = true;
  auto st = Start(
      Context::Background(), service, VELTO_FAKE_DAEMON,
      [&](const Context& c) {
        if (probes_ == 3) velto::testing::WriteFile(dir_ / "go", "");
        return inner(c);
      },
      waits);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->DaemonState, "running");
  EXPECT_GT(probes_, 3);
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Lifecycle, StartWithARunningDaemonStartsNothing) {
  velto::testing::WriteFile(dir_ / "state", "running");
  auto st = start("exit1");
  ASSERT_TRUE(st);
  EXPECT_EQ(childPID(), 0);
}

TEST_F(Lifecycle, InstalledServiceIsStartedInsteadOfAChild) {
  service.installed = [] { return true; };
  int service_starts = 0;
  service.start = [&](const Context&) -> Status {
    ++service_starts;
    return Fail(errors::New("connect service manager: access denied"));
  };
  auto st = start("exit1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connect service manager: access denied");
  EXPECT_EQ(service_starts, 1);
  EXPECT_EQ(childPID(), 0);  // no foreground child, even when the service fails to start

  service.start = [&](const Context&) {
    velto::testing::WriteFile(dir_ / "state", "running");
    return Status();
  };
  auto ok = start("exit1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(childPID(), 0);
}

// A daemon that holds its socket without answering yet: each probe of the wait hangs until its
// context ends. The start still ends with its own budget, for a foreground child and for the
// installed service alike, because every probe of the wait carries the start's deadline.
TEST_F(Lifecycle, AProbeThatHangsEndsAtTheStartsDeadline) {
  for (bool through_service : {false, true}) {
    SCOPED_TRACE(through_service ? "installed service" : "foreground child");
    if (through_service) {
      service.installed = [] { return true; };
      service.start = [](const Context&) { return Status(); };
    }
    int probes = 0, bounded = 0;
    DaemonProbe hanging = [&](const Context& c) -> Result<state::DaemonStatus> {
      // The first probe asks whether a daemon already runs, before anything is started.
      if (probes++ == 0) return Fail(errors::Errorf("%w: no answer", ErrDaemonUnavailable));
      const MonoTime latest = SystemClock::Default().Monotonic() + waits.start;
      if (std::optional<MonoTime> d = c.Deadline(); d && *d <= latest) ++bounded;
      // Without a deadline of the start's, the probe's own limit (far longer) would end it.
      auto [limited, cancel] =
          Context::WithTimeout(c, std::chrono::seconds(60), SystemClock::Default());
      (void)SleepOn(limited, SystemClock::Default(), std::chrono::hours(1));
      cancel();
      return Fail(errors::Errorf("%w: no answer", ErrDaemonUnavailable));
    };
    setenv("VELTO_FAKE_DAEMON_MODE", "silent", 1);
    started_child_ = !through_service;
    auto st = Start(Context::Background(), service, VELTO_FAKE_DAEMON, hanging, waits);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("daemon start timed out")) << st.error().Message();
    EXPECT_GE(probes, 2);
    EXPECT_EQ(bounded, probes - 1);  // every probe of the wait
    if (!through_service) {
      // The child stays running by design; end it before the service round.
      ASSERT_TRUE(velto::testing::Eventually([&] { return childPID() > 0; }));
      EXPECT_EQ(kill(childPID(), SIGKILL), 0);
      int status = 0;
      EXPECT_EQ(waitpid(childPID(), &status, 0), childPID());
      started_child_ = false;
      fs::remove(dir_ / "pid");
    }
  }
}

TEST_F(Lifecycle, StopReturnsAtTheFirstFailedProbe) {
  velto::testing::WriteFile(dir_ / "state", "running");
  int shutdowns = 0;
  auto shutdown = [&](const Context&) -> Status {
    ++shutdowns;
    fs::remove(dir_ / "state");
    return {};
  };
  ASSERT_TRUE(Stop(Context::Background(), service, false, shutdown, probe(), waits));
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(probes_, 1);

  // Through the service: the service's stop, not the request.
  velto::testing::WriteFile(dir_ / "state", "running");
  service.stop = [&](const Context&) {
    fs::remove(dir_ / "state");
    return Status();
  };
  ASSERT_TRUE(Stop(Context::Background(), service, true, shutdown, probe(), waits));
  EXPECT_EQ(shutdowns, 1);

  // A daemon that stays: a time-out; a refused request: its error.
  velto::testing::WriteFile(dir_ / "state", "running");
  auto stays = Stop(
      Context::Background(), service, false, [](const Context&) { return Status(); }, probe(),
      waits);
  ASSERT_FALSE(stays);
  EXPECT_EQ(stays.error().Message(), "daemon stop timed out");
  auto refused = Stop(
      Context::Background(), service, false,
      [](const Context&) -> Status { return Fail(errors::New("forbidden")); }, probe(), waits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "forbidden");
}

TEST_F(Lifecycle, ACancelledContextIsNoStoppedDaemon) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A probe on a cancelled context fails, as a real one does.
  auto failing = [](const Context& c) -> Result<state::DaemonStatus> {
    return Fail(errors::Errorf("%w: %w", ErrDaemonUnavailable, c.Err()));
  };
  auto st = Stop(
      ctx, service, false, [](const Context&) { return Status(); }, failing, waits);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  auto r = Restart(
      ctx, service, VELTO_FAKE_DAEMON, false, [](const Context&) { return Status(); }, failing,
      waits);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled)) << r.error().Message();
  EXPECT_EQ(childPID(), 0);

  // Start stops polling when cancelled, and still removes its start log.
  setenv("VELTO_FAKE_DAEMON_MODE", "silent", 1);
  started_child_ = true;
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto s = Start(
      ctx2, service, VELTO_FAKE_DAEMON,
      [&, cancel2 = cancel2](const Context& c) {
        cancel2();
        return failing(c);
      },
      waits);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrCanceled)) << s.error().Message();
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

TEST_F(Lifecycle, RestartWithNoneRunningOnlyStarts) {
  int shutdowns = 0;
  setenv("VELTO_FAKE_DAEMON_MODE", "late", 1);
  started_child_ = true;
  velto::testing::WriteFile(dir_ / "go", "");
  auto st = Restart(
      Context::Background(), service, VELTO_FAKE_DAEMON, false,
      [&](const Context&) {
        ++shutdowns;
        return Status();
      },
      probe(), waits);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(shutdowns, 0);
  EXPECT_GT(childPID(), 0);
}

TEST(RestartHint, Lifecycles) {
  EXPECT_EQ(RestartHint("systemd"), "sudo systemctl restart veltod.service");
  EXPECT_EQ(RestartHint(" Windows "), "velto service restart windows");
  for (const char* none : {"linux-user", "windows-user", "unmanaged", "", "cron"}) {
    EXPECT_EQ(RestartHint(none), "") << none;
  }
}

}  // namespace
}  // namespace velto::daemon
