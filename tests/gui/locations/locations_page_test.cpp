// The Locations page shown at 900 x 700 offscreen, fed as the main window feeds it, with every
// signal spied on. Deferred work is run by flushing the event loop's zero-delay timers.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/locations/catalog_binding.h"
#include "gui/locations/locations_page.h"
#include "gui/locations/view_memory.h"
#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/locations_tree_view.h"
#include "support/gui/catalog_fixtures.h"
#include "support/gui/large_catalog.h"
#include "support/gui/profile_fixtures.h"
#include "support/gui/qstring_printer.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;
using testing::gui::profileOf;
using testing::gui::profilesOf;

// Runs every zero-delay timer scheduled so far (they fire in the order they were started).
void flush() {
  bool done = false;
  QTimer::singleShot(0, [&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
}

QStringList ids(const char* prefix, int count) {
  QStringList out;
  for (int i = 1; i <= count; ++i) out << QStringLiteral("%1%2").arg(prefix).arg(i, 2, 10, QChar('0'));
  return out;
}

// Premium: United States 12 (30 nodes, subgroup California 121), Germany 13 and Japan 14 (30
// each); Free: Japan 11 (2 nodes); Premium+: Singapore 31; Favorite: u01.
struct Catalog {
  NodeGroupsInfo groups;
  NodesInfo nodes;
};

Catalog testCatalog() {
  Catalog c;
  c.nodes = nodeList({});
  const auto addNodes = [&](const QStringList& list, const QString& region) {
    for (const QString& id : list) {
      NodeInfo n = node(id, "Node " + id, region);
      n.pingMs = 40;
      n.signalLevel = 80;
      c.nodes.nodes << n;
    }
  };
  NodeGroupInfo us = group("12", "US", 2).named("United States");
  us.node_ids = ids("u", 30);
  us.subgroups << NodeGroupInfo(group("121", "", 3).named("California").nodes({"c1", "c2"}));
  NodeGroupInfo de = group("13", "DE", 2).named("Germany");
  de.node_ids = ids("d", 30);
  NodeGroupInfo jp = group("14", "JP", 2).named("Japan");
  jp.node_ids = ids("j", 30);
  addNodes(us.node_ids, "us");
  addNodes({"c1", "c2"}, "us");
  addNodes(de.node_ids, "de");
  addNodes(jp.node_ids, "jp");
  addNodes({"f1", "f2"}, "jp");
  addNodes({"s1", "s2"}, "sg");
  CatalogTabInfo vip = tab("vip");
  vip.groups = {us, de, jp};
  c.groups = catalog({tab("favorite").nodes({"u01"}),
                      tab("svip").group(group("31", "SG", 2).named("Singapore").nodes({"s1", "s2"})),
                      tab("free").group(group("11", "JP", 2).named("Japan").nodes({"f1", "f2"}))});
  c.groups.tabs.insert(2, vip);
  return c;
}

struct Spies {
  explicit Spies(LocationsPage* p)
      : browse(p, &LocationsPage::browseChanged),
        refresh(p, &LocationsPage::refreshRequested),
        node(p, &LocationsPage::connectNodeRequested),
        smart(p, &LocationsPage::connectSmartRequested),
        favorite(p, &LocationsPage::favoriteNodeRequested),
        profiles(p, &LocationsPage::profilesRequested) {}
  QSignalSpy browse, refresh, node, smart, favorite, profiles;
};

class LocationsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    page = std::make_unique<LocationsPage>();
    page->resize(900, 700);
    page->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(page.get()));
    spies = std::make_unique<Spies>(page.get());
  }
  void TearDown() override {
    spies.reset();
    page.reset();
  }
  void bind(const Catalog& c) { page->setCatalog(c.groups, c.nodes); }
  void bindTest() { bind(testCatalog()); }

  QTabBar* tabs() const { return page->findChild<QTabBar*>("VeltoLocationsTabs"); }
  LocationsTreeView* tree() const { return page->findChild<LocationsTreeView*>("VeltoLocationsTree"); }
  QLineEdit* search() const { return page->findChild<QLineEdit*>("VeltoLocationsSearch"); }
  QPushButton* connectButton() const { return page->findChild<QPushButton*>("VeltoLocationsConnect"); }
  QToolButton* refreshButton() const { return page->findChild<QToolButton*>("VeltoLocationsRefresh"); }
  QToolButton* toggleButton() const { return page->findChild<QToolButton*>("VeltoLocationsToggleGroups"); }
  QLabel* emptyLabel() const { return page->findChild<QLabel*>("VeltoLocationsEmpty"); }
  QLabel* message() const { return page->findChild<QLabel*>("VeltoLocationsMessage"); }
  QPushButton* showAll() const { return page->findChild<QPushButton*>("VeltoLocationsShowAllMatches"); }
  QStackedWidget* listStack() const { return page->findChild<QStackedWidget*>("VeltoLocationsListStack"); }
  CatalogFilterModel* filter() const { return page->findChild<CatalogFilterModel*>(); }
  bool showsTree() const { return listStack()->currentWidget() == tree(); }
  bool showsEmpty() const { return listStack()->currentIndex() == 1; }
  int scroll() const { return tree()->verticalScrollBar()->value(); }
  // As the user scrolls: the view laid out first, so that the range holds the value.
  void scrollTree(int value) {
    tree()->doItemsLayout();
    tree()->verticalScrollBar()->setValue(value);
    ASSERT_EQ(scroll(), value);
  }
  QStringList tabTexts() const {
    QStringList out;
    for (int i = 0; i < tabs()->count(); ++i) out << tabs()->tabText(i);
    return out;
  }
  QList<bool> tabsEnabled() const {
    QList<bool> out;
    for (int i = 0; i < tabs()->count(); ++i) out << tabs()->isTabEnabled(i);
    return out;
  }
  int tabIndex(const QString& key) const { return int(page->tabKeys().indexOf(key)); }
  // The proxy index of the first row under the tree's root (or parent) with this display text.
  QModelIndex rowNamed(const QString& text, const QModelIndex& parent = QModelIndex(),
                       bool fromRoot = true) const {
    const QAbstractItemModel* m = tree()->model();
    const QModelIndex start = fromRoot && !parent.isValid() ? tree()->rootIndex() : parent;
    for (int r = 0; r < m->rowCount(start); ++r) {
      const QModelIndex child = m->index(r, 0, start);
      if (child.data().toString().section('\n', 0, 0) == text) return child;
      const QModelIndex below = rowNamed(text, child, false);
      if (below.isValid()) return below;
    }
    return {};
  }
  void clickTab(int index, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(tabs(), button, {}, tabs()->tabRect(index).center());
    QTest::mouseRelease(tabs(), button, {}, tabs()->tabRect(index).center());
  }
  void wheel() {
    const QPoint at = tree()->viewport()->rect().center();
    QWheelEvent event(at, tree()->viewport()->mapToGlobal(at), {}, {0, -120}, Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(tree()->viewport(), &event);
  }
  // The row's centre is within one row height of the viewport's centre.
  bool centred(const QModelIndex& index) const {
    const QRect r = tree()->visualRect(index);
    return std::abs(r.center().y() - tree()->viewport()->height() / 2) <= r.height();
  }

  std::unique_ptr<LocationsPage> page;
  std::unique_ptr<Spies> spies;
};

