// How the command line prints its results: aligned key/value blocks, values folded to the
// console's width, indented JSON, and the renderers of every record a command shows (status,
// mode, operation results, listings, reports).
//
//   FileWriter out(stdout);
//   kvWriter kv;
//   kv.add("auth_state:", "signed_in");
//   kv.flush(out);                               // "auth_state:  signed_in\n"
//   writeStatusText(out, status);                // sections, wrapped at the console's width
//   Status st = writeStatusJSON(out, status);    // two-space indented JSON and a line feed
//
// Text output never carries a raw control character of a value: C0 controls other than tab and
// DEL are written as \xNN, C1 controls (U+0080 to U+009F) as \u00NN and bytes that are not
// UTF-8 as \xNN, so that a name or an error text from the network or a file cannot drive the
// terminal. JSON output is left to the JSON codec's own escaping.
//
// Widths count bytes of the UTF-8 text, not display columns. Text writers ignore write errors;
// the JSON writers return them. Everything here runs on the command line's main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "state/catalog_record.h"
#include "state/daemon_status.h"
#include "state/killswitch.h"
#include "state/log_entry.h"
#include "state/mode.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "state/trace.h"

namespace velto::app {

// ---- writers ----

// Where a result goes. ConsoleWidth is the width of the console behind the writer, asked anew
// on every call, or 0 when there is none.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view text) = 0;
  virtual int ConsoleWidth() const { return 0; }
};

// An open stdio file, not owned; its width is TIOCGWINSZ on the file's descriptor.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view text) override;
  int ConsoleWidth() const override;

 private:
  std::FILE* f_;
};

// A block of output for an open stdio file, not owned: kept in memory and written in one write
// when flushed (at the latest when it ends), the console width read once when it is made. A
// command's report is one block, so the terminal gets it at once and the process makes one call.
class BlockWriter final : public Writer {
 public:
  explicit BlockWriter(std::FILE* f);
  ~BlockWriter() override { (void)Flush(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  Status Write(std::string_view text) override {
    buf_.append(text);
    return {};
  }
  int ConsoleWidth() const override { return width_; }
  // Writes what was collected; the write error, if any.
  Status Flush();

 private:
  std::FILE* f_;
  int width_;
  std::string buf_;
};

// Collects the output in memory; a width above 0 makes it stand for a console that wide.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(int console_width = 0) : width_(console_width) {}
  Status Write(std::string_view text) override {
    out_.append(text);
    return {};
  }
  int ConsoleWidth() const override { return width_; }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
  int width_;
};

// The console width behind the writer, else the fallback.
int terminalOutputWidth(const Writer& w, int fallback);

// The text with its control characters written as escapes (see the top of this file);
// printable text, multi-byte characters included, comes back unchanged.
std::string escapeControlText(std::string_view text);
// The same, appended to out.
void appendEscapedText(std::string& out, std::string_view text);
// One line: the text escaped, then a line feed.
void writeLine(Writer& w, std::string_view text);

// One line of a block; the key carries its own colon ("auth_state:").
struct kvPair {
  std::string key;
  std::string value;
};

// An aligned block: keys padded to the longest key of the block, two spaces, the value.
class kvWriter {
 public:
  void add(std::string key, std::string value);
  // Prints the block and empties it; an empty block prints nothing.
  void flush(Writer& w);
  bool empty() const { return pairs_.empty(); }

