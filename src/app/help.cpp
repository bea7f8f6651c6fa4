#include "app/help.h"

#include <algorithm>

#include "app/app.h"
#include "base/unicode.h"

namespace velto::app {

namespace {

std::string programPrefix(bool interactive) { return interactive ? "" : "velto "; }

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

std::vector<std::string_view> cutLines(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string trimLeftSpaces(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  return std::string(s.substr(i));
}

void line(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back('\n');
}

// The rows of the mode usage table; "\v" marks where a row may fold.
constexpr std::pair<std::string_view, std::string_view> kModeUsageRows[] = {
    {"auto", "[--json]"},
    {"veltovpn",
     "[global|gfwlist|direct-region <country-code>|tunnel-region <country-code>] [--json]"},
    {"veltovpn", "split [--json]"},
    {"veltovpn",
     "split default direct\v[tunnel-region <cc>[,<cc>...] ...]\v[gfwlist]\v[custom-rules|"
     "exclude-custom-rules]\v[--json]"},
    {"veltovpn",
     "split default tunnel\v[direct-region <cc>[,<cc>...] ...]\v[gfwlist]\v[custom-rules|"
     "exclude-custom-rules]\v[--json]"},
    {"proxy", "[global|gfwlist|direct-region <country-code>|proxy-region <country-code>] [--json]"},
    {"proxy", "split [--json]"},
    {"proxy", "split default direct\v[proxy-region <cc>[,<cc>...] ...]\v[gfwlist]\v[--json]"},
    {"proxy", "split default proxy\v[direct-region <cc>[,<cc>...] ...]\v[gfwlist]\v[--json]"},
    {"wireguard", "[--json]"},
};

std::vector<topLevelHelpGroup> topLevelHelpGroups() {
  return {
      {"Connection",
       {"connect [<selector> | --group <id|code|name>\n"
        "| --config <file> [--type auto|veltosocks|veltovpn|wireguard]\n"
        "| --profile <id|name> | --node <id|name>] [--json]"},
       {"disconnect [--json]", "status [--json]", "trace [--json] <host[:port]>",
        "watch [--interval duration] [--jsonl]"}},
      {"Session",
       {"account [--json]",
        "login [--json] [--password <value>] [--remember-me] [--username <value>]",
        "logout [--json]", "update [check] [--json]"},
       {}},
      {"Catalog & Config",
       {"node [current|group|list|refresh|select]",
        "profile [current|delete|import|list|select|show]",
        "config [api-url|auto-connect|tcp-fast-open|language|import-desktop|path]"},
       {}},
      {"Proxy & Mode",
       {"kill-switch [status|off|on|lockdown] [--json]",
        "local-network [direct|protected] [--json]",
        "mode [auto|veltovpn|proxy|wireguard] [--json]",
        "proxy [env|listen|repair|status|system-proxy|url]", "repair [--json]",
        "split dns [status|local|policy|fake-ip]", "split reload [--json]",
        "split rules [path|list|add|remove|import|reload]"},
       {}},
      {"Local Daemon",
       {},
       {"run", "start", "restart", "service [install|uninstall|status|start|stop|restart]",
        "stop"}},
      {"Diagnostics",
       {},
       {"doctor [--json]", "diag [runtime|heap-profile]", "log [--json] [--lines N|-n N|--all]",
        "version"}},
  };
}

bool platformHasService() { return kPlatformName == "windows" || kPlatformName == "linux"; }

}  // namespace

std::pair<std::string, std::string> splitCommandLine(std::string_view raw) {
  std::string l = unicode::TrimSpace(raw);
  if (l.empty()) return {"", ""};
  if (l[0] == '[' || l[0] == '<') return {"", l};
  size_t a = l.find(" ["), b = l.find(" <");
  size_t cut = std::min(a, b);
  if (cut == std::string::npos) return {l, ""};
  return {l.substr(0, cut), l.substr(cut + 1)};
}

bool usageContainsContinuation(const std::vector<std::string_view>& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](std::string_view l) { return l.find('\n') != std::string_view::npos; });
}

