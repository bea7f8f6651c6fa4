// The service's side of its components' parent interfaces: one small adapter per component,
// each made with references to exactly what it uses (the components it reaches, the published
// state, the store, the log ring), never the whole service. Their bodies are in the file named
// with the component they serve. A reference to a `std::unique_ptr` slot names a component the
// composition makes after the adapter; it is filled before the service runs.
//
// The parents of the exit-IP prober, the node probes and the release checks, whose interfaces
// bring heavier headers, are in backend_parents.h.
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
#include "control/service/account_session.h"
#include "control/service/auto_connect.h"
#include "control/service/catalog_refresh.h"
#include "control/service/log_ring.h"
#include "control/service/node_views.h"
#include "control/service/observation.h"
#include "control/service/pac_host.h"
#include "control/service/profile_library.h"
#include "control/service/runtime_teardown.h"
#include "control/service/service_identity.h"
#include "control/service/settings.h"
#include "control/service/split_settings.h"
#include "control/service/startup_tasks.h"
#include "control/service/state_holder.h"
#include "control/service/status_views.h"
#include "control/service/system_proxy_host.h"
#include "control/service/traffic_sampler.h"

namespace velto::apiutil {
// Named but not defined here: the adapters hold a pointer to it and hand that on, which an
// incomplete type allows. Code that reads its fields must include the defining header itself.
struct BackendEnv;
}
namespace velto::asset {
class RefreshGroup;
}
namespace velto::fakeip {
// Kept incomplete on purpose of cost: what this header stores is a reference to the
// `std::unique_ptr` that owns it. A `std::unique_ptr` member held by value would need the full
// type wherever the adapter is destroyed.
class Owner;
}
namespace velto::nodeping {
class NodePing;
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
class connectionOrchestrator;
class exitIPProber;
class statusObserver;
class catalogRefresher;
class pacHost;
class updateDownloadManager;
class nodePingControl;
class startupAutoConnect;

// The seams' calls that take the service.
class seamCalls {
 public:
  // Binds both references and calls nothing on them, so it can run while the service is still
  // being built. The `seams` argument must be a long-lived variable: a temporary `std::shared_ptr`
  // would be gone once the constructor's caller finishes its statement, leaving `seams_` dangling.
  seamCalls(const std::shared_ptr<ServiceSeams>& seams, Service& svc) : seams_(seams), svc_(svc) {}
  // Dereferences the shared pointer at each call, so it must be set by then. The method is const,
  // yet it gives a mutable object: constness does not pass through a reference or a shared
  // pointer. That is why adapters can hold a `const seamCalls&` and still change the service.
  ServiceSeams& seams() const { return *seams_; }
  Service& service() const { return svc_; }

