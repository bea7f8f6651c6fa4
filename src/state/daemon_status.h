// The daemon status record of "/v1/status" and most control replies, with the small records it
// carries. Keys are written in the order declared here; "daemon_state", "daemon_version",
// "auth_state" and "mode" always, every other key only when it holds something.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/catalog_record.h"
#include "state/diagnostics.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/persistent_state.h"
#include "state/words.h"

namespace velto::state {

// The public addresses the tunnel leaves from, as the exit-IP probe learned them.
struct VPNExitIPStatus {
  std::string IPv4;
  std::string IPv6;
  bool Checking = false;

  using R = VPNExitIPStatus;
  static constexpr auto kFields = std::tuple{json::Field{"ipv4", &R::IPv4, json::OmitEmpty},
                                             json::Field{"ipv6", &R::IPv6, json::OmitEmpty},
                                             json::Field{"checking", &R::Checking, json::Always}};
};

// What the PAC file on disk says against the listeners the proxy runs on.
struct PACStatus {
  std::string State;  // "ok", "warn" or "error"
  std::string Path;
  std::string ProxyAddress;
  int64_t ProxyPort = 0;
  std::string ActiveListenerAddress;
  int64_t ActiveListenerPort = 0;
  std::string Message;

  using R = PACStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"state", &R::State, json::Always},
                 json::Field{"path", &R::Path, json::OmitEmpty},
                 json::Field{"proxy_address", &R::ProxyAddress, json::OmitEmpty},
                 json::Field{"proxy_port", &R::ProxyPort, json::OmitEmpty},
                 json::Field{"active_listener_address", &R::ActiveListenerAddress, json::OmitEmpty},
                 json::Field{"active_listener_port", &R::ActiveListenerPort, json::OmitEmpty},
                 json::Field{"message", &R::Message, json::OmitEmpty}};
};

// An address at which local or LAN applications reach the proxy ("proxy") or the PAC file ("pac").
struct ProxyAccessURL {
  std::string Kind;
  std::string Scheme;
  std::string URL;

  using R = ProxyAccessURL;
  static constexpr auto kFields = std::tuple{json::Field{"kind", &R::Kind, json::Always},
                                             json::Field{"scheme", &R::Scheme, json::OmitEmpty},
                                             json::Field{"url", &R::URL, json::Always}};
};

// The last report of one per-user system-proxy agent.
struct SystemProxyAgentStatus {
  std::string SID;
  std::string Username;
  std::string State;
  Time LastHeartbeatAt;
  Time LastRepairAt;
  int64_t RecentConflictCount = 0;
  Time BackoffUntil;
  std::string Desired;
  std::string Actual;
  std::string LogPath;
  std::string LogError;

  using R = SystemProxyAgentStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"sid", &R::SID, json::OmitEmpty},
                 json::Field{"username", &R::Username, json::OmitEmpty},
                 json::Field{"state", &R::State, json::OmitEmpty},
                 json::Field{"last_heartbeat_at", &R::LastHeartbeatAt, json::Always},
                 json::Field{"last_repair_at", &R::LastRepairAt, json::Always},
                 json::Field{"recent_conflict_count", &R::RecentConflictCount, json::OmitEmpty},
                 json::Field{"backoff_until", &R::BackoffUntil, json::Always},
                 json::Field{"desired", &R::Desired, json::OmitEmpty},
                 json::Field{"actual", &R::Actual, json::OmitEmpty},
                 json::Field{"log_path", &R::LogPath, json::OmitEmpty},
                 json::Field{"log_error", &R::LogError, json::OmitEmpty}};
};

// The system-proxy scheduler's repair memory.
struct SystemProxySchedulerStatus {
  Time LastRepairAt;
  int64_t RecentConflictCount = 0;
  Time BackoffUntil;

  using R = SystemProxySchedulerStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"last_repair_at", &R::LastRepairAt, json::Always},
                 json::Field{"recent_conflict_count", &R::RecentConflictCount, json::OmitEmpty},
                 json::Field{"backoff_until", &R::BackoffUntil, json::Always}};
};

