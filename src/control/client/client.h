// The program's own caller of the control API: one HTTP/1.1 request per call over the control
// socket, the reply decoded into the caller's record, failed replies turned back into the shared
// sentinels (control/api/api.h).
//
//   client::Client c = client::NewClient(paths, clock);   // the service's socket first
//   Result<state::DaemonStatus> st = co_await c.Status(ctx);
//
// Who serves a socket is checked before a byte is sent: root for the service's socket, this
// user or root for any other. A socket held by someone else (a squatter on a path it could
// create first) is a dial failure; it never sees a request, so a login's password cannot reach
// it.
//
// Every call but the long ones ("/v1/connect", "/v1/mode") ends after 30 s on the client's clock;
// the caller's context bounds them all. A failed exchange is ErrDaemonUnavailable wrapped with
// the transport error. A daemon whose socket took the connection but gave no reply before a
// deadline (frozen, or stuck) also wraps ErrDaemonNotResponding with the socket holder's pid:
// it is there, so callers must not take it for a stopped daemon. Calls may run from many
// coroutines at once, each on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "control/api/api.h"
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

namespace asio = boost::asio;

// A socket that took the connection but gave no reply before the call's deadline; the error
// that wraps it reads "daemon not responding (pid N)". It comes with ErrDaemonUnavailable.
inline const Error ErrDaemonNotResponding = Error::Sentinel("daemon not responding");

// The overall limit of a call that is not a long route.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(30);

// The routes bounded only by the caller's context.
bool IsLongRoute(std::string_view path);

// The service's socket to try before the paths' own, or none: only when fallback is on, the
// user's default paths have the given ControlAddr, and the service's address differs from it.
std::optional<std::string> serviceFallbackControlAddr(bool fallback, const config::Paths& paths);

// "/v1/split/rules", with "?kind=" and the kind escaped for a query when it is not blank.
std::string SplitRulesListPath(std::string_view kind);

// One reply as it came off the socket.
struct Reply {
  int status = 0;
  std::string status_text;  // "404 Not Found", as the status line gave it
  std::string body;
};

class Client {
 public:
  Client(config::Paths paths, bool fallback, Clock& clock);

  // The addresses a call dials, in order.
  std::vector<std::string> Addresses() const;

  // One exchange: body (when given) sent as is with Content-Type, the reply returned whatever
  // its status. A failed dial or exchange is "%w: %v" with ErrDaemonUnavailable. Without
  // control_header the request carries no control header at all (the single-instance probe).
  asio::awaitable<Result<Reply>> Exchange(Context ctx, std::string method, std::string path,
                                          std::optional<std::string> body,
                                          bool control_header = true);

  // doJSON: the request value (when given) encoded as one compact JSON value and a line feed; a
  // reply below 400 decoded into out (when given; undeclared keys ignored, a decode failure
  // returned unchanged); 400 and above classified into the shared sentinels.
  template <typename Req, typename Out>
  asio::awaitable<velto::Status> doJSON(Context ctx, std::string method, std::string path,
                                        const Req* value, Out* out);

  // ---- status and catalog ----
  asio::awaitable<Result<state::DaemonStatus>> Status(Context ctx);
  asio::awaitable<Result<state::NodesResponse>> Nodes(Context ctx);
  asio::awaitable<Result<state::CatalogGroupsResponse>> NodeGroups(Context ctx);
  asio::awaitable<Result<state::CatalogGroupMatch>> ShowNodeGroup(Context ctx, std::string group);
  asio::awaitable<Result<state::NodesResponse>> RefreshNodes(Context ctx);
  asio::awaitable<Result<state::DaemonStatus>> SelectNode(Context ctx, std::string node);

  // ---- profiles ----
  asio::awaitable<Result<state::ProfilesResponse>> Profiles(Context ctx);
  asio::awaitable<Result<state::Profile>> ImportProfile(Context ctx, api::profileRequest req);
  asio::awaitable<Result<state::Profile>> ShowProfile(Context ctx, api::profileRequest req);
  asio::awaitable<Result<state::DaemonStatus>> SelectProfile(Context ctx, api::profileRequest req);
  asio::awaitable<Result<state::Profile>> DeleteProfile(Context ctx, api::profileRequest req);

