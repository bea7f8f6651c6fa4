/*
 * Answers two kinds of question from the stored state without changing it: which catalog group a
 * text or a node ID means, and which target a reconnect uses or shows. Group searches go through
 * top-level groups and their direct subgroups, with catalogGroupMatches as the usual test. A
 * selector lookup gathers its candidates in a list and hands it to Only, so an ambiguous text
 * yields nothing instead of the first hit. Target choice falls from the explicit selection back to
 * the last connection, and ConnectTargetDisplay turns a kind and value into text, using the
 * selector lookup for smart targets.
 */
#include "state/lookup.h"

#include <algorithm>
#include <unordered_set>

#include "base/unicode.h"
#include "state/parse_int.h"
#include "state/persistent_state.h"

namespace velto::state {
namespace {

using unicode::EqualFold;
using unicode::TrimSpace;
using GroupPredicate = std::function<bool(const CatalogGroup&)>;

// Tabs in catalog order; in each, every top-level group and right after it its direct
// subgroups (deeper levels are not searched).
void SearchTab(const CatalogTab& tab, const GroupPredicate& match,
               std::vector<CatalogGroupMatch>& out) {
  std::string name = TrimSpace(tab.GroupType);
  for (const CatalogGroup& top : tab.Groups) {
    // The middle value is the parent: none for a top-level group, the enclosing group for a
    // subgroup.
    if (match(top)) out.push_back({name, std::nullopt, top});
    for (const CatalogGroup& sub : top.Subgroups) {
      if (match(sub)) out.push_back({name, top, sub});
    }
  }
}

// No match and several matches both give nullopt, so callers cannot tell unknown from ambiguous.
// If two tabs each have a group "us", the bare selector "us" finds nothing, while "vip:us" can
// still succeed.
std::optional<CatalogGroupMatch> Only(std::vector<CatalogGroupMatch> matches) {
  if (matches.size() != 1) return std::nullopt;
  return std::move(matches.front());
}

bool Lists(const CatalogGroup& g, std::string_view id) {
  return std::find(g.NodeIDs.begin(), g.NodeIDs.end(), id) != g.NodeIDs.end();
}

// The result points into the caller's vector, so it is valid only until that vector changes.
const Profile* FindProfile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles) {
    if (p.ID == id) return &p;
  }
  return nullptr;
}

// `seen` is shared by the whole recursion, so an ID keeps its first position: nodes a, b with a
// subgroup of b, c give a, b, c.
void CollectInto(const CatalogGroup& g, std::unordered_set<std::string>& seen,
                 std::vector<std::string>& out) {
  for (const std::string& id : g.NodeIDs) {
    if (seen.insert(id).second) out.push_back(id);
  }
  for (const CatalogGroup& sub : g.Subgroups) CollectInto(sub, seen, out);
}

bool GroupHasMembers(const CatalogGroup& g) {
  if (!g.NodeIDs.empty()) return true;
  return std::any_of(g.Subgroups.begin(), g.Subgroups.end(), GroupHasMembers);
}

}  // namespace

std::string formatConnectRefDisplay(std::string_view reference, std::string_view name) {
  std::string ref = TrimSpace(reference), n = TrimSpace(name);
  if (ref.empty()) return n;
  if (n.empty() || n == ref) return ref;
  return ref + " " + n;
}

std::string formatNodeTargetDisplay(const Node& node) {
  std::string out = node.ID;
  if (!node.Region.empty()) out += " [" + node.Region + "]";
  // A name made of blanks only counts as unset.
  if (!TrimSpace(node.Name).empty()) out += " " + node.Name;
  return out;
}

// The flag lets LookupSmartConnectGroup tell "vip:us" (tab and group) from "us:california" (group
// and subgroup).
std::pair<std::string, bool> smartConnectTabName(std::string_view word) {
  std::string w = unicode::ToLower(TrimSpace(word));
  if (w == "fav" || w == "favorite") return {"FAVORITE", true};
  if (w == "free") return {"FREE", true};
  if (w == "vip") return {"VIP", true};
  if (w == "svip") return {"SVIP", true};
  return {"", false};
}

