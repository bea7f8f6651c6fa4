// The mode and settings families against the fake daemon: the one-at-a-time pattern, the
// normalisations, the pending kill-switch enable, the lockdown status refresh, the API URL and
// repair answers, the log folder and the failed explicit language change.
#include "daemon_shell.h"
#include "gui/text/ui_language.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;
using shelltest::kRunning;

class GuiShellSettings : public DaemonShell {
 protected:
  // Sets the transport alone; the other fields of the mode keep their defaults.
  ModeInfo transport(const QString& t) {
    ModeInfo m;
    m.transport = t;
    return m;
  }
};

TEST_F(GuiShellSettings, ARefusedRequestShowsTheBusyStateAtOnce) {
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  // The flag is raised by hand with no request behind it, so it stays up until the test lowers it.
  peer.setSettingsBusy(true);
  // The slots are private and so are called by name. Shell and test share a thread, which makes
  // each call direct: its effects can be checked on the next line without running the event loop.
  QMetaObject::invokeMethod(shell.get(), "setSettingsAPIURL", Q_ARG(QString, "https://a.test"));
  QMetaObject::invokeMethod(shell.get(), "setSettingsSplitDNSPolicy", Q_ARG(QString, "cn"));
  peer.setModeBusy(true);
  QMetaObject::invokeMethod(shell.get(), "setModePreference",
                            Q_ARG(velto::gui::ModeInfo, transport("wireguard")));
  // The two settings slots share one busy flag and give the same line, while the mode change has a
  // flag and a line of its own.
  EXPECT_EQ(log_->lines, (QStringList{"windows.showSettingsBusyNow()",
                                      "windows.showSettingsBusyNow()", "windows.showModeBusyNow()"}));
  // A mode request while a connection request runs, or with a blank transport, says nothing.
  log_->lines.clear();
  // With the flag down, the blank transport is the one reason left for the slot to stay silent.
  peer.setModeBusy(false);
  QMetaObject::invokeMethod(shell.get(), "setModePreference",
                            Q_ARG(velto::gui::ModeInfo, transport("  ")));
  peer.setConnectBusy(true);
  QMetaObject::invokeMethod(shell.get(), "setModePreference",
                            Q_ARG(velto::gui::ModeInfo, transport("auto")));
  EXPECT_TRUE(log_->lines.isEmpty());
  // Lets anything queued by the calls above go out. The log was not cleared since the shell was
  // made, so the refused requests are covered as well.
  QCoreApplication::processEvents();
  EXPECT_TRUE(requestLog().empty());
}

