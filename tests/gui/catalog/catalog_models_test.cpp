// The catalog tree and its filter over catalogs decoded from daemon replies: the tree's shape,
// roles and row refreshes, and the filter against the plain path-matching rule.
#include <QAbstractItemModelTester>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "support/gui/catalog_fixtures.h"
#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_filter_model.h"
#include "gui/catalog/catalog_search.h"
#include "gui/catalog/catalog_tree_model.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::GroupBuilder;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;
using fixtures::TabBuilder;
using Tester = QAbstractItemModelTester;

// A file that does not open is a non-fatal failure, because ASSERT needs a void function; the
// caller then gets an empty array.
QByteArray readTestdata(const char* name) {
  QFile file(QStringLiteral(VELTO_CATALOG_TESTDATA "/") + QString::fromLatin1(name));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll();
}

// The example catalog as the daemon sends it, through the control client's decoders.
std::pair<NodeGroupsInfo, NodesInfo> decodedCatalog() {
  // Only the nodes answer reports whether it decoded. Broken JSON in the groups file would give an
  // empty object here, and shows up later as missing rows.
  const NodeGroupsInfo groups = ControlClient::parseNodeGroupsInfo(
      QJsonDocument::fromJson(readTestdata("groups.json")).object());
  QString error;
  const NodesInfo nodes = ControlClient::parseNodesInfo(readTestdata("nodes.json"), &error);
  EXPECT_TRUE(nodes.valid) << error;
  return {groups, nodes};
}

// Every visible row, depth first: indent, kind, first line of the text, selector when set.
QStringList dumpRows(const QAbstractItemModel& model, const QModelIndex& parent = {},
                     int depth = 0) {
  // Each row is followed by its whole subtree, so the list reads like an indented outline and one
  // comparison checks both nesting and order.
  QStringList lines;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    QString line = QString(depth * 2, QLatin1Char(' ')) +
                   index.data(CatalogTreeModel::KindRole).toString() + QLatin1Char(' ') +
                   index.data().toString().section(QLatin1Char('\n'), 0, 0);
    // Only a selector that is set is printed, so a line without the suffix also proves that the
    // row has none.
    const QString selector = index.data(CatalogTreeModel::SmartSelectorRole).toString();
    if (!selector.isEmpty()) line += QStringLiteral("  selector=") + selector;
    lines << line << dumpRows(model, index, depth + 1);
  }
  return lines;
}

TEST(CatalogTreeModel, ShapeOfTheDecodedCatalogAndItsFilter) {
  const auto [groups, nodes] = decodedCatalog();
  CatalogTreeModel tree;
  // The tester is attached before the first rebuild to watch the model's signals from the start;
  // in Fatal mode a broken model contract ends the test program at once.
  Tester treeTester(&tree, Tester::FailureReportingMode::Fatal);
  EXPECT_EQ(tree.rowCount(), 0);
  tree.rebuild(groups, nodes);
  const QStringList all{
      "tab Premium  selector=vip",
      "  smart-connect Smart Connect  selector=vip",
      "  group United States  selector=vip:#12",
      "    node New York 1",
      "    node Los Angeles",
      "  node Germany - Frankfurt",
      "tab Free  selector=free",
      "  smart-connect Smart Connect  selector=free",
      "  node Japan - Tokyo Free",
      "  node Russian Federation - Moscow",
  };
  EXPECT_EQ(dumpRows(tree), all);

  CatalogFilterModel filter;
  filter.setSourceModel(&tree);
  Tester filterTester(&filter, Tester::FailureReportingMode::Fatal);
  EXPECT_EQ(dumpRows(filter), all);
  // A hit brings its ancestors along: the New York row keeps its group and its tab visible, while
  // the sibling Los Angeles and both "Smart Connect" rows go.
  filter.setFilterText("new york");
  EXPECT_EQ(dumpRows(filter), (QStringList{all[0], all[2], all[3]}));
  // The term hits the United States group, and its two nodes stay because their path includes the
  // group. "Russian" also contains these letters but stays hidden, so a term is not simply looked
  // up anywhere inside a word.
  filter.setFilterText("us");
  EXPECT_EQ(dumpRows(filter), (QStringList{all[0], all[2], all[3], all[4]}));
  filter.setFilterText("  ");  // blank: everything, "Smart Connect" rows included
  EXPECT_EQ(dumpRows(filter), all);
  filter.setFilterText("-");  // active without terms: all but "Smart Connect"
  // Ten rows less the two "Smart Connect" rows leaves eight.
  EXPECT_EQ(dumpRows(filter).size(), 8);
  // The source's rebuild drops the filter's marks.
  tree.rebuild(groups, nodeList({}));
  // With an empty node list the groups still name their ids, so the rows remain as placeholders.
  // The city name is gone from the search text, but the id 103 can still be found.
  filter.setFilterText("frankfurt");
  EXPECT_TRUE(dumpRows(filter).isEmpty());
  filter.setFilterText("103");
  EXPECT_EQ(dumpRows(filter), (QStringList{all[0], "  node [103] unavailable"}));
  // Rows come from the tabs alone: nodes that no tab lists do not appear.
  tree.rebuild(NodeGroupsInfo{}, nodes);
  EXPECT_EQ(tree.rowCount(), 0);
}

