// The "log" command: the daemon's persisted log merged with the current user's agent log, the
// clear of both, and the daemon's diagnostic log switch. Every form needs the daemon; the user's
// own file is read and cleared here.
#include <algorithm>
#include <unordered_set>

#include "app/app.h"
#include "app/command_words.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/log_output.h"
#include "app/user_agent.h"
#include "base/unicode.h"
#include "config/config.h"
#include "control/client/client.h"
#include "log/file/logfile.h"
#include "state/words.h"

namespace velto::app {

namespace {

struct entryHash {
  size_t operator()(const state::LogEntry* e) const {
    size_t h = std::hash<int64_t>()(e->Time.UnixNano());
    for (const std::string* s : {&e->Level, &e->Source, &e->Message}) {
      h = h * 1099511628211u ^ std::hash<std::string>()(*s);
    }
    return h;
  }
};
struct entryEqual {
  bool operator()(const state::LogEntry* a, const state::LogEntry* b) const {
    return a->Time == b->Time && a->Level == b->Level && a->Source == b->Source &&
           a->Message == b->Message;
  }
};

}  // namespace

Result<logRunOptions> parseLogRunOptions(const std::vector<std::string>& words) {
  logRunOptions o;
  int64_t lines = 200, n = 200;
  FlagSet fs;
  fs.Bool("json", &o.json);
  fs.Bool("all", &o.all);
  fs.Int("lines", &lines);
  fs.Int("n", &n);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("log: %v", st.error()));
  if (!fs.Args().empty()) return Fail(usageError("log: unexpected argument %q", fs.Args()[0]));
  const bool lines_set = fs.Visited("lines"), n_set = fs.Visited("n");
  if (lines_set && n_set) return Fail(usageError("log: use either --lines or -n, not both"));
  if (o.all && (lines_set || n_set)) return Fail(usageError("log: use either --all or --lines"));
  o.lines = n_set ? n : lines;
  if (!o.all && o.lines <= 0) return Fail(usageError("log: --lines must be greater than zero"));
  return o;
}

Result<bool> parseLogClearOptions(const std::vector<std::string>& words) {
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("log clear: %v", st.error()));
  if (!fs.Args().empty()) {
    return Fail(usageError("log clear: unexpected argument %q", fs.Args()[0]));
  }
  return json;
}

Result<logLevelOptions> parseLogLevelOptions(const std::vector<std::string>& words) {
  logLevelOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--ttl") {
      if (i + 1 >= words.size()) return Fail(usageError("log level: --ttl requires a duration"));
      const std::string& value = words[++i];
      velto::Duration d{};
      if (!ParseDuration(value, &d)) return Fail(usageError("log level: invalid --ttl %q", value));
      if (d <= velto::Duration::zero()) {
        return Fail(usageError("log level: --ttl must be greater than zero"));
      }
      o.ttl = d;
    } else if (w == "--json") {
      o.json = true;
    } else if (isOptionWord(w)) {
      return Fail(usageError("log level: unknown flag %q", w));
    } else {
      positional.push_back(w);
    }
  }
  if (positional.empty()) return o;
  if (unicode::EqualFold(positional[0], "reset")) {
    if (positional.size() > 1) {
      return Fail(usageError("log level reset: unexpected argument %q", positional[1]));
    }
    o.reset = true;
    return o;
  }
  o.level = positional[0];
  o.categories.assign(positional.begin() + 1, positional.end());
  return o;
}

std::vector<state::LogEntry> mergeLogEntries(std::vector<state::LogEntry> daemon,
                                             const std::vector<state::LogEntry>& user) {
  if (user.empty()) return daemon;
  const auto before = [](const state::LogEntry& a, const state::LogEntry& b) {
    if (a.Time != b.Time) return a.Time < b.Time;
    return a.Source < b.Source;  // std::string compares bytes
  };
  const auto sameKey = [](const state::LogEntry& a, const state::LogEntry& b) {
    return a.Time == b.Time && a.Source == b.Source;
  };
  std::vector<state::LogEntry> merged;
  merged.reserve(daemon.size() + user.size());
  if (std::is_sorted(daemon.begin(), daemon.end(), before) &&
      std::is_sorted(user.begin(), user.end(), before)) {
    // Both files are in time order already (the usual case): one pass, the daemon's entry first
    // among equals, which is what a stable sort of the two lists in a row gives. A user entry
    // is taken only once every daemon entry of its key is out, so a copy of one of them is
    // among the last few taken.
    size_t i = 0, j = 0;
    std::vector<size_t> daemon_at;  // where each taken daemon entry landed, for the look-back
    while (j < user.size()) {
      if (i < daemon.size() && !before(user[j], daemon[i])) {
        merged.push_back(std::move(daemon[i++]));
        daemon_at.push_back(merged.size() - 1);
        continue;
      }
      bool duplicate = false;
      for (size_t k = daemon_at.size(); k > 0; --k) {
        const state::LogEntry& d = merged[daemon_at[k - 1]];
        if (!sameKey(d, user[j])) break;
        if (d.Level == user[j].Level && d.Message == user[j].Message) {
          duplicate = true;
          break;
        }
      }
      if (!duplicate) merged.push_back(user[j]);
      ++j;
    }
    for (; i < daemon.size(); ++i) merged.push_back(std::move(daemon[i]));
    return merged;
  }
  std::unordered_set<const state::LogEntry*, entryHash, entryEqual> seen;
  seen.reserve(daemon.size());
  for (const state::LogEntry& e : daemon) seen.insert(&e);
  for (const state::LogEntry& e : user) {
    if (!seen.contains(&e)) merged.push_back(e);
  }
  seen.clear();  // it points into daemon, which moves below
  merged.insert(merged.begin(), std::make_move_iterator(daemon.begin()),
                std::make_move_iterator(daemon.end()));
  std::stable_sort(merged.begin(), merged.end(), before);
  return merged;
}

