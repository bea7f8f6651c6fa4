// The loop that follows the primary default routes of an applied configuration, and the handling
// of one change.
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/run_blocking_on.h"
#include "base/sentinels.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/status.h"

namespace velto::packetnet {

namespace {

constexpr Duration kDebounce = std::chrono::milliseconds(200);
constexpr Duration kRetry = std::chrono::seconds(3);

using Cause = netconfig::networkReconfigureCause;

std::string summary(const Primary& p) { return primarySummary(p.IPv4, p.IPv6); }

// What the monitor's callback, the two timers and the loop's context tell the loop; shared with
// them, so a late callback finds it alive after the loop has ended. The loop awaits it: a signal
// resumes the waiting loop on its own executor.
struct loopSignals {
  std::mutex mu;
  bool changed = false;  // capacity one: a burst while the loop works is one event
  uint64_t debounceGen = 0, retryGen = 0;  // the armed timer's generation; 0: not armed
  bool debounceFired = false, retryFired = false;
  bool ended = false;  // the loop's context ended
  std::optional<velto::detail::Waiter> waiter;

  bool pendingLocked() const { return ended || changed || debounceFired || retryFired; }
  // Called with mu held; the caller wakes what it returns once it let go of mu.
  std::optional<velto::detail::Waiter> takeWaiterLocked() {
    if (!pendingLocked()) return std::nullopt;
    return std::exchange(waiter, std::nullopt);
  }
  template <typename Fn>
  void signal(Fn set) {
    std::optional<velto::detail::Waiter> w;
    {
      std::lock_guard lk(mu);
      set();
      w = takeWaiterLocked();
    }
    if (w) velto::detail::Wake(std::move(*w));
  }
  // Resumes once something is pending (at once when it is).
  boost::asio::awaitable<void> wait() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(mu);
          if (pendingLocked()) {
            lk.unlock();
            velto::detail::Wake(velto::detail::MakeWaiter(std::move(handler)));
            return;
          }
          waiter.emplace(velto::detail::MakeWaiter(std::move(handler)));
        },
        boost::asio::use_awaitable);
  }
};

}  // namespace

std::string networkSnapshotFailureReason(const Error& err) {
  if (errors::Is(err, netmon::ErrStopped)) {
    return "network route monitor stopped; run velto repair or reconnect";
  }
  if (errors::Is(err, netmon::ErrDefaultRouteUnavailable)) return "no default route";
  return "network snapshot failed: " + err.Message();
}

std::string networkReconfiguringReason(const Primary& old, const Primary& now) {
  if (old == now) return "reconfigure primary " + summary(now);
  return "primary changed " + summary(old) + " -> " + summary(now);
}

bool isNetworkConfigContextCanceled(const Context& ctx, const Error& err) {
  return ctx.Done() || errors::Is(err, ErrCanceled) || errors::Is(err, ErrDeadlineExceeded);
}

void persistentAppliedNetworkConfig::startMonitorLoop(const Primary& primary) {
  setState(engine::TunnelState("connected"), "");
  {
    std::lock_guard lk(mu_);
    primary_ = primary;
  }
  if (!p_.monitor || !p_.handle) return;
  Context mctx = p_.monitorContext;
  // A coroutine worker on the pool: between changes it waits for the monitor's signal without a
  // thread of its own. On a strand: the handling's cancellable waits deliver their cancellation by
  // posting to the awaiting coroutine's executor, which must not run it on a second thread first.
  wg_.Spawn(MakeStrand(opts_.executor),
            [this, mctx](Context) -> boost::asio::awaitable<void> { co_await monitorLoop(mctx); });
}

