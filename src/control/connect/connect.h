// Connection orchestration's runtime start: which transport a resolved connect configuration
// runs as (the runtime mode), whether the configuration can feed it, and the start itself: a local
// proxy runtime for the proxy transport, a packet runtime through the packet controller for
// veltovpn and WireGuard, joined with a companion local proxy in a composite runtime where the
// configuration carries veltosocks settings.
//
//   runtimeLauncher launcher(env);                     // env: what the control service hands down
//   state::ModeState mode = runtimeModeForConfig(stored, cfg);
//   if (Status ok = validateRuntimeInputForMode(mode, cfg); !ok) return ok.error();
//   Result<startedRuntime> rt = co_await launcher.startRuntimeForTransport(ctx, mode, cfg);
//   rt->protocol;   // "veltosocks", "veltovpn" or "wireguard"
//
// Ownership: a started runtime is running and the caller's; it must Close it. Every failed start
// leaves nothing running. Copies of a configuration share its interface fields (dialers, socket
// controls, the egress source) with the packet runtime, which keeps them valid until it closes.
//
// Threads: the starts are coroutines; the packet controller's and the proxy's starts run on the
// environment's executor while the caller awaits them, a close after a failed start is awaited,
// and the waits that block (the teardown wait, a substitute start) run on the pool's blocking
// side (runtimeEnv::pool; none: on the awaiting coroutine's thread, for tests). The pure
// functions may run anywhere. Nothing here keeps state or takes a lock of its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/run_blocking_on.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/runtime_settings.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"
#include "proxy/proxy.h"
#include "sockets/socketopt/socketopt.h"
#include "state/mode.h"
#include "state/persistent_state.h"

namespace velto::control {

class ConnectHost;

// A local proxy's start: (context, log function, configuration).
using proxyStartFunc =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<packet::Runtime>>>(
        Context, LogFunc, connectconfig::VeltosocksLocalConfig)>;

// What the runtime start takes from the control service: objects handed down at construction.
struct runtimeEnv : specEnv {
  boost::asio::any_io_executor executor;  // the daemon's I/O pool; runtimes run their work there
  // One thread of its own for datagrams: the UDP relay and the tunnel client's UDP sockets run
  // there, so that a datagram and its answer wake no other thread; none: executor.
  std::optional<boost::asio::any_io_executor> datagramExecutor;
  Clock* clock = nullptr;  // required
  // Where the restarts' platform steps run (a failed listener restart's kill-switch repair);
  // none: on the awaiting coroutine's thread.
  IoPool* pool = nullptr;
  // Waits until no earlier local runtime teardown is pending (a coroutine); none: nothing to wait
  // for.
  std::function<boost::asio::awaitable<Status>(Context)> waitLocalRuntimeOwners;
  // Closes a runtime through the local teardown path (the runtime only, not the PAC service);
  // none: its CloseAsync.
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<packet::Runtime>)>
      closeRuntimeLocal;
  // The monitor of a local proxy's primary-network watch; none: there is none on this platform
  // yet (the watch is then left out, with one debug line).
  std::function<Result<std::unique_ptr<netmon::Monitor>>()> newLocalProxyNetworkMonitor;
  // The daemon's mark, run first on every socket of the tunnel client and the local proxy (its
  // listeners, relay and direct dials); none: unmarked.
  socketopt::SocketControlFunc socketMark;
  // The substitutable proxy start (context, log function, configuration), awaited as the real
  // one is; none: startProxyRuntimeWithConfigDefault.
  proxyStartFunc startProxy;
};

struct startedRuntime {
  std::shared_ptr<packet::Runtime> runtime;
  std::string protocol;  // "veltosocks", "veltovpn" or "wireguard"
};

// ---- pure rules ----

// The mode to run for a configuration: the stored mode with its transport, policy and region
// decided by the configuration's override or protocol.
state::ModeState runtimeModeForConfig(const state::ModeState& stored,
                                      const connectconfig::ResolvedConnectConfig& cfg);
// Whether the configuration can feed the runtime transport; errors wrap ErrInvalidInput, the
// "openvpn" one ErrControlRouteNotImplemented.
Status validateRuntimeInputForMode(const state::ModeState& mode,
                                   const connectconfig::ResolvedConnectConfig& cfg);
// The stored TCP Fast Open preference ("auto" for a word it does not know) put on a fresh copy of
// the veltosocks part; the WireGuard part is left alone.
connectconfig::ResolvedConnectConfig applyTCPFastOpenPreference(
    std::string_view stored, connectconfig::ResolvedConnectConfig cfg);
// A deep copy: lists and keys fresh, interface and function fields shared.
std::shared_ptr<connectconfig::VeltosocksLocalConfig> cloneVeltosocksLocalConfig(
    const std::shared_ptr<connectconfig::VeltosocksLocalConfig>& cfg);
// The configuration of the local proxy started beside a packet runtime: the veltosocks part only,
// adjusted to what the packet runtime offers (shared upstream, clock egress, egress changes,
// bound dialer or socket controls).
connectconfig::ResolvedConnectConfig companionProxyConfigForPacketRuntime(
    const std::shared_ptr<packet::Runtime>& packet_rt,
    const connectconfig::ResolvedConnectConfig& cfg);
// A private copy of the veltosocks configuration that serves the runtime's listeners, or none.
std::shared_ptr<connectconfig::VeltosocksLocalConfig> activeProxyConfigForRuntime(
    const std::shared_ptr<packet::Runtime>& rt, const connectconfig::ResolvedConnectConfig& cfg);

// The front end of the first "socks5" listener (the default pair when the list is empty).
Result<proxy::SOCKS5Config> defaultSOCKS5FrontendFromListeners(
    std::vector<state::Listener> listeners);
// The same over the service's stored listeners, after a best-effort reload from the store.
Result<proxy::SOCKS5Config> defaultSOCKS5Frontend(ConnectHost& svc);

// ---- starts ----

class runtimeLauncher {
 public:
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;

  explicit runtimeLauncher(runtimeEnv env) : env_(std::move(env)) {}

  // Coroutines; they take their arguments by value, since their callers may hand on an awaitable
  // made from a temporary.
  awaitable<Result<startedRuntime>> startRuntimeForTransport(
      Context ctx, state::ModeState mode, connectconfig::ResolvedConnectConfig cfg);
  awaitable<Result<startedRuntime>> startProxyRuntime(Context ctx,
                                                      connectconfig::ResolvedConnectConfig cfg);
  awaitable<Result<std::shared_ptr<packet::Runtime>>> startProxyRuntimeWithConfig(
      Context ctx, connectconfig::VeltosocksLocalConfig cfg);
  // The default proxy start: a plain local proxy over a shared upstream, else a local proxy
  // runtime with a tunnel client of its own.
  awaitable<Result<std::shared_ptr<packet::Runtime>>> startProxyRuntimeWithConfigDefault(
      Context ctx, LogFunc logf, connectconfig::VeltosocksLocalConfig cfg);
  // Closes a runtime through the environment's local teardown path (none: the runtime's own).
  awaitable<Status> closeLocal(std::shared_ptr<packet::Runtime> rt);

  const runtimeEnv& env() const { return env_; }

 private:
  awaitable<Status> waitTeardowns(Context ctx);
  awaitable<Result<startedRuntime>> withCompanion(Context ctx,
                                                  std::shared_ptr<packet::Runtime> packet_rt,
                                                  connectconfig::ResolvedConnectConfig cfg,
                                                  std::string protocol);

  runtimeEnv env_;
};

}  // namespace velto::control
