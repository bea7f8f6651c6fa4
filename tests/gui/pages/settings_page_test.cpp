// The settings page through a stand-in of the main window: what a snapshot shows, which signal
// each control sends (and when it only re-renders), the kill-switch confirmations, and the
// language picker.
#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMetaMethod>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/modes/kill_switch_confirm.h"
#include "gui/pages/settings_page.h"
#include "gui/widgets/toggle_switch.h"

namespace velto::gui {
namespace {

using namespace fixtures;

// Every signal of the page, recorded in declaration order.
struct AllSignals {
  explicit AllSignals(SettingsPage* page) {
    const QMetaObject& mo = SettingsPage::staticMetaObject;
    // Starting at `methodOffset` leaves out the signals inherited from `QWidget`. A signal added
    // to the page is picked up here without any edit.
    for (int i = mo.methodOffset(); i < mo.methodCount(); ++i) {
      const QMetaMethod m = mo.method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      names.append(QString::fromLatin1(m.name()));
      spies.push_back(std::make_unique<QSignalSpy>(page, m));
    }
  }
  // "name(args)" of every emission so far, then forgets them.
  QStringList take() {
    // The result is ordered by signal declaration, not by time of emission. Two different signals
    // sent by one click would come out in header order, so this cannot prove which was sent first.
    QStringList out;
    for (std::size_t i = 0; i < spies.size(); ++i) {
      for (const QList<QVariant>& args : *spies[i]) {
        QStringList parts;
        for (const QVariant& a : args) {
          parts.append(a.typeId() == QMetaType::QStringList ? a.toStringList().join("|")
                                                            : a.toString());
        }
        out.append(names[static_cast<qsizetype>(i)] + "(" + parts.join(",") + ")");
      }
      spies[i]->clear();
    }
    return out;
  }
  QStringList names;
  // Runs parallel to `names`: the same index gives a signal's name and its spy. Holding pointers
  // lets the vector grow without moving a spy.
  std::vector<std::unique_ptr<QSignalSpy>> spies;
};

// A stand-in of the main window: one page, the busy setter right after construction, a snapshot on
// every change.
struct SettingsHost {
  SettingsHost() : signals_(&page) {
    // The recording runner takes the place of the modal dialog. A click that asks for confirmation
    // gets its answer from `confirm.answers`, and the prompt is kept in `confirm.shown`.
    page.setConfirmRunner(confirm.runner());
    page.setSettingsBusy(false);
  }
  // Editing `state` alone changes nothing on the page; a test has to push it afterwards.
  void push() { page.setState(state); }
  template <typename T = QAbstractButton>
  T* control(const char* name) {
    // A wrong object name is reported with the name itself, which the test's own line would not
    // show when the lookup sits in a loop.
    T* w = page.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString text(const char* name) { return control<QLabel>(name)->text(); }
  QStringList click(const char* name) {
    QAbstractButton* b = control(name);
    // `QAbstractButton::click` does nothing on a disabled button, so the button is enabled first.
    // This reaches the handler's own checks as well. A test that cares about the enabled state has
    // to read it before calling this.
    b->setEnabled(true);
    b->click();
    // Taking the signals also clears the spies, so the next click reports only what came after
    // this one.
    return signals_.take();
  }
  QStringList toggle(const char* name) { return click(name); }

  // Declaration order matters from here down. The spies attach to `page`, so they are built after
  // it and destroyed before it, and the runner's source outlives the page that uses it.
  RecordingRunner confirm;
  SettingsPage page;
  SettingsPageState state;
  AllSignals signals_;
};

// The common starting point: everything valid, kill switch and system proxy off, one local DNS
// server, and SOCKS and HTTP on the same address. Tests change single fields from here. The log
// directory is padded with spaces so that the trimming shows in the label.
SettingsPageState fullState() {
  SettingsPageState s;
  s.runtime = runtimeWith(modeOf("auto", ""));
  s.runtime.autoConnect = "off";
  s.runtime.mode.systemProxy = "off";
  s.runtime.proxyListeners = {{"socks", "socks5", "127.0.0.1:1080"},
                              {"http", "http", "127.0.0.1:1080"}};
  s.killSwitch = killSwitchOff();
  s.apiURLConfig.valid = true;
  s.languageConfig = languageConfig("system", "", {{"de", "Deutsch (German)"}});
  s.splitDNS = splitDNS("", {"1.1.1.1"});
  s.configPaths = pathsWithLogDir(" /var/log/velto ");
  s.appearancePreference = "system";
  return s;
}

TEST(SettingsPage, SignalsKeepTheirOrder) {
  const QStringList expected = {"openRoutingModeRequested",
                                "setKillSwitchEnabledRequested",
                                "setKillSwitchModeRequested",
                                "switchToAutoAndEnableKillSwitchRequested",
                                "chooseModeForKillSwitchRequested",
                                "setSystemProxyRequested",
                                "setAPIURLRequested",
                                "resetAPIURLRequested",
                                "setAutoConnectRequested",
                                "setLanguageRequested",
                                "checkUpdateRequested",
                                "setProxyListenersRequested",
                                "setSplitDNSLocalRequested",
                                "setSplitDNSPolicyRequested",
                                "clearSplitDNSLocalRequested",
                                "resetSplitDNSRequested",
                                "repairDiagnosticsRequested",
                                "openLogsRequested",
                                "openExternalURLRequested",
                                "appearancePreferenceRequested",
                                "showVPNIPRequested",
                                "showWindowOnLaunchRequested",
                                "launchAtLoginRequested"};
  const QMetaObject& mo = SettingsPage::staticMetaObject;
  // The count covers every method the page itself declares to the meta-object system. A new slot,
  // an invokable method or a signal with a default argument, which adds a cloned entry, would
  // break it too. It is an assertion because the loop below indexes by the expected size.
  ASSERT_EQ(mo.methodCount() - mo.methodOffset(), expected.size());
  for (int i = 0; i < expected.size(); ++i) {
    const QMetaMethod m = mo.method(mo.methodOffset() + i);
    EXPECT_EQ(m.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(QString::fromLatin1(m.name()), expected[i]) << i;
  }
}

TEST(SettingsPage, InitialTextsAndLabelWidth) {
  // No snapshot is pushed here, so these are the texts the user sees before the first state
  // arrives.
  SettingsPage page;
  const auto text = [&](const char* n) { return page.findChild<QLabel*>(n)->text(); };
  EXPECT_EQ(text("VeltoSettingsKillSwitchSummary"), "Kill Switch: unavailable");
  EXPECT_EQ(text("VeltoSettingsAPIURLSummary"), "API URL: default");
  EXPECT_EQ(text("VeltoSettingsLogPath"), "Log directory unavailable");
  EXPECT_EQ(text("VeltoSettingsVersionSummary"), "Version: unavailable");
  EXPECT_EQ(text("VeltoSettingsSystemProxySummary"), "System Proxy: unavailable");
  EXPECT_EQ(text("VeltoSettingsSplitDNSSummary"), "Split DNS: unavailable");
  // The page is never shown, so `isVisible` would be false for every child. `isHidden` tells
  // whether the widget itself was hidden.
  EXPECT_TRUE(page.findChild<QLabel*>("VeltoSettingsMessage")->isHidden());
  EXPECT_TRUE(page.findChild<QWidget*>("VeltoSettingsKillSwitchExceptions")->isHidden());

  QFont font = page.font();
  font.setWeight(QFont::Medium);
  const QFontMetrics metrics(font);
  // The label column is as wide as the longest label in medium weight plus 8 pixels, but at least
  // 96. A longest text of 80 pixels gives 88 and so 96, while one of 100 pixels gives 108.
  int w = 96;
  for (const char* t : {"Kill Switch", "System Proxy", "Listen Address", "Policy", "Local DNS",
                        "Theme", "Language", "API URL"}) {
    w = std::max(w, metrics.horizontalAdvance(QString::fromLatin1(t)) + 8);
  }
  EXPECT_EQ(controlLabelWidth(page.font()), w);
  EXPECT_EQ(page.findChild<QLabel*>("VeltoFormLabel")->minimumWidth(), w);
}

TEST(SettingsPage, SnapshotToTexts) {
  SettingsHost w;
  w.state = fullState();
  w.state.apiURLConfig.apiURL = "";
  w.push();
  EXPECT_EQ(w.text("VeltoSettingsAPIURLSummary"), "API URL: default");
  w.state.apiURLConfig.apiURL = " https://api.example.net ";
  w.push();
  EXPECT_EQ(w.text("VeltoSettingsAPIURLSummary"), "API URL: https://api.example.net");
  EXPECT_EQ(w.control<QLineEdit>("VeltoSettingsAPIURL")->text(), "https://api.example.net");
  // The record still carries a URL here. An invalid record overrides it: the summary says
  // unavailable, and the edit and its Apply button are disabled.
  w.state.apiURLConfig.valid = false;
  w.push();
  EXPECT_EQ(w.text("VeltoSettingsAPIURLSummary"), "API URL: unavailable");
  EXPECT_FALSE(w.control<QLineEdit>("VeltoSettingsAPIURL")->isEnabled());
  EXPECT_FALSE(w.control("VeltoSettingsAPIURLApply")->isEnabled());

  EXPECT_EQ(w.text("VeltoSettingsLogPath"), "/var/log/velto");
  EXPECT_EQ(w.text("VeltoSettingsKillSwitchSummary"), "Kill Switch: Off");
  EXPECT_EQ(w.control("VeltoSettingsLanguage")->text(), "System");
  EXPECT_EQ(w.control("VeltoSettingsLanguage")->accessibleName(), "Language: System");

  // The exceptions row: hidden under lockdown; the LAN note for "on" with a direct local network;
  // both notes with a VeltoVPN split as well.
  const auto visible = [&](const char* n) {
    // `isVisibleTo` asks whether the widget would show if the page did, which works although this
    // page is never shown.
    return w.page.findChild<QWidget*>(n)->isVisibleTo(&w.page);
  };
  w.state.runtime.mode.localNetwork = "direct";
  w.state.killSwitch = killSwitchLockdown();
  w.push();
  EXPECT_FALSE(visible("VeltoSettingsKillSwitchExceptions"));
  w.state.killSwitch = killSwitchOn();
  w.push();
  EXPECT_TRUE(visible("VeltoSettingsKillSwitchExceptions"));
  EXPECT_TRUE(visible("VeltoSettingsKillSwitchLANExceptionText"));
  EXPECT_FALSE(visible("VeltoSettingsKillSwitchSplitExceptionText"));
  EXPECT_TRUE(visible("VeltoSettingsRoutingExceptionLink"));
  // The argument tells the receiver whether a split is involved: false when only the local network
  // is the exception, true in the split case further down.
  EXPECT_EQ(w.click("VeltoSettingsRoutingExceptionLink"),
            QStringList{"openRoutingModeRequested(false)"});
  w.state.runtime.mode = veltoVPNSplit(splitProfile("proxy"), "direct");
  w.push();
  EXPECT_TRUE(visible("VeltoSettingsKillSwitchLANExceptionText"));
  EXPECT_TRUE(visible("VeltoSettingsKillSwitchSplitExceptionText"));
  EXPECT_EQ(w.click("VeltoSettingsRoutingExceptionLink"),
            QStringList{"openRoutingModeRequested(true)"});

  // An invalid kill switch: the segments disabled, "Off" checked.
  w.state.killSwitch = KillSwitchInfo{};
  w.push();
  for (const char* n : {"VeltoSettingsKillSwitchOff", "VeltoSettingsKillSwitchOn",
                        "VeltoSettingsKillSwitchLockdown"}) {
    EXPECT_FALSE(w.control(n)->isEnabled()) << n;
  }
  EXPECT_TRUE(w.control("VeltoSettingsKillSwitchOff")->isChecked());
  w.state.killSwitch = killSwitchLockdown();
  w.push();
  // Both segments are read because moving to Lockdown must also release "Off", which the invalid
  // record left checked.
  EXPECT_TRUE(w.control("VeltoSettingsKillSwitchLockdown")->isChecked());
  EXPECT_FALSE(w.control("VeltoSettingsKillSwitchOff")->isChecked());

  // Theme checks; none for another stored word, and System then sends "system".
  w.state.appearancePreference = "dark";
  w.push();
  EXPECT_TRUE(w.control("VeltoAppearanceDark")->isChecked());
  // An unknown word must clear the "dark" check left from the previous push. No segment stands for
  // the stored value, so a click on System counts as a change.
  w.state.appearancePreference = "sepia";
  w.push();
  for (const char* n : {"VeltoAppearanceSystem", "VeltoAppearanceLight", "VeltoAppearanceDark"}) {
    EXPECT_FALSE(w.control(n)->isChecked()) << n;
  }
  EXPECT_EQ(w.click("VeltoAppearanceSystem"), QStringList{"appearancePreferenceRequested(system)"});

  // Proxy and DNS rows.
  w.state = fullState();
  w.state.runtime.proxyListeners = {{"socks", "socks5", "0.0.0.0:1080"},
                                    {"http", "http", "0.0.0.0:1080"}};
  w.state.runtime.pacStatus.present = true;
  w.state.runtime.mode.pacPort = 7890;
  w.state.runtime.mode.pacVersion = "3";
  // The snapshot's word is "lock-on", while the request sent from the same segment is "lock".
  w.state.runtime.mode.systemProxy = "lock-on";
  // The configured policy is empty while the third argument is "dual-auto". The segment follows
  // the latter, and the text below reports the configured one as default.
  w.state.splitDNS = splitDNS("", {}, "dual-auto");
  w.push();
  EXPECT_EQ(w.control<QLineEdit>("VeltoSettingsProxyListen")->text(), "0.0.0.0:1080");
  EXPECT_EQ(w.text("VeltoSettingsProxyListeners"),
            "SOCKS5: 0.0.0.0:1080\nHTTP: 0.0.0.0:1080\nPAC: http://127.0.0.1:7890/pac?v=3");
  EXPECT_EQ(w.text("VeltoSettingsSystemProxySummary"), "System Proxy: Lock");
  EXPECT_TRUE(w.control("VeltoSettingsSystemProxyLock")->isChecked());
  EXPECT_FALSE(visible("VeltoSettingsProxyAccess"));
  // One entry with a blank address is enough to show the row, with a text saying that access is
  // unavailable. With no entries at all the row is hidden.
  w.state.runtime.proxyAccessURLs = {{"lan", "http", " "}};
  w.push();
  EXPECT_TRUE(visible("VeltoSettingsProxyAccess"));
  EXPECT_EQ(w.text("VeltoSettingsProxyAccess"), "LAN access unavailable");
  EXPECT_TRUE(w.control("VeltoSettingsSplitDNSPolicyDualAuto")->isChecked());
  EXPECT_EQ(w.text("VeltoSettingsSplitDNSConfiguredPolicy"), "Configured policy: default");
  // "default" matches none of the three segments, so the one checked by the previous push must be
  // released.
  w.state.splitDNS = splitDNS("default", {}, "default");
  w.push();
  for (const char* n :
       {"VeltoSettingsSplitDNSPolicyTunnelOnly", "VeltoSettingsSplitDNSPolicyDualExplicit",
        "VeltoSettingsSplitDNSPolicyDualAuto"}) {
    EXPECT_FALSE(w.control(n)->isChecked()) << n;
  }
}

TEST(SettingsPage, HandlersToSignals) {
  SettingsHost w;
  w.state = fullState();
  w.state.apiURLConfig.apiURL = "https://api.example.net";
  w.push();
  auto* api = w.control<QLineEdit>("VeltoSettingsAPIURL");
  // The text is typed anew for each case, because a click can refresh the page and put the
  // snapshot's URL back into the edit.
  const auto applyAPI = [&](const QString& typed) {
    api->setText(typed);
    return w.click("VeltoSettingsAPIURLApply");
  };
  EXPECT_EQ(applyAPI("api2.example.net"),
            QStringList{"setAPIURLRequested(https://api2.example.net)"});
  EXPECT_EQ(applyAPI("//h"), QStringList{"setAPIURLRequested(https://h)"});
  EXPECT_EQ(applyAPI("HTTP://X"), QStringList{"setAPIURLRequested(HTTP://X)"});
  // Blank input while a URL is set sends an empty string, which the spy text shows as "()".
  EXPECT_EQ(applyAPI("  "), QStringList{"setAPIURLRequested()"});
  // Normalises to the current URL: nothing sent, the edit shows the normalised form... and the
  // refresh then puts the snapshot's URL back, which is the same text.
  EXPECT_EQ(applyAPI("api.example.net"), QStringList{});
  EXPECT_EQ(api->text(), "https://api.example.net");
  EXPECT_EQ(w.click("VeltoSettingsAPIURLReset"), QStringList{"resetAPIURLRequested()"});
  w.state.apiURLConfig.apiURL = "";
  w.push();
  EXPECT_EQ(applyAPI(" "), QStringList{});  // blank while the current URL is empty too

  // Switches: a request only when it differs from the snapshot; they do not flip themselves.
  EXPECT_EQ(w.toggle("VeltoSettingsLaunchAtLoginToggle"),
            QStringList{"launchAtLoginRequested(true)"});
  EXPECT_FALSE(w.control("VeltoSettingsLaunchAtLoginToggle")->isChecked());
  EXPECT_EQ(w.toggle("VeltoSettingsShowWindowOnLaunchToggle"),
            QStringList{"showWindowOnLaunchRequested(false)"});
  EXPECT_EQ(w.toggle("VeltoSettingsShowVPNIPToggle"), QStringList{"showVPNIPRequested(false)"});
  EXPECT_EQ(w.toggle("VeltoSettingsAutoConnectToggle"), QStringList{"setAutoConnectRequested(on)"});
  // The snapshot already says "system", so this is no change and nothing is sent.
  EXPECT_EQ(w.click("VeltoAppearanceSystem"), QStringList{});
  EXPECT_EQ(w.click("VeltoAppearanceDark"), QStringList{"appearancePreferenceRequested(dark)"});

  // An error is cleared by every request, not by a refresh.
  w.page.showError("  ");
  auto* message = w.control<QLabel>("VeltoSettingsMessage");
  EXPECT_EQ(message->text(), "Settings operation failed");
  EXPECT_FALSE(message->isHidden());
  EXPECT_EQ(w.click("VeltoAppearanceSystem"), QStringList{});
  EXPECT_FALSE(message->isHidden());
  EXPECT_EQ(w.click("VeltoSettingsRepair"), QStringList{"repairDiagnosticsRequested()"});
  EXPECT_TRUE(message->isHidden());

  // Proxy and DNS handlers.
  auto* listen = w.control<QLineEdit>("VeltoSettingsProxyListen");
  // This equals the address in the snapshot, so there is nothing to request.
  listen->setText("127.0.0.1:1080");
  EXPECT_EQ(w.click("VeltoSettingsProxyListenApply"), QStringList{});
  // One edit serves both listeners: the trimmed address is sent twice, once for each argument.
  listen->setText(" 0.0.0.0:1081 ");
  EXPECT_EQ(w.click("VeltoSettingsProxyListenApply"),
            QStringList{"setProxyListenersRequested(0.0.0.0:1081,0.0.0.0:1081)"});
  // Blank input is an error, not a request to clear. The page does not refresh here, so the typed
  // text stays for the user to correct.
  listen->setText("  ");
  EXPECT_EQ(w.click("VeltoSettingsProxyListenApply"), QStringList{});
  EXPECT_EQ(message->text(), "Enter proxy listen address.");
  EXPECT_EQ(listen->text(), "  ");
  auto* dns = w.control<QLineEdit>("VeltoSettingsSplitDNSLocal");
  // Commas and spaces both separate servers, and empty pieces are dropped, so the double space and
  // the trailing commas leave exactly three entries.
  dns->setText("1.1.1.1, 8.8.8.8  9.9.9.9,,");
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSApply"),
            QStringList{"setSplitDNSLocalRequested(1.1.1.1|8.8.8.8|9.9.9.9)"});
  w.state.splitDNS = splitDNS("", {"1.1.1.1", "9.9.9.9"}, "dual-auto");
  w.push();
  // The same servers in another order count as a change, since the lists are compared in sequence.
  // The next case, in the snapshot's order, sends nothing.
  dns->setText("9.9.9.9 1.1.1.1");
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSApply"),
            QStringList{"setSplitDNSLocalRequested(9.9.9.9|1.1.1.1)"});
  dns->setText("1.1.1.1,9.9.9.9");
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSApply"), QStringList{});
  // An empty edit sends an empty server list while servers are set. The Clear button has a signal
  // of its own.
  dns->setText("");
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSApply"), QStringList{"setSplitDNSLocalRequested()"});
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSClear"), QStringList{"clearSplitDNSLocalRequested()"});
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSReset"), QStringList{"resetSplitDNSRequested()"});
  // The segment is already checked because that policy is in effect, but the configured policy is
  // still empty. The click must therefore send, which turns the policy in effect into a configured
  // one.
  EXPECT_TRUE(w.control("VeltoSettingsSplitDNSPolicyDualAuto")->isChecked());
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSPolicyDualAuto"),
            QStringList{"setSplitDNSPolicyRequested(dual-auto)"});
  // Now the policy is configured and the server list is empty, so neither Clear nor the same
  // segment has anything to change.
  w.state.splitDNS = splitDNS("dual-auto", {});
  w.push();
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSClear"), QStringList{});
  EXPECT_EQ(w.click("VeltoSettingsSplitDNSPolicyDualAuto"), QStringList{});
  EXPECT_EQ(w.click("VeltoSettingsSystemProxyOff"), QStringList{});
  EXPECT_EQ(w.click("VeltoSettingsSystemProxyLock"), QStringList{"setSystemProxyRequested(lock)"});

