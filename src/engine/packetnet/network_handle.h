// The network handle: what a successful apply of a network plan made of the machine, and how to
// undo it. It keeps, for every change, the operation that reverts it (the tunnel interface's
// metric, MTU, addresses and routes in `reverts`, the bypass routes and the DNS reverts apart,
// since those change while the tunnel runs), the forward operations that repair re-checks, the
// plan, and the primary default routes the bypass routes were computed for.
//
//   Result<std::shared_ptr<windowsNetworkHandle>> h = co_await configurator.Apply(ctx, plan, p);
//   Result<std::vector<uint8_t>> snap = (*h)->Snapshot();   // the network snapshot file
//   co_await (*h)->Reconfigure(ctx, newPrimary);            // the primary route moved
//   (*h)->Revert();                                         // every change undone
//
// The network snapshot file is the compact JSON {"reverts":[...]}: the reverts, then one
// "delete_route" per installed bypass route in installation order, then the DNS reverts; it is
// run from last to first (configurator.h, RestoreSnapshot), as Revert runs the handle's lists.
//
// Reverting runs every operation whatever the ones before did, passes over what is gone already
// (Windows codes 1168 and 2), returns the first other error, and always turns the control-plane
// dialer off. It does not empty the handle: a second revert runs the same operations again.
//
// Locks: `opMu_` (asynchronous) serialises the operations that change the machine and the
// handle's bypass state (Reconfigure, UpdateExceptions, RepairSamePrimary) for their whole run,
// host name lookups included; `mu_` guards the fields for short copies and stores, so Snapshot,
// Revert, NetworkConfigStatus and TraceRouteLookup never wait for a reconfiguration's network
// work and always see a consistent state. The routing table is read outside `mu_`. The methods
// named *Locked run with `opMu_` held (or before the handle is shared); they read fields freely
// and store them under `mu_`.
//
// The control-plane dialer is the daemon's one object, not owned here; the last setter wins.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "engine/interfaces/records.h"
#include "engine/netconfig/control_plane.h"
#include "engine/netconfig/plan.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/network_api.h"
#include "engine/packetnet/route_checks.h"

namespace velto::packetnet {

// The last missing-route check: the expected routes' texts joined by a zero byte, the result,
// and when its computation began.
struct windowsRouteObserveCache {
  std::string key;
  std::vector<std::string> missing;
  std::optional<MonoTime> observedAt;
};

// 0 when the new list equals the installed one position by position, else the larger length.
int windowsBypassRouteChangeCount(const std::vector<windowsBypassRoute>& installed,
                                  const std::vector<windowsBypassRoute>& wanted);
// The DNS settings hold: the same servers in the same order; the same search domains without
// regard to letter case, unless none are expected.
bool windowsDNSSettingsSatisfied(const std::vector<OptAddr>& presentServers,
                                 const std::vector<std::string>& presentDomains,
                                 const std::vector<OptAddr>& expectedServers,
                                 const std::vector<std::string>& expectedDomains);

class windowsNetworkHandle : public netconfig::Handle, public netconfig::SnapshotHandle {
 public:
  // What the handle is made of; the configurator fills it (a restore only api, reverts and the
  // dialer).
  struct Fields {
    std::shared_ptr<windowsNetworkAPI> api;
    windowsHostResolver resolveHost;
    netconfig::ControlPlaneDialerState* dialer = nullptr;  // may be absent
    Clock* clock = nullptr;                                // required
    std::vector<windowsOperation> reverts, repairOps, dnsReverts;
    netconfig::Plan plan;
    netmon::Primary primary;
    std::string primaryInterface;
    uint32_t primaryIfindex = 0;
    netconfig::controlPlaneBindState controlPlaneBind;
    windowsInterfaceRef tunnel;
    std::vector<windowsBypassRoute> bypassRoutes;
    std::vector<netconfig::ResolvedEndpoint> resolvedEndpoints;
    windowsRouteObserveCache routeObserveCache;
  };
  explicit windowsNetworkHandle(Fields f) : f_(std::move(f)) {}

