// Tab completion and usage hints of the interactive shell: pure functions of the typed words and
// the constant command tables. They never ask the daemon or read the state file; where a live
// value is expected they offer a placeholder entry ("<id|name>") that is shown, never inserted.
//
//   auto specs = completionSpecsForLineContext("node ");          // the node subcommands
//   auto m = interactiveCompletionForToken("se", specs);           // {"select", {"select"}, ok}
//   auto hint = interactiveUsageHintForLineContext("node group ");  // usage lines of the topic
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "base/error.h"

namespace velto::app {

using specList = std::vector<commandSpec>;
using wordList = std::vector<std::string>;

// ---- engine ----

// The context cut at runs of white space; never an empty word.
wordList completionFields(std::string_view context);
// The candidates for the word that follows the context, in offer order.
specList completionSpecsForLineContext(std::string_view context);

struct tokenCompletion {
  std::string Text;
  wordList Words;
  bool Ok = false;
  bool operator==(const tokenCompletion&) const = default;
};
tokenCompletion interactiveCompletionForToken(std::string_view token, const specList& specs);
wordList interactiveCompletionCandidates(const specList& specs);
std::string interactiveCompletionCandidateLabel(std::string_view canonical, std::string_view help);
bool interactiveEmptyTokenFlagCandidatesEnabled(std::string_view context, const specList& specs);
// Labels cut to width - 2 code points with "…"; width below 1 leaves them as they are.
wordList interactiveDisplayCandidates(const wordList& labels, int width);

// The root commands offered on this platform.
specList rootCompletionSpecs();

// ---- list helpers ----
specList joinSpecs(std::initializer_list<specList> parts);
specList specsOf(CommandTable table);
// The canonical word, or empty when the word resolves to no entry or to several.
std::string resolvedOrEmpty(std::string_view kind, std::string_view word, CommandTable table);
// The words from index n on.
wordList wordsFrom(const wordList& words, size_t n);

// ---- word helpers ----
bool isValueTakingFlag(std::string_view word);
wordList positionalCompletionFields(const wordList& words);
wordList argsAfterFirstPositional(const wordList& words);
specList commandSpecsWithoutUsed(const wordList& words, const std::vector<std::string_view>& flags);
specList commandSpecsWithoutUsedFrom(const wordList& words, CommandTable table);
bool finiteToggleCommandComplete(const wordList& words, CommandTable table);
// A bare "--json" entry while the words do not hold it yet.
specList jsonTail(const wordList& words);

// ---- contexts per command (the subcommand's canonical word and the words after it) ----
specList nodeCompletionSpecs(std::string_view sub, const wordList& words);
specList nodeGroupCompletionSpecs(std::string_view sub, const wordList& words);
specList profileCompletionSpecs(std::string_view sub, const wordList& words);
specList proxyCompletionSpecs(std::string_view sub, const wordList& words);
specList splitDNSCompletionSpecs(std::string_view sub, const wordList& words);
specList splitRulesCompletionSpecs(std::string_view sub, const wordList& words);
specList logCompletionSpecs(const wordList& words);
specList logLevelCompletionSpecs(const wordList& words);
specList configCompletionSpecs(std::string_view sub, const wordList& words);
specList daemonCompletionSpecs(std::string_view sub, const wordList& words);
specList serviceCompletionSpecs(std::string_view sub, const wordList& words);
specList diagCompletionSpecs(std::string_view sub, const wordList& words);
specList traceCompletionSpecs(const wordList& words);
specList connectCompletionSpecs(const wordList& words);
// "system", then every supported language (help: its name; "zh-Hans" also as "zh_Hans").
CommandTable languageCommandSpecs();

// ---- mode ----
extern const CommandTable modeProxyPolicySpecs;
extern const CommandTable modeVeltoVPNPolicySpecs;
extern const CommandTable modePolicySpecs;
extern const CommandTable countryCodePlaceholder;
extern const CommandTable countryCodesPlaceholder;

specList modeCompletionSpecs(const wordList& words);
specList modeProxyCompletionSpecs(const wordList& positional, const specList& tail);
specList modeVeltoVPNCompletionSpecs(const wordList& positional, const specList& tail);
specList modeProxySplitOptionSpecs(std::string_view route, const wordList& words);
specList modeVeltoVPNSplitOptionSpecs(std::string_view route, const wordList& words);
std::string splitRouteCompletionToken(std::string_view word, bool tunnel_is_route);
bool proxySplitRegionOptionToken(std::string_view word);
bool veltoVPNSplitRegionOptionToken(std::string_view word);
bool modePolicyTokenRequiresRegionForTransport(std::string_view transport, std::string_view word);
// The policy word for the transport: "bypass-region" for "direct-region", "proxy-region" for
// "tunnel-region", other canonical words unchanged; a usage error when it does not resolve.
Result<std::string> resolveModePolicyArgumentForTransport(std::string_view transport,
                                                          std::string_view policy);

// ---- usage hints ----
wordList interactiveUsageHintForLineContext(std::string_view context);
std::string usageHintTopicForFields(const wordList& words);
std::string modeUsageHintTopic(const wordList& words);
std::string proxyUsageHintTopic(const wordList& words);
std::string configUsageHintTopic(const wordList& words);
std::string splitUsageHintTopic(const wordList& words);
std::string splitDNSUsageHintTopic(const wordList& words);
std::string splitDNSLocalUsageHintTopic(const wordList& words);
std::string splitRulesUsageHintTopic(const wordList& words);

}  // namespace velto::app
