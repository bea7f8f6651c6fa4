// The "doctor" and "trace" commands: the daemon's health report and route decision, and the same
// built in this process from the state file's stopped status when no daemon answers.
#include "app/app.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "diag/diag.h"

namespace velto::app {

Result<state::DoctorReport> App::doctorReport(const Context& ctx) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.diagnostics().Doctor(ctx); },
      [&]() -> Result<state::DoctorReport> {
        Result<state::DaemonStatus> st = currentStatus(ctx);
        if (!st) return Fail(st.error());
        return diag::BuildDoctorReport(paths_, *st);
      });
}

Result<state::TraceDecision> App::traceDecision(const Context& ctx, const std::string& target) {
  return daemonFirst(
      *this, [&](control::client::Client& c) { return c.diagnostics().Trace(ctx, target); },
      [&]() -> Result<state::TraceDecision> {
        Result<state::DaemonStatus> st = currentStatus(ctx);
        if (!st) return Fail(st.error());
        return diag::BuildTraceDecisionWithLiveRoute(target, std::nullopt, *st);
      });
}

Status App::runDoctor(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"doctor"}, invocationInteractive_);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("doctor: %v", st.error()));
  Result<state::DoctorReport> report = doctorReport(ctx);
  if (!report) return Fail(mapError(report.error()));
  BlockWriter out(stdout_);
  if (json) {
    if (Status st = writeJSON(out, *report); !st) return st;
    return out.Flush();
  }
  // The live status lets the runtime row speak of the runtime as it is now.
  Result<state::DaemonStatus> live = tryDaemonStatus(ctx);
  writeDoctorText(out, report->Overall, report->Checks, live ? &*live : nullptr,
                  [](std::string_view name, std::string_view status, std::string_view summary,
                     const state::DaemonStatus& st) {
                    state::DoctorCheck c = diag::RuntimeCheckForText(
                        {std::string(name), std::string(status), std::string(summary)}, st);
                    return std::tuple{std::move(c.Name), std::move(c.Status), std::move(c.Summary)};
                  });
  return {};
}

Status App::runTrace(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"trace"}, invocationInteractive_);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  // The target may come before or after the options.
  if (Status st = fs.ParseInterspersed(words); !st) {
    return Fail(usageError("trace: %v", st.error()));
  }
  const std::vector<std::string>& args = fs.Args();
  if (args.size() > 1) return Fail(usageError("trace requires exactly one target argument"));
  std::string target;
  if (args.size() == 1) {
    target = args[0];  // as typed
  } else if (!isTTY_ || json) {
    return Fail(usageError("%s\nmissing required argument: <target>",
                           commandUsage("trace", invocationInteractive_)));
  } else {
    auto answer = promptUntilNonEmpty("Enter target (host[:port]): ", "Value cannot be empty.",
                                      [this] { return readLine(); });
    if (!answer) return Fail(exitError(1, answer.error()));
    target = std::move(*answer);
  }
  Result<state::TraceDecision> decision = traceDecision(ctx, target);
  if (!decision) return Fail(mapError(decision.error()));
  BlockWriter out(stdout_);
  if (json) {
    if (Status st = writeJSON(out, *decision); !st) return st;
    return out.Flush();
  }
  writeTraceText(out, *decision);
  return {};
}

}  // namespace velto::app
