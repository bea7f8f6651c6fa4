// The status observer. One status observation holds the slow facts of the daemon status (the
// guard's report, the packet controller's status, the PAC file, the diagnostics), what
// configuration it describes, and when it was taken. The cached status reuses a published
// observation while its key still matches and it is at most 10 seconds old, and lets one
// background worker take the next; the live form observes synchronously and publishes nothing.
// Published observations are never changed afterwards.
//
// Owns: the published observation, the single flight of background observations (at most one
// queued or running, on one worker coroutine that runs while there is one to take and ends
// after) and the guard-change revision the observations are keyed by.
// Lock: `mu_`, taken inside the service's state lock (an observation is published under it, so
// that no runtime change comes in between). It is held only to read or change the fields; the
// worker starts, and the observation runs, with no lock held.
// Callbacks (Parent): the background context, the worker start and the run of one observation
// on a thread of the pool's blocking side, with no lock held; the kill-switch, PAC and
// proxy-access facts during an observation; the runtime-revision check the publish runs under.
//
// Threads: every method is safe from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "engine/interfaces/packet.h"
#include "engine/interfaces/runtime.h"
#include "state/daemon_status.h"

namespace velto::control {

inline constexpr Duration kStatusObservationMaxAge = std::chrono::seconds(10);

struct statusObservationInput;

struct statusObservationKey {
  uint64_t runtimeRevision = 0;
  uint64_t guardRevision = 0;
  bool runtimeActive = false;
  state::ModeTransport transport;
  state::ModePolicy policy;
  state::LocalNetworkMode localNetwork;
  int64_t pacPort = 0;
  std::string pacVersion;
  state::KillSwitchState killSwitch;
  std::vector<state::Listener> listeners;
  bool proxyActive = false;

  // Kill-switch LAN policy and discovery are not compared: the effective state always carries
  // the same values.
  bool matches(const statusObservationKey& other) const;
  // matches(in.key()), without making the key.
  bool matches(const statusObservationInput& in) const;
};

struct statusObservationInput {
  uint64_t runtimeRevision = 0;
  uint64_t guardRevision = 0;
  bool runtimeActive = false;
  std::shared_ptr<packet::Runtime> proxyRuntime;
  packet::Controller* controller = nullptr;
  // Of a controller snapshot taken during assembly, the facts the overlay copies (the whole
  // packet status is a few kilobytes, and the GUI polls every second).
  struct lifecycleFacts {
    std::string VPNAuthorizationState, HostAppState;
    state::TunnelState TunnelState;
    state::TunnelKind TunnelKind;
    std::string TunnelReason;
  };
  std::optional<lifecycleFacts> lifecycle;
  state::ModeTransport transport;
  // The stored mode, shared with the published state it was read from (no copy per poll);
  // never null.
  std::shared_ptr<const state::ModeState> mode;
  // mode->EffectiveLocalNetwork(), when the assembly has it at hand (made once per state).
  std::optional<state::LocalNetworkMode> localNetwork;
  // Effective for the mode; never null. Shared with the published state it was made for.
  std::shared_ptr<const state::KillSwitchState> killSwitch;
  // The listeners the status reports; never null. Shared with the published state when they
  // are the stored ones.
  std::shared_ptr<const std::vector<state::Listener>> listeners;
  bool proxyActive = false;