void writeAlignedBlock(std::string& out, std::string_view prefix,
                       const std::vector<std::string>& lines) {
  std::vector<std::pair<std::string, std::string>> split;
  size_t n = 0;
  bool any_rest = false;
  for (const auto& l : lines) {
    split.push_back(splitCommandLine(l));
    n = std::max(n, split.back().first.size());
    any_rest = any_rest || !split.back().second.empty();
  }
  std::string indent(prefix.size() + (n > 0 ? n + 4 : 2), ' ');
  for (const auto& [command, rest] : split) {
    if (any_rest && !rest.empty()) {
      auto pieces = cutLines(rest, '\n');
      if (!command.empty() || n > 0) {
        line(out,
             "  " + std::string(prefix) + padRight(command, n) + "  " + std::string(pieces[0]));
      } else {
        line(out, "  " + std::string(prefix) + std::string(pieces[0]));
      }
      for (size_t i = 1; i < pieces.size(); ++i) line(out, indent + std::string(pieces[i]));
    } else {
      std::string text = "  " + std::string(prefix) + command;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      line(out, text);
    }
  }
}

std::pair<int, std::vector<int>> chooseColumnLayout(const std::vector<std::string>& cells,
                                                    int room) {
  if (cells.empty()) return {1, {0}};
  int longest = 0;
  for (const auto& c : cells) longest = std::max(longest, static_cast<int>(c.size()));
  if (room <= 0) return {1, {longest}};
  const int count = static_cast<int>(cells.size());
  for (int c = count; c >= 1; --c) {
    std::vector<int> widths(c, 0);
    for (int i = 0; i < count; ++i) {
      widths[i % c] = std::max(widths[i % c], static_cast<int>(cells[i].size()));
    }
    bool fits = true;
    for (int start = 0; start < count && fits; start += c) {
      int end = std::min(start + c, count);
      int used = static_cast<int>(cells[end - 1].size());
      for (int i = start; i < end - 1; ++i) used += widths[i - start] + 2;
      fits = used <= room;
    }
    if (fits) return {c, widths};
  }
  return {1, {longest}};
}

void writeColumns(std::string& out, std::string_view indent, std::string_view prefix,
                  const std::vector<std::string>& items, int width) {
  if (items.empty()) return;
  std::vector<std::string> cells;
  for (const auto& it : items) cells.push_back(std::string(prefix) + it);
  auto [columns, widths] = chooseColumnLayout(cells, width - static_cast<int>(indent.size()));
  for (size_t start = 0; start < cells.size(); start += columns) {
    size_t end = std::min(start + columns, cells.size());
    std::string row(indent);
    for (size_t i = start; i + 1 < end; ++i) row += padRight(cells[i], widths[i - start] + 2);
    row += cells[end - 1];
    line(out, row);
  }
}

void writeHelpLineWithSoftBreaks(std::string& out, std::string_view head, std::string_view raw,
                                 std::string_view continuation_head, int width) {
  std::string text = unicode::TrimSpace(raw);
  if (text.find('\v') == std::string::npos) {
    line(out, std::string(head) + text);
    return;
  }
  std::string flat = text;
  std::replace(flat.begin(), flat.end(), '\v', ' ');
  if (width <= 0 || head.size() + flat.size() <= static_cast<size_t>(width)) {
    line(out, std::string(head) + flat);
    return;
  }
  auto pieces = cutLines(text, '\v');
  std::string current_head(head);
  std::string current = unicode::TrimSpace(pieces[0]);
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string piece = unicode::TrimSpace(pieces[i]);
    if (piece.empty()) continue;
    std::string joined = current.empty() ? piece : current + " " + piece;
    if (current_head.size() + joined.size() > static_cast<size_t>(width)) {
      line(out, current_head + current);
      current_head = continuation_head;
      current = piece;
    } else {
      current = std::move(joined);
    }
  }
  if (!current.empty()) line(out, current_head + current);
}

