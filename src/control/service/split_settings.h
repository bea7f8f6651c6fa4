// The split settings: the user's custom rule files (one per kind: tunnel, direct, block), the split
// DNS settings file, and the in-place reload of the running runtime's split policy after either
// changed.
//
// Owns: nothing in memory but its lock; the files are the state, read whole and written whole
// (atomically) by every call.
// Lock: `mu_`, held around each mutation's load, change, save and reload, around the DNS reset and
// around both reloads, so that two edits never lose one and the runtime always ends on the
// settings the files hold. It is taken before the service's state lock and never while the
// runtime command lock is held.
// Callbacks (Parent), with `mu_` held: the paths; the active runtime (the parent takes the state
// lock for reading); the revision raise (state lock for writing); the live status's split policy.
//
// Threads: every method may be called from any request thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "config/split_dns.h"
#include "control/api/records.h"
#include "engine/interfaces/split_rules.h"
#include "state/diagnostics.h"
#include "state/mode.h"

namespace velto::packet {
class SplitReloader;
}
namespace velto::asset {
class RefreshGroup;
}
namespace velto::apiutil {
struct BackendEnv;
}

namespace velto::control {

struct runtimeState;

// The rule kinds, always handled in this order.
inline constexpr std::string_view kSplitRuleKinds[] = {"tunnel", "direct", "block"};

// ---- rule file text (split_rule_files.cpp) ----

// Trimmed of white space; blank and comment ("#" or "!") lines give an empty string.
std::string cleanSplitRuleLine(std::string_view line);
// Every line without trailing CR and LF, each followed by one LF.
std::string joinSplitRuleRawLines(const std::vector<std::string>& lines);
// Trimmed and lower-cased, "proxy" taken as "tunnel"; else
// "%w: split rule kind must be tunnel, direct, or block" over ErrInvalidInput.
Result<std::string> normalizeSplitRuleKind(std::string_view kind);
// A trimmed pattern fit to be appended as one line of the kind's file: not empty, one line with
// no control character or byte-order mark (a line break would write a second, unchecked rule),
// no comment, and compiling alone. Errors wrap ErrInvalidInput.
Result<std::string> validateSplitRulePattern(const splitrules::Compiler& rules,
                                             std::string_view kind, std::string_view pattern);

// The two background prefetches of a mode's split assets; none: the defaults,
// splitassets::PrefetchBuiltinListsIfStaleInBackground and
// pac::PrefetchRegionalZonesFromIPvdenyInBackground.
struct splitPrefetchSeams {
  std::function<void(asset::RefreshGroup*, const apiutil::BackendEnv*, const config::Paths&,
                     std::function<void()> notify)>
      builtinLists;
  std::function<void(asset::RefreshGroup*, const apiutil::BackendEnv*, std::string_view region,
                     std::vector<std::function<void()>> notify, const config::Paths&)>
      regionalZones;
};

// Whether a veltovpn mode's split policy draws on the built-in lists.
bool modeUsesSplitBuiltinLists(const state::ModeState& mode);
// The two-letter regions whose zones a veltovpn mode uses, each once, direct ones first.
std::vector<std::string> modeRegionalIPZoneRegions(const state::ModeState& mode);

class splitSettings {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual const config::Paths& splitPaths() const = 0;
    // The active record and its runtime's split reload (none when absent or not offered); the
    // parent reads them under the state lock for reading.
    virtual std::pair<std::shared_ptr<runtimeState>, std::shared_ptr<packet::SplitReloader>>
    splitReloadTarget() = 0;
    // Raises the runtime revision when `rt` is still the active record.
    virtual void splitRaiseRevisionIfCurrent(const std::shared_ptr<runtimeState>& rt) = 0;
    // The split policy status of a live status (an observation error ignored); none without one.
    virtual std::optional<state::SplitPolicyStatus> splitPolicyNow() = 0;
    // ---- the built-in list refresh (no lock of this component held) ----
    virtual asset::RefreshGroup* splitRefreshes() = 0;
    virtual const apiutil::BackendEnv* splitBackendEnv() = 0;
    virtual Clock& splitClock() = 0;
    // A copy of the stored mode, read under the state lock.
    virtual state::ModeState splitCurrentMode() = 0;
    virtual void splitLog(std::string_view level, std::string_view message) = 0;
  };

