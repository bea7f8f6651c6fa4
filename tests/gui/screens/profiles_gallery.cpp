// The account page, the profile editor and the configuration examples for the screenshot
// program, over records built here (no daemon), in the light and the dark theme, left to right
// and right to left.
#include <QApplication>
#include <QDialog>
#include <QMenu>
#include <QPainter>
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
#include "gui/profiles/profile_rows.h"
#include "gui/profiles/profiles_pane.h"
#include "gui/profiles/profile_text_edit.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/state_fixtures.h"

namespace velto::gui {
namespace {

using testing::gui::contentOf;
using testing::gui::profileOf;

// Unlike the other pages, this one gets no applyTheme call: its colours come from the root's style
// sheet and from the passes in grabRoot, which therefore has to be the last step.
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
    // An empty user goes with the signed-out state. The typed name and the error are put in after
    // the update, so the form is pictured as it looks following a failed sign-in.
    page->updateFromState(testing::gui::runtimeOf("logged_out"), {});
    page->findChild<QLineEdit*>(QStringLiteral("VeltoAccountUsername"))->setText("ann@example");
    page->showError("Invalid account or password.");
  }
  return grabRoot(r.get(), p, {620, 460});
}

// Shared by the editor and the profiles pane, so both show the same profile. It is built during
// static initialisation, before main creates the application object, so it must hold plain data
// and nothing that needs a running QApplication.
const ProfileInfo kOffice = profileOf("p1", "Office", "wireguard", "de", {"work", "eu"});

// The editor as the pane opens it, in a state prepare gives it, grabbed once it is up.
template <typename Prepare>
QPixmap editor(const ThemePalette& p, Qt::LayoutDirection d, ProfileOperation operation,
               Prepare prepare) {
  // The host is never shown; it serves as the dialog's parent and lives on the stack.
  QWidget host;
  host.setLayoutDirection(d);
  // An import starts from a blank profile, while the other operations edit an existing one.
  auto* dialog = new ProfileEditorDialog(operation, operation == ProfileOperation::Import
                                                        ? ProfileInfo{}
                                                        : kOffice,
                                         &host);
  QString token;
  // The editor asks for the profile text through this callback, and the token identifies the
  // request. Keeping it lets prepare play the pane's part and answer through handleProfileContent
  // with the matching token.
  dialog->setRequestContent([&token](const QString& t, const QString&) { token = t; });
  dialog->setRequestRefresh([] {});
  // Submitting and refreshing do nothing, so the editor can be driven without a daemon behind it.
  // The callbacks are installed before open(), so they are in place for whatever the dialog
  // requests from then on.
  dialog->setSubmitMutation([](auto&&...) {});
  // Set on the dialog itself because, being a window, it does not take the direction from its
  // host.
  dialog->setLayoutDirection(d);
  dialog->applyTheme(p);
  dialog->resize(660, 560);
  // open() returns at once, where exec() would block before prepare and the grab could run.
  dialog->open();
  // The token is passed by reference on purpose: prepare may switch to a tab that triggers the
  // request, and the value it reads afterwards is then the new one. A copy made here would still
  // hold the earlier value.
  prepare(dialog, token);
  QApplication::processEvents();
  const QPixmap shot = dialog->grab();
  // Deleted by hand, ahead of the locals. The token is destroyed before the host, so leaving the
  // dialog to the host would keep a callback that refers to a dead string. Deleting a child also
  // takes it off its parent's list, so the host does not delete it again.
  delete dialog;
  return shot;
}

// tab is the index in the example tabs: 0 for the veltosocks entry, 1 for the wireguard one. The
// options are unfolded first so that they are part of both pictures. The returned dialog is
// deleted here, before its parent goes out of scope.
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

// Each value is a stage in filling the pane: Empty gives it no data, Loading asks for a refresh,
// Connected supplies three profiles and a connection, and RowMenu adds an open menu to the
// Connected state.
enum class PaneShot { Empty, Loading, Connected, RowMenu };

QPixmap profilesPane(const ThemePalette& p, Qt::LayoutDirection d, PaneShot state) {
  auto r = pageRoot(p, d);
  auto* pane = new ProfilesPane;
  // The pane hands out its search field and action bar as separate widgets, so whoever shows it
  // has to place them. The order of these calls puts the field above the rows and the bar below.
  r->layout()->addWidget(pane->searchField());
  r->layout()->addWidget(pane);
  r->layout()->addWidget(pane->actionBar());
  pane->applyTheme(p);
  // Nothing here supplies profiles afterwards, so the pane is pictured while still waiting.
  if (state == PaneShot::Loading) pane->refresh();
  if (state == PaneShot::Connected || state == PaneShot::RowMenu) {
    pane->setProfiles(testing::gui::profilesOf(
                          {profileOf("p0", "Home", "veltosocks", "", {"family"}), kOffice,
                           profileOf("p3", "Lab", "wireguard", "jp")},
                          "p2"),
                      QString());
    pane->setConnectionState(kOffice, false, false, false);
  }
  // Grabbed in every state; for RowMenu this is the background on which the menu is painted.
  QPixmap shot = grabRoot(r.get(), p, {620, 460});
  if (state != PaneShot::RowMenu) return shot;
  auto* list = pane->findChild<ProfileRows*>(QStringLiteral("VeltoProfilesList"));
  // Opens the menu on the first row of the model. The call has to return with the menu up, since
  // the menu is looked up by name right after it.
  list->openMenu(list->model()->index(0, 0));
  auto* menu = pane->findChild<QMenu*>(QStringLiteral("VeltoProfileRowMenu"));
  QApplication::processEvents();
  // The menu is a window of its own: drawn over the page where it hangs.
  const QPixmap drawn = menu->grab();
  QPainter painter(&shot);
  // Both positions are global, so the menu's is converted to the root's coordinates: with the root
  // at (100, 100) and the menu at (340, 180) it is painted at (240, 80). What falls outside the
  // 620 by 460 picture is cut off.
  painter.drawPixmap(r->mapFromGlobal(menu->pos()), drawn);
  menu->hide();
  return shot;
}

}  // namespace

// These 13 entries give 52 files, one for each pairing of theme and direction. The names share one
// folder with the other galleries' surfaces, so they must not repeat.
const std::vector<ThemedSurface>& profileSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"account_page_signed_out",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return accountPage(p, d, false); }},
      {"account_page_signed_in",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return accountPage(p, d, true); }},
      {"profiles_pane_empty",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return profilesPane(p, d, PaneShot::Empty);
       }},
      {"profiles_pane_loading",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return profilesPane(p, d, PaneShot::Loading);
       }},
      {"profiles_pane_connected",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return profilesPane(p, d, PaneShot::Connected);
       }},
      {"profiles_pane_row_menu",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return profilesPane(p, d, PaneShot::RowMenu);
       }},
      {"profile_editor_import_file",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::Import, [](ProfileEditorDialog*, QString&) {});
       }},
      {"profile_editor_import_text",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return editor(p, d, ProfileOperation::Import, [](ProfileEditorDialog* e, QString&) {
           // Index 1 is the tab for pasted text; the entry above leaves the import on the source
           // it opens with.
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
                         // The tab comes first, so that a request made on switching has stored its
                         // token before the answer below uses it.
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
                         // A copy, because kOffice is const and shared. The answer carries the
                         // current token but a profile whose metadataVersion was set apart from
                         // the one the editor was opened on, which is the case this picture is
                         // for.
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