  // The links and the actions no busy flag holds back.
  EXPECT_EQ(w.click("VeltoSettingsOpenLogs"), QStringList{"openLogsRequested()"});
  EXPECT_EQ(w.click("VeltoSettingsFAQ"),
            QStringList{"openExternalURLRequested(https://www.velto.app/faq)"});
  // The explicit language puts "/de/" into the download address.
  w.state.languageConfig = languageConfig("explicit", "de", {{"de", "Deutsch (German)"}});
  w.push();
  EXPECT_EQ(w.click("VeltoSettingsOpenDownloadPage"),
            QStringList{"openExternalURLRequested(https://www.velto.app/de/download/windows)"});
  EXPECT_EQ(w.click("VeltoSettingsCheckUpdate"), QStringList{"checkUpdateRequested()"});
}

TEST(SettingsPage, BusyFlags) {
  SettingsHost w;
  w.state = fullState();
  w.push();
  // An unchanged value does not refresh: a control the user moved stays where it is.
  w.control("VeltoSettingsKillSwitchOn")->setChecked(true);
  w.page.setSettingsBusy(false);
  EXPECT_TRUE(w.control("VeltoSettingsKillSwitchOn")->isChecked());
  w.page.setSettingsBusy(true);
  EXPECT_TRUE(w.control("VeltoSettingsKillSwitchOff")->isChecked());

  // Gated exactly on the controls the page lists.
  for (const char* n :
       {"VeltoSettingsAutoConnectToggle", "VeltoSettingsKillSwitchOn", "VeltoSettingsAPIURLApply",
        "VeltoSettingsAPIURLReset", "VeltoSettingsLanguage", "VeltoSettingsRepair",
        "VeltoSettingsProxyListenApply", "VeltoSettingsSplitDNSPolicyDualAuto",
        "VeltoSettingsSplitDNSApply", "VeltoSettingsSplitDNSClear", "VeltoSettingsSplitDNSReset"}) {
    // This has to come before the click, because the helper enables the button. The click then
    // proves that the handler itself refuses while busy, not just the disabled widget.
    EXPECT_FALSE(w.control(n)->isEnabled()) << n;
    EXPECT_EQ(w.click(n), QStringList{}) << n;
  }
  for (const char* n : {"VeltoSettingsLaunchAtLoginToggle", "VeltoSettingsShowVPNIPToggle",
                        "VeltoSettingsShowWindowOnLaunchToggle", "VeltoAppearanceLight",
                        "VeltoSettingsSystemProxyOn", "VeltoSettingsOpenLogs",
                        "VeltoSettingsCheckUpdate", "VeltoSettingsFAQ"}) {
    EXPECT_TRUE(w.control(n)->isEnabled()) << n;
  }
  EXPECT_FALSE(w.control<QLineEdit>("VeltoSettingsAPIURL")->isEnabled());
  EXPECT_FALSE(w.control<QLineEdit>("VeltoSettingsSplitDNSLocal")->isEnabled());
  EXPECT_EQ(w.click("VeltoSettingsSystemProxyOn"), QStringList{});  // enabled, but only refreshes
  // The launch switch still sends its request while settings are busy.
  EXPECT_EQ(w.click("VeltoSettingsLaunchAtLoginToggle"),
            QStringList{"launchAtLoginRequested(true)"});
  w.page.setSettingsBusy(false);

  // The update check has its own busy flag, tested after the settings flag is off again so that
  // only this one can disable the button.
  w.page.setUpdateCheckBusy(true);
  EXPECT_EQ(w.control("VeltoSettingsCheckUpdate")->text(), "Working...");
  EXPECT_FALSE(w.control("VeltoSettingsCheckUpdate")->isEnabled());
  EXPECT_EQ(w.click("VeltoSettingsCheckUpdate"), QStringList{});
  w.page.setUpdateCheckBusy(false);
  EXPECT_EQ(w.control("VeltoSettingsCheckUpdate")->text(), "Check for Updates");

  // Size hints depend on font and style, so both texts are measured after the theme is applied.
  // The minimum width has to cover the wider one, or the button would change width when the check
  // starts.
  w.page.applyTheme(themePalette(ColorScheme::Dark));
  auto* update = w.control<QPushButton>("VeltoSettingsCheckUpdate");
  const int idle = update->sizeHint().width();
  update->setText("Working...");
  const int working = update->sizeHint().width();
  update->setText("Check for Updates");
  EXPECT_GE(update->minimumWidth(), std::max(idle, working));
}

// One click on one segment: the starting state, the answers given to prompts, and the expected
// result. `transport` is used only when `split` is false, since a split brings its own mode.
struct KillSwitchRow {
  const char* name;
  KillSwitchInfo killSwitch;
  QString transport;
  QString localNetwork;
  bool split;
  const char* segment;
  // Answers are used by index: 0 cancels, 1 accepts and 2 picks the extra choice where the prompt
  // has one. Empty means that no prompt is expected.
  QList<int> answers;
  // The trailing underscore is needed because plain `signals` is a macro in Qt.
  QStringList signals_;
  QString prompt = {};
  QString error = {};
};

TEST(SettingsKillSwitch, Table) {
  // Titles come from the same functions the page uses, so rewording a prompt does not break the
  // table. An empty runtime is enough for the lockdown title; the message is compared below with
  // the row's own runtime.
  const QString turnOff = turnOffKillSwitchOptions().title;
  const QString needsVpn = killSwitchNeedsVpnModeOptions().title;
  const QString lockdown = enableLockdownOptions(RuntimeInfo{}).title;
  // The proxy is what makes the VPN prompt appear: turning on from "off" asks first, while
  // WireGuard or an empty transport sends at once. Going from lockdown to "on" does not ask even
  // with the proxy. Lockdown with the proxy gives an error instead of a prompt, and otherwise asks
  // only when a split or a direct local network is in play.
  const std::vector<KillSwitchRow> rows = {
      {"invalid record",
       KillSwitchInfo{},
       "auto",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {},
       {}},
      {"the current segment",
       killSwitchOn(),
       "auto",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {},
       {}},
      {"Off, Turn Off",
       killSwitchOn(),
       "auto",
       "protected",
       false,
       "VeltoSettingsKillSwitchOff",
       {1},
       {"setKillSwitchEnabledRequested(false)"},
       turnOff},
      {"Off, Keep On",
       killSwitchLockdown(),
       "auto",
       "protected",
       false,
       "VeltoSettingsKillSwitchOff",
       {0},
       {},
       turnOff},
      {"On from lockdown",
       killSwitchLockdown(),
       "proxy",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {},
       {"setKillSwitchModeRequested(on)"}},
      {"On with WireGuard",
       killSwitchOff(),
       "wireguard",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {},
       {"setKillSwitchEnabledRequested(true)"}},
      {"On with no transport",
       killSwitchOff(),
       "",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {},
       {"setKillSwitchEnabledRequested(true)"}},
      {"On with the proxy, switch to Automatic",
       killSwitchOff(),
       "proxy",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {1},
       {"switchToAutoAndEnableKillSwitchRequested()"},
       needsVpn},
      {"On with the proxy, choose a mode",
       killSwitchOff(),
       "proxy",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {2},
       {"chooseModeForKillSwitchRequested()"},
       needsVpn},
      {"On with the proxy, cancel",
       killSwitchOff(),
       "proxy",
       "protected",
       false,
       "VeltoSettingsKillSwitchOn",
       {0},
       {},
       needsVpn},
      {"Lockdown with the proxy",
       killSwitchOff(),
       "proxy",
       "protected",
       false,
       "VeltoSettingsKillSwitchLockdown",
       {},
       {},
       {},
       "Choose a VPN mode before enabling Lockdown."},
      {"Lockdown, protected, no split",
       killSwitchOn(),
       "auto",
       "protected",
       false,
       "VeltoSettingsKillSwitchLockdown",
       {},
       {"setKillSwitchModeRequested(lockdown)"}},
      {"Lockdown with a split, accepted",
       killSwitchOn(),
       "veltovpn",
       "protected",
       true,
       "VeltoSettingsKillSwitchLockdown",
       {1},
       {"setKillSwitchModeRequested(lockdown)"},
       lockdown},
      {"Lockdown with a direct local network, declined",
       killSwitchOff(),
       "auto",
       "direct",
       false,
       "VeltoSettingsKillSwitchLockdown",
       {0},
       {},
       lockdown},
  };
  for (const KillSwitchRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host for each row keeps prompts, errors and checked segments from leaking into the
    // next one.
    SettingsHost w;
    w.state = fullState();
    w.state.killSwitch = row.killSwitch;
    w.state.runtime.mode = row.split ? veltoVPNSplit(splitProfile("proxy"), row.localNetwork)
                                     : modeOf(row.transport, "", row.localNetwork);
    w.push();
    w.confirm.answers = row.answers;
    // The helper enables the segment first, so the invalid-record row proves that the handler
    // refuses, not just the disabled button.
    EXPECT_EQ(w.click(row.segment), row.signals_);
    EXPECT_EQ(w.confirm.shown.size(), row.prompt.isEmpty() ? 0 : 1);
    // The second check avoids reading an entry that does not exist when the expected prompt never
    // came; the count above has already failed by then.
    if (!row.prompt.isEmpty() && !w.confirm.shown.isEmpty()) {
      EXPECT_EQ(w.confirm.shown[0].title, row.prompt);
      if (row.prompt == lockdown) {
        // The lockdown message depends on the runtime, so it must be built from this row's state.
        EXPECT_EQ(w.confirm.shown[0].message, enableLockdownOptions(w.state.runtime).message);
      }
    }
    auto* message = w.control<QLabel>("VeltoSettingsMessage");
    // A hidden label counts as no error, so text left in it does not matter.
    EXPECT_EQ(message->isHidden() ? QString() : message->text(), row.error);
    // Every outcome leaves the segments on the snapshot's key.
    const QString key = !row.killSwitch.mode.isEmpty() ? row.killSwitch.mode
                        : row.killSwitch.enabled       ? "on"
                                                       : "off";
    const QString checked = w.control("VeltoSettingsKillSwitchOff")->isChecked()  ? "off"
                            : w.control("VeltoSettingsKillSwitchOn")->isChecked() ? "on"
                                                                                  : "lockdown";
    EXPECT_EQ(checked, key);
  }
}

// One real confirmation, answered by its own button.
TEST(SettingsKillSwitch, RealDialogAnswers) {
  // No confirm runner is set here, so the page opens its own dialog.
  SettingsPage page;
  SettingsPageState s = fullState();
  s.killSwitch = killSwitchOn();
  page.setState(s);
  page.show();
  QSignalSpy off(&page, &SettingsPage::setKillSwitchEnabledRequested);
  // The timer has to be queued before the click. The confirmation blocks inside the click and runs
  // its own event loop, and that loop fires the timer and presses the button.
  QTimer::singleShot(0, [] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(top);
      if (dialog == nullptr || !dialog->isVisible()) continue;
      for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
        if (b->text() == turnOffKillSwitchOptions().acceptText) b->click();
      }
    }
  });
  // This returns only after the dialog has been answered, so the signal can be checked straight
  // away without waiting.
  page.findChild<QPushButton*>("VeltoSettingsKillSwitchOff")->click();
  ASSERT_EQ(off.size(), 1);
  EXPECT_FALSE(off[0][0].toBool());
}

}  // namespace
}  // namespace velto::gui
