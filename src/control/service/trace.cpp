// The trace route: the running runtime's own decision when it gives one, else the general trace.
#include "base/field_copy.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "diag/diag.h"

namespace velto::control {

namespace {

std::optional<boost::asio::ip::address> traceTargetAddr(std::string_view target) {
  return diag::ParseTraceTarget(unicode::TrimSpace(target));
}

// Each early return gives an empty route with false. Trace reads that as "no live route" and goes
// on, so a missing runtime or one without this lookup is no error.
std::pair<state::TraceLiveRoute, bool> traceRuntimeLiveRoute(
    const std::shared_ptr<packet::Runtime>& rt, std::string_view target) {
  if (!rt) return {};
  auto* lookup = packet::As<packet::traceRouteLookupRuntime>(rt.get());
  if (lookup == nullptr) return {};
  std::optional<boost::asio::ip::address> addr = traceTargetAddr(target);
  if (!addr) return {};
  auto [route, found] = lookup->TraceRouteLookup(Context::Background(), *addr);
  return {fieldcopy::As<state::TraceLiveRoute>(route), found};
}

std::string traceRuntimeConnectionState(const state::DaemonStatus& status) {
  return diag::doctorRuntimeConnectionState(status);
}

// Fills only the fields the runtime left empty, so its own answer wins over the daemon status.
void attachTraceStatus(state::TraceDecision& d, const state::DaemonStatus& status) {
  if (d.RuntimeState.empty()) d.RuntimeState = traceRuntimeConnectionState(status);
  if (d.RuntimeKind.empty()) d.RuntimeKind = status.TunnelKind.str();
  if (d.SelectedNodeID.empty() && status.SelectedNode) d.SelectedNodeID = status.SelectedNode->ID;
  if (d.ConnectedNodeID.empty() && status.ConnectedNode) {
    d.ConnectedNodeID = status.ConnectedNode->ID;
  }
}

}  // namespace

state::TraceDecision statusViews::Trace(std::string_view target) {
  const state::DaemonStatus status = statusAndMonitorErrorForCaller(true, {}).first;
  // The shared pointer keeps this runtime alive until the trace ends, even if the service replaces
  // it meanwhile.
  std::shared_ptr<packet::Runtime> rt = parent_.statusLiveRuntime();
  if (rt) {
    if (auto* tracer = packet::As<packet::traceDecisionRuntime>(rt.get())) {
      auto [own, answered] = tracer->TraceDecision(std::string(target));
      // A runtime may decline; the trace then falls through to the live route lookup and the
      // general decision.
      if (answered) {
        state::TraceDecision decision = fieldcopy::As<state::TraceDecision>(own);
        attachTraceStatus(decision, status);
        return decision;
      }
    }
  }
  auto [live, found] = traceRuntimeLiveRoute(rt, target);
  std::optional<state::TraceLiveRoute> given;
  // Without a match `given` stays empty, so the builder never receives a default-built route as if
  // it were real.
  if (found) given = std::move(live);
  return diag::BuildTraceDecisionWithLiveRoute(target, given, status);
}

}  // namespace velto::control
