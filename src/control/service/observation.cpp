// The status observation cache: the cached form reuses a fresh matching observation and lets one
// background worker take the next; the live form observes synchronously and publishes nothing.
#include "control/service/observation.h"

#include "control/service/service.h"
#include "state/mode.h"

namespace velto::control {

namespace {

bool SameListeners(const std::vector<state::Listener>& a, const std::vector<state::Listener>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Scheme != b[i].Scheme || a[i].Address != b[i].Address) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool statusObservationKey::matches(const statusObservationKey& o) const {
  return runtimeRevision == o.runtimeRevision && guardRevision == o.guardRevision &&
         runtimeActive == o.runtimeActive && transport == o.transport && policy == o.policy &&
         localNetwork == o.localNetwork && pacPort == o.pacPort && pacVersion == o.pacVersion &&
         proxyActive == o.proxyActive && SameListeners(listeners, o.listeners) &&
         killSwitch.Enabled == o.killSwitch.Enabled && killSwitch.Mode == o.killSwitch.Mode &&
         killSwitch.AllowLAN == o.killSwitch.AllowLAN &&
         killSwitch.UpdatedAt == o.killSwitch.UpdatedAt;
}

statusObservationKey statusObservationInput::key() const {
  return statusObservationKey{.runtimeRevision = runtimeRevision,
                              .guardRevision = guardRevision,
                              .runtimeActive = runtimeActive,
                              .transport = transport,
                              .policy = mode.Policy,
                              .localNetwork = mode.EffectiveLocalNetwork(),
                              .pacPort = mode.PACPort,
                              .pacVersion = mode.PACVersion,
                              .killSwitch = killSwitch,
                              .listeners = listeners,
                              .proxyActive = proxyActive};
}

statusObservation Service::statusObservationFor(bool live, const statusObservationInput& in) {
  // 1: live form.
  if (live) return observeStatus(backgroundContext(), in);

  // 2-4: a fresh matching observation, else the default one.
  statusObservation obs;
  std::shared_ptr<const statusObservation> held = status_details_.load();
  const Time now = clock_.Now();
  if (held && held->key.matches(in.key()) && now.Sub(held->sampledAt) <= kStatusObservationMaxAge &&
      statusGuardObservationCurrent(in.guardRevision)) {
    obs = *held;
  } else {
    obs.killSwitch = state::DefaultKillSwitchStatusForState(in.killSwitch);
    if (in.killSwitch.Enabled) {
      obs.killSwitch.Guard = "pending";
      obs.killSwitch.LastError.clear();
    }
  }

  // 5: the cheap tunnel facts of the moment.
  if (in.transport != "proxy") {
    if (in.lifecycle) {
      obs.packet.VPNAuthorizationState = in.lifecycle->VPNAuthorizationState;
      obs.packet.HostAppState = in.lifecycle->HostAppState;
      obs.packet.TunnelState = in.lifecycle->TunnelState;
      obs.packet.TunnelKind = in.lifecycle->TunnelKind;
      obs.packet.TunnelReason = in.lifecycle->TunnelReason;
    } else if (!in.runtimeActive) {
      obs.packet.TunnelState = "idle";
      obs.packet.TunnelKind = in.transport == "veltovpn" || in.transport == "wireguard"
                                  ? state::TunnelKind(in.transport.str())
                                  : state::TunnelKind();
    }
  }

  // 6: one background observation at a time.
  bool expected = false;
  if (status_sampling_.compare_exchange_strong(expected, true)) {
    bool started = startCatalogRefreshWorker(backgroundContext(), [this, in](const Context& ctx) {
      statusObservation fresh = observeStatus(ctx, in);
      publishStatusObservation(ctx, std::make_shared<const statusObservation>(std::move(fresh)));
      status_sampling_.store(false);
    });
    if (!started) status_sampling_.store(false);
  }
  return obs;
}

void Service::publishStatusObservation(const Context& ctx,
                                       std::shared_ptr<const statusObservation> obs) {
  std::shared_lock lk(mu_);
  if (ctx.Done() || runtime_revision_ != obs->key.runtimeRevision ||
      !statusGuardObservationCurrent(obs->key.guardRevision)) {
    return;  // superseded: dropped
  }
  status_details_.store(std::move(obs));
}

statusObservation Service::observeStatus(const Context& ctx, const statusObservationInput& in) {
  statusObservation obs;
  obs.key = in.key();
  obs.sampledAt = clock_.Now();

  // 2: the packet status (none for the proxy transport).
  if (in.transport != "proxy") {
    packet::Status st{.Backend = "ne",
                      .VPNAuthorizationState = "none",
                      .HostAppState = "unreachable",
                      .TunnelState = "idle",
                      .HostAppPath = ""};  // this platform has no host application
    if (in.controller) {
      if (in.runtimeActive) {
        st = in.controller->Status(ctx);
      } else {
        st.Backend = in.controller->Backend();
      }
    }
    if ((in.transport == "veltovpn" || in.transport == "wireguard") && st.TunnelKind.empty()) {
      st.TunnelKind = state::TunnelKind(in.transport.str());
    }
    if (st.Backend == "daemon") {
      st.VPNAuthorizationState.clear();
      st.HostAppState.clear();
      st.HostAppPath.clear();
    }
    // 3: copies are deep (the records are values); a pending DNS recovery stands in for a
    // missing lock-down status.
    if (!st.DNSLockdown && in.controller) {
      if (auto* pending = packet::As<packet::PendingDNSRecoveryReporter>(in.controller)) {
        st.DNSLockdown = pending->PendingDNSRecoveryStatus();
      }
    }
    obs.packet = std::move(st);
  }

  // 4: diagnostics.
  state::RuntimeDiagnosticsStatus diag;
  diag.Process = runtimeProcessDiagnosticsSnapshot();
  diag.Packet = obs.packet.RuntimeDiagnostics;
  if (in.proxyRuntime) {
    if (auto* p = packet::As<packet::ProxyRuntimeDiagnosticsProvider>(in.proxyRuntime.get())) {
      diag.LocalProxy = p->RuntimeDiagnostics();
    }
  }
  obs.diagnostics = std::move(diag);

  // 5-8.
  obs.killSwitch = killSwitchStatusForModeState(ctx, in.mode, in.killSwitch);
  obs.helper = std::nullopt;
  obs.pac = observePACStatus(in.listeners, in.proxyActive, in.mode);
  obs.proxyAccess =
      proxyAccessURLsForStatus(in.listeners, in.proxyActive, obs.packet.NetworkConfig, in.mode);
  return obs;
}

}  // namespace velto::control
