// The tray's own requests: the mode entries and split options, the system-proxy and
// local-network choices, the Kill Switch entry (with its prompt under the proxy transport) and
// "Open Logs". The three mode-family requests share one identifier; the menu stays locked while
// one runs.
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/shell/tray_app.h"
#include "gui/text/tray_menu_text.h"
#include "gui/widgets/qt_compat.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {

// The flag goes up before the menu is locked, and allowed() then refuses further requests until
// handleModeFinished() takes it down. lockMenu() also stops the status timer, so the handler of
// the answer has to get the poll going again. Call this only after allowed() has agreed.
void VeltoTrayApp::beginModeOperation(const QString& statusText) {
  modeOperationInProgress_ = true;
  lockMenu();
  setStatusLine(statusText);
}

void VeltoTrayApp::setMode(const ModeInfo& mode, const QString& statusText) {
  if (!allowed()) {
    refreshModeEntries();
    return;
  }
  // An empty message makes handleModeFinished() announce the general modeUpdated() text.
  pendingModeMessage_.clear();
  beginModeOperation(statusText);
  modeRequestId_ = takeRequestId();
  send("setMode", modeRequestId_, 0, mode);
}

void VeltoTrayApp::setLocalNetworkPreference(const QString& mode) {
  if (!allowed()) {
    refreshModeEntries();
    return;
  }
  // The choice is normalized before it is compared, so another spelling of the current setting
  // counts as no change. In that case nothing is sent and the menu is not locked.
  const QString wanted = normalizedLocalNetworkMode(mode);
  if (wanted == localNetworkMode(appState_->runtime().mode)) {
    refreshModeEntries();
    return;
  }
  // No success message is set here: handleModeFinished() empties pendingModeMessage_ on success
  // and on failure, so this change ends with the general text.
  beginModeOperation(TrayMenuText::updatingLocalNetworkRouting());
  modeRequestId_ = takeRequestId();
  send("setLocalNetworkPreference", modeRequestId_, 30000, wanted);
}

void VeltoTrayApp::setSystemProxyPreference(const QString& mode) {
  if (!allowed()) {
    refreshModeEntries();
    return;
  }
  // The text is composed now because the answer brings only a mode and an error, not the
  // preference that was asked for. It is shown if the answer is valid and dropped otherwise.
  pendingModeMessage_ =
      TrayMenuText::systemProxySetTo(TrayMenuText::systemProxyPreferenceName(mode));
  beginModeOperation(TrayMenuText::updatingSystemProxy());
  modeRequestId_ = takeRequestId();
  send("setSystemProxyPreference", modeRequestId_, 30000, mode);
}

SplitProfileInfo VeltoTrayApp::veltoSplitProfileForEdit() const {
  SplitProfileInfo profile = currentVeltoVPNSplitProfile(appState_->runtime().mode);
  // A profile without a default route is replaced as a whole, so its other choices are not carried
  // into the edit.
  if (!profile.present || profile.defaultRoute.isEmpty()) profile = defaultVeltoVPNSplitProfile();
  profile.present = true;
  return profile;
}

// Gives the proxy profile that an edit starts from. The last proxy profile serves as fallback if
// it is present and has a default route, otherwise the built-in default does. The route argument
// only fills a gap: with no default route, "direct" gives "direct" and an empty argument gives
// "proxy", while a profile that already has a route keeps it.
SplitProfileInfo VeltoTrayApp::proxySplitProfileForEdit(const QString& route) const {
  const ModeInfo mode = appState_->runtime().mode;
  const SplitProfileInfo fallback =
      mode.lastProxySplitProfile.present && !mode.lastProxySplitProfile.defaultRoute.isEmpty()
          ? mode.lastProxySplitProfile
          : defaultProxySplitProfile();
  SplitProfileInfo profile = currentProxySplitProfile(mode, fallback);
  profile.present = true;
  if (profile.defaultRoute.isEmpty()) {
    profile.defaultRoute = route.isEmpty() ? QStringLiteral("proxy") : route;
  }
  return profile;
}

// Builds the mode from scratch with just transport, policy and split profile set. The VeltoVPN
// split setters end here and so pass the allowed() check in setMode(). They edit copies, so a
// refused request leaves the stored runtime as it was.
void VeltoTrayApp::requestVeltoSplit(const SplitProfileInfo& profile, const QString& statusText) {
  ModeInfo mode;
  mode.transport = QStringLiteral("veltovpn");
  mode.policy = QStringLiteral("split");
  mode.splitProfile = profile;
  mode.splitProfile.present = true;
  setMode(mode, statusText);
}

void VeltoTrayApp::setVeltoSplitDefaultRoute(const QString& route) {
  SplitProfileInfo profile = veltoSplitProfileForEdit();
  // The regions are taken before the route changes and then written into the profile with the new
  // route, so switching the default keeps the selection.
  const QStringList regions = selectedRegions(profile);
  profile.defaultRoute = route;
  requestVeltoSplit(withSelectedRegions(profile, regions), TrayMenuText::updatingVeltoVPNSplit());
}

