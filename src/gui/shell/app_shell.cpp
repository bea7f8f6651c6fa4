// The shell's construction: its members, workers, threads, timers and connection tables.
#include "gui/shell/app_shell.h"

#include <QCoreApplication>
#include <QSystemTrayIcon>

#include "gui/control/transport.h"
#include "gui/shell/tray_app.h"
#include "gui/shell/window_controller.h"
#include "gui/text/ui_language.h"

#ifndef VELTO_GUI_VERSION
// QStringLiteral below needs a string literal, so a build that passes no version still has to find
// the macro defined.
#define VELTO_GUI_VERSION ""
#endif

namespace velto::gui {

// Trimming comes before the test, so a version of blanks only counts as none and the application
// version is used. The result can still be empty, a case the shell's constructor checks for.
QString currentGuiVersion() {
  const QString builtIn = QStringLiteral(VELTO_GUI_VERSION).trimmed();
  if (!builtIn.isEmpty()) return builtIn;
  return QCoreApplication::applicationVersion().trimmed();
}

// Null preferences make the main constructor create its own.
VeltoAppShell::VeltoAppShell(QObject* parent) : VeltoAppShell(ShellOptions{}, nullptr, parent) {}

VeltoAppShell::VeltoAppShell(const QString& controlAddress, GuiPreferences* preferences,
                             QObject* parent, std::optional<bool> serviceRecoveryEnabled)
    : VeltoAppShell(ShellOptions{.controlAddress = controlAddress,
                                 .serviceRecoveryEnabled = serviceRecoveryEnabled},
                    preferences, parent) {}

// options is moved from here, so the address is read from options_, not from the parameter. This
// works because options_ is declared before controlAddress_ and members are initialised in
// declaration order; swapping the two declarations would read an unset object.
VeltoAppShell::VeltoAppShell(ShellOptions options, GuiPreferences* preferences, QObject* parent)
    : QObject(parent), options_(std::move(options)), controlAddress_(options_.controlAddress) {
  // Has to come before the first makeWorker, which calls through parts without a null check.
  if (!options_.parts) options_.parts = std::make_shared<ShellParts>();
  const QString trimmed = controlAddress_.trimmed();
  // Steps 2 to 4: the request, catalog, update-check and update-download workers, the state,
  // the preferences, the faces.
  requestWorker_ = makeWorker(ShellWorkerRole::Request, trimmed);
  catalogWorker_ = makeWorker(ShellWorkerRole::Catalog, trimmed);
  updateCheckWorker_ = makeWorker(ShellWorkerRole::UpdateCheck, trimmed);
  updateDownloadWorker_ = makeWorker(ShellWorkerRole::UpdateDownload, trimmed);
  // The state, the preferences and the request worker must exist before the faces, which receive
  // these pointers in their making.
  appState_ = new AppState(this);
  preferences_ = preferences != nullptr ? preferences : new GuiPreferences();
  // The request worker is still on the GUI thread here and moves to its own below. Connections of
  // the default type made to it now stay correct, since Qt compares the threads when a signal is
  // emitted, not when it is connected.
  tray_ = options_.parts->makeTray(appState_, requestWorker_, preferences_, this);
  windows_ = options_.parts->makeWindows(appState_, preferences_, this);
  // The five single-shot timers are only created here, not started. Each fires once per start, so
  // a repeating job has to arm its timer again.
  nodePingTimer_ = makeTimer(kNodePingTimerName, true);
  catalogRefreshTimer_ = makeTimer(kCatalogRefreshTimerName, true);
  languageRetryTimer_ = makeTimer(kLanguageRetryTimerName, true);
  updateCheckTimer_ = makeTimer(kUpdateCheckTimerName, true);
  updateDownloadPollTimer_ = makeTimer(kUpdateDownloadPollTimerName, true);

  // The traffic worker, its thread and its poll, running from here on.
  qRegisterMetaType<TrafficInfo>("TrafficInfo");
  trafficWorker_ = makeWorker(ShellWorkerRole::Traffic, controlAddress_);
  trafficThread_ = makeThread("VeltoTrafficThread", trafficWorker_);
  trafficPollTimer_ = makeTimer(kTrafficPollTimerName, false);
  trafficPollTimer_->setInterval(1000);
  connect(trafficPollTimer_, &QTimer::timeout, this, &VeltoAppShell::pollTraffic);
  // The worker already lives on the traffic thread while the shell lives on the GUI thread, so the
  // answer is queued and the handler needs no lock.
  connect(trafficWorker_, &ControlWorker::trafficFinished, this,
          &VeltoAppShell::handleTrafficFinished);
  trafficThread_->start();
  // A tick needs the GUI thread's event loop, which cannot run before this constructor returns, so
  // pollTraffic never meets a half-built shell.
  trafficPollTimer_->start();

  tray_->setDeferCatalogWhileConnected(true);
  languageRetryMs_ = 1000;

  // These four threads are made now but started at the very end. A call queued to a worker before
  // that is not lost: it waits until the thread's event loop runs.
  requestThread_ = makeThread("VeltoRequestThread", requestWorker_);
  catalogThread_ = makeThread("VeltoCatalogThread", catalogWorker_);
  updateCheckThread_ = makeThread("VeltoUpdateCheckThread", updateCheckWorker_);
  updateDownloadThread_ = makeThread("VeltoUpdateDownloadThread", updateDownloadWorker_);

  connect(nodePingTimer_, &QTimer::timeout, this, &VeltoAppShell::pollWindowNodePing);
  connect(catalogRefreshTimer_, &QTimer::timeout, this, &VeltoAppShell::pollWindowCatalogRefresh);
  connect(languageRetryTimer_, &QTimer::timeout, this, &VeltoAppShell::languageRetryStep);
  connect(updateCheckTimer_, &QTimer::timeout, this, &VeltoAppShell::automaticUpdateCheck);
  connect(updateDownloadPollTimer_, &QTimer::timeout, this, &VeltoAppShell::pollGUIUpdateDownload);

  // Qt calls the slots of one signal in the order they were connected, so on a runtime change this
  // step runs before recoveryEndStep, which is connected further down.
  connect(appState_, &AppState::runtimeChanged, this, &VeltoAppShell::runtimeFollowUp);
  connect(tray_, &ShellTray::runtimeStatusObserved, this,
          &VeltoAppShell::handleRuntimeStatusObserved);
  connect(appState_, &AppState::catalogAccountChanged, this,
          &VeltoAppShell::catalogAccountChangedStep);

  // An explicit choice wins, even when it is false: has_value() asks whether the option was set,
  // not what it holds. Unset, an address of blanks only or the default one turns recovery on, and
  // another address turns it off.
  serviceRecoveryEnabled_ = options_.serviceRecoveryEnabled.has_value()
                                ? *options_.serviceRecoveryEnabled
                                : trimmed.isEmpty() || trimmed == defaultControlAddress();
  // With recovery off, this whole block is skipped: recoveryWorker_ and recoveryThread_ stay null
  // and the windows' recovery request reaches no slot of the shell. Code that uses either pointer
  // must allow for null.
  if (serviceRecoveryEnabled_) {
    connect(tray_, &ShellTray::runtimeStatusUnavailable, this, &VeltoAppShell::unavailabilityStep);
    connect(appState_, &AppState::runtimeChanged, this, &VeltoAppShell::recoveryEndStep);
    connect(windows_, &ShellWindows::recoverDaemonServiceRequested, this,
            &VeltoAppShell::recoverDaemonService);
    recoveryWorker_ = makeWorker(ShellWorkerRole::Recovery, trimmed);
    recoveryThread_ = makeThread("VeltoRecoveryThread", recoveryWorker_);
    connect(recoveryWorker_, &ControlWorker::daemonServiceRecoveryFinished, this,
            &VeltoAppShell::handleDaemonServiceRecoveryFinished);
    connect(recoveryWorker_, &ControlWorker::daemonServiceRecoveryProgress, this,
            &VeltoAppShell::recoveryProgressStep);
    recoveryThread_->start();
  }

  connect(appState_, &AppState::languageConfigChanged, this, &VeltoAppShell::languageConfigStep);

  // All three tables must be in place before the threads below start; an answer emitted before its
  // connection exists would be lost without notice.
  connectTray();
  connectWindows();
  connectWorkers();

  requestThread_->start();
  catalogThread_->start();
  updateCheckThread_->start();
  updateDownloadThread_->start();

  const QString version = currentGuiVersion();
  // Without a version there is no record to look up and the gate keeps its initial false. With
  // one, a stored forceUpgrade closes the gate from the start, before any update check of this run
  // has answered.
  if (!version.isEmpty()) {
    requiredUpdateGate_ = preferences_->updateCheckRecord(version).forceUpgrade;
  }
}

// Parts may return null for a role they do not replace and get a plain worker instead, so callers
// never receive null. A test can thus supply only the Traffic worker and return null for the other
// five roles.
ControlWorker* VeltoAppShell::makeWorker(ShellWorkerRole role, const QString& address) {
  ControlWorker* worker = options_.parts->makeWorker(role, address);
  if (worker == nullptr) worker = new ControlWorker(address);
  return worker;
}

// The role is ignored because the program uses the same class for all of them; it matters only to
// an override.
ControlWorker* ShellParts::makeWorker(ShellWorkerRole, const QString& address) {
  return new ControlWorker(address);
}

ShellTray* ShellParts::makeTray(AppState* state, ControlWorker* requestWorker,
                                GuiPreferences* preferences, QObject* shell) {
  return new VeltoTrayApp(state, requestWorker, preferences, shell);
}

ShellWindows* ShellParts::makeWindows(AppState* state, GuiPreferences* preferences,
                                      QObject* shell) {
  return new WindowController(state, preferences, shell);
}

// Asked anew at each call and not cached, since a desktop's tray can appear after the program has
// started.
bool ShellParts::systemTrayAvailable() { return QSystemTrayIcon::isSystemTrayAvailable(); }

// Returns the thread unstarted, so the caller can finish its connections first. The worker must
// have no parent, because Qt refuses to move an object that has one.
QThread* VeltoAppShell::makeThread(const char* name, ControlWorker* worker) {
  auto* thread = new QThread(this);
  // Must be set before start(), as Qt takes the system thread's name from it at that moment on
  // platforms that support this.
  thread->setObjectName(QString::fromLatin1(name));
  worker->moveToThread(thread);
  // The worker is deleted through its own thread's end, so its pointer must not be used once the
  // thread has finished. A thread that is never started never emits finished and would not free
  // its worker.
  connect(thread, &QThread::finished, worker, &QObject::deleteLater);
  return thread;
}

// As a child of the shell the timer fires on the GUI thread and is deleted with the shell.
QTimer* VeltoAppShell::makeTimer(const char* name, bool singleShot) {
  auto* timer = new QTimer(this);
  timer->setObjectName(QString::fromLatin1(name));
  timer->setSingleShot(singleShot);
  return timer;
}

// Only records the normalised tag; no text changes here.
void VeltoAppShell::setCurrentUILanguage(const QString& tag) {
  currentUILanguage_ = normalizedUILanguage(tag);
}

// The three requests that open a page go straight to the window face, while the others pass
// through the shell. Connect, disconnect and logout have slots of their own for the tray, so that
// the request knows where it came from; cancelling uses the same slot as the window.
void VeltoAppShell::connectTray() {
  connect(tray_, &ShellTray::openVeltoRequested, windows_, &ShellWindows::showOrRaise);
  connect(tray_, &ShellTray::openLocationsRequested, windows_, &ShellWindows::showLocations);
  connect(tray_, &ShellTray::accountRequested, windows_, &ShellWindows::showAccount);
  connect(tray_, &ShellTray::switchToAutoAndEnableKillSwitchRequested, this,
          &VeltoAppShell::switchToAutoAndEnableKillSwitch);
  connect(tray_, &ShellTray::chooseModeForKillSwitchRequested, this,
          &VeltoAppShell::chooseModeForKillSwitch);
  connect(tray_, &ShellTray::connectRuntimeRequested, this, &VeltoAppShell::connectRuntimeFromTray);
  connect(tray_, &ShellTray::cancelConnectRequested, this, &VeltoAppShell::cancelConnect);
  connect(tray_, &ShellTray::disconnectRuntimeRequested, this,
          &VeltoAppShell::disconnectRuntimeFromTray);
  connect(tray_, &ShellTray::connectNodeRequested, this, &VeltoAppShell::connectNodeFromTray);
  connect(tray_, &ShellTray::logoutRequested, this, &VeltoAppShell::logoutAccountFromTray);
}

void VeltoAppShell::connectWindows() {
  ShellWindows* w = windows_;
  using W = ShellWindows;
  using S = VeltoAppShell;
  connect(w, &W::connectRuntimeRequested, this, &S::connectRuntime);
  connect(w, &W::cancelConnectRequested, this, &S::cancelConnect);
  connect(w, &W::disconnectRuntimeRequested, this, &S::disconnectRuntime);
  connect(w, &W::setModeRequested, this, &S::setModePreference);
  connect(w, &W::setLocalNetworkRequested, this, &S::setLocalNetworkPreference);
  connect(w, &W::refreshLocationsRequested, this, &S::refreshLocations);
  connect(w, &W::connectNodeRequested, this, &S::connectNode);
  connect(w, &W::connectSmartRequested, this, &S::connectSmart);
  connect(w, &W::setNodeFavoriteRequested, this, &S::setLocationFavorite);
  connect(w, &W::profilesRequested, this, &S::fetchProfiles);
  connect(w, &W::profileContentRequested, this, &S::readProfileContent);
  // mutateProfile has two overloads, so its plain address would be ambiguous; qOverload picks the
  // one that takes the revision as well.
  connect(w, &W::mutateProfileRequested, this,
          qOverload<ProfileOperation, const ProfileInfo&, const QString&, const QString&>(
              &S::mutateProfile));
  connect(w, &W::connectProfileRequested, this, &S::connectProfile);
  // Bypasses the shell: the window clears the recent connections, and the tray is told that its
  // node menu is out of date.
  connect(w, &W::recentConnectionsCleared, tray_, &ShellTray::markNodeMenuDirty);
  connect(w, &W::splitRulesRequested, this, &S::refreshModeSplitRules);
  connect(w, &W::importSplitRulesRequested, this, &S::importModeSplitRules);
  connect(w, &W::openLogsRequested, this, &S::openLogs);
  connect(w, &W::settingsVisibleRequested, this, &S::refreshConfigPaths);
  connect(w, &W::setKillSwitchEnabledRequested, this, &S::setSettingsKillSwitchEnabled);
  connect(w, &W::setKillSwitchModeRequested, this, &S::setSettingsKillSwitchMode);
  connect(w, &W::switchToAutoAndEnableKillSwitchRequested, this,
          &S::switchToAutoAndEnableKillSwitch);
  connect(w, &W::chooseModeForKillSwitchRequested, this, &S::chooseModeForKillSwitch);
  // A pending kill switch enable must not outlive the page on which the user was to choose a mode.
  connect(w, &W::modePageLeft, this, &S::cancelPendingKillSwitchEnable);
  connect(w, &W::setSystemProxyRequested, this, &S::setSettingsSystemProxyPreference);
  connect(w, &W::setAPIURLRequested, this, &S::setSettingsAPIURL);
  connect(w, &W::resetAPIURLRequested, this, &S::resetSettingsAPIURL);
  connect(w, &W::setAutoConnectRequested, this, &S::setSettingsAutoConnect);
  connect(w, &W::setLanguageRequested, this, &S::setSettingsLanguage);
  connect(w, &W::checkUpdateRequested, this, &S::checkSettingsUpdate);
  connect(w, &W::updateDownloadRequested, this, &S::startGUIUpdateDownload);
  connect(w, &W::updateDownloadCancelRequested, this, &S::cancelGUIUpdateDownload);
  connect(w, &W::setProxyListenersRequested, this, &S::setSettingsProxyListeners);
  connect(w, &W::setSplitDNSLocalRequested, this, &S::setSettingsSplitDNSLocal);
  connect(w, &W::setSplitDNSPolicyRequested, this, &S::setSettingsSplitDNSPolicy);
  connect(w, &W::clearSplitDNSLocalRequested, this, &S::clearSettingsSplitDNSLocal);
  connect(w, &W::resetSplitDNSRequested, this, &S::resetSettingsSplitDNS);
  connect(w, &W::repairDiagnosticsRequested, this, &S::repairSettingsDiagnostics);
  connect(w, &W::loginRequested, this, &S::loginAccount);
  connect(w, &W::logoutRequested, this, &S::logoutAccount);
  connect(w, &W::purchaseURLRequested, this, &S::requestPurchaseURL);
  // Signal to signal: the shell does not exit by itself but passes the request on to whoever
  // listens to its own exitRequested.
  connect(w, &W::forceUpdateExitRequested, this, &S::exitRequested);
}

void VeltoAppShell::connectWorkers() {
  using S = VeltoAppShell;
  using C = ControlWorker;
  ControlWorker* r = requestWorker_;
  // The tray sends through this worker too, so these handlers also see answers to the tray's
  // requests; they must compare the identifier before they touch a family's state.
  connect(r, &C::statusFinished, this, &S::handleWindowStatusFinished);
  connect(r, &C::versionFinished, this, &S::handleWindowVersionFinished);
  connect(r, &C::apiURLFinished, this, &S::handleWindowAPIURLFinished);
  connect(r, &C::autoConnectFinished, this, &S::handleWindowAutoConnectFinished);
  connect(r, &C::languageFinished, this, &S::handleWindowLanguageFinished);
  connect(r, &C::connectFinished, this, &S::handleWindowConnectFinished);
  connect(r, &C::disconnectFinished, this, &S::handleWindowDisconnectFinished);
  connect(r, &C::modeFinished, this, &S::handleWindowModeFinished);
  connect(r, &C::proxyListenFinished, this, &S::handleWindowProxyListenFinished);
  connect(r, &C::splitDNSFinished, this, &S::handleWindowSplitDNSFinished);
  connect(r, &C::splitRulesFinished, this, &S::handleWindowSplitRulesFinished);
  connect(r, &C::splitRuleImportFinished, this, &S::handleWindowSplitRuleImportFinished);
  connect(r, &C::repairFinished, this, &S::handleWindowRepairFinished);
  connect(r, &C::configPathsFinished, this, &S::handleWindowConfigPathsFinished);
  connect(r, &C::killSwitchFinished, this, &S::handleWindowKillSwitchFinished);
  connect(r, &C::loginFinished, this, &S::handleWindowLoginFinished);
  connect(r, &C::logoutFinished, this, &S::handleWindowLogoutFinished);
  connect(r, &C::userFinished, this, &S::handleWindowUserFinished);
  connect(r, &C::purchaseURLFinished, this, &S::handleWindowPurchaseURLFinished);
  // This answer carries the account and the node in place of a request identifier, so its handler
  // has to match it by those.
  connect(r, &C::nodeFavoriteFinished, this, &S::handleWindowNodeFavoriteFinished);
  // Goes to the window face directly, past the shell's identifier check; the token given with the
  // read request is what ties the content to its asker.
  connect(r, &C::profileContentFinished, windows_, &ShellWindows::deliverProfileContent);
  connect(r, &C::profilesFinished, this, &S::handleProfilesFinished);
  connect(r, &C::profileMutationFinished, this, &S::handleProfileMutationFinished);
  // Catalog answers come from a worker of their own, so a slow node list does not hold up a
  // connect or a settings change queued on the request worker.
  connect(catalogWorker_, &C::nodesFinished, this, &S::handleWindowNodesFinished);
  connect(catalogWorker_, &C::nodeGroupsFinished, this, &S::handleWindowNodeGroupsFinished);
  // Checks and downloads also have separate workers, so a running check does not delay a
  // download's poll or cancel.
  connect(updateCheckWorker_, &C::updateFinished, this, &S::handleWindowUpdateFinished);
  connect(updateDownloadWorker_, &C::updateDownloadFinished, this,
          &S::handleGUIUpdateDownloadFinished);
}

}  // namespace velto::gui