 private:
  // A reference to the owner's pointer, not a copy of it: it adds nothing to the use count, so it
  // does not keep the seams alive, and it sees a pointer assigned later.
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
  // Takes the state holder as const, so the credential book can read the account through this
  // adapter but cannot publish a state with it.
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
  // `mutate` edits the state in place and answers with a Status, so an edit can refuse. The Result
  // holds either a state or an error; test it before using the state.
  Result<state::PersistentState> killSwitchUpdateState(
      const std::function<Status(state::PersistentState&)>& mutate) override;
  void killSwitchPublish(const state::PersistentState& st) override { state_.publish(st); }
  void killSwitchSyncFromStore() override { state_.syncFromStore(); }
  // The observer's function is passed on without being called. The policy that began the change
  // holds it and decides when to run it, so dropping the return value loses the handle.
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
  // `backend_env` is a reference to a pointer variable, so an assignment to that variable after
  // construction is seen here. Pass the variable itself: an expression such as `&env` makes a
  // temporary pointer, and the stored reference would outlive it.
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
  // Both halves are shared pointers, so a caller can let go of the slot and still use the reloader
  // while the runtime is being replaced. Either half can be null, which the caller must test.
  std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
  splitReloadTarget() override;
  // Takes back the runtime that a reload was made for. While the caller holds this shared pointer
  // the object's address cannot be reused, so comparing it with the live runtime's pointer cannot
  // mistake a new runtime for the old one.
  void splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>& rt) override;
  std::optional<state::SplitPolicyStatus> splitPolicyNow() override;
  // Uses `get()` rather than a dereference, so an empty slot gives null instead of undefined
  // behaviour. The caller must test the pointer, and should not keep it beyond the life of the
  // group, which the slot owns.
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
                 const std::unique_ptr<catalogRefresher>& catalog, IoPool* const& pool)
      : state_(state),
        runtimes_(runtimes),
        node_ping_(node_ping),
        catalog_(catalog),
        pool_(pool) {}
  void syncViewState() override { state_.syncFromStore(); }
  // Reads the pool pointer at each call. It must be set before the first view asks for the pool,
  // since a null pointer is dereferenced here without a test; the same holds for `viewCatalog` and
  // its slot.
  IoPool& viewPool() override { return *pool_; }
  // The state and the connected node come back from one call, so a view need not fetch them
  // separately and risk a change between the two. The state is shared and const: readers can keep
  // it without copying, and must copy it before editing.
  std::pair<std::shared_ptr<const state::PersistentState>, std::optional<state::Node>>
  viewStateWithConnected() override;
  // The caller names the store revision its view was built from, so the answer can be tied to that
  // revision and not to whatever is current. An empty optional means there is no node to show.
  std::optional<state::Node> connectedNodeAt(uint64_t store_revision) override;
  bool viewNodePingRunning() override;
  catalogRefresher& viewCatalog() override { return *catalog_; }

 private:
  stateHolder& state_;
  runtimeSlot& runtimes_;
  const std::shared_ptr<nodePingControl>& node_ping_;
  const std::unique_ptr<catalogRefresher>& catalog_;
  IoPool* const& pool_;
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
  // Hands out the lock itself, not a held guard: calling this locks nothing. The library must
  // acquire it and hold it around whatever has to be serialized with other runtime commands.
  runtimeCommandLock& profileCommands() override { return commands_; }
  std::shared_ptr<const state::PersistentState> profileState(bool sync) override;
  // Taken by value and moved on, so a caller that is done with its state can move it in and avoid
  // a copy. After such a move the caller must not read its own variable again.
  void publishProfileState(state::PersistentState st) override { state_.publish(std::move(st)); }
  // Two answers in one call: the profile, empty when `ref` matches none, and a flag beside it.
  // `ref` is a view, so the text behind it must stay alive for the length of the call.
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
                 const std::unique_ptr<catalogRefresher>& catalog, startupAutoConnect& auto_connect,
                 IoPool* const& pool, logRing& log)
      : state_(state),
        store_(store),
        backend_(backend),
        backend_env_(backend_env),
        identity_(identity),
        catalog_(catalog),
        auto_connect_(auto_connect),
        pool_(pool),
        log_(log) {}
  state::Store& settingsStore() override { return store_; }
  std::shared_ptr<const state::PersistentState> settingsState(bool sync) override;
  void publishSettingsState(const state::PersistentState& st) override { state_.publish(st); }
  // The context and both strings are taken by value because this is awaitable: the coroutine's
  // frame then owns them across each suspension. With reference or view parameters, a caller's
  // temporary could be destroyed while the request is still waiting.
  boost::asio::awaitable<Result<std::string>> validateAPIBaseURL(Context ctx, std::string url,
                                                                 std::string device_id) override;
  IoPool& settingsPool() override { return *pool_; }
  // `reason` is a view that is good for the length of this call. Anything that keeps it for a
  // later refresh must copy it into a string first.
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
  IoPool* const& pool_;
  logRing& log_;
};

