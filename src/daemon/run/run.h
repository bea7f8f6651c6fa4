// The daemon process: Run is the one entry through which velto becomes the daemon. It runs the
// control server (control/server) in the foreground until its context ends, or under the
// service manager's dispatcher when one started the process, and for the daemon's whole life
// gives every backend call the control plane's own DNS resolver (controldns) and network
// dialer through the backend environment it hands the server.
//
//   Status st = daemon::Run(ctx, version, "systemd", store, {.clock = &clock});  // until stopped
//
// The resolver's two inputs that depend on the daemon's state are here: the system's DNS
// servers (the lock-down's record of them, else observed) and the user's trusted local servers
// (the split DNS settings while the veltovpn transport runs a split policy). Both providers
// never fail: any failure is an empty list, so the resolver falls to its other tiers.
//
// Threads: Run blocks its caller and runs the server on the daemon's one I/O pool (base/io_pool.h),
// built here and handed down to the server and the connections' runtimes. The server, its
// service, their engines and connection orchestration come from the daemon's composition
// (daemon/compose), which Run hands the pool, the firewall's guards and the monitors it made. The
// providers are called from whatever thread performs a lookup.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/split_dns.h"
#include "controldns/controldns.h"
#include "platform/machine/records.h"
#include "sockets/socketopt/socketopt.h"
#include "state/store.h"

namespace velto::netconfig {
class ControlPlaneDialerState;
}

namespace velto::daemon {

// ---- entry ----

using RestoreFunc = std::function<void()>;
struct windowsDaemonServiceHandler;

// What the daemon process is built from: the clock every part of it runs on, and the steps a
// caller may put a stand-in in place of; an empty step is the default said beside it.
struct RunOptions {
  Clock* clock = nullptr;  // required; outlives Run
  // The network dialer of control-plane connections and its restore; none: no dialer until
  // interface binding exists on this platform.
  std::function<std::pair<std::shared_ptr<apiutil::NetworkDialer>, RestoreFunc>(
      const Context&, const config::Paths&)>
      controlPlaneNetworkDialer;
  // The control-plane resolver over the given dialer (a stand-in that returns none installs no
  // resolver); none: the control plane's own DNS resolver over the providers below.
  std::function<std::shared_ptr<apiutil::HostResolver>(std::shared_ptr<apiutil::NetworkDialer>,
                                                       const config::Paths&)>
      newControlPlaneHostResolver;
  // Runs the handler as the named service; none: Windows error 1063 (this process was not
  // started by a service manager's dispatcher).
  std::function<Error(std::string_view name, windowsDaemonServiceHandler& handler)> runAsService;
};

Status Run(const Context& ctx, std::string_view version, std::string_view lifecycle,
           state::Store& store, const RunOptions& opts);
// Runs the daemon under the service dispatcher when the lifecycle is "windows" and the
// dispatcher takes it: (handled, error). Not handled: the caller runs the daemon itself.
std::pair<bool, Error> runPlatformDaemon(const Context& ctx, std::string_view version,
                                         std::string_view lifecycle, state::Store& store,
                                         const RunOptions& opts);
Status runControlDaemon(const Context& ctx, std::string_view version, std::string_view lifecycle,
                        state::Store& store, const RunOptions& opts);
// Raises the soft limit of open descriptors to the hard one, as the daemon does when it starts:
// every control connection, proxied stream and tunnel socket takes one, and the soft limit a
// shell or service manager hands down (often 1024) is far below what the hard one allows. The
// limit stays as it was when the raise is refused.
void raiseOpenFileLimit();
// Whether the daemon was started by hand (an unmanaged lifecycle, no service manager's readiness
// socket), so that it prints one line on standard error when it serves and one when it stops.
bool announcesOnConsole(std::string_view lifecycle);

// ---- leaf seams of the platform: what the system's DNS looks like ----

// The primary link's DNS servers (resolv.conf until a DNS lock-down exists here); a test puts a
// fixed list there and counts the observations.
extern std::function<std::vector<controldns::AddrPort>(const Context&)>
    observePrimaryLinkDNSEndpoints;
// Whether a DNS lock-down is registered for the control plane, and the servers it recorded
// before it took over (none registered on this platform yet); a test puts a lock-down's state
// and record there.
extern std::function<bool()> controlPlaneDNSLockdownActive;
extern std::function<std::vector<controldns::AddrPort>()> controlPlaneSystemDNSEndpoints;

// ---- the control-plane resolver's inputs ----

// The daemon's own control-plane dialer step, when RunOptions names none: the dialer over the
// daemon's one dialer state (daemon/run/control_plane_dialer.h), nothing to restore.
std::function<std::pair<std::shared_ptr<apiutil::NetworkDialer>, RestoreFunc>(const Context&,
                                                                              const config::Paths&)>
controlPlaneNetworkDialerOver(std::shared_ptr<netconfig::ControlPlaneDialerState> state,
                              socketopt::SocketControlFunc mark = nullptr);

// Puts the options' dialer and resolver into env for the daemon's life; the restore puts back
// what env held, in the reverse order (resolver, dialer, then the dialer step's own restore).
RestoreFunc installControlPlaneHostResolver(const Context& ctx, const config::Paths& paths,
                                            apiutil::BackendEnv& env, const RunOptions& opts);
// The observation is bounded by 2 s on `clock`.
controldns::SystemDNSProviderResult controlPlaneSystemDNS(Clock& clock);
// The state is read through a store of its own whose lock wait runs on `clock`.
std::vector<controldns::AddrPort> controlPlaneTrustedLocalDNSEndpoints(const config::Paths& paths,
                                                                       Clock& clock);
std::vector<std::string> controlPlaneModeDerivedLocalDNS(const config::SplitDNSConfig& settings,
                                                         const config::Paths& paths, Clock& clock);
std::optional<controldns::AddrPort> parseControlPlaneTrustedLocalDNSEndpoint(std::string_view text);
// The regional direct servers a "bypass-region" mode for region "cn" trusts.
std::vector<std::string> builtinRegionalDirectDNS();

// ---- the service handler ----

// A thread-safe queue of the dispatcher: the manager's change requests one way, the handler's
// status reports the other.
template <typename T>
class ServiceQueue {
 public:
  void Push(T v) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  // Waits for the next item, or until stop returns true (checked whenever woken).
  std::optional<T> Pop(const std::function<bool()>& stop = nullptr) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !items_.empty() || (stop && stop()); });
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Wakes a Pop so it checks its stop condition again; set that condition before calling.
  void Wake() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  std::vector<T> Snapshot() {
    std::lock_guard lk(mu_);
    return {items_.begin(), items_.end()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
};

struct ServiceChangeRequest {
  uint32_t Cmd = 0;
  platform::ServiceStatus CurrentStatus;
};

inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptShutdown = 4;

struct windowsDaemonServiceHandler {
  Context parent;
  std::string workingDir;
  std::function<Status(const Context&)> run;

  // The service's main function: (service-specific flag, exit code).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    ServiceQueue<ServiceChangeRequest>& requests,
                                    ServiceQueue<platform::ServiceStatus>& statuses);
};

// The emulated dispatcher: runs Execute on the calling thread and reports the final stopped
// status with the exit code, as the service manager's dispatcher does.
void dispatchEmulatedService(windowsDaemonServiceHandler& handler,
                             ServiceQueue<ServiceChangeRequest>& requests,
                             ServiceQueue<platform::ServiceStatus>& statuses);
// The running executable's directory, else the default install directory's.
std::string windowsServiceRuntimeWorkingDir();

}  // namespace velto::daemon
