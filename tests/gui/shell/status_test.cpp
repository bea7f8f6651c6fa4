// How the shell follows the daemon: compatibility and its gate, the recovery's steps, the catalog
// check on observed statuses, the catalog refresh poll over a fake daemon, the traffic poll, and
// the catalog fetch's one-at-a-time rule with its deferred refetch.
#include <unistd.h>

#include "gui/control/transport.h"
#include "shell_fixture.h"
#include "support/fake_control_daemon.h"

namespace velto::gui {
namespace {

using shelltest::groupsAnswer;
using shelltest::nodesAnswer;
using shelltest::ShellFixture;
using shelltest::validRuntime;
using ::velto::testing::FakeControlDaemon;
using S = DaemonServiceRecovery;

// These notices are spliced into the expected log lines, so they have to match the shell's texts
// to the letter.
const QString kIncompatible =
    "Velto GUI and daemon are incompatible. Update Velto before continuing.";
const QString kChecking = "Checking Velto service compatibility...";

class GuiShellStatus : public ShellFixture {};

TEST_F(GuiShellStatus, Conflict409IsTheIncompatibleState) {
  ::velto::testing::TempDir dir;
  // The socket lies in the temporary directory, so the directory is declared first: locals are
  // destroyed in reverse order, and the daemon goes before its folder does.
  FakeControlDaemon daemon((dir / "control.sock").string());
  daemon.On("GET", "/v1/version", FakeControlDaemon::ErrorReply(409, "control version mismatch"));
  // With the control address and the true, this shell's requests go to the fake daemon. The shells
  // made without them talk to recording workers, whose answers the tests emit themselves.
  auto shell = makeShell({.controlAddress = QString::fromStdString(daemon.path())}, true);
  VeltoAppShellTestPeer peer(*shell);
  // A valid runtime is put in beforehand, so that finding it invalid later shows it was cleared
  // and not merely never filled.
  shell->appState()->setRuntime(validRuntime());
  shell->start();
  // The state is compared by number: in these tests it is 3 for an incompatible daemon, 1 after a
  // successful recovery and 0 after a check that could not connect.
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.compatibilityState() == 3; }, 30000));
  EXPECT_FALSE(shell->appState()->runtime().valid);
  EXPECT_EQ(shell->appState()->daemonServiceRecovery(),
            (S{S::IncompatibleControl, "", false, false}));
  EXPECT_TRUE(log_->lines.contains("windows.showNotification(" + kIncompatible + ", error, 0)"));
  EXPECT_TRUE(log_->lines.contains("tray.setDaemonUsable(false, " + kIncompatible + ")"));
  EXPECT_TRUE(log_->lines.contains("tray.invalidateStatusRequest()"));
  // Every user request is refused with that notice, and the window comes up.
  log_->lines.clear();
  // The log was emptied just before, so the comparison below is exact: the window is raised first,
  // then the notice shown, and nothing else happens.
  EXPECT_FALSE(shell->ensureDaemonUsable());
  EXPECT_EQ(log_->lines, (QStringList{"windows.showOrRaise()", "windows.showNotification(" +
                                                                   kIncompatible + ", error, 0)"}));
}

