// The start-up auto-connect on the fake clock: the retry classification over real and wrapped
// errors, the back-off schedule with its lines, the immediate retry on a network change, the
// skips and ends, the status word, the cancels and the network-change monitor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <cerrno>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "controldns/controldns.h"
#include "sockets/socketerr/socketerr.h"
#include "support/io_loop.h"
#include "support/fakenetmon.h"
#include "support/service_fixture.h"
#include "support/wait.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::FakeManagedMonitor;
using testing::FakeNetworkMonitor;
using testing::ServiceFixture;

// The value is stored as a code of the generic category, whose numbers are errno values, so an
// error can be classified by its code and not by its text.
Error Errno(int e, std::string_view what) {
  return Error::FromCode(std::error_code(e, std::generic_category()), what);
}

// ---- errors from real loopback sockets ----

sockaddr_in Loopback(uint16_t port) {
  // Port and address go in network byte order. Port 0 makes bind choose a free port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on an ephemeral loopback port; its port.
int Listen(uint16_t* port) {
  // The caller owns the returned descriptor and has to close it. A failing bind or listen is
  // reported but does not stop the function.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A client's connect completes through the backlog, before accept is called; ResetErrnos
  // connects and accepts on one thread and depends on this.
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof a;
  // After a bind to port 0 the real port is known to the kernel alone, so it is read back into the
  // same structure.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// connect() to a port nobody listens on.
int RefusedErrno() {
  uint16_t port = 0;
  // Listening and closing at once yields a port that was free a moment ago and has no listener
  // now, so the connect below is refused by the loopback interface without any outside network.
  close(Listen(&port));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // errno is saved before close, which may overwrite it. An unexpected success gives 0, which the
  // table test rejects.
  int e = rc == 0 ? 0 : errno;
  close(fd);
  return e;
}

// A connection the peer reset (closed with linger 0): the errno of a read, then of a write.
std::pair<int, int> ResetErrnos() {
  uint16_t port = 0;
  int lfd = Listen(&port);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int peer = accept(lfd, nullptr, nullptr);
  // Linger switched on with a time of 0 makes close drop the connection with a reset instead of
  // the usual orderly end.
  linger l{.l_onoff = 1, .l_linger = 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);
  close(lfd);
  char buf[8];
  // The read comes first because it picks up the pending reset. With that error taken, a write
  // finds the connection closed and reports EPIPE; in the opposite order the write would receive
  // the reset itself.
  int read_errno = recv(fd, buf, sizeof buf, 0) < 0 ? errno : 0;
  int write_errno = 0;
  for (int i = 0; i < 4 && write_errno == 0; ++i) {
    // MSG_NOSIGNAL turns the signal that a write to a closed connection raises into an error
    // return; without it the test process would be ended. The loop stops at the first failure and
    // leaves 0 if four sends pass.
    if (send(fd, "x", 1, MSG_NOSIGNAL) < 0) write_errno = errno;
  }
  close(fd);
  return {read_errno, write_errno};
}

// The rule under test sorts errors into those worth another attempt, mostly network conditions
// that can pass, and those that are final. Real socket errors are used next to constructed ones,
// so that the codes are those the platform delivers.
TEST(StartupAutoConnectClassifyTest, Table) {
  const int refused = RefusedErrno();
  const auto [reset, after_reset] = ResetErrnos();
  // The three sockets must have produced the intended codes, or the loopback rows below would be
  // testing something else under their names.
  ASSERT_EQ(refused, ECONNREFUSED);
  ASSERT_EQ(reset, ECONNRESET);
  ASSERT_EQ(after_reset, EPIPE);
  // The %w keeps the inner error reachable, so wrapped rows show that the classification looks
  // through the chain. Other rows, such as EHOSTUNREACH and "api 401", pass the bare error.
  auto wrap = [](const Error& e) { return errors::Errorf("connect node: dial: %w", e); };
  auto api = [](int status) {
    return apiutil::MakeAPIError({.BaseURL = "https://api.example.test", .StatusCode = status});
  };
  // A resolver's answer carried with its code.
  const Error temporary_dns = Error::FromCode(
      std::error_code(boost::system::error_code(boost::asio::error::host_not_found_try_again)),
      "resolve api.example.test");
  // Both DNS errors come from a resolver and differ in their code: "try again" is retried, a
  // definite "host not found" is not.
  const Error final_dns = Error::FromCode(
      std::error_code(boost::system::error_code(boost::asio::error::host_not_found)), "resolve");
  // An answer from the API is final whatever its status, 503 included, while a failure to reach
  // anything is retried. EACCES and EPERM are errno values like the others, but they are refusals
  // that waiting does not change.
  struct Case {
    const char* name;
    Error err;
    bool retry;
  } cases[] = {
      {"none", Error(), false},
      {"canceled", wrap(ErrCanceled), false},
      {"deadline", wrap(ErrDeadlineExceeded), true},
      {"i/o deadline", wrap(socketerr::ErrIODeadline), true},
      {"ETIMEDOUT", wrap(Errno(ETIMEDOUT, "dial")), true},
      {"loopback refused", wrap(Errno(refused, "dial")), true},
      {"loopback reset", wrap(Errno(reset, "read")), true},
      {"loopback write after reset", wrap(Errno(after_reset, "write")), true},
      {"ENETUNREACH", wrap(Errno(ENETUNREACH, "dial")), true},
      {"EHOSTUNREACH", Errno(EHOSTUNREACH, "dial"), true},
      {"EADDRNOTAVAIL", wrap(Errno(EADDRNOTAVAIL, "dial")), true},
      {"ENOTCONN", wrap(Errno(ENOTCONN, "dial")), true},
      {"ENETDOWN", wrap(Errno(ENETDOWN, "dial")), true},
      {"EHOSTDOWN", wrap(Errno(EHOSTDOWN, "dial")), true},
      {"ECONNABORTED", wrap(Errno(ECONNABORTED, "read")), true},
      {"EACCES", wrap(Errno(EACCES, "dial")), false},
      {"EPERM", wrap(Errno(EPERM, "dial")), false},
      {"windows 10061", wrap(Error::FromCode(socketerr::WindowsError(10061), "dial")), true},
      {"api 400", wrap(api(400)), false},
      {"api 401", api(401), false},
      {"api 404", wrap(api(404)), false},
      {"api 429", wrap(api(429)), false},
      {"api 499", wrap(api(499)), false},
      {"api 503 (last rule)", wrap(api(503)), false},
      {"authentication", wrap(ErrAuthentication), false},
      {"invalid input", wrap(ErrInvalidInput), false},
      {"not found", wrap(ErrNotFound), false},
      {"rate limited", wrap(ErrRateLimited), false},
      {"update required", wrap(ErrUpdateRequired), false},
      {"safety invariant", wrap(ErrSafetyInvariant), false},
      {"route not implemented", wrap(ErrControlRouteNotImplemented), false},
      {"monitor stopped", wrap(netmon::ErrStopped), false},
      {"default route unavailable", wrap(netmon::ErrDefaultRouteUnavailable), true},
      {"monitor recovering", wrap(netmon::ErrRecovering), true},
      {"control-plane DNS",
       wrap(errors::Errorf("%w: api.example.test: all resolvers failed",
                           controldns::ErrControlPlaneDNSLookup)),
       true},
      {"temporary DNS", wrap(temporary_dns), true},
      {"final DNS", wrap(final_dns), false},
      {"anything else", errors::New("unexpected reply"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startupAutoConnectShouldRetry(Context::Background(), c.err), c.retry) << c.name;
  }
  // The same refused connection is retried in the table with a live context. Here the context has
  // ended, and that outweighs the kind of error.
  auto [ended, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(startupAutoConnectShouldRetry(ended, wrap(Errno(ECONNREFUSED, "dial"))))
      << "an ended attempt context is never retried";
}

// The delay is 5 s doubled n times and cut at 300 s: n = 5 gives 160, n = 6 would give 320 and
// becomes 300. The reason and duration texts are tested here too, as the retry line is built from
// them.
TEST(StartupAutoConnectBackoffTest, DelaysReasonsAndDurationTexts) {
  const Duration b = seconds(5), m = seconds(300);
  std::vector<int64_t> got;
  for (int n = 0; n < 9; ++n) got.push_back(startupAutoConnectRetryDelay(n, b, m) / seconds(1));
  EXPECT_EQ(got, (std::vector<int64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
  // A negative base gives no delay at all, whatever n is.
  EXPECT_EQ(startupAutoConnectRetryDelay(3, seconds(-1), m), Duration::zero());
  // A maximum of zero switches the doubling off: n = 3 still yields the base of 5 s, not 40 s.
  EXPECT_EQ(startupAutoConnectRetryDelay(3, b, Duration::zero()), b) << "no maximum";
  // A base above the maximum is kept as it is; the limit applies to the growth, not to the base.
  EXPECT_EQ(startupAutoConnectRetryDelay(3, seconds(400), m), seconds(400)) << "base above max";
  // Doubling a thousand times would overflow any integer duration, so the result has to settle at
  // the maximum long before that.
  EXPECT_EQ(startupAutoConnectRetryDelay(1000, b, m), m);

  // No error and an error made of blanks are treated alike, so the log line has a reason in either
  // case.
  EXPECT_EQ(startupAutoConnectRetryReason(Error()), "unknown");
  EXPECT_EQ(startupAutoConnectRetryReason(errors::New("  \n")), "unknown");
  EXPECT_EQ(startupAutoConnectRetryReason(errors::New(" dial failed \n")), "dial failed");
  // The cut is at 160 bytes with three dots added: 200 bytes become 163 in total, while exactly
  // 160 stay unchanged.
  const std::string long_text(200, 'r');
  EXPECT_EQ(startupAutoConnectRetryReason(errors::New(long_text)), std::string(160, 'r') + "...");
  EXPECT_EQ(startupAutoConnectRetryReason(errors::New(std::string(160, 'r'))),
            std::string(160, 'r'));

  // Leading units that are zero are left out, later ones are kept: 300 s is "5m0s", and 3725 s is
  // 3600 + 120 + 5, so "1h2m5s".
  for (auto [d, text] : std::vector<std::pair<Duration, std::string>>{{Duration::zero(), "0s"},
                                                                      {seconds(5), "5s"},
                                                                      {seconds(80), "1m20s"},
                                                                      {seconds(300), "5m0s"},
                                                                      {seconds(3725), "1h2m5s"}}) {
    EXPECT_EQ(startupAutoConnectDurationText(d), text);
  }
}

// ---- the state machine on a started service ----

// A managed monitor that reports errors but cannot recover.
class ReportingMonitor : public FakeNetworkMonitor, public netmon::ErrorReporter {
 public:
  // The error is guarded by the inherited mu_, because a test sets it while the service may be
  // asking for it on another thread.
  Error Err() override {
    std::lock_guard lk(mu_);
    return err;
  }
  void SetErr(Error e) {
    std::lock_guard lk(mu_);
    err = std::move(e);
  }

 private:
  Error err;
};

// The real connect is replaced by one that counts its calls and returns a result set by the test.
// Time passes only when a test advances the clock, so a usual step is to fire a due timer, wait
// for the attempt it starts, then wait for the next timer to be armed.
class StartupAutoConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.Start(HookedOptions(f_)));
    AutoConnectTo("node", "201", "at-1");
  }

  // A node ID is stored for kind "node" alone. This also serves to change the conditions in the
  // middle of a test, for example to take the token away while a retry waits.
  void AutoConnectTo(std::string kind, std::string value, std::string token) {
    f_.WriteState([&](state::PersistentState& st) {
      st.AutoConnect = "on";
      st.LastConnect = {.Kind = kind, .Value = value, .NodeID = kind == "node" ? value : ""};
      st.AuthTokens.AccessToken = token;
    });
  }
  int Connects() {
    std::lock_guard lk(mu_);
    return connects_;
  }
  // The pair is read at the end of an attempt, so a change made while one is held up applies to
  // that attempt too. Leaving out the status gives an empty one.
  void SetConnect(Error e, state::DaemonStatus st = {}) {
    std::lock_guard lk(mu_);
    connect_error_ = std::move(e);
    connect_status_ = std::move(st);
  }
  // The auto-connect's lines, "LEVEL message"; those of scheduled retries.
  std::vector<std::string> Lines(std::string_view part = "auto-connect") {
    std::vector<std::string> out;
    // The match is on any part of the line, level included, so a caller may pass "WARN
    // auto-connect ..." to fix the level as well.
    for (const std::string& l : f_.LogLines()) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> Scheduled() { return Lines("auto-connect retry scheduled"); }
  // Fires what is due after d and waits for the attempt it starts to have run.
  void FireAfter(Duration d) {
    // The count is taken before the clock moves, since the attempt may run at once. It goes up on
    // entry to Connect, so a return from here means that the attempt has begun; WaitArmed is what
    // waits for its failure.
    int before = Connects();
    f_.clock.Advance(d);
    ASSERT_TRUE(Eventually([&] { return Connects() > before; }));
  }
  // Waits until the failed attempt has armed its successor d from now.
  void WaitArmed(Duration d) { ASSERT_TRUE(f_.clock.WaitForTimersAt(f_.clock.Monotonic() + d, 1)); }
  // Starts auto-connect and waits for its first failure to arm the 5 s retry.
  void StartRetrying() {
    // Start returns after the first attempt has failed, so the count and the status word can be
    // read directly. The connect error has to be a retryable one, as the preset refusal is.
    velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
    ASSERT_EQ(Connects(), 1);
    ASSERT_EQ(f_.svc->autoConnect().StatusWord(), "retrying");
    WaitArmed(seconds(5));
  }
  // Moves past any retry that was armed; nothing may connect.
  void ExpectNoMoreAttempts() {
    // 600 s lies beyond the longest delay of 300 s, so any retry still armed would fall due. The
    // empty status word tells that the whole sequence has ended, not just its timer.
    const int before = Connects();
    f_.clock.Advance(seconds(600));
    EXPECT_EQ(Connects(), before);
    EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
  }

  // Guards the count, the result and the hook below, which the test thread and the service's
  // worker share.
  std::mutex mu_;
  int connects_ = 0;
  // A refused connection is retryable, so a test that sets nothing gets the back-off sequence.
  Error connect_error_ = Errno(ECONNREFUSED, "dial tcp 127.0.0.1:9");
  state::DaemonStatus connect_status_;
  std::atomic<bool> expect_connecting_{true};
  // Runs inside each connect with its context, no lock held.
  std::function<void(const Context&)> during_connect_;
  // The options of a fixture whose attempts connect and watch the network through the two below.
  ServiceOptions HookedOptions(ServiceFixture& f) {
    // The hooks keep `this` and a reference to f, so both must outlive the service started with
    // these options. Taking f as a parameter lets a test run further services through the same
    // connect.
    ServiceOptions o = f.Options();
    velto::testing::Scripted(o).startupRecoveryConnect = [this, &f](const Context& ctx) { return Connect(f, ctx); };
    velto::testing::Scripted(o).newStartupAutoConnectNetworkMonitor = [this] { return NewMonitor(); };
    return o;
  }
  // The recovery connect every attempt of f's service makes.
  std::pair<state::DaemonStatus, Error> Connect(ServiceFixture& f, const Context& ctx) {
    // Not while a cancel races the attempt: it may end it at any point.
    if (expect_connecting_) {
      EXPECT_EQ(f.svc->autoConnect().StatusWord(), "connecting");
    }
    // The hook is copied under the lock and run without it. A hook may block, and the test calls
    // Connects() meanwhile, which needs the same lock.
    std::function<void(const Context&)> during;
    {
      std::lock_guard lk(mu_);
      ++connects_;
      during = during_connect_;
    }
    if (during) during(ctx);
    std::lock_guard lk(mu_);
    return std::pair{connect_status_, connect_error_};
  }
  // No monitor unless a test installs one: give_monitor_ makes a managed one, make_monitor_ any.
  std::atomic<bool> give_monitor_{false};
  // A plain pointer to a monitor owned by the service; it may be used only as long as the service
  // keeps that monitor.
  std::atomic<FakeManagedMonitor*> monitor_{nullptr};
  std::function<std::unique_ptr<netmon::Monitor>()> make_monitor_;
  Result<std::unique_ptr<netmon::Monitor>> NewMonitor() {
    // A factory set by the test comes first, then the flag. With neither, creating the monitor
    // fails and retries depend on the timer alone.
    if (make_monitor_) return make_monitor_();
    if (!give_monitor_) return Fail(errors::New("no route monitor here"));
    auto m = std::make_unique<FakeManagedMonitor>();
    // The address has to be noted before the ownership moves away with m.
    monitor_ = m.get();
    return std::unique_ptr<netmon::Monitor>(std::move(m));
  }
  // Last, so that it closes the service while the connect and monitor above still exist.
  ServiceFixture f_;
};

// Eight attempts fail in a row, one of them brought forward by a network change. After each
// failure the armed timer, the status word and the complete list of retry lines are compared.
TEST_F(StartupAutoConnectTest, BackoffScheduleWithANetworkChangeBetween) {
  // The reason is 200 bytes long: the lines carry its first 160 bytes.
  const Error refused = Errno(ECONNREFUSED, "dial");
  // The padding is worked out so that the text is 200 bytes: the filler, two bytes for ": " and
  // the message of the refusal. The %w keeps the refusal reachable, so the error remains
  // retryable.
  const Error long_error =
      errors::Errorf("%s: %w", std::string(200 - 2 - refused.Message().size(), 'p'), refused);
  ASSERT_EQ(long_error.Message().size(), 200u);
  SetConnect(long_error);
  const std::string reason = long_error.Message().substr(0, 160) + "...";
  give_monitor_ = true;

  StartRetrying();
  FakeManagedMonitor* monitor = monitor_;
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->Subscribers(), 1u);
  std::vector<std::string> want;
  // The list grows with each call and is compared as a whole, so a surplus or repeated line fails
  // as well as a missing one.
  auto expect_line = [&](std::string delay, const std::string& why) {
    want.push_back("INFO auto-connect retry scheduled delay=" + delay + " reason=" + why);
    EXPECT_EQ(Scheduled(), want);
  };
  expect_line("5s", reason);
  // `armed` is the delay now waiting, `next` the one expected after the coming failure. In the
  // first pass 5 s elapse and 10 s are armed.
  int armed = 5;
  for (auto [next, text] : std::vector<std::pair<int, std::string>>{{10, "10s"},
                                                                    {20, "20s"},
                                                                    {40, "40s"},
                                                                    {80, "1m20s"},
                                                                    {160, "2m40s"},
                                                                    {300, "5m0s"},
                                                                    {300, "5m0s"}}) {
    // The change neither restarts nor advances the back-off. The 20 s timer gives way to one due
    // now, and the failure of that attempt arms 40 s, just as the failure of the 20 s attempt
    // would have.
    if (next == 40) {
      // The network changes while the 20 s retry waits: an attempt at once, and the sequence
      // goes on where it was.
      monitor->Fire();
      expect_line("0s", "network changed");
      FireAfter(Duration::zero());
    } else {
      FireAfter(seconds(armed));
    }
    WaitArmed(seconds(next));
    EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "retrying");
    expect_line(text, reason);
    armed = next;
  }
  // One attempt from the start and seven from the loop. Had the replaced 20 s timer remained, it
  // would have fired within the following 40 s and raised the count.
  EXPECT_EQ(Connects(), 8);
  // The failure line and LastError carry all 200 bytes; the cut applies to the reason in the retry
  // line.
  EXPECT_EQ(Lines("WARN auto-connect failed: " + long_error.Message()).size(), 8u);
  EXPECT_EQ(f_.svc->stateSnapshot()->LastError, "auto-connect failed: " + long_error.Message());
  EXPECT_EQ(Lines("DEBUG auto-connect network monitor").size(), 0u);
  f_.svc->autoConnect().Cancel();
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
}

// A final error produces its one warning and ends the sequence: no retry line, no timer, an empty
// status word.
TEST_F(StartupAutoConnectTest, FinalFailuresEndAfterTheirLine) {
  for (Error err : {errors::Errorf("connect: %w", ErrAuthentication),
                    apiutil::MakeAPIError({.BaseURL = "https://api.velto.test",
                    .StatusCode = 401,
                    .Message = "token expired"})}) {
    SCOPED_TRACE(err.Message());
    SetConnect(err);
    // The log is not emptied between the two errors, so the lines that were there before are
    // counted and removed below.
    const size_t lines = f_.LogLines().size();
    velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
    std::vector<std::string> got = f_.LogLines();
    got.erase(got.begin(), got.begin() + lines);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("WARN auto-connect failed: ")) << got[0];
    EXPECT_EQ(got[0].find("api.velto.test"), std::string::npos) << "URLs are removed";
    EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
    ExpectNoMoreAttempts();
  }
}

// A missing default route is an expected condition at start-up, so its failure line has the level
// INFO, while the other failures here are logged as WARN. The retry sequence is the same.
TEST_F(StartupAutoConnectTest, TheDefaultRouteErrorIsLoggedAtInfoAndRetried) {
  SetConnect(errors::Errorf("connect: %w", netmon::ErrDefaultRouteUnavailable));
  StartRetrying();
  EXPECT_EQ(Lines("INFO auto-connect failed: connect: network default route is unavailable").size(),
            1u);
  EXPECT_EQ(Lines("DEBUG auto-connect network monitor unavailable: no route monitor here").size(),
            1u)
      << "retries come from the timer alone";
  FireAfter(seconds(5));
  WaitArmed(seconds(10));
}

// The first success takes source and target from the returned status. The second returns an empty
// status, so the line falls back to the kind and display name of the last connect in the snapshot.
TEST_F(StartupAutoConnectTest, SuccessLogsTheStatusValuesOrTheSnapshots) {
  SetConnect(Error(), state::DaemonStatus{.ConnectedSource = "node", .ConnectedTarget = "Tokyo 1"});
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  EXPECT_EQ(Lines().back(), "INFO auto-connect ok source=node target=Tokyo 1");
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");

  // The token is empty on purpose: it would make a node attempt be skipped, but not one for a
  // profile.
  AutoConnectTo("profile", "p-1", "");
  SetConnect(Error());
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(Context::Background()));
  auto st = f_.svc->stateSnapshot();
  const std::string display = st->ConnectTargetDisplay(st->LastConnect.Kind, "p-1");
  EXPECT_EQ(Lines().back(), "INFO auto-connect ok source=profile target=" + display);
  EXPECT_EQ(Connects(), 2) << "a profile is attempted without a token";
  ExpectNoMoreAttempts();
}

