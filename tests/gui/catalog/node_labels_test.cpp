// Node labels, badges, group kinds and the node in use, as tables over small catalogs.
#include <QDateTime>

#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_groups.h"
#include "gui/catalog/node_in_use.h"
#include "gui/catalog/node_labels.h"
#include "support/gui/catalog_fixtures.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::runtime;
using fixtures::tab;

TEST(NodeLabels, BracketTagsSplitLeadingFromTrailing) {
  // The last field counts the tags before the text: "12" and "us" make 2, while "Premium" follows
  // the text. The double space inside the name is collapsed.
  const BracketTags split = splitBracketTags("[12] [us] Los  Angeles [Premium]");
  EXPECT_EQ(split, (BracketTags{"Los Angeles", {"12", "us", "Premium"}, 2}));
  // An empty tag is skipped without ending the leading run.
  EXPECT_EQ(splitBracketTags("[ ] [7] x [8]"), (BracketTags{"x", {"7", "8"}, 1}));
  // The first all-digit tag of the leading run is taken, so "us" is passed over. "456" stands
  // after the text and is never considered, as the next case shows on its own.
  EXPECT_EQ(leadingNumericTag("[us] [123] Chicago [456]"), "123");
  EXPECT_EQ(leadingNumericTag("Chicago [456]"), "");
}