void writeModeUsageLines(std::string& out, std::string_view prefix, int command_width, int width) {
  std::string head = "  " + std::string(prefix) + padRight("mode", command_width) + "  ";
  std::string blank(head.size(), ' ');
  std::string continuation = blank + std::string(11, ' ');
  bool first = true;
  for (const auto& [word, rest] : kModeUsageRows) {
    std::string line_head = (first ? head : blank) + padRight(word, 9) + "  ";
    first = false;
    writeHelpLineWithSoftBreaks(out, line_head, rest, continuation, width);
  }
}

void writeTopLevelUsageLine(std::string& out, std::string_view prefix, int command_width,
                            std::string_view usage_line, int width) {
  auto [command, rest] = splitCommandLine(usage_line);
  if (rest.empty()) {
    line(out, "  " + std::string(prefix) + command);
    return;
  }
  auto pieces = cutLines(rest, '\n');
  std::string first_head = "  " + std::string(prefix) + padRight(command, command_width) + "  ";
  std::string indent(prefix.size() + command_width + 4, ' ');
  std::string continuation = indent + "    ";
  for (size_t i = 0; i < pieces.size(); ++i) {
    writeHelpLineWithSoftBreaks(out, i == 0 ? first_head : indent, pieces[i], continuation, width);
  }
}

void writeProxyModeTopLevelHelpGroup(std::string& out, std::string_view prefix, int width,
                                     const std::vector<std::string>& long_lines) {
  std::map<std::string, std::string, std::less<>> index;
  for (const auto& l : long_lines) index.emplace(splitCommandLine(l).first, l);
  for (std::string_view command : {"kill-switch", "local-network", "mode", "proxy", "repair"}) {
    auto it = index.find(command);
    if (it == index.end()) continue;
    if (command == "mode") {
      writeModeUsageLines(out, prefix, 6, width);
    } else {
      int c = (command == "kill-switch" || command == "local-network") ? 13 : 6;
      writeTopLevelUsageLine(out, prefix, c, it->second, width);
    }
  }
  // The split subcommands line up under one another after "split".
  std::string indent(prefix.size() + 10, ' ');
  int position = 0;
  for (std::string_view command : {"split dns", "split reload", "split rules"}) {
    auto it = index.find(command);
    if (it != index.end()) {
      std::string sub(command.substr(6));
      std::string rest = splitCommandLine(it->second).second;
      if (position == 0) {
        line(out, "  " + std::string(prefix) + padRight("split", 6) + "  " + padRight(sub, 6) +
                      " " + rest);
      } else {
        line(out, indent + padRight(sub, 6) + " " + rest);
      }
    }
    ++position;
  }
}

std::vector<std::string> filterHelpLinesByCommand(const std::vector<std::string>& lines,
                                                  std::string_view command) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (splitCommandLine(l).first != command) out.push_back(l);
  }
  return out;
}