boost::asio::awaitable<void> persistentAppliedNetworkConfig::monitorLoop(Context ctx) {
  Clock& clock = RequiredClock(opts_.clock);
  auto sig = std::make_shared<loopSignals>();
  std::function<void()> unsubscribe =
      p_.monitor->Changed([sig] { sig->signal([&] { sig->changed = true; }); });
  CancelRegistration onEnd = ctx.OnCancel([sig] { sig->signal([&] { sig->ended = true; }); });
  TimerHandle debounce, retry;
  uint64_t nextGen = 0;
  auto arm = [&](TimerHandle& timer, uint64_t& gen, bool loopSignals::*fired, Duration d) {
    timer.Stop();
    const uint64_t g = ++nextGen;
    {
      std::lock_guard lk(sig->mu);
      gen = g;
      (*sig).*fired = false;
    }
    timer = clock.AfterFunc(d, [sig, g, &gen, fired] {
      sig->signal([&] {
        if (gen == g) (*sig).*fired = true;  // else stopped or re-armed since
      });
    });
  };
  auto disarm = [&](TimerHandle& timer, uint64_t& gen, bool loopSignals::*fired) {
    timer.Stop();
    std::lock_guard lk(sig->mu);
    gen = 0;
    (*sig).*fired = false;
  };

  bool force = false;
  uint64_t seen = 0;
  for (;;) {
    enum { onChange, onDebounce, onRetry, onEnd } event;
    co_await sig->wait();
    {
      std::lock_guard lk(sig->mu);
      // The end comes first, even with an event pending.
      if (sig->ended || ctx.Done()) {
        event = onEnd;
      } else if (sig->retryFired) {
        sig->retryFired = false;
        sig->retryGen = 0;
        event = onRetry;
      } else if (sig->debounceFired) {
        sig->debounceFired = false;
        sig->debounceGen = 0;
        event = onDebounce;
      } else {
        sig->changed = false;
        event = onChange;
      }
    }
    if (event == onEnd) break;
    if (event == onChange) {
      arm(debounce, sig->debounceGen, &loopSignals::debounceFired, kDebounce);
      continue;
    }
    if (event == onRetry) force = true;
    uint64_t revision = seen;
    primaryChangeOutcome out = co_await handleMonitorPrimaryChange(ctx, force, seen, &revision);
    seen = revision;
    if (out.reverted) break;
    if (out.monitorStopped || out.monitorRecovering) {
      if (!dynamic_cast<netmon::Recoverer*>(p_.monitor.get())) break;
      disarm(retry, sig->retryGen, &loopSignals::retryFired);
      force = true;
      continue;
    }
    if (out.handled) {
      force = false;
      disarm(retry, sig->retryGen, &loopSignals::retryFired);
      continue;
    }
    force = true;
    arm(retry, sig->retryGen, &loopSignals::retryFired, kRetry);
  }
  disarm(debounce, sig->debounceGen, &loopSignals::debounceFired);
  disarm(retry, sig->retryGen, &loopSignals::retryFired);
  onEnd.Stop();
  if (unsubscribe) unsubscribe();
}

boost::asio::awaitable<primaryChangeOutcome>
persistentAppliedNetworkConfig::handleMonitorPrimaryChange(Context ctx, bool force,
                                                           uint64_t seenRevision,
                                                           uint64_t* revision) {
  AsyncMutex::Guard rl = co_await reconfigureMu_.Lock();
  // A manual repair since the loop last looked has done the forced work already.
  const bool passForce = force && seenRevision == manualRepairRevision_;
  primaryChangeOutcome out = co_await handlePrimaryChangeWithCauseLocked(
      ctx, passForce, Cause::reconfigureCauseNetworkChange);
  *revision = manualRepairRevision_;
  co_return out;
}

boost::asio::awaitable<primaryChangeOutcome>
persistentAppliedNetworkConfig::handlePrimaryChangeWithCauseLocked(Context ctx, bool force,
                                                                   Cause cause) {
  if (reverted_) co_return primaryChangeOutcome{.reverted = true};
  if (ctx.Done()) co_return primaryChangeOutcome{};
  // Blocking platform calls: the stale snapshot file and the monitor's route dump (with a
  // failure's runtime refresh).
  std::optional<primaryChangeOutcome> failed;
  Result<Primary> now = co_await RunBlockingOn(opts_.pool, [&]() -> Result<Primary> {
    persistStaleLocked();
    notifyHostResolver();
    Result<Primary> got = p_.monitor->Snapshot(ctx);
    if (!got) failed = snapshotFailureLocked(ctx, got.error());
    return got;
  });
  if (failed) co_return *failed;
  const Primary old = primary();
  if (*now != old || force) co_return co_await reconfigureLocked(ctx, force, cause, old, *now);
  co_return co_await samePrimaryLocked(ctx, *now);
}

