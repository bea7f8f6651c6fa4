// The completion engine: the context dispatch by command, matching of the word under the cursor,
// labels and their cut to the console width.
#include "app/completion.h"

#include <algorithm>

#include "app/help.h"
#include "base/unicode.h"

namespace velto::app {
namespace {

constexpr std::string_view kValueTakingFlags[] = {
    "-n",      "--ttl",    "--node",   "--path",    "--type",     "--group",    "--lines",
    "--shell", "--binary", "--config", "--profile", "--interval", "--password", "--username"};

constexpr commandSpec kHelpVeltoVPN{"veltovpn", {}, "VeltoVPN split routing mode help"};

specList helpCompletionSpecs(const wordList& w) {
  if (w.size() == 1) {
    specList out = rootCompletionSpecs();
    out.push_back(kHelpVeltoVPN);
    return out;
  }
  const std::string c = resolvedOrEmpty("command", w[1], rootCompletionSpecs());
  const size_t n = w.size();
  if (c == "diag" && n == 2) return specsOf(diagSubcommandSpecs);
  if (c == "node") {
    if (n == 2) return specsOf(nodeSubcommandSpecs);
    if (resolvedOrEmpty("node subcommand", w[2], nodeSubcommandSpecs) == "group" && n <= 4) {
      return specsOf(nodeGroupSubcommandSpecs);
    }
    return {};
  }
  if (c == "proxy" && n == 2) return specsOf(proxyListedSubcommandSpecs);
  if (c == "split") {
    if (n == 2) return specsOf(splitSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("split subcommand", w[2], splitSubcommandSpecs);
    if (n <= 4 && sub == "dns") return specsOf(splitDNSSubcommandSpecs);
    if (n <= 4 && sub == "rules") return specsOf(splitRulesSubcommandSpecs);
    return {};
  }
  if (n != 2) return {};
  if (c == "config") return specsOf(configSubcommandSpecs);
  if (c == "daemon") return specsOf(daemonSubcommandSpecs);
  if (c == "profile") return specsOf(profileSubcommandSpecs);
  if (c == "kill-switch") return specsOf(killSwitchListedSubcommandSpecs);
  if (c == "service" && (kPlatformName == "windows" || kPlatformName == "linux")) {
    return specsOf(serviceSubcommandSpecs);
  }
  return {};
}

specList toggleContext(const wordList& rest, CommandTable values) {
  if (positionalCompletionFields(rest).empty()) return joinSpecs({specsOf(values), jsonTail(rest)});
  if (finiteToggleCommandComplete(rest, values)) return jsonTail(rest);
  return {};
}

specList jsonWhileNoPositional(const wordList& rest) {
  return positionalCompletionFields(rest).empty() ? jsonTail(rest) : specList{};
}

}  // namespace

specList joinSpecs(std::initializer_list<specList> parts) {
  specList out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

specList specsOf(CommandTable table) { return specList(table.begin(), table.end()); }

std::string resolvedOrEmpty(std::string_view kind, std::string_view word, CommandTable table) {
  auto r = resolveCommandToken(kind, word, table);
  return r ? *r : std::string();
}

wordList wordsFrom(const wordList& w, size_t n) {
  return n >= w.size() ? wordList{} : wordList(w.begin() + static_cast<long>(n), w.end());
}

wordList completionFields(std::string_view context) {
  wordList out;
  std::string cur;
  std::string_view s = context;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    size_t size = d.width == 0 ? 1 : static_cast<size_t>(d.width);
    if (unicode::IsSpace(d.rune)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

specList rootCompletionSpecs() {
  if (kPlatformName == "windows" || kPlatformName == "linux") return specsOf(rootCommandSpecs);
  return commandSpecsExcept(rootCommandSpecs, {"service"});
}

bool isValueTakingFlag(std::string_view word) {
  return std::find(std::begin(kValueTakingFlags), std::end(kValueTakingFlags), word) !=
         std::end(kValueTakingFlags);
}

wordList positionalCompletionFields(const wordList& words) {
  wordList out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = unicode::TrimSpace(words[i]);
    if (w.empty()) continue;
    if (!w.starts_with("-")) {
      out.push_back(std::move(w));
      continue;
    }
    if (isValueTakingFlag(w) && i + 1 < words.size()) ++i;
  }
  return out;
}

wordList argsAfterFirstPositional(const wordList& words) {
  wordList out;
  bool dropped = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("-")) {
      out.push_back(w);
      if (isValueTakingFlag(w) && i + 1 < words.size()) out.push_back(words[++i]);
      continue;
    }
    if (!dropped) {
      dropped = true;
      continue;
    }
    out.push_back(w);
  }
  return out;
}

namespace {
bool holdsWord(const wordList& words, std::string_view w) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& x) { return unicode::TrimSpace(x) == w; });
}
}  // namespace

