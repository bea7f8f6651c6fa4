// The mode page through a stand-in of the main window (it pushes state and the busy flags as the
// main window does): what each click asks for, what a render shows, and the region picker it
// opens.
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/region_picker_dialog.h"
#include "gui/widgets/toggle_switch.h"

namespace velto::gui {
namespace {

using namespace fixtures;

// A stand-in of the main window: it creates the page, hands it the two delayed busy indicators
// and the split-rule flags, and pushes the application state on every refresh.
struct ModeHost {
  // The recording runner is set before any click, so prompts are answered from confirm.answers
  // instead of opening a modal dialog. No state is pushed here, which lets a test read the texts
  // the page has before its first render.
  ModeHost() {
    page.setConfirmRunner(confirm.runner());
    page.setModeBusy(false);
    page.setSettingsBusy(false);
    page.setSplitRulesLoading(false);
    page.setSplitRulesSaving(false);
  }
  // Pushes every field at once. A test that changes a field must call this or show() before the
  // page sees it.
  void refreshFromState() {
    page.updateFromState(runtime, killSwitch, rules, modeBusy, settingsBusy, rulesLoading,
                         rulesSaving);
  }
  // Stores the mode and renders it; it does not make the widget visible, which is page.show().
  // Leaving out the second argument resets the kill switch to off instead of keeping the earlier
  // one.
  void show(const ModeInfo& mode, const KillSwitchInfo& ks = killSwitchOff()) {
    runtime = runtimeWith(mode);
    killSwitch = ks;
    refreshFromState();
  }
  // The default type covers push buttons and switches alike, so most callers need only the name.
  // ASSERT macros cannot be used in a function that returns a value, so a missing control is
  // recorded as a failure and null is returned.
  template <typename T = QAbstractButton>
  T* control(const char* name) {
    T* w = page.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // A closed picker is still found until its deferred delete has run, so tests flush those events
  // before they open another one or expect null.
  QDialog* picker() { return page.findChild<QDialog*>("VeltoRegionPickerDialog"); }

  // Declared before page so that it is destroyed after it.
  RecordingRunner confirm;
  ModePage page;
  RuntimeInfo runtime;
  KillSwitchInfo killSwitch;
  SplitRulesInfo rules;
  // These are the host's copies. Calling a setter on page directly does not change them, and the
  // next refresh pushes the stored values again.
  bool modeBusy = false, settingsBusy = false, rulesLoading = false, rulesSaving = false;
};

// Works on a copy, so several rows can start from the same base mode.
ModeInfo withLastVeltoVPN(ModeInfo m, const QString& policy) {
  m.lastVeltoVPNPolicy = policy;
  return m;
}

ModeInfo withLastProxy(ModeInfo m, const QString& policy, const SplitProfileInfo& profile = {}) {
  m.lastProxyPolicy = policy;
  m.lastProxySplitProfile = profile;
  return m;
}

// One click and all it may cause. An empty expect means that no mode request is sent, and an empty
// localNetwork means the same for the local network signal. The answers are used up by the
// prompts: 0 cancels, 1 accepts. The defaulted fields at the end let rows without a prompt stop
// after expect.
struct ClickRow {
  const char* name;
  ModeInfo mode;
  KillSwitchInfo killSwitch;
  bool modeBusy, settingsBusy;
  const char* click;
  QList<int> answers;
  std::optional<ModeInfo> expect;
  int prompts = 0;
  bool openSettings = false;
  QString localNetwork = {};
};

TEST(ModePage, ClicksToRequests) {
  const ModeInfo automatic = modeOf("auto", "");
  // The two flags are GFWList and custom rules, here off and on. The route "proxy" is the one the
  // Tunnel button stands for, so clicking Tunnel on this profile changes nothing while Direct
  // does.
  const SplitProfileInfo vpnProfile = splitProfile("proxy", {"cn"}, false, true);
  const ModeInfo vpnSplit = veltoVPNSplit(vpnProfile);
  const ModeInfo proxySplitMode = proxySplit(splitProfile("proxy", {"cn"}));
  // A bypass-region policy counts as split already, so clicking Split from it sends nothing.
  const ModeInfo bypass = modeOf("veltovpn", "bypass-region");
  // The first rows fix how a remembered policy is read. For VeltoVPN, " global " is trimmed and
  // gives global, while "Global" and "gfwlist" give split. For the proxy, " SPLIT " gives split in
  // spite of its case, and an empty policy is decided by the remembered profile: the default one
  // gives global, any other tried here gives split.
  const std::vector<ClickRow> rows = {
      {"the transport in force",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoVPN",
       {},
       std::nullopt},
      {"last VeltoVPN policy gfwlist",
       withLastVeltoVPN(automatic, "gfwlist"),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoVPN",
       {},
       modeChoice("veltovpn", "split")},
      {"last VeltoVPN policy \" global \"",
       withLastVeltoVPN(automatic, " global "),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoVPN",
       {},
       modeChoice("veltovpn", "global")},
      {"last VeltoVPN policy Global is not lower-cased",
       withLastVeltoVPN(automatic, "Global"),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoVPN",
       {},
       modeChoice("veltovpn", "split")},
      {"lockdown is always global",
       withLastVeltoVPN(automatic, "gfwlist"),
       killSwitchLockdown(),
       false,
       false,
       "VeltoModeVeltoVPN",
       {},
       modeChoice("veltovpn", "global")},
      {"last proxy policy \" SPLIT \"",
       withLastProxy(automatic, " SPLIT "),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoProxy",
       {},
       modeChoice("proxy", "split")},
      {"empty last proxy policy, default profile remembered",
       withLastProxy(automatic, "", defaultProxySplitProfile()),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoProxy",
       {},
       modeChoice("proxy", "global")},
      {"empty last proxy policy, another profile remembered",
       withLastProxy(automatic, "", splitProfile("direct", {"us"})),
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoProxy",
       {},
       modeChoice("proxy", "split")},
      {"kill switch on, Cancel",
       automatic,
       killSwitchOn(),
       false,
       false,
       "VeltoModeVeltoProxy",
       {0},
       std::nullopt,
       1,
       false},
      {"kill switch on, Open Settings",
       automatic,
       killSwitchOn(),
       false,
       false,
       "VeltoModeVeltoProxy",
       {1},
       std::nullopt,
       1,
       true},
      {"kill switch on, proxy split change",
       proxySplitMode,
       killSwitchOn(),
       false,
       false,
       "VeltoModeProxyDefaultDirect",
       {0},
       std::nullopt,
       1,
       false},
      {"VeltoVPN Split while in bypass-region",
       bypass,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoSplit",
       {},
       std::nullopt},
      {"VeltoVPN Global from split",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoGlobal",
       {},
       modeChoice("veltovpn", "global")},
      {"mode busy sends nothing",
       automatic,
       killSwitchOff(),
       true,
       false,
       "VeltoModeWireGuard",
       {},
       std::nullopt},
      {"default route Direct",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoDefaultDirect",
       {},
       withVeltoVPNSplitDefaultRoute(vpnSplit, "direct")},
      {"default route in force",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoDefaultTunnel",
       {},
       std::nullopt},
      {"GFWList on",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoGFWList",
       {},
       withVeltoVPNSplitGFWList(vpnSplit, true)},
      {"custom rules off",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeVeltoCustomRules",
       {},
       withVeltoVPNSplitCustomRules(vpnSplit, false)},
      {"proxy GFWList on",
       proxySplitMode,
       killSwitchOff(),
       false,
       false,
       "VeltoModeProxyGFWList",
       {},
       withProxySplitGFWList(proxySplitMode, true)},
      {"local network in force",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeLocalNetworkProtected",
       {},
       std::nullopt},
      {"local network Direct",
       vpnSplit,
       killSwitchOff(),
       false,
       false,
       "VeltoModeLocalNetworkDirect",
       {},
       std::nullopt,
       0,
       false,
       "direct"},
      {"settings busy: no local network",
       vpnSplit,
       killSwitchOff(),
       false,
       true,
       "VeltoModeLocalNetworkDirect",
       {},
       std::nullopt},
  };
  for (const ClickRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new host for each row keeps answers, prompts and state from leaking into the next one.
    ModeHost w;
    // The flags and answers must be in place before show(), which pushes the flags to the page.
    w.modeBusy = row.modeBusy;
    w.settingsBusy = row.settingsBusy;
    w.confirm.answers = row.answers;
    w.show(row.mode, row.killSwitch);
    w.page.show();
    // The spies are attached after the render, so they count only what the click causes.
    QSignalSpy mode(&w.page, &ModePage::setModeRequested);
    QSignalSpy lan(&w.page, &ModePage::setLocalNetworkRequested);
    QSignalSpy settings(&w.page, &ModePage::openKillSwitchSettingsRequested);
    QAbstractButton* button = w.control(row.click);
    ASSERT_NE(button, nullptr);
    // A disabled control cannot be clicked by the user; drive its handler all the same.
    button->setEnabled(true);
    button->click();
    // This has to be an ASSERT, because the next lines read the first recorded signal.
    ASSERT_EQ(mode.size(), row.expect ? 1 : 0);
    if (row.expect) {
      const ModeInfo sent = mode[0][0].value<ModeInfo>();
      EXPECT_EQ(sent, *row.expect);
      // A mode that is asked for goes out with valid unset; only its choice is filled in.
      EXPECT_FALSE(sent.valid);
    }
    EXPECT_EQ(lan.size(), row.localNetwork.isEmpty() ? 0 : 1);
    if (!row.localNetwork.isEmpty()) EXPECT_EQ(lan[0][0].toString(), row.localNetwork);
    // The prompt count is checked for every row, so a click that should go straight through also
    // fails if it asks first.
    EXPECT_EQ(w.confirm.shown.size(), row.prompts);
    if (row.prompts > 0) {
      EXPECT_EQ(w.confirm.shown[0].title, proxyNeedsKillSwitchOffOptions().title);
    }
    EXPECT_EQ(settings.size(), row.openSettings ? 1 : 0);
  }
}

TEST(ModePage, RegionPickerFromThePage) {
  ModeHost w;
  const ModeInfo vpn = veltoVPNSplit(splitProfile("proxy", {"jp"}, true, true));
  w.show(vpn);
  w.page.show();
  QSignalSpy mode(&w.page, &ModePage::setModeRequested);
  auto* regions = w.control<QPushButton>("VeltoModeVeltoRegions");
  // Regions are the exception to the default route. With the default "proxy" they go direct, so
  // both the button and the dialog title say Direct.
  EXPECT_EQ(regions->text(), "Direct Regions: JP - Japan");
  regions->click();
  ASSERT_NE(w.picker(), nullptr);
  EXPECT_EQ(w.picker()->windowTitle(), "Regions use Direct");
  w.picker()->findChild<QPushButton*>("VeltoRegionPickerApply")->click();
  // Without this flush the next picker() could return the dialog that was just closed.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(mode.size(), 0);  // unchanged regions

  regions->click();
  // The new dialog starts with "jp" ticked from the mode in force. Ticking "de" adds to it, so
  // both regions are sent.
  auto* list = w.picker()->findChild<QListWidget*>("VeltoRegionPickerList");
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString() == "de")
      list->item(i)->setCheckState(Qt::Checked);
  }
  w.picker()->findChild<QPushButton*>("VeltoRegionPickerApply")->click();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(mode.size(), 1);
  // The expected mode is built from vpn, so this also checks that the route and both flags pass
  // through the picker unchanged.
  EXPECT_EQ(mode[0][0].value<ModeInfo>(), withVeltoVPNSplitRegions(vpn, {"jp", "de"}));