primaryChangeOutcome persistentAppliedNetworkConfig::snapshotFailureLocked(const Context& ctx,
                                                                           const Error& err) {
  if (errors::Is(err, netmon::ErrRecovering)) {
    networkConfigDebugf("network route monitor recovering; waiting for replacement");
    degraded("network route monitor recovering");
    return {.monitorRecovering = true};
  }
  primaryChangeOutcome out{.monitorStopped = errors::Is(err, netmon::ErrStopped)};
  if (isNetworkConfigContextCanceled(ctx, err)) return out;
  networkConfigWarnf("network monitor snapshot failed: %v", err);
  if (errors::Is(err, netmon::ErrDefaultRouteUnavailable)) {
    suspendClockEgress();
    netconfig::networkReconfigureHook hook = reconfigureHook();
    if (hook.NetworkUnavailable) {
      networkConfigDebugf("network unavailable; refreshing runtime egress");
      if (Status st = hook.NetworkUnavailable(ctx);
          !st && !isNetworkConfigContextCanceled(ctx, st.error())) {
        networkConfigWarnf("network unavailable runtime refresh failed: %v", st.error());
      }
    }
    notifyEgressChange();
  }
  degraded(networkSnapshotFailureReason(err));
  return out;
}

primaryChangeOutcome persistentAppliedNetworkConfig::stepFailed(const Context& ctx,
                                                                const char* what,
                                                                const Error& err) {
  if (!isNetworkConfigContextCanceled(ctx, err)) {
    networkConfigWarnf(std::string(what) + " failed: %v", err);
    degraded(std::string(what) + " failed: " + err.Message());
  }
  return {};
}

boost::asio::awaitable<primaryChangeOutcome> persistentAppliedNetworkConfig::reconfigureLocked(
    Context ctx, bool force, Cause cause, Primary old, Primary now) {
  (void)force;
  suspendClockEgress();
  clockNeedsReconfigure_ = true;
  const std::string reason = networkReconfiguringReason(old, now);
  networkConfigInfof("network reconfigure start reason=%s", reason);
  setState(engine::TunnelState("reconfiguring"), reason);

  Result<netconfig::ReconfigureResult> result = co_await p_.handle->Reconfigure(ctx, now);
  if (!result) co_return stepFailed(ctx, "network reconfigure", result.error());
  // Blocking platform calls: the scoped egress's and the hooks' rebinds, the snapshot file and
  // the DNS lock-down's reapply.
  co_return co_await RunBlockingOn(
      opts_.pool, [&] { return finishReconfigureLocked(ctx, cause, old, now, *result); });
}