TEST(CatalogTreeModel, TreeShapes) {
  // One tab for each special shape: a favourites tab with nested groups, a tier without a
  // selector, a tab with no content and a tab without a name.
  const NodeGroupsInfo groups = catalog({
      tab("favorite")
          .group(group("1", "fav")
                     .named("Favorites")
                     .nodes({"7"})
                     .sub(group("2", "JP").named("Japan").nodes({"5", "6"}))
                     .sub(group("3", "FR").nodes({"8"})))
          .nodes({"9"}),
      tab("Gold").group(group("4", "DE").named("Germany").nodes({"5", "6"})),
      tab("vip"),
      tab("").group(group("0", "").named("Zero").nodes({"5", "6"})),
  });
  CatalogTreeModel tree;
  Tester tester(&tree, Tester::FailureReportingMode::Fatal);
  tree.rebuild(groups, nodeList({node("5", "Tokyo", "jp"), node("6", "Osaka", "jp"),
                                 node("7", "Seven", "us"), node("8", "Paris", "fr"),
                                 node("9", "Nine", "")}));
  // Group 1 gets no row in the favourites tab; its subgroups and node 7 hang directly under the
  // tab. The empty vip tab has no "Smart Connect" row. A group's selector is tab and id where the
  // tab has a selector (favorite:#2), otherwise the country code in lower case (de), and the id
  // when the code is empty too (0). Titles drop the country inside the Japan group but keep it
  // inside Germany's, where it differs.
  EXPECT_EQ(dumpRows(tree), (QStringList{
                                "tab Favorite  selector=favorite",
                                "  smart-connect Smart Connect  selector=favorite",
                                "  group Japan  selector=favorite:#2",
                                "    node Tokyo",
                                "    node Osaka",
                                "  node Paris",  // an unnamed single-node group: the title alone
                                "  node Nine",
                                "  node United States - Seven",
                                "tab Gold",
                                "  group Germany  selector=de",
                                "    node Japan - Tokyo",
                                "    node Japan - Osaka",
                                "tab Premium  selector=vip",
                                "tab Nodes",
                                "  group Zero  selector=0",
                                "    node Japan - Tokyo",
                                "    node Japan - Osaka",
                            }));
}

