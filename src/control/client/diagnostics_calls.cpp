// The diagnostics, log and daemon routes.
#include "control/client/calls.h"

#include <chrono>

#include "control/client/route_call.h"

namespace velto::control::client {

using detail::With;
using detail::WithEmpty;
using detail::Without;

RouteCall<state::DoctorReport> diagnosticsCalls::Doctor(Context ctx) {
  return WithEmpty<state::DoctorReport>(*c_, std::move(ctx), "POST", "/v1/doctor");
}
RouteCall<state::TraceDecision> diagnosticsCalls::Trace(Context ctx, std::string target) {
  api::traceRequest req{std::move(target)};
  return With<state::TraceDecision>(*c_, std::move(ctx), "POST", "/v1/trace", std::move(req));
}
RouteCall<state::ControlPlaneHelperRepairResult> diagnosticsCalls::RepairControlPlaneHelper(
    Context ctx) {
  return Without<state::ControlPlaneHelperRepairResult>(*c_, std::move(ctx), "POST",
                                                        "/v1/control-plane/helper/repair");
}
RouteCall<state::VPNRepairResult> diagnosticsCalls::RepairVPN(Context ctx) {
  return Without<state::VPNRepairResult>(*c_, std::move(ctx), "POST", "/v1/vpn/repair");
}
RouteCall<std::vector<state::LogEntry>> diagnosticsCalls::Logs(Context ctx) {
  return Without<std::vector<state::LogEntry>>(*c_, std::move(ctx), "GET", "/v1/logs/stream");
}
RouteCall<state::LogClearResult> diagnosticsCalls::ClearLogs(Context ctx) {
  return WithEmpty<state::LogClearResult>(*c_, std::move(ctx), "POST", "/v1/logs/clear");
}
RouteCall<state::DiagnosticLogConfig> diagnosticsCalls::DiagnosticsLog(Context ctx) {
  return Without<state::DiagnosticLogConfig>(*c_, std::move(ctx), "GET", "/v1/logs/diagnostics");
}
RouteCall<state::DiagnosticLogConfig> diagnosticsCalls::SetDiagnosticsLog(
    Context ctx, std::string level, std::vector<std::string> categories, Duration ttl) {
  api::diagnosticLogRequest req;
  req.Level = std::move(level);
  req.Categories = std::move(categories);
  req.TTLSeconds = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return With<state::DiagnosticLogConfig>(*c_, std::move(ctx), "POST", "/v1/logs/diagnostics",
                                          std::move(req));
}
RouteCall<state::DiagnosticLogConfig> diagnosticsCalls::ResetDiagnosticsLog(Context ctx) {
  api::diagnosticLogRequest req;
  req.Reset = true;
  return With<state::DiagnosticLogConfig>(*c_, std::move(ctx), "POST", "/v1/logs/diagnostics",
                                          std::move(req));
}
RouteCall<state::RuntimeMetricsStatus> diagnosticsCalls::RuntimeMetrics(Context ctx) {
  return Without<state::RuntimeMetricsStatus>(*c_, std::move(ctx), "GET",
                                              "/v1/diagnostics/runtime/metrics");
}
RouteCall<state::HeapProfileResult> diagnosticsCalls::HeapProfile(Context ctx, bool gc) {
  api::heapProfileRequest req{gc};
  return With<state::HeapProfileResult>(*c_, std::move(ctx), "POST",
                                        "/v1/diagnostics/runtime/heap-profile", std::move(req));
}

RouteCall<state::UpdateStatus> daemonCalls::CheckUpdate(Context ctx) {
  return WithEmpty<state::UpdateStatus>(*c_, std::move(ctx), "POST", "/v1/update/check");
}
boost::asio::awaitable<velto::Status> daemonCalls::Restart(Context ctx) {
  return detail::SendNoReply(*c_, std::move(ctx), "POST", "/internal/restart",
                             detail::EmptyObject{});
}
boost::asio::awaitable<velto::Status> daemonCalls::Shutdown(Context ctx) {
  return detail::SendNoReply(*c_, std::move(ctx), "POST", "/internal/shutdown",
                             detail::EmptyObject{});
}

}  // namespace velto::control::client
