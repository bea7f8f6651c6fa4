/*
 * Sends the requests that list, read and change imported profiles and decodes the JSON replies
 * into records. Listing goes through decodedRequest with a decoder, while reading and changing
 * call sendRequest themselves because they treat some 404 replies specially. A change takes its
 * path and its body from two helpers, which must be given the same operation. Reading yields a
 * revision, and a content update carries one in its body.
 */
#include "gui/control/profile_requests.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "gui/control/json_fields.h"
#include "gui/control/route_request.h"

namespace velto::gui::ControlClient {

// Has the signature decodedRequest expects of a decoder. valid means only that the body was a JSON
// object: without a "profiles" array the list is empty and valid stays true.
ProfilesInfo parseProfilesInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid profiles JSON"));
  if (!o) return {};
  ProfilesInfo p;
  p.valid = true;
  p.selected = profileFromJson(jsonObjectField(*o, "selected")).id;
  const QJsonArray profiles = o->value(QLatin1String("profiles")).toArray();
  p.profiles.reserve(profiles.size());
  for (const QJsonValue& v : profiles) {
    ProfileInfo profile = profileFromJson(v.toObject());
    // A member that is not an object becomes an empty object and so has an empty id, which drops
    // it here too: [{"id":"a"}, 5, {"name":"b"}] leaves one profile.
    if (!profile.id.isEmpty()) p.profiles.append(std::move(profile));
  }
  return p;
}

ProfilesInfo fetchProfiles(const QString& address, int timeoutMs, QString* errorText,
                           const std::atomic<bool>* cancelFlag) {
  return decodedRequest<ProfilesInfo>(address, "GET", "/v1/profiles", {}, timeoutMs, errorText,
                                      cancelFlag, parseProfilesInfo);
}

EditableProfileContent readProfileContent(const QString& address, const QString& id, int timeoutMs,
                                          QString* errorText, const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "POST", "/v1/profiles/read-content", jsonStringBody("profile", id),
                  timeoutMs, errorText, cancelFlag);
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    EditableProfileContent failed;
    // The status alone does not prove that the profile is gone. A body that is not JSON parses to
    // an empty object, so error is empty and notFound stays false.
    if (r.status == 404) {
      const QString error = jsonStringField(QJsonDocument::fromJson(r.body).object(), "error");
      failed.notFound = error.contains(QLatin1String("profile not found"), Qt::CaseSensitive);
    }
    return failed;
  }
  const QJsonObject o = QJsonDocument::fromJson(r.body).object();
  const ProfileInfo profile = profileFromJson(jsonObjectField(o, "profile"));
  const QJsonValue content = o.value(QLatin1String("content"));
  const QString revision = jsonStringField(o, "revision");
  // An empty string is valid content, so only the type is checked. An empty revision is refused
  // because it is the mark of a record without content.
  if (profile.id != id || !content.isString() || revision.isEmpty()) return {};
  return {.profile = profile, .content = content.toString(), .revision = revision};
}

QString profileMutationPath(ProfileOperation operation) {
  switch (operation) {
    case ProfileOperation::Import:
      return QStringLiteral("/v1/profiles/import-content");
    case ProfileOperation::UpdateMetadata:
      return QStringLiteral("/v1/profiles/update-metadata");
    case ProfileOperation::Delete:
      return QStringLiteral("/v1/profiles/delete-by-id");
    case ProfileOperation::UpdateContent:
      return QStringLiteral("/v1/profiles/update-content");
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return {};
}

// Delete names the profile under "profile_id", the two updates under "profile", and an import
// sends no id at all. For id p1, Delete gives {"profile_id":"p1"}.
QByteArray profileMutationBody(ProfileOperation operation, const ProfileInfo& profile,
                               const QString& content, const QString& revision) {
  QJsonObject o;
  if (operation == ProfileOperation::Delete) {
    o.insert(QLatin1String("profile_id"), profile.id);
  } else {
    o.insert(QLatin1String("name"), profile.name);
    o.insert(QLatin1String("region"), profile.region);
    o.insert(QLatin1String("tags"), QJsonArray::fromStringList(profile.tags));
    if (operation != ProfileOperation::Import) o.insert(QLatin1String("profile"), profile.id);
    if (operation == ProfileOperation::UpdateMetadata) {
      o.insert(QLatin1String("metadata_version"), profile.metadataVersion);
    } else {
      o.insert(QLatin1String("content"), content);
    }
    if (operation == ProfileOperation::UpdateContent) {
      o.insert(QLatin1String("revision"), revision);
    }
  }
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

ProfileInfo mutateProfile(const QString& address, ProfileOperation operation,
                          const ProfileInfo& profile, const QString& content, int timeoutMs,
                          QString* errorText, const std::atomic<bool>* cancelFlag,
                          const QString& revision) {
  const ControlReply r = sendRequest(address, "POST", profileMutationPath(operation),
                                     profileMutationBody(operation, profile, content, revision),
                                     timeoutMs, errorText, cancelFlag);
  if (isSuccess(r)) {
    // An empty record with a text, so that a caller never takes it for a success.
    const std::optional<QJsonObject> o =
        jsonBodyObject(r.body, errorText, QLatin1String("invalid profile JSON"));
    return o ? profileFromJson(*o) : ProfileInfo{};
  }
  // Go's standard HTTP server answers an unknown path with this plain text and a newline, hence
  // trimmed(). A 404 with another body goes on to the general failure text below.
  if (operation == ProfileOperation::Delete && r.status == 404 &&
      r.body.trimmed() == "404 page not found") {
    if (errorText != nullptr) {
      *errorText =
          QCoreApplication::translate("ControlClient", "Update Velto CLI to manage this profile.");
    }
    return {};
  }
  requestFailureMessage(r, errorText);
  return {};
}

}  // namespace velto::gui::ControlClient
