// The one fake ConnectHost (header-only: only tests that link the control service include it):
// connection orchestration's view of the service without a service. It holds the real runtime
// command lock, runtime slot, node connect slot, node credentials, background workers and
// kill-switch policy (over the fallback guard of a platform without enforcement), publishes the
// state of a real store, and records what a connect asks of the rest: log lines, system-proxy
// requests, exit-IP probes, queued channel releases, guard repairs after a cleared runtime. The
// backend is unreachable (every call fails with ErrFakeHostNoBackend); the workers are joined
// when the host goes.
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
#include "control/service/connect_host.h"
#include "state/store.h"
#include "support/io_loop.h"
#include "support/offline_backend_env.h"

namespace velto::testing {

inline const Error ErrFakeHostNoBackend = Error::Sentinel("fake connect host has no backend");

// What the fake host owns, made before the host that hands it out.
struct fakeConnectHostParts : private control::runtimeSlot::Parent,
                              private control::nodeCredentialBook::Parent,
                              private control::killSwitchPolicy::Parent,
                              private control::backgroundWork::Parent {
  fakeConnectHostParts(state::Store& store, Clock& clock)
      : store_(store), clock_(clock), env_(clock) {
    // Dispatched teardowns are coroutine workers, as the service's.
    slot_.setOptions({.pool = &FakeBlockingPool()});
  }

  // The published state (under mu_) with a change of account starting a new credential scope.
  void publish(state::PersistentState st) {
    auto next = std::make_shared<const state::PersistentState>(std::move(st));
    std::unique_lock lk(mu_);
    if (state_ && control::veltoVPNNodeAccountForState(*next) !=
                      control::veltoVPNNodeAccountForState(*state_)) {
      credentials_.newScopeLocked();
    }
    state_ = std::move(next);
  }
  void recordLog(std::string_view level, std::string_view message) {
    std::lock_guard lk(rec_mu_);
    logs_.push_back(std::string(level) + " " + std::string(message));
  }

  // ---- the runtime slot's parent ----
  const state::PersistentState& slotStateLocked() const override { return *state_; }
  Status closePACForTeardown() override { return {}; }
  boost::asio::awaitable<Status> closePACForTeardownAsync() override { co_return Status{}; }
  void queueRelease(std::shared_ptr<control::runtimeState>,
                    std::shared_ptr<control::runtimeLocalTeardown>) override {
    ++queued_releases_;
  }
  std::optional<control::remoteDisconnectRequest> releaseRequestFor(
      const std::shared_ptr<control::runtimeState>&) override {
    return std::nullopt;
  }
  boost::asio::awaitable<Status> sendRelease(Context, control::remoteDisconnectRequest) override {
    co_return Fail(ErrFakeHostNoBackend);
  }
  void repairGuardAfterClear() override {
    ++guard_repairs_;
    kill_switch_.clearKillSwitchWireGuardEndpointsAndRepair();
  }

  // ---- the node credentials' parent ----
  control::veltoVPNNodeAccount currentNodeAccountLocked() const override {
    return control::veltoVPNNodeAccountForState(*state_);
  }

  // ---- the kill-switch policy's parent ----
  control::killSwitchPolicy::Snapshot killSwitchSnapshot() override {
    std::shared_lock lk(mu_);
    control::killSwitchPolicy::Snapshot s;
    s.killSwitch = state_->KillSwitch;
    s.mode = state_->Mode;
    s.runtime = slot_.runtimeLocked();
    if (s.runtime) s.wireGuardEndpoints = s.runtime->wireGuardEndpoints;
    return s;
  }
  Result<state::PersistentState> killSwitchUpdateState(
      const std::function<Status(state::PersistentState&)>& mutate) override {
    return store_.UpdateWithHooks(mutate, nullptr, nullptr);
  }
  void killSwitchPublish(const state::PersistentState& st) override { publish(st); }
  void killSwitchSyncFromStore() override {
    if (Result<state::PersistentState> loaded = store_.Load()) publish(std::move(*loaded));
  }
  std::function<void()> killSwitchBeginGuardChange() override {
    return [] {};
  }
  void killSwitchLog(std::string_view level, std::string_view message) override {
    recordLog(level, message);
  }

  // ---- the background work's parent ----
  void backgroundContextClearing() override {}
  void workerAdmissionStopped() override {}

  state::Store& store_;
  Clock& clock_;
  OfflineBackendEnv env_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<const state::PersistentState> state_;  // guarded by mu_
  control::nodeCredentialBook credentials_{mu_, *this};
  control::runtimeCommandLock commands_;
  control::nodeConnectSlot node_connect_;
  control::backgroundWork workers_{*this};
  control::runtimeSlot slot_{clock_,
                             mu_,
                             node_connect_,
                             credentials_,
                             workers_,
                             [this](std::string_view level, std::string_view message) {
                               recordLog(level, message);
                             },
                             *this};
  control::killSwitchPolicy kill_switch_{clock_, FakeBlockingPool(), commands_, nullptr, *this};
  std::mutex rec_mu_;
  std::vector<std::string> logs_;        // guarded by rec_mu_
  std::vector<std::string> reconciles_;  // guarded by rec_mu_
  std::atomic<int> guard_repairs_{0}, queued_releases_{0}, exit_ip_probes_{0};
  std::atomic<int> store_reads_{0}, store_uses_{0};
};

class FakeConnectHost final : private fakeConnectHostParts, public control::ConnectHost {
 public:
  // The store is the caller's and outlives the host; its state is published at once.
  FakeConnectHost(state::Store& store, Clock& clock, std::string version)
      : fakeConnectHostParts(store, clock),
        ConnectHost(Components{.commands = commands_,
                               .runtimes = slot_,
                               .nodeConnect = node_connect_,
                               .credentials = credentials_,
                               .killSwitch = kill_switch_},
                    control::connectDaemon::Values{
                        .clock = &clock,
                        .version = std::move(version),
                        .paths = store.Paths(),
                        .log = [this](std::string_view level, std::string_view message) {
                          recordLog(level, message);
                        },
                        .backendEnv = &env_,
                        .workers = &workers_}) {
    if (Result<state::PersistentState> loaded = store_.Load()) publish(std::move(*loaded));
  }
  ~FakeConnectHost() override {
    workers_.stopAdmission();
    workers_.wait();
    slot_.closeReleases();
  }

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
  // The store reads of the published state (readSnapshot from the store), and the connect's
  // direct uses of the store (its writes, a device ID made), since the host was made.
  int StoreReads() const { return store_reads_.load(); }
  int StoreUses() const { return store_uses_.load(); }