  statusObservationKey key() const;
  state::LocalNetworkMode effectiveLocalNetwork() const {
    return localNetwork ? *localNetwork : mode->EffectiveLocalNetwork();
  }
};

// The packet engine's facts (packet::Status, field for field) in the daemon status's own records,
// converted once where they are observed.
struct observedPacketStatus {
  std::string Backend;
  std::string VPNAuthorizationState;
  std::string HostAppState;
  state::TunnelState TunnelState;
  state::TunnelKind TunnelKind;
  std::string TunnelReason;
  std::optional<state::NetworkConfigStatus> NetworkConfig;
  std::optional<state::DNSLockdownStatus> DNSLockdown;
  std::optional<state::SplitPolicyStatus> SplitPolicy;
  std::optional<state::PacketRuntimeDiagnostics> RuntimeDiagnostics;
  std::string HostAppPath;
};

struct statusObservation {
  statusObservationKey key;
  Time sampledAt;
  observedPacketStatus packet;
  state::KillSwitchStatus killSwitch;
  std::optional<state::RuntimeDiagnosticsStatus> diagnostics;
  std::optional<state::ControlPlaneHelperStatus> helper;  // always none on this platform
  std::optional<state::PACStatus> pac;
  std::vector<state::ProxyAccessURL> proxyAccess;
};

// The daemon process's own counters (process_diagnostics.cpp).
state::RuntimeProcessDiagnostics runtimeProcessDiagnosticsSnapshot();

class statusObserver {
 public:
  // What an observation needs of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    // The context observations run under: the daemon's background context.
    virtual Context observationContext() const = 0;
    // Starts the coroutine body() as a counted worker on the pool (the close waits for it);
    // false once admission stopped.
    virtual bool startObservationWorker(std::function<boost::asio::awaitable<void>()> body) = 0;
    // Runs fn on a thread of the pool's blocking side under a context that ends with ctx or the
    // service's background work, whichever first.
    virtual boost::asio::awaitable<void> runObservation(Context ctx,
                                                        std::function<void(const Context&)> fn) = 0;
    // The slow facts of one observation.
    virtual state::KillSwitchStatus observeKillSwitch(const Context& ctx,
                                                      const state::ModeState& mode,
                                                      const state::KillSwitchState& st) = 0;
    virtual std::optional<state::PACStatus> observePAC(
        const std::vector<state::Listener>& listeners, bool proxy_active,
        const state::ModeState& mode) = 0;
    virtual std::vector<state::ProxyAccessURL> observeProxyAccess(
        const std::vector<state::Listener>& listeners, bool proxy_active,
        const std::optional<state::NetworkConfigStatus>& network, const state::ModeState& mode) = 0;
    // Runs fn under the state lock taken for reading while the runtime revision is `revision`;
    // fn must not block.
    virtual void whileRuntimeRevision(uint64_t revision, const std::function<void()>& fn) = 0;
  };

  statusObserver(Clock& clock, Parent& parent) : clock_(clock), parent_(parent) {}
  statusObserver(const statusObserver&) = delete;
  statusObserver& operator=(const statusObserver&) = delete;

  // The observation's fields of the record, live or from the cache, written straight into it.
  // The input is shared with the background observation that the cached form may start.
  void observedStatusInto(bool live, std::shared_ptr<const statusObservationInput> in,
                          state::DaemonStatus& out);
  statusObservation observeStatus(const Context& ctx, const statusObservationInput& in);
  // Installs the observation unless ctx ended, the runtime revision or the guard moved on.
  void publishStatusObservation(const Context& ctx, std::shared_ptr<const statusObservation> obs);
  std::shared_ptr<const statusObservation> publishedObservation() const;
  // Whether a background observation is queued or running.
  bool statusSampling() const { return sampling_.load(); }

  // A kill-switch guard change: observations taken while one is in flight, or keyed by a
  // revision before it, are not current. Call the returned function when the change ended.
  std::function<void()> beginStatusGuardChange();
  bool statusGuardObservationCurrent(uint64_t guard_revision) const;
  uint64_t guardRevision() const { return guard_revision_.load(); }

  // No observation is queued any more; a queued one never runs and the worker ends after the one
  // it runs.
  void stopAdmission();

 private:
  struct queuedObservation {
    Context ctx;
    std::shared_ptr<const statusObservationInput> input;
  };
  // Hands an observation of `in` to the worker; false (nothing queued) once admission stopped.
  bool queueStatusObservation(const Context& ctx, std::shared_ptr<const statusObservationInput> in);
  // The worker: runs the queued observations one after another, then ends.
  boost::asio::awaitable<void> work();

  Clock& clock_;
  Parent& parent_;
  std::atomic<bool> sampling_{false};
  std::atomic<uint64_t> guard_revision_{0};
  std::atomic<int32_t> guard_changes_in_flight_{0};

  // The published observation is held under the mutex rather than as
  // std::atomic<std::shared_ptr>: this standard library's atomic load releases its lock bit with
  // relaxed order, which does not order the pointer's read before the next store
  // (ThreadSanitizer reports it as a race).
  mutable std::mutex mu_;
  std::shared_ptr<const statusObservation> published_;  // guarded by mu_
  bool worker_running_ = false;                         // guarded by mu_
  bool closing_ = false;                                // guarded by mu_
  std::optional<queuedObservation> next_;               // guarded by mu_
};

}  // namespace velto::control
