// The kill-switch and mode texts, the local-network mode, and the confirmations' options through
// a recording runner, with one real dialog answered by its buttons.
#include <QApplication>
#include <QDialog>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/modes/kill_switch_confirm.h"
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

using fixtures::killSwitch;
using fixtures::mode;

// Checks the wording shown for modes, kill switch, local network and confirmations, mostly as
// whole strings. runtimeOf() marks its runtime valid, because an invalid one leads to the
// "Unavailable" texts instead. The confirmations take a runner that stands in for the dialog:
// RecordingRunner keeps the options it is given and returns a scripted answer, so texts and answer
// handling are checked without a window. The last test passes no runner and answers a real modal
// dialog from a timer.
RuntimeInfo runtimeOf(const ModeInfo& m) {
  RuntimeInfo r;
  r.valid = true;
  r.mode = m;
  return r;
}

TEST(ModeTexts, KillSwitchWordsAndSummaries) {
  // An info that was never filled in reads as unavailable, not as off.
  EXPECT_EQ(killSwitchStatusText(KillSwitchInfo{}, "SettingsPage"), "Unavailable");
  // The lockdown mode alone is not enough for the word "Lockdown": with an empty state it reads as
  // unavailable, and with "active" as in force.
  EXPECT_EQ(killSwitchStatusText(killSwitch(false, "lockdown", ""), "VpnPage"),
            "Lockdown unavailable");
  EXPECT_EQ(killSwitchStatusText(killSwitch(true, "lockdown", "active"), "VpnPage"), "Lockdown");
  EXPECT_EQ(killSwitchStatusText(killSwitch(true), "VpnPage"), "On");
  // In proxy mode a sentence about the conflict follows the state, worded differently for off and
  // on. An unavailable kill switch gets no such sentence, and neither does Automatic below.
  EXPECT_EQ(killSwitchSummaryText(runtimeOf(mode("proxy")), KillSwitchInfo{}),
            "Kill Switch: Unavailable");
  EXPECT_EQ(killSwitchSummaryText(runtimeOf(mode("proxy")), killSwitch(false)),
            "Kill Switch: Off. Not available in Velto Proxy.");
  EXPECT_EQ(killSwitchSummaryText(runtimeOf(mode("proxy")), killSwitch(true)),
            "Kill Switch: On. Velto Proxy is unavailable while Kill Switch is on.");
  EXPECT_EQ(killSwitchSummaryText(runtimeOf(mode("auto")), killSwitch(false)), "Kill Switch: Off");
}

TEST(ModeTexts, ModeNamesSummariesAndVersions) {
  RuntimeInfo automatic = runtimeOf(mode("auto"));
  // The tunnel kind is named only once the tunnel is connected; until then Automatic stands alone.
  automatic.tunnelKind = "wireguard";
  EXPECT_EQ(activeModeName(automatic), "Automatic");
  automatic.tunnelState = "connected";
  EXPECT_EQ(activeModeName(automatic), "Automatic \u00b7 WireGuard");
  // A valid runtime gets its summary worked out from the mode, so the stored text is ignored. The
  // stored text, trimmed, is used only when the runtime is invalid, and "Unavailable" when that is
  // empty too.
  automatic.modeSummary = "stored";
  EXPECT_EQ(runtimeModeSummary(automatic, "ModePage"), "Automatic \u00b7 WireGuard");

  RuntimeInfo invalid;
  EXPECT_EQ(runtimeModeSummary(invalid, "ModePage"), "Unavailable");
  invalid.modeSummary = " stored ";
  EXPECT_EQ(runtimeModeSummary(invalid, "ModePage"), "stored");
  EXPECT_EQ(runtimeModeSummary(runtimeOf(mode("wireguard")), "ModePage"), "WireGuard");

  // The build number is appended only when the version has none yet, so "1.2.3+45" does not become
  // "1.2.3+45+45". With no version and build 0 the fallback text is returned.
  EXPECT_EQ(displayVersion("1.2.3+45", 45, "latest"), "1.2.3+45");
  EXPECT_EQ(displayVersion(" 1.2.3 ", 45, "latest"), "1.2.3+45");
  EXPECT_EQ(displayVersion("", 0, "latest"), "latest");

  // Each row holds the input, its normalised value and its display word. "enabled" and the empty
  // text both normalise to "off" but show as "Unavailable", which keeps an unknown value apart
  // from a real "off".
  const std::tuple<QString, QString, QString> proxies[] = {
      {" LOCK-ON ", "lock", "Lock"}, {"enabled", "off", "Unavailable"},
      {"", "off", "Unavailable"},    {"On", "on", "On"},
      {"off", "off", "Off"},
  };
  for (const auto& [text, normal, word] : proxies) {
    EXPECT_EQ(normalizedSystemProxyPreference(text), normal) << text;
    EXPECT_EQ(systemProxyPreferenceText(text), word) << text;
  }
}

