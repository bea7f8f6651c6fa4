// Selector matching: whole-selector matching for one word, per-word matching (with an optional
// leading tab word) for several, and the one-line summary of a result.
#include "app/selector_match.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "app/output_text.h"
#include "base/unicode.h"
#include "state/lookup.h"

namespace velto::app {
namespace {

using state::CatalogGroup;
using state::CatalogGroupMatch;
using state::CatalogTab;
using state::Node;
using unicode::EqualFold;
using unicode::ToLower;
using unicode::TrimSpace;

// Separators go only between kept parts: {"a", "", "b"} with a space gives "a b", without a
// doubled space.
std::string joinNonEmpty(std::initializer_list<std::string> parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// "fav"/"favorite", "vip", "svip", "free": the tab name, and whether the word is one.
std::pair<std::string, bool> selectorTabName(std::string_view word) {
  return state::smartConnectTabName(word);
}

// The result points into tabs, so that vector must outlive it and stay unchanged. Null means
// either that the word is no tab name or that the catalogue has no such tab; callers treat both
// alike.
const CatalogTab* catalogTabForSelectorToken(const std::vector<CatalogTab>& tabs,
                                             std::string_view word) {
  auto [name, ok] = selectorTabName(word);
  if (!ok) return nullptr;
  for (const CatalogTab& t : tabs) {
    if (EqualFold(TrimSpace(t.GroupType), name)) return &t;
  }
  return nullptr;
}

// The tab's own members, then those of its groups at every depth; trimmed, each once.
std::vector<std::string> collectTabNodeIDs(const CatalogTab& tab) {
  std::vector<std::string> out;
  selectorIDSet seen;
  auto add = [&](const std::string& raw) {
    std::string id = TrimSpace(raw);
    // The set decides whether an ID is new and the vector keeps the order of first appearance, so
    // the tab's direct members come first.
    if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
  };
  for (const std::string& id : tab.NodeIDs) add(id);
  for (const CatalogGroup& g : tab.Groups) {
    for (const std::string& id : state::CollectCatalogGroupNodeIDs(g)) add(id);
  }
  return out;
}

void idsFromSlice(const std::vector<std::string>& ids, selectorIDSet& out) {
  for (const std::string& raw : ids) {
    std::string id = TrimSpace(raw);
    if (!id.empty()) out.insert(std::move(id));
  }
}

// The fields are joined by a space. Words from splitSelectorTokens hold no space, so one word
// cannot match across the end of one field and the start of the next.
std::string fuzzyNodeText(const Node& n) {
  return joinNonEmpty({TrimSpace(n.ID), TrimSpace(n.Name), TrimSpace(n.Region)}, " ");
}

std::string fuzzyGroupText(const CatalogGroup& g) {
  // An ID of 0 counts as unset and stays out of the text, otherwise the word "0" would find such
  // groups. ID 12, code "us" and name "West" give "12 us West".
  return joinNonEmpty({g.ID != 0 ? std::to_string(g.ID) : std::string(), TrimSpace(g.Code),
                       TrimSpace(g.InternalName), TrimSpace(g.Name)},
                      " ");
}

// The parent's text is part of a subgroup's text, so words may be spread over the levels: "us
// west" finds subgroup "west" under group "us" although neither holds both words.
std::string fuzzyGroupPathText(std::string_view tab, const CatalogGroup* parent,
                               const CatalogGroup& g) {
  return joinNonEmpty(
      {TrimSpace(tab), parent ? fuzzyGroupText(*parent) : std::string(), fuzzyGroupText(g)}, " ");
}

// Whether the lower-cased text holds every word (already lower-cased); no words, no match.
bool loweredHoldsAll(std::string_view lowered, const std::vector<std::string>& words) {
  // Needed because all_of is true for an empty range: without this check an empty word list would
  // match every text.
  if (words.empty()) return false;
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
    return w.empty() || lowered.find(w) != std::string_view::npos;
  });
}

std::vector<std::string> lowerAll(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& w : words) out.push_back(ToLower(w));
  return out;
}

// The searchable texts of one scope, lower-cased once per match rather than once per word.
class scope {
 public:
  scope(const std::vector<CatalogTab>& tabs, std::vector<const Node*> nodes)
      : tabs_(tabs), nodes_(std::move(nodes)) {}

  const std::vector<CatalogTab>& tabs() const { return tabs_; }
  const std::vector<const Node*>& nodes() const { return nodes_; }

