// The quick-entry popup on its own, offscreen, inside a stand-in page with an anchor field and a
// top limit: its two modes, the keyboard selection, the tag pills, the row columns, its placement
// and its handlers.
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>

#include "support/test_support.h"

#include "gui/mainwindow/quick_entry_popup.h"
#include "gui/mainwindow/recent_activity_store.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/prefs/gui_preferences.h"
#include "gui/widgets/theme_palette.h"

namespace velto::gui {
namespace {

QuickEntryItem item(const QString& id, const QString& label, int ping = 20,
                    const QString& flag = "us") {
  return {id, label, flag, 50, ping, false};
}

class QuickEntryPopupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page.resize(420, 640);
    limit = new QWidget(&page);
    limit->setGeometry(10, 10, 400, 90);
    field = new QLineEdit(&page);
    field->setGeometry(10, 600, 400, 30);
    popup = new VpnQuickEntryPopup(&page);
    popup->hide();
    popup->applyTheme(themePalette(ColorScheme::Light));
    popup->setSearchHandler([this](const QString& text) { searches << text; });
    popup->setNodeHandler(
        [this](const QString& id, const QString& label) { chosen << id + "|" + label; });
    popup->setClearSearchesHandler([this] { ++clearedSearches; });
    popup->setClearConnectionsHandler([this] { ++clearedConnections; });
    page.show();
  }

  QList<QToolButton*> buttons(const char* name) {
    return popup->findChildren<QToolButton*>(QString::fromLatin1(name));
  }
  QStringList pillTexts() {
    QStringList texts;
    for (QToolButton* b : popup->findChildren<QToolButton*>()) {
      if (b->objectName() == "VeltoVPNQuickEntryPill" ||
          b->objectName() == "VeltoVPNQuickEntryPillMore") {
        texts << b->text();
      }
    }
    return texts;
  }
  QStringList checkedRows() {
    QStringList out;
    for (QToolButton* b : buttons("VeltoVPNQuickEntryItem")) {
      if (b->isChecked()) out << b->property("veltoQuickEntryNodeID").toString();
    }
    return out;
  }

  QWidget page;
  QWidget* limit = nullptr;
  QLineEdit* field = nullptr;
  VpnQuickEntryPopup* popup = nullptr;
  QStringList searches;
  QStringList chosen;
  int clearedSearches = 0;
  int clearedConnections = 0;
};

TEST_F(QuickEntryPopupTest, HistoryWithoutContentHidesItself) {
  EXPECT_TRUE(popup->hasNoContent());
  popup->setHistory({"paris"}, {}, {});
  EXPECT_FALSE(popup->hasNoContent());
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_TRUE(popup->isVisible());
  popup->setHistory({}, {}, {});
  EXPECT_TRUE(popup->hasNoContent());
  EXPECT_FALSE(popup->isVisible());
  // Search mode has content while the query is not empty.
  popup->setSearchResults("  ", {}, false);
  EXPECT_TRUE(popup->hasNoContent());
  EXPECT_FALSE(popup->footerButton()->isVisibleTo(popup));
}

