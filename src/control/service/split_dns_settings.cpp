// The split DNS settings: the stored file, the runtime's effective values, and the mutations that
// save a change and apply it to the running runtime.
#include "base/format.h"
#include "base/unicode.h"
#include "control/service/split_settings.h"

namespace velto::control {

api::SplitDNSEffectiveConfig splitDNSEffectiveFromPolicyStatus(
    const std::optional<state::SplitPolicyStatus>& st) {
  if (!st || !st->Enabled) return {};
  return {.Policy = unicode::TrimSpace(st->DNSPolicy),
          .LocalDirectDNS = st->LocalDNS,
          .LocalDNSSource = unicode::TrimSpace(st->LocalDNSSource),
          .AutoCNDefault = st->AutoCNDefault};
}

api::SplitDNSEffectiveConfig splitSettings::currentSplitDNSEffective() {
  return splitDNSEffectiveFromPolicyStatus(parent_.splitPolicyNow());
}

Result<api::SplitDNSStatusResult> splitSettings::SplitDNSStatus() { return splitDNSStatusLocked(); }

Result<api::SplitDNSStatusResult> splitSettings::splitDNSStatusLocked() {
  const config::Paths& p = parent_.splitPaths();
  Result<config::SplitDNSConfig> cfg = config::LoadSplitDNSConfig(p);
  if (!cfg) return Fail(cfg.error());
  return api::SplitDNSStatusResult{.Path = config::SplitDNSConfigFile(p),
                                   .Config = std::move(*cfg),
                                   .Effective = currentSplitDNSEffective()};
}

Result<api::SplitDNSMutationResult> splitSettings::mutateSplitDNSLocked(
    const Context& ctx, const std::function<void(config::SplitDNSConfig&)>& change) {
  const config::Paths& p = parent_.splitPaths();
  Result<config::SplitDNSConfig> old = config::LoadSplitDNSConfig(p);
  if (!old) return Fail(old.error());
  config::SplitDNSConfig next = *old;
  change(next);
  Result<config::SplitDNSConfig> saved = config::SaveSplitDNSConfig(next, p);
  if (!saved) return Fail(saved.error());
  api::SplitDNSMutationResult r{.Path = config::SplitDNSConfigFile(p),
                                .Config = *saved,
                                .Effective = currentSplitDNSEffective(),
                                .Changed = !(*old == *saved)};
  if (!r.Changed) return r;
  auto [reloaded, err] = reloadActiveSplitRuntime(ctx, *saved);
  if (err) {
    return Fail(errors::Errorf("split DNS config changed but runtime reload failed: %w", err));
  }
  r.RuntimeReloaded = reloaded;
  r.Effective = currentSplitDNSEffective();
  return r;
}

Result<api::SplitDNSMutationResult> splitSettings::SetSplitDNSLocal(
    const Context& ctx, std::vector<std::string> servers) {
  std::lock_guard lk(mu_);
  return mutateSplitDNSLocked(ctx, [&](config::SplitDNSConfig& c) { c.LocalDirectDNS = servers; });
}

Result<api::SplitDNSMutationResult> splitSettings::ClearSplitDNSLocal(const Context& ctx) {
  std::lock_guard lk(mu_);
  return mutateSplitDNSLocked(ctx, [](config::SplitDNSConfig& c) { c.LocalDirectDNS.clear(); });
}

Result<api::SplitDNSMutationResult> splitSettings::SetSplitDNSPolicy(const Context& ctx,
                                                                     std::string policy) {
  std::lock_guard lk(mu_);
  return mutateSplitDNSLocked(ctx, [&](config::SplitDNSConfig& c) { c.Policy = policy; });
}

Result<api::SplitDNSMutationResult> splitSettings::SetSplitDNSFakeIP(const Context& ctx,
                                                                     bool enabled) {
  std::lock_guard lk(mu_);
  return mutateSplitDNSLocked(ctx, [&](config::SplitDNSConfig& c) { c.FakeIPEnabled = enabled; });
}

Result<api::SplitDNSMutationResult> splitSettings::ResetSplitDNS(const Context& ctx) {
  std::lock_guard lk(mu_);
  const config::Paths& p = parent_.splitPaths();
  Result<config::SplitDNSReset> reset = config::ResetSplitDNSConfig(p);
  if (!reset) return Fail(reset.error());
  api::SplitDNSMutationResult r{.Path = config::SplitDNSConfigFile(p),
                                .Config = reset->Config,
                                .Effective = currentSplitDNSEffective(),
                                .Changed = reset->Removed};
  if (!r.Changed) return r;
  auto [reloaded, err] = reloadActiveSplitRuntime(ctx, reset->Config);
  if (err) {
    return Fail(errors::Errorf("split DNS config reset but runtime reload failed: %w", err));
  }
  r.RuntimeReloaded = reloaded;
  r.Effective = currentSplitDNSEffective();
  return r;
}

}  // namespace velto::control
