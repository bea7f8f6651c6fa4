// The catalog and profile listings: nodes by tab and group, the group listing with the VIP and
// SVIP tabs merged, one group, one node, the profiles.
#include <algorithm>
#include <charconv>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "app/help.h"
#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"
#include "state/lookup.h"

namespace velto::app {

namespace {

using namespace std::string_view_literals;

using NodeList = std::vector<const state::Node*>;

// Whether the byte is neither white space nor part of a multi-byte character: a text starting
// and ending with such bytes is its own TrimSpace.
bool plainEdge(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x80;
}

// The catalog's nodes by ID (a later node replaces an earlier one of the same ID), and marks per
// node position, so that the listing de-duplicates and tracks what it printed without a hash set
// of IDs per group: thousands of nodes go through here.
class nodeIndex {
 public:
  explicit nodeIndex(const std::vector<state::Node>& nodes)
      : nodes_(nodes), seen_(nodes.size(), 0), printed_(nodes.size(), false) {
    // An open-addressing table of positions, at most half full: no allocation per node.
    size_t slots = 16;
    while (slots < nodes.size() * 2) slots <<= 1;
    slots_.assign(slots, 0);
    mask_ = slots - 1;
    for (size_t i = 0; i < nodes.size(); ++i) {
      size_t at = slotFor(nodes[i].ID);
      if (slots_[at] != 0) duplicate_ids_ = true;
      slots_[at] = static_cast<uint32_t>(i + 1);
    }
  }

  // The position of the node listed under id, or npos.
  size_t find(std::string_view id) const {
    const uint32_t held = slots_[slotFor(id)];
    return held == 0 ? npos : held - 1;
  }

  // Starts a new de-duplication round: every node counts as unseen again.
  void newRound() { ++round_; }
  // Adds the node listed under id to out, once per round.
  void collect(std::string_view id, NodeList& out) {
    const size_t at = find(id);
    if (at == npos || seen_[at] == round_) return;
    seen_[at] = round_;
    out.push_back(&nodes_[at]);
  }

  void markPrinted(const NodeList& list) {
    for (const state::Node* n : list) printed_[static_cast<size_t>(n - nodes_.data())] = true;
  }
  // Whether a node of this one's ID was printed (with repeated IDs, the one the index holds).
  bool printed(size_t at) const {
    if (duplicate_ids_) at = find(nodes_[at].ID);
    return printed_[at];
  }

  static constexpr size_t npos = static_cast<size_t>(-1);

 private:
  // The slot that holds id, or the empty one where it would go.
  size_t slotFor(std::string_view id) const {
    size_t at = std::hash<std::string_view>{}(id)&mask_;
    while (slots_[at] != 0 && nodes_[slots_[at] - 1].ID != id) at = (at + 1) & mask_;
    return at;
  }

