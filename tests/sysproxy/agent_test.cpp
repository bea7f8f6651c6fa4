// The per-user agent in this process: its identity check, its nudge socket written by socat, its
// lock files held from outside by python3's POSIX locks, the desired source's back-off and the
// reports, on the fake clock and the in-memory settings store.
#include "sysproxy/agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/sentinels.h"
#include "platform/sysproxy/sysproxy.h"
#include "platform/sysproxy/utf16.h"
#include "support/child_process.h"
#include "support/log_lines.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::sysproxy {
namespace {

namespace fs = std::filesystem;
namespace sp = platform::sysproxy;
using velto::testing::Eventually;
using velto::testing::LogLines;

// Log lines "LEVEL message", from any thread.
int runShell(const std::string& script) {
  return velto::testing::WaitExit(velto::testing::Spawn({"sh", "-c", script}),
                                  std::chrono::seconds(30));
}

// A folder that passes for a login session's runtime folder of uid.
fs::path sessionFolder(const velto::testing::TempDir& d, uid_t uid, mode_t mode = 0700) {
  fs::path run = d.path() / "run";
  fs::create_directories(run);
  EXPECT_EQ(::chown(run.c_str(), uid, uid), 0);
  EXPECT_EQ(::chmod(run.c_str(), mode), 0);
  return run;
}

// The agent's peer as a test scripts it: each slot set replaces that step; an unset identity or
// settings choice is the process's own, an unset fetch or report the control API's (at no
// daemon's address). A scripted settings choice is not given back at the end.
struct scriptedPeer final : controlAPIUserAgentPeer {
  scriptedPeer() : controlAPIUserAgentPeer(config::Paths{}, SystemClock::Default()) {}
  std::function<Result<windowsUserAgentIdentity>()> identity;
  std::function<Result<std::string>()> useStore;
  desiredFetchFunc fetch;
  reportPostFunc post;