  // ---- connection ----
  asio::awaitable<Result<state::DaemonStatus>> ConnectDefault(Context ctx);
  asio::awaitable<Result<state::DaemonStatus>> ConnectNode(Context ctx, std::string node);
  asio::awaitable<Result<state::DaemonStatus>> ConnectSelector(Context ctx, std::string selector);
  asio::awaitable<Result<state::DaemonStatus>> ConnectProfile(Context ctx, std::string profile);
  asio::awaitable<Result<state::DaemonStatus>> ConnectConfig(Context ctx, std::string path,
                                                             std::string type);
  asio::awaitable<Result<state::DaemonStatus>> ConnectGroup(Context ctx, std::string group);
  asio::awaitable<Result<state::DaemonStatus>> Disconnect(Context ctx);

  // ---- account ----
  asio::awaitable<Result<state::DaemonStatus>> Login(Context ctx, std::string username,
                                                     std::string password, bool remember_me);
  asio::awaitable<Result<state::DaemonStatus>> Logout(Context ctx);
  asio::awaitable<Result<state::UserInfo>> User(Context ctx);

  // ---- settings ----
  asio::awaitable<Result<config::Paths>> ConfigPath(Context ctx);
  asio::awaitable<Result<api::APIURLConfig>> APIBaseURL(Context ctx);
  asio::awaitable<Result<api::APIURLConfig>> SetAPIBaseURL(Context ctx, std::string url);
  asio::awaitable<Result<api::APIURLConfig>> ResetAPIBaseURL(Context ctx);
  asio::awaitable<Result<api::AutoConnectConfig>> AutoConnect(Context ctx);
  asio::awaitable<Result<api::AutoConnectConfig>> SetAutoConnect(Context ctx, std::string value);
  asio::awaitable<Result<api::TCPFastOpenConfig>> TCPFastOpen(Context ctx);
  asio::awaitable<Result<api::TCPFastOpenConfig>> SetTCPFastOpen(Context ctx, std::string mode);
  asio::awaitable<Result<api::LanguageConfig>> Language(Context ctx);
  asio::awaitable<Result<api::LanguageConfig>> SetLanguageIfSource(Context ctx, std::string source,
                                                                   std::string language,
                                                                   std::string if_source);
  asio::awaitable<Result<api::LanguageConfig>> SetLanguage(Context ctx, std::string source,
                                                           std::string language);
  asio::awaitable<Result<desktopimport::QTImportResult>> ImportQT(Context ctx, std::string path);

  // ---- mode and proxy ----
  asio::awaitable<Result<state::ModeState>> SetMode(Context ctx, api::modeRequest req);
  asio::awaitable<Result<state::ModeState>> SetSystemProxyPreference(Context ctx,
                                                                     std::string value);
  asio::awaitable<Result<state::ModeState>> SetLocalNetworkPreference(Context ctx,
                                                                      std::string value);
  asio::awaitable<Result<state::ModeState>> SetProxyLANPreference(Context ctx, bool on);
  // The shared listen address of the local proxy, {"proxy_listeners": [...]}.
  asio::awaitable<Result<state::ProxyListenResult>> SetProxyListeners(
      Context ctx, std::vector<state::Listener> listeners);
  asio::awaitable<Result<api::SystemProxyDesiredResponse>> SystemProxyDesired(Context ctx);
  asio::awaitable<velto::Status> ReportSystemProxyAgentStatus(Context ctx,
                                                              state::SystemProxyAgentStatus report);
  // The daemon's repair of this caller's system proxy: {"force": true}, or {} without force.
  asio::awaitable<Result<state::ProxyRepairResult>> RepairProxyWithOptions(Context ctx, bool force);

  // ---- kill switch ----
  asio::awaitable<Result<state::KillSwitchStatus>> KillSwitch(Context ctx);
  asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitch(Context ctx, bool enabled);
  asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitchAllowLAN(Context ctx, bool enabled);
  // A daemon without the route (the router's 404) is "too old for kill-switch modes".
  asio::awaitable<Result<state::KillSwitchStatus>> SetKillSwitchMode(Context ctx, std::string mode);
  asio::awaitable<Result<state::KillSwitchStatus>> RepairKillSwitch(Context ctx);

