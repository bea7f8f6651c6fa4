// What the control service holds of connection orchestration: the connect entry points. The
// orchestration (src/control/connect) sits above the service and talks back to it through the
// service's ConnectHost (connect_host.h); the service only forwards the control API's connects
// and the start-up recovery connect to it.
//
// Ownership and threads: the service owns the one instance from its construction until it is
// destroyed, after Close; every method may be called from any request thread or worker, several
// at once: the runtime command lock orders them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sentinels.h"
#include "engine/interfaces/packet.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"

namespace velto::control {

// What moving the live runtime's local proxy to new listeners did.
struct proxyRestartOutcome {
  bool restarted = false;
  std::optional<Context> ctx;  // the runtime's context when restarted
  Error err;
};

class connectionOrchestrator {
 public:
  virtual ~connectionOrchestrator() = default;

  // The recorded reconnect target.
  virtual Result<state::DaemonStatus> ConnectDefault(const Context& ctx) = 0;
  // A configuration file, read with the rights of the caller in `ctx` (see caller.h).
  virtual Result<state::DaemonStatus> ConnectConfig(const Context& ctx, std::string path,
                                                    std::string protocol) = 0;
  // An imported profile by ID, or (unless `id_only`) by name.
  virtual Result<state::DaemonStatus> connectProfile(const Context& ctx, std::string ref,
                                                     bool id_only) = 0;
  virtual Result<state::DaemonStatus> ConnectNode(const Context& ctx, std::string node_id) = 0;
  virtual Result<state::DaemonStatus> ConnectSmart(const Context& ctx, std::string selector) = 0;
  virtual Result<state::DaemonStatus> ConnectGroup(const Context& ctx, std::string group) = 0;
  // The recorded start-up recovery target (the start-up auto-connect's attempt).
  virtual std::pair<state::DaemonStatus, Error> connectStartupRecovery(const Context& ctx) = 0;
  // Moves the live runtime's local proxy to the listeners (runtime command lock held): the
  // socks5 listener's host and port are checked first, even with no runtime.
  virtual proxyRestartOutcome restartActiveProxyRuntime(
      const std::vector<state::Listener>& listeners) = 0;
  // The required-update refusal of a "node" or "smart" connect; none for other kinds.
  virtual Error connectAllowedByUpdate(std::string_view kind) {
    (void)kind;
    return Error();
  }

  // ---- the mode and kill-switch commands (the mode policy); without it they answer 501 ----
  // Only transport, policy, region and the two split profiles of `request` are read.
  virtual Result<state::ModeState> SetModeContext(const Context& ctx, state::ModeState request) {
    (void)ctx;
    (void)request;
    return Fail(ErrControlRouteNotImplemented);
  }
  // "direct" or "protected" (any case, blanks around it).
  virtual Result<state::ModeState> SetLocalNetworkPreference(std::string word) {
    (void)word;
    return Fail(ErrControlRouteNotImplemented);
  }
  virtual Result<state::ModeState> SetProxyLANPreference(bool enabled) {
    (void)enabled;
    return Fail(ErrControlRouteNotImplemented);
  }
  // The normalised status, informative also beside an error.
  virtual std::pair<state::KillSwitchStatus, Error> SetKillSwitchAllowLAN(const Context& ctx,
                                                                          bool allow) {
    (void)ctx;
    (void)allow;
    return {state::KillSwitchStatus{}, ErrControlRouteNotImplemented};
  }
  // "off", "on" or "lockdown", compared exactly.
  virtual std::pair<state::KillSwitchStatus, Error> SetKillSwitchMode(const Context& ctx,
                                                                      std::string mode) {
    (void)ctx;
    (void)mode;
    return {state::KillSwitchStatus{}, ErrControlRouteNotImplemented};
  }
  // The packet runtime settings a mode starts with; false for a transport without a packet
  // runtime (the VPN repair prepares the controller with them).
  virtual std::pair<packet::PacketRuntimeSpec, bool> packetRuntimeSpecForMode(
      const state::ModeState& mode) {
    (void)mode;
    return {packet::PacketRuntimeSpec{}, false};
  }
};

}  // namespace velto::control
