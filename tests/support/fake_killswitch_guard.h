// The shared fake kill-switch guard (header-only): scripted answers, a call log and a hook that
// runs inside Status, so a test can act while an observation asks the guard. It offers the
// optional WireGuard endpoint list and keeps every list it is given.
#pragma once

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
  // on_enable (outside the lock) may answer instead of status and enable_error, e.g. after
  // waiting for the context.
  killswitch::Outcome Enable(const Context& ctx, const state::KillSwitchState& st) override {
    log.Record("Enable");
    std::function<std::optional<killswitch::Outcome>(const Context&)> hook;
    {
      std::lock_guard lk(mu);
      last_state = st;
      hook = on_enable;
    }
    if (hook) {
      if (std::optional<killswitch::Outcome> out = hook(ctx)) return *out;
    }
    std::lock_guard lk(mu);
    return {status, enable_error};
  }
  killswitch::Outcome Disable(const Context&) override {
    log.Record("Disable");
    std::lock_guard lk(mu);
    return {status, Error()};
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
  state::KillSwitchStatus status{.Guard = "active", .Platform = "fake"};
  Error enable_error;
  state::KillSwitchState last_state;
  std::function<void(const Context&)> on_status;
  std::function<std::optional<killswitch::Outcome>(const Context&)> on_enable;
  std::vector<std::vector<std::string>> endpoint_lists;
  FakeCallLog log;
};

}  // namespace velto::testing