TEST_F(GuiShellStatus, TheGateDuringTheCheckAndWhenTheDaemonIsDown) {
  struct Case {
    const char* where;
    bool recovery;
    bool settingsError;
  };
  // The same failed check is run under both settings. With recovery enabled the worker's text is
  // not shown as a settings error; with it disabled it is shown once.
  for (const Case c : {Case{"recovery on: quiet", true, false},
                       Case{"recovery off: the worker's text", false, true}}) {
    log_->lines.clear();
    // The previous round's recorders are dropped before the next shell is made, so that the call
    // counts and the index 0 below refer to this round only.
    workers_.clear();
    auto shell = makeShell({.serviceRecoveryEnabled = c.recovery});
    VeltoAppShellTestPeer peer(*shell);
    shell->start();
    // The recording worker never answers by itself. Once the call is recorded the check stays open
    // until the test emits an answer, and the gate can be tried in between.
    ASSERT_TRUE(requests().waitCalls("fetchVersion", 1)) << c.where;
    log_->lines.clear();
    EXPECT_FALSE(shell->ensureDaemonUsable()) << c.where;
    EXPECT_EQ(log_->lines, (QStringList{"windows.showOrRaise()",
                                        "windows.showNotification(" + kChecking + ", error, 0)"}))
        << c.where;
    log_->lines.clear();
    // An empty VersionInfo with an error text is a failed check. The answer carries the recorded
    // request's id, which ties it to the check that is running.
    emit requests().versionFinished(requests().callsOf("fetchVersion")[0].id, VersionInfo{},
                                    "Could not connect to the Velto service.");
    EXPECT_EQ(peer.compatibilityState(), 0) << c.where;
    EXPECT_EQ(lines("windows.showSettingsError").size(), c.settingsError ? 1 : 0) << c.where;
    // A daemon that cannot be reached is not treated as an incompatible one: the state is 0 and
    // the gate lets requests through again.
    EXPECT_TRUE(shell->ensureDaemonUsable()) << c.where;
  }
}

TEST_F(GuiShellStatus, RecoveryFromEachState) {
  struct Case {
    S::State state;
    QString call;  // the recovery worker's, or empty
    S::State shown;
    bool trayRefresh;
  };
  // Only the first two rows reach the recovery worker, with "false" to start a stopped service and
  // "true" to restart one that does not respond. Unknown and AccessDenied just have the tray ask
  // for the status again, and None and Paused change nothing.
  const Case cases[] = {
      {S::Stopped, "false", S::Starting, false},
      {S::RunningUnresponsive, "true", S::Restarting, false},
      {S::Unknown, "", S::Unknown, true},
      {S::AccessDenied, "", S::AccessDenied, true},
      {S::None, "", S::None, false},
      {S::Paused, "", S::Paused, false},
  };
  for (const Case& c : cases) {
    log_->lines.clear();
    workers_.clear();
    auto shell = makeShell();
    VeltoAppShellTestPeer peer(*shell);
    const std::string where = "state " + std::to_string(c.state);
    // The shell learns the state from the tray's signal, and the recovery then chooses its step by
    // it, so the signal has to come first.
    emit tray_->runtimeStatusUnavailable(c.state, "down");
    peer.recoverDaemonService();
    EXPECT_EQ(shell->appState()->daemonServiceRecovery().state, c.shown) << where;
    EXPECT_EQ(lines("tray.refreshStatusAndKillSwitch").size(), c.trayRefresh ? 1 : 0) << where;
    RecordingWorker& recovery = worker(ShellWorkerRole::Recovery);
    // Rows without a worker call end here; the others are followed to the end of the attempt.
    if (c.call.isEmpty()) continue;
    ASSERT_TRUE(recovery.waitCalls("recoverDaemonService", 1)) << where;
    EXPECT_EQ(recovery.callsOf("recoverDaemonService")[0].args, QStringList{c.call}) << where;
    EXPECT_TRUE(shell->appState()->daemonServiceRecovery().inProgress) << where;
    // While it runs: user requests are refused silently, and a second one sends nothing.
    log_->lines.clear();
    // Unlike during the compatibility check, the refusal neither raises the window nor shows a
    // notice.
    EXPECT_FALSE(shell->ensureDaemonUsable()) << where;
    EXPECT_TRUE(log_->lines.isEmpty()) << where;
    emit recovery.daemonServiceRecoveryProgress("Waiting for the service...");
    EXPECT_EQ(shell->appState()->daemonServiceRecovery().message, "Waiting for the service...")
        << where;
    // A finish with Running and no error clears the recovery back to its default value, takes over
    // the runtime it brings and has the tray refresh once.
    emit recovery.daemonServiceRecoveryFinished(validRuntime(), S::Running, "");
    EXPECT_EQ(shell->appState()->daemonServiceRecovery(), S{}) << where;
    EXPECT_TRUE(shell->appState()->runtime().valid) << where;
    EXPECT_EQ(peer.compatibilityState(), 1) << where;
    EXPECT_EQ(lines("tray.refreshAfterServiceRecovery").size(), 1) << where;
    // The state is already 1 although no version answer was emitted; the version is asked for all
    // the same.
    EXPECT_TRUE(requests().waitCalls("fetchVersion", 1)) << where;
  }
}

