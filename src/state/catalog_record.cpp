#include "state/catalog_record.h"

#include <algorithm>

#include "base/unicode.h"
#include "state/persistent_state.h"

namespace velto::state {
namespace {

// What a node's JSON may hold: its written keys plus the older "method".
struct NodeJSON : Node {
  std::string Method;

  static constexpr auto kFields =
      std::tuple_cat(Node::kFields, std::tuple{json::Field{"method", &NodeJSON::Method}});
};

constexpr int64_t kMaxPingMs = 600000;

}  // namespace

std::vector<CatalogTab> normalizeCatalogTabsForDisplay(const std::vector<CatalogTab>& tabs,
                                                       const std::vector<Node>& nodes) {
  if (tabs.empty()) return {};
  NodeNames names;
  for (const Node& n : nodes) names[n.ID] = n.Name;
  std::vector<CatalogTab> out;
  out.reserve(tabs.size());
  for (const CatalogTab& tab : tabs) {
    CatalogTab t = tab;
    NodeIDSet seen;
    for (CatalogGroup& g : t.Groups) g = normalizeCatalogGroupForDisplay(names, seen, std::move(g));
    t.NodeIDs = dedupAndSortNodeIDsByName(t.NodeIDs, &seen, names);
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const CatalogTab& a, const CatalogTab& b) {
    return catalogTabDisplayRank(a.GroupType) < catalogTabDisplayRank(b.GroupType);
  });
  return out;
}

int catalogTabDisplayRank(std::string_view group_type) {
  std::string t = unicode::ToUpper(unicode::TrimSpace(group_type));
  if (t == "FAVORITE") return 0;
  if (t == "FREE") return 1;
  if (t == "VIP") return 2;
  if (t == "SVIP") return 3;
  return 4;
}

CatalogGroup normalizeCatalogGroupForDisplay(const NodeNames& names, NodeIDSet& seen,
                                             CatalogGroup group) {
  for (const std::string& id : group.NodeIDs) {
    std::string trimmed = unicode::TrimSpace(id);
    if (!trimmed.empty()) seen.insert(std::move(trimmed));
  }
  for (CatalogGroup& sub : group.Subgroups) {
    sub = normalizeCatalogGroupForDisplay(names, seen, std::move(sub));
  }
  group.NodeIDs = dedupAndSortNodeIDsByName(group.NodeIDs, nullptr, names);
  return group;
}

std::vector<std::string> dedupAndSortNodeIDsByName(const std::vector<std::string>& ids,
                                                   const NodeIDSet* leave_out,
                                                   const NodeNames& names) {
  struct Keyed {
    std::string key, id;
  };
  std::vector<Keyed> kept;
  NodeIDSet taken;
  for (const std::string& raw : ids) {
    std::string id = unicode::TrimSpace(raw);
    if (id.empty() || (leave_out != nullptr && leave_out->contains(id)) || taken.contains(id)) {
      continue;
    }
    taken.insert(id);
    kept.push_back({catalogNodeSortKey(id, names), std::move(id)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (Keyed& k : kept) out.push_back(std::move(k.id));
  return out;
}

std::string catalogNodeSortKey(std::string_view id, const NodeNames& names) {
  if (auto it = names.find(std::string(id)); it != names.end()) {
    std::string key = unicode::ToLower(unicode::TrimSpace(it->second));
    if (!key.empty()) return key;
  }
  return unicode::ToLower(id);
}

CatalogGroupsResponse PersistentState::FavoriteGroups() const {
  std::vector<CatalogTab> favorites;
  for (const CatalogTab& t : Catalog.Tabs) {
    if (t.GroupType == "FAVORITE") favorites.push_back(t);
  }
  CatalogGroupsResponse out;
  out.Tabs = normalizeCatalogTabsForDisplay(favorites, Catalog.Nodes);
  out.LastUpdated = Catalog.LastUpdated;
  out.Stale = Catalog.Stale;
  out.FavoriteRevision = Catalog.FavoriteRevision;
  return out;
}

}  // namespace velto::state

velto::Status velto::json::JsonCodec<velto::state::Node>::Decode(json::Decoder& d,
                                                                 velto::state::Node& out) {
  using velto::state::NodeJSON;
  NodeJSON in;
  if (auto s = d.Into(in); !s) return s;
  velto::state::Node n = std::move(static_cast<velto::state::Node&>(in));
  n.Type = unicode::TrimSpace(n.Type);
  if (n.Type.empty()) n.Type = unicode::TrimSpace(in.Method);
  if (n.SignalLevel) n.SignalLevel = std::clamp<int64_t>(*n.SignalLevel, 0, 100);
  if (n.PingMs && *n.PingMs < 0) n.PingMs.reset();
  if (n.PingMs) n.PingMs = std::min(*n.PingMs, velto::state::kMaxPingMs);
  out = std::move(n);
  return {};
}
