// The network configurator: applies a network plan to the machine and gives the handle that
// undoes it (network_handle.h), and restores what a crashed daemon's snapshot file lists.
//
//   windowsWireGuardConfigurator c{.api = api, .resolveHost = r, .dialer = &dialer, .clock = &clk};
//   Result<std::shared_ptr<windowsNetworkHandle>> h =
//       co_await c.Apply(ctx, plan, primary, [&](const std::vector<uint8_t>& snap) {
//         return writeSnapshotFile(snap);   // before the first change is made
//       });
//   Status st = c.RestoreSnapshot(ctx, bytesOfAnOldFile);
//
// Apply turns the control-plane dialer on with the primary routes before anything changes (so
// the daemon's own sockets keep leaving through the physical interface), builds every operation
// and its revert before the first runs, and undoes its own changes at once when one fails,
// returning the dialer to the state it had. The optional callback gets the snapshot of every
// revert before the first operation runs, so a crash in the middle of an apply leaves a file
// that undoes it (replaying the reverts of operations that never ran is harmless: a delete of
// what is missing counts as done, a "set_*" revert puts back the value read before); its error
// fails the apply with nothing changed.
//
// RestoreSnapshot refuses a snapshot whole when any operation is not a valid revert; otherwise
// it runs the list last to first as a handle's revert does, and turns the dialer off.
//
// Threads: the configurator holds no state of its own; any number of calls at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/control_plane.h"
#include "engine/netconfig/plan.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/network_api.h"
#include "engine/packetnet/network_handle.h"

namespace velto::packetnet {

// Gets the snapshot bytes before the first operation of an apply runs.
using windowsBeforeApply = std::function<Status(const std::vector<uint8_t>& snapshot)>;

struct windowsWireGuardConfigurator : public netconfig::SnapshotRestorer {
  std::shared_ptr<windowsNetworkAPI> api;                // required
  windowsHostResolver resolveHost;                       // empty: host exceptions fail
  netconfig::ControlPlaneDialerState* dialer = nullptr;  // the daemon's; may be absent in tests
  Clock* clock = nullptr;                                // required

  windowsWireGuardConfigurator() = default;
  windowsWireGuardConfigurator(std::shared_ptr<windowsNetworkAPI> a, windowsHostResolver r,
                               netconfig::ControlPlaneDialerState* d, Clock* c)
      : api(std::move(a)), resolveHost(std::move(r)), dialer(d), clock(c) {}

  boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>> Apply(
      Context ctx, netconfig::Plan plan, netmon::Primary primary, windowsBeforeApply before = {});
  // As Apply with the plan's DNS part (servers, search and match domains) left out of the
  // operations; the handle's plan keeps it.
  boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>> ApplyWithoutDNS(
      Context ctx, netconfig::Plan plan, netmon::Primary primary, windowsBeforeApply before = {});
  Status RestoreSnapshot(const Context& ctx, std::string_view data);
  Status RestoreSnapshot(const Context& ctx, const std::vector<uint8_t>& data) override;

 private:
  boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>> apply(
      Context ctx, netconfig::Plan plan, netmon::Primary primary, bool withDNS,
      windowsBeforeApply before);
};

}  // namespace velto::packetnet
