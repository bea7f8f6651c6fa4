// The fuzzy candidates of "connect": what the daemon could not resolve, matched against the local
// catalog snapshot and offered as a numbered list; at a terminal the user picks one, elsewhere the
// list goes to standard error with an error that asks for an explicit selector.
#include "app/fuzzy_connect.h"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <unordered_map>

#include "app/app.h"
#include "app/keys.h"
#include "app/output_text.h"
#include "base/format.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

using unicode::TrimSpace;

struct groupLoc {
  int tab = -1, group = -1, subgroup = -1;
};

struct fuzzyRawCandidate {
  bool ungrouped = false;
  int tabIdx = -1, groupIdx = -1, subgroupIdx = -1;
  int tier = 0;  // 0 group, 1 node
  int order = 0;
  std::string tabHeading, groupHeading, subgroupHeading;
  std::string postGroupHeading, postSubgroupHeading;
  std::string indent;
  std::string display;
  bool isGroup = false;
  std::string selector;
};

std::string groupCodeOrID(const state::CatalogGroup& g) {
  return g.Code.empty() ? std::to_string(g.ID) : g.Code;
}

std::string bracketed(const std::string& trimmed) {
  return trimmed.empty() ? std::string() : "[" + trimmed + "]";
}

}  // namespace

bool selectorMatchResult::IsFuzzy() const {
  return Scoped || std::find(MatchedBy.begin(), MatchedBy.end(), "name") != MatchedBy.end();
}

std::string fuzzyGroupHeading(std::string_view indent, const state::CatalogGroup& group) {
  return std::string(indent) + "[" + groupCodeOrID(group) + "] " + TrimSpace(group.Name);
}

std::string formatFuzzyNodeDisplay(const state::Node& node) {
  const std::string id = TrimSpace(node.ID), name = TrimSpace(node.Name);
  const std::string region = TrimSpace(node.Region);
  if (!region.empty()) return Sprintf("[%s] [%s] %s", id, region, name);
  return Sprintf("[%s] %s", id, name);
}

std::vector<state::Node> catalogOrderedNodesForAllowedIDs(
    const std::vector<state::CatalogTab>& tabs, const std::vector<state::Node>& nodes,
    const selectorIDSet& allowed) {
  std::vector<state::Node> out;
  if (nodes.empty() || allowed.empty()) return out;
  std::unordered_map<std::string, const state::Node*> byID;
  for (const state::Node& n : nodes) {
    if (!TrimSpace(n.ID).empty()) byID.emplace(n.ID, &n);
  }
  selectorIDSet taken;
  auto take = [&](const std::string& id) {
    if (TrimSpace(id).empty() || !allowed.contains(id) || taken.contains(id)) return;
    auto it = byID.find(id);
    if (it == byID.end()) return;
    taken.insert(id);
    out.push_back(*it->second);
  };
  for (const state::CatalogTab& tab : tabs) {
    for (const state::CatalogGroup& g : tab.Groups) {
      for (const std::string& id : g.NodeIDs) take(id);
      for (const state::CatalogGroup& sg : g.Subgroups) {
        for (const std::string& id : sg.NodeIDs) take(id);
      }
    }
    for (const std::string& id : tab.NodeIDs) take(id);
  }
  for (const state::Node& n : nodes) take(n.ID);
  return out;
}

