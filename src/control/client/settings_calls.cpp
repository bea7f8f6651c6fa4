// The settings, mode, proxy and kill-switch routes.
#include "control/client/calls.h"

#include "control/client/route_call.h"

namespace velto::control::client {

using detail::With;
using detail::WithEmpty;
using detail::Without;

// None of the plain route methods here is a coroutine. The body runs as soon as it is called,
// builds the request and returns the call the helper made, so there is no step here that sees the
// reply or its error.
RouteCall<config::Paths> settingsCalls::ConfigPath(Context ctx) {
  return Without<config::Paths>(*c_, std::move(ctx), "GET", "/v1/config/path");
}
RouteCall<api::APIURLConfig> settingsCalls::APIBaseURL(Context ctx) {
  return Without<api::APIURLConfig>(*c_, std::move(ctx), "GET", "/v1/config/api-url");
}
// The GET, POST and DELETE on this path are told apart by the verb string alone, and all three
// answer with the same APIURLConfig type.
RouteCall<api::APIURLConfig> settingsCalls::SetAPIBaseURL(Context ctx, std::string url) {
  api::apiURLRequest req{std::move(url)};
  // The request is moved into the helper because the local ends when this method returns, while
  // the returned call may be awaited later.
  return With<api::APIURLConfig>(*c_, std::move(ctx), "POST", "/v1/config/api-url", std::move(req));
}
RouteCall<api::APIURLConfig> settingsCalls::ResetAPIBaseURL(Context ctx) {
  return Without<api::APIURLConfig>(*c_, std::move(ctx), "DELETE", "/v1/config/api-url");
}
RouteCall<api::AutoConnectConfig> settingsCalls::AutoConnect(Context ctx) {
  return Without<api::AutoConnectConfig>(*c_, std::move(ctx), "GET", "/v1/config/auto-connect");
}
// The value travels as the text the caller gave. Nothing here checks it, so a bad word shows up
// only in the result of the call.
RouteCall<api::AutoConnectConfig> settingsCalls::SetAutoConnect(Context ctx, std::string value) {
  api::autoConnectRequest req{std::move(value)};
  return With<api::AutoConnectConfig>(*c_, std::move(ctx), "POST", "/v1/config/auto-connect",
                                      std::move(req));
}
RouteCall<api::TCPFastOpenConfig> settingsCalls::TCPFastOpen(Context ctx) {
  return Without<api::TCPFastOpenConfig>(*c_, std::move(ctx), "GET", "/v1/config/tcp-fast-open");
}
RouteCall<api::TCPFastOpenConfig> settingsCalls::SetTCPFastOpen(Context ctx, std::string mode) {
  api::tcpFastOpenRequest req{std::move(mode)};
  return With<api::TCPFastOpenConfig>(*c_, std::move(ctx), "POST", "/v1/config/tcp-fast-open",
                                      std::move(req));
}
RouteCall<api::LanguageConfig> settingsCalls::Language(Context ctx) {
  return Without<api::LanguageConfig>(*c_, std::move(ctx), "GET", "/v1/config/language");
}
// The request is filled by position: source, language, if_source. All three are strings, so
// swapping two of them would still compile and send the wrong fields.
RouteCall<api::LanguageConfig> settingsCalls::SetLanguageIfSource(Context ctx, std::string source,
                                                                  std::string language,
                                                                  std::string if_source) {
  api::languageRequest req{std::move(source), std::move(language), std::move(if_source)};
  return With<api::LanguageConfig>(*c_, std::move(ctx), "POST", "/v1/config/language",
                                   std::move(req));
}
// Delegates with an empty if_source, so both setters share one route and one request layout. A
// change to the request has to be made only in SetLanguageIfSource.
RouteCall<api::LanguageConfig> settingsCalls::SetLanguage(Context ctx, std::string source,
                                                          std::string language) {
  return SetLanguageIfSource(std::move(ctx), std::move(source), std::move(language), "");
}
// Only the path text is sent. This method neither opens the file nor checks that it exists.
RouteCall<desktopimport::QTImportResult> settingsCalls::ImportQT(Context ctx, std::string path) {
  api::qtImportRequest req{std::move(path)};
  return With<desktopimport::QTImportResult>(*c_, std::move(ctx), "POST", "/v1/config/import/qt",
                                             std::move(req));
}

// Takes a finished request, unlike the neighbours that build theirs from single values, so the
// caller decides every field of it.
RouteCall<state::ModeState> modeCalls::SetMode(Context ctx, api::modeRequest req) {
  return With<state::ModeState>(*c_, std::move(ctx), "POST", "/v1/mode", std::move(req));
}
// Shares the proxyToggleRequest type with the local network and proxy LAN setters below. The route
// string alone decides which preference is changed, and the compiler cannot catch a mix-up.
RouteCall<state::ModeState> modeCalls::SetSystemProxyPreference(Context ctx, std::string value) {
  api::proxyToggleRequest req{std::move(value)};
  return With<state::ModeState>(*c_, std::move(ctx), "POST", "/v1/proxy/system-proxy",
                                std::move(req));
}
RouteCall<state::ModeState> modeCalls::SetLocalNetworkPreference(Context ctx, std::string value) {
  api::proxyToggleRequest req{std::move(value)};
  return With<state::ModeState>(*c_, std::move(ctx), "POST", "/v1/local-network", std::move(req));
}
// The request carries a word, not a flag, so the bool is mapped here: true becomes "on" and false
// becomes "off". The two setters above let their callers pass the word themselves.
RouteCall<state::ModeState> modeCalls::SetProxyLANPreference(Context ctx, bool on) {
  api::proxyToggleRequest req{on ? "on" : "off"};
  return With<state::ModeState>(*c_, std::move(ctx), "POST", "/v1/proxy/proxy-lan", std::move(req));
}
// The whole list goes into one request, and an empty list is sent as it is. The answer is a
// ProxyListenResult, not the ModeState the preference setters return.
RouteCall<state::ProxyListenResult> modeCalls::SetProxyListeners(
    Context ctx, std::vector<state::Listener> listeners) {
  api::proxyListenersRequest req{std::move(listeners)};
  return With<state::ProxyListenResult>(*c_, std::move(ctx), "POST", "/v1/proxy/listen",
                                        std::move(req));
}
RouteCall<api::SystemProxyDesiredResponse> modeCalls::SystemProxyDesired(Context ctx) {
  return Without<api::SystemProxyDesiredResponse>(*c_, std::move(ctx), "GET",
                                                  "/v1/proxy/system-proxy/desired");
}
// Returns a bare Status through SendNoReply, so a caller learns whether the report went through
// but gets no value back.
boost::asio::awaitable<velto::Status> modeCalls::ReportSystemProxyAgentStatus(
    Context ctx, state::SystemProxyAgentStatus report) {
  return detail::SendNoReply(*c_, std::move(ctx), "POST", "/v1/proxy/system-proxy/agent",
                             std::move(report));
}
RouteCall<state::ProxyRepairResult> modeCalls::RepairProxyWithOptions(Context ctx, bool force) {
  api::proxyRepairRequest req{force};
  return With<state::ProxyRepairResult>(*c_, std::move(ctx), "POST", "/v1/proxy/repair",
                                        std::move(req));
}

RouteCall<state::KillSwitchStatus> killSwitchCalls::KillSwitch(Context ctx) {
  return Without<state::KillSwitchStatus>(*c_, std::move(ctx), "GET", "/v1/kill-switch");
}
// Uses the same killSwitchRequest as SetKillSwitchAllowLAN, so the path is all that separates
// switching the kill switch from allowing the LAN.
RouteCall<state::KillSwitchStatus> killSwitchCalls::SetKillSwitch(Context ctx, bool enabled) {
  api::killSwitchRequest req{enabled};
  return With<state::KillSwitchStatus>(*c_, std::move(ctx), "POST", "/v1/kill-switch",
                                       std::move(req));
}
RouteCall<state::KillSwitchStatus> killSwitchCalls::SetKillSwitchAllowLAN(Context ctx,
                                                                          bool enabled) {
  api::killSwitchRequest req{enabled};
  return With<state::KillSwitchStatus>(*c_, std::move(ctx), "POST", "/v1/kill-switch/allow-lan",
                                       std::move(req));
}

namespace {
// A coroutine, since it has to look at the error before handing the result on. The context and
// request are taken by value and live in its frame. The client is held by reference and must
// outlive the call.
RouteCall<state::KillSwitchStatus> setKillSwitchModeOn(Client& c, Context ctx,
                                                       api::killSwitchModeRequest req) {
  Result<state::KillSwitchStatus> r = co_await With<state::KillSwitchStatus>(
      c, std::move(ctx), "POST", "/v1/kill-switch/mode", std::move(req));
  // Only the route-not-found error is replaced. The new error wraps ErrControlRouteNotImplemented,
  // so callers can still match it with errors::Is, and its text tells the user what to update. Any
  // other failure, and each success, is returned unchanged below.
  if (!r && errors::Is(r.error(), api::errControlRouteNotFound)) {
    co_return Fail(
        errors::Errorf("%w: Velto daemon is too old for kill-switch modes; update Velto CLI",
                       ErrControlRouteNotImplemented));
  }
  co_return r;
}
}  // namespace

// Hands the client itself to the free coroutine. A member coroutine would keep a pointer to this
// object in its frame and need it alive until the call ended.
RouteCall<state::KillSwitchStatus> killSwitchCalls::SetKillSwitchMode(Context ctx,
                                                                      std::string mode) {
  api::killSwitchModeRequest req{std::move(mode)};
  return setKillSwitchModeOn(*c_, std::move(ctx), std::move(req));
}
RouteCall<state::KillSwitchStatus> killSwitchCalls::RepairKillSwitch(Context ctx) {
  // Goes through WithEmpty, where the other methods without a request value use Without. The
  // helpers are separate, so keep this one when copying the pattern.
  return WithEmpty<state::KillSwitchStatus>(*c_, std::move(ctx), "POST", "/v1/kill-switch/repair");
}

}  // namespace velto::control::client
