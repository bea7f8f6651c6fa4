#include "gui/control/version_status.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/transport.h"

namespace velto::gui::ControlClient {
namespace {

bool deniedReply(const ControlReply& r) {
  return r.accessDenied || r.statusLineCode == 401 || r.statusLineCode == 403;
}

}  // namespace

VersionInfo decodeVersionInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(body, errorText, QLatin1String("invalid version JSON"));
  if (!parsed) return {};
  const QJsonObject& o = *parsed;
  VersionInfo v;
  v.valid = true;
  v.version = jsonStringField(o, "version");
  v.api_version = jsonStringField(o, "api_version");
  v.capabilities = jsonStringListField(o, "capabilities");
  v.compatible = v.api_version == controlProtocolVersion();
  return v;
}

VersionInfo fetchVersion(const QString& address, int timeoutMs, QString* errorText,
                         const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/version", {}, timeoutMs, errorText, cancelFlag);
  if (r.statusLineCode == 409) {
    // The status line decides, even when the body never completed.
    requestFailureMessage(r, errorText);
    VersionInfo v;
    v.valid = true;
    v.compatible = false;
    v.version = QString::fromUtf8(r.headers.value("x-velto-daemon-version")).trimmed();
    v.api_version = QString::fromUtf8(r.headers.value("x-velto-control-version")).trimmed();
    return v;
  }
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return {};
  }
  return decodeVersionInfo(r.body, errorText);
}

VersionProbeResult probeVersion(const QString& address, int timeoutMs, QString* errorText,
                                const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/version", {}, timeoutMs, errorText, cancelFlag);
  if (deniedReply(r)) {
    requestFailureMessage(r, errorText);
    return VersionProbeResult::kAccessDenied;
  }
  if (r.statusLineCode == 409) {
    requestFailureMessage(r, errorText);
    return VersionProbeResult::kIncompatible;
  }
  if (r.status == 0) {
    return r.statusLineCode != 0 ? VersionProbeResult::kAnswered : VersionProbeResult::kNoAnswer;
  }
  if (!isSuccess(r)) {
    requestFailureMessage(r, errorText);
    return VersionProbeResult::kAnswered;
  }
  const VersionInfo v = decodeVersionInfo(r.body, errorText);
  return v.valid && !v.compatible ? VersionProbeResult::kIncompatible
                                  : VersionProbeResult::kAnswered;
}

RuntimeInfo fetchStatus(const QString& address, int timeoutMs, QString* errorText,
                        const std::atomic<bool>* cancelFlag, bool* statusLineSeen,
                        ControlOutcome* outcome) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/status", {}, timeoutMs, errorText, cancelFlag);
  if (statusLineSeen != nullptr) *statusLineSeen = r.statusLineCode != 0;
  if (outcome != nullptr) {
    *outcome = ControlOutcome::kFailed;
    const bool canceled = cancelFlag != nullptr && cancelFlag->load();
    if (deniedReply(r)) {
      *outcome = ControlOutcome::kAccessDenied;
    } else if (r.statusLineCode == 409) {
      *outcome = ControlOutcome::kIncompatible;
    } else if (r.status == 0 && r.statusLineCode < 400 && (!r.received || r.timedOut) &&
               !canceled) {
      *outcome = ControlOutcome::kNoReply;
    }
  }
  if (isSuccess(r)) {
    RuntimeInfo info = parseRuntimeInfo(r.body, errorText);
    if (info.valid && outcome != nullptr) *outcome = ControlOutcome::kOk;
    return info;
  }
  requestFailureMessage(r, errorText);
  return {};
}

}  // namespace velto::gui::ControlClient
