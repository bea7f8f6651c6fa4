// The callees of the account session, the catalog refresh and the start-up tasks that other parts
// of the daemon fill in: the kill-switch and packet repairs, the release check, the update gate,
// recovery connect and network monitor of the start-up auto-connect, the fake-IP account scope,
// the system-proxy reconcile, the PAC service's and the system-proxy scheduler's close steps, the
// remote channel release, the catalog client's two store-changing calls and the doctor's checks.
// The service fills every unset slot with its default when it is built; a test replaces one to
// record or script it.
//
// Threads: every slot may be called from any request thread or worker, several at once. The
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

using CatalogRefreshFunc = std::function<boost::asio::awaitable<Result<state::PersistentState>>(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    std::vector<std::string> base_urls)>;
using SetFavoriteFunc = std::function<boost::asio::awaitable<Result<state::PersistentState>>(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    std::string node_id, bool favorite, std::vector<std::string> base_urls,
    std::string expected_user_number)>;

using DisconnectChannelFunc = std::function<boost::asio::awaitable<Status>(
    Context ctx, const apiutil::BackendEnv& env, std::string client_version, std::string channel_id,
    std::vector<std::string> base_urls, state::PersistentState st)>;

struct ServiceSeams {
  // Reinstalls the kill-switch guard for the stored setting; none: killSwitchPolicy::repair.
  std::function<std::pair<state::KillSwitchStatus, Error>(const Context&, Service&)>
      RepairKillSwitch;
  // Repairs the network left behind by a crashed run; none: Service::RepairVPN (the start-up
  // monitor, the runtime's monitor, then the packet controller's repair).
  std::function<std::pair<VPNRepairResult, Error>(const Context&, Service&)> RepairVPN;
  // The one write of the kill-switch, mode and local-network commands: loads, changes and saves
  // the state; none: the store's UpdateWithHooks without hooks. Tests fail a chosen write here.
  std::function<Result<state::PersistentState>(
      state::Store&, const std::function<Status(state::PersistentState&)>& mutate)>
      updateState;
  // Starts the delayed release check and the hourly one and returns at once; none: the
  // service's own (updateChecks, update_checks.h).
  std::function<void(const Context&, Service&)> StartupUpdateCheck;
  // Refuses a start-up connect while a required update blocks connecting; none: the connection
  // orchestrator's required-update refusal for "node" and "smart" sources.
  std::function<Error(const state::LastConnectTarget& target, const std::string& source)>
      startupAutoConnectUpdateGate;
  // Called by every system-proxy reconcile request after the agents' nudges are queued; never
  // blocks. None: nothing. Tests record the reasons through it.
  std::function<void(Service&, const std::string& reason)> reconcileSystemProxy;
  // Steps of a disconnect, a teardown and the close that the PAC service, the system-proxy
  // scheduler and the remote channel release fill; none: nothing to do.
  std::function<Status(Service&)> closePACService;
  std::function<void(Service&)> stopPACAssetRegenerationTimer;
  // Closes the system-proxy scheduler when one exists.
  std::function<Status(Service&)> closeSystemProxyScheduler;
  // Queues the backend release of a record's node channel, to be sent once `after` is done (none:
  // nothing to wait for); never blocks.
  std::function<void(Service&, std::shared_ptr<runtimeState> rt,
                     std::shared_ptr<runtimeLocalTeardown> after)>
      queueRemoteChannelDisconnect;
  // The backend's release of one node channel; none: catalogapi::DisconnectChannel.
  DisconnectChannelFunc disconnectChannel;
  // The catalog client's fetch and favourite change; none: catalogapi::Refresh and SetFavorite.
  CatalogRefreshFunc Refresh;
  SetFavoriteFunc SetFavorite;
  // Starts a node latency run over the nodes, with the refresh's reason; none: no probes.
  std::function<void(const std::vector<state::Node>&, const std::string& reason)> startNodePing;
  // The doctor's checks over the file locations and one status; none: diag::BuildDoctorReport.
  std::function<state::DoctorReport(const config::Paths&, const state::DaemonStatus&)>
      buildDoctorReport;
  // The start-up auto-connect attempt's recovery connect; none: the connection orchestrator's
  // (the route-not-implemented sentinel without one).
  std::function<std::pair<state::DaemonStatus, Error>(const Context&)> startupRecoveryConnect;
  // The monitor a failed start-up auto-connect waits on before it retries; none: the unavailable
  // monitor (the attempt then retries on its timer alone).
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newStartupAutoConnectNetworkMonitor;
};

}  // namespace velto::control
