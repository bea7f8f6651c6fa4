// The account page, the profile editor and the configuration examples for the screenshot
// program, over records built here (no daemon), in the light and the dark theme, left to right
// and right to left.
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

#include "gallery.h"
#include "gui/pages/account_page.h"
#include "gui/profiles/profile_editor_dialog.h"
#include "gui/profiles/profile_examples.h"
#include "gui/profiles/profile_text_edit.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using testing::gui::contentOf;
using testing::gui::profileOf;

QPixmap accountPage(const ThemePalette& p, Qt::LayoutDirection d, bool signedIn) {
  auto r = pageRoot(p, d);
  auto* page = new AccountPage;
  r->layout()->addWidget(page);
  if (signedIn) {
    UserInfo user = testing::gui::userOf("10293847", "ann@example.com");
    user.role = "VIP";
    user.left_days = 27;
    user.max_device_count = 5;
    page->updateFromState(testing::gui::runtimeOf("logged_in"), user);
  } else {
    page->updateFromState(testing::gui::runtimeOf("logged_out"), {});
    page->findChild<QLineEdit*>(QStringLiteral("VeltoAccountUsername"))->setText("ann@example");
    page->showError("Invalid account or password.");
  }
  return grabRoot(r.get(), p, {620, 460});
}

const ProfileInfo kOffice = profileOf("p1", "Office", "wireguard", "de", {"work", "eu"});

// The editor as the pane opens it, in a state prepare gives it, grabbed once it is up.
template <typename Prepare>
QPixmap editor(const ThemePalette& p, Qt::LayoutDirection d, ProfileOperation operation,
               Prepare prepare) {
  QWidget host;
  host.setLayoutDirection(d);
  auto* dialog = new ProfileEditorDialog(operation, operation == ProfileOperation::Import
                                                        ? ProfileInfo{}
                                                        : kOffice,
                                         &host);
  QString token;
  dialog->setRequestContent([&token](const QString& t, const QString&) { token = t; });
  dialog->setRequestRefresh([] {});
  dialog->setSubmitMutation([](auto&&...) {});
  dialog->setLayoutDirection(d);
  dialog->applyTheme(p);
  dialog->resize(660, 560);
  dialog->open();
  prepare(dialog, token);
  QApplication::processEvents();
  const QPixmap shot = dialog->grab();
  delete dialog;
  return shot;
}

QPixmap examples(const ThemePalette& p, Qt::LayoutDirection d, int tab) {
  QWidget host;
  host.setLayoutDirection(d);
  QDialog* dialog = showConfigurationExamples(&host, "", p);
  dialog->setLayoutDirection(d);
  dialog->findChild<QToolButton*>(QStringLiteral("VeltoProfileExampleOptionsToggle"))->click();
  dialog->findChild<QTabBar*>(QStringLiteral("VeltoProfileExampleTabs"))->setCurrentIndex(tab);
  QApplication::processEvents();
  const QPixmap shot = dialog->grab();
  delete dialog;
  return shot;
}

}  // namespace

const std::vector<ThemedSurface>& profileSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"account_page_signed_out",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return accountPage(p, d, false); }},
      {"account_page_signed_in",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return accountPage(p, d, true); }},
      {"profile_editor_import_file",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::Import, [](ProfileEditorDialog*, QString&) {});
       }},
      {"profile_editor_import_text",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::Import, [](ProfileEditorDialog* e, QString&) {
           e->findChild<QTabBar*>(QStringLiteral("VeltoProfileImportSource"))->setCurrentIndex(1);
           e->findChild<QLineEdit*>(QStringLiteral("VeltoProfileName"))->setText("Home");
           e->findChild<ProfileTextEdit*>(QStringLiteral("VeltoProfileImportText"))
               ->insertPreservingSeparators("[Interface]\nPrivateKey = ...\n");
         });
       }},
      {"profile_editor_basic_info",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::UpdateMetadata,
                       [](ProfileEditorDialog*, QString&) {});
       }},
      {"profile_editor_configuration_text",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::UpdateMetadata,
                       [](ProfileEditorDialog* e, QString& token) {
                         e->findChild<QTabBar*>(QStringLiteral("VeltoProfileEditSections"))
                             ->setCurrentIndex(1);
                         e->handleProfileContent(
                             token,
                             contentOf(kOffice, "[Interface]\nAddress = 10.0.0.2/32\n\n[Peer]\n",
                                       "rev-1"),
                             QString());
                       });
       }},
      {"profile_editor_locked",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::UpdateMetadata,
                       [](ProfileEditorDialog* e, QString& token) {
                         e->findChild<QTabBar*>(QStringLiteral("VeltoProfileEditSections"))
                             ->setCurrentIndex(1);
                         ProfileInfo moved = kOffice;
                         moved.metadataVersion = "2";
                         e->handleProfileContent(token, contentOf(moved, "x", "rev-2"),
                                                 QString());
                       });
       }},
      {"profile_examples_veltosocks",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return examples(p, d, 0); }},
      {"profile_examples_wireguard",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return examples(p, d, 1); }},
  };
  return all;
}

}  // namespace velto::gui