TEST(CatalogTreeModel, RolesOnEveryKind) {
  // Id 404 has no entry in the node list below, which gives the "unavailable" row; 101 is listed
  // in both tabs.
  const NodeGroupsInfo groups = catalog({
      tab("VIP").group(group("12", "US", 2).named("United States").nodes({"101", "404"})),
      tab("favorite").nodes({"101"}),
  });
  NodesInfo nodes = nodeList({node("101", "New York 1", "us", QStringList{"P2P"})});
  nodes.nodes[0].signalLevel = 80;
  // Zero is a real ping and must come back as 0, while rows without a measurement return an
  // invalid variant.
  nodes.nodes[0].pingMs = 0;
  // Copied after the signal and ping are set, so the connected node carries the same values as the
  // listed one.
  nodes.connected = nodes.nodes[0];
  CatalogTreeModel tree;
  tree.rebuild(groups, nodes);
  // This names the group as the connection's target, so only the group row has
  // ConnectedTargetRole. The tab and the node contain the connection without being its target.
  tree.setConnectedMatch("vip:#12");
  tree.setFavoriteNodeIds({"101"});
  const QModelIndex vip = tree.index(0, 0);
  const QModelIndex smart = tree.index(0, 0, vip);
  // Row 0 of the tab is its "Smart Connect" row, so the first group is at row 1.
  const QModelIndex us = tree.index(1, 0, vip);
  const QModelIndex ny = tree.index(0, 0, us);
  const QModelIndex gone = tree.index(1, 0, us);
  using R = CatalogTreeModel;
  struct Row {
    QModelIndex index;
    QVariantList values;  // the roles below, in order
  };
  // The values in each row below are matched to this list by position: a role added here needs a
  // value at the same place in all five rows.
  const QList<int> roles{Qt::DisplayRole,
                         Qt::ToolTipRole,
                         R::KindRole,
                         R::NodeIdRole,
                         R::SelectedRole,
                         R::ConnectedRole,
                         R::ContainsConnectedRole,
                         R::FlagCodeRole,
                         R::SignalLevelRole,
                         R::PingMsRole,
                         R::CatalogFavoriteRole,
                         R::FavoriteRole,
                         R::SmartSelectorRole,
                         R::GroupSelectorRole,
                         R::BadgesRole,
                         R::SmartConnectRole,
                         R::ConnectedTargetRole,
                         Qt::AccessibleDescriptionRole};
  // A default QVariant stands for a role that the row does not answer, which differs from an empty
  // string or false.
  const QVariant none;
  const Row rows[] = {
      {vip,
       {"Premium", "Contains connected server", "tab", "", false, false, true, "", none, none,
        false, false, "vip", "", QStringList{}, false, false, "Contains connected server"}},
      {smart,
       {"Smart Connect", "Connect auto-selected server in Premium", "smart-connect", "", false,
        false, false, "", none, none, false, false, "vip", "", QStringList{}, true, false,
        "Connect auto-selected server in Premium"}},
      {us,
       {"United States", "Connected server", "group", "", false, false, true, "us", none, none,
        false, false, "vip:#12", "vip:#12", QStringList{}, false, true, "Connected server"}},
      {ny,
       {"New York 1\nP2P", "Connected server", "node", "101", true, true, true, "us", 80, 0, true,
        true, "", "", QStringList{"P2P"}, false, false, "Connected server"}},
      {gone,
       {"[404] unavailable", none, "node", "404", false, false, false, "unknown", none, none, false,
        false, "", "", QStringList{}, false, false, none}},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(row.index.isValid());
    for (qsizetype i = 0; i < roles.size(); ++i) {
      EXPECT_EQ(row.index.data(roles[i]), row.values[i])
          << row.index.data().toString() << " role " << roles[i];
    }
  }
  // The invisible root has no data for these roles, so an invalid index must give an invalid
  // variant.
  for (int role : roles) EXPECT_FALSE(tree.data(QModelIndex(), role).isValid()) << role;
  EXPECT_FALSE(ny.data(Qt::UserRole).isValid());
  // The role numbers are pinned because SettersRefreshOnlyTheirRows compares the emitted role
  // lists with plain numbers.
  EXPECT_EQ(R::ConnectedTargetRole, 272);
  EXPECT_EQ(R::FavoriteRole, 267);
  // No connected node: the selected one is in use.
  nodes.connected = NodeInfo{};
  // The connected node is cleared first because it takes precedence: the tooltip says "Selected
  // server" only when nothing is connected.
  nodes.selected = nodes.nodes[0];
  tree.rebuild(groups, nodes);
  const QModelIndex selected = tree.index(0, 0, tree.index(1, 0, tree.index(0, 0)));
  EXPECT_TRUE(selected.data(R::SelectedRole).toBool());
  EXPECT_FALSE(selected.data(R::ConnectedRole).toBool());
  EXPECT_EQ(selected.data(Qt::ToolTipRole), "Selected server");
  EXPECT_TRUE(tree.index(1, 0, tree.index(1, 0)).data(R::FavoriteRole).toBool());  // kept
}

