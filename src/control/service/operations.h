// The operations of the control service that the control API reaches and that belong to the
// connection, mode, split, diagnostics and update families. `serviceOperations` is the service's
// own answer to each; those whose family has not landed answer ErrControlRouteNotImplemented (so
// the route says 501), and a family's work replaces only its bodies. The control server calls
// them through this interface, so a test can stand a recording double in the service's place.
//
// Below them, the live operations of the repair and configuration routes that need nothing but
// the service's public face and its store.
//
// Threads: every method may be called from any request thread, several at once; the service's
// own locks order them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "control/api/records.h"
#include "control/runtime/caller.h"
#include "control/service/diagnostics.h"
#include "state/daemon_status.h"
#include "state/killswitch.h"
#include "state/mode.h"
#include "state/persistent_state.h"
#include "state/results.h"
#include "state/store.h"

namespace velto::desktopimport {
struct QTImportResult;
}

namespace velto::control {

class Service;
class updateDownloadManager;

class controlOperations {
 public:
  virtual ~controlOperations() = default;

  // ---- connecting ----
  // The connects, the disconnect and the mode, local-network and kill-switch writes are
  // coroutines: they wait for their locks (and a disconnect for the teardown) without parking a
  // thread.
  // The stored reconnect target.
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> ConnectDefault(Context ctx) = 0;
  // A configuration file; `type` is "auto", "veltosocks", "veltovpn" or "wireguard".
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> ConnectConfig(Context ctx,
                                                                            std::string path,
                                                                            std::string type) = 0;
  // An imported profile by name, or by identifier when `by_id`.
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> connectProfile(Context ctx,
                                                                             std::string profile,
                                                                             bool by_id) = 0;
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> ConnectNode(Context ctx,
                                                                          std::string node) = 0;
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> ConnectSmart(
      Context ctx, std::string selector) = 0;
  // A smart connect limited to exactly the named group (passed on even when empty).
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> ConnectGroup(Context ctx,
                                                                           std::string group) = 0;
  virtual boost::asio::awaitable<Result<state::DaemonStatus>> Disconnect() = 0;

  // ---- modes, local network and the proxy ----
  // Only transport, policy, region and the two split profiles of `mode` are set.
  virtual boost::asio::awaitable<Result<state::ModeState>> SetModeContext(
      Context ctx, state::ModeState mode) = 0;
  // "direct" or "protected", already normalised.
  virtual boost::asio::awaitable<Result<state::ModeState>> SetLocalNetworkPreference(
      std::string value) = 0;
  virtual boost::asio::awaitable<Result<state::ModeState>> SetProxyLANPreference(bool on) = 0;
  // A coroutine: it waits for the runtime command lock and the proxy's restart without parking a
  // thread.
  virtual boost::asio::awaitable<Result<state::ProxyListenResult>> SetProxyListenersContext(
      Context ctx, std::vector<state::Listener> listeners, controlCaller caller) = 0;
  virtual Result<state::ModeState> SetSystemProxyPreferenceForCaller(
      const Context& ctx, std::string value, const controlCaller& caller) = 0;
  virtual Result<api::SystemProxyDesiredResponse> SystemProxyDesired() = 0;
  virtual Status ReportSystemProxyAgentStatus(const controlCaller& caller,
                                              state::SystemProxyAgentStatus report) = 0;
  virtual Result<state::ProxyRepairResult> RepairProxyForCallerWithOptions(
      const Context& ctx, bool force, const controlCaller& caller) = 0;

  // ---- the kill switch ----
  virtual Result<state::KillSwitchStatus> KillSwitchStatus(const Context& ctx) = 0;
  // A coroutine: it waits for the locks without parking a thread.
  virtual boost::asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitch(Context ctx,
                                                                                bool enabled) = 0;
  // The mode as sent: "off", "on" or "lockdown", compared exactly.
  virtual boost::asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitchMode(
      Context ctx, std::string mode) = 0;
  virtual boost::asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitchAllowLAN(
      Context ctx, bool enabled) = 0;
  virtual boost::asio::awaitable<Result<state::KillSwitchStatus>> RepairKillSwitch(
      Context ctx) = 0;

