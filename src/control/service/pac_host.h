// The PAC host: the PAC service of the local proxy and everything its PAC follows. It starts the
// PAC HTTP service on the stored port (and the stored port's fallback), builds the script of each
// request for the address it arrived on, rewrites the current PAC file with every persisted change
// that the PAC carries, regenerates it (debounced) after a downloaded asset changed, applies a
// change of the proxy listeners, and reports the PAC file and the access URLs of the status.
//
//   pacHost host(pacHost::Options{.paths = paths, .store = &store, .clock = &clock}, parent);
//   host.ensureForLocalProxy(runtime_ctx);   // starts it, or only rewrites the file
//   host.close();
//
// Owns: the running PAC service, the regeneration timer, the rendered-rules cache of its builds.
// Locks: `ops_mu_` serialises ensure, start, close and regeneration; it is taken after the runtime
// command lock and before the service's state lock (which the parent's pacView and publishState
// take), the store's locks and `mu_`. It is an AsyncMutex: the awaited close holds it across the
// service's close, and the other steps, called by threads, wait for it as threads. `mu_` guards
// the running service, the timer and the admission flag; only the timer's arming and stop run
// under it. The script of a request is built with no lock of the host held: Close waits for the
// service's handlers under `ops_mu_`.
// Callbacks (Parent): the state view and its publication, a runtime command, the live proxy's
// restart and the PAC close step of a listener change, the system-proxy scheduler and reconciles,
// a worker for the regeneration, the log. None is made with `mu_` held.
//
// Threads: every method is safe from any thread; the handlers run on the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/runtime/caller.h"
#include "control/runtime/orchestrator.h"
#include "control/service/pac_service.h"
#include "pac/pac.h"
#include "sockets/socketopt/socketopt.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/results.h"

namespace velto {
class IoPool;
}
namespace velto::state {
class Store;
}
namespace velto::pac {
class Runtime;
}

namespace velto::control {

// What the PAC host reads of the service in one go (under the service's state lock).
struct pacHostView {
  std::shared_ptr<const state::PersistentState> state;  // the published state; never null
  bool runtimeLive = false;
  std::vector<state::Listener> runtimeListeners;  // the live runtime's
  std::optional<uint32_t> runtimeOwnerUID;        // the live session's owner, when known

  // The listeners a PAC is built for: the live runtime's when it has some, else the stored ones,
  // else the two defaults.
  std::vector<state::Listener> effectiveListeners() const;
};

class pacHost {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual pacHostView pacView() const = 0;
    // Publishes a state the store saved (never one older than the published).
    virtual void publishState(state::PersistentState st) = 0;
    // A runtime command's start: once no local runtime teardown is left, the runtime command
    // lock (held by the guard it gives), then a state freshly read from the store; or the wait's
    // error.
    virtual boost::asio::awaitable<Result<AsyncMutex::Guard>> beginRuntimeCommand(Context ctx) = 0;
    // Rebinds a live local proxy to the listeners (runtime command lock held).
    virtual boost::asio::awaitable<proxyRestartOutcome> restartLocalProxy(
        std::vector<state::Listener> listeners) = 0;
    // The close of the PAC service that a listener change makes before the new start (the
    // service's close step, which tests record).
    virtual Status closePACServiceStep() = 0;
    // After a start: the system-proxy scheduler started, then a reconcile for the reason.
    virtual Status startSystemProxySchedulerForPAC() = 0;
    virtual void reconcileSystemProxyForPAC(const std::string& reason) = 0;
    // Runs fn as a counted worker; false (nothing run) once admission stopped.
    virtual bool startPACWorker(std::function<void()> fn) = 0;
    virtual void pacLog(std::string_view level, std::string_view message) = 0;
  };

  struct Options {
    config::Paths paths;
    state::Store* store = nullptr;  // required; outlives the host
    Clock* clock = nullptr;         // required
    // Where the PAC service runs: the process's I/O pool. None: threads of the service's own.
    boost::asio::any_io_executor executor;
    // Where a listener change's blocking steps run (its PAC build, the store, the PAC service's
    // restart): the process's I/O pool; required.
    IoPool* pool = nullptr;
    // The builds' asset downloads and their surroundings (see pac::BuildOptions); both outlive
    // the host. None: nothing is downloaded.
    asset::RefreshGroup* refreshes = nullptr;
    const apiutil::BackendEnv* backend = nullptr;
    // The status's access URLs; none: proxyAccessURLs over the machine's LAN addresses.
    ProxyAccessURLsFunc accessURLs;
    // The daemon's mark for the PAC listener; none: unmarked.
    socketopt::SocketControlFunc socketMark;
  };