 private:
  std::vector<kvPair> pairs_;
};

// Indented JSON text of a value, one line feed after it.
Status writeJSONText(Writer& w, std::string_view json_text);
template <typename T>
Status writeJSON(Writer& w, const T& value) {
  return writeJSONText(w, json::MarshalIndent(value, "", "  "));
}

// A block of pairs whose values wrap under their column: "<indent><key padded>  <value>".
void writeStatusPairs(Writer& w, std::string_view indent, const std::vector<kvPair>& pairs);
// The text folded to the console width (100 when there is no console) after the prefix, later
// lines indented by the prefix's length, the suffix after the last line; never fewer than 16
// bytes of text on a line.
void writeWrappedText(Writer& w, std::string_view prefix, std::string_view text,
                      std::string_view suffix);
void writeWrappedTextWithColumn(Writer& w, std::string_view prefix, std::string_view text,
                                std::string_view suffix, int width);
// The lines of the text (split at white space, escaped) filled greedily up to width bytes; a
// group longer than that stands alone. No group gives one empty line.
std::vector<std::string> wrapTextFields(std::string_view text, int width);
// The fields joined into unbreakable groups: a proxy state that expects an address together
// with the address that follows it.
std::vector<std::string> wrapTextFieldGroups(const std::vector<std::string>& fields);
// "desired=pac", "desired=global", "actual=pac" or "actual=global", exactly.
bool statusProxyStatePrefixNeedsValue(std::string_view field);
// An http:// or https:// URL, or host:port with neither part blank.
bool statusProxyStateValueLooksLikeAddress(std::string_view field);

// ---- status ----

// The mode as the command line's JSON shows it: "pac_url" in place of the port and version,
// "bypass-region" as "direct-region", profiles normalised and left out when empty.
struct modeOutput {
  state::ModeTransport Transport;
  std::string Policy;
  std::string Region;
  state::SplitProfileState SplitProfile;
  std::string LastVeltoVPNPolicy;
  state::SplitProfileState LastVeltoVPNSplitProfile;
  state::ProxySplitProfileState ProxySplitProfile;
  std::string LastProxyPolicy;
  state::ProxySplitProfileState LastProxySplitProfile;
  state::Toggle SystemProxy;
  state::Toggle LocalProxy;
  state::LocalNetworkMode LocalNetwork;
  bool ProxyLAN = false;
  std::string PACURL;

  using R = modeOutput;
  static constexpr auto kFields = std::tuple{
      json::Field{"transport", &R::Transport, json::OmitEmpty},
      json::Field{"policy", &R::Policy, json::OmitEmpty},
      json::Field{"region", &R::Region, json::OmitEmpty},
      json::Field{"split_profile", &R::SplitProfile, json::OmitZero},
      json::Field{"last_veltovpn_policy", &R::LastVeltoVPNPolicy, json::OmitEmpty},
      json::Field{"last_veltovpn_split_profile", &R::LastVeltoVPNSplitProfile, json::OmitZero},
      json::Field{"proxy_split_profile", &R::ProxySplitProfile, json::OmitZero},
      json::Field{"last_proxy_policy", &R::LastProxyPolicy, json::OmitEmpty},
      json::Field{"last_proxy_split_profile", &R::LastProxySplitProfile, json::OmitZero},
      json::Field{"system_proxy", &R::SystemProxy, json::OmitEmpty},
      json::Field{"local_proxy", &R::LocalProxy, json::OmitEmpty},
      json::Field{"local_network", &R::LocalNetwork, json::OmitEmpty},
      json::Field{"proxy_lan", &R::ProxyLAN, json::OmitEmpty},
      json::Field{"pac_url", &R::PACURL, json::OmitEmpty}};
};

modeOutput newModeOutput(state::ModeState mode);
Status writeModeJSON(Writer& w, const state::ModeState& mode);

// The status as "--json" prints it: its own key order, zero times written, the reconnect
// profile and the auto-connect state left out.
struct statusOutput {
  std::string DaemonState;
  std::string DaemonVersion;
  state::DaemonLifecycle DaemonLifecycle;
  int64_t DaemonPID = 0;
  Time StartedAt;
  int64_t UptimeSeconds = 0;
  state::AuthState AuthState;
  std::string ConnectedSource;
  std::string ConnectedTarget;
  Time ConnectedSince;
  std::optional<state::VPNExitIPStatus> VPNExitIPs;
  std::optional<state::SmartMatch> ConnectedMatch;
  std::string ReconnectSource;
  std::string ReconnectTarget;
  std::optional<state::SmartMatch> ReconnectMatch;
  std::optional<state::Node> SelectedNode;
  std::optional<state::CatalogGroupMatch> SelectedNodeGroup;
  std::optional<state::Node> ConnectedNode;
  std::optional<state::Profile> SelectedProfile;
  std::optional<state::Profile> ConnectedProfile;
  modeOutput Mode;
  state::Toggle AutoConnect;
  std::string APIBaseURL;
  std::string Language;
  state::LanguageSource LanguageSource;
  std::string EffectiveLanguage;
  std::string VPNAuthorizationState;
  std::string HostAppState;
  state::TunnelState TunnelState;
  state::TunnelKind TunnelKind;
  std::string TunnelReason;
  std::optional<int64_t> WireGuardHandshakeAgeSeconds;
  std::string CatalogRefresh;
  Time CatalogLastUpdated;
  bool CatalogStale = false;
  bool ProxyRuntimeActive = false;
  std::vector<state::Listener> ProxyListeners;
  std::vector<state::ProxyAccessURL> ProxyAccessURLs;
  std::optional<state::PACStatus> PACStatus;
  std::optional<state::ControlPlaneDNSStatus> ControlPlaneDNS;
  std::optional<state::ControlPlaneHelperStatus> ControlPlaneHelper;
  std::optional<state::NetworkConfigStatus> NetworkConfig;
  std::optional<state::DNSLockdownStatus> DNSLockdown;
  std::optional<state::SplitPolicyStatus> SplitPolicy;
  std::optional<state::RuntimeDiagnosticsStatus> RuntimeDiagnostics;
  std::optional<state::KillSwitchStatus> KillSwitch;
  std::optional<state::SystemProxySchedulerStatus> SystemProxyScheduler;
  std::optional<state::SystemProxyAgentStatus> SystemProxyAgent;
  std::map<std::string, state::SystemProxyAgentStatus> SystemProxyAgents;
  std::string LastError;