TEST(CatalogTreeModel, SettersRefreshOnlyTheirRows) {
  const auto [groups, nodes] = decodedCatalog();
  NodeGroupsInfo twice = groups;
  // A second row for the same node shows that a favourite change reaches each place where the node
  // is listed.
  twice.tabs[1].node_ids.append("101");  // New York also listed in the Free tab
  CatalogTreeModel tree;
  Tester tester(&tree, Tester::FailureReportingMode::Fatal);
  tree.rebuild(twice, nodes);
  // The spies start after the rebuild, so its reset is not counted and later signals come from the
  // setters alone.
  QSignalSpy changed(&tree, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&tree, &QAbstractItemModel::modelReset);

  // The tab row carries the selector "vip" as well, yet only one row is refreshed: the "Smart
  // Connect" row below it.
  tree.setConnectedMatch("vip");
  ASSERT_EQ(changed.size(), 1);
  changed.clear();
  tree.setConnectedMatch("vip");
  EXPECT_EQ(changed.size(), 0);
  // Moving the match refreshes two rows: the old target, which loses the mark, and the new one,
  // which gains it.
  tree.setConnectedMatch("vip:#12");
  ASSERT_EQ(changed.size(), 2);
  const QModelIndex vip = tree.index(0, 0);
  EXPECT_EQ(changed[0][0].toModelIndex(), tree.index(0, 0, vip));  // its "Smart Connect"
  EXPECT_EQ(changed[1][0].toModelIndex(), tree.index(1, 0, vip));  // group 12
  for (const QList<QVariant>& signal : changed) {
    // Equal corners mean that each signal covers a single row.
    EXPECT_EQ(signal[0], signal[1]);
    // 272 is ConnectedTargetRole, 3 is Qt::ToolTipRole and 12 is Qt::AccessibleDescriptionRole;
    // the two texts change together with the mark.
    EXPECT_EQ(signal[2].value<QList<int>>(), (QList<int>{272, 3, 12}));
  }
  changed.clear();

  tree.setFavoriteNodeIds({"101"});
  ASSERT_EQ(changed.size(), 2);
  for (const QList<QVariant>& signal : changed) {
    EXPECT_EQ(signal[0].toModelIndex().data(CatalogTreeModel::NodeIdRole), "101");
    EXPECT_EQ(signal[2].value<QList<int>>(), QList<int>{267});
  }
  changed.clear();
  tree.setFavoriteNodeIds({"101"});
  EXPECT_EQ(changed.size(), 0);
  // The setters must never reset the model, since a reset makes attached views lose their
  // selection and expanded rows.
  EXPECT_EQ(reset.size(), 0);
}

TEST(CatalogFilterModel, SameTokensFilterOnce) {
  const auto [groups, nodes] = decodedCatalog();
  CatalogTreeModel tree;
  tree.rebuild(groups, nodes);
  CatalogFilterModel filter;
  filter.setSourceModel(&tree);
  Tester tester(&filter, Tester::FailureReportingMode::Fatal);
  QSignalSpy removed(&filter, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&filter, &QAbstractItemModel::rowsInserted);
  filter.setFilterText("de");
  // Rows that leave and rows that return are added up, so later filtering in either direction
  // would change the total.
  const int afterFirst = int(removed.size() + inserted.size());
  EXPECT_GT(afterFirst, 0);
  filter.setFilterText("de ");
  filter.setFilterText("DE");
  EXPECT_EQ(removed.size() + inserted.size(), afterFirst);
  // The title "Germany - Frankfurt" does not contain "de", so the search text holds more than the
  // title. "Federation" does contain it, inside the word, and its row stays hidden.
  EXPECT_EQ(dumpRows(filter),
            (QStringList{"tab Premium  selector=vip", "  node Germany - Frankfurt"}));
}

// The filter's rule written plainly: a row is visible when it is not a "Smart Connect" row and
// its path, or the path of a row below it, matches every term; its parent must be visible too.
bool plainPathMatches(const QModelIndex& index, const QList<CatalogSearchTerm>& terms) {
  if (!index.isValid() || index.data(CatalogTreeModel::SmartConnectRole).toBool()) return false;
  QStringList texts;
  // Walking up and prepending puts the tab first. Joining the levels lets one query draw on
  // several of them, and a term that matches a group also matches the rows below it.
  for (QModelIndex at = index; at.isValid(); at = at.parent()) {
    texts.prepend(at.data(CatalogTreeModel::SearchTextRole).toString());
  }
  return textMatchesSearchTerms(texts.join(QLatin1Char(' ')), terms);
}

// Looks at all levels below the row, so a tab stays visible for a match two or three levels down.
// The row itself is not tested here.
bool plainDescendantMatches(const QAbstractItemModel& model, const QModelIndex& index,
                            const QList<CatalogSearchTerm>& terms) {
  for (int row = 0; row < model.rowCount(index); ++row) {
    const QModelIndex child = model.index(row, 0, index);
    if (plainPathMatches(child, terms) || plainDescendantMatches(model, child, terms)) return true;
  }
  return false;
}

QStringList plainVisibleRows(const QAbstractItemModel& model, const QString& query,
                             const QModelIndex& parent = {}, int depth = 0) {
  const QList<CatalogSearchTerm> terms = compileSearchTerms(query);
  // Whether the filter is active depends on the text, not on the terms: "-" compiles to no terms
  // but still hides "Smart Connect", while blanks show everything.
  const bool active = !query.trimmed().isEmpty();
  QStringList lines;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    bool accept = true;
    if (active) {
      accept = !index.data(CatalogTreeModel::SmartConnectRole).toBool() &&
               (terms.isEmpty() || plainPathMatches(index, terms) ||
                plainDescendantMatches(model, index, terms));
    }
    // Skipping a row skips its subtree as well, which keeps the rule that a visible row has a
    // visible parent.
    if (!accept) continue;
    lines << QString(depth * 2, QLatin1Char(' ')) + index.data().toString()
          << plainVisibleRows(model, query, index, depth + 1);
  }
  return lines;
}

