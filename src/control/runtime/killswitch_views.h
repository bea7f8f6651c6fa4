// The kill-switch views of a stored setting (see state/killswitch.h for the normalised form): the
// state in force for a mode, a guard's status normalised against the stored setting, and the
// guard as the service and the connections drive it, in the daemon's records.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/killswitch_guard.h"
#include "state/killswitch.h"
#include "state/mode.h"

namespace velto::control {

// Ends a guard change (beginStatusGuardChange) on every way out of a scope.
class guardChangeScope {
 public:
  explicit guardChangeScope(std::function<void()> end) : end_(std::move(end)) {}
  ~guardChangeScope() {
    if (end_) end_();
  }
  guardChangeScope(const guardChangeScope&) = delete;
  guardChangeScope& operator=(const guardChangeScope&) = delete;

 private:
  std::function<void()> end_;
};

// A guard change's report in the daemon's records: the status is meaningful also when the change
// failed.
struct killSwitchOutcome {
  state::KillSwitchStatus Status;
  Error Err;
};

// The guard with the daemon's kill-switch records: the setting handed over as the engine's
// record, its status and outcomes given back as the daemon's. Holds the guard, not owning it.
class killSwitchGuardView {
 public:
  explicit killSwitchGuardView(killswitch::Guard& guard) : guard_(guard) {}
  state::KillSwitchStatus Status(const Context& ctx, const state::KillSwitchState& st);
  killSwitchOutcome Enable(const Context& ctx, const state::KillSwitchState& st);
  killSwitchOutcome Disable(const Context& ctx);
  // The guard itself, for its optional capabilities.
  killswitch::Guard& engine() { return guard_; }

 private:
  killswitch::Guard& guard_;
};

state::KillSwitchState effectiveKillSwitchStateForMode(const state::KillSwitchState& st,
                                                       const state::ModeState& mode);
state::KillSwitchStatus normalizeKillSwitchStatus(state::KillSwitchStatus status,
                                                  const state::KillSwitchState& st);
// Enabling refuses the proxy transport (invalid input); every other transport passes.
Status validateKillSwitchCompatibleMode(const state::ModeState& mode);

}  // namespace velto::control