  pacHost(Options opts, Parent& parent);
  ~pacHost();
  pacHost(const pacHost&) = delete;
  pacHost& operator=(const pacHost&) = delete;

  // Starts the PAC service for the effective listeners when it is stopped (bounded by ctx: the
  // running runtime's context); when it runs, only rewrites the current PAC file.
  Status ensureForLocalProxy(const Context& ctx);
  // Stops the pending regeneration and the service; the stored port and version stay.
  Status close();
  // The same close awaited: the service's handlers are joined without parking a thread.
  boost::asio::awaitable<Status> closeAsync();
  // The running service's port, 0 while it is stopped.
  int port() const;

  // Persists a change of the state and rewrites the current PAC file for it: a failing mutation
  // or build saves nothing, a failing file write puts the previous state back; on success the
  // saved state is published and returned. Empty stored listeners become the two defaults.
  Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate);

  // The builder's asset callback: (re)arms the 100 ms regeneration timer for the update, whose
  // end starts regenerateAfterAssetUpdate on a worker; nothing once admission stopped.
  void scheduleAssetRegeneration(const pac::AssetUpdate& update);
  void stopAssetRegenerationTimer();
  // Regenerates the PAC with a next version when the service runs and the stored mode uses the
  // asset; asks for a system-proxy reconcile after.
  void regenerateAfterAssetUpdate(const pac::AssetUpdate& update);
  // The service's close: no regeneration is armed afterwards.
  void stopAdmission();

  // Checks, stores and applies new listeners: the first socks5 and the first http listener of
  // the list, on one address; the live runtime's proxy is rebound to them and the PAC service
  // restarted on them; applies_on_reconnect tells a live runtime that kept its old listeners.
  // Listeners off loopback (a host that is not a loopback address or "localhost") need a caller
  // that is an administrator, the system account or the live session's owner; others get an
  // ErrAuthentication error. Every such change, and every refusal, is logged with the caller.
  // A coroutine: it waits for the runtime command lock and the proxy's restart without parking a
  // thread, and runs its blocking steps on the pool's blocking side.
  boost::asio::awaitable<Result<state::ProxyListenResult>> SetProxyListenersContext(
      Context ctx, std::vector<state::Listener> listeners, controlCaller caller);

  // The PAC facts of the status: none unless the proxy is active; else the file's state, the
  // endpoint it names and the active listener's.
  std::optional<state::PACStatus> observeStatus(const std::vector<state::Listener>& listeners,
                                                bool proxy_active,
                                                const state::ModeState& mode) const;
  std::vector<state::ProxyAccessURL> accessURLs(
      const std::vector<state::Listener>& listeners, bool proxy_active,
      const std::optional<state::NetworkConfigStatus>& network,
      const state::ModeState& mode) const {
    return access_urls_(listeners, proxy_active, network, mode);
  }

 private:
  // Its asset refresh group, downloads on its backend surroundings, finished downloads reported
  // to the regeneration, and the host's rules cache.
  pac::BuildOptions buildOptions();
  // ops_mu_ held.
  Status startLocked(const Context& ctx, bool new_version);
  // The script of one request, for the local address it arrived on (on the service's executor).
  Result<std::string> dynamicContent(std::optional<std::string_view> local_address);
  // The listener change itself, as a runtime command: the checks before the proxy's restart,
  // and what follows it (both blocking).
  struct listenerChange {
    std::vector<state::Listener> valid;
    bool proxyMode = false;
    bool exposed = false;  // off loopback
  };
  Result<listenerChange> checkProxyListeners(const std::vector<state::Listener>& listeners,
                                             const controlCaller& caller);
  Result<state::ProxyListenResult> applyProxyListeners(const listenerChange& change,
                                                       const proxyRestartOutcome& restart,
                                                       const controlCaller& caller);
  Status mayMoveProxyListenersOffLoopback(const controlCaller& caller, const std::string& address);
  // Whether the PAC can still be built for the listeners with the next PAC version.
  Status validateBuildForListeners(const std::vector<state::Listener>& listeners);

  Parent& parent_;
  config::Paths paths_;
  state::Store& store_;
  Clock& clock_;
  boost::asio::any_io_executor executor_;
  IoPool* pool_ = nullptr;
  asset::RefreshGroup* refreshes_ = nullptr;
  const apiutil::BackendEnv* backend_ = nullptr;
  ProxyAccessURLsFunc access_urls_;
  socketopt::SocketControlFunc socket_mark_;
  pac::RulesCache rules_;

  AsyncMutex ops_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<pac::Runtime> runtime_;    // guarded by mu_
  std::optional<TimerHandle> regeneration_;  // guarded by mu_
  bool closing_ = false;                     // guarded by mu_
};

}  // namespace velto::control
