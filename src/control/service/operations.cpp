// The operations of the control API's later families: the connects and the mode, local-network,
// allow-LAN and kill-switch mode commands go to connection orchestration; the disconnect, the
// kill switch's status, switch and repair, the proxy repair and the split settings to the
// service; those whose family has not landed answer the route-not-implemented sentinel, which
// the control API turns into 501.
#include "control/service/operations.h"

#include "control/service/update_checks.h"

#include "base/format.h"
#include "base/sentinels.h"
#include "control/runtime/caller.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/service.h"
#include "control/service/update_checks.h"

namespace velto::control {

namespace {
connectionOrchestrator* Connections(Service& svc) { return svc.connections(); }
Error NoConnections() { return errors::Errorf("%w: connect", ErrControlRouteNotImplemented); }
// A command's (value, error) pair as the routes take it: the status beside an error is only
// informative, so the route answers with the error alone.
template <typename T>
Result<T> resultOf(std::pair<T, Error> out) {
  if (out.second) return Fail(out.second);
  return std::move(out.first);
}
// What a connected session runs under (its kill switch, its mode, its split DNS) is changed only
// by its owner or an administrator while it is up, as the proxy listeners are moved off loopback:
// another operator on the service's socket is refused. A per-user daemon's callers are its owner.
velto::Status requireSessionOwner(Service& svc, const Context& ctx, std::string_view what) {
  std::optional<controlCaller> caller = controlCallerFromContext(ctx);
  if (!caller || !caller->IsServicePipe) return {};
  if (!caller->Err && (caller->IsAdmin || caller->IsSystem)) return {};
  std::shared_ptr<runtimeState> rt = svc.runtimes().runtime();
  if (rt == nullptr) return {};
  const std::optional<uint32_t> uid = controlCallerUID(*caller);
  if (uid && rt->ownerUID && *uid == *rt->ownerUID) return {};
  svc.Log("WARN",
          Sprintf("refused to %s while another user's session is connected owner_uid=%s %s", what,
                  rt->ownerUID ? std::to_string(*rt->ownerUID) : "-", callerLogText(*caller)));
  return Fail(
      errors::Errorf("%w: administrator rights or the connected session's owner are required to %s",
                     ErrSessionOwnerRequired, what));
}
}  // namespace

serviceOperations::serviceOperations(Service& svc)
    : svc_(svc),
      diagnostics_log_(svc),
      diagnostics_(diagnostics_log_, {.clock = &svc.clock(), .paths = svc.Paths()}) {}

void serviceOperations::diagnosticsLog::Log(std::string_view level, std::string_view message) {
  svc_.Log(level, message);
}

boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::ConnectDefault(Context ctx) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->ConnectDefault(std::move(ctx));
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::ConnectConfig(
    Context ctx, std::string path, std::string type) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->ConnectConfig(std::move(ctx), std::move(path), std::move(type));
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::connectProfile(
    Context ctx, std::string profile, bool by_id) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->connectProfile(std::move(ctx), std::move(profile), by_id);
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::ConnectNode(
    Context ctx, std::string node) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->ConnectNode(std::move(ctx), std::move(node));
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::ConnectSmart(
    Context ctx, std::string selector) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->ConnectSmart(std::move(ctx), std::move(selector));
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::ConnectGroup(
    Context ctx, std::string group) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(NoConnections());
  co_return co_await c->ConnectGroup(std::move(ctx), std::move(group));
}
boost::asio::awaitable<Result<state::DaemonStatus>> serviceOperations::Disconnect() {
  return svc_.Disconnect();
}
boost::asio::awaitable<Result<state::ModeState>> serviceOperations::SetModeContext(
    Context ctx, state::ModeState mode) {
  if (velto::Status st = requireSessionOwner(svc_, ctx, "change the mode"); !st) {
    co_return Fail(st.error());
  }
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(ErrControlRouteNotImplemented);
  co_return co_await c->SetModeContext(std::move(ctx), std::move(mode));
}
boost::asio::awaitable<Result<state::ModeState>> serviceOperations::SetLocalNetworkPreference(
    std::string value) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(ErrControlRouteNotImplemented);
  co_return co_await c->SetLocalNetworkPreference(std::move(value));
}
boost::asio::awaitable<Result<state::ModeState>> serviceOperations::SetProxyLANPreference(bool on) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(ErrControlRouteNotImplemented);
  co_return co_await c->SetProxyLANPreference(on);
}
boost::asio::awaitable<Result<state::ProxyListenResult>>
serviceOperations::SetProxyListenersContext(Context ctx, std::vector<state::Listener> listeners,
                                            controlCaller caller) {
  return svc_.pac().SetProxyListenersContext(std::move(ctx), std::move(listeners),
                                             std::move(caller));
}
Result<state::ModeState> serviceOperations::SetSystemProxyPreferenceForCaller(
    const Context& ctx, std::string value, const controlCaller& caller) {
  return svc_.systemProxy().SetPreferenceForCaller(ctx, std::move(value), caller);
}
Result<api::SystemProxyDesiredResponse> serviceOperations::SystemProxyDesired() {
  return svc_.systemProxy().Desired();
}
velto::Status serviceOperations::ReportSystemProxyAgentStatus(
    const controlCaller& caller, state::SystemProxyAgentStatus report) {
  return svc_.systemProxy().ReportAgentStatus(caller, std::move(report));
}
Result<state::ProxyRepairResult> serviceOperations::RepairProxyForCallerWithOptions(
    const Context& ctx, bool force, const controlCaller& caller) {
  return resultOf(svc_.systemProxy().RepairProxyForCallerWithOptions(ctx, force, caller));
}
Result<state::KillSwitchStatus> serviceOperations::KillSwitchStatus(const Context& ctx) {
  svc_.syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  return svc_.killSwitch().killSwitchStatusForModeState(ctx, st->Mode, st->KillSwitch);
}
boost::asio::awaitable<Result<state::KillSwitchStatus>> serviceOperations::SetKillSwitch(
    Context ctx, bool enabled) {
  if (!enabled) {
    if (velto::Status st = requireSessionOwner(svc_, ctx, "turn the kill switch off"); !st) {
      co_return Fail(st.error());
    }
  }
  std::pair<state::KillSwitchStatus, Error> out = co_await svc_.killSwitch().set(ctx, enabled);
  co_return resultOf(std::move(out));
}
boost::asio::awaitable<Result<state::KillSwitchStatus>> serviceOperations::SetKillSwitchMode(
    Context ctx, std::string mode) {
  if (mode == "off") {
    if (velto::Status st = requireSessionOwner(svc_, ctx, "turn the kill switch off"); !st) {
      co_return Fail(st.error());
    }
  }
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(ErrControlRouteNotImplemented);
  std::pair<state::KillSwitchStatus, Error> out =
      co_await c->SetKillSwitchMode(std::move(ctx), std::move(mode));
  co_return resultOf(std::move(out));
}
boost::asio::awaitable<Result<state::KillSwitchStatus>> serviceOperations::SetKillSwitchAllowLAN(
    Context ctx, bool enabled) {
  connectionOrchestrator* c = Connections(svc_);
  if (c == nullptr) co_return Fail(ErrControlRouteNotImplemented);
  std::pair<state::KillSwitchStatus, Error> out =
      co_await c->SetKillSwitchAllowLAN(std::move(ctx), enabled);
  co_return resultOf(std::move(out));
}
Result<api::SplitRulesListResult> serviceOperations::ListSplitRules(std::string kind) {
  return svc_.split().ListSplitRules(kind);
}
Result<api::SplitRuleMutationResult> serviceOperations::AddSplitRule(const Context& ctx,
                                                                     std::string kind,
                                                                     std::string pattern) {
  return svc_.split().AddSplitRule(ctx, kind, pattern);
}
Result<api::SplitRuleMutationResult> serviceOperations::RemoveSplitRule(const Context& ctx,
                                                                        std::string pattern) {
  return svc_.split().RemoveSplitRule(ctx, pattern);
}
Result<api::SplitRuleMutationResult> serviceOperations::ImportSplitRules(const Context& ctx,
                                                                         std::string kind,
                                                                         std::string content) {
  return svc_.split().ImportSplitRules(ctx, kind, content);
}
Result<api::SplitRulesReloadResult> serviceOperations::ReloadSplitRules(const Context& ctx) {
  return svc_.split().ReloadSplitRules(ctx);
}
Result<api::SplitReloadResult> serviceOperations::ReloadSplit(const Context& ctx) {
  return svc_.split().ReloadSplit(ctx);
}
Result<api::SplitDNSStatusResult> serviceOperations::SplitDNSStatus() {
  return svc_.split().SplitDNSStatus();
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSLocal(
    const Context& ctx, std::vector<std::string> servers) {
  return svc_.split().SetSplitDNSLocal(ctx, std::move(servers));
}
Result<api::SplitDNSMutationResult> serviceOperations::ClearSplitDNSLocal(const Context& ctx) {
  return svc_.split().ClearSplitDNSLocal(ctx);
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSPolicy(const Context& ctx,
                                                                         std::string policy) {
  if (velto::Status st = requireSessionOwner(svc_, ctx, "change the split DNS policy"); !st) {
    return Fail(st.error());
  }
  return svc_.split().SetSplitDNSPolicy(ctx, std::move(policy));
}
Result<api::SplitDNSMutationResult> serviceOperations::SetSplitDNSFakeIP(const Context& ctx,
                                                                         bool enabled) {
  return svc_.split().SetSplitDNSFakeIP(ctx, enabled);
}
Result<api::SplitDNSMutationResult> serviceOperations::ResetSplitDNS(const Context& ctx) {
  return svc_.split().ResetSplitDNS(ctx);
}
Result<state::DiagnosticLogConfig> serviceOperations::DiagnosticsLogSnapshot() {
  return diagnostics_.DiagnosticsLogSnapshot();
}
Result<state::DiagnosticLogConfig> serviceOperations::ConfigureDiagnosticsLog(
    std::string level, std::vector<std::string> categories, int64_t ttl_seconds, bool reset) {
  return diagnostics_.ConfigureDiagnosticsLog(std::move(level), std::move(categories), ttl_seconds,
                                              reset);
}
Result<state::RuntimeMetricsStatus> serviceOperations::RuntimeMetrics() {
  return diagnostics_.RuntimeMetrics();
}
Result<state::HeapProfileResult> serviceOperations::WriteHeapProfile(bool gc) {
  return diagnostics_.WriteHeapProfile(gc);
}
boost::asio::awaitable<Result<state::UpdateStatus>> serviceOperations::CheckUpdate(Context ctx) {
  return svc_.updates().CheckUpdate(std::move(ctx));
}
boost::asio::awaitable<Result<state::UpdateStatus>> serviceOperations::CheckGUIUpdate(
    Context ctx, std::string version) {
  return svc_.updates().CheckGUIUpdate(std::move(ctx), std::move(version));
}

// Goes through the repair seam, which answers 501 until this platform has a guard.
boost::asio::awaitable<Result<state::KillSwitchStatus>> serviceOperations::RepairKillSwitch(
    Context ctx) {
  auto [status, err] = co_await svc_.seams().repairKillSwitch(std::move(ctx), svc_);
  if (err) co_return Fail(err);
  co_return status;
}

}  // namespace velto::control