TEST_F(GuiShellStatus, AFailedRecoveryKeepsItsErrorUntilANewTransitionalState) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  RecordingWorker& recovery = worker(ShellWorkerRole::Recovery);
  emit tray_->runtimeStatusUnavailable(S::Stopped, "stopped");
  peer.recoverDaemonService();
  // An invalid runtime with an error text is a failed attempt. The error becomes the message, and
  // the last flag of the value below marks it as coming from that attempt.
  emit recovery.daemonServiceRecoveryFinished(RuntimeInfo{}, S::Stopped, "start refused");
  EXPECT_EQ(shell->appState()->daemonServiceRecovery(),
            (S{S::Stopped, "start refused", false, true}));
  // A plain report of the same state must not overwrite the reason the attempt failed, so "stopped
  // again" is not taken over.
  emit tray_->runtimeStatusUnavailable(S::Stopped, "stopped again");
  EXPECT_EQ(shell->appState()->daemonServiceRecovery().message, "start refused");
  // Starting means something is moving again: the old error and its flag both give way to the new
  // report.
  emit tray_->runtimeStatusUnavailable(S::Starting, "starting");
  EXPECT_EQ(shell->appState()->daemonServiceRecovery(), (S{S::Starting, "starting", false, false}));

  // A recovery that ends on another protocol: incompatible, and the tray is not refreshed.
  emit tray_->runtimeStatusUnavailable(S::Stopped, "stopped");
  peer.recoverDaemonService();
  log_->lines.clear();
  // The finish has no error text, yet it leads to the same state 3 as a 409 answer to the version
  // request, with a single notice.
  emit recovery.daemonServiceRecoveryFinished(RuntimeInfo{}, S::IncompatibleControl, "");
  EXPECT_EQ(peer.compatibilityState(), 3);
  EXPECT_TRUE(lines("tray.refreshAfterServiceRecovery").isEmpty());
  EXPECT_EQ(lines("windows.showNotification").size(), 1);
}

TEST_F(GuiShellStatus, ANewConnectedNodeFetchesTheCatalogQuietlyOnce) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  // The shell has no catalog yet, and a status that names a connected node is enough to make it
  // fetch one, without any user request.
  emit tray_->runtimeStatusObserved(validRuntime("101"));
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 1));
  EXPECT_TRUE(peer.nodesRequestQuiet());
  // A catalog fetch has two steps, nodes and then groups, and is over only when the groups are
  // answered. Each answer must carry the id of the request now running.
  emit catalog().nodesFinished(peer.nodesRequestId(), nodesAnswer(), "");
  ASSERT_TRUE(catalog().waitCalls("fetchNodeGroups", 1));
  emit catalog().nodeGroupsFinished(peer.groupsRequestId(), groupsAnswer(), "");
  emit tray_->runtimeStatusObserved(validRuntime("101"));
  emit tray_->runtimeStatusObserved(validRuntime("101"));
  // Everything queued before now has reached the worker.
  std::atomic<bool> drained = false;
  // The lambda is queued behind the earlier calls to the worker, and the flag is atomic because it
  // may be set in another thread. Without this step the count below could pass just because a
  // second fetch had not arrived yet.
  QMetaObject::invokeMethod(
      &catalog(), [&] { drained = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 30000));
  EXPECT_EQ(catalog().callsOf("fetchNodes").size(), 1u);
  // A failed quiet fetch shows nothing.
  EXPECT_TRUE(lines("windows.showOperationError").isEmpty());
}

