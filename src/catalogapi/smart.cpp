// Smart selection: a selector text (nothing, a tier tab, a group, a region, a node name) turned
// into one node-connect request and a record of how it was understood, from the cached catalog
// and the cached account role alone.
#include <charconv>

#include "apiutil/base_urls.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"

namespace velto::catalogapi {
namespace {

struct smartTabName {
  std::string_view name;
  smartTab tab;
};

// Built once, read-only afterwards.
const std::vector<smartTabName>& SmartTabTable() {
  static const std::vector<smartTabName> table = {
      {"svip", {"SVIP", 1}},    {"vip", {"VIP", 2}},           {"free", {"FREE", 3}},
      {"fav", {"FAVORITE", 4}}, {"favorite", {"FAVORITE", 4}},
  };
  return table;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct groupHit {
  int64_t ID = 0;
  int64_t TypeID = 0;
  bool Subgroup = false;
};

// Top-level groups of the tab first, then every subgroup; groups without an ID are skipped.
template <typename Test>
std::optional<groupHit> SearchTab(const std::vector<state::CatalogGroup>& groups, int64_t type_id,
                                  const Test& test) {
  for (const state::CatalogGroup& g : groups) {
    if (g.ID != 0 && test(g)) return groupHit{g.ID, type_id, false};
  }
  for (const state::CatalogGroup& g : groups) {
    for (const state::CatalogGroup& s : g.Subgroups) {
      if (s.ID != 0 && test(s)) return groupHit{s.ID, type_id, true};
    }
  }
  return std::nullopt;
}

Result<groupHit> matchSmartSelectorWithKind(const std::vector<smartTab>& tabs,
                                            const std::vector<state::CatalogTab>& catalog,
                                            std::string_view selector) {
  const std::string sel = unicode::ToLower(unicode::TrimSpace(selector));
  for (const smartTab& t : tabs) {
    const auto* groups = tabGroups(catalog, t.GroupType);
    if (groups == nullptr) continue;
    auto hit = SearchTab(*groups, t.TypeID, [&](const state::CatalogGroup& g) {
      return catalogGroupSelectorMatches(sel, g);
    });
    if (hit) return *hit;
  }
  return Fail(
      errors::Errorf("%w: group selector %q not found in cached catalog", ErrNotFound, sel));
}

Result<groupHit> matchNestedSmartSelector(const std::vector<smartTab>& tabs,
                                          const std::vector<state::CatalogTab>& catalog,
                                          std::string_view parent_in, std::string_view child_in) {
  const std::string parent = unicode::ToLower(unicode::TrimSpace(parent_in));
  const std::string child = unicode::ToLower(unicode::TrimSpace(child_in));
  for (const smartTab& t : tabs) {
    const auto* groups = tabGroups(catalog, t.GroupType);
    if (groups == nullptr) continue;
    for (const state::CatalogGroup& g : *groups) {
      if (!catalogGroupSelectorMatches(parent, g)) continue;
      for (const state::CatalogGroup& s : g.Subgroups) {
        if (catalogGroupSelectorMatches(child, s)) return groupHit{s.ID, t.TypeID, true};
      }
    }
  }
  return Fail(errors::Errorf("%w: group selector %q:%q not found in cached catalog", ErrNotFound,
                             parent, child));
}

Result<groupHit> matchSmartSelectorForExplicitTab(const smartTab& tab,
                                                  const std::vector<state::CatalogTab>& catalog,
                                                  std::string_view group_part) {
  const std::string sel = unicode::ToLower(unicode::TrimSpace(group_part));
  std::function<bool(const state::CatalogGroup&)> test;
  if (sel.starts_with("#")) {
    const std::string_view num = std::string_view(sel).substr(1);
    int64_t id = 0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), id);
    if (num.empty() || ec != std::errc() || p != num.data() + num.size() || id < 1) {
      return Fail(errors::Errorf("%w: invalid group ID %q", ErrInvalidInput, group_part));
    }
    test = [id](const state::CatalogGroup& g) { return g.ID == id; };
  } else {
    test = [&sel](const state::CatalogGroup& g) { return catalogGroupSelectorMatches(sel, g); };
  }
  if (const auto* groups = tabGroups(catalog, tab.GroupType)) {
    if (auto hit = SearchTab(*groups, tab.TypeID, test)) return *hit;
  }
  return Fail(
      errors::Errorf("%w: group selector %q not found in cached catalog", ErrNotFound, group_part));
}

}  // namespace

