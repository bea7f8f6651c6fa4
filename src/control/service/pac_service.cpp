// The PAC service of the local proxy: its start on the stored port (and the stored port's
// fallback), the script of each request, the current PAC file that every persisted change
// rewrites, and the debounced regeneration after a downloaded asset changed.
#include "control/service/pac_service.h"

#include "base/format.h"
#include "control/service/service.h"
#include "pac/service.h"
#include "sysproxy/scheduler.h"

namespace velto::control {

namespace {

// What aborts a regeneration whose freshly loaded mode no longer uses the asset; never logged.
const Error errPACAssetRefreshSkipped = Error::Sentinel("pac asset refresh skipped");

// Counted from the latest update and not from the first, since each one arms the timer again.
constexpr Duration kPACAssetRegenerationDelay = std::chrono::milliseconds(100);

}  // namespace

// The callback and the backend pointer both refer to svc, so the service must outlive every build
// that uses these options.
pac::BuildOptions pacBuildOptions(Service& svc) {
  return pac::BuildOptions{
      .Refreshes = svc.assetRefreshes(),
      .OnAssetUpdated = [&svc](const pac::AssetUpdate& u) { svc.schedulePACAssetRegeneration(u); },
      .Backend = &svc.backendEnv()};
}

// Needs mu_ held, at least shared, since it reads runtime_ and state_. It returns a copy, which
// the caller may use after unlocking.
std::vector<state::Listener> Service::effectivePACListenersLocked() const {
  if (runtime_ && !runtime_->listeners.empty()) return runtime_->listeners;
  if (!state_->st().ProxyListeners.empty()) return state_->st().ProxyListeners;
  return state::DefaultListeners();
}

// 0 stands for a stopped service.
int Service::pacServicePort() const {
  std::shared_lock lk(mu_);
  return pac_ ? pac_->Port() : 0;
}

// The block ends pac_lock before startPACService takes pac_mu_ itself. Another thread may start
// the service in that gap, which is why startPACService tests pac_ again.
Status Service::ensurePACServiceForLocalProxy(const Context& ctx) {
  {
    std::unique_lock pac_lock(pac_mu_);
    bool running = false;
    std::vector<state::Listener> listeners;
    state::ModeState mode;
    {
      // Listeners and mode are copied under one lock, so they belong to the same moment, and the
      // file is then generated without holding mu_.
      std::shared_lock lk(mu_);
      running = pac_ != nullptr;
      listeners = effectivePACListenersLocked();
      mode = state_->st().Mode;
    }
    // A running service builds every answer afresh: only the file follows.
    if (running)
      return pac::GenerateCurrentWithOptions(paths_, mode, listeners, pacBuildOptions(*this));
  }
  return startPACService(ctx, true);
}

// pac_mu_ is taken before mu_, as in the other methods here, and mu_ is held only for short reads
// and the final switch. An already running service counts as success.
Status Service::startPACService(const Context& ctx, bool new_version) {
  std::unique_lock pac_lock(pac_mu_);
  std::vector<state::Listener> listeners;
  state::ModeState mode;
  {
    std::shared_lock lk(mu_);
    if (pac_) return {};
    listeners = effectivePACListenersLocked();
    mode = state_->st().Mode;
  }
  // The file is in place before the service listens, and a failing build ends the start with no
  // socket opened.
  if (Status st = pac::GenerateCurrentWithOptions(paths_, mode, listeners, pacBuildOptions(*this));
      !st) {
    return st;
  }
  pac::Config cfg{.ListenAddress = pacListenAddressFromListeners(listeners),
                  .ListenPort = static_cast<int>(mode.PACPort),
                  .PACFile = config::ProxyPACFile(paths_),
                  .DynamicContent = [this](std::optional<std::string_view> local) {
                    return dynamicPACContent(local);
                  }};
  // Without a pool the executor keeps its default value.
  if (io_pool_ != nullptr) cfg.Executor = io_pool_->executor();
  LogFunc log = [this](std::string_view level, std::string_view msg) { Log(level, msg); };
  Result<std::unique_ptr<pac::Runtime>> started = pac::Start(ctx, cfg, log, clock_);
  // If stored port 8090 cannot be used, the second attempt passes 0 and takes whatever port the
  // system gives. With a stored port of 0 the first failure is final.
  if (!started && mode.PACPort >= 1) {
    Log("WARN", Sprintf("pac service failed on persisted port=%d: %v; retrying with a new port",
                        mode.PACPort, started.error()));
    cfg.ListenPort = 0;
    started = pac::Start(ctx, cfg, log, clock_);
  }
  if (!started) return Fail(started.error());
  std::shared_ptr<pac::Runtime> rt = std::move(*started);
  // Another start won the race while this one ran: it keeps its service.
  {
    std::shared_lock lk(mu_);
    if (pac_) {
      lk.unlock();
      rt->Close();
      return {};
    }
  }
  // The port it listens on is saved, with a new PAC version when asked.
  const int64_t port = rt->Port();
  Result<state::PersistentState> saved = store_->Update([&](state::PersistentState& st) {
    st.Mode.PACPort = port;
    if (new_version) st.Mode.PACVersion = state::RandomPACVersion();
    return Status{};
  });
  if (!saved) {
    // Nothing has been published yet, so closing the new runtime is all the undoing needed.
    rt->Close();
    return Fail(saved.error());
  }
  // Fills in the copy about to be published; the stored state itself is not changed by this line.
  if (saved->ProxyListeners.empty()) saved->ProxyListeners = state::DefaultListeners();
  // The snapshot is built before mu_ is taken, which keeps the exclusive section down to a test
  // and two assignments.
  auto next = std::make_shared<const publishedState>(std::move(*saved));
  {
    std::unique_lock lk(mu_);
    if (pac_) {
      // mu_ is released before Close, which waits for the handlers: one inside dynamicPACContent
      // needs mu_ to finish.
      lk.unlock();
      rt->Close();
      return {};
    }
    // State and service change under the same lock, so a reader holding mu_ that sees the new
    // service also sees its port.
    setStateLocked(std::move(next));
    pac_ = rt;
  }
  // Started only once pac_ is set and mu_ is free; a service without a scheduler goes straight to
  // the reconcile request.
  if (system_proxy_scheduler_) {
    if (Status st = system_proxy_scheduler_->Start(backgroundContext()); !st) return st;
  }
  requestSystemProxyReconcile("start-pac-service");
  return {};
}

// The timer is stopped first, then the runtime is taken out under mu_ and closed outside it, so
// handlers that still need mu_ can end. Calling it again with no service running does nothing.
Status Service::closePACService() {
  std::unique_lock pac_lock(pac_mu_);
  stopPACAssetRegenerationTimer();
  std::shared_ptr<pac::Runtime> rt;
  {
    std::unique_lock lk(mu_);
    rt = std::move(pac_);
    pac_.reset();
  }
  if (rt) rt->Close();
  return {};
}

// Copies what it needs under a shared lock and builds without it, so a slow build does not hold up
// writers of the state. It must not take pac_mu_, which closePACService holds while it waits for
// the handlers.
Result<std::string> Service::dynamicPACContent(std::optional<std::string_view> local_address) {
  std::vector<state::Listener> listeners;
  state::ModeState mode;
  {
    std::shared_lock lk(mu_);
    listeners = effectivePACListenersLocked();
    mode = state_->st().Mode;
  }
  Result<pac::ProxyEndpoint> ep = pac::proxyEndpointFromListeners(listeners, local_address);
  if (!ep) return Fail(ep.error());
  return pac::buildPACContent(ep->Host, ep->Port, paths_, mode, pacBuildOptions(*this));
}

// The hooks run inside the store's update: the first changes the state, the second builds the
// script from the changed state, the third writes it. The script variable carries the text from
// the second to the third, so the file gets exactly what was built.
Result<state::PersistentState> Service::updateStateWithPAC(
    const std::function<Status(state::PersistentState&)>& mutate) {
  std::vector<state::Listener> runtime_listeners;
  {
    std::shared_lock lk(mu_);
    // Copied before the update starts, so the hooks do not need mu_.
    if (runtime_) runtime_listeners = runtime_->listeners;
  }
  // The PAC script is built and written with the state change, or the change fails.
  std::string script;
  Result<state::PersistentState> saved = store_->UpdateWithHooks(
      [&](state::PersistentState& st) -> Status {
        // Done before mutate, which therefore sees the default listeners instead of an empty list.
        if (st.ProxyListeners.empty()) st.ProxyListeners = state::DefaultListeners();
        // An empty function is allowed and leaves the state's other fields alone, so the call only
        // rebuilds the file.
        return mutate ? mutate(st) : Status{};
      },
      [&](const state::PersistentState& changed) -> Status {
        // With a live listener on port 1080 and a changed state naming 1081, the script still
        // points at 1080, where the proxy is listening.
        const std::vector<state::Listener>& listeners =
            !runtime_listeners.empty() ? runtime_listeners : changed.ProxyListeners;
        Result<std::string> built =
            pac::BuildCurrentWithOptions(paths_, changed.Mode, listeners, pacBuildOptions(*this));
        if (!built) return Fail(built.error());
        script = std::move(*built);
        return {};
      },
      [&](const state::PersistentState&, const state::PersistentState&) {
        return pac::WriteCurrent(paths_, script);
      });
  if (!saved) return Fail(saved.error());
  // Readers see the new state only after the update with its file write has succeeded.
  setState(*saved);
  return saved;
}

// worker_mu_ stays held from the closing test until the timer is armed, and is taken before
// pac_asset_refresh_mu_; code that needs both must keep this order.
void Service::schedulePACAssetRegeneration(const pac::AssetUpdate& update) {
  std::lock_guard workers(worker_mu_);
  if (workers_closing_) return;
  std::lock_guard lk(pac_asset_refresh_mu_);
  if (pac_asset_refresh_timer_) pac_asset_refresh_timer_->Stop();
  // A later update within the delay replaces this one: a burst of downloads gives one
  // regeneration, for its last update.
  pac_asset_refresh_timer_ = clock_.AfterFunc(kPACAssetRegenerationDelay, [this, update] {
    (void)startWorker([this, update] { regeneratePACAfterAssetUpdate(update); });
  });
}

// Cancels only a waiting timer. A regeneration already handed to a worker is held back by pac_mu_
// and its own test of pac_.
void Service::stopPACAssetRegenerationTimer() {
  std::lock_guard lk(pac_asset_refresh_mu_);
  if (pac_asset_refresh_timer_) pac_asset_refresh_timer_->Stop();
  pac_asset_refresh_timer_.reset();
}

// With pac_mu_ held, a close comes either wholly before, so that pac_ is null and nothing happens,
// or wholly after the rewrite.
void Service::regeneratePACAfterAssetUpdate(const pac::AssetUpdate& update) {
  std::unique_lock pac_lock(pac_mu_);
  {
    // The shared lock must end with this block, because updateStateWithPAC takes mu_ again.
    std::shared_lock lk(mu_);
    if (!pac_ || !modeUsesPACAsset(update, state_->st().Mode)) return;
  }
  Result<state::PersistentState> saved = updateStateWithPAC([&](state::PersistentState& st) {
    // The same test on the state inside the store update, which can be newer than the published
    // one; failing here keeps the version from advancing for an unused asset.
    if (!modeUsesPACAsset(update, st.Mode)) return Status(Fail(errPACAssetRefreshSkipped));
    st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
    return Status{};
  });
  if (!saved) {
    // Tells the deliberate abort from a real failure, so only the latter is logged.
    if (errors::Is(saved.error(), errPACAssetRefreshSkipped)) return;
    Log("WARN", Sprintf("pac regenerate after asset refresh failed asset=%s region=%s: %v",
                        update.Kind, update.Region, saved.error()));
    return;
  }
  Log("INFO", Sprintf("regenerated pac after asset refresh asset=%s region=%s version=%s",
                      update.Kind, update.Region, saved->Mode.PACVersion));
  // Requested only after the new version is saved and published, so the reconcile can pick it up.
  requestSystemProxyReconcile("pac-asset-refresh");
}

}  // namespace velto::control
