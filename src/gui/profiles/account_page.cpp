#include "gui/profiles/account_page.h"

namespace velto::gui {

AccountPage::AccountPage(QWidget* parent) : QWidget(parent) {
  setObjectName("VeltoAccountPage");
}

void AccountPage::updateFromState(const RuntimeInfo&, const UserInfo&) { ++updateCount_; }
void AccountPage::setAccountBusy(bool busy) { accountBusy_ = busy; }
void AccountPage::setPurchaseBusy(bool busy) { purchaseBusy_ = busy; }

void AccountPage::showError(const QString& text) {
  errorText_ = text.trimmed().isEmpty() ? tr("Account operation failed") : text.trimmed();
}

void AccountPage::clearError() { errorText_.clear(); }

}  // namespace velto::gui
