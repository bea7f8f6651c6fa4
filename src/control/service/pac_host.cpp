// The PAC host's service side: its start on the stored port (and the stored port's fallback), the
// script of each request, the current PAC file that every persisted change rewrites, the
// debounced regeneration after a downloaded asset changed, and the PAC facts of the status.
#include "control/service/pac_host.h"

#include "base/format.h"
#include "pac/service.h"
#include "platform/file/atomic_file.h"
#include "state/store.h"

namespace velto::control {

namespace {

// What aborts a regeneration whose freshly loaded mode no longer uses the asset; never logged.
const Error errPACAssetRefreshSkipped = Error::Sentinel("pac asset refresh skipped");

// Long enough to gather downloads that finish close together into one rebuild; each new update
// starts the wait again.
constexpr Duration kPACAssetRegenerationDelay = std::chrono::milliseconds(100);

}  // namespace

// The live listeners come first because they can differ from the stored ones until a reconnect,
// and a script must name an endpoint that is open now.
std::vector<state::Listener> pacHostView::effectiveListeners() const {
  if (!runtimeListeners.empty()) return runtimeListeners;
  if (!state->ProxyListeners.empty()) return state->ProxyListeners;
  return state::DefaultListeners();
}

// The store pointer is dereferenced right here, so it must be set before construction. The parent
// is kept by reference and has to outlive the host.
pacHost::pacHost(Options opts, Parent& parent)
    : parent_(parent),
      paths_(std::move(opts.paths)),
      store_(*opts.store),
      clock_(RequiredClock(opts.clock)),
      executor_(std::move(opts.executor)),
      pool_(opts.pool),
      refreshes_(opts.refreshes),
      backend_(opts.backend),
      access_urls_(std::move(opts.accessURLs)),
      socket_mark_(std::move(opts.socketMark)) {
  // Filled in once, so accessURLs can call the function without testing it.
  if (!access_urls_) {
    access_urls_ = [](const std::vector<state::Listener>& listeners, bool proxy_active,
                      const std::optional<state::NetworkConfigStatus>& network,
                      const state::ModeState& mode) {
      return proxyAccessURLs(listeners, proxy_active, network, mode, localProxyLANHosts);
    };
  }
}

// close waits for a running start or regeneration through ops_mu_, and the callbacks handed to the
// service capture this, so the service has to end before the members go.
pacHost::~pacHost() { (void)close(); }

// The update callback captures this and the rules pointer refers to a member, so a build using
// these options must not outlive the host.
pac::BuildOptions pacHost::buildOptions() {
  return pac::BuildOptions{
      .Refreshes = refreshes_,
      .OnAssetUpdated = [this](const pac::AssetUpdate& u) { scheduleAssetRegeneration(u); },
      .Backend = backend_,
      .Rules = &rules_};
}

int pacHost::port() const {
  std::lock_guard lk(mu_);
  return runtime_ ? runtime_->Port() : 0;
}

// ops_mu_ is held from the check to the end of the start, so a close or a second ensure cannot
// slip in between.
Status pacHost::ensureForLocalProxy(const Context& ctx) {
  AsyncMutex::Guard ops = ops_mu_.LockBlocking();
  bool running = false;
  {
    // mu_ is left again before pacView, because no parent callback is made under it.
    std::lock_guard lk(mu_);
    running = runtime_ != nullptr;
  }
  if (!running) return startLocked(ctx, true);
  // A running service builds every answer afresh: only the file follows.
  const pacHostView view = parent_.pacView();
  // This path leaves the stored port and PAC version as they are.
  return pac::GenerateCurrentWithOptions(paths_, view.state->Mode, view.effectiveListeners(),
                                         buildOptions());
}

// The order is: write the file, listen, save the port, publish the state, expose the runtime, then
// involve the system proxy. Each step needs the result of the one before it, and a failure up to
// the save leaves no service behind.
Status pacHost::startLocked(const Context& ctx, bool new_version) {
  const pacHostView view = parent_.pacView();
  const std::vector<state::Listener> listeners = view.effectiveListeners();
  const state::ModeState& mode = view.state->Mode;
  // Building first means that a mode whose script cannot be built fails before a socket is opened.
  if (Status st = pac::GenerateCurrentWithOptions(paths_, mode, listeners, buildOptions()); !st) {
    return st;
  }
  pac::Config cfg{
      .ListenAddress = pacListenAddressFromListeners(listeners),
      .ListenPort = static_cast<int>(mode.PACPort),
      .PACFile = config::ProxyPACFile(paths_),
      .DynamicContent =
          [this](std::optional<std::string_view> local) { return dynamicContent(local); },
      .Executor = executor_,
      .ListenControl = socket_mark_};
  LogFunc log = [this](std::string_view level, std::string_view msg) {
    parent_.pacLog(level, msg);
  };
  Result<std::unique_ptr<pac::Runtime>> started = pac::Start(ctx, cfg, log, clock_);
  // With a stored port of 8090 that is already taken, the second attempt passes 0 and the system
  // picks a free port. A stored 0 has asked for that already, so there is nothing to retry.
  if (!started && mode.PACPort >= 1) {
    parent_.pacLog("WARN",
                   Sprintf("pac service failed on persisted port=%d: %v; retrying with a new port",
                           mode.PACPort, started.error()));
    cfg.ListenPort = 0;
    started = pac::Start(ctx, cfg, log, clock_);
  }
  if (!started) return Fail(started.error());
  std::shared_ptr<pac::Runtime> rt = std::move(*started);
  // The port it listens on is saved, with a new PAC version when asked.
  const int64_t port = rt->Port();
  Result<state::PersistentState> saved = store_.Update([&](state::PersistentState& st) {
    st.Mode.PACPort = port;
    if (new_version) st.Mode.PACVersion = state::RandomPACVersion();
    return Status{};
  });
  if (!saved) {
    // A service whose port could not be stored would be unknown to the status and the access URLs,
    // so it is closed again.
    rt->Close();
    return Fail(saved.error());
  }
  // Published before runtime_ is set, so by the time port() reports the service the published
  // state has its port.
  parent_.publishState(std::move(*saved));
  {
    std::lock_guard lk(mu_);
    runtime_ = std::move(rt);
  }
  if (Status st = parent_.startSystemProxySchedulerForPAC(); !st) return st;
  parent_.reconcileSystemProxyForPAC("start-pac-service");
  return {};
}

// The runtime is moved out under mu_ and closed after mu_ is released. Closing waits for the
// handlers, and a handler's build may report an asset through scheduleAssetRegeneration, which
// takes mu_; holding it here could deadlock. A second close finds no runtime and succeeds.
Status pacHost::close() {
  AsyncMutex::Guard ops = ops_mu_.LockBlocking();
  stopAssetRegenerationTimer();
  std::shared_ptr<pac::Runtime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
    runtime_.reset();
  }
  if (rt) rt->Close();
  return {};
}