TEST_F(LocationsPageTest, TabsAndTheFirstTabWithContent) {
  bindTest();
  EXPECT_EQ(tabTexts(), QStringList({"Favorite", "Premium+", "Premium", "Free"}));
  EXPECT_EQ(page->tabKeys(), QStringList({"FAVORITE", "SVIP", "VIP", "FREE"}));
  EXPECT_EQ(tabs()->currentIndex(), 0);
  EXPECT_TRUE(tabs()->isVisible());
  EXPECT_TRUE(showsTree());
  // The "Smart Connect" row comes first in each tier tab with rows.
  tabs()->setCurrentIndex(2);
  EXPECT_EQ(tree()->model()->index(0, 0, tree()->rootIndex()).data().toString(), "Smart Connect");
  EXPECT_EQ(spies->browse.count(), 1);  // the tab change the tab bar reported
  EXPECT_EQ(connectButton()->text(), "Connect");
  EXPECT_EQ(message()->isVisible(), false);
}

// Target kind, ID or selector and label, and what Connect then emits.
TEST_F(LocationsPageTest, ConnectTargetTable) {
  bindTest();
  tabs()->setCurrentIndex(2);  // Premium
  using K = LocationsPage::TargetKind;
  const QModelIndex us = rowNamed("United States");
  ASSERT_TRUE(us.isValid());
  struct Row {
    const char* where;
    std::function<void()> arrange;
    K kind;
    QString id;
    QString label;
    QString tip;
  };
  const QString nodeLabel = page->labelForNodeId("u02");
  EXPECT_FALSE(nodeLabel.isEmpty());
  const Row rows[] = {
      {"nothing selected, valid root", [&] { tree()->setCurrentIndex({}); }, K::Smart, "vip",
       "Premium", "Connect auto-selected server in Premium"},
      {"group row 12", [&] { tree()->setCurrentIndex(us); }, K::Smart, "vip:#12",
       "United States", "Connect auto-selected server in United States"},
      {"node row", [&] {
         tree()->expand(us);
         tree()->setCurrentIndex(rowNamed("Node u02"));
       }, K::Node, "u02", nodeLabel, "Connect selected location"},
      {"smart connect row", [&] { tree()->setCurrentIndex(tree()->model()->index(0, 0, tree()->rootIndex())); },
       K::Smart, "vip", "Smart Connect", "Connect auto-selected server in Smart Connect"},
  };
  for (const Row& row : rows) {
    row.arrange();
    const auto target = page->connectTarget();
    EXPECT_EQ(target.kind, row.kind) << row.where;
    EXPECT_EQ(target.id, row.id) << row.where;
    EXPECT_EQ(target.label, row.label) << row.where;
    EXPECT_EQ(connectButton()->toolTip(), row.tip) << row.where;
    EXPECT_EQ(connectButton()->accessibleName(), row.tip) << row.where;
    EXPECT_EQ(connectButton()->text(), "Connect") << row.where;
    EXPECT_TRUE(connectButton()->isEnabled()) << row.where;
  }
  // An invalid root while the tree shows rows: a smart target without a selector (the daemon
  // picks), which the page itself reaches only through a global search, where no smart target
  // counts.
  tree()->setCurrentIndex({});
  tree()->setRootIndex({});
  EXPECT_EQ(page->connectTarget().kind, K::Smart);
  EXPECT_EQ(page->connectTarget().id, "");
  EXPECT_EQ(page->connectTarget().label, "");
  // The button follows that target once the view changes: without a label the tooltip names no
  // place.
  const QModelIndex firstTop = tree()->model()->index(0, 0);
  tree()->collapse(firstTop);
  tree()->expand(firstTop);
  EXPECT_EQ(connectButton()->toolTip(), "Connect auto-selected server");
  EXPECT_EQ(connectButton()->accessibleName(), "Connect auto-selected server");
  EXPECT_EQ(connectButton()->text(), "Connect");
  EXPECT_TRUE(connectButton()->isEnabled());
  page->updateViewState();
  // Connect on group 12, then on a node row.
  tree()->setCurrentIndex(us);
  connectButton()->click();
  ASSERT_EQ(spies->smart.count(), 1);
  EXPECT_EQ(spies->smart.at(0).at(0).toString(), "vip:#12");
  tree()->setCurrentIndex(rowNamed("Node u02"));
  connectButton()->click();
  ASSERT_EQ(spies->node.count(), 1);
  EXPECT_EQ(spies->node.at(0).at(0).toString(), "u02");
  EXPECT_EQ(spies->node.at(0).at(1).toString(), nodeLabel);

  // While searching: a node row still decides, a group row gives nothing, nothing selected
  // gives nothing.
  search()->setText("united");
  EXPECT_EQ(page->connectTarget().kind, K::None);
  EXPECT_EQ(connectButton()->toolTip(), "Connect");
  EXPECT_FALSE(connectButton()->isEnabled());
  tree()->setCurrentIndex(rowNamed("United States"));
  EXPECT_EQ(page->connectTarget().kind, K::None);
  tree()->setCurrentIndex(rowNamed("Node u03"));
  EXPECT_EQ(page->connectTarget().kind, K::Node);
  EXPECT_EQ(page->connectTarget().id, "u03");
  search()->clear();

  // An invalid root: a smart target with no selector while the view has rows, else none.
  page->setCatalog(NodeGroupsInfo{}, NodesInfo{});
  EXPECT_EQ(page->connectTarget().kind, K::None);  // the empty page shows
  const Catalog c = testCatalog();
  NodeGroupsInfo unknownOnly = catalog({tab("special").nodes({"u01"})});
  page->setCatalog(unknownOnly, c.nodes);
  tabs()->setCurrentIndex(tabIndex("FAVORITE"));  // a tier tab with no row: root invalid
  EXPECT_FALSE(tree()->rootIndex().isValid());
  EXPECT_EQ(page->connectTarget().kind, K::None);  // no tree shown
}