void appendLogFileRef(std::vector<logFileRef>& files, std::string_view label,
                      std::string_view path) {
  std::string l = unicode::TrimSpace(label), p = unicode::TrimSpace(path);
  if (l.empty() || p.empty()) return;
  for (const logFileRef& f : files) {
    if (f.Label == l && f.Path == p) return;
  }
  files.push_back({std::move(l), std::move(p)});
}

void writeDiagnosticLogConfigText(Writer& w, const state::DiagnosticLogConfig& c) {
  if (!c.Enabled) {
    writeLine(w, "diagnostic_log: disabled");
    return;
  }
  std::string categories;
  for (const std::string& cat : c.Categories) categories += (categories.empty() ? "" : ",") + cat;
  if (categories.empty()) categories = "all";
  const std::string until = c.Until.IsZero() ? "<none>" : localTimeSeconds(c.Until);
  writeLine(w, Sprintf("diagnostic_log: enabled level=%s categories=%s until=%s", c.Level,
                       categories, until));
}

std::vector<state::LogEntry> App::appendCurrentUserLogEntries(
    std::vector<state::LogEntry> entries) {
  auto user = readUserAgentLogEntries(paths_);
  if (!user || user->empty()) return entries;
  return mergeLogEntries(std::move(entries), *user);
}

std::vector<logFileRef> App::logFileRefs(const Context& ctx, control::client::Client& c) {
  std::string daemon_path = logfile::Path(paths_);
  auto status = runControlCall(*this, c.Status(ctx));
  if (status) {
    auto [lifecycle, ok] = state::ParseDaemonLifecycle(status->DaemonLifecycle.str());
    if (ok && (lifecycle == "launchd" || lifecycle == "systemd" || lifecycle == "windows")) {
      auto service = config::resolveServicePathsFunc ? config::resolveServicePathsFunc()
                                                     : config::ResolveServicePaths();
      if (service) daemon_path = logfile::Path(*service);
    }
  }
  std::vector<logFileRef> files;
  appendLogFileRef(files, "daemon", daemon_path);
  std::string agent_path = logfile::Path(paths_);
  if (status && status->SystemProxyAgent &&
      !unicode::TrimSpace(status->SystemProxyAgent->LogPath).empty()) {
    agent_path = status->SystemProxyAgent->LogPath;
  }
  appendLogFileRef(files, "system_proxy_agent", agent_path);
  return files;
}

Result<std::string> App::clearCurrentUserLogEntries() {
  std::string path = logfile::Path(paths_);
  if (Status st = logfile::ClearPath(path); !st) return Fail(st.error());
  return path;
}

Status App::runLogs(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"log"}, invocationInteractive_);
  if (!words.empty()) {
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (unicode::EqualFold(words[0], "level")) return runLogLevel(ctx, rest);
    if (unicode::EqualFold(words[0], "clear")) return runLogClear(ctx, rest);
  }
  auto o = parseLogRunOptions(words);
  if (!o) return Fail(o.error());
  auto client = controlClient();
  if (!client) return Fail(mapError(client.error()));
  auto daemon_entries = runControlCall(*this, (*client)->diagnostics().Logs(ctx));
  if (!daemon_entries) return Fail(mapError(daemon_entries.error()));
  std::vector<state::LogEntry> entries = appendCurrentUserLogEntries(std::move(*daemon_entries));
  const auto total = static_cast<int64_t>(entries.size());
  if (!o->all && o->lines < total) {
    entries.erase(entries.begin(), entries.end() - o->lines);
  }
  if (o->json) {
    // An empty list is "[]", not the codec's null.
    if (entries.empty()) return printText(stdout_, [](Writer& out) { (void)out.Write("[]\n"); });
    return printJSON(stdout_, entries);
  }
  std::vector<logFileRef> files = logFileRefs(ctx, **client);
  return printText(stdout_, [&](Writer& out) { writeLogsText(out, entries, files, total, o->all); });
}

Status App::runLogClear(const Context& ctx, const std::vector<std::string>& words) {
  auto json = parseLogClearOptions(words);
  if (!json) return Fail(json.error());
  auto r =
      callDaemon(*this, [&](control::client::Client& c) { return c.diagnostics().ClearLogs(ctx); });
  if (!r) return Fail(mapError(r.error()));
  // The daemon's log stays cleared when the user's cannot be: the error says which file.
  auto user_path = clearCurrentUserLogEntries();
  if (!user_path) return Fail(user_path.error());
  if (*json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) {
    writeLine(out, unicode::TrimSpace(r->Path).empty() ? std::string("logs: cleared")
                                                      : "logs: cleared path=" + r->Path);
    if (!unicode::TrimSpace(*user_path).empty()) {
      writeLine(out, "logs: cleared system_proxy_agent_path=" + *user_path);
    }
  });
}

Status App::runLogLevel(const Context& ctx, const std::vector<std::string>& words) {
  auto o = parseLogLevelOptions(words);
  if (!o) return Fail(o.error());
  auto r = callDaemon(*this, [&](control::client::Client& c) {
    if (o->reset) return c.diagnostics().ResetDiagnosticsLog(ctx);
    if (!o->level.empty())
      return c.diagnostics().SetDiagnosticsLog(ctx, o->level, o->categories, o->ttl);
    return c.diagnostics().DiagnosticsLog(ctx);
  });
  if (!r) return Fail(mapError(r.error()));
  if (o->json) return printJSON(stdout_, *r);
  return printText(stdout_, [&](Writer& out) { writeDiagnosticLogConfigText(out, *r); });
}

}  // namespace velto::app
