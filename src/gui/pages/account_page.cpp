/*
 * Shows either a sign-in form or a card for the signed-in account, both built once in the
 * constructor. The page performs no account work itself: clicks leave it as signals, and the
 * results come back through updateFromState, the two busy setters and showError. The busy flags
 * are the shared state behind the button texts and enabled states, which updateButtons sets in one
 * place. The message label sits above both cards, so an error can be shown in either state.
 */
#include "gui/pages/account_page.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include "gui/widgets/widget_helpers.h"

namespace velto::gui {
namespace {

// The layout is a QVBoxLayout owned by the card. The constructor casts layout() back to that type,
// so another layout class here would break those casts.
QFrame* createCard(QWidget* parent) {
  auto* card = new QFrame(parent);
  card->setObjectName("VeltoStatusCard");
  auto* layout = new QVBoxLayout(card);
  layout->setContentsMargins(22, 18, 22, 18);
  layout->setSpacing(10);
  return card;
}

// The row has no parent yet; the caller must hand it to addLayout, which takes ownership of it and
// places its widgets on the card.
QHBoxLayout* createRow() {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  return row;
}

}  // namespace

AccountPage::AccountPage(QWidget* parent) : QWidget(parent) {
  setObjectName("VeltoAccountPage");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(12);

  // Made without a parent: adding it to the page's layout gives it one. It stays hidden, taking no
  // room, until showError fills it.
  messageLabel_ = createMutedWrappedLabel(QString());
  messageLabel_->setObjectName("VeltoAccountMessage");
  messageLabel_->hide();
  layout->addWidget(messageLabel_);

  // The sign-in form.
  signInCard_ = createCard(this);
  auto* signIn = static_cast<QVBoxLayout*>(signInCard_->layout());
  auto* header = createRow();
  header->addWidget(createCardTitleLabel(tr("Sign in")), 0, Qt::AlignVCenter);
  header->addStretch(1);
  signUpButton_ = new QPushButton(tr("Sign Up"));
  signUpButton_->setObjectName("VeltoAccountSignUp");
  // Matters inside a dialog, where Enter could otherwise press this button in place of Sign In.
  signUpButton_->setAutoDefault(false);
  signUpButton_->setCursor(Qt::PointingHandCursor);
  header->addWidget(signUpButton_, 0, Qt::AlignVCenter);
  signIn->addLayout(header);
  signIn->addWidget(
      createMutedWrappedLabel(tr("Use your Velto account to connect and sync available locations.")));
  accountField_ = new QLineEdit;
  accountField_->setObjectName("VeltoAccountUsername");
  accountField_->setPlaceholderText(tr("Email or user ID"));
  forceLeftToRightLineEdit(accountField_);
  signIn->addWidget(accountField_);
  passwordField_ = new QLineEdit;
  passwordField_->setObjectName("VeltoAccountPassword");
  passwordField_->setPlaceholderText(tr("Password"));
  passwordField_->setEchoMode(QLineEdit::Password);
  forceLeftToRightLineEdit(passwordField_);
  signIn->addWidget(passwordField_);
  rememberBox_ = new QCheckBox(tr("Remember this account"));
  rememberBox_->setObjectName("VeltoAccountRemember");
  rememberBox_->setChecked(true);
  signIn->addWidget(rememberBox_, 0, Qt::AlignLeft);
  auto* buttonRow = createRow();
  signInButton_ = new QPushButton(tr("Sign In"));
  signInButton_->setObjectName("VeltoAccountSignIn");
  signInButton_->setDefault(true);
  signInButton_->setMinimumHeight(34);
  buttonRow->addWidget(signInButton_, 0, Qt::AlignVCenter);
  buttonRow->addStretch(1);
  forgotPasswordButton_ = new QPushButton(tr("Forgot password?"));
  forgotPasswordButton_->setObjectName("VeltoAccountForgotPassword");
  forgotPasswordButton_->setFlat(true);
  forgotPasswordButton_->setCursor(Qt::PointingHandCursor);
  forgotPasswordButton_->setFocusPolicy(Qt::StrongFocus);
  forgotPasswordButton_->setDefault(false);
  forgotPasswordButton_->setAutoDefault(false);
  buttonRow->addWidget(forgotPasswordButton_, 0, Qt::AlignVCenter);
  signIn->addLayout(buttonRow);
  layout->addWidget(signInCard_);

  // The account card.
  accountCard_ = createCard(this);
  auto* account = static_cast<QVBoxLayout*>(accountCard_->layout());
  auto* accountHeader = createRow();
  accountHeader->addWidget(createCardTitleLabel(tr("Signed in")), 0, Qt::AlignVCenter);
  accountHeader->addStretch(1);
  renewButton_ = new QPushButton(tr("Renew"));
  renewButton_->setObjectName("VeltoAccountRenew");
  accountHeader->addWidget(renewButton_, 0, Qt::AlignVCenter);
  account->addLayout(accountHeader);
  summaryLabel_ = createSelectableWrappedLabel(QString());
  summaryLabel_->setObjectName("VeltoAccountSummary");
  account->addWidget(summaryLabel_);
  signOutButton_ = new QPushButton(tr("Sign Out"));
  signOutButton_->setObjectName("VeltoAccountLogout");
  signOutButton_->setMinimumHeight(34);
  account->addWidget(signOutButton_, 0, Qt::AlignLeft);
  layout->addWidget(accountCard_);
  // The page starts in the signed-out look until updateFromState reports something else.
  accountCard_->hide();
  summaryLabel_->hide();

  layout->addStretch(1);

  connect(signInButton_, &QPushButton::clicked, this, &AccountPage::submitSignIn);
  // Return in the password field goes through the same checks as the button.
  connect(passwordField_, &QLineEdit::returnPressed, this, &AccountPage::submitSignIn);
  // Signal to signal: the page just passes the click on, as it does for password recovery, renewal
  // and signing out.
  connect(signUpButton_, &QPushButton::clicked, this, &AccountPage::signUpRequested);
  connect(forgotPasswordButton_, &QPushButton::clicked, this,
          &AccountPage::forgotPasswordRequested);
  connect(renewButton_, &QPushButton::clicked, this, &AccountPage::renewRequested);
  connect(signOutButton_, &QPushButton::clicked, this, &AccountPage::logoutRequested);
  // Gives the buttons their first texts and enabled states from the busy flags.
  updateButtons();
}

AccountPage::~AccountPage() = default;

void AccountPage::updateFromState(const RuntimeInfo& runtime, const UserInfo& user) {
  // "cached" counts as signed in as well; any other state, an empty one included, brings back the
  // form.
  const bool signedIn = runtime.authState == QLatin1String("logged_in") ||
                        runtime.authState == QLatin1String("cached");
  signInCard_->setVisible(!signedIn);
  accountCard_->setVisible(signedIn);
  // The old summary is cleared so that no details of the former account remain in the label. The
  // input fields are left alone, so what was typed survives an update that comes while signed out.
  if (!signedIn) {
    summaryLabel_->clear();
    updateButtons();
    return;
  }
  // Signed in: what was typed to get here has served its purpose.
  accountField_->clear();
  passwordField_->clear();
  QStringList lines;
  // Blank or missing values get no line. With an email, no number, role "pro", 0 days left and 5
  // devices, the card shows three lines: email, plan and devices. Invalid user data leaves the
  // list empty.
  if (user.valid) {
    const QString email = user.email.trimmed();
    const QString number = user.user_number.trimmed();
    const QString role = user.role.trimmed();
    if (!email.isEmpty()) lines.append(email);
    if (!number.isEmpty()) lines.append(tr("User ID: %1").arg(number));
    if (!role.isEmpty()) lines.append(tr("Plan: %1").arg(role));
    // Only zero is left out, so a negative count is displayed, while the device limit below must
    // be above zero.
    if (user.left_days != 0) lines.append(tr("Days left: %1").arg(user.left_days));
    if (user.max_device_count > 0) {
      lines.append(tr("Max simultaneous devices: %1").arg(user.max_device_count));
    }
  }
  // Set even when there are no lines, which removes the earlier text before the label is hidden.
  summaryLabel_->setText(lines.join(u'\n'));
  summaryLabel_->setVisible(!lines.isEmpty());
  updateButtons();
}

// A repeated value returns early, so callers may report the same state again at no cost.
void AccountPage::setAccountBusy(bool busy) {
  if (busy == accountBusy_) return;
  accountBusy_ = busy;
  updateButtons();
}

// Kept apart from the account flag because a purchase blocks only the Renew button; signing out
// stays possible meanwhile.
void AccountPage::setPurchaseBusy(bool busy) {
  if (busy == purchaseBusy_) return;
  purchaseBusy_ = busy;
  updateButtons();
}

// A blank message is replaced by a general one, so the label never appears empty. It stays until
// clearError runs; updateFromState does not remove it.
void AccountPage::showError(const QString& message) {
  const QString text = message.trimmed();
  messageLabel_->setText(text.isEmpty() ? tr("Account operation failed") : text);
  messageLabel_->show();
}

void AccountPage::clearError() {
  messageLabel_->clear();
  messageLabel_->hide();
}

// Must run after each change of a busy flag. One account flag drives both the sign-in and sign-out
// texts, which works because their cards are not shown together. Renew is disabled by either flag,
// but its text follows the purchase flag alone.
void AccountPage::updateButtons() {
  signInButton_->setEnabled(!accountBusy_);
  signInButton_->setText(accountBusy_ ? tr("Signing in...") : tr("Sign In"));
  signOutButton_->setEnabled(!accountBusy_);
  signOutButton_->setText(accountBusy_ ? tr("Signing out...") : tr("Sign Out"));
  renewButton_->setEnabled(!accountBusy_ && !purchaseBusy_);
  renewButton_->setText(purchaseBusy_ ? tr("Opening\u2026") : tr("Renew"));
}

void AccountPage::submitSignIn() {
  // Spaces around the account are dropped, so an entry of spaces alone counts as empty, whereas a
  // password of spaces is accepted.
  const QString account = accountField_->text().trimmed();
  const QString password = passwordField_->text();  // a password is sent exactly as typed
  if (account.isEmpty() || password.isEmpty()) {
    showError(tr("Enter account and password."));
    return;
  }
  // Comes before the signal: a directly connected slot may call showError at once, and clearing
  // afterwards would wipe that message.
  clearError();
  emit loginRequested(account, password, rememberBox_->isChecked());
}

}  // namespace velto::gui