TEST_F(LocationsPageTest, NodeAndFavoriteSignalsCarryTrimmedIds) {
  Catalog c = testCatalog();
  c.nodes.nodes << node(" x1 ", "Spaced", "us");
  c.groups.tabs[2].groups[0].node_ids << " x1 ";
  bind(c);
  tabs()->setCurrentIndex(2);
  tree()->expand(rowNamed("United States"));
  const QModelIndex spaced = rowNamed("Spaced");
  ASSERT_TRUE(spaced.isValid());
  auto* delegate = qobject_cast<LocationsItemDelegate*>(tree()->itemDelegate());
  emit delegate->favoriteClicked(spaced, true);
  ASSERT_EQ(spies->favorite.count(), 1);
  EXPECT_EQ(spies->favorite.at(0).at(0).toString(), "x1");
  EXPECT_TRUE(spies->favorite.at(0).at(1).toBool());
  // A double click passes the ID as the model holds it.
  emit tree()->doubleClicked(spaced);
  ASSERT_EQ(spies->node.count(), 1);
  EXPECT_EQ(spies->node.at(0).at(0).toString(), " x1 ");
  // Rows without a node ID are ignored.
  emit delegate->favoriteClicked(rowNamed("United States"), true);
  emit tree()->doubleClicked(rowNamed("United States"));
  EXPECT_EQ(spies->favorite.count(), 1);
  EXPECT_EQ(spies->node.count(), 1);
}

TEST_F(LocationsPageTest, BusyDisablesConnectAndSmartRowsButNotADoubleClick) {
  bindTest();
  tabs()->setCurrentIndex(2);
  const QModelIndex smartRow = tree()->model()->index(0, 0, tree()->rootIndex());
  emit tree()->smartConnectActivated(smartRow);
  ASSERT_EQ(spies->smart.count(), 1);
  EXPECT_EQ(spies->smart.at(0).at(0).toString(), "vip");
  page->setConnectionState(QString(), true);
  EXPECT_TRUE(page->connectionBusy());
  EXPECT_FALSE(connectButton()->isEnabled());
  EXPECT_FALSE(tree()->smartConnectEnabled());
  EXPECT_TRUE(tree()->smartConnectShown());
  emit tree()->smartConnectActivated(smartRow);
  EXPECT_EQ(spies->smart.count(), 1);
  tree()->expand(rowNamed("United States"));
  emit tree()->doubleClicked(rowNamed("Node u05"));
  ASSERT_EQ(spies->node.count(), 1);
  EXPECT_EQ(spies->node.at(0).at(0).toString(), "u05");
  page->setConnectionState(QString(), false);
  EXPECT_TRUE(connectButton()->isEnabled());
  // While searching a smart activation emits nothing either.
  search()->setText("japan");
  emit tree()->smartConnectActivated(smartRow);
  EXPECT_EQ(spies->smart.count(), 1);
  EXPECT_FALSE(tree()->smartConnectShown());
}

