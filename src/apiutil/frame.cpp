#include "apiutil/frame.h"

#include <sys/utsname.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>
#include <cstdio>

#include "apiutil/net.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "http/http.h"
#include "log/diaglog/diaglog.h"
#include "netaddr/text.h"
#include "sensitive/sensitive.h"
#include "state/language.h"

namespace velto::apiutil {
namespace {

using asio::ip::tcp;

constexpr Duration kDefaultAttempt = std::chrono::seconds(10);
constexpr Duration kDefaultBudget = std::chrono::seconds(30);
// The OS name the backend knows this client by.
constexpr std::string_view kUserAgentOSName = "windows";

int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// Host and port of host:port (brackets removed), both empty when the text does not split.
std::pair<std::string, std::string> SplitHostPort(std::string_view addr) {
  return netaddr::SplitHostPort(addr).value_or(std::pair<std::string, std::string>{});
}

// host redacted, port kept; text that does not split is redacted as a host.
std::string redactedAddress(std::string_view addr) {
  auto [host, port] = SplitHostPort(addr);
  if (host.empty() && port.empty()) return sensitive::RedactHost(addr);
  return netaddr::JoinHostPort(sensitive::RedactHost(host), port);
}

std::string JoinAddrs(const std::vector<asio::ip::address>& addrs) {
  std::string out;
  for (const auto& a : addrs) {
    if (!out.empty()) out += ",";
    out += sensitive::RedactHost(a.to_string());
  }
  return out;
}

// Error texts name the addresses dialled ("dial tcp 203.0.113.5:443: ..."), not only hosts.
std::string RedactedErrorText(const Error& err) {
  return sensitive::RedactNetworkText(err.Message());
}

// The diagnostic lines of one connection, with every host and address redacted.
void TraceToDiagLog(const http::TraceEvent& ev) {
  const std::string host = sensitive::RedactHost(ev.host);
  const int64_t ms = Millis(ev.elapsed);
  using K = http::TraceEvent::Kind;
  switch (ev.kind) {
    case K::kResolve:
      if (ev.err) {
        diaglog::Logf("debug", "control",
                      "http resolve failed host=%s network=%s elapsed_ms=%d error=%v", host,
                      ev.network, ms, RedactedErrorText(ev.err));
      } else {
        diaglog::Logf("debug", "control", "http resolved host=%s network=%s addrs=%s elapsed_ms=%d",
                      host, ev.network, JoinAddrs(ev.addrs), ms);
      }
      break;
    case K::kDial:
      if (ev.err) {
        diaglog::Logf("debug", "control",
                      "http dial failed host=%s target=%s network=%s elapsed_ms=%d error=%v", host,
                      redactedAddress(ev.address), ev.network, ms, RedactedErrorText(ev.err));
      } else {
        diaglog::Logf("debug", "control",
                      "http dial ok host=%s target=%s network=%s local=%s remote=%s elapsed_ms=%d",
                      host, redactedAddress(ev.address), ev.network, redactedAddress(ev.local),
                      redactedAddress(ev.remote), ms);
      }
      break;
    case K::kTLSStart:
      diaglog::Logf("debug", "control", "http tls start host=%s network=%s address=%s", host,
                    ev.network, redactedAddress(ev.address));
      break;
    case K::kTLS:
      if (ev.err) {
        diaglog::Logf("debug", "control",
                      "http tls failed host=%s network=%s address=%s elapsed_ms=%d error=%v", host,
                      ev.network, redactedAddress(ev.address), ms, RedactedErrorText(ev.err));
      } else {
        diaglog::Logf(
            "debug", "control",
            "http tls ok host=%s network=%s address=%s negotiated=%s resumed=%t elapsed_ms=%d",
            host, ev.network, redactedAddress(ev.address), ev.negotiated, ev.resumed, ms);
      }
      break;
  }
}

// What a client may be redirected to and where plain http may go.
enum class Reach {
  kAny,      // redirects followed, plain http anywhere: downloads of public files
  kBackend,  // no redirects, plain http only to the loopback
  kNode,     // no redirects, plain http to the node
};

// Backend requests carry the password and the bearer token. They follow no redirect: a 307 or
// 308 would send the body on to wherever the reply names, and the base-URL list, not a reply,
// decides where the backend is. Plain http stays on the machine (see secureAPIBaseURL).
http::Client BuildClient(const BackendEnv& env, Duration timeout, std::shared_ptr<HostResolver> r,
                         std::shared_ptr<NetworkDialer> d, Reach reach) {
  http::ClientOptions o;
  o.timeout = timeout;
  o.follow_redirects = reach == Reach::kAny;
  o.plain_http_loopback_only = reach == Reach::kBackend;
  o.clock = &env.clock;
  o.trust = env.trust;
  o.socket_control = env.socket_control;
  o.trace = TraceToDiagLog;
  if (r) {
    o.resolver = [r](Context ctx, std::string host) {
      return r->LookupIPAddr(std::move(ctx), std::move(host));
    };
  }
  if (d) {
    o.dialer = [d](Context ctx, asio::any_io_executor ex, std::string network,
                   std::string address) {
      return d->DialContext(std::move(ctx), std::move(ex), std::move(network), std::move(address));
    };
  }
  return http::Client(std::move(o));
}

std::string DefaultHostOSVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  int major = 0, minor = 0, patch = 0;
  if (std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch) < 1) return "";
  return Sprintf("%d(%d.%d.%d)", major, major, minor, patch);
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Escape(std::string_view s, bool path) {
  std::string out;
  for (unsigned char c : s) {
    // Go's PathEscape keeps the sub-delimiters and ':' '@' of a segment; QueryEscape writes
    // spaces as '+'.
    bool keep =
        IsUnreserved(c) ||
        (path && std::string_view("$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos);
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      hex::AppendByte(out, c, hex::kUpper);
    }
  }
  return out;
}

}  // namespace

std::function<std::string()> hostOSVersion = DefaultHostOSVersion;

// ---- APIError ----

std::string APIError::Error() const {
  return Sprintf("api %s failed: %s", sensitive::RedactURL(BaseURL), Message);
}

Error apiErrorSentinel(int status, std::string_view code) {
  if (status == 401 || status == 403) return ErrAuthentication;
  if (status == 429) return ErrRateLimited;
  if (status == 404 && code == "004") return ErrNotFound;
  return Error();
}

Error MakeAPIError(APIError e) {
  Error sentinel = apiErrorSentinel(e.StatusCode, e.Code);
  std::vector<Error> causes;
  if (sentinel) causes.push_back(sentinel);
  return Error::Typed(std::move(e), std::move(causes));
}

namespace {
struct ErrorField {
  std::string field, message;
  static constexpr auto kFields = std::tuple{json::Field{"field", &ErrorField::field},
                                             json::Field{"message", &ErrorField::message}};
};
struct apiErrorEnvelope {
  std::string code, message;
  std::vector<ErrorField> errorFields;
  static constexpr auto kFields =
      std::tuple{json::Field{"code", &apiErrorEnvelope::code},
                 json::Field{"message", &apiErrorEnvelope::message},
                 json::Field{"errorFields", &apiErrorEnvelope::errorFields}};
};

struct envelopeCode {
  std::string code;
  static constexpr auto kFields = std::tuple{json::Field{"code", &envelopeCode::code}};
};
struct envelopeMessage {
  std::string message;
  static constexpr auto kFields = std::tuple{json::Field{"message", &envelopeMessage::message}};
};
struct envelopeFields {
  std::vector<ErrorField> errorFields;
  static constexpr auto kFields =
      std::tuple{json::Field{"errorFields", &envelopeFields::errorFields}};
};

// Reads what can be read: each member on its own, so one of a wrong type spoils only itself.
apiErrorEnvelope DecodeEnvelope(std::string_view body) {
  apiErrorEnvelope env;
  Result<boost::json::value> dom = json::Parse(body);
  if (!dom) return env;
  envelopeCode c;
  envelopeMessage m;
  envelopeFields f;
  if (json::Decode(*dom, c)) env.code = c.code;
  if (json::Decode(*dom, m)) env.message = m.message;
  if (json::Decode(*dom, f)) env.errorFields = f.errorFields;
  return env;
}
}  // namespace

Error ParseAPIError(const http::Response& resp, std::string_view base_url) {
  apiErrorEnvelope env = DecodeEnvelope(resp.body);
  std::string message = unicode::TrimSpace(env.message);
  if (message.empty() && !env.errorFields.empty()) {
    const std::string field = unicode::TrimSpace(env.errorFields[0].field);
    const std::string msg = unicode::TrimSpace(env.errorFields[0].message);
    if (!field.empty() && !msg.empty()) {
      message = field + ": " + msg;
    } else if (!msg.empty()) {
      message = msg;
    }
  }
  if (message.empty()) message = resp.Status();
  return MakeAPIError(APIError{std::string(base_url), resp.status_code,
                               unicode::TrimSpace(env.code), std::move(message)});
}

bool IsTerminalAPIClientError(const Error& err) {
  const APIError* e = errors::As<APIError>(err);
  return e != nullptr && e->StatusCode >= 400 && e->StatusCode <= 499;
}

Error RedactHTTPError(const Error& err) {
  if (!err) return err;
  const http::URLError* ue = errors::As<http::URLError>(err);
  if (ue == nullptr || ue->URL.empty()) return err;
  std::string text = err.Message();
  const std::string redacted = sensitive::RedactURL(ue->URL);
  if (text.find(ue->URL) != std::string::npos) {
    ReplaceAll(text, ue->URL, redacted);
  } else {
    text = Sprintf("%s %s: %v", ue->Op, redacted, ue->Err);
  }
  // The cause may name the host on its own ("lookup <host>: ..."): that goes too.
  std::string host;
  if (size_t p = ue->URL.find("://"); p != std::string::npos) {
    std::string_view rest = std::string_view(ue->URL).substr(p + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    auto [h, port] = SplitHostPort(rest);
    host = h.empty() ? std::string(rest) : h;
  }
  if (host.size() > 1) ReplaceAll(text, host, sensitive::RedactHost(host));
  // And the addresses the name was resolved to, or the ones dialled, anywhere in the causes.
  text = sensitive::RedactNetworkText(text);
  return Error::Typed(redactedHTTPError{std::move(text)}, {err});
}

// ---- headers ----

std::pair<std::string, std::string> splitClientVersion(std::string_view version) {
  std::string v = unicode::TrimSpace(version);
  if (v.empty() || unicode::EqualFold(v, "dev")) return {"0.0.0", "0"};
  std::string build = "0";
  std::string rest = v;
  if (size_t plus = v.find('+'); plus != std::string::npos) {
    build = unicode::TrimSpace(std::string_view(v).substr(plus + 1));
    if (build.empty()) build = "0";
    rest = v.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != std::string::npos) rest = rest.substr(0, dash);
  std::string base = unicode::TrimSpace(rest);
  if (base.empty()) base = "0.0.0";
  return {base, build};
}

std::string CanonicalClientVersion(std::string_view version) {
  return splitClientVersion(version).first;
}
std::string ClientBuildNumber(std::string_view version) {
  return splitClientVersion(version).second;
}

std::string buildUserAgentFor(std::string_view os_name, std::string_view os_version,
                              std::string_view client_version) {
  const std::string os = unicode::ToLower(unicode::TrimSpace(os_name));
  const char* label = os == "windows" ? "Windows" : os == "darwin" ? "MacOS" : "Linux";
  std::string ver = unicode::TrimSpace(os_version);
  bool ok = !ver.empty();
  for (unsigned char c : ver) {
    if (c < 33 || c > 126 || c == '/' || c == '\\') ok = false;
  }
  if (!ok) ver = "0.0.0(0.0.0)";
  auto [base, build] = splitClientVersion(client_version);
  return Sprintf("httpclient/200 %s/%s VeltoCLI/%s(%s)", label, ver, base, build);
}

void SetCommonHeaders(http::Request& req, Time now, std::string_view language,
                      std::string_view client_version, std::string_view api_version,
                      bool authorized, std::string_view access_token, std::string_view device_id) {
  req.header.Set("Content-Type", "application/json");
  req.header.Set("accept", "application/json");
  req.header.Set("api-version", api_version);
  auto [tag, found] = state::NormalizeLanguage(language);
  req.header.Set("Accept-Language", found ? tag : "en-US");
  req.header.Set("app-version-num", ClientBuildNumber(client_version));
  req.header.Set("product-identifier", "VeltoCLI");
  req.header.Set("X-Timestamp", std::to_string(now.Unix()));
  req.header.Set("User-Agent", buildUserAgentFor(kUserAgentOSName,
                                                 hostOSVersion ? hostOSVersion() : std::string(),
                                                 client_version));
  if (authorized) req.header.Set("Authorization", "Bearer " + std::string(access_token));
  const std::string device = unicode::TrimSpace(device_id);
  if (!device.empty()) req.header.Set("device-identifier", device);
}

// ---- the environment's resolver ----

asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context ctx,
                                                                     const BackendEnv& env,
                                                                     std::string host) {
  if (std::shared_ptr<HostResolver> r = env.resolver) {
    Result<std::vector<asio::ip::address>> got = co_await r->LookupIPAddr(ctx, host);
    if (!got) co_return got;
    co_return std::vector<asio::ip::address>(got->begin(), got->end());
  }
  co_return co_await http::SystemResolve(std::move(ctx), std::move(host));
}

void NotifyDefaultHostResolverNetworkChange(const BackendEnv& env) {
  if (auto* h = dynamic_cast<hostResolverNetworkChangeHandler*>(env.resolver.get())) {
    h->OnNetworkChange();
  }
}

HostResolverStatus DefaultHostResolverStatus(const BackendEnv& env) {
  if (auto* p = dynamic_cast<hostResolverStatusProvider*>(env.resolver.get())) {
    return p->GetHostResolverStatus();
  }
  return {};
}

// ---- clients ----

http::Client NewDirectHTTPClient(const BackendEnv& env, Duration timeout) {
  return BuildClient(env, timeout, env.resolver, env.dialer, Reach::kAny);
}

http::Client NewResolvedHTTPClientWithDialer(const BackendEnv& env, Duration timeout,
                                             std::shared_ptr<HostResolver> resolver,
                                             std::shared_ptr<NetworkDialer> dialer) {
  return BuildClient(env, timeout, std::move(resolver), std::move(dialer), Reach::kAny);
}

http::Client NewSystemRouteHTTPClient(const BackendEnv& env, Duration timeout) {
  return BuildClient(env, timeout, nullptr, nullptr, Reach::kAny);
}

http::Client NewBackendHTTPClient(const BackendEnv& env, Duration timeout) {
  return BuildClient(env, timeout, env.resolver, env.dialer, Reach::kBackend);
}

http::Client NewDirectNodeHTTPClient(const BackendEnv& env, Duration timeout) {
  return BuildClient(env, timeout, env.resolver, env.dialer, Reach::kNode);
}

// ---- fallback ----

std::string ErrorLogText(const Error& err) { return err.Message(); }

APIBaseURLFallbackConfig DefaultAPIBaseURLFallbackConfig() {
  return {kDefaultAttempt, kDefaultBudget};
}

std::pair<Context, CancelFunc> apiLimitContext(const Context& parent, Duration limit,
                                               Clock& clock) {
  if (limit <= Duration::zero()) return {parent, CancelFunc()};
  if (std::optional<MonoTime> dl = parent.Deadline()) {
    if (*dl - clock.Monotonic() <= limit) return {parent, CancelFunc()};
  }
  return Context::WithTimeout(parent, limit, clock);
}

asio::awaitable<Status> runAPIBaseURLFallback(Context ctx, const BackendEnv& env,
                                              std::vector<std::string> base_urls,
                                              APIBaseURLFallbackConfig cfg, TerminalFunc terminal,
                                              AttemptFunc attempt) {
  if (base_urls.empty()) co_return Fail(ErrNoAPIBaseURL);
  const Duration attempt_limit =
      cfg.AttemptTimeout > Duration::zero() ? cfg.AttemptTimeout : kDefaultAttempt;
  const Duration budget = cfg.TotalBudget > Duration::zero() ? cfg.TotalBudget : kDefaultBudget;
  Clock& clock = env.clock;

  auto [bctx, bcancel] = apiLimitContext(ctx, budget, clock);
  CancelOnExit end_budget{bcancel};

  http::Client client = NewBackendHTTPClient(env, attempt_limit);
  size_t attempts =
      static_cast<size_t>((budget.count() + attempt_limit.count() - 1) / attempt_limit.count());
  attempts = std::max(attempts, size_t{1});
  attempts = std::max(attempts, base_urls.size());

  Error last;
  size_t ran = 0;
  // Every attempt failed: the last one's error is the run's, as it stands; how many other base
  // URLs were tried goes to the log, where a reader of the failure looks for the walk.
  auto failed = [&]() -> Error {
    const size_t others = std::min(ran, base_urls.size()) - 1;
    diaglog::Logf("debug", "control",
                  "api fallback failed attempts=%d other_base_urls=%d error=%v", ran, others, last);
    return last;
  };
  for (size_t i = 0; i < attempts; ++i) {
    if (Error e = bctx.Err()) {
      co_return Fail(last ? failed() : e);
    }
    const std::string& base = base_urls[i % base_urls.size()];
    const std::string redacted = sensitive::RedactURL(base);
    auto [actx, acancel] = apiLimitContext(bctx, attempt_limit, clock);
    const MonoTime start = clock.Monotonic();
    diaglog::Logf("debug", "control", "api attempt start base_url=%s slot=%d", redacted, i);
    Error err = co_await attempt(actx, client, base);
    acancel();
    ++ran;
    const int64_t ms = Millis(clock.Monotonic() - start);
    if (!err) {
      diaglog::Logf("debug", "control", "api attempt ok base_url=%s slot=%d elapsed_ms=%d",
                    redacted, i, ms);
      co_return Status();
    }
    diaglog::Logf("debug", "control",
                  "api attempt failed base_url=%s slot=%d elapsed_ms=%d error=%v", redacted, i, ms,
                  err);
    last = err;
    if (terminal && terminal(err)) co_return Fail(err);
  }
  co_return Fail(failed());
}

// ---- request helpers ----

std::string trimBaseURL(std::string_view base_url) {
  std::string s = unicode::TrimSpace(base_url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

Result<http::Request> newBackendRequest(std::string method, std::string url, std::string_view what,
                                        std::string body) {
  Result<http::Request> req = http::NewRequest(std::move(method), std::move(url), std::move(body));
  if (!req) return Fail(errors::Errorf("build %s request: %w", what, RedactHTTPError(req.error())));
  return req;
}

asio::awaitable<Result<http::Response>> sendBackendRequest(const Context& ctx, http::Client& client,
                                                           http::Request req, std::string_view what,
                                                           std::string_view base_url) {
  Result<http::Response> resp = co_await client.Do(ctx, std::move(req));
  if (!resp) {
    co_return Fail(errors::Errorf("%s %s: %w", what, sensitive::RedactURL(base_url),
                                  RedactHTTPError(resp.error())));
  }
  co_return resp;
}

}  // namespace velto::apiutil
