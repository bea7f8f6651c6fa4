// The shell's structure and request protocol: identifiers, the timeouts it passes, stale answers,
// the start at login without a tray, the recovery worker only on the default socket, and the
// shutdown with its bounds.
#include <QPointer>
#include <QSignalSpy>

#include <unistd.h>

#include <atomic>
#include <semaphore>

#include "gui/control/transport.h"
#include "shell_fixture.h"
#include "support/fake_control_daemon.h"

namespace velto::gui {
namespace {

using shelltest::MessageCapture;
using shelltest::nodesAnswer;
using shelltest::ShellFixture;
using shelltest::validRuntime;
using ::velto::testing::FakeControlDaemon;

class GuiShell : public ShellFixture {};

TEST_F(GuiShell, IdentifiersAndTimeoutsItPasses) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->start();
  ASSERT_TRUE(requests().waitCalls("fetchVersion", 1));
  const WorkerCall version = requests().callsOf("fetchVersion")[0];
  // The shell numbers its requests from this constant, and the status request below takes the next
  // number although it is of another kind.
  EXPECT_EQ(version.id, kFirstShellRequestId);
  EXPECT_EQ(version.timeoutMs, 2500);

  emit requests().versionFinished(version.id, VersionInfo{.valid = true, .version = "1"}, "");
  EXPECT_EQ(peer.compatibilityState(), 2);

  // Starts a chain in which each answer releases the next request: status, then nodes, then
  // groups. The recording workers answer nothing themselves, so the test has to emit the answers
  // in that order.
  shell->refreshLocationsAfterGUIRestart();
  ASSERT_TRUE(requests().waitCalls("fetchStatus", 1));
  const WorkerCall status = requests().callsOf("fetchStatus")[0];
  EXPECT_EQ(status.id, kFirstShellRequestId + 1);
  emit requests().statusFinished(status.id, validRuntime(), "", DaemonServiceRecovery::None, false);
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 1));
  emit catalog().nodesFinished(catalog().callsOf("fetchNodes")[0].id, nodesAnswer(), "");
  ASSERT_TRUE(catalog().waitCalls("fetchNodeGroups", 1));
  emit catalog().nodeGroupsFinished(catalog().callsOf("fetchNodeGroups")[0].id,
                                    shelltest::groupsAnswer(), "");
  // An account change refetches with refresh.
  emit shell->appState()->catalogAccountChanged();
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 2));

  windows_->vpnPageVisible = true;
  // Fires the poll at once, without waiting for the timer's interval.
  peer.fire(kTrafficPollTimerName);
  ASSERT_TRUE(worker(ShellWorkerRole::Traffic).waitCalls("fetchTraffic", 1));

  struct Row {
    RecordingWorker* worker;
    const char* slot;
    size_t index;
    int timeoutMs;
    QStringList args;
  };
  // The index picks the nth call of a slot. The first fetchNodes comes from the chain above, with
  // "false" and 1500; the second comes from the account change, with "true" and the longer 30000.
  const Row rows[] = {
      {&requests(), "fetchVersion", 0, 2500, {}},
      {&requests(), "fetchStatus", 0, 2500, {}},
      {&catalog(), "fetchNodes", 0, 1500, {"false"}},
      {&catalog(), "fetchNodeGroups", 0, 1500, {}},
      {&catalog(), "fetchNodes", 1, 30000, {"true"}},
      {&worker(ShellWorkerRole::Traffic), "fetchTraffic", 0, 1500, {}},
  };
  for (const Row& r : rows) {
    const WorkerCall c = r.worker->callsOf(r.slot).at(r.index);
    EXPECT_EQ(c.timeoutMs, r.timeoutMs) << r.slot << " " << r.index;
    EXPECT_EQ(c.args, r.args) << r.slot << " " << r.index;
  }
  // Traffic polls are numbered separately, from 1, and take nothing from the shell's main
  // sequence.
  EXPECT_EQ(worker(ShellWorkerRole::Traffic).callsOf("fetchTraffic")[0].id, 1u);
  EXPECT_EQ(peer.timer(kTrafficPollTimerName)->interval(), 1000);
  // fire() stops a single-shot timer before its timeout runs, so an active timer here means that
  // polling goes on.
  EXPECT_TRUE(peer.timer(kTrafficPollTimerName)->isActive());
}

TEST_F(GuiShell, SupersededAndForeignAnswersChangeNothing) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->start();
  ASSERT_TRUE(requests().waitCalls("fetchVersion", 1));
  const quint64 first = requests().callsOf("fetchVersion")[0].id;
  // A recovery's end makes the version request outstanding stale and sends a new one.
  emit worker(ShellWorkerRole::Recovery)
      .daemonServiceRecoveryFinished(validRuntime(), DaemonServiceRecovery::Running, "");
  ASSERT_TRUE(requests().waitCalls("fetchVersion", 2));
  const quint64 second = requests().callsOf("fetchVersion")[1].id;
  EXPECT_GT(second, first);
  // Both answers say incompatible, so taking either one would show in the state or make the
  // version valid. The state stays at 1, its value while the second request is outstanding.
  emit requests().versionFinished(first, VersionInfo{.valid = true, .compatible = false}, "");
  emit requests().versionFinished(1, VersionInfo{.valid = true, .compatible = false}, "");
  EXPECT_EQ(peer.compatibilityState(), 1);
  EXPECT_FALSE(shell->appState()->version().valid);
  emit requests().versionFinished(second, VersionInfo{.valid = true, .version = "1"}, "");
  EXPECT_EQ(peer.compatibilityState(), 2);
}