  Result<windowsUserAgentIdentity> identify() override {
    return identity ? identity() : controlAPIUserAgentPeer::identify();
  }
  Result<std::string> chooseSettings(sp::UserProxyStore& s) override {
    return useStore ? useStore() : controlAPIUserAgentPeer::chooseSettings(s);
  }
  void releaseSettings(sp::UserProxyStore& s) override {
    if (!useStore) controlAPIUserAgentPeer::releaseSettings(s);
  }
  Result<control::api::SystemProxyDesiredResponse> fetchDesired(const Context& c) override {
    return fetch ? fetch(c) : controlAPIUserAgentPeer::fetchDesired(c);
  }
  velto::Status postReport(const Context& c, const state::SystemProxyAgentStatus& r) override {
    return post ? post(c, r) : controlAPIUserAgentPeer::postReport(c, r);
  }
};

// The options' scripted peer, put in place on first use.
scriptedPeer& Scripted(SystemProxyUserAgentOptions& o) {
  if (auto* p = dynamic_cast<scriptedPeer*>(o.peer.get())) return *p;
  auto p = std::make_shared<scriptedPeer>();
  o.peer = p;
  return *p;
}

TEST(AgentIdentity, RefusalsAndTheSessionUser) {
  velto::testing::TempDir d;
  const fs::path defs = d.path() / "login.defs";
  std::ofstream(defs) << "# comment\nUID_MIN\t\t  500\n";
  const fs::path ok = sessionFolder(d, 1000);
  fs::create_directories(d.path() / "wide");
  ::chmod((d.path() / "wide").c_str(), 0755);
  ::chown((d.path() / "wide").c_str(), 1000, 1000);
  fs::create_directories(d.path() / "rootowned");
  ::chmod((d.path() / "rootowned").c_str(), 0700);
  const std::string session = "system proxy user-agent must run in an interactive logon session";
  struct row {
    const char* where;
    userAgentProcess p;
    std::string want;  // error text, or "" for success
  } rows[] = {
      {"root",
       {.uid = 0, .runtimeDir = ok.native()},
       "system proxy user-agent must run as an interactive user, got LocalSystem"},
      {"system uid with a name",
       {.uid = 1, .runtimeDir = ok.native()},
       "system proxy user-agent must run as an interactive user, got daemon"},
      {"below UID_MIN of the file",
       {.uid = 499, .runtimeDir = ok.native(), .loginDefs = defs},
       "system proxy user-agent must run as an interactive user, got 499"},
      {"no runtime folder", {.uid = 1000, .runtimeDir = ""}, session},
      {"a runtime folder that is missing",
       {.uid = 1000, .runtimeDir = (d.path() / "none")},
       session},
      {"a runtime folder others may read", {.uid = 1000, .runtimeDir = d.path() / "wide"}, session},
      {"a runtime folder of another uid",
       {.uid = 1000, .runtimeDir = d.path() / "rootowned"},
       session},
      {"an interactive user", {.uid = 1000, .runtimeDir = ok.native()}, ""},
      {"UID_MIN of the file lets 500 in",
       {.uid = 500, .runtimeDir = ok.native(), .loginDefs = defs},
       session /* the folder belongs to 1000 */},
  };
  for (const row& r : rows) {
    Result<windowsUserAgentIdentity> id = validateUserAgentIdentity(r.p);
    if (r.want.empty()) {
      ASSERT_TRUE(id) << r.where << ": " << id.error().Message();
      EXPECT_EQ(id->SID, "1000") << r.where;
      EXPECT_EQ(id->Username, "cloudsdk") << r.where;
      EXPECT_EQ(id->RuntimeDir, ok.native()) << r.where;
    } else {
      ASSERT_FALSE(id) << r.where;
      EXPECT_EQ(id.error().Message(), r.want) << r.where;
    }
  }
}

TEST(AgentIdentity, ARefusedAgentMakesNoFileOrSocket) {
  velto::testing::TempDir d;
  const fs::path run = sessionFolder(d, 1000);
  bool storeChosen = false;
  SystemProxyUserAgentOptions o;
  FakeClock clock;
  sp::UserProxyStore settings;
  o.clock = &clock;
  o.store = &settings;
  o.stateDir = d.path() / "state";
  Scripted(o).identity = [] { return validateUserAgentIdentity({.uid = 0}); };
  Scripted(o).useStore = [&] {
    storeChosen = true;
    return Result<std::string>("memory");
  };
  Status st = RunSystemProxyUserAgent(Context::Background(), o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "system proxy user-agent must run as an interactive user, got LocalSystem");
  EXPECT_FALSE(storeChosen);
  EXPECT_FALSE(fs::exists(d.path() / "state"));
  EXPECT_TRUE(fs::is_empty(run));
}

// The socket as the daemon's side sees it: a pipe listening for `owner` in a temporary folder.
struct PipeFixture {
  velto::testing::TempDir dir;
  LogLines logs;
  std::unique_ptr<windowsSystemProxyUserAgentPipe> pipe;
  explicit PipeFixture(uid_t owner = ::getuid()) {
    Result<std::unique_ptr<windowsSystemProxyUserAgentPipe>> p =
        startWindowsSystemProxyUserAgentPipe(Context::Background(),
                                             (dir.path() / userAgentPipeName("1000")).native(),
                                             owner, logs.Func());
    EXPECT_TRUE(p) << p.error().Message();
    if (p) pipe = std::move(*p);
  }
  // printf's text written with socat, as another program would.
  // A refused writer may find the socket closed before it writes (socat then fails).
  void Write(const std::string& printf_text, const std::string& as = "", bool refused = false) {
    std::string cmd = "printf '" + printf_text + "' | socat - UNIX-CONNECT:" + pipe->path();
    if (!as.empty()) cmd = "setpriv " + as + " sh -c \"" + cmd + " 2>/dev/null\"";
    const int rc = runShell(cmd);
    if (!refused) {
      EXPECT_EQ(rc, 0) << cmd;
    }
  }
  bool HandledAtLeast(uint64_t n) {
    return Eventually([&] { return pipe->Handled() >= n; });
  }
};

TEST(AgentPipe, LinesAndTheirReasons) {
  PipeFixture f;
  ASSERT_TRUE(f.pipe);
  struct stat st {};
  ASSERT_EQ(::stat(f.pipe->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  struct row {
    const char* line;
    std::optional<std::string> reason;
  } rows[] = {
      {"reconcile_now set-mode\\n", "set-mode"},
      {"reconcile_now\\n", "agent-pipe"},
      {"reconcile_now node authorization\\n", "node"},
      {"  reconcile_now\\tcaller-request  extra\\n", "caller-request"},
      {"reconcile set-mode\\n", std::nullopt},
      {"RECONCILE_NOW set-mode\\n", std::nullopt},
      {"", std::nullopt},
  };
  uint64_t handled = 0;
  for (const row& r : rows) {
    f.Write(r.line);
    ASSERT_TRUE(f.HandledAtLeast(++handled)) << r.line;
    if (r.reason) {
      ASSERT_EQ(f.pipe->Queued(), 1u) << r.line;
      EXPECT_EQ(f.pipe->Next(), r.reason) << r.line;
    } else {
      EXPECT_EQ(f.pipe->Queued(), 0u) << r.line;
    }
  }
  f.pipe->Close();
  EXPECT_EQ(f.pipe->Next(), std::nullopt) << "a closed pipe ends the queue";
  EXPECT_FALSE(fs::exists(f.pipe->path()));
}

TEST(AgentPipe, SeventeenNudgesKeepSixteen) {
  PipeFixture f;
  ASSERT_TRUE(f.pipe);
  for (int i = 0; i < 17; ++i) f.Write("reconcile_now r" + std::to_string(i) + "\\n");
  ASSERT_TRUE(f.HandledAtLeast(17));
  EXPECT_EQ(f.pipe->Queued(), 16u);
  // Connections are read side by side, so which one of the 17 was dropped is open.
  std::set<std::string> got;
  for (int i = 0; i < 16; ++i) got.insert(*f.pipe->Next());
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(f.pipe->Queued(), 0u);
}

TEST(AgentPipe, AnotherUsersNudgeIsRefused) {
  // The agent's user is 1000: root and 1000 may nudge, 65534 may not even where the socket's
  // mode would let it connect.
  PipeFixture f(1000);
  ASSERT_TRUE(f.pipe);
  ASSERT_EQ(::chmod(f.pipe->path().c_str(), 0666), 0);
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  f.Write("reconcile_now from-nobody\\n", "--reuid 65534 --regid 65534 --clear-groups", true);
  ASSERT_TRUE(f.HandledAtLeast(1));
  EXPECT_EQ(f.pipe->Queued(), 0u);
  EXPECT_TRUE(f.logs.HasPrefix("WARN system proxy user-agent refused a nudge from uid=65534"))
      << f.logs.All();
  f.Write("reconcile_now from-user\\n", "--reuid 1000 --regid 1000 --clear-groups");
  f.Write("reconcile_now from-root\\n");
  ASSERT_TRUE(f.HandledAtLeast(3));
  std::set<std::string> got = {*f.pipe->Next(), *f.pipe->Next()};
  EXPECT_EQ(got, (std::set<std::string>{"from-user", "from-root"}));
}

TEST(AgentPipe, TheNudgeWritesOneLine) {
  PipeFixture f;
  ASSERT_TRUE(f.pipe);
  // Each connection has a task of its own, so one at a time keeps the order.
  // The listener here is root, which may serve any user's agent.
  ASSERT_TRUE(nudgeWindowsSystemProxyUserAgent(Context::Background(), f.pipe->path(), "1000",
                                               "  set-mode "));
  EXPECT_EQ(f.pipe->Next(), "set-mode");
  ASSERT_TRUE(nudgeWindowsSystemProxyUserAgent(Context::Background(), f.pipe->path(), "1000", ""));
  EXPECT_EQ(f.pipe->Next(), "agent-pipe");
  Status none = nudgeWindowsSystemProxyUserAgent(Context::Background(),
                                                 (f.dir.path() / "nobody").native(), "1000", "x");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("dial unix"), std::string::npos) << none.error().Message();
  Status bad = nudgeWindowsSystemProxyUserAgent(Context::Background(), f.pipe->path(), "x1", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid SID \"x1\"");
}

// A process of another account listening on a user's agent path hears nothing: the nudge checks
// who listens before it writes. The user's own listener gets the line.
TEST(AgentPipe, TheNudgeWritesOnlyToTheUsersOwnListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as other uids";
  velto::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const std::string path = (dir.path() / userAgentPipeName("1000")).native();
  // One connection, its bytes printed as text once the daemon's side closed it.
  const std::string script =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX,socket.SOCK_STREAM)\n"
      "s.bind(sys.argv[1]); s.listen(4)\n"
      "print('ready',flush=True)\n"
      "c,_=s.accept()\n"
      "b=b''\n"
      "while True:\n"
      "  d=c.recv(4096)\n"
      "  if not d: break\n"
      "  b+=d\n"
      "print(repr(b),flush=True)\n";
  auto listen_as = [&](uid_t uid) {
    ::unlink(path.c_str());
    std::string cmd =
        Sprintf("setpriv --reuid=%d --regid=%d --clear-groups /usr/bin/python3 -c \"%s\" %s", uid,
                uid, script, path);
    return ::popen(cmd.c_str(), "r");
  };
  char line[128] = {};
  FILE* squatter = listen_as(65534);
  ASSERT_NE(squatter, nullptr);
  ASSERT_NE(std::fgets(line, sizeof(line), squatter), nullptr);
  ASSERT_STREQ(line, "ready\n");
  Status refused =
      nudgeWindowsSystemProxyUserAgent(Context::Background(), path, "1000", "set-mode");
  EXPECT_FALSE(refused);
  if (!refused) {
    EXPECT_EQ(refused.error().Message(), path + " is served by uid 65534, not by uid 1000 or root");
  }
  ASSERT_NE(std::fgets(line, sizeof(line), squatter), nullptr);
  EXPECT_STREQ(line, "b''\n") << "what the other account read";
  EXPECT_EQ(::pclose(squatter), 0);

  FILE* agent = listen_as(1000);
  ASSERT_NE(agent, nullptr);
  ASSERT_NE(std::fgets(line, sizeof(line), agent), nullptr);
  ASSERT_STREQ(line, "ready\n");
  EXPECT_TRUE(nudgeWindowsSystemProxyUserAgent(Context::Background(), path, "1000", "set-mode"));
  ASSERT_NE(std::fgets(line, sizeof(line), agent), nullptr);
  EXPECT_STREQ(line, "b'reconcile_now set-mode\\n'\n");
  EXPECT_EQ(::pclose(agent), 0);
}

// python3 holding a POSIX record lock on byte 0 of path until its standard input closes.
class OutsideLock {
 public:
  explicit OutsideLock(const fs::path& path) {
    Result<velto::testing::PipedChild> c =
        velto::testing::SpawnPiped({"/usr/bin/python3", "-c",
                                    "import fcntl,sys\n"
                                    "f=open(sys.argv[1],'a+')\n"
                                    "fcntl.lockf(f,fcntl.LOCK_EX,1,0)\n"
                                    "print('held',flush=True)\n"
                                    "sys.stdin.read()\n",
                                    path.native()},
                                   false);
    EXPECT_TRUE(c);
    child_ = *c;
    char buf[5] = {};
    EXPECT_EQ(::read(child_.stdout_fd, buf, 4), 4);
  }
  void Release() {
    if (child_.stdin_fd < 0) return;
    ::close(child_.stdin_fd);
    child_.stdin_fd = -1;
    EXPECT_EQ(velto::testing::WaitExit(child_.pid), 0);
    ::close(child_.stdout_fd);
  }
  ~OutsideLock() { Release(); }