// The parts are, in order, the title, the region code, the region's name and the badges. Each row
// gives a node and a runtime label, which may be empty.
TEST(NodeLabels, PartsTable) {
  struct Case {
    const char* what;
    NodeInfo node;
    QString label;
    NodeLabelParts parts;
  };
  // Filled by hand, with nothing but an ID, so title, region and badges have to come from the
  // runtime label.
  NodeInfo nameless;
  nameless.id = "123";
  NodeInfo bare = node("77", "");
  // Two rules are easy to break here. A tag list that is present, even empty, decides the badges,
  // so Osaka's bracketed words leave the title but do not become badges. In the last row "12"
  // repeats the node's ID and is dropped, whereas "us" differs from the node's region "fr" and
  // therefore stays as a badge.
  const Case cases[] = {
      {"tag removed from the name",
       node("1", "Tokyo 3 [Premium]", "jp", QStringList{"Premium"}),
       {},
       {"Tokyo 3", "jp", "Japan", {"Premium"}}},
      {"tags removed in tag order",
       node("2", "Tokyo [a] [b]", "", QStringList{"b", "a"}),
       {},
       {"Tokyo", "", "", {"b", "a"}}},
      {"present but empty tags",
       node("3", "Osaka [Fast] [Streaming]", "jp", QStringList{}),
       {},
       {"Osaka", "jp", "Japan", {}}},
      {"runtime label of a nameless node",
       nameless,
       "[123] [us] Chicago",
       {"Chicago", "us", "United States", {}}},
      {"unknown region", node("4", "Somewhere", "xx"), {}, {"Somewhere", "xx", "XX", {}}},
      {"id as the last title", bare, {}, {"77", "", "", {}}},
      {"leading region tag other than the node's",
       node("12", "", "fr"),
       "[12] [us] Paris [Streaming]",
       {"Paris", "fr", "France", {"us", "Streaming"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(nodeLabelParts(c.node, c.label), c.parts) << c.what;
}

TEST(NodeLabels, BadgesCollapseByCaseAndLoseIsolates) {
  // Duplicates are found without regard to case, and the first spelling is the one kept.
  EXPECT_EQ(normalizedBadges({"Premium", "premium", "PREMIUM"}), QStringList{"Premium"});
  // The directional isolate characters are removed and a line break becomes a space, so a badge
  // stays on one line.
  EXPECT_EQ(normalizedBadges({QString::fromUtf8("\u2068Fast\u2069"), "a\nb"}),
            (QStringList{"Fast", "a b"}));
  // Emptiness is judged after the cleaning: a badge made only of isolates or spaces disappears.
  EXPECT_EQ(normalizedBadges({QString::fromUtf8("\u2066\u2069"), " "}), QStringList{});
  // This node has no tag list at all, so the bracket in its name supplies the badge, unlike a node
  // whose list is present but empty.
  EXPECT_EQ(nodeTagLabels(node("5", "X [Gaming]")), QStringList{"Gaming"});
}

TEST(NodeLabels, PrefixedTitleAndUptime) {
  // The prefix is left out when the title already begins with it in any case, which avoids "japan
  // - Japan Tokyo".
  EXPECT_EQ(prefixedTitle("japan", "Japan Tokyo"), "Japan Tokyo");
  EXPECT_EQ(prefixedTitle("Japan", "Tokyo"), "Japan - Tokyo");
  // With one side empty the separator goes too, and the other side is trimmed.
  EXPECT_EQ(prefixedTitle(" Japan ", ""), "Japan");
  EXPECT_EQ(prefixedTitle("", ""), "");
  // At most two units are shown and the rest is cut, not rounded: 3599 s stays "59m", and 90060 s,
  // a day, an hour and a minute, is "1d 1h". Negative spans count as less than a minute.
  const std::pair<qint64, const char*> uptimes[] = {
      {-5, "less than 1m"}, {59, "less than 1m"}, {60, "1m"},       {3599, "59m"},
      {3600, "1h"},         {3660, "1h 1m"},      {5400, "1h 30m"}, {86400, "1d"},
      {90000, "1d 1h"},     {90060, "1d 1h"},     {97200, "1d 3h"},
  };
  for (const auto& [seconds, text] : uptimes) EXPECT_EQ(formatUptime(seconds), text) << seconds;
}

TEST(NodeLabels, TextsWithGroupCountry) {
  // Node 101 is listed under both tabs. The country name has to come from the VIP group, so "My
  // US" must not turn up in the texts below.
  const NodeGroupsInfo groups = catalog({
      tab("favorite").group(group("9", "us").named("My US").nodes({"101"})),
      tab("VIP").group(group("12", "US", 2).named("United States").nodes({"101"})),
  });
  const NodeInfo ny = node("101", "New York 1", "us", QStringList{"Premium", "P2P"});
  EXPECT_EQ(nodeLabel(ny, false, groups), "United States - New York 1 - Premium \u00b7 P2P");
  // The flag drops the country from the text, and the badges move to a second line.
  EXPECT_EQ(nodeItemText(ny, true, groups), "New York 1\nPremium \u00b7 P2P");
  EXPECT_EQ(nodeDisplayText(ny, {}, groups), "United States - New York 1 - Premium \u00b7 P2P");
  // There are no groups to ask here, so the country's name has to come from the region code "us";
  // it happens to equal the group's name.
  EXPECT_EQ(nodeDisplayTextWithoutGroups(ny, {}),
            "United States - New York 1 - Premium \u00b7 P2P");
  EXPECT_EQ(nodeDisplayText(NodeInfo{}, {}, groups), "<none>");
  const NodeGroupInfo de = group("13", "DE").named("Germany");
  EXPECT_EQ(singleNodeGroupText(de, node("103", "Frankfurt", "de", QStringList{"Fast"})),
            "Germany - Frankfurt\nFast");
  // A node without a name adds nothing to the group's name, and its ID is not shown in its place.
  // A node without an ID, next, has no label at all.
  EXPECT_EQ(nodeMenuLabel(de, node("103", "", "de")), "Germany");
  EXPECT_EQ(nodeMenuLabel(de, NodeInfo{}), "");
}

TEST(CatalogGroups, KindsAndCountryGroupNames) {
  // A group without a name shows its region before its ID would be considered; with neither name
  // nor region a generic word is used.
  EXPECT_EQ(groupDisplayName(group("7", "de")), "de");
  EXPECT_EQ(groupDisplayName(group("")), "Group");
  // Two conditions hold together: the region is a known country and exactly one node ID is listed.
  // "XX" fails the first, and a blank ID fails the second because it does not count as a node.
  EXPECT_TRUE(isSingleNodeCountryGroup(group("1", "DE").nodes({" 3 "})));
  EXPECT_FALSE(isSingleNodeCountryGroup(group("1", "XX").nodes({"3"})));
  EXPECT_FALSE(isSingleNodeCountryGroup(group("1", "DE").nodes({"  "})));
  // The tab has to be the favourite one; then either the region "FAV" or the name "Favorites" is
  // enough, spaces and case aside. The same group under VIP is therefore an ordinary one.
  EXPECT_TRUE(isFavoritesGroup(tab(" FAVORITE "), group("1", "FAV")));
  EXPECT_TRUE(isFavoritesGroup(tab("favorite"), group("1").named(" Favorites ")));
  EXPECT_FALSE(isFavoritesGroup(tab("VIP"), group("1", "FAV")));

  // Only the favourite tab names Japan; the shallowest US group wins, the first at equal depth.
  const NodeGroupsInfo groups = catalog({
      tab("favorite").group(group("1", "jp").named("Fav Japan")),
      tab("VIP")
          .group(group("2", "").named("America").sub(group("3", "us").named("Deep US")))
          .group(group("4", "us").named(" Top US ").nodes({"9"}))
          .group(group("5", "us").named("Second US")),
      tab("FREE").group(group("6", "us").named("Free US")),
  });
  EXPECT_EQ(countryGroupNameForRegion(groups, "JP"), "");
  // "Deep US" is met first when reading down the tab but lies one level lower, so a plain
  // depth-first search would return the wrong group. The name comes back trimmed.
  EXPECT_EQ(countryGroupNameForRegion(groups, " us "), "Top US");
  NodeGroupsInfo invalid = groups;
  // The copy still holds all its tabs; the flag alone makes the lookup return nothing.
  invalid.valid = false;
  EXPECT_EQ(countryGroupNameForRegion(invalid, "us"), "");

  // Listed by a group and its subgroup: found through the subgroup, which names it.
  const NodeGroupInfo america = group("2", "us").named("America").nodes({"42"}).sub(
      group("3", "").named("East").sub(group("8", "us").named("New York State").nodes({"42"})));
  QList<const NodeGroupInfo*> path;
  ASSERT_TRUE(findGroupPath(america, "42", &path));
  // The path runs from the outer group inwards: IDs 2, 3 and 8. America lists node 42 itself, so
  // stopping at the first hit would give a path of one.
  ASSERT_EQ(path.size(), 3);
  EXPECT_EQ(path.back()->id, "8");
  EXPECT_FALSE(findGroupPath(america, "", &path));
  const NodeGroupsInfo nested = catalog({tab("VIP").group(america)});
  EXPECT_EQ(nodeCountryGroupName(node("42", "", "us"), nested), "New York State");
  // Node 43 is in no group, so its region decides, and the shallowest "us" group is America. Node
  // 42 above takes the name from its own path instead.
  EXPECT_EQ(nodeCountryGroupName(node("43", "", "us"), nested), "America");
}

// The fold carries one country down a chain of groups, together with a flag that is set once two
// groups disagree.
TEST(CatalogGroups, FoldsIdSetsAndMarkers) {
  GroupCountryFold fold = foldGroupCountry({}, group("1", "us"));
  EXPECT_TRUE(nodeMatchesGroupCountry(fold, node("1", "", "US")));
  fold = foldGroupCountry(fold, group("2", "Region"));  // not a country: unchanged
  EXPECT_EQ(fold, (GroupCountryFold{"us", false}));
  fold = foldGroupCountry(fold, group("3", "de"));
  EXPECT_EQ(fold, (GroupCountryFold{"de", true}));
  // After a conflict no country can be relied on, so even a node of the latest one, "de", does not
  // match.
  EXPECT_FALSE(nodeMatchesGroupCountry(fold, node("1", "", "de")));

  const NodeGroupsInfo groups = catalog({
      tab(" Favorite ")
          .nodes({" 1 ", ""})
          .group(group("g").nodes({"2"}).sub(group("h").nodes({"3"}))),
      tab("VIP").nodes({"4"}),
      tab("favorite").nodes({"5"}),
  });
  // Both favourite tabs contribute, along with groups at any depth. IDs are trimmed and empty ones
  // dropped, while node 4 belongs to VIP and stays out.
  EXPECT_EQ(favoriteNodeIds(groups), (QSet<QString>{"1", "2", "3", "5"}));
  // Only empty IDs are dropped here. The spaces of " b " are kept, so a caller has to trim its IDs
  // before building the set.
  EXPECT_EQ(nodeIdSet({"a", "", " b "}), (QSet<QString>{"a", " b "}));
  // Node 3 is found in the subgroup "h". The next line shows that " 3" is compared as it stands
  // and finds nothing.
  EXPECT_TRUE(groupContainsAnyNode(groups.tabs[0].groups[0], {"3"}));
  EXPECT_FALSE(groupContainsAnyNode(groups.tabs[0].groups[0], {" 3"}));
  EXPECT_TRUE(tabContainsAnyNode(groups.tabs[1], {"4"}));
  EXPECT_FALSE(tabContainsAnyNode(groups.tabs[1], {""}));

  NodesInfo nodes = nodeList({});
  nodes.selected = node("7", "Seven");
  // With nothing connected, the selected node carries the check mark itself.
  EXPECT_EQ(nodeMenuMarker(node("7", ""), nodes), (NodeMenuMarker{true, ""}));
  nodes.connected = node("8", "Eight");
  // Once another node is connected the mark moves there, and the selected one is told apart by a
  // suffix.
  EXPECT_EQ(nodeMenuMarker(node("7", ""), nodes), (NodeMenuMarker{false, " [selected]"}));
  EXPECT_EQ(nodeMenuMarker(node("8", ""), nodes), (NodeMenuMarker{true, ""}));
  // An empty node must not be taken for a match with an empty ID, so it gets no marker.
  EXPECT_EQ(nodeMenuMarker(NodeInfo{}, nodes), NodeMenuMarker{});
  // The connected node comes first and the selected one after it.
  EXPECT_EQ(activeNodeIds(nodes), (QStringList{"8", "7"}));
}

TEST(NodeInUse, ResolveInOrderWithTagLending) {
  // Node 123 is listed without tags on purpose, so that the tags checked below can only come from
  // the runtime's copy.
  NodesInfo nodes = nodeList({node("122", "Other"), node("123", "Chicago 1", "us")});
  nodes.selected = node("122", "Other");
  RuntimeInfo connected = runtime().connected("[123] [us] Chicago 1", "123");
  connected.connectedNode = node("123", "Chicago 1", "us", QStringList{"Premium"});
  CurrentNode cur = resolveCurrentNode(connected, nodes);
  EXPECT_EQ(cur.label, "[123] [us] Chicago 1");
  EXPECT_EQ(cur.node.id, "123");
  EXPECT_EQ(cur.node.tags, QStringList{"Premium"});  // lent by the runtime's copy

  // Selected label next; then a smart target means no node; another case of the word does not.
  RuntimeInfo selected = runtime().disconnected();
  selected.selectedNodeLabel = "[122] Other";
  // The leading number of the label, 122, leads to the node in the list.
  EXPECT_EQ(resolveCurrentNode(selected, nodes).node.id, "122");
  RuntimeInfo smart = runtime().disconnected().source("smart");
  EXPECT_EQ(resolveCurrentNode(smart, nodes), CurrentNode{});
  EXPECT_TRUE(hasNonNodeTarget(smart));
  RuntimeInfo upper = runtime().disconnected().source("Smart");
  EXPECT_FALSE(hasNonNodeTarget(upper));
  // "Smart" is not the reserved word, so the search goes on to the list's selected node, 122.
  EXPECT_EQ(resolveCurrentNode(upper, nodes).node.id, "122");

  // No tunnel state: the list's connected node, else its selected one.
  RuntimeInfo idle = runtime();
  // Set only now; from here the list has both a connected and a selected node, and the connected
  // one wins.
  nodes.connected = node("123", "Chicago 1", "us");
  EXPECT_EQ(resolveCurrentNode(idle, nodes).node.id, "123");
  // A known ID that the list lacks falls back to the runtime's own copy.
  RuntimeInfo missing = runtime().connected("[999] Gone", "999");
  missing.connectedNode = node("999", "Gone");
  // The ID is known, so the answer has to be node 999 and not the list's connected node 123.
  EXPECT_EQ(resolveCurrentNode(missing, nodes).node.name, "Gone");
}

TEST(NodeInUse, TargetsAndConnectedIds) {
  RuntimeInfo profile = runtime().disconnected();
  profile.selectedProfile.id = "p1";
  EXPECT_TRUE(hasNonNodeTarget(profile));
  EXPECT_TRUE(isProfileConnection(profile));
  // The flag ends the profile connection but leaves the profile's ID in place, which is why the
  // two predicates part ways here.
  profile.reconnectTargetCleared = true;
  EXPECT_FALSE(isProfileConnection(profile));
  EXPECT_TRUE(hasNonNodeTarget(profile));  // a cleared target is still not a node
  RuntimeInfo invalid = profile;
  invalid.valid = false;
  // The profile's ID is still set, but an invalid runtime is not read for a target.
  EXPECT_FALSE(hasNonNodeTarget(invalid));

  // The stored connected ID is read only while the runtime counts as connected.
  RuntimeInfo stored = runtime().disconnected();
  stored.connectedNodeId = "123";
  EXPECT_EQ(activeConnectedNodeId(stored), "");
  // The stored ID, trimmed, goes before the number in the label. Without one, as in the next line,
  // the label's leading tag 124 is used.
  EXPECT_EQ(activeConnectedNodeId(runtime().connected("[124] x", " 123 ")), "123");
  EXPECT_EQ(activeConnectedNodeId(runtime().connected("[124] x")), "124");
}

TEST(NodeInUse, ConnectedNodeTitle) {
  struct Case {
    const char* where;
    RuntimeInfo runtime;
    QString want;
  };
  RuntimeInfo stored = runtime().disconnected();
  stored.connectedNodeId = "123";
  // The stored ID wins over the label when there is one. Otherwise only tags at the end of the
  // label are cut, so "[124]" at its start survives.
  const Case cases[] = {
      {"not connected", stored, ""},
      {"the runtime's id, trimmed", runtime().connected("[124] x", " 123 "), "123"},
      {"trailing tags cut", runtime().connected("[124] Tokyo Free 1 [JP] [Free]"),
       "[124] Tokyo Free 1"},
      {"no tags", runtime().connected("Osaka"), "Osaka"},
      {"an unmatched bracket stays", runtime().connected("Osaka ]"), "Osaka ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(connectedNodeTitle(c.runtime), c.want) << c.where;
}

TEST(NodeInUse, LocationTexts) {
  const NodeGroupsInfo groups =
      catalog({tab("VIP").group(group("12", "US").named("United States").nodes({"101"}))});
  NodesInfo nodes = nodeList({node("101", "New York 1", "us")});
  // The flag shows up only in the menu text, as "(stale)"; the status line below is built from the
  // same list and leaves it out.
  nodes.stale = true;
  const RuntimeInfo connected =
      runtime().connected("[101] [us] New York 1", "101").since("2026-01-01T10:00:00Z");
  const QDateTime now = QDateTime::fromString("2026-01-01T11:30:10Z", Qt::ISODate);
  // The current time is passed in, so the result does not depend on the clock: 1 h 30 min 10 s
  // gives "1h 30m".
  EXPECT_EQ(locationStatusLine(connected, nodes, now), "Location: New York 1 \u00b7 1h 30m");
  RuntimeInfo unparsable = connected;
  unparsable.connectedSince = "yesterday";
  EXPECT_FALSE(connectedSince(unparsable).isValid());
  // Without a valid start time the duration is left out together with its separator.
  EXPECT_EQ(locationStatusLine(unparsable, nodes, now), "Location: New York 1");
  EXPECT_EQ(currentLocationText(connected, nodes, groups), "United States - New York 1");
  EXPECT_EQ(currentLocationMenuText(connected, nodes, groups),
            "Current: United States - New York 1 (stale)");
  EXPECT_EQ(currentNodeLabel(connected, nodes), "New York 1");
  EXPECT_EQ(currentNodeRegion(connected, nodes), "us");
  // A smart target resolves to no node, so the label and region are those of an empty node, while
  // the title names the target as "Auto".
  const RuntimeInfo none = runtime().disconnected().source("smart");
  EXPECT_EQ(currentNodeLabel(none, nodes), "<none>");
  EXPECT_EQ(currentNodeRegion(none, nodes), "");
  EXPECT_EQ(currentLocationTitle(none, nodes), "Auto");
  EXPECT_EQ(currentLocationMenuText(none, nodeList({}), groups), "Current: Auto");
}

}  // namespace
}  // namespace velto::gui
