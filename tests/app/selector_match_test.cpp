// Selector matching over the sample catalog (tabs FAVORITE, FREE, VIP, SVIP; VIP group 12 "hk"
// with subgroup 31 "kln", VIP group 14 "jp", FREE group 21 "de", SVIP group 41 "hkp"): one row
// per kind of selector, each naming the whole result; then the pruned choice against a plain
// enumeration over random catalogs, and a selector that a plain search could not finish.
#include "app/selector_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "base/unicode.h"
#include "support/state_fixture.h"

namespace velto::app {
namespace {

using state::Catalog;
using state::CatalogGroup;
using state::CatalogGroupMatch;
using state::Node;
using Strings = std::vector<std::string>;

// "VIP/12/31": the tab, the parent's ID for a subgroup, the group's ID.
Strings groupKeys(const std::vector<CatalogGroupMatch>& groups) {
  Strings out;
  for (const CatalogGroupMatch& m : groups) {
    std::string key = m.Tab;
    if (m.Parent) key += "/" + std::to_string(m.Parent->ID);
    out.push_back(key + "/" + std::to_string(m.Group.ID));
  }
  return out;
}

Strings nodeIDs(const std::vector<Node>& nodes) {
  Strings out;
  for (const Node& n : nodes) out.push_back(n.ID);
  return out;
}

Strings sorted(const selectorIDSet& ids) {
  Strings out(ids.begin(), ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

Strings tabNames(const std::vector<state::CatalogTab>& tabs) {
  Strings out;
  for (const auto& t : tabs) out.push_back(t.GroupType);
  return out;
}

const Strings kAllTabs = {"FAVORITE", "FREE", "VIP", "SVIP"};

struct Row {
  std::string where;
  std::string selector;
  std::function<void(Catalog&)> tweak;
  Strings groups, ids, region_nodes, name_nodes, matched_by;
  bool scoped = false;
  Strings scope_tabs;
  std::string summary;
  Strings fuzzy_tokens = {};
  std::string tab = "";
};

void check(const Row& row) {
  Catalog c = testing::SampleCatalog();
  if (row.tweak) row.tweak(c);
  selectorMatchResult r = collectSelectorCandidates(row.selector, c.Tabs, c.Nodes);
  SCOPED_TRACE(row.where + " [" + row.selector + "]");
  EXPECT_EQ(groupKeys(r.Groups), row.groups);
  EXPECT_EQ(sorted(r.IDs), row.ids);
  EXPECT_EQ(nodeIDs(r.RegionNodes), row.region_nodes);
  EXPECT_EQ(nodeIDs(r.NameNodes), row.name_nodes);
  EXPECT_EQ(r.MatchedBy, row.matched_by);
  EXPECT_EQ(r.Scoped, row.scoped);
  EXPECT_EQ(tabNames(r.ScopeTabs), row.scope_tabs);
  EXPECT_EQ(r.MatchedBySummary(), row.summary);
  EXPECT_EQ(r.FuzzyTokens, row.fuzzy_tokens);
  EXPECT_EQ(r.Tab, row.tab);
  EXPECT_EQ(r.Selector, unicode::TrimSpace(row.selector));
}

// A tweak that adds one group to the FREE tab.
std::function<void(Catalog&)> withFreeGroup(CatalogGroup g) {
  return [g](Catalog& c) { c.Tabs[1].Groups.push_back(g); };
}

TEST(SelectorMatch, WholeSelector) {
  const Strings vip_members = {"101", "102", "103", "201", "202"};
  const Row rows[] = {
      {.where = "blank", .selector = "  \t "},
      {.where = "no tab word after the colon", .selector = "vip:", .fuzzy_tokens = {"vip:"}},
      {.where = "not a tab word before the colon",
       .selector = "foo:bar",
       .fuzzy_tokens = {"foo:bar"}},
      {.where = "a second colon", .selector = "vip:a:b", .fuzzy_tokens = {"vip:a:b"}},
      {.where = "a tab word alone",
       .selector = " VIP ",
       .ids = vip_members,
       .matched_by = {"tab"},
       .summary = "matched by: tab(vip)"},
      {.where = "a tab word that is also a group code: group alone, tab members kept",
       .selector = "vip",
       .tweak = withFreeGroup({.ID = 51, .Name = "VIP Trial", .Code = "vip", .NodeIDs = {"301"}}),
       .groups = {"FREE/51"},
       .ids = {"101", "102", "103", "201", "202", "301"},
       .matched_by = {"group"},
       .summary = "matched by: group(FREE/vip)"},
      {.where = "favorite names the fav group and the FAVORITE tab",
       .selector = "favorite",
       .tweak = withFreeGroup({.ID = 52, .Name = "Favs", .Code = "fav", .NodeIDs = {"202"}}),
       .groups = {"FREE/52"},
       .ids = {"201", "202"},
       .matched_by = {"group"},
       .summary = "matched by: group(FREE/fav)"},
      {.where = "a region word: nodes the matching group covers are not listed again",
       .selector = "hk",
       .tweak =
           [](Catalog& c) { c.Nodes.push_back({.ID = "104", .Name = "HK 04", .Region = "hk"}); },
       .groups = {"VIP/12"},
       .ids = {"101", "102", "103", "104"},
       .region_nodes = {"104"},
       .matched_by = {"group", "region"},
       .summary = "matched by: group(VIP/hk), region(hk)"},
      {.where = "no exact match falls back to text search",
       .selector = "hon",
       .groups = {"VIP/12", "SVIP/41"},
       .ids = {"101", "102", "103"},
       .matched_by = {"name"},
       .summary = "matched by: fuzzy: hon",
       .fuzzy_tokens = {"hon"}},
      {.where = "a name written with the Kelvin sign folds to k",
       .selector = "kassel",
       .tweak = [](Catalog& c) { c.Nodes[5].Name = "\u212Aassel"; },
       .ids = {"301"},
       .name_nodes = {"301"},
       .matched_by = {"node-name"},
       .summary = "matched by: node-name(301)"},
      {.where = "a node ID",
       .selector = "202",
       .ids = {"202"},
       .matched_by = {"node-id"},
       .summary = "matched by: node-id(202)"},
  };
  for (const Row& row : rows) check(row);
}

TEST(SelectorMatch, PerWord) {
  const Row vip_hk{.where = "a tab word scopes the rest to its tab",
                   .selector = "vip hk",
                   .groups = {"VIP/12"},
                   .ids = {"101", "102", "103"},
                   .name_nodes = {"101", "102", "103"},
                   .matched_by = {"tab", "group"},
                   .scoped = true,
                   .scope_tabs = {"VIP"},
                   .summary = "matched by: tab(vip), group(VIP/hk)",
                   .tab = "vip"};
  Row vip_colon_hk = vip_hk;
  vip_colon_hk.where = "vip:hk reads as vip hk";
  vip_colon_hk.selector = "vip:hk";
  const Row hong_kong{.where = "two words each by text search; 103 in three groups listed once",
                      .selector = "hong kong",
                      .groups = {"VIP/12", "SVIP/41"},
                      .ids = {"101", "102", "103"},
                      .name_nodes = {"101", "102", "103"},
                      .matched_by = {"group", "name"},
                      .scoped = true,
                      .scope_tabs = kAllTabs,
                      .summary = "matched by: group(VIP/hk, SVIP/hkp), fuzzy: hong kong",
                      .fuzzy_tokens = {"hong", "kong"}};
  // vip after the first word is an ordinary word: text search, which takes SVIP's group too.
  Row hk_vip = hong_kong;
  hk_vip.where = "vip after the first word";
  hk_vip.selector = "hk vip";
  hk_vip.summary = "matched by: group(VIP/hk, SVIP/hkp), fuzzy: vip";
  hk_vip.fuzzy_tokens = {"vip"};
  const Row rows[] = {
      vip_hk,
      vip_colon_hk,
      hong_kong,
      hk_vip,
      {.where = "an exact word without a common node is tried again by text search",
       .selector = "osaka 202",
       .tweak =
           [](Catalog& c) { c.Nodes.push_back({.ID = "203", .Name = "Osaka", .Region = "jp"}); },
       .ids = {"202"},
       .name_nodes = {"202"},
       .matched_by = {"name", "node-id"},
       .scoped = true,
       .scope_tabs = kAllTabs,
       .summary = "matched by: fuzzy: osaka, node-id(202)",
       .fuzzy_tokens = {"osaka"}},
      {.where = "words without a common node: empty, no fallback", .selector = "hk de"},
      {.where = "a repeated word intersects with itself",
       .selector = "hk hk",
       .groups = {"VIP/12"},
       .ids = {"101", "102", "103"},
       .name_nodes = {"101", "102", "103"},
       .matched_by = {"group"},
       .scoped = true,
       .scope_tabs = kAllTabs,
       .summary = "matched by: group(VIP/hk)"},
      {.where = "a subgroup label: tab, parent code, code",
       .selector = "vip tyo",
       .tweak =
           [](Catalog& c) {
             CatalogGroup& japan = c.Tabs[2].Groups[1];
             japan.Code = "JP";
             japan.Subgroups.push_back(
                 {.ID = 15, .Name = "Tokyo", .Code = "TYO", .NodeIDs = {"201"}});
           },
       .groups = {"VIP/14/15"},
       .ids = {"201"},
       .name_nodes = {"201"},
       .matched_by = {"tab", "group"},
       .scoped = true,
       .scope_tabs = {"VIP"},
       .summary = "matched by: tab(vip), group(VIP/JP/TYO)",
       .tab = "vip"},
  };
  for (const Row& row : rows) check(row);
}

TEST(SelectorMatch, EqualExactAndTextSearchSetsLeaveOneAlternative) {
  Catalog c = testing::SampleCatalog();
  std::vector<selectorTokenMatch> hk = selectorTokenAlternatives("hk", c.Tabs, c.Nodes);
  ASSERT_EQ(hk.size(), 1u);
  EXPECT_FALSE(hk[0].Fuzzy);
  std::vector<selectorTokenMatch> one = selectorTokenAlternatives("1", c.Tabs, c.Nodes);
  ASSERT_EQ(one.size(), 1u);  // no exact match: text search alone
  EXPECT_TRUE(one[0].Fuzzy);
  EXPECT_TRUE(selectorTokenAlternatives("zzz", c.Tabs, c.Nodes).empty());
}

// The first assignment in depth-first order, by trying every one.
std::optional<selectorChoice> enumerate(const std::vector<std::vector<selectorTokenMatch>>& alts) {
  if (alts.empty()) return std::nullopt;
  std::vector<size_t> pick(alts.size(), 0);
  while (true) {
    selectorIDSet common = alts[0][pick[0]].IDs;
    for (size_t w = 1; w < alts.size(); ++w) {
      std::erase_if(common,
                    [&](const std::string& id) { return !alts[w][pick[w]].IDs.contains(id); });
    }
    if (!common.empty()) return selectorChoice{pick, common};
    size_t w = alts.size();
    while (w > 0) {
      --w;
      if (++pick[w] < alts[w].size()) break;
      pick[w] = 0;
      if (w == 0) return std::nullopt;
    }
  }
}

TEST(SelectorMatch, PrunedChoiceEqualsPlainEnumeration) {
  std::mt19937 rng(57);
  const Strings words = {"a", "b", "c", "ab", "x1", "x2", "free", "vip", "g1", "g2", "r1"};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    Catalog c;
    int n = 3 + static_cast<int>(rng() % 10);
    for (int i = 0; i < n; ++i) {
      std::string id = "x" + std::to_string(i);
      std::string name = words[rng() % words.size()] + " " + words[rng() % words.size()];
      c.Nodes.push_back({.ID = id, .Name = name, .Region = "r" + std::to_string(rng() % 3)});
    }
    auto members = [&] {
      Strings m;
      for (int i = 0; i < n; ++i) {
        if (rng() % 3 == 0) m.push_back("x" + std::to_string(i));
      }
      return m;
    };
    for (std::string tab : {"FREE", "VIP"}) {
      state::CatalogTab t{.GroupType = tab, .NodeIDs = members()};
      for (int g = 0; g < 2; ++g) {
        CatalogGroup group{.ID = static_cast<int64_t>(rng() % 4),
                           .Name = words[rng() % words.size()],
                           .Code = "g" + std::to_string(g + 1),
                           .NodeIDs = members()};
        if (rng() % 2) group.Subgroups.push_back({.Code = "ab", .NodeIDs = members()});
        t.Groups.push_back(std::move(group));
      }
      c.Tabs.push_back(std::move(t));
    }
    size_t count = 1 + rng() % 8;
    std::vector<std::vector<selectorTokenMatch>> alts;
    for (size_t w = 0; w < count; ++w) {
      alts.push_back(selectorTokenAlternatives(words[rng() % words.size()], c.Tabs, c.Nodes));
      if (alts.back().empty()) alts.pop_back();
    }
    if (alts.empty()) continue;
    std::optional<selectorChoice> pruned = chooseSelectorTokenMatches(alts);
    std::optional<selectorChoice> plain = enumerate(alts);
    ASSERT_EQ(pruned.has_value(), plain.has_value()) << "round " << round;
    if (!plain) continue;
    ++compared;
    EXPECT_EQ(pruned->chosen, plain->chosen) << "round " << round;
    EXPECT_EQ(pruned->common, plain->common) << "round " << round;
  }
  EXPECT_GT(compared, 50);  // the random catalogs do reach complete assignments
}

selectorTokenMatch alternative(Strings ids) {
  selectorTokenMatch m;
  m.IDs = selectorIDSet(ids.begin(), ids.end());
  return m;
}

// Word sets that keep a common node until late and then lose it, along every one of 2^n paths:
// a plain search would not finish.
TEST(SelectorMatch, ChoicesThatCannotCompleteEndQuickly) {
  // Every word drops a node of its own; node z, the last word's only one, is gone after the
  // first word. Seen at once by comparing with the last word's alternatives.
  std::vector<std::vector<selectorTokenMatch>> lost_early;
  Strings all;
  for (int i = 0; i < 60; ++i) all.push_back("u" + std::to_string(i));
  for (int w = 0; w < 29; ++w) {
    Strings a = all, b = all;
    std::erase(a, "u" + std::to_string(2 * w));
    std::erase(b, "u" + std::to_string(2 * w + 1));
    lost_early.push_back({alternative(a), alternative(b)});
  }
  lost_early.push_back({alternative({"z"})});
  EXPECT_FALSE(chooseSelectorTokenMatches(lost_early));

  // Both alternatives of each word leave the same running set, and the node the last word needs
  // goes only at the word before it: the failed (word, set) states collapse the paths.
  std::vector<std::vector<selectorTokenMatch>> same_sets;
  for (int w = 0; w < 40; ++w) {
    Strings extra = {"a", "b", "x" + std::to_string(w)};
    same_sets.push_back({alternative({"a", "b"}), alternative(extra)});
  }
  same_sets.push_back({alternative({"a"}), alternative({"a", "y"})});
  same_sets.push_back({alternative({"b"})});
  EXPECT_FALSE(chooseSelectorTokenMatches(same_sets));
}

// Twenty words, each matching exactly one node and by text search another, no node in common
// among them: a plain search tries 2^20 assignments.
TEST(SelectorMatch, TwentyWordsWithoutCommonNodeEndQuickly) {
  Catalog c;
  std::string selector;
  for (int i = 0; i < 20; ++i) {
    std::string w = "w" + std::string(1, static_cast<char>('a' + i));
    c.Nodes.push_back({.ID = w, .Name = "exact"});
    c.Nodes.push_back({.ID = "n" + std::to_string(i), .Name = "x" + w + "x"});
    selector += w + " ";
  }
  selectorMatchResult r = collectSelectorCandidates(selector, c.Tabs, c.Nodes);
  EXPECT_TRUE(r.IDs.empty());
  EXPECT_FALSE(r.Scoped);
  EXPECT_EQ(r.MatchedBySummary(), "");
}

}  // namespace
}  // namespace velto::app
