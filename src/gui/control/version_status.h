// Whether a daemon answers, whether it speaks this control protocol, and why a status did not
// come back: the version handshake, the version probe and the status request.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <atomic>

#include "gui/control/runtime_info.h"

namespace velto::gui {

struct VersionInfo {
  bool valid = false;
  bool compatible = true;  // only an obtained record naming another protocol, or a 409, is not
  QString version;
  QString api_version;
  QStringList capabilities;
  bool operator==(const VersionInfo&) const = default;
};

// The class of a status request.
enum class ControlOutcome {
  kOk = 0,            // a complete 2xx reply that decoded into a valid record
  kNoReply = 1,       // nothing received, or the reading deadline passed, below 400, not canceled
  kIncompatible = 2,  // HTTP 409
  kAccessDenied = 3,  // the socket refused access, or HTTP 401 or 403
  kFailed = 4,        // canceled, cut after some bytes, another status, a body that did not decode
};

// The verdict of a version probe.
enum class VersionProbeResult {
  kNoAnswer = 0,      // neither a status line nor a complete reply
  kAnswered = 1,      // any other reply
  kAccessDenied = 2,  // the socket refused access, or HTTP 401 or 403
  kIncompatible = 3,  // HTTP 409, or a record whose api_version is not "1"
};

namespace ControlClient {

VersionInfo fetchVersion(const QString& address, int timeoutMs, QString* errorText = nullptr,
                         const std::atomic<bool>* cancelFlag = nullptr);
VersionInfo decodeVersionInfo(const QByteArray& body, QString* errorText);
VersionProbeResult probeVersion(const QString& address, int timeoutMs, QString* errorText = nullptr,
                                const std::atomic<bool>* cancelFlag = nullptr);
// The decoded record even when it is invalid after a 2xx reply; the empty one on every other
// failure. The caller reads outcome and errorText.
RuntimeInfo fetchStatus(const QString& address, int timeoutMs, QString* errorText = nullptr,
                        const std::atomic<bool>* cancelFlag = nullptr,
                        bool* statusLineSeen = nullptr, ControlOutcome* outcome = nullptr);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::VersionInfo)
