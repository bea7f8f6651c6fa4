// In an active window on a real X server: showSearch gives the search field the focus with its
// text selected, also when it comes from the profiles tab; Tab leads from the tab bar to the tree.
#include <QApplication>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/locations/locations_page.h"
#include "support/gui/catalog_fixtures.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

using namespace fixtures;

TEST(LocationsFocus, ShowSearchFocusesTheFieldWithItsTextSelected) {
  LocationsPage page;
  page.resize(900, 700);
  page.show();
  page.activateWindow();
  // Keyboard focus goes only to widgets of the active window, so without this wait the hasFocus
  // checks below could time out for reasons unrelated to the page.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  page.setCatalog(catalog({tab("vip").group(group("12", "US", 2).named("United States").nodes({"1", "2"}))}),
                  nodeList({node("1", "One", "us"), node("2", "Two", "us")}));
  page.setProfiles(testing::gui::profilesOf({testing::gui::profileOf("p1", "Home")}), QString());
  page.showProfile("p1");
  ASSERT_TRUE(page.isProfilesTabCurrent());
  auto* tabs = page.findChild<QTabBar*>("VeltoLocationsTabs");
  // Parking the focus on the tab bar ensures the search field does not hold it yet, so the focus
  // seen later comes from showSearch.
  tabs->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return tabs->hasFocus(); }));

  page.showSearch("  united ");
  auto* field = page.findChild<QLineEdit*>("VeltoLocationsSearch");
  EXPECT_FALSE(page.isProfilesTabCurrent());
  ASSERT_TRUE(QTest::qWaitFor([&] { return field->hasFocus(); }));
  EXPECT_EQ(QApplication::focusWidget(), field);
  EXPECT_EQ(field->text(), "united");
  // The selection has to cover the whole text: with nothing selected, the keys typed next would be
  // added to "united" instead of replacing it.
  EXPECT_EQ(field->selectedText(), "united");
  // Typing replaces the selected text.
  QTest::keyClicks(field, "two");
  EXPECT_EQ(field->text(), "two");
}

TEST(LocationsFocus, TabLeadsFromTheTabBarToTheTree) {
  LocationsPage page;
  page.resize(900, 700);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  page.setCatalog(catalog({tab("vip").group(group("12", "US", 2).named("United States").nodes({"1", "2"}))}),
                  nodeList({node("1", "One", "us"), node("2", "Two", "us")}));
  auto* tabs = page.findChild<QTabBar*>("VeltoLocationsTabs");
  auto* tree = page.findChild<QWidget*>("VeltoLocationsTree");
  // Qt skips hidden widgets in the tab order, so a hidden tree could never take the focus here.
  ASSERT_TRUE(tree->isVisible());
  tabs->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tabs->hasFocus(); }));
  // A single press must be enough; another focusable widget between the tab bar and the tree would
  // take the focus, and the failure message below would print its object name.
  QTest::keyClick(tabs, Qt::Key_Tab);
  ASSERT_TRUE(QTest::qWaitFor([&] { return tree->hasFocus(); }))
      << "focus: " << (QApplication::focusWidget() ? qPrintable(QApplication::focusWidget()->objectName()) : "none");
  EXPECT_EQ(QApplication::focusWidget(), tree);
}

}  // namespace
}  // namespace velto::gui
