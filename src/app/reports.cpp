// The doctor, trace, account and log reports.
#include <algorithm>

#include "app/output.h"
#include "app/output_text.h"
#include "base/format.h"

namespace velto::app {

// With no checks the report is just the overall line. runtime_check, when given together with a
// daemon status, may replace the name, status and summary of a check before it is printed.
void writeDoctorText(Writer& w, std::string_view overall,
                     const std::vector<state::DoctorCheck>& checks,
                     const state::DaemonStatus* daemon_status,
                     const RuntimeCheckForText& runtime_check) {
  writeLine(w, Sprintf("overall:  %s", overall));
  if (checks.empty()) return;
  // Measured in bytes over the names as stored, before runtime_check can change them.
  size_t width = 0;
  for (const state::DoctorCheck& c : checks) width = std::max(width, c.Name.size());
  for (const state::DoctorCheck& c : checks) {
    std::string name = c.Name, status = c.Status, summary = c.Summary;
    if (daemon_status != nullptr && runtime_check) {
      std::tie(name, status, summary) = runtime_check(c.Name, c.Status, c.Summary, *daemon_status);
    }
    std::string prefix = "- " + name;
    // A replaced name may be longer than width; without this test the unsigned subtraction would
    // wrap to a huge padding. With width 6, "dns" gets three spaces.
    if (name.size() < width) prefix.append(width - name.size(), ' ');
    prefix += "  " + status + " (";
    // The last argument closes the parenthesis that prefix opened.
    writeWrappedText(w, prefix, summary, ")");
  }
}

// Target, route and tunnel strategy are added even when empty; the other rows appear only when
// they have a value.
void writeTraceText(Writer& w, const state::TraceDecision& d) {
  kvWriter kv;
  auto opt = [&kv](const char* key, const std::string& value) {
    if (!value.empty()) kv.add(key, value);
  };
  kv.add("target:", d.Target);
  opt("runtime_state:", d.RuntimeState);
  opt("runtime_kind:", d.RuntimeKind);
  opt("live_route_interface:", d.LiveRouteInterface);
  kv.add("route:", d.Route);
  opt("matched_route:", d.MatchedRoute);
  opt("route_fallback:", d.RouteFallback);
  opt("route_source:", d.RouteSource);
  opt("route_rule:", d.RouteRule);
  opt("route_input:", d.RouteInput);
  opt("dns_action:", d.DNSAction);
  kv.add("tunnel_strategy:", d.TunnelStrategy);
  opt("selected_node_id:", d.SelectedNodeID);
  opt("connected_node_id:", d.ConnectedNodeID);
  kv.flush(w);
}

// Adds rows to the caller's writer and leaves the flush to the caller, so the pairs can be part of
// a larger report.
void addUserPairs(kvWriter& kv, const state::UserInfo& user) {
  kv.add("email:", user.Email);
  kv.add("user_number:", user.UserNumber);
  kv.add("role:", user.Role);
  kv.add("email_checked:", text::boolWord(user.EmailChecked));
  if (!user.ExpireAt.IsZero()) kv.add("expire_at:", text::timeText(user.ExpireAt));
  // Zero days are left out, whereas a negative count is printed.
  if (user.LeftDays != 0) kv.add("left_days:", std::to_string(user.LeftDays));
  // The first test guards the dereference; an absent, zero or negative limit gives no row.
  if (user.MaxDeviceCount && *user.MaxDeviceCount > 0) {
    kv.add("max_device_count:", std::to_string(*user.MaxDeviceCount));
  }
}

void writeUserText(Writer& w, const state::UserInfo* user) {
  if (user == nullptr) {
    writeLine(w, "user: <none>");
    return;
  }
  kvWriter kv;
  addUserPairs(kv, *user);
  kv.flush(w);
}

// The file list and the line count come before the check for entries, so they are shown even when
// the log is empty.
void writeLogsText(Writer& w, const std::vector<state::LogEntry>& entries,
                   const std::vector<logFileRef>& files, int64_t total, bool all) {
  if (!files.empty()) {
    writeLine(w, "log_files:");
    for (const logFileRef& f : files) writeLine(w, Sprintf("  %s: %s", f.Label, f.Path));
  }
  const auto shown = static_cast<int64_t>(entries.size());
  // A total of zero or less prints no count line. Otherwise 50 entries of 200 give "lines: 50 of
  // 200" with the option hint, or plain "lines: 50" when all is set.
  if (total > 0) {
    if (all || shown >= total) {
      writeLine(w, Sprintf("lines: %d", shown));
    } else {
      writeLine(w, Sprintf("lines: %d of %d (use --all or --lines N)", shown, total));
    }
  }
  if (entries.empty()) {
    writeLine(w, "logs: <empty>");
    return;
  }
  for (const state::LogEntry& e : entries) {
    // A source of nothing but blanks counts as none and drops its bracket pair.
    std::string source = unicode::TrimSpace(e.Source);
    std::string time = text::timeText(e.Time);
    if (source.empty()) {
      writeLine(w, Sprintf("%s [%s] %s", time, e.Level, e.Message));
    } else {
      writeLine(w, Sprintf("%s [%s] [%s] %s", time, e.Level, source, e.Message));
    }
  }
}

}  // namespace velto::app
