#include "control/connect/connect_seams.h"

#include <chrono>

#include "apiutil/base_urls.h"
#include "control/connect/connections.h"
#include "control/connect/wireguard.h"

namespace velto::control {

using boost::asio::awaitable;

awaitable<Result<catalogapi::NodeConnectPayload>> connectSeams::connectNodeWithState(
    ConnectHost& svc, Context ctx, std::string version, std::string ref,
    state::PersistentState st) {
  awaitable<Result<catalogapi::NodeConnectPayload>> op =
      catalogapi::ConnectNodeWithState(std::move(ctx), svc.daemon().backendEnv(),
                                       std::move(version), std::move(ref), {}, std::move(st));
  co_return co_await svc.awaitNodeConnect(std::move(op));
}

awaitable<Result<catalogapi::NodeConnectPayload>> connectSeams::connectSmartWithState(
    ConnectHost& svc, Context ctx, std::string version, std::string selector, bool group,
    state::PersistentState st) {
  awaitable<Result<catalogapi::NodeConnectPayload>> op = catalogapi::ConnectSmartWithState(
      std::move(ctx), svc.daemon().backendEnv(), std::move(version), std::move(selector), {},
      std::move(st), group);
  co_return co_await svc.awaitNodeConnect(std::move(op));
}

awaitable<Result<std::vector<std::string>>> connectSeams::fetchWireGuardAssignedAddresses(
    ConnectHost& svc, Context ctx, std::string language, std::string version, std::string device_id,
    connectconfig::WireGuardNodeMetadata meta, std::string client_public_key) {
  catalogapi::WireGuardManageData manage{meta.Token, meta.ManageIP, meta.ManagePort};
  awaitable<Result<std::vector<std::string>>> op = catalogapi::FetchWireGuardAssignedAddresses(
      std::move(ctx), svc.daemon().backendEnv(), std::move(language), std::move(version),
      std::move(device_id), std::move(manage), std::move(client_public_key));
  co_return co_await svc.awaitAddresses(std::move(op));
}

awaitable<Result<catalogapi::HeartbeatResult>> connectSeams::sendHeartbeat(
    ConnectHost& svc, Context ctx, std::string version, catalogapi::HeartbeatRequest req) {
  co_return co_await catalogapi::SendHeartbeat(ctx, svc.daemon().backendEnv(), version,
                                               std::move(req));
}

std::vector<std::string> connectSeams::resolveAPIBaseURLs(
    ConnectHost& svc, const std::vector<std::string>& explicit_urls,
    const state::PersistentState& st) {
  return apiutil::ResolveAPIBaseURLs(svc.daemon().backendEnv(), explicit_urls, st);
}

awaitable<std::pair<bool, Error>> connectSeams::verifyVeltoVPNNodeRuntime(
    Context ctx, std::shared_ptr<packet::Runtime> rt) {
  co_return co_await control::verifyVeltoVPNNodeRuntime(std::move(ctx), std::move(rt));
}

awaitable<Status> connectSeams::waitWireGuardRuntimeHealthy(Context ctx,
                                                            std::shared_ptr<packet::Runtime> rt,
                                                            Clock& clock) {
  if (!rt) co_return Fail(Error::New("wireguard runtime is nil"));
  auto* waiter = packet::As<packet::WireGuardHandshakeWaiter>(rt.get());
  if (!waiter) co_return Status{};
  auto [wait_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5), clock);
  CancelOnExit end_wait(cancel);
  co_return co_await waiter->WaitWireGuardHandshake(wait_ctx);
}

void connectSeams::updateKillSwitchWireGuardEndpoints(ConnectHost& svc,
                                                      const std::vector<std::string>& endpoints) {
  svc.killSwitch().updateKillSwitchWireGuardEndpoints(endpoints);
}

Status connectSeams::ensurePACServiceForLocalProxy(ConnectHost& svc, const Context& ctx) {
  return svc.ensurePACServiceForLocalProxy(ctx);
}

void connectSeams::startWireGuardEndpointWatcher(ConnectHost& svc,
                                                 const std::shared_ptr<runtimeState>& rt) {
  control::startWireGuardEndpointWatcher(svc, rt);
}

void connectSeams::prefetchSplitBuiltinListsForMode(const state::ModeState&, const std::string&) {}

void connectSeams::requestSystemProxyBoundaryReconcile(ConnectHost& svc,
                                                       const std::string& reason) {
  svc.requestSystemProxyBoundaryReconcile(reason);
}

}  // namespace velto::control