std::vector<topLevelHelpGroup> visibleTopLevelHelpGroups() {
  auto groups = topLevelHelpGroups();
  if (platformHasService()) return groups;
  std::vector<topLevelHelpGroup> out;
  for (auto& g : groups) {
    g.Long = filterHelpLinesByCommand(g.Long, "service");
    g.Short = filterHelpLinesByCommand(g.Short, "service");
    if (!g.Long.empty() || !g.Short.empty()) out.push_back(std::move(g));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> splitTopLevelGroupLines(
    const std::vector<std::string>& long_lines, const std::vector<std::string>& short_lines) {
  std::vector<std::string> aligned, bare;
  for (const auto* list : {&long_lines, &short_lines}) {
    for (const auto& l : *list) {
      (splitCommandLine(l).second.empty() ? bare : aligned).push_back(l);
    }
  }
  return {aligned, bare};
}

void writeTopLevelHelpGroups(std::string& out, std::string_view prefix, int width) {
  out += "\ncommands:\n";
  for (const auto& g : visibleTopLevelHelpGroups()) {
    out += "\n" + g.Title + "\n";
    if (g.Title == "Proxy & Mode") {
      writeProxyModeTopLevelHelpGroup(out, prefix, width, g.Long);
      continue;
    }
    auto [aligned, bare] = splitTopLevelGroupLines(g.Long, g.Short);
    writeAlignedBlock(out, prefix, aligned);
    writeColumns(out, "  ", prefix, bare, width);
  }
}

void writeHelp(std::string& out, std::string_view key, bool interactive, const helpTopic& topic,
               int width) {
  const std::string p = programPrefix(interactive);
  const auto indented = [&](std::string_view text) {
    std::string l = "  ";
    l += p;
    l += text;
    line(out, l);
  };
  out += "usage:\n";
  if (key == "mode") {
    writeModeUsageLines(out, p, 4, width);
  } else if (topic.Usage.size() >= 2 || usageContainsContinuation(topic.Usage)) {
    std::vector<std::string> lines;
    const std::string lead = std::string(key) + " ";
    for (const auto& u : topic.Usage) {
      if (key.empty())
        lines.emplace_back(u);
      else if (u.starts_with(lead))
        lines.emplace_back(u.substr(lead.size()));
      else if (u == key)
        lines.emplace_back();
      else
        lines.emplace_back(u);
    }
    writeAlignedBlock(out, key.empty() ? p : p + lead, lines);
  } else {
    for (std::string_view u : topic.Usage) indented(u);
  }
  if (!topic.Summary.empty()) {
    out += "\n";
    out += topic.Summary;
    out += "\n";
  }
  if (key.empty()) {
    writeTopLevelHelpGroups(out, p, width);
  } else if (!topic.Details.empty()) {
    out += "\noptions:\n";
    for (const auto& d : topic.Details) {
      if (d.empty()) {
        out += "\n";
        continue;
      }
      std::string text(d);
      if (interactive) {
        for (size_t pos; (pos = text.find("`velto ")) != std::string::npos;) {
          text.replace(pos, 7, "`");
        }
      }
      line(out, "  " + text);
    }
  }
  if (!topic.Examples.empty()) {
    out += "\nexamples:\n";
    for (std::string_view e : topic.Examples) indented(e);
  }
  if (key.empty()) {
    out += "\n";
    line(out, Sprintf("Use %q for command details.", p + "help <command>"));
    line(out, interactive ? "Unique command prefixes and slash-prefixed commands are also accepted."
                          : "Unique command prefixes are also accepted.");
    // Scripts branch on these; the program entry maps every error to one of them.
    if (!interactive) {
      out += "\n";
      line(out,
           "exit codes: 0 success, 1 failure, 2 usage error, 3 daemon of another control "
           "version, 4 not signed in or sign-in refused");
    }
  }
}

std::string commandUsage(std::string_view key, bool interactive) {
  const std::string p = programPrefix(interactive);
  const helpTopic* topic = lookupHelpTopic(key);
  if (topic == nullptr || topic->Usage.empty()) return "usage: " + p + std::string(key);
  std::string joined;
  for (auto piece : cutLines(topic->Usage[0], '\n')) {
    if (!joined.empty()) joined += " ";
    joined += trimLeftSpaces(piece);
  }
  return "usage: " + p + joined;
}

Status App::runHelp(const std::vector<std::string>& words, bool interactive) {
  auto key = canonicalHelpTopic(words);
  if (!key) {
    // A first word that names no command names no topic either.
    const auto* unknown = errors::As<unknownCommandTokenError>(key.error());
    if (unknown != nullptr && unknown->Kind == "command") {
      return Fail(usageError("unknown help topic %q", unknown->Token));
    }
    return Fail(usageError("%v", key.error()));
  }
  const helpTopic* topic = nullptr;
  if (!key->starts_with("service") || platformHasService()) topic = lookupHelpTopic(*key);
  if (topic == nullptr) return Fail(usageError("unknown help topic %q", *key));
  int width = terminalWidth();
  std::string out;
  writeHelp(out, *key, interactive, *topic, width > 0 ? width : 80);
  std::fwrite(out.data(), 1, out.size(), stdout_);  // write errors are ignored
  return {};
}

}  // namespace velto::app