std::string normalizeExplicitTabSelector(std::string_view sel) {
  if (sel.find(':') != std::string_view::npos) return std::string(sel);
  std::vector<std::string> words = Fields(sel);
  if (words.size() == 2 && parseSmartTab(words[0])) return words[0] + ":" + words[1];
  return std::string(sel);
}

std::optional<smartTab> parseSmartTab(std::string_view text) {
  const std::string t = unicode::ToLower(unicode::TrimSpace(text));
  for (const smartTabName& row : SmartTabTable()) {
    if (row.name == t) return row.tab;
  }
  return std::nullopt;
}

std::vector<smartTab> defaultSmartTabOrder(const state::PersistentState& st) {
  const std::string role =
      st.CachedUserInfo ? unicode::ToUpper(unicode::TrimSpace(st.CachedUserInfo->Role)) : "";
  const smartTab svip{"SVIP", 1}, vip{"VIP", 2}, free{"FREE", 3};
  if (role == "VIP") return {vip, free};
  if (role == "SVIP" || role == "ADMIN" || role == "NORMAL") return {svip, vip, free};
  return {free};
}

const std::vector<state::CatalogGroup>* tabGroups(const std::vector<state::CatalogTab>& tabs,
                                                  std::string_view group_type) {
  for (const state::CatalogTab& t : tabs) {
    if (unicode::EqualFold(unicode::TrimSpace(t.GroupType), group_type)) return &t.Groups;
  }
  return nullptr;
}

bool catalogGroupSelectorMatches(std::string_view selector, const state::CatalogGroup& g) {
  if (selector.empty()) return false;
  if (g.ID != 0 && selector == std::to_string(g.ID)) return true;
  if (unicode::EqualFold(unicode::TrimSpace(g.Code), selector)) return true;
  return unicode::EqualFold(unicode::TrimSpace(g.Name), selector);
}

std::optional<state::Node> selectNodeForRegion(std::string_view code, std::string_view raw,
                                               const state::PersistentState& st) {
  const state::LastConnectTarget& last = st.LastConnect;
  if (last.Kind == "smart" && unicode::EqualFold(unicode::TrimSpace(last.Value), raw)) {
    const std::string id = unicode::TrimSpace(last.NodeID);
    for (const state::Node& n : st.Catalog.Nodes) {
      if (n.ID == id || n.Name == id) {
        if (unicode::EqualFold(unicode::TrimSpace(n.Region), code)) return n;
        break;
      }
    }
  }
  std::vector<const state::Node*> in_region;
  for (const state::Node& n : st.Catalog.Nodes) {
    if (unicode::EqualFold(unicode::TrimSpace(n.Region), code)) in_region.push_back(&n);
  }
  if (in_region.empty()) return std::nullopt;
  return *in_region[apiutil::RandomIndex(in_region.size())];
}

std::optional<state::Node> lookupNodeByExactName(std::string_view name_in,
                                                 const state::PersistentState& st) {
  const std::string name = unicode::TrimSpace(name_in);
  if (name.empty()) return std::nullopt;
  for (const state::Node& n : st.Catalog.Nodes) {
    if (unicode::EqualFold(unicode::TrimSpace(n.Name), name)) return n;
  }
  return std::nullopt;
}