struct DaemonStatus {
  // Daemon identity.
  std::string DaemonState;  // "running" while the daemon serves requests
  std::string DaemonVersion;
  state::DaemonLifecycle DaemonLifecycle;
  int64_t DaemonPID = 0;
  Time StartedAt;
  int64_t UptimeSeconds = 0;
  // Account.
  state::AuthState AuthState;
  // Connection.
  std::string ConnectedSource;
  std::string ConnectedTarget;
  Time ConnectedSince;
  std::optional<SmartMatch> ConnectedMatch;
  std::optional<Node> ConnectedNode;
  std::optional<Profile> ConnectedProfile;
  std::optional<VPNExitIPStatus> VPNExitIPs;
  // Reconnect.
  std::string ReconnectSource;
  std::string ReconnectTarget;
  std::optional<Profile> ReconnectProfile;
  std::optional<SmartMatch> ReconnectMatch;
  // Selection.
  std::optional<Node> SelectedNode;
  std::optional<CatalogGroupMatch> SelectedNodeGroup;
  std::optional<Profile> SelectedProfile;
  // Settings.
  ModeState Mode;
  Toggle AutoConnect;
  std::string AutoConnectState;
  std::string Language;
  state::LanguageSource LanguageSource;
  std::string EffectiveLanguage;
  std::string APIBaseURL;
  // Enforcement and tunnel.
  std::optional<KillSwitchStatus> KillSwitch;
  std::string VPNAuthorizationState;
  std::string HostAppState;
  state::TunnelState TunnelState;  // "idle", "connected", "degraded", "reconfiguring", "failed"
  state::TunnelKind TunnelKind;    // empty when no packet tunnel runs
  std::string TunnelReason;
  // Seconds since a WireGuard tunnel's latest handshake; absent before the first, and for other
  // tunnels.
  std::optional<int64_t> WireGuardHandshakeAgeSeconds;
  // Catalog.
  std::string CatalogRefresh;
  Time CatalogLastUpdated;
  bool CatalogStale = false;
  // Local proxy.
  bool ProxyRuntimeActive = false;
  std::vector<Listener> ProxyListeners;
  std::vector<ProxyAccessURL> ProxyAccessURLs;
  std::optional<state::PACStatus> PACStatus;
  // Diagnostics.
  std::optional<ControlPlaneDNSStatus> ControlPlaneDNS;
  std::optional<ControlPlaneHelperStatus> ControlPlaneHelper;
  std::optional<NetworkConfigStatus> NetworkConfig;
  std::optional<DNSLockdownStatus> DNSLockdown;
  std::optional<SplitPolicyStatus> SplitPolicy;
  std::optional<RuntimeDiagnosticsStatus> RuntimeDiagnostics;
  // System proxy.
  std::optional<SystemProxySchedulerStatus> SystemProxyScheduler;
  std::optional<SystemProxyAgentStatus> SystemProxyAgent;
  std::map<std::string, SystemProxyAgentStatus> SystemProxyAgents;
  std::string LastError;

  // The transport, with the running tunnel for "auto": "auto (wireguard)".
  std::string ModeTransportText() const;
  // ModeTransportText for exactly "auto", else the mode's RuntimeFullSummary.
  std::string ModeSummaryText() const;

