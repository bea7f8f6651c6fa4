// The one fake ConnectHost (header-only: only tests that link the control service include it):
// connection orchestration's view of the service without a service. It holds the real runtime
// command lock, runtime slot and node connect slot, publishes the state of a real store, keeps
// the node credentials in a real cache, and records what a connect asks of the rest: log lines,
// kill-switch and system-proxy requests, exit-IP probes, queued channel releases. The backend is
// unreachable (every call fails with ErrFakeHostNoBackend); workers run on a worker group the
// host joins when it goes.
//
//   FakeConnectHost host(store, clock, "1.2.3");
//   Error err = ensureConnectAllowedByUpdate(host, "node");
//   EXPECT_TRUE(host.HasLog("INFO cleared stale force-update state ..."));
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/worker_group.h"
#include "control/service/connect_host.h"
#include "state/store.h"
#include "support/offline_backend_env.h"

namespace velto::testing {

inline const Error ErrFakeHostNoBackend = Error::Sentinel("fake connect host has no backend");

class FakeConnectHost final : public control::ConnectHost,
                              private control::connectStateView,
                              private control::connectCredentialView,
                              private control::connectKillSwitchView,
                              private control::connectBackendView,
                              private control::connectExitIPView,
                              private control::connectDaemonView,
                              private control::runtimeSlot::Parent {
 public:
  // The store is the caller's and outlives the host; its state is published at once.
  FakeConnectHost(state::Store& store, Clock& clock, std::string version)
      : store_(store),
        paths_(store.Paths()),
        clock_(clock),
        version_(std::move(version)),
        env_(clock) {
    syncStateFromStoreBestEffort();
  }
  ~FakeConnectHost() override {
    workers_.Cancel();
    workers_.Wait();
    slot_.closeReleases();
  }

  // ---- ConnectHost ----
  control::runtimeCommandLock& runtimeCommands() override { return commands_; }
  control::runtimeSlot& runtimes() override { return slot_; }
  control::nodeConnectSlot& nodeConnect() override { return node_connect_; }
  control::connectStateView& stateView() override { return *this; }
  control::connectCredentialView& credentials() override { return *this; }
  control::connectKillSwitchView& killSwitch() override { return *this; }
  control::connectBackendView& backend() override { return *this; }
  control::connectExitIPView& exitIPs() override { return *this; }
  control::connectDaemonView& daemon() override { return *this; }

  // ---- what the test reads back ----
  std::vector<std::string> LogLines() {
    std::lock_guard lk(rec_mu_);
    return logs_;
  }
  bool HasLog(const std::string& line) {
    std::vector<std::string> l = LogLines();
    return std::find(l.begin(), l.end(), line) != l.end();
  }
  std::vector<std::string> ProxyReconciles() {
    std::lock_guard lk(rec_mu_);
    return reconciles_;
  }
  int GuardRepairs() const { return guard_repairs_.load(); }
  int QueuedReleases() const { return queued_releases_.load(); }
  int ExitIPProbes() const { return exit_ip_probes_.load(); }
  // The store reads of the published state (syncStateFromStoreBestEffort), and the connect's
  // direct uses of the store (its writes, a device ID made), since the host was made.
  int StoreReads() const { return store_reads_.load(); }
  int StoreUses() const { return store_uses_.load(); }

 private:
  // ---- the published state ----
  state::Store& store() override {
    ++store_uses_;
    return store_;
  }
  std::shared_ptr<const state::PersistentState> stateSnapshot() const override {
    std::shared_lock lk(mu_);
    return state_;
  }
  void setState(state::PersistentState st) override {
    auto next = std::make_shared<const state::PersistentState>(std::move(st));
    std::unique_lock lk(mu_);
    if (control::veltoVPNNodeAccountForState(*next) !=
        control::veltoVPNNodeAccountForState(*state_)) {
      credentials_.newScope();
    }
    state_ = std::move(next);
  }
  void syncStateFromStoreBestEffort() override {
    if (state_) ++store_reads_;  // the constructor's first publication is not counted
    Result<state::PersistentState> loaded = store_.Load();
    if (!loaded) return;
    if (!state_) {
      state_ = std::make_shared<const state::PersistentState>(std::move(*loaded));
      return;
    }
    setState(std::move(*loaded));
  }
  state::DaemonStatus LiveStatus() override { return {}; }
  Result<state::PersistentState> updateState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return store_.UpdateWithHooks(mutate, nullptr, nullptr);
  }

