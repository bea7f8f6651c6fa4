/*
 * Turns typed command words into the canonical names of the command tables, accepting aliases and
 * unambiguous prefixes in any case. resolveCommandToken does the matching and fails with a typed
 * error for an unknown or an ambiguous word; the App methods build on it and may let the user
 * choose when a word is ambiguous. canonicalHelpTopic chains these lookups, root word first and
 * then the subcommand, to name a help topic. An empty string returned as success means that no
 * word was given, so callers must tell it apart from a command name.
 */
#include <algorithm>

#include "app/app.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

std::string normalizedWord(std::string_view w) { return unicode::ToLower(unicode::TrimSpace(w)); }

// A JSON run wants no prompt on the console: "--json", "--jsonl", or either with "=value".
bool wordsWantJSON(const std::vector<std::string>& words) {
  for (const auto& w : words) {
    std::string_view v = w;
    for (std::string_view flag : {"--json", "--jsonl"}) {
      // The size test must come before the index. The value is not read, so "--json=false" counts
      // as a JSON run too.
      if (v == flag || (v.starts_with(flag) && v.size() > flag.size() && v[flag.size()] == '=')) {
        return true;
      }
    }
  }
  return false;
}

std::string joinWords(const std::vector<std::string>& words, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += sep;
    out += words[i];
  }
  return out;
}

}  // namespace

std::string unknownCommandTokenError::Error() const {
  return Sprintf("unknown %s %q", Kind, Token);
}

std::string ambiguousCommandTokenError::Error() const {
  return Sprintf("ambiguous %s %q: %s", Kind, Token, joinWords(Candidates, 0, ", "));
}

// Exact names and aliases are tried over the whole table before any prefix, so a name that begins
// another stays reachable. In a table with "run" and "runner", "run" gives "run", "runn" gives
// "runner", and "ru" is ambiguous.
Result<std::string> resolveCommandToken(std::string_view kind, std::string_view token,
                                        CommandTable table) {
  std::string t = normalizedWord(token);
  if (t.empty()) return std::string();
  for (const auto& spec : table) {
    if (spec.Placeholder) continue;
    if (unicode::ToLower(spec.Canonical) == t) return std::string(spec.Canonical);
    for (auto alias : spec.Aliases) {
      if (!alias.empty() && unicode::ToLower(alias) == t) return std::string(spec.Canonical);
    }
  }
  std::vector<std::string> matches;
  for (const auto& spec : table) {
    bool hit = unicode::ToLower(spec.Canonical).starts_with(t);
    for (auto alias : spec.Aliases) {
      hit = hit || (!alias.empty() && unicode::ToLower(alias).starts_with(t));
    }
    // Each canonical name is kept once, so a command hit through both its name and an alias is not
    // ambiguous with itself.
    if (hit && std::find(matches.begin(), matches.end(), spec.Canonical) == matches.end()) {
      matches.emplace_back(spec.Canonical);
    }
  }
  if (matches.size() == 1) return matches[0];
  if (matches.empty()) {
    // Both errors carry t, so their messages show the word trimmed and in lower case, not as
    // typed.
    return Fail(Error::Typed(unknownCommandTokenError{std::string(kind), t}));
  }
  // Sorting makes the message and the choice offered to the user independent of the table's order.
  std::sort(matches.begin(), matches.end());
  return Fail(Error::Typed(ambiguousCommandTokenError{std::string(kind), t, std::move(matches)}));
}

// Returns copies in table order. Names are compared trimmed and in any case, but only with
// canonical names: an alias in names drops nothing.
std::vector<commandSpec> commandSpecsExcept(CommandTable table,
                                            const std::vector<std::string>& names) {
  std::vector<std::string> drop;
  for (const auto& n : names) drop.push_back(normalizedWord(n));
  std::vector<commandSpec> out;
  for (const auto& spec : table) {
    if (std::find(drop.begin(), drop.end(), unicode::ToLower(spec.Canonical)) == drop.end()) {
      out.push_back(spec);
    }
  }
  return out;
}