TEST_F(GuiShellStatus, ACatalogThatStaysRefreshingGets60StatusesThenTheNodes) {
  ::velto::testing::TempDir dir;
  FakeControlDaemon daemon((dir / "control.sock").string());
  // The status never stops saying "refreshing", so only the limit on rounds can end the poll.
  daemon.status().CatalogRefresh = "refreshing";
  daemon.ServeStatus();
  auto shell = makeShell({.controlAddress = QString::fromStdString(daemon.path())}, true);
  VeltoAppShellTestPeer peer(*shell);
  QTimer* poll = peer.timer(kCatalogRefreshTimerName);
  ASSERT_NE(poll, nullptr);
  // This sends the first status at once. The 59 timer rounds below, 1 to 59, each send one more,
  // which makes 60.
  shell->refreshLocationsAfterGUIRestart();
  for (int round = 1; round < 60; ++round) {
    // The timer has to be running again before it is fired. Firing it by hand saves waiting out 59
    // intervals of 1000 ms.
    ASSERT_TRUE(QTest::qWaitFor([&] { return poll->isActive(); }, 30000)) << round;
    EXPECT_EQ(poll->interval(), 1000);
    peer.fire(kCatalogRefreshTimerName);
  }
  // After the sixtieth status the poll gives up and asks for the nodes anyway, so that request is
  // the sign of the end.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto log = daemon.Log();
        return !log.empty() && log.back() == "GET /v1/nodes";
      },
      30000));
  const std::vector<std::string> log = daemon.Log();
  ASSERT_EQ(log.size(), 61u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "GET /v1/status"), 60);
  EXPECT_EQ(peer.catalogRefreshRoundsLeft(), 0);
  EXPECT_FALSE(poll->isActive());
}

TEST_F(GuiShellStatus, TrafficPollOnlyWhileTheVpnPageShowsAndOneAtATime) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  RecordingWorker& traffic = worker(ShellWorkerRole::Traffic);
  RuntimeInfo first = validRuntime("101");
  // The two runtimes name the same node and differ only in this time, so it alone must tell one
  // connection from the next.
  first.connectedSince = "2026-12-27T10:00:00Z";
  shell->appState()->setRuntime(first);
  // The page is not visible yet, so this firing sends nothing. Of the two after it, the first
  // sends a request and the second is skipped because that one is unanswered.
  peer.fire(kTrafficPollTimerName);
  windows_->vpnPageVisible = true;
  peer.fire(kTrafficPollTimerName);
  peer.fire(kTrafficPollTimerName);
  ASSERT_TRUE(traffic.waitCalls("fetchTraffic", 1));
  TrafficInfo sample;
  sample.available = true;
  sample.downloaded = 4096;
  // The connection changed while the sample was out: dropped.
  RuntimeInfo second = first;
  second.connectedSince = "2026-12-27T11:00:00Z";
  shell->appState()->setRuntime(second);
  emit traffic.trafficFinished(1, sample, "");
  EXPECT_EQ(shell->appState()->traffic(), TrafficInfo{});
  // The dropped answer still ends its request; otherwise this firing would be skipped as well.
  peer.fire(kTrafficPollTimerName);
  ASSERT_TRUE(traffic.waitCalls("fetchTraffic", 2));
  // The same sample is accepted this time, since the connection has not changed since the request
  // was sent.
  emit traffic.trafficFinished(1, sample, "");
  EXPECT_EQ(shell->appState()->traffic(), sample);
  // Four firings gave two requests: the one with the page hidden and the one during an open
  // request sent none.
  EXPECT_EQ(traffic.callsOf("fetchTraffic").size(), 2u);
}

class GuiShellCatalog : public ShellFixture {};

