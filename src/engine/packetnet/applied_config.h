// The applied network configuration of a running packet runtime: the network handle of an
// applied plan, the monitor loop that follows the primary default routes, the socket binder and
// the scoped egress runtime bound to that primary, the DNS lock-down (when one is installed) and
// the network snapshot file. applyDaemonWireGuardNetwork and applyDaemonVeltoVPNNetwork build one.
//
//   networkApplyOptions opts{.executor = pool.executor(), .pool = &pool, .clock = &clock};
//   Result<std::shared_ptr<persistentAppliedNetworkConfig>> cfg =
//       co_await applyDaemonWireGuardNetwork(ctx, tunnel, spec, opts);   // defaults: machine
//   packet::As<packet::PacketRuntimeStatusReporter>(cfg->get())->PacketRuntimeStatus();
//   (*cfg)->Revert(ctx);
//
// The snapshot file is written before the apply's first change (the configurator's pre-run
// callback) and again once the plan is applied, so a crash in the middle of an apply leaves a
// record that undoes it. A failed write after a reconfiguration or an exception update only
// warns, marks the file stale, and every later handling, repair and exception update writes it
// again first until a write succeeds.
//
// Locks, in order: reconfigureMu_ (an AsyncMutex; serialises Revert, Repair, UpdateExceptions and
// every handling of a primary change, held across the handle, the lock-down, hooks and
// subscribers), then one of mu_, the hook's and the subscriptions' locks, clockMu_ (short copies
// only, never held while calling out). A clock egress record is never changed once published; its
// writers hold reconfigureMu_.
//
// Threads: the apply is a coroutine on the pool; its platform work (the snapshot replay, the route
// monitor's dump, the scoped egress, the snapshot file and the lock-down) runs on the pool's
// blocking side. The monitor loop is a coroutine worker of the configuration's WorkerGroup on the
// options' executor, and so is each handling of a change: it awaits the handle's coroutines and
// hands its platform steps to the blocking side. Revert, Repair and UpdateExceptions are called
// by threads (Repair's and UpdateExceptions' work runs on the options' executor, awaited from the
// calling thread), so none of them may be called from a thread of that executor.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "base/worker_group.h"
#include "engine/interfaces/packet_parts.h"
#include "engine/interfaces/packet_settings.h"
#include "engine/interfaces/runtime.h"
#include "engine/netconfig/applied.h"
#include "engine/netconfig/plan.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/link_dns_store.h"
#include "engine/packetnet/scoped_egress.h"
#include "platform/file/packet_snapshot.h"

