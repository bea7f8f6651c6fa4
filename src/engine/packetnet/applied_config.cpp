/*
 * Keeps one applied network configuration alive: it reports on it, repairs it, changes its route
 * exceptions and finally reverts it. Repair, exception updates and Revert take turns on
 * reconfigureMu_, and once Revert has set reverted_ the other two refuse to run. Changes go to the
 * handle first, then to the snapshot file, and for exceptions to the registered hook. Status
 * fields, the clock egress, the subscriptions and the hook have small locks of their own, so they
 * can be read while a long change holds the turn.
 */
#include "engine/packetnet/applied_config.h"

#include <variant>

#include "base/run_and_wait.h"
#include "base/run_blocking_on.h"
#include "base/sentinels.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/status.h"
#include "netaddr/text.h"

namespace velto::packetnet {

namespace {

class scopedEgressAdapter final : public scopedEgressRuntime {
 public:
  explicit scopedEgressAdapter(std::shared_ptr<windowsScopedEgressRuntime> rt)
      : rt_(std::move(rt)) {}
  Status UpdatePrimary(const Context& ctx, const Primary& primary) override {
    return rt_->UpdatePrimary(ctx, primary);
  }
  Status Close() override { return rt_->Close(); }
  std::shared_ptr<veltosocks::NetworkDialer> NetworkDialer() override {
    return rt_->NetworkDialer();
  }