// Follows the order of close, with the lock and the handlers awaited. The guard lives in the
// coroutine frame, so ops_mu_ stays held across the suspension.
boost::asio::awaitable<Status> pacHost::closeAsync() {
  AsyncMutex::Guard ops = co_await ops_mu_.Lock();
  stopAssetRegenerationTimer();
  std::shared_ptr<pac::Runtime> rt;
  {
    std::lock_guard lk(mu_);
    rt = std::move(runtime_);
    runtime_.reset();
  }
  if (rt) co_await rt->CloseAsync();
  co_return Status{};
}

// The view is taken anew for each request, so a changed listener or mode shows in the next answer
// without a restart. The local address lets the endpoint fit the address the client reached.
Result<std::string> pacHost::dynamicContent(std::optional<std::string_view> local_address) {
  const pacHostView view = parent_.pacView();
  Result<pac::ProxyEndpoint> ep =
      pac::proxyEndpointFromListeners(view.effectiveListeners(), local_address);
  if (!ep) return Fail(ep.error());
  return pac::buildPACContent(ep->Host, ep->Port, paths_, view.state->Mode, buildOptions());
}

Result<state::PersistentState> pacHost::updateStateWithPAC(
    const std::function<Status(state::PersistentState&)>& mutate) {
  // The running proxy's listeners, when it runs, are what the script must point at.
  const std::vector<state::Listener> runtime_listeners = parent_.pacView().runtimeListeners;
  Result<state::PersistentState> saved =
      pac::UpdateStateWithPAC(store_, paths_, mutate, runtime_listeners, buildOptions());
  if (!saved) return Fail(saved.error());
  // The state is published only after the update succeeded, so an error leaves the published state
  // as it was.
  parent_.publishState(*saved);
  return saved;
}

// Updates at 0, 40 and 90 ms give one regeneration at about 190 ms, for the third update.
void pacHost::scheduleAssetRegeneration(const pac::AssetUpdate& update) {
  std::lock_guard lk(mu_);
  if (closing_) return;
  if (regeneration_) regeneration_->Stop();
  // A later update within the delay replaces this one: a burst of downloads gives one
  // regeneration, for its last update.
  regeneration_ = clock_.AfterFunc(kPACAssetRegenerationDelay, [this, update] {
    (void)parent_.startPACWorker([this, update] { regenerateAfterAssetUpdate(update); });
  });
}

