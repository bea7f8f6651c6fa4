/*
 * Checks how a PersistentState turns text into catalog groups, nodes and connect targets, and how
 * those targets are shown. Each test builds its own state with CatalogState(), so a change made in
 * one cannot reach another. Describe() flattens a group match to a short string, which lets a
 * table hold hits and misses side by side. The target test is a sequence: its steps edit the same
 * state and rely on what earlier steps left in it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/state.h"

namespace velto::state {
namespace {

using Strings = std::vector<std::string>;

// Two tabs that share group names, a numbered VIP group, a "fav" group and a third level.
PersistentState CatalogState() {
  PersistentState st;
  st.Catalog.Nodes = {{.ID = "hk-1", .Name = "Hong Kong 1", .Region = "HK"},
                      {.ID = "us-1", .Name = "US West"},
                      {.ID = "jp-1", .Region = "JP"},
                      {.ID = "n12", .Name = "Twelve"}};
  // us-1 is listed here and again in group 40 of the FREE tab, so a lookup by node has two
  // candidates.
  CatalogGroup california{.ID = 31, .Name = "California", .Code = "ca", .NodeIDs = {"us-1"}};
  // Selectors do not reach this level, but node collection does, so jp-1 separates the two walks.
  CatalogGroup deep{.ID = 99, .Name = "Deep", .Code = "deep", .NodeIDs = {"jp-1"}};
  CatalogGroup oregon{.ID = 32, .Name = "Oregon", .Code = "or", .Subgroups = {deep}};
  // The padded " vip " comes back as "vip", while "FREE" keeps its case. Group 7 carries the name
  // "12", so "vip:12" meets both it and the group numbered 12.
  st.Catalog.Tabs = {
      {.GroupType = " vip ",
       .Groups = {{.ID = 12,
                   .Name = "United States",
                   .Code = "US",
                   .InternalName = "secret",
                   .NodeIDs = {"hk-1"},
                   .Subgroups = {california, oregon}},
                  {.ID = 7, .Name = "12", .Code = "x12"},
                  {.ID = 13, .Name = "Japan", .Code = "jp", .NodeIDs = {"n12"}}}},
      {.GroupType = "FREE",
       .Groups =
           {{.ID = 40, .Name = "United States", .Code = "us", .NodeIDs = {"us-1"}},
            {.ID = 41,
             .Name = "Asia",
             .Code = "asia",
             .Subgroups = {{.ID = 42, .Name = "Hong Kong", .Code = "hk", .NodeIDs = {"hk-1"}}}}}},
      {.GroupType = "FAVORITE", .Groups = {{.Name = "Favorites", .Code = " fav "}}},
  };
  return st;
}

// "tab/parent/group-id" of a match, "-" for none.
std::string Describe(const std::optional<CatalogGroupMatch>& m) {
  // An empty middle part marks a top-level group: "vip//12" against "vip/12/31" for a subgroup.
  if (!m) return "-";
  return m->Tab + "/" + (m->Parent ? std::to_string(m->Parent->ID) : "") + "/" +
         std::to_string(m->Group.ID);
}

TEST(LookupTest, SmartConnectSelectors) {
  PersistentState st = CatalogState();
  struct Case {
    std::string selector, want;
  };
  // A selector resolves when it leaves exactly one match. "us" fits groups 12 and 40 and fails;
  // "us:ca" succeeds because, of those two, just group 12 has a subgroup with that code.
  const Case cases[] = {
      {"VIP:#12", "vip//12"},
      {" vip : #13 ", "vip//13"},
      {"VIP:#0", "-"},
      {"VIP:#-3", "-"},
      {"VIP:#x", "-"},
      {"VIP:#99", "-"},  // third level: never found
      {"FREE:#12", "-"},
      {"#12", "-"},     // no colon: a group reference including the "#"
      {"vip:12", "-"},  // group 12 by number and the group named 12: two matches
      {"vip:jp", "vip//13"},
      {"free:US", "FREE//40"},
      {"us", "-"},  // one group per tab
      {"japan", "vip//13"},
      {"California", "vip/12/31"},
      {"us:ca", "vip/12/31"},
      {"asia:HK", "FREE/41/42"},
      {"United States:california", "vip/12/31"},
      {"us:deep", "-"},
      {"or:deep", "-"},
      {"favorite", "FAVORITE//0"},
      {"fav:favorite", "FAVORITE//0"},
      {"favorites:fav", "-"},  // not a tab word, and no subgroup
      {"secret", "-"},         // internal names are never compared
      {"a:b:c", "-"},
      {":ca", "-"},
      {"", "-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(st.LookupSmartConnectGroup(c.selector)), c.want) << c.selector;
  }
  // The plural lookup returns both matches, in tab order, where a selector would give up.
  std::vector<CatalogGroupMatch> all = st.FindCatalogGroups(" United States ");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(Describe(all[0]), "vip//12");
  EXPECT_EQ(Describe(all[1]), "FREE//40");
  EXPECT_TRUE(st.FindCatalogGroups("  ").empty());
}

TEST(LookupTest, NodeGroupsAndMembership) {
  PersistentState st = CatalogState();
  EXPECT_EQ(Describe(st.CatalogGroupForNodeID(" hk-1 ")), "vip//12");
  // Both tabs list this node. The first tab wins, and the subgroup is reported together with its
  // parent.
  EXPECT_EQ(Describe(st.CatalogGroupForNodeID("us-1")), "vip/12/31");
  EXPECT_EQ(Describe(st.CatalogGroupForNodeID("jp-1")), "-");
  EXPECT_EQ(Describe(st.CatalogGroupForNodeID("")), "-");

  const CatalogGroup& us = st.Catalog.Tabs[0].Groups[0];
  // A group's own node comes first, then those of its subgroups, down to the third level.
  EXPECT_EQ(CollectCatalogGroupNodeIDs(us), (Strings{"hk-1", "us-1", "jp-1"}));
  EXPECT_TRUE(CollectCatalogGroupNodeIDs(CatalogGroup{}).empty());
  EXPECT_TRUE(CatalogHasNodeMembership(st.Catalog.Tabs));
  CatalogGroup only_deep{.Subgroups = {{.Subgroups = {{.NodeIDs = {"z"}}}}}};
  EXPECT_TRUE(CatalogHasNodeMembership({{.Groups = {only_deep}}}));
  EXPECT_FALSE(CatalogHasNodeMembership({{.Groups = {{.Subgroups = {{}}}}}}));
  // Nodes listed on the tab itself count without any group.
  EXPECT_TRUE(CatalogHasNodeMembership({{.NodeIDs = {"a"}}}));

  EXPECT_TRUE(catalogGroupMatches("Favorite", {.Code = "fav"}));
  // An ID of 0 is not matched by number.
  EXPECT_FALSE(catalogGroupMatches("0", {.ID = 0}));
  EXPECT_FALSE(catalogGroupMatches("secret", {.InternalName = "secret"}));
  EXPECT_FALSE(catalogGroupMatches("", {.Name = ""}));
}

TEST(LookupTest, ConnectTargets) {
  PersistentState st = CatalogState();
  st.Profiles = {{.ID = "p1", .Name = "Office"}};
  auto target = [](const LastConnectTarget& t) {
    return t.Kind.str() + "|" + t.Value + "|" + t.NodeID + "|" + (t.Match ? "match" : "");
  };
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "smart|||");
  EXPECT_FALSE(st.HasReconnectHistory());

  st.LastConnect = {.Kind = "smart",
                    .Value = "VIP:#12",
                    .NodeID = " hk-1 ",
                    .Match = SmartMatch{.Kind = "tab-group"}};
  st.SelectedNodeID = "hk-1";
  // The selected node equals the trimmed node of the last connect, so that target is returned
  // whole, its padded NodeID and Match included.
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "smart|VIP:#12| hk-1 |match");
  st.SelectedNodeID = " us-1 ";
  // Selecting another node yields a plain node target, trimmed and without the old Match.
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "node|us-1|us-1|");
  st.SelectedProfileID = "missing";  // ignored: no such profile
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "node|us-1|us-1|");
  st.SelectedProfileID = "p1";
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "profile|p1||");

  st.SelectedProfileID.clear();
  st.SelectedNodeID.clear();
  st.LastConnect = {.Kind = "config", .Value = "/etc/x.json"};
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "config|/etc/x.json||");
  st.LastConnect = {.Kind = "legacy", .Value = "v"};
  // An unknown kind gives an empty target, yet its value still counts as history.
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "|||");
  EXPECT_TRUE(st.HasReconnectHistory());
  st.ConnectedNodeID = " jp-1 ";
  EXPECT_EQ(target(st.EffectiveStartupRecoveryTarget()), "node|jp-1|jp-1|");
  // ConnectedNodeID feeds the startup recovery target and leaves the reconnect target alone.
  EXPECT_EQ(target(st.EffectiveReconnectTarget()), "|||");
  st.LastConnect = {.NodeID = " x "};
  EXPECT_TRUE(st.HasReconnectHistory());
  st.LastConnect = {.Value = "  "};
  EXPECT_FALSE(st.HasReconnectHistory());

  struct Case {
    std::string kind, value, want;
  };
  // Nodes are found by ID or name and shown by ID. Kinds are compared exactly, so "Node" skips the
  // lookup and echoes the value.
  const Case cases[] = {
      {"node", " hk-1 ", "hk-1 [HK] Hong Kong 1"},
      {"node", "US West", "us-1 US West"},
      {"node", "jp-1", "jp-1 [JP]"},
      {"node", " nowhere ", "nowhere"},
      {"smart", "  ", "SMART CONNECTION"},
      {"smart", "VIP:#12", "VIP:#12 United States"},
      {"smart", "vip:#7", "vip:#7 12"},
      {"smart", "VIP:#55", "VIP:#55"},
      {"smart", "free:asia", "free:asia Asia"},
      {"smart", "Japan", "Japan"},  // the name repeats the reference
      {"profile", "p1", "p1 Office"},
      {"profile", "p2", "p2"},
      {"config", " /etc/x.json ", "/etc/x.json"},
      {"Node", "hk-1", "hk-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(st.ConnectTargetDisplay(c.kind, c.value), c.want) << c.kind << " " << c.value;
  }
  EXPECT_EQ(formatConnectRefDisplay("  ", " Name "), "Name");
  EXPECT_EQ(formatConnectRefDisplay(" ref ", ""), "ref");
  // The name is not trimmed here: "n", one joining space and " padded " give two spaces in a row.
  EXPECT_EQ(formatNodeTargetDisplay({.ID = "n", .Name = " padded "}), "n  padded ");
}

}  // namespace
}  // namespace velto::state