 private:
  std::shared_ptr<windowsScopedEgressRuntime> rt_;
};

// Wraps ErrClosedConnection, so a caller can recognise the case from the error chain instead of
// the text.
Error alreadyReverted() {
  return errors::Errorf("packet network config already reverted: %w", ErrClosedConnection);
}

}  // namespace

std::shared_ptr<scopedEgressRuntime> wrapScopedEgressRuntime(
    std::shared_ptr<windowsScopedEgressRuntime> runtime) {
  // Null has to stay null: code such as Revert and NetworkDialer tests the scoped egress pointer
  // before using it, and an adapter around nothing would pass that test and then dereference null.
  if (!runtime) return nullptr;
  return std::make_shared<scopedEgressAdapter>(std::move(runtime));
}

persistentAppliedNetworkConfig::persistentAppliedNetworkConfig(Parts parts,
                                                               const networkApplyOptions& opts)
    : p_(std::move(parts)), opts_(opts) {
  std::lock_guard lk(mu_);
  tunnelState_ = engine::TunnelState("");
}

persistentAppliedNetworkConfig::~persistentAppliedNetworkConfig() {
  // A configuration dropped without Revert still ends its loop before its fields go.
  p_.cancel();
  // The cancel comes before the wait, so that the work is told to stop before this thread blocks
  // on it. Nothing here restores the network; that takes a Revert.
  wg_.Cancel();
  wg_.Wait();
}

void persistentAppliedNetworkConfig::setSnapshotPath(std::string path) {
  snapshotPath_ = std::move(path);
}

// Writes the handle's current state to the snapshot file. snapshotStale_ remembers that the file
// lags behind: it is set when taking or writing the snapshot fails and cleared by a successful
// write. Without a path or a handle the call succeeds and leaves the flag alone.
Status persistentAppliedNetworkConfig::persistSnapshot() {
  if (snapshotPath_.empty() || !p_.handle) return {};
  Result<std::vector<uint8_t>> snap = p_.handle->Snapshot();
  if (!snap) {
    snapshotStale_ = true;
    return Fail(snap.error());
  }
  platform::snapshotRenameFunc rename = opts_.rename ? opts_.rename : platform::platformRename;
  Status st = platform::writePacketSnapshotWithRename(snapshotPath_, *snap, rename);
  snapshotStale_ = !st.has_value();
  return st;
}

// Retries a write that failed earlier, before the next change is made on top of it. The caller
// holds reconfigureMu_. Another failure is only logged, and the flag stays set for the next
// attempt.
void persistentAppliedNetworkConfig::persistStaleLocked() {
  if (!snapshotStale_) return;
  if (Status st = persistSnapshot(); !st) {
    networkConfigWarnf("persist stale network snapshot failed: %v", st.error());
  }
}

bool persistentAppliedNetworkConfig::snapshotStale() { return snapshotStale_; }

// ownsTunnelDNS makes NetworkConfigStatus report DNS as active on the tunnel interface whatever
// the handle says.
void persistentAppliedNetworkConfig::setDNSLockdown(std::shared_ptr<appliedDNSLockdown> lockdown,
                                                    bool ownsTunnelDNS) {
  dnsLockdown_ = std::move(lockdown);
  dnsLockdownOwnsTunnelDNS_ = ownsTunnelDNS;
}

void persistentAppliedNetworkConfig::notifyHostResolver() {
  applyEnginesOf(opts_).notifyHostResolverNetworkChange();
}

Status persistentAppliedNetworkConfig::Revert(const Context&) {
  networkConfigInfof("network config revert start");
  p_.cancel();
  // The monitor is closed once, by the first Revert; a later one only redoes the network part.
  Error monitorErr;
  if (p_.monitor && !monitorClosed_.exchange(true)) {
    if (Status st = p_.monitor->Close(); !st) monitorErr = st.error();
  }
  // This wait comes before reconfigureMu_ is taken: work still running may need that turn to
  // finish, and waiting for it with the turn held could block for ever.
  wg_.Wait();

  // Revert is a thread's call (the runtime's close on the blocking side): it takes the handlings'
  // turn as a thread.
  AsyncMutex::Guard rl = reconfigureMu_.LockBlocking();
  // Set while holding the turn. A repair or exception update queued behind this call checks it
  // once its own turn comes, and gives up instead of changing a network that has been restored.
  reverted_ = true;
  suspendClockEgress();
  // Each step runs even if an earlier one failed, and the errors are joined at the end, so one
  // failure does not leave the rest in place. The DNS lockdown gets a background context, so a
  // cancelled caller cannot cut its removal short.
  Error dnsErr, egressErr, handleErr;
  if (dnsLockdown_) {
    if (Status st = dnsLockdown_->Revert(Context::Background()); !st) dnsErr = st.error();
    notifyHostResolver();
  }
  if (p_.scopedEgress) {
    if (Status st = p_.scopedEgress->Close(); !st) egressErr = st.error();
  }
  if (Status st = p_.handle->Revert(); !st) handleErr = st.error();
  std::vector<Error> errs;
  for (const Error& e : {dnsErr, egressErr, handleErr, monitorErr}) {
    if (e) errs.push_back(e);
  }
  Error joined = errs.empty() ? Error() : errors::Join(errs);
  // Only the handle's error keeps the snapshot file, because its settings may still have to be
  // restored from it. Failing to retire the file is logged and does not change the result.
  if (!handleErr && !snapshotPath_.empty()) {
    platform::snapshotRemoveFunc remove = opts_.remove ? opts_.remove : platform::platformRemove;
    platform::snapshotRenameFunc rename = opts_.rename ? opts_.rename : platform::platformRename;
    if (Status st = platform::retireSnapshotWithOps(snapshotPath_, "completed", remove, rename,
                                                    snapshotRetireWarning);
        !st) {
      networkConfigWarnf(
          "network restored but snapshot cleanup failed; next connection may replay old "
          "settings; %s",
          "check working-directory permissions and file attributes");
    }
  }
  if (joined) return Fail(joined);
  networkConfigInfof("network config revert ok");
  return {};
}

// ---- clock egress ----

packetClockEgress persistentAppliedNetworkConfig::currentClockEgress() {
  // The first call creates epoch 0 with a live scope. Later changes swap in a new object rather
  // than edit this one, so the returned copy is a consistent set of epoch, scope and cancel.
  std::lock_guard lk(clockMu_);
  if (!clockEgress_) {
    auto [scope, cancel] = Context::WithCancel(Context::Background());
    clockEgress_ = std::make_shared<const packetClockEgress>(
        packetClockEgress{.epoch = 0, .scope = scope, .cancel = cancel});
  }
  return *clockEgress_;
}

// Ends the current generation. A missing scope means suspended, so a second suspend changes
// nothing. From the start, suspend gives epoch 1 without a scope and the next resume gives epoch 2
// with a new one.
void persistentAppliedNetworkConfig::suspendClockEgress() {
  packetClockEgress cur = currentClockEgress();
  if (!cur.scope) return;
  {
    std::lock_guard lk(clockMu_);
    clockEgress_ =
        std::make_shared<const packetClockEgress>(packetClockEgress{.epoch = cur.epoch + 1});
  }
  // Cancelled after the new state is in place and the lock is free, so whoever wakes up and asks
  // for the generation already sees the next epoch.
  cur.cancel();
}

void persistentAppliedNetworkConfig::resumeClockEgress() {
  packetClockEgress cur = currentClockEgress();
  // A live scope means there is nothing to resume; the epoch stays and current users are not
  // disturbed.
  if (cur.scope) return;
  auto [scope, cancel] = Context::WithCancel(Context::Background());
  std::lock_guard lk(clockMu_);
  clockEgress_ = std::make_shared<const packetClockEgress>(
      packetClockEgress{.epoch = cur.epoch + 1, .scope = scope, .cancel = cancel});
}

std::pair<uint64_t, std::optional<Context>>
persistentAppliedNetworkConfig::ClockEgressGeneration() {
  // Without a monitor the answer is epoch 0 and no scope, which differs from a suspended state,
  // whose epoch is at least 1.
  if (!p_.monitor) return {0, std::nullopt};
  packetClockEgress cur = currentClockEgress();
  return {cur.epoch, cur.scope};
}

// ---- subscriptions ----

std::pair<std::function<void()>, bool> persistentAppliedNetworkConfig::subscribe(
    bool refresh, std::function<void()> fn) {
  // Without a monitor the function is not stored; the caller gets false and a cancel function that
  // does nothing.
  if (!p_.monitor) return {[] {}, false};
  uint64_t id;
  {
    std::lock_guard lk(subs_->mu);
    id = ++subs_->nextID;
    (refresh ? subs_->refresh : subs_->egress)[id] = std::move(fn);
  }
  // The cancel function holds the tables weakly, so it may be called after this configuration is
  // gone and then does nothing. Both tables draw ids from one counter.
  std::weak_ptr<subscriptionTables> weak = subs_;
  return {[weak, refresh, id] {
            std::shared_ptr<subscriptionTables> t = weak.lock();
            if (!t) return;
            std::lock_guard lk(t->mu);
            (refresh ? t->refresh : t->egress).erase(id);
          },
          true};
}

void persistentAppliedNetworkConfig::notify(bool refresh) {
  // The functions are copied and then called without the lock, so a callback may subscribe or
  // cancel without deadlock. One cancelled after the copy can therefore still run once more.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(subs_->mu);
    for (auto& [id, fn] : refresh ? subs_->refresh : subs_->egress) fns.push_back(fn);
  }
  for (auto& fn : fns) fn();
}

