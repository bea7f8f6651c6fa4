// Construction, state ownership, the background context, worker admission and the close
// sequence of the control service.
#include "control/service/service.h"
#include "control/service/fakeip_persistence.h"
#include "control/service/backend_parents.h"
#include "control/service/service_connect_host.h"

#include <unistd.h>

#include <boost/asio/strand.hpp>
#include <tuple>

#include "apiutil/backend_env.h"
#include "asset/asset.h"
#include "base/format.h"
#include "base/run_and_wait.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "config/config.h"
#include "control/service/backend_loop.h"
#include "control/runtime/killswitch_views.h"
#include "control/runtime/platform_fallbacks.h"
#include "diag/diag.h"
#include "log/diaglog/diaglog.h"
#include "nodeping/node_ping.h"
#include "state/device_id.h"

namespace velto::control {

namespace {

// Turns an empty restore into one that does nothing, so a hook that installed nothing, as two of
// the default ServiceLogHooks do, is stored and later called like the others.
LogHookRestore Installed(LogHookRestore restore) {
  return restore ? restore : LogHookRestore([] {});
}

// The web purchase page's host when the configuration names none.
constexpr std::string_view kDefaultPurchaseWebHost = "www.velto.app";

}  // namespace

// Binds the members to one another but starts nothing. Members are built in the header's order,
// not this list's, so a parent declared early only keeps references to members that come later.
// The components held by pointer stay null until NewServiceWithOptions makes them.
Service::Service(Clock& clock, state::Store& store, state::PersistentState initial,
                 std::string log_path, startupAutoConnectBackoff auto_connect_backoff)
    : clock_(clock),
      store_(store),
      published_(mu_, store, std::move(initial)),
      logs_(clock),
      log_book_(logs_, std::move(log_path)),
      auto_connect_(clock_, auto_connect_parent_, auto_connect_backoff) {
  // Done in the body because credentials_ and runtime_slot_ are declared after published_ and do
  // not exist yet when published_ is initialised.
  published_.bindScope(credentials_, runtime_slot_);
}

// Runs every step that can return an error (the option checks, the state load, the fake-IP owner,
// the controller) before the Service object exists. From there on a problem no longer fails the
// build: a log file that cannot be opened only leads to a warning.
Result<std::unique_ptr<Service>> NewServiceWithOptions(ServiceOptions opts) {
  // Checked first because the store and the clock are dereferenced below without another test.
  if (opts.store == nullptr || opts.clock == nullptr) {
    return std::unexpected(
        errors::Errorf("%w: control service needs a store and a clock", ErrInvalidInput));
  }
  // The two factories are called and splitRules is dereferenced further down, so an absent one
  // must be refused here.
  if (!opts.newController || !opts.newFakeIPOwner || opts.splitRules == nullptr) {
    return std::unexpected(errors::Errorf(
        "%w: control service needs a packet controller, a fake-IP owner and a split rule compiler",
        ErrInvalidInput));
  }
  // The state, with the default listeners in memory only.
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(opts.store);
  if (!loaded) return std::unexpected(loaded.error());
  withDefaultListeners(*loaded);
  const config::Paths paths = opts.store->Paths();

  // The fake-IP owner over the packet runtime's prefixes.
  fakeip::PoolOptions pools{.IPv4Pool = "198.18.0.0/16",
                            .IPv6Pool = "fd00::/96",
                            .ReservedPools = {"198.18.0.0/16", "fd00::/96"}};
  Result<std::unique_ptr<fakeip::Owner>> owner = opts.newFakeIPOwner(pools);
  if (!owner) return std::unexpected(owner.error());

  // The packet controller, made before anything process-wide is touched, so a failure leaves
  // nothing behind.
  // The pool first: the daemon's controller runs its network handle's work on it.
  std::unique_ptr<IoPool> own_io_pool;
  // A pool given in the options is only borrowed. Without one, a pool of two threads is made here
  // and handed to the service below, so own_io_pool_ stays null exactly when the pool is the
  // caller's.
  IoPool* io_pool = opts.ioPool;
  if (io_pool == nullptr) {
    own_io_pool = std::make_unique<IoPool>(IoPool::Options{.threads = 2, .datagramThread = false});
    io_pool = own_io_pool.get();
  }
  Result<std::unique_ptr<packet::Controller>> controller =
      opts.newController("daemon", config::PacketRecoveryRoot(paths), *io_pool);
  if (!controller) return std::unexpected(controller.error());

  // The log ring and the daemon log file.
  Result<logfile::Opened> opened = logfile::Open("daemon", paths);
  // The constructor is private and this function is its friend, hence the plain new instead of
  // make_unique. The log path is empty when the file could not be opened.
  std::unique_ptr<Service> s(new Service(*opts.clock, *opts.store, std::move(*loaded),
                                         opened ? opened->path : std::string(),
                                         {.base = opts.startupAutoConnectRetryBaseDelay,
                                          .max = opts.startupAutoConnectRetryMaxDelay}));
  // Kept until the service is assembled, then written as a warning to the log ring, which takes
  // entries without a sink too.
  Error log_open_error;
  if (opened) {
    s->logs_.setSink(std::move(opened->sink));
  } else {
    log_open_error = opened.error();
  }
  // Identity.
  s->identity_.lifecycle = state::NormalizeDaemonLifecycle(opts.lifecycle);
  s->identity_.started = opts.clock->Now();
  // A pid of 0 in the options means the process's own.
  s->identity_.pid = opts.pid != 0 ? opts.pid : static_cast<int>(::getpid());
  // The record.
  s->identity_.version = opts.version;
  s->paths_ = paths;
  // Replaced by a default object when the options give none, since later code, beginning with the
  // node-ping test below, dereferences seams_ without checking it.
  s->seams_ = opts.seams ? std::move(opts.seams) : std::make_shared<ServiceSeams>();
  s->packet_controller_ = std::move(*controller);
  // A plain pointer into the controller, so it has to be taken after packet_controller_ received
  // ownership, and it owns nothing itself.
  s->packet_snapshotter_ =
      packet::As<packet::StatusSnapshotter>(s->packet_controller_.get());
  s->fakeip_owner_ = std::move(*owner);
  // Given the local io_pool because the member io_pool_ is set only a few lines below.
  s->kill_switch_ =
      std::make_unique<killSwitchPolicy>(*opts.clock, *io_pool, s->runtime_commands_,
                                         opts.killSwitchGuard, s->kill_switch_parent_);
  s->kill_switch_unavailable_ = opts.killSwitchUnavailable;
  s->node_ping_control_ = std::move(opts.nodePing);
  s->gui_update_download_ = std::move(opts.guiUpdateDownload);
  s->resolver_status_ = std::move(opts.resolverStatus);
  s->own_io_pool_ = std::move(own_io_pool);
  s->io_pool_ = io_pool;
  // Needs io_pool_, paths_ and the packet controller set above. It also moves some fields out of
  // opts (the access URLs, the release checks, the echo hosts), so those must not be read after
  // this call.
  s->makeBackendComponents(opts, paths);
  // A download manager from the options wins. Otherwise one is made only if a directory is named,
  // and only now, because updates_ comes from makeBackendComponents. A version of " 1.2.3 " gives
  // the agent "VeltoDaemon/1.2.3". With neither, the pointer stays null and its users test for
  // that.
  if (!s->gui_update_download_ && !opts.guiUpdateDownloadDir.empty()) {
    s->gui_update_download_ = s->updates_->enableDownloads(
        opts.guiUpdateDownloadDir, "VeltoDaemon/" + unicode::TrimSpace(opts.version));
  }
  // The slot was built together with the service, before the options were at hand, so its close
  // wait, request timeout and pool are handed over here.
  s->runtime_slot_.setOptions(
      {.releaseCloseWait = opts.remoteDisconnectCloseWait,
       .releaseRequestTimeout = opts.remoteDisconnectRequestTimeout,
       .pool = io_pool});
  s->split_.setPrefetchSeams(std::move(opts.splitPrefetch));
  s->split_.setRuleCompiler(*opts.splitRules);
  // The service probes nodes itself only if neither the seams nor a control from the options does.
  // This must follow makeBackendComponents, since bindOwnNodePing reads backend_env_ and passes on
  // backend_calls_.
  if (!s->seams_->pingsNodes() && !s->node_ping_control_) {
    s->bindOwnNodePing();
  }
  s->system_proxy_ = std::make_unique<systemProxyHost>(
      *opts.clock, s->system_proxy_parent_, std::move(opts.systemProxy));
  if (log_open_error) {
    s->Log("WARN", Sprintf("persistent log unavailable: %v", log_open_error));
  }
  // A local is enough for the defaults: the restores they return do not refer back to the hooks
  // object.
  ServiceLogHooks own_hooks;
  s->installLogHooks(opts.hooks ? *opts.hooks : own_hooks);
  s->configureFakeIPPersistence();
  // Comes after all the components, because newConnectHost dereferences their pointers to bind
  // references.
  s->connect_host_ = s->newConnectHost();
  // Without the factory connections_ stays null, and pacParent::restartLocalProxy then answers
  // with an error instead of restarting anything.
  if (opts.newConnections) s->connections_ = opts.newConnections(*s->connect_host_);
  return s;
}

Service::~Service() {
  // Not a platform call: a service its owner dropped without awaiting its close (a test's, or a
  // daemon's that failed before it served) is closed here, the destructor's thread waiting.
  if (!closed_.load()) (void)RunAndWait(io_pool_->executor(), CloseAsync());
}

// The one default hook that installs something: the sink replaces the process-wide diagnostic
// logger, and the returned restore undoes that at close.
LogHookRestore ServiceLogHooks::setDiagLogger(DiagSink sink) {
  return diaglog::SetLogger(std::move(sink));
}
// Drops the function and returns no restore, which Installed turns into one that does nothing.
LogHookRestore ServiceLogHooks::setNetworkConfigLogger(LogFunc) { return nullptr; }
LogHookRestore ServiceLogHooks::setWintunLogger(LogFunc) { return nullptr; }

// The three process-wide log hooks, each into the service's log.
void Service::installLogHooks(ServiceLogHooks& h) {
  // The three functions below capture this plain pointer, so they must be uninstalled before the
  // service goes. CloseAsync does that by running the restores stored at the end of this method.
  Service* self = this;
  // Normalises what the sink receives: level " warn ", category "dns" and message " timeout " are
  // logged as WARN with "diag category=dns timeout". A blank level counts as DEBUG.
  DiagSink diag = [self](std::string_view level, std::string_view category,
                         std::string_view message) {
    std::string lvl = unicode::ToUpper(unicode::TrimSpace(level));
    if (lvl.empty()) lvl = "DEBUG";
    self->Log(lvl,
              Sprintf("diag category=%s %s", std::string(category), unicode::TrimSpace(message)));
  };
  // Same clean-up as the diagnostic sink, but without a category, and a blank level counts as
  // INFO.
  LogFunc network = [self](std::string_view level, std::string_view message) {
    std::string lvl = unicode::ToUpper(unicode::TrimSpace(level));
    if (lvl.empty()) lvl = "INFO";
    self->Log(lvl, unicode::TrimSpace(message));
  };
  // Passes level and message on unchanged, unlike the two above.
  LogFunc wintun = [self](std::string_view level, std::string_view message) {
    self->Log(level, message);
  };
  diag_log_restore_ = Installed(h.setDiagLogger(std::move(diag)));
  packet_log_restore_ = Installed(h.setNetworkConfigLogger(std::move(network)));
  wintun_log_restore_ = Installed(h.setWintunLogger(std::move(wintun)));
}

// Fake-IP persistence for the loaded state.
void Service::configureFakeIPPersistence() {
  // Worked out once, from the state held when the service is built, so paths_ and fakeip_owner_
  // must be set by then. The log function is added before the configuration is handed over.
  fakeip::FakeIPPersistenceConfig cfg = fakeIPPersistenceConfig(published_.held()->st(), paths_.ConfigDir);
  Service* self = this;
  cfg.Log = [self](std::string_view level, std::string_view message) { self->Log(level, message); };
  fakeip_owner_->ConfigurePersistence(cfg);
}

// The backend environment and calls, and the components that call the backend or serve beside it:
// the asset refreshes, the account session, the catalog refresher, the PAC host and the exit-IP
// prober.
void Service::makeBackendComponents(ServiceOptions& opts, const config::Paths& paths) {
  // An environment from the options is borrowed and must outlive the service. Otherwise the
  // service makes and owns one. Either way the components below read backend_env_ and need not
  // know which it is.
  if (opts.backendEnv != nullptr) {
    backend_env_ = opts.backendEnv;
  } else {
    own_backend_env_ =
        std::make_unique<apiutil::BackendEnv>(apiutil::ServiceBackendEnv(*opts.clock));
    backend_env_ = own_backend_env_.get();
  }
  // Made before the rest because the refresh group runs on its executor, and the account session
  // and the update checks are bound to it.
  backend_calls_ = std::make_unique<backendCalls>(io_pool_->executor());
  asset_refreshes_ = std::make_unique<asset::RefreshGroup>(backend_calls_->executor());
  account_ = std::make_unique<accountSession>(
      accountSession::Settings{.clock = *opts.clock,
                               .store = *opts.store,
                               .env = *backend_env_,
                               .backend = *backend_calls_,
                               .pool = *io_pool_,
                               .version = opts.version,
                               .purchaseWebHost = opts.purchaseWebHost.empty()
                                                      ? std::string(kDefaultPurchaseWebHost)
                                                      : opts.purchaseWebHost},
      account_parent_);
  catalog_ = std::make_unique<catalogRefresher>(*opts.clock, *opts.store, *io_pool_,
                                                catalog_parent_, opts.catalogRefreshStartupDelay);
  // Takes the refresh group as a plain pointer, so it has to be built after asset_refreshes_.
  pac_host_ =
      std::make_unique<pacHost>(pacHost::Options{.paths = paths,
                                                 .store = opts.store,
                                                 .clock = opts.clock,
                                                 .executor = io_pool_->executor(),
                                                 .pool = io_pool_,
                                                 .refreshes = asset_refreshes_.get(),
                                                 .backend = backend_env_,
                                                 .accessURLs = std::move(opts.proxyAccessURLs),
                                                 .socketMark = opts.socketMark},
                                pac_parent_);
  // The parent is built before updates_, which keeps calling back through it.
  update_parent_ = std::make_unique<updateParent>(
      updateParent::Refs{.state = published_,
                         .store = store_,
                         .commands = runtime_commands_,
                         .runtimes = runtime_slot_,
                         .identity = identity_,
                         .backendEnv = backend_env_,
                         .backend = backend_calls_,
                         .background = background_,
                         .pool = io_pool_,
                         .controller = packet_controller_,
                         .snapshotter = packet_snapshotter_,
                         .log = logs_});
  updates_ =
      std::make_unique<updateChecks>(*opts.clock, *update_parent_, std::move(opts.releaseChecks));
  // As with the update checks, the parent comes first and the prober is bound to it.
  exit_ip_parent_ = std::make_unique<exitIPParent>(published_, runtime_slot_, backend_env_, logs_);
  exit_ips_ = std::make_unique<exitIPProber>(
      exitIPProber::Options{.echoIPv4 = std::move(opts.exitIPEchoHostIPv4),
                            .echoIPv6 = std::move(opts.exitIPEchoHostIPv6),
                            .executor = io_pool_->executor(),
                            .clock = opts.clock,
                            .socketMark = opts.socketMark},
      *exit_ip_parent_);
}

// Each component dereferenced here (kill switch, PAC host, system proxy, exit IPs, backend calls,
// account) must exist already, or a reference would be bound through a null pointer. The result
// borrows from the service and is declared near the end of it, so that it is destroyed before what
// it uses.
std::unique_ptr<ConnectHost> Service::newConnectHost() {
  return std::make_unique<serviceConnectHost>(
      ConnectHost::Components{.commands = runtime_commands_,
                              .runtimes = runtime_slot_,
                              .nodeConnect = node_connect_,
                              .credentials = credentials_,
                              .killSwitch = *kill_switch_},
      connectDaemon::Values{.clock = &clock_,
                            .version = identity_.version,
                            .paths = paths_,
                            .log = [this](std::string_view level,
                                          std::string_view message) { logs_.add(level, message); },
                            .packetController = packet_controller_.get(),
                            .fakeIPOwner = fakeip_owner_.get(),
                            .backendEnv = backend_env_,
                            .workers = &background_},
      serviceConnectHost::Refs{.state = published_,
                               .credentials = credentials_,
                               .seams = seams_,
                               .seamCalls = seam_calls_,
                               .store = store_,
                               .status = status_views_,
                               .autoConnect = auto_connect_,
                               .pac = *pac_host_,
                               .systemProxy = *system_proxy_,
                               .exitIPs = *exit_ips_,
                               .backend = *backend_calls_,
                               .account = *account_,
                               .stale = stale_runtimes_});
}

// ---- the accessors and the forwarders to the components ----

ServiceSeams& Service::seams() { return *seams_; }

killSwitchPolicy& Service::killSwitch() { return *kill_switch_; }

const daemonIdentity& Service::identity() const { return identity_; }

const config::Paths& Service::Paths() const { return paths_; }

Clock& Service::clock() const { return clock_; }

state::Store& Service::store() const { return store_; }

connectionOrchestrator* Service::connections() const { return connections_.get(); }

ConnectHost& Service::connectHost() { return *connect_host_; }

logBook& Service::logs() { return log_book_; }

nodeConnectSlot& Service::nodeConnect() { return node_connect_; }

runtimeSlot& Service::runtimes() { return runtime_slot_; }

profileLibrary& Service::profiles() { return profiles_; }

userSettings& Service::settings() { return settings_; }

asset::RefreshGroup* Service::assetRefreshes() { return asset_refreshes_.get(); }

pacHost& Service::pac() { return *pac_host_; }

catalogRefresher& Service::catalogRefresh() { return *catalog_; }

statusObserver& Service::observer() { return observer_; }

startupAutoConnect& Service::autoConnect() { return auto_connect_; }

const apiutil::BackendEnv& Service::backendEnv() const { return *backend_env_; }

trafficSampler& Service::traffic() { return traffic_; }

systemProxyHost& Service::systemProxy() { return *system_proxy_; }

// ---- the components' parent interfaces ----

std::pair<std::string, traffic::Totals> trafficParent::trafficSource() const {
  // The state itself is not used: read is called for its lock, which also guards the runtime
  // record that runtimeLocked reads. With no live runtime the pointer is null and trafficSourceOf
  // has just the daemon's start time.
  return state_.read([&](const publishedState&) {
    return trafficSourceOf(runtimes_.runtimeLocked().get(), identity_.started);
  });
}

bool observerParent::startObservationWorker(std::function<boost::asio::awaitable<void>()> body) {
  // The worker's own context is dropped, since runObservation derives the one an observation runs
  // under.
  return r_.background.spawn(*r_.pool, [body = std::move(body)](Context) { return body(); });
}

boost::asio::awaitable<void> observerParent::runObservation(
    Context ctx, std::function<void(const Context&)> fn) {
  // As a catalog-refresh worker's: the context ends with ctx or the service's background work.
  std::pair<Context, CancelFunc> worker = Context::WithCancel(r_.catalog->context());
  CancelFunc cancel = worker.second;
  // Links the caller's ctx to the derived context, so that either ending cancels it. The function
  // is captured by copy and does not depend on the pair.
  CancelRegistration reg = ctx.OnCancel([cancel] { cancel(); });
  // Blocking: an observation lists the packet filter's table and reads the packet runtime's
  // status (and lowers its own thread's priority while it does).
  co_await r_.pool->RunBlocking([&] { fn(worker.first); });
  // Reached once fn has returned. Cancelling ends the derived context, and stopping the
  // registration keeps a later cancel of ctx from calling into a finished observation.
  cancel();
  reg.Stop();
}

bool trafficParent::startSamplingWorker(const Context& ctx) {
  // ctx is captured by copy because the worker runs on after this call has returned and the
  // caller's reference may be gone.
  return background_.spawn(*pool_, [this, ctx](Context) -> boost::asio::awaitable<void> {
    // As a catalog-refresh worker's: the context ends with ctx or the service's background work.
    std::pair<Context, CancelFunc> worker = Context::WithCancel(catalog_->context());
    CancelFunc cancel = worker.second;
    CancelRegistration reg = ctx.OnCancel([cancel] { cancel(); });
    co_await traffic_.Run(worker.first);
    cancel();
    reg.Stop();
  });
}

state::KillSwitchStatus observerParent::observeKillSwitch(const Context& ctx,
                                                          const state::ModeState& mode,
                                                          const state::KillSwitchState& st) {
  return r_.killSwitch->killSwitchStatusForModeState(ctx, mode, st);
}

std::optional<state::PACStatus> observerParent::observePAC(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const state::ModeState& mode) {
  return r_.pac->observeStatus(listeners, proxy_active, mode);
}

std::vector<state::ProxyAccessURL> observerParent::observeProxyAccess(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode) {
  return r_.pac->accessURLs(listeners, proxy_active, network, mode);
}

pacHostView pacParent::pacView() const {
  // State and runtime are read under one hold of the lock, so the view never pairs the listeners
  // of one runtime with the state of another moment. Inside, only the Locked variants may be used:
  // taking the same shared mutex again on this thread is undefined.
  return r_.state.read([&](const publishedState&) {
    pacHostView v;
    v.state = r_.state.snapshotLocked();
    if (const std::shared_ptr<runtimeState>& rt = r_.runtimes.runtimeLocked()) {
      v.runtimeLive = true;
      v.runtimeListeners = rt->listeners;
      v.runtimeOwnerUID = rt->ownerUID;
    }
    return v;
  });
}

boost::asio::awaitable<Result<AsyncMutex::Guard>> pacParent::beginRuntimeCommand(Context ctx) {
  // Waited for again under the command lock: a teardown may have begun before it was taken.
  if (Status st = co_await r_.runtimes.waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  // The first wait above is done without the lock, so a slow teardown does not hold up other
  // commands. If the second wait fails, returning drops this guard and frees the lock.
  runtimeCommandLock::Guard command = co_await r_.commands.command();
  if (Status st = co_await r_.runtimes.waitLocalRuntimeOwnersAsync(ctx, true); !st) {
    co_return Fail(st.error());
  }
  // Blocking: the store's file is read.
  co_await r_.pool->RunBlocking([this] { r_.state.syncFromStore(); });
  // The guard moves to the caller, so the command lock stays held, with the state freshly synced,
  // until the caller lets it go.
  co_return std::move(command);
}

boost::asio::awaitable<proxyRestartOutcome> pacParent::restartLocalProxy(
    std::vector<state::Listener> listeners) {
  if (!r_.connections) {
    co_return proxyRestartOutcome{
        .err = errors::Errorf("%w: proxy listeners", ErrControlRouteNotImplemented)};
  }
  co_return co_await r_.connections->restartActiveProxyRuntime(std::move(listeners));
}

Status pacParent::closePACServiceStep() {
  return r_.seams.seams().closePAC(r_.seams.service());
}

void observerParent::whileRuntimeRevision(uint64_t revision, const std::function<void()>& fn) {
  // fn runs while the read lock is held, so the runtime cannot be replaced between the comparison
  // and the end of fn. It must not take the record lock itself. If the caller saw revision 7 and
  // the slot is at 8, fn is skipped without a word.
  r_.state.read([&](const publishedState&) {
    if (r_.runtimes.runtimeRevisionLocked() == revision) fn();
  });
}

Status slotParent::closePACForTeardown() { return r_.seams.seams().closePAC(r_.seams.service()); }

boost::asio::awaitable<Status> slotParent::closePACForTeardownAsync() {
  return r_.seams.seams().closePACAsync(r_.seams.service());
}

void slotParent::queueRelease(std::shared_ptr<runtimeState> rt,
                              std::shared_ptr<runtimeLocalTeardown> after) {
  r_.seams.seams().queueChannelRelease(r_.seams.service(), std::move(rt), std::move(after));
}

boost::asio::awaitable<Status> slotParent::sendRelease(Context ctx, remoteDisconnectRequest req) {
  // The seam makes the call and Await runs it as a backend call. req is a by-value parameter, so
  // the channel ID, URLs and state live in this coroutine's frame for the whole wait.
  co_return co_await r_.backend->Await(r_.seams.seams().releaseChannel(
      ctx, *r_.backendEnv, r_.identity.version, req.channelID, req.baseURLs, req.state));
}

sysproxy::systemProxySchedulerSnapshot systemProxyParent::systemProxySnapshot() const {
  return state_.read([&](const publishedState& published) {
    sysproxy::systemProxySchedulerSnapshot snap{.state = published.st()};
    if (const std::shared_ptr<runtimeState>& rt = runtimes_.runtimeLocked()) {
      // True only for a proxy runtime. With "wireguard" or "veltovpn" it is false, though the
      // listeners are still copied.
      snap.runtimeActive = rt->protocol != "veltovpn" && rt->protocol != "wireguard";
      snap.listeners = rt->listeners;
    }
    // With no runtime, or one without listeners, the listeners of the saved state stand in.
    if (snap.listeners.empty()) snap.listeners = snap.state.ProxyListeners;
    return snap;
  });
}

std::shared_ptr<const state::PersistentState> systemProxyParent::systemProxyFreshState() {
  // Synced before the snapshot is taken, so that a change another process wrote to the store can
  // be seen in it.
  state_.syncFromStore();
  return state_.snapshot();
}

Result<state::PersistentState> systemProxyParent::saveSystemProxyState(
    const std::function<Status(state::PersistentState&)>& mutate, bool rewrite_pac) {
  // The PAC host makes the whole update when the PAC file must follow the change. Otherwise the
  // store is written first and its result published only on success, so a failed write leaves the
  // published state as it was.
  if (rewrite_pac) return pac_->updateStateWithPAC(mutate);
  Result<state::PersistentState> saved = store_.UpdateWithHooks(mutate, nullptr, nullptr);
  if (saved) state_.publish(*saved);
  return saved;
}

void systemProxyParent::systemProxyReconcileRequested(const std::string& reason) {
  seams_.seams().systemProxyReconcileRequested(seams_.service(), reason);
}

// ---- logging ----

void Service::Log(std::string_view level, std::string_view message) {
  logs_.add(level, message);
}

// ---- state ----

std::shared_ptr<const state::PersistentState> Service::stateSnapshot() const {
  return published_.snapshot();
}

void Service::setState(state::PersistentState st) { published_.publish(std::move(st)); }

void Service::syncStateFromStoreBestEffort() { published_.syncFromStore(); }

// ---- background context and workers ----

void backgroundParent::backgroundContextClearing() {
  // Both are tested because either may be absent. The parent holds references to the service's
  // pointers, so it sees what was assigned after it was built.
  if (node_ping_) node_ping_->cancelNodePing();
  if (gui_update_download_) (void)gui_update_download_->Cancel();
}

void backgroundParent::workerAdmissionStopped() {
  // The observation worker queues nothing more and ends after what it runs; no PAC regeneration
  // is armed.
  observer_.stopAdmission();
  pac_->stopAdmission();
}

backgroundWork& Service::background() { return background_; }

// A run is a counted worker (the close waits for it) on the pool, and a backend call on a strand
// of its own, counted like the others, which it awaits.
bool nodePingParent::startWorker(std::function<boost::asio::awaitable<void>()> run) {
  return background_.spawn(*pool_, [this, run = std::move(run)](
                                      Context) -> boost::asio::awaitable<void> {
    // Wraps a body that returns nothing into one with a Result, the form used with Await here. It
    // captures nothing and takes fn by value, so its frame owns what it runs. The true carries no
    // meaning and is discarded.
    auto flagged = [](std::function<boost::asio::awaitable<void>()> fn)
        -> boost::asio::awaitable<Result<bool>> {
      co_await fn();
      co_return true;
    };
    (void)co_await backend_->Await(flagged(run));
  });
}

void nodePingParent::setState(const state::PersistentState& st) {
  // The default listeners live in memory only, so a state that comes from the store may lack them.
  // They are put back on a copy before publishing, or the published state would lose them after a
  // ping run.
  state::PersistentState copy = st;
  withDefaultListeners(copy);
  state_.publish(std::move(copy));
}

void Service::bindOwnNodePing() {
  nodeping::NodePingHost h;
  node_ping_parent_ =
      std::make_unique<nodePingParent>(published_, background_, io_pool_, backend_calls_, logs_);
  // A plain pointer: node_ping_parent_ is declared before node_ping_ and therefore outlives the
  // probes that use it.
  h.parent = node_ping_parent_.get();
  h.store = &store_;
  h.clock = &clock_;
  h.dialer = backend_env_->dialer;
  node_ping_ = std::make_unique<nodeping::NodePing>(std::move(h));
  // The service's own probes behind the control the options would have given.
  struct own final : nodePingControl {
    explicit own(nodeping::NodePing& p) : ping(p) {}
    void cancelNodePing() override { ping.cancelNodePing(); }
    bool nodePingRunning() override { return ping.nodePingRunning(); }
    nodeping::NodePing& ping;
  };
  // The control only refers to the probes, which node_ping_ owns, so it must not be called once
  // they are gone.
  node_ping_control_ = std::make_shared<own>(*node_ping_);
}

// ---- the exit-IP prober's parent ----

bool exitIPParent::withLiveExitIPRecord(const std::shared_ptr<runtimeState>& rt,
                                        const std::function<void(runtimeState&)>& fn) {
  // Stays false if fn was not run, which tells the caller that its result belongs to a runtime no
  // longer live.
  bool live = false;
  runtimes_.withRuntimeLocked([&](const std::shared_ptr<runtimeState>& held) {
    // The record must be the very one the probe started with, and its context not ended. An answer
    // for runtime A that arrives after a switch to B is dropped instead of being written to
    // either.
    if (held != rt || rt->ctx.Done()) return;
    fn(*rt);
    live = true;
  });
  return live;
}

std::optional<std::string> exitIPParent::exitIPBackendBase(const std::shared_ptr<runtimeState>& rt) {
  return state_.read([&](const publishedState& published) -> std::optional<std::string> {
    // Compared under the same lock as the state is read, so the base URL chosen below belongs to
    // the runtime that is live now.
    if (runtimes_.runtimeLocked() != rt) return std::nullopt;
    const state::PersistentState& st = published.st();
    // The first non-empty one wins: the runtime's own URL, then the user's custom one, then the
    // default. With an empty runtime URL and a custom URL set, the custom one is returned.
    return !rt->apiBaseURL.empty()        ? rt->apiBaseURL
           : !st.CustomAPIBaseURL.empty() ? st.CustomAPIBaseURL
                                          : st.APIBaseURL;
  });
}

http::TrustAnchors exitIPParent::exitIPTrust() { return backend_env_->trust; }

// ---- close ----

boost::asio::awaitable<Status> Service::CloseAsync() {
  // Held until the coroutine ends, so a second close waits here, then finds closed_ set and
  // returns the stored result without repeating a step.
  AsyncMutex::Guard once = co_await close_mu_.Lock();
  if (closed_.load()) co_return close_result_;
  std::vector<Error> errs;
  // Collects an error instead of returning it, so that a failed step does not keep the later ones
  // from running.
  auto keep = [&errs](const Status& st) {
    if (!st) errs.push_back(st.error());
  };
  std::shared_ptr<runtimeState> detached;
  // No connect, disconnect or mode switch runs while the command lock is held below.
  autoConnect().Cancel();
  {
    // Held only for this block. The joins come after it because a worker may itself be waiting for
    // this lock, and waiting for that worker here would never end.
    runtimeCommandLock::Guard command = co_await runtime_commands_.command();
    // Blocking: the system-proxy scheduler's close (its settings watcher, the reconcile under
    // way) and the kill-switch guard's packet-filter repair once the record is cleared.
    co_await io_pool_->RunBlocking([&] {
      // No new background work; what runs is told to end.
      background_.stopAdmission();
      // Stopping admission came first, so work cancelled from here on cannot be followed by newly
      // spawned workers.
      exit_ips_->Cancel();
      catalog_->Cancel();
      updates_->Cancel();
      asset_refreshes_->Stop();
      if (node_ping_control_) node_ping_control_->cancelNodePing();
      seams_->stopPACAssetTimer(*this);
      keep(seams_->closeProxyScheduler(*this));
      // Takes the runtime out of the slot but keeps it alive through this pointer for the close
      // and release below. It is null when nothing was connected.
      detached = runtime_slot_.clearRuntime();
    });
    // The live runtime and the PAC service.
    keep(co_await runtime_slot_.closeRuntimePACAsync(detached, true));
    // Blocking: the fake-IP cache's database close.
    co_await io_pool_->RunBlocking([this] { fakeip_owner_->Close(); });
    keep(co_await runtime_slot_.finishLocalRuntimeTeardownsAsync());
    co_await catalog_->WaitIdle();
    // The release goes out only after the local teardowns have been finished above, so there is
    // none left for it to follow and the last argument is null.
    if (detached) seams_->queueChannelRelease(*this, detached, nullptr);
  }
  // After the lock, so that a worker that takes it can end.
  co_await asset_refreshes_->Join();
  co_await background_.join();
  co_await exit_ips_->Join();
  // Uses the background context so that no cancellation cuts the wait short.
  keep(co_await runtime_slot_.waitLocalRuntimeOwnersAsync(Context::Background(), false));
  // Blocking: the log file's close; before it the workers' ended threads are joined, the channel
  // releases still queued (the one queued above among them) get a bounded wait, and the backend
  // calls of request threads still under way end with ErrCanceled, so that nothing still runs on
  // the pool for the service once its members go.
  co_await io_pool_->RunBlocking([&] {
    background_.wait();
    runtime_slot_.closeReleases();
    if (backend_calls_) backend_calls_->Stop();
    // The log hooks go back in this order, each once, before the ring closes.
    for (LogHookRestore* restore :
         {&wintun_log_restore_, &diag_log_restore_, &packet_log_restore_}) {
      // Tested because a restore may be empty, and cleared after the call so that the hook cannot
      // be put back twice.
      if (*restore) (*restore)();
      *restore = nullptr;
    }
    // Comes after the hooks are restored, so the process-wide loggers no longer point at the ring
    // when it closes.
    keep(logs_.close());
  });
  // With no errors collected the joined error is empty and close_result_ keeps its initial
  // success. If the proxy scheduler and the log file both failed, their errors are joined in that
  // order.
  if (Error e = errors::Join(std::move(errs))) close_result_ = std::unexpected(e);
  // Set only after the result is final, since later closes, and the destructor without the lock,
  // take this flag to mean that all steps are done.
  closed_.store(true);
  co_return close_result_;
}

}  // namespace velto::control
