#include <string>
#include <vector>

#include "base/unicode.h"
#include "diag/diag.h"

namespace velto::diag {

namespace {

// The "runtime" row with the given text of the mode.
state::DoctorCheck runtimeCheck(const state::DaemonStatus& status, std::string_view mode_text) {
  const std::string conn = doctorRuntimeConnectionState(status);
  std::string summary = conn + " mode=" + std::string(mode_text) +
                        " local_network=" + status.Mode.EffectiveLocalNetwork().str();
  auto add = [&summary](std::string_view key, std::string_view value) {
    std::string v = unicode::TrimSpace(value);
    if (!v.empty()) summary += " " + std::string(key) + "=" + v;
  };
  add("source", status.ConnectedSource);
  add("target", status.ConnectedTarget);
  add("reason", status.TunnelReason);
  return {.Name = "runtime",
          .Status = conn == "failed" || conn == "degraded" ? "warn" : "ok",
          .Summary = std::move(summary)};
}

}  // namespace

state::DoctorReport BuildDoctorReport(const config::Paths&, const state::DaemonStatus&) {
  // The health checks fill the rows; until they do, one row says why the verdict is a warning, so
  // that a warning always names the check behind it.
  return state::DoctorReport{
      .Overall = "warn",
      .Checks = {{.Name = "health_checks",
                  .Status = "warn",
                  .Summary = "not built into this version: nothing else was checked"}}};
}

state::DoctorCheck RuntimeCheckForText(const state::DoctorCheck& check,
                                       const state::DaemonStatus& status) {
  if (check.Name != "runtime") return check;
  const state::DoctorCheck built = runtimeCheck(status, status.Mode.RuntimeFullSummary());
  if (built.Status != check.Status || built.Summary != check.Summary) return check;
  return runtimeCheck(status, status.ModeSummaryText());
}

}  // namespace velto::diag
