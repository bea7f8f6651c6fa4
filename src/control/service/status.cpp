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

// A WireGuard tunnel reports connected from its start, handshake or not (a configuration file's
// tunnel is not verified first): the age of its latest handshake tells whether the peer answers.
void wireGuardHandshakeInto(packet::Runtime& rt, Time now, state::DaemonStatus& out) {
  auto* hs = packet::As<packet::WireGuardHandshakeWaiter>(&rt);
  if (hs == nullptr) return;
  std::optional<Time> at = hs->LatestWireGuardHandshake();
  if (!at) return;
  const int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(*at)).count();
  out.WireGuardHandshakeAgeSeconds = age < 0 ? 0 : age;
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

std::optional<state::Node> connectedNodeLocked(const runtimeSlot& runtimes,
                                               const publishedState& published) {
  const std::shared_ptr<runtimeState>& rt = runtimes.runtimeLocked();
  if (!rt) return std::nullopt;
  if (rt->node) return rt->node;
  if (rt->nodeID.empty()) return std::nullopt;
  if (auto n = FindNode(published, rt->nodeID)) return n;
  return state::Node{.ID = rt->nodeID};
}

namespace {

// The connected runtime's part of the record.
void connectedRecordInto(const runtimeState& rt, const publishedState& published,
                         state::DaemonStatus& out) {
  out.ConnectedSource = rt.source;
  out.ConnectedTarget = published.RuntimeTargetDisplay(rt.source, rt.target);
  out.ConnectedSince = rt.connectedSince;
  out.VPNExitIPs = rt.vpnExitIPs;
  if (rt.source == "smart") out.ConnectedMatch = rt.match;
  if (!rt.profileID.empty()) out.ConnectedProfile = FindProfile(published.st(), rt.profileID);
}

// The packet runtime's lifecycle facts for the observation: a tunnel kind from the transport when
// the controller names none; a daemon backend has no authorization or host-app state.
statusObservationInput::lifecycleFacts packetLifecycleFacts(packet::StatusSnapshotter& snap,
                                                            const state::ModeTransport& transport) {
  packet::Status s = snap.StatusSnapshot();
  if (s.TunnelKind.empty() && (transport == "veltovpn" || transport == "wireguard")) {
    s.TunnelKind = transport.str();
  }
  if (s.Backend == "daemon") {
    s.VPNAuthorizationState.clear();
    s.HostAppState.clear();
  }
  return statusObservationInput::lifecycleFacts{std::move(s.VPNAuthorizationState),
                                                std::move(s.HostAppState), std::move(s.TunnelState),
                                                std::move(s.TunnelKind), std::move(s.TunnelReason)};
}

}  // namespace