TEST_F(GuiShellSettings, TheArgumentNormalisations) {
  // These answers are fixed for each path whatever was sent: a request for "off" is also answered
  // with "lock". The rows check what goes out, not what the shell makes of the reply.
  daemon_.On("POST", "/v1/proxy/system-proxy", json(R"({"system_proxy":"lock"})"));
  daemon_.On("POST", "/v1/config/auto-connect", json(R"({"auto_connect":"on"})"));
  daemon_.On("POST", "/v1/config/language", json(R"({"source":"system","language":"fr"})"));
  daemon_.On("POST", "/v1/local-network", json(R"({"local_network":"direct"})"));
  // Depends on the machine the test runs on, so the expected body is built from it.
  const std::string system = systemUILanguage().toStdString();
  struct Case {
    const char* slot;
    QStringList args;
    std::string sent;  // empty: nothing
  };
  // Arguments are trimmed and their case is folded: " LoCk-On " becomes "lock-on" and is sent as
  // "lock". Unknown values differ by slot. The proxy and auto-connect slots send nothing for
  // "auto" and "yes", while the local network falls back to "direct". A language source other than
  // "explicit" is sent as "system" but keeps a given language, as "user" with "fr" shows. An
  // explicit source with a blank language sends nothing.
  const Case cases[] = {
      {"setSettingsSystemProxyPreference", {" LoCk-On "}, R"(POST /v1/proxy/system-proxy {"value":"lock"})"},
      {"setSettingsSystemProxyPreference", {" OFF"}, R"(POST /v1/proxy/system-proxy {"value":"off"})"},
      {"setSettingsSystemProxyPreference", {"auto"}, ""},
      {"setSettingsAutoConnect", {" ON "}, R"(POST /v1/config/auto-connect {"auto_connect":"on"})"},
      {"setSettingsAutoConnect", {"yes"}, ""},
      {"setLocalNetworkPreference", {" Protected "}, R"(POST /v1/local-network {"value":"protected"})"},
      {"setLocalNetworkPreference", {"anything"}, R"(POST /v1/local-network {"value":"direct"})"},
      {"setSettingsLanguage", {"system", ""},
       R"(POST /v1/config/language {"language":")" + system + R"(","source":"system"})"},
      {"setSettingsLanguage", {"explicit", " "}, ""},
      {"setSettingsLanguage", {" EXPLICIT ", " de "},
       R"(POST /v1/config/language {"language":"de","source":"explicit"})"},
      {"setSettingsLanguage", {"user", "fr"},
       R"(POST /v1/config/language {"language":"fr","source":"system"})"},
  };
  for (const Case& c : cases) {
    // Each row starts with an empty log and a new shell, so that waitRequests(1) counts this row's
    // request and no busy flag carries over.
    daemon_.ClearLog();
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    // The argument count selects the signature, since invokeMethod needs the exact parameter list;
    // of the slots in the table, setSettingsLanguage takes two.
    if (c.args.size() == 1) {
      QMetaObject::invokeMethod(shell.get(), c.slot, Q_ARG(QString, c.args[0]));
    } else {
      QMetaObject::invokeMethod(shell.get(), c.slot, Q_ARG(QString, c.args[0]),
                                Q_ARG(QString, c.args[1]));
    }
    const std::string where = std::string(c.slot) + " " + c.args.join('|').toStdString();
    // Read before any event runs: the slot raises the flag itself when it accepts the argument,
    // and a rejected argument must not leave the settings locked.
    EXPECT_EQ(peer.settingsBusy(), !c.sent.empty()) << where;
    if (c.sent.empty()) {
      QCoreApplication::processEvents();
      EXPECT_TRUE(requestLog().empty()) << where;
      continue;
    }
    ASSERT_TRUE(waitRequests(1)) << where;
    EXPECT_EQ(requestLog(), std::vector<std::string>{c.sent}) << where;
    // The answer has to be handled before the next row clears the log and the shell goes away.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.settingsBusy(); }, 30000)) << where;
  }
}

TEST_F(GuiShellSettings, SwitchToAutoThenEnableTheKillSwitch) {
  // The replies are used in order, one for each mode request: the first shell is told "auto", the
  // second "proxy", although both ask for "auto".
  daemon_.Replies("POST", "/v1/mode",
                  {json(R"({"transport":"auto"})"), json(R"({"transport":"proxy"})")});
  daemon_.On("POST", "/v1/kill-switch", json(R"({"enabled":true,"mode":"on"})"));
  {
    auto shell = make();
    VeltoAppShellTestPeer peer(*shell);
    // One call leads to two requests. The intent is kept in a pending flag while the mode change
    // runs, and the kill switch is sent once the daemon has answered with a transport that allows
    // it.
    QMetaObject::invokeMethod(shell.get(), "switchToAutoAndEnableKillSwitch");
    EXPECT_TRUE(peer.pendingKillSwitchEnable());
    ASSERT_TRUE(waitRequests(2));
    // The log shows that the second request arrived, not that its answer was handled; the valid
    // kill-switch state shows that.
    ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->killSwitch().valid; }, 30000));
    EXPECT_EQ(requestLog(), (std::vector<std::string>{R"(POST /v1/mode {"transport":"auto"})",
                                                      R"(POST /v1/kill-switch {"enabled":true})"}));
    EXPECT_FALSE(peer.pendingKillSwitchEnable());
  }
  // The daemon stayed on the proxy transport: the intent is dropped.
  daemon_.ClearLog();
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "switchToAutoAndEnableKillSwitch");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.modeBusy(); }, 30000));
  EXPECT_FALSE(peer.pendingKillSwitchEnable());
  // One more pass of the event loop gives a kill-switch request queued behind the mode answer a
  // chance to show up before the log is compared.
  QTest::qWait(0);
  EXPECT_EQ(requestLog(), std::vector<std::string>{R"(POST /v1/mode {"transport":"auto"})"});
  // While something runs: the wait message, through the tray when the window is hidden.
  log_->lines.clear();
  peer.setSettingsBusy(true);
  QMetaObject::invokeMethod(shell.get(), "switchToAutoAndEnableKillSwitch");
  EXPECT_EQ(log_->lines,
            (QStringList{"windows.showSettingsBusyNow()",
                         "tray.notify(Velto, Please wait for the current operation to finish)"}));
  // A refused call must leave no intent behind, or a later change to a VPN transport would turn
  // the kill switch on unasked.
  EXPECT_FALSE(peer.pendingKillSwitchEnable());
}

