#include "apiutil/directory.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <exception>
#include <set>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "apiutil/nodedata.h"
#include "apiutil/url.h"
#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "config/config.h"
#include "http/http.h"
#include "sensitive/sensitive.h"
#include "state/language.h"
#include "state/store.h"

namespace velto::apiutil {
namespace {

constexpr Duration kFetchLimit = std::chrono::seconds(40);
constexpr Duration kCDNLimit = std::chrono::seconds(25);
constexpr Duration kFreshFor = std::chrono::hours(24);
constexpr Duration kLoopEvery = std::chrono::hours(1);
constexpr std::string_view kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

Error JoinTwo(const Error& a, const Error& b) {
  return Error::Wrap(a.Message() + "\n" + b.Message(), {a, b});
}

struct directoryEnvelope {
  std::string data;
  static constexpr auto kFields = std::tuple{json::Field{"data", &directoryEnvelope::data}};
};

}  // namespace

std::function<std::string()> programVersion = [] {
#ifdef VELTO_VERSION
  return std::string(VELTO_VERSION);
#else
  return std::string("dev");
#endif
};

bool apiDomainsCDNFresh(Time updated_at, Time now) {
  if (updated_at.IsZero()) return false;
  if (updated_at.After(now)) return updated_at.Sub(now) <= kFreshFor;
  return now.Sub(updated_at) <= kFreshFor;
}

std::string HTTPFetchUserAgent(const BackendEnv& env) {
  std::string ua = unicode::TrimSpace(env.fetch_user_agent);
  return ua.empty() ? std::string(kBrowserUserAgent) : ua;
}

bool apiDomainsCDNDisabled(const BackendEnv& env) { return env.directory_disabled; }

bool unsafeAPIBaseHost(std::string_view host_in) {
  const std::string host = unicode::ToLower(unicode::TrimSpace(host_in));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  boost::asio::ip::address a = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_unspecified() || a.is_loopback() || a.is_multicast()) return true;
  if (a.is_v4()) {
    const uint32_t v = a.to_v4().to_uint();
    return (v >> 24) == 10 || (v >> 20) == (172u << 4 | 1) || (v >> 16) == (192u << 8 | 168) ||
           (v >> 16) == (169u << 8 | 254);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

std::pair<std::string, bool> normalizeRemoteAPIBaseURL(std::string_view text) {
  std::string s = defaults::normalizeBaseURL(text);
  if (s.empty()) return {"", false};
  std::optional<ParsedURL> u = ParseURL(s);
  if (!u || u->scheme != "https" || u->host.empty() || u->has_userinfo || u->has_query ||
      u->has_fragment || unsafeAPIBaseHost(u->host)) {
    return {"", false};
  }
  // The scheme as the parser writes it; the rest as given.
  s = "https" + s.substr(s.find(':'));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return {s, true};
}

std::vector<std::string> mergeRemoteAPIDomains(const std::vector<std::string>& fetched,
                                               const std::vector<std::string>& existing) {
  std::vector<std::string> all;
  for (const auto* list : {&fetched, &existing}) {
    for (const std::string& e : *list) {
      auto [url, ok] = normalizeRemoteAPIBaseURL(e);
      if (ok) all.push_back(std::move(url));
    }
  }
  return dedupeBaseURLs(all);
}

Result<std::vector<std::string>> parseAPIDomainsCDNResponse(std::string_view body) {
  directoryEnvelope env;
  if (Status st = json::Unmarshal(body, env); !st) return Fail(st.error());
  Result<std::string> opened = DecryptNodeConnectData(env.data);
  if (!opened) return Fail(errors::Errorf("decrypt domain directory: %w", opened.error()));
  Result<boost::json::value> dom = json::Parse(*opened);
  if (!dom) return Fail(errors::Errorf("decode domain directory: %w", dom.error()));
  if (!dom->is_object()) {
    return Fail(errors::Errorf("decode domain directory: %w",
                               errors::New("directory is not a JSON object")));
  }
  const boost::json::value* api = dom->as_object().if_contains("api");
  bool valid = api != nullptr && api->is_array();
  if (valid) {
    for (const auto& v : api->as_array()) valid = valid && v.is_string();
  }
  if (!valid) return Fail(errors::New("domain directory api group is missing or invalid"));
  std::vector<std::string> kept;
  for (const auto& v : api->as_array()) {
    auto [url, ok] = normalizeRemoteAPIBaseURL(std::string_view(v.as_string()));
    if (ok) kept.push_back(std::move(url));
  }
  if (kept.empty() && !api->as_array().empty()) {
    return Fail(errors::New("domain directory has no safe API base URLs"));
  }
  return dedupeBaseURLs(kept);
}

boost::asio::awaitable<Result<std::vector<std::string>>> readAPIDomainsResponse(
    Context ctx, http::Client& client, http::Request req, std::string source) {
  req.body_limit = kMaxDirectoryBody;
  Result<http::Response> resp = co_await client.Do(ctx, std::move(req));
  if (!resp) {
    if (errors::Is(resp.error(), http::ErrBodyTooLarge)) {
      co_return Fail(errors::New("domain directory response too large"));
    }
    co_return Fail(RedactHTTPError(resp.error()));
  }
  if (resp->status_code != 200) {
    co_return Fail(
        MakeAPIError(APIError{source, resp->status_code, "", "domain directory HTTP error"}));
  }
  if (resp->body.size() > kMaxDirectoryBody) {
    co_return Fail(errors::New("domain directory response too large"));
  }
  co_return parseAPIDomainsCDNResponse(resp->body);
}

boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomainsCDN(Context ctx,
                                                                            const BackendEnv& env) {
  std::string url = unicode::TrimSpace(env.directory_url);
  if (url.empty()) url = config::APIDomainsCDNURL();
  if (url.empty()) {
    Result<std::string> builtin = defaults::defaultAPIDomainsCDNURL();
    if (!builtin) co_return Fail(builtin.error());
    url = *builtin;
  }
  // The directory names hosts that will receive the password and the token, and its seal is no
  // authentication: it must come over TLS.
  if (!secureAPIBaseURL(url)) {
    co_return Fail(
        errors::Errorf("domain directory URL %s must use https", sensitive::RedactURL(url)));
  }
  Result<http::Request> req = http::NewRequest("GET", url);
  if (!req) co_return Fail(RedactHTTPError(req.error()));
  req->header.Set("User-Agent", HTTPFetchUserAgent(env));
  http::Client client = NewBackendHTTPClient(env, kCDNLimit);
  co_return co_await readAPIDomainsResponse(ctx, client, std::move(*req), url);
}

boost::asio::awaitable<Result<std::vector<std::string>>> fetchAPIDomains(
    Context ctx, const BackendEnv& env, state::PersistentState st) {
  auto [fctx, cancel] = Context::WithTimeout(ctx, kFetchLimit, env.clock);
  CancelOnExit end{cancel};
  state::NormalizeLanguageState(&st);
  const std::vector<std::string> bases =
      env.directory_base_urls ? env.directory_base_urls(env, st) : ResolveAPIBaseURLs(env, {}, st);
  const std::string version = programVersion();
  APIBaseURLFallbackConfig cfg{std::chrono::seconds(10), std::chrono::seconds(30)};
  RequestFunc<std::vector<std::string>> attempt =
      [&st, &version, &env](
          Context actx, http::Client& client,
          std::string base) -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    Result<http::Request> req =
        newBackendRequest("GET", defaults::NormalizeAPIBaseURL(base) + "/api/domains", "domain API");
    if (!req) co_return Fail(req.error());
    SetCommonHeaders(*req, env.clock.Now(), st.Language, version, "v1.0", false, "", st.DeviceID);
    req->header.Set("product-identifier", "VELTO");
    co_return co_await readAPIDomainsResponse(actx, client, std::move(*req), base);
  };
  Result<std::vector<std::string>> got =
      co_await DoWithAPIBaseURLFallback<std::vector<std::string>>(
          fctx, env, bases, cfg, IsTerminalAPIClientError, attempt);
  if (got) co_return got;
  if (Error e = fctx.Err()) co_return Fail(e);
  Result<std::vector<std::string>> cdn = co_await fetchAPIDomainsCDN(fctx, env);
  if (cdn) co_return cdn;
  co_return Fail(JoinTwo(got.error(), cdn.error()));
}

boost::asio::awaitable<Status> RefreshAPIDomainsCDNIfStale(Context ctx, const BackendEnv& env,
                                                           state::Store* store) {
  if (apiDomainsCDNDisabled(env) || store == nullptr) co_return Status();
  Result<state::PersistentState> st = store->Load();
  if (!st) co_return Fail(st.error());
  const Time now = env.clock.Now();
  if (apiDomainsCDNFresh(st->APIDomainsCDNUpdatedAt, now)) co_return Status();
  Result<std::vector<std::string>> fetched = co_await fetchAPIDomains(ctx, env, *st);
  if (!fetched) co_return Fail(fetched.error());
  Result<state::PersistentState> saved = store->Update([&](state::PersistentState& cur) -> Status {
    // Another process may have refreshed while this one fetched.
    if (apiDomainsCDNFresh(cur.APIDomainsCDNUpdatedAt, now)) return {};
    cur.APIDomains = mergeRemoteAPIDomains(*fetched, cur.APIDomains);
    cur.APIDomainsCDNUpdatedAt = now;
    return {};
  });
  if (!saved) co_return Fail(saved.error());
  co_return Status();
}

// ---- the background refresh ----

APIDomainsRefresh::APIDomainsRefresh(const BackendEnv& env, state::Store* store,
                                     WorkerGroup& workers, boost::asio::any_io_executor ex,
                                     LogFunc log)
    : env_(env), store_(store), workers_(workers), ex_(std::move(ex)), log_(std::move(log)) {}

void APIDomainsRefresh::log(std::string_view message) {
  if (log_) log_("ERROR", message);
}

void APIDomainsRefresh::PrefetchAPIDomainsCDNInBackground(const Context& ctx) {
  if (apiDomainsCDNDisabled(env_) || store_ == nullptr) return;
  {
    std::lock_guard lock(mu_);
    queued_.push_back(ctx);
    if (running_) return;  // the running worker takes this one next
    running_ = true;
  }
  // Spawned without the lock held: the worker may start at once on this thread and take it.
  if (!workers_.Spawn(ex_, [this](Context group_ctx) { return refreshQueued(group_ctx); })) {
    std::lock_guard lock(mu_);
    queued_.clear();
    running_ = false;
  }
}

boost::asio::awaitable<void> APIDomainsRefresh::refreshQueued(Context group_ctx) {
  for (;;) {
    Context ctx;
    {
      std::lock_guard lock(mu_);
      // A cancelled group drops what was asked: nothing may start once its owner is stopping.
      if (queued_.empty() || group_ctx.Err()) {
        queued_.clear();
        running_ = false;
        co_return;
      }
      ctx = std::move(queued_.front());
      queued_.pop_front();
    }
    auto [rctx, cancel] = Context::WithTimeout(ctx, kFetchLimit, env_.clock);
    CancelRegistration reg = group_ctx.OnCancel([cancel] { cancel(); });
    try {
      (void)co_await RefreshAPIDomainsCDNIfStale(rctx, env_, store_);
    } catch (const std::exception& e) {
      log(Sprintf("velto api base URLs prefetch panic: %s", e.what()));
    }
    reg.Stop();
    cancel();
  }
}

void APIDomainsRefresh::RunAPIDomainsCDNRefreshLoop(const Context& ctx) {
  if (store_ == nullptr) return;
  workers_.Spawn(ex_, [this, ctx](Context group_ctx) { return loop(ctx, group_ctx); });
}

boost::asio::awaitable<void> APIDomainsRefresh::loop(Context ctx, Context group_ctx) {
  // Ends with the caller's context or the group's, whichever ends first.
  auto [lctx, cancel] = Context::WithCancel(ctx);
  CancelRegistration reg = group_ctx.OnCancel([cancel] { cancel(); });
  try {
    for (;;) {
      Status slept = co_await SleepFor(lctx, env_.clock, kLoopEvery);
      if (!slept) break;
      PrefetchAPIDomainsCDNInBackground(ctx);
    }
  } catch (const std::exception& e) {
    log(Sprintf("velto api base URLs periodic refresh loop panic: %s", e.what()));
  }
  reg.Stop();
  cancel();
}

}  // namespace velto::apiutil
