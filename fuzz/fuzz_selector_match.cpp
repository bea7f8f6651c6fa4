// Selector matching over a fixed catalog shape whose texts come from the input: the input is
// cut at NUL bytes into the selector, then node names, regions and group codes. Nothing may
// crash; every identifier the result stands for is a node or a member of the catalog, and the
// summary is empty exactly when no kind matched.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "app/selector_match.h"
#include "state/lookup.h"

using namespace velto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      parts.emplace_back();
    } else {
      parts.back() += static_cast<char>(data[i]);
    }
  }
  size_t next = 1;
  auto take = [&]() -> std::string { return next < parts.size() ? parts[next++] : "x"; };

  std::vector<state::Node> nodes;
  for (int i = 0; i < 8; ++i) {
    nodes.push_back({.ID = "n" + std::to_string(i), .Name = take(), .Region = take()});
  }
  std::vector<state::CatalogTab> tabs;
  const char* names[] = {"FAVORITE", "FREE", "VIP", "SVIP"};
  for (int t = 0; t < 4; ++t) {
    state::CatalogTab tab{.GroupType = names[t], .NodeIDs = {"n" + std::to_string(t)}};
    for (int g = 0; g < 2; ++g) {
      int base = t * 2 + g;
      state::CatalogGroup group{
          .ID = base + 1,
          .Name = take(),
          .Code = take(),
          .NodeIDs = {"n" + std::to_string(base % 8), "m" + std::to_string(base)}};
      group.Subgroups.push_back(
          {.ID = base + 20, .Code = take(), .NodeIDs = {"n" + std::to_string((base + 3) % 8)}});
      tab.Groups.push_back(std::move(group));
    }
    tabs.push_back(std::move(tab));
  }

  std::unordered_set<std::string> known;
  for (const state::Node& n : nodes) known.insert(n.ID);
  for (const state::CatalogTab& t : tabs) {
    known.insert(t.NodeIDs.begin(), t.NodeIDs.end());
    for (const state::CatalogGroup& g : t.Groups) {
      for (const std::string& id : state::CollectCatalogGroupNodeIDs(g)) known.insert(id);
    }
  }

  app::selectorMatchResult r = app::collectSelectorCandidates(parts[0], tabs, nodes);
  for (const std::string& id : r.IDs) {
    if (!known.contains(id)) std::abort();
  }
  if (r.MatchedBySummary().empty() != r.MatchedBy.empty()) std::abort();
  (void)app::groupMatchLabels(r.Groups);
  return 0;
}