  const std::vector<state::Node>& nodes_;
  std::vector<uint32_t> slots_;  // node position + 1; 0 is empty
  size_t mask_ = 0;
  bool duplicate_ids_ = false;
  std::vector<uint32_t> seen_;
  uint32_t round_ = 0;
  std::vector<bool> printed_;
};

NodeList collectGroupNodes(const state::CatalogGroup& group, nodeIndex& index,
                           bool with_descendants) {
  std::vector<std::string> all;
  const std::vector<std::string>* ids = &group.NodeIDs;
  if (with_descendants && !group.Subgroups.empty()) {
    all = state::CollectCatalogGroupNodeIDs(group);
    ids = &all;
  }
  NodeList out;
  out.reserve(ids->size());
  index.newRound();
  for (const std::string& id : *ids) index.collect(id, out);
  return out;
}

NodeList collectTabNodes(const std::vector<std::string>& ids, nodeIndex& index) {
  NodeList out;
  out.reserve(ids.size());
  index.newRound();
  std::string trimmed;
  for (const std::string& raw : ids) {
    std::string_view id = raw;
    if (id.empty()) continue;
    if (!plainEdge(id.front()) || !plainEdge(id.back())) {
      trimmed = unicode::TrimSpace(id);
      id = trimmed;
      if (id.empty()) continue;
    }
    index.collect(id, out);
  }
  return out;
}

struct renderedSubgroup {
  const state::CatalogGroup* group;
  NodeList nodes;
};

struct renderedGroup {
  const state::CatalogGroup* group;
  NodeList nodes;
  std::vector<renderedSubgroup> subgroups;
};

std::string groupLineText(std::string_view indent, const state::CatalogGroup& g);

void appendEscapedLine(std::string& out, std::string_view text) {
  appendEscapedText(out, text);
  out.push_back('\n');
}

// The node lines of one list, each line's values escaped as writeLine would escape the whole
// line (the literal parts are printable ASCII, so escaping them one by one gives the same text).
void appendNodeLines(std::string& out, std::string_view indent, const NodeList& nodes,
                     const state::Node* selected, const state::Node* connected);

void writeNodesTab(std::string& out, nodeIndex& index, const state::CatalogTab& tab,
                   const state::Node* selected, const state::Node* connected) {
  std::vector<renderedGroup> groups;
  groups.reserve(tab.Groups.size());
  for (const state::CatalogGroup& g : tab.Groups) {
    renderedGroup rg{&g, collectGroupNodes(g, index, false), {}};
    for (const state::CatalogGroup& sub : g.Subgroups) {
      NodeList nodes = collectGroupNodes(sub, index, true);
      if (!nodes.empty()) rg.subgroups.push_back({&sub, std::move(nodes)});
    }
    if (!rg.nodes.empty() || !rg.subgroups.empty()) groups.push_back(std::move(rg));
  }
  NodeList own = collectTabNodes(tab.NodeIDs, index);
  if (groups.empty() && own.empty()) return;
  appendEscapedLine(out, "[" + tab.GroupType + "]");
  for (const renderedGroup& rg : groups) {
    appendEscapedLine(out, groupLineText("  ", *rg.group));
    for (const renderedSubgroup& rs : rg.subgroups) {
      appendEscapedLine(out, groupLineText("    ", *rs.group));
      appendNodeLines(out, "      ", rs.nodes, selected, connected);
      index.markPrinted(rs.nodes);
    }
    appendNodeLines(out, "    ", rg.nodes, selected, connected);
    index.markPrinted(rg.nodes);
  }
  appendNodeLines(out, "  ", own, selected, connected);
  index.markPrinted(own);
}

void writeCatalogFreshness(Writer& w, Time last_updated, bool stale) {
  kvWriter kv;
  if (!last_updated.IsZero()) kv.add("last_updated:", text::timeText(last_updated));
  kv.add("stale:", text::boolWord(stale));
  kv.flush(w);
}

std::string groupLabel(const state::CatalogGroup& g) {
  return g.Code.empty() ? std::to_string(g.ID) : g.Code;
}

bool emptyGroup(const state::CatalogGroup& g) {
  return g.ID == 0 && g.Code.empty() && g.Name.empty() && g.Subgroups.empty();
}

std::string groupLineText(std::string_view indent, const state::CatalogGroup& g) {
  std::string line = Sprintf("%s[%s] %s", indent, groupLabel(g), g.Name);
  if (!g.InternalName.empty()) line += " internal=" + g.InternalName;
  return line;
}

void writeGroupColumns(Writer& w, const std::vector<state::CatalogGroup>& groups,
                       std::string_view indent, int width) {
  if (groups.empty()) return;
  std::vector<std::string> cells = catalogGroupCells(groups);
  for (std::string& c : cells) c = escapeControlText(c);
  std::string out;
  writeColumns(out, indent, "", cells, width);
  (void)w.Write(out);
}

}  // namespace

namespace {

// "- [id] [region] name [42ms] [marks]" appended to out; the node's own values escaped when
// asked.
void appendNodeDisplay(std::string& out, std::span<const std::string_view> marks, bool bullet,
                       const state::Node& node, bool escape) {
  auto value = [&](std::string_view s) {
    if (escape) {
      appendEscapedText(out, s);
    } else {
      out.append(s);
    }
  };
  if (bullet) out.append("- "sv);
  out.push_back('[');
  std::string_view id = node.ID;
  if (!id.empty() && plainEdge(id.front()) && plainEdge(id.back())) {
    value(id);  // IDs rarely hold blanks: the common case trims nothing
  } else {
    value(unicode::TrimSpace(id));
  }
  out.push_back(']');
  if (!node.Region.empty()) {
    out.append(" ["sv);
    value(node.Region);
    out.push_back(']');
  }
  out.push_back(' ');
  value(node.Name);
  if (node.PingMs) {
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), *node.PingMs);
    out.append(" ["sv).append(digits, end).append("ms]"sv);
  }
  if (!marks.empty()) {
    out.append(" ["sv);
    for (size_t i = 0; i < marks.size(); ++i) {
      if (i > 0) out.push_back(',');
      value(marks[i]);
    }
    out.push_back(']');
  }
}