  // The snapshot file's bytes for the present state.
  Result<std::vector<uint8_t>> Snapshot() override;
  // RevertWithContext on a context that never ends.
  Status Revert() override;
  Status RevertWithContext(const Context& ctx);

  // A change of the primary default routes. The same routes (by content): the dialer set to the
  // recorded state and a full repair. New ones: the dialer on with them, the bypass routes
  // recomputed and replaced where they changed, the tunnel's settings repaired, the new state
  // recorded; on error the dialer goes back to the recorded state.
  boost::asio::awaitable<Result<netconfig::ReconfigureResult>> Reconfigure(Context ctx,
                                                                           netmon::Primary primary);
  // New route exceptions: the bypass routes recomputed for them and replaced where they changed
  // (with a rollback on failure), the exceptions and primary recorded. No dialer change, no
  // repair.
  boost::asio::awaitable<Result<netconfig::ReconfigureResult>> UpdateExceptions(
      Context ctx, std::vector<netconfig::RouteException> exceptions, netmon::Primary primary);
  // A network change that left the primary as it was: the dialer set to the recorded state, then
  // every repair operation and bypass route checked and written again where it no longer holds.
  boost::asio::awaitable<Result<netconfig::ReconfigureResult>> RepairSamePrimary(Context ctx);

  // The applied configuration as the daemon's status shows it; never fails (table read failures
  // show as " probe_error" entries).
  engine::NetworkConfigStatus NetworkConfigStatus();
  // The interface addr would leave through and whether it is the tunnel; none when the table
  // cannot say within 2 s.
  std::optional<engine::TraceLiveRoute> TraceRouteLookup(
      const Context& ctx, const std::optional<netaddr::IPText>& addr);

  // ---- with opMu_ held (or before the handle is shared) ----
  Status repairAppliedNetworkLocked(const Context& ctx);
  Status repairCoreNetworkLocked(const Context& ctx, windowsRouteTableReader& reader);
  Result<bool> repairOperationActiveLocked(const Context& ctx, windowsRouteTableReader& reader,
                                           const windowsOperation& op);
  Status repairInterfaceRoutesLocked(const Context& ctx);
  Status repairBypassRoutesWithReaderLocked(const Context& ctx, windowsRouteTableReader& reader);
  Status replaceBypassRoutesLocked(const Context& ctx,
                                   const std::vector<windowsBypassRoute>& wanted);
  Status rollbackBypassRouteChanges(const Context& ctx,
                                    const std::vector<windowsBypassRoute>& added,
                                    const std::vector<windowsBypassRoute>& replaced,
                                    const std::vector<windowsBypassRoute>& removed);
  // The missing-route check through the 2 s cache; takes mu_ itself.
  std::vector<std::string> missingInterfaceRoutesCached(std::shared_ptr<windowsNetworkAPI> api,
                                                        const std::vector<netconfig::Route>& routes,
                                                        const windowsInterfaceRef& tunnel);

  // Copies of the lists, for tests and the owner.
  std::vector<windowsOperation> reverts();
  std::vector<windowsOperation> dnsReverts();
  std::vector<windowsBypassRoute> bypassRoutes();
  netconfig::Plan plan();
  netconfig::controlPlaneBindState controlPlaneBind();
  netmon::Primary primary();

 private:
  // The snapshot's list: reverts, bypass deletes, DNS reverts.
  std::vector<windowsOperation> snapshotOperationsLocked() const;
  netconfig::controlPlaneBindState setDialer(const netconfig::controlPlaneBindState& s);
  netconfig::ReconfigureResult currentResultLocked();
  void recordPrimaryLocked(const netmon::Primary& primary);

  AsyncMutex opMu_;
  std::mutex mu_;
  Fields f_;
};

// The snapshot bytes of a list of operations ({"reverts":[...]}).
std::vector<uint8_t> windowsSnapshotBytes(const std::vector<windowsOperation>& ops);
// The first of the IPv4 and IPv6 routes with an index above 0: its name and index.
std::pair<std::string, uint32_t> windowsPrimaryInterface(const netmon::Primary& primary);

}  // namespace velto::packetnet
