// The VPN page's quick search in an active window on a real X server, where keyboard focus, clicks
// and window moves behave as for the user: when the popup follows the text, the hand-offs and what
// reopens the popup after one, Return, Escape, clicks and focus elsewhere, window moves, and Tab
// through the two Clear buttons. The 120 ms debounce is never waited for: a test checks that the
// timer is armed and runs what its timeout runs.
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"

#include "gui/mainwindow/quick_entry_popup.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/mainwindow/vpn_summary_card.h"
#include "gui/prefs/gui_preferences.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;

// The page in a window beside a button of the window's own, with a small catalog and recent
// activity in preferences of a temporary folder.
class QuickSearchFocus : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    prefs_ = std::make_unique<GuiPreferences>();
    store_ = std::make_unique<RecentActivityStore>(prefs_.get());
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    outside_ = new QPushButton("Outside", window_.get());
    page_ = new VpnPage(store_.get(), window_.get());
    layout->addWidget(outside_);
    layout->addWidget(page_, 1);
    window_->resize(720, 900);
    window_->move(100, 50);
    NodesInfo nodes =
        nodeList({node("1", "Berlin", "de"), node("2", "Bern", "ch"), node("3", "Paris", "fr")});
    page_->setCatalog(nodes, catalog({tab("VIP").nodes({"1", "2", "3"})}));
    window_->show();
    window_->activateWindow();  // no window manager on the private X server
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    field_ = page_->searchField();
    popup_ = page_->quickEntry();
  }
  void TearDown() override { window_.reset(); }

  void focusField() {
    field_->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(QTest::qWaitFor([&] { return field_->hasFocus(); }));
  }
  // Runs what the debounce timer's timeout runs, after checking that typing armed it.
  void fireDebounce() {
    ASSERT_TRUE(page_->quickEntryTimer()->isActive());
    EXPECT_EQ(page_->quickEntryTimer()->interval(), 120);
    page_->quickEntryTimer()->stop();
    page_->openQuickEntry();
  }
  // A press and release as the window system delivers them.
  void click(QWidget* w, QPoint p = {}) {
    if (p.isNull()) p = w->rect().center();
    QTest::mouseClick(w->window()->windowHandle(), Qt::LeftButton, {}, w->mapTo(w->window(), p));
  }
  void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
  }

  testing::TempDir dir_;
  std::unique_ptr<GuiPreferences> prefs_;
  std::unique_ptr<RecentActivityStore> store_;
  std::unique_ptr<QWidget> window_;
  QPushButton* outside_ = nullptr;
  VpnPage* page_ = nullptr;
  QLineEdit* field_ = nullptr;
  VpnQuickEntryPopup* popup_ = nullptr;
};

TEST_F(QuickSearchFocus, ThePopupFollowsTheTextButNotThePagesOwnChanges) {
  store_->rememberSearch("rome");
  focusField();
  EXPECT_TRUE(popup_->isVisible()) << "focus-in opens the history at once";
  EXPECT_EQ(popup_->mode(), VpnQuickEntryPopup::Mode::History);
  EXPECT_TRUE(field_->property("veltoPopupOpen").toBool());
  QTest::keyClicks(field_, "ber");
  EXPECT_EQ(popup_->mode(), VpnQuickEntryPopup::Mode::History) << "not before the timeout";
  fireDebounce();
  EXPECT_EQ(popup_->mode(), VpnQuickEntryPopup::Mode::Search);
  EXPECT_EQ(popup_->query(), "ber");
  EXPECT_EQ(popup_->selectedNodeId(), "1");

  // Down moves the selection; Return connects the selected row, clears the field and hands off.
  QSignalSpy connect(page_, &VpnPage::connectNodeRequested);
  QSignalSpy locations(page_, &VpnPage::openLocationsSearchRequested);
  QTest::keyClick(field_, Qt::Key_Down);
  EXPECT_EQ(popup_->selectedNodeId(), "2");
  QTest::keyClick(field_, Qt::Key_Return);
  ASSERT_EQ(connect.count(), 1);
  EXPECT_EQ(connect.at(0).at(0).toString(), "2");
  EXPECT_EQ(connect.at(0).at(1).toString(), "Switzerland - Bern");
  EXPECT_TRUE(field_->text().isEmpty());
  EXPECT_FALSE(popup_->isVisible());
  EXPECT_FALSE(field_->property("veltoPopupOpen").toBool());
  EXPECT_FALSE(page_->quickEntryTimer()->isActive()) << "the page's clearing arms nothing";
  EXPECT_EQ(locations.count(), 0);

  // After the hand-off, keyboard focus does not reopen it; typing does, and a click does.
  outside_->setFocus(Qt::TabFocusReason);
  focusField();
  EXPECT_FALSE(popup_->isVisible());
  QTest::keyClicks(field_, "pa");
  fireDebounce();
  EXPECT_TRUE(popup_->isVisible());
  EXPECT_EQ(popup_->query(), "pa");
  QTest::keyClick(field_, Qt::Key_Escape);
  EXPECT_FALSE(popup_->isVisible()) << "Escape closes";
  EXPECT_EQ(field_->text(), "pa") << "and keeps the text";
  page_->dismissQuickEntry();
  focusField();
  EXPECT_FALSE(popup_->isVisible());
  click(field_);
  settle();
  EXPECT_TRUE(popup_->isVisible()) << "a click into the field reopens it";

  // Return without a match hands the query to the Locations page and clears the field.
  field_->setText("zzz");
  fireDebounce();
  QTest::keyClick(field_, Qt::Key_Return);
  ASSERT_EQ(locations.count(), 1);
  EXPECT_EQ(locations.at(0).at(0).toString(), "zzz");
  EXPECT_TRUE(field_->text().isEmpty());
  EXPECT_FALSE(popup_->isVisible());
  EXPECT_EQ(connect.count(), 1);
}

