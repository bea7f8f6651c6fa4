// Query tokens, term matching and the node search index over small catalogs.
#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include "gui/catalog/catalog_search.h"
#include "support/gui/catalog_fixtures.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::node;
using fixtures::nodeList;
using fixtures::tab;

// Tokens are the lower-cased pieces of a query; terms add to each token whether it has to begin a
// word. A query without tokens is treated as no filter at all, not as a filter that nothing
// passes.
TEST(CatalogSearch, TokensAndTerms) {
  // Space, hyphen and underscore all separate, and a run such as "_ " leaves no empty token
  // behind.
  EXPECT_EQ(searchTokens("New-York_ city"), (QStringList{"new", "york", "city"}));
  for (const CatalogSearchTerm& term : compileSearchTerms("New-York_ city")) {
    EXPECT_TRUE(term.wordBoundary) << term.text.toStdString();
  }
  EXPECT_TRUE(searchTokens(" -_ - ").isEmpty());
  EXPECT_TRUE(compileSearchTerms(" -_ - ").isEmpty());
  EXPECT_TRUE(textMatchesSearchTerms("anything", {}));
  EXPECT_TRUE(anyTextMatchesSearchTerms({}, {}));
  // One term is enough to turn the result round: an empty list has no text that could satisfy it.
  EXPECT_FALSE(anyTextMatchesSearchTerms({}, compileSearchTerms("x")));
}

TEST(CatalogSearch, WordStartsAndSubstrings) {
  const auto us = compileSearchTerms("US");
  EXPECT_TRUE(textMatchesSearchTerms("us", us));
  // The start of a word is enough, so "us" is also found in "usa". In "russia" it follows an "r"
  // and does not count.
  EXPECT_TRUE(textMatchesSearchTerms("united states usa", us));
  EXPECT_FALSE(textMatchesSearchTerms("russia", us));
  // Outside 0-9 and a-z the token matches anywhere, even inside a word.
  const auto accented = compileSearchTerms(QString::fromUtf8("\u00e9al"));
  EXPECT_FALSE(accented.first().wordBoundary);
  EXPECT_TRUE(textMatchesSearchTerms(QString::fromUtf8("montr\u00e9al"), accented));
  // The leading dot puts ".2" outside 0-9 and a-z, so it is found in the middle of "v1.2".
  EXPECT_TRUE(textMatchesSearchTerms("v1.2", compileSearchTerms(".2")));
  // Every term must match.
  EXPECT_FALSE(textMatchesSearchTerms("new york", compileSearchTerms("new jersey")));
  // The terms may stand in any order; here "new york" holds both of them.
  EXPECT_TRUE(anyTextMatchesSearchTerms({"paris", "new york"}, compileSearchTerms("york new")));
}

TEST(CatalogSearch, SearchTexts) {
  EXPECT_EQ(joinSearchParts({" a ", "", " ", "b"}), "a b");
  // The title comes first, then the raw name, then the other spellings a user may type. A tier
  // without such spellings gets just the first two, even when they are equal, as with "Gold".
  EXPECT_EQ(tierSearchText("FAVORITE", "Favorite"), "Favorite FAVORITE fav favorite favorites");
  EXPECT_EQ(tierSearchText("Gold", "Gold"), "Gold Gold");
  EXPECT_EQ(groupSearchText(group("12", "US").named("United States"), "United States"),
            "United States 12 US United States");
  const QHash<QString, NodeInfo> index =
      nodeIndexById(nodeList({node("1", "Tokyo", "jp", QStringList{"Fast", "P2P"})}));
  EXPECT_EQ(nodeSearchText("1", index, "Japan - Tokyo"),
            "Japan - Tokyo 1 1 Tokyo Fast P2P jp jp Japan");
  // An ID that the index lacks has no name, tags or region to add, so only the label and the ID
  // remain.
  EXPECT_EQ(nodeSearchText("2", index, "[2] unavailable"), "[2] unavailable 2");
}

TEST(CatalogSearch, NodeIndex) {
  // IDs are trimmed before they become keys: "5" and " 5 " meet in one entry, where the later node
  // replaces the earlier, and the blank ID gets none.
  const NodesInfo nodes = nodeList({node("5", "First"), node(" 5 ", "Later"), node(" ", "Blank")});
  const QHash<QString, NodeInfo> index = nodeIndexById(nodes);
  ASSERT_EQ(index.size(), 1);
  EXPECT_EQ(index.value("5").name, "Later");

  const NodeGroupsInfo groups = catalog({
      tab("favorite").nodes({"1"}),
      tab("VIP").group(group("12", "JP").named("Japan").nodes({"1", "2"})),
  });
  const QHash<QString, QStringList> keys =
      buildNodeSearchIndex(groups, nodeList({node("1", "Tokyo", "jp"), node("3", "Alone", "de")}));
  // Node 1 is listed in two places and gets one key for each. The size is asserted first because
  // the lines below index into the list.
  ASSERT_EQ(keys.value("1").size(), 2);
  const auto favoriteTerms = compileSearchTerms("fav favorite favorites");
  EXPECT_TRUE(textMatchesSearchTerms(keys.value("1")[0], favoriteTerms));
  // A key carries only the words of its own tab. Were the two merged, a query mixing words of both
  // tabs would match a place that does not exist.
  EXPECT_FALSE(textMatchesSearchTerms(keys.value("1")[0], compileSearchTerms("vip")));
  EXPECT_TRUE(textMatchesSearchTerms(keys.value("1")[1], compileSearchTerms("premium vip")));
  EXPECT_FALSE(textMatchesSearchTerms(keys.value("1")[1], compileSearchTerms("fav")));
  // Listed but not in the node list.
  ASSERT_EQ(keys.value("2").size(), 1);
  EXPECT_TRUE(keys.value("2")[0].contains("[2] unavailable"));
  // In the node list but in no tab: one key of its own.
  EXPECT_EQ(keys.value("3"), QStringList{"germany - alone 3 3 alone de de germany"});
}

}  // namespace
}  // namespace velto::gui