TEST_F(QuickEntryPopupTest, NoMatchesLeadToTheLocationsPage) {
  popup->setSearchResults(" zzz ", {}, false);
  ASSERT_TRUE(popup->showAbove(field, limit));
  const auto* empty = popup->findChild<QLabel*>("VeltoVPNQuickEntryEmpty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->text(), "No matching locations.");
  EXPECT_TRUE(buttons("VeltoVPNQuickEntryItem").isEmpty());
  QToolButton* footer = popup->footerButton();
  EXPECT_TRUE(footer->isVisible());
  EXPECT_EQ(footer->text(), "Browse in Locations");
  EXPECT_EQ(footer->accessibleName(), "Browse in Locations");
  EXPECT_TRUE(popup->footerSelected());
  EXPECT_TRUE(footer->isChecked());
  EXPECT_TRUE(popup->activateSelection()) << "Return searches the query";
  EXPECT_EQ(searches, QStringList{"zzz"});
  EXPECT_FALSE(popup->isVisible());
}

TEST_F(QuickEntryPopupTest, KeyboardSelectionAndRepeatedResults) {
  const QList<QuickEntryItem> results{item(" a ", "Alpha"), item("b", "Beta"), item("c", "Gamma")};
  popup->setSearchResults("x", results, true);
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_EQ(popup->selectedNodeId(), "a");
  EXPECT_EQ(checkedRows(), QStringList{"a"});
  EXPECT_EQ(popup->footerButton()->text(), "See all matches in Locations ›");
  EXPECT_TRUE(popup->searchHasMore());
  EXPECT_TRUE(popup->moveSelection(-1)) << "Up from the first row stays";
  EXPECT_EQ(checkedRows(), QStringList{"a"});
  EXPECT_TRUE(popup->moveSelection(1));
  EXPECT_TRUE(popup->moveSelection(1));
  EXPECT_EQ(checkedRows(), QStringList{"c"});
  EXPECT_TRUE(popup->moveSelection(1)) << "Down from the last row reaches the footer";
  EXPECT_TRUE(popup->footerSelected());
  EXPECT_TRUE(popup->footerButton()->isChecked());
  EXPECT_TRUE(checkedRows().isEmpty());
  EXPECT_TRUE(popup->moveSelection(1));
  EXPECT_TRUE(popup->footerSelected());
  EXPECT_TRUE(popup->moveSelection(-1));
  EXPECT_EQ(checkedRows(), QStringList{"c"});

  // The same arguments again: nothing is rebuilt and the selection stays.
  const int built = popup->rebuildCount();
  popup->setSearchResults(" x ", results, true);
  EXPECT_EQ(popup->rebuildCount(), built);
  EXPECT_EQ(popup->selectedNodeId(), "c");
  // New results that still hold the selected node keep it; without it, the first row.
  popup->setSearchResults("xy", {item("d", "Delta"), item("c ", "Gamma")}, false);
  EXPECT_EQ(popup->rebuildCount(), built + 1);
  EXPECT_EQ(checkedRows(), QStringList{"c"});
  popup->setSearchResults("xyz", {item("e", "Eta")}, false);
  EXPECT_EQ(checkedRows(), QStringList{"e"});
  // The footer stays the selection while the query changes; Return activates the row or footer.
  popup->moveSelection(1);
  popup->setSearchResults("xyzw", {item("f", "Phi")}, false);
  EXPECT_TRUE(popup->footerSelected());
  EXPECT_TRUE(popup->moveSelection(-1));
  EXPECT_TRUE(popup->activateSelection());
  EXPECT_EQ(chosen, QStringList{"f|Phi"});
  EXPECT_FALSE(popup->isVisible());

  // Keys outside search mode are not the popup's.
  popup->setHistory({"s"}, {}, {});
  EXPECT_FALSE(popup->moveSelection(1));
  EXPECT_FALSE(popup->activateSelection());
}

TEST_F(QuickEntryPopupTest, RowsClickAndColumns) {
  popup->setSearchResults(
      "q", {item(" 7 ", "Seven"), item("8", "Eight", -1, ""), item("9", "Nine", 999)}, false);
  ASSERT_TRUE(popup->showAbove(field, limit));
  const QList<QToolButton*> rows = buttons("VeltoVPNQuickEntryItem");
  ASSERT_EQ(rows.size(), 3);
  QCoreApplication::processEvents();
  auto child = [](QToolButton* row, const char* name) {
    return row->findChild<QLabel*>(QString::fromLatin1(name));
  };
  // A row without ping keeps the column's width; a row without flag starts at the margin.
  EXPECT_TRUE(child(rows[1], "VeltoVPNQuickEntryItemPing")->text().isEmpty());
  EXPECT_EQ(child(rows[1], "VeltoVPNQuickEntryItemPing")->width(),
            child(rows[0], "VeltoVPNQuickEntryItemPing")->width());
  EXPECT_EQ(child(rows[2], "VeltoVPNQuickEntryItemPing")->text(), "999 ms");
  EXPECT_FALSE(child(rows[1], "VeltoVPNQuickEntryItemFlag")->isVisibleTo(rows[1]));
  EXPECT_TRUE(child(rows[0], "VeltoVPNQuickEntryItemFlag")->isVisibleTo(rows[0]));
  EXPECT_EQ(child(rows[1], "VeltoVPNQuickEntryItemText")->geometry().left(), 16);
  EXPECT_GT(child(rows[0], "VeltoVPNQuickEntryItemText")->geometry().left(), 16 + 24);
  EXPECT_EQ(rows[0]->accessibleName(), "Seven");
  EXPECT_EQ(rows[0]->property("veltoQuickEntryNodeID").toString(), "7");
  EXPECT_EQ(rows[0]->focusPolicy(), Qt::NoFocus);

  QTest::mouseClick(rows[0], Qt::LeftButton);
  EXPECT_EQ(chosen, QStringList{" 7 |Seven"}) << "the untrimmed id and the label";
  EXPECT_FALSE(popup->isVisible());
}

TEST_F(QuickEntryPopupTest, PopularTagsAndTheirMorePill) {
  QStringList tags;
  for (int i = 0; i < 31; ++i) tags << QStringLiteral("tag%1").arg(i);
  popup->setHistory({}, {}, tags);
  ASSERT_TRUE(popup->showAbove(field, limit));
  QStringList pills = pillTexts();
  ASSERT_EQ(pills.size(), 31);
  EXPECT_EQ(pills.last(), "…");
  QToolButton* more = buttons("VeltoVPNQuickEntryPillMore").value(0);
  ASSERT_NE(more, nullptr);
  more->click();
  QCoreApplication::processEvents();  // the deferred rebuild
  EXPECT_TRUE(popup->isVisible()) << "expanding does not close";
  EXPECT_TRUE(popup->tagsExpanded());
  pills = pillTexts();
  EXPECT_EQ(pills.size(), 31);
  EXPECT_EQ(pills.last(), "tag30");
  // Hidden and opened again: the first 30 and "…" once more.
  popup->hide();
  QCoreApplication::processEvents();
  popup->setHistory({}, {}, tags);
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_EQ(pillTexts().size(), 31);
  EXPECT_EQ(pillTexts().last(), "…");
  // Exactly 30 tags: no "…".
  tags.removeLast();
  popup->setHistory({}, {}, tags);
  EXPECT_EQ(pillTexts().size(), 30);
  EXPECT_TRUE(buttons("VeltoVPNQuickEntryPillMore").isEmpty());
}

// A tag or a search is data: '&' shows as written and the handler gets the text unchanged.
TEST_F(QuickEntryPopupTest, PillTextsAreNotMnemonics) {
  popup->setHistory({"Bosnia & Herzegovina"}, {}, {"Trinidad & Tobago"});
  ASSERT_TRUE(popup->showAbove(field, limit));
  const QList<QToolButton*> pills = buttons("VeltoVPNQuickEntryPill");
  ASSERT_EQ(pills.size(), 2);
  EXPECT_EQ(pills[0]->text(), "Bosnia && Herzegovina");
  EXPECT_EQ(pills[1]->text(), "Trinidad && Tobago");
  QTest::mouseClick(pills[1], Qt::LeftButton);
  EXPECT_EQ(searches, QStringList{"Trinidad & Tobago"});
  EXPECT_FALSE(popup->isVisible());
}

TEST_F(QuickEntryPopupTest, ClearKeepsThePopupOpen) {
  popup->setHistory({"rome"}, {item("1", "One")}, {"P2P"});
  ASSERT_TRUE(popup->showAbove(field, limit));
  QToolButton* searchesClear = popup->findChild<QToolButton*>("VeltoVPNQuickEntryClearSearches");
  QToolButton* connectionsClear =
      popup->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections");
  ASSERT_NE(searchesClear, nullptr);
  ASSERT_NE(connectionsClear, nullptr);
  EXPECT_EQ(searchesClear->text(), "Clear");
  EXPECT_EQ(searchesClear->accessibleName(), "Recent searches: Clear");
  EXPECT_EQ(connectionsClear->toolTip(), "Recent connections: Clear");
  EXPECT_EQ(searchesClear->focusPolicy(), Qt::TabFocus);
  QTest::mouseClick(searchesClear, Qt::LeftButton);
  QTest::mouseClick(connectionsClear, Qt::LeftButton);
  EXPECT_EQ(clearedSearches, 1);
  EXPECT_EQ(clearedConnections, 1);
  EXPECT_TRUE(popup->isVisible());
}

TEST_F(QuickEntryPopupTest, Placement) {
  popup->setHistory({"a", "b"}, {}, {});
  // Room below the limit: from its bottom plus 18 down to the field.
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_EQ(popup->geometry(), QRect(10, 100 + 18, 400, 600 - 118));
  // Less than 160 pixels: the natural height, bottom on the field.
  field->setGeometry(10, 250, 400, 30);
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_EQ(popup->geometry().bottom() + 1, 250);
  EXPECT_GT(popup->height(), 40) << "a header and a row of pills";
  EXPECT_LT(popup->height(), 250 - 118) << "not the space up to the limit";
  // Clipped to the space above the field.
  field->setGeometry(10, 20, 400, 30);
  ASSERT_TRUE(popup->showAbove(field, limit));
  EXPECT_EQ(popup->geometry(), QRect(10, 0, 400, 20));
  // No space at all: nothing shown.
  popup->hide();
  field->setGeometry(10, 0, 400, 30);
  EXPECT_FALSE(popup->showAbove(field, limit));
  EXPECT_FALSE(popup->isVisible());
  EXPECT_FALSE(popup->showAbove(nullptr, limit));
}

// The page's Clear handlers report a clear that could not be saved (and, without a store, any
// clear): the preferences' folder is a plain file, so nothing can be written.
TEST(VpnPageQuickEntry, AFailedClearIsReported) {
  velto::testing::TempDir dir;
  const QString root = QString::fromStdString(dir.path().string());
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, root);
  GuiPreferences prefs;
  ASSERT_TRUE(prefs.setRecentSearches({"rome"}));
  ASSERT_TRUE(QDir(root + "/VeltoVPN").removeRecursively());
  QFile blocker(root + "/VeltoVPN");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  RecentActivityStore store(&prefs);
  for (RecentActivityStore* s : {&store, static_cast<RecentActivityStore*>(nullptr)}) {
    VpnPage page(s, nullptr);
    QSignalSpy failed(&page, &VpnPage::recentHistoryClearFailed);
    QSignalSpy cleared(&page, &VpnPage::recentConnectionsCleared);
    page.quickEntry()->setHistory({"rome"}, {QuickEntryItem{"1", "One", "", -1, -1, false}}, {});
    page.quickEntry()->findChild<QToolButton*>("VeltoVPNQuickEntryClearSearches")->click();
    page.quickEntry()->findChild<QToolButton*>("VeltoVPNQuickEntryClearConnections")->click();
    EXPECT_EQ(failed.count(), 2) << (s != nullptr ? "store" : "no store");
    EXPECT_EQ(cleared.count(), 0);
  }
}

// After a dismissal a focus-in opens nothing, so the field can hold the focus while the popup
// (built on first use) does not exist; hiding the quick entry gives that focus up all the same.
TEST(VpnPageQuickEntry, HidingGivesUpTheFieldsFocusBeforeThePopupIsBuilt) {
  velto::testing::TempDir dir;
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                     QString::fromStdString(dir.path().string()));
  GuiPreferences prefs;
  RecentActivityStore store(&prefs);
  VpnPage page(&store, nullptr);
  page.show();
  page.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&page));
  page.dismissQuickEntry();
  page.searchField()->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(page.searchField()->hasFocus());
  EXPECT_TRUE(page.quickEntrySuppressed());
  page.hideQuickEntry();
  EXPECT_FALSE(page.searchField()->hasFocus());
}

}  // namespace
}  // namespace velto::gui
