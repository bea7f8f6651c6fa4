// The service's host for connection orchestration: the components and plain values handed over
// when it is made, and each coarse step forwarding to the service in a line or a few.
#include "control/service/connect_host.h"

#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"

namespace velto::control {

class Service::Parts::connectHost final : public ConnectHost {
 public:
  explicit connectHost(Parts& parts)
      : ConnectHost(Components{.commands = parts.runtime_commands_,
                               .runtimes = parts.runtime_slot_,
                               .nodeConnect = parts.node_connect_,
                               .credentials = parts.credentials_,
                               .killSwitch = *parts.kill_switch_},
                    connectDaemon::Values{
                        .clock = &parts.clock_,
                        .version = parts.identity_.version,
                        .paths = parts.paths_,
                        .log = [&svc = parts.svc](std::string_view level,
                                                  std::string_view message) {
                          svc.Log(level, message);
                        },
                        .packetController = parts.packet_controller_.get(),
                        .fakeIPOwner = parts.fakeip_owner_.get(),
                        .backendEnv = parts.backend_env_,
                        .workers = &parts.background_}),
        p_(parts),
        s_(parts.svc) {}

  snapshot readSnapshot(bool fromStore) override {
    if (fromStore) s_.syncStateFromStoreBestEffort();
    auto [st, scope] = p_.stateWithNodeScope();
    return snapshot{std::move(st), scope};
  }
  void setState(state::PersistentState st) override { s_.setState(std::move(st)); }
  Result<state::PersistentState> saveState(
      const std::function<Status(state::PersistentState&)>& mutate, bool withPAC) override {
    if (withPAC) return s_.pac().updateStateWithPAC(mutate);
    return p_.seams_->saveState(p_.store_, mutate);
  }
  state::Store& store() override { return s_.store(); }
  state::DaemonStatus LiveStatus() override { return p_.status_views_.LiveStatus(); }
  void cancelStartupAutoConnect() override { s_.autoConnect().Cancel(); }
  Status ensurePACServiceForLocalProxy(const Context& ctx) override {
    return p_.ensurePACServiceForLocalProxy(ctx);
  }
  void requestSystemProxyReconcile(const std::string& reason, bool boundary) override {
    if (boundary) {
      s_.systemProxy().requestBoundaryReconcile(reason);
    } else {
      s_.systemProxy().requestReconcile(reason);
    }
  }
  void requestExitIPProbe(std::shared_ptr<runtimeState> rt, exitIPProbe which) override {
    switch (which) {
      case exitIPProbe::probeAndWatchNetworkRefresh:
        p_.startVPNExitIPProbeAndWatchNetworkRefresh(std::move(rt));
        return;
      case exitIPProbe::watchUpstreamChanges:
        p_.watchVPNExitIPUpstreamChanges(std::move(rt));
        return;
      case exitIPProbe::probe:
      case exitIPProbe::probeMissing:
        p_.startVPNExitIPProbeWithMode(std::move(rt), which == exitIPProbe::probeMissing);
        return;
    }
  }
  boost::asio::awaitable<Status> runOnBackend(boost::asio::awaitable<Status> op) override {
    return p_.awaitBackend(std::move(op));
  }
  Error handleAuthenticatedRequestError(const Context& ctx, Error err,
                                        const state::PersistentState& st) override {
    return p_.account_->RequestError(ctx, std::move(err), st);
  }
  void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                    std::shared_ptr<runtimeLocalTeardown> after) override {
    p_.seams_->queueChannelRelease(s_, std::move(rt), std::move(after));
  }
  void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                      const std::string& text) override {
    p_.teardownUnauthorizedNodeLocked(std::move(rt), text);
  }

 private:
  Parts& p_;
  Service& s_;
};

std::unique_ptr<ConnectHost> Service::Parts::newConnectHost(Parts& parts) {
  return std::make_unique<connectHost>(parts);
}

}  // namespace velto::control
