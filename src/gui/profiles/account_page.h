// The Account page: the sign-in form or the account card. Stand-in until the account page is
// built: it carries the page's signals and operations and records what the main window calls.
#pragma once

#include <QString>
#include <QWidget>

#include "gui/control/account.h"
#include "gui/control/runtime_info.h"

namespace velto::gui {

class AccountPage : public QWidget {
  Q_OBJECT

 public:
  explicit AccountPage(QWidget* parent = nullptr);

  void updateFromState(const RuntimeInfo& runtime, const UserInfo& user);
  void setAccountBusy(bool busy);
  void setPurchaseBusy(bool busy);
  // A blank text reads "Account operation failed".
  void showError(const QString& text);
  void clearError();

  // What the window last asked for.
  QString errorText() const { return errorText_; }
  bool accountBusy() const { return accountBusy_; }
  bool purchaseBusy() const { return purchaseBusy_; }
  int updateCount() const { return updateCount_; }

 signals:
  void loginRequested(const QString& username, const QString& password, bool rememberMe);
  void logoutRequested();
  void renewRequested();
  void signUpRequested();
  void forgotPasswordRequested();

 private:
  QString errorText_;
  bool accountBusy_ = false;
  bool purchaseBusy_ = false;
  int updateCount_ = 0;
};

}  // namespace velto::gui
