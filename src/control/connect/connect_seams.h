// The connect path's calls out of the orchestration: the backend's node, address and heartbeat
// calls, the checks of a started runtime, and the launch's companions in the service (the kill
// switch's WireGuard endpoints, the PAC service, the endpoint watcher, the split-list prefetch,
// the system proxy's boundary reconcile).
//
//   connectOptions o;                      // o.seams none: connectSeams itself
//   o.seams = std::make_shared<daemonConnectSeams>(...);   // the composition's split prefetch
//
// Each method's body is the daemon's: the backend client awaited on the service's loop and the
// service's components reached through the host. The daemon's composition overrides the split
// prefetch, which belongs to a component connect does not see; a test derives and overrides
// what it scripts. Calls come from the connect path's coroutines and blocking steps, never under
// a lock of the orchestration's; the object outlives the connection service that holds it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogapi/catalogapi.h"
#include "connectconfig/connectconfig.h"
#include "control/service/connect_host.h"
#include "state/persistent_state.h"

namespace velto::control {

class connectSeams {
 public:
  virtual ~connectSeams() = default;

  // ---- the backend ----
  // The node connect: catalogapi::ConnectNodeWithState on the service's loop.
  virtual boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> connectNodeWithState(
      ConnectHost& svc, Context ctx, std::string version, std::string ref,
      state::PersistentState st);
  // The smart selection: catalogapi::ConnectSmartWithState on the service's loop.
  virtual boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> connectSmartWithState(
      ConnectHost& svc, Context ctx, std::string version, std::string selector, bool group,
      state::PersistentState st);
  // The WireGuard client registration on a node: the assigned addresses.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> fetchWireGuardAssignedAddresses(
      ConnectHost& svc, Context ctx, std::string language, std::string version,
      std::string device_id, connectconfig::WireGuardNodeMetadata meta,
      std::string client_public_key);
  // The session heartbeat's request and the base URLs it tries, over the backend environment.
  virtual boost::asio::awaitable<Result<catalogapi::HeartbeatResult>> sendHeartbeat(
      ConnectHost& svc, Context ctx, std::string version, catalogapi::HeartbeatRequest req);
  virtual std::vector<std::string> resolveAPIBaseURLs(ConnectHost& svc,
                                                      const std::vector<std::string>& explicit_urls,
                                                      const state::PersistentState& st);

  // ---- the checks of a started runtime ----
  // The hot upstream check of a veltovpn runtime: (handled, error); (false, none) without the
  // capability. A round trip through the upstream, awaited.
  virtual boost::asio::awaitable<std::pair<bool, Error>> verifyVeltoVPNNodeRuntime(
      Context ctx, std::shared_ptr<packet::Runtime> rt);
  // A started WireGuard candidate's handshake: "wireguard runtime is nil" for none, a runtime
  // that cannot wait for a handshake passes at once, else its handshake within 5 seconds on the
  // clock, derived from ctx. Awaited: the wait is the runtime's timers, no thread's.
  virtual boost::asio::awaitable<Status> waitWireGuardRuntimeHealthy(
      Context ctx, std::shared_ptr<packet::Runtime> rt, Clock& clock);

  // ---- what a live connection starts in the service ----
  virtual void updateKillSwitchWireGuardEndpoints(ConnectHost& svc,
                                                  const std::vector<std::string>& endpoints);
  virtual Status ensurePACServiceForLocalProxy(ConnectHost& svc, const Context& ctx);
  // The failover of wireguard.h.
  virtual void startWireGuardEndpointWatcher(ConnectHost& svc,
                                             const std::shared_ptr<runtimeState>& rt);
  // Nothing here: the split settings are a component of the service's that the composition
  // reaches.
  virtual void prefetchSplitBuiltinListsForMode(const state::ModeState& mode,
                                                const std::string& reason);
  // The scheduler's start, then the agents' nudges.
  virtual void requestSystemProxyBoundaryReconcile(ConnectHost& svc, const std::string& reason);
};

}  // namespace velto::control