// The traffic sampler's parent (service.cpp).
class trafficParent final : public trafficSampler::Parent {
 public:
  // `traffic` is the same kind of object that this adapter is the parent of, so the two refer to
  // each other. The constructor just binds the reference; calling the sampler from here could
  // reach it before it is built.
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
  // The result tells whether a worker was started. On false no sampling follows from this call, so
  // the caller must not record a worker as running.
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
  // A bundle of references: copying it into `r_` copies the bindings, not the components. The
  // bundle itself may be a temporary, but everything it names must outlive the adapter. With
  // positional braces the member order matters, so keep it in step with the place that fills it.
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
  // Asks the background work for its context at each call instead of keeping one from
  // construction, so an observation begun later gets the context that is in force then.
  Context observationContext() const override { return r_.background.context(); }
  // Takes a function that makes the coroutine, not a coroutine already made, so nothing of the
  // body exists until the worker calls it. On false the body will not run, and the caller must
  // undo any mark it set for it.
  bool startObservationWorker(std::function<boost::asio::awaitable<void>()> body) override;
  boost::asio::awaitable<void> runObservation(Context ctx,
                                              std::function<void(const Context&)> fn) override;
  // The mode and kill-switch state come from the caller, so one observation can judge every part
  // against the same input rather than reading the published state anew for each.
  state::KillSwitchStatus observeKillSwitch(const Context& ctx, const state::ModeState& mode,
                                            const state::KillSwitchState& st) override;
  std::optional<state::PACStatus> observePAC(const std::vector<state::Listener>& listeners,
                                             bool proxy_active,
                                             const state::ModeState& mode) override;
  std::vector<state::ProxyAccessURL> observeProxyAccess(
      const std::vector<state::Listener>& listeners, bool proxy_active,
      const std::optional<state::NetworkConfigStatus>& network,
      const state::ModeState& mode) override;
  // Returns nothing, so a caller that needs to know whether `fn` ran for this revision must have
  // `fn` record it, for instance by setting a captured flag that starts false.
  void whileRuntimeRevision(uint64_t revision, const std::function<void()>& fn) override;

 private:
  Refs r_;
};

// The background work's parent: what stops with it (service.cpp).
class backgroundParent final : public backgroundWork::Parent {
 public:
  // Takes the two shared pointers by reference and stores references, so this adapter does not
  // prolong the life of the probes or the download manager. Both are optional in the service's
  // options, as is a PAC host not yet made, so a hook must allow for an empty pointer.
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

// The catalog refresher's parent (catalog_refresh.cpp); its context is also the parent of the
// background observation's workers.
class catalogParent final : public catalogRefresher::Parent {
 public:
  // The catalog and the account session need each other: this bundle names the account's slot, and
  // `accountParent` names the catalog's. Holding slots instead of the objects breaks the circle,
  // as either one can be made first. Neither slot may be dereferenced while the adapters are being
  // built.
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
    IoPool* const& pool;
    logRing& log;
  };
  explicit catalogParent(Refs r) : r_(r) {}
  boost::asio::awaitable<Result<state::PersistentState>> fetchCatalog(Context ctx) override;
  boost::asio::awaitable<Result<state::PersistentState>> changeFavorite(
      Context ctx, std::string node_id, bool fav, std::string expected_user_number) override;
  boost::asio::awaitable<Error> catalogRequestError(Context ctx, Error e,
                                                    state::PersistentState st) override;
  void publishCatalogState(const state::PersistentState& st) override { r_.state.publish(st); }
  void startNodePing(const std::vector<state::Node>& nodes, const std::string& reason) override;
  // For a plain function, which runs to its end without suspending; `spawnCatalogWorker` is the
  // form for a coroutine. Both pass on the background work's answer, and false means the work was
  // not taken.
  bool startCatalogWorker(std::function<void()> fn) override {
    return r_.background.startWorker(std::move(fn));
  }
  bool spawnCatalogWorker(std::function<boost::asio::awaitable<void>()> body) override {
    // `spawn` calls its function with a Context, which this wrapper drops because `body` takes
    // none; the body gets its context from `catalogBackgroundContext` instead. `body` is moved
    // into the closure, so it lives as long as the closure does. If it wraps a coroutine lambda
    // with captures, the closure must last until that coroutine ends.
    return r_.background.spawn(*r_.pool, [body = std::move(body)](Context) { return body(); });
  }
  // Takes a coroutine object that is already made. Such an awaitable can be moved but not copied
  // and runs at most once, so after this call the caller cannot try the same task again; a retry
  // needs a fresh one.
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
  // Another circle of two: this adapter holds the PAC host's slot, while `pacParent` holds the
  // system-proxy host's. Each must wait until both slots are filled before it calls across.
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
  // `mutate` works on the state handed to it and may refuse with an error Status. `rewrite_pac`
  // lets the caller say whether this save also concerns the PAC file, so a change that does not
  // touch it can pass false.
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

// The PAC host's parent (service.cpp).
class pacParent final : public pacHost::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    runtimeCommandLock& commands;
    IoPool* const& pool;
    const std::unique_ptr<connectionOrchestrator>& connections;
    const std::unique_ptr<systemProxyHost>& systemProxy;
    backgroundWork& background;
    const seamCalls& seams;
    logRing& log;
  };
  explicit pacParent(Refs r) : r_(r) {}
  pacHostView pacView() const override;
  void publishState(state::PersistentState st) override { r_.state.publish(std::move(st)); }
  // On success the Result carries the guard of the command lock. The caller must keep that guard
  // in a named variable until its command is finished, since destroying it gives the lock up. On
  // an error there is no guard, and the command must not go on.
  boost::asio::awaitable<Result<AsyncMutex::Guard>> beginRuntimeCommand(Context ctx) override;
  // The listeners are taken by value so that the coroutine owns the list while it is suspended,
  // whatever happens meanwhile to the status or state they were read from.
  boost::asio::awaitable<proxyRestartOutcome> restartLocalProxy(
      std::vector<state::Listener> listeners) override;
  Status closePACServiceStep() override;
  // Dereferences the slot without a test, so the system-proxy host must exist before the PAC host
  // starts anything. The scheduler's own Status is returned, and a failed start reaches the PAC
  // host.
  Status startSystemProxySchedulerForPAC() override { return r_.systemProxy->startScheduler(); }
  // A request, not a result: nothing comes back, so the PAC host cannot conclude from the return
  // that the system proxy has been changed.
  void reconcileSystemProxyForPAC(const std::string& reason) override {
    r_.systemProxy->requestReconcile(reason);
  }
  bool startPACWorker(std::function<void()> fn) override {
    return r_.background.startWorker(std::move(fn));
  }
  void pacLog(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }

 private:
  Refs r_;
};