// The conditions are looked at again when the timer fires. A runtime that came up in the meantime
// makes the attempt pointless, so it ends without connecting and without logging.
TEST_F(StartupAutoConnectTest, ARuntimeUpWhenTheTimerFiresEndsWithoutALine) {
  StartRetrying();
  const size_t lines = f_.LogLines().size();
  f_.SetRuntime([](runtimeState& rt) { rt.source = "node"; });
  // The clock is advanced directly, since FireAfter would wait for a connect that must not come.
  f_.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually([&] { return f_.svc->autoConnect().StatusWord().empty(); }));
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(f_.LogLines().size(), lines);
}

// The token is also looked at again when the retry is due. Unlike the case of a running runtime,
// this end leaves an INFO line, and nothing further is armed.
TEST_F(StartupAutoConnectTest, ATokenGoneBeforeTheRetrySkipsIt) {
  StartRetrying();
  AutoConnectTo("node", "201", "");
  f_.clock.Advance(seconds(5));
  ASSERT_TRUE(Eventually(
      [&] { return Lines("INFO auto-connect skipped source=node target=").size() == 1; }));
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
  EXPECT_EQ(Connects(), 1);
}

TEST_F(StartupAutoConnectTest, StatusWordAtEachState) {
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
  // Begin alone marks auto-connect as queued; no attempt runs until Start.
  f_.svc->autoConnect().Begin();
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "queued");
  EXPECT_EQ(f_.svc->status().StatusForCaller({}).AutoConnectState, "queued");
  // The queued state is taken back first, so that StartRetrying begins from idle.
  f_.svc->autoConnect().Cancel();
  StartRetrying();  // "connecting" is checked by the connect fake
  EXPECT_EQ(f_.svc->status().StatusForCaller({}).AutoConnectState, "retrying");
  f_.SetRuntime([](runtimeState& rt) { rt.source = "node"; });
  // The status given to callers leaves the word out once a runtime is up, even though the retry
  // timer armed above has not fired yet.
  EXPECT_EQ(f_.svc->status().StatusForCaller({}).AutoConnectState, "") << "not shown while a runtime runs";
}