TEST_F(LocationsPageTest, RefreshCooldownAndTheProfilesTab) {
  bindTest();
  struct Row {
    int seconds;
    int stored;
    QString tip;
    bool enabled;
  };
  for (const Row& row : {Row{-5, 0, "Refresh locations", true},
                         Row{42, 42, "Refresh available in 42s", false},
                         Row{0, 0, "Refresh locations", true}}) {
    page->setRefreshCooldown(row.seconds);
    EXPECT_EQ(page->refreshCooldown(), row.stored) << row.seconds;
    EXPECT_EQ(refreshButton()->toolTip(), row.tip) << row.seconds;
    EXPECT_EQ(refreshButton()->accessibleName(), row.tip) << row.seconds;
    EXPECT_EQ(refreshButton()->isEnabled(), row.enabled) << row.seconds;
  }
  refreshButton()->click();
  EXPECT_EQ(spies->refresh.count(), 1);
  page->setRefreshCooldown(42);
  emit refreshButton()->clicked();  // a click while disabled by the cooldown
  EXPECT_EQ(spies->refresh.count(), 1);

  // On the profiles tab: "Refresh profiles", following the pane, not the cooldown.
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  page->showProfile("p1");
  ASSERT_TRUE(page->isProfilesTabCurrent());
  EXPECT_EQ(spies->profiles.count(), 1);
  EXPECT_EQ(refreshButton()->toolTip(), "Refresh profiles");
  EXPECT_EQ(refreshButton()->accessibleName(), "Refresh profiles");
  EXPECT_TRUE(refreshButton()->isEnabled());
  refreshButton()->click();  // the pane's refresh: loading, relayed as profilesRequested
  EXPECT_EQ(spies->refresh.count(), 1);
  EXPECT_EQ(spies->profiles.count(), 2);
  EXPECT_FALSE(refreshButton()->isEnabled());
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  EXPECT_TRUE(refreshButton()->isEnabled());
}

TEST_F(LocationsPageTest, SearchScopeClicksAndShowAllMatches) {
  bindTest();
  tabs()->setCurrentIndex(2);
  spies->browse.clear();
  search()->setText("japan");
  EXPECT_EQ(spies->browse.count(), 1);
  EXPECT_EQ(tabs()->property("veltoSearchGlobal").toBool(), true);
  EXPECT_FALSE(tree()->rootIndex().isValid());
  EXPECT_TRUE(showsTree());
  const int free = tabIndex("FREE");
  clickTab(free);
  EXPECT_EQ(page->searchScopeTabIndex(), free);
  EXPECT_EQ(tabs()->currentIndex(), free);
  EXPECT_EQ(tabs()->property("veltoSearchGlobal").toBool(), false);
  EXPECT_EQ(spies->browse.count(), 2);
  // A right click does nothing to the scope.
  clickTab(2, Qt::RightButton);
  EXPECT_EQ(page->searchScopeTabIndex(), free);
  // A left click on the scope tab turns it off again.
  clickTab(free);
  EXPECT_EQ(page->searchScopeTabIndex(), -1);
  EXPECT_EQ(tabs()->property("veltoSearchGlobal").toBool(), true);

  // A limited search without matches.
  clickTab(tabIndex("SVIP"));
  search()->setText("germany");
  ASSERT_TRUE(showsEmpty());
  EXPECT_EQ(emptyLabel()->text(), "No matches in Premium+.");
  EXPECT_TRUE(showAll()->isVisible());
  showAll()->click();
  EXPECT_EQ(page->searchScopeTabIndex(), -1);
  EXPECT_TRUE(showsTree());
  EXPECT_FALSE(showAll()->isVisible());
  // Escape on the tab bar widens a limited search.
  clickTab(2);
  ASSERT_EQ(page->searchScopeTabIndex(), 2);
  QTest::keyClick(tabs(), Qt::Key_Escape);
  EXPECT_EQ(page->searchScopeTabIndex(), -1);
  // No matches anywhere.
  search()->setText("zzz");
  EXPECT_EQ(emptyLabel()->text(), "No matching locations.");
  EXPECT_FALSE(showAll()->isVisible());
}