namespace velto::packetnet {

using netmon::DefaultRoute;
using netmon::Primary;

// What the DNS lock-down may let through before the tunnel's resolver answers (nothing here).
struct DNSLockdownBootstrapAllow {};

// The link names a lock-down's current plan covers.
struct dnsLockdownPlan {
  std::string TunnelLink;
  std::string PrimaryLink;
};

// An applied DNS lock-down.
class appliedDNSLockdown {
 public:
  virtual ~appliedDNSLockdown() = default;
  virtual velto::Status Revert(const Context& ctx) = 0;
  virtual velto::Status Reapply(const Context& ctx, const std::optional<DefaultRoute>& prevIPv4,
                                const std::optional<DefaultRoute>& prevIPv6,
                                const std::optional<DefaultRoute>& ipv4,
                                const std::optional<DefaultRoute>& ipv6,
                                const netconfig::Plan& plan,
                                const DNSLockdownBootstrapAllow& allow) = 0;
  // None when it reports nothing.
  virtual std::optional<engine::DNSLockdownStatus> Status(const Context& ctx) = 0;
  virtual dnsLockdownPlan currentPlan() = 0;
};

// The scoped egress runtime as the applied configuration drives it.
class scopedEgressRuntime {
 public:
  virtual ~scopedEgressRuntime() = default;
  virtual Status UpdatePrimary(const Context& ctx, const Primary& primary) = 0;
  virtual Status Close() = 0;
  // None when it offers no dialer.
  virtual std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() = 0;
};

struct networkApplyOptions;

// The engines an apply builds and calls: the network configurator, the route monitor, the scoped
// egress runtime over the primary, the DNS lock-down after the plan and the control plane's host
// resolver nudge. Its methods are this machine's own (an apply whose options name no engines runs
// them), reading what they need from the apply's options; the daemon's composition derives from
// it, and a test's double (tests/support/scripted_apply_engines.h) replaces the steps it scripts
// and hands the rest to the engines it wraps. An applied configuration keeps the engines for its
// lifetime (its handlings nudge the resolver).
//
// Threads: the factories and the lock-down run where the apply's platform work runs (the pool's
// blocking side); the resolver nudge also on the monitor loop's thread and a configuration's
// callers.
class networkApplyEngines {
 public:
  virtual ~networkApplyEngines() = default;
  // The configurator over this machine's network API with the options' per-link DNS backend (none:
  // a store in memory), control-plane dialer, host resolver and clock.
  virtual Result<std::shared_ptr<windowsWireGuardConfigurator>> newNetworkConfigurator(
      const networkApplyOptions& opts);
  // The rtnetlink monitor of the calling thread's namespace on the options' executor.
  virtual Result<std::shared_ptr<netmon::Monitor>> newNetworkMonitor(
      const networkApplyOptions& opts);
  // The scoped egress runtime over the primary's routes, for the tunnel interfaceName, its sockets
  // marked with the options' socketMark, on their clock.
  virtual Result<std::shared_ptr<scopedEgressRuntime>> startScopedEgressRuntime(
      const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
      const Primary& primary, const networkApplyOptions& opts);
  // Whether these engines apply a DNS lock-down after the plan (applyDNSLockdown). This decides
  // who owns the tunnel's DNS: with a lock-down (and a recovery coordinator, the plan's DNS
  // servers, its interface and a primary link) the configurator applies the plan without DNS and
  // the lock-down must come back; otherwise the configurator sets the DNS on the tunnel's link.
  // False here: no lock-down.
  virtual bool appliesDNSLockdown() { return false; }
  // The lock-down after the plan, or none; called only when appliesDNSLockdown(). None here.
  virtual Result<std::shared_ptr<appliedDNSLockdown>> applyDNSLockdown(
      const Context& ctx, const std::string& workingDir, const std::string& interfaceName,
      const std::optional<DefaultRoute>& ipv4, const std::optional<DefaultRoute>& ipv6,
      packet::RecoveryCoordinator* recovery, const netconfig::Plan& plan,
      const DNSLockdownBootstrapAllow& allow);
  // Tells the control plane's host resolver that the network changed; nothing here.
  virtual void notifyHostResolverNetworkChange() {}
};

// What an apply is given: its engines and what the machine's own engines read.
struct networkApplyOptions {
  // None: this machine's own (networkApplyEngines).
  std::shared_ptr<networkApplyEngines> engines;
  // For the machine's configurator: the per-link DNS backend (empty: a store in memory) and the
  // control-plane dialer (may be absent).
  std::shared_ptr<linkDNSBackend> linkDNS;
  netconfig::ControlPlaneDialerState* controlPlaneDialer = nullptr;
  windowsHostResolver resolveHost;
  // The snapshot file's rename and removal; empty: the platform's.
  platform::snapshotRenameFunc rename;
  platform::snapshotRemoveFunc remove;
  // Where the handle's coroutines run; required.
  boost::asio::any_io_executor executor;
  // Whose blocking side runs the apply's platform work; none: the applying coroutine's thread.
  IoPool* pool = nullptr;
  Clock* clock = nullptr;  // required
  // For the machine's scoped egress: runs first on each of its sockets (the daemon's mark, which
  // the kill switch lets through); empty: nothing.
  socketopt::SocketControlFunc socketMark;
};

// The options' engines: the machine's own when they name none.
networkApplyEngines& applyEnginesOf(const networkApplyOptions& opts);

// One handling's outcome.
struct primaryChangeOutcome {
  bool handled = false;
  bool reconfigured = false;
  bool dnsFailed = false;
  bool monitorStopped = false;
  bool monitorRecovering = false;
  bool reverted = false;
};

// The current clock egress: the epoch and, while it runs, its scope.
struct packetClockEgress {
  uint64_t epoch = 0;
  std::optional<Context> scope;
  CancelFunc cancel;
};

class persistentAppliedNetworkConfig final : public packet::NetworkHandle,
                                             public packet::NetworkConfigStatusReporter,
                                             public packet::DialControlProvider,
                                             public packet::ProbeDialControlProvider,
                                             public packet::NetworkDialerProvider,
                                             public packet::ClockEgressGenerationProvider,
                                             public packet::EgressChangeSubscriber,
                                             public packet::NetworkRefreshSubscriber,
                                             public packet::traceRouteLookupRuntime,
                                             public packet::PacketRuntimeStatusReporter,
                                             public packet::DNSLockdownStatusReporter,
                                             public packet::NetworkRepairer,
                                             public netconfig::SocketBinderProvider,
                                             public netconfig::NetworkReconfigureHookSetter,
                                             public netconfig::WireGuardLANBypassUpdater,
                                             public netconfig::PacketRuntimeStatusSetter {
 public:
  struct Parts {
    std::shared_ptr<windowsNetworkHandle> handle;       // required
    std::shared_ptr<scopedEgressRuntime> scopedEgress;  // may be absent
    std::shared_ptr<netmon::Monitor> monitor;           // may be absent
    std::shared_ptr<netconfig::Binder> binder;
    netconfig::Plan plan;
    Context monitorContext = Context::Background();
    CancelFunc cancel;
  };
  persistentAppliedNetworkConfig(Parts parts, const networkApplyOptions& opts);
  ~persistentAppliedNetworkConfig() override;

  // ---- the handle and its capabilities ----
  Status Revert(const Context& ctx) override;
  engine::NetworkConfigStatus NetworkConfigStatus() override;
  socketopt::SocketControlFunc DialControl() override;
  socketopt::SocketControlFunc ProbeDialControl() override;
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override;  // the scoped egress's
  std::pair<uint64_t, std::optional<Context>> ClockEgressGeneration() override;
  std::pair<std::function<void()>, bool> SubscribeEgressChange(std::function<void()> fn) override;
  std::pair<std::function<void()>, bool> SubscribeNetworkRefresh(std::function<void()> fn) override;
  std::pair<engine::TraceLiveRoute, bool> TraceRouteLookup(
      const Context& ctx, const boost::asio::ip::address& addr) override;
  std::pair<engine::TunnelState, std::string> PacketRuntimeStatus() override;
  std::optional<engine::DNSLockdownStatus> DNSLockdownStatus(const Context& ctx) override;
  std::pair<engine::VPNRepairResult, Error> Repair(const Context& ctx) override;
  std::shared_ptr<netconfig::Binder> SocketBinder() override;
  std::function<void()> SetReconfigureHook(netconfig::networkReconfigureHook hook) override;
  Status UpdateExceptions(const Context& ctx,
                          const std::vector<netconfig::RouteException>& exceptions) override;
  void setPacketRuntimeStatus(const engine::TunnelState& state, std::string reason) override;
  std::shared_ptr<veltosocks::NetworkDialer> ScopedEgressNetworkDialer() { return NetworkDialer(); }

  // ---- used by the apply ----
  void setSnapshotPath(std::string path);
  Status persistSnapshot();
  void setDNSLockdown(std::shared_ptr<appliedDNSLockdown> lockdown, bool ownsTunnelDNS);
  void startMonitorLoop(const Primary& primary);

  // ---- for tests and the loop ----
  packetClockEgress currentClockEgress();
  void suspendClockEgress();
  void resumeClockEgress();
  void notifyEgressChange();
  void notifyNetworkRefresh();
  netconfig::networkReconfigureHook reconfigureHook();
  // One handling of the monitor's change, under reconfigureMu_; *revision is set to the manual
  // repairs' count it ran after.
  boost::asio::awaitable<primaryChangeOutcome> handleMonitorPrimaryChange(Context ctx, bool force,
                                                                          uint64_t seenRevision,
                                                                          uint64_t* revision);
  Primary primary();
  bool snapshotStale();
  const std::string& snapshotPath() const { return snapshotPath_; }
  netconfig::Plan plan();
  std::shared_ptr<windowsNetworkHandle> handle() const { return p_.handle; }

 private:
  // A handling's steps, with reconfigureMu_ held: coroutines on the pool that await the handle's
  // work and hand their platform steps to the blocking side (finish*Locked, snapshotFailure).
  boost::asio::awaitable<primaryChangeOutcome> handlePrimaryChangeWithCauseLocked(
      Context ctx, bool force, netconfig::networkReconfigureCause cause);
  primaryChangeOutcome snapshotFailureLocked(const Context& ctx, const Error& err);
  boost::asio::awaitable<primaryChangeOutcome> reconfigureLocked(
      Context ctx, bool force, netconfig::networkReconfigureCause cause, Primary old, Primary now);
  primaryChangeOutcome finishReconfigureLocked(const Context& ctx,
                                               netconfig::networkReconfigureCause cause,
                                               const Primary& old, const Primary& now,
                                               const netconfig::ReconfigureResult& result);
  boost::asio::awaitable<primaryChangeOutcome> samePrimaryLocked(Context ctx, Primary now);
  primaryChangeOutcome finishSamePrimaryLocked(const Context& ctx, const Primary& now);
  // A step's failure: warned and reported as degraded unless it is only a cancellation.
  primaryChangeOutcome stepFailed(const Context& ctx, const char* what, const Error& err);
  // Repair's and UpdateExceptions' work: coroutines on the pool that take reconfigureMu_.
  boost::asio::awaitable<Result<std::pair<engine::VPNRepairResult, Error>>> repairOnPool(
      Context ctx);
  boost::asio::awaitable<Status> updateExceptionsOnPool(
      Context ctx, std::vector<netconfig::RouteException> exceptions);
  void degraded(const std::string& reason);
  void setState(const engine::TunnelState& state, std::string reason);
  void notifyHostResolver();
  // The stale snapshot written again before a handling, a repair or an update.
  void persistStaleLocked();
  boost::asio::awaitable<void> monitorLoop(Context ctx);
  std::pair<std::function<void()>, bool> subscribe(bool refresh, std::function<void()> fn);
  void notify(bool refresh);

  Parts p_;
  networkApplyOptions opts_;
  std::string snapshotPath_;
  std::shared_ptr<appliedDNSLockdown> dnsLockdown_;
  bool dnsLockdownOwnsTunnelDNS_ = false;
  WorkerGroup wg_;

  std::mutex mu_;  // primary_, tunnelState_, tunnelReason_, plan
  Primary primary_;
  engine::TunnelState tunnelState_;
  std::string tunnelReason_;

  // A coroutine's lock, held across the handling's awaits; the thread callers (Revert) take the
  // same FIFO turn with LockBlocking.
  AsyncMutex reconfigureMu_;
  uint64_t manualRepairRevision_ = 0;
  bool clockNeedsReconfigure_ = false;
  std::optional<Primary> pendingDNSPrevious_;
  bool reverted_ = false;
  std::atomic<bool> snapshotStale_{false};
  std::atomic<bool> monitorClosed_{false};
  std::mutex clockMu_;  // only the pointer's copy and store
  std::shared_ptr<const packetClockEgress> clockEgress_;

  // The hook and the subscriptions live apart from the configuration, so that a clear or an
  // unsubscribe called after the configuration is gone does nothing.
  struct hookSlot {
    std::mutex mu;  // hookMu
    uint64_t id = 0;
    netconfig::networkReconfigureHook hook;
  };
  struct subscriptionTables {
    std::mutex mu;  // egressMu
    uint64_t nextID = 0;
    std::map<uint64_t, std::function<void()>> egress, refresh;
  };
  std::shared_ptr<hookSlot> hook_ = std::make_shared<hookSlot>();
  std::shared_ptr<subscriptionTables> subs_ = std::make_shared<subscriptionTables>();
};

// The scoped egress runtime of this folder behind the interface above.
std::shared_ptr<scopedEgressRuntime> wrapScopedEgressRuntime(
    std::shared_ptr<windowsScopedEgressRuntime> runtime);

// Coroutines on the pool; the two entry points copy what they need before they first suspend.
boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>> applyDaemonNetwork(
    Context ctx, std::string workingDir, std::string interfaceName, netconfig::Plan plan,
    packet::RecoveryCoordinator* recovery, networkApplyOptions opts);
boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>>
applyDaemonWireGuardNetwork(const Context& ctx, packet::Tunnel& tunnel,
                            const packet::PacketRuntimeSpec& spec, const networkApplyOptions& opts);
boost::asio::awaitable<Result<std::shared_ptr<persistentAppliedNetworkConfig>>>
applyDaemonVeltoVPNNetwork(const Context& ctx, packet::Tunnel& tunnel,
                           const packet::PacketRuntimeSpec& spec, const networkApplyOptions& opts);

// "network route monitor stopped; run velto repair or reconnect", "no default route", else
// "network snapshot failed: " + the error's text.
std::string networkSnapshotFailureReason(const Error& err);
// "reconfigure primary <new>" for the same primaries, else "primary changed <old> -> <new>".
std::string networkReconfiguringReason(const Primary& old, const Primary& now);
bool isNetworkConfigContextCanceled(const Context& ctx, const Error& err);

}  // namespace velto::packetnet
