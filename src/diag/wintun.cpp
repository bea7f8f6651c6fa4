// The Wintun rows from a snapshot, the placeholders outside the daemon, and the entry that picks
// between them.
#include "diag/wintun.h"

#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "diag/pe_image.h"

namespace velto::diag {

namespace {

using state::DoctorCheck;

DoctorCheck WintunRow(std::string name, std::string status, std::string summary) {
  return DoctorCheck{
      .Name = std::move(name), .Status = std::move(status), .Summary = std::move(summary)};
}

// Without the platform's readers every query answers that it is unavailable.
windowsWintunSnapshot unavailableSnapshot() {
  // The failure record stays default, so these values render as three "info" rows and an "ok"
  // last-failure row. The DLL row reads "state=unknown query=executable error=unavailable
  // loaded=unknown".
  windowsWintunSnapshot s;
  s.dll.queryError = wintunQueryError("executable", 0);
  s.adaptersQueryError = wintunQueryError("setupapi", 0);
  s.driverQueryError = wintunQueryError("service", 0);
  return s;
}

// The first matching state wins: a query error hides both a missing file and the version
// comparison. The loaded module is then judged separately and can only raise the word to "warn".
DoctorCheck dllCheck(const wintunDLLSnapshot& d, bool expected) {
  std::string word = "ok";
  std::string summary;
  if (!d.queryError.empty()) {
    word = d.invalid ? "warn" : "info";
    summary = (d.invalid ? "state=invalid " : "state=unknown ") + d.queryError;
  } else if (d.missing) {
    word = expected ? "warn" : "info";
    summary = "state=missing path=" + d.path + "; materialized on connect";
  } else {
    summary = Sprintf("path=%s arch=%s expected_arch=%s file_version=%s embedded_match=%t", d.path,
                      d.arch, d.expectedArch, d.fileVersion, d.embeddedMatch);
    // Either mismatch warns even when no tunnel is expected, unlike a missing file.
    if (d.arch != d.expectedArch || !d.embeddedMatch) word = "warn";
  }
  if (d.loadedPath.empty()) {
    summary += d.queryError.empty() ? " loaded=no" : " loaded=unknown";
  } else {
    summary += " loaded_path=" + d.loadedPath;
    // The comparison ignores case, so the same path spelled with other capitals does not warn.
    if (!unicode::EqualFold(d.loadedPath, d.path)) word = "warn";
  }
  return WintunRow("wintun_dll", word, summary);
}

DoctorCheck adapterCheck(const windowsWintunSnapshot& s, bool expected) {
  if (!s.adaptersQueryError.empty()) {
    return WintunRow("wintun_adapter", "info", "state=unknown " + s.adaptersQueryError);
  }
  std::string word = "ok";
  int present = 0, nonpresent = 0;
  std::vector<std::string> details;
  for (const wintunAdapterSnapshot& a : s.adapters) {
    // Adapters that are not present are only counted; their other fields are not read.
    if (!a.present) {
      ++nonpresent;
      continue;
    }
    // Counted before the query error is looked at, so an adapter that could not be read still
    // satisfies the check for at least one present.
    ++present;
    if (!a.queryError.empty()) {
      details.push_back("state=unknown " + a.queryError);
      // Only "ok" is lowered to "info", so an unreadable adapter does not hide a "warn" set by an
      // earlier one.
      if (word == "ok") word = "info";
      continue;
    }
    details.push_back(Sprintf("started=%t problem_code=%d problem_hex=0x%02X driver_version=%s",
                              a.started, a.problem, a.problem, a.driverVersion));
    // A problem code warns whether or not a tunnel is expected, while an adapter that is not
    // started warns only when one is.
    if (a.problem != 0 || (expected && !a.started)) word = "warn";
  }
  std::string summary =
      Sprintf("velto_present=%d velto_nonpresent=%d expected=%t", present, nonpresent, expected);
  if (present == 0 && expected) {
    // Leftover adapters alone give "info": one healthy present adapter and two nonpresent ones end
    // here as "info", but with none present and a tunnel expected the row is "warn".
    word = "warn";
  } else if (nonpresent > 0 && word == "ok") {
    word = "info";
  }
  if (!details.empty()) {
    summary += " ";
    for (size_t i = 0; i < details.size(); ++i) summary += (i ? "; " : "") + details[i];
  }
  return WintunRow("wintun_adapter", word, summary);
}

DoctorCheck driverCheck(const windowsWintunSnapshot& s, bool expected) {
  if (!s.driverQueryError.empty()) {
    return WintunRow("wintun_driver", "info", "state=unknown " + s.driverQueryError);
  }
  // With a tunnel expected, every state but the exact text "running" warns, "pending(%d)"
  // included. Otherwise the row is "ok" and merely shows the state.
  return WintunRow("wintun_driver", expected && s.driverState != "running" ? "warn" : "ok",
                   "service_state=" + s.driverState);
}

DoctorCheck lastFailureCheck(const wintunFailureRecord& f) {
  if (f.Stage.empty())
    return WintunRow("wintun_last_failure", "ok", "none recorded in this daemon");
  std::string summary = "stage=" + f.Stage + " at=" + f.At.FormatRFC3339Nano();
  // Code 0 means that no number was recorded. Code 5 gives "win32_code=5 win32_hex=0x00000005".
  if (f.Win32Code != 0) {
    summary += Sprintf(" win32_code=%d win32_hex=0x%08X", f.Win32Code, f.Win32Code);
  } else {
    summary += " win32_code=unknown";
  }
  std::string word = "warn";
  // A recovery time lowers the row from "warn" to "info" but keeps the failure's details.
  if (!f.RecoveredAt.IsZero()) {
    summary += " recovered_at=" + f.RecoveredAt.FormatRFC3339Nano();
    word = "info";
  }
  return WintunRow("wintun_last_failure", word, summary);
}

}  // namespace

void inspectWintunImage(std::span<const uint8_t> image, wintunDLLSnapshot& dll) {
  std::optional<uint16_t> machine = peMachine(image);
  if (!machine) {
    // Both fields are needed: dllCheck looks at `invalid` only when the query error is set, and
    // then reports "warn" instead of "info".
    dll.invalid = true;
    dll.queryError = std::string(kWintunInvalidImage);
    return;
  }
  dll.arch = wintunPEArchitecture(*machine);
}

std::string wintunQueryError(std::string_view query, uint32_t win32_code) {
  if (win32_code != 0) {
    return Sprintf("query=%s win32_code=%d win32_hex=0x%08X", query, win32_code, win32_code);
  }
  return "query=" + std::string(query) + " error=unavailable";
}

bool wintunExpected(const state::DaemonStatus& status) {
  const std::string& kind = status.TunnelKind.str();
  const std::string& st = status.TunnelState.str();
  return (kind == "veltovpn" || kind == "wireguard") &&
         (st == "connected" || st == "degraded" || st == "reconfiguring");
}

std::vector<DoctorCheck> wintunPlaceholderChecks() {
  std::vector<DoctorCheck> rows;
  for (const char* name :
       {"wintun_dll", "wintun_adapter", "wintun_driver", "wintun_last_failure"}) {
    rows.push_back(WintunRow(name, "info", "state=unknown; query requires the connected daemon"));
  }
  return rows;
}

std::vector<DoctorCheck> windowsWintunChecks(const state::DaemonStatus& status,
                                             const DoctorOptions& opts) {
  // A running daemon is not enough: its PID must be this process, because the loaded module is a
  // fact about the process that reads it.
  if (status.DaemonState != "running" || status.DaemonPID != opts.ProcessID) {
    return wintunPlaceholderChecks();
  }
  // Testing the reader first matters, since calling an empty std::function throws.
  return wintunChecksFromSnapshot(
      status, opts.ReadWintunSnapshot ? opts.ReadWintunSnapshot() : unavailableSnapshot());
}

std::vector<DoctorCheck> wintunChecksFromSnapshot(const state::DaemonStatus& status,
                                                  const windowsWintunSnapshot& snapshot) {
  // Worked out once, so the three rows that depend on it judge by the same expectation. The rows
  // keep the order of the placeholders.
  const bool expected = wintunExpected(status);
  return {dllCheck(snapshot.dll, expected), adapterCheck(snapshot, expected),
          driverCheck(snapshot, expected), lastFailureCheck(snapshot.lastFailure)};
}

}  // namespace velto::diag
