// The mode and settings pages against the real daemon: each request leaves through the page's
// own signal, is carried to the daemon by the GUI's control functions, and shows on the page
// only after the next status or record comes back.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>

#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "gui/control/config_requests.h"
#include "gui/control/mode_requests.h"
#include "gui/control/runtime_info.h"
#include "gui/control/split_requests.h"
#include "gui/modes/mode_helpers.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/widgets/toggle_switch.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::e2e {
namespace {

// In milliseconds, so 60 seconds, applied to each control call on its own rather than to the whole
// test.
constexpr int kPagesTimeoutMs = 60000;

// What the main window and the shell do between the pages and the daemon, reduced to the calls:
// every page signal becomes the control request of its name; refresh() fetches the records
// again and pushes them into both pages.
struct PagesRelay {
  // The control calls return their result directly and the lambdas run inside the page's signal,
  // so a request is finished by the time the triggering click() returns. Each handler first
  // appends to `sent`, then calls check(), which names the last entry on failure. The order
  // matters: calling check() first would blame the previous request, or find an empty list.
  explicit PagesRelay(const QString& socket) : address(socket) {
    QObject::connect(&mode, &gui::ModePage::setModeRequested, [this](const gui::ModeInfo& m) {
      sent.append("mode " + m.transport + " " + m.policy);
      check(gui::ControlClient::setMode(address, m, kPagesTimeoutMs, &error).valid);
    });
    QObject::connect(&mode, &gui::ModePage::setLocalNetworkRequested, [this](const QString& v) {
      sent.append("local-network " + v);
      check(
          gui::ControlClient::setLocalNetworkPreference(address, v, kPagesTimeoutMs, &error).valid);
    });
    // Only noted, with no call to the daemon; the rules reach the page through refresh().
    QObject::connect(&mode, &gui::ModePage::splitRulesRequested, [this] { sent.append("rules?"); });
    QObject::connect(&mode, &gui::ModePage::importSplitRulesRequested,
                     [this](const QString& kind, const QString& content) {
                       sent.append("import " + kind);
                       // The page is told that a save is under way for the length of the call, and
                       // that it is over before the editor is accepted.
                       mode.setSplitRulesSaving(true);
                       const bool ok = gui::ControlClient::importSplitRules(address, kind, content,
                                                                            kPagesTimeoutMs, &error)
                                           .valid;
                       mode.setSplitRulesSaving(false);
                       check(ok);
                       // The editor is accepted only after a successful import; a failed one is
                       // left to show up in `failures`.
                       if (ok) mode.acceptSplitRulesEditor();
                     });
    QObject::connect(
        &settings, &gui::SettingsPage::setSplitDNSPolicyRequested, [this](const QString& p) {
          sent.append("dns-policy " + p);
          check(gui::ControlClient::setSplitDNSPolicy(address, p, kPagesTimeoutMs, &error).valid);
        });
    QObject::connect(
        &settings, &gui::SettingsPage::setSplitDNSLocalRequested,
        [this](const QStringList& servers) {
          sent.append("dns-local " + servers.join(","));
          check(gui::ControlClient::setSplitDNSLocal(address, servers, kPagesTimeoutMs, &error)
                    .valid);
        });
    QObject::connect(&settings, &gui::SettingsPage::setAPIURLRequested, [this](const QString& url) {
      sent.append("api-url " + url);
      check(gui::ControlClient::setAPIURL(address, url, kPagesTimeoutMs, &error).valid);
    });
    QObject::connect(&settings, &gui::SettingsPage::resetAPIURLRequested, [this] {
      sent.append("api-url reset");
      check(gui::ControlClient::resetAPIURL(address, kPagesTimeoutMs, &error).valid);
    });
    QObject::connect(
        &settings, &gui::SettingsPage::setLanguageRequested,
        [this](const QString& source, const QString& language) {
          // With an empty language the entry ends in a space, which is why the expected list below
          // has "language system " with one.
          sent.append("language " + source + " " + language);
          check(gui::ControlClient::setLanguage(address, source, language, kPagesTimeoutMs, &error)
                    .valid);
        });
  }
  // Collects instead of stopping, so that one run reports each refused request. The test checks
  // the list at its end.
  void check(bool ok) {
    if (!ok) failures.append(sent.last() + ": " + error);
  }
  bool refresh() {
    // A local error text keeps these fetches from overwriting `error`, which belongs to the
    // requests. It is not read: the valid flags decide the result.
    QString e;
    runtime = gui::ControlClient::fetchStatus(address, kPagesTimeoutMs, &e);
    killSwitch = gui::ControlClient::fetchKillSwitch(address, kPagesTimeoutMs, &e);
    rules = gui::ControlClient::fetchSplitRules(address, {}, kPagesTimeoutMs, &e);
    // Both pages are fed from the same status and kill switch records, so they cannot disagree
    // after one refresh().
    mode.updateFromState(runtime, killSwitch, rules, false, false, false, false);
    gui::SettingsPageState s;
    s.runtime = runtime;
    s.killSwitch = killSwitch;
    s.splitDNS = gui::ControlClient::fetchSplitDNS(address, kPagesTimeoutMs, &e);
    s.apiURLConfig = gui::ControlClient::fetchAPIURLConfig(address, kPagesTimeoutMs, &e);
    s.languageConfig = gui::ControlClient::fetchLanguageConfig(address, kPagesTimeoutMs, &e);
    s.appearancePreference = "system";
    settings.setState(s);
    // The pages have been updated by now even if a record was invalid; false tells the test not to
    // go on with the comparisons.
    return runtime.valid && killSwitch.valid && rules.valid && s.splitDNS.valid &&
           s.apiURLConfig.valid && s.languageConfig.valid;
  }
  // The default type finds any kind of button, which covers click(), isChecked() and text().
  // Labels, line edits and other widgets need their type named.
  template <typename T = QAbstractButton>
  T* on(QWidget& page, const char* name) {
    T* w = page.findChild<T*>(QString::fromLatin1(name));
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
    // return void.
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Objects passed to deleteLater() go only when their deferred delete event is handled, and the
  // test runs no event loop of its own between clicks. Without this a closed dialog could still be
  // found by findChild().
  void settle() { QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  // The strings and lists stand before the pages on purpose of lifetime: members are destroyed in
  // reverse order, so they outlive the pages whose signals use them.
  QString address;
  QString error;
  QStringList sent, failures;
  gui::ModePage mode;
  gui::SettingsPage settings;
  gui::RuntimeInfo runtime;
  gui::KillSwitchInfo killSwitch;
  gui::SplitRulesInfo rules;
};

// Each step follows one pattern: click, refresh(), then compare the record or the page. The order
// of the steps is itself checked at the end through `sent`, so adding, removing or moving a
// request means changing that list too.
TEST(E2EGUIPages, ModeAndSettingsRoundTripsThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  // Comes first because the backend below is started in the namespace that the harness holds.
  ASSERT_FALSE(h.Prepare());
  auto backend = velto::testing::TestBackend::Start({.https_listeners = 1,
                                                     .plain_listeners = 0,
                                                     .netns = &h.ns(),
                                                     .log_file = h.logDir() / "backend.log"});
  ASSERT_TRUE(backend) << backend.error().Message();
  // Set before the daemon starts, since a process takes its environment at launch. It names the
  // test backend's CA as the certificate file for TLS.
  h.SetEnv("SSL_CERT_FILE", (*backend)->ca_path().string());
  // Fixes the starting point, so that the later clicks on VeltoVPN and Protected are real changes
  // and not repeats of the current state.
  ASSERT_FALSE(h.WriteState({"--transport", "proxy", "--local-network", "direct"}));
  ASSERT_FALSE(h.StartDaemon()) << h.DaemonLog();
  PagesRelay r(QString::fromStdString(h.socketPath()));
  r.mode.show();
  ASSERT_TRUE(r.refresh()) << h.DaemonLog();
  ASSERT_EQ(r.runtime.mode.transport, "proxy");
  EXPECT_TRUE(r.on(r.mode, "VeltoModeVeltoProxy")->isChecked());

  // VeltoVPN, then Split.
  r.on(r.mode, "VeltoModeVeltoVPN")->click();
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.runtime.mode.transport, "veltovpn");
  EXPECT_TRUE(r.on(r.mode, "VeltoModeVeltoVPN")->isChecked());
  // Guards against clicking a choice that is already active. The expected requests begin with
  // "mode veltovpn global" and then a split one, so a passing run does go through here.
  if (!gui::isVeltoVPNSplit(r.runtime.mode)) {
    r.on(r.mode, "VeltoModeVeltoSplit")->click();
    ASSERT_TRUE(r.refresh());
  }
  ASSERT_TRUE(gui::isVeltoVPNSplit(r.runtime.mode)) << r.runtime.mode.policy;
  EXPECT_TRUE(r.on(r.mode, "VeltoModeVeltoSplit")->isChecked());
  EXPECT_TRUE(r.on<QWidget>(r.mode, "VeltoModeVeltoSplitOptions")->isVisibleTo(&r.mode));

  // The GFWList switch: off only once the daemon says so.
  auto* gfw = r.on<gui::ToggleSwitch>(r.mode, "VeltoModeVeltoGFWList");
  // Read from the daemon's record, then compared with the switch, to show that the two agree
  // before it is toggled.
  const bool gfwBefore = gui::currentVeltoVPNSplitProfile(r.runtime.mode).gfwList;
  ASSERT_EQ(gfw->isChecked(), gfwBefore);
  if (gfwBefore) {
    gfw->click();
    EXPECT_TRUE(gfw->isChecked());  // not before the next status
    ASSERT_TRUE(r.refresh());
  }
  EXPECT_FALSE(gui::currentVeltoVPNSplitProfile(r.runtime.mode).gfwList);
  EXPECT_FALSE(gfw->isChecked());

  // The region jp through the picker.
  r.on(r.mode, "VeltoModeVeltoRegions")->click();
  // Found as a child of the page right after the click, so the picker must open without blocking
  // the click.
  auto* picker = r.mode.findChild<QDialog*>("VeltoRegionPickerDialog");
  ASSERT_NE(picker, nullptr);
  auto* list = picker->findChild<QListWidget*>("VeltoRegionPickerList");
  for (int i = 0; i < list->count(); ++i) {
    // Rows are matched by the key in their user data, not by the text shown.
    if (list->item(i)->data(Qt::UserRole).toString() == "jp")
      list->item(i)->setCheckState(Qt::Checked);
  }
  // Apply sends the mode request at once; settle() then clears the closed picker away before the
  // page is updated.
  picker->findChild<QPushButton*>("VeltoRegionPickerApply")->click();
  r.settle();
  ASSERT_TRUE(r.refresh());
  EXPECT_TRUE(
      gui::selectedRegions(gui::currentVeltoVPNSplitProfile(r.runtime.mode)).contains("jp"));
  // Looks for the region within the text, so other regions may be listed beside it.
  EXPECT_TRUE(r.on(r.mode, "VeltoModeVeltoRegions")->text().contains("JP - Japan"));

  // The local network Protected.
  r.on(r.mode, "VeltoModeLocalNetworkProtected")->click();
  ASSERT_TRUE(r.refresh());
  EXPECT_TRUE(r.on(r.mode, "VeltoModeLocalNetworkProtected")->isChecked());

  // The editor's Apply of two tunnel rules, fetched again.
  r.on(r.mode, "VeltoModeVeltoCustomRulesEdit")->click();
  auto* editor = r.mode.findChild<QDialog*>("VeltoSplitRulesEditorDialog");
  ASSERT_NE(editor, nullptr);
  // One plain domain and one keyword rule. Both go in a single "import tunnel" request and come
  // back counted as "Tunnel 2".
  editor->findChild<QPlainTextEdit*>("VeltoSplitRulesEditorText")
      ->setPlainText("example.com\nkeyword:video");
  editor->findChild<QPushButton*>("VeltoSplitRulesApply")->click();
  r.settle();
  // The relay accepts the editor only when the import succeeded, so its absence also shows that
  // the daemon took the rules.
  EXPECT_EQ(r.mode.findChild<QDialog*>("VeltoSplitRulesEditorDialog"), nullptr);
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on(r.mode, "VeltoModeVeltoCustomRulesEdit")->text(),
            "Tunnel 2 \u00b7 Direct 0 \u00b7 Block 0");