  // ---- split rules and split DNS ----
  virtual Result<api::SplitRulesListResult> ListSplitRules(std::string kind) = 0;
  virtual Result<api::SplitRuleMutationResult> AddSplitRule(const Context& ctx, std::string kind,
                                                            std::string pattern) = 0;
  virtual Result<api::SplitRuleMutationResult> RemoveSplitRule(const Context& ctx,
                                                               std::string pattern) = 0;
  virtual Result<api::SplitRuleMutationResult> ImportSplitRules(const Context& ctx,
                                                                std::string kind,
                                                                std::string content) = 0;
  virtual Result<api::SplitRulesReloadResult> ReloadSplitRules(const Context& ctx) = 0;
  virtual Result<api::SplitReloadResult> ReloadSplit(const Context& ctx) = 0;
  virtual Result<api::SplitDNSStatusResult> SplitDNSStatus() = 0;
  virtual Result<api::SplitDNSMutationResult> SetSplitDNSLocal(
      const Context& ctx, std::vector<std::string> servers) = 0;
  virtual Result<api::SplitDNSMutationResult> ClearSplitDNSLocal(const Context& ctx) = 0;
  virtual Result<api::SplitDNSMutationResult> SetSplitDNSPolicy(const Context& ctx,
                                                                std::string policy) = 0;
  virtual Result<api::SplitDNSMutationResult> SetSplitDNSFakeIP(const Context& ctx,
                                                                bool enabled) = 0;
  virtual Result<api::SplitDNSMutationResult> ResetSplitDNS(const Context& ctx) = 0;

  // ---- diagnostics and updates ----
  virtual Result<state::DiagnosticLogConfig> DiagnosticsLogSnapshot() = 0;
  virtual Result<state::DiagnosticLogConfig> ConfigureDiagnosticsLog(
      std::string level, std::vector<std::string> categories, int64_t ttl_seconds, bool reset) = 0;
  virtual Result<state::RuntimeMetricsStatus> RuntimeMetrics() = 0;
  virtual Result<state::HeapProfileResult> WriteHeapProfile(bool gc) = 0;
  virtual boost::asio::awaitable<Result<state::UpdateStatus>> CheckUpdate(Context ctx) = 0;
  virtual boost::asio::awaitable<Result<state::UpdateStatus>> CheckGUIUpdate(
      Context ctx, std::string gui_version) = 0;
};

class serviceOperations final : public controlOperations {
 public:
  explicit serviceOperations(Service& svc);

  using DS = state::DaemonStatus;
  using KS = state::KillSwitchStatus;
  using Rules = api::SplitRuleMutationResult;
  using DNS = api::SplitDNSMutationResult;
  template <typename T>
  using awaitable = boost::asio::awaitable<T>;
  awaitable<Result<DS>> ConnectDefault(Context ctx) override;
  awaitable<Result<DS>> ConnectConfig(Context ctx, std::string path, std::string type) override;
  awaitable<Result<DS>> connectProfile(Context ctx, std::string profile, bool by_id) override;
  awaitable<Result<DS>> ConnectNode(Context ctx, std::string node) override;
  awaitable<Result<DS>> ConnectSmart(Context ctx, std::string selector) override;
  awaitable<Result<DS>> ConnectGroup(Context ctx, std::string group) override;
  awaitable<Result<DS>> Disconnect() override;
  awaitable<Result<state::ModeState>> SetModeContext(Context ctx, state::ModeState mode) override;
  awaitable<Result<state::ModeState>> SetLocalNetworkPreference(std::string value) override;
  awaitable<Result<state::ModeState>> SetProxyLANPreference(bool on) override;
  awaitable<Result<state::ProxyListenResult>> SetProxyListenersContext(
      Context ctx, std::vector<state::Listener> listeners, controlCaller caller) override;
  Result<state::ModeState> SetSystemProxyPreferenceForCaller(const Context& ctx, std::string value,
                                                             const controlCaller& caller) override;
  Result<api::SystemProxyDesiredResponse> SystemProxyDesired() override;
  Status ReportSystemProxyAgentStatus(const controlCaller& caller,
                                      state::SystemProxyAgentStatus report) override;
  Result<state::ProxyRepairResult> RepairProxyForCallerWithOptions(
      const Context& ctx, bool force, const controlCaller& caller) override;
  Result<KS> KillSwitchStatus(const Context& ctx) override;
  boost::asio::awaitable<Result<KS>> SetKillSwitch(Context ctx, bool enabled) override;
  awaitable<Result<KS>> SetKillSwitchMode(Context ctx, std::string mode) override;
  awaitable<Result<KS>> SetKillSwitchAllowLAN(Context ctx, bool enabled) override;
  awaitable<Result<KS>> RepairKillSwitch(Context ctx) override;
  Result<api::SplitRulesListResult> ListSplitRules(std::string kind) override;
  Result<Rules> AddSplitRule(const Context& ctx, std::string kind, std::string pattern) override;
  Result<Rules> RemoveSplitRule(const Context& ctx, std::string pattern) override;
  Result<Rules> ImportSplitRules(const Context& ctx, std::string kind,
                                 std::string content) override;
  Result<api::SplitRulesReloadResult> ReloadSplitRules(const Context& ctx) override;
  Result<api::SplitReloadResult> ReloadSplit(const Context& ctx) override;
  Result<api::SplitDNSStatusResult> SplitDNSStatus() override;
  Result<DNS> SetSplitDNSLocal(const Context& ctx, std::vector<std::string> servers) override;
  Result<DNS> ClearSplitDNSLocal(const Context& ctx) override;
  Result<DNS> SetSplitDNSPolicy(const Context& ctx, std::string policy) override;
  Result<DNS> SetSplitDNSFakeIP(const Context& ctx, bool enabled) override;
  Result<DNS> ResetSplitDNS(const Context& ctx) override;
  Result<state::DiagnosticLogConfig> DiagnosticsLogSnapshot() override;
  Result<state::DiagnosticLogConfig> ConfigureDiagnosticsLog(std::string level,
                                                             std::vector<std::string> categories,
                                                             int64_t ttl_seconds,
                                                             bool reset) override;
  Result<state::RuntimeMetricsStatus> RuntimeMetrics() override;
  Result<state::HeapProfileResult> WriteHeapProfile(bool gc) override;
  boost::asio::awaitable<Result<state::UpdateStatus>> CheckUpdate(Context ctx) override;
  boost::asio::awaitable<Result<state::UpdateStatus>> CheckGUIUpdate(
      Context ctx, std::string gui_version) override;

