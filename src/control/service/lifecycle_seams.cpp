// The production behaviour of the service's seams.
#include "control/service/lifecycle_seams.h"

#include "base/sentinels.h"
#include "catalogapi/catalogapi.h"
#include "control/runtime/orchestrator.h"
#include "control/runtime/platform_fallbacks.h"
#include "control/service/service.h"
#include "control/service/update_checks.h"
#include "diag/diag.h"
#include "state/store.h"

namespace velto::control {

boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> ServiceSeams::repairKillSwitch(
    Context ctx, Service& svc) {
  return svc.killSwitch().repair(std::move(ctx));
}

boost::asio::awaitable<std::pair<VPNRepairResult, Error>> ServiceSeams::repairVPN(Context ctx,
                                                                                  Service& svc) {
  return svc.RepairVPN(std::move(ctx));
}

Result<state::PersistentState> ServiceSeams::saveState(
    state::Store& store, const std::function<Status(state::PersistentState&)>& mutate) {
  return store.UpdateWithHooks(mutate, nullptr, nullptr);
}

void ServiceSeams::startupUpdateCheck(const Context& ctx, Service& svc) {
  // The start-up release check and the hourly one, as coroutines of the service's task group.
  svc.updates().StartupUpdateCheck(ctx);
  svc.updates().RunUpdateCheckLoop(ctx);
}

Error ServiceSeams::startupUpdateGate(const state::LastConnectTarget&, const std::string& source,
                                      connectionOrchestrator* connections) {
  if (source != "node" && source != "smart") return Error();
  return connections ? connections->connectAllowedByUpdate(source) : Error();
}

void ServiceSeams::systemProxyReconcileRequested(Service&, const std::string&) {}

Status ServiceSeams::closePAC(Service& svc) { return svc.pac().close(); }

boost::asio::awaitable<Status> ServiceSeams::closePACAsync(Service& svc) {
  return svc.pac().closeAsync();
}

void ServiceSeams::stopPACAssetTimer(Service& svc) {
  svc.pac().stopAssetRegenerationTimer();
}

Status ServiceSeams::closeProxyScheduler(Service& svc) { return svc.systemProxy().Close(); }

void ServiceSeams::queueChannelRelease(Service& svc, std::shared_ptr<runtimeState> rt,
                                                std::shared_ptr<runtimeLocalTeardown> after) {
  svc.runtimes().queueRemoteChannelDisconnect(std::move(rt), std::move(after));
}

boost::asio::awaitable<Status> ServiceSeams::releaseChannel(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version,
    std::string channel_id, std::vector<std::string> base_urls, state::PersistentState st) {
  return catalogapi::DisconnectChannel(std::move(ctx), env, std::move(client_version),
                                       std::move(channel_id), std::move(base_urls),
                                       std::move(st));
}

boost::asio::awaitable<Result<state::PersistentState>> ServiceSeams::refreshCatalog(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    std::vector<std::string> base_urls) {
  return catalogapi::Refresh(std::move(ctx), env, store, std::move(client_version),
                             std::move(base_urls));
}

boost::asio::awaitable<Result<state::PersistentState>> ServiceSeams::setFavorite(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    std::string node_id, bool favorite, std::vector<std::string> base_urls,
    std::string expected_user_number) {
  return catalogapi::SetFavorite(std::move(ctx), env, store, std::move(client_version),
                                 std::move(node_id), favorite, std::move(base_urls),
                                 std::move(expected_user_number));
}

void ServiceSeams::pingNodes(const std::vector<state::Node>&, const std::string&) {}

state::DoctorReport ServiceSeams::doctorReport(const config::Paths& paths,
                                                    const state::DaemonStatus& status) {
  return diag::BuildDoctorReport(paths, status);
}

boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> ServiceSeams::recoveryConnect(
    Context ctx, connectionOrchestrator* connections) {
  if (connections) co_return co_await connections->connectStartupRecovery(std::move(ctx));
  co_return std::pair{state::DaemonStatus{}, errors::Errorf("%w: start-up recovery connect",
                                                            ErrControlRouteNotImplemented)};
}

Result<std::unique_ptr<netmon::Monitor>> ServiceSeams::newAutoConnectMonitor() {
  return newUnavailableNetworkMonitor();
}

}  // namespace velto::control
