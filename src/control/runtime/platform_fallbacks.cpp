#include "control/runtime/platform_fallbacks.h"

#include "base/field_copy.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "state/killswitch.h"

namespace velto::control {

namespace {

// What the stored setting implies before any guard has reported, as the guard's record.
engine::KillSwitchStatus defaultStatus(const engine::KillSwitchState& st) {
  return fieldcopy::As<engine::KillSwitchStatus>(
      state::DefaultKillSwitchStatusForState(fieldcopy::As<state::KillSwitchState>(st)));
}

}  // namespace

engine::KillSwitchStatus unsupportedKillSwitchGuard::Status(const Context&,
                                                            const engine::KillSwitchState& st) {
  engine::KillSwitchStatus out = defaultStatus(st);
  if (st.Enabled) out.LastError = std::string(kNotImplemented);
  return out;
}

killswitch::Outcome unsupportedKillSwitchGuard::Enable(const Context&,
                                                       const engine::KillSwitchState& st) {
  engine::KillSwitchStatus out = defaultStatus(st);
  out.Guard = "unenforced";
  out.LastError = std::string(kNotImplemented);
  return {out,
          errors::Errorf("%w: %s", ErrControlRouteNotImplemented, std::string(kNotImplemented))};
}

killswitch::Outcome unsupportedKillSwitchGuard::Disable(const Context&) {
  return {defaultStatus({}), Error()};
}

Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor() {
  return std::unexpected(
      errors::Errorf("%w: network monitor is not available", ErrControlRouteNotImplemented));
}

}  // namespace velto::control
