// The VPN repair: the start-up auto-connect's network monitor, the live runtime's own monitor,
// then the packet controller's repair (prepared for the stored mode when no packet runtime runs).
//
// Owns nothing. Locks: the runtime command lock for the whole repair, the record lock briefly to
// read the mode and the live runtime. Callbacks: none.
#pragma once

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/log_ring.h"
#include "control/service/state_holder.h"
#include "state/results.h"

namespace velto::packet {
class Controller;
}

namespace velto::control {

class connectionOrchestrator;
class startupAutoConnect;

class vpnRepair {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    runtimeCommandLock& commands;
    startupAutoConnect& autoConnect;
    const std::unique_ptr<packet::Controller>& controller;
    const std::unique_ptr<connectionOrchestrator>& connections;
    Clock& clock;
    logRing& log;
  };
  explicit vpnRepair(Refs r) : r_(r) {}

  std::pair<state::VPNRepairResult, Error> repair(const Context& ctx);

 private:
  Error preparePacketRuntimeRepair(const Context& ctx);

  Refs r_;
};

}  // namespace velto::control