  // Built on first use. Entry i belongs to nodes()[i], and the searches below index both lists
  // with the same number, so the order must not change.
  const std::vector<std::string>& nodeTexts() {
    if (node_texts_.empty() && !nodes_.empty()) {
      node_texts_.reserve(nodes_.size());
      for (const Node* n : nodes_) node_texts_.push_back(ToLower(fuzzyNodeText(*n)));
    }
    return node_texts_;
  }

  // The pointers lead into the scope's tabs, and tab is an index into them, so an entry is valid
  // only as long as those tabs are.
  struct groupText {
    size_t tab;
    const CatalogGroup* parent;  // null for a top-level group
    const CatalogGroup* group;
    std::string lowered;  // tab name, parent, group
  };
  // Tab by tab: each top-level group followed by its direct subgroups.
  const std::vector<groupText>& groupTexts() {
    if (!group_texts_built_) {
      group_texts_built_ = true;
      for (size_t t = 0; t < tabs_.size(); ++t) {
        std::string tab = TrimSpace(tabs_[t].GroupType);
        for (const CatalogGroup& g : tabs_[t].Groups) {
          group_texts_.push_back({t, nullptr, &g, ToLower(fuzzyGroupPathText(tab, nullptr, g))});
          // Deeper subgroups get no entry of their own. Their members are still reached, since a
          // matching entry collects the IDs of its whole group.
          for (const CatalogGroup& sub : g.Subgroups) {
            group_texts_.push_back({t, &g, &sub, ToLower(fuzzyGroupPathText(tab, &g, sub))});
          }
        }
      }
    }
    return group_texts_;
  }

 private:
  // Kept by reference: the caller's vector must outlive the scope and must not change, because the
  // cached texts and group pointers are derived from it.
  const std::vector<CatalogTab>& tabs_;
  std::vector<const Node*> nodes_;
  std::vector<std::string> node_texts_;
  std::vector<groupText> group_texts_;
  // A flag of its own, because a scope without groups has a rightly empty list, and emptiness
  // could not tell "built" from "not built yet".
  bool group_texts_built_ = false;
};

// The pointers lead into the given vector, which must not be resized or destroyed while they are
// in use.
std::vector<const Node*> allNodes(const std::vector<Node>& nodes) {
  std::vector<const Node*> out;
  out.reserve(nodes.size());
  for (const Node& n : nodes) out.push_back(&n);
  return out;
}

// The union of what one word's text search selects: members of tabs, groups and direct
// subgroups whose texts contain it, and nodes whose text contains it.
selectorIDSet nodeCandidatesForToken(std::string_view word, scope& sc) {
  std::string w = ToLower(TrimSpace(word));
  selectorIDSet out;
  // An empty string is found in every text, so without this return a blank word would select every
  // node.
  if (w.empty()) return out;
  // Tabs are tested apart from the group texts, which also hold the tab name, because members
  // listed directly on a tab belong to no group entry.
  for (const CatalogTab& t : sc.tabs()) {
    if (ToLower(TrimSpace(t.GroupType)).find(w) == std::string::npos) continue;
    for (std::string& id : collectTabNodeIDs(t)) out.insert(std::move(id));
  }
  for (const scope::groupText& g : sc.groupTexts()) {
    if (g.lowered.find(w) == std::string::npos) continue;
    for (std::string& id : state::CollectCatalogGroupNodeIDs(*g.group)) out.insert(std::move(id));
  }
  const std::vector<std::string>& texts = sc.nodeTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    if (texts[i].find(w) != std::string::npos) out.insert(sc.nodes()[i]->ID);
  }
  return out;
}

// Each word narrows the set left by the words before it: {1, 2, 3} for the first and {2, 3, 5} for
// the second leave {2, 3}. A word without candidates, or an empty remainder, ends the work at once
// because later words can only remove more.
selectorIDSet intersectTokenNodeCandidates(const std::vector<std::string>& words, scope& sc) {
  selectorIDSet running;
  for (size_t i = 0; i < words.size(); ++i) {
    selectorIDSet c = nodeCandidatesForToken(words[i], sc);
    if (c.empty()) return {};
    // The first word must seed the set; intersecting with the initial empty set would leave
    // nothing.
    if (i == 0) {
      running = std::move(c);
    } else {
      std::erase_if(running, [&](const std::string& id) { return !c.contains(id); });
    }
    if (running.empty()) return {};
  }
  return running;
}

