// The "split" command: its root, "split reload" and the custom rule files of "split rules". The
// files are the daemon's; the command only sends requests and prints the replies, so every
// subcommand needs a daemon that answers.
#include <cstdio>
#include <cerrno>
#include <cstring>

#include "app/app.h"
#include "app/command_words.h"
#include "app/commands.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/help.h"
#include "app/split_output.h"
#include "base/unicode.h"
#include "control/client/client.h"
#include "platform/file/atomic_file.h"

namespace velto::app {

namespace {

// Turns the words after "split" into one daemon request and prints the reply as JSON or text.
// runSplit settles help and the first word, then passes the remaining words to runSplitRules,
// runSplitReload or runSplitDNS. Each handler shown here parses its words, calls the daemon, maps
// a failed call with mapError, and picks printJSON or a text writer. The three rule mutations
// share one result variable and one exit path, so their errors and output are handled once. The
// writers depend only on the reply, not on the App.
constexpr std::string_view kSplitRuleKinds[] = {"tunnel", "direct", "block"};

// A rule kind word: trimmed, names and aliases ignoring case, then a unique prefix; blank: none.
Result<std::string> resolveSplitRuleKind(std::string_view word) {
  auto kind = resolveCommandToken("split rule kind", word, splitRuleKindSpecs);
  // The resolver's message is rewrapped as a usage error, so a wrong kind is reported like any
  // other bad argument.
  if (!kind) return Fail(usageError("%v", kind.error()));
  return kind;
}

}  // namespace

void writeSplitRulesPathText(Writer& w, std::string_view dir,
                             const std::map<std::string, std::string>& files) {
  writeLine(w, Sprintf("dir: %s", dir));
  // The array fixes the print order as tunnel, direct, block; walking the map would give its
  // sorted order, block, direct, tunnel. A key outside the array is not printed.
  for (std::string_view kind : kSplitRuleKinds) {
    auto it = files.find(std::string(kind));
    if (it != files.end() && !it->second.empty()) {
      writeLine(w, Sprintf("%s: %s", kind, it->second));
    }
  }
}

void writeSplitRulesListText(
    Writer& w, std::string_view, const std::map<std::string, std::string>&,
    const std::map<std::string, std::optional<std::vector<std::string>>>& rules) {
  for (std::string_view kind : kSplitRuleKinds) {
    auto it = rules.find(std::string(kind));
    // A kind absent from the reply gets no heading at all, while a kind present without rules gets
    // its heading and "<empty>". A reply holding only "direct" therefore prints one section.
    if (it == rules.end()) continue;
    writeLine(w, Sprintf("[%s]", kind));
    // An unset optional and an empty vector print alike. The unset test must come first, because
    // the second test dereferences the optional.
    if (!it->second || it->second->empty()) {
      writeLine(w, "  <empty>");
      continue;
    }
    for (const std::string& rule : *it->second) writeLine(w, "  " + rule);
  }
}

void writeSplitRuleMutationText(Writer& w, std::string_view action,
                                const control::api::SplitRuleMutationResult& r) {
  const auto reloadLine = [&] {
    if (r.RuntimeReloaded) writeLine(w, "active runtime reloaded");
  };
  if (action == "add") {
    // An add that changed nothing returns here, so a reload is not mentioned even if
    // RuntimeReloaded is set.
    if (!r.Changed) {
      writeLine(w, Sprintf("already exists %s: %s", r.Kind, r.Pattern));
      return;
    }
    writeLine(w, Sprintf("added %s: %s", r.Kind, r.Pattern));
    reloadLine();
  } else if (action == "import") {
    writeLine(w, Sprintf("imported %d %s rule(s)", r.Count, r.Kind));
    reloadLine();
  } else if (action == "remove") {
    writeLine(w, Sprintf("removed %d rule(s)", r.Count));
    // With Count 0 the output is just "removed 0 rule(s)"; the reload line needs at least one
    // removed rule.
    if (r.Count >= 1) reloadLine();
  }
}

void writeSplitReloadText(Writer& w, const control::api::SplitReloadResult& r) {
  // The reply becomes one line built in pieces: 3 rules, policy P and resolvers a and b give
  // "validated 3 split rule(s); dns_policy=P local_dns=a,b" plus one of the two reload clauses.
  // Without resolvers the local_dns part is left out.
  std::string line = Sprintf("validated %d split rule(s); dns_policy=%s", r.Rules.TotalRules,
                             r.DNS.Config.Policy);
  if (!r.DNS.Config.LocalDirectDNS.empty()) {
    line += " local_dns=";
    for (size_t i = 0; i < r.DNS.Config.LocalDirectDNS.size(); ++i) {
      if (i > 0) line += ",";
      line += r.DNS.Config.LocalDirectDNS[i];
    }
  }
  line += r.RuntimeReloaded ? "; active runtime reloaded"
                            : "; runtime reload skipped, restart runtime to apply";
  writeLine(w, line);
}

// Returns the whole rule text, from stdin when file is empty or "-", otherwise from the named
// file. The text is not parsed or checked here.
Result<std::string> App::readSplitRulesImportContent(std::string_view file) {
  if (file.empty() || file == "-") {
    if (invocationInteractive_ && isTTY_) {
      // The notice goes to stderr, so stdout carries only the command's reply. It is flushed
      // because the read below may wait for typing.
      std::fputs("Reading split rules from stdin until EOF (Ctrl-D)...\n", stderr_);
      std::fflush(stderr_);
    }
    std::string content;
    char buf[8192];
    for (;;) {
      size_t n = std::fread(buf, 1, sizeof buf, stdin_);
      content.append(buf, n);
      // fread returns a short count only at end of input or on an error, so either one ends the
      // loop. 10000 bytes arrive as 8192 and then 1808; input of exactly 8192 bytes needs a second
      // read that returns 0.
      if (n < sizeof buf) break;
    }
    // The error flag and errno are saved first, since clearerr resets the flag and later calls may
    // change errno. On failure the part already read is dropped.
    const bool failed = std::ferror(stdin_) != 0;
    const int err = errno;
    // A terminal's end of input is not the end of the shell's: its next prompt reads on.
    std::clearerr(stdin_);
    if (failed) {
      return Fail(errors::Errorf("read split rules from stdin: %w", errors::New(std::strerror(err))));
    }
    return content;
  }
  auto abs = resolveLocalFilePath("split rules", file);
  // A path that cannot be resolved is a usage error; a resolved file that cannot be read is an
  // ordinary error which wraps its cause.
  if (!abs) return Fail(usageError("split rules import: resolve %q: %v", file, abs.error()));
  auto content = platform::ReadFile(*abs);
  if (!content) return Fail(errors::Errorf("read split rules %q: %w", file, content.error()));
  return content;
}

Status App::runSplit(const Context& ctx, const std::vector<std::string>& words) {
  // Help is settled before the subcommand checks, so it needs neither a valid subcommand nor a
  // daemon call here. The topic holds "split" and up to two following words, and stops at the
  // first option word.
  if (hasHelpWord(words)) {
    std::vector<std::string> topic{"split"};
    if (!words.empty() && !isOptionWord(words[0])) {
      topic.push_back(words[0]);
      if (words.size() > 1 && !isOptionWord(words[1])) topic.push_back(words[1]);
    }
    return runHelp(topic, invocationInteractive_);
  }
  // Rejecting an empty list here keeps words[0] and words.begin() + 1 below valid.
  if (words.empty() || isOptionWord(words[0])) {
    return Fail(usageError("%s\nmissing required subcommand: dns, reload, or rules",
                           commandUsage("split", invocationInteractive_)));
  }
  auto sub = resolveSubcommandToken(words, "split", splitSubcommandSpecs);
  if (!sub) return Fail(usageError("%v", sub.error()));
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // Dispatch compares the resolved name, not the typed word, so whatever form the resolver accepts
  // reaches the same handler.
  if (*sub == "rules") return runSplitRules(ctx, rest);
  if (*sub == "reload") return runSplitReload(ctx, rest);
  if (*sub == "dns") return runSplitDNS(ctx, rest);
  return Fail(usageError("unknown split subcommand %q", words[0]));
}

Status App::runSplitReload(const Context& ctx, const std::vector<std::string>& words) {
  auto w = parseJSONWordsLeading(words, "split reload");
  if (!w) return Fail(w.error());
  // Arguments are checked before the daemon is called, so a misuse sends no reload request.
  if (!w->positional.empty()) {
    return Fail(usageError("split reload does not accept positional arguments"));
  }
  auto r =
      callDaemon(*this, [&](control::client::Client& c) { return c.split().ReloadSplit(ctx); });
  if (!r) return Fail(mapError(r.error()));
  if (w->json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeSplitReloadText(out, *r); });
}

