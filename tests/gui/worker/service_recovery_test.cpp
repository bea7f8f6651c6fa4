// The service recovery on a worker of the default socket, over the in-memory service manager's
// timelines, the fake helper runner and a fake control daemon (listening from the start, from
// 1.5 s on the fake clock, or never): each row ends in the finish's runtime, state and message.
// Then the stall check's table, the progress text, and the ways the slot ends without a finish.
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "gui/control/transport.h"
#include "gui/worker/control_worker.h"
#include "gui/worker/proc_start_time.h"
#include "gui/worker/service_recovery.h"
#include "support/fake_control_daemon.h"
#include "support/gui/fake_elevation_runner.h"
#include "support/gui/fake_service_manager.h"
#include "support/test_support.h"
#include "worker_harness.h"

namespace velto::gui {
namespace {

using ::velto::testing::FakeControlDaemon;
using ::velto::testing::FakeElevationRunner;
using ::velto::testing::FakeServiceManager;
using ::velto::testing::ScriptedReply;
using workertest::FakeMonotonicClock;
using workertest::golden;
using workertest::jsonReply;
using workertest::SpyOn;
using workertest::WaitFor;
using workertest::WorkerThread;
using S = DaemonServiceRecovery;

constexpr char kHelper[] = "/opt/test/daemon-recovery.sh";

enum class Listen { kAtStart, kAfter1500, kNever };

class GuiServiceRecovery : public ::testing::Test {
 protected:
  ::velto::testing::TempDir dir_;
  std::string path_ = (dir_ / "control.sock").string();
  std::unique_ptr<FakeControlDaemon> daemon_ = std::make_unique<FakeControlDaemon>(path_, false);
  QString address_ = QString::fromStdString(path_);
  ControlClient::ScopedDefaultControlAddress seam_{address_, ::getuid()};
  FakeMonotonicClock clock_;
  FakeElevationRunner runner_;

  ControlWorkerEnvironment env(const FakeServiceManager& services) {
    return {.clock = &clock_,
            .serviceManager = &services,
            .elevation = &runner_,
            .recoveryHelper = kHelper};
  }

  // The daemon comes up at that moment of the fake clock's waits.
  void listen(Listen when) {
    if (when == Listen::kAtStart) {
      ASSERT_TRUE(daemon_->Listen());
    } else if (when == Listen::kAfter1500) {
      const qint64 at = clock_.nowMs() + 1500;
      FakeControlDaemon* daemon = daemon_.get();
      clock_.onSleep = [daemon, at, up = std::make_shared<std::atomic<bool>>(false)](qint64 now) {
        if (now >= at && !up->exchange(true)) daemon->Listen();
      };
    }
  }

  struct Finish {
    bool valid = false;
    S::State state = S::None;
    QString message;
  };
  // Runs one recovery to its finish.
  Finish recover(WorkerThread& worker, bool restart) {
    auto spy = SpyOn(worker.get(), "daemonServiceRecoveryFinished");
    EXPECT_TRUE(QMetaObject::invokeMethod(worker.get(), "recoverDaemonService",
                                          Qt::QueuedConnection, Q_ARG(bool, restart)));
    EXPECT_TRUE(WaitFor(*spy));
    if (spy->count() == 0) return {};
    const QList<QVariant> a = spy->takeFirst();
    return {a[0].value<RuntimeInfo>().valid, a[1].value<S::State>(), a[2].toString()};
  }

