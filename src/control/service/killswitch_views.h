// The kill-switch views of a stored setting (see state/killswitch.h for the normalised form): the
// state in force for a mode, and a guard's status normalised against the stored setting.
#pragma once

#include "base/error.h"
#include "state/killswitch.h"
#include "state/mode.h"

namespace velto::control {

state::KillSwitchState effectiveKillSwitchStateForMode(const state::KillSwitchState& st,
                                                       const state::ModeState& mode);
state::KillSwitchStatus normalizeKillSwitchStatus(state::KillSwitchStatus status,
                                                  const state::KillSwitchState& st);
// Enabling refuses the proxy transport (invalid input); every other transport passes.
Status validateKillSwitchCompatibleMode(const state::ModeState& mode);

}  // namespace velto::control
