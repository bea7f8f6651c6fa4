// The kill-switch confirmations: the kill switch cannot run in Velto Proxy and Velto Proxy cannot
// be chosen while it is on. Each takes the runner that shows the dialog (runConfirmDialog unless
// the caller holds another), so that pages and tests can script the answer.
#pragma once

#include <functional>

#include "gui/control/runtime_info.h"
#include "gui/widgets/confirm_dialog.h"

class QWidget;

namespace velto::gui {

struct ThemePalette;

using ConfirmRunner =
    std::function<int(QWidget*, const ThemePalette&, const ConfirmDialogOptions&)>;

ConfirmDialogOptions killSwitchNeedsVpnModeOptions();
ConfirmDialogOptions proxyNeedsKillSwitchOffOptions();
ConfirmDialogOptions turnOffKillSwitchOptions();
// "Enable Lockdown?": its message names what happens to a VeltoVPN split.
ConfirmDialogOptions enableLockdownOptions(const RuntimeInfo& runtime);

// 0 cancelled, 1 switch to Automatic and enable, 2 choose a mode.
int confirmKillSwitchNeedsVpnMode(QWidget* parent, const ThemePalette& palette,
                                  const ConfirmRunner& run = runConfirmDialog);
// True for "Open Settings".
bool confirmProxyNeedsKillSwitchOff(QWidget* parent, const ThemePalette& palette,
                                    const ConfirmRunner& run = runConfirmDialog);
// True for "Turn Off".
bool confirmTurnOffKillSwitch(QWidget* parent, const ThemePalette& palette,
                              const ConfirmRunner& run = runConfirmDialog);

}  // namespace velto::gui
