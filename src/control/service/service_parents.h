// The service's side of its components' parent interfaces: one small adapter per component,
// each made with references to exactly what it uses (the components it reaches, the published
// state, the store, the log ring), never the whole service. Their bodies are in the file named
// with the component they serve. A reference to a `std::unique_ptr` slot names a component the
// composition makes after the adapter; it is filled before the service runs.
//
// The seams (lifecycle_seams.h) are the one way back to the whole service: by their contract they
// get it, so the adapters that call them go through `seamCalls`, which holds it for them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_pool.h"
#include "control/runtime/background_work.h"
#include "control/runtime/killswitch_policy.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/runtime_command_lock.h"
#include "control/runtime/runtime_slot.h"
#include "control/service/catalog_refresh.h"
#include "control/service/exit_ip_prober.h"
#include "control/service/log_ring.h"
#include "control/service/node_views.h"
#include "control/service/observation.h"
#include "control/service/profile_library.h"
#include "control/service/service_identity.h"
#include "control/service/settings.h"
#include "control/service/split_settings.h"
#include "control/service/state_holder.h"
#include "control/service/status_views.h"
#include "control/service/system_proxy_host.h"
#include "control/service/traffic_sampler.h"
#include "control/service/update_checks.h"
#include "nodeping/node_ping.h"

namespace velto::apiutil {
struct BackendEnv;
}
namespace velto::asset {
class RefreshGroup;
}
namespace velto::packet {
class Controller;
class StatusSnapshotter;
}  // namespace velto::packet

namespace velto::control {

class Service;
class ServiceSeams;
class backendCalls;
class accountSession;
class catalogRefresher;
class pacHost;
class updateDownloadManager;
class nodePingControl;
class startupAutoConnect;

// The seams' calls that take the service.
class seamCalls {
 public:
  seamCalls(const std::shared_ptr<ServiceSeams>& seams, Service& svc) : seams_(seams), svc_(svc) {}
  ServiceSeams& seams() const { return *seams_; }
  Service& service() const { return svc_; }

 private:
  const std::shared_ptr<ServiceSeams>& seams_;
  Service& svc_;
};

// The catalog node the live runtime serves (its own record first); none without a runtime.
// Callers hold the record lock.
std::optional<state::Node> connectedNodeLocked(const runtimeSlot& runtimes,
                                               const publishedState& published);

// The node credentials' parent: the published state's account (node_credential_parent.cpp).
class credentialParent final : public nodeCredentialBook::Parent {
 public:
  explicit credentialParent(const stateHolder& state) : state_(state) {}
  veltoVPNNodeAccount currentNodeAccountLocked() const override;

 private:
  const stateHolder& state_;
};

// The kill-switch policy's parent (killswitch_parent.cpp).
class killSwitchParent final : public killSwitchPolicy::Parent {
 public:
  killSwitchParent(stateHolder& state, runtimeSlot& runtimes,
                   const std::shared_ptr<ServiceSeams>& seams, state::Store& store,
                   statusObserver& observer, logRing& log)
      : state_(state),
        runtimes_(runtimes),
        seams_(seams),
        store_(store),
        observer_(observer),
        log_(log) {}
  killSwitchPolicy::Snapshot killSwitchSnapshot() override;
  Result<state::PersistentState> killSwitchUpdateState(
      const std::function<Status(state::PersistentState&)>& mutate) override;
  void killSwitchPublish(const state::PersistentState& st) override { state_.publish(st); }
  void killSwitchSyncFromStore() override { state_.syncFromStore(); }
  std::function<void()> killSwitchBeginGuardChange() override {
    return observer_.beginStatusGuardChange();
  }
  void killSwitchLog(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  const std::shared_ptr<ServiceSeams>& seams_;
  state::Store& store_;
  statusObserver& observer_;
  logRing& log_;
};

// The split settings' parent (split_parts.cpp).
class splitParent final : public splitSettings::Parent {
 public:
  splitParent(const config::Paths& paths, stateHolder& state, runtimeSlot& runtimes,
              statusViews& status, const std::unique_ptr<asset::RefreshGroup>& refreshes,
              const apiutil::BackendEnv* const& backend_env, Clock& clock, logRing& log)
      : paths_(paths),
        state_(state),
        runtimes_(runtimes),
        status_(status),
        refreshes_(refreshes),
        backend_env_(backend_env),
        clock_(clock),
        log_(log) {}
  const config::Paths& splitPaths() const override { return paths_; }
  std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
  splitReloadTarget() override;
  void splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>& rt) override;
  std::optional<state::SplitPolicyStatus> splitPolicyNow() override;
  asset::RefreshGroup* splitRefreshes() override { return refreshes_.get(); }
  const apiutil::BackendEnv* splitBackendEnv() override { return backend_env_; }
  Clock& splitClock() override { return clock_; }
  state::ModeState splitCurrentMode() override;
  void splitLog(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }

