// What the settings page does while an edit has keyboard focus in an active window: a snapshot
// that arrives keeps the typed text; and the language picker's arrows from the search field
// move the choice and the focus.
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "support/gui/page_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/pages/settings_page.h"

namespace velto::gui {
namespace {

using namespace fixtures;

SettingsPageState baseState() {
  SettingsPageState s;
  s.runtime = runtimeWith(modeOf("auto", ""));
  s.runtime.proxyListeners = {{"socks", "socks5", "127.0.0.1:1080"}};
  s.apiURLConfig.valid = true;
  s.apiURLConfig.apiURL = "https://api.example.net";
  s.splitDNS = splitDNS("", {"1.1.1.1"});
  s.languageConfig = languageConfig("system", "", {{"de", "Deutsch (German)"}, {"ja", "Japanese"}});
  return s;
}

TEST(SettingsFocus, TypedTextOutlivesASnapshot) {
  SettingsPage page;
  SettingsPageState s = baseState();
  page.setState(s);
  page.show();
  page.activateWindow();  // no window manager on the private X server
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  for (const char* name :
       {"VeltoSettingsAPIURL", "VeltoSettingsProxyListen", "VeltoSettingsSplitDNSLocal"}) {
    SCOPED_TRACE(name);
    auto* edit = page.findChild<QLineEdit*>(name);
    edit->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return edit->hasFocus(); }));
    edit->setText("typed");
    s.apiURLConfig.apiURL = "https://other.example.net";
    s.runtime.proxyListeners = {{"socks", "socks5", "0.0.0.0:1090"}};
    s.splitDNS = splitDNS("", {"9.9.9.9"});
    page.setState(s);
    EXPECT_EQ(edit->text(), "typed");
  }
  EXPECT_EQ(page.findChild<QLabel*>("VeltoSettingsAPIURLSummary")->text(),
            "API URL: https://other.example.net");
  // Once focus leaves, the next snapshot fills the edit again.
  page.findChild<QPushButton*>("VeltoSettingsRepair")->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !page.findChild<QLineEdit*>("VeltoSettingsAPIURL")->hasFocus(); }));
  page.setState(s);
  EXPECT_EQ(page.findChild<QLineEdit*>("VeltoSettingsAPIURL")->text(), "https://other.example.net");
}

TEST(SettingsFocus, PickerArrowsMoveChoiceAndFocus) {
  SettingsPage page;
  page.setState(baseState());
  page.show();
  page.activateWindow();  // no window manager on the private X server
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  page.findChild<QPushButton*>("VeltoSettingsLanguage")->click();
  auto* dialog = page.findChild<QDialog*>("VeltoLanguagePickerDialog");
  ASSERT_NE(dialog, nullptr);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  auto* search = dialog->findChild<QLineEdit*>("VeltoLanguagePickerSearch");
  auto* list = dialog->findChild<QListWidget*>("VeltoLanguagePickerList");
  search->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return search->hasFocus(); }));
  QTest::keyClick(search, Qt::Key_Down);
  EXPECT_EQ(list->currentRow(), 1);
  EXPECT_EQ(list->item(1)->checkState(), Qt::Checked);
  EXPECT_EQ(list->item(0)->checkState(), Qt::Unchecked);
  EXPECT_TRUE(QTest::qWaitFor([&] { return list->hasFocus(); }));
  QTest::keyClick(list, Qt::Key_Up);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(list->item(0)->checkState(), Qt::Checked);
  dialog->reject();
}

}  // namespace
}  // namespace velto::gui