// Each way of ending must take effect at once and must disarm the waiting retry. Closing comes
// last in the list, since the rounds before it still need a running service.
TEST_F(StartupAutoConnectTest, DisconnectAndTurningItOffDuringBackoffEndIt) {
  for (std::string how : {"disconnect", "auto-connect off", "close"}) {
    SCOPED_TRACE(how);
    StartRetrying();
    if (how == "disconnect") (void)f_.Disconnect();
    if (how == "auto-connect off") ASSERT_TRUE(f_.svc->settings().SetAutoConnect("off"));
    if (how == "close") (void)f_.Close();
    EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "") << "at once";
    ExpectNoMoreAttempts();
    // Prepares the next round: the setting goes back to "on" and the count to 0, because
    // StartRetrying expects exactly one attempt.
    AutoConnectTo("node", "201", "at-1");
    std::lock_guard lk(mu_);
    connects_ = 0;
  }
}

// ---- the network-change monitor ----

TEST_F(StartupAutoConnectTest, AManagedMonitorIgnoresRecoveringAndRetriesOnceWhenStopped) {
  give_monitor_ = true;
  StartRetrying();
  FakeManagedMonitor* monitor = monitor_;
  ASSERT_NE(monitor, nullptr);
  // While the monitor is recovering, a change says nothing reliable about the network, so the 5 s
  // retry stays the only one scheduled.
  monitor->SetErr(netmon::ErrRecovering);
  monitor->Fire();
  EXPECT_EQ(Scheduled().size(), 1u) << "a change while the monitor recovers is ignored";
  // The stop is wrapped with a text of its own, so it has to be recognised through the chain. It
  // brings one immediate retry, in case a change was missed.
  monitor->SetErr(errors::Errorf("%w: route socket closed", netmon::ErrStopped));
  monitor->Fire();
  EXPECT_EQ(
      Lines("WARN auto-connect network monitor stopped; timer recovery remains active").size(), 1u);
  EXPECT_EQ(Scheduled().back(),
            "INFO auto-connect retry scheduled delay=0s reason=network monitor stopped");
  // With the error gone, the next change is acted on again, which shows that the subscription
  // survived the stop.
  monitor->SetErr(Error());
  monitor->Fire();
  EXPECT_EQ(Scheduled().back(), "INFO auto-connect retry scheduled delay=0s reason=network changed")
      << "a monitor that recovers itself is still watched";
  FireAfter(Duration::zero());
  WaitArmed(seconds(10));
}

