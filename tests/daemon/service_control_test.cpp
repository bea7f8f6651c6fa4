#include <gtest/gtest.h>

#include "daemon/fixture.h"
#include "platform/machine/winerror.h"

namespace velto::daemon::testing {
namespace {

using platform::emu::Fault;
constexpr uint32_t kStopped = platform::kServiceStopped,
                   kStartPending = platform::kServiceStartPending,
                   kStopPending = platform::kServiceStopPending,
                   kRunning = platform::kServiceRunning,
                   kPausePending = platform::kServicePausePending;

struct Case {
  std::string where;
  std::function<Status(ServicePlatform&)> op;
  uint32_t state;                // the service's state before
  std::vector<uint32_t> script;  // the states the next queries report
  std::vector<Fault> faults;
  std::string want_err;                 // empty: success
  std::vector<std::string> want_calls;  // the controls and starts sent, in order
  Duration want_elapsed{0};             // how long the clock moved
};

Status Start(ServicePlatform& p) { return StartService(Context::Background(), p); }
Status Stop(ServicePlatform& p) { return StopService(Context::Background(), p); }

TEST(ServiceControlTest, StartAndStopFollowTheStates) {
  using namespace std::chrono_literals;
  const std::vector<Case> cases = {
      {"start of a running service counts as started",
       Start,
       kRunning,
       {},
       {},
       "",
       {"Start veltod"}},
      {"start waits through start pending",
       Start,
       kStopped,
       {kStartPending, kStartPending, kRunning},
       {},
       "",
       {"Start veltod"},
       200ms},
      {"start that never runs times out at 10 s",
       Start,
       kStopped,
       {},
       {},
       "wait for veltod service running timed out; current state start_pending",
       {"Start veltod"},
       10s},
      {"no stop control to a stopped service", Stop, kStopped, {}, {}, "", {}},
      {"stop of a running service", Stop, kRunning, {}, {}, "", {"Control veltod 1"}},
      {"start pending is waited for inside the same budget",
       Stop,
       kStartPending,
       {kStartPending, kStartPending, kStartPending, kRunning},
       {},
       "",
       {"Control veltod 1"},
       300ms},
      {"start pending for the whole budget",
       Stop,
       kStartPending,
       {},
       {},
       "wait for veltod service to accept stop timed out; current state start_pending",
       {},
       10s},
      {"1061 with a stop pending state waits for stopped",
       Stop,
       kRunning,
       {kRunning, kStopPending, kStopped},
       {{"Control", 1061, 1, "", kStopPending}},
       "",
       {"Control veltod 1"},
       100ms},
      {"1061 with a stopped state is done",
       Stop,
       kRunning,
       {},
       {{"Control", 1061, 1, "", kStopped}},
       "",
       {"Control veltod 1"}},
      {"1061 while running retries the stop",
       Stop,
       kRunning,
       {},
       {{"Control", 1061, 1, "", kRunning}},
       "",
       {"Control veltod 1", "Control veltod 1"},
       100ms},
      {"a stop that hangs in stop pending times out",
       Stop,
       kRunning,
       {kRunning, kStopPending},
       {},
       "wait for veltod service stopped timed out; current state stop_pending",
       {"Control veltod 1"},
       10s},
      {"a restart whose start hangs",
       [](ServicePlatform& p) { return RestartService(Context::Background(), p); },
       kRunning,
       {kRunning, kStopped, kStopped, kStopPending},
       {},
       "wait for veltod service running timed out; current state stop_pending",
       {"Control veltod 1", "Start veltod"},
       10s},
      {"another control error is returned",
       Stop,
       kRunning,
       {},
       {{"Control", 87}},
       "the parameter is incorrect (Windows error 87)",
       {"Control veltod 1"}},
  };
  for (const auto& c : cases) {
    TestRoot root;
    SteppingClock clock;
    auto p = NewEmulatedServicePlatform(root.path(), clock);
    auto m = ReadMachine(root.path());
    auto s = InstalledVeltod(*p, root / "opt/VeltoCLI/velto", c.state);
    s.query_script = c.script;
    if (c.where.find("never runs") != std::string::npos) s.start_to = kStartPending;
    if (c.where.find("hangs in stop pending") != std::string::npos) s.stop_to = kStopPending;
    m.services.push_back(s);
    m.faults = c.faults;
    WriteMachine(root.path(), m);
    auto st = c.op(*p);
    if (c.want_err.empty()) {
      EXPECT_TRUE(st) << c.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.where;
      EXPECT_EQ(st.error().Message(), c.want_err) << c.where;
    }
    std::vector<std::string> sent;
    for (const auto& call : ReadMachine(root.path()).calls) {
      if (call.starts_with("Control") || call.starts_with("Start")) sent.push_back(call);
    }
    EXPECT_EQ(sent, c.want_calls) << c.where;
    EXPECT_EQ(clock.Elapsed(), c.want_elapsed) << c.where;
  }
}

TEST(ServiceControlTest, TheStopTimeoutIsTypedForTheInstaller) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  auto m = ReadMachine(root.path());
  auto s = InstalledVeltod(*p, root / "opt/VeltoCLI/velto", kRunning);
  s.stop_to = kStopPending;
  m.services.push_back(s);
  WriteMachine(root.path(), m);
  auto st = Stop(*p);
  ASSERT_FALSE(st);
  const auto* t = errors::As<windowsServiceWaitTimeoutError>(st.error());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->want, kStopped);
  EXPECT_EQ(t->current, kStopPending);
}

TEST(ServiceControlTest, StatusText) {
  struct Row {
    uint32_t state;
    std::string word;
  };
  for (const Row& r : std::vector<Row>{{kRunning, "running"},
                                       {kPausePending, "state_6"},
                                       {5, "state_5"},
                                       {7, "paused"},
                                       {kStopPending, "stop_pending"}}) {
    TestRoot root;
    SteppingClock clock;
    auto p = NewEmulatedServicePlatform(root.path(), clock);
    auto m = ReadMachine(root.path());
    auto s = InstalledVeltod(*p, "/opt/VeltoCLI/velto", r.state);
    s.config.StartType = 3;
    m.services.push_back(s);
    WriteMachine(root.path(), m);
    auto text = ServiceStatus(Context::Background(), *p);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "veltod service: " + r.word +
                         "\npid: 777\nstart_type: manual\nbinary: "
                         "/opt/VeltoCLI/velto run --service --supervisor windows");
  }
}

TEST(ServiceControlTest, InstalledOnlyForThoseWhoMayConnect) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  EXPECT_FALSE(windowsServiceInstalled(*p)) << "nothing installed";
  auto m = ReadMachine(root.path());
  m.services.push_back(InstalledVeltod(*p, "/opt/VeltoCLI/velto", kRunning));
  WriteMachine(root.path(), m);
  EXPECT_TRUE(windowsServiceInstalled(*p));
  m = ReadMachine(root.path());
  m.faults.push_back({"Connect", 5, -1});
  WriteMachine(root.path(), m);
  EXPECT_FALSE(windowsServiceInstalled(*p)) << "access denied counts as not installed";
  auto st = Start(*p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "connect service manager: access is denied (Windows error 5)");
}

TEST(ServiceControlTest, ACancelledContextEndsTheWait) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  auto m = ReadMachine(root.path());
  auto s = InstalledVeltod(*p, "/opt/VeltoCLI/velto", kStopped);
  s.start_to = kStartPending;
  m.services.push_back(s);
  WriteMachine(root.path(), m);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto st = StartService(ctx, *p);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
}

}  // namespace
}  // namespace velto::daemon::testing