std::pair<std::function<void()>, bool> persistentAppliedNetworkConfig::SubscribeEgressChange(
    std::function<void()> fn) {
  return subscribe(false, std::move(fn));
}
std::pair<std::function<void()>, bool> persistentAppliedNetworkConfig::SubscribeNetworkRefresh(
    std::function<void()> fn) {
  return subscribe(true, std::move(fn));
}
void persistentAppliedNetworkConfig::notifyEgressChange() { notify(false); }
void persistentAppliedNetworkConfig::notifyNetworkRefresh() { notify(true); }

// ---- status ----

engine::NetworkConfigStatus persistentAppliedNetworkConfig::NetworkConfigStatus() {
  engine::NetworkConfigStatus st = p_.handle->NetworkConfigStatus();
  st.Active = true;
  // If the lockdown owns the tunnel's DNS, the interface is the target. Otherwise the lockdown
  // only fills in for a handle that reports DNS servers but no active DNS, and only when its plan
  // names both links: with the primary link "eth0", DNSPath becomes "tunnel" and DNSTargets
  // {"eth0"}.
  if (dnsLockdownOwnsTunnelDNS_) {
    st.DNSActive = true;
    st.DNSTargets = {st.Interface};
  } else if (!st.DNSActive && dnsLockdown_ && !st.DNSServers.empty()) {
    dnsLockdownPlan plan = dnsLockdown_->currentPlan();
    if (!plan.TunnelLink.empty() && !plan.PrimaryLink.empty()) {
      st.DNSActive = true;
      st.DNSPath = "tunnel";
      st.DNSTargets = {plan.PrimaryLink};
    }
  }
  Primary p = primary();
  // The families are rebuilt from the current primary, so whatever the handle filled in is
  // dropped. A primary with only IPv4 gives {"ipv4"}.
  st.PrimaryFamilies.clear();
  if (p.IPv4) st.PrimaryFamilies.push_back("ipv4");
  if (p.IPv6) st.PrimaryFamilies.push_back("ipv6");
  st.PrimaryRoutes = primaryRouteStrings(p.IPv4, p.IPv6);
  if (!snapshotPath_.empty()) st.SnapshotPath = snapshotPath_;
  return st;
}

