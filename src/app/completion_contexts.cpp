// What completion offers below each command and subcommand, picked from the command tables.
#include <deque>

#include "app/completion.h"
#include "base/unicode.h"
#include "state/language.h"

namespace velto::app {
namespace {

specList bare(std::initializer_list<std::string_view> words) {
  specList out;
  for (auto w : words) out.push_back(commandSpec{w});
  return out;
}
bool noPositional(const wordList& w) { return positionalCompletionFields(w).empty(); }
std::string lastWord(const wordList& w) {
  return w.empty() ? std::string() : unicode::TrimSpace(w.back());
}
// The placeholder then the json tail while no positional word is given, else the tail.
specList valueThenJSON(const wordList& w, CommandTable values) {
  return noPositional(w) ? joinSpecs({specsOf(values), jsonTail(w)}) : jsonTail(w);
}

}  // namespace

specList nodeCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "select") return valueThenJSON(w, nodeRefPlaceholder);
  if (sub == "list" || sub == "current" || sub == "refresh") return jsonTail(w);
  return {};
}

specList nodeGroupCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "list") return jsonTail(w);
  if (sub == "show") return valueThenJSON(w, groupRefPlaceholder);
  return {};
}

specList profileCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "list" || sub == "current") return jsonTail(w);
  if (sub == "show" || sub == "select" || sub == "delete") {
    return valueThenJSON(w, profileRefPlaceholder);
  }
  if (sub == "import") return valueThenJSON(w, profileFilePlaceholder);
  return {};
}

specList proxyCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "env") {
    if (lastWord(w) == "--shell") return specsOf(proxyEnvShellSpecs);
    return commandSpecsWithoutUsed(w, {"--shell", "--json"});
  }
  if (sub == "listen") return valueThenJSON(w, listenValuePlaceholder);
  if (sub == "repair") return commandSpecsWithoutUsed(w, {"--json", "--force"});
  if (sub == "status") return jsonTail(w);
  if (sub == "proxy-lan") return valueThenJSON(w, onOffSpecs);
  if (sub == "system-proxy") return valueThenJSON(w, onOffLockSpecs);
  return {};
}

specList splitDNSCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "local") {
    wordList pos = positionalCompletionFields(w);
    const std::string first = pos.empty() ? std::string()
                                          : resolvedOrEmpty("split dns local subcommand", pos[0],
                                                            splitDNSLocalSubcommandSpecs);
    if (first == "set") return joinSpecs({specsOf(dnsEndpointPlaceholder), jsonTail(w)});
    if (first == "clear") return jsonTail(w);
    return joinSpecs({specsOf(splitDNSLocalSubcommandSpecs), jsonTail(w)});
  }
  if (sub == "reset" || sub == "status") return jsonTail(w);
  if (sub == "policy") return valueThenJSON(w, splitDNSPolicySpecs);
  if (sub == "fake-ip") {
    return noPositional(w) ? joinSpecs({bare({"on", "off", "status"}), jsonTail(w)}) : jsonTail(w);
  }
  return {};
}

specList splitRulesCompletionSpecs(std::string_view sub, const wordList& w) {
  wordList pos = positionalCompletionFields(w);
  if (sub == "add" || sub == "import") {
    if (pos.empty()) return joinSpecs({specsOf(splitRuleKindSpecs), jsonTail(w)});
    if (pos.size() == 1 &&
        !resolvedOrEmpty("split rule kind", pos[0], splitRuleKindSpecs).empty()) {
      return joinSpecs(
          {specsOf(sub == "import" ? ruleFilePlaceholder : rulePatternPlaceholder), jsonTail(w)});
    }
    return jsonTail(w);
  }
  if (sub == "list") return valueThenJSON(w, splitRuleKindSpecs);
  if (sub == "remove") return valueThenJSON(w, rulePatternPlaceholder);
  if (sub == "path" || sub == "reload") return jsonTail(w);
  return {};
}

specList logCompletionSpecs(const wordList& w) {
  const std::string last = lastWord(w);
  if (last == "--ttl") return specsOf(durationPlaceholder);
  if (last == "--lines" || last == "-n") return specsOf(lineCountPlaceholder);
  wordList pos = positionalCompletionFields(w);
  if (!pos.empty()) {
    const std::string sub = resolvedOrEmpty("log subcommand", pos[0], logSubcommandSpecs);
    if (sub == "clear" && pos.size() == 1) return commandSpecsWithoutUsedFrom(w, logClearFlagSpecs);
    if (sub == "level") return logLevelCompletionSpecs(argsAfterFirstPositional(w));
    return {};
  }
  return joinSpecs({specsOf(logSubcommandSpecs), commandSpecsWithoutUsedFrom(w, logFlagSpecs)});
}

