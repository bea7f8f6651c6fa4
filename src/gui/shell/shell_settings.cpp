// The mode request, the settings requests (one at a time across all of them, the split DNS
// changes included) and the settings page's loads. A refused request shows the page's busy
// indicator at once. Turning the kill switch on from the proxy transport is an intent that
// waits for a VPN transport to be in effect and is completed by the next settings or mode
// answer that finds one.
#include "gui/modes/mode_helpers.h"
#include "gui/modes/mode_texts.h"
#include "gui/shell/app_shell.h"
#include "gui/text/tray_menu_text.h"
#include "gui/text/ui_language.h"

namespace velto::gui {
namespace {

const QString kProxy = QStringLiteral("proxy");

QString orText(const QString& error, const QString& fallback) {
  return error.isEmpty() ? fallback : error;
}

}  // namespace

// Claims the one slot that the settings requests share. After false the caller must return without
// sending anything; after true it must send its request, because the slot is released by the
// answer's handler. That is why the callers check their arguments before calling this: a return
// after it would leave the page busy with no answer to come.
bool VeltoAppShell::beginSettingsRequest() {
  if (settingsBusy_) {
    windows_->showSettingsBusyNow();
    return false;
  }
  settingsBusy_ = true;
  windows_->clearSettingsError();
  windows_->setSettingsBusy(true);
  return true;
}

// The flag must be cleared before the waiting enable is tried, since that step does nothing while
// settingsBusy_ is set. It may also claim the slot again at once, so settingsBusy_ can be true
// when this returns.
void VeltoAppShell::endSettingsRequest() {
  settingsBusy_ = false;
  windows_->setSettingsBusy(false);
  continuePendingKillSwitchEnable();
}

// Safe to call after any answer: it does nothing without a waiting intent, while either kind of
// request runs, or while the stored transport is still "proxy". If the kill switch is already on,
// the intent is simply dropped. Otherwise the enable is sent and the intent stays set until
// handleWindowKillSwitchFinished clears it.
void VeltoAppShell::continuePendingKillSwitchEnable() {
  if (!pendingKillSwitchEnable_ || settingsBusy_ || modeBusy_) return;
  if (appState_->runtime().mode.transport == kProxy) return;
  const KillSwitchInfo killSwitch = appState_->killSwitch();
  if (killSwitch.valid && killSwitch.enabled) {
    pendingKillSwitchEnable_ = false;
    return;
  }
  setSettingsKillSwitchEnabled(true);
}

// ---- the mode request ----

void VeltoAppShell::setModePreference(const ModeInfo& mode) {
  // A blank transport, or a connect in progress, is refused without any notice. Only a mode change
  // that is already running shows the busy indicator.
  if (!ensureDaemonUsable() || connectBusy_ || mode.transport.trimmed().isEmpty()) return;
  if (modeBusy_) {
    windows_->showModeBusyNow();
    return;
  }
  modeBusy_ = true;
  windows_->dismissNotification();
  windows_->setModeBusy(true);
  modeRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setMode", modeRequestId_, 0, mode);
}

void VeltoAppShell::handleWindowModeFinished(quint64 requestId, const ModeInfo& mode,
                                             const QString& errorMessage) {
  // Local network and system proxy changes are answered with a ModeInfo too, so their answers
  // arrive here as well. They hold the settings slot and not modeBusy_, hence the separate release
  // and the errors on the settings page.
  if (requestId == localNetworkRequestId_ || requestId == systemProxyRequestId_) {
    const bool localNetwork = requestId == localNetworkRequestId_;
    endSettingsRequest();
    if (mode.valid) {
      windows_->clearSettingsError();
      appState_->setRuntime(runtimeWithMode(appState_->runtime(), mode));
    } else {
      windows_->showSettingsError(orText(errorMessage, localNetwork
                                                           ? shellTr("Could not update local network")
                                                           : shellTr("Could not update system proxy")));
    }
    return;
  }
  if (requestId != modeRequestId_) return;
  modeBusy_ = false;
  windows_->setModeBusy(false);
  if (!mode.valid) {
    // A failed switch also gives up the waiting enable. If it stayed set, a later, unrelated
    // settings answer could turn the kill switch on.
    pendingKillSwitchEnable_ = false;
    windows_->showModeError(orText(errorMessage, shellTr("Could not switch mode")));
    return;
  }
  windows_->dismissNotification();
  appState_->setRuntime(runtimeWithMode(appState_->runtime(), mode));
  // The runtime has to be stored before this step, because continuePendingKillSwitchEnable reads
  // the transport from there. With an intent waiting, an answer of "auto" goes on to send the
  // enable, while "proxy" drops the intent. If a settings request is still running, the intent
  // stays and endSettingsRequest tries it again.
  if (pendingKillSwitchEnable_) {
    if (mode.transport == kProxy) {
      pendingKillSwitchEnable_ = false;
    } else {
      continuePendingKillSwitchEnable();
    }
  }
}

// ---- settings requests ----

void VeltoAppShell::setLocalNetworkPreference(const QString& mode) {
  if (!ensureDaemonUsable()) return;
  const QString wanted = normalizedLocalNetworkMode(mode);
  if (!beginSettingsRequest()) return;
  localNetworkRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setLocalNetworkPreference", localNetworkRequestId_, 30000, wanted);
}

void VeltoAppShell::setSettingsSystemProxyPreference(const QString& mode) {
  if (!ensureDaemonUsable()) return;
  QString value = mode.trimmed().toLower();
  // "lock-on" is accepted as another spelling of "lock", so " Lock-On " is sent as "lock". Any
  // value other than the three below is ignored before the settings slot is claimed.
  if (value == QLatin1String("lock-on")) value = QStringLiteral("lock");
  if (value != QLatin1String("off") && value != QLatin1String("on") &&
      value != QLatin1String("lock")) {
    return;
  }
  if (!beginSettingsRequest()) return;
  systemProxyRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setSystemProxyPreference", systemProxyRequestId_, 30000, value);
}

void VeltoAppShell::setSettingsKillSwitchEnabled(bool enabled) {
  if (!ensureDaemonUsable()) return;
  // Turning it off drops a waiting enable even when this request itself must wait.
  if (!enabled) pendingKillSwitchEnable_ = false;
  if (!beginSettingsRequest()) return;
  killSwitchRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setKillSwitchEnabled", killSwitchRequestId_, 30000, enabled);
}

void VeltoAppShell::setSettingsKillSwitchMode(const QString& mode) {
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  // Choosing a kill-switch mode replaces a waiting enable, but only once the slot is claimed; a
  // refused call leaves the intent as it was. The request shares killSwitchRequestId_ with turning
  // the switch on or off, so the same handler takes both answers.
  pendingKillSwitchEnable_ = false;
  killSwitchRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setKillSwitchMode", killSwitchRequestId_, 30000, mode);
}

void VeltoAppShell::setSettingsProxyListeners(const QString& socksAddress,
                                              const QString& httpAddress) {
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  proxyListenRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setProxyListeners", proxyListenRequestId_, 30000,
               socksAddress.trimmed(), httpAddress.trimmed());
}