// Groups whose path text holds every word; a matching group's subgroups are not listed.
std::vector<CatalogGroupMatch> findCatalogGroupsByFuzzyTokens(const std::vector<std::string>& words,
                                                              scope& sc) {
  std::vector<CatalogGroupMatch> out;
  if (words.empty()) return out;
  std::vector<std::string> lowered = lowerAll(words);
  const CatalogGroup* matched_parent = nullptr;
  for (const scope::groupText& g : sc.groupTexts()) {
    // Relies on groupTexts() listing each top-level group right before its subgroups: every new
    // top-level entry clears the mark left by the one before.
    if (g.parent == nullptr) matched_parent = nullptr;
    // A subgroup's text includes its parent's, so below a matching parent every subgroup would
    // match too and only repeat it.
    if (g.parent != nullptr && g.parent == matched_parent) continue;
    if (!loweredHoldsAll(g.lowered, lowered)) continue;
    std::string tab = TrimSpace(sc.tabs()[g.tab].GroupType);
    if (g.parent == nullptr) {
      matched_parent = g.group;
      out.push_back({std::move(tab), std::nullopt, *g.group});
    } else {
      out.push_back({std::move(tab), *g.parent, *g.group});
    }
  }
  return out;
}

// The nodes of the scope in IDs whose text holds the words, or all of them in IDs when no group
// matched by text.
std::vector<Node> textSearchNameNodes(const selectorIDSet& ids,
                                      const std::vector<std::string>& words, bool groups_matched,
                                      scope& sc) {
  std::vector<Node> out;
  std::vector<std::string> lowered = lowerAll(words);
  const std::vector<std::string>& texts = sc.nodeTexts();
  for (size_t i = 0; i < sc.nodes().size(); ++i) {
    const Node* n = sc.nodes()[i];
    // Walking the scope's nodes rather than the set gives the result the order of the node list.
    if (!ids.contains(n->ID)) continue;
    // When a group matched, many IDs came in as its members, so only nodes whose own text holds
    // the words are listed by name. Without a group match this list is the only one that shows
    // what was found, so all of them go in.
    if (!groups_matched || loweredHoldsAll(texts[i], lowered)) out.push_back(*n);
  }
  return out;
}

// Keeps kinds unique and in the order they were first met, which is the order the summary prints
// them in.
void addKind(std::vector<selectorMatchKind>& kinds, std::string_view kind) {
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
}

// ---- whole-selector matching ----

selectorMatchResult collectSelectorCandidatesUnscoped(const std::string& s,
                                                      const std::vector<CatalogTab>& tabs,
                                                      const std::vector<Node>& nodes) {
  // Exact comparisons of the whole selector come first: group, tab, region, node ID, node name.
  // They add up, so one selector may match in several ways. The text search runs only if none of
  // them recorded a kind.
  selectorMatchResult r;
  r.Selector = s;
  r.Groups = state::FindCatalogGroups(tabs, s);
  for (const CatalogGroupMatch& m : r.Groups) {
    for (std::string& id : state::CollectCatalogGroupNodeIDs(m.Group)) r.IDs.insert(std::move(id));
  }
  if (!r.Groups.empty()) r.MatchedBy.emplace_back("group");
  if (const CatalogTab* tab = catalogTabForSelectorToken(tabs, s)) {
    for (std::string& id : collectTabNodeIDs(*tab)) r.IDs.insert(std::move(id));
    // With no groups matched, IDs can hold only what the tab has just added. The tab is thus
    // reported when it has members, and is left unreported beside a group match although its
    // members still count.
    if (!r.IDs.empty() && r.Groups.empty()) r.MatchedBy.emplace_back("tab");
  }
  for (const Node& n : nodes) {
    if (!EqualFold(TrimSpace(n.Region), s)) continue;
    // A node already brought in by a group or tab is not listed again as a region match, so
    // "region" is reported only if it added something. The insertion must follow this test.
    if (!r.IDs.contains(n.ID)) r.RegionNodes.push_back(n);
    r.IDs.insert(n.ID);
  }
  if (!r.RegionNodes.empty()) r.MatchedBy.emplace_back("region");
  // Unlike the region pass, the ID and name passes list a node even when it is already in IDs, so
  // the summary names each direct hit.
  for (const Node& n : nodes) {
    if (!EqualFold(TrimSpace(n.ID), s)) continue;
    r.NodeIDNodes.push_back(n);
    r.IDs.insert(n.ID);
  }
  if (!r.NodeIDNodes.empty()) r.MatchedBy.emplace_back("node-id");
  for (const Node& n : nodes) {
    if (!EqualFold(TrimSpace(n.Name), s)) continue;
    r.NameNodes.push_back(n);
    r.IDs.insert(n.ID);
  }
  if (!r.NameNodes.empty()) r.MatchedBy.emplace_back("node-name");
  if (!r.MatchedBy.empty()) return r;

  std::vector<std::string> words = splitSelectorTokens(s);
  if (words.empty()) return r;
  // Set before the search, so the words are recorded even when nothing is found.
  r.FuzzyTokens = words;
  scope sc(tabs, allNodes(nodes));
  selectorIDSet c = intersectTokenNodeCandidates(words, sc);
  if (c.empty()) return r;
  r.IDs = std::move(c);
  r.Groups = findCatalogGroupsByFuzzyTokens(words, sc);
  // Depends on the two lines above: it filters by the new IDs and needs to know whether a group
  // matched.
  r.NameNodes = textSearchNameNodes(r.IDs, words, !r.Groups.empty(), sc);
  r.MatchedBy.emplace_back("name");
  return r;
}

