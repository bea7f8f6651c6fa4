// The status observation cache: the cached form reuses a fresh matching observation and lets one
// background worker take the next; the live form observes synchronously and publishes nothing.
#include "control/service/observation.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include "base/field_copy.h"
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

// The compared fields of a key, or of the key an input would make.
struct keyFields {
  uint64_t runtimeRevision, guardRevision;
  bool runtimeActive;
  const state::ModeTransport& transport;
  const state::ModePolicy& policy;
  state::LocalNetworkMode localNetwork;
  int64_t pacPort;
  const std::string& pacVersion;
  const state::KillSwitchState& killSwitch;
  const std::vector<state::Listener>& listeners;
  bool proxyActive;
};

bool SameKey(const keyFields& a, const keyFields& b) {
  return a.runtimeRevision == b.runtimeRevision && a.guardRevision == b.guardRevision &&
         a.runtimeActive == b.runtimeActive && a.transport == b.transport && a.policy == b.policy &&
         a.localNetwork == b.localNetwork && a.pacPort == b.pacPort &&
         a.pacVersion == b.pacVersion && a.proxyActive == b.proxyActive &&
         SameListeners(a.listeners, b.listeners) && a.killSwitch.Enabled == b.killSwitch.Enabled &&
         a.killSwitch.Mode == b.killSwitch.Mode && a.killSwitch.AllowLAN == b.killSwitch.AllowLAN &&
         a.killSwitch.UpdatedAt == b.killSwitch.UpdatedAt;
}

keyFields FieldsOf(const statusObservationKey& k) {
  return {k.runtimeRevision, k.guardRevision, k.runtimeActive, k.transport,
          k.policy,          k.localNetwork,  k.pacPort,       k.pacVersion,
          k.killSwitch,      k.listeners,     k.proxyActive};
}

}  // namespace

bool statusObservationKey::matches(const statusObservationKey& o) const {
  return SameKey(FieldsOf(*this), FieldsOf(o));
}

bool statusObservationKey::matches(const statusObservationInput& in) const {
  return SameKey(FieldsOf(*this),
                 {in.runtimeRevision, in.guardRevision, in.runtimeActive, in.transport,
                  in.mode->Policy, in.effectiveLocalNetwork(), in.mode->PACPort,
                  in.mode->PACVersion, *in.killSwitch, *in.listeners, in.proxyActive});
}

statusObservationKey statusObservationInput::key() const {
  return statusObservationKey{.runtimeRevision = runtimeRevision,
                              .guardRevision = guardRevision,
                              .runtimeActive = runtimeActive,
                              .transport = transport,
                              .policy = mode->Policy,
                              .localNetwork = effectiveLocalNetwork(),
                              .pacPort = mode->PACPort,
                              .pacVersion = mode->PACVersion,
                              .killSwitch = *killSwitch,
                              .listeners = *listeners,
                              .proxyActive = proxyActive};
}

namespace {

// The observation's parts that the status shows, moved into the record.
void ApplyObservation(state::DaemonStatus& out, statusObservation&& obs) {
  out.KillSwitch = std::move(obs.killSwitch);
  out.VPNAuthorizationState = std::move(obs.packet.VPNAuthorizationState);
  out.HostAppState = std::move(obs.packet.HostAppState);
  out.TunnelState = std::move(obs.packet.TunnelState);
  out.TunnelKind = std::move(obs.packet.TunnelKind);
  out.TunnelReason = std::move(obs.packet.TunnelReason);
  out.NetworkConfig = std::move(obs.packet.NetworkConfig);
  out.DNSLockdown = std::move(obs.packet.DNSLockdown);
  out.SplitPolicy = std::move(obs.packet.SplitPolicy);
  out.RuntimeDiagnostics = std::move(obs.diagnostics);
  out.ControlPlaneHelper = std::move(obs.helper);
  out.PACStatus = std::move(obs.pac);
  out.ProxyAccessURLs = std::move(obs.proxyAccess);
}

}  // namespace