void Service::Parts::assembleStatus(bool live, const controlCaller& caller,
                                    state::DaemonStatus& out, Error* monitor_error,
                                    std::shared_ptr<const statusObservationInput>* input_out) {
  // The start-up auto-connect word, before mu.
  const std::string auto_connect_word = svc.autoConnect().StatusWord();
  // One input, shared with the background observation it may start.
  auto in = std::make_shared<statusObservationInput>();
  bool stale = false;
  std::shared_ptr<packet::Runtime> wireguard;  // the live WireGuard runtime, read after mu
  {
    // The record's own part, under mu taken for reading.
    std::shared_lock lk(mu_);
    const std::shared_ptr<const publishedState>& held = published_.heldLocked();
    const publishedState& published = *held;
    const state::PersistentState& st = published.st();
    // The snapshot's own part (the stored error among it), made once per snapshot.
    const publishedState::statusBase& base =
        published.StatusBase({identity_.version, identity_.lifecycle, identity_.pid, identity_.started});
    out = base.record;
    const Time now = clock_.Now();
    Duration up = now.Sub(identity_.started);
    out.UptimeSeconds =
        up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
    // The connected runtime.
    if (runtime_slot_.runtimeLocked()) {
      connectedRecordInto(*runtime_slot_.runtimeLocked(), published, out);
    } else {
      out.AutoConnectState = auto_connect_word;
    }
    out.ConnectedNode = connectedNodeLocked(runtime_slot_, published);

    // Transport, listeners and the observation input.
    state::ModeTransport transport = st.Mode.Transport;
    if (runtime_slot_.runtimeLocked() && (runtime_slot_.runtimeLocked()->protocol == "veltovpn" ||
                                          runtime_slot_.runtimeLocked()->protocol == "wireguard")) {
      transport = state::ModeTransport(runtime_slot_.runtimeLocked()->protocol);
    }
    const bool proxy_active =
        runtime_slot_.runtimeLocked() && !runtime_slot_.runtimeLocked()->listeners.empty();
    out.ProxyRuntimeActive = proxy_active;
    if (proxy_active) {
      out.ProxyListeners = runtime_slot_.runtimeLocked()->listeners;
      // A copy: the runtime record's listeners change in place when a listener restarts.
      in->listeners = std::make_shared<const std::vector<state::Listener>>(
          runtime_slot_.runtimeLocked()->listeners);
    } else {
      in->listeners =
          std::shared_ptr<const std::vector<state::Listener>>(held, &base.record.ProxyListeners);
    }
    in->runtimeRevision = runtime_slot_.runtimeRevisionLocked();
    in->guardRevision = observer_.guardRevision();
    in->killSwitch = std::shared_ptr<const state::KillSwitchState>(held, &base.killSwitch);
    in->runtimeActive = runtime_slot_.runtimeLocked() != nullptr;
    if (runtime_slot_.runtimeLocked() && runtime_slot_.runtimeLocked()->protocol == "wireguard") {
      wireguard = runtime_slot_.runtimeLocked()->runtime;
    }
    if (runtime_slot_.runtimeLocked())
      in->proxyRuntime = proxyRuntimeOf(runtime_slot_.runtimeLocked()->runtime);
    in->controller = packet_controller_.get();
    in->transport = transport;
    in->mode = std::shared_ptr<const state::ModeState>(held, &st.Mode);
    in->localNetwork = base.localNetwork;
    in->proxyActive = proxy_active;
    if (runtime_slot_.runtimeLocked() && transport != "proxy" && packet_snapshotter_ != nullptr) {
      in->lifecycle = packetLifecycleFacts(*packet_snapshotter_, transport);
    }

    // The live runtime's failures replace the stored last error: a node that does not answer
    // (a proxy connect does not dial its node before it reports, so the first opening that finds
    // no candidate answering shows here, until one goes through again), then the network
    // monitor's failure.
    if (in->proxyRuntime) {
      auto* dials = packet::As<packet::UpstreamDialErrorReporter>(in->proxyRuntime.get());
      if (runtime_slot_.runtimeLocked()->protocol == "veltosocks" && dials != nullptr) {
        if (Error err = dials->UpstreamDialError()) {
          out.LastError = "node does not answer: " + sensitive::RedactText(err.Message());
        }
      }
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
  if (wireguard) wireGuardHandshakeInto(*wireguard, clock_.Now(), out);
  out.CatalogRefresh = catalog_->StatusWord(stale, catalog_->Failed());
  if (resolver_status_) out.ControlPlaneDNS = controlPlaneDNSStatusFromResolver(resolver_status_());
  out.SystemProxyScheduler = system_proxy_->schedulerStatus();
  const Time now = clock_.Now();
  out.SystemProxyAgent = system_proxy_->agentStatusForCaller(caller, now);
  out.SystemProxyAgents = system_proxy_->agentStatusesForCaller(caller, now);

  // The observation.
  observer_.observedStatusInto(live, in, out);
  if (input_out) *input_out = std::move(in);
}

Error Service::Parts::buildStatus(bool live, const controlCaller& caller,
                                  state::DaemonStatus& out) {
  Error monitor_error;
  std::shared_ptr<const statusObservationInput> in;
  assembleStatus(live, caller, out, &monitor_error, live ? &in : nullptr);
  if (live) {
    // A runtime or guard change during the live observation falls back to the cached form.
    bool same_runtime;
    {
      std::shared_lock lk(mu_);
      same_runtime = runtime_slot_.runtimeRevisionLocked() == in->runtimeRevision;
    }
    if (!same_runtime || !svc.observer().statusGuardObservationCurrent(in->guardRevision)) {
      out = state::DaemonStatus{};
      (void)buildStatus(false, caller, out);
      return ErrRuntimeChangedDuringLiveStatus;
    }
  }
  if (out.TunnelState != "connected") out.VPNExitIPs.reset();
  if (runtime_slot_.localRuntimeTeardownFailed()) {
    out.LastError = "local runtime teardown failed; restart daemon before reconnect";
    out.TunnelReason = out.LastError;
    out.TunnelState = "failed";
    out.VPNExitIPs.reset();
  }
  return monitor_error;
}

std::pair<state::DaemonStatus, Error> statusViews::statusAndMonitorErrorForCaller(
    bool live, const controlCaller& caller) {
  // Built in place: the record is large, and the GUI polls it every second.
  std::pair<state::DaemonStatus, Error> result;
  result.second = parent_.buildStatus(live, caller, result.first);
  return result;
}

state::DaemonStatus statusViews::StatusForCaller(const controlCaller& caller) {
  state::DaemonStatus out;
  (void)parent_.buildStatus(false, caller, out);
  return out;
}

state::DaemonStatus statusViews::LiveStatus() {
  state::DaemonStatus out;
  (void)parent_.buildStatus(true, controlCaller{}, out);
  return out;
}

// ---- the service as the status views' parent ----

Error Service::Parts::statusParent::buildStatus(bool live, const controlCaller& caller,
                                                state::DaemonStatus& out) {
  return p_.buildStatus(live, caller, out);
}

void Service::Parts::statusParent::syncStatusState() { p_.svc.syncStateFromStoreBestEffort(); }

std::shared_ptr<packet::Runtime> Service::Parts::statusParent::statusLiveRuntime() {
  std::shared_lock lk(p_.mu_);
  const std::shared_ptr<runtimeState>& rt = p_.runtime_slot_.runtimeLocked();
  return rt ? rt->runtime : nullptr;
}

state::DoctorReport Service::Parts::statusParent::statusDoctorReport(
    const state::DaemonStatus& status) {
  return p_.seams_->doctorReport(p_.paths_, status);
}

statusViews& Service::status() { return parts_->status_views_; }

}  // namespace velto::control
