#include "control/service/platform_fallbacks.h"

#include "base/format.h"
#include "base/sentinels.h"

namespace velto::control {

state::KillSwitchStatus unsupportedKillSwitchGuard::Status(const Context&,
                                                           const state::KillSwitchState& st) {
  state::KillSwitchStatus out = state::DefaultKillSwitchStatusForState(st);
  if (st.Enabled) out.LastError = std::string(kNotImplemented);
  return out;
}

killswitch::Outcome unsupportedKillSwitchGuard::Enable(const Context&,
                                                       const state::KillSwitchState& st) {
  state::KillSwitchStatus out = state::DefaultKillSwitchStatusForState(st);
  out.Guard = "unenforced";
  out.LastError = std::string(kNotImplemented);
  return {out,
          errors::Errorf("%w: %s", ErrControlRouteNotImplemented, std::string(kNotImplemented))};
}

killswitch::Outcome unsupportedKillSwitchGuard::Disable(const Context&) {
  return {state::DefaultKillSwitchStatusForState(state::KillSwitchState{}), Error()};
}

Result<std::unique_ptr<netmon::Monitor>> newUnavailableNetworkMonitor() {
  return std::unexpected(
      errors::Errorf("%w: network monitor is not available", ErrControlRouteNotImplemented));
}

}  // namespace velto::control
