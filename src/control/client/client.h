// The program's own caller of the control API: one HTTP/1.1 request per call over the control
// socket, the reply decoded into the caller's record, failed replies turned back into the shared
// sentinels (control/api/api.h).
//
//   client::Client c = client::NewClient(paths, clock);   // the service's socket first
//   Result<state::DaemonStatus> st = co_await c.Status(ctx);
//   Result<state::DaemonStatus> on = co_await c.connection().ConnectNode(ctx, "de-1");
//
// The client is the transport and the status; the other routes are reached through the small
// views of control/client/calls.h, grouped by what they serve.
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
#include "control/client/calls.h"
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

  // The daemon's status record, "GET /v1/status".
  asio::awaitable<Result<state::DaemonStatus>> Status(Context ctx);

  // The routes by what they serve (control/client/calls.h).
  nodeCalls nodes() { return nodeCalls(*this); }
  profileCalls profiles() { return profileCalls(*this); }
  connectionCalls connection() { return connectionCalls(*this); }
  accountCalls account() { return accountCalls(*this); }
  settingsCalls settings() { return settingsCalls(*this); }
  modeCalls modes() { return modeCalls(*this); }
  killSwitchCalls killSwitch() { return killSwitchCalls(*this); }
  splitCalls split() { return splitCalls(*this); }
  diagnosticsCalls diagnostics() { return diagnosticsCalls(*this); }
  daemonCalls daemon() { return daemonCalls(*this); }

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
