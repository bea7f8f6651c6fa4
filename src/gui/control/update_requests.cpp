/*
 * Builds the JSON bodies of the GUI update routes and turns their replies into plain records. Each
 * request function hands its method, path, body and a parser to `decodedRequest`, and the caller
 * gets back what comes of it as a record. The two parsers share one pattern: `jsonBodyObject` must
 * yield an object, else the default record is returned, and number fields that don't fit become 0
 * instead of failing the reply. The download parser is stricter, since it also refuses a state it
 * does not know. Nothing is kept between calls, so progress is learnt by asking again.
 */
#include "gui/control/update_requests.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "gui/control/json_fields.h"
#include "gui/control/route_request.h"

namespace velto::gui {
namespace {

// 2^63 is exact as a double while the largest qint64, 2^63 - 1, is not. That is why the upper
// bound is tested with >= and the lower one, itself a valid qint64, with <.
constexpr double kTwo63 = 9223372036854775808.0;

// A JSON number truncated toward zero, 0 when it is none or out of range.
qint64 truncatedField(const QJsonObject& o, ControlClient::JsonKey key) {
  const QJsonValue v = o.value(key.latin1());
  if (!v.isDouble()) return 0;
  const double d = std::trunc(v.toDouble());
  // The range test has to come before the cast, because converting a double that qint64 cannot
  // hold is undefined behaviour. 12.9 arrives here as 12 and passes; 1e19 gives 0.
  if (!std::isfinite(d) || d < -kTwo63 || d >= kTwo63) return 0;
  return static_cast<qint64>(d);
}

// A whole JSON number within 64 bits, else 0.
qint64 wholeField(const QJsonObject& o, ControlClient::JsonKey key) {
  const QJsonValue v = o.value(key.latin1());
  if (!v.isDouble()) return 0;
  const double d = v.toDouble();
  // Unlike `truncatedField`, a fraction voids the value: 12.5 gives 0, not 12, while 12.0 gives
  // 12. A 0 from here can therefore mean absent, malformed or a real zero.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -kTwo63 || d >= kTwo63) return 0;
  return static_cast<qint64>(d);
}

}  // namespace

// The match is exact and case-sensitive, so the state must already be trimmed and lower-cased, as
// `parseGUIUpdateDownloadInfo` does. A state missing from this list makes that parser reject the
// whole reply.
bool GUIUpdateDownloadInfo::hasKnownState() const {
  static const QStringList kStates = {"idle",      "checking", "downloading", "verifying",
                                      "canceling", "ready",    "failed",      "canceled"};
  return kStates.contains(state);
}

namespace ControlClient {

// " 1.2.0 " with 120 gives {"expected_version_num":120,"version":"1.2.0"}; QJsonObject keeps its
// keys sorted, whatever the order here.
QByteArray guiUpdateDownloadBody(const QString& version, qint64 expectedVersionNum) {
  return QJsonDocument(QJsonObject{{"version", version.trimmed()},
                                   {"expected_version_num", expectedVersionNum}})
      .toJson(QJsonDocument::Compact);
}

UpdateInfo parseUpdateInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid update JSON"));
  if (!o) return {};
  // The lookups go latest, download, recommended_artifact, each inside the object before it. None
  // is checked, so a reply whose body is an object counts as valid even when it describes no newer
  // version.
  const QJsonObject latest = jsonObjectField(*o, "latest");
  const QJsonObject download = jsonObjectField(latest, "download");
  const QJsonObject artifact = jsonObjectField(download, "recommended_artifact");
  // The version numbers tolerate a fraction, but the artifact size must be whole: 1048576.5 bytes
  // becomes 0, not a size that is nearly right.
  return {.valid = true,
          .platform = jsonStringField(*o, "platform"),
          .currentVersion = jsonStringField(*o, "current_version"),
          .currentVersionNum = truncatedField(*o, "current_version_num"),
          .updateAvailable = jsonBoolField(*o, "update_available"),
          .versionCode = jsonStringField(latest, "version_code"),
          .versionNum = truncatedField(latest, "version_num"),
          .forceUpgrade = jsonBoolField(latest, "is_force_upgrade"),
          .grayReleaseUpgrade = jsonBoolField(latest, "should_gray_release_upgrade"),
          .recommended = jsonStringField(download, "recommended"),
          .universalDownloadLink = jsonStringField(download, "universal_download_link"),
          .arm64DownloadLink = jsonStringField(download, "arm64_download_link"),
          .amd64DownloadLink = jsonStringField(download, "amd64_download_link"),
          .artifactURL = jsonStringField(artifact, "url"),
          .artifactSHA256 = jsonStringField(artifact, "sha256"),
          .artifactSize = wholeField(artifact, "size_bytes"),
          .changeLog = jsonStringListField(latest, "change_log"),
          .checkedAt = jsonStringField(*o, "checked_at")};
}

GUIUpdateDownloadInfo parseGUIUpdateDownloadInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> o =
      jsonBodyObject(body, errorText, QLatin1String("invalid GUI update download JSON"));
  if (!o) return {};
  GUIUpdateDownloadInfo d{.valid = true,
                          .state = jsonStringField(*o, "state").trimmed().toLower(),
                          .currentVersion = jsonStringField(*o, "current_version"),
                          .versionCode = jsonStringField(*o, "version_code"),
                          .versionNum = wholeField(*o, "version_num"),
                          .bytesDownloaded = wholeField(*o, "bytes_downloaded"),
                          .bytesTotal = wholeField(*o, "bytes_total"),
                          .egress = jsonStringField(*o, "egress"),
                          .localPath = jsonStringField(*o, "local_path"),
                          .errorCode = jsonStringField(*o, "error_code"),
                          .errorMessage = jsonStringField(*o, "error_message"),
                          .startedAt = jsonStringField(*o, "started_at"),
                          .updatedAt = jsonStringField(*o, "updated_at")};
  // " Ready " was normalised to "ready" above and passes. For an unknown state the filled record
  // is dropped, byte counts and paths included, so callers never see `valid` true beside a state
  // they cannot handle.
  if (!d.hasKnownState()) {
    if (errorText != nullptr) *errorText = QStringLiteral("GUI update download state is invalid");
    return {};
  }
  return d;
}