TEST_F(LocationsPageTest, EmptyTexts) {
  // Neither valid: the tab bar is hidden and the page waits for the catalog.
  page->setCatalog(NodeGroupsInfo{}, NodesInfo{});
  EXPECT_FALSE(tabs()->isVisible());
  EXPECT_EQ(tabs()->count(), 4);
  EXPECT_EQ(tabsEnabled(), QList<bool>({true, false, false, false}));
  EXPECT_EQ(tabs()->currentIndex(), 0);
  EXPECT_EQ(emptyLabel()->text(), "Locations will appear after the catalog loads.");
  // A valid catalog without tabs.
  NodeGroupsInfo none;
  none.valid = true;
  none.stale = false;
  page->setCatalog(none, NodesInfo{});
  EXPECT_EQ(emptyLabel()->text(), "No locations in cached catalog.");
  // An invalid catalog with a valid node list: the tiers disabled, then "Nodes" with every node.
  const Catalog c = testCatalog();
  page->setCatalog(NodeGroupsInfo{}, c.nodes);
  EXPECT_EQ(tabTexts(), QStringList({"Favorite", "Premium+", "Premium", "Free", "Nodes"}));
  EXPECT_EQ(tabsEnabled(), QList<bool>({false, false, false, false, true}));
  EXPECT_EQ(tabs()->currentIndex(), 4);
  EXPECT_EQ(page->tabKeys().at(4), "UNKNOWN:0");
  EXPECT_TRUE(showsTree());
  EXPECT_EQ(tree()->model()->rowCount(tree()->rootIndex()), c.nodes.nodes.size());
  // A catalog without a favourites tab: Favorite stays usable and says so.
  Catalog noFav = testCatalog();
  noFav.groups.tabs.removeFirst();
  bind(noFav);
  EXPECT_EQ(tabsEnabled(), QList<bool>({true, true, true, true}));
  tabs()->setCurrentIndex(0);
  EXPECT_TRUE(showsEmpty());
  EXPECT_EQ(emptyLabel()->text(), "No favorites yet.");
  EXPECT_EQ(LocationsPageTest::tabs()->currentIndex(), 0);
}

TEST_F(LocationsPageTest, StaleNotice) {
  Catalog c = testCatalog();
  c.groups.stale = true;
  bind(c);
  EXPECT_TRUE(message()->isVisible());
  EXPECT_EQ(message()->text(), "Cached locations may be stale. Refresh to update.");
  // Hidden on the profiles tab, back after it.
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  page->showProfile("p1");
  EXPECT_FALSE(message()->isVisible());
  page->leaveProfilesTab();
  EXPECT_TRUE(message()->isVisible());
  c.groups.stale = false;
  bind(c);
  EXPECT_FALSE(message()->isVisible());
  c.nodes.stale = true;
  bind(c);
  EXPECT_TRUE(message()->isVisible());
  page->clearStatusMessage();
  EXPECT_FALSE(message()->isVisible());
  EXPECT_TRUE(message()->text().isEmpty());
}

TEST_F(LocationsPageTest, ProfilesTabComesAndGoesAndAPendingProfile) {
  bindTest();
  tabs()->setCurrentIndex(2);
  // Asked for before the list arrived: shown once the list holds it.
  page->showProfile("p2");
  EXPECT_FALSE(page->isProfilesTabCurrent());
  EXPECT_EQ(tabs()->count(), 4);
  page->setProfiles(profilesOf({profileOf("p1", "Home"), profileOf("p2", "Office")}), QString());
  EXPECT_EQ(tabs()->count(), 5);
  EXPECT_EQ(tabs()->tabText(4), "Profiles");
  EXPECT_TRUE(page->isProfilesTabCurrent());
  EXPECT_TRUE(listStack()->currentWidget() == page->profilesPane());
  EXPECT_EQ(page->findChild<QStackedWidget*>("VeltoLocationsTools")->currentIndex(), 1);
  // A browseChanged in between cancels the wish.
  page->leaveProfilesTab();
  EXPECT_EQ(tabs()->currentIndex(), 0);
  tabs()->setCurrentIndex(2);
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  page->showProfile("p9");
  search()->setText("x");  // a browseChanged
  search()->clear();
  page->setProfiles(profilesOf({profileOf("p1", "Home"), profileOf("p9", "Nine")}), QString());
  EXPECT_FALSE(page->isProfilesTabCurrent());
  // The last profile gone while its tab is current: the tracked tab comes back, silently.
  page->showProfile("p1");
  ASSERT_TRUE(page->isProfilesTabCurrent());
  spies->browse.clear();
  page->setProfiles(profilesOf({}), QString());
  EXPECT_EQ(tabs()->count(), 4);
  EXPECT_EQ(tabs()->currentIndex(), 2);
  EXPECT_FALSE(page->isProfilesTabCurrent());
  EXPECT_TRUE(showsTree());
  EXPECT_EQ(spies->browse.count(), 0);
  // An import's answer shows the new profile.
  ProfileInfo imported = profileOf("p5", "New");
  page->setProfiles(profilesOf({imported}), QString());
  page->handleProfileMutationFinished(ProfileOperation::Import, imported, QString());
  EXPECT_TRUE(page->isProfilesTabCurrent());
}

