// The daemon status: which field comes from the published state, the live runtime, the status
// observation and the other subsystems, in which order and under which lock.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/unicode.h"
#include "control/service/service.h"
#include "control/service/service_parts.h"
#include "control/service/status_fields.h"
#include "engine/interfaces/netmon.h"
#include "pac/pac.h"
#include "platform/file/atomic_file.h"
#include "sensitive/sensitive.h"

namespace velto::control {

namespace {

std::optional<state::Node> FindNode(const publishedState& st, std::string_view id) {
  if (const state::Node* n = st.FindNode(id)) return *n;
  return std::nullopt;
}

std::optional<state::Profile> FindProfile(const state::PersistentState& st, std::string_view id) {
  if (const state::Profile* p = st.LookupProfileByID(id)) return *p;
  return std::nullopt;
}

}  // namespace

std::shared_ptr<packet::Runtime> proxyRuntimeOf(const std::shared_ptr<packet::Runtime>& rt) {
  if (auto* composite = packet::As<packet::Composite>(rt.get())) return composite->ProxyPart();
  return rt;
}

std::string networkMonitorFailureReason(const Error& err) {
  if (errors::Is(err, netmon::ErrRecovering)) return "local proxy network monitor is recovering";
  return "local proxy network monitor stopped; run velto repair or reconnect: " +
         sensitive::RedactText(err.Message());
}

std::string statusAPIBaseURL(const state::PersistentState& st) {
  std::string custom = unicode::TrimSpace(st.CustomAPIBaseURL);
  if (!custom.empty()) return custom;
  return sensitive::RedactURL(st.APIBaseURL);
}

namespace {

// None when every field but the lookup time and the cache-hit flag is empty.
std::optional<state::ControlPlaneDNSStatus> controlPlaneDNSStatusFromResolver(
    const state::ControlPlaneDNSStatus& st) {
  if (st.LastTier.empty() && st.LastResolver.empty() && st.LastProtocol.empty() &&
      st.LastBootstrap.empty() && st.SystemDetectedSource.empty() && st.LastError.empty()) {
    return std::nullopt;
  }
  state::ControlPlaneDNSStatus out = st;
  out.LastError = sensitive::RedactText(st.LastError);
  return out;
}

}  // namespace

std::optional<state::Node> Service::connectedNodeLocked() const {
  if (!parts_->runtime_slot_.runtimeLocked()) return std::nullopt;
  if (parts_->runtime_slot_.runtimeLocked()->node)
    return parts_->runtime_slot_.runtimeLocked()->node;
  if (parts_->runtime_slot_.runtimeLocked()->nodeID.empty()) return std::nullopt;
  if (auto n = FindNode(*parts_->state_, parts_->runtime_slot_.runtimeLocked()->nodeID)) return n;
  return state::Node{.ID = parts_->runtime_slot_.runtimeLocked()->nodeID};
}

void Service::assembleStatus(bool live, const controlCaller& caller, state::DaemonStatus& out,
                             Error* monitor_error,
                             std::shared_ptr<const statusObservationInput>* input_out) {
  // The start-up auto-connect word, before mu.
  const std::string auto_connect_word = startupAutoConnectStatus();
  // One input, shared with the background observation it may start.
  auto in = std::make_shared<statusObservationInput>();
  bool stale = false;
  {
    // The record's own part, under mu taken for reading.
    std::shared_lock lk(parts_->mu_);
    const publishedState& published = *parts_->state_;
    const state::PersistentState& st = published.st();
    // The snapshot's own part (the stored error among it), made once per snapshot.
    const publishedState::statusBase& base = published.StatusBase(
        {parts_->version_, parts_->lifecycle_, parts_->pid_, parts_->started_});
    out = base.record;
    const Time now = parts_->clock_.Now();
    Duration up = now.Sub(parts_->started_);
    out.UptimeSeconds =
        up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
    // The connected runtime.
    if (parts_->runtime_slot_.runtimeLocked()) {
      out.ConnectedSource = parts_->runtime_slot_.runtimeLocked()->source;
      out.ConnectedTarget =
          published.RuntimeTargetDisplay(parts_->runtime_slot_.runtimeLocked()->source,
                                         parts_->runtime_slot_.runtimeLocked()->target);
      out.ConnectedSince = parts_->runtime_slot_.runtimeLocked()->connectedSince;
      out.VPNExitIPs = parts_->runtime_slot_.runtimeLocked()->vpnExitIPs;
      if (parts_->runtime_slot_.runtimeLocked()->source == "smart")
        out.ConnectedMatch = parts_->runtime_slot_.runtimeLocked()->match;
      if (!parts_->runtime_slot_.runtimeLocked()->profileID.empty()) {
        out.ConnectedProfile = FindProfile(st, parts_->runtime_slot_.runtimeLocked()->profileID);
      }
    } else {
      out.AutoConnectState = auto_connect_word;
    }
    out.ConnectedNode = connectedNodeLocked();

    // Transport, listeners and the observation input.
    state::ModeTransport transport = st.Mode.Transport;
    if (parts_->runtime_slot_.runtimeLocked() &&
        (parts_->runtime_slot_.runtimeLocked()->protocol == "veltovpn" ||
         parts_->runtime_slot_.runtimeLocked()->protocol == "wireguard")) {
      transport = state::ModeTransport(parts_->runtime_slot_.runtimeLocked()->protocol);
    }
    const bool proxy_active = parts_->runtime_slot_.runtimeLocked() &&
                              !parts_->runtime_slot_.runtimeLocked()->listeners.empty();
    out.ProxyRuntimeActive = proxy_active;
    if (proxy_active) {
      out.ProxyListeners = parts_->runtime_slot_.runtimeLocked()->listeners;
      // A copy: the runtime record's listeners change in place when a listener restarts.
      in->listeners = std::make_shared<const std::vector<state::Listener>>(
          parts_->runtime_slot_.runtimeLocked()->listeners);
    } else {
      in->listeners = std::shared_ptr<const std::vector<state::Listener>>(
          parts_->state_, &base.record.ProxyListeners);
    }
    in->runtimeRevision = parts_->runtime_slot_.runtimeRevisionLocked();
    in->guardRevision = parts_->observer_.guardRevision();
    in->killSwitch =
        std::shared_ptr<const state::KillSwitchState>(parts_->state_, &base.killSwitch);
    in->runtimeActive = parts_->runtime_slot_.runtimeLocked() != nullptr;
    if (parts_->runtime_slot_.runtimeLocked())
      in->proxyRuntime = proxyRuntimeOf(parts_->runtime_slot_.runtimeLocked()->runtime);
    in->controller = parts_->packet_controller_.get();
    in->transport = transport;
    in->mode = std::shared_ptr<const state::ModeState>(parts_->state_, &st.Mode);
    in->localNetwork = base.localNetwork;
    in->proxyActive = proxy_active;
    if (parts_->runtime_slot_.runtimeLocked() && transport != "proxy") {
      if (packet::StatusSnapshotter* snap = parts_->packet_snapshotter_) {
        packet::Status s = snap->StatusSnapshot();
        if (s.TunnelKind.empty() && (transport == "veltovpn" || transport == "wireguard")) {
          s.TunnelKind = state::TunnelKind(transport.str());
        }
        if (s.Backend == "daemon") {
          s.VPNAuthorizationState.clear();
          s.HostAppState.clear();
        }
        in->lifecycle = statusObservationInput::lifecycleFacts{
            std::move(s.VPNAuthorizationState), std::move(s.HostAppState), std::move(s.TunnelState),
            std::move(s.TunnelKind), std::move(s.TunnelReason)};
      }
    }

    // The live runtime's network monitor failure replaces the stored last error.
    if (in->proxyRuntime) {
      if (auto* mon = packet::As<packet::NetworkMonitorErrorReporter>(in->proxyRuntime.get())) {
        if (Error err = mon->NetworkMonitorError()) {
          out.LastError = networkMonitorFailureReason(err);
          *monitor_error = err;
        }
      }
    }
    stale = st.Catalog.Stale;
  }
  // Words and statuses with locks of their own, after mu.
  out.CatalogRefresh = parts_->catalog_->StatusWord(stale, parts_->catalog_->Failed());
  if (parts_->resolver_status_)
    out.ControlPlaneDNS = controlPlaneDNSStatusFromResolver(parts_->resolver_status_());
  out.SystemProxyScheduler = parts_->system_proxy_->schedulerStatus();
  const Time now = parts_->clock_.Now();
  out.SystemProxyAgent = parts_->system_proxy_->agentStatusForCaller(caller, now);
  out.SystemProxyAgents = parts_->system_proxy_->agentStatusesForCaller(caller, now);

  // The observation.
  parts_->observer_.observedStatusInto(live, in, out);
  if (input_out) *input_out = std::move(in);
}

Error Service::buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out) {
  Error monitor_error;
  std::shared_ptr<const statusObservationInput> in;
  assembleStatus(live, caller, out, &monitor_error, live ? &in : nullptr);
  if (live) {
    // A runtime or guard change during the live observation falls back to the cached form.
    bool same_runtime;
    {
      std::shared_lock lk(parts_->mu_);
      same_runtime = parts_->runtime_slot_.runtimeRevisionLocked() == in->runtimeRevision;
    }
    if (!same_runtime || !statusGuardObservationCurrent(in->guardRevision)) {
      out = state::DaemonStatus{};
      (void)buildStatus(false, caller, out);
      return ErrRuntimeChangedDuringLiveStatus;
    }
  }
  if (out.TunnelState != "connected") out.VPNExitIPs.reset();
  if (parts_->runtime_slot_.localRuntimeTeardownFailed()) {
    out.LastError = "local runtime teardown failed; restart daemon before reconnect";
    out.TunnelReason = out.LastError;
    out.TunnelState = "failed";
    out.VPNExitIPs.reset();
  }
  return monitor_error;
}

std::pair<state::DaemonStatus, Error> Service::statusAndMonitorErrorForCaller(
    bool live, const controlCaller& caller) {
  // Built in place: the record is large, and the GUI polls it every second.
  std::pair<state::DaemonStatus, Error> result;
  result.second = buildStatus(live, caller, result.first);
  return result;
}

state::DaemonStatus Service::StatusForCaller(const controlCaller& caller) {
  state::DaemonStatus out;
  (void)buildStatus(false, caller, out);
  return out;
}

state::DaemonStatus Service::LiveStatus() {
  state::DaemonStatus out;
  (void)buildStatus(true, controlCaller{}, out);
  return out;
}

}  // namespace velto::control
