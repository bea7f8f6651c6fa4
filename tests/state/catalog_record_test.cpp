#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/state.h"

namespace velto::state {
namespace {

using Strings = std::vector<std::string>;

TEST(CatalogTest, NodeDecoding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {R"({"id":"a","name":"A","type":"  ","method":" ss "})",
       R"({"id":"a","name":"A","type":"ss"})"},
      {R"({"id":"a","name":"A","type":" vless ","method":"ss"})",
       R"({"id":"a","name":"A","type":"vless"})"},
      {R"({"id":"a","name":"A"})", R"({"id":"a","name":"A"})"},
      {R"({"id":"a","name":"A","signalLevel":-5,"pingMs":-1})",
       R"({"id":"a","name":"A","signalLevel":0})"},
      {R"({"id":"a","name":"A","signalLevel":250,"pingMs":900000})",
       R"({"id":"a","name":"A","signalLevel":100,"pingMs":600000})"},
      {R"({"id":"a","name":"A","pingMs":0,"signalLevel":null})",
       R"({"id":"a","name":"A","pingMs":0})"},
      {R"({"id":"a","name":"A","tags":[]})", R"({"id":"a","name":"A","tags":[]})"},
      {R"({"id":"a","name":"A","tags":null})", R"({"id":"a","name":"A"})"},
      {R"({"ID":" a ","NAME":" A ","Host":"h","port":8443})",
       R"({"id":" a ","name":" A ","host":"h","port":8443})"},
  };
  for (const Case& c : cases) {
    Node n;
    auto s = json::Unmarshal(c.in, n);
    ASSERT_TRUE(s) << c.in << ": " << s.error().Message();
    EXPECT_EQ(json::Marshal(n), c.out) << c.in;
  }
  // A failed decode leaves the node as it was.
  Node kept{.ID = "keep"};
  EXPECT_FALSE(json::Unmarshal(R"({"id":"x","method":7})", kept));
  EXPECT_EQ(kept.ID, "keep");
  EXPECT_FALSE(json::Unmarshal(R"({"id":"x","signalLevel":1.5})", kept));
  EXPECT_FALSE(json::Unmarshal(R"(["x"])", kept));
}

CatalogGroup Group(std::string code, Strings ids, std::vector<CatalogGroup> subs = {}) {
  return {.Code = std::move(code), .NodeIDs = std::move(ids), .Subgroups = std::move(subs)};
}

TEST(CatalogTest, DisplayOrder) {
  std::vector<CatalogTab> tabs = {
      {.GroupType = "VIP"},    {.GroupType = "FAVORITE"}, {.GroupType = "custom"},
      {.GroupType = " free "}, {.GroupType = "SVIP"},     {.GroupType = "B"},
      {.GroupType = "A"},      {.GroupType = "favorite"},
  };
  Strings order;
  for (const CatalogTab& t : normalizeCatalogTabsForDisplay(tabs, {})) order.push_back(t.GroupType);
  EXPECT_EQ(order, (Strings{"FAVORITE", "favorite", " free ", "VIP", "SVIP", "custom", "B", "A"}));
  EXPECT_TRUE(normalizeCatalogTabsForDisplay({}, {}).empty());

  std::vector<Node> nodes = {{.ID = "2", .Name = "beta"},   {.ID = "1", .Name = " Alpha"},
                             {.ID = "9", .Name = "Same"},   {.ID = "8", .Name = "same"},
                             {.ID = "101", .Name = "zulu"}, {.ID = "102", .Name = "Ärger"},
                             {.ID = "5", .Name = "old"},    {.ID = "5", .Name = "Aaa"}};
  std::vector<CatalogTab> stored = {
      {.GroupType = "VIP",
       .NodeIDs = {"102", "101", " 101 ", "3", "5"},
       .Groups = {Group("us", {"2", "1", "0", "", " 103 ", "103"},
                        {Group("ca", {" 102", "9", "8"}, {Group("deep", {"5"})})})}}};
  std::vector<CatalogTab> shown = normalizeCatalogTabsForDisplay(stored, nodes);
  ASSERT_EQ(shown.size(), 1u);
  // 102 is listed by a subgroup and 5 by a group below it, so the tab keeps only 101 and 3.
  EXPECT_EQ(shown[0].NodeIDs, (Strings{"3", "101"}));
  EXPECT_EQ(shown[0].Groups[0].NodeIDs, (Strings{"0", "103", "1", "2"}));
  EXPECT_EQ(shown[0].Groups[0].Subgroups[0].NodeIDs, (Strings{"8", "9", "102"}));
  EXPECT_EQ(shown[0].Groups[0].Subgroups[0].Subgroups[0].NodeIDs, Strings{"5"});
  EXPECT_EQ(stored[0].NodeIDs.size(), 5u);  // the stored catalog is not touched
  EXPECT_EQ(catalogNodeSortKey("5", {{"5", "  "}}), "5");
}

TEST(CatalogTest, FavoriteGroups) {
  PersistentState st;
  st.Catalog.LastUpdated = Time::FromCivil(2024, 5, 1);
  st.Catalog.Stale = true;
  st.Catalog.FavoriteRevision = 4;
  EXPECT_EQ(json::Marshal(st.FavoriteGroups()),
            R"({"tabs":null,"last_updated":"2024-05-01T00:00:00Z","stale":true,)"
            R"("favorite_revision":4})");
  st.Catalog.Nodes = {{.ID = "b", .Name = "Bravo"}, {.ID = "a", .Name = "alpha"}};
  st.Catalog.Tabs = {{.GroupType = "favorite", .NodeIDs = {"x"}},
                     {.GroupType = "FAVORITE", .Groups = {Group("fav", {"b", "a"})}},
                     {.GroupType = "FREE", .NodeIDs = {"a"}}};
  CatalogGroupsResponse view = st.FavoriteGroups();
  ASSERT_EQ(view.Tabs.size(), 1u);
  EXPECT_EQ(json::Marshal(view.Tabs[0]),
            R"({"group_type":"FAVORITE","groups":[{"code":"fav","node_ids":["a","b"]}]})");
}

}  // namespace
}  // namespace velto::state