TEST_F(LocationsPageTest, ThePagesOwnTabSwitchesAreSilent) {
  bindTest();
  tabs()->setCurrentIndex(2);
  search()->setText("japan");
  spies->browse.clear();
  clickTab(tabIndex("FREE"));  // a scope click: one browseChanged, from the scope change
  EXPECT_EQ(spies->browse.count(), 1);
  spies->browse.clear();
  bindTest();  // rebuilding the tabs
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());  // syncing profiles
  EXPECT_EQ(page->revealItemWithFlag(0), false);  // nothing selected: no reveal
  EXPECT_EQ(spies->browse.count(), 0);
  search()->clear();  // ending the search: one, from the text change, none from the tab
  EXPECT_EQ(spies->browse.count(), 1);
  EXPECT_EQ(tabs()->currentIndex(), 2);  // the tab current when the search began
  // Each user cause counts once: a key press in the tree, a wheel turn, the group toggle.
  spies->browse.clear();
  QTest::keyClick(tree(), Qt::Key_Down);
  wheel();
  toggleButton()->click();
  QTest::mousePress(tree()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  QTest::mouseRelease(tree()->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(spies->browse.count(), 4);
  EXPECT_EQ(page->browseGeneration() > 0, true);
}

TEST_F(LocationsPageTest, GroupToggle) {
  bindTest();
  tabs()->setCurrentIndex(2);
  ASSERT_TRUE(toggleButton()->isVisible());
  EXPECT_EQ(toggleButton()->toolTip(), "Expand location groups");
  toggleButton()->click();
  EXPECT_TRUE(tree()->isExpanded(rowNamed("United States")));
  EXPECT_FALSE(tree()->isExpanded(rowNamed("California")));  // one level only
  EXPECT_EQ(toggleButton()->toolTip(), "Collapse location groups");
  EXPECT_EQ(toggleButton()->accessibleName(), "Collapse location groups");
  toggleButton()->click();
  EXPECT_FALSE(tree()->isExpanded(rowNamed("United States")));
  search()->setText("us");
  EXPECT_FALSE(toggleButton()->isVisible());
}

// A refresh that only toggles a favourite keeps the current item and the exact scroll value.
TEST_F(LocationsPageTest, AFavouriteOnlyRefreshKeepsThePlace) {
  Catalog c = testCatalog();
  bind(c);
  tabs()->setCurrentIndex(2);
  tree()->expand(rowNamed("United States"));
  tree()->expand(rowNamed("Germany"));
  const QModelIndex d10 = rowNamed("Node d10");
  tree()->setCurrentIndex(d10);
  scrollTree(777);
  const int before = scroll();
  ASSERT_GT(before, 0);
  c.groups.tabs[0].node_ids << "d10";
  c.groups.favorite_revision = 7;
  c.nodes.last_updated = "later";
  bind(c);
  EXPECT_EQ(tree()->currentIndex().data().toString().section('\n', 0, 0), "Node d10");
  EXPECT_EQ(scroll(), before);
  flush();
  EXPECT_EQ(scroll(), before);
  EXPECT_TRUE(tree()->isExpanded(rowNamed("Germany")));
}

// Identical tabs with new pings: the model is rebuilt, the expansion comes back by keys and the
// scroll value from the saved one, but not the current item.
TEST_F(LocationsPageTest, ARefreshWithNewPingsRestoresExpansionAndScrollButNotTheCurrentItem) {
  Catalog c = testCatalog();
  bind(c);
  tabs()->setCurrentIndex(2);
  tree()->expand(rowNamed("United States"));
  tree()->expand(rowNamed("California"));
  tree()->setCurrentIndex(rowNamed("Node u20"));
  scrollTree(500);
  const int before = scroll();
  QSignalSpy resets(page->findChild<CatalogTreeModel*>(), &QAbstractItemModel::modelReset);
  for (NodeInfo& n : c.nodes.nodes) n.pingMs = 90;
  bind(c);
  EXPECT_EQ(resets.count(), 1);
  EXPECT_TRUE(tree()->isExpanded(rowNamed("United States")));
  EXPECT_TRUE(tree()->isExpanded(rowNamed("California")));
  EXPECT_FALSE(tree()->currentIndex().isValid());
  flush();
  EXPECT_EQ(scroll(), before);
}

TEST_F(LocationsPageTest, TheConnectedServerIsRevealedCentredAndFollowed) {
  Catalog c = testCatalog();
  bind(c);
  tabs()->setCurrentIndex(2);
  toggleButton()->click();
  scrollTree(300);  // the user scrolled this tab before
  tabs()->setCurrentIndex(3);
  // The connected node changes to j10 (Premium, Japan: far enough from the end to centre).
  for (const NodeInfo& n : c.nodes.nodes) {
    if (n.id == "j10") c.nodes.connected = n;
  }
  bind(c);
  tabs()->setCurrentIndex(2);
  const QModelIndex j10 = tree()->currentIndex();
  ASSERT_TRUE(j10.isValid());
  EXPECT_EQ(j10.data(CatalogTreeModel::NodeIdRole).toString(), "j10");
  EXPECT_TRUE(tree()->isExpanded(j10.parent()));
  flush();
  EXPECT_TRUE(centred(j10)) << tree()->visualRect(j10).center().y();
  EXPECT_TRUE(page->currentItemFlag(1));
  // A resize keeps it centred while followed.
  page->resize(900, 600);
  flush();
  EXPECT_TRUE(centred(tree()->currentIndex()));
  // A wheel turn stops the following: a later resize does not pull the view back.
  wheel();
  scrollTree(0);
  page->resize(900, 700);
  flush();
  EXPECT_EQ(scroll(), 0);
  // Back on the tab after another: nothing pulls the view either.
  tabs()->setCurrentIndex(3);
  tabs()->setCurrentIndex(2);
  flush();
  EXPECT_EQ(scroll(), 0);
}

TEST_F(LocationsPageTest, LeavingThePageRevealsAgainWhereTheServerIsAndRestoresTheRest) {
  Catalog c = testCatalog();
  for (const NodeInfo& n : c.nodes.nodes) {
    if (n.id == "u01") c.nodes.connected = n;  // in Favorite and in Premium
  }
  bind(c);
  tabs()->setCurrentIndex(2);
  flush();
  ASSERT_EQ(tree()->currentIndex().data(CatalogTreeModel::NodeIdRole).toString(), "u01");
  wheel();
  scrollTree(400);
  tabs()->setCurrentIndex(3);  // Free: no server; the user scrolls nowhere, expands Japan
  tree()->expand(rowNamed("Japan"));
  tree()->setCurrentIndex(rowNamed("Node f2"));
  page->resetViewStateForActiveServer();
  tabs()->setCurrentIndex(2);
  flush();
  EXPECT_EQ(tree()->currentIndex().data(CatalogTreeModel::NodeIdRole).toString(), "u01");
  EXPECT_LT(scroll(), 400);
  tabs()->setCurrentIndex(3);
  EXPECT_EQ(tree()->currentIndex().data(CatalogTreeModel::NodeIdRole).toString(), "f2");
}

TEST_F(LocationsPageTest, TabChangesDuringASearchSaveNothingAndTheStartPositionComesBack) {
  bindTest();
  tabs()->setCurrentIndex(2);
  toggleButton()->click();  // expand all groups
  scrollTree(600);
  const int before = scroll();
  search()->setText("node");
  tabs()->setCurrentIndex(3);  // moves the scope, saves nothing
  EXPECT_EQ(page->searchScopeTabIndex(), 3);
  tabs()->setCurrentIndex(2);
  EXPECT_EQ(page->searchScopeTabIndex(), 2);
  scrollTree(50);
  tabs()->setCurrentIndex(3);
  tabs()->setCurrentIndex(2);
  search()->clear();
  EXPECT_EQ(tabs()->currentIndex(), 2);
  flush();
  EXPECT_EQ(scroll(), before);
}

TEST_F(LocationsPageTest, AStaleDeferredRestoreDoesNothing) {
  bindTest();
  tabs()->setCurrentIndex(2);
  toggleButton()->click();
  scrollTree(600);
  tabs()->setCurrentIndex(3);
  tabs()->setCurrentIndex(2);  // schedules the restore of 600
  scrollTree(0);
  flush();
  EXPECT_EQ(scroll(), 600);  // the restore runs when nobody browsed
  tabs()->setCurrentIndex(3);
  tabs()->setCurrentIndex(2);
  scrollTree(0);
  QTest::keyClick(tree(), Qt::Key_Control);  // the user browses before it runs
  flush();
  EXPECT_EQ(scroll(), 0);
}

TEST_F(LocationsPageTest, RevealItemWithFlagEndsASearchSilently) {
  Catalog c = testCatalog();
  for (const NodeInfo& n : c.nodes.nodes) {
    if (n.id == "d07") c.nodes.selected = n;
  }
  bind(c);
  search()->setText("japan");
  clickTab(tabIndex("FREE"));
  spies->browse.clear();
  EXPECT_TRUE(page->revealItemWithFlag(0));
  EXPECT_EQ(spies->browse.count(), 0);
  EXPECT_TRUE(search()->text().isEmpty());
  EXPECT_FALSE(page->hasSearchText());
  EXPECT_EQ(page->searchScopeTabIndex(), -1);
  EXPECT_EQ(tabs()->currentIndex(), 2);
  EXPECT_EQ(tree()->currentIndex().data(CatalogTreeModel::NodeIdRole).toString(), "d07");
  EXPECT_FALSE(page->revealItemWithFlag(1));  // nothing connected
}

TEST_F(LocationsPageTest, ShowSearchFromTheProfilesTab) {
  bindTest();
  page->setProfiles(profilesOf({profileOf("p1", "Home")}), QString());
  page->showProfile("p1");
  page->showSearch("  japan ");
  EXPECT_FALSE(page->isProfilesTabCurrent());
  EXPECT_EQ(search()->text(), "japan");
  EXPECT_TRUE(page->hasSearchText());
  EXPECT_EQ(search()->selectedText(), "japan");
}

TEST_F(LocationsPageTest, ToolbarIconsAtThreeRatios) {
  page->applyTheme(themePalette(ColorScheme::Light));
  auto* import = page->findChild<QToolButton*>("VeltoProfilesImport");
  for (QToolButton* button : {refreshButton(), import, toggleButton()}) {
    const QIcon icon = button->icon();
    ASSERT_FALSE(icon.isNull()) << button->objectName().toStdString();
    EXPECT_EQ(button->size(), QSize(42, 42));
    EXPECT_EQ(button->iconSize(), QSize(20, 20));
    EXPECT_EQ(icon.pixmap(QSize(20, 20), 3.0).size(), QSize(60, 60));
    EXPECT_FALSE(icon.pixmap(QSize(20, 20), 1.0, QIcon::Disabled).isNull());
  }
  EXPECT_EQ(import->toolTip(), "Import Profile...");
}

// The large catalog in the shown page: one filter pass per text change, none for spacing or
// case, and the model tester silent throughout.
TEST_F(LocationsPageTest, LargeCatalogSearchesLetterByLetter) {
  const fixtures::LargeCatalog large = fixtures::largeCatalog();
  QAbstractItemModelTester sourceTester(page->findChild<CatalogTreeModel*>(),
                                        QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxyTester(filter(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  page->setCatalog(large.groups, large.nodes);
  tabs()->setCurrentIndex(1);
  const int start = filter()->filterChangeCount();
  const QString query = "new york";
  for (int i = 1; i <= query.size(); ++i) search()->setText(query.left(i));
  EXPECT_EQ(filter()->filterChangeCount() - start, query.size() - 1);  // "new " = "new"
  const int typed = filter()->filterChangeCount();
  search()->setText("NEW  YORK");
  search()->setText(" new york ");
  EXPECT_EQ(filter()->filterChangeCount(), typed);
  clickTab(2);
  tabs()->setCurrentIndex(3);
  page->setCatalog(large.groups, large.nodes);
  search()->clear();
  tabs()->setCurrentIndex(0);
  EXPECT_TRUE(showsTree());
}

TEST(LocationsBinding, TabEntriesFallbackAndMinorChanges) {
  const Catalog c = testCatalog();
  QList<TabEntry> entries = tabEntriesForCatalog(c.groups);
  EXPECT_EQ(entries, (QList<TabEntry>{{"FAVORITE", "Favorite", 0}, {"SVIP", "Premium+", 1},
                                      {"VIP", "Premium", 2}, {"FREE", "Free", 3}}));
  NodeGroupsInfo odd = catalog({tab("vip"), tab(" gold "), tab(""), tab("gold")});
  entries = tabEntriesForCatalog(odd);
  ASSERT_EQ(entries.size(), 7);
  EXPECT_EQ(entries.at(2).catalogIndex, 0);
  EXPECT_EQ(entries.at(4).key, "GOLD");
  EXPECT_EQ(entries.at(5).key, "UNKNOWN:2");
  EXPECT_EQ(entries.at(5).title, "Nodes");
  EXPECT_EQ(entries.at(6).catalogIndex, 3);

  // The fallback: only for valid, non-empty nodes and a catalog without non-favourite tabs.
  NodesInfo nodes = c.nodes;
  nodes.stale = true;
  NodeGroupsInfo fallback = catalogWithNodesFallback(NodeGroupsInfo{}, nodes);
  ASSERT_EQ(fallback.tabs.size(), 1);
  EXPECT_TRUE(fallback.valid);
  EXPECT_TRUE(fallback.stale);
  EXPECT_EQ(fallback.tabs.at(0).node_ids.size(), nodes.nodes.size());
  EXPECT_EQ(catalogWithNodesFallback(catalog({tab("favorite")}), nodes).tabs.size(), 2);
  EXPECT_EQ(catalogWithNodesFallback(c.groups, nodes), c.groups);
  EXPECT_EQ(catalogWithNodesFallback(NodeGroupsInfo{}, NodesInfo{}), NodeGroupsInfo{});

  // Minor: only the favourites changed.
  NodeGroupsInfo fav = c.groups;
  fav.tabs[0].node_ids << "d01";
  fav.favorite_revision = 3;
  fav.last_updated = "x";
  NodesInfo later = c.nodes;
  later.last_updated = "y";
  EXPECT_TRUE(isMinorCatalogChange(c.groups, c.nodes, fav, later));
  EXPECT_FALSE(isMinorCatalogChange(c.groups, c.nodes, c.groups, later));  // identical tabs
  NodesInfo pinged = c.nodes;
  pinged.nodes[0].pingMs = 1;
  EXPECT_FALSE(isMinorCatalogChange(c.groups, c.nodes, fav, pinged));
  NodeGroupsInfo moved = fav;
  moved.tabs[3].node_ids << "f9";
  EXPECT_FALSE(isMinorCatalogChange(c.groups, c.nodes, moved, later));
}

TEST(LocationsViewMemory, KeysAndPaths) {
  const Catalog c = testCatalog();
  CatalogTreeModel model;
  model.rebuild(c.groups, c.nodes);
  const QList<QModelIndex> none = findPathWithRole(&model, {}, CatalogTreeModel::ConnectedRole);
  EXPECT_TRUE(none.isEmpty());
  NodesInfo nodes = c.nodes;
  for (const NodeInfo& n : nodes.nodes) {
    if (n.id == "c2") nodes.connected = n;
  }
  model.rebuild(c.groups, nodes);
  const QList<QModelIndex> path = findPathWithRole(&model, {}, CatalogTreeModel::ConnectedRole);
  ASSERT_EQ(path.size(), 4);  // Premium / United States / California / c2
  EXPECT_EQ(path.first().row(), 2);
  const QStringList keys = itemPathKeys(path.last());
  EXPECT_EQ(keys.first(), "tab:" + model.index(2, 0).data(CatalogTreeModel::SearchTextRole).toString().trimmed());
  EXPECT_EQ(keys.last(), "node:c2");
  EXPECT_EQ(itemPathKey(path.last()), keys.join('/'));
  // Found again in a rebuilt model, gone once the node is.
  model.rebuild(c.groups, c.nodes);
  EXPECT_EQ(findIndexByPath(&model, keys).data(CatalogTreeModel::NodeIdRole).toString(), "c2");
  NodeGroupsInfo without = c.groups;
  without.tabs[2].groups[0].subgroups[0].node_ids = {"c1"};
  model.rebuild(without, c.nodes);
  EXPECT_FALSE(findIndexByPath(&model, keys).isValid());
  EXPECT_TRUE(isWithinRoot(model.index(0, 0), {}));
  EXPECT_FALSE(isWithinRoot(model.index(0, 0), model.index(1, 0)));
  EXPECT_FALSE(isWithinRoot({}, {}));
}

}  // namespace
}  // namespace velto::gui