namespace {

// Where each group and node of the catalog sits; subgroups below the second level are not
// indexed.
struct catalogIndex {
  std::unordered_map<int64_t, groupLoc> groups;
  std::unordered_map<std::string, groupLoc> nodes;
};

catalogIndex indexCatalog(const std::vector<state::CatalogTab>& tabs) {
  catalogIndex index;
  auto& groupIndex = index.groups;
  auto& nodeIndex = index.nodes;
  for (int i = 0; i < int(tabs.size()); ++i) {
    const state::CatalogTab& tab = tabs[i];
    for (int j = 0; j < int(tab.Groups.size()); ++j) {
      const state::CatalogGroup& g = tab.Groups[j];
      groupIndex[g.ID] = {i, j, -1};
      for (const std::string& id : g.NodeIDs) nodeIndex.emplace(id, groupLoc{i, j, -1});
      for (int k = 0; k < int(g.Subgroups.size()); ++k) {
        const state::CatalogGroup& sg = g.Subgroups[k];
        groupIndex[sg.ID] = {i, j, k};
        for (const std::string& id : sg.NodeIDs) nodeIndex.emplace(id, groupLoc{i, j, k});
      }
    }
    for (const std::string& id : tab.NodeIDs) nodeIndex.emplace(id, groupLoc{i, -1, -1});
  }

  return index;
}

// A matched group as a candidate, under the headings of its place in the catalog.
fuzzyRawCandidate groupCandidate(const std::vector<state::CatalogGroupMatch>& groups, int idx,
                                 const catalogIndex& index) {
  const auto& groupIndex = index.groups;
  const state::CatalogGroupMatch& m = groups[idx];
  fuzzyRawCandidate c;
  c.selector = std::to_string(m.Group.ID);
  c.display = "[" + groupCodeOrID(m.Group) + "] " + TrimSpace(m.Group.Name);
  c.isGroup = true;
  c.tier = 0;
  c.order = idx;
  auto it = groupIndex.find(m.Group.ID);
  if (it == groupIndex.end()) {
    c.ungrouped = true;
    c.tabHeading = "[ungrouped]";
    c.indent = "  ";
  } else {
    c.tabIdx = it->second.tab;
    c.groupIdx = it->second.group;
    c.subgroupIdx = it->second.subgroup;
    c.tabHeading = bracketed(TrimSpace(m.Tab));
    if (m.Parent) {
      c.groupHeading = fuzzyGroupHeading("  ", *m.Parent);
      c.postSubgroupHeading = fuzzyGroupHeading("    ", m.Group);
      c.indent = "    ";
    } else {
      c.postGroupHeading = fuzzyGroupHeading("  ", m.Group);
      c.indent = "  ";
      c.subgroupIdx = -1;
    }
  }
  return c;
}

// A matched node as a candidate, under the tab, group and subgroup that list it.
fuzzyRawCandidate nodeCandidate(const std::vector<state::CatalogTab>& tabs,
                                const std::vector<state::Node>& offered, int idx,
                                const catalogIndex& index) {
  const auto& nodeIndex = index.nodes;
  const state::Node& n = offered[idx];
  fuzzyRawCandidate c;
  c.selector = n.ID;
  c.display = formatFuzzyNodeDisplay(n);
  c.tier = 1;
  c.order = idx;
  auto it = nodeIndex.find(n.ID);
  if (it == nodeIndex.end()) {
    c.ungrouped = true;
    c.tabHeading = "[ungrouped]";
    c.indent = "  ";
  } else {
    const auto [i, j, k] = it->second;
    c.tabIdx = i;
    c.groupIdx = j;
    c.subgroupIdx = k;
    c.tabHeading = bracketed(TrimSpace(tabs[i].GroupType));
    if (j == -1) {
      c.indent = "  ";
    } else {
      const state::CatalogGroup& g = tabs[i].Groups[j];
      c.groupHeading = fuzzyGroupHeading("  ", g);
      if (k == -1) {
        c.indent = "    ";
      } else {
        c.subgroupHeading = fuzzyGroupHeading("    ", g.Subgroups[k]);
        c.indent = "      ";
      }
    }
  }
  return c;
}

// The candidates in catalog order, numbered up to the limit, with a heading line wherever the
// tab, group or subgroup changes.
fuzzyConnectLayout layOutCandidates(std::vector<fuzzyRawCandidate> raw, int limit) {
  std::stable_sort(raw.begin(), raw.end(),
                   [](const fuzzyRawCandidate& a, const fuzzyRawCandidate& b) {
                     if (a.ungrouped != b.ungrouped) return !a.ungrouped;
                     if (a.ungrouped) return a.order < b.order;
                     return std::tie(a.tabIdx, a.groupIdx, a.subgroupIdx, a.tier, a.order) <
                            std::tie(b.tabIdx, b.groupIdx, b.subgroupIdx, b.tier, b.order);
                   });

  fuzzyConnectLayout out;
  std::string tab, group, subgroup;  // the headings in force
  auto heading = [&](const std::string& text) {
    if (!text.empty()) out.lines.push_back({text, std::nullopt});
  };
  for (const fuzzyRawCandidate& c : raw) {
    if (int(out.candidates.size()) >= limit) break;
    if (c.tabHeading != tab) {
      heading(c.tabHeading);
      tab = c.tabHeading;
      group.clear();
      subgroup.clear();
    }
    if (c.groupHeading != group) {
      heading(c.groupHeading);
      group = c.groupHeading;
      subgroup.clear();
    }
    if (c.subgroupHeading != subgroup) {
      heading(c.subgroupHeading);
      subgroup = c.subgroupHeading;
    }
    const int number = int(out.candidates.size()) + 1;
    out.candidates.push_back({number, c.isGroup, c.selector, c.display});
    out.lines.push_back(
        {Sprintf("%s#%d  %s", c.indent, number, c.display), out.candidates.size() - 1});
    if (!c.postGroupHeading.empty()) {
      group = c.postGroupHeading;
      subgroup.clear();
    }
    if (!c.postSubgroupHeading.empty()) subgroup = c.postSubgroupHeading;
  }
  out.remaining = int(raw.size()) - int(out.candidates.size());
  return out;
}

}  // namespace

fuzzyConnectLayout buildFuzzyConnectLayout(const std::vector<state::CatalogTab>& tabs,
                                           const std::vector<state::Node>& nodes, int limit,
                                           const selectorMatchResult& match) {
  std::vector<state::Node> offered = catalogOrderedNodesForAllowedIDs(tabs, nodes, match.IDs);
  if (offered.empty()) offered = match.NameNodes;
  if (limit < 1) limit = int(offered.size() + match.Groups.size());
  const catalogIndex index = indexCatalog(tabs);
  std::vector<fuzzyRawCandidate> raw;
  for (int idx = 0; idx < int(match.Groups.size()); ++idx) {
    raw.push_back(groupCandidate(match.Groups, idx, index));
  }
  for (int idx = 0; idx < int(offered.size()); ++idx) {
    raw.push_back(nodeCandidate(tabs, offered, idx, index));
  }
  return layOutCandidates(std::move(raw), limit);
}

