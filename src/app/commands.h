// The command tables and their resolution. Every command, subcommand and fixed word is found by
// its exact name or alias ignoring case, else by a unique prefix; resolution, the handlers, help
// and completion all read these same constant tables.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velto::app {

struct commandSpec {
  std::string_view Canonical;
  std::array<std::string_view, 2> Aliases{};  // empty aliases are ignored
  std::string_view Help{};
  // Names an expected value ("<file>"): never matched exactly, but matched by prefix.
  bool Placeholder = false;
};

using CommandTable = std::span<const commandSpec>;

// "unknown %s %q" with Kind and Token.
struct unknownCommandTokenError {
  std::string Kind;
  std::string Token;
  std::string Error() const;
};
// "ambiguous %s %q: %s" with Kind, Token and the sorted candidates joined by ", ".
struct ambiguousCommandTokenError {
  std::string Kind;
  std::string Token;
  std::vector<std::string> Candidates;
  std::string Error() const;
};

// The canonical word; empty, with no error, for a blank token.
Result<std::string> resolveCommandToken(std::string_view kind, std::string_view token,
                                        CommandTable table);
// The entries whose canonical word is none of names (trimmed, case ignored), in table order.
std::vector<commandSpec> commandSpecsExcept(CommandTable table,
                                            const std::vector<std::string>& names);

extern const CommandTable rootCommandSpecs;
extern const CommandTable nodeSubcommandSpecs;
extern const CommandTable nodeGroupSubcommandSpecs;
extern const CommandTable profileSubcommandSpecs;
extern const CommandTable proxySubcommandSpecs;
extern const CommandTable proxyListedSubcommandSpecs;
extern const CommandTable splitSubcommandSpecs;
extern const CommandTable splitDNSSubcommandSpecs;
extern const CommandTable splitDNSLocalSubcommandSpecs;
extern const CommandTable splitRulesSubcommandSpecs;
extern const CommandTable logSubcommandSpecs;
extern const CommandTable configSubcommandSpecs;
extern const CommandTable daemonSubcommandSpecs;
extern const CommandTable diagSubcommandSpecs;
extern const CommandTable killSwitchSubcommandSpecs;
extern const CommandTable killSwitchListedSubcommandSpecs;
extern const CommandTable allowLANSubcommandSpecs;
extern const CommandTable updateSubcommandSpecs;
extern const CommandTable serviceSubcommandSpecs;
extern const CommandTable modeTransportSpecs;

extern const CommandTable onOffSpecs;
extern const CommandTable onOffLockSpecs;
extern const CommandTable localNetworkSpecs;
extern const CommandTable proxyEnvShellSpecs;
extern const CommandTable splitDNSPolicySpecs;
extern const CommandTable splitRuleKindSpecs;
extern const CommandTable logFlagSpecs;
extern const CommandTable logClearFlagSpecs;
extern const CommandTable logLevelSpecs;
extern const CommandTable logCategorySpecs;
extern const CommandTable logLevelFlagSpecs;
extern const CommandTable daemonSupervisorSpecs;
extern const CommandTable jsonOnlySpecs;
extern const CommandTable connectFlagSpecs;
extern const CommandTable connectTypeFlagSpecs;
extern const CommandTable connectConfigTypeSpecs;

extern const CommandTable dnsEndpointPlaceholder;
extern const CommandTable rulePatternPlaceholder;
extern const CommandTable ruleFilePlaceholder;
extern const CommandTable configFilePlaceholder;
extern const CommandTable profileFilePlaceholder;
extern const CommandTable desktopConfigFilePlaceholder;
extern const CommandTable nodeRefPlaceholder;
extern const CommandTable profileRefPlaceholder;
extern const CommandTable groupRefPlaceholder;
extern const CommandTable selectorPlaceholder;
extern const CommandTable traceTargetPlaceholder;
extern const CommandTable listenValuePlaceholder;
extern const CommandTable apiURLPlaceholder;
extern const CommandTable lineCountPlaceholder;
extern const CommandTable durationPlaceholder;

}  // namespace velto::app