// This monitor reports errors but offers no recovery, so after a stop there is nothing left to
// wait for from it. The service drops it and goes on with timers.
TEST_F(StartupAutoConnectTest, AMonitorThatCannotRecoverIsNoLongerWatchedOnceStopped) {
  std::atomic<ReportingMonitor*> made{nullptr};
  make_monitor_ = [&] {
    auto m = std::make_unique<ReportingMonitor>();
    made = m.get();
    return std::unique_ptr<netmon::Monitor>(std::move(m));
  };
  StartRetrying();
  ReportingMonitor* monitor = made;
  ASSERT_NE(monitor, nullptr);
  monitor->SetErr(netmon::ErrStopped);
  // The second change has to go unheard. One warning and two scheduled lines remain: the first 5 s
  // retry and the immediate one caused by the stop.
  monitor->Fire();
  monitor->Fire();
  EXPECT_EQ(Lines("auto-connect network monitor stopped").size(), 1u);
  EXPECT_EQ(Scheduled().size(), 2u);
  EXPECT_EQ(f_.svc->autoConnect().RepairNetworkMonitor(Context::Background()),
            (std::pair<bool, Error>{}))
      << "nothing to repair";
  // The immediate attempt fails and arms 10 s, so losing the monitor did not disturb the back-off.
  FireAfter(Duration::zero());
  WaitArmed(seconds(10));
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "retrying") << "the timer goes on";
}

