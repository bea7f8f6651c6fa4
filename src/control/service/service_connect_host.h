// The service's host for connection orchestration (connect_host.h): the components and plain
// values handed over when it is made, and each coarse step forwarding to the component that does
// it in a line or a few. It is made last, once every component it names exists.
#pragma once

#include <memory>

#include "control/service/connect_host.h"
#include "control/service/service_parents.h"

namespace velto::control {

class exitIPProber;

class serviceConnectHost final : public ConnectHost {
 public:
  // What the steps reach, beside the components and values the base holds.
  struct Refs {
    stateHolder& state;
    const nodeCredentialBook& credentials;
    const std::shared_ptr<ServiceSeams>& seams;
    const control::seamCalls& seamCalls;
    state::Store& store;
    statusViews& status;
    startupAutoConnect& autoConnect;
    pacHost& pac;
    systemProxyHost& systemProxy;
    exitIPProber& exitIPs;
    backendCalls& backend;
    accountSession& account;
    staleAccountRuntimes& stale;
  };
  serviceConnectHost(Components c, connectDaemon::Values values, Refs r)
      : ConnectHost(c, std::move(values)), r_(r) {}

  snapshot readSnapshot(bool fromStore) override;
  void setState(state::PersistentState st) override { r_.state.publish(std::move(st)); }
  Result<state::PersistentState> saveState(
      const std::function<Status(state::PersistentState&)>& mutate, bool withPAC) override;
  state::Store& store() override { return r_.store; }
  state::DaemonStatus LiveStatus() override { return r_.status.LiveStatus(); }
  void cancelStartupAutoConnect() override;
  Status ensurePACServiceForLocalProxy(const Context& ctx) override;
  void requestSystemProxyReconcile(const std::string& reason, bool boundary) override;
  void requestExitIPProbe(std::shared_ptr<runtimeState> rt, exitIPProbe which) override;
  boost::asio::awaitable<Status> runOnBackend(boost::asio::awaitable<Status> op) override;
  boost::asio::awaitable<Error> handleAuthenticatedRequestError(
      Context ctx, Error err, state::PersistentState st) override;
  void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                    std::shared_ptr<runtimeLocalTeardown> after) override;
  void teardownUnauthorizedNodeLocked(std::shared_ptr<runtimeState> rt,
                                      const std::string& text) override {
    r_.stale.teardownUnauthorizedLocked(std::move(rt), text);
  }

 private:
  Refs r_;
};

}  // namespace velto::control