 private:
  velto::testing::PipedChild child_;
};

// After the outside holder let go: the next try takes the lock (the writer may be between two
// tries, so the clock moves on in retry steps until it wrote).
bool retriesUntilWritten(FakeClock& clock, const std::atomic<bool>& wrote) {
  return Eventually([&] {
    if (wrote) return true;
    if (clock.PendingTimers() > 0) clock.Advance(std::chrono::milliseconds(100));
    return false;
  });
}

TEST(AgentLocks, TheWriterWaitsInTenthsOfASecondForAnOutsideHolder) {
  velto::testing::TempDir d;
  Result<windowsSystemProxyUserAgentLocks> locks = newWindowsSystemProxyUserAgentLocks(d.path());
  ASSERT_TRUE(locks);
  EXPECT_EQ(locks->writer.path(), d.path() / "system-proxy.lock");
  EXPECT_EQ(locks->instance.path(), d.path() / "system-proxy-agent.lock");
  FakeClock clock;
  OutsideLock held(locks->writer.path());
  Result<platform::FileLock> now = locks->writer.TryLock();
  ASSERT_FALSE(now);
  EXPECT_TRUE(isLockHeldElsewhere(now.error())) << now.error().Message();

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    EXPECT_TRUE(locks->writer.WithLock(Context::Background(), clock, [&](const Context&) {
      wrote = true;
      return Status{};
    }));
  });
  for (int step = 0; step < 3; ++step) {
    ASSERT_TRUE(clock.WaitForTimersAt(clock.Monotonic() + std::chrono::milliseconds(100), 1));
    clock.Advance(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(wrote);
  held.Release();
  ASSERT_TRUE(retriesUntilWritten(clock, wrote));
  writer.join();
  EXPECT_TRUE(wrote);

  // The scheduler's 20 s action limit ends a wait that never gets the lock.
  OutsideLock again(locks->writer.path());
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20), clock);
  Status st;
  std::thread limited(
      [&] { st = locks->writer.WithLock(ctx, clock, [](const Context&) { return Status{}; }); });
  ASSERT_TRUE(clock.WaitForTimers(2));
  clock.Advance(std::chrono::seconds(20));
  limited.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
  cancel();
}

