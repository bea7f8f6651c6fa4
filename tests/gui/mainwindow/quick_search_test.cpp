// The quick search over catalogs of the fixture builders: ranks and their order, the limit, no
// index before the first catalog, recent connections, live signal levels, when the index must be
// rebuilt, and the word-start matching against the regular expression it stands for.
#include <QRandomGenerator>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/large_catalog.h"
#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_search.h"
#include "gui/mainwindow/quick_search.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;

QStringList ids(const QList<QuickEntryItem>& items) {
  QStringList out;
  for (const QuickEntryItem& item : items) out << item.id;
  return out;
}

TEST(QuickSearch, RanksOfOneNode) {
  const NodeInfo berlin = node("1", "Berlin", "de");
  const NodeInfo oslo = node("7777", "Oslo", "gb");
  const NodeGroupsInfo none;
  struct Case {
    NodeInfo node;
    QString query;
    int rank;
  } cases[] = {
      {berlin, "berlin", 0}, {berlin, "GERMANY - BERLIN", 0},
      {berlin, "BER", 1},    {berlin, "germ", 1},
      {berlin, "lin", 2},    {berlin, "d", 3},
      {oslo, "b", 4},        {oslo, "777", 6},
      {oslo, "zz", -1},      {berlin, "Berlin Mitte", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuickSearch::matchRank(c.node, c.query, none), c.rank)
        << c.node.name << " / " << c.query;
  }
}

// A title that starts with the query (any letter case) before one that only contains it, equal
// ranks in catalog order, nodes found only through their group last; ten passed, more told.
TEST(QuickSearch, OrderLimitAndNoIndex) {
  QuickSearch search;
  bool more = true;
  EXPECT_FALSE(search.hasIndex());
  EXPECT_TRUE(search.search("ber", 10, &more).isEmpty()) << "no catalog yet";
  EXPECT_FALSE(more);

  NodesInfo nodes =
      nodeList({node("1", "Uberlingen", "ch"), node("2", "Zurich", "ch"), node("3", "Berlin", "de"),
                node("", "No id", "de"), node("4", "BERN", "ch"), node("5", "Alberta", "ca")});
  const NodeGroupsInfo groups =
      catalog({tab("VIP").group(group("9", "").named("Bernese").nodes({"1", "2", "3", "4", "5"}))});
  search.rebuild(groups, nodes);
  ASSERT_TRUE(search.hasIndex());
  EXPECT_EQ(ids(search.search("ber", 10, &more)), (QStringList{"3", "4", "1", "5", "2"}));
  EXPECT_FALSE(more);
  EXPECT_EQ(ids(search.search("  ber ", 2, &more)), (QStringList{"3", "4"}));
  EXPECT_TRUE(more);
  EXPECT_TRUE(search.search("ber", 0, &more).isEmpty());
  EXPECT_TRUE(search.search("   ", 10, &more).isEmpty());
  EXPECT_TRUE(search.search("erlin", 10, &more).isEmpty()) << "not at a word start";
  EXPECT_EQ(ids(search.search("berlin de", 10, &more)), (QStringList{"3"})) << "every term";

  // Twelve nodes that match: ten shown, the popup told there are more; exactly ten: no more.
  NodesInfo many;
  many.valid = true;
  QStringList all;
  for (int i = 0; i < 12; ++i) {
    many.nodes << node(QString::number(100 + i), QStringLiteral("Paris %1").arg(i), "fr");
    all << QString::number(100 + i);
  }
  NodeGroupsInfo manyGroups = catalog({tab("VIP")});
  manyGroups.tabs[0].node_ids = all;
  search.rebuild(manyGroups, many);
  EXPECT_EQ(search.search("paris", 10, &more).size(), 10);
  EXPECT_TRUE(more);
  many.nodes.resize(10);
  search.rebuild(manyGroups, many);
  EXPECT_EQ(search.search("paris", 10, &more).size(), 10);
  EXPECT_FALSE(more);
}

TEST(QuickSearch, RowsRecentConnectionsAndLiveValues) {
  NodesInfo nodes = nodeList({node("101", "Chicago", "us"), node("102", "Tokyo", "JP")});
  nodes.nodes[0].signalLevel = 60;
  nodes.nodes[0].pingMs = 40;
  const NodeGroupsInfo groups =
      catalog({tab("VIP").nodes({"101", "102"}), tab("favorite").nodes({"102"})});
  QuickSearch search;
  search.rebuild(groups, nodes);
  bool more = false;
  const QList<QuickEntryItem> rows = search.search("tokyo", 10, &more);
  ASSERT_EQ(rows.size(), 1);
  EXPECT_EQ(rows[0], (QuickEntryItem{"102", "Japan - Tokyo", "jp", -1, -1, true}));

  // Signal and latency change without a rebuild: the live list's values are shown.
  NodesInfo live = nodes;
  live.nodes[0].signalLevel = 90;
  live.nodes[0].pingMs = 12;
  EXPECT_EQ(search.search("chicago", 10, &more, &live).at(0).pingMs, 12);
  EXPECT_EQ(search.search("chicago", 10, &more).at(0).pingMs, 40);

  // A recent connection still listed takes the catalog's label (and its region for a missing
  // flag); one that left the catalog keeps what was stored and shows no signal or latency.
  const QList<QuickEntryItem> recent = search.recentItems(
      {RecentNode{" 101 ", "stored label", ""}, RecentNode{"999", "[999] Gone node", "fr"},
       RecentNode{"102", "Tokyo", "xx"}},
      &live);
  ASSERT_EQ(recent.size(), 3);
  EXPECT_EQ(recent[0], (QuickEntryItem{" 101 ", "United States - Chicago", "us", 90, 12, false}));
  EXPECT_EQ(recent[1], (QuickEntryItem{"999", "[999] Gone node", "fr", -1, -1, false}));
  EXPECT_EQ(recent[2].flagCode, "xx") << "a stored flag stays";
  EXPECT_TRUE(recent[2].favorite);
  EXPECT_EQ(QuickSearch().recentItems({RecentNode{"101", "x", "us"}}).at(0),
            (QuickEntryItem{"101", "x", "us", -1, -1, false}))
      << "before the first catalog";
}

