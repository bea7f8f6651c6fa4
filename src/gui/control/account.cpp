#include "gui/control/account.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrlQuery>

#include "gui/control/errors.h"
#include "gui/control/json_fields.h"
#include "gui/control/transport.h"

namespace velto::gui {

QString websiteHost() { return QStringLiteral("www.velto.app"); }

namespace ControlClient {
namespace {

RuntimeInfo sessionRequest(const QString& address, const QString& path, const QByteArray& body,
                           int timeoutMs, QString* errorText, const std::atomic<bool>* cancelFlag) {
  const ControlReply r = sendRequest(address, "POST", path, body, timeoutMs, errorText, cancelFlag);
  if (isSuccess(r)) return parseRuntimeInfo(r.body, errorText);
  requestFailureMessage(r, errorText);
  return {};
}

bool oneNonBlankValue(const QUrlQuery& query, const QString& key) {
  const QStringList values = query.allQueryItemValues(key, QUrl::FullyDecoded);
  return values.size() == 1 && !values[0].trimmed().isEmpty();
}

}  // namespace

QByteArray loginBody(const QString& username, const QString& password, bool rememberMe) {
  return QJsonDocument(QJsonObject{{"username", username},
                                   {"password", password},
                                   {"remember_me", rememberMe}})
      .toJson(QJsonDocument::Compact);
}

RuntimeInfo login(const QString& address, const QString& username, const QString& password,
                  bool rememberMe, int timeoutMs, QString* errorText,
                  const std::atomic<bool>* cancelFlag) {
  return sessionRequest(address, "/v1/session/login", loginBody(username, password, rememberMe),
                        timeoutMs, errorText, cancelFlag);
}

RuntimeInfo logout(const QString& address, int timeoutMs, QString* errorText,
                   const std::atomic<bool>* cancelFlag) {
  return sessionRequest(address, "/v1/session/logout", "{}", timeoutMs, errorText, cancelFlag);
}

UserInfo fetchUser(const QString& address, int timeoutMs, QString* errorText,
                   const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", "/v1/user", {}, timeoutMs, errorText, cancelFlag);
  if (isSuccess(r)) return parseUserInfo(r.body, errorText);
  requestFailureMessage(r, errorText);
  UserInfo empty;
  empty.unauthorized = r.status == 401;
  return empty;
}

QString purchaseURLPath(const QString& lang) {
  const QString trimmed = lang.trimmed();
  QString path = QStringLiteral("/v1/account/purchase-url");
  if (trimmed.isEmpty()) return path;
  return path + QStringLiteral("?lang=") + QString::fromLatin1(QUrl::toPercentEncoding(trimmed));
}

PurchaseURLInfo fetchPurchaseURL(const QString& address, const QString& lang, int timeoutMs,
                                 QString* errorText, const std::atomic<bool>* cancelFlag) {
  const ControlReply r =
      sendRequest(address, "GET", purchaseURLPath(lang), {}, timeoutMs, errorText, cancelFlag);
  if (isSuccess(r)) return parsePurchaseURLInfo(r.body, errorText);
  requestFailureMessage(r, errorText);
  PurchaseURLInfo empty;
  empty.unauthorized = r.status == 401;
  return empty;
}

UserInfo parseUserInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(body, errorText, QLatin1String("invalid user JSON"));
  if (!parsed) return {};
  const QJsonObject& o = *parsed;
  UserInfo u;
  u.valid = true;
  u.email = jsonStringField(o, "email");
  u.user_number = jsonStringField(o, "user_number");
  u.role = jsonStringField(o, "role");
  u.email_checked = jsonBoolField(o, "email_checked");
  u.left_days = jsonIntField(o, "left_days");
  u.max_device_count = jsonIntField(o, "max_device_count");
  return u;
}

PurchaseURLInfo parsePurchaseURLInfo(const QByteArray& body, QString* errorText) {
  const std::optional<QJsonObject> parsed =
      jsonBodyObject(body, errorText, QLatin1String("invalid purchase URL JSON"));
  if (!parsed) return {};
  const QString text = jsonStringField(*parsed, "url");
  if (!isAllowedPurchaseURL(QUrl(text, QUrl::TolerantMode))) {
    if (errorText != nullptr) *errorText = QStringLiteral("invalid purchase URL");
    return {};
  }
  return {.valid = true, .url = text, .unauthorized = false};
}

bool isAllowedPurchaseURL(const QUrl& url) {
  if (!url.isValid()) return false;
  if (url.scheme() != QLatin1String("https")) return false;
  if (url.host(QUrl::FullyDecoded) != websiteHost()) return false;
  if (url.path(QUrl::FullyDecoded) != QLatin1String("/purchase")) return false;
  if (!url.userInfo().isEmpty() || url.port() != -1) return false;
  if (url.hasFragment()) return false;
  const QUrlQuery query(url);
  return oneNonBlankValue(query, "lang") && oneNonBlankValue(query, "webAccessToken") &&
         oneNonBlankValue(query, "account");
}

}  // namespace ControlClient
}  // namespace velto::gui
