// What the control service holds of connection orchestration: the connect entry points. The
// orchestration (src/control/connect) sits above the service and talks back to it through the
// service's ConnectHost (control/service/connect_host.h); the service only forwards the control
// API's connects and the start-up recovery connect to it. Declared here, beside what the two
// share, so that the service holds it without depending on connect's library.
//
// Ownership and threads: the service owns the one instance from its construction until it is
// destroyed, after Close; every method may be called from any request thread or worker, several
// at once: the runtime command lock orders them. The control API's commands are coroutines on the
// I/O pool: they await their locks without parking a thread (never await them from a thread of
// the pool's blocking side that the command needs).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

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

  using DS = state::DaemonStatus;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  // The recorded reconnect target.
  virtual awaitable<Result<DS>> ConnectDefault(Context ctx) = 0;
  // A configuration file, read with the rights of the caller in `ctx` (see caller.h).
  virtual awaitable<Result<DS>> ConnectConfig(Context ctx, std::string path,
                                              std::string protocol) = 0;
  // An imported profile by ID, or (unless `id_only`) by name.
  virtual awaitable<Result<DS>> connectProfile(Context ctx, std::string ref, bool id_only) = 0;
  virtual awaitable<Result<DS>> ConnectNode(Context ctx, std::string node_id) = 0;
  virtual awaitable<Result<DS>> ConnectSmart(Context ctx, std::string selector) = 0;
  virtual awaitable<Result<DS>> ConnectGroup(Context ctx, std::string group) = 0;
  // The recorded start-up recovery target (the start-up auto-connect's attempt).
  virtual awaitable<std::pair<DS, Error>> connectStartupRecovery(Context ctx) = 0;
  // Moves the live runtime's local proxy to the listeners (runtime command lock held): the
  // socks5 listener's host and port are checked first, even with no runtime.
  virtual awaitable<proxyRestartOutcome> restartActiveProxyRuntime(
      std::vector<state::Listener> listeners) = 0;
  // The required-update refusal of a "node" or "smart" connect; none for other kinds.
  virtual Error connectAllowedByUpdate(std::string_view kind) {
    (void)kind;
    return Error();
  }

  // ---- the mode and kill-switch commands (the mode policy); without it they answer 501 ----
  // Only transport, policy, region and the two split profiles of `request` are read.
  virtual awaitable<Result<state::ModeState>> SetModeContext(Context ctx,
                                                             state::ModeState request) {
    (void)ctx;
    (void)request;
    co_return Fail(ErrControlRouteNotImplemented);
  }
  // "direct" or "protected" (any case, blanks around it).
  virtual awaitable<Result<state::ModeState>> SetLocalNetworkPreference(std::string word) {
    (void)word;
    co_return Fail(ErrControlRouteNotImplemented);
  }
  virtual awaitable<Result<state::ModeState>> SetProxyLANPreference(bool enabled) {
    (void)enabled;
    co_return Fail(ErrControlRouteNotImplemented);
  }
  // The normalised status, informative also beside an error.
  virtual awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchAllowLAN(Context ctx,
                                                                                     bool allow) {
    (void)ctx;
    (void)allow;
    co_return std::pair<state::KillSwitchStatus, Error>(state::KillSwitchStatus(),
                                                        ErrControlRouteNotImplemented);
  }
  // "off", "on" or "lockdown", compared exactly.
  virtual awaitable<std::pair<state::KillSwitchStatus, Error>> SetKillSwitchMode(Context ctx,
                                                                                 std::string mode) {
    (void)ctx;
    (void)mode;
    co_return std::pair<state::KillSwitchStatus, Error>(state::KillSwitchStatus(),
                                                        ErrControlRouteNotImplemented);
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