// The calling user's writer lock, as the command line's repair takes it: in the user's cache
// folder, its retries waiting on the clock it is handed.
TEST(AgentLocks, TheUsersWriterLockRetriesOnTheClockItIsHanded) {
  velto::testing::TempDir d;
  struct cacheHome {
    std::optional<std::string> before;
    explicit cacheHome(const std::string& dir) {
      if (const char* v = std::getenv("XDG_CACHE_HOME")) before = v;
      ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    }
    ~cacheHome() {
      if (before) {
        ::setenv("XDG_CACHE_HOME", before->c_str(), 1);
      } else {
        ::unsetenv("XDG_CACHE_HOME");
      }
    }
  } home(d.path().native());
  Result<windowsSystemProxyUserAgentLocks> locks = newWindowsSystemProxyUserAgentLocks();
  ASSERT_TRUE(locks);
  EXPECT_EQ(locks->writer.path(), d.path() / "VeltoCLI" / "system-proxy.lock");
  FakeClock clock;
  OutsideLock held(locks->writer.path());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    EXPECT_TRUE(
        withSystemProxyUserAgentWriterLock(Context::Background(), clock, [&](const Context&) {
          wrote = true;
          return Status{};
        }));
  });
  EXPECT_TRUE(clock.WaitForTimers(1)) << "the retry waits on the handed clock";
  EXPECT_FALSE(wrote);
  held.Release();
  ASSERT_TRUE(retriesUntilWritten(clock, wrote));
  writer.join();
  EXPECT_TRUE(withSystemProxyUserAgentWriterLock(Context::Background(), clock, nullptr));
}