TEST_F(GuiShellSettings, ChooseAModeForTheKillSwitch) {
  daemon_.Replies("POST", "/v1/mode",
                  {json(R"({"transport":"proxy"})"), json(R"({"transport":"wireguard"})")});
  daemon_.On("POST", "/v1/kill-switch", json(R"({"enabled":true,"mode":"on"})"));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  // Unlike the switch to auto, this changes no mode itself. It records the intent and opens the
  // mode page, and the transport the daemon reports after the user's pick decides what becomes of
  // the intent.
  QMetaObject::invokeMethod(shell.get(), "chooseModeForKillSwitch");
  EXPECT_EQ(log_->lines,
            (QStringList{"windows.showModePage()",
                         "windows.showNotification(Pick a VPN mode to turn on Kill Switch, info, "
                         "5000)"}));
  // The user picks the proxy transport: dropped.
  QMetaObject::invokeMethod(shell.get(), "setModePreference",
                            Q_ARG(velto::gui::ModeInfo, transport("proxy")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.modeBusy(); }, 30000));
  EXPECT_FALSE(peer.pendingKillSwitchEnable());
  // Again, and a VPN transport: the kill switch is turned on.
  QMetaObject::invokeMethod(shell.get(), "chooseModeForKillSwitch");
  // The intent has to be recorded before the mode is picked, because the answer to the mode change
  // is what uses it up.
  QMetaObject::invokeMethod(shell.get(), "setModePreference",
                            Q_ARG(velto::gui::ModeInfo, transport("wireguard")));
  // Leaving the mode page while the change runs keeps the intent.
  QMetaObject::invokeMethod(shell.get(), "cancelPendingKillSwitchEnable");
  // No event was processed since the mode request, so its answer cannot have been handled and the
  // change still counts as running.
  EXPECT_TRUE(peer.pendingKillSwitchEnable());
  // The log is not cleared in this test, so the count of three includes the proxy request made
  // earlier.
  ASSERT_TRUE(waitRequests(3));
  // The kill-switch request holds the settings flag. The steps below need an idle shell, since a
  // cancel during a running change keeps the intent.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.settingsBusy(); }, 30000));
  EXPECT_EQ(requestLog(), (std::vector<std::string>{R"(POST /v1/mode {"transport":"proxy"})",
                                                    R"(POST /v1/mode {"transport":"wireguard"})",
                                                    R"(POST /v1/kill-switch {"enabled":true})"}));
  // Leaving the page with no change running drops it; so does turning the switch off while a
  // settings request runs, although that request is refused.
  QMetaObject::invokeMethod(shell.get(), "chooseModeForKillSwitch");
  QMetaObject::invokeMethod(shell.get(), "cancelPendingKillSwitchEnable");
  EXPECT_FALSE(peer.pendingKillSwitchEnable());
  QMetaObject::invokeMethod(shell.get(), "chooseModeForKillSwitch");
  peer.setSettingsBusy(true);
  log_->lines.clear();
  QMetaObject::invokeMethod(shell.get(), "setSettingsKillSwitchEnabled", Q_ARG(bool, false));
  EXPECT_FALSE(peer.pendingKillSwitchEnable());
  // One line, the refusal: the intent was dropped although the request itself did not go out.
  EXPECT_EQ(log_->lines, QStringList{"windows.showSettingsBusyNow()"});
}