  explicit splitSettings(Parent& parent) : parent_(parent) {}
  splitSettings(const splitSettings&) = delete;
  splitSettings& operator=(const splitSettings&) = delete;

  // ---- custom rule files (split_rules.cpp) ----
  Result<api::SplitRulesListResult> ListSplitRules(std::string_view kind);
  Result<api::SplitRuleMutationResult> AddSplitRule(const Context& ctx, std::string_view kind,
                                                    std::string_view pattern);
  Result<api::SplitRuleMutationResult> RemoveSplitRule(const Context& ctx,
                                                       std::string_view pattern);
  Result<api::SplitRuleMutationResult> ImportSplitRules(const Context& ctx, std::string_view kind,
                                                        std::string_view content);
  Result<api::SplitRulesReloadResult> ReloadSplitRules(const Context& ctx);
  Result<api::SplitReloadResult> ReloadSplit(const Context& ctx);

  // ---- split DNS settings (split_dns_settings.cpp) ----
  Result<api::SplitDNSStatusResult> SplitDNSStatus();
  Result<api::SplitDNSMutationResult> SetSplitDNSLocal(const Context& ctx,
                                                       std::vector<std::string> servers);
  Result<api::SplitDNSMutationResult> ClearSplitDNSLocal(const Context& ctx);
  Result<api::SplitDNSMutationResult> SetSplitDNSPolicy(const Context& ctx, std::string policy);
  Result<api::SplitDNSMutationResult> SetSplitDNSFakeIP(const Context& ctx, bool enabled);
  Result<api::SplitDNSMutationResult> ResetSplitDNS(const Context& ctx);

  // The running runtime's split reload with `dns`: (reloaded, error); not reloaded without a
  // runtime that offers it. A reload that changed the runtime raises the runtime revision when the
  // runtime is still the active one. Takes no lock of its own.
  std::pair<bool, Error> reloadActiveSplitRuntime(const Context& ctx,
                                                  const config::SplitDNSConfig& dns);
  api::SplitDNSEffectiveConfig currentSplitDNSEffective();

  // ---- the built-in lists and regional zones (split_assets.cpp) ----
  void setPrefetchSeams(splitPrefetchSeams seams);
  // The rule engine's reader and check of the rule files; set before use, never changed after.
  void setRuleCompiler(const splitrules::Compiler& rules) { rules_ = &rules; }
  // Prefetches for the current mode with "startup", then every 24 hours with "ticker", on the
  // parent's clock, until ctx or the refresh group's context ends. Blocks its thread.
  void runSplitBuiltinListRefreshLoop(const Context& ctx);
  void prefetchSplitBuiltinListsForCurrentMode(const std::string& reason);
  void prefetchSplitBuiltinListsForMode(const std::string& reason, const state::ModeState& mode);
  // The prefetches' callback: the split policy reloaded within 5 s, logged.
  void reloadSplitAfterSplitAssetUpdate(const std::string& reason);

 private:
  // mu_ held.
  Result<api::SplitRulesReloadResult> reloadSplitRulesLocked(const Context& ctx);
  Result<api::SplitRuleMutationResult> reloadAfterMutationLocked(const Context& ctx,
                                                                 api::SplitRuleMutationResult r);
  Result<api::SplitDNSMutationResult> mutateSplitDNSLocked(
      const Context& ctx, const std::function<void(config::SplitDNSConfig&)>& change);
  Result<api::SplitDNSStatusResult> splitDNSStatusLocked();
  const splitrules::Compiler& ruleCompiler() const { return *rules_; }

  Parent& parent_;
  const splitrules::Compiler* rules_ = nullptr;
  std::mutex mu_;
  splitPrefetchSeams seams_;  // set before use, never changed after
};

// The effective settings of one split policy status: empty unless it is there and enabled.
api::SplitDNSEffectiveConfig splitDNSEffectiveFromPolicyStatus(
    const std::optional<state::SplitPolicyStatus>& st);

}  // namespace velto::control
