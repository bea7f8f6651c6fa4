// The connection family against the fake daemon: the connect gates and their order, what each
// kind admits while a mode change or a profile delete runs, the node and smart connects' wire
// forms, the cancel, the auto-connect cancel, the answers and the required-update gate.
#include "daemon_shell.h"
#include "gui/control/catalog.h"
#include "gui/mainwindow/vpn_page.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;
using shelltest::kConnected101;
using shelltest::ShellFixture;
using S = DaemonServiceRecovery;

const QString kIncompatible =
    "Velto GUI and daemon are incompatible. Update Velto before continuing.";
const QString kUpdateNotice = "A required Velto update is being checked before connecting.";

class GuiShellConnection : public DaemonShell {};

TEST_F(GuiShellConnection, EachGateOfTheDefaultConnectRefusesSilentlyInOrder) {
  // Each row sets its own gate and every later one; only the first may speak.
  struct Case {
    const char* gate;
    QStringList said;
  };
  const Case cases[] = {
      {"recovery", {}},
      {"incompatible", {"windows.showOrRaise()", "windows.showNotification(" + kIncompatible +
                                                     ", error, 0)"}},
      {"required update",
       {"windows.showOrRaise()", "windows.showNotification(" + kUpdateNotice + ", warning, 5000)"}},
      {"connect busy", {}},
      {"mode busy", {}},
      {"reconnect target removed", {}},
      {"profile delete", {}},
      {"tray busy", {}},
  };
  for (size_t first = 0; first < std::size(cases); ++first) {
    log_->lines.clear();
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    RuntimeInfo runtime = shelltest::validRuntime();
    for (size_t i = first; i < std::size(cases); ++i) {
      switch (i) {
        case 0:
          shell->appState()->setDaemonServiceRecovery({S::Starting, QString(), true, false});
          break;
        case 1:
          shell->setCompatibilityState(3, QString());
          break;
        case 2:
          peer.setRequiredUpdateGate(true);
          break;
        case 3:
          peer.setConnectBusy(true);
          break;
        case 4:
          peer.setModeBusy(true);
          break;
        case 5:
          runtime.reconnectTargetCleared = true;
          break;
        case 6:
          peer.setProfileMutation(77, 2);
          break;
        case 7:
          tray_->busy = true;
          break;
      }
    }
    shell->appState()->setRuntime(runtime);
    log_->lines.clear();
    daemon_.ClearLog();
    QMetaObject::invokeMethod(shell.get(), "connectRuntime");
    QCoreApplication::processEvents();
    if (first == 2) {
      // With no required offer known, the gate starts a silent update check and nothing else.
      // The check's end (its timer armed again) adds its one line, which on a quick answer the
      // events just processed already held: the log is read once it has come.
      ASSERT_TRUE(
          QTest::qWaitFor([&] { return peer.timer(kUpdateCheckTimerName)->isActive(); }, 30000));
      EXPECT_EQ(log_->lines, cases[first].said + QStringList{"windows.setUpdateCheckBusy(false)"})
          << cases[first].gate;
      EXPECT_EQ(requestLog().size(), 1u);
      EXPECT_EQ(requestLog()[0].rfind("POST /v1/gui/update/check ", 0), 0u) << requestLog()[0];
    } else {
      EXPECT_EQ(log_->lines, cases[first].said) << cases[first].gate;
      EXPECT_TRUE(requestLog().empty()) << cases[first].gate;
    }
  }
}