bool catalogGroupMatches(std::string_view query, const CatalogGroup& group) {
  // Without this check an empty query would equal the blank code or name of a group that lacks
  // one.
  if (query.empty()) return false;
  // ID 0 counts as no number. The comparison is on decimal text, so "012" does not match group 12.
  if (group.ID != 0 && query == std::to_string(group.ID)) return true;
  std::string code = TrimSpace(group.Code);
  if (EqualFold(code, query)) return true;
  if (EqualFold(code, "fav") && EqualFold(query, "favorite")) return true;
  return EqualFold(TrimSpace(group.Name), query);
}

std::vector<std::string> CollectCatalogGroupNodeIDs(const CatalogGroup& group) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  CollectInto(group, seen, out);
  return out;
}

bool CatalogHasNodeMembership(const std::vector<CatalogTab>& tabs) {
  return std::any_of(tabs.begin(), tabs.end(), [](const CatalogTab& t) {
    return !t.NodeIDs.empty() || std::any_of(t.Groups.begin(), t.Groups.end(), GroupHasMembers);
  });
}

// ---- PersistentState ----

LastConnectTarget PersistentState::EffectiveReconnectTarget() const {
  // An ID that is no longer in Profiles is passed over, and the node selection decides instead.
  if (!SelectedProfileID.empty()) {
    if (const Profile* p = FindProfile(Profiles, SelectedProfileID)) {
      return {"profile", p->ID, "", std::nullopt};
    }
  }
  std::string selected = TrimSpace(SelectedNodeID);
  if (!selected.empty()) {
    // A smart choice that resolved to the selected node stays a smart choice.
    if (LastConnect.Kind == "smart" && TrimSpace(LastConnect.NodeID) == selected) {
      // The whole record is returned because a plain node target would lose the selector in Value
      // and the Match.
      return LastConnect;
    }
    return {"node", selected, selected, std::nullopt};
  }
  const LastConnectKind& kind = LastConnect.Kind;
  // With no history the target is a smart connection without a selector, which
  // ConnectTargetDisplay shows as "SMART CONNECTION".
  if (kind.empty()) return {"smart", "", "", std::nullopt};
  if (kind == "node" || kind == "smart" || kind == "config" || kind == "profile") {
    return LastConnect;
  }
  // An unknown kind gives a target with an empty Kind, not the smart default above.
  return {};
}

LastConnectTarget PersistentState::EffectiveStartupRecoveryTarget() const {
  // Here the connected node outranks even a selected profile; EffectiveReconnectTarget does not
  // look at ConnectedNodeID.
  std::string connected = TrimSpace(ConnectedNodeID);
  if (!connected.empty()) return {"node", connected, connected, std::nullopt};
  return EffectiveReconnectTarget();
}

bool PersistentState::HasReconnectHistory() const {
  if (!SelectedProfileID.empty() && FindProfile(Profiles, SelectedProfileID) != nullptr) {
    return true;
  }
  return !TrimSpace(SelectedNodeID).empty() || !LastConnect.Kind.empty() ||
         !TrimSpace(LastConnect.Value).empty() || !TrimSpace(LastConnect.NodeID).empty();
}

std::string PersistentState::ConnectTargetDisplay(const LastConnectKind& kind,
                                                  std::string_view value) const {
  // Whenever a lookup below fails, the trimmed value itself is shown, so a stale reference stays
  // readable.
  std::string v = TrimSpace(value);
  if (kind == "node") {
    for (const Node& n : Catalog.Nodes) {
      if (n.ID == v || n.Name == v) return formatNodeTargetDisplay(n);
    }
    return v;
  }
  if (kind == "smart") {
    if (v.empty()) return "SMART CONNECTION";
    if (auto match = LookupSmartConnectGroup(v))
      return formatConnectRefDisplay(v, match->Group.Name);
    return v;
  }
  if (kind == "profile") {
    if (const Profile* p = FindProfile(Profiles, v)) return formatConnectRefDisplay(v, p->Name);
  }
  return v;
}

std::vector<CatalogGroupMatch> FindCatalogGroups(const std::vector<CatalogTab>& tabs,
                                                 std::string_view query) {
  std::string q = TrimSpace(query);
  std::vector<CatalogGroupMatch> out;
  if (q.empty()) return out;
  GroupPredicate match = [&](const CatalogGroup& g) { return catalogGroupMatches(q, g); };
  for (const CatalogTab& tab : tabs) SearchTab(tab, match, out);
  return out;
}