void VeltoTrayApp::setVeltoSplitRegion(const QString& region) {
  requestVeltoSplit(withRegionToggled(veltoSplitProfileForEdit(), region),
                    TrayMenuText::updatingVeltoVPNRegions());
}

void VeltoTrayApp::setVeltoSplitGFWList(bool enabled) {
  SplitProfileInfo profile = veltoSplitProfileForEdit();
  profile.gfwList = enabled;
  requestVeltoSplit(profile, TrayMenuText::updatingVeltoVPNGFWList());
}

void VeltoTrayApp::setVeltoSplitCustomRules(bool enabled) {
  SplitProfileInfo profile = veltoSplitProfileForEdit();
  profile.customRules = enabled;
  requestVeltoSplit(profile, TrayMenuText::updatingVeltoVPNCustomRules());
}

void VeltoTrayApp::setProxyRoutingDefault(const QString& route) {
  SplitProfileInfo profile = proxySplitProfileForEdit(route);
  const QStringList regions = selectedRegions(profile);
  // Any route other than "direct" is stored as "proxy", an empty one included.
  profile.defaultRoute =
      route == QLatin1String("direct") ? QStringLiteral("direct") : QStringLiteral("proxy");
  setMode(proxySplitMode(withSelectedRegions(profile, regions)),
          TrayMenuText::updatingVeltoProxySplit());
}

void VeltoTrayApp::setProxyRoutingRegion(const QString& region) {
  // The empty route says that no new default is wanted; a profile that lacks one then gets
  // "proxy".
  setMode(proxySplitMode(withRegionToggled(proxySplitProfileForEdit(QString()), region)),
          TrayMenuText::updatingVeltoProxyRegions());
}

void VeltoTrayApp::setProxyRoutingGFWList(bool enabled) {
  SplitProfileInfo profile = proxySplitProfileForEdit(QString());
  profile.gfwList = enabled;
  setMode(proxySplitMode(profile), TrayMenuText::updatingVeltoProxyGFWList());
}

void VeltoTrayApp::setKillSwitchEnabled(bool enabled) {
  // In lockdown only switching off is refused by the first test; switching on goes on to
  // allowed(). A refusal sets the entry again from the stored state, since the click may have
  // changed its check mark.
  if ((!enabled && appState_->killSwitch().mode == QLatin1String("lockdown")) || !allowed()) {
    applyKillSwitchFromState();
    return;
  }
  // Under the proxy transport nothing is sent from here. The entry is unticked before the prompt
  // opens, so it does not show as on while the question is pending. Answer 1 asks for the switch
  // to auto together with the Kill Switch, 2 asks for a choice of mode, and any other answer
  // changes nothing. No lock is taken on this path, so there is none to release.
  if (enabled && appState_->runtime().mode.transport == QLatin1String("proxy")) {
    killSwitchAction_->setChecked(false);
    const ThemePalette palette = themePalette(systemColorScheme());
    const int answer = confirmKillSwitchNeedsVpnMode(nullptr, palette, confirmRunner_);
    if (answer == 1) {
      emit switchToAutoAndEnableKillSwitchRequested();
    } else if (answer == 2) {
      emit chooseModeForKillSwitchRequested();
    }
    return;
  }
  pendingKillSwitchMessage_ =
      enabled ? TrayMenuText::killSwitchEnabled() : TrayMenuText::killSwitchDisabled();
  // While this flag is set, fetchKillSwitch() sends nothing, so no new read starts alongside the
  // change.
  killSwitchChangeInProgress_ = true;
  lockMenu();
  setStatusLine(enabled ? TrayMenuText::enablingKillSwitch() : TrayMenuText::disablingKillSwitch());
  killSwitchChangeRequestId_ = takeRequestId();
  send("setKillSwitchEnabled", killSwitchChangeRequestId_, 30000, enabled);
}

// Does not ask allowed(), and lockMenu() leaves this entry alone, so the logs can be opened during
// another operation. Its own flag keeps a second click from sending a second request.
void VeltoTrayApp::openLogs() {
  if (configPathsInFlight_) return;
  configPathsInFlight_ = true;
  openLogsAction_->setEnabled(false);
  configPathsRequestId_ = takeRequestId();
  send("fetchConfigPaths", configPathsRequestId_, 1500);
}

void VeltoTrayApp::handleConfigPathsFinished(quint64 requestId, const ConfigPaths& paths,
                                             const QString& errorMessage) {
  // An answer with another identifier must not release the flag and the entry that belong to the
  // current request.
  if (requestId != configPathsRequestId_) return;
  configPathsInFlight_ = false;
  openLogsAction_->setEnabled(true);
  if (paths.valid) {
    appState_->setConfigPaths(paths);
    openLogDirectory(paths);
  } else {
    notify(TrayMenuText::appName(),
           errorMessage.isEmpty() ? TrayMenuText::daemonUnavailable() : errorMessage);
  }
}