primaryChangeOutcome persistentAppliedNetworkConfig::finishReconfigureLocked(
    const Context& ctx, Cause cause, const Primary& old, const Primary& now,
    const netconfig::ReconfigureResult& result) {
  auto rollbackEgress = [&] {
    if (!p_.scopedEgress) return;
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, old);
        !st && !isNetworkConfigContextCanceled(ctx, st.error())) {
      networkConfigWarnf("rollback scoped egress primary update failed: %v", st.error());
    }
  };
  if (p_.binder) p_.binder->Update(now);
  if (p_.scopedEgress) {
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, now); !st) {
      if (p_.binder) p_.binder->Update(old);
      return stepFailed(ctx, "scoped egress primary update", st.error());
    }
  }
  netconfig::networkReconfigureHook hook = reconfigureHook();
  if (hook.UpdateBind) {
    if (Status st = hook.UpdateBind(ctx); !st) {
      if (p_.binder) p_.binder->Update(old);
      rollbackEgress();
      return stepFailed(ctx, "network bind update", st.error());
    }
  }
  if (hook.ApplyResult) {
    if (Status st = hook.ApplyResult(ctx, result, cause); !st) {
      if (p_.binder) {
        p_.binder->Update(old);
        if (hook.UpdateBind) {
          if (Status rb = hook.UpdateBind(ctx);
              !rb && !isNetworkConfigContextCanceled(ctx, rb.error())) {
            networkConfigWarnf("rollback network bind update failed: %v", rb.error());
          }
        }
      }
      rollbackEgress();
      return stepFailed(ctx, "network reconfigure hook", st.error());
    }
  }
  notifyEgressChange();
  if (Status st = persistSnapshot(); !st) {
    networkConfigWarnf("persist network snapshot failed: %v", st.error());
  }
  if (dnsLockdown_) {
    Primary previous = old;
    if (pendingDNSPrevious_ && now == old) previous = *pendingDNSPrevious_;
    netconfig::Plan current = plan();
    Status st = dnsLockdown_->Reapply(ctx, previous.IPv4, previous.IPv6, now.IPv4, now.IPv6,
                                      current, DNSLockdownBootstrapAllow{});
    if (!st) {
      if (isNetworkConfigContextCanceled(ctx, st.error())) return {};
      networkConfigWarnf("DNS lockdown reapply failed: %v", st.error());
      clockNeedsReconfigure_ = false;
      pendingDNSPrevious_ = previous;
      {
        std::lock_guard lk(mu_);
        primary_ = now;
      }
      degraded("DNS lockdown reapply failed: " + st.error().Message());
      return {.handled = true, .reconfigured = true, .dnsFailed = true};
    }
    notifyHostResolver();
  }
  if (ctx.Done()) return {};
  {
    std::lock_guard lk(mu_);
    primary_ = now;
    tunnelState_ = engine::TunnelState("connected");
    tunnelReason_.clear();
  }
  clockNeedsReconfigure_ = false;
  pendingDNSPrevious_.reset();
  resumeClockEgress();
  networkConfigInfof("network reconfigure ok primary=%s", summary(now));
  notifyNetworkRefresh();
  return {.handled = true, .reconfigured = true};
}

boost::asio::awaitable<primaryChangeOutcome> persistentAppliedNetworkConfig::samePrimaryLocked(
    Context ctx, Primary now) {
  const std::string s = summary(now);
  if (p_.binder) p_.binder->Update(now);
  networkConfigDebugf("network change same primary; repairing network config primary=%s", s);
  if (Result<netconfig::ReconfigureResult> r = co_await p_.handle->RepairSamePrimary(ctx); !r) {
    co_return stepFailed(ctx, "same-primary network config repair", r.error());
  }
  // Blocking platform calls: the scoped egress's rebind and the hook's refresh of the runtime's
  // infrastructure.
  co_return co_await RunBlockingOn(opts_.pool, [&] { return finishSamePrimaryLocked(ctx, now); });
}

primaryChangeOutcome persistentAppliedNetworkConfig::finishSamePrimaryLocked(const Context& ctx,
                                                                             const Primary& now) {
  const std::string s = summary(now);
  if (p_.scopedEgress) {
    networkConfigDebugf("network change same primary; refreshing scoped egress primary=%s", s);
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, now); !st) {
      return stepFailed(ctx, "same-primary scoped egress repair", st.error());
    }
  }
  netconfig::networkReconfigureHook hook = reconfigureHook();
  if (hook.RefreshInfrastructure) {
    networkConfigDebugf("network change same primary; refreshing infrastructure primary=%s", s);
    if (Status st = hook.RefreshInfrastructure(ctx); !st) {
      return stepFailed(ctx, "network infrastructure refresh", st.error());
    }
  } else {
    networkConfigDebugf("network change same primary; no reconfigure primary=%s", s);
  }
  if (ctx.Done()) return {};
  if (!clockNeedsReconfigure_ && !pendingDNSPrevious_) resumeClockEgress();
  notifyNetworkRefresh();
  return {.handled = true};
}

}  // namespace velto::packetnet
