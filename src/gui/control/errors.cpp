#include "gui/control/errors.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

namespace velto::gui::ControlClient {

QString notRunningText() {
  return QCoreApplication::translate("ControlClient", "Velto daemon is not running.");
}
QString accessDeniedText() {
  return QCoreApplication::translate("ControlClient", "Velto daemon access denied.");
}
QString unverifiedServiceText() {
  return QCoreApplication::translate("ControlClient", "Could not verify the Velto service.");
}
QString canceledText() { return QStringLiteral("control request canceled"); }
QString timedOutText() { return QStringLiteral("control request timed out"); }

QString connectErrorMessage(ConnectFailure kind, const QString& socketText) {
  switch (kind) {
    case ConnectFailure::kRefused:
    case ConnectFailure::kNotFound:
      return notRunningText();
    case ConnectFailure::kAccessDenied:
      return accessDeniedText();
    case ConnectFailure::kOther:
      break;
  }
  const QString text = socketText.trimmed();
  if (!text.isEmpty()) return text;
  return QCoreApplication::translate("ControlClient", "Could not connect to Velto daemon.");
}

void requestFailureMessage(const ControlReply& reply, QString* errorText) {
  if (errorText == nullptr) return;
  if (!errorText->isEmpty() && reply.status == 0) return;
  QString text = errorMessageFromBody(reply.body);
  if (text.isEmpty()) {
    text = reply.status < 1
               ? QStringLiteral("control request failed")
               : QStringLiteral("control request failed with HTTP %1").arg(reply.status);
  }
  *errorText = text;
}

QString errorMessageFromBody(const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (doc.isObject()) {
    const QJsonObject o = doc.object();
    for (const char* key : {"error", "message", "last_error"}) {
      const QJsonValue v = o.value(QLatin1String(key));
      if (v.isString() && !v.toString().isEmpty()) return v.toString();
    }
  }
  return QString::fromUtf8(body).trimmed();
}

}  // namespace velto::gui::ControlClient
