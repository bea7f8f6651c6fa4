// Running and checking network operations: runWindowsOperation performs one operation through
// the network API; validateWindowsSnapshotOperations checks the reverts a crashed daemon left
// in a snapshot before any of them runs; filterWindowsTrackedReverts takes out of a revert list
// the bypass-route and DNS reverts that the network handle tracks apart.
//
// runWindowsOperation neither retries nor rolls back: the caller decides (an apply reverts what
// it did, a revert keeps the first error isIgnorableWindowsRevertError refuses and goes on).
//
// Threads: no state; any thread.
#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/network_api.h"

namespace velto::packetnet {

// The context's error first; an empty kind does nothing; an unknown kind fails with
// "unsupported windows network operation %q". The API's error is returned as it is.
Status runWindowsOperation(const Context& ctx, windowsNetworkAPI& api, const windowsOperation& op);

// The first invalid operation's error; only the revert kinds ("set_metric", "set_mtu",
// "delete_address", "delete_route", "set_dns") can be valid.
Status validateWindowsSnapshotOperations(const std::vector<windowsOperation>& ops);

// The reverts that are neither one of the bypass routes' "delete_route" nor one of the DNS
// reverts, compared by JSON text, each tracked revert taking out one copy.
std::vector<windowsOperation> filterWindowsTrackedReverts(
    const std::vector<windowsOperation>& reverts, const std::vector<windowsBypassRoute>& bypass,
    const std::vector<windowsOperation>& dnsReverts);

}  // namespace velto::packetnet
