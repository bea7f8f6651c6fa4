// The service's seams for a test: each slot a test sets replaces that seam, and an unset one runs
// the production seam. Scripted(o) puts one into a service's options (once) and returns it.
//
//   ServiceOptions o = f.Options();
//   testing::Scripted(o).closePACService = [&](Service&) { log.Record("pac close"); return Status(); };
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/service/lifecycle_seams.h"
#include "control/service/service_options.h"

namespace velto::testing {

// Slots and overrides are separate members with different names, in some cases only by the case of
// the first letter: RepairKillSwitch is the slot a test sets, repairKillSwitch the private
// override that reads it. Slots are read at call time without a lock, so fill them before the
// service starts to use these options.
struct ScriptedSeams final : control::ServiceSeams {
  using Service = control::Service;
  // A plain function, although the seam it replaces is awaitable: it runs to its end on the
  // awaiting thread, so a script that blocks holds up that thread's other work.
  std::function<std::pair<state::KillSwitchStatus, Error>(const Context&, Service&)>
      RepairKillSwitch;
  std::function<std::pair<control::VPNRepairResult, Error>(const Context&, Service&)> RepairVPN;
  // The slot takes over the whole save. mutate runs only if the script calls it, so a script that
  // returns an error without calling it stands for a save that changed nothing.
  std::function<Result<state::PersistentState>(
      state::Store&, const std::function<Status(state::PersistentState&)>& mutate)>
      updateState;
  std::function<void(const Context&, Service&)> StartupUpdateCheck;
  std::function<Error(const state::LastConnectTarget& target, const std::string& source)>
      startupAutoConnectUpdateGate;
  std::function<void(Service&, const std::string& reason)> reconcileSystemProxy;
  // Serves both the plain and the awaitable close, so a script that counts calls counts both
  // kinds.
  std::function<Status(Service&)> closePACService;
  std::function<void(Service&)> stopPACAssetRegenerationTimer;
  std::function<Status(Service&)> closeSystemProxyScheduler;
  std::function<void(Service&, std::shared_ptr<control::runtimeState> rt,
                     std::shared_ptr<control::runtimeLocalTeardown> after)>
      queueRemoteChannelDisconnect;
  // env comes by reference while the other arguments come by value. A script that is a coroutine
  // keeps those copies in its frame, but the caller's env has to live until the coroutine ends.
  std::function<boost::asio::awaitable<Status>(
      Context ctx, const apiutil::BackendEnv& env, std::string client_version,
      std::string channel_id, std::vector<std::string> base_urls, state::PersistentState st)>
      disconnectChannel;
  // store is a bare pointer and env a reference, so neither is kept alive by the coroutine.
  std::function<boost::asio::awaitable<Result<state::PersistentState>>(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::vector<std::string> base_urls)>
      Refresh;
  std::function<boost::asio::awaitable<Result<state::PersistentState>>(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::string node_id, bool favorite, std::vector<std::string> base_urls,
      std::string expected_user_number)>
      SetFavorite;
  std::function<void(const std::vector<state::Node>&, const std::string& reason)> startNodePing;
  std::function<state::DoctorReport(const config::Paths&, const state::DaemonStatus&)>
      buildDoctorReport;
  std::function<std::pair<state::DaemonStatus, Error>(const Context&)> startupRecoveryConnect;
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newStartupAutoConnectNetworkMonitor;

