// The Locations page against the real daemon, in the proxy chain: the page is fed from the
// worker's node and group replies, its Connect goes through the worker's smart connect to the
// test node, a star goes through the worker's favourite request, and the disconnect clears the
// marks; each answer comes back to the page's methods as the main window passes them.
#include <QAbstractItemModel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>

#include <unistd.h>

#include <gtest/gtest.h>

#include "gui/appstate/favorites.h"
#include "gui/catalog/catalog_tree_model.h"
#include "gui/control/catalog.h"
#include "gui/control/runtime_info.h"
#include "gui/locations/catalog_binding.h"
#include "gui/locations/locations_page.h"
#include "gui/widgets/locations_item_delegate.h"
#include "gui/widgets/locations_tree_view.h"
#include "gui/worker_relay.h"
#include "proxy_chain.h"
#include "support/gui/qstring_printer.h"
#include "support/test_support.h"

namespace velto::e2e {
namespace {

using gui::CatalogTreeModel;

// The page with what the worker last answered, as the main window holds it.
struct PageRelay {
  // Wires both directions. Worker replies land in the fields below, with the page left untouched
  // until a test step passes them on; the page's two requests go straight to the worker's slots.
  // Each reply handler ends by raising `answers`, valid or not, because that counter is what ask()
  // waits on. A new handler that forgets it would leave ask() waiting for a reply that has already
  // come.
  explicit PageRelay(WorkerRelay& relay) : r(relay) {
    page.resize(900, 700);
    page.show();
    QObject::connect(r.worker, &gui::ControlWorker::loginFinished, &r.context,
                     [this](quint64, const gui::RuntimeInfo& runtime, const QString&) {
                       // Overwritten by each login reply, so a refused login reads false here even
                       // though ask() reports that an answer came.
                       signedIn = runtime.valid;
                       ++answers;
                     });
    QObject::connect(r.worker, &gui::ControlWorker::nodesFinished, &r.context,
                     [this](quint64, const gui::NodesInfo& n, const QString&) {
                       // An invalid reply keeps the last good list but still counts as an answer.
                       // A true result from ask() therefore means "answered", not "succeeded".
                       if (n.valid) nodes = n;
                       ++answers;
                     });
    QObject::connect(r.worker, &gui::ControlWorker::nodeGroupsFinished, &r.context,
                     [this](quint64, const gui::NodeGroupsInfo& g, const QString&) {
                       if (g.valid) groups = g;
                       ++answers;
                     });
    QObject::connect(r.worker, &gui::ControlWorker::statusFinished, &r.context,
                     [this](quint64, const gui::RuntimeInfo& info, const QString&) {
                       if (info.valid) runtime = info;
                       ++answers;
                     });
    // Connect and disconnect replies have the same shape and share this handler. The error is
    // stored even when empty, so a success clears what an earlier failure left.
    const auto connected = [this](quint64, const gui::RuntimeInfo& info, const QString& error) {
      if (info.valid) runtime = info;
      lastError = error;
      ++answers;
    };
    QObject::connect(r.worker, &gui::ControlWorker::connectFinished, &r.context, connected);
    QObject::connect(r.worker, &gui::ControlWorker::disconnectFinished, &r.context, connected);
    QObject::connect(r.worker, &gui::ControlWorker::nodeFavoriteFinished, &r.context,
                     [this](quint64, const QString&, const gui::NodeGroupsInfo& g,
                            const gui::NodesInfo&, const QString& error) {
                       // The reply holds the favourites; they replace the catalog's, as the
                       // application state merges them.
                       if (g.valid) gui::replaceFavoriteTab(groups, g);
                       lastError = error;
                       ++answers;
                     });
    QObject::connect(&page, &gui::LocationsPage::connectSmartRequested,
                     [this](const QString& selector) {
                       // Recorded before the call, so the test can compare exactly what the click
                       // asked for, whatever the daemon answers.
                       selectors << selector;
                       r.call("connectSmart", Q_ARG(quint64, ++r.id), Q_ARG(QString, selector),
                              Q_ARG(int, kProfilesTimeoutMs));
                     });
    QObject::connect(&page, &gui::LocationsPage::favoriteNodeRequested,
                     [this](const QString& node, bool favorite) {
                       // The request id is a fixed 1 here. That is enough because the reply
                       // handlers ignore the id and a waiting step looks only at the counter.
                       r.call("setNodeFavorite", Q_ARG(quint64, 1), Q_ARG(QString, node),
                              Q_ARG(bool, favorite), Q_ARG(QString, QString()),
                              Q_ARG(int, kProfilesTimeoutMs));
                     });
  }
  // Calls a slot and waits for its answer.
  template <typename... Args>
  bool ask(const char* slot, Args... args) {
    // Read before the call so that a quick reply is not missed: with 3 answers so far, the wait
    // ends at 4. Any reply ends it, of whatever kind, so only one request should be under way at a
    // time.
    const int before = answers;
    r.call(slot, Q_ARG(quint64, ++r.id), args...);
    return WorkerRelay::until([&] { return answers > before; });
  }
  bool fetchCatalog() {
    // The groups are asked for only once the node request was answered. True says both were
    // answered; callers check the records themselves.
    return ask("fetchNodes", Q_ARG(bool, false), Q_ARG(int, kProfilesTimeoutMs)) &&
           ask("fetchNodeGroups", Q_ARG(int, kProfilesTimeoutMs));
  }
  QTabBar* tabs() const { return page.findChild<QTabBar*>("VeltoLocationsTabs"); }
  gui::LocationsTreeView* tree() const {
    return page.findChild<gui::LocationsTreeView*>("VeltoLocationsTree");
  }
  // Relies on the tabs standing in the order of tabKeys(). A key that is not there gives -1, which
  // is no tab, so the current tab stays.
  void showTab(const QString& key) { tabs()->setCurrentIndex(int(page.tabKeys().indexOf(key))); }
  // The row under the current root whose first line or node ID is this text (groups expanded on
  // the way).
  QModelIndex row(const QString& text, const QModelIndex& parent = {}) {
    const QAbstractItemModel* m = tree()->model();
    // Without a parent the search starts at the tree's root index, which depends on the tab shown,
    // so showTab() has to come first. The recursion below passes a valid group instead.
    const QModelIndex from = parent.isValid() ? parent : tree()->rootIndex();
    for (int i = 0; i < m->rowCount(from); ++i) {
      const QModelIndex child = m->index(i, 0, from);
      // Only the text before the first line break counts: a row reading "Japan", a break and a
      // second line matches "Japan". The node ID is the other way to match, as in row("101").
      if (child.data().toString().section('\n', 0, 0) == text ||
          child.data(CatalogTreeModel::NodeIdRole).toString() == text) {
        return child;
      }
      // Depth first: a group is compared itself before its children are searched. Groups opened on
      // the way stay open, even when nothing is found in them.
      if (m->hasChildren(child)) {
        tree()->expand(child);
        const QModelIndex below = row(text, child);
        if (below.isValid()) return below;
      }
    }
    return {};
  }