TEST(AgentDesiredSource, CachesSuccessAndBacksOffAfterFailures) {
  FakeClock clock;
  int fetches = 0;
  bool up = false;
  windowsUserAgentDesiredSource src(clock, [&](const Context&) {
    ++fetches;
    if (!up) {
      return Result<control::api::SystemProxyDesiredResponse>(
          std::unexpected(Error::New("velto daemon unavailable")));
    }
    control::api::SystemProxyDesiredResponse r;
    r.Managed = true;
    r.LockOn = true;
    r.Request = {.Mode = "pac", .PacURL = "http://127.0.0.1:7/pac"};
    r.OwnershipHints.PACPath = "/pac";
    return Result<control::api::SystemProxyDesiredResponse>(r);
  });
  // Failures: the next fetch is allowed after 1, 2, 4 ... 60 s, and not before.
  int want = 0;
  for (int delay : {1, 2, 4, 8, 16, 32, 60, 60}) {
    ASSERT_FALSE(src.Desired(Context::Background())) << delay;
    EXPECT_EQ(fetches, ++want) << delay;
    EXPECT_EQ(src.Status(), (std::pair<std::string, std::string>{"error", "unknown"}));
    clock.Advance(std::chrono::seconds(delay) - std::chrono::milliseconds(1));
    EXPECT_FALSE(src.ShouldPoll()) << delay;
    ASSERT_FALSE(src.Desired(Context::Background()));
    EXPECT_EQ(fetches, want) << "cached failure before " << delay << " s";
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(src.ShouldPoll()) << delay;
  }
  up = true;
  Result<systemProxySchedulerDesiredState> d = src.Desired(Context::Background());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->managed);
  EXPECT_TRUE(d->lock) << "lock_on alone means enforce";
  EXPECT_EQ(src.NextDelay(), std::chrono::seconds(1));
  EXPECT_EQ(src.Hints().PACPath, "/pac");
  EXPECT_EQ(src.Status(),
            (std::pair<std::string, std::string>{"running", "pac http://127.0.0.1:7/pac"}));
  clock.Advance(std::chrono::seconds(59));
  ASSERT_TRUE(src.Desired(Context::Background()));
  EXPECT_EQ(fetches, want + 1) << "cached for 60 s";
  EXPECT_TRUE(src.ShouldPoll()) << "a managed desire is polled every time";
  src.ForceRefresh();
  ASSERT_TRUE(src.Desired(Context::Background()));
  EXPECT_EQ(fetches, want + 2);
}