TEST(ModeTexts, LocalNetworkAndSplitSummaries) {
  EXPECT_EQ(normalizedLocalNetworkMode(" PROTECTED "), "protected");
  EXPECT_EQ(normalizedLocalNetworkMode(""), "direct");
  // Any value not recognised here falls back to "direct", the same as an empty one.
  EXPECT_EQ(normalizedLocalNetworkMode("lan"), "direct");
  ModeInfo lan = mode("auto");
  lan.lastProxySplitProfile.lanRouting = "proxy";  // not present, still counts
  EXPECT_EQ(localNetworkMode(lan), "protected");
  lan.localNetwork = "   ";  // blank: not set
  EXPECT_EQ(localNetworkMode(lan), "protected");
  // An explicit setting wins over the remembered profile, whose "proxy" routing read as protected
  // above.
  lan.localNetwork = "direct";
  EXPECT_EQ(localNetworkMode(lan), "direct");
  EXPECT_EQ(localNetworkSummary(lan), "Local network: Direct");

  // The regions line names the opposite of the default route: Tunnel by default means regions go
  // Direct. An empty list is still written, as "None".
  EXPECT_EQ(veltoVPNSplitSummary(defaultVeltoVPNSplitProfile()),
            "Default: Tunnel \u00b7 Regions use Direct: None \u00b7 GFWList: Tunnel \u00b7 "
            "Custom rules: On");
  SplitProfileInfo direct = defaultProxySplitProfile();
  direct.defaultRoute = "direct";
  EXPECT_EQ(proxySplitSummary(direct),
            "Default: Direct \u00b7 Regions use Proxy: None \u00b7 GFWList: Off");
  // A profile that is not present gives no text at all, rather than a line of defaults.
  EXPECT_EQ(proxySplitSummary(SplitProfileInfo{}), "");

  // Tunnel, Direct and Block are all listed whatever the map holds: "block" was never inserted and
  // counts as 0, just like the empty "direct" list.
  SplitRulesInfo rules;
  rules.valid = true;
  rules.rules.insert("tunnel", {"a.example", "b.example"});
  rules.rules.insert("direct", {});
  EXPECT_EQ(splitRulesCountsText(rules), "Tunnel 2 \u00b7 Direct 0 \u00b7 Block 0");
  // The valid flag is checked ahead of the content; the same rules now give no counts.
  rules.valid = false;
  EXPECT_EQ(splitRulesCountsText(rules), "Rules unavailable");
}