void appendNodeLines(std::string& out, std::string_view indent, const NodeList& nodes,
                     const state::Node* selected, const state::Node* connected) {
  std::string_view marks[2];
  for (const state::Node* n : nodes) {
    size_t count = 0;
    if (selected != nullptr && selected->ID == n->ID) marks[count++] = "selected";
    if (connected != nullptr && connected->ID == n->ID) marks[count++] = "connected";
    out.append(indent);
    appendNodeDisplay(out, std::span<const std::string_view>(marks, count), true, *n, true);
    out.push_back('\n');
  }
}

}  // namespace

std::string formatNodeDisplay(const std::vector<std::string_view>& marks, bool bullet,
                              const state::Node& node) {
  std::string out;
  out.reserve(node.ID.size() + node.Region.size() + node.Name.size() + 24);
  appendNodeDisplay(out, marks, bullet, node, false);
  return out;
}

void writeNodeLines(Writer& w, std::string_view indent, const NodeList& nodes,
                    const state::Node* selected, const state::Node* connected) {
  if (nodes.empty()) return;
  std::string out;
  appendNodeLines(out, indent, nodes, selected, connected);
  (void)w.Write(out);
}

void writeNodesText(Writer& w, const std::vector<state::CatalogTab>& tabs,
                    const std::vector<state::Node>& nodes, Time last_updated, bool stale,
                    const state::Node* selected, const state::Node* connected) {
  writeCatalogFreshness(w, last_updated, stale);
  if (nodes.empty()) {
    writeLine(w, "nodes: <empty>");
    return;
  }
  // The whole listing is built in one buffer and written once.
  std::string out;
  out.reserve(nodes.size() * 64);
  if (!tabs.empty() && state::CatalogHasNodeMembership(tabs)) {
    nodeIndex index(nodes);
    for (const state::CatalogTab& tab : tabs) writeNodesTab(out, index, tab, selected, connected);
    NodeList ungrouped;
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (!index.printed(i)) ungrouped.push_back(&nodes[i]);
    }
    if (!ungrouped.empty()) {
      appendEscapedLine(out, "[ungrouped]");
      appendNodeLines(out, "  ", ungrouped, selected, connected);
    }
  } else {
    NodeList all;
    all.reserve(nodes.size());
    for (const state::Node& n : nodes) all.push_back(&n);
    appendNodeLines(out, "", all, selected, connected);
  }
  (void)w.Write(out);
}

void writeNodeText(Writer& w, const state::Node& n) {
  kvWriter kv;
  kv.add("id:", n.ID);
  kv.add("name:", n.Name);
  if (!n.Region.empty()) kv.add("region:", n.Region);
  if (!n.Host.empty()) kv.add("host:", n.Host);
  if (n.Port != 0) kv.add("port:", std::to_string(n.Port));
  if (!n.Type.empty()) kv.add("type:", n.Type);
  kv.flush(w);
}

std::string catalogGroupDisplayKey(const state::CatalogGroup& g) {
  std::string code = unicode::ToLower(unicode::TrimSpace(g.Code));
  std::string key = std::to_string(g.Level);
  key.push_back('\0');
  key.append(std::to_string(g.ID));
  key.push_back('\0');
  key.append(code);
  if (g.ID == 0 && code.empty()) {
    key.push_back('\0');
    key.append(unicode::ToLower(unicode::TrimSpace(g.Name)));
  }
  return key;
}

