// The split rules and split DNS requests against the fake daemon.
#include "daemon_shell.h"
#include "gui/text/translation_manager.h"
#include "gui/text/tray_menu_text.h"

namespace velto::gui {
namespace {

using shelltest::DaemonShell;
using shelltest::FakeControlDaemon;
using shelltest::ScriptedReply;

// The body served for the rules reload. The tests need it only to parse as valid rules; none of
// them compares the domain in it.
const char kRules[] = R"({"dir":"/r","rules":{"tunnel":["example.com"]}})";

class GuiShellSplit : public DaemonShell {};

TEST_F(GuiShellSplit, ImportSendsTheKindLowerCasedAndReloads) {
  // The replies are used up in order: the first import gets the unchanged answer, the later one
  // the 400. The GET has one standing answer.
  daemon_.Replies("POST", "/v1/split/rules/import",
                  {json(R"({"kind":"tunnel","changed":false,"count":3})"),
                   FakeControlDaemon::ErrorReply(400, "bad rule on line 2")});
  daemon_.On("GET", "/v1/split/rules", json(kRules));
  auto shell = make();
  // An unchanged import still closes the editor and reloads the rules.
  QMetaObject::invokeMethod(shell.get(), "importModeSplitRules", Q_ARG(QString, " Tunnel "),
                            Q_ARG(QString, "example.com\n"));
  // Valid rules are the last effect awaited here. The checks below do not wait again, so they rely
  // on the import's own lines being recorded before the reload is applied.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->splitRules().valid; }, 30000));
  // The kind arrives trimmed and in lower case, " Tunnel " becoming "tunnel", while the content
  // goes out untouched with its final newline.
  EXPECT_EQ(requestLog(),
            (std::vector<std::string>{
                R"(POST /v1/split/rules/import {"content":"example.com\n","kind":"tunnel"})",
                "GET /v1/split/rules"}));
  EXPECT_TRUE(log_->lines.contains("windows.acceptSplitRulesEditor()"));
  EXPECT_TRUE(
      log_->lines.contains("windows.showNotification(Custom split rules unchanged, , 5000)"));
  // A failed import keeps the editor open with the daemon's text; a blank kind sends nothing.
  log_->lines.clear();
  // The blank kind goes first, so that the wait for the second import's error leaves room for a
  // wrongly sent request to show up in the count.
  QMetaObject::invokeMethod(shell.get(), "importModeSplitRules", Q_ARG(QString, "  "),
                            Q_ARG(QString, "x"));
  QMetaObject::invokeMethod(shell.get(), "importModeSplitRules", Q_ARG(QString, "direct"),
                            Q_ARG(QString, "x"));
  ASSERT_TRUE(waitLine("windows.showModeError(bad rule on line 2)"));
  EXPECT_TRUE(lines("windows.acceptSplitRulesEditor").isEmpty());
  // Three in all: the first import, its reload and the refused import. The refused one sets off no
  // reload, and the blank kind adds nothing.
  EXPECT_EQ(requestLog().size(), 3u);
}

TEST_F(GuiShellSplit, OneRuleInTheGermanCatalogue) {
  TranslationManager manager;
  ASSERT_TRUE(manager.load("de"));
  // Looks the text up directly before the shell is involved: with 1 as the number, %n must give
  // the German singular "1 Regel". If this fails the test stops, so a later mismatch points to the
  // shell and not to the catalogue.
  ASSERT_EQ(QCoreApplication::translate("VeltoAppShell", "Custom split rules updated (%n rule(s))",
                                        nullptr, 1),
            "Eigene Split-Regeln aktualisiert (1 Regel)")
      << TrayMenuText::killSwitch().toStdString();
  // "changed": true selects the updated text instead of the unchanged one, and the count of 1 is
  // the number that chooses the singular.
  daemon_.On("POST", "/v1/split/rules/import", json(R"({"kind":"tunnel","changed":true,"count":1})"));
  daemon_.On("GET", "/v1/split/rules", json(kRules));
  auto shell = make();
  QMetaObject::invokeMethod(shell.get(), "importModeSplitRules", Q_ARG(QString, "tunnel"),
                            Q_ARG(QString, "a.test"));
  EXPECT_TRUE(waitLine("windows.showNotification(Eigene Split-Regeln aktualisiert (1 Regel), , 5000)"))
      << log_->lines.join('\n').toStdString();
}

TEST_F(GuiShellSplit, AReloadAskedForDuringTheReloadAfterAnImport) {
  daemon_.On("POST", "/v1/split/rules/import", json(R"({"kind":"tunnel","changed":true,"count":2})"));
  ScriptedReply failed = FakeControlDaemon::ErrorReply(500, "disk");
  // The daemon holds this answer back until Release(), which keeps the reload running long enough
  // for a second one to be asked for.
  failed.hold = true;
  daemon_.On("GET", "/v1/split/rules", failed);
  auto shell = make();
  QMetaObject::invokeMethod(shell.get(), "importModeSplitRules", Q_ARG(QString, "tunnel"),
                            Q_ARG(QString, "a.test\nb.test"));
  // The two requests are the import and its reload. Without this wait the refresh below could come
  // before the reload had started, and the two would not overlap.
  ASSERT_TRUE(waitRequests(2));
  QMetaObject::invokeMethod(shell.get(), "refreshModeSplitRules");
  daemon_.server().Release();
  ASSERT_TRUE(
      waitLine("windows.showModeError(Custom split rules updated, but rules could not be refreshed)"));
  // The failed reload's answer has been handled: a reload it set off is with a worker by now.
  ASSERT_TRUE(VeltoAppShellTestPeer(*shell).drainWorkers());
  // Still only the import and one reload: the refresh asked for meanwhile sent no request, neither
  // at once nor after the failure.
  EXPECT_EQ(requestLog().size(), 2u);
  // One error for the one failed reload, in the shell's own words instead of the daemon's "disk".
  EXPECT_EQ(lines("windows.showModeError").size(), 1);
}

TEST_F(GuiShellSplit, SplitDNSChangesAndTheLoad) {
  // The first answer carries a warning and the second none. The warning, trimmed, is shown in
  // place of the usual "Split DNS updated".
  daemon_.Replies("POST", "/v1/split/dns/policy",
                  {json(R"({"configured_policy":"cn","runtime_warning":"  restart to apply  "})"),
                   json(R"({"configured_policy":"cn"})")});
  daemon_.On("GET", "/v1/split/dns", json(R"({"configured_policy":"cn"})"));
  auto shell = make();
  VeltoAppShellTestPeer peer(*shell);
  QMetaObject::invokeMethod(shell.get(), "setSettingsSplitDNSPolicy", Q_ARG(QString, " cn "));
  ASSERT_TRUE(waitLine("windows.showInfoNotification(restart to apply)"));
  // The notice alone does not say that the first change is over, so the second waits until the
  // settings are no longer busy.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !peer.settingsBusy(); }, 30000));
  QMetaObject::invokeMethod(shell.get(), "setSettingsSplitDNSPolicy", Q_ARG(QString, "cn"));
  ASSERT_TRUE(waitLine("windows.showInfoNotification(Split DNS updated)"));
  EXPECT_EQ(requestLog()[0], R"(POST /v1/split/dns/policy {"policy":"cn"})");
  // The settings page shown twice quickly: one load of each kind.
  daemon_.ClearLog();
  QMetaObject::invokeMethod(shell.get(), "refreshConfigPaths");
  QMetaObject::invokeMethod(shell.get(), "refreshConfigPaths");
  // Split DNS is only one of the five loads, so its arrival says nothing about the others;
  // draining the workers covers those before the log is read.
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell->appState()->splitDNS().valid; }, 30000));
  ASSERT_TRUE(peer.drainWorkers());
  std::vector<std::string> log = requestLog();
  // The loads may reach the daemon in any order. Sorting makes the comparison independent of it,
  // while a load sent twice would still show as an extra entry.
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"GET /v1/config/api-url", "GET /v1/config/language",
                                           "GET /v1/config/path", "GET /v1/split/dns",
                                           "GET /v1/version"}));
}

}  // namespace
}  // namespace velto::gui
