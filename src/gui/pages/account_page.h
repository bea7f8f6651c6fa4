// The Account page: the sign-in form while the user is signed out, the account card with its
// summary lines while signed in, and one message line above both. It shows what the main window
// gives it and emits requests; it never talks to the daemon. GUI thread only.
#pragma once

#include <QString>
#include <QWidget>

#include "gui/control/account.h"
#include "gui/control/runtime_info.h"

class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;

namespace velto::gui {

class AccountPage : public QWidget {
  Q_OBJECT

 public:
  explicit AccountPage(QWidget* parent = nullptr);
  ~AccountPage() override;

  void updateFromState(const RuntimeInfo& runtime, const UserInfo& user);
  void setAccountBusy(bool busy);
  void setPurchaseBusy(bool busy);
  // The trimmed message, or "Account operation failed" for a blank one.
  void showError(const QString& message);
  void clearError();
  void updateButtons();

 signals:
  void loginRequested(const QString& username, const QString& password, bool rememberMe);
  void logoutRequested();
  void renewRequested();
  void signUpRequested();
  void forgotPasswordRequested();

 private:
  void submitSignIn();

  QFrame* signInCard_ = nullptr;
  QFrame* accountCard_ = nullptr;
  QLineEdit* accountField_ = nullptr;
  QLineEdit* passwordField_ = nullptr;
  QCheckBox* rememberBox_ = nullptr;
  QPushButton* forgotPasswordButton_ = nullptr;
  QPushButton* signInButton_ = nullptr;
  QPushButton* signUpButton_ = nullptr;
  QPushButton* renewButton_ = nullptr;
  QPushButton* signOutButton_ = nullptr;
  QLabel* summaryLabel_ = nullptr;
  QLabel* messageLabel_ = nullptr;
  bool accountBusy_ = false;
  bool purchaseBusy_ = false;
};

}  // namespace velto::gui
