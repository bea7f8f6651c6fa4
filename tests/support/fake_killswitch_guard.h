// The shared fake kill-switch guard (header-only): scripted answers (Disable's apart), a call log,
// the states Enable was given, hooks that run inside Status, Enable and Disable, and a hold that
// keeps Enable and Disable waiting, so a test can act while a change or an observation is under
// way. It offers the
// optional WireGuard endpoint list and keeps every list it is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/interfaces/killswitch_guard.h"
#include "support/fakeruntime.h"

namespace velto::testing {

class FakeKillSwitchGuard : public killswitch::Guard, public killswitch::WireGuardEndpointSetter {
 public:
  engine::KillSwitchStatus Status(const Context& ctx, const engine::KillSwitchState& st) override {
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
  // on_enable (outside the lock) may answer instead of status and enable_error, e.g. after
  // waiting for the context.
  killswitch::Outcome Enable(const Context& ctx, const engine::KillSwitchState& st) override {
    log.Record("Enable");
    WaitWhileHeld();
    std::function<std::optional<killswitch::Outcome>(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      last_state = st;
      enabled_states.push_back(st);
      hook = on_enable;
    }
    if (hook) {
      if (std::optional<killswitch::Outcome> out = hook(ctx)) return *out;
    }
    std::lock_guard lk(mu);
    return {status, enable_error};
  }
  // on_disable (outside the lock) may answer instead of disable_status and disable_error.
  killswitch::Outcome Disable(const Context& ctx) override {
    log.Record("Disable");
    WaitWhileHeld();
    std::function<std::optional<killswitch::Outcome>(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      hook = on_disable;
    }
    if (hook) {
      if (std::optional<killswitch::Outcome> out = hook(ctx)) return *out;
    }
    std::lock_guard lk(mu);
    return {disable_status ? *disable_status : status, disable_error};
  }

  // While held, Enable and Disable wait after logging until Release; WaitHeld waits (up to 30 s)
  // until one of them is waiting.
  void Hold() {
    std::lock_guard lk(mu);
    holding = true;
  }
  void Release() {
    std::lock_guard lk(mu);
    holding = false;
    cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return held > 0; });
  }
  // Every state Enable was given, oldest first.
  std::vector<engine::KillSwitchState> EnabledStates() {
    std::lock_guard lk(mu);
    return enabled_states;
  }
  void SetWireGuardEndpoints(const std::vector<std::string>& endpoints) override {
    std::string joined;
    for (const std::string& e : endpoints) joined += (joined.empty() ? "" : ",") + e;
    log.Record("SetWireGuardEndpoints " + joined);
    std::lock_guard lk(mu);
    endpoint_lists.push_back(endpoints);
  }
  std::vector<std::vector<std::string>> EndpointLists() {
    std::lock_guard lk(mu);
    return endpoint_lists;
  }

  std::mutex mu;
  std::condition_variable cv;
  engine::KillSwitchStatus status{.Guard = "active", .Platform = "fake"};
  Error enable_error;
  // Disable's answer: disable_status when set, else status; and disable_error.
  std::optional<engine::KillSwitchStatus> disable_status;
  Error disable_error;
  std::function<std::optional<killswitch::Outcome>(const Context&)> on_disable;
  std::vector<engine::KillSwitchState> enabled_states;
  bool holding = false;
  int held = 0;
  engine::KillSwitchState last_state;
  std::function<void(const Context&)> on_status;
  std::function<std::optional<killswitch::Outcome>(const Context&)> on_enable;
  std::vector<std::vector<std::string>> endpoint_lists;
  FakeCallLog log;

 private:
  void WaitWhileHeld() {
    std::unique_lock lk(mu);
    if (!holding) return;
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return !holding; });
    --held;
  }
};

}  // namespace velto::testing
