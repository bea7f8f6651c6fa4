#include "apiutil/base_urls.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <mutex>
#include <random>

#include "apiutil/frame.h"
#include "apiutil/url.h"
#include "base/format.h"
#include "base/unicode.h"
#include "http/http.h"
#include "sensitive/sensitive.h"

namespace velto::apiutil {
namespace {

constexpr Duration kValidateTimeout = std::chrono::seconds(5);

std::mutex g_rand_mu;
std::mt19937_64& Rand() {
  static std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

std::vector<std::string> Clone(const std::vector<std::string>& list) { return list; }

}  // namespace

uint64_t RandomIndex(uint64_t n) {
  std::lock_guard lock(g_rand_mu);
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(Rand());
}

std::vector<std::string> shuffleAPIBaseURLs(const std::vector<std::string>& list) {
  std::vector<std::string> out = list;
  std::lock_guard lock(g_rand_mu);
  std::shuffle(out.begin(), out.end(), Rand());
  return out;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = unicode::ToLower(unicode::TrimSpace(host));
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

bool secureAPIBaseURL(std::string_view url) {
  std::optional<ParsedURL> u = ParseURL(url);
  if (!u || u->host.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && isLoopbackHost(u->host);
}

std::vector<std::string> dedupeBaseURLs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& entry : list) {
    std::string n = defaults::normalizeBaseURL(entry);
    if (n.empty() || !seen.insert(n).second) continue;
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> MergeAPIBaseURLs(std::string_view first,
                                          const std::vector<std::string>& list) {
  std::vector<std::string> all;
  all.reserve(list.size() + 1);
  if (!unicode::TrimSpace(first).empty()) all.emplace_back(first);
  all.insert(all.end(), list.begin(), list.end());
  return dedupeBaseURLs(all);
}

void appendUniqueBaseURLs(std::vector<std::string>& out, const std::vector<std::string>& candidates,
                          std::set<std::string>& seen) {
  for (const std::string& c : candidates) {
    std::string n = defaults::NormalizeAPIBaseURL(c);
    if (n.empty() || seen.count(n) != 0) continue;
    // A base URL that would carry the token in the clear never enters the list.
    if (!secureAPIBaseURL(n)) continue;
    seen.insert(n);
    out.push_back(std::move(n));
  }
}

std::vector<std::string> resolveAPIBaseURLsAtWithShuffle(
    const BackendEnv& env, const std::vector<std::string>& explicit_urls, Time now,
    const ShuffleFunc& shuffle_in, const state::PersistentState& st) {
  const ShuffleFunc shuffle = shuffle_in ? shuffle_in : ShuffleFunc(Clone);
  const std::vector<std::string>& primary = env.builtin.primary;
  const std::vector<std::string> fallback = shuffle(env.builtin.fallback);
  const std::vector<std::string> current = shuffle(
      env.current_date_base_urls ? env.current_date_base_urls(now) : std::vector<std::string>{});
  const std::vector<std::string> historical =
      shuffle(env.historical_date_base_urls ? env.historical_date_base_urls(now)
                                            : std::vector<std::string>{});

  std::vector<std::string> out;
  std::set<std::string> seen;
  appendUniqueBaseURLs(out, explicit_urls, seen);
  appendUniqueBaseURLs(out, {st.CustomAPIBaseURL}, seen);
  appendUniqueBaseURLs(out, {st.APIBaseURL}, seen);
  appendUniqueBaseURLs(out, primary, seen);

  std::vector<std::string> c;
  appendUniqueBaseURLs(c, current, seen);
  std::vector<std::string> d;
  appendUniqueBaseURLs(d, shuffle(st.APIDomains), seen);
  appendUniqueBaseURLs(d, fallback, seen);

  size_t next_c = 0;
  for (size_t i = 0; i < d.size(); ++i) {
    out.push_back(d[i]);
    if (i % 2 == 1 && next_c < c.size()) out.push_back(c[next_c++]);
  }
  for (; next_c < c.size(); ++next_c) out.push_back(c[next_c]);
  appendUniqueBaseURLs(out, historical, seen);
  return out;
}

std::vector<std::string> ResolveAPIBaseURLs(const BackendEnv& env,
                                            const std::vector<std::string>& explicit_urls,
                                            const state::PersistentState& st) {
  return resolveAPIBaseURLsAtWithShuffle(env, explicit_urls, env.clock.Now(), shuffleAPIBaseURLs,
                                         st);
}

boost::asio::awaitable<Result<std::string>> ValidateAPIBaseURL(Context ctx, const BackendEnv& env,
                                                               std::string text,
                                                               std::string client_version,
                                                               std::string device_id) {
  const std::string base = defaults::NormalizeAPIBaseURL(text);
  if (base.empty()) co_return Fail(errors::Errorf("%w: api-url is required", ErrInvalidInput));
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    co_return Fail(errors::Errorf("%w: parse api-url: %v", ErrInvalidInput,
                                  Error::New(parsed.error().message())));
  }
  std::optional<ParsedURL> u = ParseURL(base);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    co_return Fail(
        errors::Errorf("%w: api-url must be http or https with a host", ErrInvalidInput));
  }
  // The base URL will carry the password and the bearer token: plain http only on the loopback.
  if (u->scheme == "http" && !isLoopbackHost(u->host)) {
    co_return Fail(errors::Errorf(
        "%w: api-url must use https (plain http only for a loopback host)", ErrInvalidInput));
  }
  Result<http::Request> req = http::NewRequest("GET", base + "/api/build-version");
  if (!req) {
    co_return Fail(errors::Errorf("%w: build api-url probe: %v", ErrInvalidInput,
                                  RedactHTTPError(req.error())));
  }
  SetCommonHeaders(*req, env.clock.Now(), "", client_version, "v1.0", false, "", device_id);
  http::Client client = NewBackendHTTPClient(env, kValidateTimeout);
  Result<http::Response> resp = co_await client.Do(ctx, std::move(*req));
  // An address that does not answer as a backend is the caller's input refused, and the reply
  // goes back to the one who typed it: the address stands as given. The log redacts it.
  if (!resp) {
    co_return Fail(
        errors::Errorf("%w: validate api-url %s: %w", ErrInvalidInput, base, resp.error()));
  }
  if (resp->status_code < 200 || resp->status_code > 299) {
    co_return Fail(errors::Errorf("%w: validate api-url %s: status %d", ErrInvalidInput, base,
                                  resp->status_code));
  }
  co_return base;
}

}  // namespace velto::apiutil
