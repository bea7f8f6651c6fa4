// Tier titles and order, and the smart selectors: built, labelled and rewritten for a daemon
// that takes no exact group selector.
#include <gtest/gtest.h>

#include "support/gui/qstring_printer.h"

#include "gui/catalog/tiers.h"
#include "support/gui/catalog_fixtures.h"

namespace velto::gui {
namespace {

using fixtures::catalog;
using fixtures::group;
using fixtures::tab;

// Tier names are matched by a key that ignores outer spaces and case. A name that is no known tier
// keeps its own text as title.
TEST(Tiers, TitlesOrderAndTabSelectors) {
  EXPECT_EQ(tierTitle(" vip "), "Premium");
  EXPECT_EQ(tierTitle("  "), "Nodes");
  EXPECT_EQ(tierTitle(" Gold "), "Gold");
  EXPECT_EQ(tierTitle("svip"), "Premium+");
  // Only the outer spaces go; the inner one stays, so this does not become the alias "fav".
  EXPECT_EQ(tierKey(" fav orite "), "FAV ORITE");

  // The two VIP tabs differ only in their nodes, so the checks can tell which one was moved. Known
  // tiers come first with one tab each; the unknown "X" and the second VIP follow in their given
  // order.
  const QList<CatalogTabInfo> tabs{tab("FREE"), tab("X"), tab("VIP").nodes({"1"}),
                                   tab("VIP").nodes({"2"})};
  const QList<CatalogTabInfo> ordered = tabsInTierOrder(tabs);
  ASSERT_EQ(ordered.size(), 4);
  EXPECT_EQ(ordered[0], tabs[2]);
  EXPECT_EQ(ordered[1], tabs[0]);
  EXPECT_EQ(ordered[2], tabs[1]);
  EXPECT_EQ(ordered[3], tabs[3]);

  EXPECT_EQ(tabSmartSelector(" SVIP "), "svip");
  EXPECT_EQ(tabSmartSelector("Gold"), "");
  // A country region is preferred over the ID, which is used only when there is no region. With
  // neither there is no selector, not a bare "vip:".
  EXPECT_EQ(groupSmartSelector("vip", group("12", " US ")), "vip:us");
  EXPECT_EQ(groupSmartSelector("vip", group(" 12 ")), "vip:12");
  EXPECT_EQ(groupSmartSelector("vip", group("")), "");
  EXPECT_EQ(groupSmartSelector("", group("12", "US")), "us");
}

TEST(Tiers, SelectorLabels) {
  // ID 12 occurs under both tabs, so the tier in the selector has to decide which group is meant.
  const NodeGroupsInfo groups = catalog({
      tab("VIP")
          .group(group("12", "US").named("United States"))
          .group(group("20", "").named("Europe").sub(group("21", "DE").named("Germany"))),
      tab("favorite").group(group("12", "fav").named("Mine")),
  });
  EXPECT_EQ(smartSelectorLabel("vip", groups), "Premium");
  EXPECT_EQ(smartSelectorLabel(" VIP :#12", groups), "Premium / United States");
  EXPECT_EQ(smartSelectorLabel("vip:#21", groups), "Premium / Europe / Germany");
  // Here the tier has a tab but the group is gone, which still gets a label. A selector without
  // "#" or with an unknown tier gives an empty text instead.
  EXPECT_EQ(smartSelectorLabel("vip:#99", groups), "Auto");
  EXPECT_EQ(smartSelectorLabel("vip:us", groups), "");
  EXPECT_EQ(smartSelectorLabel("gold:#12", groups), "");
  EXPECT_EQ(smartSelectorLabel("fav:#12", groups), "");  // the alias is not read here
  EXPECT_EQ(smartSelectorLabel("favorite:#12", groups), "Favorite / Mine");
}

TEST(Tiers, CanonicalSelectors) {
  // For "vip:#12" the result "vip:12" would lead to group 7, which is named "12" and comes
  // earlier, so the region is used: "vip:us". In the favourite tab nothing stands in the way and
  // the number is kept.
  const NodeGroupsInfo groups = catalog({
      tab("favorite").group(group("12", "FR").named("France")),
      tab("VIP")
          .group(group("7", "").named("12"))  // an earlier group the number leads to
          .group(group("12", "US").named("United States"))
          .group(group("30", "").named("Twice").sub(group("31")).sub(group("31"))),
      tab("favorite").group(group("40")),
  });
  struct Case {
    QString selector;
    bool exact;
    QString result;
  };
  // With exact set, the selector is only trimmed. Otherwise the "#" form is rewritten, or emptied
  // when it does not lead to exactly one group, and selectors without "#" pass through unchanged,
  // even "a:b:c".
  const Case cases[] = {
      {" vip:#12 ", true, "vip:#12"}, {"fav:#12", false, "favorite:12"},
      {"vip:#12", false, "vip:us"},   {"vip:#0", false, ""},
      {"vip:#x", false, ""},          {"vip:#31", false, ""},  // two groups of that ID
      {"svip:#12", false, ""},                                 // a tier without tab
      {"favorite:#40", false, ""},  // only the first tab of the tier is searched
      {"vip", false, "vip"},          {"vip:us", false, "vip:us"},
      {"a:b:c", false, "a:b:c"},      {"", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalSmartSelector(c.selector, groups, c.exact), c.result)
        << c.selector.toStdString();
  }
}

TEST(Tiers, StrictIntegers) {
  EXPECT_EQ(parseStrictInteger("12"), 12);
  EXPECT_EQ(parseStrictInteger("-3"), -3);
  // The largest 64-bit value still parses; one more gives no value instead of wrapping round.
  EXPECT_EQ(parseStrictInteger("9223372036854775807"), INT64_MAX);
  // The whole text has to be the number: spaces, trailing letters and a hex prefix are refused,
  // not skipped.
  for (const char* bad : {" 1", "1 ", "", "9223372036854775808", "1x", "0x1"}) {
    EXPECT_EQ(parseStrictInteger(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace velto::gui