// The runtime slot's parent (service.cpp, remote_disconnect.cpp).
class slotParent final : public runtimeSlot::Parent {
 public:
  struct Refs {
    // Const, unlike the holders in most bundles here: the slot reads the published state through
    // this adapter but cannot replace it.
    const stateHolder& state;
    const nodeCredentialBook& credentials;
    const daemonIdentity& identity;
    const apiutil::BackendEnv* const& backendEnv;
    const std::unique_ptr<backendCalls>& backend;
    const std::unique_ptr<killSwitchPolicy>& killSwitch;
    const seamCalls& seams;
  };
  explicit slotParent(Refs r) : r_(r) {}
  // Takes no lock of its own and gives a reference, not a copy. The caller must already hold the
  // lock that guards the state and be done with the reference before letting go; whoever needs the
  // state for longer must copy it.
  const state::PersistentState& slotStateLocked() const override {
    return r_.state.currentLocked().st();
  }
  // The blocking form, for callers that are not coroutines. Code running as a coroutine uses the
  // awaitable form below, so that it suspends rather than holding up a pool thread.
  Status closePACForTeardown() override;
  boost::asio::awaitable<Status> closePACForTeardownAsync() override;
  void queueRelease(std::shared_ptr<runtimeState> rt,
                    std::shared_ptr<runtimeLocalTeardown> after) override;
  // Builds the request from the runtime as a separate step from sending it. `sendRelease` then
  // takes the request by value and needs no runtime, so the sending can outlast the runtime. An
  // empty optional means there is nothing to send.
  std::optional<remoteDisconnectRequest> releaseRequestFor(
      const std::shared_ptr<runtimeState>& rt) override;
  boost::asio::awaitable<Status> sendRelease(Context ctx, remoteDisconnectRequest req) override;
  // Goes through the kill switch's slot, which must be filled before a runtime is first cleared.
  // The slot gets no result, so it cannot act on a repair that failed.
  void repairGuardAfterClear() override {
    r_.killSwitch->clearKillSwitchWireGuardEndpointsAndRepair();
  }