// ---- per-word matching ----

std::string normalizeScopedSelectorInput(std::string_view text) {
  // Turns "vip: us west" into "vip us west", so that a tab written with a colon reads like a
  // leading tab word. The text is only trimmed when there is no colon or more than one, when
  // either side is blank, or when the left side is no tab name, as in "foo:bar".
  std::string t = TrimSpace(text);
  size_t colon = t.find(':');
  if (colon == std::string::npos) return t;
  std::string_view after = std::string_view(t).substr(colon + 1);
  if (after.find(':') != std::string_view::npos) return t;
  std::string left = TrimSpace(std::string_view(t).substr(0, colon));
  std::string right = TrimSpace(after);
  if (left.empty() || right.empty() || !selectorTabName(left).second) return t;
  return left + " " + right;
}

std::optional<selectorTokenMatch> collectExactSelectorTokenMatch(const std::string& word,
                                                                 scope& sc) {
  selectorTokenMatch m{.Token = word, .Fuzzy = false};
  for (CatalogGroupMatch& g : state::FindCatalogGroups(sc.tabs(), word)) {
    selectorIDSet members;
    idsFromSlice(state::CollectCatalogGroupNodeIDs(g.Group), members);
    // A group without members is passed over here, since an alternative is worth having only for
    // the nodes it brings to the intersection.
    if (members.empty()) continue;
    // merge moves over the IDs not yet present and leaves duplicates behind in members, which is
    // then dropped.
    m.IDs.merge(members);
    m.Groups.push_back(std::move(g));
  }
  for (const Node* n : sc.nodes()) {
    if (!EqualFold(TrimSpace(n->Region), word)) continue;
    if (!m.IDs.contains(n->ID)) m.RegionNodes.push_back(*n);
    m.IDs.insert(n->ID);
  }
  // The IDs of these hits are added only after the loop. The region test above therefore sees
  // group and region IDs alone, and a node can be both a region hit and an ID or name hit.
  for (const Node* n : sc.nodes()) {
    if (EqualFold(TrimSpace(n->ID), word)) m.NodeIDNodes.push_back(*n);
    if (EqualFold(TrimSpace(n->Name), word)) m.NameNodes.push_back(*n);
  }
  for (const Node& n : m.NodeIDNodes) m.IDs.insert(n.ID);
  for (const Node& n : m.NameNodes) m.IDs.insert(n.ID);
  if (m.IDs.empty()) return std::nullopt;
  return m;
}

// Wraps the text search for a single word. The word is passed as a list of one, so groups and
// nodes follow the same rules as in a whole-selector search.
std::optional<selectorTokenMatch> collectFuzzySelectorTokenMatch(const std::string& word,
                                                                 scope& sc) {
  selectorTokenMatch m{.Token = word, .Fuzzy = true};
  m.IDs = nodeCandidatesForToken(word, sc);
  if (m.IDs.empty()) return std::nullopt;
  m.Groups = findCatalogGroupsByFuzzyTokens({word}, sc);
  m.NameNodes = textSearchNameNodes(m.IDs, {word}, !m.Groups.empty(), sc);
  return m;
}