 private:
  using Base = control::ServiceSeams;

  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> repairKillSwitch(
      Context ctx, Service& svc) override {
    // This is a coroutine, so the slot is looked up when the result is first awaited. ctx lives in
    // this frame and outlasts the script's call.
    if (RepairKillSwitch) co_return RepairKillSwitch(ctx, svc);
    co_return co_await Base::repairKillSwitch(std::move(ctx), svc);
  }
  boost::asio::awaitable<std::pair<control::VPNRepairResult, Error>> repairVPN(
      Context ctx, Service& svc) override {
    if (RepairVPN) co_return RepairVPN(ctx, svc);
    co_return co_await Base::repairVPN(std::move(ctx), svc);
  }
  Result<state::PersistentState> saveState(
      state::Store& store,
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return updateState ? updateState(store, mutate) : Base::saveState(store, mutate);
  }
  void startupUpdateCheck(const Context& ctx, Service& svc) override {
    if (StartupUpdateCheck) {
      StartupUpdateCheck(ctx, svc);
    } else {
      Base::startupUpdateCheck(ctx, svc);
    }
  }
  // The slot gets the target and the source but not the connections, which go to the production
  // gate alone.
  Error startupUpdateGate(const state::LastConnectTarget& target, const std::string& source,
                          control::connectionOrchestrator* connections) override {
    return startupAutoConnectUpdateGate ? startupAutoConnectUpdateGate(target, source)
                                        : Base::startupUpdateGate(target, source, connections);
  }
  void systemProxyReconcileRequested(Service& svc, const std::string& reason) override {
    // Without a slot the request ends here; Base is not called.
    if (reconcileSystemProxy) reconcileSystemProxy(svc, reason);
  }
  Status closePAC(Service& svc) override {
    return closePACService ? closePACService(svc) : Base::closePAC(svc);
  }
  // A scripted close runs inline in the awaiting coroutine: a test's script does not block.
  boost::asio::awaitable<Status> closePACAsync(Service& svc) override {
    if (closePACService) co_return closePACService(svc);
    // Without a slot the wait goes to the awaitable base close and not to the plain closePAC.
    co_return co_await Base::closePACAsync(svc);
  }
  void stopPACAssetTimer(Service& svc) override {
    if (stopPACAssetRegenerationTimer) {
      stopPACAssetRegenerationTimer(svc);
    } else {
      Base::stopPACAssetTimer(svc);
    }
  }
  Status closeProxyScheduler(Service& svc) override {
    return closeSystemProxyScheduler ? closeSystemProxyScheduler(svc)
                                     : Base::closeProxyScheduler(svc);
  }
  void queueChannelRelease(Service& svc, std::shared_ptr<control::runtimeState> rt,
                           std::shared_ptr<control::runtimeLocalTeardown> after) override {
    // Both pointers are moved on. A script that does not store them lets these references go when
    // it returns, and one that stores them keeps the objects alive.
    if (queueRemoteChannelDisconnect) {
      queueRemoteChannelDisconnect(svc, std::move(rt), std::move(after));
    } else {
      Base::queueChannelRelease(svc, std::move(rt), std::move(after));
    }
  }
  boost::asio::awaitable<Status> releaseChannel(Context ctx, const apiutil::BackendEnv& env,
                                                std::string client_version,
                                                std::string channel_id,
                                                std::vector<std::string> base_urls,
                                                state::PersistentState st) override {
    // Not a coroutine: the slot is chosen at the call, and its awaitable goes back as it is, with
    // no frame here to hold arguments. That is why the values are moved along, while env stays the
    // caller's to keep alive until the result has been awaited.
    if (disconnectChannel) {
      return disconnectChannel(std::move(ctx), env, std::move(client_version),
                               std::move(channel_id), std::move(base_urls), std::move(st));
    }
    return Base::releaseChannel(std::move(ctx), env, std::move(client_version),
                                std::move(channel_id), std::move(base_urls), std::move(st));
  }
  boost::asio::awaitable<Result<state::PersistentState>> refreshCatalog(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::vector<std::string> base_urls) override {
    // As with releaseChannel, the choice falls at the call and the arguments pass straight into
    // the awaitable that is returned.
    if (Refresh) return Refresh(std::move(ctx), env, store, std::move(client_version),
                                std::move(base_urls));
    return Base::refreshCatalog(std::move(ctx), env, store, std::move(client_version),
                                std::move(base_urls));
  }
  boost::asio::awaitable<Result<state::PersistentState>> setFavorite(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::string node_id, bool favorite, std::vector<std::string> base_urls,
      std::string expected_user_number) override {
    // favorite and expected_user_number reach the script unchecked, so a test can look at exactly
    // what the service asked for.
    if (SetFavorite) {
      return SetFavorite(std::move(ctx), env, store, std::move(client_version), std::move(node_id),
                         favorite, std::move(base_urls), std::move(expected_user_number));
    }
    return Base::setFavorite(std::move(ctx), env, store, std::move(client_version),
                             std::move(node_id), favorite, std::move(base_urls),
                             std::move(expected_user_number));
  }
  // Answers by whether the slot is set, so setting startNodePing both turns the pings on for a
  // caller that asks and receives them.
  bool pingsNodes() const override { return static_cast<bool>(startNodePing); }
  void pingNodes(const std::vector<state::Node>& nodes, const std::string& reason) override {
    // Without a slot the nodes are dropped and Base is not called, in line with the false that
    // pingsNodes then gives.
    if (startNodePing) startNodePing(nodes, reason);
  }
  state::DoctorReport doctorReport(const config::Paths& paths,
                                   const state::DaemonStatus& status) override {
    return buildDoctorReport ? buildDoctorReport(paths, status) : Base::doctorReport(paths, status);
  }
  boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> recoveryConnect(
      Context ctx, control::connectionOrchestrator* connections) override {
    // The script gets the context alone. The connections are used just by the production connect,
    // and a script that needs them has to capture them.
    if (startupRecoveryConnect) co_return startupRecoveryConnect(ctx);
    co_return co_await Base::recoveryConnect(std::move(ctx), connections);
  }
  Result<std::unique_ptr<netmon::Monitor>> newAutoConnectMonitor() override {
    // The monitor is handed over by unique_ptr, so a script has to make a new one for each call.
    return newStartupAutoConnectNetworkMonitor ? newStartupAutoConnectNetworkMonitor()
                                               : Base::newAutoConnectMonitor();
  }
};

// The scripted seams of these options: made and put in on the first call, the same ones after.
inline ScriptedSeams& Scripted(control::ServiceOptions& o) {
  // Fills just an empty slot in the options, so calling this again keeps the scripts set before.
  if (!o.seams) o.seams = std::make_shared<ScriptedSeams>();
  auto* s = dynamic_cast<ScriptedSeams*>(o.seams.get());
  // Stops the test instead of replacing the other seams, as a silent swap would drop what was set
  // on them.
  if (s == nullptr) std::abort();  // the options carry seams of another kind
  return *s;
}

// The node probes a test stands in: cancel unset does nothing, running unset answers false.
// ScriptedNodePing(o) puts one into a service's options (once) and returns it.
//
//   testing::ScriptedNodePing(o).cancel = [&] { ++cancels; };
struct ScriptedNodePings final : control::nodePingControl {
  std::function<void()> cancel;
  std::function<bool()> running;
  void cancelNodePing() override {
    if (cancel) cancel();
  }
  // The first test keeps an unset slot from being called, which would throw
  // std::bad_function_call.
  bool nodePingRunning() override { return running && running(); }
};

inline ScriptedNodePings& ScriptedNodePing(control::ServiceOptions& o) {
  // An empty pointer and a control of another kind both give null here, so another kind is
  // replaced without notice, where Scripted above aborts.
  if (auto* p = dynamic_cast<ScriptedNodePings*>(o.nodePing.get())) return *p;
  auto p = std::make_shared<ScriptedNodePings>();
  o.nodePing = p;
  return *p;
}

}  // namespace velto::testing
