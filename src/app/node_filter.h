// The node list narrowed by a selector over the cached catalog, and the tabs the text listing
// of the narrowed list is arranged by. Pure functions over the caller's snapshot; the node
// command fetches the catalog tabs (an empty list when it could not) and calls these.
#pragma once

#include <string_view>
#include <vector>

#include "app/selector_match.h"
#include "base/error.h"
#include "state/catalog_record.h"

namespace velto::app {

struct filteredNodes {
  state::NodesResponse reply;
  selectorMatchResult match;
};

// The reply narrowed to the nodes the selector stands for; with no membership in the tabs (or
// no tabs), to the nodes of the region the selector names. Fails with the no-match texts.
Result<filteredNodes> filterNodesBySelectorInTabs(std::string_view selector,
                                                  const std::vector<state::CatalogTab>& tabs,
                                                  const state::NodesResponse& reply);

// The reply narrowed to the nodes whose trimmed region equals the trimmed selector.
state::NodesResponse filterNodesByRegion(std::string_view selector,
                                         const state::NodesResponse& reply);

std::vector<state::CatalogTab> nodeListDisplayTabsForSelector(
    const std::vector<state::CatalogTab>& tabs, std::string_view selector,
    const selectorMatchResult& match);

// One synthetic tab per tab name of the matches, holding just the matched groups and subgroups.
std::vector<state::CatalogTab> nodeListTabsForGroupMatches(
    const std::vector<state::CatalogGroupMatch>& groups);

}  // namespace velto::app