void statusObserver::observedStatusInto(bool live,
                                        std::shared_ptr<const statusObservationInput> shared_in,
                                        state::DaemonStatus& out) {
  const statusObservationInput& in = *shared_in;
  // Live form: observed now.
  if (live) {
    ApplyObservation(out, observeStatus(parent_.observationContext(), in));
    return;
  }

  // Cached form: a fresh matching observation, copied straight into the record, else the default
  // one.
  std::shared_ptr<const statusObservation> held = publishedObservation();
  const Time now = clock_.Now();
  if (held && held->key.matches(in) && now.Sub(held->sampledAt) <= kStatusObservationMaxAge &&
      statusGuardObservationCurrent(in.guardRevision)) {
    out.KillSwitch = held->killSwitch;
    out.VPNAuthorizationState = held->packet.VPNAuthorizationState;
    out.HostAppState = held->packet.HostAppState;
    out.TunnelState = held->packet.TunnelState;
    out.TunnelKind = held->packet.TunnelKind;
    out.TunnelReason = held->packet.TunnelReason;
    out.NetworkConfig = held->packet.NetworkConfig;
    out.DNSLockdown = held->packet.DNSLockdown;
    out.SplitPolicy = held->packet.SplitPolicy;
    out.RuntimeDiagnostics = held->diagnostics;
    out.ControlPlaneHelper = held->helper;
    out.PACStatus = held->pac;
    out.ProxyAccessURLs = held->proxyAccess;
  } else {
    statusObservation fallback;
    fallback.killSwitch = state::DefaultKillSwitchStatusForState(*in.killSwitch);
    if (in.killSwitch->Enabled) {
      fallback.killSwitch.Guard = "pending";
      fallback.killSwitch.LastError.clear();
    }
    ApplyObservation(out, std::move(fallback));
  }

  // The cheap tunnel facts of the moment.
  if (in.transport != "proxy") {
    if (in.lifecycle) {
      out.VPNAuthorizationState = in.lifecycle->VPNAuthorizationState;
      out.HostAppState = in.lifecycle->HostAppState;
      out.TunnelState = in.lifecycle->TunnelState;
      out.TunnelKind = in.lifecycle->TunnelKind;
      out.TunnelReason = in.lifecycle->TunnelReason;
    } else if (!in.runtimeActive) {
      out.TunnelState = "idle";
      out.TunnelKind = in.transport == "veltovpn" || in.transport == "wireguard"
                           ? state::TunnelKind(in.transport.str())
                           : state::TunnelKind();
    }
  }

  // One background observation at a time, on the same input.
  bool expected = false;
  if (sampling_.compare_exchange_strong(expected, true)) {
    if (!queueStatusObservation(parent_.observationContext(), std::move(shared_in))) {
      sampling_.store(false);
    }
  }
}

bool statusObserver::queueStatusObservation(const Context& ctx,
                                            std::shared_ptr<const statusObservationInput> in) {
  {
    std::lock_guard lk(mu_);
    if (closing_) return false;
    next_ = queuedObservation{ctx, std::move(in)};
    if (worker_running_) return true;  // it takes this one next
    worker_running_ = true;
  }
  // With no lock held: the worker may start at once, and takes mu_. A counted worker, so the
  // close waits for the observation it runs.
  if (parent_.startObservationWorker([this] { return work(); })) return true;
  std::lock_guard lk(mu_);
  worker_running_ = false;
  next_.reset();
  return false;
}