std::pair<engine::TunnelState, std::string> persistentAppliedNetworkConfig::PacketRuntimeStatus() {
  // State and reason are read under one lock, as setState writes them, so a reason is not paired
  // with another state.
  std::lock_guard lk(mu_);
  return {tunnelState_, tunnelReason_};
}

void persistentAppliedNetworkConfig::setPacketRuntimeStatus(const engine::TunnelState& state,
                                                            std::string reason) {
  setState(state, std::move(reason));
}

void persistentAppliedNetworkConfig::setState(const engine::TunnelState& state,
                                              std::string reason) {
  std::lock_guard lk(mu_);
  tunnelState_ = state;
  tunnelReason_ = std::move(reason);
}

void persistentAppliedNetworkConfig::degraded(const std::string& reason) {
  setState(engine::TunnelState("degraded"), reason);
}

std::optional<engine::DNSLockdownStatus> persistentAppliedNetworkConfig::DNSLockdownStatus(
    const Context& ctx) {
  if (!dnsLockdown_) return std::nullopt;
  std::optional<engine::DNSLockdownStatus> st = dnsLockdown_->Status(ctx);
  if (!st) return std::nullopt;
  auto [tunnel, reason] = PacketRuntimeStatus();
  // While ownership of DNS is being moved, a leak reading is softened to "degraded", but only if
  // the guard is active. With any other guard state the leak is reported as it is.
  if (tunnel == "reconfiguring" && st->State == "leak" && st->Guard == "active") {
    st->State = "degraded";
    st->Message = "DNS resolver ownership is reconfiguring; DNS egress guard is active";
  }
  return st;
}

Primary persistentAppliedNetworkConfig::primary() {
  std::lock_guard lk(mu_);
  return primary_;
}

netconfig::Plan persistentAppliedNetworkConfig::plan() {
  std::lock_guard lk(mu_);
  // Returned by value under the lock, because an exception update rewrites the plan's Exceptions.
  return p_.plan;
}

// ---- dialing ----

std::shared_ptr<netconfig::Binder> persistentAppliedNetworkConfig::SocketBinder() {
  return p_.binder;
}
socketopt::SocketControlFunc persistentAppliedNetworkConfig::DialControl() {
  if (!p_.binder) return {};
  return netconfig::DialControlOf(p_.binder);
}
socketopt::SocketControlFunc persistentAppliedNetworkConfig::ProbeDialControl() {
  if (!p_.binder) return {};
  return netconfig::BoundDialControl(p_.binder);
}
std::shared_ptr<veltosocks::NetworkDialer> persistentAppliedNetworkConfig::NetworkDialer() {
  if (!p_.scopedEgress) return nullptr;
  return p_.scopedEgress->NetworkDialer();
}