// The context given to Start stays in force after Start has returned: ending it cancels the
// waiting retry just as Cancel does, and the status word is empty as soon as stop() returns.
TEST_F(StartupAutoConnectTest, TheDaemonContextsEndCancelsAutoConnect) {
  give_monitor_ = true;
  auto [daemon, stop] = Context::WithCancel(Context::Background());
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().Start(daemon));
  ASSERT_EQ(f_.svc->autoConnect().StatusWord(), "retrying");
  stop();
  EXPECT_EQ(f_.svc->autoConnect().StatusWord(), "");
  ExpectNoMoreAttempts();
}

// A managed monitor whose repair runs a hook first.
class HookedMonitor : public FakeManagedMonitor {
 public:
  std::pair<bool, Error> Recover(const Context& ctx) override {
    // The hook runs before the base produces its result, so a test can change the state of
    // auto-connect between the start of a repair and its answer.
    if (hook) hook();
    return FakeManagedMonitor::Recover(ctx);
  }
  std::function<void()> hook;
};

// A repair result is a pair of success and error. The pair of false and no error means that no
// monitor was there to speak for, which differs from a failed repair, where the error is set.
TEST_F(StartupAutoConnectTest, MonitorRepairReportsOnlyForTheInstalledMonitor) {
  std::atomic<HookedMonitor*> made{nullptr};
  make_monitor_ = [&] {
    auto m = std::make_unique<HookedMonitor>();
    made = m.get();
    return std::unique_ptr<netmon::Monitor>(std::move(m));
  };
  EXPECT_EQ(f_.svc->autoConnect().RepairNetworkMonitor(Context::Background()),
            (std::pair<bool, Error>{}))
      << "idle";
  StartRetrying();
  HookedMonitor* monitor = made;
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(f_.svc->autoConnect().RepairNetworkMonitor(Context::Background()),
            (std::pair<bool, Error>{true, Error()}));
  // The monitor's own error is passed on unchanged.
  const Error broken = errors::New("route socket refused");
  monitor->SetRecover(false, broken);
  EXPECT_EQ(f_.svc->autoConnect().RepairNetworkMonitor(Context::Background()),
            (std::pair<bool, Error>{false, broken}));
  // Auto-connect ends while the repair runs: its result no longer counts.
  monitor->hook = [&] { f_.svc->autoConnect().Cancel(); };
  // The monitor is still set to fail with `broken`, so the empty error shows that the result was
  // dropped, not that the repair went well.
  EXPECT_EQ(f_.svc->autoConnect().RepairNetworkMonitor(Context::Background()),
            (std::pair<bool, Error>{}));
}

