// The VPN repair: the start-up auto-connect's network monitor, the live runtime's own monitor,
// then the packet controller's repair (prepared for the stored mode when no packet runtime runs).
//
// Owns nothing. Locks: the runtime command lock for the whole repair (awaited, after the wait for
// earlier runtimes' teardowns), the record lock briefly to read the mode and the live runtime.
// Callbacks: none.
//
// Threads: repair is a coroutine on the pool; the monitors' and the controller's repairs run on
// its blocking side.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/io_pool.h"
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
    IoPool* const& pool;
    logRing& log;
  };
  explicit vpnRepair(Refs r) : r_(r) {}

  boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> repair(Context ctx);

 private:
  // The repair itself, with the runtime command lock held.
  std::pair<state::VPNRepairResult, Error> repairLocked(const Context& ctx);
  Error preparePacketRuntimeRepair(const Context& ctx);

  Refs r_;
};

}  // namespace velto::control