std::pair<engine::TraceLiveRoute, bool> persistentAppliedNetworkConfig::TraceRouteLookup(
    const Context& ctx, const boost::asio::ip::address& addr) {
  std::optional<engine::TraceLiveRoute> r =
      p_.handle->TraceRouteLookup(ctx, netaddr::ParseIP(addr.to_string(), true));
  // No route found becomes an empty route with false, the form the runtime's interface expects.
  if (!r) return {{}, false};
  return {*r, true};
}

// ---- hook ----

std::function<void()> persistentAppliedNetworkConfig::SetReconfigureHook(
    netconfig::networkReconfigureHook hook) {
  uint64_t id;
  {
    std::lock_guard lk(hook_->mu);
    hook_->hook = std::move(hook);
    id = ++hook_->id;
  }
  std::weak_ptr<hookSlot> weak = hook_;
  return [weak, id] {
    std::shared_ptr<hookSlot> slot = weak.lock();
    if (!slot) return;
    std::lock_guard lk(slot->mu);
    if (slot->id == id) slot->hook = {};
  };
}

netconfig::networkReconfigureHook persistentAppliedNetworkConfig::reconfigureHook() {
  // Handed out as a copy, so the hook runs without its lock and may itself be replaced meanwhile.
  std::lock_guard lk(hook_->mu);
  return hook_->hook;
}

// ---- repair and exception update ----

std::pair<engine::VPNRepairResult, Error> persistentAppliedNetworkConfig::Repair(
    const Context& ctx) {
  // Not a platform call: the manual repair is still a thread's call (the packet controller's
  // Repair); it waits here for the repair, which runs on the pool.
  Result<std::pair<engine::VPNRepairResult, Error>> r =
      RunAndWait(opts_.executor, repairOnPool(ctx));
  // An error here comes from running the coroutine at all; the repair's own error travels inside
  // the pair.
  if (!r) return {{}, r.error()};
  return std::move(*r);
}

boost::asio::awaitable<Result<std::pair<engine::VPNRepairResult, Error>>>
persistentAppliedNetworkConfig::repairOnPool(Context ctx) {
  using out = std::pair<engine::VPNRepairResult, Error>;
  // The turn is held until the coroutine returns, including while it waits for blocking work, so
  // no Revert or exception update gets in between.
  AsyncMutex::Guard rl = co_await reconfigureMu_.Lock();
  if (reverted_) co_return out{{}, alreadyReverted()};
  if (!p_.monitor) {
    co_return out{{.Result = "noop", .Reason = "network monitor is not available"}, Error()};
  }
  if (Error e = ctx.Err()) co_return out{{}, e};
  // Blocking platform calls: the stale snapshot file and the monitor's replacement.
  std::optional<out> failed = co_await RunBlockingOn(opts_.pool, [&]() -> std::optional<out> {
    persistStaleLocked();
    auto* rec = dynamic_cast<netmon::Recoverer*>(p_.monitor.get());
    // An empty result means "carry on". A monitor that cannot recover itself is skipped, and the
    // repair goes on to the network part.
    if (!rec) return std::nullopt;
    auto [recovered, err] = rec->Recover(ctx);
    if (err) {
      // Cancellation is passed back as an error and leaves the status alone. A real failure marks
      // the tunnel degraded and is reported as a "verify_failed" result without an error.
      if (isNetworkConfigContextCanceled(ctx, err)) return out{{}, err};
      degraded("network monitor repair failed");
      return out{
          {.Result = "verify_failed", .Reason = "network monitor repair failed: " + err.Message()},
          Error()};
    }
    if (recovered) networkConfigInfof("network route monitor repair ok");
    return std::nullopt;
  });
  if (failed) co_return std::move(*failed);
  primaryChangeOutcome o = co_await handlePrimaryChangeWithCauseLocked(
      ctx, true, netconfig::networkReconfigureCause::reconfigureCauseManualRepair);
  // A DNS failure counts as an unsuccessful repair even when the change was handled. The revision
  // also moves when no reconfigure was needed.
  if (o.handled && !o.dnsFailed) {
    ++manualRepairRevision_;
    if (o.reconfigured) {
      co_return out{
          {.Result = "repaired", .Reason = "network reconfigure completed", .Actual = "connected"},
          Error()};
    }
    co_return out{{.Result = "already_ok",
                   .Reason = "network reconfigure was not needed",
                   .Actual = "connected"},
                  Error()};
  }
  auto [tunnel, reason] = PacketRuntimeStatus();
  // With no reason recorded, the state word takes its place: state "degraded" and an empty reason
  // give Reason "degraded".
  co_return out{{.Result = "verify_failed", .Reason = reason.empty() ? tunnel : reason}, Error()};
}

