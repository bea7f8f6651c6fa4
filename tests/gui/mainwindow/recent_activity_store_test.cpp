// The recent activity store over real preferences in a temporary INI folder: the search and
// connection lists' order and caps, the resolved entry of a connection, and the one-time seeding
// from the catalog, which a cleared list never gets again (also after a restart, that is a new
// preferences object over the same file).
#include <QSettings>

#include <gtest/gtest.h>

#include <memory>

#include "gui/mainwindow/recent_activity_store.h"
#include "support/gui/state_fixtures.h"
#include "support/test_support.h"

namespace velto::gui {
namespace {

using ::velto::testing::gui::nodeOf;
using ::velto::testing::gui::nodesOf;

class RecentActivityStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope,
                       QString::fromStdString(dir_.path().string()));
    prefs_ = std::make_unique<GuiPreferences>();
  }
  testing::TempDir dir_;
  std::unique_ptr<GuiPreferences> prefs_;
};

TEST_F(RecentActivityStoreTest, SearchesNewestFirstAndCapped) {
  RecentActivityStore store(prefs_.get());
  store.rememberSearch("a");
  store.rememberSearch(" b ");
  store.rememberSearch("a");
  store.rememberSearch("   ");
  EXPECT_EQ(store.recentSearches(), QStringList({"a", "b"}));
  for (const char* text : {"c", "d", "e", "f", "g", "h", "i"}) store.rememberSearch(text);
  EXPECT_EQ(store.recentSearches(), QStringList({"i", "h", "g", "f", "e", "d", "c", "a"}));
  EXPECT_TRUE(store.clearRecentSearches());
  EXPECT_TRUE(store.recentSearches().isEmpty());
}

TEST_F(RecentActivityStoreTest, ConnectionsCappedAndAKnownIdMovesFirst) {
  RecentActivityStore store(prefs_.get());
  store.storeRecentNode("n1", "One", "DE ");
  for (const char* id : {"n2", "n3", "n4", "n5"}) store.storeRecentNode(id, id, "");
  store.storeRecentNode("n1", "", "");  // moves to the front, keeps label and flag
  QList<RecentNode> list = store.recentNodes();
  ASSERT_EQ(list.size(), 5);
  EXPECT_EQ(list[0], (RecentNode{"n1", "One", "de"}));
  store.storeRecentNode("n6", "", "");  // a sixth drops the oldest (n2); no label gives the id
  list = store.recentNodes();
  ASSERT_EQ(list.size(), 5);
  EXPECT_EQ(list[0], (RecentNode{"n6", "n6", ""}));
  EXPECT_EQ(list[4].id, "n3");
  store.storeRecentNode("  ", "blank", "");
  EXPECT_EQ(store.recentNodes().size(), 5);
}

TEST_F(RecentActivityStoreTest, ResolvedEntries) {
  RecentActivityStore store(prefs_.get());
  NodesInfo nodes = nodesOf({"jp1"}, "t1");
  nodes.nodes[0].region = "JP";
  nodes.nodes[0].name = "Tokyo 1";
  store.storeRecentNode("gone", "Old label", "fr");
  struct Case {
    const char* where;
    QString id, label;
    RecentNode expected;
  };
  const RecentNode fromCatalog = store.resolveRecentNode("jp1", nodes, {}, "");
  EXPECT_EQ(fromCatalog.flagCode, "jp");
  EXPECT_FALSE(fromCatalog.label.isEmpty());
  const Case cases[] = {
      {"absent everywhere", "x9", "", {"x9", "x9", ""}},
      {"given label wins", " jp1 ", " Mine ", {"jp1", "Mine", "jp"}},
      {"from the stored list", "gone", "", {"gone", "Old label", "fr"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.resolveRecentNode(c.id, nodes, {}, c.label), c.expected) << c.where;
  }
  const int before = store.recentNodes().size();
  EXPECT_EQ(store.rememberConnectedNode("jp1", nodes, {}, "").id, "jp1");
  EXPECT_EQ(store.recentNodes().size(), before + 1);
  EXPECT_EQ(store.recentNodes()[0].flagCode, "jp");
}

TEST_F(RecentActivityStoreTest, SeedingOnceAndNeverAfterClearing) {
  NodesInfo nodes = nodesOf({"a", "b"}, "t1");
  {
    RecentActivityStore store(prefs_.get());
    store.seedFromNodes(nodes, {});  // neither connected nor selected: waits
    EXPECT_FALSE(store.seedingDone());
    EXPECT_TRUE(store.recentNodes().isEmpty());
    nodes.connected = nodes.nodes[1];
    store.seedFromNodes(nodes, {});
    EXPECT_TRUE(store.seedingDone());
    ASSERT_EQ(store.recentNodes().size(), 1);
    EXPECT_EQ(store.recentNodes()[0].id, "b");
    EXPECT_TRUE(store.clearRecentConnections());
  }
  // A restart: new preferences over the same file.
  prefs_ = std::make_unique<GuiPreferences>();
  RecentActivityStore store(prefs_.get());
  store.seedFromNodes(nodes, {});
  EXPECT_TRUE(store.seedingDone());
  EXPECT_TRUE(store.recentNodes().isEmpty());
  store.storeRecentNode("c", "C", "");  // new connections are still recorded
  EXPECT_EQ(store.recentNodes().size(), 1);
}

TEST(RecentActivityStoreNull, WithoutPreferences) {
  RecentActivityStore store(nullptr);
  store.rememberSearch("a");
  store.storeRecentNode("n", "N", "");
  store.seedFromNodes(nodesOf({"a"}, ""), {});
  EXPECT_TRUE(store.recentSearches().isEmpty());
  EXPECT_TRUE(store.recentNodes().isEmpty());
  EXPECT_FALSE(store.clearRecentSearches());
  EXPECT_FALSE(store.clearRecentConnections());
  EXPECT_EQ(store.resolveRecentNode(" n ", {}, {}, "").label, "n");
}

}  // namespace
}  // namespace velto::gui