  using R = statusOutput;
  static constexpr auto kFields =
      std::tuple{json::Field{"daemon_state", &R::DaemonState, json::Always},
                 json::Field{"daemon_version", &R::DaemonVersion, json::Always},
                 json::Field{"daemon_lifecycle", &R::DaemonLifecycle, json::OmitEmpty},
                 json::Field{"daemon_pid", &R::DaemonPID, json::OmitEmpty},
                 json::Field{"started_at", &R::StartedAt, json::Always},
                 json::Field{"uptime_seconds", &R::UptimeSeconds, json::Always},
                 json::Field{"auth_state", &R::AuthState, json::Always},
                 json::Field{"connected_source", &R::ConnectedSource, json::OmitEmpty},
                 json::Field{"connected_target", &R::ConnectedTarget, json::OmitEmpty},
                 json::Field{"connected_since", &R::ConnectedSince, json::OmitZero},
                 json::Field{"vpn_exit_ips", &R::VPNExitIPs, json::OmitEmpty},
                 json::Field{"connected_match", &R::ConnectedMatch, json::OmitEmpty},
                 json::Field{"reconnect_source", &R::ReconnectSource, json::OmitEmpty},
                 json::Field{"reconnect_target", &R::ReconnectTarget, json::OmitEmpty},
                 json::Field{"reconnect_match", &R::ReconnectMatch, json::OmitEmpty},
                 json::Field{"selected_node", &R::SelectedNode, json::OmitEmpty},
                 json::Field{"selected_node_group", &R::SelectedNodeGroup, json::OmitEmpty},
                 json::Field{"connected_node", &R::ConnectedNode, json::OmitEmpty},
                 json::Field{"selected_profile", &R::SelectedProfile, json::OmitEmpty},
                 json::Field{"connected_profile", &R::ConnectedProfile, json::OmitEmpty},
                 json::Field{"mode", &R::Mode, json::Always},
                 json::Field{"auto_connect", &R::AutoConnect, json::OmitEmpty},
                 json::Field{"api_url", &R::APIBaseURL, json::OmitEmpty},
                 json::Field{"language", &R::Language, json::OmitEmpty},
                 json::Field{"language_source", &R::LanguageSource, json::OmitEmpty},
                 json::Field{"effective_language", &R::EffectiveLanguage, json::OmitEmpty},
                 json::Field{"vpn_authorization_state", &R::VPNAuthorizationState, json::OmitEmpty},
                 json::Field{"host_app_state", &R::HostAppState, json::OmitEmpty},
                 json::Field{"tunnel_state", &R::TunnelState, json::OmitEmpty},
                 json::Field{"tunnel_kind", &R::TunnelKind, json::OmitEmpty},
                 json::Field{"tunnel_reason", &R::TunnelReason, json::OmitEmpty},
                 json::Field{"wireguard_handshake_age_seconds", &R::WireGuardHandshakeAgeSeconds,
                             json::OmitEmpty},
                 json::Field{"catalog_refresh", &R::CatalogRefresh, json::OmitEmpty},
                 json::Field{"catalog_last_updated", &R::CatalogLastUpdated, json::Always},
                 json::Field{"catalog_stale", &R::CatalogStale, json::Always},
                 json::Field{"proxy_runtime_active", &R::ProxyRuntimeActive, json::Always},
                 json::Field{"proxy_listeners", &R::ProxyListeners, json::OmitEmpty},
                 json::Field{"proxy_access_urls", &R::ProxyAccessURLs, json::OmitEmpty},
                 json::Field{"pac_status", &R::PACStatus, json::OmitEmpty},
                 json::Field{"control_plane_dns", &R::ControlPlaneDNS, json::OmitEmpty},
                 json::Field{"control_plane_helper", &R::ControlPlaneHelper, json::OmitEmpty},
                 json::Field{"network_config", &R::NetworkConfig, json::OmitEmpty},
                 json::Field{"dns_lockdown", &R::DNSLockdown, json::OmitEmpty},
                 json::Field{"split_policy", &R::SplitPolicy, json::OmitEmpty},
                 json::Field{"runtime_diagnostics", &R::RuntimeDiagnostics, json::OmitEmpty},
                 json::Field{"kill_switch", &R::KillSwitch, json::OmitEmpty},
                 json::Field{"system_proxy_scheduler", &R::SystemProxyScheduler, json::OmitEmpty},
                 json::Field{"system_proxy_agent", &R::SystemProxyAgent, json::OmitEmpty},
                 json::Field{"system_proxy_agents", &R::SystemProxyAgents, json::OmitEmpty},
                 json::Field{"last_error", &R::LastError, json::OmitEmpty}};
};

// Copies what it shows; the caller's status is never changed.
statusOutput newStatusOutput(const state::DaemonStatus& status);
Status writeStatusJSON(Writer& w, const state::DaemonStatus& status);
// The same object on one line, for one status per line.
Status writeStatusJSONLine(Writer& w, const state::DaemonStatus& status);
// The sectioned report: [Daemon], [Connection], [Mode], [VPN], [Proxy], [Security],
// [Diagnostics], [Catalog], [Errors]; empty sections are left out.
void writeStatusText(Writer& w, const state::DaemonStatus& status);

std::vector<kvPair> statusDaemonPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusConnectionPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusModePairs(const state::DaemonStatus& status);
std::vector<kvPair> statusVPNPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusProxyPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusSecurityPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusDiagnosticsPairs(const state::DaemonStatus& status);
std::vector<kvPair> statusCatalogPairs(const state::DaemonStatus& status);

std::string formatLanguageStatus(const state::DaemonStatus& status);
std::string formatSmartMatch(const state::SmartMatch* match);
// The PAC address for the status's PAC port, on the host of its first socks5 listener.
std::string statusPACURL(const state::DaemonStatus& status);
std::string pacStatusText(const state::PACStatus& pac);
std::string systemProxyAgentText(const state::SystemProxyAgentStatus& agent);

// ---- operation results ----

void writeConnectResultText(Writer& w, bool reconnected, const state::DaemonStatus& status);
void writeDisconnectResultText(Writer& w, const state::DaemonStatus& status);
void writeModeResultText(Writer& w, const state::DaemonStatus& status);
void writeModeResultFromModeText(Writer& w, const state::ModeState& mode);

std::string formatConnectAction(bool reconnected, const state::DaemonStatus& status);
std::string connectActionTarget(const state::DaemonStatus& status);
void writeOperationStatusSummary(Writer& w, bool with_selected, bool with_reconnect,
                                 const state::DaemonStatus& status);
std::string operationTunnelSummary(const state::DaemonStatus& status);
std::string operationProxySummary(const state::DaemonStatus& status);
std::string operationReconnectSummary(const state::DaemonStatus& status);
std::string reconnectActionTarget(const state::DaemonStatus& status);
// The key is empty when neither a node nor a profile is selected.
kvPair operationSelectedSummary(const state::DaemonStatus& status);

// ---- interactive start-up summary ----

void writeInteractiveSummary(Writer& w, std::string_view client_version,
                             const state::DaemonStatus& status);
std::string interactiveDaemonVersion(const state::DaemonStatus& status);
std::string interactiveConnectionState(const state::DaemonStatus& status);
// (label, text); an empty label means no node line.
std::pair<std::string, std::string> interactiveNodeSummary(const state::DaemonStatus& status);

// ---- catalog and profile listings ----

// A node list grouped by tab and group; selected and connected may be null.
void writeNodesText(Writer& w, const std::vector<state::CatalogTab>& tabs,
                    const std::vector<state::Node>& nodes, Time last_updated, bool stale,
                    const state::Node* selected, const state::Node* connected);
void writeNodeLines(Writer& w, std::string_view indent,
                    const std::vector<const state::Node*>& nodes, const state::Node* selected,
                    const state::Node* connected);
// "- [id] [region] name [42ms] [selected,connected]"; the bullet and the marks only when asked.
std::string formatNodeDisplay(const std::vector<std::string_view>& marks, bool bullet,
                              const state::Node& node);
void writeNodeText(Writer& w, const state::Node& node);

// The group listing, with the VIP and SVIP tabs merged; width 0 lays groups out one per line.
void writeNodeGroupsText(Writer& w, int width, const std::vector<state::CatalogTab>& tabs,
                         Time last_updated, bool stale);
std::vector<state::CatalogTab> nodeGroupDisplayTabs(const std::vector<state::CatalogTab>& tabs);
struct catalogGroupSplit {
  std::vector<state::CatalogGroup> Shared, VIPOnly, SVIPOnly;
};
catalogGroupSplit splitCatalogGroupsByTab(const std::vector<state::CatalogGroup>& vip,
                                          const std::vector<state::CatalogGroup>& svip);
// (shared, VIP only, SVIP only); an empty group stands for none.
std::tuple<state::CatalogGroup, state::CatalogGroup, state::CatalogGroup> splitCatalogGroupByTab(
    const state::CatalogGroup& vip, const state::CatalogGroup& svip);
std::string catalogGroupDisplayKey(const state::CatalogGroup& group);
void writeCatalogGroupsBlock(Writer& w, const std::vector<state::CatalogGroup>& groups,
                             std::string_view indent, int width);
std::vector<std::string> catalogGroupCells(const std::vector<state::CatalogGroup>& groups);
void writeCatalogGroupText(Writer& w, const state::CatalogGroupMatch& match);
void writeCatalogGroupHeading(Writer& w, std::string_view indent, const state::CatalogGroup& g);
void writeCatalogGroupLine(Writer& w, std::string_view indent, const state::CatalogGroup& g);

void writeProfilesText(Writer& w, const std::vector<state::Profile>& profiles,
                       const state::Profile* selected);
void writeProfileText(Writer& w, const state::Profile& profile);
std::string formatProfileDisplay(const state::Profile& profile);

// ---- doctor, trace, account and log reports ----

// The doctor's check in its text form for a status: (name, status, summary).
using RuntimeCheckForText = std::function<std::tuple<std::string, std::string, std::string>(
    std::string_view name, std::string_view status, std::string_view summary,
    const state::DaemonStatus& daemon_status)>;

// daemon_status is null when the daemon's status could not be read. With a status, each check
// goes through runtime_check; none: every check is shown as it came.
void writeDoctorText(Writer& w, std::string_view overall,
                     const std::vector<state::DoctorCheck>& checks,
                     const state::DaemonStatus* daemon_status,
                     const RuntimeCheckForText& runtime_check = {});
void writeTraceText(Writer& w, const state::TraceDecision& decision);
// user is null when nobody is signed in.
void writeUserText(Writer& w, const state::UserInfo* user);
// The account's lines of the user block: email, user number, role, whether the email is
// checked, and the expiry, days left and device limit when set.
void addUserPairs(kvWriter& kv, const state::UserInfo& user);

// One log file the log command read.
struct logFileRef {
  std::string Label;
  std::string Path;
};
void writeLogsText(Writer& w, const std::vector<state::LogEntry>& entries,
                   const std::vector<logFileRef>& files, int64_t total, bool all);

// ---- repair and proxy reports ----

struct repairResult {
  std::string Result;
  std::optional<state::ProxyRepairResult> Proxy;
  std::optional<state::VPNRepairResult> VPN;
  std::optional<state::KillSwitchStatus> KillSwitch;
  std::optional<state::ControlPlaneHelperRepairResult> ControlPlaneHelper;