// The exact reading comes first because the chooser tries alternatives in order and so prefers it.
// An empty result means that the word matches nothing.
std::vector<selectorTokenMatch> tokenAlternatives(const std::string& word, scope& sc) {
  std::vector<selectorTokenMatch> out;
  std::optional<selectorTokenMatch> exact = collectExactSelectorTokenMatch(word, sc);
  std::optional<selectorTokenMatch> fuzzy = collectFuzzySelectorTokenMatch(word, sc);
  if (exact) out.push_back(std::move(*exact));
  // A text match selecting the very same nodes as the exact one could not change any intersection,
  // so it is dropped. At this point out holds at most the exact match.
  if (fuzzy && (out.empty() || out.front().IDs != fuzzy->IDs)) out.push_back(std::move(*fuzzy));
  return out;
}

// Node sets as bit sets over the identifiers the alternatives name, for the search below.
using bits = std::vector<uint64_t>;

bool anyBit(const bits& b) {
  return std::any_of(b.begin(), b.end(), [](uint64_t w) { return w != 0; });
}
// Both operands must have the same length. The chooser ensures this by giving every set the same
// width.
bits andBits(const bits& a, const bits& b) {
  bits out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] & b[i];
  return out;
}
// Answers whether two sets intersect without building the intersection, and stops at the first
// shared block.
bool meets(const bits& a, const bits& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & b[i]) != 0) return true;
  }
  return false;
}

// The depth-first search in the words' order, so the first complete assignment is the one a
// plain enumeration finds. Two things keep it from trying 2^n assignments: a branch whose
// running set has nothing in common with some later word's alternatives cannot complete, and
// a (word, running set) state that failed once fails again.
class chooser {
 public:
  explicit chooser(const std::vector<std::vector<selectorTokenMatch>>& alts) : alts_(alts) {
    std::unordered_map<std::string, size_t> index;
    for (const auto& word : alts) {
      for (const selectorTokenMatch& m : word) {
        // try_emplace keeps the number of an ID already seen. For a new one, the size taken before
        // the call is the next free number, so the numbers run from 0 without gaps.
        for (const std::string& id : m.IDs) index.try_emplace(id, index.size());
      }
    }
    ids_.resize(index.size());
    for (const auto& [id, i] : index) ids_[i] = id;
    // Rounds up to whole 64-bit blocks: 64 IDs need 1 block, 65 need 2.
    width_ = (index.size() + 63) / 64;
    sets_.resize(alts.size());
    reach_.assign(alts.size(), bits(width_));
    for (size_t w = 0; w < alts.size(); ++w) {
      for (const selectorTokenMatch& m : alts[w]) {
        bits b(width_);
        for (const std::string& id : m.IDs) {
          size_t i = index.at(id);
          // ID number 70 lands in block 1, bit 6. The one must be 64 bits wide, as shifting a
          // plain int that far is undefined.
          b[i / 64] |= uint64_t{1} << (i % 64);
        }
        for (size_t k = 0; k < width_; ++k) reach_[w][k] |= b[k];
        sets_[w].push_back(std::move(b));
      }
    }
  }

  std::optional<selectorChoice> run() {
    if (alts_.empty()) return std::nullopt;
    chosen_.assign(alts_.size(), 0);
    // No running set yet means "no restriction", which differs from an empty set: the first word's
    // alternatives are taken as they are.
    std::optional<bits> found = search(0, std::nullopt);
    if (!found) return std::nullopt;
    // After a success chosen_ holds the winning path. Entries left by abandoned branches were
    // overwritten, since each level sets its own before going deeper.
    selectorChoice c{.chosen = chosen_, .common = {}};
    for (size_t i = 0; i < ids_.size(); ++i) {
      if (((*found)[i / 64] >> (i % 64)) & 1) c.common.insert(ids_[i]);
    }
    return c;
  }

 private:
  std::optional<bits> search(size_t word, const std::optional<bits>& running) {
    if (word == alts_.size()) return running;
    // What can follow depends only on the word and the running set, not on the choices that led
    // there, so a recorded failure holds for every other path to the same state.
    if (running && failed_.contains({word, *running})) return std::nullopt;
    for (size_t a = 0; a < sets_[word].size(); ++a) {
      bits next = running ? andBits(*running, sets_[word][a]) : sets_[word][a];
      if (!anyBit(next)) continue;
      bool viable = true;
      // Checks each later word on its own against the union of its alternatives. Passing is
      // necessary but not sufficient: two later words may each meet the set and still share no
      // node with each other, which the deeper search finds out.
      for (size_t later = word + 1; later < alts_.size() && viable; ++later) {
        viable = meets(next, reach_[later]);
      }
      if (!viable) continue;
      chosen_[word] = a;
      if (std::optional<bits> done = search(word + 1, next)) return done;
    }
    // The start has no running set to record and is entered once per run, so nothing is lost by
    // skipping it.
    if (running) failed_.insert({word, *running});
    return std::nullopt;
  }

