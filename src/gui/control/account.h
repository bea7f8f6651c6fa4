// The account requests: sign-in and sign-out (answered with the daemon's status), the signed-in
// user's record, and the renewal page's address, accepted only on the product website.
//
// The password lives only in the arguments and the request body of one call: it is stored
// nowhere, traced never (only three GETs are traced, never a body) and no error text holds it,
// since error texts come from the reply.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QUrl>

#include <atomic>

#include "gui/control/runtime_info.h"

namespace velto::gui {

struct UserInfo {
  bool valid = false;
  QString email;
  QString user_number;
  QString role;
  bool email_checked = false;
  int left_days = 0;
  int max_device_count = 0;
  bool unauthorized = false;  // a failed request whose complete reply was 401
  bool operator==(const UserInfo&) const = default;
};

struct PurchaseURLInfo {
  bool valid = false;
  QString url;  // exactly as the daemon sent it
  bool unauthorized = false;
  bool operator==(const PurchaseURLInfo&) const = default;
};

// The product website's host: the base of the GUI's website links, and the only host a purchase
// address may name (the daemon builds it on the same one).
QString websiteHost();

namespace ControlClient {

RuntimeInfo login(const QString& address, const QString& username, const QString& password,
                  bool rememberMe, int timeoutMs, QString* errorText = nullptr,
                  const std::atomic<bool>* cancelFlag = nullptr);
RuntimeInfo logout(const QString& address, int timeoutMs, QString* errorText = nullptr,
                   const std::atomic<bool>* cancelFlag = nullptr);
UserInfo fetchUser(const QString& address, int timeoutMs, QString* errorText = nullptr,
                   const std::atomic<bool>* cancelFlag = nullptr);
PurchaseURLInfo fetchPurchaseURL(const QString& address, const QString& lang, int timeoutMs,
                                 QString* errorText = nullptr,
                                 const std::atomic<bool>* cancelFlag = nullptr);

QByteArray loginBody(const QString& username, const QString& password, bool rememberMe);
// "/v1/account/purchase-url", with "?lang=" and lang trimmed and percent-encoded unless blank.
QString purchaseURLPath(const QString& lang);
UserInfo parseUserInfo(const QByteArray& body, QString* errorText);
PurchaseURLInfo parsePurchaseURLInfo(const QByteArray& body, QString* errorText);
// https, the website host, the path "/purchase", no user, port or fragment, and exactly one
// non-blank "lang", "webAccessToken" and "account" each.
bool isAllowedPurchaseURL(const QUrl& url);

}  // namespace ControlClient
}  // namespace velto::gui

Q_DECLARE_METATYPE(velto::gui::UserInfo)
Q_DECLARE_METATYPE(velto::gui::PurchaseURLInfo)