  using R = repairResult;
  static constexpr auto kFields =
      std::tuple{json::Field{"result", &R::Result, json::Always},
                 json::Field{"proxy", &R::Proxy, json::OmitEmpty},
                 json::Field{"vpn", &R::VPN, json::OmitEmpty},
                 json::Field{"kill_switch", &R::KillSwitch, json::OmitEmpty},
                 json::Field{"control_plane_helper", &R::ControlPlaneHelper, json::OmitEmpty}};
};

struct proxyListenOutput {
  std::string SOCKS5;
  std::string HTTP;
  bool AppliesOnReconnect = false;

  using R = proxyListenOutput;
  static constexpr auto kFields = std::tuple{
      json::Field{"socks5", &R::SOCKS5, json::Always}, json::Field{"http", &R::HTTP, json::Always},
      json::Field{"applies_on_reconnect", &R::AppliesOnReconnect, json::Always}};
};

// Null arguments are areas that were not repaired.
void writeRepairText(Writer& w, std::string_view overall, const state::ProxyRepairResult* proxy,
                     const state::VPNRepairResult* vpn, const state::KillSwitchStatus* kill_switch,
                     const state::ControlPlaneHelperRepairResult* helper);
std::string repairAreaSummary(std::string_view result, std::string_view reason,
                              std::string_view hint);
std::string dnsRepairAreaText(std::string_view result, int64_t transports_reset,
                              int64_t inflight_interrupted);
std::string killSwitchRepairAreaText(const state::KillSwitchStatus& status);
// The rank of a result word: 0 "failed" (worst) to 6 for a word it does not know.
int repairResultRank(std::string_view word);
std::string repairOverallResult(const std::vector<state::ProxyRepairResult>& proxy,
                                const std::vector<state::VPNRepairResult>& vpn);
std::string repairOverallResultWithKillSwitch(std::string_view overall,
                                              const state::KillSwitchStatus* kill_switch);
std::string repairOverallResultWithControlPlaneHelper(
    std::string_view overall, const state::ControlPlaneHelperRepairResult* helper);
void writeProxyRepairText(Writer& w, const state::ProxyRepairResult& result);
proxyListenOutput newProxyListenOutput(const std::vector<state::Listener>& listeners,
                                       bool applies_on_reconnect);
void writeProxyListenText(Writer& w, const std::vector<state::Listener>& listeners,
                          bool applies_on_reconnect);

// ---- mode text, proxy environment, paths and import reports ----

struct proxyEnvOutput {
  std::string AllProxy;
  std::string HTTPProxy;
  std::string HTTPSProxy;