void VeltoAppShell::setSettingsAPIURL(const QString& apiURL) {
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  apiURLRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setAPIURL", apiURLRequestId_, 30000, apiURL.trimmed());
}

void VeltoAppShell::resetSettingsAPIURL() {
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  // Setting and resetting share this id, and handleWindowAPIURLFinished recognises a reset by the
  // blank URL in the answer.
  apiURLRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "resetAPIURL", apiURLRequestId_, 1500);
}

void VeltoAppShell::setSettingsAutoConnect(const QString& value) {
  if (!ensureDaemonUsable()) return;
  const QString v = value.trimmed().toLower();
  if (v != QLatin1String("on") && v != QLatin1String("off")) return;
  if (!beginSettingsRequest()) return;
  autoConnectRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setAutoConnectPreference", autoConnectRequestId_, 1500, v);
}

// Any source other than "explicit" is treated as "system". An explicit choice with a blank
// language is ignored, while a system choice with a blank language is filled in from
// systemUILanguage().
void VeltoAppShell::setSettingsLanguage(const QString& source, const QString& language) {
  if (!ensureDaemonUsable()) return;
  const QString src = source.trimmed().toLower() == QLatin1String("explicit")
                          ? QStringLiteral("explicit")
                          : QStringLiteral("system");
  QString lang = language.trimmed();
  if (lang.isEmpty()) {
    if (src == QLatin1String("explicit")) return;
    lang = systemUILanguage();
  }
  if (!beginSettingsRequest()) return;
  // From here until the answer, applyUILanguage ignores reported languages and
  // languageReconcileAnswerStep parks its result, so neither can ask for a relaunch in the middle
  // of the change.
  explicitLanguageInFlight_ = true;
  languageRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "setLanguage", languageRequestId_, 1500, src, lang);
}

