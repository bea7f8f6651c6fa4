// The daemon status record of "/v1/status" and most control replies. Only the fields that the
// state records, the mode texts and the status summaries read are declared here; the control
// service adds the rest of the record where it builds it.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "state/diagnostics.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/words.h"

namespace velto::state {

struct DaemonStatus {
  std::string DaemonState;  // "running" while the daemon serves requests
  ModeState Mode;
  std::optional<KillSwitchStatus> KillSwitch;
  state::TunnelState TunnelState;  // "idle", "connected", "degraded", "reconfiguring", "failed"
  state::TunnelKind TunnelKind;    // empty when no packet tunnel runs
  std::optional<ControlPlaneDNSStatus> ControlPlaneDNS;
  std::optional<ControlPlaneHelperStatus> ControlPlaneHelper;
  std::optional<NetworkConfigStatus> NetworkConfig;
  std::optional<DNSLockdownStatus> DNSLockdown;
  std::optional<SplitPolicyStatus> SplitPolicy;
  std::optional<RuntimeDiagnosticsStatus> RuntimeDiagnostics;

  // The transport, with the running tunnel for "auto": "auto (wireguard)".
  std::string ModeTransportText() const;
  // ModeTransportText for exactly "auto", else the mode's RuntimeFullSummary.
  std::string ModeSummaryText() const;

  using R = DaemonStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"daemon_state", &R::DaemonState, json::Always},
                 json::Field{"mode", &R::Mode, json::Always},
                 json::Field{"kill_switch", &R::KillSwitch, json::OmitEmpty},
                 json::Field{"tunnel_state", &R::TunnelState, json::OmitEmpty},
                 json::Field{"tunnel_kind", &R::TunnelKind, json::OmitEmpty},
                 json::Field{"control_plane_dns", &R::ControlPlaneDNS, json::OmitEmpty},
                 json::Field{"control_plane_helper", &R::ControlPlaneHelper, json::OmitEmpty},
                 json::Field{"network_config", &R::NetworkConfig, json::OmitEmpty},
                 json::Field{"dns_lockdown", &R::DNSLockdown, json::OmitEmpty},
                 json::Field{"split_policy", &R::SplitPolicy, json::OmitEmpty},
                 json::Field{"runtime_diagnostics", &R::RuntimeDiagnostics, json::OmitEmpty}};
};

}  // namespace velto::state
