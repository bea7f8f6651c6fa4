// The node list narrowed by a selector over the sample catalog, the region-only filter of a
// catalog without memberships, the three no-match texts, and the tabs the listing is arranged by.
#include "app/node_filter.h"

#include <gtest/gtest.h>

#include "support/state_fixture.h"

namespace velto::app {
namespace {

using state::CatalogTab;
using state::NodesResponse;
using Strings = std::vector<std::string>;

// A reply whose selected and connected nodes lie in different regions, so a selector can keep one
// and drop the other: "hk" keeps 101 and drops 301, "de" does the reverse, and "jp" drops both.
// Stale and PingRunning are true so that the tests can see them carried through the filter. The
// file then follows the same selectors into the choice of tabs, which describe turns into short
// strings for comparison.
NodesResponse sampleReply(const state::Catalog& c) {
  NodesResponse r;
  r.Nodes = c.Nodes;
  r.Stale = true;
  r.PingRunning = true;
  r.LastUpdated = c.LastUpdated;
  r.Selected = c.Nodes[5];   // 301, de
  r.Connected = c.Nodes[0];  // 101, hk
  return r;
}

// Keeps the order of the nodes, so comparing the lists also checks that filtering does not reorder
// them.
Strings ids(const std::vector<state::Node>& nodes) {
  Strings out;
  for (const auto& n : nodes) out.push_back(n.ID);
  return out;
}

// The catalog's tabs and groups with every membership removed.
std::vector<CatalogTab> withoutMemberships(std::vector<CatalogTab> tabs) {
  // A std::function, because the lambda has to call itself for the subgroups. The tabs were passed
  // by value, so the caller's catalog keeps its memberships.
  std::function<void(state::CatalogGroup&)> strip = [&](state::CatalogGroup& g) {
    g.NodeIDs.clear();
    for (auto& s : g.Subgroups) strip(s);
  };
  for (auto& t : tabs) {
    t.NodeIDs.clear();
    for (auto& g : t.Groups) strip(g);
  }
  return tabs;
}

// Runs selectors over three sets of tabs: the full ones, the same without memberships, and none at
// all. With memberships a selector can match tabs, groups, regions and names; without them only
// the region counts.
TEST(NodeFilter, Filters) {
  state::Catalog c = testing::SampleCatalog();
  // Adds a group without nodes to the VIP tab, for the row in which a selector matches a group and
  // still finds nothing. It must come before the copies below are made.
  c.Tabs[2].Groups.push_back({.ID = 61, .Name = "Empty", .Code = "emp"});
  const std::vector<CatalogTab> bare = withoutMemberships(c.Tabs);
  const NodesResponse reply = sampleReply(c);
  // The tabs are held by pointer, so the catalog, the bare copy and the empty list must stay alive
  // and unchanged while the rows run.
  struct Row {
    std::string where, selector;
    const std::vector<CatalogTab>* tabs;
    std::string error;  // empty: the filter succeeds
    Strings nodes = {};
    // nullopt means that the filtered reply must have no such node, which is the case when it lies
    // outside the selector.
    std::optional<std::string> selected = std::nullopt, connected = std::nullopt;
    Strings matched_by = {};
  };
  const std::vector<CatalogTab> none;
  const Row rows[] = {
      {"nothing matches", "zzz", &c.Tabs,
       "selector \"zzz\" did not match any group, region, or node name in cached catalog"},
      {"a group without members", "emp", &c.Tabs,
       "selector \"emp\" matched group VIP/emp but currently maps to no cached nodes; run `velto "
       "node refresh` first"},
      {"no memberships: a node ID matches nothing", "101", &bare,
       "selector \"101\" did not match any group, region, or node name in cached catalog; run "
       "`velto node refresh` first"},
      {"no tabs at all: quoted with escapes", "a\"b", &none,
       "selector \"a\\\"b\" did not match any group, region, or node name in cached catalog; run "
       "`velto node refresh` first"},
      {"no memberships: the region alone, the connected node dropped",
       " JP ",
       &bare,
       "",
       {"201", "202"},
       std::nullopt,
       std::nullopt,
       {"region"}},
      {"no memberships: the selected node kept in its region",
       "de",
       &bare,
       "",
       {"301"},
       "301",
       std::nullopt,
       {"region"}},
      {"the selected node dropped outside the selector",
       "hk",
       &c.Tabs,
       "",
       {"101", "102", "103"},
       std::nullopt,
       "101",
       {"group"}},
      {"the connected node dropped outside the selector",
       "vip jp",
       &c.Tabs,
       "",
       {"201", "202"},
       std::nullopt,
       std::nullopt,
       {"tab", "group"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.where);
    Result<filteredNodes> got = filterNodesBySelectorInTabs(row.selector, *row.tabs, reply);
    // Error rows compare the complete message and go on to the next row, since there is no result
    // to look at. The advice to refresh is missing when the tabs have memberships and simply
    // nothing matches.
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ids(got->reply.Nodes), row.nodes);
    // Turns the node into an optional ID, so one comparison catches a node that was wrongly
    // dropped, wrongly kept or exchanged for another.
    EXPECT_EQ(got->reply.Selected ? std::optional(got->reply.Selected->ID) : std::nullopt,
              row.selected);
    EXPECT_EQ(got->reply.Connected ? std::optional(got->reply.Connected->ID) : std::nullopt,
              row.connected);
    // The order counts too: "vip jp" reports the tab before the group.
    EXPECT_EQ(got->match.MatchedBy, row.matched_by);
    // Narrowing changes the nodes only; the flags and the time of the update stay those of the
    // full reply.
    EXPECT_TRUE(got->reply.Stale);
    EXPECT_TRUE(got->reply.PingRunning);
    EXPECT_EQ(got->reply.LastUpdated, reply.LastUpdated);
  }
  // The region result of the region-only filter holds the kept nodes and nothing else.
  Result<filteredNodes> region = filterNodesBySelectorInTabs(" jp ", bare, reply);
  ASSERT_TRUE(region);
  // The selector is stored without its blanks, and the summary below prints it in that form.
  EXPECT_EQ(region->match.Selector, "jp");
  EXPECT_EQ(ids(region->match.RegionNodes), (Strings{"201", "202"}));
  EXPECT_EQ(region->match.IDs.size(), 2u);
  EXPECT_TRUE(region->match.Groups.empty());
  EXPECT_TRUE(region->match.NameNodes.empty());
  EXPECT_FALSE(region->match.Scoped);
  EXPECT_EQ(region->match.MatchedBySummary(), "matched by: region(jp)");
}

// Each tab as "NAME[group codes, a parent followed by its subgroups' codes in braces]".
std::string describe(const std::vector<CatalogTab>& tabs) {
  std::string out;
  for (const CatalogTab& t : tabs) {
    out += t.GroupType + "[";
    for (const auto& g : t.Groups) {
      // The number is the count of the group's own members, so hk with two members and the
      // subgroup kln becomes "hk(2){kln}". Subgroups show their code alone.
      out += g.Code + "(" + std::to_string(g.NodeIDs.size()) + "){";
      for (const auto& s : g.Subgroups) out += s.Code;
      out += "}";
    }
    out += "]";
  }
  return out;
}

// A selector that names a tab shows that whole tab, even when it goes on to name a group in it.
// One that matches groups only shows just those groups, and the remaining rows keep every tab.
TEST(NodeFilter, DisplayTabs) {
  state::Catalog c = testing::SampleCatalog();
  // Described before any row changes its copy. The "hk" row adds only a node, so this text still
  // holds for its tabs.
  const std::string all = describe(c.Tabs);
  struct Row {
    std::string selector, tabs;
    std::function<void(state::Catalog&)> tweak = nullptr;
  };
  const Row rows[] = {
      {"vip", "VIP[hk(2){kln}jp(2){}]"},
      {"vip hk", "VIP[hk(2){kln}jp(2){}]"},
      {"vip:hk", "VIP[hk(2){kln}jp(2){}]"},
      {"hong kong", all},
      {"jp", "VIP[jp(2){}]"},      // a group code: the matched group alone
      {"kln", "VIP[hk(0){kln}]"},  // a subgroup: its parent without members, only that subgroup
      {"hon", all},                // text search
      {"202", all},                // a node ID
      {"", all},
      {"hk", all,  // group and region
       [](state::Catalog& c) { c.Nodes.push_back({.ID = "104", .Region = "hk"}); }},
      {"vip", "FREE[vip(1){}]VIP[VIP(1){}]",  // groups coded vip and VIP: those groups alone
       [](state::Catalog& c) {
         // The selector now fits the VIP tab and two group codes at once. The groups win: hk and
         // jp of the VIP tab are missing from the expected text, and each added group shows its
         // one member.
         c.Tabs[1].Groups.push_back({.ID = 51, .Code = "vip", .NodeIDs = {"301"}});
         c.Tabs[2].Groups.push_back({.ID = 52, .Code = "VIP", .NodeIDs = {"101"}});
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    // Each row works on its own copy, so the groups added by one do not reach the next.
    state::Catalog cat = c;
    if (row.tweak) row.tweak(cat);
    selectorMatchResult m;
    // An empty selector skips the matching and passes a default result, which must still give all
    // tabs.
    if (!row.selector.empty()) m = collectSelectorCandidates(row.selector, cat.Tabs, cat.Nodes);
    EXPECT_EQ(describe(nodeListDisplayTabsForSelector(cat.Tabs, row.selector, m)), row.tabs);
  }
}

// Matches whose tab names differ only in case share one tab, which keeps the first spelling and
// place: "vip" takes in both "VIP" matches. A blank tab name becomes "group".
TEST(NodeFilter, SyntheticTabsShareOneNamePerCase) {
  state::CatalogGroup a{.ID = 1, .Code = "a", .NodeIDs = {"1"}};
  state::CatalogGroup b{.ID = 2, .Code = "b", .NodeIDs = {"2"}};
  // Has a member of its own, so the p(0) in the result shows that a parent is copied without its
  // members. Two matches under the same parent give two copies, each with only its matched
  // subgroup.
  state::CatalogGroup parent{.ID = 3, .Code = "p", .NodeIDs = {"3"}, .Subgroups = {a, b}};
  std::vector<state::CatalogGroupMatch> matches = {
      {"vip", std::nullopt, a}, {"VIP", parent, a}, {" ", std::nullopt, b}, {"VIP", parent, b}};
  EXPECT_EQ(describe(nodeListTabsForGroupMatches(matches)),
            "vip[a(1){}p(0){a}p(0){b}]group[b(1){}]");
  EXPECT_TRUE(nodeListTabsForGroupMatches({}).empty());
}

}  // namespace
}  // namespace velto::app
