// The tray's node submenu and Regions submenus: the catalog requests the submenu sends when it
// opens, the list it builds from a 1,000-node catalog and from small ones, the shared refresh
// cooldown, and what is left once the menu has closed. The tray's worker is the recording one;
// its answers are the test's. The submenus are opened by their aboutToShow, as Qt does just
// before showing them.
#include <QApplication>
#include <QSignalSpy>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/large_catalog.h"
#include "shell_fixture.h"
#include "tray_peer.h"

namespace velto::gui {
namespace {

namespace fx = fixtures;

// The entries of a menu as the user reads them: '-' for a separator, "&&" as one '&'.
QStringList texts(const QMenu* menu) {
  QStringList out;
  for (const QAction* a : menu->actions()) {
    out << (a->isSeparator() ? QStringLiteral("-") : QString(a->text()).replace("&&", "&"));
  }
  return out;
}

QMenu* submenu(const QMenu* menu, const QString& title) {
  for (const QAction* a : menu->actions()) {
    if (a->menu() != nullptr && QString(a->text()).replace("&&", "&") == title) return a->menu();
  }
  return nullptr;
}

QAction* entry(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (QString(a->text()).replace("&&", "&") == text) return a;
  }
  return nullptr;
}

class GuiTrayNodes : public ::testing::Test {
 protected:
  GuiTrayNodes() : tray_(&state_, &worker_, nullptr, nullptr), peer_(tray_) {
    state_.setRuntime(shelltest::validRuntime());
  }