  // While a mode change is in flight the button stays enabled and the picker is read-only.
  w.page.setModeBusy(true);
  EXPECT_TRUE(regions->isEnabled());
  regions->click();
  ASSERT_NE(w.picker(), nullptr);
  EXPECT_FALSE(w.picker()->findChild<QPushButton*>("VeltoRegionPickerApply")->isEnabled());
  // Apply is disabled here, so the dialog is accepted directly. The page must drop the result, and
  // the count stays at 1.
  w.picker()->accept();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(mode.size(), 1);

  // The proxy picker with the kill switch on asks first and opens nothing.
  ModeHost p;
  // The single answer cancels the prompt. One prompt and no dialog show that the kill switch is
  // checked before the picker is created.
  p.confirm.answers = {0};
  p.show(proxySplit(splitProfile("proxy", {})), killSwitchOn());
  p.control("VeltoModeProxyRegions")->click();
  EXPECT_EQ(p.confirm.shown.size(), 1);
  EXPECT_EQ(p.picker(), nullptr);
}

TEST(ModePage, RulesButtonLockdownAndStatus) {
  ModeHost w;
  // Before the first render: the initial texts.
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryTitle")->text(), "Unavailable");
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryDetail")->text(), "Daemon mode is not available.");
  EXPECT_EQ(w.control<QLabel>("VeltoModeLocalNetworkHelp")->text(),
            "To access devices on your local network, such as printers and NAS, select Direct.");

  // The custom rules flag is on in this profile, and the three lists given below are the tunnel,
  // direct and block rules in that order.
  const ModeInfo vpn = veltoVPNSplit(splitProfile("proxy", {}, false, true));
  w.rules = splitRules({"example.com"}, {}, {"ads.example"});
  w.rulesSaving = true;
  w.rulesLoading = true;
  w.show(vpn);
  auto* edit = w.control<QPushButton>("VeltoModeVeltoCustomRulesEdit");
  // Saving wins when both flags are set, and it is the only one of the two that disables the
  // button.
  EXPECT_EQ(edit->text(), "Saving rules...");
  EXPECT_FALSE(edit->isEnabled());
  // Only the page is told. The host's own rulesSaving stays true and goes out again with the next
  // show().
  w.page.setSplitRulesSaving(false);
  EXPECT_EQ(edit->text(), "Loading rules...");
  EXPECT_TRUE(edit->isEnabled());
  w.page.setSplitRulesLoading(false);
  // With both flags cleared the text falls back to the number of rules in each list: one, none and
  // one.
  EXPECT_EQ(edit->text(), "Tunnel 1 \u00b7 Direct 0 \u00b7 Block 1");

  const auto [title, detail] = modeStatusTexts(w.runtime);
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryTitle")->text(), title);
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryDetail")->text(), detail);
  w.page.setModeBusy(true);
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryTitle")->text(), "Switching mode...");
  // A switch in flight replaces the title only; the detail line still describes the mode in force.
  EXPECT_EQ(w.control<QLabel>("VeltoModeSummaryDetail")->text(), detail);
  w.page.setModeBusy(false);

  w.show(modeOf("veltovpn", "global"), killSwitchLockdown());
  // Lockdown leaves these transports open and closes the proxy, which the checks below find
  // disabled with the reason in its tooltip.
  for (const char* name : {"VeltoModeAuto", "VeltoModeWireGuard", "VeltoModeVeltoVPN"}) {
    EXPECT_TRUE(w.control(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(w.control("VeltoModeVeltoProxy")->isEnabled());
  EXPECT_EQ(w.control("VeltoModeVeltoProxy")->toolTip(), "Turn off Lockdown to change this mode.");
  EXPECT_TRUE(w.control("VeltoModeVeltoGlobal")->isEnabled());
  // Under Lockdown, Global is the only VeltoVPN policy left, and neither proxy policy can be
  // chosen.
  for (const char* name : {"VeltoModeVeltoSplit", "VeltoModeProxyGlobal", "VeltoModeProxySplit"}) {
    EXPECT_FALSE(w.control(name)->isEnabled()) << name;
    EXPECT_EQ(w.control(name)->toolTip(), "Turn off Lockdown to change this mode.") << name;
  }
  // An enabled control must carry no leftover reason.
  EXPECT_EQ(w.control("VeltoModeVeltoGlobal")->toolTip(), "");
  const QString lockdownHelp = "Turn off Lockdown to allow direct local network access.";
  EXPECT_EQ(w.control<QLabel>("VeltoModeLocalNetworkHelp")->text(), lockdownHelp);
  EXPECT_FALSE(w.control("VeltoModeLocalNetworkDirect")->isEnabled());
  EXPECT_EQ(w.control("VeltoModeLocalNetworkDirect")->toolTip(), lockdownHelp);
  // Protected stays available, since Lockdown rules out only direct access.
  EXPECT_TRUE(w.control("VeltoModeLocalNetworkProtected")->isEnabled());

  // With the kill switch on but no Lockdown, the proxy button stays enabled so that a click can
  // bring up the prompt; the tooltip gives the reason beforehand.
  w.show(modeOf("auto", ""), killSwitchOn());
  EXPECT_TRUE(w.control("VeltoModeVeltoProxy")->isEnabled());
  EXPECT_EQ(w.control("VeltoModeVeltoProxy")->toolTip(),
            "Kill Switch blocks Velto Proxy. Open Settings to turn it off.");

  // Daemon mode unavailable: no transport checked, the transports stay enabled, LAN locked.
  w.runtime = RuntimeInfo{};
  w.killSwitch = KillSwitchInfo{};
  w.refreshFromState();
  for (const char* name :
       {"VeltoModeAuto", "VeltoModeWireGuard", "VeltoModeVeltoVPN", "VeltoModeVeltoProxy"}) {
    EXPECT_FALSE(w.control(name)->isChecked()) << name;
    EXPECT_TRUE(w.control(name)->isEnabled()) << name;
  }
  EXPECT_FALSE(w.control("VeltoModeLocalNetworkDirect")->isEnabled());
}

// Every named control's enabled, checked, text, tooltip and visible state.
QStringList renderOf(ModePage& page) {
  // One line for each named widget, for example "VeltoModeAuto e v tip= [x] Automatic" when it is
  // enabled, visible, without a tooltip and checked. Unnamed widgets are left out.
  QStringList out;
  for (QWidget* w : page.findChildren<QWidget*>()) {
    if (w->objectName().isEmpty()) continue;
    QString line = w->objectName() + (w->isEnabled() ? " e" : " -") +
                   (w->isVisibleTo(&page) ? " v" : " h") + " tip=" + w->toolTip();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      line += (b->isChecked() ? " [x] " : " [ ] ") + b->text();
    } else if (auto* l = qobject_cast<QLabel*>(w)) {
      line += " " + l->text();
    }
    out.append(line);
  }
  return out;
}

// Renders one state, then another, then the first again, and expects the same picture both times.
// A render that sets a text, tooltip or flag in one case without resetting it in the others fails
// here. The five states give 20 ordered pairs.
TEST(ModePage, RenderLeavesNoStateBehind) {
  struct State {
    ModeInfo mode;
    KillSwitchInfo killSwitch;
    bool modeBusy, settingsBusy, loading, saving;
  };
  // The states differ in transport, kill switch and busy flags, so that each pair has something to
  // overwrite. A new conditional part of the page needs a state here that switches it on.
  const std::vector<State> states = {
      {veltoVPNSplit(splitProfile("direct", {"jp", "us", "de"}, true, false), "direct"),
       killSwitchOff(), false, false, false, false},
      {modeOf("proxy", "global"), killSwitchOn(), true, false, false, false},
      {proxySplit(splitProfile("direct", {"us"}, true)), killSwitchOff(), false, true, true, false},
      {modeOf("veltovpn", "global"), killSwitchLockdown(false), false, false, false, true},
      {modeOf("wireguard", ""), KillSwitchInfo{}, false, false, false, false},
  };
  for (std::size_t first = 0; first < states.size(); ++first) {
    for (std::size_t second = 0; second < states.size(); ++second) {
      if (first == second) continue;
      // A fresh page makes the first render of each pair one that no earlier state has touched.
      ModeHost w;
      w.page.show();
      // Every flag is assigned on each call, because the host keeps the values of the state
      // rendered before.
      const auto render = [&](const State& s) {
        w.rules = splitRules({"a"}, {"b"});
        w.modeBusy = s.modeBusy;
        w.settingsBusy = s.settingsBusy;
        w.rulesLoading = s.loading;
        w.rulesSaving = s.saving;
        w.show(s.mode, s.killSwitch);
        return renderOf(w.page);
      };
      const QStringList once = render(states[first]);
      render(states[second]);
      EXPECT_EQ(render(states[first]), once) << first << " then " << second;
    }
  }
}

// One real prompt, answered by its own "Open Settings" button.
TEST(ModePage, RealPromptOpensSettings) {
  // No confirm runner is set on this page, so the click opens the real dialog.
  ModePage page;
  page.updateFromState(runtimeWith(modeOf("auto", "")), killSwitchOn(), SplitRulesInfo{}, false,
                       false, false, false);
  page.show();
  QSignalSpy settings(&page, &ModePage::openKillSwitchSettingsRequested);
  QSignalSpy mode(&page, &ModePage::setModeRequested);
  // Queued before the click because the modal prompt blocks click() until it is closed. The timer
  // fires inside the dialog's own event loop and presses the button there.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr) return;
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      // The button is found by the accept text of the options themselves, so a change of wording
      // does not break the test.
      if (b->text() == proxyNeedsKillSwitchOffOptions().acceptText) b->click();
    }
  });
  page.findChild<QPushButton*>("VeltoModeVeltoProxy")->click();
  EXPECT_EQ(settings.size(), 1);
  EXPECT_EQ(mode.size(), 0);
  // The click asked for a transport that was not taken, so the button must not stay checked.
  EXPECT_FALSE(page.findChild<QPushButton*>("VeltoModeVeltoProxy")->isChecked());
}

}  // namespace
}  // namespace velto::gui
