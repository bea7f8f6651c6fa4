// What the service falls back on where this platform has no engine yet: the kill-switch guard
// without enforcement and the network monitor that is not there.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "engine/interfaces/killswitch_guard.h"
#include "engine/interfaces/netmon.h"

namespace velto::control {

// The guard of a platform without kill-switch enforcement.
class unsupportedKillSwitchGuard final : public killswitch::Guard {
 public:
  static constexpr std::string_view kNotImplemented =
      "kill-switch guard is not implemented on this platform yet";
  engine::KillSwitchStatus Status(const Context& ctx, const engine::KillSwitchState& st) override;
  killswitch::Outcome Enable(const Context& ctx, const engine::KillSwitchState& st) override;
  killswitch::Outcome Disable(const Context& ctx) override;
};

// No network monitor on this platform yet: always the not-implemented error.
Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor();

}  // namespace velto::control
