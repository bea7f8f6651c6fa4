// The daemon service's state: the classification of the service manager's status with the grace
// deadline it leaves, the probe after a status request brought no usable status, the outcome
// table of fetchStatus on a worker of the default socket (a fake daemon on a seam's address, the
// in-memory service manager, the fake clock), and the constructors' default-socket flag.
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/control/transport.h"
#include "gui/worker/control_worker.h"
#include "gui/worker/service_state.h"
#include "support/fake_control_daemon.h"
#include "support/gui/fake_service_manager.h"
#include "support/test_support.h"
#include "worker_harness.h"

namespace velto::gui {
namespace {

using namespace ControlClient;
using ::velto::testing::FakeControlDaemon;
using ::velto::testing::FakeServiceManager;
using workertest::FakeMonotonicClock;
using workertest::golden;
using workertest::jsonReply;
using workertest::kTimeoutMs;
using workertest::SpyOn;
using workertest::WaitFor;
using workertest::WorkerThread;
using Condition = GraceDeadline::Condition;
using S = DaemonServiceRecovery;

const QString kNotInstalled = "The Velto service is not installed. (1060)";

TEST(GuiServiceState, ClassifiesTheStatusRecord) {
  FakeMonotonicClock clock;
  const struct {
    quint32 state;
    Condition before;
    DaemonServiceRecovery::State want;
    Condition after;
  } cases[] = {
      {1, Condition::Counting, S::Stopped, Condition::NotArmed},
      {2, Condition::Cleared, S::Starting, Condition::NotArmed},
      {3, Condition::Counting, S::StopPending, Condition::NotArmed},
      {4, Condition::NotArmed, S::Starting, Condition::Counting},
      {4, Condition::Cleared, S::RunningUnresponsive, Condition::Cleared},
      {5, Condition::Counting, S::Starting, Condition::NotArmed},
      {6, Condition::NotArmed, S::Paused, Condition::Cleared},
      {7, Condition::Counting, S::Paused, Condition::Cleared},
      {0, Condition::NotArmed, S::Unknown, Condition::Cleared},
      {42, Condition::Counting, S::Unknown, Condition::Cleared},
  };
  for (const auto& c : cases) {
    GraceDeadline deadline;
    if (c.before == Condition::Counting) deadline.arm(clock, kRunningGraceMs);
    if (c.before == Condition::Cleared) deadline.clear();
    EXPECT_EQ(serviceStateFromStatus({.currentState = c.state}, deadline, clock), c.want)
        << c.state;
    EXPECT_EQ(deadline.condition(), c.after) << c.state;
  }
  // The window of a running service counts from when it was first seen running.
  GraceDeadline deadline;
  const ServiceStatusRecord running{.currentState = 4};
  EXPECT_EQ(serviceStateFromStatus(running, deadline, clock), S::Starting);
  clock.advance(kRunningGraceMs - 1);
  EXPECT_EQ(serviceStateFromStatus(running, deadline, clock), S::Starting);
  clock.advance(1);
  EXPECT_EQ(serviceStateFromStatus(running, deadline, clock), S::RunningUnresponsive);
}

TEST(GuiServiceState, ErrorTexts) {
  EXPECT_EQ(windowsErrorText(1060), kNotInstalled);
  EXPECT_EQ(windowsErrorText(5), "Access to the service was denied. (5)");
  EXPECT_EQ(windowsErrorText(60001), "The service recovery helper failed.");
  EXPECT_EQ(windowsErrorText(4242), "4242");
  for (quint32 code : {5u, 13u, 1056u, 1060u, 1062u, 1066u, 1067u, 1223u, 1722u}) {
    EXPECT_TRUE(windowsErrorText(code).endsWith(QStringLiteral(" (%1)").arg(code))) << code;
  }
}

class GuiServiceProbe : public ::testing::Test {
 protected:
  ::velto::testing::TempDir dir_;
  FakeControlDaemon daemon_{(dir_ / "control.sock").string()};
  QString address_ = QString::fromStdString(daemon_.path());
  FakeMonotonicClock clock_;