// ---- races ----

TEST_F(StartupAutoConnectTest, ARetryTimerAndACancelAtOnceEndQuietly) {
  // The order in which timer and cancel meet is left to the scheduler, so one round would show
  // little; twenty give different orders a chance.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // A service of its own each round: a late worker of one round never meets the next.
    ServiceFixture g;
    ASSERT_TRUE(g.Start(HookedOptions(g)));
    g.WriteState([&](state::PersistentState& st) {
      st.AutoConnect = "on";
      st.LastConnect = {.Kind = "node", .Value = "201", .NodeID = "201"};
      st.AuthTokens.AccessToken = "at-1";
    });
    // The word may already be empty when the connect is entered, as the cancel can come between,
    // so the check inside Connect is switched off.
    expect_connecting_ = false;
    // Shared ownership, because the hook stays stored in the fixture after the round that created
    // the flag.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lk(mu_);
      // A connect that was under way may still be entered: with its context ended.
      during_connect_ = [cancelled](const Context& ctx) {
        // An attempt entered before the flag is set passes. One entered later has to find its
        // context ended, which proves that the cancel reached it.
        EXPECT_TRUE(!cancelled->load() || ctx.Done()) << "an attempt after the cancel";
      };
    }
    velto::testing::AwaitOnLoop(g.svc->autoConnect().Start(Context::Background()));
    ASSERT_EQ(g.svc->autoConnect().StatusWord(), "retrying");
    auto scheduled = [&] {
      int n = 0;
      for (const std::string& l : g.LogLines()) n += l.find("retry scheduled") != std::string::npos;
      return n;
    };
    // This counts the retry scheduled by the first failure. The number must stay the same, so an
    // attempt cut off by the cancel may not arm or log another.
    const int before = scheduled();
    // Advancing the clock on a second thread makes the firing of the timer overlap with the Cancel
    // below. The flag is set after Cancel has returned, since up to then an attempt may properly
    // begin.
    std::thread timer([&] { g.clock.Advance(seconds(5)); });
    g.svc->autoConnect().Cancel();
    *cancelled = true;
    // Joined before the status is read, so that the timer has fired or been dropped by then.
    timer.join();
    EXPECT_EQ(g.svc->autoConnect().StatusWord(), "");
    (void)g.Close();  // waits for a worker the timer started
    // An attempt that was already under way when the cancel came ended without a line.
    EXPECT_EQ(scheduled(), before);
    EXPECT_EQ(g.svc->autoConnect().StatusWord(), "");
  }
}

