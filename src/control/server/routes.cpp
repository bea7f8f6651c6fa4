// The route table (all 70 paths, each with one handler) and the steps the handlers share.
#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "base/io_pool.h"
#include "base/unicode.h"
#include "control/server/handlers.h"

namespace velto::control::server {

// True means the handler may go on; on false the error reply is already written and the handler
// must just return. Rights are looked at last, so a wrong method or version is reported as such
// even to a caller without rights.
bool readShape(Server::Impl& s, ResponseWriter& w, Request& r, std::string_view method,
               bool authorize) {
  if (s.requireMethodVersion(w, r, method)) return false;
  return !authorize || !s.requireDaemonControl(w, r);
}

// For routes that serve several methods: the version and, if asked, the rights are tested here,
// while the method is left to the handler, which ends in methodNotAllowed for those it does not
// serve. A DELETE with a bad version therefore gets 409, not 405.
bool multiShape(Server::Impl& s, ResponseWriter& w, Request& r, bool authorize) {
  if (Status st = api::requireVersion(r.header.Get(api::kControlVersionHeader)); !st) {
    writeError(w, 409, s.version, st.error());
    return false;
  }
  return !authorize || !s.requireDaemonControl(w, r);
}

void methodNotAllowed(Server::Impl& s, ResponseWriter& w, Request& r) {
  writeError(w, 405, s.version, errors::Errorf("method %s not allowed", r.method));
}

// The reverse order of multiShape: an unlisted method gets 405 whatever its version. No rights are
// tested, so a route that needs them has to ask for them itself.
bool methodFirst(Server::Impl& s, ResponseWriter& w, Request& r,
                 std::initializer_list<std::string_view> methods) {
  if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) {
    writeError(w, 405, s.version, Error::New("method not allowed"));
    return false;
  }
  if (Status st = api::requireVersion(r.header.Get(api::kControlVersionHeader)); !st) {
    writeError(w, 409, s.version, st.error());
    return false;
  }
  return true;
}