 private:
  // ---- the service's steps ----
  snapshot readSnapshot(bool fromStore) override {
    if (fromStore) {
      ++store_reads_;
      if (Result<state::PersistentState> loaded = store_.Load()) publish(std::move(*loaded));
    }
    std::shared_lock lk(mu_);
    return snapshot{state_, credentials_.scopeLocked()};
  }
  void setState(state::PersistentState st) override { publish(std::move(st)); }
  Result<state::PersistentState> saveState(
      const std::function<Status(state::PersistentState&)>& mutate, bool withPAC) override {
    Result<state::PersistentState> saved = store_.UpdateWithHooks(mutate, nullptr, nullptr);
    if (withPAC && saved) publish(*saved);
    return saved;
  }
  state::Store& store() override {
    ++store_uses_;
    return store_;
  }
  state::DaemonStatus LiveStatus() override { return {}; }
  void cancelStartupAutoConnect() override {}
  Status ensurePACServiceForLocalProxy(const Context&) override { return {}; }
  void requestSystemProxyReconcile(const std::string& reason, bool) override {
    std::lock_guard lk(rec_mu_);
    reconciles_.push_back(reason);
  }
  void requestExitIPProbe(std::shared_ptr<control::runtimeState>,
                          control::exitIPProbe which) override {
    if (which != control::exitIPProbe::watchUpstreamChanges) ++exit_ip_probes_;
  }
  // ---- the backend: unreachable ----
  boost::asio::awaitable<Status> runOnBackend(boost::asio::awaitable<Status>) override {
    co_return Fail(ErrFakeHostNoBackend);
  }
  boost::asio::awaitable<Error> handleAuthenticatedRequestError(
      Context, Error err, state::PersistentState) override {
    co_return err;
  }
  void queueRemoteChannelDisconnect(std::shared_ptr<control::runtimeState>,
                                    std::shared_ptr<control::runtimeLocalTeardown>) override {
    ++queued_releases_;
  }
  void teardownUnauthorizedNodeLocked(std::shared_ptr<control::runtimeState> rt,
                                      const std::string&) override {
    if (slot_.detachRuntimeIfCurrent(rt)) slot_.dispatchLocalRuntimeTeardown(rt, false, true, "");
  }
};

}  // namespace velto::testing