TEST_F(GuiShellSettings, ALockdownAnswerRefreshesTheStatusOnce) {
  daemon_.On("POST", "/v1/kill-switch/mode", json(R"({"enabled":true,"mode":"lockdown"})"));
  daemon_.On("GET", "/v1/status", json(kRunning));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "setSettingsKillSwitchMode", Q_ARG(QString, "lockdown"));
  ASSERT_TRUE(waitRequests(2));
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->runtime().valid; }, 30000));
  // A valid status can make the shell load the node catalog, so those requests are left out of the
  // comparison.
  EXPECT_EQ(requestLogWithoutCatalog(),
            (std::vector<std::string>{R"(POST /v1/kill-switch/mode {"mode":"lockdown"})",
                                      "GET /v1/status"}));
  // With a status of the shell outstanding, none more.
  daemon_.ClearLog();
  // There is no real status request behind this flag, so no answer lowers it; the test does so
  // itself before the last step.
  peer.setStatusInFlight(true);
  QMetaObject::invokeMethod(shell.get(), "setSettingsKillSwitchMode", Q_ARG(QString, "lockdown"));
  ASSERT_TRUE(waitRequests(1));
  // The flag falls when the answer has been handled. The event loop pass after it gives an
  // unwanted status request time to appear.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.settingsBusy(); }, 30000));
  QTest::qWait(0);
  EXPECT_EQ(requestLogWithoutCatalog().size(), 1u);
  // Another mode refreshes nothing.
  daemon_.On("POST", "/v1/kill-switch/mode", json(R"({"enabled":true,"mode":"on"})"));
  daemon_.ClearLog();
  peer.setStatusInFlight(false);
  QMetaObject::invokeMethod(shell.get(), "setSettingsKillSwitchMode", Q_ARG(QString, "on"));
  // The earlier answers left the mode at "lockdown", so this cannot hold before the new answer is
  // in.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->killSwitch().mode == "on"; }, 30000));
  QTest::qWait(0);
  // The one entry is the mode request itself.
  EXPECT_EQ(requestLogWithoutCatalog().size(), 1u);
}

TEST_F(GuiShellSettings, APIURLMessages) {
  // Taken in order by the three saves below: validated, saved without validation, and refused with
  // a text of the daemon's.
  daemon_.Replies("POST", "/v1/config/api-url",
                  {json(R"({"api_url":"https://a.test","validated":true})"),
                   json(R"({"api_url":"https://a.test","validated":false})"),
                   FakeControlDaemon::ErrorReply(400, "not a URL")});
  daemon_.On("DELETE", "/v1/config/api-url", json(R"({"api_url":""})"));
  daemon_.On("POST", "/v1/config/api-url/reset", json(R"({"api_url":""})"));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  // Waits for idle after each call. A call made while the last one runs would be refused, take no
  // reply and shift the replies of those that follow.
  const auto run = [&](const char* slot, bool withURL) {
    if (withURL) {
      QMetaObject::invokeMethod(shell.get(), slot, Q_ARG(QString, " https://a.test "));
    } else {
      QMetaObject::invokeMethod(shell.get(), slot);
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.settingsBusy(); }, 30000));
  };
  run("setSettingsAPIURL", true);
  run("setSettingsAPIURL", true);
  run("setSettingsAPIURL", true);
  run("resetSettingsAPIURL", false);
  // Three lines for four calls: the refused save gives no information line, and its text goes to
  // the settings error instead.
  EXPECT_EQ(lines("windows.showInfoNotification"),
            (QStringList{"windows.showInfoNotification(API URL validated and saved)",
                         "windows.showInfoNotification(API URL saved but not validated)",
                         "windows.showInfoNotification(API URL reset to default)"}));
  EXPECT_EQ(lines("windows.showSettingsError"),
            QStringList{"windows.showSettingsError(not a URL)"});
  // The address was passed with a space at each end and is sent trimmed.
  EXPECT_EQ(requestLog()[0], R"(POST /v1/config/api-url {"api_url":"https://a.test"})");
}

TEST_F(GuiShellSettings, OpenLogsTwiceBeforeThePathsArrive) {
  // The reply is held until Release(), so both calls below come while the paths are still unknown.
  daemon_.On("GET", "/v1/config/path", held(R"({"LogDir":"/var/log/velto"})"));
  auto shell = make();
  QMetaObject::invokeMethod(shell.get(), "openLogs");
  QMetaObject::invokeMethod(shell.get(), "openLogs");
  ASSERT_TRUE(waitRequests(1));
  // Released only after the request has reached the daemon. The second call must join the
  // outstanding request and not add another.
  daemon_.server().Release();
  ASSERT_TRUE(waitLine("windows.openLogDirectory(/var/log/velto)"));
  QTest::qWait(0);
  EXPECT_EQ(requestLog(), std::vector<std::string>{"GET /v1/config/path"});
  // Two calls but one opening: the calls made while waiting are merged, not counted.
  EXPECT_EQ(lines("windows.openLogDirectory").size(), 1);
  // With the paths known, the folder opens without a request.
  QMetaObject::invokeMethod(shell.get(), "openLogs");
  // Checked right after the call, with no wait: with known paths the folder is opened inside the
  // slot.
  EXPECT_EQ(lines("windows.openLogDirectory").size(), 2);
  EXPECT_EQ(requestLog().size(), 1u);
}

TEST_F(GuiShellSettings, AFailedExplicitLanguageAppliesTheParkedSystemLanguage) {
  // Here "busy" is just the daemon's error text, unrelated to the shell's busy flags.
  daemon_.On("POST", "/v1/config/language", FakeControlDaemon::ErrorReply(500, "busy"));
  daemon_.On("GET", "/v1/status", json(kRunning));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "setSettingsLanguage", Q_ARG(QString, "explicit"),
                            Q_ARG(QString, "de"));
  // Parked by hand while the explicit request is outstanding. No event has run since the slot was
  // called, so the failure is handled after this line and finds "fr" waiting.
  peer.setPendingUILanguage("fr");
  ASSERT_TRUE(waitLine("windows.showSettingsError(busy)"));
  EXPECT_TRUE(peer.pendingUILanguage().isEmpty());
  EXPECT_EQ(peer.catalogRefreshRoundsLeft(), 59);  // the first of the 60 rounds went out
  // The parked language takes effect, not the "de" the daemon refused.
  EXPECT_EQ(shell->preferences()->lastEffectiveLanguage(), "fr");
  ASSERT_TRUE(waitRequests(2));
  // Entry 0 is the refused language request, so entry 1 is the first request after the switch to
  // "fr".
  EXPECT_EQ(requestLog()[1], "GET /v1/status");
}

