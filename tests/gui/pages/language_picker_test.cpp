// The language row and its picker: what Apply sends from each choice, the filter, and the row
// while a settings request is in flight.
#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/pages/language_selection.h"
#include "gui/pages/settings_page.h"

namespace velto::gui {
namespace {

using namespace fixtures;

// Drives a real SettingsPage the way a user would. The constructor pushes one state holding the
// given configuration, and nothing feeds a sent choice back into it, so after an apply() the page
// still shows the language it started with. Members are declared in dependency order: spy connects
// to page, so page must come first.
struct LanguageHost {
  explicit LanguageHost(const LanguageConfigInfo& config)
      : spy(&page, &SettingsPage::setLanguageRequested) {
    state.runtime = runtimeWith(modeOf("auto", ""));
    state.languageConfig = config;
    page.setState(state);
    page.show();
  }
  QDialog* open() {
    page.findChild<QPushButton*>("VeltoSettingsLanguage")->click();
    return picker();
  }
  QDialog* picker() { return page.findChild<QDialog*>("VeltoLanguagePickerDialog"); }
  QListWidget* list() { return picker()->findChild<QListWidget*>("VeltoLanguagePickerList"); }
  QLineEdit* search() { return picker()->findChild<QLineEdit*>("VeltoLanguagePickerSearch"); }
  // Returns the keys of the listed rows in order. The filter takes rows out of the list, so after
  // a search only the matches come back.
  QStringList rows() {
    QStringList keys;
    for (int i = 0; i < list()->count(); ++i)
      keys.append(list()->item(i)->data(Qt::UserRole).toString());
    return keys;
  }
  // A key that is not listed leaves the current row as it was.
  void choose(const QString& key) {
    for (int i = 0; i < list()->count(); ++i) {
      if (list()->item(i)->data(Qt::UserRole).toString() == key) list()->setCurrentRow(i);
    }
  }
  QStringList apply() {
    picker()->findChild<QPushButton*>("VeltoLanguagePickerApply")->click();
    // The closed dialog is removed by a deferred delete. Flushing it here keeps a later picker()
    // from finding the old dialog.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QStringList sent;
    for (const QList<QVariant>& args : spy)
      sent.append(args[0].toString() + "/" + args[1].toString());
    // Clearing makes each call return only what was sent since the call before it.
    spy.clear();
    return sent;
  }

  SettingsPage page;
  SettingsPageState state;
  QSignalSpy spy;
};

// Each label holds the native name and the English one. "Deutsch (German)" is split into the row
// text "Deutsch" and the second line "German · de".
const QList<QPair<QString, QString>> kSupported = {{"de", "Deutsch (German)"},
                                                   {"ja", "\u65e5\u672c\u8a9e (Japanese)"},
                                                   {"fr", "Fran\u00e7ais (French)"}};

TEST(LanguagePicker, ApplySendsOnlyAChange) {
  LanguageHost system(languageConfig("system", "", kSupported));
  EXPECT_EQ(system.page.findChild<QPushButton*>("VeltoSettingsLanguage")->text(), "System");
  system.open();
  ASSERT_NE(system.picker(), nullptr);
  // The system entry comes first, then the languages in the order given, not sorted.
  EXPECT_EQ(system.rows(), (QStringList{"system", "de", "ja", "fr"}));
  EXPECT_EQ(system.list()->item(1)->text(), "Deutsch");
  EXPECT_EQ(system.list()->item(1)->data(Qt::UserRole + 1).toString(), "German \u00b7 de");
  EXPECT_EQ(system.list()->item(0)->checkState(), Qt::Checked);
  EXPECT_EQ(system.apply(), QStringList{});  // "System" while following the system
  system.open();
  system.choose("ja");
  // The check mark follows the current row, so choosing "ja" ticks row 2 and clears row 0.
  EXPECT_EQ(system.list()->item(2)->checkState(), Qt::Checked);
  EXPECT_EQ(system.list()->item(0)->checkState(), Qt::Unchecked);
  EXPECT_EQ(system.apply(), QStringList{"explicit/ja"});

  LanguageHost german(languageConfig("explicit", "de", kSupported));
  EXPECT_EQ(german.page.findChild<QPushButton*>("VeltoSettingsLanguage")->text(), "Deutsch");
  german.open();
  EXPECT_EQ(german.apply(), QStringList{});  // the current language
  german.open();
  german.choose("system");
  // Following the system carries no language, so the second argument is empty and the joined text
  // ends at the slash.
  EXPECT_EQ(german.apply(), QStringList{"system/"});
}

TEST(LanguagePicker, Filter) {
  LanguageHost h(languageConfig("explicit", "de", kSupported));
  h.open();
  // None of the shown names contains this word, yet the three languages match and the system row
  // drops out: the search also covers the kind of choice.
  h.search()->setText("explicit");
  EXPECT_EQ(h.rows(), (QStringList{"de", "ja", "fr"}));
  h.search()->setText("japan");  // hides the chosen row: Apply takes the first visible one
  EXPECT_EQ(h.rows(), QStringList{"ja"});
  EXPECT_EQ(h.apply(), QStringList{"explicit/ja"});
  h.open();
  h.search()->setText("nothing like it");
  EXPECT_EQ(h.list()->count(), 0);
  // With no visible row to fall back on, the key is still "de", which equals the configured
  // language, so nothing is sent.
  EXPECT_EQ(h.apply(), QStringList{});  // the chosen key stays the current one
  // Escape rejects; a letter on the list is swallowed.
  h.open();
  QTest::keyClick(h.list(), Qt::Key_F);
  EXPECT_TRUE(h.search()->text().isEmpty());
  QTest::keyClick(h.list(), Qt::Key_Escape);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(h.picker(), nullptr);
  // apply() emptied the spy, so this counts only what came after it, the Escape included.
  EXPECT_EQ(h.spy.size(), 0);
}

TEST(LanguagePicker, BusyRowOnlyRerenders) {
  LanguageHost h(languageConfig("system", "", kSupported));
  h.page.setSettingsBusy(true);
  auto* row = h.page.findChild<QPushButton*>("VeltoSettingsLanguage");
  EXPECT_FALSE(row->isEnabled());
  // click() does nothing on a disabled button, so it is enabled by force to reach the handler. The
  // handler must open no picker and put the row back to disabled.
  row->setEnabled(true);
  row->click();
  EXPECT_EQ(h.picker(), nullptr);
  EXPECT_FALSE(row->isEnabled());
  // Without any language record the row reads "Unavailable" and stays disabled.
  SettingsPage page;
  page.setState(SettingsPageState{});
  EXPECT_EQ(page.findChild<QPushButton*>("VeltoSettingsLanguage")->text(), "Unavailable");
  EXPECT_FALSE(page.findChild<QPushButton*>("VeltoSettingsLanguage")->isEnabled());
}

}  // namespace
}  // namespace velto::gui