TEST_F(QuickSearchFocus, ClicksFocusAndWindowMovesClose) {
  store_->rememberSearch("rome");
  focusField();
  ASSERT_TRUE(popup_->isVisible());

  // A click outside the popup and the field closes it and still reaches its target.
  QSignalSpy clicked(outside_, &QPushButton::clicked);
  click(outside_);
  settle();
  EXPECT_FALSE(popup_->isVisible());
  EXPECT_EQ(clicked.count(), 1);

  // Focus moving to another widget of the page closes it.
  focusField();
  ASSERT_TRUE(popup_->isVisible());
  QWidget* card = page_->locationCard();
  card->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card->hasFocus(); }));
  settle();
  EXPECT_FALSE(popup_->isVisible());

  // Focus leaving the application (no focus widget) leaves it open.
  focusField();
  ASSERT_TRUE(popup_->isVisible());
  QWidget* other = new QWidget;
  other->resize(100, 100);
  other->show();
  other->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(other));
  settle();
  EXPECT_EQ(QApplication::focusWidget(), nullptr);
  delete other;
  settle();
  EXPECT_TRUE(popup_->isVisible());
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

  // Moving or resizing the window closes it.
  focusField();
  if (!popup_->isVisible()) {
    click(field_);
    settle();
  }
  ASSERT_TRUE(popup_->isVisible());
  window_->move(window_->pos() + QPoint(30, 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup_->isVisible(); }));
  click(field_);
  settle();
  ASSERT_TRUE(popup_->isVisible());
  window_->resize(window_->width() + 10, window_->height());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !popup_->isVisible(); }));
}

TEST_F(QuickSearchFocus, TabWalksTheClearButtons) {
  store_->rememberSearch("rome");
  store_->storeRecentNode("1", "Berlin", "de");
  focusField();
  ASSERT_TRUE(popup_->isVisible());
  auto* searches = popup_->findChild<QToolButton*>("VeltoVPNQuickEntryClearSearches");
  auto* connections = popup_->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections");
  ASSERT_NE(searches, nullptr);
  ASSERT_NE(connections, nullptr);
  QTest::keyClick(field_, Qt::Key_Tab);
  EXPECT_TRUE(searches->hasFocus());
  QTest::keyClick(searches, Qt::Key_Tab);
  EXPECT_TRUE(connections->hasFocus());
  settle();
  EXPECT_TRUE(popup_->isVisible()) << "focus inside the popup keeps it open";
  QTest::keyClick(connections, Qt::Key_Backtab);
  EXPECT_TRUE(searches->hasFocus());
  QTest::keyClick(searches, Qt::Key_Backtab);
  EXPECT_TRUE(field_->hasFocus());
  settle();
  EXPECT_TRUE(popup_->isVisible());

  // Clearing the recent connections keeps the popup open and brings the focus back to the field.
  QSignalSpy cleared(page_, &VpnPage::recentConnectionsCleared);
  QTest::keyClick(field_, Qt::Key_Tab);
  QTest::keyClick(searches, Qt::Key_Tab);
  ASSERT_TRUE(connections->hasFocus());
  QTest::keyClick(connections, Qt::Key_Space);
  EXPECT_EQ(cleared.count(), 1);
  settle();
  EXPECT_TRUE(popup_->isVisible());
  EXPECT_TRUE(field_->hasFocus());
  EXPECT_TRUE(store_->recentNodes().isEmpty());
  EXPECT_EQ(popup_->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections"), nullptr);

  // Without recent connections Tab from the field reaches the searches' Clear; without recent
  // searches it goes straight to the connections' Clear.
  store_->storeRecentNode("3", "Paris", "fr");
  ASSERT_TRUE(store_->clearRecentSearches());
  page_->hideQuickEntry();
  focusField();
  if (!popup_->isVisible()) {
    click(field_);
    settle();
  }
  ASSERT_TRUE(popup_->isVisible());
  EXPECT_EQ(popup_->findChild<QToolButton*>("VeltoVPNQuickEntryClearSearches"), nullptr);
  QTest::keyClick(field_, Qt::Key_Tab);
  auto* only = popup_->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections");
  ASSERT_NE(only, nullptr);
  EXPECT_TRUE(only->hasFocus());
  QTest::keyClick(only, Qt::Key_Backtab);
  EXPECT_TRUE(field_->hasFocus());
}

}  // namespace
}  // namespace velto::gui