void VeltoAppShell::repairSettingsDiagnostics() {
  if (!ensureDaemonUsable()) return;
  if (!beginSettingsRequest()) return;
  repairRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "repairDiagnostics", repairRequestId_, 30000);
}

// ---- the kill-switch prompts ----

void VeltoAppShell::showWaitForCurrentOperation() {
  const QString text = shellTr("Please wait for the current operation to finish");
  if (windows_->isMainWindowVisible()) {
    windows_->showNotification(text, QStringLiteral("info"), 5000);
  } else {
    tray_->notify(TrayMenuText::appName(), text);
  }
}

// Both kinds of request must be idle, because this needs a mode change now and a settings request
// right after it. The intent is set only past these checks, so a refused call does not leave a new
// one behind. Once the mode answer arrives, handleWindowModeFinished completes or drops the
// intent.
void VeltoAppShell::switchToAutoAndEnableKillSwitch() {
  if (!ensureDaemonUsable()) return;
  if (modeBusy_) {
    windows_->showModeBusyNow();
    if (settingsBusy_) windows_->showSettingsBusyNow();
    showWaitForCurrentOperation();
    return;
  }
  if (settingsBusy_) {
    windows_->showSettingsBusyNow();
    showWaitForCurrentOperation();
    return;
  }
  pendingKillSwitchEnable_ = true;
  ModeInfo automatic;
  automatic.transport = QStringLiteral("auto");
  setModePreference(automatic);
}

// Sends nothing itself. The intent waits for the user's next mode choice: a VPN transport
// completes it and "proxy" drops it.
void VeltoAppShell::chooseModeForKillSwitch() {
  if (!ensureDaemonUsable()) return;
  pendingKillSwitchEnable_ = true;
  windows_->showModePage();
  windows_->showNotification(shellTr("Pick a VPN mode to turn on Kill Switch"), QStringLiteral("info"),
                             5000);
}

// While a mode change runs, the cancel has no effect, and that change's answer decides what
// becomes of the intent.
void VeltoAppShell::cancelPendingKillSwitchEnable() {
  if (!modeBusy_) pendingKillSwitchEnable_ = false;
}

// ---- settings answers ----

void VeltoAppShell::handleWindowKillSwitchFinished(quint64 requestId, const KillSwitchInfo& info,
                                                   const QString& errorMessage) {
  if (requestId != killSwitchRequestId_) return;
  // The slot is released by hand here, with the intent cleared first, so that each answer uses the
  // intent up. If a failed enable left it set and went through endSettingsRequest, the same enable
  // would be sent again after every failure.
  pendingKillSwitchEnable_ = false;
  settingsBusy_ = false;
  windows_->setSettingsBusy(false);
  if (info.valid) {
    windows_->clearSettingsError();
    appState_->setKillSwitch(info);
    // For other modes the stored answer is enough. After "lockdown", or after a failure, the
    // status is fetched again.
    if (info.mode != QLatin1String("lockdown")) return;
  } else {
    windows_->showSettingsError(orText(errorMessage, shellTr("Could not update kill switch")));
  }
  requestStatusRefresh();
}

