// The imported profiles: the list, the editable content of one, and the four changes (import,
// metadata update, delete, content update). On the service's socket the three content routes
// pass the transport's service check before a byte is written.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>

#include <atomic>

#include "gui/control/runtime_info.h"

namespace velto::gui {

enum class ProfileOperation {
  Import = 0,
  UpdateMetadata = 1,
  Delete = 2,
  UpdateContent = 3,
};

struct ProfilesInfo {
  bool valid = false;
  QList<ProfileInfo> profiles;  // in reply order, none with an empty id
  QString selected;             // the selected profile's id
  bool operator==(const ProfilesInfo&) const = default;
};

// No valid flag: an empty revision means that no content was obtained.
struct EditableProfileContent {
  ProfileInfo profile;
  QString content;
  QString revision;
  bool notFound = false;  // a 404 whose "error" contains "profile not found"
  bool operator==(const EditableProfileContent&) const = default;
};

namespace ControlClient {

// A 2xx body that is not a JSON object: invalid, with "invalid profiles JSON".
ProfilesInfo fetchProfiles(const QString& address, int timeoutMs, QString* errorText = nullptr,
                           const std::atomic<bool>* cancelFlag = nullptr);
// A reply naming another profile (compared exactly), without a string "content" or with an
// empty revision gives the empty record and no text.
EditableProfileContent readProfileContent(const QString& address, const QString& id, int timeoutMs,
                                          QString* errorText = nullptr,
                                          const std::atomic<bool>* cancelFlag = nullptr);
// The daemon's record of the profile after the change. A 2xx body that is not a JSON object
// gives "invalid profile JSON"; a delete answered with the plain "404 page not found" gives
// "Update Velto CLI to manage this profile.".
ProfileInfo mutateProfile(const QString& address, ProfileOperation operation,
                          const ProfileInfo& profile, const QString& content, int timeoutMs,
                          QString* errorText = nullptr,
                          const std::atomic<bool>* cancelFlag = nullptr,
                          const QString& revision = QString());

// The operation's body: every listed key present, every value as held.
QByteArray profileMutationBody(ProfileOperation operation, const ProfileInfo& profile,
                               const QString& content, const QString& revision);
QString profileMutationPath(ProfileOperation operation);
ProfilesInfo parseProfilesInfo(const QByteArray& body, QString* errorText);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::ProfileOperation)
Q_DECLARE_METATYPE(velto::gui::ProfilesInfo)
Q_DECLARE_METATYPE(velto::gui::EditableProfileContent)