TEST_F(GuiShellCatalog, OneRequestAtATimeAndTheDeferredRefetch) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  ASSERT_TRUE(shell->requestNodes(false));
  // Asking for a refresh does not get past the rule: a running request turns it down too.
  EXPECT_FALSE(shell->requestNodes(true));
  // An account change meanwhile: marked, with its refresh.
  emit shell->appState()->catalogAccountChanged();
  EXPECT_TRUE(peer.catalogRefetchPending());
  emit catalog().nodesFinished(peer.nodesRequestId(), nodesAnswer(), "");
  ASSERT_TRUE(catalog().waitCalls("fetchNodeGroups", 1));
  EXPECT_FALSE(shell->requestNodes(false));  // the groups request is outstanding
  emit catalog().nodeGroupsFinished(peer.groupsRequestId(), groupsAnswer(), "");
  // The groups answer completes the first fetch, and only then does the deferred one start. The
  // "true" and the 30000 ms show that the account change's refresh was remembered, and the mark is
  // cleared as it goes out.
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 2));
  EXPECT_EQ(catalog().callsOf("fetchNodes")[1].args, QStringList{"true"});
  EXPECT_EQ(catalog().callsOf("fetchNodes")[1].timeoutMs, 30000);
  EXPECT_FALSE(peer.catalogRefetchPending());

  // A status naming a new node while that refresh runs: a quiet refetch afterwards.
  emit tray_->runtimeStatusObserved(validRuntime("202"));
  EXPECT_TRUE(peer.catalogRefetchPending());
  // The groups request is made while this signal is handled, so its id can be read on the next
  // line without a wait.
  emit catalog().nodesFinished(peer.nodesRequestId(), nodesAnswer("2026-01-03T00:00:00Z"), "");
  emit catalog().nodeGroupsFinished(peer.groupsRequestId(), groupsAnswer(), "");
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 3));
  // The "false" shows that this refetch is a plain one: the refresh of the fetch before it does
  // not carry over.
  EXPECT_EQ(catalog().callsOf("fetchNodes")[2].args, QStringList{"false"});
  EXPECT_TRUE(peer.nodesRequestQuiet());
  EXPECT_FALSE(peer.nodesRequestRefresh());
  EXPECT_EQ(catalog().callsOf("fetchNodes").size(), 3u);
  // Three node requests but two for groups, because the third node request has not been answered.
  EXPECT_EQ(catalog().callsOf("fetchNodeGroups").size(), 2u);
}

TEST_F(GuiShellCatalog, AnswersOfAnotherAccountAndOlderAnswers) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  shell->appState()->setUser(UserInfo{.valid = true, .user_number = "1001"});
  ASSERT_TRUE(shell->requestNodes(false));
  // Kept before the account changes, because the late answer has to carry the old request's id.
  const quint64 first = peer.nodesRequestId();
  // Another account owns the catalog now.
  shell->appState()->setUser(UserInfo{.valid = true, .user_number = "1002"});
  // The answer belongs to account 1001 while 1002 is current, so it is discarded. It still ends
  // the request, which lets the deferred refresh start.
  emit catalog().nodesFinished(first, nodesAnswer(), "");
  EXPECT_FALSE(shell->appState()->nodes().valid);
  // The account change's refresh runs instead.
  ASSERT_TRUE(catalog().waitCalls("fetchNodes", 2));
  EXPECT_EQ(catalog().callsOf("fetchNodes")[1].args, QStringList{"true"});
  EXPECT_TRUE(catalog().callsOf("fetchNodeGroups").empty());

  emit catalog().nodesFinished(peer.nodesRequestId(), nodesAnswer("2026-01-02T00:00:00Z"), "");
  ASSERT_TRUE(catalog().waitCalls("fetchNodeGroups", 1));
  emit catalog().nodeGroupsFinished(peer.groupsRequestId(), groupsAnswer(), "");
  ASSERT_TRUE(shell->appState()->nodeGroups().valid);
  // An answer older than the one applied, not a refresh, with groups present: no groups request.
  ASSERT_TRUE(shell->requestNodes(false));
  // This answer is dated 1 January and the applied one 2 January, so the stored list keeps the
  // later date. With groups already there, the fetch ends here and both in-flight flags are off.
  emit catalog().nodesFinished(peer.nodesRequestId(), nodesAnswer("2026-01-01T00:00:00Z"), "");
  EXPECT_FALSE(peer.groupsInFlight());
  EXPECT_FALSE(peer.nodesInFlight());
  EXPECT_EQ(shell->appState()->nodes().last_updated, "2026-01-02T00:00:00Z");
  std::atomic<bool> drained = false;
  QMetaObject::invokeMethod(
      &catalog(), [&] { drained = true; }, Qt::QueuedConnection);
  ASSERT_TRUE(QTest::qWaitFor([&] { return drained.load(); }, 30000));
  // The one groups request is the one for the 2 January answer; neither the other account's answer
  // nor the older one added any.
  EXPECT_EQ(catalog().callsOf("fetchNodeGroups").size(), 1u);
}

}  // namespace
}  // namespace velto::gui
