// The kill-switch views of a stored setting (see state/killswitch.h for the normalised form): the
// state in force for a mode, and a guard's status normalised against the stored setting.
#pragma once

#include "state/killswitch.h"
#include "state/mode.h"

namespace velto::control {

state::KillSwitchState effectiveKillSwitchStateForMode(const state::KillSwitchState& st,
                                                       const state::ModeState& mode);
state::KillSwitchStatus normalizeKillSwitchStatus(state::KillSwitchStatus status,
                                                  const state::KillSwitchState& st);

}  // namespace velto::control
