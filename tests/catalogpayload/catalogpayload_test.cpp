/*
 * Decodes catalog JSON with ParseCatalogJSON and checks the decoded tabs and nodes, the display
 * order and lookups built on them, and the errors for bad input. ParsedState places the decoded
 * fixture in a fresh PersistentState, and the ordering and lookup tests each build their own, so
 * no test depends on another having run. The other tests call the parser directly, on the fixture
 * or on inline payloads.
 */
#include "catalogpayload/catalogpayload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "state/state.h"
#include "support/test_support.h"

namespace velto::catalogpayload {
namespace {

using state::CatalogGroupMatch;
using state::CatalogTab;
using Strings = std::vector<std::string>;

std::string Fixture(const std::string& name) {
  return testing::ReadFile(testing::SourceDir() / "tests/catalogpayload/testdata" / name);
}

// ASSERT_ macros need a void function, so a failed parse is recorded with EXPECT_ and the caller
// goes on with an empty catalog. The message is evaluated only on failure, which is why error()
// may be named here.
state::PersistentState ParsedState() {
  auto catalog = ParseCatalogJSON(Fixture("catalog_payload.json"));
  EXPECT_TRUE(catalog) << catalog.error().Message();
  state::PersistentState st;
  if (catalog) st.Catalog = *catalog;
  return st;
}

TEST(CatalogPayloadTest, ParsesTheFixture) {
  auto catalog = ParseCatalogJSON(Fixture("catalog_payload.json"));
  ASSERT_TRUE(catalog) << catalog.error().Message();
  // The comparison is byte for byte, so indentation, field order and the file's final newline all
  // count.
  EXPECT_EQ(json::MarshalIndent(*catalog, "", "  ") + "\n", Fixture("catalog_expected.json"));
}

TEST(CatalogPayloadTest, DisplayOrder) {
  state::PersistentState st = ParsedState();
  std::vector<CatalogTab> shown =
      state::normalizeCatalogTabsForDisplay(st.Catalog.Tabs, st.Catalog.Nodes);
  // Each row: tab type, tab-level IDs, then each group's IDs ("/" for subgroups).
  struct Row {
    std::string type;
    Strings tab_ids;
    std::vector<Strings> groups;
  };
  const std::vector<Row> want = {
      {"FAVORITE", {}, {{"ca-1", "1024"}}},  // "la" sorts before "us west 1"
      {"FAVORITE", {}, {}},
      {"FREE", {"18446744073709551615", "f-1"}, {}},  // "free 0" before "free 1"
      // 1024, 17 and ca-1 are listed by groups of the tab; -17 has no name and sorts by ID.
      {"VIP", {"auto-1"}, {{"1024"}, {"ca-1", "17"}, {"-17", "17"}}},
      {"VIP", {"1024"}, {}},
  };
  // Must be fatal: the loop below indexes shown by the length of want.
  ASSERT_EQ(shown.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(shown[i].GroupType, want[i].type) << i;
    EXPECT_EQ(shown[i].NodeIDs, want[i].tab_ids) << i;
    // Flattens the tree so that a subgroup directly follows its parent. In the first VIP row
    // {"1024"} is group us, {"ca-1", "17"} its subgroup ca, and {"-17", "17"} group jp.
    std::vector<Strings> groups;
    for (const auto& g : shown[i].Groups) {
      groups.push_back(g.NodeIDs);
      for (const auto& sub : g.Subgroups) groups.push_back(sub.NodeIDs);
    }
    EXPECT_EQ(groups, want[i].groups) << i;
  }
  ASSERT_EQ(st.FavoriteGroups().Tabs.size(), 2u);
}

TEST(CatalogPayloadTest, Lookups) {
  state::PersistentState st = ParsedState();
  // Renders a match as tab/parent/group. The middle part is empty for a top-level group, so
  // "VIP//us" and "VIP/us/ca" differ in depth; "-" means no match.
  auto describe = [](const std::optional<CatalogGroupMatch>& m) -> std::string {
    if (!m) return "-";
    return m->Tab + "/" + (m->Parent ? m->Parent->Code : "") + "/" + m->Group.Code;
  };
  struct Case {
    std::string selector, want;
  };
  // Tab names match in any case, but "svip" does not fall back to "vip". Group numbers match
  // whole: "#12" is us and "#121" is its subgroup ca.
  const Case selectors[] = {
      {"VIP:#12", "VIP//us"},
      {"vip:#121", "VIP/us/ca"},
      {"svip:#12", "-"},
      {"jp", "VIP//jp"},
      {"US:California", "VIP/us/ca"},
      {"favorite", "FAVORITE//fav"},
      {"fav:FAVORITES", "FAVORITE//fav"},
      {"free:f-1", "-"},
      {"vip:Japan", "VIP//jp"},
      {"13", "VIP//jp"},
  };
  for (const Case& c : selectors) {
    EXPECT_EQ(describe(st.LookupSmartConnectGroup(c.selector)), c.want) << c.selector;
  }
  // ca-1 and 1024 are also in a favorites group, yet the VIP group is expected. 17 is in both ca
  // and jp and resolves to ca. f-1 and auto-1 are listed only at tab level, so they have no group.
  const Case nodes[] = {
      {"1024", "VIP//us"},   {"17", "VIP/us/ca"}, {"-17", "VIP//jp"},
      {"ca-1", "VIP/us/ca"}, {"f-1", "-"},        {"auto-1", "-"},
  };
  for (const Case& c : nodes) {
    EXPECT_EQ(describe(st.CatalogGroupForNodeID(c.selector)), c.want) << c.selector;
  }
  EXPECT_EQ(st.ConnectTargetDisplay("node", "1024"), "1024 [US] US West 1");
  EXPECT_EQ(st.ConnectTargetDisplay("smart", "vip:#121"), "vip:#121 California");
  EXPECT_TRUE(state::CatalogHasNodeMembership(st.Catalog.Tabs));
}

TEST(CatalogPayloadTest, ValidPayloadsWithoutData) {
  // Absent, null or empty data is a success with no nodes, not an error.
  for (const char* payload :
       {"{}", R"({"data":null})", R"({"data":[]})", "null", R"({"data":[{}]})"}) {
    auto catalog = ParseCatalogJSON(payload);
    ASSERT_TRUE(catalog) << payload << ": " << catalog.error().Message();
    EXPECT_TRUE(catalog->Nodes.empty()) << payload;
  }
  // Dereferenced unchecked because the loop above has already required this same payload to parse.
  auto one = ParseCatalogJSON(R"({"data":[{}]})");
  ASSERT_EQ(one->Tabs.size(), 1u);
  EXPECT_EQ(json::Marshal(one->Tabs[0]), "{}");
}

TEST(CatalogPayloadTest, MalformedPayloads) {
  struct Case {
    std::string payload, field;  // field "" for a syntax error
  };
  // Field paths use zero-based indexes at each array level. "<type>" marks a case that must give a
  // TypeError but whose field is not compared.
  const Case cases[] = {
      {"not json", ""},
      {R"({"data":[)", ""},
      {"[]", "<type>"},
      {R"({"data":{}})", "data"},
      {R"({"data":[{"groupType":5}]})", "data[0].groupType"},
      {R"({"data":[{"levelRelationshipList":[{"id":"12"}]}]})",
       "data[0].levelRelationshipList[0].id"},
      {R"({"data":[{"levelRelationshipList":[{"id":1.5}]}]})",
       "data[0].levelRelationshipList[0].id"},
      {R"({"data":[{"independentChannels":[{"id":1,"signalLevel":1.5}]}]})",
       "data[0].independentChannels[0].signalLevel"},
      {R"({"data":[{"autoSelectChannel":{"tags":"x"}}]})", "data[0].autoSelectChannel.tags"},
      {R"({"data":[{"levelRelationshipList":[{"levels":[{"relationChannels":{}}]}]}]})",
       "data[0].levelRelationshipList[0].levels[0].relationChannels"},
  };
  for (const Case& c : cases) {
    auto catalog = ParseCatalogJSON(c.payload);
    ASSERT_FALSE(catalog) << c.payload;
    const Error& err = catalog.error();
    // Syntax and type errors share this prefix, so only the error type tells them apart.
    EXPECT_TRUE(err.Message().starts_with("decode catalog payload: json: ")) << err.Message();
    if (c.field.empty()) {
      EXPECT_NE(errors::As<json::SyntaxError>(err), nullptr) << err.Message();
      continue;
    }
    const auto* te = errors::As<json::TypeError>(err);
    ASSERT_NE(te, nullptr) << err.Message();
    if (c.field != "<type>") {
      EXPECT_EQ(te->field, c.field) << err.Message();
    }
  }
}

}  // namespace
}  // namespace velto::catalogpayload
