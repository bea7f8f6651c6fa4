// The daemon command's decisions as tables, and its flows over doubles of the daemon operations
// (the real operations and the real daemon are tested through the program in tests/cmd/velto).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/lifecycle.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "daemon/lifecycle.h"
#include "support/daemon_files.h"
#include "support/fake_control_daemon.h"
#include "support/swap_hook.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

template <typename T>
using Swap = velto::testing::SwapHook<T>;

// A fake status with just the fields these tests compare. The default version is "2.5.0", which is
// not the "2.5.0-test" of the App under test, so a test that wants a current daemon passes that
// version itself.
state::DaemonStatus running(int64_t pid, std::string version = "2.5.0",
                            std::string lifecycle = "unmanaged") {
  state::DaemonStatus s;
  s.DaemonState = "running";
  s.DaemonPID = pid;
  s.DaemonVersion = std::move(version);
  s.DaemonLifecycle = state::DaemonLifecycle(std::move(lifecycle));
  return s;
}

// The parser takes its two options out of the words from either side of the command and leaves the
// rest untouched and in order: " start " keeps its blanks and "--Service" is an ordinary word,
// since option names are case-sensitive. The supervisor's value is folded to lower case, and of
// two values the last wins, so launchd followed by systemd gives systemd.
TEST(DaemonInvocationArgs, Table) {
  struct Case {
    Words in;
    Words words;
    // The second flag tells a supervisor named on the command line from the default, as a
    // lifecycle of "unmanaged" alone could mean either.
    bool service, given;
    const char* lifecycle;
    const char* err;  // empty: no error
  } cases[] = {
      {{"run", "--service", "--supervisor", "systemd"}, {"run"}, true, true, "systemd", ""},
      {{"--supervisor=Windows", "run"}, {"run"}, false, true, "windows", ""},
      {{" start "}, {" start "}, false, false, "unmanaged", ""},
      {{"--Service", "run"}, {"--Service", "run"}, false, false, "unmanaged", ""},
      {{"--supervisor", "launchd", "--supervisor=systemd"}, {}, false, true, "systemd", ""},
      {{"run", "--supervisor"},
       {},
       false,
       false,
       "",
       "--supervisor requires one of: unmanaged, launchd, systemd, windows, windows-user, "
       "linux-user"},
      {{"--supervisor="},
       {},
       false,
       false,
       "",
       "invalid --supervisor \"\"; expected one of: unmanaged, launchd, systemd, windows, "
       "windows-user, linux-user"},
      {{"--supervisor", "cron"},
       {},
       false,
       false,
       "",
       "invalid --supervisor \"cron\"; expected one of: unmanaged, launchd, systemd, windows, "
       "windows-user, linux-user"},
  };
  for (const auto& c : cases) {
    std::string where = c.in.empty() ? "" : c.in[0];
    auto r = parseDaemonInvocationArgs(c.in);
    // A row with an error text checks the usage exit code 2 and the whole message. Its other
    // columns are fillers, and the loop must go on here because a failed result has no value to
    // read.
    if (*c.err != '\0') {
      ASSERT_FALSE(r) << where;
      EXPECT_EQ(codeOf(r.error()), 2) << where;
      EXPECT_EQ(exitStatus(r.error()).second, c.err) << where;
      continue;
    }
    ASSERT_TRUE(r) << where << ": " << r.error().Message();
    EXPECT_EQ(r->Words, c.words) << where;
    EXPECT_EQ(r->Service, c.service) << where;
    EXPECT_EQ(r->SupervisorGiven, c.given) << where;
    EXPECT_EQ(r->Lifecycle.str(), c.lifecycle) << where;
  }
}

// The versions must be equal after blanks are trimmed, so "2.5.0 " is current while "2.5.0-rc" is
// stale. A program version of "dev" in any case, or an empty one, finds no daemon stale; a daemon
// whose version is "dev" or empty is stale to a released program.
TEST(DaemonVersionStale, Table) {
  struct Case {
    const char *cli, *daemon;
    bool stale;
  } cases[] = {
      {"2.5.0", "2.5.0 ", false}, {"2.5.0", "2.5.0-rc", true}, {"DEV", "anything", false},
      {"2.5.0", "dev", true},     {"2.5.0", "", true},         {"", "1.0", false},
      {"2.5.0", "2.5.0", false},  {"2.5.0", "2.5.0-RC", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemonVersionStale(c.cli, c.daemon), c.stale) << c.cli << " / " << c.daemon;
  }
}