 private:
  const config::Paths& paths_;
  stateHolder& state_;
  runtimeSlot& runtimes_;
  statusViews& status_;
  const std::unique_ptr<asset::RefreshGroup>& refreshes_;
  const apiutil::BackendEnv* const& backend_env_;
  Clock& clock_;
  logRing& log_;
};

// The node views' parent (views.cpp).
class nodeViewParent final : public nodeViews::Parent {
 public:
  nodeViewParent(stateHolder& state, runtimeSlot& runtimes,
                 const std::shared_ptr<nodePingControl>& node_ping,
                 const std::unique_ptr<catalogRefresher>& catalog)
      : state_(state), runtimes_(runtimes), node_ping_(node_ping), catalog_(catalog) {}
  void syncViewState() override { state_.syncFromStore(); }
  std::pair<std::shared_ptr<const state::PersistentState>, std::optional<state::Node>>
  viewStateWithConnected() override;
  std::optional<state::Node> connectedNodeAt(uint64_t store_revision) override;
  bool viewNodePingRunning() override;
  catalogRefresher& viewCatalog() override { return *catalog_; }

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  const std::shared_ptr<nodePingControl>& node_ping_;
  const std::unique_ptr<catalogRefresher>& catalog_;
};

// The profile library's parent (profiles.cpp).
class profileParent final : public profileLibrary::Parent {
 public:
  profileParent(stateHolder& state, state::Store& store, runtimeCommandLock& commands,
                runtimeSlot& runtimes, statusViews& status, logRing& log)
      : state_(state),
        store_(store),
        commands_(commands),
        runtimes_(runtimes),
        status_(status),
        log_(log) {}
  state::Store& profileStore() override { return store_; }
  runtimeCommandLock& profileCommands() override { return commands_; }
  std::shared_ptr<const state::PersistentState> profileState(bool sync) override;
  void publishProfileState(state::PersistentState st) override { state_.publish(std::move(st)); }
  std::pair<std::optional<state::Profile>, bool> profileAndConnected(std::string_view ref,
                                                                     bool id_only) override;
  state::DaemonStatus profileLiveStatus() override { return status_.LiveStatus(); }
  void logProfile(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }

 private:
  stateHolder& state_;
  state::Store& store_;
  runtimeCommandLock& commands_;
  runtimeSlot& runtimes_;
  statusViews& status_;
  logRing& log_;
};

// The user settings' parent (settings.cpp).
class settingsParent final : public userSettings::Parent {
 public:
  settingsParent(stateHolder& state, state::Store& store,
                 const std::unique_ptr<backendCalls>& backend,
                 const apiutil::BackendEnv* const& backend_env, const daemonIdentity& identity,
                 const std::unique_ptr<catalogRefresher>& catalog,
                 startupAutoConnect& auto_connect, logRing& log)
      : state_(state),
        store_(store),
        backend_(backend),
        backend_env_(backend_env),
        identity_(identity),
        catalog_(catalog),
        auto_connect_(auto_connect),
        log_(log) {}
  state::Store& settingsStore() override { return store_; }
  std::shared_ptr<const state::PersistentState> settingsState(bool sync) override;
  void publishSettingsState(const state::PersistentState& st) override { state_.publish(st); }
  Result<std::string> validateAPIBaseURL(const Context& ctx, std::string url,
                                         const std::string& device_id) override;
  void scheduleSettingsCatalogRefresh(std::string_view reason) override;
  void cancelAutoConnect() override;
  void logSettings(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }

 private:
  stateHolder& state_;
  state::Store& store_;
  const std::unique_ptr<backendCalls>& backend_;
  const apiutil::BackendEnv* const& backend_env_;
  const daemonIdentity& identity_;
  const std::unique_ptr<catalogRefresher>& catalog_;
  startupAutoConnect& auto_connect_;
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
  Time lastUpdateCheckAt() override;
  Result<state::UpdateStatus> waitForUpdateCheck(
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

// The traffic sampler's parent (service.cpp).
class trafficParent final : public trafficSampler::Parent {
 public:
  trafficParent(stateHolder& state, runtimeSlot& runtimes, const daemonIdentity& identity,
                backgroundWork& background, IoPool* const& pool,
                const std::unique_ptr<catalogRefresher>& catalog, trafficSampler& traffic)
      : state_(state),
        runtimes_(runtimes),
        identity_(identity),
        background_(background),
        pool_(pool),
        catalog_(catalog),
        traffic_(traffic) {}
  std::pair<std::string, traffic::Totals> trafficSource() const override;
  bool startSamplingWorker(const Context& ctx) override;

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  const daemonIdentity& identity_;
  backgroundWork& background_;
  IoPool* const& pool_;
  const std::unique_ptr<catalogRefresher>& catalog_;
  trafficSampler& traffic_;
};

// The status observer's parent (service.cpp).
class observerParent final : public statusObserver::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    backgroundWork& background;
    IoPool* const& pool;
    const std::unique_ptr<catalogRefresher>& catalog;
    const std::unique_ptr<killSwitchPolicy>& killSwitch;
    const std::unique_ptr<pacHost>& pac;
  };
  explicit observerParent(Refs r) : r_(r) {}
  Context observationContext() const override { return r_.background.context(); }
  bool startObservationWorker(std::function<boost::asio::awaitable<void>()> body) override;
  boost::asio::awaitable<void> runObservation(Context ctx,
                                              std::function<void(const Context&)> fn) override;
  state::KillSwitchStatus observeKillSwitch(const Context& ctx, const state::ModeState& mode,
                                            const state::KillSwitchState& st) override;
  std::optional<state::PACStatus> observePAC(const std::vector<state::Listener>& listeners,
                                             bool proxy_active,
                                             const state::ModeState& mode) override;
  std::vector<state::ProxyAccessURL> observeProxyAccess(
      const std::vector<state::Listener>& listeners, bool proxy_active,
      const std::optional<state::NetworkConfigStatus>& network,
      const state::ModeState& mode) override;
  void whileRuntimeRevision(uint64_t revision, const std::function<void()>& fn) override;