// An empty repair message, which the control client never gives, through the recording worker.
class GuiShellRepair : public shelltest::ShellFixture {};

TEST_F(GuiShellRepair, AnEmptyMessageReadsRepairCompletedThenPathsAndSplitDNSLoad) {
  auto shell = makeShell();
  QMetaObject::invokeMethod(shell.get(), "repairSettingsDiagnostics");
  ASSERT_TRUE(requests().waitCalls("repairDiagnostics", 1));
  // The answer is emitted by hand and has to carry this id, because the shell matches answers to
  // requests by their ids.
  const WorkerCall repair = requests().callsOf("repairDiagnostics")[0];
  EXPECT_EQ(repair.timeoutMs, 30000);
  log_->lines.clear();
  // Blanks count as no message, so the shell puts its own text in place of the two spaces.
  emit requests().repairFinished(repair.id, RepairResultInfo{.ok = true, .message = "  "}, "");
  EXPECT_EQ(lines("windows.showInfoNotification"),
            QStringList{"windows.showInfoNotification(Repair completed)"});
  ASSERT_TRUE(requests().waitCalls("fetchConfigPaths", 1));
  ASSERT_TRUE(requests().waitCalls("fetchSplitDNS", 1));
  EXPECT_EQ(requests().callsOf("fetchConfigPaths")[0].timeoutMs, 1500);
  // A failure without the daemon's text.
  QMetaObject::invokeMethod(shell.get(), "repairSettingsDiagnostics");
  // The counts add up over the whole test, so the second repair is call 2, found at index 1.
  ASSERT_TRUE(requests().waitCalls("repairDiagnostics", 2));
  // A default result with an empty error text leaves nothing to show from the daemon, so the shell
  // supplies the failure text.
  emit requests().repairFinished(requests().callsOf("repairDiagnostics")[1].id, RepairResultInfo{},
                                 "");
  EXPECT_TRUE(log_->lines.contains("windows.showSettingsError(Repair failed)"));
}

}  // namespace
}  // namespace velto::gui