Status App::runSplitRules(const Context& ctx, const std::vector<std::string>& words) {
  // The subcommand defaults to "list", so "split rules" alone, or followed directly by an option,
  // lists the rules. In that case no word is removed from rest.
  std::string sub = "list";
  std::vector<std::string> rest = words;
  if (!words.empty() && !isOptionWord(words[0])) {
    auto resolved = resolveSubcommandToken(words, "split rules", splitRulesSubcommandSpecs);
    if (!resolved) return Fail(usageError("%v", resolved.error()));
    sub = *resolved;
    rest.erase(rest.begin());
  }
  // The client is obtained before the remaining words are parsed, so failing to get one is
  // reported ahead of any flag or argument mistake.
  auto client = controlClient();
  if (!client) return Fail(mapError(client.error()));
  // A reference into client, which must stay alive until the last call through c.
  control::client::Client& c = **client;
  const std::string name = "split rules " + sub;
  // path and reload take no positional words and use the leading parser, as "split reload" does;
  // the others can take some and use the mixed one.
  const bool leading = sub == "path" || sub == "reload";
  auto w = leading ? parseJSONWordsLeading(rest, name) : parseJSONWordsMixed(rest, name);
  if (!w) return Fail(w.error());
  const std::vector<std::string>& pos = w->positional;

  if (sub == "list") {
    if (pos.size() > 1) {
      return Fail(usageError("split rules list accepts at most one tunnel|direct|block argument"));
    }
    // Stays empty when no kind was given, and is sent that way.
    std::string kind;
    if (pos.size() == 1) {
      auto k = resolveSplitRuleKind(pos[0]);
      if (!k) return Fail(k.error());
      kind = *k;
    }
    auto r = runControlCall(*this, c.split().ListSplitRules(ctx, kind));
    if (!r) return Fail(mapError(r.error()));
    if (w->json) return printJSON(stdout_, *r);
    return printText(stdout_,
                     [&](Writer& out) { writeSplitRulesListText(out, r->Dir, r->Files, r->Rules); });
  }
  if (sub == "path") {
    if (!pos.empty()) return Fail(usageError("split rules path does not accept positional arguments"));
    auto r = runControlCall(*this, c.split().SplitRulesPath(ctx));
    if (!r) return Fail(mapError(r.error()));
    if (w->json) return printJSON(stdout_, *r);
    return printText(stdout_, [&](Writer& out) { writeSplitRulesPathText(out, r->Dir, r->Files); });
  }
  if (sub == "reload") {
    if (!pos.empty()) {
      return Fail(usageError("split rules reload does not accept positional arguments"));
    }
    auto r = runControlCall(*this, c.split().ReloadSplitRules(ctx));
    if (!r) return Fail(mapError(r.error()));
    if (w->json) return printJSON(stdout_, *r);
    return printText(stdout_, [&](Writer& out) {
      // Both format strings must keep exactly one %d, as they share the single argument
      // TotalRules.
      writeLine(out, Sprintf(r->RuntimeReloaded ? "validated %d split rule(s); active runtime reloaded"
                                                : "validated %d split rule(s); reconnect to apply",
                             r->TotalRules));
    });
  }

  // Each branch below must assign this or return, because the shared code at the end reads it.
  Result<control::api::SplitRuleMutationResult> r;
  if (sub == "add") {
    if (pos.size() != 2) {
      return Fail(usageError("%s\nmissing required arguments: <tunnel|direct|block> <pattern>",
                             subcommandUsage("split rules add", invocationInteractive_)));
    }
    auto kind = resolveSplitRuleKind(pos[0]);
    if (!kind) return Fail(kind.error());
    r = runControlCall(*this, c.split().AddSplitRule(ctx, *kind, pos[1]));
  } else if (sub == "remove") {
    if (pos.size() != 1) {
      return Fail(usageError("%s\nmissing required argument: <pattern>",
                             subcommandUsage("split rules remove", invocationInteractive_)));
    }
    // Only the pattern is filled in; unlike add and import, remove takes no kind word.
    control::api::splitRuleRequest req;
    req.Pattern = pos[0];
    r = runControlCall(*this, c.split().RemoveSplitRule(ctx, req));
  } else if (sub == "import") {
    if (pos.empty()) {
      return Fail(usageError("%s\nmissing required argument: <tunnel|direct|block>",
                             subcommandUsage("split rules import", invocationInteractive_)));
    }
    if (pos.size() > 2) {
      return Fail(usageError("split rules import accepts at most one optional file argument"));
    }
    // The kind is resolved before the content is read, so a mistyped kind fails at once instead of
    // after stdin has been consumed.
    auto kind = resolveSplitRuleKind(pos[0]);
    if (!kind) return Fail(kind.error());
    // Without a second word the empty name selects stdin, so "import tunnel" and "import tunnel -"
    // read the same source.
    auto content = readSplitRulesImportContent(pos.size() == 2 ? pos[1] : std::string());
    if (!content) return Fail(mapError(content.error()));
    r = runControlCall(*this, c.split().ImportSplitRules(ctx, *kind, *content));
  } else {
    return Fail(usageError("unknown split rules subcommand %q", sub));
  }
  if (!r) return Fail(mapError(r.error()));
  if (w->json) return printJSON(stdout_, *r);
  // sub holds the resolved name, which the writer compares with "add", "import" and "remove".
  return printText(stdout_, [&](Writer& out) { writeSplitRuleMutationText(out, sub, *r); });
}

}  // namespace velto::app