  std::vector<WorkerCall> calls(const QString& slot) {
    QCoreApplication::processEvents();
    return worker_.callsOf(slot);
  }
  void openMenu() { emit tray_.menu()->aboutToShow(); }
  // The three queued hops after the menu hides, and the submenus' deferred deletion.
  void closeMenu() {
    emit tray_.menu()->aboutToHide();
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  void openNodeMenu() { emit peer_.nodeMenu()->aboutToShow(); }
  void answerNodes(const NodesInfo& nodes, const QString& error = {}) {
    emit worker_.nodesFinished(calls("fetchNodes").back().id, nodes, error);
  }
  void answerGroups(const NodeGroupsInfo& groups, const QString& error = {}) {
    emit worker_.nodeGroupsFinished(calls("fetchNodeGroups").back().id, groups, error);
  }
  void storeCatalog(const NodesInfo& nodes, const NodeGroupsInfo& groups) {
    ASSERT_TRUE(state_.acceptNodes(nodes, state_.nextCatalogRequestToken()));
    state_.acceptNodeGroups(groups, state_.nextCatalogRequestToken());
  }
  // The node submenu after it was opened on a stored catalog.
  QMenu* shownList(const NodesInfo& nodes, const NodeGroupsInfo& groups) {
    storeCatalog(nodes, groups);
    openMenu();
    openNodeMenu();
    return peer_.nodeMenu();
  }

  shelltest::UserFolders folders_;
  AppState state_;
  RecordingWorker worker_{"request"};
  VeltoTrayApp tray_;
  VeltoTrayAppTestPeer peer_;
};

TEST_F(GuiTrayNodes, OpeningWithoutACatalogLoadsItAndTheNextOpeningShowsTheList) {
  openMenu();
  openNodeMenu();
  EXPECT_EQ(texts(peer_.nodeMenu()).mid(1),
            (QStringList{"Refresh Nodes", "-", "Loading nodes..."}));
  EXPECT_TRUE(texts(peer_.nodeMenu()).value(0).startsWith("Current: "));
  ASSERT_EQ(calls("fetchNodes").size(), 1u);
  EXPECT_EQ(calls("fetchNodes")[0].timeoutMs, 1500);
  EXPECT_EQ(calls("fetchNodes")[0].args, QStringList{"false"});
  EXPECT_FALSE(peer_.refreshNodesEntry()->isEnabled());  // a catalog request is outstanding
  // Opening again while the request runs sends nothing more.
  openNodeMenu();
  EXPECT_EQ(calls("fetchNodes").size(), 1u);

  const fx::LargeCatalog catalog = fx::largeCatalog(1000, 50);
  answerNodes(catalog.nodes);
  ASSERT_EQ(calls("fetchNodeGroups").size(), 1u);
  EXPECT_EQ(calls("fetchNodeGroups")[0].timeoutMs, 1500);
  answerGroups(catalog.groups);
  EXPECT_EQ(state_.nodes().nodes.size(), 1000);

  openNodeMenu();
  EXPECT_TRUE(peer_.nodeMenuExpanded());
  EXPECT_EQ(texts(peer_.nodeMenu()).mid(1),
            (QStringList{"Refresh Nodes", "-", "Favorite", "Premium+", "Premium", "Free"}));
  EXPECT_TRUE(peer_.refreshNodesEntry()->isEnabled());
  // Every node of a paid tab is reachable through its country groups.
  int premiumNodes = 0;
  const std::function<void(const QMenu*)> walk = [&](const QMenu* m) {
    for (const QAction* a : m->actions()) {
      if (a->menu() != nullptr) {
        walk(a->menu());
      } else if (a->isEnabled()) {
        ++premiumNodes;
      }
    }
  };
  walk(submenu(peer_.nodeMenu(), "Premium+"));
  EXPECT_GT(premiumNodes, 0);
  EXPECT_EQ(calls("fetchNodes").size(), 1u);  // a ready catalog is not asked for again

  // A Regions submenu opened in the same menu session.
  emit peer_.proxyRegionsMenu()->aboutToShow();
  EXPECT_EQ(peer_.proxyRegionsMenu()->actions().size(), 235);

  const int nodesBefore = peer_.countMenuEntries(peer_.nodeMenu());
  EXPECT_GT(nodesBefore, 1000);
  qputenv("VELTO_GUI_MEM_LOG", "1");
  ::testing::internal::CaptureStderr();
  closeMenu();
  const std::string log = ::testing::internal::GetCapturedStderr();
  qunsetenv("VELTO_GUI_MEM_LOG");

  EXPECT_EQ(texts(peer_.nodeMenu()).mid(1), (QStringList{"Refresh Nodes", "-"}));
  EXPECT_TRUE(peer_.nodeMenu()->findChildren<QMenu*>().isEmpty());  // no submenu is kept
  EXPECT_TRUE(peer_.proxyRegionsMenu()->actions().isEmpty());
  EXPECT_TRUE(peer_.veltoRegionsMenu()->actions().isEmpty());
  EXPECT_FALSE(peer_.nodeMenuExpanded());
  EXPECT_TRUE(peer_.nodeMenuDirty());
  const std::string want = QStringLiteral(
                               "velto.mem: tray submenu release: nodes expanded=1 actions %1->3 "
                               "(catalog nodes=1000); proxy regions 235->0; veltovpn regions 0->0\n")
                               .arg(nodesBefore)
                               .toStdString();
  EXPECT_EQ(log, want);

  // Closing again with nothing built writes the counts of the header only.
  qputenv("VELTO_GUI_MEM_LOG", "1");
  ::testing::internal::CaptureStderr();
  openMenu();
  closeMenu();
  const std::string second = ::testing::internal::GetCapturedStderr();
  qunsetenv("VELTO_GUI_MEM_LOG");
  EXPECT_NE(second.find("nodes expanded=0 actions 3->3 (catalog nodes=1000)"), std::string::npos)
      << second;
}

TEST_F(GuiTrayNodes, TheCatalogWaitsWhileAConnectedNodeIsNamed) {
  tray_.setDeferCatalogWhileConnected(true);
  state_.setRuntime(shelltest::validRuntime("101"));
  openMenu();
  openNodeMenu();
  EXPECT_TRUE(calls("fetchNodes").empty());
  EXPECT_EQ(texts(peer_.nodeMenu()).mid(1), (QStringList{"Refresh Nodes", "-", "Nodes not loaded"}));
  closeMenu();
  // Nor does a status answer load it while connected; once disconnected it does.
  peer_.fetchStatus(false, false);
  emit worker_.statusFinished(peer_.statusRequestId(), shelltest::validRuntime("101"), QString(),
                              DaemonServiceRecovery::None, false);
  EXPECT_TRUE(calls("fetchNodes").empty());
  peer_.fetchStatus(false, false);
  emit worker_.statusFinished(peer_.statusRequestId(), shelltest::validRuntime(), QString(),
                              DaemonServiceRecovery::None, false);
  ASSERT_EQ(calls("fetchNodes").size(), 1u);
  EXPECT_EQ(calls("fetchNodes")[0].timeoutMs, 1500);
}

TEST_F(GuiTrayNodes, RefreshNodesCountsDownWithTheSharedCooldown) {
  const fx::LargeCatalog catalog = fx::largeCatalog(200, 20);
  QMenu* menu = shownList(catalog.nodes, catalog.groups);
  QAction* refresh = peer_.refreshNodesEntry();
  ASSERT_TRUE(refresh->isEnabled());
  refresh->trigger();
  ASSERT_EQ(calls("fetchNodes").size(), 1u);
  EXPECT_EQ(calls("fetchNodes")[0].args, QStringList{"true"});
  EXPECT_EQ(calls("fetchNodes")[0].timeoutMs, 30000);
  EXPECT_EQ(state_.nodesRefreshCooldownSeconds(), 60);
  EXPECT_EQ(refresh->text(), "Refresh Nodes (60s)");
  EXPECT_FALSE(refresh->isEnabled());

  const auto tick = [&] { ASSERT_TRUE(QMetaObject::invokeMethod(&state_, "tickNodesRefreshCooldown")); };
  tick();
  EXPECT_EQ(refresh->text(), "Refresh Nodes (59s)");
  answerNodes(catalog.nodes);
  ASSERT_EQ(calls("fetchNodeGroups").size(), 1u);
  for (int i = 0; i < 58; ++i) tick();
  EXPECT_EQ(refresh->text(), "Refresh Nodes (1s)");
  EXPECT_FALSE(refresh->isEnabled());
  tick();
  EXPECT_EQ(refresh->text(), "Refresh Nodes");
  EXPECT_FALSE(refresh->isEnabled());  // the node groups are still outstanding
  answerGroups(catalog.groups);
  EXPECT_TRUE(refresh->isEnabled());
  EXPECT_EQ(menu, peer_.nodeMenu());

  // The window's refresh shares the cooldown: the tray's entry counts it down too.
  state_.startNodesRefreshCooldown(60);
  EXPECT_EQ(refresh->text(), "Refresh Nodes (60s)");
  refresh->trigger();
  EXPECT_EQ(calls("fetchNodes").size(), 1u);
}

TEST_F(GuiTrayNodes, WhatTheListHolds) {
  {
    SCOPED_TRACE("no tabs, two nodes");
    NodeGroupsInfo none;
    none.valid = true;
    QMenu* menu = shownList(fx::nodeList({fx::node("1", "One"), fx::node("2", "Two")}), none);
    EXPECT_EQ(texts(menu).mid(1), (QStringList{"Refresh Nodes", "-", "All Nodes"}));
    EXPECT_EQ(texts(submenu(menu, "All Nodes")).size(), 2);
    closeMenu();
  }
  {
    SCOPED_TRACE("no tabs, no nodes");
    NodeGroupsInfo none;
    none.valid = true;
    QMenu* menu = shownList(fx::nodeList({}), none);
    EXPECT_EQ(texts(menu).mid(1), (QStringList{"Refresh Nodes", "-", "No cached nodes"}));
    EXPECT_FALSE(menu->actions().back()->isEnabled());
    EXPECT_FALSE(peer_.nodeMenuExpanded());
    closeMenu();
  }
  {
    SCOPED_TRACE("an empty tab and a tab of an empty group");
    QMenu* menu = shownList(fx::nodeList({fx::node("1", "One")}),
                            fx::catalog({fx::tab("vip"),
                                         fx::tab("free").group(fx::group("g", "de").named("Germany"))}));
    QMenu* vip = submenu(menu, "Premium");
    ASSERT_NE(vip, nullptr);
    EXPECT_EQ(texts(vip), QStringList{"No nodes"});
    EXPECT_FALSE(vip->actions()[0]->isEnabled());
    QMenu* germany = submenu(submenu(menu, "Free"), "Germany");
    ASSERT_NE(germany, nullptr);
    EXPECT_EQ(texts(germany), QStringList{"No nodes"});
    closeMenu();
  }
}

TEST_F(GuiTrayNodes, FavouritesSpreadIntoTheirTabAndTheCurrentPathIsChecked) {
  NodesInfo nodes = fx::nodeList({
      fx::node("1", "Berlin", "de"), fx::node("2", "Paris", "fr"), fx::node("3", "Rome", "it"),
      fx::node("4", "Oslo", "no"), fx::node("5", "Tokyo & Osaka", "jp"), fx::node("6", "Lima", "pe"),
      fx::node("7", "Bern", "ch")});
  nodes.connected = nodes.nodes[0];
  nodes.selected = nodes.nodes[1];
  // The favourites group comes last, as the service lists it.
  const NodeGroupsInfo groups = fx::catalog({
      fx::tab("favorite")
          .group(fx::group("own", "fr").named("France").nodes({"2"}).nodes({"3"}))
          .group(fx::group("one", "no").named("Norway").nodes({"4"}))
          .group(fx::group("fav", "fav").named("Favorites")
                     .sub(fx::group("fde", "de").named("Germany").nodes({"1"}).nodes({"7"}))
                     .sub(fx::group("fjp", "jp").named("Japan").nodes({"5"}))
                     .nodes({"6"}))
          .nodes({"3", "999"}),
  });
  QMenu* menu = shownList(nodes, groups);
  QMenu* fav = submenu(menu, "Favorite");
  ASSERT_NE(fav, nullptr);
  const QStringList got = texts(fav);
  ASSERT_EQ(got.size(), 7) << got.join(" | ").toStdString();
  // Groups first (the tab's own, then the favourites group's), then the single-node country
  // groups (own, then favourites'), then the tab's nodes, then the favourites group's nodes.
  EXPECT_EQ(got[0], "France");
  EXPECT_EQ(got[1], "Germany");
  EXPECT_TRUE(got[2].contains("Oslo")) << got[2].toStdString();
  EXPECT_TRUE(got[3].contains("Tokyo & Osaka")) << got[3].toStdString();
  EXPECT_TRUE(got[4].contains("Rome"));
  EXPECT_EQ(got[5], "[999] unavailable");
  EXPECT_FALSE(fav->actions()[5]->isEnabled());
  EXPECT_TRUE(got[6].contains("Lima"));

  // The connected node and every submenu on its path carry the check; the selected node that is
  // not the current one says so.
  EXPECT_TRUE(menu->actions()[3]->isChecked());  // the Favorite tab
  QMenu* germany = submenu(fav, "Germany");
  QMenu* france = submenu(fav, "France");
  EXPECT_TRUE(germany->menuAction()->isChecked());
  EXPECT_TRUE(france->menuAction()->isChecked());  // it holds the selected node
  QAction* berlin = germany->actions()[0];
  EXPECT_TRUE(berlin->isCheckable() && berlin->isChecked());
  EXPECT_FALSE(berlin->text().endsWith(" [selected]"));
  EXPECT_FALSE(germany->actions()[1]->isChecked());
  EXPECT_TRUE(france->actions()[0]->text().endsWith(" [selected]"));
  EXPECT_FALSE(france->actions()[0]->isChecked());

  // A name with '&' shows it, and the connect request gets the text unescaped.
  QAction* tokyo = fav->actions()[3];
  EXPECT_TRUE(tokyo->text().contains("Tokyo && Osaka"));
  QSignalSpy connects(&tray_, &VeltoTrayApp::connectNodeRequested);
  tokyo->trigger();
  ASSERT_EQ(connects.size(), 1);
  EXPECT_EQ(connects[0][0].toString(), "5");
  EXPECT_EQ(connects[0][1].toString(), QString(tokyo->text()).replace("&&", "&"));
}

TEST_F(GuiTrayNodes, AnAnswerTheStateDropsAsksForNoGroups) {
  const fx::LargeCatalog catalog = fx::largeCatalog(100, 10);
  storeCatalog(catalog.nodes, catalog.groups);
  openMenu();
  peer_.refreshNodesEntry()->trigger();
  ASSERT_EQ(calls("fetchNodes").size(), 1u);
  // A newer answer reaches the state first (the window's own request).
  ASSERT_TRUE(state_.acceptNodes(catalog.nodes, state_.nextCatalogRequestToken()));
  answerNodes(catalog.nodes);
  EXPECT_TRUE(calls("fetchNodeGroups").empty());
  EXPECT_TRUE(peer_.nodeMenuDirty());
  EXPECT_TRUE(peer_.refreshPending());

  // A failed answer shows in the placeholder while the list is not shown.
  closeMenu();
  NodesInfo invalid;
  state_.setNodes(invalid);
  openMenu();
  openNodeMenu();
  answerNodes(invalid, "catalog & more failed");
  EXPECT_EQ(texts(peer_.nodeMenu()).back(), "catalog & more failed");
}

TEST_F(GuiTrayNodes, RegionsSubmenusMarkTheChoiceAndSendIt) {
  RuntimeInfo r = shelltest::validRuntime();
  r.mode = fx::mode("proxy", "split");
  state_.setRuntime(r);
  openMenu();
  QMenu* regions = peer_.proxyRegionsMenu();
  emit regions->aboutToShow();
  const QStringList got = texts(regions);
  ASSERT_EQ(got.size(), 235);
  EXPECT_EQ(got[0], QString(QChar(0x2713)) + " None");
  EXPECT_EQ(got[1], "-");
  const QString germany = countryLabel(findCountry("de"));
  QAction* de = entry(regions, QString(QChar(0x3000)) + " " + germany);
  ASSERT_NE(de, nullptr);
  EXPECT_EQ(de->data().toString(), "de");
  EXPECT_FALSE(de->isCheckable());

  de->trigger();
  ASSERT_EQ(calls("setMode").size(), 1u);
  EXPECT_TRUE(calls("setMode")[0].args.join(',').contains("de")) << calls("setMode")[0].args.join(',').toStdString();
  // The daemon's answer carries the region; the next opening shows the mark on it.
  ModeInfo answered = r.mode;
  answered.proxySplitProfile.present = true;
  answered.proxySplitProfile.defaultRoute = "proxy";
  answered.proxySplitProfile.directRegions = {"de"};  // the exceptions to the default route
  peer_.endModeOperation(answered);
  emit regions->aboutToShow();

  ASSERT_NE(entry(regions, QString(QChar(0x3000)) + " None"), nullptr);
  ASSERT_NE(entry(regions, QString(QChar(0x2713)) + " " + germany), nullptr);
  EXPECT_EQ(regions->actions().size(), 235);  // filled once per menu session

  // "None" clears the selection: the request carries no region.
  entry(regions, QString(QChar(0x3000)) + " None")->trigger();
  ASSERT_EQ(calls("setMode").size(), 2u);
  EXPECT_FALSE(calls("setMode")[1].args.join(',').contains("de"));

  // The VeltoVPN list is filled only when its own submenu shows.
  EXPECT_TRUE(peer_.veltoRegionsMenu()->actions().isEmpty());
  emit peer_.veltoRegionsMenu()->aboutToShow();
  EXPECT_EQ(peer_.veltoRegionsMenu()->actions().size(), 235);
}

}  // namespace
}  // namespace velto::gui