  // Settings: the split-DNS policy and servers, the API URL and the language, each shown from
  // the record that comes back.
  r.on(r.settings, "VeltoSettingsSplitDNSPolicyDualAuto")->click();
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on<QLabel>(r.settings, "VeltoSettingsSplitDNSConfiguredPolicy")->text(),
            "Configured policy: dual-auto");
  EXPECT_TRUE(r.on(r.settings, "VeltoSettingsSplitDNSPolicyDualAuto")->isChecked());
  r.on<QLineEdit>(r.settings, "VeltoSettingsSplitDNSLocal")->setText("1.1.1.1, 9.9.9.9");
  r.on(r.settings, "VeltoSettingsSplitDNSApply")->click();
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on<QLabel>(r.settings, "VeltoSettingsSplitDNSConfiguredLocal")->text(),
            "Configured local DNS: 1.1.1.1, 9.9.9.9");

  // The backend's port is known only at run time, so the URL and the texts compared with it are
  // built from it.
  const QString backendURL =
      QStringLiteral("https://127.0.0.1:%1").arg((*backend)->https_ports()[0]);
  r.on<QLineEdit>(r.settings, "VeltoSettingsAPIURL")->setText(backendURL);
  r.on(r.settings, "VeltoSettingsAPIURLApply")->click();
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on<QLabel>(r.settings, "VeltoSettingsAPIURLSummary")->text(),
            "API URL: " + backendURL);
  r.on(r.settings, "VeltoSettingsAPIURLReset")->click();
  ASSERT_TRUE(r.refresh());
  // Checks only that the backend's URL is gone; the address shown after a reset is not pinned
  // here.
  EXPECT_NE(r.on<QLabel>(r.settings, "VeltoSettingsAPIURLSummary")->text(),
            "API URL: " + backendURL);

  // Returns nothing, so ASSERT can be used inside; it leaves only this lambda, not the test. The
  // caller has to refresh() afterwards, as the button's text follows the fetched record.
  const auto pickLanguage = [&](const QString& key) {
    r.on(r.settings, "VeltoSettingsLanguage")->click();
    auto* dialog = r.settings.findChild<QDialog*>("VeltoLanguagePickerDialog");
    ASSERT_NE(dialog, nullptr);
    auto* rows = dialog->findChild<QListWidget*>("VeltoLanguagePickerList");
    for (int i = 0; i < rows->count(); ++i) {
      // Apply takes the current row, so the key must be one the list holds: "de" leads to
      // "language explicit de", while "system" is sent as a source with no language.
      if (rows->item(i)->data(Qt::UserRole).toString() == key) rows->setCurrentRow(i);
    }
    dialog->findChild<QPushButton*>("VeltoLanguagePickerApply")->click();
    r.settle();
  };
  pickLanguage("de");
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on(r.settings, "VeltoSettingsLanguage")->text(), "Deutsch");
  pickLanguage("system");
  ASSERT_TRUE(r.refresh());
  EXPECT_EQ(r.on(r.settings, "VeltoSettingsLanguage")->text(), "System");

  // Checked before the sequence below, so a refused request is reported with the daemon's error
  // and its log.
  EXPECT_TRUE(r.failures.isEmpty()) << r.failures.join("\n").toStdString() << h.DaemonLog();
  // Split, the GFWList switch and the region each went as a VeltoVPN split record.
  EXPECT_EQ(
      r.sent,
      (QStringList{"mode veltovpn global", "mode veltovpn split", "mode veltovpn split",
                   "mode veltovpn split", "local-network protected", "rules?", "import tunnel",
                   "dns-policy dual-auto", "dns-local 1.1.1.1,9.9.9.9", "api-url " + backendURL,
                   "api-url reset", "language explicit de", "language system "}));
}

}  // namespace
}  // namespace velto::e2e
