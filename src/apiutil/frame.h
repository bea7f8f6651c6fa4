// The frame of every request to the service backend: the backend's error and its mapping onto the
// sentinel errors, the common headers, the direct HTTP clients built from a backend environment
// (backend_env.h), and the base-URL fallback that walks a list of base URLs under per-attempt and
// total time limits.
//
// The HTTP types are only declared here, so that callers which never send (the pure selection
// and parsing code) do not compile the client's socket headers; senders include http/http.h.
//
// Threads: every function may be called from any thread. The coroutines must run on a strand (or a
// single-threaded executor), as every Context-bound Asio operation must.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apiutil/backend_env.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sentinels.h"
#include "base/time.h"

namespace velto::http {
class Client;
struct Request;
struct Response;
}  // namespace velto::http

namespace velto::apiutil {

namespace asio = boost::asio;

// ---- the backend's error ----

// A failed backend reply. Its text is "api %s failed: %s" with the redacted base URL; it wraps
// the sentinel its status maps to (401 and 403: authentication; 429: rate limit; 404 with code
// "004": not found), so errors::Is finds it.
struct APIError {
  std::string BaseURL;  // the base URL that was tried, unredacted
  int StatusCode = 0;
  std::string Code;     // trimmed; often empty
  std::string Message;  // never empty when made by ParseAPIError

  std::string Error() const;
};
Error MakeAPIError(APIError e);
// The sentinel a status and code map to; empty for none.
Error apiErrorSentinel(int status, std::string_view code);

// The reply's error envelope as an APIError (never fails: a body that is not JSON leaves the
// code and message to the status line).
Error ParseAPIError(const http::Response& resp, std::string_view base_url);
// True when the chain holds an APIError with a 4xx status.
bool IsTerminalAPIClientError(const Error& err);

// A transport error with the request's URL redacted from its text; it wraps the original, so
// time-outs and cancellations stay recognisable.
struct redactedHTTPError {
  std::string text;
  std::string Error() const { return text; }
};
Error RedactHTTPError(const Error& err);

// ---- common headers ----

// Sets the headers every backend request carries, stamped with `now`. The bearer token goes out
// only when `authorized`, the device identifier only when it is not blank.
void SetCommonHeaders(http::Request& req, Time now, std::string_view language,
                      std::string_view client_version, std::string_view api_version,
                      bool authorized, std::string_view access_token, std::string_view device_id);

// "1.4.2-beta.1+57" -> {"1.4.2", "57"}; "dev" or blank -> {"0.0.0", "0"}.
std::pair<std::string, std::string> splitClientVersion(std::string_view version);
std::string CanonicalClientVersion(std::string_view version);
std::string ClientBuildNumber(std::string_view version);
// "httpclient/200 %s/%s VeltoCLI/%s(%s)".
std::string buildUserAgentFor(std::string_view os_name, std::string_view os_version,
                              std::string_view client_version);
// The OS version for the User-Agent, "%d(%d.%d.%d)": a leaf seam of the platform. A test puts a
// fixed version text there.
extern std::function<std::string()> hostOSVersion;

// ---- HTTP clients ----

// A client that never uses a proxy, resolves and dials through the environment's resolver and
// dialer (each may be absent), trusts its anchors and runs its time-outs on its clock. A zero
// timeout means none. The environment must outlive the client. These follow redirects and speak
// plain http anywhere: they fetch public files. Requests to the backend go through
// NewBackendHTTPClient.
http::Client NewDirectHTTPClient(const BackendEnv& env, Duration timeout);
http::Client NewResolvedHTTPClientWithDialer(const BackendEnv& env, Duration timeout,
                                             std::shared_ptr<HostResolver> resolver,
                                             std::shared_ptr<NetworkDialer> dialer);
// Neither resolver nor dialer: the system resolver and routes decide.
http::Client NewSystemRouteHTTPClient(const BackendEnv& env, Duration timeout);
// For every request to the backend (they carry the password and the bearer token): the direct
// client, but a redirect is not followed (the 3xx is the reply, a failed attempt) and plain http
// goes only to a loopback peer (http::ClientOptions::plain_http_loopback_only).
http::Client NewBackendHTTPClient(const BackendEnv& env, Duration timeout);
// For a node's own management endpoint, which speaks plain http on the node's address: as the
// direct client, also with no redirects, but plain http may leave the machine.
http::Client NewDirectNodeHTTPClient(const BackendEnv& env, Duration timeout);

// ---- base-URL fallback ----

inline const Error ErrNoAPIBaseURL = Error::Sentinel("no API base URL configured");

using TerminalFunc = std::function<bool(const Error&)>;
template <typename T>
using RequestFunc = std::function<asio::awaitable<Result<T>>(
    Context attempt_ctx, http::Client& client, std::string base_url)>;

// One attempt's outcome for the loop: an empty error on success.
using AttemptFunc = std::function<asio::awaitable<Error>(Context attempt_ctx, http::Client& client,
                                                         const std::string& base_url)>;
asio::awaitable<Status> runAPIBaseURLFallback(Context ctx, const BackendEnv& env,
                                              std::vector<std::string> base_urls,
                                              APIBaseURLFallbackConfig cfg, TerminalFunc terminal,
                                              AttemptFunc attempt);

// The text of err for the log (its message).
std::string ErrorLogText(const Error& err);

// Walks the base URLs in order (wrapping around) until one attempt succeeds, an error is
// terminal, the attempts run out or the budget ends; returns the first success, the terminal
// error, or (every attempt failed) the last attempt's error as it stands, with the count of the
// other base URLs tried in the log line "api fallback failed". The attempts share one client of
// the environment; the limits run on its clock.
template <typename T>
asio::awaitable<Result<T>> DoWithAPIBaseURLFallback(Context ctx, const BackendEnv& env,
                                                    std::vector<std::string> base_urls,
                                                    APIBaseURLFallbackConfig cfg,
                                                    TerminalFunc terminal, RequestFunc<T> fn) {
  std::optional<T> out;
  AttemptFunc attempt = [&out, &fn](Context actx, http::Client& client,
                                    const std::string& base) -> asio::awaitable<Error> {
    Result<T> r = co_await fn(std::move(actx), client, base);
    if (!r) co_return r.error();
    out.emplace(std::move(*r));
    co_return Error();
  };
  Status st = co_await runAPIBaseURLFallback(std::move(ctx), env, std::move(base_urls), cfg,
                                             std::move(terminal), std::move(attempt));
  if (!st) co_return Fail(st.error());
  co_return std::move(*out);
}

// The derived context of one limit: the parent itself when the limit is not positive or the
// parent's deadline comes no later; else a child with the limit as its time-out.
std::pair<Context, CancelFunc> apiLimitContext(const Context& parent, Duration limit, Clock& clock);

// ---- request helpers shared by the operations ----

// The base URL trimmed of blanks and of every trailing "/".
std::string trimBaseURL(std::string_view base_url);
// s escaped as one URL path segment (Go's url.PathEscape).
std::string PathEscape(std::string_view s);
// s form-encoded for a query (Go's url.QueryEscape).
std::string QueryEscape(std::string_view s);
// A request whose failure to build reads "build <what> request: <redacted cause>".
Result<http::Request> newBackendRequest(std::string method, std::string url, std::string_view what,
                                        std::string body = {});
// Sends req with client; a transport failure comes back as "<prefix> <redacted base>: <cause>"
// with the cause redacted by RedactHTTPError.
asio::awaitable<Result<http::Response>> sendBackendRequest(const Context& ctx, http::Client& client,
                                                           http::Request req, std::string_view what,
                                                           std::string_view base_url);

}  // namespace velto::apiutil
