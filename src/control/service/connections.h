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
};

}  // namespace velto::control