  using R = proxyEnvOutput;
  static constexpr auto kFields =
      std::tuple{json::Field{"all_proxy", &R::AllProxy, json::Always},
                 json::Field{"http_proxy", &R::HTTPProxy, json::Always},
                 json::Field{"https_proxy", &R::HTTPSProxy, json::Always}};
};

// status is the daemon's, passed only to show the running tunnel of an automatic mode.
void writeModeText(Writer& w, const state::DaemonStatus* status, const state::ModeState& mode);
// The proxy URLs of the first socks5 and the first http listener. Each address must be a host
// and a port 1 to 65535 (an IP, an IPv6 address in brackets, or a name of letters, digits, "-"
// and "."), since the shell commands are meant for eval.
Result<proxyEnvOutput> proxyEnvValues(const std::vector<state::Listener>& listeners);
// Shell commands setting ALL_PROXY, HTTP_PROXY and HTTPS_PROXY for "zsh" (also empty), "bash",
// "fish" or "powershell"; on an error nothing is printed.
Status writeProxyEnv(Writer& w, std::string_view shell,
                     const std::vector<state::Listener>& listeners);
void writePathsText(Writer& w, const config::Paths& paths);
void writeQTImportText(Writer& w, std::string_view path, int64_t imported_domains,
                       int64_t imported_nodes, bool imported_remembered_password);

}  // namespace velto::app