 private:
  // The diagnostics front end's way back: the service's log.
  class diagnosticsLog final : public diagnosticsFrontEnd::Parent {
   public:
    explicit diagnosticsLog(Service& svc) : svc_(svc) {}
    void Log(std::string_view level, std::string_view message) override;

   private:
    Service& svc_;
  };

  Service& svc_;
  diagnosticsLog diagnostics_log_;
  diagnosticsFrontEnd diagnostics_;
};

// ---- live operations of the repair and configuration routes (repairs.cpp) ----

// The VPN's network repair through the service's repair seam.
boost::asio::awaitable<Result<state::VPNRepairResult>> RepairVPN(Context ctx, Service& svc);
// Not offered on this platform: always ErrControlRouteNotImplemented.
Result<state::ControlPlaneHelperRepairResult> RepairControlPlaneHelper(const Context& ctx);
// The earlier desktop client's settings file, which the control API read with its caller's
// rights: `path` names it in the result and the log; nothing is opened here. On success the
// service reloads its state and logs "imported desktop config path=%s nodes=%d".
Result<desktopimport::QTImportResult> ImportQT(Service& svc, state::Store& store,
                                               std::string_view path, std::string_view content);
// The GUI installer download through the manager, or without one: "idle" for the status and
// the cancel. The start checks the version (trimmed, required) and the release number (above
// 0), then starts the manager's job under `ctx` (the service's background context, so that it
// outlives the request): without a manager "%w: gui update download manager is unavailable"
// (route not implemented); a job for another release running "%w: another gui update download
// is already in progress" and any other refusal "%w: %v", both invalid input.
state::GUIUpdateDownloadStatus GUIUpdateDownloadStatus(updateDownloadManager* manager);
Result<state::GUIUpdateDownloadStatus> StartGUIUpdateDownload(updateDownloadManager* manager,
                                                              const Context& ctx,
                                                              std::string_view version,
                                                              int64_t expected_version_num);
// Cancels a running download (the manager moves it to "canceling") and reports the status.
state::GUIUpdateDownloadStatus CancelGUIUpdateDownload(updateDownloadManager* manager);
// The custom split rules directory and each rule kind's file in it ("tunnel", "direct", "block").
api::SplitRulesPathResult splitRulesPathResult(const config::Paths& paths);

}  // namespace velto::control