// Calls made while a status request is out are dropped, so at most one is pending from here.
void VeltoAppShell::requestStatusRefresh() {
  if (statusInFlight_) return;
  statusInFlight_ = true;
  statusRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchStatus", statusRequestId_, 2500);
}

void VeltoAppShell::handleWindowProxyListenFinished(quint64 requestId,
                                                    const ProxyListenResultInfo& info,
                                                    const QString& errorMessage) {
  if (requestId != proxyListenRequestId_) return;
  endSettingsRequest();
  if (!info.valid) {
    windows_->showSettingsError(orText(errorMessage, shellTr("Could not update proxy listen address")));
    return;
  }
  // The current runtime is copied and just the listeners are replaced, so the other fields keep
  // their latest values.
  RuntimeInfo runtime = appState_->runtime();
  runtime.proxyListeners = info.proxyListeners;
  appState_->setRuntime(runtime);
  windows_->showInfoNotification(info.appliesOnReconnect
                                     ? shellTr("Proxy listen address saved for reconnect")
                                     : shellTr("Proxy listen address updated"));
}

void VeltoAppShell::handleWindowAPIURLFinished(quint64 requestId, const APIURLConfigInfo& info,
                                               const QString& errorMessage) {
  // The same answer type serves a change made by the user and the settings page's load. A change
  // releases the settings slot and reports its outcome; a load clears its own flag, stores a valid
  // result and stays silent on failure. An answer with any other id is ignored.
  const bool change = requestId == apiURLRequestId_;
  if (change) {
    endSettingsRequest();
  } else if (requestId == apiURLFetchId_) {
    apiURLFetchInFlight_ = false;
  } else {
    return;
  }
  if (!info.valid) {
    if (change) windows_->showSettingsError(orText(errorMessage, shellTr("Could not update API URL")));
    return;
  }
  appState_->setAPIURLConfig(info);
  if (!change) return;
  // The blank URL is tested first, so a reset is reported as a reset whatever the validated flag
  // says.
  if (info.apiURL.trimmed().isEmpty()) {
    windows_->showInfoNotification(shellTr("API URL reset to default"));
  } else if (info.validated) {
    windows_->showInfoNotification(shellTr("API URL validated and saved"));
  } else {
    windows_->showInfoNotification(shellTr("API URL saved but not validated"));
  }
}

void VeltoAppShell::handleWindowAutoConnectFinished(quint64 requestId,
                                                    const AutoConnectConfigInfo& info,
                                                    const QString& errorMessage) {
  if (requestId != autoConnectRequestId_) return;
  endSettingsRequest();
  if (!info.valid) {
    windows_->showSettingsError(orText(errorMessage, shellTr("Could not update auto connect")));
    return;
  }
  RuntimeInfo runtime = appState_->runtime();
  runtime.autoConnect = info.autoConnect;
  appState_->setRuntime(runtime);
  windows_->clearSettingsError();
}

// Three requests share this answer: the user's change, the settings page's load and the
// system-language reconcile. Their ids keep them apart, and a failed load just frees its flag so
// that the next visit can ask again.
void VeltoAppShell::handleWindowLanguageFinished(quint64 requestId, const LanguageConfigInfo& info,
                                                 const QString& errorMessage) {
  if (requestId == languageRequestId_) {
    explicitLanguageAnswerStep(info, errorMessage);
  } else if (requestId == languageFetchId_) {
    languageFetchInFlight_ = false;
    if (info.valid) appState_->setLanguageConfig(info);
  } else if (requestId == languageReconcileId_) {
    languageReconcileAnswerStep(info);
  }
}