 private:
  Refs r_;
};

// The account session's parent (account.cpp).
class accountParent final : public accountSession::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    runtimeCommandLock& commands;
    const std::unique_ptr<fakeip::Owner>& fakeIPOwner;
    staleAccountRuntimes& stale;
    const std::unique_ptr<catalogRefresher>& catalog;
    statusViews& status;
    backgroundWork& background;
    IoPool* const& pool;
    logRing& log;
  };
  explicit accountParent(Refs r) : r_(r) {}
  void publishAccountState(const state::PersistentState& st) override { r_.state.publish(st); }
  void syncAccountState() override { r_.state.syncFromStore(); }
  // Gives the holder's snapshot as a shared pointer to const. It stays valid and unchanged by its
  // reader while held, but a later publish is not seen through it; call again, after
  // `syncAccountState` if the store may have moved on.
  std::shared_ptr<const state::PersistentState> accountState() const override {
    return r_.state.snapshot();
  }
  void updateAccountScope(bool retire, const state::PersistentState& st) override;
  // Runs in the caller's thread and returns when the stop call does, unlike the expiry worker
  // declared below, which is a coroutine and can wait for the command lock.
  void stopStaleAccountRuntime() override { r_.stale.stopStale(); }
  void accountSessionExpired() override;
  void scheduleAccountCatalogRefresh(std::string_view reason) override;
  state::DaemonStatus accountLiveStatus() override;
  void logAccount(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }

 private:
  // The session-expiry worker: takes the runtime command lock, then expireSessionLocked, which
  // retires the fake-IP scope of a signed-out account and tears down a node record of the old
  // account.
  boost::asio::awaitable<void> runSessionExpiryWorker();
  // The caller holds the runtime command lock for the whole call. As a plain function it cannot
  // suspend, so no other coroutine step is interleaved within its own body; waiting for the lock
  // belongs in the worker above.
  void expireSessionLocked();

  Refs r_;
};

// The status views' parent: it assembles the status record (status.cpp).
class statusParent final : public statusViews::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    const daemonIdentity& identity;
    const config::Paths& paths;
    Clock& clock;
    startupAutoConnect& autoConnect;
    statusObserver& observer;
    const std::unique_ptr<packet::Controller>& controller;
    // A plain pointer seen through a reference: this adapter does not own the snapshotter, and
    // must read the pointer at the time of use rather than keep a copy from construction.
    packet::StatusSnapshotter* const& snapshotter;
    const std::unique_ptr<catalogRefresher>& catalog;
    const std::unique_ptr<systemProxyHost>& systemProxy;
    // May hold no function, which the options define as having no resolver. Test it before
    // calling: an empty `std::function` throws `std::bad_function_call`.
    const std::function<state::ControlPlaneDNSStatus()>& resolverStatus;
    const std::shared_ptr<ServiceSeams>& seams;
  };
  explicit statusParent(Refs r) : r_(r) {}
  // statusAndMonitorErrorForCaller into out (whatever it held: every field is written): the
  // record, then the second result.
  Error buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out) override;
  void syncStatusState() override { r_.state.syncFromStore(); }
  // A shared pointer, so the runtime cannot be destroyed while the caller queries it, even if it
  // leaves the slot meanwhile. Null has to be handled as no runtime to query.
  std::shared_ptr<packet::Runtime> statusLiveRuntime() override;
  // Works from a status the caller has already built, so the report can describe the very record
  // shown beside it instead of a second, possibly different one.
  state::DoctorReport statusDoctorReport(const state::DaemonStatus& status) override;

 private:
  // The whole record into out, every field (it starts from the snapshot's own record); with
  // input_out, the observation input it used.
  void assembleStatus(bool live, const controlCaller& caller, state::DaemonStatus& out,
                      Error* monitor_error,
                      std::shared_ptr<const statusObservationInput>* input_out);

  Refs r_;
};

