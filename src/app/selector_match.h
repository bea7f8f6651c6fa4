// Free-form node selectors ("vip", "hk", "vip:hk", "japan tokyo") matched against a snapshot of
// the catalog (its tabs) and the node list. Matching is local, read-only and never fails: an
// empty result means that nothing matched and the caller words the message.
//
//   selectorMatchResult r = collectSelectorCandidates("vip hk", catalog.Tabs, catalog.Nodes);
//   if (!r.IDs.empty()) print(r.MatchedBySummary());  // "matched by: tab(vip), group(VIP/hk)"
//
// Every ordered output comes from the node list or the catalog; `IDs` is an unordered set.
// Single-threaded: it runs on the caller's thread over data that no other thread touches.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "state/catalog_record.h"

namespace velto::app {

// "tab", "group", "region", "node-id", "node-name" or "name" (text search).
using selectorMatchKind = std::string;
using selectorIDSet = std::unordered_set<std::string>;

// One way in which one selector word matches.
struct selectorTokenMatch {
  std::string Token;
  bool Fuzzy = false;  // text search rather than an exact match
  selectorIDSet IDs;
  std::vector<state::CatalogGroupMatch> Groups;
  std::vector<state::Node> RegionNodes, NodeIDNodes, NameNodes;
};

struct selectorMatchResult {
  std::string Selector;  // as typed, trimmed
  std::string Tab;       // the tab word of a tab-scoped selector (lower case)
  std::vector<std::string> FuzzyTokens;
  std::vector<state::CatalogGroupMatch> Groups;
  std::vector<state::Node> RegionNodes, NodeIDNodes, NameNodes;
  std::vector<selectorMatchKind> MatchedBy;  // each kind once, in order of first match
  selectorIDSet IDs;
  std::vector<state::CatalogTab> ScopeTabs;  // set by per-word matching only
  bool Scoped = false;

  // "matched by: ..." or, when nothing matched, the empty text.
  std::string MatchedBySummary() const;
  std::string regionSummaryLabel() const;
  // Text search took part (the kind "name"), or the words were matched one by one.
  bool IsFuzzy() const;
  // Any group, or any node identifier.
  bool HasMatches() const { return !Groups.empty() || !IDs.empty(); }
};

selectorMatchResult collectSelectorCandidates(std::string_view selector,
                                              const std::vector<state::CatalogTab>& tabs,
                                              const std::vector<state::Node>& nodes);

// "VIP/hk/kln": tab, parent code and code of each match, each label once.
std::vector<std::string> groupMatchLabels(const std::vector<state::CatalogGroupMatch>& groups);

// The words of a selector, lower-cased, split at blanks, tabs, line ends, "-" and "_".
std::vector<std::string> splitSelectorTokens(std::string_view text);

// The alternatives of one word within a scope, exact before text search; empty when the word
// matches nothing there.
std::vector<selectorTokenMatch> selectorTokenAlternatives(
    const std::string& word, const std::vector<state::CatalogTab>& tabs,
    const std::vector<state::Node>& nodes);

// One alternative per word whose IDs have nodes in common: the first such assignment in
// depth-first order (each word's alternatives in order), and that common set.
struct selectorChoice {
  std::vector<size_t> chosen;  // an index into each word's alternatives
  selectorIDSet common;
};
std::optional<selectorChoice> chooseSelectorTokenMatches(
    const std::vector<std::vector<selectorTokenMatch>>& alternatives);

}  // namespace velto::app