void VeltoTrayApp::openLogDirectory(const ConfigPaths& paths) {
  const QString what = TrayMenuText::logDirectory();
  const QString dir = paths.logDir;
  if (dir.isEmpty()) {
    notify(TrayMenuText::appName(), TrayMenuText::missing(what));
    return;
  }
  // Only a folder is handed to the desktop: its default handler would open or run a file.
  if (!QFileInfo(dir).isDir()) {
    notify(TrayMenuText::appName(), TrayMenuText::doesNotExist(what, dir));
    return;
  }
  // fromLocalFile() is needed because a bare path is not a URL: "C:/logs" parsed as one would have
  // the scheme "c".
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(dir))) {
    notify(TrayMenuText::appName(), TrayMenuText::couldNotOpen(what, dir));
  }
}

void VeltoTrayApp::reportFailure(const QString& text) {
  if (QSystemTrayIcon::supportsMessages()) {
    icon_->showMessage(TrayMenuText::appName(), text, QSystemTrayIcon::Information, 2500);
  }
  setDaemonLine(text);
}

// After a kill-switch or mode answer: what the operation's lock disabled comes back, unless
// another operation still holds the menu.
void VeltoTrayApp::restoreAfterOperation(bool requireNoOtherOperation) {
  // Refresh comes back before the checks below, so the user can ask for a new status even when the
  // runtime is invalid or another operation holds the other entries.
  refreshStatusAction_->setEnabled(true);
  const RuntimeInfo runtime = appState_->runtime();
  const bool others = requireNoOtherOperation &&
                      (killSwitchChangeInProgress_ || logoutInProgress_);
  if (runtime.valid && !connectionOperationInProgress_ && !others) {
    // Connect and Disconnect are opposites here: exactly one of them is enabled, depending on the
    // stored runtime.
    const bool connected = isRuntimeConnected(runtime);
    connectAction_->setEnabled(!connected);
    disconnectAction_->setEnabled(connected);
    refreshNodeMenu();
    accountAction_->setEnabled(true);
    updateLogoutEnabled();
  }
  refreshModeEntries();
}

void VeltoTrayApp::handleKillSwitchFinished(quint64 requestId, const KillSwitchInfo& info,
                                            const QString& errorMessage) {
  // Reads and changes both end in this handler and are told apart by identifier. A failed read is
  // silent and keeps the stored state; the user did not ask for it and gets no message.
  if (requestId == killSwitchFetchRequestId_) {
    killSwitchFetchInFlight_ = false;
    if (info.valid) appState_->setKillSwitch(info);
    return;
  }
  if (requestId != killSwitchChangeRequestId_) return;
  killSwitchChangeInProgress_ = false;
  restoreAfterOperation(false);
  if (info.valid) {
    appState_->setKillSwitch(info);
    notify(TrayMenuText::appName(), pendingKillSwitchMessage_.isEmpty()
                                        ? TrayMenuText::updated()
                                        : pendingKillSwitchMessage_);
    pendingKillSwitchMessage_.clear();
    // A running connection operation keeps the timer stopped, and its own end restarts the poll.
    if (!connectionOperationInProgress_) statusTimer_->start(250);
    return;
  }
  reportFailure(errorMessage.isEmpty() ? TrayMenuText::killSwitchOperationFailed()
                                       : errorMessage);
  pendingKillSwitchMessage_.clear();
  // The stored state was not changed by the failed request, so applying it takes the entry back to
  // the last known setting.
  applyKillSwitchFromState();
  fetchStatus(false, true);
}

void VeltoTrayApp::handleModeFinished(quint64 requestId, const ModeInfo& mode,
                                      const QString& errorMessage) {
  if (requestId != modeRequestId_) return;
  modeOperationInProgress_ = false;
  restoreAfterOperation(true);
  applyKillSwitchFromState();
  if (mode.valid) {
    // The answer carries only a mode, so it is merged into the stored runtime. The poll 250 ms
    // later reads a complete one.
    appState_->setRuntime(runtimeWithMode(appState_->runtime(), mode));
    notify(TrayMenuText::appName(),
           pendingModeMessage_.isEmpty() ? TrayMenuText::modeUpdated() : pendingModeMessage_);
    pendingModeMessage_.clear();
    statusTimer_->start(250);
    return;
  }
  reportFailure(errorMessage.isEmpty() ? TrayMenuText::modeOperationFailed() : errorMessage);
  pendingModeMessage_.clear();
  refreshModeEntries();
  // lockMenu() stopped the timer, so this request is what resumes polling: the handler of its
  // answer sets the next interval.
  fetchStatus(false, true);
}

}  // namespace velto::gui