std::tuple<state::CatalogGroup, state::CatalogGroup, state::CatalogGroup> splitCatalogGroupByTab(
    const state::CatalogGroup& vip, const state::CatalogGroup& svip) {
  const bool vip_subs = !vip.Subgroups.empty(), svip_subs = !svip.Subgroups.empty();
  if (vip_subs && svip_subs) {
    catalogGroupSplit sub = splitCatalogGroupsByTab(vip.Subgroups, svip.Subgroups);
    auto with = [](const state::CatalogGroup& g, std::vector<state::CatalogGroup> subs) {
      if (subs.empty()) return state::CatalogGroup{};
      state::CatalogGroup out = g;
      out.Subgroups = std::move(subs);
      return out;
    };
    return {with(vip, std::move(sub.Shared)), with(vip, std::move(sub.VIPOnly)),
            with(svip, std::move(sub.SVIPOnly))};
  }
  if (vip_subs != svip_subs) return {state::CatalogGroup{}, vip, svip};
  return {vip, state::CatalogGroup{}, state::CatalogGroup{}};
}

catalogGroupSplit splitCatalogGroupsByTab(const std::vector<state::CatalogGroup>& vip,
                                          const std::vector<state::CatalogGroup>& svip) {
  std::unordered_map<std::string, size_t> by_key;
  for (size_t i = 0; i < svip.size(); ++i) by_key.emplace(catalogGroupDisplayKey(svip[i]), i);
  std::vector<bool> matched(svip.size(), false);
  catalogGroupSplit out;
  for (const state::CatalogGroup& g : vip) {
    auto it = by_key.find(catalogGroupDisplayKey(g));
    if (it == by_key.end()) {
      out.VIPOnly.push_back(g);
      continue;
    }
    matched[it->second] = true;
    auto [shared, vip_only, svip_only] = splitCatalogGroupByTab(g, svip[it->second]);
    if (!emptyGroup(shared)) out.Shared.push_back(std::move(shared));
    if (!emptyGroup(vip_only)) out.VIPOnly.push_back(std::move(vip_only));
    if (!emptyGroup(svip_only)) out.SVIPOnly.push_back(std::move(svip_only));
  }
  for (size_t i = 0; i < svip.size(); ++i) {
    if (!matched[i]) out.SVIPOnly.push_back(svip[i]);
  }
  return out;
}

std::vector<state::CatalogTab> nodeGroupDisplayTabs(const std::vector<state::CatalogTab>& tabs) {
  std::optional<size_t> vip, svip;
  for (size_t i = 0; i < tabs.size(); ++i) {
    std::string name = unicode::ToUpper(unicode::TrimSpace(tabs[i].GroupType));
    if (name == "VIP") vip = i;
    if (name == "SVIP") svip = i;
  }
  if (!vip || !svip) return tabs;
  catalogGroupSplit split = splitCatalogGroupsByTab(tabs[*vip].Groups, tabs[*svip].Groups);
  std::vector<state::CatalogTab> merged;
  auto add = [&merged](const char* name, std::vector<state::CatalogGroup> groups) {
    if (groups.empty()) return;
    state::CatalogTab t;
    t.GroupType = name;
    t.Groups = std::move(groups);
    merged.push_back(std::move(t));
  };
  add("VIP/SVIP", std::move(split.Shared));
  add("VIP ONLY", std::move(split.VIPOnly));
  add("SVIP ONLY", std::move(split.SVIPOnly));
  const size_t first = std::min(*vip, *svip);
  std::vector<state::CatalogTab> out;
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (i == first) {
      for (state::CatalogTab& t : merged) out.push_back(std::move(t));
    }
    if (i == *vip || i == *svip) continue;
    out.push_back(tabs[i]);
  }
  return out;
}

std::vector<std::string> catalogGroupCells(const std::vector<state::CatalogGroup>& groups) {
  size_t n = 0;
  for (const state::CatalogGroup& g : groups) n = std::max(n, groupLabel(g).size());
  std::vector<std::string> cells;
  cells.reserve(groups.size());
  for (const state::CatalogGroup& g : groups) {
    std::string cell =
        Sprintf("%-*s %s", static_cast<int64_t>(n + 2), "[" + groupLabel(g) + "]", g.Name);
    if (!g.InternalName.empty()) cell += " internal=" + g.InternalName;
    cells.push_back(std::move(cell));
  }
  return cells;
}

