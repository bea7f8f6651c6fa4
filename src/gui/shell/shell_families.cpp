// The request families' entry points and answers that their own changes fill: connections,
// modes and settings, account, favourites, profiles, split rules and DNS, and the update flow.
// Until then a request of these families is not sent and an answer changes nothing.
#include "gui/shell/app_shell.h"

namespace velto::gui {

void VeltoAppShell::scheduleUpdateCheck(int) {}
void VeltoAppShell::checkForUpdatesIfDue() {}
void VeltoAppShell::automaticUpdateCheck() {}

void VeltoAppShell::connectRuntime() {}
void VeltoAppShell::connectRuntimeFromTray() {}
void VeltoAppShell::cancelConnect() {}
void VeltoAppShell::disconnectRuntime() {}
void VeltoAppShell::disconnectRuntimeFromTray() {}
void VeltoAppShell::setModePreference(const ModeInfo&) {}
void VeltoAppShell::setLocalNetworkPreference(const QString&) {}
void VeltoAppShell::refreshLocations() {}
void VeltoAppShell::connectNode(const QString&, const QString&) {}
void VeltoAppShell::connectNodeFromTray(const QString&, const QString&) {}
void VeltoAppShell::connectProfile(const ProfileInfo&) {}
void VeltoAppShell::fetchProfiles() {}
void VeltoAppShell::readProfileContent(const QString&, const QString&) {}
void VeltoAppShell::mutateProfile(ProfileOperation, const ProfileInfo&, const QString&,
                                  const QString&) {}
void VeltoAppShell::mutateProfile(ProfileOperation operation, const ProfileInfo& profile,
                                  const QString& content) {
  mutateProfile(operation, profile, content, QString());
}
void VeltoAppShell::connectSmart(const QString&) {}
void VeltoAppShell::setLocationFavorite(const QString&, bool) {}
void VeltoAppShell::sendLocationFavorite(const QString&, bool) {}
void VeltoAppShell::refreshModeSplitRules() {}
void VeltoAppShell::importModeSplitRules(const QString&, const QString&) {}
void VeltoAppShell::openLogs() {}
void VeltoAppShell::refreshConfigPaths() {}
void VeltoAppShell::setSettingsAPIURL(const QString&) {}
void VeltoAppShell::resetSettingsAPIURL() {}
void VeltoAppShell::setSettingsAutoConnect(const QString&) {}
void VeltoAppShell::setSettingsLanguage(const QString&, const QString&) {}
void VeltoAppShell::checkSettingsUpdate() {}
void VeltoAppShell::startGUIUpdateDownload() {}
void VeltoAppShell::cancelGUIUpdateDownload() {}
void VeltoAppShell::pollGUIUpdateDownload() {}
void VeltoAppShell::setSettingsKillSwitchEnabled(bool) {}
void VeltoAppShell::setSettingsKillSwitchMode(const QString&) {}
void VeltoAppShell::switchToAutoAndEnableKillSwitch() {}
void VeltoAppShell::chooseModeForKillSwitch() {}
void VeltoAppShell::cancelPendingKillSwitchEnable() {}
void VeltoAppShell::setSettingsProxyListeners(const QString&, const QString&) {}
void VeltoAppShell::setSettingsSplitDNSLocal(const QStringList&) {}
void VeltoAppShell::setSettingsSplitDNSPolicy(const QString&) {}
void VeltoAppShell::clearSettingsSplitDNSLocal() {}
void VeltoAppShell::resetSettingsSplitDNS() {}
void VeltoAppShell::repairSettingsDiagnostics() {}
void VeltoAppShell::setSettingsSystemProxyPreference(const QString&) {}
void VeltoAppShell::loginAccount(const QString&, const QString&, bool) {}
void VeltoAppShell::logoutAccount() {}
void VeltoAppShell::logoutAccountFromTray() {}
void VeltoAppShell::requestPurchaseURL(QString) {}

void VeltoAppShell::handleWindowNodeFavoriteFinished(quint64, const QString&, const NodeGroupsInfo&,
                                                     const NodesInfo&, const QString&) {}
void VeltoAppShell::handleWindowConnectFinished(quint64, const RuntimeInfo&, const QString&) {}
void VeltoAppShell::handleWindowDisconnectFinished(quint64, const RuntimeInfo&, const QString&) {}
void VeltoAppShell::handleWindowModeFinished(quint64, const ModeInfo&, const QString&) {}
void VeltoAppShell::handleWindowAPIURLFinished(quint64, const APIURLConfigInfo&, const QString&) {}
void VeltoAppShell::handleWindowAutoConnectFinished(quint64, const AutoConnectConfigInfo&,
                                                    const QString&) {}
void VeltoAppShell::handleWindowUpdateFinished(quint64, const UpdateInfo&, const QString&) {}
void VeltoAppShell::handleGUIUpdateDownloadFinished(quint64, const GUIUpdateDownloadInfo&,
                                                    const QString&) {}
void VeltoAppShell::handleWindowProxyListenFinished(quint64, const ProxyListenResultInfo&,
                                                    const QString&) {}
void VeltoAppShell::handleWindowSplitDNSFinished(quint64, const SplitDNSInfo&, const QString&) {}
void VeltoAppShell::handleWindowSplitRulesFinished(quint64, const SplitRulesInfo&, const QString&) {
}
void VeltoAppShell::handleWindowSplitRuleImportFinished(quint64, const SplitRuleMutationInfo&,
                                                        const QString&) {}
void VeltoAppShell::handleWindowRepairFinished(quint64, const RepairResultInfo&, const QString&) {}
void VeltoAppShell::handleWindowConfigPathsFinished(quint64, const ConfigPaths&, const QString&) {}
void VeltoAppShell::handleWindowKillSwitchFinished(quint64, const KillSwitchInfo&, const QString&) {
}
void VeltoAppShell::handleWindowLoginFinished(quint64, const RuntimeInfo&, const QString&) {}
void VeltoAppShell::handleWindowLogoutFinished(quint64, const RuntimeInfo&, const QString&) {}
void VeltoAppShell::handleWindowUserFinished(quint64, const UserInfo&, const QString&) {}
void VeltoAppShell::handleWindowPurchaseURLFinished(quint64, const PurchaseURLInfo&,
                                                    const QString&) {}

}  // namespace velto::gui
