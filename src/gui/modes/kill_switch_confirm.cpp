#include "gui/modes/kill_switch_confirm.h"

#include <QCoreApplication>

#include "gui/modes/mode_helpers.h"

namespace velto::gui {
namespace {

QString confirmTr(const char* text) {
  return QCoreApplication::translate("KillSwitchConfirm", text);
}
QString settingsTr(const char* text) { return QCoreApplication::translate("SettingsPage", text); }

}  // namespace

ConfirmDialogOptions killSwitchNeedsVpnModeOptions() {
  ConfirmDialogOptions o;
  o.windowTitle = confirmTr("Kill Switch needs a VPN mode");
  o.title = o.windowTitle;
  o.message = confirmTr(
      "Kill Switch can\u2019t run in Velto Proxy. Switch to Automatic (recommended), VeltoVPN, or "
      "WireGuard to enable it.");
  o.acceptText = confirmTr("Switch to Automatic and enable");
  o.alternateText = confirmTr("Choose mode\u2026");
  o.rejectText = confirmTr("Cancel");
  o.acceptAccessibleName = confirmTr("Switch to Automatic and enable Kill Switch");
  o.alternateAccessibleName = confirmTr("Choose a mode for Kill Switch");
  o.rejectAccessibleName = confirmTr("Cancel");
  o.destructive = false;
  return o;
}

ConfirmDialogOptions proxyNeedsKillSwitchOffOptions() {
  ConfirmDialogOptions o;
  o.windowTitle = confirmTr("Velto Proxy needs Kill Switch off");
  o.title = o.windowTitle;
  o.message = confirmTr(
      "Kill Switch blocks Velto Proxy. Turn Kill Switch off in Settings first, then switch modes.");
  o.acceptText = confirmTr("Open Settings");
  o.rejectText = confirmTr("Cancel");
  o.acceptAccessibleName = confirmTr("Open Settings to turn off Kill Switch");
  o.rejectAccessibleName = confirmTr("Cancel");
  o.destructive = false;
  return o;
}

ConfirmDialogOptions turnOffKillSwitchOptions() {
  ConfirmDialogOptions o;
  o.windowTitle = settingsTr("Turn Off Kill Switch?");
  o.title = o.windowTitle;
  o.message =
      settingsTr("While Kill Switch is off, traffic may leave unprotected if the VPN disconnects.");
  o.detail = settingsTr("Turn Kill Switch off only if you understand the risk.");
  o.acceptText = settingsTr("Turn Off");
  o.rejectText = settingsTr("Keep On");
  o.acceptAccessibleName = settingsTr("Turn Off Kill Switch");
  o.rejectAccessibleName = settingsTr("Keep Kill Switch On");
  o.destructive = true;
  return o;
}

ConfirmDialogOptions enableLockdownOptions(const RuntimeInfo& runtime) {
  ConfirmDialogOptions o;
  o.windowTitle = settingsTr("Enable Lockdown?");
  o.title = o.windowTitle;
  o.message = isVeltoVPNSplit(runtime.mode)
                  ? settingsTr(
                        "VeltoVPN Split will switch to Global, the local network will "
                        "become Protected, and active VeltoVPN Direct sessions will close.")
                  : settingsTr(
                        "The local network will become Protected. Existing LAN connections "
                        "may be interrupted.");
  o.acceptText = settingsTr("Enable Lockdown");
  o.rejectText = settingsTr("Cancel");
  o.destructive = true;
  return o;
}

int confirmKillSwitchNeedsVpnMode(QWidget* parent, const ThemePalette& palette,
                                  const ConfirmRunner& run) {
  return run(parent, palette, killSwitchNeedsVpnModeOptions());
}

bool confirmProxyNeedsKillSwitchOff(QWidget* parent, const ThemePalette& palette,
                                    const ConfirmRunner& run) {
  return run(parent, palette, proxyNeedsKillSwitchOffOptions()) == kConfirmAccepted;
}

bool confirmTurnOffKillSwitch(QWidget* parent, const ThemePalette& palette,
                              const ConfirmRunner& run) {
  return run(parent, palette, turnOffKillSwitchOptions()) == kConfirmAccepted;
}

}  // namespace velto::gui
