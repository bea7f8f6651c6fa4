// The operations whose families have not landed: each answers the route-not-implemented
// sentinel, which the control API turns into 501. A family's work replaces its bodies here.
#include "control/service/operations.h"
#include "base/sentinels.h"
#include "control/service/service.h"

namespace velto::control {

Result<state::DaemonStatus> serviceOperations::ConnectDefault(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::ConnectConfig(const Context&, std::string,
                                                             std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::connectProfile(const Context&, std::string, bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::ConnectNode(const Context&, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::ConnectSmart(const Context&, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::ConnectGroup(const Context&, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DaemonStatus> serviceOperations::Disconnect() {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ModeState> serviceOperations::SetModeContext(const Context&, state::ModeState) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ModeState> serviceOperations::SetLocalNetworkPreference(std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ModeState> serviceOperations::SetProxyLANPreference(bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ProxyListenResult> serviceOperations::SetProxyListenersContext(
    const Context&, std::vector<state::Listener>) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ModeState> serviceOperations::SetSystemProxyPreferenceForCaller(
    const Context&, std::string, const controlCaller&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SystemProxyDesiredResponse> serviceOperations::SystemProxyDesired() {
  return Fail(ErrControlRouteNotImplemented);
}
velto::Status serviceOperations::ReportSystemProxyAgentStatus(const controlCaller&,
                                                              state::SystemProxyAgentStatus) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::ProxyRepairResult> serviceOperations::RepairProxyForCallerWithOptions(
    const Context&, bool, const controlCaller&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::KillSwitchStatus> serviceOperations::KillSwitchStatus(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::KillSwitchStatus> serviceOperations::SetKillSwitch(const Context&, bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::KillSwitchStatus> serviceOperations::SetKillSwitchMode(const Context&, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::KillSwitchStatus> serviceOperations::SetKillSwitchAllowLAN(const Context&, bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitRulesListResult> serviceOperations::ListSplitRules(std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitRuleMutationResult> serviceOperations::AddSplitRule(const Context&, std::string,
                                                                     std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitRuleMutationResult> serviceOperations::RemoveSplitRule(const Context&,
                                                                        std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitRuleMutationResult> serviceOperations::ImportSplitRules(const Context&,
                                                                         std::string, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitRulesReloadResult> serviceOperations::ReloadSplitRules(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitReloadResult> serviceOperations::ReloadSplit(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSStatusResult> serviceOperations::SplitDNSStatus() {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSLocal(const Context&,
                                                                        std::vector<std::string>) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSMutationResult> serviceOperations::ClearSplitDNSLocal(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSPolicy(const Context&,
                                                                         std::string) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSFakeIP(const Context&, bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<api::SplitDNSMutationResult> serviceOperations::ResetSplitDNS(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DiagnosticLogConfig> serviceOperations::DiagnosticsLogSnapshot() {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::DiagnosticLogConfig> serviceOperations::ConfigureDiagnosticsLog(
    std::string, std::vector<std::string>, int64_t, bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::RuntimeMetricsStatus> serviceOperations::RuntimeMetrics() {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::HeapProfileResult> serviceOperations::WriteHeapProfile(bool) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::UpdateStatus> serviceOperations::CheckUpdate(const Context&) {
  return Fail(ErrControlRouteNotImplemented);
}
Result<state::UpdateStatus> serviceOperations::CheckGUIUpdate(const Context&, std::string) {
  return Fail(ErrControlRouteNotImplemented);
}

// Goes through the repair seam, which answers 501 until this platform has a guard.
Result<state::KillSwitchStatus> serviceOperations::RepairKillSwitch(const Context& ctx) {
  auto [status, err] = svc_.seams().RepairKillSwitch(ctx, svc_);
  if (err) return Fail(err);
  return status;
}

}  // namespace velto::control