  // True once everything queued on the worker's thread before now has run.
  static bool drain(WorkerThread& worker) {
    std::atomic<bool> ran = false;
    QMetaObject::invokeMethod(
        worker.get(), [&] { ran = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&] { return ran.load(); }, 60000);
  }
};

TEST_F(GuiServiceRecovery, Table) {
  const auto stopped = FakeServiceManager::State("inactive", 0);
  const auto starting = FakeServiceManager::State("activating", 0);
  const auto running = FakeServiceManager::Running(4100);
  const QString started = "The service stopped before its control pipe became available.";
  const struct {
    const char* name;
    std::vector<FakeServiceManager::Step> timeline;
    bool restart;
    Listen listen;
    std::vector<quint32> startCodes;  // the service manager's answers
    std::vector<int> helperExits;     // the runner's
    std::optional<ScriptedReply> status, version;
    Finish want;
    int starts;
    std::vector<bool> runs;  // the elevate flag of each helper run
  } cases[] = {
      {"stopped: started, listening at 1.5 s",
       {stopped, starting, running},
       false,
       Listen::kAfter1500,
       {},
       {},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       1,
       {}},
      {"start pending",
       {starting},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::Starting, ""},
       0,
       {}},
      {"stop pending",
       {FakeServiceManager::State("deactivating", 4100)},
       true,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::StopPending, ""},
       0,
       {}},
      {"paused",
       {FakeServiceManager::Unit({.activeState = "active", .freezerState = "frozen"})},
       true,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::Paused, ""},
       0,
       {}},
      {"start answered 1056",
       {stopped, running},
       false,
       Listen::kAtStart,
       {1056},
       {},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       1,
       {}},
      {"start refused, the approval declined",
       {stopped},
       false,
       Listen::kNever,
       {5},
       {126},
       {},
       {},
       {false, S::Stopped, "Administrator approval was canceled."},
       1,
       {true}},
      {"start refused, the elevated helper started it",
       {stopped, running},
       false,
       Listen::kAtStart,
       {5},
       {0},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       1,
       {true}},
      {"start refused, the helper's systemctl failed",
       {stopped},
       false,
       Listen::kNever,
       {5},
       {31},
       {},
       {},
       {false, S::Stopped, "systemctl ended with exit code 1."},
       1,
       {true}},
      {"stopped again with its own code",
       {stopped, FakeServiceManager::Unit(
                     {.activeState = "failed", .result = "exit-code", .execMainStatus = 7})},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::Stopped, started + " 7"},
       1,
       {}},
      {"stopped again, killed",
       {stopped, FakeServiceManager::Unit({.activeState = "failed", .result = "signal"})},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::Stopped, started + " The service process ended unexpectedly. (1067)"},
       1,
       {}},
      {"running, not a restart: the pipe wait",
       {running},
       false,
       Listen::kAtStart,
       {},
       {},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       0,
       {}},
      {"the wait meets another control version",
       {stopped, running},
       false,
       Listen::kAtStart,
       {},
       {},
       FakeControlDaemon::ErrorReply(409, "control version mismatch"),
       {},
       {false, S::IncompatibleControl, "control version mismatch"},
       1,
       {}},
      {"restart, the daemon answers",
       {running},
       true,
       Listen::kAtStart,
       {},
       {},
       jsonReply(golden("status_full.json")),
       jsonReply(golden("version.json")),
       {true, S::Running, ""},
       0,
       {}},
      {"restart, the daemon answers, status refused",
       {running},
       true,
       Listen::kAtStart,
       {},
       {},
       FakeControlDaemon::ErrorReply(403, "forbidden"),
       jsonReply(golden("version.json")),
       {false, S::AccessDenied, "forbidden"},
       0,
       {}},
      {"restart, the daemon answers, status of another version",
       {running},
       true,
       Listen::kAtStart,
       {},
       {},
       FakeControlDaemon::ErrorReply(409, "control version mismatch"),
       jsonReply(golden("version.json")),
       {false, S::IncompatibleControl, "control version mismatch"},
       0,
       {}},
      {"restart, the version refused",
       {running},
       true,
       Listen::kAtStart,
       {},
       {},
       {},
       FakeControlDaemon::ErrorReply(401, "who"),
       {false, S::AccessDenied, "who"},
       0,
       {}},
      {"restart of a silent daemon: plain, then elevated",
       {running},
       true,
       Listen::kAfter1500,
       {},
       {13, 0},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       0,
       {false, true}},
      {"restart done as the user",
       {running},
       true,
       Listen::kAfter1500,
       {},
       {0},
       jsonReply(golden("status_full.json")),
       {},
       {true, S::None, ""},
       0,
       {false}},
      {"restart, owner gone",
       {running},
       true,
       Listen::kNever,
       {},
       {12},
       {},
       {},
       {false, S::RunningUnresponsive, "Administrator approval was canceled."},
       0,
       {false}},
      {"restart, the helper failed",
       {running},
       true,
       Listen::kNever,
       {},
       {20},
       {},
       {},
       {false, S::RunningUnresponsive, "The service recovery helper failed."},
       0,
       {false}},
      {"restart of a service without a pid",
       {FakeServiceManager::Running(0)},
       true,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::RunningUnresponsive, "The service request was not valid. (13)"},
       0,
       {}},
      {"query refused",
       {FakeServiceManager::Failure("no", ServiceQueryError::kAccessDenied)},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::AccessDenied, "Access to the service was denied. (5)"},
       0,
       {}},
      {"not installed",
       {FakeServiceManager::Failure("no", ServiceQueryError::kNotFound)},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::None, "The Velto service is not installed. (1060)"},
       0,
       {}},
      {"no service manager",
       {FakeServiceManager::Failure("no bus")},
       false,
       Listen::kNever,
       {},
       {},
       {},
       {},
       {false, S::Unknown, "The service manager is not reachable. (1722)"},
       0,
       {}},
  };
  const std::string own = std::to_string(getpid());
  const std::string start = std::to_string(processStartTime(0).value_or(0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.reset();
    daemon_ = std::make_unique<FakeControlDaemon>(path_, false);
    if (c.status) daemon_->On("GET", "/v1/status", *c.status);
    if (c.version) daemon_->On("GET", "/v1/version", *c.version);
    FakeServiceManager services(c.timeline);
    services.SetStartCodes(c.startCodes);
    FakeElevationRunner runner;
    runner.Answer(c.helperExits);
    ControlWorkerEnvironment e = env(services);
    e.elevation = &runner;
    clock_.onSleep = nullptr;
    WorkerThread worker(QString(), e);
    const qint64 t0 = clock_.nowMs();
    listen(c.listen);
    const Finish got = recover(worker, c.restart);
    EXPECT_EQ(got.valid, c.want.valid);
    EXPECT_EQ(got.state, c.want.state);
    EXPECT_EQ(got.message, c.want.message);
    EXPECT_EQ(services.Starts(), c.starts);
    const auto calls = runner.Calls();
    ASSERT_EQ(calls.size(), c.runs.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].elevate, c.runs[i]) << i;
      const std::string pid = c.restart ? "4100" : "0";
      if (calls[i].elevate) {
        // Only the installed helper runs as root, with its four arguments and nothing to read.
        EXPECT_EQ(calls[i].program, "/usr/bin/pkexec");
        EXPECT_EQ(calls[i].arguments, (std::vector<std::string>{kHelper, pid, own, start, "1"}));
        EXPECT_EQ(calls[i].standardInput, "");
      } else {
        EXPECT_EQ(calls[i].program, "/bin/sh");
        EXPECT_EQ(calls[i].arguments, (std::vector<std::string>{"-s", "--", pid, own, start, "1"}));
        EXPECT_EQ(calls[i].standardInput,
                  ::velto::testing::ReadFile(::velto::testing::SourceDir() /
                                             "assets/gui/daemon-recovery.sh"));
      }
    }
    if (c.listen == Listen::kAfter1500) {
      EXPECT_GE(clock_.nowMs() - t0, 1500) << "came up on the fake clock";
      EXPECT_LT(clock_.nowMs() - t0, 10000);
    }
    clock_.onSleep = nullptr;
  }
}