  // Kept by reference, so the alternatives must outlive the chooser. Failures stay valid because
  // this list does not change between steps.
  const std::vector<std::vector<selectorTokenMatch>>& alts_;
  std::vector<std::string> ids_;
  size_t width_ = 0;
  std::vector<std::vector<bits>> sets_;  // per word, per alternative
  std::vector<bits> reach_;              // per word, the union of its alternatives
  std::vector<size_t> chosen_;
  std::set<std::pair<size_t, bits>> failed_;
};

// Uses the strongest key present: ID, then code, then name. The prefixes keep the kinds apart, so
// a group with ID 5 is not taken for one whose code is "5".
std::string catalogGroupIdentity(const CatalogGroup& g) {
  if (g.ID != 0) return "id:" + std::to_string(g.ID);
  std::string code = ToLower(TrimSpace(g.Code));
  if (!code.empty()) return "code:" + code;
  return "name:" + ToLower(TrimSpace(g.Name));
}

// Tab, group and parent must all agree. The same group under another tab is a separate entry, and
// so is a subgroup beside a top-level group of equal identity.
bool catalogGroupMatchContains(const std::vector<CatalogGroupMatch>& list,
                               const CatalogGroupMatch& m) {
  return std::any_of(list.begin(), list.end(), [&](const CatalogGroupMatch& o) {
    if (!EqualFold(TrimSpace(o.Tab), TrimSpace(m.Tab))) return false;
    if (catalogGroupIdentity(o.Group) != catalogGroupIdentity(m.Group)) return false;
    if (o.Parent.has_value() != m.Parent.has_value()) return false;
    return !o.Parent || catalogGroupIdentity(*o.Parent) == catalogGroupIdentity(*m.Parent);
  });
}

void appendUniqueNodes(std::vector<Node>& target, const Node& n) {
  // Nodes with a blank ID are dropped, since they could not be told apart. For a repeated ID the
  // first copy stays.
  if (TrimSpace(n.ID).empty()) return;
  for (const Node& t : target) {
    if (t.ID == n.ID) return;
  }
  target.push_back(n);
}

// Appends the nodes of `from` that are in the common set to each target; whether any were.
bool mergeNodes(const std::vector<Node>& from, const selectorIDSet& ids,
                std::initializer_list<std::vector<Node>*> targets) {
  bool any = false;
  for (const Node& n : from) {
    if (!ids.contains(n.ID)) continue;
    any = true;
    for (std::vector<Node>* t : targets) appendUniqueNodes(*t, n);
  }
  return any;
}

void mergeSelectorTokenMatches(selectorMatchResult& r,
                               const std::vector<const selectorTokenMatch*>& chosen,
                               const std::vector<const Node*>& scope_nodes) {
  // The caller must have put the common node set into r.IDs first: each word's groups and nodes
  // are kept only where they touch that set, so matches ruled out by other words do not reach the
  // result.
  std::vector<std::string> fuzzy_words;
  for (const selectorTokenMatch* m : chosen) {
    bool group_hit = false;
    for (const CatalogGroupMatch& g : m->Groups) {
      std::vector<std::string> members = state::CollectCatalogGroupNodeIDs(g.Group);
      bool hit = std::any_of(members.begin(), members.end(),
                             [&](const std::string& id) { return r.IDs.contains(id); });
      // One shared member is enough to keep a group. The group is stored whole, so its member list
      // may be wider than r.IDs.
      if (!hit) continue;
      group_hit = true;
      if (!catalogGroupMatchContains(r.Groups, g)) r.Groups.push_back(g);
    }
    if (group_hit) addKind(r.MatchedBy, "group");
    // Region and node ID hits also go into NameNodes, which thereby gathers every node hit
    // directly by a word.
    if (mergeNodes(m->RegionNodes, r.IDs, {&r.RegionNodes, &r.NameNodes})) {
      addKind(r.MatchedBy, "region");
    }
    if (mergeNodes(m->NodeIDNodes, r.IDs, {&r.NodeIDNodes, &r.NameNodes})) {
      addKind(r.MatchedBy, "node-id");
    }
    if (mergeNodes(m->NameNodes, r.IDs, {&r.NameNodes})) {
      addKind(r.MatchedBy, m->Fuzzy ? "name" : "node-name");
    }
    if (m->Fuzzy) {
      fuzzy_words.push_back(m->Token);
      // Recorded even if only a group matched the text, because the summary prints the fuzzy words
      // under this kind. addKind keeps it from appearing twice.
      addKind(r.MatchedBy, "name");
    }
  }
  if (!fuzzy_words.empty()) r.FuzzyTokens = std::move(fuzzy_words);
  // Happens when the words matched through groups alone. All nodes of the common set are then
  // listed, so NameNodes is not left empty while the scope has nodes to show.
  if (r.NameNodes.empty()) {
    for (const Node* n : scope_nodes) {
      if (r.IDs.contains(n->ID)) r.NameNodes.push_back(*n);
    }
  }
}