std::vector<CatalogGroupMatch> PersistentState::FindCatalogGroups(std::string_view query) const {
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // free function.
  return state::FindCatalogGroups(Catalog.Tabs, query);
}

std::vector<CatalogGroupMatch> PersistentState::findCatalogGroupsInTab(
    std::string_view tab, const GroupPredicate& predicate) const {
  std::vector<CatalogGroupMatch> out;
  for (const CatalogTab& t : Catalog.Tabs) {
    // There is no early exit, so several tabs of the same type are all searched. `tab` is compared
    // untrimmed.
    if (EqualFold(TrimSpace(t.GroupType), tab)) SearchTab(t, predicate, out);
  }
  return out;
}

// Tries the readings in a fixed order: tab with number, the whole text as one reference, tab with
// group, then group with subgroup. Each reading must give exactly one match to succeed.
std::optional<CatalogGroupMatch> PersistentState::LookupSmartConnectGroup(
    std::string_view selector) const {
  std::string s = TrimSpace(selector);
  if (s.empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = s.find(':', start);
    // The parts are views into `s`, which must stay unchanged while they are used. "us" gives one
    // part, "us:" two with the second empty, and "a:b:c" three, which leaves only the whole-text
    // search.
    parts.push_back(std::string_view(s).substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() == 2) {
    auto [tab, is_tab] = smartConnectTabName(parts[0]);
    std::string rest = TrimSpace(parts[1]);
    bool numbered = rest.starts_with('#');
    // `rest` is a copy, so "us:#12", whose left side is no tab, reaches the later steps with its
    // "#" intact.
    if (numbered) rest.erase(0, 1);
    if (is_tab && numbered) {
      // A numbered reference never falls back to a search by name.
      auto id = ParseDecimalInt64(rest);
      // Zero is refused because it marks a group without a number; "vip:#0" could otherwise match
      // such groups.
      if (!id || *id <= 0) return std::nullopt;
      return Only(findCatalogGroupsInTab(tab, [&](const CatalogGroup& g) { return g.ID == *id; }));
    }
  }
  // Searching the whole text before its halves lets a code or name that itself contains a colon be
  // found. Several matches here do not end the lookup if the text has two parts.
  if (auto found = Only(FindCatalogGroups(s))) return found;
  if (parts.size() != 2) return std::nullopt;
  std::string left = TrimSpace(parts[0]), right = TrimSpace(parts[1]);
  if (left.empty() || right.empty()) return std::nullopt;
  if (auto [tab, is_tab] = smartConnectTabName(left); is_tab) {
    return Only(findCatalogGroupsInTab(
        tab, [&](const CatalogGroup& g) { return catalogGroupMatches(right, g); }));
  }
  // Pairs are collected across all tabs before the count is checked: "us:california" succeeds if
  // one tab has that pair and fails if two do.
  std::vector<CatalogGroupMatch> pairs;
  for (const CatalogTab& t : Catalog.Tabs) {
    std::string name = TrimSpace(t.GroupType);
    for (const CatalogGroup& top : t.Groups) {
      if (!catalogGroupMatches(left, top)) continue;
      for (const CatalogGroup& sub : top.Subgroups) {
        if (catalogGroupMatches(right, sub)) pairs.push_back({name, top, sub});
      }
    }
  }
  return Only(std::move(pairs));
}

std::optional<CatalogGroupMatch> PersistentState::CatalogGroupForNodeID(
    std::string_view node_id) const {
  std::string id = TrimSpace(node_id);
  if (id.empty()) return std::nullopt;
  for (const CatalogTab& t : Catalog.Tabs) {
    for (const CatalogGroup& top : t.Groups) {
      // A top-level group is tested before its own subgroups, so a node listed in both is reported
      // under the top-level group, without a parent.
      if (Lists(top, id)) return CatalogGroupMatch{TrimSpace(t.GroupType), std::nullopt, top};
      for (const CatalogGroup& sub : top.Subgroups) {
        if (Lists(sub, id)) return CatalogGroupMatch{TrimSpace(t.GroupType), top, sub};
      }
    }
  }
  return std::nullopt;
}

}  // namespace velto::state