// No valid status in 10 s: the last status text follows the sentence, and the class is the
// probe's (running past its window: the grace was cleared at the start).
TEST_F(GuiServiceRecovery, ThePipeWaitEndsAfterTenSeconds) {
  FakeServiceManager services(
      {FakeServiceManager::State("inactive", 0), FakeServiceManager::Running(4100)});
  WorkerThread worker(QString(), env(services));
  const qint64 t0 = clock_.nowMs();
  QString lastError;
  (void)ControlClient::fetchStatus(address_, 1000, &lastError);
  ASSERT_FALSE(lastError.isEmpty());
  const Finish got = recover(worker, false);
  EXPECT_FALSE(got.valid);
  EXPECT_EQ(got.state, S::RunningUnresponsive);
  EXPECT_EQ(got.message, "The service control pipe did not become ready in time. " + lastError);
  EXPECT_GE(clock_.nowMs() - t0, 10000);
  EXPECT_LT(clock_.nowMs() - t0, 10400) << "200 ms between the tries";
}

TEST(GuiStopStallCheck, Table) {
  auto pending = [](quint32 checkPoint, quint32 waitHint = 0) {
    return std::optional(
        ServiceStatusRecord{.currentState = 3, .checkPoint = checkPoint, .waitHint = waitHint});
  };
  const std::optional<ServiceStatusRecord> running = ServiceStatusRecord{.currentState = 4};
  const struct {
    const char* name;
    std::vector<std::pair<qint64, std::optional<ServiceStatusRecord>>> readings;
    std::vector<bool> want;
  } cases[] = {
      {"unchanged past 10 s",
       {{0, pending(0)}, {9999, pending(0)}, {10000, pending(0)}},
       {false, false, true}},
      {"a changing checkpoint starts again",
       {{0, pending(1)}, {9000, pending(2)}, {18999, pending(2)}, {19000, pending(2)}},
       {false, false, false, true}},
      {"the wait hint is the window",
       {{0, pending(0, 3000)}, {3000, pending(0, 3000)}},
       {false, true}},
      {"another state forgets it",
       {{0, pending(0)}, {5000, running}, {10000, pending(0)}, {19999, pending(0)}},
       {false, false, false, false}},
      {"a failed query forgets it",
       {{0, pending(0)}, {5000, std::nullopt}, {10000, pending(0)}},
       {false, false, false}},
  };
  for (const auto& c : cases) {
    StopStallCheck check;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      EXPECT_EQ(check.observe(c.readings[i].second, c.readings[i].first), c.want[i])
          << c.name << " " << i;
    }
  }
}

