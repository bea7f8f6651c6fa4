// One status observation: the slow facts of the daemon status (the guard's report, the packet
// controller's status, the PAC file, the diagnostics), what configuration it describes, and when
// it was taken. The cached status reuses a published observation while its key still matches and
// it is at most 10 seconds old; published observations are never changed afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

struct statusObservation {
  statusObservationKey key;
  Time sampledAt;
  packet::Status packet;
  state::KillSwitchStatus killSwitch;
  std::optional<state::RuntimeDiagnosticsStatus> diagnostics;
  std::optional<state::ControlPlaneHelperStatus> helper;  // always none on this platform
  std::optional<state::PACStatus> pac;
  std::vector<state::ProxyAccessURL> proxyAccess;
};

}  // namespace velto::control