// The start-up auto-connect's parent (startup_tasks.cpp).
class autoConnectParent final : public startupAutoConnect::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    state::Store& store;
    const std::shared_ptr<ServiceSeams>& seams;
    const std::unique_ptr<connectionOrchestrator>& connections;
    backgroundWork& background;
    IoPool* const& pool;
    logRing& log;
  };
  explicit autoConnectParent(Refs r) : r_(r) {}
  std::optional<startupAutoConnectSnapshotValue> startupAutoConnectSnapshot() override;
  // Receives the snapshot the attempt was planned from, so the gate can judge the same values the
  // attempt will use. The answer is an Error, and one that is set means the attempt is not to go
  // ahead.
  Error startupAutoConnectUpdateGate(const startupAutoConnectSnapshotValue& snap) override;
  // Tells whether a runtime is in the slot at this moment, not whether its connection works. It
  // reserves nothing: a runtime may be put in or taken out right after the test, so a connect must
  // still settle that under its own locking.
  bool hasActiveRuntime() override { return r_.runtimes.runtime() != nullptr; }
  // Gives a status and an error side by side, not one or the other as a Result would, so test the
  // error before reading the status as that of a successful connect.
  boost::asio::awaitable<std::pair<state::DaemonStatus, Error>> autoConnectOnce(
      Context ctx) override;
  std::string recordAutoConnectError(std::string_view message) override;
  void logAutoConnect(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }
  bool startAutoConnectWorker(
      std::function<boost::asio::awaitable<void>(Context)> body) override {
    // Passes `body` on without a wrapper, since it already takes the Context that `spawn`
    // supplies. The loop should wait under that context, so that stopping the background work can
    // end a wait.
    return r_.background.spawn(*r_.pool, std::move(body));
  }
  IoPool& autoConnectPool() override { return *r_.pool; }
  // Each success hands a monitor over to the caller, which ends it by destroying the pointer. The
  // Result must be tested first, since creating one can fail.
  Result<std::unique_ptr<netmon::Monitor>> newAutoConnectNetworkMonitor() override;

 private:
  Refs r_;
};

// The start-up tasks' parent (startup_tasks.cpp).
class startupParent final : public startupTasks::Parent {
 public:
  struct Refs {
    stateHolder& state;
    runtimeSlot& runtimes;
    // A reference to text owned elsewhere. Binding it to a string literal would make a temporary
    // string and leave this dangling once the bundle is copied and gone.
    const std::string& killSwitchUnavailable;
    const std::unique_ptr<packet::Controller>& controller;
    control::startupAutoConnect& autoConnect;  // the class: the method below shares its name
    IoPool* const& pool;
    const seamCalls& seams;
    logRing& log;
  };
  explicit startupParent(Refs r) : r_(r) {}
  // Returns a copy, so the caller can keep the reason without regard to the life of the original.
  // Empty means that nothing prevents the start-up repair from being tried.
  std::string startupKillSwitchUnavailable() override { return r_.killSwitchUnavailable; }
  boost::asio::awaitable<std::pair<state::KillSwitchStatus, Error>> startupRepairKillSwitch(
      Context ctx) override;
  bool startupPacketRepairEnabled() override;
  boost::asio::awaitable<std::pair<state::VPNRepairResult, Error>> startupRepairVPN(
      Context ctx) override;
  // An ordinary call, not an awaitable, with the context passed by reference. Work that goes on
  // after the return must take its own copy of the context.
  void startupUpdateCheck(const Context& ctx) override;
  // Returns the auto-connect's own coroutine rather than awaiting it in another, which saves a
  // frame. Calling this is not enough to run it: the start-up tasks must await or spawn what they
  // get.
  boost::asio::awaitable<void> startupAutoConnect(Context ctx) override {
    return r_.autoConnect.Start(std::move(ctx));
  }
  IoPool& startupPool() override { return *r_.pool; }
  void startupLog(std::string_view level, std::string_view message) override {
    r_.log.add(level, message);
  }

 private:
  Refs r_;
};

}  // namespace velto::control
