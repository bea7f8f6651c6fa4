// The loop that follows the primary default routes of an applied configuration, and the handling
// of one change.
#include <mutex>

#include "base/run_and_wait.h"
#include "base/sentinels.h"
#include "base/thread_wait.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/status.h"

namespace velto::packetnet {

namespace {

constexpr Duration kDebounce = std::chrono::milliseconds(200);
constexpr Duration kRetry = std::chrono::seconds(3);

using Cause = netconfig::networkReconfigureCause;

std::string summary(const Primary& p) { return primarySummary(p.IPv4, p.IPv6); }

// What the monitor's callback and the two timers tell the loop; shared with them, so a late
// callback finds it alive after the loop has ended.
struct loopSignals {
  std::mutex mu;
  ContextCondition cond;
  bool changed = false;  // capacity one: a burst while the loop works is one event
  uint64_t debounceGen = 0, retryGen = 0;  // the armed timer's generation; 0: not armed
  bool debounceFired = false, retryFired = false;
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
  wg_.Go("network monitor loop", [this, mctx](const Context&) { monitorLoop(mctx); });
}

void persistentAppliedNetworkConfig::monitorLoop(const Context& ctx) {
  Clock& clock = RequiredClock(opts_.clock);
  auto sig = std::make_shared<loopSignals>();
  std::function<void()> unsubscribe = p_.monitor->Changed([sig] {
    {
      std::lock_guard lk(sig->mu);
      sig->changed = true;
    }
    sig->cond.NotifyAll();
  });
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
      {
        std::lock_guard lk(sig->mu);
        if (gen != g) return;  // stopped or re-armed since
        (*sig).*fired = true;
      }
      sig->cond.NotifyAll();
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
    {
      std::unique_lock lk(sig->mu);
      // The end comes first, even with an event pending.
      const bool woken = sig->cond.Wait(
          lk, ctx, [&] { return sig->changed || sig->debounceFired || sig->retryFired; });
      if (!woken || ctx.Done()) {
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
    primaryChangeOutcome out = handleMonitorPrimaryChange(ctx, force, seen, &revision);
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
  if (unsubscribe) unsubscribe();
}

primaryChangeOutcome persistentAppliedNetworkConfig::handleMonitorPrimaryChange(
    const Context& ctx, bool force, uint64_t seenRevision, uint64_t* revision) {
  std::lock_guard rl(reconfigureMu_);
  // A manual repair since the loop last looked has done the forced work already.
  const bool passForce = force && seenRevision == manualRepairRevision_;
  primaryChangeOutcome out =
      handlePrimaryChangeWithCauseLocked(ctx, passForce, Cause::reconfigureCauseNetworkChange);
  *revision = manualRepairRevision_;
  return out;
}

primaryChangeOutcome persistentAppliedNetworkConfig::handlePrimaryChangeWithCauseLocked(
    const Context& ctx, bool force, Cause cause) {
  if (reverted_) return {.reverted = true};
  if (ctx.Done()) return {};
  persistStaleLocked();
  notifyHostResolver();
  Result<Primary> now = p_.monitor->Snapshot(ctx);
  if (!now) return snapshotFailureLocked(ctx, now.error());
  const Primary old = primary();
  if (*now != old || force) return reconfigureLocked(ctx, force, cause, old, *now);
  return samePrimaryLocked(ctx, *now);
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

primaryChangeOutcome persistentAppliedNetworkConfig::reconfigureLocked(const Context& ctx,
                                                                       bool force, Cause cause,
                                                                       const Primary& old,
                                                                       const Primary& now) {
  (void)force;
  suspendClockEgress();
  clockNeedsReconfigure_ = true;
  const std::string reason = networkReconfiguringReason(old, now);
  networkConfigInfof("network reconfigure start reason=%s", reason);
  setState(engine::TunnelState("reconfiguring"), reason);

  // A step's failure: warned and reported as degraded unless it is only a cancellation.
  auto fail = [&](const char* what, const Error& err) -> primaryChangeOutcome {
    if (!isNetworkConfigContextCanceled(ctx, err)) {
      networkConfigWarnf(std::string(what) + " failed: %v", err);
      degraded(std::string(what) + " failed: " + err.Message());
    }
    return {};
  };
  auto rollbackEgress = [&] {
    if (!p_.scopedEgress) return;
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, old);
        !st && !isNetworkConfigContextCanceled(ctx, st.error())) {
      networkConfigWarnf("rollback scoped egress primary update failed: %v", st.error());
    }
  };

  // Not a platform call: the monitor loop is a thread worker and waits here for the handle.
  Result<netconfig::ReconfigureResult> result =
      RunAndWait(opts_.executor, p_.handle->Reconfigure(ctx, now));
  if (!result) return fail("network reconfigure", result.error());
  if (p_.binder) p_.binder->Update(now);
  if (p_.scopedEgress) {
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, now); !st) {
      if (p_.binder) p_.binder->Update(old);
      return fail("scoped egress primary update", st.error());
    }
  }
  netconfig::networkReconfigureHook hook = reconfigureHook();
  if (hook.UpdateBind) {
    if (Status st = hook.UpdateBind(ctx); !st) {
      if (p_.binder) p_.binder->Update(old);
      rollbackEgress();
      return fail("network bind update", st.error());
    }
  }
  if (hook.ApplyResult) {
    if (Status st = hook.ApplyResult(ctx, *result, cause); !st) {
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
      return fail("network reconfigure hook", st.error());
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

primaryChangeOutcome persistentAppliedNetworkConfig::samePrimaryLocked(const Context& ctx,
                                                                       const Primary& now) {
  auto fail = [&](const char* what, const Error& err) -> primaryChangeOutcome {
    if (!isNetworkConfigContextCanceled(ctx, err)) {
      networkConfigWarnf(std::string(what) + " failed: %v", err);
      degraded(std::string(what) + " failed: " + err.Message());
    }
    return {};
  };
  const std::string s = summary(now);
  if (p_.binder) p_.binder->Update(now);
  networkConfigDebugf("network change same primary; repairing network config primary=%s", s);
  // Not a platform call: the monitor loop is a thread worker and waits here for the handle.
  if (Result<netconfig::ReconfigureResult> r =
          RunAndWait(opts_.executor, p_.handle->RepairSamePrimary(ctx));
      !r) {
    return fail("same-primary network config repair", r.error());
  }
  if (p_.scopedEgress) {
    networkConfigDebugf("network change same primary; refreshing scoped egress primary=%s", s);
    if (Status st = p_.scopedEgress->UpdatePrimary(ctx, now); !st) {
      return fail("same-primary scoped egress repair", st.error());
    }
  }
  netconfig::networkReconfigureHook hook = reconfigureHook();
  if (hook.RefreshInfrastructure) {
    networkConfigDebugf("network change same primary; refreshing infrastructure primary=%s", s);
    if (Status st = hook.RefreshInfrastructure(ctx); !st) {
      return fail("network infrastructure refresh", st.error());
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