Status persistentAppliedNetworkConfig::UpdateExceptions(
    const Context& ctx, const std::vector<netconfig::RouteException>& exceptions) {
  // Not a platform call: the WireGuard process's reloads and endpoint switch are still threads'
  // calls; they wait here for the update, which runs on the pool.
  Result<std::monostate> r = RunAndWait(
      opts_.executor,
      [](persistentAppliedNetworkConfig* self, Context c, std::vector<netconfig::RouteException> e)
          -> boost::asio::awaitable<Result<std::monostate>> {
        Status st = co_await self->updateExceptionsOnPool(std::move(c), std::move(e));
        if (!st) co_return Fail(st.error());
        co_return std::monostate{};
      }(this, ctx, exceptions));
  // The monostate is only a filler value that lets a plain status pass through RunAndWait as a
  // Result; it is turned back into a Status here.
  if (!r) return Fail(r.error());
  return {};
}

boost::asio::awaitable<Status> persistentAppliedNetworkConfig::updateExceptionsOnPool(
    Context ctx, std::vector<netconfig::RouteException> exceptions) {
  AsyncMutex::Guard rl = co_await reconfigureMu_.Lock();
  // Checked after the turn is obtained, since a Revert may have run while this call was waiting.
  if (reverted_) co_return Fail(alreadyReverted());
  if (Error e = ctx.Err()) co_return Fail(e);
  // Blocking platform call: the stale snapshot file.
  co_await RunBlockingOn(opts_.pool, [&] { persistStaleLocked(); });
  Primary p = primary();
  Result<netconfig::ReconfigureResult> r = co_await p_.handle->UpdateExceptions(ctx, exceptions, p);
  // On failure the plan, the snapshot and the hook are left untouched.
  if (!r) co_return Fail(r.error());
  {
    std::lock_guard lk(mu_);
    // The plan is updated only once the handle has accepted the exceptions, so it does not list
    // ones that were refused.
    p_.plan.Exceptions = exceptions;
  }
  // Blocking platform calls: the snapshot file and the hook's rebinds.
  co_return co_await RunBlockingOn(opts_.pool, [&]() -> Status {
    // The exceptions are already in force, so a failed write is only a warning; the file is marked
    // stale and the next repair or update writes it again.
    if (Status st = persistSnapshot(); !st) {
      networkConfigWarnf("persist network snapshot after exception update failed: %v", st.error());
    }
    netconfig::networkReconfigureHook hook = reconfigureHook();
    if (hook.ApplyResult) {
      // Unlike a failed snapshot write, a hook error is returned to the caller. By then the handle
      // and the plan already hold the new exceptions, and they are not rolled back.
      if (Status st = hook.ApplyResult(
              ctx, *r, netconfig::networkReconfigureCause::reconfigureCauseExceptionUpdate);
          !st) {
        networkConfigWarnf("apply exception update result failed: %v", st.error());
        return st;
      }
    }
    return {};
  });
}

}  // namespace velto::packetnet