TEST_F(GuiShellConnection, WhatAModeChangeAndAProfileDeleteLeaveOpen) {
  daemon_.On("POST", "/v1/connect", json(kConnected101));
  daemon_.On("POST", "/v1/profiles/connect-by-id", json(kConnected101));
  ProfileInfo profile{.id = "p1", .name = "Home"};
  struct Case {
    std::string what;
    bool modeBusy;
    bool deleting;
    std::function<void(VeltoAppShell*)> ask;
    bool admitted;
  };
  const auto runtimeConnect = [](VeltoAppShell* s) {
    QMetaObject::invokeMethod(s, "connectRuntime");
  };
  const auto nodeConnect = [](VeltoAppShell* s) {
    QMetaObject::invokeMethod(s, "connectNode", Q_ARG(QString, "101"), Q_ARG(QString, "Tokyo"));
  };
  const auto smartConnect = [](VeltoAppShell* s) {
    QMetaObject::invokeMethod(s, "connectSmart", Q_ARG(QString, ""));
  };
  const auto profileConnect = [profile](VeltoAppShell* s) {
    QMetaObject::invokeMethod(s, "connectProfile", Q_ARG(velto::gui::ProfileInfo, profile));
  };
  const Case cases[] = {
      {"mode change: default", true, false, runtimeConnect, false},
      {"mode change: node", true, false, nodeConnect, true},
      {"mode change: smart", true, false, smartConnect, false},
      {"mode change: profile", true, false, profileConnect, false},
      {"profile delete: default", false, true, runtimeConnect, false},
      {"profile delete: node", false, true, nodeConnect, true},
      {"profile delete: smart", false, true, smartConnect, true},
      {"profile delete: profile", false, true, profileConnect, true},
  };
  for (const Case& c : cases) {
    daemon_.ClearLog();
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    peer.setModeBusy(c.modeBusy);
    if (c.deleting) peer.setProfileMutation(77, 2);
    c.ask(shell.get());
    EXPECT_EQ(peer.connectBusy(), c.admitted) << c.what;
    if (c.admitted) {
      ASSERT_TRUE(waitRequests(1)) << c.what;
      ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.connectBusy(); }, 30000)) << c.what;
      // The connected node the answer brings asks for the catalog: let that arrive here.
      ASSERT_TRUE(waitRequest("GET /v1/nodes")) << c.what;
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(requestLogWithoutCatalog().size(), c.admitted ? 1u : 0u) << c.what;
  }
  // A profile operation other than a delete does not hold the default connect.
  daemon_.ClearLog();
  auto shell = make();
  VeltoAppShellTestPeer(*shell).setProfileMutation(77, 1);
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(waitRequest("POST /v1/connect {}"));
  EXPECT_EQ(requestLogWithoutCatalog(), std::vector<std::string>{"POST /v1/connect {}"});
}

TEST_F(GuiShellConnection, NodeConnectTrimsTheIdAndPassesTheLabel) {
  daemon_.On("POST", "/v1/connect", json(kConnected101));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  // Blanks do nothing at all.
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "   "),
                            Q_ARG(QString, "x"));
  EXPECT_TRUE(log_->lines.isEmpty());
  EXPECT_FALSE(peer.connectBusy());

  windows_->showNotification("kept", "success", 5000);
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, " 101 "),
                            Q_ARG(QString, "  Tokyo & Osaka "));
  EXPECT_EQ(lines("tray.beginNodeConnect").value(0).section(", ", 1),
            "101,   Tokyo & Osaka , false)");
  EXPECT_EQ(lines("windows.setPendingConnection"),
            QStringList{"windows.setPendingConnection(101,   Tokyo & Osaka , false)"});
  // The catalog refresh follows the connect's answer and may already be on its way: the first
  // request is read here, the whole log once the refresh has come.
  ASSERT_TRUE(waitRequests(1));
  EXPECT_EQ(requestLog().front(), R"(POST /v1/connect {"node":"101"})");
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->runtime().valid; }, 30000));
  // A node connect leaves a visible notification in place and refreshes the catalog.
  EXPECT_EQ(lines("windows.dismissNotification").size(), 1);  // the one at its start only
  EXPECT_EQ(lines("windows.setConnectionBusy").last(),
            "windows.setConnectionBusy(false, false, false)");
  ASSERT_TRUE(QTest::qWaitFor([&] { return requestLog().size() >= 2; }, 30000));
  EXPECT_EQ(requestLog(),
            (std::vector<std::string>{R"(POST /v1/connect {"node":"101"})", "GET /v1/nodes"}));
}

