// The service's side of the parent interfaces of the components that call the backend or the
// network on their own (the exit-IP prober, the service's own node probes, the release checks):
// small adapters like those of service_parents.h, apart because their interfaces bring heavier
// headers. Only the service's own files include this header.
#pragma once

#include <memory>

#include "control/service/exit_ip_prober.h"
#include "control/service/service_parents.h"
#include "control/service/update_checks.h"
#include "nodeping/node_ping.h"

namespace velto::control {

// The exit-IP prober's parent (service.cpp).
class exitIPParent final : public exitIPProber::Parent {
 public:
  exitIPParent(stateHolder& state, runtimeSlot& runtimes,
               const apiutil::BackendEnv* const& backend_env, logRing& log)
      : state_(state), runtimes_(runtimes), backend_env_(backend_env), log_(log) {}
  bool withLiveExitIPRecord(const std::shared_ptr<runtimeState>& rt,
                            const std::function<void(runtimeState&)>& fn) override;
  std::optional<std::string> exitIPBackendBase(const std::shared_ptr<runtimeState>& rt) override;
  http::TrustAnchors exitIPTrust() override;
  void exitIPLog(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  const apiutil::BackendEnv* const& backend_env_;
  logRing& log_;
};

// What the service's own node probes need of it: its log, a counted worker whose run is a
// backend call, its background context, the kill-switch flag and the state publisher
// (service.cpp).
class nodePingParent final : public nodeping::NodePingParent {
 public:
  nodePingParent(stateHolder& state, backgroundWork& background, IoPool* const& pool,
                 const std::unique_ptr<backendCalls>& backend, logRing& log)
      : state_(state), background_(background), pool_(pool), backend_(backend), log_(log) {}
  void log(std::string_view level, std::string_view message) override { log_.add(level, message); }
  bool startWorker(std::function<boost::asio::awaitable<void>()> run) override;
  Context backgroundContext() override { return background_.context(); }
  bool killSwitchEnabled() override { return state_.snapshot()->KillSwitch.Enabled; }
  void setState(const state::PersistentState& st) override;

 private:
  stateHolder& state_;
  backgroundWork& background_;
  IoPool* const& pool_;
  const std::unique_ptr<backendCalls>& backend_;
  logRing& log_;
};

// The release checks' parent (updates.cpp).
class updateParent final : public updateChecks::Parent {
 public:
  struct Refs {
    stateHolder& state;
    state::Store& store;
    runtimeCommandLock& commands;
    runtimeSlot& runtimes;
    const daemonIdentity& identity;
    const apiutil::BackendEnv* const& backendEnv;
    const std::unique_ptr<backendCalls>& backend;
    backgroundWork& background;
    IoPool* const& pool;
    const std::unique_ptr<packet::Controller>& controller;
    packet::StatusSnapshotter* const& snapshotter;
    logRing& log;
  };
  explicit updateParent(Refs r) : r_(r) {}
  const apiutil::BackendEnv& updateBackendEnv() override { return *r_.backendEnv; }
  state::Store* updateStore() override { return &r_.store; }
  std::string updateDaemonVersion() override { return r_.identity.version; }
  void reloadUpdateState() override { r_.state.syncFromStore(); }
  boost::asio::awaitable<void> reloadUpdateStateAsync() override;
  Time lastUpdateCheckAt() override;
  boost::asio::awaitable<Result<state::UpdateStatus>> awaitUpdateCheck(
      boost::asio::awaitable<Result<state::UpdateStatus>> check) override;
  bool spawnUpdateTask(std::function<boost::asio::awaitable<void>(Context)> body) override {
    return r_.background.spawn(*r_.pool, std::move(body));
  }
  void logUpdate(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }
  Result<update::GUIUpdateDownloadEgress> selectGUIUpdateDownloadEgress() override;

 private:
  Refs r_;
};

}  // namespace velto::control
