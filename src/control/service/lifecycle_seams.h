// The callees of the account session, the catalog refresh, the start-up tasks and the close that
// another part of the daemon, or a test, may replace: the kill-switch and packet repairs, the
// release check, the update gate, recovery connect and network monitor of the start-up
// auto-connect, the system-proxy reconcile, the PAC service's and the system-proxy scheduler's
// close steps, the remote channel release, the catalog client's two store-changing calls, the node
// latency run and the doctor's checks. ServiceSeams is the interface and its own methods are the
// production behaviour; the composition or a test derives from it and overrides what it replaces.
//
// Threads: every method may be called from any request thread or worker, several at once. The
// service calls the repairs and the teardown with the runtime command lock held where noted, so
// they must not take it themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/netmon.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/results.h"

namespace velto::apiutil {
struct BackendEnv;
}
namespace velto::state {
class Store;
}

namespace velto::control {

class Service;
struct runtimeState;
struct runtimeLocalTeardown;

// What the start-up packet repair did: its word ("repaired", "noop", "already_ok",
// "verify_failed", ...) and the details the log line shows; the record the repair route returns.
using VPNRepairResult = state::VPNRepairResult;

class connectionOrchestrator;

class ServiceSeams {
 public:
  virtual ~ServiceSeams() = default;

  // Reinstalls the kill-switch guard for the stored setting (killSwitchPolicy::repair).
  virtual boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> repairKillSwitch(
      Context ctx, Service& svc);
  // Repairs the network left behind by a crashed run (Service::RepairVPN: the start-up monitor,
  // the runtime's monitor, then the packet controller's repair).
  virtual boost::asio::awaitable<std::pair<VPNRepairResult, Error>> repairVPN(Context ctx,
                                                                              Service& svc);
  // The one write of the kill-switch, mode and local-network commands: loads, changes and saves
  // the state (the store's UpdateWithHooks without hooks). Tests fail a chosen write here.
  virtual Result<state::PersistentState> saveState(
      state::Store& store, const std::function<Status(state::PersistentState&)>& mutate);
  // Starts the delayed release check and the hourly one and returns at once (the service's own,
  // updateChecks in update_checks.h).
  virtual void startupUpdateCheck(const Context& ctx, Service& svc);
  // Refuses a start-up connect while a required update blocks connecting: the connection
  // orchestrator's required-update refusal for "node" and "smart" sources (none without one).
  virtual Error startupUpdateGate(const state::LastConnectTarget& target, const std::string& source,
                                  connectionOrchestrator* connections);
  // Called by every system-proxy reconcile request after the agents' nudges are queued; never
  // blocks. Nothing by default.
  virtual void systemProxyReconcileRequested(Service& svc, const std::string& reason);
  // Steps of a disconnect, a teardown and the close: the PAC service's close and its asset timer,
  // the system-proxy scheduler's close.
  virtual Status closePAC(Service& svc);
  // The PAC service's close awaited (a disconnect's teardown): by default pacHost::closeAsync.
  virtual boost::asio::awaitable<Status> closePACAsync(Service& svc);
  virtual void stopPACAssetTimer(Service& svc);
  virtual Status closeProxyScheduler(Service& svc);
  // Queues the backend release of a record's node channel, to be sent once `after` is done (none:
  // nothing to wait for); never blocks (the runtime slot's queue).
  virtual void queueChannelRelease(Service& svc, std::shared_ptr<runtimeState> rt,
                                            std::shared_ptr<runtimeLocalTeardown> after);
  // The backend's release of one node channel (catalogapi::DisconnectChannel).
  virtual boost::asio::awaitable<Status> releaseChannel(Context ctx,
                                                           const apiutil::BackendEnv& env,
                                                           std::string client_version,
                                                           std::string channel_id,
                                                           std::vector<std::string> base_urls,
                                                           state::PersistentState st);
  // The catalog client's fetch and favourite change (catalogapi::Refresh and SetFavorite).
  virtual boost::asio::awaitable<Result<state::PersistentState>> refreshCatalog(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::vector<std::string> base_urls);
  virtual boost::asio::awaitable<Result<state::PersistentState>> setFavorite(
      Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
      std::string node_id, bool favorite, std::vector<std::string> base_urls,
      std::string expected_user_number);
  // Whether these seams run the node latency probes (pingNodes below); when not, and the
  // options name no probes either, the service runs its own.
  virtual bool pingsNodes() const { return false; }
  // Starts a node latency run over the nodes, with the refresh's reason; nothing by default.
  virtual void pingNodes(const std::vector<state::Node>& nodes, const std::string& reason);
  // The doctor's checks over the file locations and one status (diag::BuildDoctorReport).
  virtual state::DoctorReport doctorReport(const config::Paths& paths,
                                                const state::DaemonStatus& status);
  // The start-up auto-connect attempt's recovery connect: the connection orchestrator's (the
  // route-not-implemented sentinel without one).
  virtual boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> recoveryConnect(
      Context ctx, connectionOrchestrator* connections);
  // The monitor a failed start-up auto-connect waits on before it retries: the unavailable
  // monitor (the attempt then retries on its timer alone).
  virtual Result<std::unique_ptr<netmon::Monitor>> newAutoConnectMonitor();
};

}  // namespace velto::control