TEST(ModeTexts, StatusCardRows) {
  ModeInfo vpnSplit = mode("veltovpn", "split");
  vpnSplit.splitProfile = defaultVeltoVPNSplitProfile();
  ModeInfo proxySplit = mode("proxy", "split");
  proxySplit.proxySplitProfile = defaultProxySplitProfile();
  proxySplit.proxySplitProfile.gfwList = true;
  // Each row is a runtime with its expected title and detail. An unknown proxy policy such as
  // "odd" takes the global title but a plainer detail without the local network, and an unknown
  // transport is shown as transport and policy, "other x".
  const std::tuple<RuntimeInfo, QString, QString> rows[] = {
      {RuntimeInfo{}, "Unavailable", "Daemon mode is not available."},
      {runtimeOf(mode("auto")), "Automatic", "Let Velto choose an available connection method."},
      {runtimeOf(mode("wireguard")), "WireGuard", "Standalone VPN transport."},
      {runtimeOf(vpnSplit), "VeltoVPN Split",
       "Default: Tunnel \u00b7 Regions use Direct: None \u00b7 GFWList: Tunnel \u00b7 Custom "
       "rules: On \u00b7 Local network: Direct"},
      {runtimeOf(mode("veltovpn", "global")), "VeltoVPN Global",
       "All non-LAN traffic uses the VPN tunnel. Local network: Direct."},
      {runtimeOf(mode("proxy", "global")), "Velto Proxy Global",
       "Default route uses the local proxy. Local network: Direct."},
      {runtimeOf(proxySplit), "Velto Proxy Split",
       "Default: Proxy \u00b7 Regions use Direct: None \u00b7 GFWList: Proxy \u00b7 Local network: "
       "Direct"},
      {runtimeOf(mode("proxy", "odd")), "Velto Proxy Global", "All traffic uses the local proxy."},
      {runtimeOf(mode("other", "x")), "other x", "Current daemon mode."},
  };
  for (const auto& [runtime, title, detail] : rows) {
    const auto [gotTitle, gotDetail] = modeStatusTexts(runtime);
    EXPECT_EQ(gotTitle, title) << runtime.mode.transport;
    EXPECT_EQ(gotDetail, detail) << runtime.mode.transport;
  }
}

TEST(ModeTexts, ModeMatchesChoice) {
  // An empty VeltoVPN policy counts as global, while the legacy "gfwlist" counts as split and so
  // matches the split choice only.
  EXPECT_TRUE(modeMatchesChoice(mode("veltovpn", ""), mode("veltovpn", "global")));
  EXPECT_FALSE(modeMatchesChoice(mode("veltovpn", "gfwlist"), mode("veltovpn", "global")));
  EXPECT_TRUE(modeMatchesChoice(mode("veltovpn", "gfwlist"), mode("veltovpn", "split")));
  // A proxy split without a profile sends everything through the proxy, so it matches the global
  // choice and not the split one.
  EXPECT_TRUE(modeMatchesChoice(mode("proxy", "split"), mode("proxy", "global")));
  EXPECT_FALSE(modeMatchesChoice(mode("proxy", "split"), mode("proxy", "split")));
  EXPECT_TRUE(modeMatchesChoice(mode("auto", ""), mode("auto", "")));
  EXPECT_FALSE(modeMatchesChoice(mode("auto", ""), mode("wireguard", "")));
  // A mode that is not valid matches no choice here, even with the same transport and policy.
  ModeInfo invalid = mode("auto", "");
  invalid.valid = false;
  EXPECT_FALSE(modeMatchesChoice(invalid, mode("auto", "")));
}

// Records the options it was shown and answers as scripted.
struct RecordingRunner {
  // Read when the runner is called, not when it is made, so a test can change it between calls.
  int answer = 0;
  QList<ConfirmDialogOptions> shown;
  // The returned function holds a pointer to this recorder, so the recorder must outlive it.
  ConfirmRunner runner() {
    return [this](QWidget*, const ThemePalette&, const ConfirmDialogOptions& o) {
      shown.append(o);
      return answer;
    };
  }
};

// Joins the ten texts into one list, so a failure shows them all at once. The expected lists must
// follow this order, with empty strings for the texts a dialog does not use.
void expectOptions(const ConfirmDialogOptions& o, const QStringList& texts, bool destructive) {
  const QStringList got{o.windowTitle,
                        o.title,
                        o.message,
                        o.detail,
                        o.acceptText,
                        o.rejectText,
                        o.alternateText,
                        o.acceptAccessibleName,
                        o.rejectAccessibleName,
                        o.alternateAccessibleName};
  EXPECT_EQ(got, texts);
  EXPECT_EQ(o.destructive, destructive);
}

