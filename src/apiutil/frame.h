// The frame of every request to the service backend: the backend's error and its mapping onto the
// sentinel errors, the common headers, the direct HTTP client with its process-wide resolver and
// dialer slots, and the base-URL fallback that walks a list of base URLs under per-attempt and
// total time limits.
//
// Backend traffic must not enter the tunnel: the daemon installs a resolver and a dialer that
// leave through the physical interface (SetDefaultHostResolver, SetDefaultNetworkDialer); the
// command line installs nothing and uses the system's. Clients keep the resolver and dialer that
// were installed when they were built.
//
// Threads: every function may be called from any thread. The coroutines must run on a strand (or a
// single-threaded executor), as every Context-bound Asio operation must.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sentinels.h"
#include "base/time.h"
#include "http/http.h"
#include "state/diagnostics.h"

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

// Sets the headers every backend request carries. The bearer token goes out only when
// `authorized`, the device identifier only when it is not blank.
void SetCommonHeaders(http::Request& req, std::string_view language,
                      std::string_view client_version, std::string_view api_version,
                      bool authorized, std::string_view access_token, std::string_view device_id);

// "1.4.2-beta.1+57" -> {"1.4.2", "57"}; "dev" or blank -> {"0.0.0", "0"}.
std::pair<std::string, std::string> splitClientVersion(std::string_view version);
std::string CanonicalClientVersion(std::string_view version);
std::string ClientBuildNumber(std::string_view version);
// "httpclient/200 %s/%s VeltoCLI/%s(%s)".
std::string buildUserAgentFor(std::string_view os_name, std::string_view os_version,
                              std::string_view client_version);
// The OS version for the User-Agent, "%d(%d.%d.%d)".
extern std::function<std::string()> hostOSVersion;
// The current wall-clock time of the X-Timestamp header.
extern std::function<Time()> nowFunc;

// ---- resolver and dialer slots ----

// The control-plane resolver's last lookup: the daemon status's own record, so that what the
// resolver reports is what the status shows.
using HostResolverStatus = state::ControlPlaneDNSStatus;

// Looks host names up. Must be safe for concurrent use.
class HostResolver {
 public:
  virtual ~HostResolver() = default;
  virtual asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(
      Context ctx, std::string host) = 0;
};
// Optional capabilities of an installed resolver, found by asking it (dynamic_cast).
class hostResolverNetworkChangeHandler {
 public:
  virtual ~hostResolverNetworkChangeHandler() = default;
  virtual void OnNetworkChange() = 0;
};
class hostResolverStatusProvider {
 public:
  virtual ~hostResolverStatusProvider() = default;
  virtual HostResolverStatus GetHostResolverStatus() = 0;
};

// A plain function acting as a resolver.
class HostResolverFunc final : public HostResolver {
 public:
  using Func = std::function<asio::awaitable<Result<std::vector<asio::ip::address>>>(
      Context ctx, std::string host)>;
  explicit HostResolverFunc(Func f) : f_(std::move(f)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx,
                                                                       std::string host) override {
    return f_(std::move(ctx), std::move(host));
  }

 private:
  Func f_;
};

// Opens TCP connections ("tcp", "ip:port" or "host:port"). Must be safe for concurrent use.
class NetworkDialer {
 public:
  virtual ~NetworkDialer() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> DialContext(Context ctx,
                                                                     asio::any_io_executor ex,
                                                                     std::string network,
                                                                     std::string address) = 0;
};

using RestoreFunc = std::function<void()>;
// Installs (or, with nullptr, empties) a slot; the returned function puts back what was there, so
// nested sets undo last-in first-out.
RestoreFunc SetDefaultHostResolver(std::shared_ptr<HostResolver> resolver);
RestoreFunc SetDefaultNetworkDialer(std::shared_ptr<NetworkDialer> dialer);
std::shared_ptr<HostResolver> DefaultHostResolver();
std::shared_ptr<NetworkDialer> DefaultNetworkDialer();
// Certificates every backend client trusts; by default the system's store. Only a test or a
// deployment with its own CA changes it.
RestoreFunc SetDefaultTrustAnchors(http::TrustAnchors anchors);

// Through the installed resolver, else the system's (both families); a fresh list.
asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx, std::string host);
void NotifyDefaultHostResolverNetworkChange();
HostResolverStatus DefaultHostResolverStatus();

// ---- HTTP clients ----

// A client that never uses a proxy and resolves and dials through the installed resolver and
// dialer (each may be absent). A zero timeout means none. These follow redirects and speak plain
// http anywhere: they fetch public files. Requests to the backend go through
// NewBackendHTTPClient.
http::Client NewDirectHTTPClient(Duration timeout, Clock* clock = nullptr);
http::Client NewResolvedHTTPClientWithDialer(Duration timeout,
                                             std::shared_ptr<HostResolver> resolver,
                                             std::shared_ptr<NetworkDialer> dialer,
                                             Clock* clock = nullptr);
// Neither resolver nor dialer: the system resolver and routes decide.
http::Client NewSystemRouteHTTPClient(Duration timeout, Clock* clock = nullptr);
// For every request to the backend (they carry the password and the bearer token): the direct
// client, but a redirect is not followed (the 3xx is the reply, a failed attempt) and plain http
// goes only to a loopback peer (http::ClientOptions::plain_http_loopback_only).
http::Client NewBackendHTTPClient(Duration timeout, Clock* clock = nullptr);
// For a node's own management endpoint, which speaks plain http on the node's address: as the
// direct client, also with no redirects, but plain http may leave the machine.
http::Client NewDirectNodeHTTPClient(Duration timeout);

// ---- base-URL fallback ----

struct APIBaseURLFallbackConfig {
  Duration AttemptTimeout{};  // <= 0: 10 s
  Duration TotalBudget{};     // <= 0: 30 s
  Clock* clock = nullptr;     // the time-outs' clock; nullptr: the system clock
};
APIBaseURLFallbackConfig DefaultAPIBaseURLFallbackConfig();
// Read by the operations, so tests can shorten the limits.
extern std::function<APIBaseURLFallbackConfig()> defaultAPIBaseURLFallbackConfigFunc;

inline const Error ErrNoAPIBaseURL = Error::Sentinel("no API base URL configured");

using TerminalFunc = std::function<bool(const Error&)>;
template <typename T>
using RequestFunc = std::function<asio::awaitable<Result<T>>(
    Context attempt_ctx, http::Client& client, std::string base_url)>;

// One attempt's outcome for the loop: an empty error on success.
using AttemptFunc = std::function<asio::awaitable<Error>(Context attempt_ctx, http::Client& client,
                                                         const std::string& base_url)>;
asio::awaitable<Status> runAPIBaseURLFallback(Context ctx, std::vector<std::string> base_urls,
                                              APIBaseURLFallbackConfig cfg, TerminalFunc terminal,
                                              AttemptFunc attempt);

// Walks the base URLs in order (wrapping around) until one attempt succeeds, an error is
// terminal, the attempts run out or the budget ends; returns the first success or the last error.
template <typename T>
asio::awaitable<Result<T>> DoWithAPIBaseURLFallback(Context ctx, std::vector<std::string> base_urls,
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
  Status st = co_await runAPIBaseURLFallback(std::move(ctx), std::move(base_urls), cfg,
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