// Per-word matching of a normalised selector; nullopt (declined) for fewer than two words.
std::optional<selectorMatchResult> collectScopedSelectorCandidates(
    const std::string& normalized, const std::vector<CatalogTab>& tabs,
    const std::vector<Node>& nodes) {
  std::vector<std::string> words = splitSelectorTokens(normalized);
  // Returning nullopt sends the caller on to whole-selector matching. The empty results returned
  // further down are final: several words were tried and nothing fits them all.
  if (words.size() < 2) return std::nullopt;
  selectorMatchResult r;
  std::vector<CatalogTab> scope_tabs;
  std::vector<const Node*> scope_nodes;
  // Only the first word can name a tab. If the catalogue lacks that tab, the word stays in the
  // list and is matched like any other.
  if (const CatalogTab* tab = catalogTabForSelectorToken(tabs, words.front())) {
    std::vector<std::string> members = collectTabNodeIDs(*tab);
    selectorIDSet member_set(members.begin(), members.end());
    for (const Node& n : nodes) {
      if (member_set.contains(n.ID)) scope_nodes.push_back(&n);
    }
    scope_tabs = {*tab};
    r.Tab = words.front();
    // At least one word remains, because fewer than two were turned away above.
    words.erase(words.begin());
  } else {
    scope_tabs = tabs;
    scope_nodes = allNodes(nodes);
  }
  scope sc(scope_tabs, scope_nodes);
  std::vector<std::vector<selectorTokenMatch>> alts;
  for (const std::string& w : words) {
    alts.push_back(tokenAlternatives(w, sc));
    // One word without any match already rules out a common node, so the remaining words need no
    // search.
    if (alts.back().empty()) return selectorMatchResult{};
  }
  std::optional<selectorChoice> choice = chooser(alts).run();
  if (!choice) return selectorMatchResult{};
  r.IDs = std::move(choice->common);
  // Moved only now because sc refers to this vector: the scope must not be used past this line.
  r.ScopeTabs = std::move(scope_tabs);
  r.Scoped = true;
  if (!r.Tab.empty()) r.MatchedBy.emplace_back("tab");
  std::vector<const selectorTokenMatch*> chosen;
  // These pointers lead into alts, which must stay unchanged until the merge is done.
  for (size_t w = 0; w < alts.size(); ++w) chosen.push_back(&alts[w][choice->chosen[w]]);
  mergeSelectorTokenMatches(r, chosen, scope_nodes);
  return r;
}

std::vector<std::string> nodeMatchLabels(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  // Labels are node IDs even for matches by name, so nodes sharing a name can still be told apart.
  for (const Node& n : nodes) {
    std::string id = TrimSpace(n.ID);
    if (!id.empty()) out.push_back(std::move(id));
  }
  return out;
}

std::string groupCodeLabel(const CatalogGroup& g) {
  return g.Code.empty() ? std::to_string(g.ID) : g.Code;
}

}  // namespace

// Cuts at blanks, hyphens and underscores and lower-cases: "US-West_2" gives us, west, 2. Runs of
// separators make no empty words. Going byte by byte leaves UTF-8 characters whole, as the
// separators are ASCII and never occur inside a longer sequence.
std::vector<std::string> splitSelectorTokens(std::string_view text) {
  std::string lowered = ToLower(TrimSpace(text));
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string w = TrimSpace(cur);
    if (!w.empty()) out.push_back(std::move(w));
    cur.clear();
  };
  for (char c : lowered) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '-' || c == '_') {
      flush();
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it, so it is stored here.
  flush();
  return out;
}