  // The reply of one route, or no socket at all.
  void serve(const std::string& path, const std::optional<::velto::testing::ScriptedReply>& reply) {
    if (!reply) {
      daemon_.Stop();
      return;
    }
    daemon_.Listen();
    daemon_.On("GET", path, *reply);
  }
};

TEST_F(GuiServiceProbe, Table) {
  const auto running = FakeServiceManager::Running(4100);
  const struct {
    const char* name;
    FakeServiceManager::Step service;
    std::optional<::velto::testing::ScriptedReply> version;  // none: the socket is silent
    bool answered;
    DaemonServiceRecovery::State want;
    QString error;
    bool noReplyAfter;
  } cases[] = {
      {"a status line came back", running, std::nullopt, true, S::Running, "before", true},
      {"query refused, version answers",
       FakeServiceManager::Failure("denied", ServiceQueryError::kAccessDenied),
       jsonReply(golden("version.json")), false, S::Running, "before", true},
      {"query refused, silent socket",
       FakeServiceManager::Failure("denied", ServiceQueryError::kAccessDenied), std::nullopt, false,
       S::AccessDenied, "Access to the service was denied. (5)", true},
      {"not installed", FakeServiceManager::Failure("no unit", ServiceQueryError::kNotFound),
       std::nullopt, false, S::None, kNotInstalled, true},
      {"no systemd", FakeServiceManager::Failure("no bus"), std::nullopt, false, S::Unknown,
       "The service manager is not reachable. (1722)", true},
      {"stopped clears the text", FakeServiceManager::State("inactive", 0), std::nullopt, false,
       S::Stopped, "", true},
      {"failed with a code",
       FakeServiceManager::Unit(
           {.activeState = "failed", .result = "exit-code", .execMainStatus = 3}),
       std::nullopt, false, S::Stopped, "", true},
      {"probe denied", FakeServiceManager::Failure("no bus"),
       FakeControlDaemon::ErrorReply(403, "forbidden"), false, S::AccessDenied, "forbidden", false},
      {"probe incompatible", FakeServiceManager::Failure("no bus"),
       FakeControlDaemon::ErrorReply(409, "control version mismatch: client=1 server=2"), false,
       S::IncompatibleControl, "control version mismatch: client=1 server=2", false},
  };
  for (const auto& c : cases) {
    serve("/v1/version", c.version);
    FakeServiceManager services({c.service});
    GraceDeadline deadline;
    deadline.clear();  // a running service past its window
    QString error = "before";
    bool noReply = true;
    const auto got = probeDaemonServiceState(address_, nullptr, deadline, clock_, services,
                                             c.answered, error, &noReply);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(noReply, c.noReplyAfter) << c.name;
    EXPECT_EQ(services.Queries(), c.answered ? 0 : 1) << c.name;
  }
}

// A worker of the default socket: the seam's address is the fake daemon's.
class GuiWorkerStatus : public GuiServiceProbe {
 protected:
  ScopedDefaultControlAddress seam_{address_, ::getuid()};