TEST(QuickSearch, WhenTheIndexMustBeRebuilt) {
  const NodesInfo nodes =
      nodeList({node("1", "A", "us", QStringList{"P2P"}), node("2", "B", "de")});
  const NodeGroupsInfo groups = catalog({tab("VIP").nodes({"1", "2"})});
  struct Case {
    const char* what;
    std::function<void(NodesInfo&, NodeGroupsInfo&)> change;
    bool equal;
  } cases[] = {
      {"signal", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[0].signalLevel = 5; }, true},
      {"latency", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[1].pingMs = 5; }, true},
      {"times and stale",
       [](NodesInfo& n, NodeGroupsInfo& g) {
         n.last_updated = "x";
         n.stale = true;
         g.last_updated = "y";
         g.stale = true;
         g.favorite_revision = 9;
       },
       true},
      {"name", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[0].name = "C"; }, false},
      {"tags absent", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[0].tags.reset(); }, false},
      {"tags empty", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[1].tags = QStringList{}; }, false},
      {"region", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[1].region = "fr"; }, false},
      {"type", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[1].type = "wg"; }, false},
      {"valid", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes[1].valid = false; }, false},
      {"count", [](NodesInfo& n, NodeGroupsInfo&) { n.nodes.removeLast(); }, false},
      {"groups valid", [](NodesInfo&, NodeGroupsInfo& g) { g.valid = false; }, false},
      {"tab ids", [](NodesInfo&, NodeGroupsInfo& g) { g.tabs[0].node_ids.removeLast(); }, false},
  };
  for (const Case& c : cases) {
    NodesInfo n = nodes;
    NodeGroupsInfo g = groups;
    c.change(n, g);
    EXPECT_EQ(catalogSearchInputsEqual(nodes, groups, n, g), c.equal) << c.what;
  }
}

// The word-start test stands for the regular expression "\b" + token (no Unicode properties, so
// only ASCII letters, digits and the underscore are word characters): the same answer, in both
// forms, on generated texts with letters, digits, underscores, separators, accented, CJK and
// astral characters.
TEST(QuickSearch, WordStartMatchesTheRegularExpression) {
  const QStringList pieces{"a", "b",  "ab", "1", "_",          " ",  "-",  ".", "é",
                           "ß", "中", "ä",  "Z", "\U0001F600", "a1", "ba", "[", "]"};
  QRandomGenerator random(106);
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    QString text;
    const int length = random.bounded(0, 9);
    for (int k = 0; k < length; ++k) text += pieces[random.bounded(pieces.size())];
    QString token;
    const int tokenLength = random.bounded(1, 4);
    for (int k = 0; k < tokenLength; ++k) token += QLatin1Char("ab1"[random.bounded(3)]);
    const bool expected =
        QRegularExpression(QStringLiteral("\\b") + QRegularExpression::escape(token))
            .match(text)
            .hasMatch();
    matched += expected;
    ASSERT_EQ(containsAtWordStart(text, token), expected) << text << " / " << token;
    const std::string text8 = text.toStdString();
    const std::string token8 = token.toStdString();
    ASSERT_EQ(containsAtWordStart(std::string_view(text8), std::string_view(token8)), expected)
        << "UTF-8: " << text << " / " << token;
  }
  EXPECT_GT(matched, 200) << "the generated cases hit both answers";
  EXPECT_LT(matched, 3800);

  // And the whole search equals the catalog's own matching on the large catalog.
  const fixtures::LargeCatalog large = fixtures::largeCatalog(600, 40);
  QuickSearch search;
  search.rebuild(large.groups, large.nodes);
  for (const QString& query : {"g", "ge", "ger", "germany", "p2p", "city 2", "ab", "1", "fav"}) {
    const QList<CatalogSearchTerm> terms = compileSearchTerms(query);
    int expected = 0;
    for (const NodeInfo& n : large.nodes.nodes) {
      expected += anyTextMatchesSearchTerms(search.keys(n.id), terms);
    }
    bool more = false;
    EXPECT_EQ(search.search(query, 100000, &more).size(), expected) << query;
  }
}

}  // namespace
}  // namespace velto::gui
