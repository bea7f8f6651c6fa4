// The profile family: the profiles list of the locations page, one profile's editable content,
// and the four mutations (import, metadata update, delete, content update). After a mutation the
// stored runtime is kept consistent with what the daemon now holds, because it names up to three
// profiles (connected, selected, reconnect) and the default connect depends on them.
//
// Every request runs on the request worker as a function object, because its arguments include
// whole profile records.
#include "gui/mainwindow/vpn_page.h"
#include "gui/shell/app_shell.h"

namespace velto::gui {

namespace {

// The runtime as a delete leaves it when the daemon's status after it could not be read: the
// reconnect target is dropped when it was the deleted profile (or a profile of unknown id), and
// the selected profile when it was the deleted one. The next valid status replaces this guess.
RuntimeInfo runtimeAfterLocalDelete(RuntimeInfo r, const QString& deleted) {
  const bool targetIsProfile =
      !r.reconnectTargetCleared &&
      (r.reconnectSource == QLatin1String("profile") ||
       (r.reconnectSource.isEmpty() && !r.selectedProfile.id.isEmpty()));
  QString target;
  if (targetIsProfile) {
    target = !r.reconnectProfile.id.isEmpty() ? r.reconnectProfile.id : r.selectedProfile.id;
  }
  if ((targetIsProfile && target.isEmpty()) || (!target.isEmpty() && deleted == target)) {
    r.reconnectTargetCleared = true;
    r.reconnectSource.clear();
    r.reconnectProfile = ProfileInfo{};
  }
  if (!deleted.isEmpty() && deleted == r.selectedProfile.id) r.selectedProfile = ProfileInfo{};
  return r;
}

}  // namespace

void VeltoAppShell::fetchProfiles() {
  if (profilesRequestId_ != 0) return;  // one list request at a time
  profilesRequestId_ = takeRequestId();
  const quint64 id = profilesRequestId_;
  queueOnWorker(requestWorker_, [id](ControlWorker* w) { w->fetchProfiles(id, 1500); });
}

void VeltoAppShell::handleProfilesFinished(quint64 requestId, const ProfilesInfo& profiles,
                                           const QString& errorMessage) {
  if (requestId != profilesRequestId_) return;
  profilesRequestId_ = 0;
  windows_->applyProfilesResult(profiles, errorMessage);
}

bool VeltoAppShell::profileRequestsAllowed() {
  if (!ensureDaemonUsable()) return false;
  if (connectBusy_ || modeBusy_) return false;
  if (isAutoConnectInProgress(appState_->runtime())) return false;
  return !tray_->isBusy();
}

void VeltoAppShell::readProfileContent(const QString& token, const QString& id) {
  if (!profileRequestsAllowed()) {
    windows_->deliverProfileContent(
        token, EditableProfileContent{},
        shellTr("Wait for the current operation before reading the profile."));
    return;
  }
  queueOnWorker(requestWorker_,
                [token, id](ControlWorker* w) { w->readProfileContent(token, id, 1500); });
}

void VeltoAppShell::mutateProfile(ProfileOperation operation, const ProfileInfo& profile,
                                  const QString& content, const QString& revision) {
  if (profileMutationId_ != 0 || !profileRequestsAllowed()) {
    windows_->applyProfileMutationResult(
        static_cast<int>(operation), QString(),
        shellTr("Another operation is in progress or the service is unavailable."));
    return;
  }
  profileMutationOperation_ = static_cast<int>(operation);
  profileMutationProfileId_ = profile.id;
  profileMutationId_ = takeRequestId();
  const quint64 id = profileMutationId_;
  queueOnWorker(requestWorker_, [id, operation, profile, content, revision](ControlWorker* w) {
    w->mutateProfile(id, operation, profile, content, 30000, 1500, revision);
  });
}

void VeltoAppShell::mutateProfile(ProfileOperation operation, const ProfileInfo& profile,
                                  const QString& content) {
  mutateProfile(operation, profile, content, QString());
}

void VeltoAppShell::handleProfileMutationFinished(quint64 requestId, const ProfileInfo& profile,
                                                  const RuntimeInfo& statusAfterDelete,
                                                  const QString& errorMessage) {
  if (requestId != profileMutationId_) return;
  profileMutationId_ = 0;
  const auto op = static_cast<ProfileOperation>(profileMutationOperation_);
  const QString deleted = profileMutationProfileId_;
  profileMutationProfileId_.clear();
  const bool isDelete = op == ProfileOperation::Delete;
  if (isDelete || !profile.id.isEmpty()) {
    RuntimeInfo r = appState_->runtime();
    if (isDelete) {
      // Also after a failed delete: the profile may be gone all the same.
      r = statusAfterDelete.valid ? statusAfterDelete : runtimeAfterLocalDelete(r, deleted);
    } else if (op == ProfileOperation::UpdateMetadata || op == ProfileOperation::UpdateContent) {
      for (ProfileInfo* p : {&r.connectedProfile, &r.selectedProfile, &r.reconnectProfile}) {
        if (p->id == profile.id) *p = profile;
      }
    }
    appState_->setRuntime(r);
  }
  windows_->applyProfileMutationResult(static_cast<int>(op), profile.id, errorMessage);
  if (isDelete || !profile.id.isEmpty()) fetchProfiles();
}

}  // namespace velto::gui