TEST_F(GuiShellConnection, SmartSelectorsAndTheVersionsCapabilities) {
  daemon_.On("POST", "/v1/connect", json(kConnected101));
  NodeGroupsInfo groups;
  groups.valid = true;
  CatalogTabInfo vip;
  vip.group_type = "VIP";
  vip.groups = {NodeGroupInfo{.id = "7", .name = "Japan", .code = "JP"}};
  groups.tabs = {vip};
  struct Case {
    const char* what;
    QString selector;
    QString daemonVersion;  // of the status
    QStringList capabilities;
    std::string body;  // empty: refused as incompatible
    QString title;
  };
  const Case cases[] = {
      {"empty: the daemon picks", "  ", "1.2.0", {}, R"({"group":"","smart":true})", "Auto"},
      {"exact, same build", "VIP:#7", "1.2.0", {"exact_group_selector"},
       R"({"group":"VIP:#7","smart":true})", ""},
      {"exact listed by another build", "VIP:#7", "1.3.0", {"exact_group_selector"},
       R"({"group":"vip:7","smart":true})", ""},
      {"no status version: the list counts", "VIP:#7", "", {"exact_group_selector"},
       R"({"group":"VIP:#7","smart":true})", ""},
      {"not expressible", "VIP:#99", "1.2.0", {}, "", ""},
  };
  for (const Case& c : cases) {
    daemon_.ClearLog();
    log_->lines.clear();
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    RuntimeInfo runtime = shelltest::validRuntime();
    runtime.daemonVersion = c.daemonVersion;
    shell->appState()->setRuntime(runtime);
    shell->appState()->setVersion(
        VersionInfo{.valid = true, .version = "1.2.0", .capabilities = c.capabilities});
    shell->appState()->setNodeGroups(groups);
    log_->lines.clear();
    QMetaObject::invokeMethod(shell.get(), "connectSmart", Q_ARG(QString, c.selector));
    if (c.body.empty()) {
      EXPECT_EQ(log_->lines, QStringList{"windows.showOperationError(" + kIncompatible + ")"})
          << c.what;
      EXPECT_FALSE(peer.connectBusy()) << c.what;
      QCoreApplication::processEvents();
      EXPECT_TRUE(requestLog().empty()) << c.what;
      continue;
    }
    if (!c.title.isEmpty()) {
      EXPECT_TRUE(log_->lines.contains("windows.setPendingConnection(, " + c.title + ", true)"))
          << c.what;
    }
    ASSERT_TRUE(waitRequests(1)) << c.what;
    EXPECT_EQ(requestLog()[0], "POST /v1/connect " + c.body) << c.what;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.connectBusy(); }, 30000)) << c.what;
    ASSERT_TRUE(waitRequest("GET /v1/nodes")) << c.what;
  }
}

TEST_F(GuiShellConnection, AnswersOfEachKind) {
  daemon_.Replies("POST", "/v1/connect",
                  {FakeControlDaemon::ErrorReply(502, "node offline"), json(kConnected101)});
  daemon_.Replies("POST", "/v1/profiles/connect-by-id",
                  {FakeControlDaemon::ErrorReply(404, "profile gone"), json(kConnected101)});
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  const ProfileInfo home{.id = "p1", .name = "Home"};
  const auto settle = [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.connectBusy(); }, 30000));
  };
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "101"),
                            Q_ARG(QString, "Tokyo"));
  settle();
  QMetaObject::invokeMethod(shell.get(), "connectProfile", Q_ARG(velto::gui::ProfileInfo, home));
  settle();
  EXPECT_EQ(lines("windows.showOperationError"),
            QStringList{"windows.showOperationError(node offline)"});
  EXPECT_EQ(lines("windows.showProfileError"),
            QStringList{"windows.showProfileError(profile gone)"});
  EXPECT_FALSE(shell->appState()->runtime().valid);
  // The default connect succeeds: it dismisses the notification and refreshes the catalog.
  daemon_.ClearLog();
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  settle();
  EXPECT_EQ(lines("windows.dismissNotification").size(), 2);
  EXPECT_TRUE(shell->appState()->runtime().valid);
  ASSERT_TRUE(waitRequests(2));
  EXPECT_EQ(requestLog(), (std::vector<std::string>{"POST /v1/connect {}", "GET /v1/nodes"}));
  // A profile connect does not (to the same node, so no observed change asks for it either).
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.nodesInFlight() && !peer.groupsInFlight(); },
                              30000));
  daemon_.ClearLog();
  QMetaObject::invokeMethod(shell.get(), "connectProfile", Q_ARG(velto::gui::ProfileInfo, home));
  settle();
  EXPECT_TRUE(isRuntimeConnected(shell->appState()->runtime()));
  // The answer has been handled, so a catalog refresh it asked for is with a worker by now.
  ASSERT_TRUE(peer.drainWorkers());
  EXPECT_EQ(requestLog(),
            (std::vector<std::string>{R"(POST /v1/profiles/connect-by-id {"profile_id":"p1"})"}));
}