// A field counts when both sides know it. From pid 0 to pid 5 with the same time and version is no
// change, and pid 1 alone against a time and version alone leaves nothing to compare. The
// exception is a previous status with no identity at all: whatever identity appears next is a
// change.
TEST(DaemonStatusChanged, Table) {
  Time t1 = Time::FromUnix(1000, 0), t2 = Time::FromUnix(2000, 0);
  // Pid 0, a default Time and an empty version each stand for an unknown value.
  auto st = [](int64_t pid, Time at, std::string v) {
    state::DaemonStatus s;
    s.DaemonPID = pid;
    s.StartedAt = at;
    s.DaemonVersion = std::move(v);
    return s;
  };
  struct Case {
    state::DaemonStatus prev, cur;
    bool changed;
    const char* where;
  } cases[] = {
      {st(1, t1, "a"), st(1, t1, "a"), false, "same identity"},
      {st(1, t1, "a"), st(2, t1, "a"), true, "new pid"},
      {st(1, t1, "a"), st(1, t2, "a"), true, "new start time"},
      {st(1, t1, "a"), st(1, t1, "b"), true, "new version"},
      {st(0, t1, "a"), st(5, t1, "a"), false, "previous pid unknown, rest the same"},
      {st(0, Time(), ""), st(5, t1, "a"), true, "previous had no identity"},
      {st(1, Time(), ""), st(0, t1, "a"), false, "nothing comparable"},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonStatusChanged(c.prev, c.cur), c.changed) << c.where;
}

// Three decisions about a running daemon: whether it may be asked to restart itself, what the user
// is told if not, and whether the restart goes to the system service. Empty and unknown lifecycles
// such as "cron" count as unmanaged for the first.
TEST(DaemonRestartDecisions, ControlRestartGuidanceAndMode) {
  struct Case {
    const char* lifecycle;
    bool allows;
    const char* guidance;
  } cases[] = {
      {"unmanaged", true, ""},
      {"", true, ""},
      {"cron", true, ""},
      {"systemd", false,
       "running systemd daemon must be restarted through its service manager; try: sudo "
       "systemctl restart veltod.service"},
      {"Windows", false,
       "running windows daemon must be restarted through its service manager; try: velto "
       "service restart windows"},
      {"linux-user", false,
       "running service daemon cannot restart itself with this version; restart the service "
       "daemon with elevated privileges"},
      {"windows-user", false,
       "running service daemon cannot restart itself with this version; restart the service "
       "daemon with elevated privileges"},
  };
  for (const auto& c : cases) {
    state::DaemonStatus s = running(7, "1", c.lifecycle);
    EXPECT_EQ(daemonAllowsControlRestart(s), c.allows) << c.lifecycle;
    // Rows that allow the self-restart have no guidance to check.
    if (*c.guidance != '\0') {
      EXPECT_EQ(daemonRestartGuidance(s).Message(), c.guidance);
    }
  }
  EXPECT_EQ(daemon::RestartHint("unmanaged"), "");
  EXPECT_EQ(daemon::RestartHint(" LAUNCHD "), "velto service restart windows");

  // No daemon answers on the fixture's own socket, so the other lifecycles follow the service.
  bool use_service = false;
  Deps deps = TestDeps();
  // The double reads the variable by reference at each call, so the loop below can switch the
  // answer without building another App.
  Doubles(deps).on.usesSystemService = [&use_service] { return use_service; };
  AppFixture f(/*is_tty=*/false, std::move(deps));
  for (bool service : {false, true}) {
    use_service = service;
    // The rows are built anew in each pass because their wanted pairs copy use_service at that
    // moment.
    struct Row {
      const char* lifecycle;
      std::pair<bool, bool> want;
    } rows[] = {
        {"systemd", {use_service, use_service}},      {"windows", {use_service, use_service}},
        {"launchd", {use_service, use_service}},      {"unmanaged", {use_service, use_service}},
        {"windows-user", {use_service, use_service}}, {"", {use_service, use_service}},
    };
    for (const auto& r : rows) {
      EXPECT_EQ(
          f.app->restartModeForRunningDaemon(Context::Background(), running(1, "1", r.lifecycle)),
          r.want)
          << r.lifecycle << " service=" << use_service;
    }
  }
}