  struct Status {
    bool valid;
    QString error;
    DaemonServiceRecovery::State state;
    bool noReply;
  };
  Status fetch(WorkerThread& worker, const char* slot = "fetchStatus") {
    auto spy = SpyOn(worker.get(), "statusFinished");
    EXPECT_TRUE(QMetaObject::invokeMethod(worker.get(), slot, Qt::QueuedConnection,
                                          Q_ARG(quint64, 9), Q_ARG(int, kTimeoutMs)));
    EXPECT_TRUE(WaitFor(*spy));
    const QList<QVariant> a = spy->takeFirst();
    EXPECT_EQ(a[0].value<quint64>(), 9u);
    return {a[1].value<RuntimeInfo>().valid, a[2].toString(),
            a[3].value<DaemonServiceRecovery::State>(), a[4].toBool()};
  }
};

TEST_F(GuiWorkerStatus, OutcomeTable) {
  const struct {
    const char* name;
    std::optional<::velto::testing::ScriptedReply> status;  // none: no socket
    DaemonServiceRecovery::State want;
    bool noReply;
    int queries;
    bool valid = false;
  } cases[] = {
      {"decoded", jsonReply(golden("status_full.json")), S::None, false, 0, true},
      {"no reply, service stopped", std::nullopt, S::Stopped, true, 1},
      {"409", FakeControlDaemon::ErrorReply(409, "control version mismatch"),
       S::IncompatibleControl, false, 0},
      {"401", FakeControlDaemon::ErrorReply(401, "no"), S::AccessDenied, false, 0},
      {"403", FakeControlDaemon::ErrorReply(403, "no"), S::AccessDenied, false, 0},
      {"500 answered", FakeControlDaemon::ErrorReply(500, "boom"), S::Running, false, 0},
  };
  for (const auto& c : cases) {
    serve("/v1/status", c.status);
    FakeServiceManager services({FakeServiceManager::State("inactive", 0)});
    WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
    ASSERT_TRUE(worker->usesDefaultPipe());
    const Status s = fetch(worker);
    EXPECT_EQ(s.valid, c.valid) << c.name;
    EXPECT_EQ(s.state, c.want) << c.name;
    EXPECT_EQ(s.noReply, c.noReply) << c.name;
    EXPECT_EQ(services.Queries(), c.queries) << c.name;
  }
}

TEST_F(GuiWorkerStatus, CanceledNeverProbes) {
  ::velto::testing::ScriptedReply held = jsonReply(golden("status_full.json"));
  held.hold = true;
  daemon_.On("GET", "/v1/status", held);
  FakeServiceManager services({FakeServiceManager::Running(4100)});
  WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
  auto spy = SpyOn(worker.get(), "statusFinished");
  ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "fetchStatus", Qt::QueuedConnection,
                                        Q_ARG(quint64, 1), Q_ARG(int, kTimeoutMs)));
  ASSERT_TRUE(daemon_.server().WaitForRequests("/v1/status", 1));
  worker->requestShutdown();
  ASSERT_TRUE(WaitFor(*spy));
  const QList<QVariant> a = spy->takeFirst();
  EXPECT_EQ(a[2].toString(), "control request canceled");
  EXPECT_EQ(a[3].value<DaemonServiceRecovery::State>(), S::None);
  EXPECT_EQ(services.Queries(), 0);
  daemon_.server().Release();
}

TEST_F(GuiWorkerStatus, GraceWindow) {
  daemon_.Stop();  // silent: no socket, and no version answer either
  {
    FakeServiceManager services({FakeServiceManager::Running(4100)});
    WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
    EXPECT_EQ(fetch(worker).state, S::Starting) << "first seen running";
    clock_.advance(kRunningGraceMs - 1);
    EXPECT_EQ(fetch(worker).state, S::Starting);
    clock_.advance(1);
    const Status s = fetch(worker);
    EXPECT_EQ(s.state, S::RunningUnresponsive) << "past the window";
    EXPECT_TRUE(s.noReply);
  }
  {
    FakeServiceManager services({FakeServiceManager::Running(4100)});
    WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
    EXPECT_EQ(fetch(worker, "fetchStatusAfterDaemonRecovery").state, S::RunningUnresponsive)
        << "the recovery's read clears the window first";
  }
  {
    FakeServiceManager services(
        {FakeServiceManager::Unit({.activeState = "active", .freezerState = "frozen"}),
         FakeServiceManager::Running(4100)});
    WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
    EXPECT_EQ(fetch(worker).state, S::Paused);
    EXPECT_EQ(fetch(worker).state, S::RunningUnresponsive) << "after a paused state";
  }
  {
    FakeServiceManager services({FakeServiceManager::Running(4100)});
    WorkerThread worker(QString(), {.clock = &clock_, .serviceManager = &services});
    daemon_.Listen();
    daemon_.On("GET", "/v1/status", jsonReply(golden("status_minimal.json")));
    EXPECT_EQ(fetch(worker).state, S::None);
    daemon_.Stop();
    EXPECT_EQ(fetch(worker).state, S::RunningUnresponsive) << "after a decoded status";
  }
}