TEST(KillSwitchConfirm, OptionsAndAnswers) {
  const ThemePalette palette = themePalette(ColorScheme::Light);
  // Options are destructive unless told otherwise, so the two harmless confirmations have to
  // switch it off themselves.
  EXPECT_TRUE(ConfirmDialogOptions{}.destructive);
  RecordingRunner rec;
  // Three answers for three confirmations make nine recorded dialogs. The first confirmation
  // passes 0, 1 or 2 through unchanged; the other two have no alternate button and return true for
  // 1 alone, so 2 counts as a refusal.
  for (int answer : {0, 1, 2}) {
    rec.answer = answer;
    EXPECT_EQ(confirmKillSwitchNeedsVpnMode(nullptr, palette, rec.runner()), answer);
    EXPECT_EQ(confirmProxyNeedsKillSwitchOff(nullptr, palette, rec.runner()), answer == 1);
    EXPECT_EQ(confirmTurnOffKillSwitch(nullptr, palette, rec.runner()), answer == 1);
  }
  ASSERT_EQ(rec.shown.size(), 9);
  const ConfirmDialogOptions vpn = rec.shown[0];
  expectOptions(
      vpn,
      {"Kill Switch needs a VPN mode", "Kill Switch needs a VPN mode",
       "Kill Switch can\u2019t run in Velto Proxy. Switch to Automatic (recommended), "
       "VeltoVPN, or WireGuard to enable it.",
       "", "Switch to Automatic and enable", "Cancel", "Choose mode\u2026",
       "Switch to Automatic and enable Kill Switch", "Cancel", "Choose a mode for Kill Switch"},
      false);
  // Checks the curly apostrophe and the one-character ellipsis by code point, apart from the
  // string literals above.
  EXPECT_TRUE(vpn.message.contains(QChar(0x2019)));
  EXPECT_EQ(vpn.alternateText.back(), QChar(0x2026));
  expectOptions(
      rec.shown[1],
      {"Velto Proxy needs Kill Switch off", "Velto Proxy needs Kill Switch off",
       "Kill Switch blocks Velto Proxy. Turn Kill Switch off in Settings first, then "
       "switch modes.",
       "", "Open Settings", "Cancel", "", "Open Settings to turn off Kill Switch", "Cancel", ""},
      false);
  expectOptions(rec.shown[2],
                {"Turn Off Kill Switch?", "Turn Off Kill Switch?",
                 "While Kill Switch is off, traffic may leave unprotected if the VPN disconnects.",
                 "Turn Kill Switch off only if you understand the risk.", "Turn Off", "Keep On", "",
                 "Turn Off Kill Switch", "Keep Kill Switch On", ""},
                true);

  // The message depends on the current mode: only a split is told of the switch to Global and the
  // closing of direct sessions.
  ModeInfo split = mode("veltovpn", "split");
  expectOptions(enableLockdownOptions(runtimeOf(split)),
                {"Enable Lockdown?", "Enable Lockdown?",
                 "VeltoVPN Split will switch to Global, the local network will become Protected, "
                 "and active VeltoVPN Direct sessions will close.",
                 "", "Enable Lockdown", "Cancel", "", "", "", ""},
                true);
  EXPECT_EQ(enableLockdownOptions(runtimeOf(mode("auto"))).message,
            "The local network will become Protected. Existing LAN connections may be "
            "interrupted.");
}

TEST(KillSwitchConfirm, RealDialogAnswersThroughItsButtons) {
  const ThemePalette palette = themePalette(ColorScheme::Light);
  for (const char* name :
       {"VeltoConfirmDialogAccept", "VeltoConfirmDialogAlternate", "VeltoConfirmDialogReject"}) {
    // Must be queued before the confirmation is called, since that call blocks until the dialog is
    // answered. The timer then fires inside the dialog's own event loop, where it is the active
    // modal widget.
    QTimer::singleShot(0, [name] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      dialog->findChild<QPushButton*>(name)->click();
    });
    const int answer = confirmKillSwitchNeedsVpnMode(nullptr, palette);
    EXPECT_EQ(answer, QByteArray(name).endsWith("Accept")      ? 1
                      : QByteArray(name).endsWith("Alternate") ? 2
                                                               : 0);
  }
}

}  // namespace
}  // namespace velto::gui