TEST_F(GuiShellConnection, RequiredUpdateGateShowsTheNoticeAndSendsNothing) {
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  peer.setRequiredUpdateGate(true);
  for (const char* slot : {"connectRuntime", "connectSmart"}) {
    log_->lines.clear();
    if (QByteArray(slot) == "connectSmart") {
      QMetaObject::invokeMethod(shell.get(), slot, Q_ARG(QString, ""));
    } else {
      QMetaObject::invokeMethod(shell.get(), slot);
    }
    EXPECT_EQ(log_->lines,
              (QStringList{"windows.showOrRaise()",
                           "windows.showNotification(" + kUpdateNotice + ", warning, 5000)"}))
        << slot;
  }
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "101"),
                            Q_ARG(QString, "Tokyo"));
  EXPECT_FALSE(peer.connectBusy());
  // The notice speaks of a check, and the first refusal starts it on the update-check worker;
  // the later ones join it. Its answer (the route is unknown here) ends with the check's timer
  // armed again.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return peer.timer(kUpdateCheckTimerName)->isActive(); }, 30000));
  // A connect would have gone to the request worker, whose calls run in their order: once this
  // one has run there, anything handed to it before has been sent and answered.
  ASSERT_TRUE(QMetaObject::invokeMethod(
      peer.worker(ShellWorkerRole::Request), [] {}, Qt::BlockingQueuedConnection));
  EXPECT_EQ(requestLog(), (std::vector<std::string>{"POST /v1/gui/update/check {\"version\":\"" +
                                                    currentGuiVersion().toStdString() + "\"}"}));
}

// The cancel's timing (the disconnect of a cancel has no deadline) is the worker call's timeout,
// and the texts for an error without words are what the control client never sends: these cases
// use the recording worker.
class GuiShellCancel : public ShellFixture {};

TEST_F(GuiShellCancel, TheFallbackTextsPerKind) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "101"),
                            Q_ARG(QString, "Tokyo"));
  ASSERT_TRUE(requests().waitCalls("connectNode", 1));
  emit requests().connectFinished(requests().callsOf("connectNode")[0].id, RuntimeInfo{}, "");
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(requests().waitCalls("connectRuntime", 1));
  emit requests().connectFinished(requests().callsOf("connectRuntime")[0].id, RuntimeInfo{}, "");
  QMetaObject::invokeMethod(shell.get(), "disconnectRuntime");
  ASSERT_TRUE(requests().waitCalls("disconnectRuntime", 1));
  EXPECT_EQ(requests().callsOf("disconnectRuntime")[0].timeoutMs, 30000);
  emit requests().disconnectFinished(requests().callsOf("disconnectRuntime")[0].id, RuntimeInfo{},
                                     "");
  EXPECT_EQ(lines("windows.showOperationError"),
            (QStringList{"windows.showOperationError(Could not connect to this location)",
                         "windows.showOperationError(Could not connect)",
                         "windows.showOperationError(Could not disconnect)"}));
  EXPECT_FALSE(peer.connectBusy());
}

TEST_F(GuiShellCancel, CancelDuringANodeConnect) {
  auto shell = makeShell();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "connectNode", Q_ARG(QString, "101"),
                            Q_ARG(QString, "Tokyo"));
  ASSERT_TRUE(requests().waitCalls("connectNode", 1));
  const WorkerCall connect = requests().callsOf("connectNode")[0];
  EXPECT_EQ(connect.timeoutMs, 0);
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "cancelConnect");
  EXPECT_EQ(peer.connectKind(), ConnectKind::Cancel);
  EXPECT_EQ(lines("windows.setConnectionBusy"),
            QStringList{"windows.setConnectionBusy(true, false, true)"});
  ASSERT_EQ(lines("tray.beginConnectionOperation").size(), 1);
  EXPECT_TRUE(lines("tray.beginConnectionOperation")[0].endsWith(", Canceling..., false, false)"));
  ASSERT_TRUE(requests().waitCalls("disconnectRuntime", 1));
  const WorkerCall cancel = requests().callsOf("disconnectRuntime")[0];
  EXPECT_EQ(cancel.timeoutMs, 0);
  EXPECT_NE(cancel.id, connect.id);
  // A second cancel does nothing.
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "cancelConnect");
  QCoreApplication::processEvents();
  EXPECT_TRUE(log_->lines.isEmpty());
  EXPECT_EQ(requests().callsOf("disconnectRuntime").size(), 1u);
  // The connect's late answer is dropped; the cancel's answer ends the busy state.
  RuntimeInfo connected = shelltest::validRuntime("101");
  emit requests().connectFinished(connect.id, connected, QString());
  EXPECT_TRUE(peer.connectBusy());
  EXPECT_FALSE(shell->appState()->runtime().valid);
  RuntimeInfo idle = shelltest::validRuntime();
  emit requests().disconnectFinished(cancel.id, idle, QString());
  EXPECT_FALSE(peer.connectBusy());
  EXPECT_EQ(shell->appState()->runtime(), idle);
  EXPECT_EQ(lines("windows.setConnectionBusy").last(),
            "windows.setConnectionBusy(false, false, false)");
}