specList commandSpecsWithoutUsed(const wordList& words,
                                 const std::vector<std::string_view>& flags) {
  specList out;
  for (auto f : flags) {
    if (!f.empty() && !holdsWord(words, f)) out.push_back(commandSpec{f});
  }
  return out;
}

specList commandSpecsWithoutUsedFrom(const wordList& words, CommandTable table) {
  specList out;
  for (const auto& s : table) {
    if (!s.Canonical.empty() && !holdsWord(words, s.Canonical)) out.push_back(s);
  }
  return out;
}

bool finiteToggleCommandComplete(const wordList& words, CommandTable table) {
  wordList pos = positionalCompletionFields(words);
  if (pos.size() != 1) return false;
  std::string w = unicode::ToLower(unicode::TrimSpace(pos[0]));
  return std::any_of(table.begin(), table.end(),
                     [&](const commandSpec& s) { return unicode::ToLower(s.Canonical) == w; });
}

specList jsonTail(const wordList& words) { return commandSpecsWithoutUsed(words, {"--json"}); }

specList completionSpecsForLineContext(std::string_view context) {
  wordList w = completionFields(context);
  if (w.empty()) return rootCompletionSpecs();
  if (w[0].starts_with("/")) w[0].erase(0, 1);
  const std::string c = resolvedOrEmpty("command", w[0], rootCompletionSpecs());
  if (c.empty()) return {};
  const wordList rest = wordsFrom(w, 1), rest2 = wordsFrom(w, 2), rest3 = wordsFrom(w, 3);
  const size_t n = w.size();

  if (c == "help") return helpCompletionSpecs(w);
  if (c == "mode") return modeCompletionSpecs(w);
  if (c == "node") {
    if (n == 1) return specsOf(nodeSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("node subcommand", w[1], nodeSubcommandSpecs);
    if (sub.empty()) return {};
    if (sub == "group") {
      if (n == 2) return specsOf(nodeGroupSubcommandSpecs);
      const std::string g =
          resolvedOrEmpty("node group subcommand", w[2], nodeGroupSubcommandSpecs);
      if (g.empty()) return nodeCompletionSpecs("group", rest2);
      return nodeGroupCompletionSpecs(g, rest3);
    }
    return nodeCompletionSpecs(sub, rest2);
  }
  if (c == "diag") {
    if (n == 1) return specsOf(diagSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("diag subcommand", w[1], diagSubcommandSpecs);
    return sub.empty() ? specList{} : diagCompletionSpecs(sub, rest2);
  }
  if (c == "proxy") {
    if (n == 1) return specsOf(proxyListedSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("proxy subcommand", w[1], proxySubcommandSpecs);
    return sub.empty() ? specList{} : proxyCompletionSpecs(sub, rest2);
  }
  if (c == "split") {
    if (n == 1) return specsOf(splitSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("split subcommand", w[1], splitSubcommandSpecs);
    if (sub == "dns") {
      if (n == 2) return specsOf(splitDNSSubcommandSpecs);
      const std::string d = resolvedOrEmpty("split dns subcommand", w[2], splitDNSSubcommandSpecs);
      return d.empty() ? specList{} : splitDNSCompletionSpecs(d, rest3);
    }
    if (sub == "rules") {
      if (n == 2) return specsOf(splitRulesSubcommandSpecs);
      const std::string r =
          resolvedOrEmpty("split rules subcommand", w[2], splitRulesSubcommandSpecs);
      return r.empty() ? specList{} : splitRulesCompletionSpecs(r, rest3);
    }
    return {};
  }
  if (c == "config" || c == "daemon" || c == "profile") {
    CommandTable table = c == "config"   ? configSubcommandSpecs
                         : c == "daemon" ? daemonSubcommandSpecs
                                         : profileSubcommandSpecs;
    if (n == 1) return specsOf(table);
    const std::string sub = resolvedOrEmpty(c + " subcommand", w[1], table);
    if (sub.empty()) return {};
    if (c == "config") return configCompletionSpecs(sub, rest2);
    if (c == "daemon") return daemonCompletionSpecs(sub, rest2);
    return profileCompletionSpecs(sub, rest2);
  }
  if (c == "service") {
    if (n == 1) return specsOf(serviceSubcommandSpecs);
    const std::string sub = resolvedOrEmpty("service subcommand", w[1], serviceSubcommandSpecs);
    return sub.empty() ? specList{} : serviceCompletionSpecs(sub, rest2);
  }
  if (c == "kill-switch") {
    if (n == 1) return specsOf(killSwitchListedSubcommandSpecs);
    const std::string sub =
        resolvedOrEmpty("kill-switch subcommand", w[1], killSwitchSubcommandSpecs);
    if (sub.empty()) return {};
    if (sub == "allow-lan") return toggleContext(rest2, allowLANSubcommandSpecs);
    return jsonWhileNoPositional(rest2);
  }
  if (c == "local-network") return toggleContext(rest, localNetworkSpecs);
  if (c == "log") return logCompletionSpecs(rest);
  if (c == "run") return daemonCompletionSpecs("run", rest);
  if (c == "trace") return traceCompletionSpecs(rest);
  if (c == "connect") return connectCompletionSpecs(rest);
  if (c == "watch") return {commandSpec{"--jsonl"}, commandSpec{"--interval"}};
  if (c == "login") {
    return {commandSpec{"--username"}, commandSpec{"--password"}, commandSpec{"--remember-me"},
            commandSpec{"--json"}};
  }
  if (c == "repair") return commandSpecsWithoutUsed(rest, {"--json", "--force"});
  if (c == "update") {
    if (n == 1) return joinSpecs({specsOf(updateSubcommandSpecs), {commandSpec{"--json"}}});
    return jsonTail(rest);
  }
  if (c == "status" || c == "doctor" || c == "account" || c == "logout" || c == "disconnect") {
    return jsonWhileNoPositional(rest);
  }
  return {};
}

tokenCompletion interactiveCompletionForToken(std::string_view token, const specList& specs) {
  const std::string t = unicode::ToLower(unicode::TrimSpace(token));
  if (t.empty() || specs.empty()) return {};
  wordList matches;
  for (const auto& s : specs) {
    if (s.Placeholder) continue;
    bool hit = unicode::ToLower(s.Canonical).starts_with(t);
    for (auto a : s.Aliases) {
      if (hit) break;
      hit = !a.empty() && unicode::ToLower(a).starts_with(t);
    }
    if (hit && std::find(matches.begin(), matches.end(), s.Canonical) == matches.end()) {
      matches.emplace_back(s.Canonical);
    }
  }
  if (matches.empty()) return {};
  if (matches.size() == 1) return {matches[0], matches, true};
  std::string prefix = matches[0];
  for (size_t i = 1; i < matches.size() && !prefix.empty(); ++i) {
    size_t k = 0;
    while (k < prefix.size() && k < matches[i].size() && prefix[k] == matches[i][k]) ++k;
    prefix.resize(k);
  }
  if (prefix.size() > t.size()) return {prefix, matches, true};
  return {"", matches, false};
}

std::string interactiveCompletionCandidateLabel(std::string_view canonical, std::string_view help) {
  std::string h = unicode::TrimSpace(help);
  if (h.empty()) return std::string(canonical);
  return std::string(canonical) + "  " + h;
}

wordList interactiveCompletionCandidates(const specList& specs) {
  wordList out, seen;
  for (const auto& s : specs) {
    if (s.Canonical.empty()) continue;
    if (std::find(seen.begin(), seen.end(), s.Canonical) != seen.end()) continue;
    seen.emplace_back(s.Canonical);
    out.push_back(interactiveCompletionCandidateLabel(s.Canonical, s.Help));
  }
  return out;
}

bool interactiveEmptyTokenFlagCandidatesEnabled(std::string_view context, const specList& specs) {
  wordList w = completionFields(context);
  if (w.empty()) return false;
  if (usageHintTopicForFields(w).empty()) return true;
  bool flag = false;
  for (const auto& s : specs) {
    if (s.Canonical.empty() || s.Placeholder) continue;
    if (!s.Canonical.starts_with("-")) return false;
    flag = true;
  }
  return flag;
}

wordList interactiveDisplayCandidates(const wordList& labels, int width) {
  if (labels.empty() || width < 1) return labels;
  const size_t limit = static_cast<size_t>(std::max(width - 2, 1));
  wordList out;
  for (const auto& l : labels) {
    std::u32string runes;
    std::string_view s = l;
    while (!s.empty()) {
      auto d = unicode::DecodeRune(s);
      runes.push_back(d.rune);
      s.remove_prefix(d.width == 0 ? 1 : static_cast<size_t>(d.width));
    }
    if (runes.size() <= limit) {
      out.push_back(l);
      continue;
    }
    std::string cut;
    for (size_t i = 0; i + 1 < limit; ++i) unicode::AppendRune(cut, runes[i]);
    cut += "…";
    out.push_back(std::move(cut));
  }
  return out;
}

}  // namespace velto::app
