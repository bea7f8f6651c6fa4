// The request families' entry points and answers that their own changes fill: the profiles and
// the update flow. Until then a request of these families is not sent and an answer changes
// nothing.
#include "gui/shell/app_shell.h"

namespace velto::gui {

void VeltoAppShell::scheduleUpdateCheck(int) {}
void VeltoAppShell::checkForUpdatesIfDue() {}
void VeltoAppShell::automaticUpdateCheck() {}
void VeltoAppShell::showAvailableUpdate(const UpdateInfo&) {}
void VeltoAppShell::checkForUpdates(bool) {}

void VeltoAppShell::fetchProfiles() {}
void VeltoAppShell::readProfileContent(const QString&, const QString&) {}
void VeltoAppShell::mutateProfile(ProfileOperation, const ProfileInfo&, const QString&,
                                  const QString&) {}
void VeltoAppShell::mutateProfile(ProfileOperation operation, const ProfileInfo& profile,
                                  const QString& content) {
  mutateProfile(operation, profile, content, QString());
}
void VeltoAppShell::checkSettingsUpdate() {}
void VeltoAppShell::startGUIUpdateDownload() {}
void VeltoAppShell::cancelGUIUpdateDownload() {}
void VeltoAppShell::pollGUIUpdateDownload() {}

void VeltoAppShell::handleWindowUpdateFinished(quint64, const UpdateInfo&, const QString&) {}
void VeltoAppShell::handleGUIUpdateDownloadFinished(quint64, const GUIUpdateDownloadInfo&,
                                                    const QString&) {}

}  // namespace velto::gui
