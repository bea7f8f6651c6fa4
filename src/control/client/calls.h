// The control API's routes, grouped as callers use them: each group is a small view of one
// `Client` (its transport), reached as `c.nodes()`, `c.connection()`, `c.settings()` and so on.
// A view holds only the client's address and may be a temporary: every call takes what it needs
// (the client, by reference, and its arguments, by value) into the call's own frame, so the
// awaitable outlives the view, never the client.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/api/records.h"
#include "desktopimport/desktopimport.h"
#include "state/catalog_record.h"
#include "state/daemon_status.h"
#include "state/killswitch.h"
#include "state/log_entry.h"
#include "state/mode.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "state/trace.h"

namespace velto::control::client {

class Client;

template <typename T>
using RouteCall = boost::asio::awaitable<Result<T>>;

// The catalog: nodes, their groups, the refresh and the selection.
class nodeCalls {
 public:
  explicit nodeCalls(Client& c) : c_(&c) {}
  RouteCall<state::NodesResponse> Nodes(Context ctx);
  RouteCall<state::CatalogGroupsResponse> NodeGroups(Context ctx);
  RouteCall<state::CatalogGroupMatch> ShowNodeGroup(Context ctx, std::string group);
  RouteCall<state::NodesResponse> RefreshNodes(Context ctx);
  RouteCall<state::DaemonStatus> SelectNode(Context ctx, std::string node);

 private:
  Client* c_;
};

class profileCalls {
 public:
  explicit profileCalls(Client& c) : c_(&c) {}
  RouteCall<state::ProfilesResponse> Profiles(Context ctx);
  RouteCall<state::Profile> ImportProfile(Context ctx, api::profileRequest req);
  RouteCall<state::Profile> ShowProfile(Context ctx, api::profileRequest req);
  RouteCall<state::DaemonStatus> SelectProfile(Context ctx, api::profileRequest req);
  RouteCall<state::Profile> DeleteProfile(Context ctx, api::profileRequest req);

 private:
  Client* c_;
};

// "/v1/connect" in each of its forms, and the disconnect.
class connectionCalls {
 public:
  explicit connectionCalls(Client& c) : c_(&c) {}
  RouteCall<state::DaemonStatus> ConnectDefault(Context ctx);
  RouteCall<state::DaemonStatus> ConnectNode(Context ctx, std::string node);
  RouteCall<state::DaemonStatus> ConnectSelector(Context ctx, std::string selector);
  RouteCall<state::DaemonStatus> ConnectProfile(Context ctx, std::string profile);
  RouteCall<state::DaemonStatus> ConnectConfig(Context ctx, std::string path, std::string type);
  RouteCall<state::DaemonStatus> ConnectGroup(Context ctx, std::string group);
  RouteCall<state::DaemonStatus> Disconnect(Context ctx);

 private:
  Client* c_;
};

class accountCalls {
 public:
  explicit accountCalls(Client& c) : c_(&c) {}
  RouteCall<state::DaemonStatus> Login(Context ctx, std::string username, std::string password,
                                       bool remember_me);
  RouteCall<state::DaemonStatus> Logout(Context ctx);
  RouteCall<state::UserInfo> User(Context ctx);

 private:
  Client* c_;
};

// The daemon's settings under "/v1/config".
class settingsCalls {
 public:
  explicit settingsCalls(Client& c) : c_(&c) {}
  RouteCall<config::Paths> ConfigPath(Context ctx);
  RouteCall<api::APIURLConfig> APIBaseURL(Context ctx);
  RouteCall<api::APIURLConfig> SetAPIBaseURL(Context ctx, std::string url);
  RouteCall<api::APIURLConfig> ResetAPIBaseURL(Context ctx);
  RouteCall<api::AutoConnectConfig> AutoConnect(Context ctx);
  RouteCall<api::AutoConnectConfig> SetAutoConnect(Context ctx, std::string value);
  RouteCall<api::TCPFastOpenConfig> TCPFastOpen(Context ctx);
  RouteCall<api::TCPFastOpenConfig> SetTCPFastOpen(Context ctx, std::string mode);
  RouteCall<api::LanguageConfig> Language(Context ctx);
  RouteCall<api::LanguageConfig> SetLanguageIfSource(Context ctx, std::string source,
                                                     std::string language, std::string if_source);
  RouteCall<api::LanguageConfig> SetLanguage(Context ctx, std::string source, std::string language);
  RouteCall<desktopimport::QTImportResult> ImportQT(Context ctx, std::string path);