void writeCatalogGroupsBlock(Writer& w, const std::vector<state::CatalogGroup>& groups,
                             std::string_view indent, int width) {
  std::vector<state::CatalogGroup> run;
  const std::string sub_indent = std::string(indent) + "  ";
  for (const state::CatalogGroup& g : groups) {
    if (g.Subgroups.empty()) {
      run.push_back(g);
      continue;
    }
    writeGroupColumns(w, run, indent, width);
    run.clear();
    writeCatalogGroupHeading(w, indent, g);
    writeGroupColumns(w, g.Subgroups, sub_indent, width);
  }
  writeGroupColumns(w, run, indent, width);
}

void writeNodeGroupsText(Writer& w, int width, const std::vector<state::CatalogTab>& tabs,
                         Time last_updated, bool stale) {
  writeCatalogFreshness(w, last_updated, stale);
  if (tabs.empty()) {
    writeLine(w, "groups: <empty>");
    return;
  }
  for (const state::CatalogTab& tab : nodeGroupDisplayTabs(tabs)) {
    writeLine(w, "[" + tab.GroupType + "]");
    writeCatalogGroupsBlock(w, tab.Groups, "  ", width);
  }
}

void writeCatalogGroupHeading(Writer& w, std::string_view indent, const state::CatalogGroup& g) {
  writeLine(w, groupLineText(indent, g));
}

void writeCatalogGroupLine(Writer& w, std::string_view indent, const state::CatalogGroup& g) {
  writeLine(w, groupLineText(indent, g));
}

void writeCatalogGroupText(Writer& w, const state::CatalogGroupMatch& m) {
  const state::CatalogGroup& g = m.Group;
  kvWriter kv;
  kv.add("tab:", m.Tab);
  if (m.Parent) {
    kv.add("parent_id:", std::to_string(m.Parent->ID));
    kv.add("parent_name:", m.Parent->Name);
    if (!m.Parent->Code.empty()) kv.add("parent_code:", m.Parent->Code);
  }
  if (!g.Code.empty()) kv.add("code:", g.Code);
  kv.add("id:", std::to_string(g.ID));
  kv.add("name:", g.Name);
  if (!g.InternalName.empty()) kv.add("internal_name:", g.InternalName);
  if (g.Level != 0) kv.add("level:", std::to_string(g.Level));
  if (g.Rank != 0) kv.add("rank:", std::to_string(g.Rank));
  kv.flush(w);
  if (g.Subgroups.empty()) return;
  writeLine(w, "subgroups:");
  for (const state::CatalogGroup& sub : g.Subgroups) writeCatalogGroupLine(w, "  ", sub);
}

std::string formatProfileDisplay(const state::Profile& p) {
  if (!text::blank(p.ID)) {
    if (text::blank(p.Name)) return p.ID;
    return Sprintf("%s (%s)", p.Name, p.ID);
  }
  return text::blank(p.Name) ? std::string("<none>") : p.Name;
}

void writeProfilesText(Writer& w, const std::vector<state::Profile>& profiles,
                       const state::Profile* selected) {
  if (profiles.empty()) {
    writeLine(w, "profiles: <empty>");
    return;
  }
  for (const state::Profile& p : profiles) {
    std::string line =
        Sprintf("- %s (%s) protocol=%s source=%s", p.Name, p.ID, p.Protocol, p.Source.str());
    if (selected != nullptr && selected->ID == p.ID) line += " [selected]";
    writeLine(w, line);
  }
}

void writeProfileText(Writer& w, const state::Profile& p) {
  kvWriter kv;
  kv.add("id:", p.ID);
  kv.add("name:", p.Name);
  kv.add("protocol:", p.Protocol);
  kv.add("source:", p.Source.str());
  if (!p.ImportedAt.IsZero()) kv.add("imported_at:", text::timeText(p.ImportedAt));
  kv.flush(w);
}

}  // namespace velto::app