void writeFuzzyConnectLines(Writer& w, std::string_view selector,
                            const std::vector<std::string>& tokens, int remaining, bool interactive,
                            const std::vector<fuzzyRenderLine>& lines) {
  std::string joined = tokens.empty() ? std::string(selector) : text::joinWords(tokens, " ");
  (void)w.Write(Sprintf("No smart-connect match for %q; showing fuzzy candidates (tokens ~ %q):\n",
                        selector, joined));
  for (const fuzzyRenderLine& l : lines) writeLine(w, l.text);
  if (remaining > 0) {
    (void)w.Write(
        Sprintf("  ... and %d more match(es); refine your selector to see the rest.\n", remaining));
  }
  if (interactive) (void)w.Write("\n");
}

std::optional<int> parseConnectCandidateIndex(std::string_view text, int n) {
  std::string s = TrimSpace(text);
  if (s.starts_with("#")) s = TrimSpace(std::string_view(s).substr(1));
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) v = -v;
  if (v < 1 || v > n) return std::nullopt;
  return int(v);
}

Result<std::pair<std::vector<state::CatalogTab>, std::vector<state::Node>>>
App::fuzzyCatalogSnapshot(const Context& ctx) {
  auto groups = nodeGroupsSnapshot(ctx);
  if (!groups) return Fail(groups.error());
  auto nodes = nodesSnapshot(ctx);
  if (!nodes) return Fail(nodes.error());
  return std::pair{std::move(groups->Tabs), std::move(nodes->Nodes)};
}

Result<int> App::promptConnectCandidate(int n) {
  const std::string prompt = Sprintf("Select [#1-#%d] or 'q' to cancel: ", n);
  for (int attempt = 0; attempt < kConnectPromptAttempts; ++attempt) {
    auto line = readPromptLine(prompt);
    if (!line) {
      if (errors::Is(line.error(), ErrEOF) ||
          errors::Is(line.error(), errCommandSelectionCancelled)) {
        return Fail(errors::New("connect cancelled"));
      }
      return Fail(line.error());
    }
    const std::string answer = TrimSpace(*line);
    const std::string lower = unicode::ToLower(answer);
    if (lower.empty() || lower == "q" || lower == "quit" || lower == "cancel") {
      return Fail(errors::New("connect cancelled"));
    }
    if (auto k = parseConnectCandidateIndex(answer, n)) return *k;
    FileWriter out(stdout_);
    (void)out.Write(Sprintf("Invalid choice %q; enter a number like #3 (1..%d) or 'q' to cancel.\n",
                            answer, n));
  }
  return Fail(errors::Errorf("no valid choice after %d attempts", kConnectPromptAttempts));
}

Result<state::DaemonStatus> App::connectFuzzyFallback(const Context& ctx, const std::string& text,
                                                      bool json, const Error& not_found,
                                                      bool group_mode) {
  auto snap = fuzzyCatalogSnapshot(ctx);
  if (!snap) return Fail(not_found);
  const auto& [tabs, nodes] = *snap;
  selectorMatchResult match = collectSelectorCandidates(text, tabs, nodes);
  if (group_mode) {
    if (match.Groups.empty()) return Fail(not_found);
    match.NameNodes.clear();
    match.IDs.clear();
  }
  if (!match.IsFuzzy() || !match.HasMatches()) return Fail(not_found);
  const fuzzyConnectLayout layout = buildFuzzyConnectLayout(
      match.ScopeTabs.empty() ? tabs : match.ScopeTabs, nodes, kFuzzyConnectCandidateLimit, match);
  if (layout.candidates.empty()) return Fail(not_found);
  const int count = int(layout.candidates.size());
  if (isTTY_ && !json) {
    FileWriter out(stdout_);
    writeFuzzyConnectLines(out, text, match.FuzzyTokens, layout.remaining, true, layout.lines);
    auto n = promptConnectCandidate(count);
    if (!n) return Fail(n.error());
    const connectCandidate& c = layout.candidates[*n - 1];
    writeLine(out, Sprintf("connecting to #%d %s ...", c.number, c.display));
    return c.isGroup ? connectGroup(ctx, c.selector) : connectNode(ctx, c.selector);
  }
  BlockWriter errOut(stderr_);
  writeFuzzyConnectLines(errOut, text, match.FuzzyTokens, layout.remaining, false, layout.lines);
  (void)errOut.Flush();
  return Fail(errors::Errorf(
      "selector %q did not match a smart target; found %d fuzzy candidate(s); rerun with an "
      "explicit selector",
      text, count));
}

}  // namespace velto::app
