#include "gui/control/connect_requests.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/transport.h"

namespace velto::gui::ControlClient {
namespace {

RuntimeInfo statusRequest(const QString& address, const QString& path, const QByteArray& body,
                          int timeoutMs, QString* errorText, const std::atomic<bool>* cancelFlag,
                          bool profileRoute = false) {
  const ControlReply r = sendRequest(address, "POST", path, body, timeoutMs, errorText, cancelFlag);
  if (isSuccess(r)) return parseRuntimeInfo(r.body, errorText);
  if (profileRoute && r.status == 404 && errorText != nullptr &&
      r.body.trimmed() == "404 page not found") {
    *errorText =
        QCoreApplication::translate("ControlClient", "Update Velto CLI to manage this profile.");
    return {};
  }
  requestFailureMessage(r, errorText);
  return {};
}

}  // namespace

QByteArray smartConnectBody(const QString& selector) {
  return QJsonDocument(QJsonObject{{"group", selector.trimmed()}, {"smart", true}})
      .toJson(QJsonDocument::Compact);
}

RuntimeInfo connectRuntime(const QString& address, int timeoutMs, QString* errorText,
                           const std::atomic<bool>* cancelFlag) {
  return statusRequest(address, "/v1/connect", "{}", timeoutMs, errorText, cancelFlag);
}

RuntimeInfo connectNode(const QString& address, const QString& nodeID, int timeoutMs,
                        QString* errorText, const std::atomic<bool>* cancelFlag) {
  return statusRequest(address, "/v1/connect", jsonStringBody("node", nodeID), timeoutMs, errorText,
                       cancelFlag);
}

RuntimeInfo connectSmart(const QString& address, const QString& selector, int timeoutMs,
                         QString* errorText, const std::atomic<bool>* cancelFlag) {
  return statusRequest(address, "/v1/connect", smartConnectBody(selector), timeoutMs, errorText,
                       cancelFlag);
}

RuntimeInfo connectProfile(const QString& address, const QString& profileID, int timeoutMs,
                           QString* errorText, const std::atomic<bool>* cancelFlag) {
  return statusRequest(address, "/v1/profiles/connect-by-id",
                       jsonStringBody("profile_id", profileID), timeoutMs, errorText, cancelFlag,
                       true);
}

RuntimeInfo disconnectRuntime(const QString& address, int timeoutMs, QString* errorText,
                              const std::atomic<bool>* cancelFlag) {
  return statusRequest(address, "/v1/disconnect", "{}", timeoutMs, errorText, cancelFlag);
}

}  // namespace velto::gui::ControlClient