// A restart whose stop stays pending: the progress text once, then the finish.
TEST_F(GuiServiceRecovery, AStalledStopSendsTheProgressTextOnce) {
  FakeServiceManager services(
      {FakeServiceManager::Running(4100), FakeServiceManager::State("deactivating", 4100)});
  runner_.Hold();
  WorkerThread worker(QString(), env(services));
  auto progress = SpyOn(worker.get(), "daemonServiceRecoveryProgress");
  auto finished = SpyOn(worker.get(), "daemonServiceRecoveryFinished");
  ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "recoverDaemonService", Qt::QueuedConnection,
                                        Q_ARG(bool, true)));
  ASSERT_TRUE(runner_.WaitCalls(1));
  // The first look at the service, which starts the window.
  ASSERT_TRUE(QTest::qWaitFor([&] { return services.Queries() >= 2; }, 60000));
  clock_.advance(10000);
  ASSERT_TRUE(WaitFor(*progress));
  EXPECT_EQ(progress->takeFirst()[0].toString(),
            "The system is taking longer to stop Velto. Waiting for the service state to change.");
  clock_.advance(30000);
  runner_.Release();
  ASSERT_TRUE(WaitFor(*finished));
  EXPECT_EQ(finished->takeFirst()[1].value<S::State>(), S::StopPending);
  EXPECT_EQ(progress->count(), 0) << "once per run";
}

// Shut down while the helper runs: the slot returns without a finish, and the helper's late
// result goes nowhere.
TEST_F(GuiServiceRecovery, AShutdownDuringTheHelperEmitsNothing) {
  FakeServiceManager services({FakeServiceManager::Running(4100)});
  runner_.Hold();
  {
    WorkerThread worker(QString(), env(services));
    auto finished = SpyOn(worker.get(), "daemonServiceRecoveryFinished");
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "recoverDaemonService",
                                          Qt::QueuedConnection, Q_ARG(bool, true)));
    ASSERT_TRUE(runner_.WaitCalls(1));
    worker->requestShutdown();
    ASSERT_TRUE(drain(worker)) << "the slot returned";
    runner_.Release();
    ASSERT_TRUE(runner_.WaitReturned(1));
    ASSERT_TRUE(drain(worker));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished->count(), 0);
  }
  EXPECT_EQ(runner_.Calls().size(), 1u) << "no elevated run after the shutdown";
}

// The worker's end while its helper run is still held: the destruction asks the run to stop and
// waits for it, so that nothing of the run is left to touch the runner, which goes right after.
TEST_F(GuiServiceRecovery, TheWorkersEndStopsAndJoinsAHelperRun) {
  FakeServiceManager services({FakeServiceManager::Running(4100)});
  auto runner = std::make_unique<FakeElevationRunner>();
  runner->Hold();
  ControlWorkerEnvironment e = env(services);
  e.elevation = runner.get();
  {
    WorkerThread worker(QString(), e);
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "recoverDaemonService",
                                          Qt::QueuedConnection, Q_ARG(bool, true)));
    ASSERT_TRUE(runner->WaitCalls(1));
  }
  const bool ended = runner->Returned() == 1;
  EXPECT_TRUE(ended) << "the worker was gone with its helper run still going";
  const auto calls = runner->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].stopped);
  if (!ended) {
    // Only for a fault: the run is let go and waited for, so that the failure is no crash.
    runner->Release();
    ASSERT_TRUE(runner->WaitReturned(1));
  }
  runner.reset();
}

TEST_F(GuiServiceRecovery, NoFinishOnAnotherSocketOrWhenShuttingDown) {
  FakeServiceManager services({FakeServiceManager::State("inactive", 0)});
  {
    WorkerThread worker(QString::fromStdString((dir_ / "other.sock").string()), env(services));
    auto finished = SpyOn(worker.get(), "daemonServiceRecoveryFinished");
    QMetaObject::invokeMethod(worker.get(), "recoverDaemonService", Qt::QueuedConnection,
                              Q_ARG(bool, false));
    ASSERT_TRUE(drain(worker));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished->count(), 0) << "another socket";
  }
  {
    WorkerThread worker(QString(), env(services));
    auto finished = SpyOn(worker.get(), "daemonServiceRecoveryFinished");
    worker->requestShutdown();
    QMetaObject::invokeMethod(worker.get(), "recoverDaemonService", Qt::QueuedConnection,
                              Q_ARG(bool, false));
    ASSERT_TRUE(drain(worker));
    QCoreApplication::processEvents();
    EXPECT_EQ(finished->count(), 0) << "shutting down";
  }
  EXPECT_EQ(services.Queries(), 0);
  EXPECT_EQ(services.Starts(), 0);
}

}  // namespace
}  // namespace velto::gui
