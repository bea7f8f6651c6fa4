// The local proxy runtime of the proxy transport: the local SOCKS5 and HTTP proxy over a veltosocks
// tunnel client of its own, and a watch that drops the client's idle sessions when the primary
// network changes, so that new connections leave through the new network while active flows
// carry on.
//
// Ownership: the runtime owns the proxy, the client, the watch and its monitor; its creator owns
// the runtime and must close it. The close runs its steps once (stop the watch, close the client,
// close the proxy) and every call of either form returns the same result: CloseAsync awaits them,
// Close blocks its thread for them, so call Close only from a thread that runs no work of the
// executor the runtime was started on.
//
// Threads: the watch is a coroutine on a strand of the runtime's executor, the only caller of the
// change and error callbacks; after the watch is stopped no callback runs. The status readers
// (monitor error, repair, traffic, listeners, diagnostics) may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "connectconfig/connectconfig.h"
#include "engine/interfaces/netmon.h"
#include "engine/interfaces/runtime.h"
#include "engine/veltosocks/veltosocks.h"
#include "protocol/protocol.h"
#include "proxy/proxy.h"

namespace velto::control {

// The egress watch's stop: its steps run once, whichever form comes first, and the later calls
// return the same result. Await is the coroutine's; the call blocks its thread until the watch
// ended (a runtime destroyed without a close, tests). Empty: nothing to stop.
class StopFunc {
 public:
  StopFunc() = default;
  StopFunc(std::function<Status()> blocking,
           std::function<boost::asio::awaitable<Status>()> awaiting)
      : blocking_(std::move(blocking)), awaiting_(std::move(awaiting)) {}
  explicit operator bool() const { return static_cast<bool>(blocking_); }
  Status operator()() const { return blocking_(); }
  boost::asio::awaitable<Status> Await() const { return awaiting_(); }

 private:
  std::function<Status()> blocking_;
  std::function<boost::asio::awaitable<Status>()> awaiting_;
};
using MonitorFactory = std::function<Result<std::unique_ptr<netmon::Monitor>>()>;

class localProxyRuntime final : public packet::Runtime,
                                public packet::ProxyRuntimeDiagnosticsProvider,
                                public packet::NetworkMonitorErrorReporter,
                                public packet::NetworkMonitorRepairer,
                                public packet::UpstreamDialErrorReporter,
                                public packet::TrafficTotalsProvider {
 public:
  localProxyRuntime(std::shared_ptr<proxy::SOCKS5Runtime> proxy,
                    std::shared_ptr<veltosocks::Client> client,
                    boost::asio::any_io_executor executor, LogFunc logf);
  ~localProxyRuntime() override;

  std::vector<engine::Listener> Listeners() const override { return proxy_->Listeners(); }
  engine::ProxyRuntimeDiagnostics RuntimeDiagnostics() override {
    return proxy_->RuntimeDiagnostics();
  }
  Status Close() override;
  boost::asio::awaitable<Status> CloseAsync() override;
  Error NetworkMonitorError() override;
  Error UpstreamDialError() override { return client_->UpstreamDialError(); }
  std::pair<bool, Error> RepairNetworkMonitor(const Context& ctx) override;
  // The client's payload bytes (unit "payload").
  traffic::Totals TrafficTotals() override;

  // The watch's report: stores the error (none clears it) and logs a failure once per report.
  void reportMonitorError(const Error& err);
  void setWatch(StopFunc stop, std::shared_ptr<netmon::Monitor> monitor);
  netmon::Monitor* monitor() const { return monitor_.get(); }

 private:
  std::shared_ptr<proxy::SOCKS5Runtime> proxy_;
  std::shared_ptr<veltosocks::Client> client_;
  boost::asio::any_io_executor executor_;
  LogFunc logf_;
  StopFunc stop_egress_;
  std::shared_ptr<netmon::Monitor> monitor_;
  // Held through the close: a later close waits for the first and returns its result.
  AsyncMutex close_mu_;
  std::atomic<bool> closed_{false};
  Status stop_result_;  // final once closed_
  mutable std::shared_mutex monitor_mu_;
  Error monitor_err_;  // guarded by monitor_mu_
};

struct localProxyEnv {
  boost::asio::any_io_executor executor;
  // Where the datagrams run (the proxy's UDP relay and the client's UDP sockets); none: executor.
  std::optional<boost::asio::any_io_executor> datagramExecutor;
  Clock* clock = nullptr;
  MonitorFactory newLocalProxyNetworkMonitor;  // none: no monitor on this platform
  socketopt::SocketControlFunc socketMark;     // none: unmarked
};

// Builds the client from the configuration's endpoint (the context's runtime auth time, the UDP
// probe target of the tunnel DNS), starts the proxy on the configuration's front end over it
// (closing the client again when the proxy cannot start) and starts the egress watch. Ends once
// the proxy listens; the proxy's start runs on env.executor.
boost::asio::awaitable<Result<std::shared_ptr<localProxyRuntime>>> startLocalProxyRuntime(
    localProxyEnv env, Context ctx, LogFunc logf, connectconfig::VeltosocksLocalConfig cfg);

// The tunnel DNS's first IP address on port 53; an empty target when there is none.
protocol::TargetAddr localProxyUDPProbeTarget(const connectconfig::VeltosocksLocalConfig& cfg);

// Follows the egress source's changes when it accepts the subscription (no monitor then), else
// the primary network through a monitor of its own.
std::pair<StopFunc, std::shared_ptr<netmon::Monitor>> watchLocalProxyEgress(
    const localProxyEnv& env, const std::shared_ptr<connectconfig::EgressChangeSource>& source,
    std::function<void()> refresh, std::function<void(const Error&)> on_error);
// A monitor from the factory and its watch loop, a coroutine on a strand of ex; without a
// monitor, one debug line and a stop that does nothing. The stop runs once: cancel, close the
// monitor, wait for the loop to end (the blocking form never from a thread that runs ex).
std::pair<StopFunc, std::shared_ptr<netmon::Monitor>> watchPrimaryNetwork(
    const boost::asio::any_io_executor& ex, Clock& clock, const MonitorFactory& factory,
    std::function<void()> on_change, std::function<void(const Error&)> on_error);
// The loop: a burst of changes gives one snapshot 200 ms after its last change, and a change of
// either family's default route one on_change call. Ends when ctx ends, or when the monitor
// stops and cannot recover. The monitor and the callbacks must outlive it.
boost::asio::awaitable<void> runPrimaryNetworkWatch(
    Context ctx, Clock& clock, netmon::Monitor& monitor, const std::function<void()>& on_change,
    const std::function<void(const Error&)>& on_error);

// " server_port=N" or " server_ports=N,M" for a connect log line; empty without a port.
std::string runtimeUpstreamPortLogFields(std::string_view protocol,
                                         const connectconfig::ResolvedConnectConfig& cfg);

}  // namespace velto::control