 private:
  Refs r_;
};

// The background work's parent: what stops with it (service.cpp).
class backgroundParent final : public backgroundWork::Parent {
 public:
  backgroundParent(const std::shared_ptr<nodePingControl>& node_ping,
                   const std::shared_ptr<updateDownloadManager>& gui_update_download,
                   statusObserver& observer, const std::unique_ptr<pacHost>& pac)
      : node_ping_(node_ping),
        gui_update_download_(gui_update_download),
        observer_(observer),
        pac_(pac) {}
  void backgroundContextClearing() override;
  void workerAdmissionStopped() override;

 private:
  const std::shared_ptr<nodePingControl>& node_ping_;
  const std::shared_ptr<updateDownloadManager>& gui_update_download_;
  statusObserver& observer_;
  const std::unique_ptr<pacHost>& pac_;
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

// The catalog refresher's parent (catalog_refresh.cpp); its context is also the parent of the
// background observation's workers.
class catalogParent final : public catalogRefresher::Parent {
 public:
  struct Refs {
    stateHolder& state;
    state::Store& store;
    const daemonIdentity& identity;
    const apiutil::BackendEnv* const& backendEnv;
    const std::unique_ptr<backendCalls>& backend;
    const std::shared_ptr<ServiceSeams>& seams;
    const std::unique_ptr<accountSession>& account;
    const std::unique_ptr<nodeping::NodePing>& nodePing;
    backgroundWork& background;
    logRing& log;
  };
  explicit catalogParent(Refs r) : r_(r) {}
  Result<state::PersistentState> fetchCatalog(const Context& ctx) override;
  Result<state::PersistentState> changeFavorite(const Context& ctx, std::string node_id, bool fav,
                                                std::string expected_user_number) override;
  Error catalogRequestError(const Context& ctx, Error e, const state::PersistentState&) override;
  void publishCatalogState(const state::PersistentState& st) override { r_.state.publish(st); }
  void startNodePing(const std::vector<state::Node>& nodes, const std::string& reason) override;
  bool startCatalogWorker(std::function<void()> fn) override {
    return r_.background.startWorker(std::move(fn));
  }
  bool spawnCatalogTask(boost::asio::awaitable<void> task) override;
  Context catalogBackgroundContext() override { return r_.background.context(); }
  void logCatalog(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }

 private:
  Refs r_;
};

// The system-proxy host's parent (service.cpp).
class systemProxyParent final : public systemProxyHost::Parent {
 public:
  systemProxyParent(stateHolder& state, runtimeSlot& runtimes, state::Store& store,
                    const std::unique_ptr<pacHost>& pac, backgroundWork& background,
                    const seamCalls& seams, logRing& log)
      : state_(state),
        runtimes_(runtimes),
        store_(store),
        pac_(pac),
        background_(background),
        seams_(seams),
        log_(log) {}
  sysproxy::systemProxySchedulerSnapshot systemProxySnapshot() const override;
  std::shared_ptr<const state::PersistentState> systemProxyFreshState() override;
  Result<state::PersistentState> saveSystemProxyState(
      const std::function<Status(state::PersistentState&)>& mutate, bool rewrite_pac) override;
  Context systemProxyBackgroundContext() const override { return background_.context(); }
  void logSystemProxy(std::string_view level, std::string_view message) override {
    log_.add(level, message);
  }
  void systemProxyReconcileRequested(const std::string& reason) override;

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  state::Store& store_;
  const std::unique_ptr<pacHost>& pac_;
  backgroundWork& background_;
  const seamCalls& seams_;
  logRing& log_;
};

}  // namespace velto::control
