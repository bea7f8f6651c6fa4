// The built-in split lists and regional zones a mode needs: the daily refresh loop, the prefetch
// for a mode, and the split reload after a download replaced something.
#include <set>

#include "asset/asset.h"
#include "base/format.h"
#include "base/unicode.h"
#include "control/service/split_settings.h"
#include "pac/pac.h"
#include "splitassets/splitassets.h"

namespace velto::control {

namespace {
constexpr Duration kRefreshInterval = std::chrono::hours(24);
constexpr Duration kReloadTimeout = std::chrono::seconds(5);

bool isVeltoVPN(const state::ModeState& mode) { return mode.Transport.str() == "veltovpn"; }
}  // namespace

bool modeUsesSplitBuiltinLists(const state::ModeState& mode) {
  if (!isVeltoVPN(mode)) return false;
  if (!mode.SplitProfile.IsZero()) {
    const state::SplitProfileState p = mode.SplitProfile.Normalized();
    return p.GFWList || !p.DirectRegions.empty() || !p.ProxyRegions.empty();
  }
  const std::string policy = mode.Policy.str();
  return policy == "gfwlist" || policy == "proxy-region" || policy == "bypass-region";
}

std::vector<std::string> modeRegionalIPZoneRegions(const state::ModeState& mode) {
  std::vector<std::string> out;
  if (!isVeltoVPN(mode)) return out;
  if (!mode.SplitProfile.IsZero()) {
    const state::SplitProfileState p = mode.SplitProfile.Normalized();
    std::set<std::string> seen;
    for (const auto* list : {&p.DirectRegions, &p.ProxyRegions}) {
      for (const std::string& r : *list) {
        if (!pac::IsIpdenyTwoLetterCountryCode(r)) continue;
        std::string code = unicode::ToLower(unicode::TrimSpace(r));
        if (seen.insert(code).second) out.push_back(std::move(code));
      }
    }
    return out;
  }
  const std::string policy = mode.Policy.str();
  if ((policy == "proxy-region" || policy == "bypass-region") &&
      pac::IsIpdenyTwoLetterCountryCode(mode.Region)) {
    out.push_back(mode.Region);
  }
  return out;
}

void splitSettings::setPrefetchSeams(splitPrefetchSeams seams) {
  if (!seams.builtinLists)
    seams.builtinLists = splitassets::PrefetchBuiltinListsIfStaleInBackground;
  if (!seams.regionalZones) seams.regionalZones = pac::PrefetchRegionalZonesFromIPvdenyInBackground;
  seams_ = std::move(seams);
}

void splitSettings::runSplitBuiltinListRefreshLoop(const Context& ctx) {
  if (ctx.Err()) return;
  auto [loop_ctx, cancel] = Context::WithCancel(ctx);
  CancelRegistration group_end;
  if (asset::RefreshGroup* g = parent_.splitRefreshes()) {
    group_end = g->context().OnCancel([cancel = cancel] { cancel(); });
  }
  prefetchSplitBuiltinListsForCurrentMode("startup");
  while (SleepOn(loop_ctx, parent_.splitClock(), kRefreshInterval)) {
    prefetchSplitBuiltinListsForCurrentMode("ticker");
  }
  group_end.Stop();
  cancel();
}

void splitSettings::prefetchSplitBuiltinListsForCurrentMode(const std::string& reason) {
  prefetchSplitBuiltinListsForMode(reason, parent_.splitCurrentMode());
}

void splitSettings::prefetchSplitBuiltinListsForMode(const std::string& reason,
                                                     const state::ModeState& mode) {
  asset::RefreshGroup* group = parent_.splitRefreshes();
  if (group == nullptr || group->context().Err()) return;
  std::function<void()> notify = [this, reason] { reloadSplitAfterSplitAssetUpdate(reason); };
  const config::Paths& paths = parent_.splitPaths();
  const apiutil::BackendEnv* env = parent_.splitBackendEnv();
  if (modeUsesSplitBuiltinLists(mode)) seams_.builtinLists(group, env, paths, notify);
  for (const std::string& region : modeRegionalIPZoneRegions(mode)) {
    seams_.regionalZones(group, env, region, {notify}, paths);
  }
}

void splitSettings::reloadSplitAfterSplitAssetUpdate(const std::string& reason) {
  asset::RefreshGroup* group = parent_.splitRefreshes();
  const Context group_ctx = asset::RefreshGroup::ContextOf(group);
  if (group_ctx.Err()) return;
  auto [ctx, cancel] = Context::WithTimeout(group_ctx, kReloadTimeout, parent_.splitClock());
  Result<api::SplitReloadResult> r = ReloadSplit(ctx);
  cancel();
  if (r) {
    if (r->RuntimeReloaded) {
      parent_.splitLog(
          "INFO", Sprintf("reloaded split policy after split asset refresh reason=%s", reason));
    }
    return;
  }
  if (!group_ctx.Err()) {
    parent_.splitLog("WARN", Sprintf("split asset reload failed reason=%s: %v", reason, r.error()));
  }
}

}  // namespace velto::control
