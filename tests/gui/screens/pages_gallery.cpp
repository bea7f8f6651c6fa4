// The mode and settings pages and their dialogs for the screenshot program, over records built
// here (no daemon): each state the pages show, in the light and the dark theme, left to right
// and right to left.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

#include "gallery.h"
#include "gui/modes/mode_helpers.h"
#include "gui/pages/mode_page.h"
#include "gui/pages/settings_page.h"
#include "gui/widgets/theme_palette.h"
#include "gui/widgets/widget_helpers.h"
#include "support/gui/page_fixtures.h"

namespace velto::gui {

// The caller owns the returned root and reaches its vertical layout through root->layout() to add
// content. A widget put in that layout becomes a child of the root and is deleted with it, which
// is why the galleries create pages with plain new. WA_StyledBackground makes the style sheet's
// background paint on a bare QWidget.
std::unique_ptr<QWidget> pageRoot(const ThemePalette& p, Qt::LayoutDirection direction) {
  auto root = std::make_unique<QWidget>();
  root->setObjectName(QStringLiteral("VeltoWindowRoot"));
  root->setAttribute(Qt::WA_StyledBackground);
  root->setLayoutDirection(direction);
  root->setStyleSheet(p.styleSheet(direction));
  auto* layout = new QVBoxLayout(root.get());
  layout->setContentsMargins(16, 16, 16, 16);
  return root;
}

// Call this after the page has been added: the palette and colour passes run over the tree as it
// stands, and a widget added later would miss them. The size is set before show() so that the
// first layout is already the final one, and processEvents() lets pending layout and paint work
// finish before the grab. The root stays shown, so callers can go on to open a dialog, tooltip or
// menu from it.
QPixmap grabRoot(QWidget* root, const ThemePalette& p, QSize size) {
  setPaletteRecursively(root, p.toQPalette());
  applyScrollBarColors(root, p);
  applyToggleSwitchColors(root, p);
  applyModeMenuChevronColors(root, p);
  root->resize(size);
  root->show();
  QApplication::processEvents();
  return root->grab();
}

namespace {

using namespace fixtures;

// An aggregate with defaults, so a table entry gives just what differs: {modeOf("auto", "")} means
// kill switch off and not busy. Members are filled in order, so a busy shot has to spell out the
// kill switch as well.
struct ModeShot {
  ModeInfo mode;
  KillSwitchInfo killSwitch = killSwitchOff();
  bool modeBusy = false;
};

SplitRulesInfo galleryRules() {
  return splitRules({"example.com", "keyword:video"}, {"intranet.example"}, {"ads.example"});
}

// The page, and the page's tooltip on the Velto Proxy button drawn over it when asked.
QPixmap modePage(const ThemePalette& p, Qt::LayoutDirection direction, const ModeShot& s,
                 bool tooltip = false) {
  // The root is a local, so the page and everything in it are gone when the function returns; the
  // next shot starts from a fresh page.
  auto root = pageRoot(p, direction);
  auto* page = new ModePage;
  root->layout()->addWidget(page);
  page->applyTheme(p);
  page->updateFromState(runtimeWith(s.mode), s.killSwitch, galleryRules(), s.modeBusy, false, false,
                        false);
  // The page is grabbed before the tooltip is raised. The tooltip is a window of its own and would
  // not appear in root->grab(), so it is painted in afterwards.
  QPixmap shot = grabRoot(root.get(), p, {780, 900});
  if (!tooltip) return shot;
  // The lookup depends on the button's object name and the result is used directly, so a rename in
  // the page has to be followed here.
  auto* proxy = page->findChild<QPushButton*>(QStringLiteral("VeltoModeVeltoProxy"));
  QToolTip::showText(proxy->mapToGlobal(proxy->rect().bottomLeft()), proxy->toolTip(), proxy);
  QApplication::processEvents();
  // QToolTip gives no access to the label it shows, and the label's class is private to Qt, so the
  // label is found among the top-level windows by class name.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (!top->inherits("QTipLabel") || !top->isVisible()) continue;
    const QPixmap tip = top->grab();
    QPoint at = root->mapFromGlobal(top->pos());
    // Keeps the tip inside the right edge with 8 pixels to spare: in a 780 wide shot a 300 wide
    // tip may start at 472 at most, so one at 600 moves to 472. For a tip wider than 772 the inner
    // max makes the upper bound 0, since std::clamp needs a lower bound no greater than the upper
    // one.
    at.setX(std::clamp(at.x(), 0, std::max(0, shot.width() - tip.width() - 8)));
    QPainter painter(&shot);
    painter.drawPixmap(at, tip);
  }
  QToolTip::hideText();
  return shot;
}

// A dialog the page opens, grabbed once it is up; prepare may change it first.
template <typename Open, typename Prepare>
QPixmap pageDialog(const ThemePalette& p, Qt::LayoutDirection direction, const ModeShot& s,
                   const char* dialogName, Open open, Prepare prepare) {
  // A dialog is a window, and windows do not inherit the layout direction of their parent widget.
  // Setting it on the application reaches the dialog; it is put back to left to right before
  // returning so that later surfaces are not affected.
  QApplication::setLayoutDirection(direction);
  auto root = pageRoot(p, direction);
  auto* page = new ModePage;
  root->layout()->addWidget(page);
  page->applyTheme(p);
  page->updateFromState(runtimeWith(s.mode), s.killSwitch, galleryRules(), s.modeBusy, false, false,
                        false);
  // The picture is dropped here; the call is made to colour, size and show the page before the
  // dialog is opened from it.
  grabRoot(root.get(), p, {780, 900});
  // The callback must return with the dialog already up, because the lookup by name follows at
  // once. A dialog run in a blocking loop would hold the program here.
  open(page);
  // Stays null when no dialog of that name is found. The writer treats a null picture as a failure
  // and stops, so a renamed dialog does not go unnoticed.
  QPixmap shot;
  if (auto* dialog = page->findChild<QDialog*>(QString::fromLatin1(dialogName))) {
    // Runs before the resize and the event pass, so whatever it changes in the dialog is laid out
    // by the time of the grab.
    prepare(page, dialog);
    dialog->resize(dialog->minimumSize());
    QApplication::processEvents();
    shot = dialog->grab();
    // Closing comes after the grab, while the page that owns the dialog is still alive.
    dialog->done(QDialog::Accepted);
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

// One record behind the split page, the busy page, the region picker and the rules editor, so a
// change here alters all of those pictures.
ModeInfo vpnSplitMode() {
  return veltoVPNSplit(splitProfile("proxy", {"cn", "jp", "kr"}, true, true));
}

// The picker has no switch of its own here: read-only is reached by marking the mode as busy,
// hence the negation. editable == false gives modeBusy == true, and the rest of the record is the
// same in both shots.
QPixmap regionPicker(const ThemePalette& p, Qt::LayoutDirection d, bool editable) {
  return pageDialog(
      p, d, {vpnSplitMode(), killSwitchOff(), !editable}, "VeltoRegionPickerDialog",
      [](ModePage* page) {
        page->findChild<QPushButton*>(QStringLiteral("VeltoModeVeltoRegions"))->click();
      },
      [](ModePage*, QDialog*) {});
}

// state picks the variant: 0 leaves the editor as it opened, 1 marks the rules as being saved, 2
// shows a rejected import.
QPixmap rulesEditor(const ThemePalette& p, Qt::LayoutDirection d, int state) {
  const auto open = [](ModePage* page) {
    page->findChild<QPushButton*>(QStringLiteral("VeltoModeVeltoCustomRulesEdit"))->click();
  };
  return pageDialog(p, d, {vpnSplitMode()}, "VeltoSplitRulesEditorDialog", open,
                    [state](ModePage* page, QDialog* dialog) {
                      auto* text = dialog->findChild<QPlainTextEdit*>(
                          QStringLiteral("VeltoSplitRulesEditorText"));
                      if (state == 1) page->setSplitRulesSaving(true);
                      if (state == 2) {
                        // The third line carries the unknown type that the message below names.
                        // The message is a fixed string, so text and message have to be kept in
                        // step by hand.
                        text->setPlainText("example.com\nkeyword:video\nbad:pattern");
                        page->showSplitRulesImportError("line 3: unknown rule type \"bad\"");
                      }
                    });
}

// The discard prompt of a dirty editor, as the kind switch raises it.
QPixmap rulesDiscard(const ThemePalette& p, Qt::LayoutDirection d) {
  // Filled from inside the timer callback, through two levels of capture by reference. What
  // pageDialog returns is the editor itself and is dropped; this variable outlives that whole
  // call.
  QPixmap shot;
  pageDialog(
      p, d, {vpnSplitMode()}, "VeltoSplitRulesEditorDialog",
      [](ModePage* page) {
        page->findChild<QPushButton*>(QStringLiteral("VeltoModeVeltoCustomRulesEdit"))->click();
      },
      [&shot](ModePage*, QDialog* dialog) {
        // Replacing the text gives the editor unsaved changes, without which switching the kind
        // would have nothing to discard.
        dialog->findChild<QPlainTextEdit*>(QStringLiteral("VeltoSplitRulesEditorText"))
            ->setPlainText("example.com\n");
        // Has to be queued before the click below. The prompt is modal and holds the click until
        // it is answered, so the callback runs from the prompt's own event loop; queued after the
        // click, it would come too late to grab or close anything.
        QTimer::singleShot(0, [&shot] {
          QWidget* prompt = QApplication::activeModalWidget();
          // With no prompt up, the shot stays null and the writer reports the surface as failed.
          if (prompt == nullptr) return;
          QApplication::processEvents();
          shot = prompt->grab();
          // Ends the prompt's loop so that the click can return and pageDialog can finish. The
          // cast relies on the prompt being a QDialog.
          static_cast<QDialog*>(prompt)->reject();
        });
        dialog->findChild<QPushButton*>(QStringLiteral("VeltoSplitRulesKindDirect"))->click();
      });
  return shot;
}

// The two variants differ in the mode and the kill switch only: split VPN with the switch on, or
// automatic with it off. The other values are fixed, so the pictures do not depend on the machine
// they are made on.
SettingsPageState settingsState(bool exceptions) {
  SettingsPageState s;
  s.runtime =
      runtimeWith(exceptions ? veltoVPNSplit(splitProfile("proxy"), "direct") : modeOf("auto", ""));
  s.runtime.daemonVersion = "2.4.0";
  s.runtime.autoConnect = "on";
  s.runtime.mode.systemProxy = "on";
  s.runtime.mode.pacPort = 7890;
  s.runtime.mode.pacVersion = "3";
  s.runtime.pacStatus.present = true;
  s.runtime.proxyListeners = {{"socks", "socks5", "0.0.0.0:1080"},
                              {"http", "http", "0.0.0.0:1080"}};
  s.runtime.proxyAccessURLs = {{"lan", "socks5", "socks5://192.0.2.7:1080"},
                               {"lan", "http", "http://192.0.2.7:1080"}};
  s.killSwitch = exceptions ? killSwitchOn() : killSwitchOff();
  s.version = versionOf("2.4.0");
  // Names a newer release than the 2.4.0 given as the running version above, so the page has an
  // update to show.
  s.update = updateOf("2.4.0", true, "2.5.0");
  s.apiURLConfig.valid = true;
  s.languageConfig = languageConfig("explicit", "de",
                                    {{"de", "Deutsch (German)"},
                                     {"ja", "\u65e5\u672c\u8a9e (Japanese)"},
                                     {"ar", "\u0627\u0644\u0639\u0631\u0628\u064a\u0629 (Arabic)"},
                                     {"fr", "Fran\u00e7ais (French)"}});
  s.splitDNS = splitDNS("dual-auto", {"1.1.1.1", "9.9.9.9"}, "dual-auto", {"1.1.1.1", "9.9.9.9"},
                        "config", true);
  s.configPaths = pathsWithLogDir("/home/user/.local/state/velto/logs");
  s.appearancePreference = "system";
  return s;
}

// The whole scroll content, every card at once.
QPixmap settingsPage(const ThemePalette& p, Qt::LayoutDirection d, bool exceptions) {
  auto root = pageRoot(p, d);
  auto* page = new SettingsPage;
  root->layout()->addWidget(page);
  page->applyTheme(p);
  page->setState(settingsState(exceptions));
  // Lays the page out at its normal size first; the size hint and the scroll position used below
  // need a finished layout.
  grabRoot(root.get(), p, {780, 900});
  auto* content = page->findChild<QWidget*>(QStringLiteral("VeltoSettingsScrollContent"));
  auto* area = page->findChild<QScrollArea*>(QStringLiteral("VeltoSettingsScrollArea"));
  // This variant keeps the 900 pixel window and scrolls the safety section into view, where the
  // other grows the window to the content.
  if (exceptions) {
    area->ensureWidgetVisible(
        page->findChild<QWidget*>(QStringLiteral("VeltoSettingsSafetySection")));
    QApplication::processEvents();
    return root->grab();
  }
  // The extra 80 pixels leave room around the content, 32 of them for the root's top and bottom
  // margins: a hint of 2000 gives a window 2080 high. The event pass that follows applies the new
  // size before the grab.
  root->resize(780, content->sizeHint().height() + 80);
  QApplication::processEvents();
  return root->grab();
}

// Follows the same steps as pageDialog, which is tied to ModePage: direction set on the
// application, page shown, button clicked, dialog grabbed, direction put back. A missing dialog
// likewise gives a null picture.
QPixmap languagePicker(const ThemePalette& p, Qt::LayoutDirection d) {
  QApplication::setLayoutDirection(d);
  auto root = pageRoot(p, d);
  auto* page = new SettingsPage;
  root->layout()->addWidget(page);
  page->applyTheme(p);
  page->setState(settingsState(false));
  grabRoot(root.get(), p, {780, 900});
  page->findChild<QPushButton*>(QStringLiteral("VeltoSettingsLanguage"))->click();
  QPixmap shot;
  if (auto* dialog = page->findChild<QDialog*>(QStringLiteral("VeltoLanguagePickerDialog"))) {
    dialog->resize(dialog->minimumSize());
    QApplication::processEvents();
    shot = dialog->grab();
    dialog->reject();
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
  return shot;
}

}  // namespace

// Built once and returned by reference. Each name becomes the stem of four files, as in
// mode_page_busy-dark-rtl.png, so it must be unique among all the galleries or a later surface
// overwrites an earlier one. The check mode counts four files for each entry, so these 17 stand
// for 68, and pictures must be written again after adding one.
const std::vector<ThemedSurface>& pageSurfaces() {
  static const std::vector<ThemedSurface> all = {
      {"mode_page_automatic",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {modeOf("auto", "")});
       }},
      {"mode_page_wireguard",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {modeOf("wireguard", "")});
       }},
      {"mode_page_veltovpn_global",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {modeOf("veltovpn", "global")});
       }},
      {"mode_page_veltovpn_split",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {vpnSplitMode()});
       }},
      {"mode_page_proxy_split",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {proxySplit(splitProfile("direct", {"us", "gb"}, true), "direct")});
       }},
      {"mode_page_busy",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {vpnSplitMode(), killSwitchOff(), true});
       }},
      {"mode_page_lockdown",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         return modePage(p, d, {modeOf("veltovpn", "global"), killSwitchLockdown()});
       }},
      {"mode_page_kill_switch_tooltip",
       [](const ThemePalette& p, Qt::LayoutDirection d) {
         // The one entry that asks for the tooltip. The kill switch is on here, so the tip is
         // taken from the button in that state.
         return modePage(p, d, {modeOf("auto", ""), killSwitchOn()}, true);
       }},
      {"region_picker_editable",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return regionPicker(p, d, true); }},
      {"region_picker_read_only",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return regionPicker(p, d, false); }},
      {"split_rules_editor_clean",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return rulesEditor(p, d, 0); }},
      {"split_rules_editor_discard",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return rulesDiscard(p, d); }},
      {"split_rules_editor_saving",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return rulesEditor(p, d, 1); }},
      {"split_rules_editor_import_error",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return rulesEditor(p, d, 2); }},
      {"settings_page",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return settingsPage(p, d, false); }},
      {"settings_page_exceptions",
       [](const ThemePalette& p, Qt::LayoutDirection d) { return settingsPage(p, d, true); }},
      {"language_picker", languagePicker},
  };
  return all;
}

}  // namespace velto::gui