// The agent in a thread of this process, as user 1000 in a temporary session, with the
// in-memory settings store and a scripted daemon.
class AgentFixture {
 public:
  AgentFixture() { run_ = sessionFolder(dir_, 1000); }
  ~AgentFixture() { Stop(); }

  SystemProxyUserAgentOptions Options() {
    SystemProxyUserAgentOptions o;
    o.clock = &clock;
    o.store = &store;
    o.Log = logs.Func();
    o.LogPath = "/tmp/agent.log";
    o.stateDir = dir_.path() / "state";
    Scripted(o).identity = [run = run_] {
      return Result<windowsUserAgentIdentity>(
          windowsUserAgentIdentity{.SID = "1000", .Username = "cloudsdk", .RuntimeDir = run});
    };
    Scripted(o).useStore = [] { return Result<std::string>("memory"); };
    Scripted(o).fetch = [this](const Context&) {
      ++fetches;
      std::lock_guard lk(mu_);
      return desired_;
    };
    Scripted(o).post = [this](const Context&, const state::SystemProxyAgentStatus& r) {
      std::lock_guard lk(mu_);
      reports.push_back(r);
      return reportResult_;
    };
    return o;
  }
  void SetDesired(Result<control::api::SystemProxyDesiredResponse> d) {
    std::lock_guard lk(mu_);
    desired_ = std::move(d);
  }
  void FailReports(Error e) {
    std::lock_guard lk(mu_);
    reportResult_ = std::unexpected(e);
  }
  size_t Reports() {
    std::lock_guard lk(mu_);
    return reports.size();
  }
  state::SystemProxyAgentStatus LastReport() {
    std::lock_guard lk(mu_);
    return reports.back();
  }
  void Start() {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    thread_ = std::thread([this] { result_ = RunSystemProxyUserAgent(ctx_, Options()); });
  }
  Status Stop() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
    return result_;
  }
  std::string PipePath() const { return (run_ / userAgentPipeName("1000")).native(); }

  FakeClock clock;
  sp::UserProxyStore store;  // the in-memory settings of user 1000
  LogLines logs;
  std::atomic<int> fetches{0};
  std::vector<state::SystemProxyAgentStatus> reports;

 private:
  velto::testing::TempDir dir_;
  fs::path run_;
  std::mutex mu_;
  Result<control::api::SystemProxyDesiredResponse> desired_ =
      std::unexpected(Error::New("velto daemon unavailable: dial unix: no such file"));
  velto::Status reportResult_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread thread_;
  Status result_;
};

sp::PerConnSettings usersOwnProxy() {
  return {.Flags = sp::kProxyTypeDirect | sp::kProxyTypeProxy,
          .ProxyServer = sp::toUTF16("10.0.0.9:3128")};
}

TEST(Agent, WithoutADaemonNothingIsClearedAndTheFirstReportFails) {
  AgentFixture f;
  f.store.UserSet(usersOwnProxy());
  f.FailReports(Error::New("velto daemon unavailable"));
  f.Start();
  ASSERT_TRUE(Eventually([&] { return f.Reports() >= 1; }));
  EXPECT_TRUE(Eventually([&] {
    return f.logs.HasPrefix("WARN system proxy user-agent status report failed: ");
  })) << f.logs.All();
  const state::SystemProxyAgentStatus r = f.LastReport();
  EXPECT_EQ(r.SID, "1000");
  EXPECT_EQ(r.Username, "cloudsdk");
  EXPECT_EQ(r.State, "error");
  EXPECT_EQ(r.Desired, "unknown");
  EXPECT_EQ(r.Actual, "global 10.0.0.9:3128");
  EXPECT_EQ(r.LogPath, "/tmp/agent.log");
  EXPECT_EQ(r.LastHeartbeatAt, f.clock.Now());
  EXPECT_EQ(f.fetches.load(), 1);
  EXPECT_EQ(f.store.Settings(), usersOwnProxy()) << "a new agent owns nothing";
  EXPECT_TRUE(f.store.Calls().empty());
  EXPECT_TRUE(f.Stop());
}

