// The log command's parts that need no App: its option parsers, the merge of the daemon's entries
// with the user's agent log, the file list and the diagnostic switch's text.
#pragma once

#include <string>
#include <vector>

#include "app/output.h"
#include "base/error.h"
#include "base/time.h"
#include "state/log_entry.h"
#include "state/results.h"

namespace velto::app {

struct logRunOptions {
  bool json = false;
  bool all = false;
  int64_t lines = 200;
};
// The tail form's options; every error is a usage error ("log: ...").
Result<logRunOptions> parseLogRunOptions(const std::vector<std::string>& words);
// The clear form's "--json"; a leftover word is "log clear: unexpected argument %q".
Result<bool> parseLogClearOptions(const std::vector<std::string>& words);

struct logLevelOptions {
  bool json = false;
  bool reset = false;
  std::string level;  // empty: show the switch
  std::vector<std::string> categories;
  velto::Duration ttl = std::chrono::minutes(10);
};
// Read by hand: "--ttl <duration>", "--json", then "reset" or a level and its categories.
Result<logLevelOptions> parseLogLevelOptions(const std::vector<std::string>& words);

// The daemon's entries followed by the user's, sorted stably by time, equal instants by source
// bytes; a user entry equal to a daemon entry in all four fields is dropped (a foreground daemon
// of this user writes the user's own file, so both sides hold its lines).
std::vector<state::LogEntry> mergeLogEntries(std::vector<state::LogEntry> daemon,
                                             const std::vector<state::LogEntry>& user);

// The trimmed pair appended unless either is blank or the list holds it already.
void appendLogFileRef(std::vector<logFileRef>& files, std::string_view label,
                      std::string_view path);

// "diagnostic_log: disabled", or "diagnostic_log: enabled level=.. categories=.. until=.." with
// the end in local time ("<none>" when unset) and "all" for no categories.
void writeDiagnosticLogConfigText(Writer& w, const state::DiagnosticLogConfig& config);

}  // namespace velto::app