// Stops only a timer that has not fired. A regeneration already on a worker waits for ops_mu_
// during a close and then returns, as runtime_ is empty by then.
void pacHost::stopAssetRegenerationTimer() {
  std::lock_guard lk(mu_);
  if (regeneration_) regeneration_->Stop();
  regeneration_.reset();
}

// Only blocks new timers; one already armed is left to close or stopAssetRegenerationTimer.
void pacHost::stopAdmission() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

// Runs on a worker because LockBlocking parks the thread. Holding ops_mu_ throughout keeps the
// service from being closed or restarted while the file is rewritten.
void pacHost::regenerateAfterAssetUpdate(const pac::AssetUpdate& update) {
  AsyncMutex::Guard ops = ops_mu_.LockBlocking();
  {
    std::lock_guard lk(mu_);
    if (!runtime_) return;
  }
  // A cheap test on the published state, which spares a store update for an asset that is not in
  // use.
  if (!modeUsesPACAsset(update, parent_.pacView().state->Mode)) return;
  Result<state::PersistentState> saved = updateStateWithPAC([&](state::PersistentState& st) {
    // Repeated on the state the store hands in, which may have changed since the first test; the
    // sentinel error aborts the update without saving.
    if (!modeUsesPACAsset(update, st.Mode)) return Status(Fail(errPACAssetRefreshSkipped));
    st.Mode.PACVersion = state::NextPACVersion(st.Mode.PACVersion);
    return Status{};
  });
  if (!saved) {
    // The mode moved away from the asset in the meantime, which is a normal outcome and not worth
    // a warning.
    if (errors::Is(saved.error(), errPACAssetRefreshSkipped)) return;
    parent_.pacLog("WARN",
                   Sprintf("pac regenerate after asset refresh failed asset=%s region=%s: %v",
                           update.Kind, update.Region, saved.error()));
    return;
  }
  parent_.pacLog("INFO",
                 Sprintf("regenerated pac after asset refresh asset=%s region=%s version=%s",
                         update.Kind, update.Region, saved->Mode.PACVersion));
  parent_.reconcileSystemProxyForPAC("pac-asset-refresh");
}

// Starts from "ok" and lowers the state as checks fail. The file is read on each call, so the
// result shows what is on disk and not what the last build intended.
std::optional<state::PACStatus> pacHost::observeStatus(
    const std::vector<state::Listener>& listeners, bool proxy_active,
    const state::ModeState& mode) const {
  if (!proxy_active) return std::nullopt;
  state::PACStatus out{.State = "ok", .Path = config::ProxyPACFile(paths_)};
  if (mode.PACPort <= 0) {
    out.State = "warn";
    out.Message = "pac port is not initialized";
    return out;
  }
  Result<std::string> content = platform::ReadFile(out.Path);
  if (!content) {
    // A missing file is a warning, while a file that exists but cannot be read is an error with
    // its cause.
    if (errors::CodeOf(content.error()) == std::errc::no_such_file_or_directory) {
      out.State = "warn";
      out.Message = "pac file missing";
    } else {
      out.State = "error";
      out.Message = "pac file read failed: " + content.error().Message();
    }
    return out;
  }
  std::optional<pac::ProxyEndpoint> endpoint = pac::ProxyEndpointFromContent(*content);
  if (endpoint) {
    out.ProxyAddress = endpoint->PACAddress();
    out.ProxyPort = endpoint->Port;
  } else {
    out.State = "warn";
    out.Message = "pac proxy port not found";
  }
  // No request is involved here, so there is no local address to pass.
  Result<pac::ProxyEndpoint> active = pac::proxyEndpointFromListeners(listeners, std::nullopt);
  if (active) {
    out.ActiveListenerAddress = active->PACAddress();
    out.ActiveListenerPort = active->Port;
    // Both sides are formatted by PACAddress, so the texts can be compared directly. A difference
    // means that the file was written for other listeners.
    if (endpoint && out.ProxyAddress != out.ActiveListenerAddress) {
      out.State = "warn";
      out.Message = "pac proxy endpoint differs from active listener";
    }
  } else if (out.State == "ok") {
    // Reached only while the state is still "ok", so an earlier message about the file's content
    // is not overwritten.
    out.State = "warn";
    out.Message = "active socks5 listener not found";
  }
  return out;
}

}  // namespace velto::control
