// The usage lines shown below the interactive line: the help topic that fits the typed words,
// none once the command is complete enough to need no hint.
#include "app/completion.h"
#include "app/help.h"
#include "base/unicode.h"

namespace velto::app {
namespace {

size_t positionalCount(const wordList& w) { return positionalCompletionFields(w).size(); }

constexpr commandSpec kTcpFastOpenWords[] = {{"auto"}, {"on"}, {"off"}};

}  // namespace

wordList interactiveUsageHintForLineContext(std::string_view context) {
  wordList w = completionFields(context);
  if (w.empty()) return {};
  if (w[0].starts_with("/")) w[0].erase(0, 1);
  const std::string key = usageHintTopicForFields(w);
  if (key.empty()) return {};
  const helpTopic* topic = lookupHelpTopic(key);
  if (topic == nullptr) return {};
  wordList lines;
  for (std::string_view usage : topic->Usage) {
    size_t start = 0;
    for (;;) {
      size_t nl = usage.find('\n', start);
      std::string piece(usage.substr(start, nl == std::string_view::npos ? nl : nl - start));
      // A soft break of the help renderer is no text of its own here.
      std::erase(piece, '\v');
      size_t lead = piece.find_first_not_of(' ');
      lines.push_back(lead == std::string::npos ? std::string() : piece.substr(lead));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return lines;
}

std::string usageHintTopicForFields(const wordList& w) {
  if (w.empty()) return "";
  const std::string c = resolvedOrEmpty("command", w[0], rootCompletionSpecs());
  if (c.empty()) return "";
  const size_t n = w.size();
  if (c == "help") return usageHintTopicForFields(wordsFrom(w, 1));
  if (c == "mode") return modeUsageHintTopic(w);
  if (c == "node") {
    if (n == 1) return "node";
    const std::string sub = resolvedOrEmpty("node subcommand", w[1], nodeSubcommandSpecs);
    if (sub.empty()) return "";
    if (sub != "group") return "node " + sub;
    if (n == 2) return "node group";
    const std::string g = resolvedOrEmpty("node group subcommand", w[2], nodeGroupSubcommandSpecs);
    if (g.empty()) return "";
    return g == "list" ? "node group" : "node group " + g;
  }
  if (c == "proxy") return proxyUsageHintTopic(w);
  if (c == "config") return configUsageHintTopic(w);
  if (c == "split") return splitUsageHintTopic(w);
  if (c == "daemon") {
    if (n == 1) return "daemon";
    return resolvedOrEmpty("daemon subcommand", w[1], daemonSubcommandSpecs);
  }
  if (c == "profile") {
    if (n == 1) return "profile";
    const std::string sub = resolvedOrEmpty("profile subcommand", w[1], profileSubcommandSpecs);
    return sub.empty() ? "" : "profile " + sub;
  }
  return c;
}

std::string proxyUsageHintTopic(const wordList& w) {
  if (w.size() == 1) return "proxy";
  const std::string sub = resolvedOrEmpty("proxy subcommand", w[1], proxySubcommandSpecs);
  if (sub.empty()) return "";
  const std::string key = "proxy " + sub;
  const wordList rest = wordsFrom(w, 2);
  if (sub == "url" || sub == "repair" || sub == "status") {
    return positionalCount(rest) > 0 ? key : "";
  }
  if (sub == "proxy-lan") return finiteToggleCommandComplete(rest, onOffSpecs) ? "" : key;
  if (sub == "system-proxy") return finiteToggleCommandComplete(rest, onOffLockSpecs) ? "" : key;
  return key;
}

std::string configUsageHintTopic(const wordList& w) {
  if (w.size() == 1) return "config";
  const std::string sub = resolvedOrEmpty("config subcommand", w[1], configSubcommandSpecs);
  if (sub.empty()) return "";
  const std::string key = "config " + sub;
  const wordList rest = wordsFrom(w, 2);
  if (sub == "path") return positionalCount(rest) == 0 ? "" : key;
  if (sub == "api-url") {
    wordList pos = positionalCompletionFields(rest);
    return pos.size() == 1 && unicode::EqualFold(pos[0], "reset") ? "" : key;
  }
  if (sub == "language") {
    return finiteToggleCommandComplete(rest, languageCommandSpecs()) ? "" : key;
  }
  if (sub == "auto-connect") return finiteToggleCommandComplete(rest, onOffSpecs) ? "" : key;
  if (sub == "tcp-fast-open") {
    return finiteToggleCommandComplete(rest, kTcpFastOpenWords) ? "" : key;
  }
  return key;
}

std::string splitUsageHintTopic(const wordList& w) {
  if (w.size() == 1) return "split";
  const std::string sub = resolvedOrEmpty("split subcommand", w[1], splitSubcommandSpecs);
  if (sub.empty()) return "";
  if (sub == "dns") return splitDNSUsageHintTopic(w);
  if (sub == "rules") return splitRulesUsageHintTopic(w);
  return "split " + sub;
}

std::string splitDNSUsageHintTopic(const wordList& w) {
  if (w.size() <= 2) return "split dns";
  const std::string sub = resolvedOrEmpty("split dns subcommand", w[2], splitDNSSubcommandSpecs);
  if (sub == "local") return splitDNSLocalUsageHintTopic(w);
  if (sub == "policy" || sub == "fake-ip") {
    return positionalCount(wordsFrom(w, 3)) == 0 ? "split dns" : "";
  }
  return "";
}

std::string splitDNSLocalUsageHintTopic(const wordList& w) {
  if (w.size() <= 3) return "split dns";
  const std::string sub =
      resolvedOrEmpty("split dns local subcommand", w[3], splitDNSLocalSubcommandSpecs);
  if (sub == "set" && positionalCount(wordsFrom(w, 4)) == 0) return "split dns";
  return "";
}

std::string splitRulesUsageHintTopic(const wordList& w) {
  if (w.size() <= 2) return "split rules";
  const std::string sub =
      resolvedOrEmpty("split rules subcommand", w[2], splitRulesSubcommandSpecs);
  const size_t n = positionalCount(wordsFrom(w, 3));
  if (sub == "add" || sub == "import") return n <= 1 ? "split rules" : "";
  if (sub == "list" || sub == "remove") return n == 0 ? "split rules" : "";
  return "";
}

std::string modeUsageHintTopic(const wordList& w) {
  if (w.size() < 3) return "mode";
  const std::string t = unicode::ToLower(unicode::TrimSpace(w[1]));
  if (t == "auto" || t == "wireguard") return "";
  if (t == "proxy" || t == "veltovpn") {
    const bool waiting =
        modePolicyTokenRequiresRegionForTransport(t, w[2]) && positionalCount(wordsFrom(w, 2)) <= 1;
    return waiting ? "mode" : "";
  }
  return "mode";
}

}  // namespace velto::app
