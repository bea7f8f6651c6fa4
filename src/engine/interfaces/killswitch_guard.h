// The kill-switch guard: the enforcement behind the kill switch (filtering rules that block
// traffic outside the tunnel).
//
// Ownership and threads: the control service holds one guard for its lifetime; a guard handed to
// its constructor stays the caller's, one made by the service's factory is the service's. The
// service calls Enable and Disable only under its runtime command lock, Status from any thread at
// any time; an implementation must allow Status concurrently with itself and with the others.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/interfaces/records.h"

namespace velto::killswitch {

// A guard change's report: the status is meaningful also when the change failed.
struct Outcome {
  engine::KillSwitchStatus Status;
  Error Err;
};

class Guard {
 public:
  virtual ~Guard() = default;
  // Checks the enforcement against the effective state without changing it; never fails.
  virtual engine::KillSwitchStatus Status(const Context& ctx,
                                          const engine::KillSwitchState& st) = 0;
  // Installs the enforcement; a success with a guard word other than "active" is possible.
  virtual Outcome Enable(const Context& ctx, const engine::KillSwitchState& st) = 0;
  virtual Outcome Disable(const Context& ctx) = 0;
};

// Optional (found with dynamic_cast): the WireGuard endpoints ("host:port") the rules are to
// let through outside the tunnel; an empty list drops them. Called under the runtime command lock
// before the guard is enabled again for the mode; never blocks.
class WireGuardEndpointSetter {
 public:
  virtual ~WireGuardEndpointSetter() = default;
  virtual void SetWireGuardEndpoints(const std::vector<std::string>& endpoints) = 0;
};

}  // namespace velto::killswitch