UpdateInfo checkUpdate(const QString& address, const QString& version, int timeoutMs,
                       QString* errorText, const std::atomic<bool>* cancelFlag) {
  return decodedRequest<UpdateInfo>(address, "POST", "/v1/gui/update/check",
                                    jsonStringBody("version", version.trimmed()), timeoutMs,
                                    errorText, cancelFlag, parseUpdateInfo);
}

GUIUpdateDownloadInfo startGUIUpdateDownload(const QString& address, const QString& version,
                                             qint64 expectedVersionNum, int timeoutMs,
                                             QString* errorText,
                                             const std::atomic<bool>* cancelFlag) {
  // Start, fetch and cancel share one path and differ by HTTP method; all three decode the same
  // record, so one handler can serve every answer.
  return decodedRequest<GUIUpdateDownloadInfo>(address, "POST", "/v1/gui/update/download",
                                               guiUpdateDownloadBody(version, expectedVersionNum),
                                               timeoutMs, errorText, cancelFlag,
                                               parseGUIUpdateDownloadInfo);
}

GUIUpdateDownloadInfo fetchGUIUpdateDownload(const QString& address, int timeoutMs,
                                             QString* errorText,
                                             const std::atomic<bool>* cancelFlag) {
  return decodedRequest<GUIUpdateDownloadInfo>(address, "GET", "/v1/gui/update/download", {},
                                               timeoutMs, errorText, cancelFlag,
                                               parseGUIUpdateDownloadInfo);
}

GUIUpdateDownloadInfo cancelGUIUpdateDownload(const QString& address, int timeoutMs,
                                              QString* errorText,
                                              const std::atomic<bool>* cancelFlag) {
  // The answer may carry "canceling" as well as "canceled", so a successful call does not by
  // itself prove that the download has stopped; `fetchGUIUpdateDownload` reads the later state.
  return decodedRequest<GUIUpdateDownloadInfo>(address, "DELETE", "/v1/gui/update/download", {},
                                               timeoutMs, errorText, cancelFlag,
                                               parseGUIUpdateDownloadInfo);
}

}  // namespace ControlClient
}  // namespace velto::gui
