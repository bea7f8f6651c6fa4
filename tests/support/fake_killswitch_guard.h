// The shared fake kill-switch guard (header-only): scripted answers, a call log and a hook that
// runs inside Status, so a test can act while an observation asks the guard.
#pragma once

#include <functional>
#include <mutex>

#include "engine/interfaces/killswitch_guard.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeKillSwitchGuard : public killswitch::Guard {
 public:
  state::KillSwitchStatus Status(const Context& ctx, const state::KillSwitchState& st) override {
    log.Record("Status");
    std::function<void(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      last_state = st;
      hook = on_status;
    }
    if (hook) hook(ctx);
    std::lock_guard lk(mu);
    return status;
  }
  killswitch::Outcome Enable(const Context&, const state::KillSwitchState& st) override {
    log.Record("Enable");
    std::lock_guard lk(mu);
    last_state = st;
    return {status, enable_error};
  }
  killswitch::Outcome Disable(const Context&) override {
    log.Record("Disable");
    std::lock_guard lk(mu);
    return {status, Error()};
  }

  std::mutex mu;
  state::KillSwitchStatus status{.Guard = "active", .Platform = "fake"};
  Error enable_error;
  state::KillSwitchState last_state;
  std::function<void(const Context&)> on_status;
  FakeCallLog log;
};

}  // namespace velto::testing