// Asks the user only for an ambiguous word, on a terminal, when no word requests JSON; in every
// other case the error is returned unchanged. words serves only for that JSON test.
Result<std::string> App::resolveCommandTokenWithPrompt(const std::vector<std::string>& words,
                                                       std::string_view kind,
                                                       std::string_view token, CommandTable table) {
  auto r = resolveCommandToken(kind, token, table);
  if (r) return r;
  // amb is taken from the error inside r, so r has to stay alive and unmodified through the
  // chooseCommand call.
  const auto* amb = errors::As<ambiguousCommandTokenError>(r.error());
  if (amb != nullptr && isTTY_ && !wordsWantJSON(words)) {
    return deps_.seams->chooseCommand(*this, amb->Kind, amb->Token, amb->Candidates);
  }
  return r;
}

Result<std::string> App::resolveRootCommandToken(const std::vector<std::string>& words) {
  if (words.empty()) return std::string();
  return resolveCommandTokenWithPrompt(words, "command", words[0], rootCommandSpecs);
}

Result<std::string> App::resolveSubcommandToken(const std::vector<std::string>& words,
                                                std::string_view command, CommandTable table) {
  if (words.empty()) return std::string();
  // The kind ends up in the error text, as in: unknown node subcommand "x".
  return resolveCommandTokenWithPrompt(words, std::string(command) + " subcommand", words[0],
                                       table);
}

Result<std::string> App::canonicalHelpTopic(const std::vector<std::string>& words) {
  if (words.empty()) return std::string();
  // Handled before the root table and only as the whole word, without prefixes. It stands for the
  // topic "mode veltovpn", and anything typed after it is an error.
  if (unicode::EqualFold(words[0], "veltovpn")) {
    if (words.size() == 1) return std::string("mode veltovpn");
    return Fail(Error::Typed(unknownCommandTokenError{"help topic", joinWords(words, 0, " ")}));
  }
  auto c = resolveRootCommandToken(words);
  if (!c) return c;
  if (words.size() == 1) return c;
  const std::vector<std::string> tail(words.begin() + 1, words.end());
  if (*c == "mode") {
    // Calls the plain resolver, so there is no prompt here, and an unknown or ambiguous transport
    // falls back to the general "mode" topic instead of failing. Words after the second are
    // ignored.
    auto t = resolveCommandToken("mode transport", words[1], modeTransportSpecs);
    if (t && (*t == "proxy" || *t == "veltovpn" || *t == "wireguard")) return "mode " + *t;
    return std::string("mode");
  }
  // A command with no table in this chain gets its own topic, whatever words follow it.
  CommandTable table;
  if (*c == "node")
    table = nodeSubcommandSpecs;
  else if (*c == "proxy")
    table = proxySubcommandSpecs;
  else if (*c == "split")
    table = splitSubcommandSpecs;
  else if (*c == "config")
    table = configSubcommandSpecs;
  else if (*c == "daemon")
    table = daemonSubcommandSpecs;
  else if (*c == "profile")
    table = profileSubcommandSpecs;
  else if (*c == "service")
    table = serviceSubcommandSpecs;
  else
    return c;
  auto s = resolveSubcommandToken(tail, *c, table);
  if (!s) return s;
  if (*c == "node" && *s == "group") {
    if (words.size() == 2) return std::string("node group");
    const std::vector<std::string> rest(words.begin() + 2, words.end());
    auto g = resolveSubcommandToken(rest, "node group", nodeGroupSubcommandSpecs);
    if (!g) return g;
    // "node group list" shares the topic of "node group"; other group subcommands have their own.
    if (*g == "list") return std::string("node group");
    return "node group " + *g;
  }
  if (*c == "daemon") return s;  // run, start, restart, stop and status have top-level topics
  // A blank second word resolves to an empty string; trimming then turns "node " into "node".
  return unicode::TrimSpace(*c + " " + *s);
}

}  // namespace velto::app