// The daemon command over doubles: every daemon operation and request is one of its Deps.
struct DaemonCommand : ::testing::Test {
  Status run(const Words& w) { return f.app->run(Context::Background(), w, false); }

  // Every double writes its name to calls before it answers, so a test can check both which
  // operations ran and in what order, including those that then fail.
  Deps doubles() {
    Deps d = TestDeps();
    // Some tests wait for a new daemon that never appears; the short limit keeps them quick.
    d.waits.start = std::chrono::milliseconds(300);
    // With no scripted status the daemon is unavailable. That check must come first, since size()
    // - 1 would wrap around on an empty vector. With three statuses, four probes read the indexes
    // 0, 1, 2 and 2.
    Doubles(d).on.probeDaemon = [this](const Context&, App&) -> Result<state::DaemonStatus> {
      calls.push_back("probe");
      if (probes.empty()) return Fail(ErrDaemonUnavailable);
      const auto& s = probes[std::min(probed++, probes.size() - 1)];
      return s;
    };
    Doubles(d).on.requestRestart = [this](const Context&, App&) -> Status {
      calls.push_back("request-restart");
      if (restart_err) return Fail(restart_err);
      return {};
    };
    // The double calls neither the shutdown request nor the probe it is given, so a restart adds
    // one entry to calls. The entry's name shows whether the restart was to go through the
    // service.
    Doubles(d).on.restartDaemon =
        [this](const Context&, std::string_view, bool through, const ShutdownRequest&,
               const DaemonProbe&, const daemon::LifecycleWaits&) -> Result<state::DaemonStatus> {
      calls.push_back(through ? "Restart(service)" : "Restart");
      return running(99);
    };
    Doubles(d).on.startDaemon = [this](
                                     const Context&, std::string_view, const DaemonProbe&,
                                     const daemon::LifecycleWaits&) -> Result<state::DaemonStatus> {
      calls.push_back("Start");
      return running(42, "2.5.0-test");
    };
    Doubles(d).on.usesSystemService = [this] { return service; };
    return d;
  }

  std::vector<state::DaemonStatus> probes;  // answered in order; the last one repeats
  // Goes on counting from one command to the next, so a test that runs a second command sets it
  // back to 0 to replay the statuses from the first.
  size_t probed = 0;
  std::vector<std::string> calls;
  // While this is empty, the request to restart succeeds.
  Error restart_err;
  bool service = false;  // whether an installed system service owns the daemon
  // Declared last because its doubles hold this and use the members above: they are built before
  // the App and destroyed after it.
  AppFixture f{/*is_tty=*/false, doubles()};
};

TEST_F(DaemonCommand, StartWithACurrentDaemonSaysItRunsWithItsPid) {
  probes = {running(42, "2.5.0-test")};
  ASSERT_TRUE(run({"start"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"probe"}));
  EXPECT_TRUE(f.Out().starts_with("daemon already running (pid 42)\n[Daemon]\n")) << f.Out();
}