  // ---- split rules and split DNS ----
  asio::awaitable<Result<api::SplitRulesPathResult>> SplitRulesPath(Context ctx);
  asio::awaitable<Result<api::SplitRulesListResult>> ListSplitRules(Context ctx, std::string kind);
  asio::awaitable<Result<api::SplitRuleMutationResult>> AddSplitRule(Context ctx, std::string kind,
                                                                     std::string pattern);
  asio::awaitable<Result<api::SplitRuleMutationResult>> RemoveSplitRule(Context ctx,
                                                                        api::splitRuleRequest req);
  asio::awaitable<Result<api::SplitRuleMutationResult>> ImportSplitRules(Context ctx,
                                                                         std::string kind,
                                                                         std::string content);
  asio::awaitable<Result<api::SplitRulesReloadResult>> ReloadSplitRules(Context ctx);
  asio::awaitable<Result<api::SplitReloadResult>> ReloadSplit(Context ctx);
  asio::awaitable<Result<api::SplitDNSStatusResult>> SplitDNSStatus(Context ctx);
  asio::awaitable<Result<api::SplitDNSMutationResult>> SetSplitDNSLocal(
      Context ctx, std::vector<std::string> servers);
  asio::awaitable<Result<api::SplitDNSMutationResult>> ClearSplitDNSLocal(Context ctx);
  asio::awaitable<Result<api::SplitDNSMutationResult>> SetSplitDNSPolicy(Context ctx,
                                                                         std::string policy);
  asio::awaitable<Result<api::SplitDNSMutationResult>> SetSplitDNSFakeIP(Context ctx, bool enabled);
  asio::awaitable<Result<api::SplitDNSMutationResult>> ResetSplitDNS(Context ctx);

  // ---- diagnostics, logs and daemon control ----
  asio::awaitable<Result<state::DoctorReport>> Doctor(Context ctx);
  asio::awaitable<Result<state::TraceDecision>> Trace(Context ctx, std::string target);
  // Both without a request body.
  asio::awaitable<Result<state::ControlPlaneHelperRepairResult>> RepairControlPlaneHelper(
      Context ctx);
  asio::awaitable<Result<state::VPNRepairResult>> RepairVPN(Context ctx);
  asio::awaitable<Result<std::vector<state::LogEntry>>> Logs(Context ctx);
  asio::awaitable<Result<state::LogClearResult>> ClearLogs(Context ctx);
  // The diagnostic log switch: its current setting, a level with its categories (none: all) for
  // ttl in whole seconds (under a second: the daemon's own limit), and the reset to the default.
  asio::awaitable<Result<state::DiagnosticLogConfig>> DiagnosticsLog(Context ctx);
  asio::awaitable<Result<state::DiagnosticLogConfig>> SetDiagnosticsLog(
      Context ctx, std::string level, std::vector<std::string> categories, Duration ttl);
  asio::awaitable<Result<state::DiagnosticLogConfig>> ResetDiagnosticsLog(Context ctx);
  // The daemon's own release check, stored in its state.
  asio::awaitable<Result<state::UpdateStatus>> CheckUpdate(Context ctx);
  // The daemon process's counters, and a heap profile it writes (after a collection with gc).
  asio::awaitable<Result<state::RuntimeMetricsStatus>> RuntimeMetrics(Context ctx);
  asio::awaitable<Result<state::HeapProfileResult>> HeapProfile(Context ctx, bool gc);
  asio::awaitable<velto::Status> Restart(Context ctx);
  asio::awaitable<velto::Status> Shutdown(Context ctx);

 private:
  config::Paths paths_;
  bool fallback_;
  Clock* clock_;
};

// The client that tries the service's socket first when paths are the user's default ones.
Client NewClient(config::Paths paths, Clock& clock);
// The client that dials only the paths' own socket.
Client NewDirectClient(config::Paths paths, Clock& clock);

// The peer a socket must have: root for the service's address, else this process's user or
// root. A leaf seam of the platform's accounts: a test puts a check there that admits the uid
// of its own peer.
extern std::function<Status(std::string_view address, uid_t peer_uid)> checkSocketOwnerFunc;

// ---- implementation ----

namespace detail {
// The body "{}" of the routes that take an empty command object.
struct EmptyObject {
  static constexpr auto kFields = std::tuple{};
};
}  // namespace detail

template <typename Req, typename Out>
asio::awaitable<velto::Status> Client::doJSON(Context ctx, std::string method, std::string path,
                                              const Req* value, Out* out) {
  std::optional<std::string> body;
  if (value != nullptr) body = api::EncodeJSONBody(*value);
  Result<Reply> reply = co_await Exchange(ctx, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return Fail(reply.error());
  if (reply->status < 400) {
    if (out != nullptr) {
      std::string_view first;
      Error err;
      if (api::detail::SplitFirstValue(reply->body, first, err) == api::detail::FirstValue::kOK) {
        if (velto::Status st = json::Unmarshal(first, *out); !st) co_return Fail(st.error());
      } else if (err) {
        co_return Fail(err);
      } else {
        co_return Fail(ErrEOF);
      }
    }
    co_return velto::Status{};
  }
  co_return Fail(api::ClassifyReply(reply->status, reply->status_text, reply->body));
}

}  // namespace velto::control::client
