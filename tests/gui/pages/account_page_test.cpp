// The account page: what it shows for each state, its sign-in handler and its signals, driven
// the way the main window drives it.
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/pages/account_page.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using testing::gui::runtimeOf;
using testing::gui::userOf;

// Drives the account page through its public methods and its widgets, and reads the result back
// from the widgets and signals. The page is never shown, so visibility is asked relative to the
// page, which tells what would appear if it were. Widgets are found by object name, which makes
// those names part of what is tested. Sign-in state comes in through updateFromState() and the two
// busy flags through their own setters; user actions come out as signals counted by QSignalSpy.
template <typename T>
T* child(QWidget* page, const char* name) {
  T* w = page->findChild<T*>(name);
  // Records the missing name and goes on, because an ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// The spaces around the texts are deliberate input: the expected summary has them trimmed.
UserInfo fullUser(int days, int devices) {
  UserInfo u = userOf(" 1234 ", "  ann@example.com ");
  u.role = " VIP ";
  u.left_days = days;
  u.max_device_count = devices;
  return u;
}

// A snapshot of what the page shows. The rows and viewOf() fill it by position, so a change in the
// field order must be made in both.
struct AccountView {
  bool signInShown;
  bool accountShown;
  QString summary;
  bool summaryShown;
  QString signIn;
  bool signInEnabled;
  QString signOut;
  bool signOutEnabled;
  QString renew;
  bool renewEnabled;
};

AccountView viewOf(AccountPage* page) {
  QList<QFrame*> cards;
  for (QFrame* f : page->findChildren<QFrame*>("VeltoStatusCard")) cards.append(f);
  // One card for signing in and one for the account; both exist in every state, and only their
  // visibility changes.
  EXPECT_EQ(cards.size(), 2);
  auto* summary = child<QLabel>(page, "VeltoAccountSummary");
  auto* signIn = child<QPushButton>(page, "VeltoAccountSignIn");
  auto* signOut = child<QPushButton>(page, "VeltoAccountLogout");
  auto* renew = child<QPushButton>(page, "VeltoAccountRenew");
  // The two buttons stand for their cards: the parent's visibility tells which card is shown.
  return {signIn->parentWidget()->isVisibleTo(page),
          signOut->parentWidget()->isVisibleTo(page),
          summary->text(),
          summary->isVisibleTo(page),
          signIn->text(),
          signIn->isEnabled(),
          signOut->text(),
          signOut->isEnabled(),
          renew->text(),
          renew->isEnabled()};
}

TEST(AccountPage, StateTable) {
  // The full summary, one line per field. The rows below drop lines from it: a count of 0 gives no
  // line, yet -3 days still gives "Days left: -3".
  const QString all =
      "ann@example.com\nUser ID: 1234\nPlan: VIP\nDays left: 30\nMax simultaneous devices: 5";
  // Complete data with the valid flag off, so an empty summary in its row can only come from the
  // flag.
  UserInfo invalid = fullUser(30, 5);
  invalid.valid = false;
  struct Row {
    const char* name;
    QString auth;
    UserInfo user;
    bool accountBusy;
    bool purchaseBusy;
    AccountView view;
  };
  // Only "logged_in" and "cached" count as signed in, and case matters. The account flag disables
  // all three buttons but leaves the Renew text alone; the purchase flag touches Renew only.
  // Button texts follow the flags even on the hidden card, so they are compared in every row.
  const std::vector<Row> rows = {
      {"logged in", "logged_in", fullUser(30, 5), false, false,
       {false, true, all, true, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"cached is signed in", "cached", fullUser(30, 5), false, false,
       {false, true, all, true, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"logged out", "logged_out", fullUser(30, 5), false, false,
       {true, false, "", false, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"empty word", "", fullUser(30, 5), false, false,
       {true, false, "", false, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"LOGGED_IN is not the word", "LOGGED_IN", fullUser(30, 5), false, false,
       {true, false, "", false, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"no days, no device limit", "logged_in", fullUser(0, 0), false, false,
       {false, true, "ann@example.com\nUser ID: 1234\nPlan: VIP", true, "Sign In", true,
        "Sign Out", true, "Renew", true}},
      {"days below zero keep their sign", "logged_in", fullUser(-3, 0), false, false,
       {false, true, "ann@example.com\nUser ID: 1234\nPlan: VIP\nDays left: -3", true, "Sign In",
        true, "Sign Out", true, "Renew", true}},
      {"blank fields give no line", "logged_in", userOf("  ", "  "), false, false,
       {false, true, "", false, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"invalid user hides the summary", "logged_in", invalid, false, false,
       {false, true, "", false, "Sign In", true, "Sign Out", true, "Renew", true}},
      {"account busy", "logged_in", fullUser(30, 5), true, false,
       {false, true, all, true, "Signing in...", false, "Signing out...", false, "Renew", false}},
      {"purchase busy", "logged_in", fullUser(30, 5), false, true,
       {false, true, all, true, "Sign In", true, "Sign Out", true, "Opening\u2026", false}},
      {"both busy", "logged_out", fullUser(30, 5), true, true,
       {true, false, "", false, "Signing in...", false, "Signing out...", false,
        "Opening\u2026", false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccountPage page;
    // The flags are set ahead of the state, so the row also checks that updateFromState() does not
    // reset them.
    page.setAccountBusy(row.accountBusy);
    page.setPurchaseBusy(row.purchaseBusy);
    page.updateFromState(runtimeOf(row.auth), row.user);
    const AccountView v = viewOf(&page);
    EXPECT_EQ(v.signInShown, row.view.signInShown);
    EXPECT_EQ(v.accountShown, row.view.accountShown);
    EXPECT_EQ(v.summary, row.view.summary);
    EXPECT_EQ(v.summaryShown, row.view.summaryShown);
    EXPECT_EQ(v.signIn, row.view.signIn);
    EXPECT_EQ(v.signInEnabled, row.view.signInEnabled);
    EXPECT_EQ(v.signOut, row.view.signOut);
    EXPECT_EQ(v.signOutEnabled, row.view.signOutEnabled);
    EXPECT_EQ(v.renew, row.view.renew);
    EXPECT_EQ(v.renewEnabled, row.view.renewEnabled);
  }
}

TEST(AccountPage, FieldsEmptiedOnSignInAndKeptWhileSignedOut) {
  AccountPage page;
  auto* account = child<QLineEdit>(&page, "VeltoAccountUsername");
  auto* password = child<QLineEdit>(&page, "VeltoAccountPassword");
  auto* remember = child<QCheckBox>(&page, "VeltoAccountRemember");
  EXPECT_TRUE(remember->isChecked());
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  account->setText("ann");
  password->setText("secret");
  remember->setChecked(false);
  // A state update while signed out must not touch the form, or it would wipe what the user is
  // typing.
  page.updateFromState(runtimeOf("logged_out"), UserInfo{});
  EXPECT_EQ(account->text(), "ann");
  EXPECT_EQ(password->text(), "secret");
  // Being signed in empties both fields, so the password does not stay in the form. The remember
  // box keeps the user's choice.
  page.updateFromState(runtimeOf("cached"), fullUser(1, 1));
  EXPECT_EQ(account->text(), "");
  EXPECT_EQ(password->text(), "");
  EXPECT_FALSE(remember->isChecked());
  // Back to signed out: the summary is cleared, the message line is left alone.
  page.showError("kept");
  page.updateFromState(runtimeOf("logged_out"), fullUser(1, 1));
  EXPECT_EQ(child<QLabel>(&page, "VeltoAccountSummary")->text(), "");
  EXPECT_EQ(child<QLabel>(&page, "VeltoAccountMessage")->text(), "kept");
}

TEST(AccountPage, SignInHandler) {
  // The three ways a user might try to submit; only the first two are meant to.
  enum How { Click, ReturnInPassword, ReturnInAccount };
  struct Row {
    const char* name;
    QString account;
    QString password;
    How how;
    // Whether the page is busy, and then whether a request is expected to go out. The two are
    // separate because Return in the password field still submits while busy.
    bool busy;
    bool sent;
    QString sentAccount;
    QString sentPassword;
    QString message;  // the message line afterwards; empty when hidden
  };
  // Only the account name is trimmed. A password may consist of spaces, so "   " is sent as typed,
  // and only a truly empty one is refused.
  const std::vector<Row> rows = {
      {"sent with the account trimmed", "  ann  ", "pw", Click, false, true, "ann", "pw", ""},
      {"a password of spaces is sent untrimmed", "ann", "   ", Click, false, true, "ann", "   ",
       ""},
      {"an account of spaces is refused", "   ", "pw", Click, false, false, "", "",
       "Enter account and password."},
      {"an empty password is refused", "ann", "", Click, false, false, "", "",
       "Enter account and password."},
      {"Return in the password field submits", "ann", "pw", ReturnInPassword, false, true, "ann",
       "pw", ""},
      {"Return in the password field submits while busy", "ann", "pw", ReturnInPassword, true,
       true, "ann", "pw", ""},
      {"Return in the account field does not", "ann", "pw", ReturnInAccount, false, false, "", "",
       ""},
      {"a click while busy does nothing", "ann", "pw", Click, true, false, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AccountPage page;
    QSignalSpy login(&page, &AccountPage::loginRequested);
    auto* account = child<QLineEdit>(&page, "VeltoAccountUsername");
    auto* password = child<QLineEdit>(&page, "VeltoAccountPassword");
    auto* message = child<QLabel>(&page, "VeltoAccountMessage");
    // Busy disables the Sign In button, which then ignores the click, so that row expects neither
    // a signal nor a message.
    page.setAccountBusy(row.busy);
    account->setText(row.account);
    password->setText(row.password);
    switch (row.how) {
      case Click:
        QTest::mouseClick(child<QPushButton>(&page, "VeltoAccountSignIn"), Qt::LeftButton);
        break;
      case ReturnInPassword:
        QTest::keyClick(password, Qt::Key_Return);
        break;
      case ReturnInAccount:
        QTest::keyClick(account, Qt::Key_Return);
        break;
    }
    // Stops this test on a wrong count, because the lines below index the first recorded signal.
    ASSERT_EQ(login.count(), row.sent ? 1 : 0);
    if (row.sent) {
      EXPECT_EQ(login[0][0].toString(), row.sentAccount);
      EXPECT_EQ(login[0][1].toString(), row.sentPassword);
      // The remember box was not touched, so its default, checked, travels as the third argument.
      EXPECT_TRUE(login[0][2].toBool());
    }
    // A hidden line counts as empty whatever text it still holds, since the user cannot see it.
    EXPECT_EQ(message->isVisibleTo(&page) ? message->text() : QString(), row.message);
    // The form keeps what was typed when it is refused.
    if (!row.sent) EXPECT_EQ(password->text(), row.password);
  }
}

TEST(AccountPage, MessageLineAndTheOtherSignals) {
  AccountPage page;
  auto* message = child<QLabel>(&page, "VeltoAccountMessage");
  EXPECT_FALSE(message->isVisibleTo(&page));
  // A blank error still has to tell the user something, so a general text takes its place. Other
  // messages are trimmed, line break included.
  page.showError("   ");
  EXPECT_EQ(message->text(), "Account operation failed");
  EXPECT_TRUE(message->isVisibleTo(&page));
  page.showError("  bad password \n");
  EXPECT_EQ(message->text(), "bad password");
  // A valid submission clears the line; the remember box's state goes with it.
  child<QCheckBox>(&page, "VeltoAccountRemember")->setChecked(false);
  QSignalSpy login(&page, &AccountPage::loginRequested);
  child<QLineEdit>(&page, "VeltoAccountUsername")->setText("ann");
  child<QLineEdit>(&page, "VeltoAccountPassword")->setText("pw");
  QTest::mouseClick(child<QPushButton>(&page, "VeltoAccountSignIn"), Qt::LeftButton);
  ASSERT_EQ(login.count(), 1);
  EXPECT_FALSE(login[0][2].toBool());
  EXPECT_FALSE(message->isVisibleTo(&page));
  EXPECT_EQ(message->text(), "");
  page.showError("x");
  page.clearError();
  EXPECT_FALSE(message->isVisibleTo(&page));

  // Signs in first, then presses the buttons in code. click() works on a button that is not
  // visible but does nothing on a disabled one, so each count also shows that the button was
  // enabled.
  page.updateFromState(runtimeOf("logged_in"), fullUser(1, 1));
  QSignalSpy logout(&page, &AccountPage::logoutRequested);
  QSignalSpy renew(&page, &AccountPage::renewRequested);
  QSignalSpy signUp(&page, &AccountPage::signUpRequested);
  QSignalSpy forgot(&page, &AccountPage::forgotPasswordRequested);
  child<QPushButton>(&page, "VeltoAccountLogout")->click();
  child<QPushButton>(&page, "VeltoAccountRenew")->click();
  child<QPushButton>(&page, "VeltoAccountSignUp")->click();
  child<QPushButton>(&page, "VeltoAccountForgotPassword")->click();
  EXPECT_EQ(logout.count(), 1);
  EXPECT_EQ(renew.count(), 1);
  EXPECT_EQ(signUp.count(), 1);
  EXPECT_EQ(forgot.count(), 1);
  // Auto-default buttons can take over the Return key in a dialog. These two opt out, which leaves
  // Sign In as the default button.
  EXPECT_FALSE(child<QPushButton>(&page, "VeltoAccountForgotPassword")->autoDefault());
  EXPECT_FALSE(child<QPushButton>(&page, "VeltoAccountSignUp")->autoDefault());
  EXPECT_TRUE(child<QPushButton>(&page, "VeltoAccountSignIn")->isDefault());
}

TEST(AccountPage, SignalsKeepTheirIndexes) {
  // Qt numbers a class's own methods after the inherited ones, from methodOffset() on, with
  // signals first in the order of declaration. Adding, removing or reordering a signal therefore
  // shifts the indexes.
  const QMetaObject& meta = AccountPage::staticMetaObject;
  const QList<QByteArray> names = {"loginRequested", "logoutRequested", "renewRequested",
                                   "signUpRequested", "forgotPasswordRequested"};
  // Equal counts also mean that the page declares no slots or invokable methods of its own beside
  // these signals.
  ASSERT_EQ(meta.methodCount() - meta.methodOffset(), names.size());
  for (int i = 0; i < names.size(); ++i) {
    const QMetaMethod m = meta.method(meta.methodOffset() + i);
    EXPECT_EQ(m.name(), names[i]);
    EXPECT_EQ(m.methodType(), QMetaMethod::Signal);
  }
}

TEST(AccountPage, FieldsStayLeftToRightInARightToLeftLayout) {
  // The direction is set for the whole application, and the last line puts it back so that later
  // tests in the same process are not mirrored. The inner block destroys the page before that
  // happens.
  QApplication::setLayoutDirection(Qt::RightToLeft);
  {
    AccountPage page;
    page.setLayoutDirection(Qt::RightToLeft);
    for (const char* name : {"VeltoAccountUsername", "VeltoAccountPassword"}) {
      SCOPED_TRACE(name);
      auto* edit = child<QLineEdit>(&page, name);
      // The field's own direction matters as well as the flag: Qt mirrors a plain AlignLeft in a
      // right-to-left widget, so left stays left only because the field itself is left to right.
      EXPECT_EQ(edit->layoutDirection(), Qt::LeftToRight);
      EXPECT_TRUE(edit->alignment() & Qt::AlignLeft);
      EXPECT_TRUE(edit->alignment() & Qt::AlignVCenter);
    }
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

}  // namespace
}  // namespace velto::gui
