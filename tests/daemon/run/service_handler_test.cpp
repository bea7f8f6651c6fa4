// The service handler on the emulated dispatcher's queues, and the choice between the service
// dispatcher and the foreground.
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

#include "base/sentinels.h"
#include "base/format.h"
#include "daemon/run/run.h"
#include "platform/machine/winerror.h"
#include "support/temp_store.h"
#include "support/test_support.h"

namespace velto::daemon {
namespace {

using platform::ServiceStatus;

// The test plays the service manager: it pushes control requests and reads the reported statuses
// while the dispatcher runs on its own thread. The handler is used by reference there, so its
// fields must be set before Start.
struct Dispatch {
  windowsDaemonServiceHandler handler;
  ServiceQueue<ServiceChangeRequest> requests;
  ServiceQueue<ServiceStatus> statuses;
  std::thread thread;
  // Written by the dispatcher thread and read by the test, hence atomic.
  std::atomic<bool> returned{false};

  void Start() {
    thread = std::thread([this] {
      dispatchEmulatedService(handler, requests, statuses);
      returned = true;
    });
  }
  // The join waits for the dispatcher to return, so a test whose run function blocks has to
  // release it before the scope ends.
  ~Dispatch() {
    if (thread.joinable()) thread.join();
  }
  // Each call consumes one status, so the order of calls in a test is the order of reports it
  // expects.
  ServiceStatus Next() { return *statuses.Pop(); }
};

// The directory is entered before the daemon runs, so a failure there goes from start-pending
// straight to stopped with exit code 1.
TEST(ServiceHandler, AWorkingDirectoryThatCannotBeEnteredNeverReportsRunning) {
  Dispatch d;
  bool ran = false;
  d.handler.workingDir = "/nonexistent/velto-service-dir";
  d.handler.run = [&](const Context&) {
    ran = true;
    return Status();
  };
  d.Start();
  ServiceStatus first = d.Next();
  EXPECT_EQ(first.State, platform::kServiceStartPending);
  EXPECT_EQ(first.Accepts, 0u);
  EXPECT_EQ(first.WaitHint, 10000u);
  ServiceStatus last = d.Next();
  EXPECT_EQ(last.State, platform::kServiceStopped);
  EXPECT_EQ(last.Win32ExitCode, 1u);
  EXPECT_FALSE(ran);
}

TEST(ServiceHandler, ADaemonThatFailsEndsTheServiceWithExitCodeOne) {
  Dispatch d;
  d.handler.run = [](const Context&) -> Status { return Fail(errors::New("listen failed")); };
  d.Start();
  EXPECT_EQ(d.Next().State, platform::kServiceStartPending);
  ServiceStatus s = d.Next();
  if (s.State == platform::kServiceRunning) s = d.Next();  // it may fail before or after
  EXPECT_EQ(s.State, platform::kServiceStopped);
  EXPECT_EQ(s.Win32ExitCode, 1u);
}

// The promise holds the daemon in its shutdown after cancellation, which gives the test time to
// send a second stop while the service is stop-pending.
TEST(ServiceHandler, StopDuringASlowShutdown) {
  Dispatch d;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::string> events;
  std::mutex mu;
  d.handler.run = [&](const Context& ctx) -> Status {
    ctx.Wait();
    released.wait();  // the daemon's own orderly shutdown
    std::lock_guard lk(mu);
    events.push_back("daemon-result");
    // Returning the context's own error marks the end as a cancellation, which gives exit code 0;
    // another error, as in the test above, gives 1.
    return Fail(ctx.Err());
  };
  d.Start();
  EXPECT_EQ(d.Next().State, platform::kServiceStartPending);
  ServiceStatus running = d.Next();
  EXPECT_EQ(running.State, platform::kServiceRunning);
  EXPECT_EQ(running.Accepts, kServiceAcceptStop | kServiceAcceptShutdown);

  // Interrogate is answered with the status it carries; pause is not accepted and ignored.
  ServiceStatus current;
  current.State = platform::kServiceRunning;
  // The value 7 is a marker: it can come back only if the reply carries the request's status and
  // not one the handler built itself.
  current.CheckPoint = 7;
  d.requests.Push({kServiceControlInterrogate, current});
  ServiceStatus echoed = d.Next();
  EXPECT_EQ(echoed.State, current.State);
  EXPECT_EQ(echoed.CheckPoint, 7u);
  d.requests.Push({kServiceControlPause, {}});

  d.requests.Push({platform::kServiceControlStop, {}});
  ServiceStatus stopping = d.Next();  // the pause left nothing before this
  EXPECT_EQ(stopping.State, platform::kServiceStopPending);
  EXPECT_EQ(stopping.WaitHint, 10000u);
  // A second stop while it shuts down reports nothing more.
  d.requests.Push({kServiceControlShutdown, {}});
  EXPECT_FALSE(d.returned);
  release.set_value();
  // A report for the second stop would be queued ahead of this one, so reading stopped here also
  // shows that the second stop added nothing.
  ServiceStatus stopped = d.Next();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(events, (std::vector<std::string>{"daemon-result"}));
  }
  EXPECT_EQ(stopped.State, platform::kServiceStopped);
  EXPECT_EQ(stopped.Win32ExitCode, 0u);  // ended by cancellation
  // Once the thread has ended no status can be added, so the empty queue checked next is final.
  // The destructor then finds nothing to join.
  d.thread.join();
  EXPECT_TRUE(d.statuses.Snapshot().empty());
}

// The daemon waits until running has been read, so the order of statuses is fixed here, unlike in
// the test where the daemon fails at once.
TEST(ServiceHandler, ADaemonThatEndsByItselfStopsTheService) {
  Dispatch d;
  std::promise<void> go;
  auto started = go.get_future().share();
  d.handler.run = [&](const Context&) {
    started.wait();
    return Status();
  };
  d.Start();
  EXPECT_EQ(d.Next().State, platform::kServiceStartPending);
  EXPECT_EQ(d.Next().State, platform::kServiceRunning);
  go.set_value();
  ServiceStatus s = d.Next();
  EXPECT_EQ(s.State, platform::kServiceStopped);
  EXPECT_EQ(s.Win32ExitCode, 0u);
}

// The lifecycle name decides whether the dispatcher is tried at all; " Windows " shows that case
// and surrounding spaces don't matter.
TEST(PlatformDaemon, TheServiceDispatcherOnlyForWindows) {
  velto::testing::TempDir dir;
  state::Store store(velto::testing::StorePathsIn(dir.path()), SystemClock::Default());
  std::vector<std::string> names;
  Error answer;
  RunOptions opts{.clock = &SystemClock::Default()};
  // Stands in for the real dispatcher: it records the service name and returns the current row's
  // answer, which it sees through the reference capture.
  opts.runAsService = [&](std::string_view name, windowsDaemonServiceHandler& h) {
    names.emplace_back(name);
    EXPECT_FALSE(h.workingDir.empty());
    return answer;
  };
  struct Case {
    const char* lifecycle;
    Error answer;
    // False tells the caller to go on and run the daemon itself; a dispatcher error other than
    // 1063 counts as handled and is passed back.
    bool handled;
    const char* err;
    bool dispatched;
  } cases[] = {
      {" Windows ", Error(), true, "", true},
      // Not started by a dispatcher: the caller runs the daemon in the foreground.
      {"windows", platform::WinErr(1063), false, "", true},
      {"windows", errors::New("dispatcher broke"), true, "dispatcher broke", true},
      {"systemd", Error(), false, "", false},
      {"unmanaged", Error(), false, "", false},
  };
  for (const auto& c : cases) {
    names.clear();
    answer = c.answer;
    auto [handled, err] = runPlatformDaemon(Context::Background(), "1", c.lifecycle, store, opts);
    EXPECT_EQ(handled, c.handled) << c.lifecycle;
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.lifecycle;
    // An empty list shows that the dispatcher wasn't called, which handled alone can't tell, since
    // the 1063 row is unhandled too.
    EXPECT_EQ(names, c.dispatched ? std::vector<std::string>{"veltod"} : std::vector<std::string>{})
        << c.lifecycle;
  }
}

}  // namespace
}  // namespace velto::daemon
