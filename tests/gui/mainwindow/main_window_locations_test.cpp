// The main window's calls reaching the real Locations page: the cooldown, the connection state,
// the pending favourites, the catalog with the reveal the window holds pending, the quick search
// handed over from the VPN page, and the view reset on leaving the page.
#include <QLineEdit>
#include <QSettings>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

#include "gui/catalog/catalog_tree_model.h"
#include "gui/locations/locations_page.h"
#include "gui/mainwindow/main_window.h"
#include "main_window_fixture.h"
#include "gui/mainwindow/vpn_page.h"
#include "gui/widgets/locations_tree_view.h"
#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"
#include "support/gui/state_fixtures.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using namespace ::velto::testing::gui;

void flush() {
  bool done = false;
  QTimer::singleShot(0, [&] { done = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }));
}

class MainWindowLocations : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    state_.setRuntime(runtimeOf("logged_in"));
    NodeGroupInfo us = fixtures::group("12", "US", 2).named("United States");
    NodeGroupInfo de = fixtures::group("13", "DE", 2).named("Germany");
    for (int i = 0; i < 20; ++i) {
      us.node_ids << QStringLiteral("u%1").arg(i);
      de.node_ids << QStringLiteral("d%1").arg(i);
    }
    CatalogTabInfo vip = fixtures::tab("vip");
    vip.groups = {us, de};
    groups_ = fixtures::catalog({});
    groups_.tabs << vip;
    nodes_ = nodesOf(us.node_ids + de.node_ids, "");
  }
  std::unique_ptr<MainWindow> window() {
    auto w = std::make_unique<MainWindow>(&state_, prefs_.get());
    w->resize(900, 760);
    w->show();
    return w;
  }
  static QString currentId(LocationsPage* page) {
    auto* tree = page->findChild<LocationsTreeView*>("VeltoLocationsTree");
    return tree->currentIndex().data(CatalogTreeModel::NodeIdRole).toString();
  }

  NodeGroupsInfo groups_;
  NodesInfo nodes_;
};

TEST_F(MainWindowLocations, TheWindowsCallsReachThePage) {
  auto w = window();
  LocationsPage* page = w->locationsPage();
  auto* refresh = page->findChild<QToolButton*>("VeltoLocationsRefresh");
  // The cooldown, as the application state counts it.
  state_.startNodesRefreshCooldown(42);
  EXPECT_EQ(page->refreshCooldown(), 42);
  EXPECT_EQ(refresh->toolTip(), "Refresh available in 42s");
  EXPECT_FALSE(refresh->isEnabled());
  // The connection state: busy while connecting.
  w->setConnectionBusy(true, false, false);
  EXPECT_TRUE(page->connectionBusy());
  w->setConnectionBusy(false, false, false);
  EXPECT_FALSE(page->connectionBusy());

  // The Locations page shown before the node list arrived: the reveal stays pending, and the
  // catalog that then comes is revealed at the selected node.
  w->showPage(1);
  NodesInfo withSelection = nodes_;
  withSelection.selected = withSelection.nodes.at(25);  // d5
  state_.setNodeGroups(groups_);
  state_.setNodes(withSelection);
  EXPECT_EQ(page->nodes().selected.id, "d5");
  EXPECT_EQ(currentId(page), "d5");
  EXPECT_TRUE(page->currentItemFlag(0));

  // A favourite queued by the window reaches the page's rows at once.
  ASSERT_TRUE(state_.queueFavoriteChange("u3", true));
  auto* tree = page->findChild<LocationsTreeView*>("VeltoLocationsTree");
  QModelIndex u3;
  for (QModelIndex at = tree->model()->index(0, 0, tree->rootIndex()); at.isValid();
       at = tree->indexBelow(at)) {
    if (at.data(CatalogTreeModel::NodeIdRole).toString() == "u3") u3 = at;
    if (!u3.isValid() && tree->model()->hasChildren(at)) tree->expand(at);
  }
  ASSERT_TRUE(u3.isValid());
  EXPECT_TRUE(u3.data(CatalogTreeModel::FavoriteRole).toBool());

  // Leaving the page and coming back reveals the server again, even after the user moved.
  tree->setCurrentIndex(u3);
  QTest::keyClick(tree, Qt::Key_Down);
  EXPECT_NE(currentId(page), "d5");
  w->showPage(0);
  w->showPage(1);
  flush();
  EXPECT_EQ(currentId(page), "d5");

  // The VPN page's quick search goes over to the page, its text selected.
  w->showPage(0);
  emit w->findChild<VpnPage*>()->openLocationsSearchRequested("  germany ");
  EXPECT_EQ(w->currentPage(), 1);
  auto* search = page->findChild<QLineEdit*>("VeltoLocationsSearch");
  EXPECT_EQ(search->text(), "germany");
  EXPECT_EQ(search->selectedText(), "germany");
  EXPECT_TRUE(page->hasSearchText());
}

}  // namespace
}  // namespace velto::gui
