// What lets a running packet runtime (veltovpn or WireGuard) live through a mode change: the
// record of the mode it applied, the in-place reloads of its mode and local network, keeping it
// when the transport only moves between "auto" and its own transport, the kill-switch guard
// brought back to "active" after a change, the guarded switch of the local network to "direct"
// with its full rollback, and the restores after a failed switch.
//
//   auto command = svc.runtimeCommands().lockCommand();   // the mode commands hold it
//   auto [handled, err] = reuseRuntimeAfterAutoModeSwitch(conn, ctx, false, previous, requested);
//   directLANCommit out = commitDirectLANLocked(conn, ctx, true, false, mode);
//
// Locks: every function runs under the runtime command lock its caller took. The slot, the
// stored mode and kill switch are read under the state lock; the applied mode is replaced under
// it only for the runtime that was reloaded. Every kill-switch, reload and rollback step runs on
// a 5-second context of its own (from the background, or from the request without its
// cancellation), so that a cancelled request cannot leave the guard or the runtime half-changed.
//
// Messages that begin with "%w: " wrap ErrSafetyInvariant.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "state/killswitch.h"
#include "state/mode.h"

namespace velto::control {

class ConnectHost;
class connectionService;
struct runtimeState;

// The part of a mode a packet runtime applies: transport, policy, region, the effective local
// network and, for veltovpn only, the effective split profile.
state::ModeState packetModeSnapshot(const state::ModeState& mode);

// At a mode boundary: the system-proxy boundary reconcile (the scheduler's start, then the
// agents' nudges) and the prefetch of the split lists a mode uses, both under `reason`.
void modeBoundaryReconcile(connectionService& conn, const std::string& reason);
void modePrefetchSplitLists(connectionService& conn, const state::ModeState& mode,
                            const std::string& reason);

// Waits up to 30 seconds (within ctx) for earlier runtime teardowns, refusing during shutdown.
// A coroutine: the wait holds no thread.
boost::asio::awaitable<Status> waitModeSwitchTeardown(ConnectHost& svc, Context ctx);

// In-place reloads of the live runtime: (applied, error). Not applied, without an error, when
// the slot holds no runtime of that transport or it cannot reload; a controller that cannot
// prepare veltovpn settings leaves the reload to a rebuild. An applied reload records the mode's
// snapshot as the runtime's applied mode while the slot still holds that runtime.
std::pair<bool, Error> reloadActiveVeltoVPNMode(connectionService& conn, const Context& ctx,
                                                const state::ModeState& mode);
std::pair<bool, Error> reloadActiveWireGuardLocalNetwork(connectionService& conn,
                                                         const state::ModeState& mode);
// The mode's local network applied to the live runtime ("auto" taken as the running protocol
// with policy "global"), with the boundary reconcile (and for veltovpn the split-list prefetch)
// under `reason` when it applied.
std::pair<bool, Error> reloadActiveLocalNetworkMode(connectionService& conn,
                                                    const std::string& reason,
                                                    const state::ModeState& mode);

// (handled, error): the live packet runtime kept when the transport moves between "auto" and
// its own transport, reloaded when the local network (or veltovpn split) in effect changes.
// Not handled (nothing changed) otherwise, or when a veltovpn reload does not apply.
std::pair<bool, Error> reuseRuntimeAfterAutoModeSwitch(connectionService& conn, const Context& ctx,
                                                       bool guard_reconciled,
                                                       const state::ModeState& previous,
                                                       const state::ModeState& requested);
// The guard repaired for the stored mode and required "active"; unless forced, nothing when it
// already is.
Status reconcileModeKillSwitchLocked(ConnectHost& svc, bool force);
Status requireActiveModeGuard(const Error& err, const state::KillSwitchStatus& status);

// A failed rollback's runtime, cleared from the slot and still to be closed and disconnected,
// with the rollback's context (closeDirectLANRollback).
struct directLANClose {
  std::shared_ptr<runtimeState> rt;
  Context ctx;
  CancelFunc cancel;
};
struct directLANCommit {
  state::ModeState mode;  // the stored mode on success
  state::KillSwitchStatus status;
  Error err;
  std::optional<directLANClose> close;  // only with err
};
// "direct" committed while the kill switch stays enabled: the runtime reloaded (or, with no
// runtime and prepare_when_idle, the controller prepared), the kill-switch policy installed and
// found active, then stored (with allow-LAN and its time when record_allow_lan). A failure after
// the reload undoes every step; a runtime that cannot be put back is cleared, and left in
// `close` for the caller to close and disconnect, awaited, as the rollback's last step. Blocking:
// the packet filter, the runtime's reload and the store's file.
directLANCommit commitDirectLANLocked(connectionService& conn, const Context& ctx,
                                      bool prepare_when_idle, bool record_allow_lan,
                                      const state::ModeState& current);
// The same on the pool's blocking side, with the rollback's close awaited.
boost::asio::awaitable<directLANCommit> commitDirectLAN(connectionService& conn, Context ctx,
                                                        bool prepare_when_idle,
                                                        bool record_allow_lan,
                                                        state::ModeState current);
// The close a failed rollback left (none: nothing), awaited once earlier runtimes are gone: `err`
// with the close's error joined after it.
boost::asio::awaitable<Error> closeDirectLANRollback(ConnectHost& svc,
                                                     std::optional<directLANClose> close,
                                                     Error err);
// Back to `mode` after a failed direct commit: the live runtime reloaded when it can be (on the
// blocking side), else cleared and its close awaited.
boost::asio::awaitable<Status> restoreRuntimeAfterFailedDirectMode(connectionService& conn,
                                                                   state::ModeState mode);
// The previous mode's transport, policy, region and split settings stored again (for an
// attempted veltovpn also its remembered veltovpn settings and the local network), then the
// guard reconciled when the kill switch is on.
Status restorePacketModeAfterFailedSwitch(connectionService& conn, const state::ModeState& previous,
                                          const state::ModeState& attempted);

}  // namespace velto::control