TEST_F(GuiWorkerStatus, ConstructorsAndTheDefaultSocketFlag) {
  const struct {
    QString argument;
    QString address;
    bool defaultPipe;
  } cases[] = {
      {"   ", address_, true},
      {" " + address_ + "\t", address_, true},
      {address_.toUpper(), address_.toUpper(), false},
      {"/tmp/other.sock", "/tmp/other.sock", false},
  };
  for (const auto& c : cases) {
    const ControlWorker worker(c.argument);
    EXPECT_EQ(worker.controlAddress(), c.address) << c.argument.toStdString();
    EXPECT_EQ(worker.usesDefaultPipe(), c.defaultPipe) << c.argument.toStdString();
  }
  const ControlWorker byParent(static_cast<QObject*>(nullptr));
  EXPECT_TRUE(byParent.usesDefaultPipe());
  EXPECT_EQ(byParent.controlAddress(), address_);
}

// An empty address is the service's socket unless this user's own daemon serves instead; only
// the service's socket offers the service's recovery.
TEST_F(GuiServiceProbe, TheUsersOwnDaemonIsNoServiceSocket) {
  const QString service = QString::fromStdString((dir_ / "service.sock").string());
  ControlClient::ScopedDefaultControlAddress seam(service, 0, address_);
  daemon_.Listen();
  const ControlWorker onUsers(QString{});
  EXPECT_EQ(onUsers.controlAddress(), address_);
  EXPECT_FALSE(onUsers.usesDefaultPipe());
  daemon_.Stop();
  const ControlWorker nobodyServes(QString{});
  EXPECT_EQ(nobodyServes.controlAddress(), service);
  EXPECT_TRUE(nobodyServes.usesDefaultPipe());
  EXPECT_TRUE(ControlWorker(service).usesDefaultPipe());
  EXPECT_FALSE(ControlWorker(address_).usesDefaultPipe());
}

TEST_F(GuiServiceProbe, AnotherSocketOnlyReportsTheThreeStates) {
  FakeServiceManager services({FakeServiceManager::State("inactive", 0)});
  WorkerThread worker(address_, {.clock = &clock_, .serviceManager = &services});
  ASSERT_FALSE(worker->usesDefaultPipe());
  const struct {
    std::optional<::velto::testing::ScriptedReply> status;
    DaemonServiceRecovery::State want;
  } cases[] = {
      {std::nullopt, S::None},
      {FakeControlDaemon::ErrorReply(500, "boom"), S::None},
      {FakeControlDaemon::ErrorReply(409, "mismatch"), S::IncompatibleControl},
      {FakeControlDaemon::ErrorReply(403, "no"), S::AccessDenied},
  };
  for (const auto& c : cases) {
    serve("/v1/status", c.status);
    auto spy = SpyOn(worker.get(), "statusFinished");
    ASSERT_TRUE(QMetaObject::invokeMethod(worker.get(), "fetchStatus", Qt::QueuedConnection,
                                          Q_ARG(quint64, 1), Q_ARG(int, kTimeoutMs)));
    ASSERT_TRUE(WaitFor(*spy));
    EXPECT_EQ(spy->takeFirst()[3].value<DaemonServiceRecovery::State>(), c.want);
  }
  EXPECT_EQ(services.Queries(), 0);
}

}  // namespace
}  // namespace velto::gui
