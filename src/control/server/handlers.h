// Inside the control server: the steps every handler shares (the three shapes of a route, the
// decoders, the replies) and the handlers themselves, one file per route family.
//
// A handler writes exactly one reply and returns. The shape helpers return false once they have
// written an error reply; the handler then returns at once.
#pragma once

#include <string>
#include <string_view>

#include "base/unicode.h"
#include "control/api/api.h"
#include "control/server/internal.h"
#include "state/profile_store.h"

namespace velto::control::server {

// ---- shapes ----

// The read shape: the one method, then the version; then the authorisation repeat when asked.
bool readShape(Server::Impl& s, ResponseWriter& w, Request& r, std::string_view method,
               bool authorize);
// The multi-method shape's first steps: the version alone, then the authorisation repeat.
bool multiShape(Server::Impl& s, ResponseWriter& w, Request& r, bool authorize);
// The reply of a multi-method route to a method outside its set: 405 "method %s not allowed".
void methodNotAllowed(Server::Impl& s, ResponseWriter& w, Request& r);
// The own order of a few routes: the method among `methods` first (405 "method not allowed"),
// then the version.
bool methodFirst(Server::Impl& s, ResponseWriter& w, Request& r,
                 std::initializer_list<std::string_view> methods);

// The lenient body decode: an empty body leaves req as it is; else 400 "decode request: %w".
template <typename T>
bool decodeBody(Server::Impl& s, ResponseWriter& w, Request& r, T& req) {
  if (Status st = api::decodeJSONBody(r.body, req); !st) {
    writeError(w, 400, s.version, st.error());
    return false;
  }
  return true;
}
// The same for the routes whose body is required: an empty body is 400 "decode request: EOF".
template <typename T>
bool decodeRequiredBody(Server::Impl& s, ResponseWriter& w, Request& r, T& req) {
  if (Status st = api::decodeRequiredJSONBody(r.body, req); !st) {
    writeError(w, 400, s.version, st.error());
    return false;
  }
  return true;
}
// The command shape: POST, the version, the authorisation repeat, the lenient decode.
template <typename T>
bool commandShape(Server::Impl& s, ResponseWriter& w, Request& r, bool authorize, T& req) {
  return readShape(s, w, r, "POST", authorize) && decodeBody(s, w, r, req);
}

// The record with `status`, or the error through writeBusinessError.
template <typename T>
void reply(Server::Impl& s, ResponseWriter& w, const Result<T>& res, int status = 200) {
  if (!res) {
    s.writeBusinessError(w, res.error());
    return;
  }
  writeJSON(w, status, s.version, *res);
}
// The record, or the error with one fixed status; the route-not-implemented sentinel keeps its
// 501, so an operation that has not landed is told apart from a refusal.
template <typename T>
void replyFixed(Server::Impl& s, ResponseWriter& w, const Result<T>& res, int error_status) {
  if (!res) {
    const bool pending = errors::Is(res.error(), ErrControlRouteNotImplemented);
    writeError(w, pending ? 501 : error_status, s.version, res.error());
    return;
  }
  writeJSON(w, 200, s.version, *res);
}

// The first value of `key` in a query string, percent-decoded ("+" is a blank); empty when
// absent.
std::string queryValue(std::string_view query, std::string_view key);

// 403 "velto authentication error: administrator rights are required for this operation" for a
// caller on the service's socket that is neither an administrator nor the system account.
bool requireAdministrator(Server::Impl& s, ResponseWriter& w, Request& r);
// Whether the request came in on the service's socket.
bool onServiceSocket(const Request& r);

// The strict decoder of the profile editor's routes: 413 for a body over `limit` or over the
// server's own limit (`too_large`, the body not read); 400 for a body that is not valid UTF-8,
// holds a "\u" escape that is not valid UTF-16, or is not one JSON value of the record's form
// (an empty body included; white space only may follow the value); 0 once `req` is filled.
template <typename T>
int strictProfileDecode(std::string_view body, bool too_large, size_t limit, T& req) {
  if (too_large || body.size() > limit) return 413;
  if (!unicode::ValidUTF8(body) || !state::ValidProfileJSONUnicode(body) ||
      !json::UnmarshalOne(body, req)) {
    return 400;
  }
  return 0;
}

// The routes that answer a body over the server's limit themselves (the strict profile routes,
// with their own text and headers); the router answers it for every other route.
bool answersOverSizeBody(std::string_view path);

// ---- handlers, by family ----

// status, diagnostics and logs
void handleVersion(Server::Impl& s, ResponseWriter& w, Request& r);
void handleStatus(Server::Impl& s, ResponseWriter& w, Request& r);
void handleTraffic(Server::Impl& s, ResponseWriter& w, Request& r);
void handleDoctor(Server::Impl& s, ResponseWriter& w, Request& r);
void handleTrace(Server::Impl& s, ResponseWriter& w, Request& r);
void handleLogs(Server::Impl& s, ResponseWriter& w, Request& r);
void handleLogsClear(Server::Impl& s, ResponseWriter& w, Request& r);
void handleLogsDiagnostics(Server::Impl& s, ResponseWriter& w, Request& r);
void handleRuntimeMetrics(Server::Impl& s, ResponseWriter& w, Request& r);
void handleHeapProfile(Server::Impl& s, ResponseWriter& w, Request& r);

// nodes and the catalog
boost::asio::awaitable<void> handleNodes(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleNodeGroups(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleNodeGroupShow(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleNodesRefresh(Server::Impl& s, ResponseWriter& w, Request& r);
void handleNodesSelect(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleNodesFavorite(Server::Impl& s, ResponseWriter& w, Request& r);

// profiles
void handleProfiles(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesImport(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesImportContent(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesUpdateMetadata(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesReadContent(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesUpdateContent(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesShow(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesDelete(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProfilesDeleteByID(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleProfilesConnectByID(Server::Impl& s, ResponseWriter& w,
                                                       Request& r);
void handleProfilesSelect(Server::Impl& s, ResponseWriter& w, Request& r);

// connecting and the account session
boost::asio::awaitable<void> handleConnect(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleDisconnect(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleLogin(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleLogout(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleUser(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleAccountPurchaseURL(Server::Impl& s, ResponseWriter& w,
                                                      Request& r);

// mode, local network and the proxy
boost::asio::awaitable<void> handleMode(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleLocalNetwork(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleProxyListen(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleProxyLAN(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProxyRepair(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProxySystemProxy(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProxyDesired(Server::Impl& s, ResponseWriter& w, Request& r);
void handleProxyAgentStatus(Server::Impl& s, ResponseWriter& w, Request& r);

// the kill switch and the repairs
boost::asio::awaitable<void> handleKillSwitch(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleKillSwitchMode(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleKillSwitchAllowLAN(Server::Impl& s, ResponseWriter& w,
                                                      Request& r);
boost::asio::awaitable<void> handleKillSwitchRepair(Server::Impl& s, ResponseWriter& w,
                                                    Request& r);
void handleControlPlaneHelperRepair(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleVPNRepair(Server::Impl& s, ResponseWriter& w, Request& r);

// split rules and split DNS
void handleSplitRulesPath(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitRules(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitRulesAdd(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitRulesRemove(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitRulesImport(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitRulesReload(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitReload(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitDNS(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitDNSLocal(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitDNSPolicy(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitDNSFakeIP(Server::Impl& s, ResponseWriter& w, Request& r);
void handleSplitDNSReset(Server::Impl& s, ResponseWriter& w, Request& r);

// configuration and updates
void handleImportQT(Server::Impl& s, ResponseWriter& w, Request& r);
void handleConfigPath(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleConfigAPIURL(Server::Impl& s, ResponseWriter& w, Request& r);
void handleConfigAutoConnect(Server::Impl& s, ResponseWriter& w, Request& r);
void handleConfigTCPFastOpen(Server::Impl& s, ResponseWriter& w, Request& r);
void handleConfigLanguage(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleUpdateCheck(Server::Impl& s, ResponseWriter& w, Request& r);
boost::asio::awaitable<void> handleGUIUpdateCheck(Server::Impl& s, ResponseWriter& w,
                                                  Request& r);
void handleGUIUpdateDownload(Server::Impl& s, ResponseWriter& w, Request& r);

}  // namespace velto::control::server