  WorkerRelay& r;
  gui::LocationsPage page;
  gui::NodesInfo nodes;
  gui::NodeGroupsInfo groups;
  gui::RuntimeInfo runtime;
  QStringList selectors;
  QString lastError;
  bool signedIn = false;
  // Replies of every kind wired above, counted together.
  int answers = 0;
};

Error check(bool ok, const std::string& what) { return ok ? Error() : Error::New(what); }

// The hooks given to RunProxyChain drive the page and store what they see in the locals; most
// expectations are checked after the chain has ended. Each hook builds on what the earlier ones
// left in `p`: the catalog needs the login, and the favourite step needs the connected page.
TEST(E2EGUILocations, ThePageConnectsFavouritesAndDisconnectsThroughTheDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  WorkerRelay r(QString::fromStdString(h.socketPath()));
  PageRelay p(r);
  std::ostringstream out;
  ProxyChainOptions o;
  o.out = &out;
  o.checkPAC = false;
  QString connectedNode;
  bool favouriteKeptPlace = false;
  bool minorChange = false;
  QStringList keys, firstRows;
  QString hongKongSelector, japanTip;
  bool japanTarget = false, nodeConnected = false;
  o.login = [&](DaemonHarness&) -> Error {
    // ask() puts the request id in front, so only the arguments after it are listed.
    if (!p.ask("login", Q_ARG(QString, QString::fromStdString(o.user)),
               Q_ARG(QString, QString::fromStdString(o.password)), Q_ARG(bool, false),
               Q_ARG(int, kProfilesTimeoutMs))) {
      return Error::New("no login answer");
    }
    return check(p.signedIn, "login failed");
  };
  o.catalogHoldsNode = [&](DaemonHarness&) -> Error {
    // Fetches again until node 101 and valid groups are both held, for up to 60 seconds, since the
    // first replies after the login may not hold them yet.
    const bool held = velto::testing::Eventually(
        [&] {
          if (!p.fetchCatalog()) return false;
          return p.groups.valid && std::any_of(p.nodes.nodes.begin(), p.nodes.nodes.end(),
                                               [](const gui::NodeInfo& n) { return n.id == "101"; });
        },
        std::chrono::seconds(60));
    if (!held) return Error::New("the worker's replies never held node 101 and the groups");
    // The page gets the catalog only now, so the tab keys and first rows read below come from a
    // complete one.
    p.page.setCatalog(p.groups, p.nodes);
    keys = p.page.tabKeys();
    for (const QString& key : {"SVIP", "VIP", "FREE"}) {
      p.showTab(key);
      firstRows << p.tree()->model()->index(0, 0, p.tree()->rootIndex()).data().toString();
    }
    p.showTab("VIP");
    hongKongSelector = p.row("Hong Kong").data(CatalogTreeModel::SmartSelectorRole).toString();
    return {};
  };
  o.connect = [&](DaemonHarness&) -> Error {
    p.showTab("FREE");
    // This index is good only until the model is reset. After the setCatalog() below, the row is
    // looked up again rather than reused.
    const QModelIndex japan = p.row("Japan");
    if (!japan.isValid()) return Error::New("no Japan group in the Free tab");
    // Connect acts on the current row, so the group is made current before the click.
    p.tree()->setCurrentIndex(japan);
    p.page.findChild<QPushButton*>("VeltoLocationsConnect")->click();
    // The whole list is compared, so a second request from the one click would fail as well as a
    // wrong selector.
    if (p.selectors != QStringList{"free:#11"}) {
      return Error::New("Connect sent " + p.selectors.join(",").toStdString());
    }
    // Waits for the connected state rather than for the next answer, because an answer may also
    // carry a failure; its text then ends up in the message.
    if (!WorkerRelay::until([&] { return gui::isRuntimeConnected(p.runtime); })) {
      return Error::New("the smart connect never connected: " + p.lastError.toStdString());
    }
    // The status and the node list come back as the main window passes them.
    if (!p.ask("fetchStatus", Q_ARG(int, kProfilesTimeoutMs)) || !p.fetchCatalog()) {
      return Error::New("no status or catalog after the connect");
    }
    connectedNode = p.runtime.connectedNodeId;
    // The marks are read only after the page has both the connected match and the newly fetched
    // catalog.
    p.page.setConnectionState(p.runtime.connectedMatch, false);
    p.page.setCatalog(p.groups, p.nodes);
    p.showTab("FREE");
    const QModelIndex target = p.row("Japan");
    japanTarget = target.data(CatalogTreeModel::ConnectedTargetRole).toBool();
    japanTip = target.data(Qt::ToolTipRole).toString();
    nodeConnected = p.row("101").data(CatalogTreeModel::ConnectedRole).toBool();
    return {};
  };
  o.whileConnected = {
      {"favourite", [&](DaemonHarness&) -> Error {
         p.showTab("FREE");
         const QModelIndex node = p.row("101");
         if (!node.isValid()) return Error::New("no node 101 in the Free tab");
         p.tree()->setCurrentIndex(node);
         const int scroll = p.tree()->verticalScrollBar()->value();
         auto* delegate = qobject_cast<gui::LocationsItemDelegate*>(p.tree()->itemDelegate());
         // Taken before the signal, for the same reason as in ask().
         const int before = p.answers;
         // The delegate's signal stands in for a mouse release on the star. The page turns it into
         // favoriteNodeRequested, which the relay sends to the worker.
         emit delegate->favoriteClicked(node, true);  // the star's release
         if (!WorkerRelay::until([&] { return p.answers > before; })) {
           return Error::New("no favourite answer");
         }
         if (!p.lastError.isEmpty()) return Error::New("favourite: " + p.lastError.toStdString());
         // Created after the answer and just before setCatalog(), so it counts the resets of that
         // one call.
         QSignalSpy resets(p.page.findChild<CatalogTreeModel*>(), &QAbstractItemModel::modelReset);
         const gui::NodeGroupsInfo bound = p.page.catalog();
         // Has to run before setCatalog(): the page still holds the old catalog, while `p.groups`
         // already has the new favourites merged in by the reply handler.
         minorChange = gui::isMinorCatalogChange(bound, p.page.nodes(), p.groups, p.nodes);
         p.page.setCatalog(p.groups, p.nodes);
         // Exactly one reset is expected. A reset drops the view's current row, so finding 101
         // current at the same scroll position shows that the page restored both.
         favouriteKeptPlace =
             p.tree()->currentIndex().data(CatalogTreeModel::NodeIdRole).toString() == "101" &&
             p.tree()->verticalScrollBar()->value() == scroll && resets.count() == 1;
         return {};
       }}};
  o.disconnect = [&](DaemonHarness&) -> Error {
    if (!p.ask("disconnectRuntime", Q_ARG(int, kProfilesTimeoutMs))) {
      return Error::New("no disconnect answer");
    }
    if (!p.fetchCatalog()) return Error::New("no catalog after the disconnect");
    p.page.setConnectionState(QString(), false);
    p.page.setCatalog(p.groups, p.nodes);
    return check(!gui::isRuntimeConnected(p.runtime), "still connected");
  };

  ProxyChainResult result = RunProxyChain(h, o);
  // Stops here if a hook failed, since the locals compared below may then never have been filled.
  ASSERT_FALSE(result.err) << out.str() << h.DaemonLog();
  // Only the first four keys are pinned; further tabs may follow.
  EXPECT_EQ(keys.mid(0, 4), QStringList({"FAVORITE", "SVIP", "VIP", "FREE"}));
  EXPECT_EQ(firstRows, QStringList({"Smart Connect", "Smart Connect", "Smart Connect"}));
  EXPECT_EQ(hongKongSelector, "vip:#21");
  EXPECT_EQ(connectedNode, "101");
  EXPECT_TRUE(japanTarget);
  EXPECT_EQ(japanTip, "Connected server");
  EXPECT_TRUE(nodeConnected);
  EXPECT_TRUE(minorChange);
  EXPECT_TRUE(favouriteKeptPlace);
  // After the disconnect: the page still shows the four tiers; no row is marked.
  EXPECT_EQ(p.page.tabKeys().mid(0, 4), QStringList({"FAVORITE", "SVIP", "VIP", "FREE"}));
  p.showTab("FREE");
  const QModelIndex japan = p.row("Japan");
  // Must be an assertion: an invalid index returns empty data, which reads as false, and the next
  // check would pass without a row.
  ASSERT_TRUE(japan.isValid());
  EXPECT_FALSE(japan.data(CatalogTreeModel::ConnectedTargetRole).toBool());
  EXPECT_FALSE(p.row("101").data(CatalogTreeModel::ConnectedRole).toBool());
  // Node 101 is now in the Favorite tab.
  p.showTab("FAVORITE");
  EXPECT_TRUE(p.row("101").isValid());
}

}  // namespace
}  // namespace velto::e2e
