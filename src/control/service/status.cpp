// The daemon status: which field comes from the published state, the live runtime, the status
// observation and the other subsystems, in which order and under which lock.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/unicode.h"
#include "control/service/service.h"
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

void statusParent::assembleStatus(bool live, const controlCaller& caller, state::DaemonStatus& out,
                                  Error* monitor_error,
                                  std::shared_ptr<const statusObservationInput>* input_out) {
  // The start-up auto-connect word, before mu.
  const std::string auto_connect_word = r_.autoConnect.StatusWord();
  // One input, shared with the background observation it may start.
  auto in = std::make_shared<statusObservationInput>();
  bool stale = false;
  std::shared_ptr<packet::Runtime> wireguard;  // the live WireGuard runtime, read after mu
  // The record's own part, under mu taken for reading.
  r_.state.read([&](const publishedState& published) {
    const std::shared_ptr<const publishedState>& held = r_.state.heldLocked();
    const state::PersistentState& st = published.st();
    // The snapshot's own part (the stored error among it), made once per snapshot.
    const publishedState::statusBase& base =
        published.StatusBase({r_.identity.version, r_.identity.lifecycle, r_.identity.pid,
                              r_.identity.started});
    out = base.record;
    const Time now = r_.clock.Now();
    Duration up = now.Sub(r_.identity.started);
    out.UptimeSeconds =
        up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
    // The connected runtime.
    if (r_.runtimes.runtimeLocked()) {
      connectedRecordInto(*r_.runtimes.runtimeLocked(), published, out);
    } else {
      out.AutoConnectState = auto_connect_word;
    }
    out.ConnectedNode = connectedNodeLocked(r_.runtimes, published);

    // Transport, listeners and the observation input.
    state::ModeTransport transport = st.Mode.Transport;
    if (r_.runtimes.runtimeLocked() && (r_.runtimes.runtimeLocked()->protocol == "veltovpn" ||
                                          r_.runtimes.runtimeLocked()->protocol == "wireguard")) {
      transport = state::ModeTransport(r_.runtimes.runtimeLocked()->protocol);
    }
    const bool proxy_active =
        r_.runtimes.runtimeLocked() && !r_.runtimes.runtimeLocked()->listeners.empty();
    out.ProxyRuntimeActive = proxy_active;
    if (proxy_active) {
      out.ProxyListeners = r_.runtimes.runtimeLocked()->listeners;
      // A copy: the runtime record's listeners change in place when a listener restarts.
      in->listeners = std::make_shared<const std::vector<state::Listener>>(
          r_.runtimes.runtimeLocked()->listeners);
    } else {
      in->listeners =
          std::shared_ptr<const std::vector<state::Listener>>(held, &base.record.ProxyListeners);
    }
    in->runtimeRevision = r_.runtimes.runtimeRevisionLocked();
    in->guardRevision = r_.observer.guardRevision();
    in->killSwitch = std::shared_ptr<const state::KillSwitchState>(held, &base.killSwitch);
    in->runtimeActive = r_.runtimes.runtimeLocked() != nullptr;
    if (r_.runtimes.runtimeLocked() && r_.runtimes.runtimeLocked()->protocol == "wireguard") {
      wireguard = r_.runtimes.runtimeLocked()->runtime;
    }
    if (r_.runtimes.runtimeLocked())
      in->proxyRuntime = proxyRuntimeOf(r_.runtimes.runtimeLocked()->runtime);
    in->controller = r_.controller.get();
    in->transport = transport;
    in->mode = std::shared_ptr<const state::ModeState>(held, &st.Mode);
    in->localNetwork = base.localNetwork;
    in->proxyActive = proxy_active;
    if (r_.runtimes.runtimeLocked() && transport != "proxy" && r_.snapshotter != nullptr) {
      in->lifecycle = packetLifecycleFacts(*r_.snapshotter, transport);
    }

    // The live runtime's failures replace the stored last error: a node that does not answer
    // (a proxy connect does not dial its node before it reports, so the first opening that finds
    // no candidate answering shows here, until one goes through again), then the network
    // monitor's failure.
    if (in->proxyRuntime) {
      auto* dials = packet::As<packet::UpstreamDialErrorReporter>(in->proxyRuntime.get());
      if (r_.runtimes.runtimeLocked()->protocol == "veltosocks" && dials != nullptr) {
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
  });
  // Words and statuses with locks of their own, after mu.
  if (wireguard) wireGuardHandshakeInto(*wireguard, r_.clock.Now(), out);
  out.CatalogRefresh = r_.catalog->StatusWord(stale, r_.catalog->Failed());
  if (r_.resolverStatus) {
    out.ControlPlaneDNS = controlPlaneDNSStatusFromResolver(r_.resolverStatus());
  }
  out.SystemProxyScheduler = r_.systemProxy->schedulerStatus();
  const Time now = r_.clock.Now();
  out.SystemProxyAgent = r_.systemProxy->agentStatusForCaller(caller, now);
  out.SystemProxyAgents = r_.systemProxy->agentStatusesForCaller(caller, now);

  // The observation.
  r_.observer.observedStatusInto(live, in, out);
  if (input_out) *input_out = std::move(in);
}

Error statusParent::buildStatus(bool live, const controlCaller& caller, state::DaemonStatus& out) {
  Error monitor_error;
  std::shared_ptr<const statusObservationInput> in;
  assembleStatus(live, caller, out, &monitor_error, live ? &in : nullptr);
  if (live) {
    // A runtime or guard change during the live observation falls back to the cached form.
    bool same_runtime = r_.state.read([&](const publishedState&) {
      return r_.runtimes.runtimeRevisionLocked() == in->runtimeRevision;
    });
    if (!same_runtime || !r_.observer.statusGuardObservationCurrent(in->guardRevision)) {
      out = state::DaemonStatus{};
      (void)buildStatus(false, caller, out);
      return ErrRuntimeChangedDuringLiveStatus;
    }
  }
  if (out.TunnelState != "connected") out.VPNExitIPs.reset();
  if (r_.runtimes.localRuntimeTeardownFailed()) {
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

void statusViews::StatusForCallerInto(const controlCaller& caller, state::DaemonStatus& out) {
  (void)parent_.buildStatus(false, caller, out);
}

state::DaemonStatus statusViews::LiveStatus() {
  state::DaemonStatus out;
  (void)parent_.buildStatus(true, controlCaller{}, out);
  return out;
}

// ---- the status views' parent ----

std::shared_ptr<packet::Runtime> statusParent::statusLiveRuntime() {
  return r_.state.read([&](const publishedState&) -> std::shared_ptr<packet::Runtime> {
    const std::shared_ptr<runtimeState>& rt = r_.runtimes.runtimeLocked();
    return rt ? rt->runtime : nullptr;
  });
}

state::DoctorReport statusParent::statusDoctorReport(const state::DaemonStatus& status) {
  return r_.seams->doctorReport(r_.paths, status);
}

statusViews& Service::status() { return status_views_; }

}  // namespace velto::control
