// Read-only questions about the catalog and the connect history; the PersistentState methods
// (EffectiveReconnectTarget, LookupSmartConnectGroup, ...) are declared with the record.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/catalog_record.h"

namespace velto::state {

// "ref name", or whichever of the two is set (both trimmed); the reference alone when the name
// repeats it.
std::string formatConnectRefDisplay(std::string_view reference, std::string_view name);
// "hk-1 [HK] Hong Kong 1": the ID, the region in brackets when set, then the name as stored.
std::string formatNodeTargetDisplay(const Node& node);
// "fav"/"favorite" -> "FAVORITE", "free" -> "FREE", "vip" -> "VIP", "svip" -> "SVIP".
std::pair<std::string, bool> smartConnectTabName(std::string_view word);
// Whether a group reference (number, code, name; "favorite" for the "fav" group) means the
// group; the query is compared as given.
bool catalogGroupMatches(std::string_view query, const CatalogGroup& group);
// The group's node IDs, then those of its subgroups at every depth, each once.
std::vector<std::string> CollectCatalogGroupNodeIDs(const CatalogGroup& group);
// The groups and direct subgroups of the tabs that the trimmed query names (catalogGroupMatches),
// in catalog order; PersistentState::FindCatalogGroups over a tab list of the caller's.
std::vector<CatalogGroupMatch> FindCatalogGroups(const std::vector<CatalogTab>& tabs,
                                                 std::string_view query);
// Whether any tab, or any group at any depth, lists nodes.
bool CatalogHasNodeMembership(const std::vector<CatalogTab>& tabs);

}  // namespace velto::state