 private:
  Client* c_;
};

// The mode, the local proxy's preferences and listeners, and the system proxy.
class modeCalls {
 public:
  explicit modeCalls(Client& c) : c_(&c) {}
  RouteCall<state::ModeState> SetMode(Context ctx, api::modeRequest req);
  RouteCall<state::ModeState> SetSystemProxyPreference(Context ctx, std::string value);
  RouteCall<state::ModeState> SetLocalNetworkPreference(Context ctx, std::string value);
  RouteCall<state::ModeState> SetProxyLANPreference(Context ctx, bool on);
  // The shared listen address of the local proxy, {"proxy_listeners": [...]}.
  RouteCall<state::ProxyListenResult> SetProxyListeners(Context ctx,
                                                        std::vector<state::Listener> listeners);
  RouteCall<api::SystemProxyDesiredResponse> SystemProxyDesired(Context ctx);
  boost::asio::awaitable<velto::Status> ReportSystemProxyAgentStatus(
      Context ctx, state::SystemProxyAgentStatus report);
  // The daemon's repair of this caller's system proxy: {"force": true}, or {} without force.
  RouteCall<state::ProxyRepairResult> RepairProxyWithOptions(Context ctx, bool force);

 private:
  Client* c_;
};

class killSwitchCalls {
 public:
  explicit killSwitchCalls(Client& c) : c_(&c) {}
  RouteCall<state::KillSwitchStatus> KillSwitch(Context ctx);
  RouteCall<state::KillSwitchStatus> SetKillSwitch(Context ctx, bool enabled);
  RouteCall<state::KillSwitchStatus> SetKillSwitchAllowLAN(Context ctx, bool enabled);
  // A daemon without the route (the router's 404) is "too old for kill-switch modes".
  RouteCall<state::KillSwitchStatus> SetKillSwitchMode(Context ctx, std::string mode);
  RouteCall<state::KillSwitchStatus> RepairKillSwitch(Context ctx);

 private:
  Client* c_;
};

// Split rules and split DNS.
class splitCalls {
 public:
  explicit splitCalls(Client& c) : c_(&c) {}
  RouteCall<api::SplitRulesPathResult> SplitRulesPath(Context ctx);
  RouteCall<api::SplitRulesListResult> ListSplitRules(Context ctx, std::string kind);
  RouteCall<api::SplitRuleMutationResult> AddSplitRule(Context ctx, std::string kind,
                                                       std::string pattern);
  RouteCall<api::SplitRuleMutationResult> RemoveSplitRule(Context ctx, api::splitRuleRequest req);
  RouteCall<api::SplitRuleMutationResult> ImportSplitRules(Context ctx, std::string kind,
                                                           std::string content);
  RouteCall<api::SplitRulesReloadResult> ReloadSplitRules(Context ctx);
  RouteCall<api::SplitReloadResult> ReloadSplit(Context ctx);
  RouteCall<api::SplitDNSStatusResult> SplitDNSStatus(Context ctx);
  RouteCall<api::SplitDNSMutationResult> SetSplitDNSLocal(Context ctx,
                                                          std::vector<std::string> servers);
  RouteCall<api::SplitDNSMutationResult> ClearSplitDNSLocal(Context ctx);
  RouteCall<api::SplitDNSMutationResult> SetSplitDNSPolicy(Context ctx, std::string policy);
  RouteCall<api::SplitDNSMutationResult> SetSplitDNSFakeIP(Context ctx, bool enabled);
  RouteCall<api::SplitDNSMutationResult> ResetSplitDNS(Context ctx);

 private:
  Client* c_;
};

// The doctor, the trace, the repairs, the logs with the diagnostic log switch, and the daemon
// process's own counters.
class diagnosticsCalls {
 public:
  explicit diagnosticsCalls(Client& c) : c_(&c) {}
  RouteCall<state::DoctorReport> Doctor(Context ctx);
  RouteCall<state::TraceDecision> Trace(Context ctx, std::string target);
  // Both without a request body.
  RouteCall<state::ControlPlaneHelperRepairResult> RepairControlPlaneHelper(Context ctx);
  RouteCall<state::VPNRepairResult> RepairVPN(Context ctx);
  RouteCall<std::vector<state::LogEntry>> Logs(Context ctx);
  RouteCall<state::LogClearResult> ClearLogs(Context ctx);
  // The diagnostic log switch: its current setting, a level with its categories (none: all) for
  // ttl in whole seconds (under a second: the daemon's own limit), and the reset to the default.
  RouteCall<state::DiagnosticLogConfig> DiagnosticsLog(Context ctx);
  RouteCall<state::DiagnosticLogConfig> SetDiagnosticsLog(Context ctx, std::string level,
                                                          std::vector<std::string> categories,
                                                          Duration ttl);
  RouteCall<state::DiagnosticLogConfig> ResetDiagnosticsLog(Context ctx);
  // The daemon process's counters, and a heap profile it writes (after a collection with gc).
  RouteCall<state::RuntimeMetricsStatus> RuntimeMetrics(Context ctx);
  RouteCall<state::HeapProfileResult> HeapProfile(Context ctx, bool gc);

 private:
  Client* c_;
};

// The daemon itself: its release check (stored in its state), its restart and its shutdown.
class daemonCalls {
 public:
  explicit daemonCalls(Client& c) : c_(&c) {}
  RouteCall<state::UpdateStatus> CheckUpdate(Context ctx);
  boost::asio::awaitable<velto::Status> Restart(Context ctx);
  boost::asio::awaitable<velto::Status> Shutdown(Context ctx);

 private:
  Client* c_;
};

}  // namespace velto::control::client
