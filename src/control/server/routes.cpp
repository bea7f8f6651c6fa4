// The route table: all 70 paths with their methods, handler shape and authorisation mark. The
// shape steps run for real (method and version in the shape's order, the authorisation repeat,
// the lenient decode into the route's request record); until a family's handlers are written,
// each route then answers 501 with the route-not-implemented sentinel.
#include <algorithm>
#include <initializer_list>

#include "base/format.h"
#include "control/api/records.h"
#include "control/server/internal.h"
#include "state/daemon_status.h"

namespace velto::control::server {

namespace {

enum class Shape : uint8_t {
  kRead,         // one method, no body
  kCommand,      // POST with a body
  kMulti,        // version first, then the method among several
  kMethodFirst,  // several methods, the method checked before the version
};

enum class Body : uint8_t { kNone, kLenient, kRequired, kProfileLimited };

using DecodeFunc = Status (*)(std::string_view body);

template <typename T>
Status Lenient(std::string_view body) {
  T v;
  return api::decodeJSONBody(body, v);
}

template <typename T>
Status Required(std::string_view body) {
  T v;
  return api::decodeRequiredJSONBody(body, v);
}

struct Route {
  std::string_view path;
  Shape shape;
  std::vector<std::string_view> methods;
  bool authorize = false;          // A: requireDaemonControl repeated by the handler
  bool authorizePostOnly = false;  // A on the POST branch only
  Body body = Body::kNone;         // of the POST (or single) branch
  DecodeFunc decode = nullptr;
  size_t limit = 0;  // Body::kProfileLimited: the largest accepted body
};

template <typename T>
Route Cmd(std::string_view path, bool a, Body body = Body::kLenient, size_t limit = 0) {
  return Route{path,
               Shape::kCommand,
               {"POST"},
               a,
               false,
               body,
               body == Body::kRequired ? &Required<T> : &Lenient<T>,
               limit};
}
Route Get(std::string_view path, bool a) { return Route{path, Shape::kRead, {"GET"}, a}; }
Route Post(std::string_view path, bool a) { return Route{path, Shape::kRead, {"POST"}, a}; }
template <typename T>
Route Multi(std::string_view path, std::vector<std::string_view> methods, bool a,
            Shape shape = Shape::kMulti) {
  return Route{path, shape, std::move(methods), a, false, Body::kLenient, &Lenient<T>};
}
Route MultiNoBody(std::string_view path, std::vector<std::string_view> methods, bool a,
                  Shape shape) {
  return Route{path, shape, std::move(methods), a};
}

std::vector<Route> Table() {
  using namespace api;
  constexpr size_t kContent = 6324224, kMetadata = 32768, kSmall = 4096;
  constexpr Body kP = Body::kProfileLimited;
  std::vector<Route> t = {
      Get("/v1/version", false),
      Get("/v1/status", false),
      Get("/v1/traffic", false),
      MultiNoBody("/v1/doctor", {"GET", "POST"}, false, Shape::kMethodFirst),
      Get("/v1/nodes", false),
      Get("/v1/nodes/groups", false),
      Cmd<nodeGroupRequest>("/v1/nodes/groups/show", false),
      Post("/v1/nodes/refresh", true),
      Cmd<nodeSelectionRequest>("/v1/nodes/select", true, Body::kRequired),
      Cmd<nodeFavoriteRequest>("/v1/nodes/favorite", true),
      Get("/v1/profiles", false),
      Cmd<profileRequest>("/v1/profiles/import", true),
      Cmd<profileContentRequest>("/v1/profiles/import-content", true, kP, kContent),
      Cmd<profileUpdateMetadataRequest>("/v1/profiles/update-metadata", true, kP, kMetadata),
      Cmd<profileRequest>("/v1/profiles/read-content", true, kP, kSmall),
      Cmd<profileUpdateContentRequest>("/v1/profiles/update-content", true, kP, kContent),
      Cmd<profileRequest>("/v1/profiles/show", false),
      Cmd<profileRequest>("/v1/profiles/delete", true, kP, kSmall),
      Cmd<profileRequest>("/v1/profiles/delete-by-id", true, kP, kSmall),
      Cmd<profileRequest>("/v1/profiles/connect-by-id", true, kP, kSmall),
      Cmd<profileRequest>("/v1/profiles/select", true),
      Cmd<connectRequest>("/v1/connect", true),
      Post("/v1/disconnect", true),
      Cmd<modeRequest>("/v1/mode", true),
      Cmd<proxyToggleRequest>("/v1/local-network", true),
      Cmd<proxyListenersRequest>("/v1/proxy/listen", true),
      Cmd<proxyToggleRequest>("/v1/proxy/proxy-lan", true),
      Cmd<proxyRepairRequest>("/v1/proxy/repair", false),
      Cmd<proxyToggleRequest>("/v1/proxy/system-proxy", true),
      Get("/v1/proxy/system-proxy/desired", false),
      Cmd<state::SystemProxyAgentStatus>("/v1/proxy/system-proxy/agent", false),
      Multi<killSwitchRequest>("/v1/kill-switch", {"GET", "POST"}, true),
      Multi<killSwitchModeRequest>("/v1/kill-switch/mode", {"POST"}, true),
      Multi<killSwitchRequest>("/v1/kill-switch/allow-lan", {"GET", "POST"}, true),
      Post("/v1/kill-switch/repair", true),
      Post("/v1/control-plane/helper/repair", false),
      Post("/v1/vpn/repair", false),
      Get("/v1/split/rules/path", true),
      Get("/v1/split/rules", true),
      Cmd<splitRuleRequest>("/v1/split/rules/add", true),
      Cmd<splitRuleRequest>("/v1/split/rules/remove", true),
      Cmd<splitRuleRequest>("/v1/split/rules/import", true),
      Post("/v1/split/rules/reload", true),
      Post("/v1/split/reload", true),
      Get("/v1/split/dns", true),
      Multi<splitDNSLocalRequest>("/v1/split/dns/local", {"POST", "DELETE"}, true,
                                  Shape::kMethodFirst),
      Cmd<splitDNSPolicyRequest>("/v1/split/dns/policy", true),
      Cmd<splitDNSFakeIPRequest>("/v1/split/dns/fake-ip", true),
      Post("/v1/split/dns/reset", true),
      Cmd<traceRequest>("/v1/trace", false, Body::kRequired),
      Get("/v1/user", false),
      Get("/v1/account/purchase-url", true),
      Cmd<loginRequest>("/v1/session/login", true),
      Post("/v1/session/logout", true),
      Get("/v1/logs/stream", false),
      Post("/v1/logs/clear", true),
      Multi<diagnosticLogRequest>("/v1/logs/diagnostics", {"GET", "POST"}, false),
      Get("/v1/diagnostics/runtime/metrics", false),
      Cmd<heapProfileRequest>("/v1/diagnostics/runtime/heap-profile", true),
      Cmd<qtImportRequest>("/v1/config/import/qt", true),
      Get("/v1/config/path", false),
      Multi<apiURLRequest>("/v1/config/api-url", {"GET", "POST", "DELETE"}, true),
      Multi<autoConnectRequest>("/v1/config/auto-connect", {"GET", "POST"}, true),
      Multi<tcpFastOpenRequest>("/v1/config/tcp-fast-open", {"GET", "POST"}, true),
      Multi<languageRequest>("/v1/config/language", {"GET", "POST"}, true),
      Post("/v1/update/check", false),
      Cmd<guiUpdateCheckRequest>("/v1/gui/update/check", false),
      Multi<guiUpdateDownloadRequest>("/v1/gui/update/download", {"GET", "POST", "DELETE"}, true,
                                      Shape::kMethodFirst),
  };
  for (Route& r : t) {
    if (r.path == "/v1/logs/diagnostics") r.authorizePostOnly = true;
  }
  return t;
}

// The shape steps of one route, then the sentinel of a route not built yet.
void Serve(Server::Impl& s, const Route& route, ResponseWriter& w, Request& r) {
  bool has_method =
      std::find(route.methods.begin(), route.methods.end(), r.method) != route.methods.end();
  switch (route.shape) {
    case Shape::kRead:
    case Shape::kCommand:
      if (s.requireMethodVersion(w, r, route.methods.front())) return;
      break;
    case Shape::kMethodFirst:
      if (!has_method) {
        writeError(w, 405, s.version, Error::New("method not allowed"));
        return;
      }
      if (Status st = api::requireVersion(r.header.Get(api::kControlVersionHeader)); !st) {
        writeError(w, 409, s.version, st.error());
        return;
      }
      break;
    case Shape::kMulti:
      if (Status st = api::requireVersion(r.header.Get(api::kControlVersionHeader)); !st) {
        writeError(w, 409, s.version, st.error());
        return;
      }
      break;
  }
  bool authorize = route.authorize && (!route.authorizePostOnly || r.method == "POST");
  if (authorize && s.requireDaemonControl(w, r)) return;
  if (route.shape == Shape::kMulti && !has_method) {
    writeError(w, 405, s.version, errors::Errorf("method %s not allowed", r.method));
    return;
  }
  bool decodes = route.decode != nullptr && (route.shape == Shape::kCommand || r.method == "POST");
  if (decodes) {
    if (route.body == Body::kProfileLimited) {
      if (r.body.size() > route.limit) {
        writeError(w, 413, s.version, Error::New("profile request is too large"));
        return;
      }
      std::string_view first;
      Error err;
      if (api::detail::SplitFirstValue(r.body, first, err) != api::detail::FirstValue::kOK ||
          !route.decode(r.body)) {
        writeError(w, 400, s.version, Error::New("invalid profile request"));
        return;
      }
    } else if (Status st = route.decode(r.body); !st) {
      writeError(w, 400, s.version, st.error());
      return;
    }
  }
  s.writeBusinessError(w, ErrControlRouteNotImplemented);
}

}  // namespace

std::map<std::string, Handler> buildRoutes(Server::Impl& s, Handler shutdown, Handler restart) {
  std::map<std::string, Handler> routes;
  for (Route& route : Table()) {
    routes.emplace(std::string(route.path),
                   [&s, route](ResponseWriter& w, Request& r) { Serve(s, route, w, r); });
  }
  routes.emplace("/internal/restart", std::move(restart));
  routes.emplace("/internal/shutdown", std::move(shutdown));
  return routes;
}

}  // namespace velto::control::server