// Only one attempt may run at a time. A second one asked for meanwhile is dropped: it does not
// connect, does not queue and uses up no step of the back-off.
TEST_F(StartupAutoConnectTest, ATimerFiringDuringARunningAttemptIsLost) {
  StartRetrying();
  std::promise<void> release;
  // A shared future can be waited on repeatedly, so once it is released any later connect through
  // the same hook passes straight on.
  std::shared_future<void> released = release.get_future().share();
  {
    std::lock_guard lk(mu_);
    during_connect_ = [released](const Context&) { released.wait(); };
  }
  f_.clock.Advance(seconds(5));
  // The count rises before the hook blocks, so 2 means that the second attempt is now held inside
  // its connect.
  ASSERT_TRUE(Eventually([&] { return Connects() == 2; }));
  ASSERT_EQ(f_.svc->autoConnect().StatusWord(), "connecting");
  // What a timer runs, while the attempt runs: it does nothing at all.
  velto::testing::AwaitOnLoop(f_.svc->autoConnect().RunAttempt(Context::Background()));
  EXPECT_EQ(Connects(), 2);
  release.set_value();
  // The running attempt schedules its own successor, the next of the back-off.
  WaitArmed(seconds(10));
  // The timer may be armed a moment before its line is written, so the line is polled for.
  ASSERT_TRUE(Eventually([&] {
    return Scheduled().back().starts_with("INFO auto-connect retry scheduled delay=10s ");
  }));
  EXPECT_EQ(Connects(), 2);
  {
    std::lock_guard lk(mu_);
    during_connect_ = nullptr;
  }
  // The sequence goes on with 10 s and then 20 s, as if the dropped attempt had not been asked
  // for.
  FireAfter(seconds(10));
  WaitArmed(seconds(20));
}

}  // namespace
}  // namespace velto::control
