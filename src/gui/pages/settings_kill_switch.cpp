// The settings page's kill-switch segments: which confirmation each choice raises and which
// request it sends. Every outcome either sends one request or only re-renders, so the segments
// keep showing the daemon's kill switch until a new record arrives.
#include <QCoreApplication>

#include "gui/modes/kill_switch_confirm.h"
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/pages/settings_page.h"

namespace velto::gui {

void SettingsPage::setKillSwitchMode(const QString& requested) {
  const KillSwitchInfo& ks = state_.killSwitch;
  const ModeInfo& mode = state_.runtime.mode;
  // With a request pending or no valid record nothing is sent; the redraw puts the check mark back
  // on the segment the snapshot names.
  if (state_.settingsBusy || !ks.valid) return refreshView();
  // Same rule as in refreshView, so a click on the segment shown as current sends nothing. A mode
  // name wins; only an empty one falls back to the flag, so "" with enabled true gives "on".
  const QString key = !ks.mode.isEmpty() ? ks.mode
                      : ks.enabled       ? QStringLiteral("on")
                                         : QStringLiteral("off");
  if (requested == key) return refreshView();
  // The signal goes last: a slot that runs at once may call showError, and a clearError after it
  // would wipe that message.
  const auto send = [this](auto&& emitSignal) {
    clearError();
    refreshView();
    emitSignal();
  };
  if (requested == QLatin1String("off")) {
    if (!confirmTurnOffKillSwitch(this, palette_, confirm_)) return refreshView();
    return send([this] { emit setKillSwitchEnabledRequested(false); });
  }
  if (requested != QLatin1String("lockdown")) {
    // Stepping down from lockdown names the mode and asks nothing, whatever the transport.
    if (key == QLatin1String("lockdown")) {
      return send([this] { emit setKillSwitchModeRequested(QStringLiteral("on")); });
    }
    if (isNonProxyTransport(mode.transport)) {
      return send([this] { emit setKillSwitchEnabledRequested(true); });
    }
    switch (confirmKillSwitchNeedsVpnMode(this, palette_, confirm_)) {
      case kConfirmAccepted:
        return send([this] { emit switchToAutoAndEnableKillSwitchRequested(); });
      case kConfirmAlternate:
        return send([this] { emit chooseModeForKillSwitchRequested(); });
      default:
        return refreshView();
    }
  }
  if (mode.transport == QLatin1String("proxy")) {
    // refreshView leaves the message label alone, so the error stays visible after the redraw.
    showError(
        QCoreApplication::translate("SettingsPage", "Choose a VPN mode before enabling Lockdown."));
    return refreshView();
  }
  // Only a split or a direct local network needs consent; otherwise lockdown is requested without
  // a dialog.
  if (isVeltoVPNSplit(mode) || localNetworkMode(mode) == QLatin1String("direct")) {
    if (confirm_(this, palette_, enableLockdownOptions(state_.runtime)) != kConfirmAccepted) {
      return refreshView();
    }
  }
  send([this] { emit setKillSwitchModeRequested(QStringLiteral("lockdown")); });
}

}  // namespace velto::gui