boost::asio::awaitable<void> statusObserver::work() {
  // The worker may have started on the thread of the status request that queued it, in the
  // middle of its handler: the reply goes out first. Started inline, the hand-off to the blocking
  // side (a thread made for it when none is idle) came before the reply on every poll.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::deferred);
  for (;;) {
    queuedObservation job;
    {
      std::lock_guard lk(mu_);
      if (closing_ || !next_) {
        // Admission stopped: an observation still queued never runs.
        if (next_) {
          next_.reset();
          sampling_.store(false);
        }
        worker_running_ = false;
        co_return;
      }
      job = std::move(*next_);
      next_.reset();
    }
    // Each observation has a catalog-refresh worker's context of its own, as a worker started
    // for it would.
    co_await parent_.runObservation(job.ctx, [this, &job](const Context& ctx) {
      // An observation only serves later polls, so on a busy machine it yields to everything
      // else (the requests it describes included): the lowest priority, for this thread alone
      // (the pool puts it back after).
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
      statusObservation fresh = observeStatus(ctx, *job.input);
      publishStatusObservation(ctx, std::make_shared<const statusObservation>(std::move(fresh)));
    });
    job = {};
    sampling_.store(false);
  }
}

void statusObserver::stopAdmission() {
  std::lock_guard lk(mu_);
  closing_ = true;
}

void statusObserver::publishStatusObservation(const Context& ctx,
                                              std::shared_ptr<const statusObservation> obs) {
  // Tested and installed under the state lock, so that no runtime change comes in between.
  parent_.whileRuntimeRevision(obs->key.runtimeRevision, [&] {
    if (ctx.Done() || !statusGuardObservationCurrent(obs->key.guardRevision)) {
      return;  // superseded: dropped
    }
    std::lock_guard held(mu_);
    obs.swap(published_);  // the one replaced goes when `obs` does, after the unlock
  });
}

std::shared_ptr<const statusObservation> statusObserver::publishedObservation() const {
  std::lock_guard lk(mu_);
  return published_;
}

std::function<void()> statusObserver::beginStatusGuardChange() {
  guard_changes_in_flight_.fetch_add(1);
  guard_revision_.fetch_add(1);
  return [this] {
    guard_revision_.fetch_add(1);
    guard_changes_in_flight_.fetch_sub(1);
  };
}

bool statusObserver::statusGuardObservationCurrent(uint64_t guard_revision) const {
  return guard_changes_in_flight_.load() == 0 && guard_revision_.load() == guard_revision;
}

statusObservation statusObserver::observeStatus(const Context& ctx,
                                                const statusObservationInput& in) {
  statusObservation obs;
  obs.key = in.key();
  obs.sampledAt = clock_.Now();

  // The packet status (none for the proxy transport).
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
      st.TunnelKind = in.transport.str();
    }
    if (st.Backend == "daemon") {
      st.VPNAuthorizationState.clear();
      st.HostAppState.clear();
      st.HostAppPath.clear();
    }
    // Copies are deep (the records are values); a pending DNS recovery stands in for a
    // missing lock-down status.
    if (!st.DNSLockdown && in.controller) {
      if (auto* pending = packet::As<packet::PendingDNSRecoveryReporter>(in.controller)) {
        st.DNSLockdown = pending->PendingDNSRecoveryStatus();
      }
    }
    obs.packet = fieldcopy::As<observedPacketStatus>(st);
  }

  // Diagnostics.
  state::RuntimeDiagnosticsStatus diag;
  diag.Process = runtimeProcessDiagnosticsSnapshot();
  diag.Packet = obs.packet.RuntimeDiagnostics;
  if (in.proxyRuntime) {
    if (auto* p = packet::As<packet::ProxyRuntimeDiagnosticsProvider>(in.proxyRuntime.get())) {
      diag.LocalProxy = fieldcopy::As<state::ProxyRuntimeDiagnostics>(p->RuntimeDiagnostics());
    }
  }
  obs.diagnostics = std::move(diag);

  // Kill switch, PAC and proxy access.
  obs.killSwitch = parent_.observeKillSwitch(ctx, *in.mode, *in.killSwitch);
  obs.helper = std::nullopt;
  obs.pac = parent_.observePAC(*in.listeners, in.proxyActive, *in.mode);
  obs.proxyAccess =
      parent_.observeProxyAccess(*in.listeners, in.proxyActive, obs.packet.NetworkConfig, *in.mode);
  return obs;
}

}  // namespace velto::control
