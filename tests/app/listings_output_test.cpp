// The node list, the group listing with the VIP and SVIP tabs merged, one group and one node,
// and the profile listings.
#include <gtest/gtest.h>

#include <string>

#include "app/output.h"
#include "golden.h"
#include "state/catalog_record.h"

namespace velto::app {
namespace {

// A parse failure is recorded with EXPECT because ASSERT can't be used in a function that returns
// a value. The calling test goes on with whatever was filled in, so read this failure first when
// several come together.
state::Catalog loadCatalog() {
  state::Catalog c;
  Status ok = json::Unmarshal(golden::testdata("catalog.json"), c);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
  return c;
}

// Gives the first node with the ID, or null. The pointer leads into the passed catalog's vector,
// so that catalog must outlive it and its Nodes must not be resized meanwhile. The Details test
// dereferences the result unchecked, so the IDs it asks for must stay in catalog.json.
const state::Node* findNode(const state::Catalog& c, std::string_view id) {
  for (const state::Node& n : c.Nodes) {
    if (n.ID == id) return &n;
  }
  return nullptr;
}

TEST(NodeListing, GoldenByTabAndGroup) {
  state::Catalog c = loadCatalog();
  StringWriter w;
  // The last two arguments are the selected and the connected node, in that order. hk-1 takes both
  // roles here, so the golden text covers a node with two marks.
  writeNodesText(w, c.Tabs, c.Nodes, c.LastUpdated, c.Stale, findNode(c, "hk-1"),
                 findNode(c, "hk-1"));
  golden::expectGolden("nodes.txt", w.str());
}

TEST(NodeListing, FlatWithoutMembershipAndEmpty) {
  state::Catalog c = loadCatalog();
  // The one group names no NodeIDs, so no node can be placed and the list comes out flat, with
  // neither a [FREE] nor an [ungrouped] heading. The zero Time passed below also drops the
  // last_updated line.
  std::vector<state::CatalogTab> no_members = {{"FREE", {}, {{.ID = 1, .Name = "Empty"}}}};
  StringWriter w;
  writeNodesText(w, no_members, {c.Nodes[0], c.Nodes[5]}, Time(), true, nullptr, &c.Nodes[5]);
  EXPECT_EQ(w.str(),
            "stale:  true\n"
            "- [hk-1] [HK] Hong Kong 1 [42ms]\n"
            "- [free-1] Free Amsterdam [connected]\n");
  StringWriter e;
  // The tabs still hold groups, but without nodes none of their headings are printed. The header
  // values line up behind the longest label, which is why "stale:" is followed by nine blanks here
  // and by two above.
  writeNodesText(e, c.Tabs, {}, c.LastUpdated, false, nullptr, nullptr);
  EXPECT_EQ(e.str(), "last_updated:  2026-12-17T07:59:59Z\nstale:         false\nnodes: <empty>\n");
}

TEST(NodeListing, ControlCharactersInANodeNameAreEscaped) {
  state::Node n{.ID = "x", .Name = "bad\x1b[2J\a\xc2\x9bname"};
  StringWriter w;
  writeNodesText(w, {}, {n}, Time(), false, nullptr, nullptr);
  EXPECT_EQ(w.str(), "stale:  false\n- [x] bad\\x1b[2J\\x07\\u009bname\n");
}

TEST(NodeListing, ARepeatedIDListsTheLaterNodeOnce) {
  // The later of two nodes with one ID stands for both: listed once, and neither is ungrouped.
  std::vector<state::Node> nodes = {
      {.ID = "a", .Name = "A old"}, {.ID = "b", .Name = "B"}, {.ID = "a", .Name = "A new"}};
  std::vector<state::CatalogTab> tabs = {
      {"VIP", {}, {{.ID = 1, .Name = "G", .Code = "g", .NodeIDs = {"a", "ghost", "a"}}}}};
  StringWriter w;
  // The selected pointer is the older "a", yet the mark lands on "A new", so nodes are matched by
  // ID and not by address. The group's "ghost" has no node and is skipped, and its second "a" adds
  // no second line.
  writeNodesText(w, tabs, nodes, Time(), false, &nodes[0], nullptr);
  EXPECT_EQ(w.str(),
            "stale:  false\n"
            "[VIP]\n"
            "  [g] G\n"
            "    - [a] A new [selected]\n"
            "[ungrouped]\n"
            "  - [b] B\n");
}

TEST(GroupListing, GoldenAtTwoWidths) {
  state::Catalog c = loadCatalog();
  for (int width : {0, 60, 140}) {
    StringWriter w;
    writeNodeGroupsText(w, width, c.Tabs, c.LastUpdated, c.Stale);
    golden::expectGolden("groups-" + std::to_string(width) + ".txt", w.str());
  }
  StringWriter none;
  writeNodeGroupsText(none, 80, {}, Time(), false);
  EXPECT_EQ(none.str(), "stale:  false\ngroups: <empty>\n");
}

// Flattens tabs to short strings for comparing: group IDs joined by commas, with subgroup IDs in
// brackets, each ending in a semicolon. Group 1 with subgroup 9 under "VIP ONLY" gives "VIP
// ONLY:1(9;)"; a group without an ID shows as 0.
std::vector<std::string> tabNames(const std::vector<state::CatalogTab>& tabs) {
  std::vector<std::string> out;
  for (const auto& t : tabs) {
    std::string groups;
    for (const auto& g : t.Groups) {
      groups += (groups.empty() ? "" : ",") + std::to_string(g.ID);
      if (!g.Subgroups.empty()) {
        groups += "(";
        for (const auto& s : g.Subgroups) groups += std::to_string(s.ID) + ";";
        groups += ")";
      }
    }
    out.push_back(t.GroupType + ":" + groups);
  }
  return out;
}

TEST(GroupListing, VIPAndSVIPMerge) {
  using Tabs = std::vector<state::CatalogTab>;
  using Names = std::vector<std::string>;
  state::CatalogGroup hk{.ID = 1, .Name = "HK", .Code = "hk", .Level = 1};
  state::CatalogGroup hk_upper = hk;
  hk_upper.Code = " HK ";
  state::CatalogGroup sub{.ID = 9, .Name = "S", .Code = "s", .Level = 2};
  state::CatalogGroup hk_with_sub = hk;
  hk_with_sub.Subgroups = {sub};
  // Neither this group nor the next has an ID or a code, so the name is all that is left to match
  // on. The two differ in case and in outer blanks and must still pair up.
  state::CatalogGroup named{.Name = " Misc ", .Level = 1};
  state::CatalogGroup named_other_case{.Name = "misc", .Level = 1};
  struct Case {
    const char* where;
    Tabs tabs;
    Names want;
  } cases[] = {
      {"a VIP tab without an SVIP tab is left as it is",
       {{"FREE", {}, {}}, {"VIP", {}, {hk}}},
       {"FREE:", "VIP:1"}},
      {"names trimmed and without case; the code without case",
       {{"FREE", {}, {}}, {" svip", {}, {hk_upper}}, {"Vip ", {}, {hk}}, {"X", {}, {}}},
       {"FREE:", "VIP/SVIP:1", "X:"}},
      {"a pair with subgroups on one side only",
       {{"VIP", {}, {hk_with_sub}}, {"SVIP", {}, {hk}}},
       {"VIP ONLY:1(9;)", "SVIP ONLY:1"}},
      {"groups without ID or code match by name",
       {{"VIP", {}, {named}}, {"SVIP", {}, {named_other_case}}},
       {"VIP/SVIP:0"}},
      {"the last of repeated names counts",
       {{"VIP", {}, {hk}}, {"VIP", {}, {}}, {"SVIP", {}, {hk}}},
       {"VIP:1", "SVIP ONLY:1"}},
  };
  // Groups found on both sides go to one "VIP/SVIP" tab and the rest to "VIP ONLY" or "SVIP ONLY",
  // with no tab for an empty part. In the repeated-name case the second, empty VIP tab is the one
  // compared: the first stays as "VIP:1", and the SVIP group finds no partner although it equals
  // the group in that first tab.
  for (const Case& c : cases) EXPECT_EQ(tabNames(nodeGroupDisplayTabs(c.tabs)), c.want) << c.where;
}

TEST(GroupListing, CellsPadTheBracketedLabel) {
  std::vector<state::CatalogGroup> groups = {{.ID = 7, .Name = "Japan", .Code = "JP"},
                                             {.ID = 8, .Name = "United States", .Code = "USA"},
                                             {.ID = 12, .Name = "No code", .InternalName = "nc"}};
  // Labels are padded to the widest one, "[USA]", so "[JP]" gets one more blank before the name. A
  // group without a code shows its ID as the label.
  EXPECT_EQ(catalogGroupCells(groups),
            (std::vector<std::string>{"[JP]  Japan", "[USA] United States",
                                      "[12]  No code internal=nc"}));
  StringWriter narrow;
  // The cells are 11, 19 and 25 columns wide. One row with the indent and two gaps of two needs 61
  // columns, which fits 100 but not 40. At 40 the cells go one to a row, although the first two
  // alone would take just 34.
  writeCatalogGroupsBlock(narrow, groups, "  ", 40);
  EXPECT_EQ(narrow.str(), "  [JP]  Japan\n  [USA] United States\n  [12]  No code internal=nc\n");
  StringWriter wide;
  writeCatalogGroupsBlock(wide, groups, "  ", 100);
  EXPECT_EQ(wide.str(), "  [JP]  Japan  [USA] United States  [12]  No code internal=nc\n");
}

TEST(Details, GroupNodeAndProfiles) {
  state::Catalog c = loadCatalog();
  StringWriter g;
  // The indexes rely on the order in catalog.json: the second tab is VIP, its third group is
  // United States, and that group's second subgroup is West with ID 32. Reordering the test data
  // breaks this match.
  state::CatalogGroupMatch m{
      .Tab = "VIP", .Parent = c.Tabs[1].Groups[2], .Group = c.Tabs[1].Groups[2].Subgroups[1]};
  writeCatalogGroupText(g, m);
  // Without a parent the parent lines are left out, and so are the empty code and level; the ID is
  // printed even when it is 0. Each call aligns its own block, so the values here start further
  // left than in the block above.
  state::CatalogGroupMatch top{.Tab = "FREE", .Group = {.Name = "Plain"}};
  writeCatalogGroupText(g, top);
  EXPECT_EQ(g.str(),
            "tab:          VIP\n"
            "parent_id:    3\n"
            "parent_name:  United States\n"
            "parent_code:  usa\n"
            "code:         usw\n"
            "id:           32\n"
            "name:         West\n"
            "level:        2\n"
            "subgroups:\n"
            "  [ca] California\n"
            "tab:   FREE\n"
            "id:    0\n"
            "name:  Plain\n");

  StringWriter n;
  writeNodeText(n, *findNode(c, "jp-1"));
  // free-1 has no region, host, port or type, and those lines are omitted rather than printed
  // empty.
  writeNodeText(n, *findNode(c, "free-1"));
  EXPECT_EQ(n.str(),
            "id:      jp-1\nname:    Tokyo 1\nregion:  JP\nhost:    jp1.velto.test\n"
            "port:    443\ntype:    veltosocks\n"
            "id:    free-1\nname:  Free Amsterdam\n");

  state::ProfilesResponse pr;
  ASSERT_TRUE(json::Unmarshal(golden::testdata("profiles.json"), pr));
  StringWriter p;
  // Selected is dereferenced unchecked, so profiles.json must name a selected profile. The mark is
  // expected on p-2.
  writeProfilesText(p, pr.Profiles, &*pr.Selected);
  writeProfilesText(p, {}, nullptr);
  for (const auto& prof : pr.Profiles) writeProfileText(p, prof);
  EXPECT_EQ(p.str(),
            "- Home (p-1) protocol=wireguard source=imported\n"
            "- Office (p-2) protocol=veltosocks source=imported [selected]\n"
            "profiles: <empty>\n"
            "id:           p-1\n"
            "name:         Home\n"
            "protocol:     wireguard\n"
            "source:       imported\n"
            "imported_at:  2026-01-02T03:04:05Z\n"
            "id:        p-2\n"
            "name:      Office\n"
            "protocol:  veltosocks\n"
            "source:    imported\n");
}

TEST(Details, OneLineForms) {
  struct Case {
    state::Profile p;
    std::string want;
  } profiles[] = {
      {{.ID = "p", .Name = "N"}, "N (p)"},
      {{.ID = "p", .Name = " "}, "p"},
      {{.ID = " ", .Name = "N"}, "N"},
      {{.ID = "", .Name = ""}, "<none>"},
  };
  for (const Case& c : profiles) EXPECT_EQ(formatProfileDisplay(c.p), c.want) << c.want;
  // A ping of 0 is a measured value and prints as [0ms]; a node with no ping set, as in the last
  // check, prints no ping at all. The flag after the marks turns the leading "- " on.
  state::Node n{.ID = "a", .Name = "A", .Region = "DE", .PingMs = 0};
  EXPECT_EQ(formatNodeDisplay({"selected", "connected"}, true, n),
            "- [a] [DE] A [0ms] [selected,connected]");
  EXPECT_EQ(formatNodeDisplay({}, false, state::Node{.ID = "b", .Name = "B"}), "[b] B");
}

}  // namespace
}  // namespace velto::app