// Must build its lines exactly as plainVisibleRows does, indent and full display text, because the
// two lists are compared directly.
QStringList titles(const QAbstractItemModel& model, const QModelIndex& parent = {}, int depth = 0) {
  QStringList lines;
  for (int row = 0; row < model.rowCount(parent); ++row) {
    const QModelIndex index = model.index(row, 0, parent);
    lines << QString(depth * 2, QLatin1Char(' ')) + index.data().toString()
          << titles(model, index, depth + 1);
  }
  return lines;
}

TEST(CatalogFilterModel, MatchesThePlainRuleOnRandomCatalogs) {
  // The fixed seed makes a run repeatable, so a failing round can be reached again.
  QRandomGenerator random(8211);
  // With so few letters, short queries hit often, and the codes "de" and "ad" can also turn up
  // inside names.
  const QString alphabet = QStringLiteral("abde ");
  const auto word = [&](int max) {
    QString text;
    const int length = 1 + int(random.bounded(max));
    for (int i = 0; i < length; ++i) text += alphabet[int(random.bounded(4))];
    return text;
  };
  const QStringList tiers{"VIP", "favorite", "FREE", "Gold", ""};
  const QStringList codes{"us", "de", "ad", "", "xx"};
  for (int round = 0; round < 40; ++round) {
    NodesInfo nodes = nodeList({});
    const int nodeCount = 1 + int(random.bounded(60));
    for (int i = 0; i < nodeCount; ++i) {
      nodes.nodes.append(node(QString::number(100 + i), word(6) + ' ' + word(4),
                              codes[int(random.bounded(codes.size()))]));
    }
    // The range goes three past the last node: with 10 nodes the ids run from 100 to 112, and 110
    // to 112 give "unavailable" rows. Repeated ids are possible too.
    const auto randomId = [&] { return QString::number(100 + int(random.bounded(nodeCount + 3))); };
    // The lambda calls itself, which needs a named std::function. Depth starts at 1 and subgroups
    // are added below 3, so groups nest at most three levels deep.
    std::function<NodeGroupInfo(int)> randomGroup = [&](int depth) {
      GroupBuilder g = group(QString::number(random.bounded(30)), codes[int(random.bounded(5))],
                             int(random.bounded(3)))
                           .named(word(5));
      const int ids = int(random.bounded(4));
      for (int i = 0; i < ids; ++i) g.info.node_ids.append(randomId());
      if (depth < 3) {
        const int subs = int(random.bounded(3));
        for (int i = 0; i < subs; ++i) g.sub(randomGroup(depth + 1));
      }
      return g.info;
    };
    NodeGroupsInfo groups = catalog({});
    const int tabCount = 1 + int(random.bounded(4));
    for (int t = 0; t < tabCount; ++t) {
      TabBuilder tb = tab(tiers[int(random.bounded(tiers.size()))]);
      const int groupCount = int(random.bounded(4));
      for (int i = 0; i < groupCount; ++i) tb.group(randomGroup(1));
      const int ids = int(random.bounded(3));
      for (int i = 0; i < ids; ++i) tb.info.node_ids.append(randomId());
      groups.tabs.append(tb.info);
    }
    CatalogTreeModel tree;
    tree.rebuild(groups, nodes);
    CatalogFilterModel filter;
    filter.setSourceModel(&tree);
    Tester tester(&filter, Tester::FailureReportingMode::Fatal);
    const QString queryAlphabet = QStringLiteral("abde -_1");
    // One filter serves all 15 queries of a round, so the change from one query's rows to the next
    // is checked as well as each result.
    for (int q = 0; q < 15; ++q) {
      QString query;
      // Zero to four characters, so empty and blank queries occur too, as do ones made only of
      // separators.
      const int length = int(random.bounded(5));
      for (int i = 0; i < length; ++i)
        query += queryAlphabet[int(random.bounded(queryAlphabet.size()))];
      filter.setFilterText(query);
      // ASSERT stops at the first difference and prints the round and the query needed to trace
      // it.
      ASSERT_EQ(titles(filter), plainVisibleRows(tree, query))
          << "round " << round << " query '" << query << "'";
    }
  }
}

}  // namespace
}  // namespace velto::gui
