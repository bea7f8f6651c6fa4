// The service's host for connection orchestration: each view forwards to the service in a line.
#include "control/service/connect_host.h"

#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

class Service::Parts::connectHost final : public ConnectHost,
                                          private connectStateView,
                                          private connectCredentialView,
                                          private connectKillSwitchView,
                                          private connectBackendView,
                                          private connectExitIPView,
                                          private connectDaemonView {
 public:
  explicit connectHost(Parts& parts) : p_(parts), s_(parts.svc) {}

  runtimeCommandLock& runtimeCommands() override { return p_.runtime_commands_; }
  runtimeSlot& runtimes() override { return s_.runtimes(); }
  nodeConnectSlot& nodeConnect() override { return s_.nodeConnect(); }
  connectStateView& stateView() override { return *this; }
  connectCredentialView& credentials() override { return *this; }
  connectKillSwitchView& killSwitch() override { return *this; }
  connectBackendView& backend() override { return *this; }
  connectExitIPView& exitIPs() override { return *this; }
  connectDaemonView& daemon() override { return *this; }

 private:
  // ---- the published state ----
  state::Store& store() override { return s_.store(); }
  std::shared_ptr<const state::PersistentState> stateSnapshot() const override {
    return s_.stateSnapshot();
  }
  void setState(state::PersistentState st) override { s_.setState(std::move(st)); }
  void syncStateFromStoreBestEffort() override { s_.syncStateFromStoreBestEffort(); }
  state::DaemonStatus LiveStatus() override { return p_.status_views_.LiveStatus(); }
  Result<state::PersistentState> updateState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return p_.seams_->saveState(*p_.store_, mutate);
  }

  // ---- node credentials ----
  veltoVPNNodeScope nodeCredentialScope() const override { return p_.credentials_.nodeCredentialScope(); }
  veltoVPNNodeScope nodeCredentialScopeLocked() const override {
    return p_.credentials_.scopeLocked();
  }
  std::pair<std::shared_ptr<const state::PersistentState>, veltoVPNNodeScope> stateWithNodeScope()
      const override {
    return p_.stateWithNodeScope();
  }
  void rememberVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                            const veltoVPNNodeCredential& cred) override {
    p_.credentials_.rememberLocked(scope, cred);
  }
  void forgetVeltoVPNNodeCredentialLocked(const veltoVPNNodeScope& scope,
                                          const std::string& node_id) override {
    p_.credentials_.forgetLocked(scope, node_id);
  }
  void rememberVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                      const veltoVPNNodeCredential& cred) override {
    p_.credentials_.rememberVeltoVPNNodeCredential(scope, cred);
  }
  void forgetVeltoVPNNodeCredential(const veltoVPNNodeScope& scope,
                                    const std::string& node_id) override {
    p_.credentials_.forgetVeltoVPNNodeCredential(scope, node_id);
  }
  std::optional<veltoVPNNodeCredential> nodeCredentialFor(
      const veltoVPNNodeScope& scope, const std::string& node_id) const override {
    return p_.credentials_.nodeCredentialFor(scope, node_id);
  }

  // ---- kill switch ----
  std::pair<state::KillSwitchStatus, Error> installKillSwitchPolicyLocked(
      const Context& ctx, const std::shared_ptr<runtimeState>& rt, const state::ModeState& mode,
      const state::KillSwitchState& st) override {
    return p_.kill_switch_->installKillSwitchPolicyLocked(ctx, rt, mode, st);
  }
  std::pair<state::KillSwitchStatus, Error> repairKillSwitchLocked(const Context& ctx) override {
    return p_.kill_switch_->repairKillSwitchLocked(ctx);
  }
  Status reconcileKillSwitchAfterRuntimeStart(const Context& ctx) override {
    return p_.kill_switch_->reconcileKillSwitchAfterRuntimeStart(ctx);
  }
  void clearKillSwitchWireGuardEndpointsAndRepair() override {
    p_.kill_switch_->clearKillSwitchWireGuardEndpointsAndRepair();
  }
  void updateKillSwitchWireGuardEndpoints(const std::vector<std::string>& endpoints) override {
    p_.kill_switch_->updateKillSwitchWireGuardEndpoints(endpoints);
  }
  Error prepareWireGuardCandidateGuard(const std::vector<std::string>& endpoints,
                                       const state::ModeState& mode) override {
    return p_.kill_switch_->prepareWireGuardCandidateGuard(endpoints, mode);
  }
  state::KillSwitchStatus killSwitchStatusForModeState(const Context& ctx,
                                                       const state::ModeState& mode,
                                                       const state::KillSwitchState& st) override {
    return p_.kill_switch_->killSwitchStatusForModeState(ctx, mode, st);
  }
  std::function<void()> beginStatusGuardChange() override {
    return s_.observer().beginStatusGuardChange();
  }
  boost::asio::awaitable<AsyncMutex::Guard> modeWrite() override {
    return p_.kill_switch_->modeWrite();
  }
  AsyncMutex::Guard lockModeWrite() override { return p_.kill_switch_->lockModeWrite(); }
  std::pair<state::KillSwitchStatus, Error> enableKillSwitch(const Context& ctx) override {
    return p_.kill_switch_->enableKillSwitch(ctx);
  }
  std::pair<state::KillSwitchStatus, Error> disableKillSwitch(const Context& ctx) override {
    return p_.kill_switch_->disableKillSwitch(ctx);
  }
  Result<state::PersistentState> persistKillSwitchState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return p_.kill_switch_->persistKillSwitchState(mutate);
  }
  killSwitchOutcome enableGuard(const Context& ctx, const state::KillSwitchState& st) override {
    return p_.kill_switch_->guard().Enable(ctx, st);
  }

  // ---- backend ----
  const apiutil::BackendEnv& backendEnv() const override { return s_.backendEnv(); }
  boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> awaitNodeConnect(
      boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> op) override {
    return p_.awaitBackend(std::move(op));
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> awaitAddresses(
      boost::asio::awaitable<Result<std::vector<std::string>>> op) override {
    return p_.awaitBackend(std::move(op));
  }
  Error handleAuthenticatedRequestError(const Context& ctx, Error err,
                                        const state::PersistentState& st) override {
    return p_.account_->RequestError(ctx, std::move(err), st);
  }
  std::optional<remoteDisconnectRequest> remoteDisconnectForState(
      const runtimeState& rt, const state::PersistentState& st) const override {
    return p_.remoteDisconnectForState(rt, st);
  }
  void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                    std::shared_ptr<runtimeLocalTeardown> after) override {
    p_.seams_->queueChannelRelease(s_, std::move(rt), std::move(after));
  }
  void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                      const std::string& text) override {
    p_.teardownUnauthorizedNodeLocked(std::move(rt), text);
  }

  // ---- exit IPs ----
  void startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<runtimeState> rt) override {
    p_.startVPNExitIPProbeAndWatchNetworkRefresh(std::move(rt));
  }
  void watchVPNExitIPUpstreamChanges(std::shared_ptr<runtimeState> rt) override {
    p_.watchVPNExitIPUpstreamChanges(std::move(rt));
  }
  void startVPNExitIPProbeWithMode(std::shared_ptr<runtimeState> rt, bool missing_only) override {
    p_.startVPNExitIPProbeWithMode(std::move(rt), missing_only);
  }

  // ---- the daemon ----
  void Log(std::string_view level, std::string_view message) override { s_.Log(level, message); }
  Clock& clock() const override { return s_.clock(); }
  const std::string& Version() const override { return s_.identity().version; }
  const config::Paths& Paths() const override { return s_.Paths(); }
  bool startWorker(std::function<void()> fn) override { return p_.background_.startWorker(std::move(fn)); }
  packet::Controller* packetController() const override { return p_.packet_controller_.get(); }
  fakeip::Owner* fakeIPOwner() const override { return p_.fakeip_owner_.get(); }
  void cancelStartupAutoConnect() override { s_.autoConnect().Cancel(); }
  Status ensurePACServiceForLocalProxy(const Context& ctx) override {
    return p_.ensurePACServiceForLocalProxy(ctx);
  }
  void requestSystemProxyReconcile(const std::string& reason) override {
    s_.systemProxy().requestReconcile(reason);
  }
  void requestSystemProxyBoundaryReconcile(const std::string& reason) override {
    s_.systemProxy().requestBoundaryReconcile(reason);
  }
  Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return s_.pac().updateStateWithPAC(mutate);
  }

  Parts& p_;
  Service& s_;
};

std::unique_ptr<ConnectHost> Service::Parts::newConnectHost(Parts& parts) {
  return std::make_unique<connectHost>(parts);
}

}  // namespace velto::control