specList logLevelCompletionSpecs(const wordList& w) {
  if (lastWord(w) == "--ttl") return specsOf(durationPlaceholder);
  specList flags = commandSpecsWithoutUsedFrom(w, logLevelFlagSpecs);
  wordList pos = positionalCompletionFields(w);
  if (pos.empty()) return joinSpecs({specsOf(logLevelSpecs), flags});
  const std::string first = unicode::ToLower(unicode::TrimSpace(pos[0]));
  if (first == "reset") {
    return pos.size() == 1 ? commandSpecsWithoutUsedFrom(w, logClearFlagSpecs) : specList{};
  }
  for (std::string_view level : {"debug", "info", "notice", "warn", "error"}) {
    if (first == level) return joinSpecs({specsOf(logCategorySpecs), flags});
  }
  return {};
}

specList configCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "path") return jsonTail(w);
  if (sub == "api-url") {
    return noPositional(w) ? joinSpecs({bare({"reset"}), specsOf(apiURLPlaceholder), jsonTail(w)})
                           : jsonTail(w);
  }
  if (sub == "language") return valueThenJSON(w, languageCommandSpecs());
  if (sub == "auto-connect") return valueThenJSON(w, onOffSpecs);
  if (sub == "tcp-fast-open") {
    return noPositional(w) ? joinSpecs({bare({"auto", "on", "off"}), jsonTail(w)}) : jsonTail(w);
  }
  if (sub == "import-desktop") {
    if (lastWord(w) == "--path")
      return joinSpecs({specsOf(desktopConfigFilePlaceholder), jsonTail(w)});
    return commandSpecsWithoutUsed(w, {"--path", "--json"});
  }
  return {};
}

specList daemonCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "run") {
    if (lastWord(w) == "--supervisor") return specsOf(daemonSupervisorSpecs);
    return bare({"--service", "--supervisor"});
  }
  if (sub == "status") return specsOf(jsonOnlySpecs);
  return {};
}

specList serviceCompletionSpecs(std::string_view sub, const wordList& w) {
  specList manager;
  if (kPlatformName == "windows") manager = bare({"windows"});
  if (kPlatformName == "linux") manager = bare({"systemd"});
  if (sub == "install") {
    if (lastWord(w) == "--binary") return {};
    return joinSpecs({bare({"--binary", "--dry-run"}), manager});
  }
  if (sub == "uninstall") return joinSpecs({bare({"--purge", "--yes", "--dry-run"}), manager});
  if (sub == "status" || sub == "start" || sub == "stop" || sub == "restart") {
    return noPositional(w) ? manager : specList{};
  }
  return {};
}

specList diagCompletionSpecs(std::string_view sub, const wordList& w) {
  if (sub == "runtime") return jsonTail(w);
  if (sub == "heap-profile") return bare({"--json", "--gc"});
  return {};
}

specList traceCompletionSpecs(const wordList& w) {
  return valueThenJSON(w, traceTargetPlaceholder);
}

specList connectCompletionSpecs(const wordList& w) {
  const std::string last = lastWord(w);
  if (last == "--type") return specsOf(connectConfigTypeSpecs);
  if (last == "--node") return joinSpecs({specsOf(nodeRefPlaceholder), jsonTail(w)});
  if (last == "--group") return joinSpecs({specsOf(groupRefPlaceholder), jsonTail(w)});
  if (last == "--config") {
    return joinSpecs({specsOf(configFilePlaceholder),
                      commandSpecsWithoutUsedFrom(w, connectTypeFlagSpecs), jsonTail(w)});
  }
  if (last == "--profile") return joinSpecs({specsOf(profileRefPlaceholder), jsonTail(w)});
  if (!noPositional(w)) return jsonTail(w);
  return joinSpecs({specsOf(selectorPlaceholder), commandSpecsWithoutUsedFrom(w, connectFlagSpecs),
                    jsonTail(w)});
}

CommandTable languageCommandSpecs() {
  // The supported languages are constant for the life of the process, so the table (and the
  // storage its views point into) is built once.
  static const std::vector<commandSpec> table = [] {
    static std::deque<std::string> text;
    std::vector<commandSpec> out{commandSpec{"system"}};
    for (const auto& lang : state::SupportedLanguages()) {
      if (lang.Code.empty()) continue;
      const std::string& code = text.emplace_back(lang.Code);
      const std::string& name = text.emplace_back(lang.Name);
      commandSpec s{code, {}, name};
      if (code.find('-') != std::string::npos) {
        std::string alias = code;
        for (char& c : alias) c = c == '-' ? '_' : c;
        s.Aliases[0] = text.emplace_back(std::move(alias));
      }
      out.push_back(s);
    }
    return out;
  }();
  return table;
}

}  // namespace velto::app
