/*
 * Applies a network plan as a unit and returns a handle that can later revert it. The dialer is
 * switched to the primary routes first, then the operations are built, the optional callback
 * receives a snapshot, and only then does the machine change. A failure on the way undoes the
 * operations already run and gives the dialer its earlier state back. A stored snapshot can be
 * reverted later through the same handle type, without the original handle.
 */
#include "engine/packetnet/configurator.h"

#include "base/format.h"
#include "engine/packetnet/runner.h"
#include "engine/packetnet/status.h"

namespace velto::packetnet {

boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>>
windowsWireGuardConfigurator::Apply(Context ctx, netconfig::Plan plan, netmon::Primary primary,
                                    windowsBeforeApply before) {
  co_return co_await apply(std::move(ctx), std::move(plan), std::move(primary), true,
                           std::move(before));
}

boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>>
windowsWireGuardConfigurator::ApplyWithoutDNS(Context ctx, netconfig::Plan plan,
                                              netmon::Primary primary, windowsBeforeApply before) {
  co_return co_await apply(std::move(ctx), std::move(plan), std::move(primary), false,
                           std::move(before));
}

boost::asio::awaitable<Result<std::shared_ptr<windowsNetworkHandle>>>
windowsWireGuardConfigurator::apply(Context ctx, netconfig::Plan plan, netmon::Primary primary,
                                    bool withDNS, windowsBeforeApply before) {
  using Out = std::shared_ptr<windowsNetworkHandle>;
  // setState returns the state it replaces, which must be kept because the error exits below put
  // it back. On success the dialer stays bound to the primary routes.
  const netconfig::controlPlaneBindState previous =
      netconfig::setState(dialer, true, primary.IPv4, primary.IPv6);
  auto restoreDialer = [&] {
    netconfig::setState(dialer, previous.active, previous.primary.IPv4, previous.primary.IPv6);
  };
  netconfig::Plan applied = cloneNetconfigPlan(plan);
  // Only the copy given to the builder loses its DNS settings; the handle below keeps the plan as
  // it was passed in.
  if (!withDNS) applied.DNS = {};
  windowsOperationBuilder builder{.api = api, .resolveHost = resolveHost};
  Result<windowsBuiltOperations> built =
      co_await builder.buildOperations(ctx, primary.IPv4, primary.IPv6, std::move(applied));
  if (!built) {
    restoreDialer();
    co_return Fail(built.error());
  }
  // The partial revert below takes reverts by operation index, so lists of unequal length are
  // refused before anything runs.
  if (built->ops.size() != built->reverts.size()) {
    restoreDialer();
    co_return Fail(errors::Errorf("windows network config operation/revert mismatch: %d != %d",
                                  built->ops.size(), built->reverts.size()));
  }
  auto [name, index] = windowsPrimaryInterface(primary);
  windowsNetworkHandle::Fields f{
      .api = api,
      .resolveHost = resolveHost,
      .dialer = dialer,
      .clock = clock,
      .reverts =
          filterWindowsTrackedReverts(built->reverts, built->bypassRoutes, built->dnsReverts),
      .repairOps = built->repairOps,
      .dnsReverts = built->dnsReverts,
      .plan = cloneNetconfigPlan(plan),
      .primary = primary,
      .primaryInterface = name,
      .primaryIfindex = index,
      .controlPlaneBind = {.active = true, .primary = primary},
      .tunnel = built->tunnel,
      .bypassRoutes = built->bypassRoutes,
      .resolvedEndpoints = built->resolvedEndpoints,
  };
  auto handle = std::make_shared<windowsNetworkHandle>(std::move(f));
  // The callback gets the snapshot before the first operation, so a caller can store it ahead of
  // any change. If it fails, only the dialer needs restoring.
  if (before) {
    Result<std::vector<uint8_t>> snap = handle->Snapshot();
    Status st = snap ? before(*snap) : Status(Fail(snap.error()));
    if (!st) {
      restoreDialer();
      co_return Fail(st.error());
    }
  }
  for (size_t i = 0; i < built->ops.size(); ++i) {
    Status st = runWindowsOperation(ctx, *api, built->ops[i]);
    if (st) continue;
    // Undoes only what succeeded: a failure at i = 3 reverts entries 0, 1 and 2. It uses the
    // builder's complete list rather than the handle's filtered one, and no dialer, which is
    // restored separately below.
    windowsNetworkHandle partial({.api = api,
                                  .dialer = nullptr,
                                  .clock = clock,
                                  .reverts = std::vector<windowsOperation>(
                                      built->reverts.begin(), built->reverts.begin() + i)});
    (void)partial.RevertWithContext(ctx);
    restoreDialer();
    co_return Fail(st.error());
  }
  // The handle is still local to this call, so nothing else can be using it. From here on all
  // operations have run, and a failure reverts through the full handle.
  if (Status st = handle->repairInterfaceRoutesLocked(ctx); !st) {
    (void)handle->RevertWithContext(ctx);
    restoreDialer();
    co_return Fail(errors::Errorf("verify windows VPN routes after apply: %w", st.error()));
  }
  co_return Out(std::move(handle));
}

Status windowsWireGuardConfigurator::RestoreSnapshot(const Context& ctx,
                                                     const std::vector<uint8_t>& data) {
  return RestoreSnapshot(ctx,
                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Status windowsWireGuardConfigurator::RestoreSnapshot(const Context& ctx, std::string_view data) {
  // Empty data means there is nothing to undo and counts as success.
  if (data.empty()) return {};
  Result<windowsNetworkSnapshot> snap = decodeWindowsNetworkSnapshot(data);
  if (!snap) return Fail(snap.error());
  // The decoded operations are validated before the first one runs, so a rejected snapshot changes
  // nothing.
  if (Status st = validateWindowsSnapshotOperations(snap->Reverts); !st) return st;
  // A temporary handle with just the reverts and what is needed to run them; it has no plan,
  // routes or repair operations.
  windowsNetworkHandle h({.api = api, .dialer = dialer, .clock = clock, .reverts = snap->Reverts});
  return h.RevertWithContext(ctx);
}

}  // namespace velto::packetnet