TEST_F(DaemonCommand, StartWithAStaleDaemonAsksItToReExecute) {
  // The first status shows a stale daemon and leads to the request. The second still has pid 1 and
  // the old version, so the wait goes on; the third has pid 2 and the new version and ends it.
  probes = {running(1, "2.0.0"), running(1, "2.0.0"), running(2, "2.5.0-test")};
  ASSERT_TRUE(run({"start"}));
  // At index 1 the request follows a single probe, so one look at the daemon is enough to decide.
  EXPECT_EQ(calls[1], "request-restart");
  EXPECT_TRUE(f.Out().starts_with("daemon restarted\n")) << f.Out();

  // A daemon that never changes: the wait ends.
  calls.clear();
  probed = 0;
  // The last status repeats, so each later probe sees the same pid and version until the wait runs
  // out.
  probes = {running(1, "2.0.0")};
  auto st = run({"daemon", "start"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(exitStatus(st.error()).second, "daemon restart timed out");
}

TEST_F(DaemonCommand, RestartFallsBackWhenTheDaemonLacksTheRoute) {
  probes = {running(1, "2.5.0-test")};
  // The %w keeps ErrNotFound inside the error, which is how the command can tell a missing route
  // from another failure such as the plain "refused" below.
  restart_err = errors::Errorf("%w: 404", ErrNotFound);
  {
    // No daemon answers on this user's own socket: only the service may be restarted.
    Swap<bool> s(service, true);
    ASSERT_TRUE(run({"restart"}));
    EXPECT_EQ(calls, (std::vector<std::string>{"probe", "request-restart", "Restart(service)"}));
  }
  calls.clear();
  probed = 0;
  // The swap has ended with its block, so service is false again and the fallback has nothing it
  // may restart.
  auto none = run({"restart"});
  ASSERT_FALSE(none);
  EXPECT_EQ(exitStatus(none.error()).second,
            "running service daemon cannot restart itself with this version; restart the service "
            "daemon with elevated privileges");
  // Any other failure ends the command.
  calls.clear();
  probed = 0;
  restart_err = errors::New("refused");
  auto st = run({"restart"});
  ASSERT_FALSE(st);
  EXPECT_EQ(exitStatus(st.error()).second, "refused");
}

TEST_F(DaemonCommand, RestartOfASupervisedDaemonWithoutTheServiceGivesGuidance) {
  // The lifecycle is "windows" while service is false: the daemon may not restart itself, and
  // there is no service to hand the restart to.
  probes = {running(1, "2.5.0-test", "windows")};
  auto st = run({"restart"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(exitStatus(st.error()).second,
            "running windows daemon must be restarted through its service manager; try: velto "
            "service restart windows");
  EXPECT_EQ(calls, (std::vector<std::string>{"probe"}));  // no self-restart asked
}

TEST_F(DaemonCommand, RestartWithNoneRunningOnlyStarts) {
  // No status is scripted, so the probe reports the daemon unavailable. There is nobody to send a
  // restart request to, and the plain Restart is called at once.
  ASSERT_TRUE(run({"restart"}));
  EXPECT_EQ(calls, (std::vector<std::string>{"probe", "Restart"}));
}

// The program's own path is looked up only by the commands that launch it, once, and a failed
// lookup fails such a command before anything starts.
TEST_F(DaemonCommand, TheProgramPathIsLookedUpOnlyToStartIt) {
  struct Case {
    Result<std::string> found;
    // Both commands run on the same App, which is what shows that a path once found is kept: two
    // starts make one lookup.
    Words first, second;
    std::vector<std::string> wantCalls;
    int wantLookups;
    std::string wantError;  // of the second command
  };
  // No status is scripted, so each start finds no daemon and has to launch one. In the last row
  // calls ends at "probe": the lookup comes after the probe and before the launch.
  const Case cases[] = {
      {std::string("/opt/velto/bin/velto"), {"version"}, {"start"}, {"probe", "Start"}, 1, ""},
      {std::string("/opt/velto/bin/velto"),
       {"start"},
       {"start"},
       {"probe", "Start", "probe", "Start"},
       1,
       ""},
      {Fail(errors::New("readlink /proc/self/exe: no such file or directory")),
       {"help"},
       {"start"},
       {"probe"},
       1,
       "readlink /proc/self/exe: no such file or directory"},
  };
  for (const auto& c : cases) {
    calls.clear();
    int lookups = 0;
    std::vector<std::string> launched;
    Deps d = doubles();
    Doubles(d).on.executablePath = [&]() -> Result<std::string> {
      ++lookups;
      return c.found;
    };
    // Copies the recording double before it is replaced. The new one notes the path and passes the
    // call on, so "Start" still reaches calls.
    auto start = Doubles(d).on.startDaemon;
    Doubles(d).on.startDaemon = [&](const Context& ctx, std::string_view exe,
                                     const DaemonProbe& probe,
                                     const daemon::LifecycleWaits& waits) {
      launched.emplace_back(exe);
      return start(ctx, exe, probe, waits);
    };
    // Each row needs a new App, as a path kept from the row before would leave its lookup count at
    // 0.
    f.app = std::make_unique<App>("2.5.0-test", testing::StorePathsIn(f.dir.path()), stdin, f.out,
                                  false, f.err, "", std::move(d));
    ASSERT_TRUE(run(c.first)) << c.first[0];
    if (c.first[0] != "start") {
      EXPECT_EQ(lookups, 0) << c.first[0] << " looked the program up";
    }
    Status second = run(c.second);
    EXPECT_EQ(calls, c.wantCalls) << c.first[0];
    EXPECT_EQ(lookups, c.wantLookups) << c.first[0];
    if (c.wantError.empty()) {
      ASSERT_TRUE(second) << second.error().Message();
      // The comparison that follows builds its expected list from the size of launched and would
      // also hold for an empty one.
      ASSERT_FALSE(launched.empty());
      EXPECT_EQ(launched, std::vector<std::string>(launched.size(), "/opt/velto/bin/velto"));
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(exitStatus(second.error()), std::make_pair(1, c.wantError));
      EXPECT_TRUE(launched.empty());
    }
  }
}

// Each of these is refused with exit code 2 before any daemon operation, as the empty calls at the
// end show. The interval "2" fails because it has no unit, while "-1s" is a readable duration that
// is not positive.
TEST_F(DaemonCommand, UsageErrors) {
  struct Case {
    Words words;
    const char* text;
  } cases[] = {
      {{"daemon", "status", "--service"},
       "daemon --service is only supported for the foreground daemon"},
      {{"stop", "--supervisor", "systemd"},
       "daemon --supervisor is only supported for the foreground daemon"},
      {{"run", "--supervisor", "windows-user"},
       "--supervisor windows-user is only valid with run --user-agent"},
      {{"daemon", "--supervisor=linux-user"},
       "--supervisor linux-user is only valid with run --user-agent"},
      {{"daemon", "s"}, "ambiguous daemon subcommand \"s\": start, status, stop"},
      {{"daemon", "nope"}, "unknown daemon subcommand \"nope\""},
      {{"watch", "--interval", "2"}, "watch: "},
      {{"watch", "--interval", "-1s"}, "watch: --interval must be positive"},
  };
  for (const auto& c : cases) {
    auto st = run(c.words);
    ASSERT_FALSE(st) << c.words[1];
    EXPECT_EQ(codeOf(st.error()), 2) << c.words[1];
    // A part of the message is enough, since the row for the interval without a unit gives just
    // the prefix "watch: ".
    EXPECT_NE(exitStatus(st.error()).second.find(c.text), std::string::npos)
        << exitStatus(st.error()).second;
  }
  EXPECT_TRUE(calls.empty());
}

// A help option wins over mistakes in the other options: "watch --interval 2" is a usage error by
// itself, but with -h it prints the usage and succeeds.
TEST_F(DaemonCommand, HelpComesBeforeTheOptions) {
  struct Case {
    Words words;
    const char* usage;
  } cases[] = {
      {{"status", "--json", "-h"}, "usage:\n  velto status [--json]\n"},
      {{"watch", "--jsonl", "--help"}, "usage:\n  velto watch "},
      {{"watch", "--interval", "2", "-h"}, "usage:\n  velto watch "},
      {{"daemon", "status", "-h"}, "usage:\n  velto status [--json]\n"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row, so that its output begins with this row's usage.
    AppFixture g;
    ASSERT_TRUE(g.app->run(Context::Background(), c.words, false)) << c.words[0];
    EXPECT_TRUE(g.Out().starts_with(c.usage)) << g.Out();
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(DaemonCommand, AnAuthoritativeServiceThatDoesNotAnswerFailsStatus) {
  // No status is scripted, so the probe fails. With a service in charge, that is an error rather
  // than a report of a stopped daemon.
  service = true;
  auto st = run({"status"});
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(exitStatus(st.error()).second, "velto daemon unavailable");
}

}  // namespace
}  // namespace velto::app

namespace velto::app {
namespace {

// A daemon of another control version on the App's socket: its status route answers 409.
TEST(StatusCommand, ADaemonOfAnotherVersionIsNoStatus) {
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::DaemonPathsIn(dir.path());
  velto::testing::FakeControlDaemon daemon(paths.ControlAddr);
  daemon.On("GET", "/v1/status",
            velto::testing::FakeControlDaemon::ErrorReply(409, "velto control version mismatch"));
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  bool service = false;
  Deps deps = TestDeps();
  Doubles(deps).on.usesSystemService = [&service] { return service; };
  App a("2.5.0-test", paths, stdin, out, false, err, "/usr/bin/velto", std::move(deps));

  // No authoritative service: the stored state's stopped status, exit 0.
  ASSERT_TRUE(a.run(Context::Background(), {"status", "--json", "extra"}, false));
  // The App wrote to this same stream; it must be flushed and rewound before it can be read from
  // the start.
  std::fflush(out);
  std::rewind(out);
  char buf[256] = {};
  // One byte less than the buffer is read, so the last zero stays and ends the string.
  ASSERT_GT(std::fread(buf, 1, sizeof buf - 1, out), 0u);
  EXPECT_TRUE(std::string(buf).starts_with("{\n  \"daemon_state\": \"stopped\",")) << buf;
  // Proves that the daemon was asked and its 409 set aside, not that the socket was missed.
  EXPECT_GE(daemon.server().Requests("/v1/status"), 1);

  // An authoritative service: the bare unavailable error, exit 1 (not the mismatch's 3).
  service = true;
  auto st = a.run(Context::Background(), {"status"}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  EXPECT_EQ(exitStatus(st.error()).second, "velto daemon unavailable");
  std::fclose(out);
  std::fclose(err);
}

// A daemon that holds its socket and never answers (here stopped with SIGSTOP) is not a stopped
// daemon: status fails with exit code 1 and says so, with the pid that holds the socket. The
// caller's context, on a fake clock, ends the wait the client's 30 s limit would end.
TEST(StatusCommand, AFrozenDaemonIsNotRespondingRatherThanStopped) {
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::DaemonPathsIn(dir.path());
  // bind creates the socket file but not the folder it lies in.
  std::filesystem::create_directories(std::filesystem::path(paths.ControlAddr).parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the field, so the zeroed address keeps its terminator.
  std::memcpy(addr.sun_path, paths.ControlAddr.data(),
              std::min(paths.ControlAddr.size(), sizeof(addr.sun_path) - 1));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket's credentials are those of the process that listens: the frozen one.
  pid_t frozen = ::fork();
  // The child inherits the bound socket and stops itself only after listen succeeds, so a parent
  // that sees it stopped knows that clients can connect. It leaves through _exit to keep the test
  // program's exit handlers from running twice.
  if (frozen == 0) {
    if (::listen(fd, 8) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ASSERT_GT(frozen, 0);
  // Cleans up even when an assertion returns early. SIGKILL also ends a stopped process, and the
  // waitpid after it leaves no zombie.
  struct Reap {
    pid_t pid;
    int fd;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fd);
    }
  } reap{frozen, fd};
  int wst = 0;
  // WUNTRACED makes the wait return when the child stops. If its listen failed, it has exited
  // instead and the next check fails.
  ASSERT_EQ(::waitpid(frozen, &wst, WUNTRACED), frozen);
  ASSERT_TRUE(WIFSTOPPED(wst));

  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  App a("2.5.0-test", paths, stdin, out, false, err, "/usr/bin/velto", TestDeps());
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(30), clock);
  Status st;
  // ctx comes from a structured binding, so the lambda takes its own copy by name. The thread
  // writes st, which must not be read before the join.
  std::thread run([&, ctx = ctx] { st = a.run(ctx, {"status"}, false); });
  // The client's connection waits in the frozen daemon's queue: the listener turns readable.
  pollfd p{fd, POLLIN, 0};
  // The kernel completes the connection though nobody accepts it, and the parent's descriptor is
  // the same socket, so poll sees it. This is an EXPECT because returning here would destroy a
  // thread that has not been joined, which ends the program.
  EXPECT_EQ(::poll(&p, 1, 120'000), 1);
  // The clock moves only after the client has connected; an earlier timeout could end the command
  // before it reached the frozen daemon.
  clock.Advance(std::chrono::seconds(30));
  run.join();
  cancel();
  ASSERT_FALSE(st);
  EXPECT_EQ(codeOf(st.error()), 1);
  const std::string text = exitStatus(st.error()).second;
  // The pid must be the child's, which called listen, and not that of the test process that bound
  // the socket.
  EXPECT_NE(text.find(Sprintf("daemon not responding (pid %d)", frozen)), std::string::npos)
      << text;
  EXPECT_EQ(std::ftell(out), 0) << "no stopped status was printed";
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace velto::app