  using R = DaemonStatus;
  static constexpr auto kFields =
      std::tuple{json::Field{"daemon_state", &R::DaemonState, json::Always},
                 json::Field{"daemon_version", &R::DaemonVersion, json::Always},
                 json::Field{"daemon_lifecycle", &R::DaemonLifecycle, json::OmitEmpty},
                 json::Field{"daemon_pid", &R::DaemonPID, json::OmitEmpty},
                 json::Field{"started_at", &R::StartedAt, json::OmitZero},
                 json::Field{"uptime_seconds", &R::UptimeSeconds, json::OmitEmpty},
                 json::Field{"auth_state", &R::AuthState, json::Always},
                 json::Field{"connected_source", &R::ConnectedSource, json::OmitEmpty},
                 json::Field{"connected_target", &R::ConnectedTarget, json::OmitEmpty},
                 json::Field{"connected_since", &R::ConnectedSince, json::OmitZero},
                 json::Field{"connected_match", &R::ConnectedMatch, json::OmitEmpty},
                 json::Field{"connected_node", &R::ConnectedNode, json::OmitEmpty},
                 json::Field{"connected_profile", &R::ConnectedProfile, json::OmitEmpty},
                 json::Field{"vpn_exit_ips", &R::VPNExitIPs, json::OmitEmpty},
                 json::Field{"reconnect_source", &R::ReconnectSource, json::OmitEmpty},
                 json::Field{"reconnect_target", &R::ReconnectTarget, json::OmitEmpty},
                 json::Field{"reconnect_profile", &R::ReconnectProfile, json::OmitEmpty},
                 json::Field{"reconnect_match", &R::ReconnectMatch, json::OmitEmpty},
                 json::Field{"selected_node", &R::SelectedNode, json::OmitEmpty},
                 json::Field{"selected_node_group", &R::SelectedNodeGroup, json::OmitEmpty},
                 json::Field{"selected_profile", &R::SelectedProfile, json::OmitEmpty},
                 json::Field{"mode", &R::Mode, json::Always},
                 json::Field{"auto_connect", &R::AutoConnect, json::OmitEmpty},
                 json::Field{"auto_connect_state", &R::AutoConnectState, json::OmitEmpty},
                 json::Field{"language", &R::Language, json::OmitEmpty},
                 json::Field{"language_source", &R::LanguageSource, json::OmitEmpty},
                 json::Field{"effective_language", &R::EffectiveLanguage, json::OmitEmpty},
                 json::Field{"api_url", &R::APIBaseURL, json::OmitEmpty},
                 json::Field{"kill_switch", &R::KillSwitch, json::OmitEmpty},
                 json::Field{"vpn_authorization_state", &R::VPNAuthorizationState, json::OmitEmpty},
                 json::Field{"host_app_state", &R::HostAppState, json::OmitEmpty},
                 json::Field{"tunnel_state", &R::TunnelState, json::OmitEmpty},
                 json::Field{"tunnel_kind", &R::TunnelKind, json::OmitEmpty},
                 json::Field{"tunnel_reason", &R::TunnelReason, json::OmitEmpty},
                 json::Field{"wireguard_handshake_age_seconds", &R::WireGuardHandshakeAgeSeconds,
                             json::OmitEmpty},
                 json::Field{"catalog_refresh", &R::CatalogRefresh, json::OmitEmpty},
                 json::Field{"catalog_last_updated", &R::CatalogLastUpdated, json::OmitZero},
                 json::Field{"catalog_stale", &R::CatalogStale, json::OmitEmpty},
                 json::Field{"proxy_runtime_active", &R::ProxyRuntimeActive, json::OmitEmpty},
                 json::Field{"proxy_listeners", &R::ProxyListeners, json::OmitEmpty},
                 json::Field{"proxy_access_urls", &R::ProxyAccessURLs, json::OmitEmpty},
                 json::Field{"pac_status", &R::PACStatus, json::OmitEmpty},
                 json::Field{"control_plane_dns", &R::ControlPlaneDNS, json::OmitEmpty},
                 json::Field{"control_plane_helper", &R::ControlPlaneHelper, json::OmitEmpty},
                 json::Field{"network_config", &R::NetworkConfig, json::OmitEmpty},
                 json::Field{"dns_lockdown", &R::DNSLockdown, json::OmitEmpty},
                 json::Field{"split_policy", &R::SplitPolicy, json::OmitEmpty},
                 json::Field{"runtime_diagnostics", &R::RuntimeDiagnostics, json::OmitEmpty},
                 json::Field{"system_proxy_scheduler", &R::SystemProxyScheduler, json::OmitEmpty},
                 json::Field{"system_proxy_agent", &R::SystemProxyAgent, json::OmitEmpty},
                 json::Field{"system_proxy_agents", &R::SystemProxyAgents, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

// The record's JSON text, compiled once here rather than in every caller.
std::string MarshalDaemonStatus(const DaemonStatus& status);
Status UnmarshalDaemonStatus(std::string_view text, DaemonStatus& out);

// The doctor's report: the ordered checks and the overall word "ok", "warn" or "error".
struct DoctorCheck {
  std::string Name;
  std::string Status;
  std::string Summary;

  using R = DoctorCheck;
  static constexpr auto kFields = std::tuple{json::Field{"name", &R::Name, json::Always},
                                             json::Field{"status", &R::Status, json::Always},
                                             json::Field{"summary", &R::Summary, json::Always}};
};

struct DoctorReport {
  std::string Overall;
  std::vector<DoctorCheck> Checks;

  using R = DoctorReport;
  static constexpr auto kFields = std::tuple{json::Field{"overall", &R::Overall, json::Always},
                                             json::Field{"checks", &R::Checks, json::Always}};
};

// The imported profiles and the selected one.
struct ProfilesResponse {
  std::vector<Profile> Profiles;
  std::optional<Profile> Selected;

  using R = ProfilesResponse;
  static constexpr auto kFields =
      std::tuple{json::Field{"profiles", &R::Profiles, json::Always},
                 json::Field{"selected", &R::Selected, json::OmitEmpty}};
};

}  // namespace velto::state
