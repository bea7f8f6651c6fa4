// The engines the service makes when its options name no factory: what this build has of each
// subsystem until the subsystem itself lands.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "engine/interfaces/fakeip_owner.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/packet.h"

namespace velto::control {

// The daemon's packet controller over the TUN adapter "Velto". With the process's pool it applies
// the network of both transports through the machine's network API (the handle's work on the
// pool) and repairs stale network snapshots; without one it leaves the network alone. The tunnel
// processes this build has not yet are bound as their not-implemented answers, so such a start
// fails cleanly, undoing what it did.
std::unique_ptr<packet::Controller> newDaemonController(const std::string& recovery_root,
                                                        Clock& clock, IoPool* pool);
// For backend "daemon" the daemon controller; any other word gives none.
Result<std::unique_ptr<packet::Controller>> NewControllerWithRecoveryRoot(
    const std::string& backend, const std::string& recovery_root, Clock& clock,
    IoPool* pool = nullptr);

// The guard of a platform without kill-switch enforcement.
class unsupportedKillSwitchGuard final : public killswitch::Guard {
 public:
  static constexpr std::string_view kNotImplemented =
      "kill-switch guard is not implemented on this platform yet";
  state::KillSwitchStatus Status(const Context& ctx, const state::KillSwitchState& st) override;
  killswitch::Outcome Enable(const Context& ctx, const state::KillSwitchState& st) override;
  killswitch::Outcome Disable(const Context& ctx) override;
};

// The daemon's fake-IP owner over the pools, on the service's clock.
Result<std::unique_ptr<fakeip::Owner>> newFakeIPOwner(const fakeip::PoolOptions& opts,
                                                      Clock& clock);

// No network monitor on this platform yet: always the not-implemented error.
Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor();

}  // namespace velto::control
