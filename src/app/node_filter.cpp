// Narrowing the node list by a selector, and the tabs its listing is arranged by.
#include "app/node_filter.h"

#include "app/output_text.h"
#include "base/format.h"
#include "base/unicode.h"
#include "state/lookup.h"

namespace velto::app {
namespace {

using state::CatalogTab;
using state::Node;
using state::NodesResponse;
using unicode::EqualFold;
using unicode::TrimSpace;

// A copy of the reply without its node list, the selected and connected nodes kept only when
// `keep` holds for them.
template <typename Keep>
NodesResponse narrowed(const NodesResponse& reply, Keep keep) {
  NodesResponse out;
  out.LastUpdated = reply.LastUpdated;
  out.Stale = reply.Stale;
  out.PingRunning = reply.PingRunning;
  out.FavoriteGroups = reply.FavoriteGroups;
  for (const Node& n : reply.Nodes) {
    if (keep(n)) out.Nodes.push_back(n);
  }
  if (reply.Selected && keep(*reply.Selected)) out.Selected = reply.Selected;
  if (reply.Connected && keep(*reply.Connected)) out.Connected = reply.Connected;
  return out;
}

}  // namespace

NodesResponse filterNodesByRegion(std::string_view selector, const NodesResponse& reply) {
  std::string region = TrimSpace(selector);
  return narrowed(reply, [&](const Node& n) { return EqualFold(TrimSpace(n.Region), region); });
}

Result<filteredNodes> filterNodesBySelectorInTabs(std::string_view selector,
                                                  const std::vector<CatalogTab>& tabs,
                                                  const NodesResponse& reply) {
  selectorMatchResult match = collectSelectorCandidates(selector, tabs, reply.Nodes);
  if (state::CatalogHasNodeMembership(tabs)) {
    if (match.Groups.empty() && match.IDs.empty()) {
      return Fail(errors::Errorf(
          "selector %q did not match any group, region, or node name in cached catalog", selector));
    }
    if (match.IDs.empty()) {
      return Fail(errors::Errorf(
          "selector %q matched group %s but currently maps to no cached nodes; run `velto node "
          "refresh` first",
          selector, text::joinWords(groupMatchLabels(match.Groups), ", ")));
    }
    NodesResponse out = narrowed(reply, [&](const Node& n) { return match.IDs.contains(n.ID); });
    return filteredNodes{std::move(out), std::move(match)};
  }
  NodesResponse out = filterNodesByRegion(selector, reply);
  if (out.Nodes.empty()) {
    return Fail(errors::Errorf(
        "selector %q did not match any group, region, or node name in cached catalog; run "
        "`velto node refresh` first",
        selector));
  }
  selectorMatchResult region;
  region.Selector = TrimSpace(selector);
  for (const Node& n : out.Nodes) region.IDs.insert(n.ID);
  region.RegionNodes = out.Nodes;
  region.MatchedBy = {"region"};
  return filteredNodes{std::move(out), std::move(region)};
}

std::vector<CatalogTab> nodeListTabsForGroupMatches(
    const std::vector<state::CatalogGroupMatch>& groups) {
  std::vector<CatalogTab> out;
  for (const state::CatalogGroupMatch& m : groups) {
    std::string name = TrimSpace(m.Tab);
    if (name.empty()) name = "group";
    std::string key = unicode::ToUpper(name);
    CatalogTab* tab = nullptr;
    for (CatalogTab& t : out) {
      if (unicode::ToUpper(t.GroupType) == key) tab = &t;
    }
    if (tab == nullptr) tab = &out.emplace_back(CatalogTab{.GroupType = name});
    if (m.Parent) {
      state::CatalogGroup parent = *m.Parent;
      parent.NodeIDs.clear();
      parent.Subgroups = {m.Group};
      tab->Groups.push_back(std::move(parent));
    } else {
      tab->Groups.push_back(m.Group);
    }
  }
  return out;
}

std::vector<CatalogTab> nodeListDisplayTabsForSelector(const std::vector<CatalogTab>& tabs,
                                                       std::string_view selector,
                                                       const selectorMatchResult& match) {
  if (!match.ScopeTabs.empty()) return match.ScopeTabs;
  if (TrimSpace(selector).empty() || match.MatchedBy.size() != 1) return tabs;
  const selectorMatchKind& kind = match.MatchedBy.front();
  if (kind == "tab") {
    auto [name, is_tab] = state::smartConnectTabName(selector);
    if (!is_tab) return tabs;
    for (const CatalogTab& t : tabs) {
      if (EqualFold(TrimSpace(t.GroupType), name)) return {t};
    }
    return tabs;
  }
  if (kind == "group") return nodeListTabsForGroupMatches(match.Groups);
  return tabs;
}

}  // namespace velto::app