  // ---- node credentials ----
  control::veltoVPNNodeScope nodeCredentialScope() const override {
    std::shared_lock lk(mu_);
    return nodeCredentialScopeLocked();
  }
  control::veltoVPNNodeScope nodeCredentialScopeLocked() const override {
    return credentials_.scopeFor(control::veltoVPNNodeAccountForState(*state_));
  }
  std::pair<std::shared_ptr<const state::PersistentState>, control::veltoVPNNodeScope>
  stateWithNodeScope() const override {
    std::shared_lock lk(mu_);
    return {state_, nodeCredentialScopeLocked()};
  }
  void rememberVeltoVPNNodeCredentialLocked(const control::veltoVPNNodeScope& scope,
                                            const control::veltoVPNNodeCredential& cred) override {
    credentials_.remember(control::veltoVPNNodeAccountForState(*state_), scope, cred);
  }
  void forgetVeltoVPNNodeCredentialLocked(const control::veltoVPNNodeScope& scope,
                                          const std::string& node_id) override {
    credentials_.forget(control::veltoVPNNodeAccountForState(*state_), scope, node_id);
  }
  void rememberVeltoVPNNodeCredential(const control::veltoVPNNodeScope& scope,
                                      const control::veltoVPNNodeCredential& cred) override {
    std::unique_lock lk(mu_);
    rememberVeltoVPNNodeCredentialLocked(scope, cred);
  }
  void forgetVeltoVPNNodeCredential(const control::veltoVPNNodeScope& scope,
                                    const std::string& node_id) override {
    std::unique_lock lk(mu_);
    forgetVeltoVPNNodeCredentialLocked(scope, node_id);
  }
  std::optional<control::veltoVPNNodeCredential> nodeCredentialFor(
      const control::veltoVPNNodeScope& scope, const std::string& node_id) const override {
    std::shared_lock lk(mu_);
    return credentials_.lookup(control::veltoVPNNodeAccountForState(*state_), scope, node_id);
  }

