// The connect command's word handling, and the fuzzy candidates it offers when the daemon finds
// nothing of a selector's or group's name: the same text matched against the local catalog
// snapshot, laid out as a numbered list under the headings of its tabs, groups and subgroups.
//
//   fuzzyConnectLayout l = buildFuzzyConnectLayout(tabs, nodes, 50, match);
//   writeFuzzyConnectLines(w, "hong", match.FuzzyTokens, l.remaining, true, l.lines);
//   std::optional<int> n = parseConnectCandidateIndex("#3", int(l.candidates.size()));
//
// Pure functions over the snapshot the caller passes; single-threaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/output.h"
#include "app/selector_match.h"
#include "base/error.h"
#include "state/catalog_record.h"

namespace velto::app {

// ---- connect words ----

// The words of "connect" in order: option words (the five value options take the next word
// with them, whatever it is; any other word beginning with "-" goes alone) and selector words.
struct connectWords {
  std::vector<std::string> options;
  std::vector<std::string> selector;
};
connectWords splitConnectWords(const std::vector<std::string>& words);

// A positive decimal number of ASCII digits that fits in 64 bits: an exact node identifier.
bool isPositiveConnectNodeSelector(std::string_view text);

// "auto", "veltosocks", "veltovpn" or "wireguard" for --type: an exact word, else the one
// connect type the text is a prefix of; the invalid-value or the ambiguity error otherwise.
Result<std::string> resolveConnectTypeArgument(std::string_view text);

// ---- fuzzy candidates ----

inline constexpr int kFuzzyConnectCandidateLimit = 50;
inline constexpr int kConnectPromptAttempts = 3;

// One numbered choice.
struct connectCandidate {
  int number = 0;  // from 1
  bool isGroup = false;
  std::string selector;  // the group's decimal ID, or the node's ID as stored
  std::string display;
};

// One output line; `candidate` indexes the candidate of a numbered line.
struct fuzzyRenderLine {
  std::string text;
  std::optional<size_t> candidate;
};

struct fuzzyConnectLayout {
  std::vector<connectCandidate> candidates;
  std::vector<fuzzyRenderLine> lines;
  int remaining = 0;  // items not numbered for the limit
};

// The match's groups and nodes under the headings of their places in tabs, at most `limit`
// numbered (below 1: all).
fuzzyConnectLayout buildFuzzyConnectLayout(const std::vector<state::CatalogTab>& tabs,
                                           const std::vector<state::Node>& nodes, int limit,
                                           const selectorMatchResult& match);

// Each allowed node once, in catalog order, then allowed nodes the catalog does not list in
// node-list order.
std::vector<state::Node> catalogOrderedNodesForAllowedIDs(
    const std::vector<state::CatalogTab>& tabs, const std::vector<state::Node>& nodes,
    const selectorIDSet& allowed);

// indent + "[code] name" (the decimal ID when the code is empty).
std::string fuzzyGroupHeading(std::string_view indent, const state::CatalogGroup& group);
// "[id] [region] name", or "[id] name" without a region.
std::string formatFuzzyNodeDisplay(const state::Node& node);

// The header, the lines, the more line and (interactive) an empty line; names are escaped.
void writeFuzzyConnectLines(Writer& w, std::string_view selector,
                            const std::vector<std::string>& tokens, int remaining, bool interactive,
                            const std::vector<fuzzyRenderLine>& lines);

// "#3", "3", " 3 ", "# 3" with 1 <= 3 <= n; nullopt for anything else.
std::optional<int> parseConnectCandidateIndex(std::string_view text, int n);

}  // namespace velto::app