TEST(Agent, ANudgeFetchesAtOnceAndReportsAndASecondAgentOnlyNudges) {
  AgentFixture f;
  control::api::SystemProxyDesiredResponse pac;
  pac.Managed = true;
  pac.Request = {.Mode = "pac", .PacURL = "http://127.0.0.1:7001/pac?v=3"};
  pac.OwnershipHints = {.PACPath = "/pac", .PACURLs = {"http://127.0.0.1:7001/pac?v=3"}};
  f.SetDesired(pac);
  f.Start();
  ASSERT_TRUE(Eventually([&] { return f.Reports() >= 1; }));
  // "agent-startup" is no boundary: a managed "on" desire is applied when the setting is off.
  EXPECT_EQ(f.LastReport().Desired, "pac http://127.0.0.1:7001/pac?v=3");
  EXPECT_EQ(f.LastReport().Actual, "pac http://127.0.0.1:7001/pac?v=3");
  EXPECT_EQ(f.LastReport().State, "running");
  const int fetched = f.fetches.load();

  ASSERT_EQ(runShell("printf 'reconcile_now set-mode\\n' | socat - UNIX-CONNECT:" + f.PipePath()),
            0);
  ASSERT_TRUE(Eventually([&] { return f.Reports() >= 2; }));
  EXPECT_EQ(f.fetches.load(), fetched + 1) << "a nudge forces a fetch";

  // A second agent of the same user nudges the first and ends without an error.
  LogLines second;
  SystemProxyUserAgentOptions o = f.Options();
  o.Log = second.Func();
  ASSERT_TRUE(RunSystemProxyUserAgent(Context::Background(), o));
  EXPECT_TRUE(second.HasPrefix("INFO system proxy user-agent already running sid=1000"))
      << second.All();
  ASSERT_TRUE(Eventually([&] { return f.Reports() >= 3; }));
  EXPECT_EQ(f.fetches.load(), fetched + 2) << "the first agent reconciles at once";
  EXPECT_TRUE(f.Stop());
  EXPECT_FALSE(fs::exists(f.PipePath()));
}

TEST(Agent, TheReportsStateWord) {
  FakeClock clock;
  systemProxySchedulerStatus sched;
  windowsUserAgentDesiredSource src(clock, [](const Context&) {
    control::api::SystemProxyDesiredResponse r;
    r.Managed = true;
    r.Lock = true;
    r.Request = {.Mode = "off"};
    return Result<control::api::SystemProxyDesiredResponse>(r);
  });
  ASSERT_TRUE(src.Desired(Context::Background()));
  sp::UserProxyStore store;
  windowsSystemProxyUserAgentReporter rep({.clock = &clock,
                                           .identity = {.SID = "1000"},
                                           .schedulerStatus = [&] { return sched; },
                                           .source = &src,
                                           .store = &store});
  state::SystemProxyAgentStatus r = rep.Status(Context::Background());
  EXPECT_EQ(r.State, "running");
  EXPECT_EQ(r.Desired, "off");
  EXPECT_EQ(r.Actual, "off");

  // During the scheduler's back-off: "backoff" with its end; once it passed, running again.
  sched = {.lastRepairAt = clock.Now(),
           .recentConflictCount = 3,
           .backoffUntil = clock.Now().Add(std::chrono::seconds(60))};
  r = rep.Status(Context::Background());
  EXPECT_EQ(r.State, "backoff");
  EXPECT_EQ(r.BackoffUntil, clock.Now().Add(std::chrono::seconds(60)));
  EXPECT_EQ(r.RecentConflictCount, 3);
  clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(rep.Status(Context::Background()).State, "running");

  // A setting that cannot be read: "unknown", and running becomes error.
  store.InjectReadFailure(5);
  r = rep.Status(Context::Background());
  EXPECT_EQ(r.Actual, "unknown");
  EXPECT_EQ(r.State, "error");
}

}  // namespace
}  // namespace velto::sysproxy