TEST_F(GuiShell, AtLoginWithoutTrayOrWindowItQuitsBeforeAnyRequest) {
  auto shell = makeShell();
  // With the login launch below and the tests' parts reporting no system tray, the shell would
  // have nothing to show to the user.
  shell->preferences()->setShowWindowOnLaunch(false);
  shell->setLaunchedAtLogin(true);
  QSignalSpy exit(shell.get(), &VeltoAppShell::exitRequested);
  shell->start();
  // wait() counts only signals emitted after it begins, so this also shows that the exit comes
  // later through the event loop and not from inside start().
  ASSERT_TRUE(exit.wait(30000));
  // Everything queued on the request worker before now has run there.
  std::atomic<bool> drained = false;
  // Calls queued to one object run in order, so once this one has run, a request queued earlier
  // would already be in the worker's record. Without it the empty record could merely mean that
  // the worker was slow.
  QMetaObject::invokeMethod(
      &requests(), [&] { drained = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 30000));
  EXPECT_TRUE(requests().calls().empty());
  EXPECT_TRUE(lines("windows.showOrRaise").isEmpty());
  EXPECT_TRUE(lines("tray.start").isEmpty());
  EXPECT_EQ(exit.count(), 1);
}

TEST_F(GuiShell, RecoveryWorkerOnlyOnTheDefaultSocket) {
  {
    auto shell = makeShell({.controlAddress = "/tmp/velto-other/control.sock"});
    VeltoAppShellTestPeer peer(*shell);
    EXPECT_FALSE(shell->serviceRecoveryEnabled());
    EXPECT_FALSE(peer.hasRecoveryWorker());
    // The parts were not even asked for a recovery worker, since makeWorker records each one it
    // builds.
    EXPECT_EQ(workers_.count(ShellWorkerRole::Recovery), 0u);
    EXPECT_EQ(shell->findChild<QThread*>("VeltoRecoveryThread"), nullptr);
    // No recovery connections: the tray's unavailability and the window's request do nothing.
    emit tray_->runtimeStatusUnavailable(DaemonServiceRecovery::Stopped, "stopped");
    emit windows_->recoverDaemonServiceRequested();
    EXPECT_EQ(shell->appState()->daemonServiceRecovery(), DaemonServiceRecovery{});
  }
  // The first shell is gone, and the map still points at its workers.
  workers_.clear();
  auto shell = makeShell();
  EXPECT_TRUE(shell->serviceRecoveryEnabled());
  EXPECT_NE(shell->findChild<QThread*>("VeltoRecoveryThread"), nullptr);
  emit tray_->runtimeStatusUnavailable(DaemonServiceRecovery::Stopped, "stopped");
  EXPECT_EQ(shell->appState()->daemonServiceRecovery().state, DaemonServiceRecovery::Stopped);
}

TEST_F(GuiShell, ShutdownWhileAConnectHangs) {
  ::velto::testing::TempDir dir;
  FakeControlDaemon daemon((dir / "control.sock").string());
  daemon.On("POST", "/v1/connect", FakeControlDaemon::Stall());
  MessageCapture messages;
  auto shell = makeShell({.controlAddress = QString::fromStdString(daemon.path())}, true);
  VeltoAppShellTestPeer peer(*shell);
  // Handed straight to the worker, past the shell's own checks and busy flags.
  QMetaObject::invokeMethod(peer.worker(ShellWorkerRole::Request), "connectRuntime",
                            Qt::QueuedConnection, Q_ARG(quint64, 7), Q_ARG(int, 0));
  // The daemon must have logged the request first, so that shutdown meets a connect in progress
  // and not one still in the queue.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !daemon.Log().empty(); }, 30000));
  EXPECT_TRUE(shell->shutdown());
  // The shell is destroyed before the messages are read, because Qt prints its warning about a
  // running thread when the thread object is destroyed.
  shell.reset();
  EXPECT_FALSE(messages.contains("still running"));
  EXPECT_FALSE(messages.contains("Destroyed while thread"));
}

TEST_F(GuiShell, AThreadBlockedPastItsBoundsIsLeftRunning) {
  MessageCapture messages;
  // Short bounds keep the test quick: the two waits together give up after about 100 ms.
  auto shell = makeShell({.shutdownFirstWaitMs = 50, .shutdownSecondWaitMs = 50});
  // A QPointer turns null when the thread object is deleted, which lets the test follow the thread
  // after the shell has gone.
  QPointer<QThread> thread = shell->findChild<QThread*>("VeltoRequestThread");
  ASSERT_NE(thread, nullptr);
  std::atomic<bool> blocked = false;
  std::binary_semaphore release(0);
  // A request no cancel reaches, such as one waiting on an elevation prompt.
  QMetaObject::invokeMethod(
      &requests(),
      [&] {
        blocked = true;
        release.acquire();
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return blocked.load(); }, 30000));
  // False reports that a thread outlived both waits.
  EXPECT_FALSE(shell->shutdown());
  shell.reset();
  EXPECT_TRUE(messages.contains("VeltoAppShell: VeltoRequestThread still running at exit"));
  ASSERT_NE(thread, nullptr);
  // The thread object must outlive the shell: destroying a QThread that still runs ends the
  // program.
  EXPECT_TRUE(thread->isRunning());
  // The blocked call uses locals of this test by reference, so it has to be released, and the
  // thread's end awaited, before the test returns.
  release.release();
  // It ends later, and the thread object goes with it.
  EXPECT_TRUE(QTest::qWaitFor([&] { return thread == nullptr; }, 30000));
}

}  // namespace
}  // namespace velto::gui