std::vector<selectorTokenMatch> selectorTokenAlternatives(const std::string& word,
                                                          const std::vector<CatalogTab>& tabs,
                                                          const std::vector<Node>& nodes) {
  // A scope is built for each call, so its lowered texts are not shared between calls. The matches
  // hold copies of nodes and groups and stay valid after the scope is gone.
  scope sc(tabs, allNodes(nodes));
  return tokenAlternatives(word, sc);
}

// Picks one alternative per word so that all picks share a node. With {1} or {1, 2} for the first
// word and {2} for the second, the first word falls back to its second alternative and the common
// set is {2}. An empty list or no such choice gives nullopt.
std::optional<selectorChoice> chooseSelectorTokenMatches(
    const std::vector<std::vector<selectorTokenMatch>>& alternatives) {
  return chooser(alternatives).run();
}

selectorMatchResult collectSelectorCandidates(std::string_view selector,
                                              const std::vector<CatalogTab>& tabs,
                                              const std::vector<Node>& nodes) {
  std::string s = TrimSpace(selector);
  selectorMatchResult r;
  if (s.empty()) return r;
  // Tests whether the per-word matching took the selector on, not whether it found something: an
  // empty result is kept and does not fall back to the whole selector.
  if (std::optional<selectorMatchResult> scoped =
          collectScopedSelectorCandidates(normalizeScopedSelectorInput(s), tabs, nodes)) {
    r = std::move(*scoped);
  } else {
    r = collectSelectorCandidatesUnscoped(s, tabs, nodes);
  }
  // Set last because the per-word result does not carry it. It holds the trimmed input as typed,
  // before any tab colon was replaced.
  r.Selector = s;
  return r;
}

std::vector<std::string> groupMatchLabels(const std::vector<CatalogGroupMatch>& groups) {
  std::vector<std::string> out;
  for (const CatalogGroupMatch& m : groups) {
    std::vector<std::string> parts;
    if (std::string tab = TrimSpace(m.Tab); !tab.empty()) parts.push_back(std::move(tab));
    if (m.Parent) parts.push_back(groupCodeLabel(*m.Parent));
    parts.push_back(groupCodeLabel(m.Group));
    std::string label = text::joinWords(parts, "/");
    // A subgroup reads like "vip/us/west": tab, parent, group. Different groups may yield the same
    // label, which is then shown once.
    if (std::find(out.begin(), out.end(), label) == out.end()) out.push_back(std::move(label));
  }
  return out;
}

std::string selectorMatchResult::regionSummaryLabel() const {
  std::vector<std::string> regions;
  for (const Node& n : RegionNodes) {
    std::string r = ToLower(TrimSpace(n.Region));
    if (!r.empty() && std::find(regions.begin(), regions.end(), r) == regions.end()) {
      regions.push_back(std::move(r));
    }
  }
  // Without a usable region the selector itself stands in, lower-cased like the region names.
  if (regions.empty()) return ToLower(Selector);
  return text::joinWords(regions, ",");
}

// Prints one part per recorded kind, in recorded order. Tab "vip" with a node of region "US" gives
// "matched by: tab(vip), region(us)". A kind not named here adds nothing.
std::string selectorMatchResult::MatchedBySummary() const {
  std::vector<std::string> parts;
  for (const selectorMatchKind& kind : MatchedBy) {
    if (kind == "tab") {
      std::string tab = TrimSpace(Tab);
      // A whole-selector tab match leaves Tab empty, since there the selector itself is the tab
      // word.
      parts.push_back("tab(" + ToLower(tab.empty() ? Selector : tab) + ")");
    } else if (kind == "name") {
      parts.push_back("fuzzy: " +
                      (FuzzyTokens.empty() ? Selector : text::joinWords(FuzzyTokens, " ")));
    } else if (kind == "group") {
      parts.push_back("group(" + text::joinWords(groupMatchLabels(Groups), ", ") + ")");
    } else if (kind == "region") {
      parts.push_back("region(" + regionSummaryLabel() + ")");
    } else if (kind == "node-id") {
      parts.push_back("node-id(" + text::joinWords(nodeMatchLabels(NodeIDNodes), ", ") + ")");
    } else if (kind == "node-name") {
      parts.push_back("node-name(" + text::joinWords(nodeMatchLabels(NameNodes), ", ") + ")");
    }
  }
  // No parts means no summary at all, not a bare "matched by:".
  if (parts.empty()) return "";
  return "matched by: " + text::joinWords(parts, ", ");
}

}  // namespace velto::app