namespace {

// The digit's value, 0 to 15, or -1 for any other character, which Unescape takes as a malformed
// escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component; a malformed escape is kept as it stands.
std::string Unescape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && HexDigit(in[i + 1]) >= 0 &&
               HexDigit(in[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash, and the two digits are skipped. Decoded output is
      // not scanned again, so "%2541" becomes "%41" and not "A". An escape cut short by the end of
      // the text, such as "%2", fails the length test and is copied as it is.
      out.push_back(static_cast<char>(HexDigit(in[i + 1]) * 16 + HexDigit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// The decoded value of the first field with that name: in "a=1;b=2&b=3" the key "b" gives "2". A
// missing key and a key without a value both give an empty string, so a caller cannot tell them
// apart.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find_first_of("&;");
    std::string_view part = query.substr(0, amp);
    // The last field has no separator after it. Without this test npos + 1 would wrap to 0, substr
    // would return the same query again, and the loop would not end on a key that is absent.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = part.find('=');
    // Names are compared after decoding, so "%61=1" matches "a". Without an equals sign substr
    // takes the whole field as the name.
    if (Unescape(part.substr(0, eq)) != key) continue;
    // The same wrap to 0 is avoided here: a bare "follow" would otherwise return its own name as
    // its value.
    return eq == std::string_view::npos ? std::string() : Unescape(part.substr(eq + 1));
  }
  return {};
}

// False on a user's own socket, and also when the context carries no connection info.
bool onServiceSocket(const Request& r) {
  std::shared_ptr<const connInfo> info = connInfoFromContext(r.ctx);
  return info != nullptr && info->servicePipe;
}

bool requireAdministrator(Server::Impl& s, ResponseWriter& w, Request& r) {
  if (!onServiceSocket(r)) return true;  // a per-user daemon's socket admits only its own user
  controlCaller c = controlCallerFromRequest(r);
  // The error comes first: a caller whose identity could not be resolved is refused whatever its
  // flags say. The operator group alone is not enough here, only administrators and root pass.
  if (!c.Err && (c.IsAdmin || c.IsSystem)) return true;
  writeError(w, 403, s.version,
             errors::Errorf("%w: administrator rights are required for this operation",
                            ErrAuthentication));
  return false;
}

namespace {

using HandlerFunc = void (*)(Server::Impl&, ResponseWriter&, Request&);
using CoroutineFunc = boost::asio::awaitable<void> (*)(Server::Impl&, ResponseWriter&, Request&);

// How a route runs: a coroutine on the connection's strand; a plain function on the pool's
// blocking side (it may wait on a lock or the backend); or a plain function that only reads
// memory under short locks, run inline (the status poll).
struct RouteEntry {
  std::string_view path;
  // Each entry sets either this or the coroutine. buildRoutes looks at the coroutine first and
  // otherwise calls this without a null test, so an entry with neither would crash on its first
  // request.
  HandlerFunc handler = nullptr;
  CoroutineFunc coroutine = nullptr;
  // Read only for plain functions. An inlined handler holds the connection's strand until it
  // returns, so it must not wait on files or the backend.
  bool inlined = false;
};

// In a plain braced entry the second value lands in handler, so coroutines need this helper to
// reach their own field.
constexpr RouteEntry Coroutine(std::string_view path, CoroutineFunc f) {
  return RouteEntry{.path = path, .coroutine = f};
}

// These 68 entries and the two internal routes make up kRouteCount, which has to change with the
// table. Paths are matched exactly, so "/v1/nodes/" is not "/v1/nodes". A path entered twice would
// go unnoticed: emplace keeps the first and drops the second.
constexpr RouteEntry kRoutes[] = {
    {"/v1/version", handleVersion},
    {.path = "/v1/status", .handler = handleStatus, .inlined = true},
    {"/v1/traffic", handleTraffic},
    {"/v1/doctor", handleDoctor},
    Coroutine("/v1/nodes", handleNodes),
    Coroutine("/v1/nodes/groups", handleNodeGroups),
    Coroutine("/v1/nodes/groups/show", handleNodeGroupShow),
    Coroutine("/v1/nodes/refresh", handleNodesRefresh),
    {"/v1/nodes/select", handleNodesSelect},
    Coroutine("/v1/nodes/favorite", handleNodesFavorite),
    {"/v1/profiles", handleProfiles},
    {"/v1/profiles/import", handleProfilesImport},
    {"/v1/profiles/import-content", handleProfilesImportContent},
    {"/v1/profiles/update-metadata", handleProfilesUpdateMetadata},
    {"/v1/profiles/read-content", handleProfilesReadContent},
    {"/v1/profiles/update-content", handleProfilesUpdateContent},
    {"/v1/profiles/show", handleProfilesShow},
    {"/v1/profiles/delete", handleProfilesDelete},
    {"/v1/profiles/delete-by-id", handleProfilesDeleteByID},
    Coroutine("/v1/profiles/connect-by-id", handleProfilesConnectByID),
    {"/v1/profiles/select", handleProfilesSelect},
    Coroutine("/v1/connect", handleConnect),
    Coroutine("/v1/disconnect", handleDisconnect),
    Coroutine("/v1/mode", handleMode),
    Coroutine("/v1/local-network", handleLocalNetwork),
    Coroutine("/v1/proxy/listen", handleProxyListen),
    Coroutine("/v1/proxy/proxy-lan", handleProxyLAN),
    {"/v1/proxy/repair", handleProxyRepair},
    {"/v1/proxy/system-proxy", handleProxySystemProxy},
    {"/v1/proxy/system-proxy/desired", handleProxyDesired},
    {"/v1/proxy/system-proxy/agent", handleProxyAgentStatus},
    Coroutine("/v1/kill-switch", handleKillSwitch),
    Coroutine("/v1/kill-switch/mode", handleKillSwitchMode),
    Coroutine("/v1/kill-switch/allow-lan", handleKillSwitchAllowLAN),
    Coroutine("/v1/kill-switch/repair", handleKillSwitchRepair),
    {"/v1/control-plane/helper/repair", handleControlPlaneHelperRepair},
    Coroutine("/v1/vpn/repair", handleVPNRepair),
    {"/v1/split/rules/path", handleSplitRulesPath},
    {"/v1/split/rules", handleSplitRules},
    {"/v1/split/rules/add", handleSplitRulesAdd},
    {"/v1/split/rules/remove", handleSplitRulesRemove},
    {"/v1/split/rules/import", handleSplitRulesImport},
    {"/v1/split/rules/reload", handleSplitRulesReload},
    {"/v1/split/reload", handleSplitReload},
    {"/v1/split/dns", handleSplitDNS},
    {"/v1/split/dns/local", handleSplitDNSLocal},
    {"/v1/split/dns/policy", handleSplitDNSPolicy},
    {"/v1/split/dns/fake-ip", handleSplitDNSFakeIP},
    {"/v1/split/dns/reset", handleSplitDNSReset},
    {"/v1/trace", handleTrace},
    Coroutine("/v1/user", handleUser),
    Coroutine("/v1/account/purchase-url", handleAccountPurchaseURL),
    Coroutine("/v1/session/login", handleLogin),
    Coroutine("/v1/session/logout", handleLogout),
    {"/v1/logs/stream", handleLogs},
    {"/v1/logs/clear", handleLogsClear},
    {"/v1/logs/diagnostics", handleLogsDiagnostics},
    {"/v1/diagnostics/runtime/metrics", handleRuntimeMetrics},
    {"/v1/diagnostics/runtime/heap-profile", handleHeapProfile},
    {"/v1/config/import/qt", handleImportQT},
    {"/v1/config/path", handleConfigPath},
    Coroutine("/v1/config/api-url", handleConfigAPIURL),
    {"/v1/config/auto-connect", handleConfigAutoConnect},
    {"/v1/config/tcp-fast-open", handleConfigTCPFastOpen},
    {"/v1/config/language", handleConfigLanguage},
    Coroutine("/v1/update/check", handleUpdateCheck),
    Coroutine("/v1/gui/update/check", handleGUIUpdateCheck),
    {"/v1/gui/update/download", handleGUIUpdateDownload},
};

}  // namespace

namespace {

// Gives a plain function the awaitable form that AsyncHandler asks for; the handler has finished
// before the coroutine returns.
boost::asio::awaitable<void> runInline(Handler* h, ResponseWriter& w, Request& r) {
  (*h)(w, r);
  co_return;
}

// A route written as a plain function runs on the pool's blocking side, and the connection's
// coroutine resumes on its strand once it returned. What blocks in them: the store's and the
// profiles' files, the split rules and the logs on disk, the packet filter (the proxy repair),
// the system proxy's settings and the process's heap profile.
boost::asio::awaitable<void> runBlocking(IoPool* pool, Handler* h, ResponseWriter& w, Request& r) {
  // Blocking: a plain route's files, store, packet filter or system proxy (listed above).
  co_await pool->RunBlocking([h, &w, &r] { (*h)(w, r); });
}

AsyncHandler plainRoute(Server::Impl& s, Handler h, bool inlined) {
  // The coroutines receive a raw pointer, so the handler lives on the heap: the pointer stays the
  // same when the route's function object is copied or moved, and holds as long as the table keeps
  // the route.
  auto held = std::make_shared<Handler>(std::move(h));
  if (inlined) {
    return [held](ResponseWriter& w, Request& r) { return runInline(held.get(), w, r); };
  }
  // The pool is read from s at each request, not when the table is built, so it has to be set
  // before the first request and not before this call.
  return
      [&s, held](ResponseWriter& w, Request& r) { return runBlocking(s.pool, held.get(), w, r); };
}

}  // namespace

// The routes keep a reference to s, so the Impl must outlive the returned table.
std::map<std::string, AsyncHandler> buildRoutes(Server::Impl& s, Handler shutdown,
                                                Handler restart) {
  std::map<std::string, AsyncHandler> routes;
  for (const RouteEntry& e : kRoutes) {
    if (e.coroutine != nullptr) {
      // The lambda only passes on the awaitable that f returns and is no coroutine itself. The
      // function pointer is copied into it, so nothing refers to the loop's entry later.
      routes.emplace(std::string(e.path),
                     [&s, f = e.coroutine](ResponseWriter& w, Request& r) { return f(s, w, r); });
      continue;
    }
    routes.emplace(
        std::string(e.path),
        plainRoute(
            s, [&s, h = e.handler](ResponseWriter& w, Request& r) { h(s, w, r); }, e.inlined));
  }
  // The internal routes come from the server as ready handlers, so they have no entry in kRoutes.
  // They run on the blocking side like other plain routes, which leaves the connection's strand
  // free meanwhile.
  routes.emplace("/internal/restart", plainRoute(s, std::move(restart), false));
  routes.emplace("/internal/shutdown", plainRoute(s, std::move(shutdown), false));
  return routes;
}

}  // namespace velto::control::server
