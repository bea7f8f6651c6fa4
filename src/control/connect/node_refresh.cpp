// The cached node connect and its background refresh: a remembered node credential starts (or
// switches) the runtime at once while the backend is asked in parallel, and the fresh
// authorization, when it comes, is applied in place, by a rebuild, or stops the node. Also the two
// guards of every in-place upstream switch: the check context a user command pre-empts, and the
// confirmation that the kill-switch guard is in force.
#include "base/format.h"
#include "base/sentinels.h"
#include "control/connect/connections.h"

namespace velto::control {

// ---- the guards of an upstream switch ----

std::pair<Context, std::function<void()>> connectionService::withNodeUpstreamCheck(
    const Context& ctx) {
  auto [check, cancel] = Context::WithCancel(ctx);
  svc_.setNodeUpstreamCheckCancel(cancel);
  // A command that came in before the registration never saw it: give way now.
  if (svc_.runtimeCommandWaiting()) cancel();
  return {check, [this, cancel] {
            cancel();
            svc_.setNodeUpstreamCheckCancel(std::nullopt);
          }};
}

Status connectionService::checkNodeUpstreamSwitch(const Context& ctx, std::string_view ks_mode,
                                                  const state::ModeState& mode) {
  if (Status st = validateLockdownRuntimeMode(ks_mode, mode); !st) {
    return Fail(errors::Errorf("%w: %w", ErrSafetyInvariant, st.error()));
  }
  if (Error err = ctx.Err()) return Fail(err);
  if (ks_mode == "off") return {};
  auto [guard_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5), svc_.clock());
  svc_.syncStateFromStoreBestEffort();
  std::shared_ptr<const state::PersistentState> st = svc_.stateSnapshot();
  state::KillSwitchStatus status =
      svc_.killSwitchStatusForModeState(guard_ctx, st->Mode, st->KillSwitch);
  if (status.Guard != "active") {
    if (Status rec = svc_.reconcileKillSwitchAfterRuntimeStart(guard_ctx); !rec) {
      cancel();
      if (Error err = ctx.Err()) return Fail(err);
      return Fail(errors::Errorf("%w: %w", ErrSafetyInvariant, rec.error()));
    }
  }
  cancel();
  if (Error err = ctx.Err()) return Fail(err);
  return {};
}

}  // namespace velto::control