Result<smartResolution> resolveSmartSelectionMode(std::string_view selector, bool group_only,
                                                  const state::PersistentState& st) {
  const std::string raw = unicode::TrimSpace(selector);
  std::string sel = unicode::ToLower(raw);
  smartResolution r;
  r.Selection.ChannelID = "0";
  if (sel.empty()) {
    r.Match.Kind = "default";
    return r;
  }
  sel = normalizeExplicitTabSelector(sel);
  const std::vector<std::string> parts = Split(sel, ':');
  if (parts.size() >= 3) {
    return Fail(errors::Errorf("%w: invalid group selector %q", ErrInvalidInput, selector));
  }
  const std::vector<state::CatalogTab>& tabs = st.Catalog.Tabs;
  if (std::optional<smartTab> tab = parseSmartTab(parts[0])) {
    r.Selection.TypeID = tab->TypeID;
    r.Match.Tab = unicode::ToLower(tab->GroupType);
    if (parts.size() == 1) {
      r.Match.Kind = "tab";
      return r;
    }
    const std::string group = unicode::TrimSpace(parts[1]);
    Result<groupHit> hit = matchSmartSelectorForExplicitTab(*tab, tabs, group);
    if (!hit) return Fail(hit.error());
    r.Selection.GroupID = hit->ID;
    r.Match.Kind = hit->Subgroup ? "tab-subgroup" : "tab-group";
    r.Match.Code = group;
    r.Match.ID = hit->ID;
    return r;
  }
  const std::vector<smartTab> order = defaultSmartTabOrder(st);
  if (parts.size() == 2) {
    const std::string parent = unicode::TrimSpace(parts[0]);
    const std::string child = unicode::TrimSpace(parts[1]);
    Result<groupHit> hit = matchNestedSmartSelector(order, tabs, parent, child);
    if (!hit) return Fail(hit.error());
    r.Selection.GroupID = hit->ID;
    r.Match.Kind = "nested-subgroup";
    r.Match.Parent = parent;
    r.Match.Code = child;
    r.Match.ID = hit->ID;
    return r;
  }
  if (!group_only && IsExactNodeID(sel)) {
    r.Selection.ChannelID = sel;
    r.Selection.RequestedNode.ID = sel;
    for (const state::Node& n : st.Catalog.Nodes) {
      if (n.ID == sel) {
        r.Selection.RequestedNode = n;
        break;
      }
    }
    r.Match.Kind = "node-id";
    r.Match.Code = sel;
    std::from_chars(sel.data(), sel.data() + sel.size(), r.Match.ID);
    return r;
  }
  Result<groupHit> hit = matchSmartSelectorWithKind(order, tabs, sel);
  if (hit) {
    r.Selection.GroupID = hit->ID;
    r.Match.Kind = hit->Subgroup ? "subgroup" : "group";
    r.Match.Code = sel;
    r.Match.ID = hit->ID;
    return r;
  }
  if (errors::Is(hit.error(), ErrNotFound) && !group_only) {
    const bool two_letters =
        sel.size() == 2 && sel[0] >= 'a' && sel[0] <= 'z' && sel[1] >= 'a' && sel[1] <= 'z';
    if (two_letters) {
      if (std::optional<state::Node> n = selectNodeForRegion(sel, raw, st)) {
        r.Selection.ChannelID = n->ID;
        r.Selection.RequestedNode = *n;
        r.Match.Kind = "region";
        r.Match.Code = sel;
        return r;
      }
    }
    if (std::optional<state::Node> n = lookupNodeByExactName(raw, st)) {
      r.Selection.ChannelID = n->ID;
      r.Selection.RequestedNode = *n;
      r.Match.Kind = "node-name";
      r.Match.Code = n->Name;
      return r;
    }
  }
  return Fail(hit.error());
}

awaitable<Result<NodeConnectPayload>> ConnectSmartWithState(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version, std::string selector,
    std::vector<std::string> base_urls, state::PersistentState st, bool group_only) {
  if (st.AuthTokens.AccessToken.empty()) {
    co_return Fail(errors::Errorf("%w: access token is empty", ErrAuthentication));
  }
  Result<smartResolution> res = resolveSmartSelectionMode(selector, group_only, st);
  if (!res) co_return Fail(res.error());
  Result<NodeConnectPayload> p =
      co_await connectSelectionWithFallback(std::move(ctx), env, std::move(client_version),
                                            std::move(base_urls), std::move(st), res->Selection);
  if (!p) co_return Fail(p.error());
  p->Match = res->Match;
  co_return p;
}

}  // namespace velto::catalogapi