TEST_F(GuiShellCancel, TheAutoConnectCancelsFiveConditions) {
  RuntimeInfo retrying = shelltest::validRuntime();
  retrying.autoConnectState = "retrying";
  struct Case {
    const char* what;
    RuntimeInfo runtime;
    bool incompatible;
    bool statusInFlight;
    bool trayReady;
    bool sent;
  };
  RuntimeInfo connectedRetrying = shelltest::validRuntime("101");
  connectedRetrying.autoConnectState = "retrying";
  const Case cases[] = {
      {"no automatic connect", shelltest::validRuntime(), false, false, true, false},
      {"connected", connectedRetrying, false, false, true, false},
      {"daemon unusable", retrying, true, false, true, false},
      {"a status of the shell outstanding", retrying, false, true, true, false},
      {"the tray still waits for a status", retrying, false, false, false, false},
      {"all hold", retrying, false, false, true, true},
  };
  for (const Case& c : cases) {
    log_->lines.clear();
    workers_.clear();
    auto shell = makeShell();
    VeltoAppShellTestPeer peer(*shell);
    shell->appState()->setRuntime(c.runtime);
    if (c.incompatible) shell->setCompatibilityState(3, QString());
    peer.setStatusInFlight(c.statusInFlight);
    tray_->autoConnectCancelReady = c.trayReady;
    log_->lines.clear();
    QMetaObject::invokeMethod(shell.get(), "cancelConnect");
    EXPECT_EQ(peer.connectBusy(), c.sent) << c.what;
    // Only the last gate asks the tray (which refreshes itself when it is not ready).
    const bool askedTray = !c.incompatible && !c.statusInFlight &&
                           isAutoConnectInProgress(c.runtime);
    EXPECT_EQ(lines("tray.readyForAutoConnectCancel").size(), askedTray ? 1 : 0) << c.what;
    if (!c.sent) continue;
    ASSERT_TRUE(requests().waitCalls("disconnectRuntime", 1)) << c.what;
    EXPECT_EQ(requests().callsOf("disconnectRuntime")[0].timeoutMs, 30000) << c.what;
    EXPECT_EQ(peer.connectKind(), ConnectKind::AutoConnectCancel) << c.what;
    EXPECT_TRUE(log_->lines.contains("windows.setConnectionBusy(true, false, true)")) << c.what;
  }
}

TEST_F(GuiShellCancel, AReconnectTargetRemovedHoldsTheDefaultConnectUntilANewStatus) {
  auto shell = makeShell();
  RuntimeInfo removed = shelltest::validRuntime();
  removed.reconnectTargetCleared = true;
  shell->appState()->setRuntime(removed);
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  QCoreApplication::processEvents();
  EXPECT_TRUE(requests().callsOf("connectRuntime").empty());
  // The next status (decoded, so without the GUI's own mark) replaces the runtime.
  shell->appState()->setRuntime(shelltest::validRuntime());
  QMetaObject::invokeMethod(shell.get(), "connectRuntime");
  ASSERT_TRUE(requests().waitCalls("connectRuntime", 1));
  EXPECT_EQ(requests().callsOf("connectRuntime")[0].timeoutMs, 0);
}

}  // namespace
}  // namespace velto::gui
