// The veltovpn process in place: split and mode reloads, the DNS repair, the diagnostics and the
// split policy status, and the reconfigure hook the applied network calls after a change.
#include "base/unicode.h"
#include "engine/interfaces/packet.h"
#include "engine/netconfig/applied.h"
#include "engine/split/builder.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "log/diaglog/diaglog.h"

namespace velto::veltovpn {

namespace {

// A context that has already ended fails a reload before anything changes.
Error doneError(const Context& ctx) { return ctx.Err(); }

}  // namespace

// Builds a fresh copy of the running settings and overlays the fields that can change in place;
// everything not assigned here, the endpoint and secrets among them, keeps its running value. The
// caller holds mu_ and has checked that spec_ is set, since it is dereferenced at once.
void daemonVeltoVPNProcess::applyHotSpecLocked(const packet::VeltoVPNSpec& next) {
  auto s = std::make_shared<packet::VeltoVPNSpec>(*spec_);
  s->Policy = next.Policy;
  s->Region = next.Region;
  s->SourceRegion = next.SourceRegion;
  s->SplitProfile = next.SplitProfile.Normalized();
  s->LocalNetwork = next.LocalNetwork;
  s->ACLFile = next.ACLFile;
  s->DNSPolicy = next.DNSPolicy;
  s->LocalDNS = next.LocalDNS;
  s->FakeIPEnabled = next.FakeIPEnabled;
  s->AssetsDir = next.AssetsDir;
  s->BuiltinListsDir = next.BuiltinListsDir;
  s->ZoneCacheDir = next.ZoneCacheDir;
  s->CustomRulesDir = next.CustomRulesDir;
  s->WorkingDir = next.WorkingDir;
  s->DisplayName = next.DisplayName;
  // Swapping the pointer leaves the old object untouched, so a caller that kept it can roll back
  // by assigning it again.
  spec_ = std::move(s);
}

// Applies whatever spec_ now holds to the runtime and the DNS router, so callers install the new
// settings first, under mu_. (false, no error) means there was nothing to apply to. An early
// return leaves the classifier and router alone, but the fake-IP switch may already have moved, so
// restoring it is the caller's job.
std::pair<bool, Error> daemonVeltoVPNProcess::reloadSplitLocked() {
  if (!spec_) return {false, Error()};
  const packet::VeltoVPNSpec& spec = *spec_;
  const bool split = veltoVPNSplitPolicyEnabled(&spec);
  if (split && !dnsRouter_) return {false, Error()};
  auto* updater = runtimeAs<veltoVPNSplitClassifierUpdater>();
  if (!updater) {
    return {false, Error::New("veltovpn runtime does not support split classifier reload")};
  }
  // An unset switch counts as on: nullopt gives true, and only an explicit false turns the store
  // off.
  if (fakeIP_.Exists()) fakeIP_.SetEnabled(spec.FakeIPEnabled.value_or(true));
  dnsrouter::DomainMatcherRef filter;
  // With split routing off, the filter stays empty, and the router is handed that empty one
  // further down in place of its old filter.
  if (split) {
    Result<dnsrouter::DomainMatcherRef> f = veltoVPNFakeIPFilterForSpec(&spec, true);
    if (!f) return {false, f.error()};
    filter = *f;
  }
  // The rule files are read into a new classifier while the old one still serves. It is given the
  // running classifier's Hints, or null when there is none yet.
  Result<std::shared_ptr<split::Classifier>> c = split::veltoVPNRuntimeSplitClassifierForSpec(
      &spec, splitClassifier_ ? splitClassifier_->Hints : nullptr, *clock_);
  if (!c) return {false, c.error()};
  // Everything that can return an error is done by now, so the runtime and the router move to the
  // same classifier without a failure return in between.
  updater->UpdateSplitClassifier(*c);
  if (dnsRouter_) {
    veltoVPNDNSPlan plan = veltoVPNDNSRuntimePlanForSpec(&spec);
    dnsRouter_->UpdatePolicyAndLocalDNS(
        *c, {.Policy = plan.policy, .LocalDNSAvailable = plan.localAvailable}, plan.local);
    dnsRouter_->UpdateFakeIPFilter(filter);
  }
  // Kept for the status and as the source of Hints for the next reload.
  splitClassifier_ = *c;
  return {true, Error()};
}

std::pair<bool, Error> daemonVeltoVPNProcess::ReloadSplit(const Context& ctx,
                                                          const engine::SplitDNSConfig& dns) {
  if (Error err = doneError(ctx)) return {false, err};
  std::lock_guard lk(mu_);
  if (!spec_) return {false, Error()};
  // Holding the pointer is enough for the rollback, because settings are replaced and not edited.
  const std::shared_ptr<packet::VeltoVPNSpec> before = spec_;
  auto s = std::make_shared<packet::VeltoVPNSpec>(*spec_);
  if (dns.Explicit) {
    s->DNSPolicy = dns.Policy;
    s->LocalDNS = dns.LocalDirectDNS;
    s->FakeIPEnabled = dns.FakeIPEnabled;
  } else {
    s->DNSPolicy.clear();
    s->LocalDNS.clear();
    // Without explicit DNS settings the switch returns to its default: a running false becomes
    // unset, which the reload reads as on.
    s->FakeIPEnabled.reset();
  }
  spec_ = std::move(s);
  auto [changed, err] = reloadSplitLocked();
  if (err) {
    // The classifier and the router keep the old rules: the DNS fields and the fake-IP switch
    // go back with them, so that the status and the fake-IP answers match what is in force.
    spec_ = before;
    if (fakeIP_.Exists()) fakeIP_.SetEnabled(before->FakeIPEnabled.value_or(true));
  }
  return {changed, err};
}

std::pair<bool, Error> daemonVeltoVPNProcess::ReloadVeltoVPN(const Context& ctx,
                                                             const packet::VeltoVPNSpec& next) {
  if (Error err = doneError(ctx)) return {false, err};
  std::lock_guard lk(mu_);
  if (!spec_) return {false, Error()};
  // Tightening means that traffic allowed direct so far may no longer be: split routing goes from
  // on to off, or the local network from "direct" to "protected". The opposite moves leave
  // existing direct sessions alone.
  const bool tightening =
      (veltoVPNSplitPolicyEnabled(spec_.get()) && !veltoVPNSplitPolicyEnabled(&next)) ||
      (spec_->LocalNetwork == "direct" && next.LocalNetwork == "protected");
  auto* closer = runtimeAs<veltoVPNDirectSessionCloser>();
  // Checked before any setting changes, so a runtime that cannot close those sessions keeps its
  // old mode whole.
  if (tightening && !closer) {
    return {false,
            Error::New("veltovpn runtime cannot close direct sessions during mode tightening")};
  }
  const std::shared_ptr<packet::VeltoVPNSpec> before = spec_;
  applyHotSpecLocked(next);
  auto [changed, err] = reloadSplitLocked();
  if (changed && !err) {
    // Only now does the new classifier refuse what the old one sent direct.
    if (tightening) closer->CloseDirectSessions();
    return {true, Error()};
  }
  // Reached on an error and also on (false, no error), for example when split routing is wanted
  // but there is no DNS router; both put the old settings back.
  spec_ = before;
  if (fakeIP_.Exists()) fakeIP_.SetEnabled(before->FakeIPEnabled.value_or(true));
  return {changed, err};
}

std::optional<engine::DNSRepairResult> daemonVeltoVPNProcess::RepairDNSRouter() {
  std::shared_ptr<veltoVPNDNSRouterHandle> router;
  {
    // Only the reference is taken under the lock; the reset runs after it is released, so it does
    // not hold up reloads.
    std::lock_guard lk(mu_);
    router = dnsRouter_;
  }
  if (!router) return std::nullopt;
  auto [reset, interrupted] = router->ResetTransports();
  // Either count is enough: 0 transports reset with 2 queries interrupted is "repaired", and only
  // 0 and 0 is "already_ok".
  engine::DNSRepairResult r{.Result = reset > 0 || interrupted > 0 ? "repaired" : "already_ok",
                            .TransportsReset = reset,
                            .InflightInterrupted = interrupted};
  diaglog::Logf("info", "dns",
                "veltovpn dns repair result=%s transports_reset=%d inflight_interrupted=%d",
                r.Result, reset, interrupted);
  return r;
}

std::optional<engine::PacketRuntimeDiagnostics> daemonVeltoVPNProcess::PacketRuntimeDiagnostics() {
  std::shared_ptr<veltoVPNRuntimeHandle> runtime;
  std::shared_ptr<veltoVPNStackLifecycle> stack;
  {
    std::lock_guard lk(mu_);
    runtime = runtime_;
    stack = stack_;
  }
  engine::PacketRuntimeDiagnostics d;
  d.Kind = "veltovpn";
  // The cast yields null for an absent stack as well as for one that does not report, and the
  // section is then left unset. The runtime below is treated alike.
  if (auto* s = dynamic_cast<veltoVPNStackDiagnosticsReporter*>(stack.get())) {
    d.Tun2Socks = s->RuntimeDiagnostics();
  }
  if (auto* r = dynamic_cast<veltoVPNRuntimeDiagnosticsReporter*>(runtime.get())) {
    d.VeltoVPN = r->RuntimeDiagnostics();
  }
  return d;
}

std::optional<engine::SplitPolicyStatus> daemonVeltoVPNProcess::SplitPolicyStatus() {
  std::lock_guard lk(mu_);
  veltoVPNFakeIPCounters counters;
  // Without a router the counters stay at zero.
  if (dnsRouter_) counters = dnsRouter_->FakeIPCounters();
  return veltoVPNSplitPolicyStatus(spec_.get(), splitClassifier_.get(), fakeIP_, counters,
                                   clock_->Now());
}

void daemonVeltoVPNProcess::registerReconfigureHook(packet::NetworkHandle* network) {
  if (!runtime_) return;
  auto* setter = packet::As<netconfig::NetworkReconfigureHookSetter>(network);
  if (!setter) return;
  // The callbacks hold the runtime, never the process: once Close has cleared the hook none of
  // them runs, and none waits for the process's lock.
  std::weak_ptr<veltoVPNRuntimeHandle> weak = runtime_;
  auto refresh = [weak](std::string_view message) {
    // The strong reference lasts for the whole call, so the runtime cannot be destroyed during the
    // refresh; once it is gone, the callback does nothing.
    std::shared_ptr<veltoVPNRuntimeHandle> rt = weak.lock();
    auto* r = dynamic_cast<veltoVPNEgressRefresher*>(rt.get());
    if (!r) return;
    diaglog::Logf("debug", "egress", "%s", message);
    r->RefreshEgressAfterNetworkChange();
  };
  netconfig::networkReconfigureHook hook;
  hook.ApplyResult = [weak, refresh](const Context&, const netconfig::ReconfigureResult&,
                                     netconfig::networkReconfigureCause cause) -> Status {
    // A manual repair refreshes just the idle egress and returns before the full refresh, leaving
    // DNS to the separate repair step.
    if (cause == netconfig::networkReconfigureCause::reconfigureCauseManualRepair) {
      std::shared_ptr<veltoVPNRuntimeHandle> rt = weak.lock();
      if (auto* r = dynamic_cast<veltoVPNIdleEgressRefresher*>(rt.get())) {
        diaglog::Logf(
            "debug", "egress", "%s",
            "veltovpn manual network repair; refreshing idle egress before explicit dns repair");
        r->RefreshIdleEgressAfterNetworkChange();
      }
      return {};
    }
    refresh(
        "veltovpn network reconfigured; refreshing egress (idle pool + dns), keeping active "
        "flows");
    return {};
  };
  hook.NetworkUnavailable = [refresh](const Context&) -> Status {
    refresh(
        "veltovpn network unavailable; refreshing egress (idle pool + dns), keeping active flows");
    return {};
  };
  // Here the primary interface is the same, so only the DNS router's transport is rotated and the
  // egress is not refreshed.
  hook.RefreshInfrastructure = [weak](const Context&) -> Status {
    std::shared_ptr<veltoVPNRuntimeHandle> rt = weak.lock();
    if (auto* r = dynamic_cast<veltoVPNDNSRouterRotator*>(rt.get())) {
      diaglog::Logf("debug", "dns", "%s",
                    "veltovpn network change same primary; rotate dns router transport");
      r->RotateDNSRouter();
    }
    return {};
  };
  // The returned function removes the hook again; the early returns above leave clearHook_ empty.
  clearHook_ = setter->SetReconfigureHook(std::move(hook));
}

}  // namespace velto::veltovpn