  // ---- kill switch: a platform without enforcement ----
  std::pair<state::KillSwitchStatus, Error> installKillSwitchPolicyLocked(
      const Context&, const std::shared_ptr<control::runtimeState>&, const state::ModeState&,
      const state::KillSwitchState&) override {
    return {state::KillSwitchStatus{}, Error()};
  }
  std::pair<state::KillSwitchStatus, Error> repairKillSwitchLocked(const Context&) override {
    return {state::KillSwitchStatus{}, Error()};
  }
  Status reconcileKillSwitchAfterRuntimeStart(const Context&) override { return {}; }
  void clearKillSwitchWireGuardEndpointsAndRepair() override { ++guard_repairs_; }
  void updateKillSwitchWireGuardEndpoints(const std::vector<std::string>&) override {}
  Error prepareWireGuardCandidateGuard(const std::vector<std::string>&,
                                       const state::ModeState&) override {
    return Error();
  }
  state::KillSwitchStatus killSwitchStatusForModeState(const Context&, const state::ModeState&,
                                                       const state::KillSwitchState&) override {
    return {};
  }
  std::function<void()> beginStatusGuardChange() override {
    return [] {};
  }
  boost::asio::awaitable<AsyncMutex::Guard> modeWrite() override { return mode_write_mu_.Lock(); }
  AsyncMutex::Guard lockModeWrite() override { return mode_write_mu_.LockBlocking(); }
  std::pair<state::KillSwitchStatus, Error> enableKillSwitch(const Context&) override {
    return {state::KillSwitchStatus{}, Error()};
  }
  std::pair<state::KillSwitchStatus, Error> disableKillSwitch(const Context&) override {
    return {state::KillSwitchStatus{}, Error()};
  }
  Result<state::PersistentState> persistKillSwitchState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return updateState(mutate);
  }
  control::killSwitchOutcome enableGuard(const Context&, const state::KillSwitchState&) override {
    return {};
  }

  // ---- backend: unreachable ----
  const apiutil::BackendEnv& backendEnv() const override { return env_; }
  boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>> awaitNodeConnect(
      boost::asio::awaitable<Result<catalogapi::NodeConnectPayload>>) override {
    co_return Fail(ErrFakeHostNoBackend);
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> awaitAddresses(
      boost::asio::awaitable<Result<std::vector<std::string>>>) override {
    co_return Fail(ErrFakeHostNoBackend);
  }
  Error handleAuthenticatedRequestError(const Context&, Error err,
                                        const state::PersistentState&) override {
    return err;
  }
  std::optional<control::remoteDisconnectRequest> remoteDisconnectForState(
      const control::runtimeState&, const state::PersistentState&) const override {
    return std::nullopt;
  }
  void queueRemoteChannelDisconnect(std::shared_ptr<control::runtimeState>,
                                    std::shared_ptr<control::runtimeLocalTeardown>) override {
    ++queued_releases_;
  }
  void teardownUnauthorizedNodeLocked(std::shared_ptr<control::runtimeState> rt,
                                      const std::string&) override {
    if (slot_.detachRuntimeIfCurrent(rt)) slot_.dispatchLocalRuntimeTeardown(rt, false, true, "");
  }

  // ---- exit IPs ----
  void startVPNExitIPProbeAndWatchNetworkRefresh(std::shared_ptr<control::runtimeState>) override {
    ++exit_ip_probes_;
  }
  void watchVPNExitIPUpstreamChanges(std::shared_ptr<control::runtimeState>) override {}
  void startVPNExitIPProbeWithMode(std::shared_ptr<control::runtimeState>, bool) override {
    ++exit_ip_probes_;
  }

  // ---- the daemon ----
  void Log(std::string_view level, std::string_view message) override {
    std::lock_guard lk(rec_mu_);
    logs_.push_back(std::string(level) + " " + std::string(message));
  }
  Clock& clock() const override { return clock_; }
  const std::string& Version() const override { return version_; }
  const config::Paths& Paths() const override { return paths_; }
  bool startWorker(std::function<void()> fn) override {
    return workers_.Go("fake-host-worker", [fn = std::move(fn)](const Context&) { fn(); });
  }
  packet::Controller* packetController() const override { return nullptr; }
  fakeip::Owner* fakeIPOwner() const override { return nullptr; }
  void cancelStartupAutoConnect() override {}
  Status ensurePACServiceForLocalProxy(const Context&) override { return {}; }
  void requestSystemProxyReconcile(const std::string& reason) override {
    std::lock_guard lk(rec_mu_);
    reconciles_.push_back(reason);
  }
  void requestSystemProxyBoundaryReconcile(const std::string& reason) override {
    requestSystemProxyReconcile(reason);
  }
  Result<state::PersistentState> updateStateWithPAC(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    Result<state::PersistentState> saved = updateState(mutate);
    if (saved) setState(*saved);
    return saved;
  }

  // ---- the runtime slot's parent ----
  const state::PersistentState& slotStateLocked() const override { return *state_; }
  uint64_t slotCredentialEpochLocked() const override { return credentials_.epoch(); }
  void slotLog(std::string_view level, std::string_view message) override { Log(level, message); }
  bool startTeardownWorker(std::function<void()> fn) override { return startWorker(std::move(fn)); }
  bool workersClosing() override { return false; }
  Status closePACForTeardown() override { return {}; }
  void queueRelease(std::shared_ptr<control::runtimeState> rt,
                    std::shared_ptr<control::runtimeLocalTeardown> after) override {
    queueRemoteChannelDisconnect(std::move(rt), std::move(after));
  }
  std::optional<control::remoteDisconnectRequest> releaseRequestFor(
      const std::shared_ptr<control::runtimeState>&) override {
    return std::nullopt;
  }
  Status sendRelease(const Context&, const control::remoteDisconnectRequest&) override {
    return Fail(ErrFakeHostNoBackend);
  }
  void repairGuardAfterClear() override { clearKillSwitchWireGuardEndpointsAndRepair(); }

  state::Store& store_;
  config::Paths paths_;
  Clock& clock_;
  std::string version_;
  OfflineBackendEnv env_;
  AsyncMutex mode_write_mu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const state::PersistentState> state_;  // guarded by mu_
  control::nodeCredentialCache credentials_;
  control::runtimeCommandLock commands_;
  control::nodeConnectSlot node_connect_;
  control::runtimeSlot slot_{clock_, mu_, node_connect_, *this};
  std::mutex rec_mu_;
  std::vector<std::string> logs_;        // guarded by rec_mu_
  std::vector<std::string> reconciles_;  // guarded by rec_mu_
  std::atomic<int> guard_repairs_{0}, queued_releases_{0}, exit_ip_probes_{0};
  std::atomic<int> store_reads_{0}, store_uses_{0};
  WorkerGroup workers_;
};

}  // namespace velto::testing
