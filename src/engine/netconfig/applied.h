// What a tunnel process asks of the applied network configuration it runs over, beyond the
// packet runtime's own capabilities (engine/interfaces/packet_parts.h): its socket binder, the
// reconfigure hook it runs after a network change, the update of its route exceptions, and the
// runtime status a process may mark. Each is a capability of its own, found with packet::As on
// the network handle; a handle offers only those it has.
//
// Threads: the hook runs on the applied configuration's monitor task, and synchronously inside
// UpdateExceptions (cause reconfigureCauseExceptionUpdate) on the caller's thread, with the
// configuration's reconfiguration lock held: a hook must not call back into UpdateExceptions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/netconfig/binder.h"
#include "engine/netconfig/plan.h"

namespace velto::netconfig {

// Why ApplyResult runs.
enum class networkReconfigureCause : uint8_t {
  reconfigureCauseNetworkChange = 0,    // the monitor loop saw the primary move
  reconfigureCauseManualRepair = 1,     // Repair
  reconfigureCauseExceptionUpdate = 2,  // UpdateExceptions, asked for by the process itself
};

// The four optional callbacks of a process; an absent one is skipped.
struct networkReconfigureHook {
  std::function<Status(const Context&)> UpdateBind;
  std::function<Status(const Context&, const ReconfigureResult&, networkReconfigureCause)>
      ApplyResult;
  std::function<Status(const Context&)> RefreshInfrastructure;
  std::function<Status(const Context&)> NetworkUnavailable;
};

class SocketBinderProvider {
 public:
  virtual ~SocketBinderProvider() = default;
  // The primary binder, or none.
  virtual std::shared_ptr<Binder> SocketBinder() = 0;
};

class NetworkReconfigureHookSetter {
 public:
  virtual ~NetworkReconfigureHookSetter() = default;
  // Installs the hook (replacing one installed before); returns the function that clears it.
  virtual std::function<void()> SetReconfigureHook(networkReconfigureHook hook) = 0;
};

class WireGuardLANBypassUpdater {
 public:
  virtual ~WireGuardLANBypassUpdater() = default;
  // Replaces the route exceptions (the peer endpoints' and the LAN bypass routes).
  virtual Status UpdateExceptions(const Context& ctx,
                                  const std::vector<RouteException>& exceptions) = 0;
};

class PacketRuntimeStatusSetter {
 public:
  virtual ~PacketRuntimeStatusSetter() = default;
  virtual void setPacketRuntimeStatus(const engine::TunnelState& state, std::string reason) = 0;
};

}  // namespace velto::netconfig