void VeltoAppShell::explicitLanguageAnswerStep(const LanguageConfigInfo& info,
                                               const QString& errorMessage) {
  settingsBusy_ = false;
  // Must be cleared before applyUILanguage below, which returns at once while it is set.
  explicitLanguageInFlight_ = false;
  windows_->setSettingsBusy(false);
  continuePendingKillSwitchEnable();
  if (info.valid) {
    appState_->setLanguageConfig(info);
    // The user's choice has been accepted, so a system language parked in the meantime no longer
    // applies.
    pendingUILanguage_.clear();
    RuntimeInfo runtime = appState_->runtime();
    runtime.language = info.language;
    runtime.languageSource = info.source;
    runtime.effectiveLanguage = info.effectiveLanguage;
    appState_->setRuntime(runtime);
    // Asked for directly, without applyUILanguage's comparison with the running language.
    requestLanguageRestart();
    return;
  }
  windows_->showSettingsError(orText(errorMessage, shellTr("Could not update language")));
  // A system language that arrived while the explicit change ran takes effect now.
  if (!pendingUILanguage_.isEmpty()) {
    // The parked value is copied and the member cleared before applying it, because
    // applyUILanguage also returns while pendingUILanguage_ is non-empty. With "de" still parked,
    // applying "de" would do nothing.
    const QString parked = pendingUILanguage_;
    pendingUILanguage_.clear();
    catalogRefreshRoundsLeft_ = 60;
    pollWindowCatalogRefresh();
    applyUILanguage(parked);
  }
}

void VeltoAppShell::handleWindowRepairFinished(quint64 requestId, const RepairResultInfo& info,
                                               const QString& errorMessage) {
  if (requestId != repairRequestId_) return;
  endSettingsRequest();
  if (!info.ok) {
    windows_->showSettingsError(orText(errorMessage, shellTr("Repair failed")));
    return;
  }
  const QString message = info.message.trimmed();
  windows_->showInfoNotification(message.isEmpty() ? shellTr("Repair completed") : message);
  // A repair may have changed what the page shows, so the paths are loaded again even if valid
  // ones are already stored.
  requestConfigPaths(false);
  requestSplitDNS();
}

// ---- the settings page's loads ----

void VeltoAppShell::refreshConfigPaths() {
  if (!appState_->configPaths().valid) requestConfigPaths(false);
  if (!appState_->version().valid) requestVersion();
  if (!apiURLFetchInFlight_) {
    apiURLFetchInFlight_ = true;
    apiURLFetchId_ = takeRequestId();
    invokeWorker(requestWorker_, "fetchAPIURLConfig", apiURLFetchId_, 1500);
  }
  if (!languageFetchInFlight_) {
    languageFetchInFlight_ = true;
    languageFetchId_ = takeRequestId();
    invokeWorker(requestWorker_, "fetchLanguageConfig", languageFetchId_, 1500);
  }
  requestSplitDNS();
}

void VeltoAppShell::openLogs() {
  const ConfigPaths paths = appState_->configPaths();
  if (paths.valid) {
    windows_->openLogDirectory(paths);
  } else {
    requestConfigPaths(true);
  }
}

// Calls made during a load are merged into it. If openLogs asks while a plain load is out, the
// flag becomes true, and a later plain call cannot turn it back to false, so the directory still
// opens when the answer comes.
void VeltoAppShell::requestConfigPaths(bool openLogsAfter) {
  if (configPathsInFlight_) {
    openLogsAfterPaths_ = openLogsAfterPaths_ || openLogsAfter;
    return;
  }
  openLogsAfterPaths_ = openLogsAfter;
  configPathsInFlight_ = true;
  configPathsRequestId_ = takeRequestId();
  invokeWorker(requestWorker_, "fetchConfigPaths", configPathsRequestId_, 1500);
}

void VeltoAppShell::handleWindowConfigPathsFinished(quint64 requestId, const ConfigPaths& paths,
                                                    const QString& errorMessage) {
  if (requestId != configPathsRequestId_) return;
  // The wish to open the logs is used up by this answer, valid or not: a failed load shows its
  // error and opens nothing.
  const bool open = openLogsAfterPaths_;
  openLogsAfterPaths_ = false;
  configPathsInFlight_ = false;
  if (!paths.valid) {
    windows_->showSettingsError(orText(errorMessage, shellTr("Could not load config paths")));
    return;
  }
  appState_->setConfigPaths(paths);
  if (open) windows_->openLogDirectory(paths);
}

}  // namespace velto::gui
