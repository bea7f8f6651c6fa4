// The request frame: the fallback loop's order, limits and stops, the backend's error and its
// sentinels, the common headers, transport-error redaction and the environment's resolver and
// dialer.
#include "apiutil/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "apidomainhash/apidomainhash.h"
#include "apiutil/base_urls.h"
#include "apiutil/net.h"
#include "base/format.h"
#include "http/http.h"
#include "log/diaglog/diaglog.h"
#include "sensitive/sensitive.h"
#include "support/backend_env.h"

namespace velto::apiutil {
namespace {

using testing::CoLoop;

// Runs the fallback over `urls` with an attempt that records the base URL and fails with what
// `outcome` gives for the attempt's index (an empty error is success).
struct Recorded {
  std::vector<std::string> tried;
  Result<std::string> result;
};
Recorded RunFallback(CoLoop& loop, std::vector<std::string> urls, APIBaseURLFallbackConfig cfg,
                     TerminalFunc terminal, std::function<Error(size_t)> outcome,
                     Context ctx = Context::Background()) {
  Recorded rec;
  RequestFunc<std::string> fn = [&](Context, http::Client&,
                                    std::string base) -> asio::awaitable<Result<std::string>> {
    rec.tried.push_back(base);
    if (Error e = outcome(rec.tried.size() - 1)) co_return Fail(e);
    co_return "ok " + base;
  };
  const BackendEnv env{.clock = SystemClock::Default()};
  rec.result = loop.Run(DoWithAPIBaseURLFallback<std::string>(ctx, env, urls, cfg, terminal, fn));
  return rec;
}

TEST(FallbackTest, WalksTheListInOrderAndWrapsAround) {
  CoLoop loop;
  const Error transient = Error::New("connection refused");
  auto always = [&](size_t) { return transient; };

  Recorded two = RunFallback(loop, {"https://a.test", "https://b.test"}, {}, nullptr, always);
  EXPECT_EQ(two.tried,
            (std::vector<std::string>{"https://a.test", "https://b.test", "https://a.test"}));
  ASSERT_FALSE(two.result);
  EXPECT_TRUE(errors::Is(two.result.error(), transient));
  EXPECT_EQ(two.result.error(), transient);

  // Zero limits mean 10 s and 30 s: three attempts for two URLs, as above.
  Recorded zero = RunFallback(loop, {"https://a.test", "https://b.test"},
                              {Duration::zero(), Duration::zero()}, nullptr, always);
  EXPECT_EQ(zero.tried.size(), 3u);

  std::vector<std::string> many;
  for (int i = 0; i < 17; ++i) many.push_back(Sprintf("https://u%d.test", i));
  Recorded seventeen = RunFallback(loop, many, {}, nullptr, always);
  EXPECT_EQ(seventeen.tried, many);

  Recorded second_ok = RunFallback(loop, {"https://a.test", "https://b.test"}, {}, nullptr,
                                   [&](size_t i) { return i == 0 ? transient : Error(); });
  ASSERT_TRUE(second_ok.result);
  EXPECT_EQ(*second_ok.result, "ok https://b.test");

  // A terminal error ends the run at once.
  Recorded terminal = RunFallback(
      loop, {"https://a.test", "https://b.test"}, {},
      [&](const Error& e) { return e == transient; }, always);
  EXPECT_EQ(terminal.tried.size(), 1u);

  Recorded none = RunFallback(loop, {}, {}, nullptr, always);
  EXPECT_TRUE(none.tried.empty());
  ASSERT_FALSE(none.result);
  EXPECT_EQ(none.result.error().Message(), "no API base URL configured");
}

// Once every base URL failed, the run's error is the last attempt's as it stands (whatever the
// first ones said); how many other base URLs were tried is in the log line, not in the error.
TEST(FallbackTest, EveryBaseURLFailedGivesTheLastErrorAndLogsTheOthersTried) {
  CoLoop loop;
  std::mutex mu;
  std::vector<std::string> lines;
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink([&](std::string_view, std::string_view, std::string_view m) {
    std::lock_guard l(mu);
    if (m.starts_with("api fallback")) lines.emplace_back(m);
  });
  const Error refused = Error::FromCode(std::make_error_code(std::errc::connection_refused),
                                        "login request to http://host#1");
  const Error dns = Error::New("control-plane DNS lookup host#2 failed: global-plain:\n"
                               "cloudflare/plain/ip#0: network is unreachable");
  const std::vector<std::string> three = {"https://a.test", "https://b.test", "https://c.test"};
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(Sprintf("https://u%d.test", i));
  struct Case {
    std::string what;
    std::vector<std::string> urls;
    std::function<Error(size_t)> outcome;
    Error want;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the first refused, the others failed to resolve", three,
       [&](size_t i) { return i == 0 ? dns : refused; }, refused,
       "api fallback failed attempts=3 other_base_urls=2 error=login request to http://host#1: "
       "connection refused"},
      {"65 base URLs", many, [&](size_t) { return dns; }, dns,
       "api fallback failed attempts=65 other_base_urls=64 error=" + dns.Message()},
      {"one base URL, tried three times", {"https://a.test"}, [&](size_t) { return refused; },
       refused,
       "api fallback failed attempts=3 other_base_urls=0 error=login request to http://host#1: "
       "connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(mu);
      lines.clear();
    }
    Recorded run = RunFallback(loop, c.urls, {}, nullptr, c.outcome);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), c.want);
    EXPECT_EQ(run.result.error().Message(), c.want.Message());
    std::lock_guard l(mu);
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
  }
  diaglog::InstallSink(nullptr);
  diaglog::SetEnabled(nullptr);
}

// A first base URL that never answers is ended by its attempt's own limit, and the next is tried.
TEST(FallbackTest, AFirstBaseURLThatHangsIsEndedByItsAttemptLimit) {
  FakeClock clock;
  CoLoop loop;
  const BackendEnv env{.clock = clock};
  RequestFunc<std::string> fn = [&](Context ctx, http::Client&,
                                    std::string base) -> asio::awaitable<Result<std::string>> {
    if (base == "https://a.test") {
      Status st = co_await SleepFor(ctx, clock, std::chrono::hours(1));
      co_return Fail(errors::Errorf("login request to %s: %w", base, st.error()));
    }
    co_return Fail(Error::New("lookup b.test: no such host"));
  };
  const MonoTime start = clock.Monotonic();
  auto fut = loop.Start(DoWithAPIBaseURLFallback<std::string>(
      Context::Background(), env, {"https://a.test", "https://b.test"},
      {std::chrono::seconds(10), std::chrono::seconds(20)}, nullptr, fn));  // two attempts
  ASSERT_TRUE(clock.WaitForTimersAt(start + std::chrono::seconds(10), 1));
  clock.Advance(std::chrono::seconds(10));
  Result<std::string> r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lookup b.test: no such host");
}

TEST(FallbackTest, EndedBudgetStopsWithTheLastErrorOrTheContextError) {
  CoLoop loop;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Recorded before = RunFallback(
      loop, {"https://a.test"}, {}, nullptr, [](size_t) { return Error(); }, ctx);
  EXPECT_TRUE(before.tried.empty());
  ASSERT_FALSE(before.result);
  EXPECT_TRUE(errors::Is(before.result.error(), ErrCanceled));

  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  const Error first = Error::New("first failed");
  Recorded between = RunFallback(
      loop, {"https://a.test", "https://b.test"}, {}, nullptr,
      [&](size_t) {
        cancel2();
        return first;
      },
      ctx2);
  EXPECT_EQ(between.tried.size(), 1u);
  ASSERT_FALSE(between.result);
  EXPECT_EQ(between.result.error(), first);
}

TEST(FallbackTest, LimitContextsLeaveANearerDeadlineAlone) {
  FakeClock clock;
  auto [parent, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::seconds(5), clock);
  const size_t timers = clock.PendingTimers();
  auto [budget, end_budget] = apiLimitContext(parent, std::chrono::seconds(30), clock);
  auto [attempt, end_attempt] = apiLimitContext(budget, std::chrono::seconds(10), clock);
  EXPECT_EQ(clock.PendingTimers(), timers);  // no timer made
  EXPECT_EQ(attempt.Deadline(), parent.Deadline());
  auto [longer, end_longer] =
      apiLimitContext(Context::Background(), std::chrono::seconds(10), clock);
  EXPECT_EQ(clock.PendingTimers(), timers + 1);
  auto [same, end_same] = apiLimitContext(Context::Background(), Duration::zero(), clock);
  EXPECT_FALSE(same.Deadline());
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(errors::Is(attempt.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(longer.Done());
  end_longer();
  cancel();
}

http::Response Reply(int status, std::string reason, std::string body) {
  http::Response r;
  r.status_code = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

TEST(APIErrorTest, StatusesAndEnvelopesMapToSentinelsAndMessages) {
  struct Case {
    int status;
    std::string reason, body;
    Error sentinel;  // empty: none
    std::string message;
    bool terminal;
  };
  const std::vector<Case> cases = {
      {401, "Unauthorized", R"({"code":"005","message":" session expired "})", ErrAuthentication,
       "session expired", true},
      {403, "Forbidden", R"({"message":"no"})", ErrAuthentication, "no", true},
      {429, "Too Many Requests", "", ErrRateLimited, "429 Too Many Requests", true},
      {404, "Not Found", R"({"code":" 004 ","message":"gone"})", ErrNotFound, "gone", true},
      {404, "Not Found", R"({"code":"001","message":"gone"})", Error(), "gone", true},
      {404, "Not Found", R"({"message":"gone"})", Error(), "gone", true},
      {400, "Bad Request", R"({"errorFields":[{"field":"email","message":"invalid"}]})", Error(),
       "email: invalid", true},
      {400, "Bad Request", R"({"errorFields":[{"field":"","message":"invalid"}]})", Error(),
       "invalid", true},
      {400, "Bad Request", R"({"errorFields":[{"field":"email"}]})", Error(), "400 Bad Request",
       true},
      {400, "Bad Request", R"({"code":7,"message":"typed badly but still read"})", Error(),
       "typed badly but still read", true},
      {500, "Internal Server Error", "<html>oops</html>", Error(), "500 Internal Server Error",
       false},
      {502, "Bad Gateway", R"({"message":""})", Error(), "502 Bad Gateway", false},
  };
  const std::string base = "https://api1.velto.test:8443";
  for (const Case& c : cases) {
    Error err = ParseAPIError(Reply(c.status, c.reason, c.body), base);
    const APIError* e = errors::As<APIError>(err);
    ASSERT_NE(e, nullptr) << c.body;
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->BaseURL, base);
    EXPECT_EQ(e->Message, c.message) << c.body;
    for (const Error& s : {ErrAuthentication, ErrRateLimited, ErrNotFound}) {
      EXPECT_EQ(errors::Is(err, s), s == c.sentinel)
          << c.status << " " << c.body << " " << s.Message();
    }
    EXPECT_EQ(IsTerminalAPIClientError(err), c.terminal);
    EXPECT_EQ(err.Message(), Sprintf("api %s failed: %s", sensitive::RedactURL(base), c.message));
    EXPECT_EQ(err.Message().find("velto.test"), std::string::npos);
  }
  Error coded = ParseAPIError(Reply(400, "Bad Request", R"({"code":" 002 "})"), base);
  EXPECT_EQ(errors::As<APIError>(coded)->Code, "002");
}

TEST(HeadersTest, ClientVersionSplitAndUserAgent) {
  const std::vector<std::tuple<std::string, std::string, std::string>> versions = {
      {"1.4.2-beta.1+57", "1.4.2", "57"},
      {"1.4.2", "1.4.2", "0"},
      {"+12", "0.0.0", "12"},
      {" dev ", "0.0.0", "0"},
      {"DEV", "0.0.0", "0"},
      {"", "0.0.0", "0"},
      {"2.0.0+", "2.0.0", "0"},
      {"-rc1", "0.0.0", "0"},
  };
  for (const auto& [in, base, build] : versions) {
    EXPECT_EQ(CanonicalClientVersion(in), base) << in;
    EXPECT_EQ(ClientBuildNumber(in), build) << in;
  }
  EXPECT_EQ(buildUserAgentFor("windows", "11(10.0.22631)", "1.4.2+57"),
            "httpclient/200 Windows/11(10.0.22631) VeltoCLI/1.4.2(57)");
  EXPECT_EQ(buildUserAgentFor(" Darwin ", "14.1", "dev"),
            "httpclient/200 MacOS/14.1 VeltoCLI/0.0.0(0)");
  EXPECT_EQ(buildUserAgentFor("plan9", "a/b", "1.0"),
            "httpclient/200 Linux/0.0.0(0.0.0) VeltoCLI/1.0(0)");
  EXPECT_EQ(buildUserAgentFor("linux", "", "1.0"),
            "httpclient/200 Linux/0.0.0(0.0.0) VeltoCLI/1.0(0)");
}

TEST(HeadersTest, CommonHeadersAreSetInCanonicalForm) {
  http::Request req;
  req.header.Set("authorization", "stale");
  SetCommonHeaders(req, Time::FromUnix(1780000000), "zh_CN.UTF-8", "1.4.2+57", "v3.0", true,
                   "tok-1", "  dev-1  ");
  std::vector<std::string> names;
  for (const auto& [k, v] : req.header.fields()) names.push_back(k);
  for (const char* want :
       {"Content-Type", "Accept", "Api-Version", "Accept-Language", "App-Version-Num",
        "Product-Identifier", "X-Timestamp", "User-Agent", "Authorization", "Device-Identifier"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  EXPECT_EQ(req.header.Values("Authorization"), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_EQ(req.header.Get("Accept-Language"), "zh-Hans");
  EXPECT_EQ(req.header.Get("X-Timestamp"), "1780000000");
  EXPECT_EQ(req.header.Get("Device-Identifier"), "dev-1");
  EXPECT_EQ(req.header.Get("App-Version-Num"), "57");

  http::Request anon;
  SetCommonHeaders(anon, Time::FromUnix(1780000000), "xx", "dev", "v1.0", false, "tok-1", " ");
  EXPECT_FALSE(anon.header.Has("Authorization"));
  EXPECT_FALSE(anon.header.Has("Device-Identifier"));
  EXPECT_EQ(anon.header.Get("Accept-Language"), "en-US");
  EXPECT_TRUE(anon.header.Get("User-Agent").ends_with("VeltoCLI/0.0.0(0)"));
}

TEST(RedactHTTPErrorTest, TheURLAndItsHostLeaveTheText) {
  const std::string url = "https://api1.velto.test:8443/api/users/info";
  Error cause = errors::Errorf("dial tcp: lookup api1.velto.test: %w", ErrDeadlineExceeded);
  Error err = RedactHTTPError(http::MakeURLError("Get", url, cause));
  EXPECT_EQ(err.Message().find("velto.test"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find(sensitive::RedactURL(url)), std::string::npos) << err.Message();
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded));
  EXPECT_NE(errors::As<http::URLError>(err), nullptr);

  Error plain = Error::New("no url here");
  EXPECT_EQ(RedactHTTPError(plain), plain);
}

// A resolver that answers one fixed list.
class FixedResolver final : public HostResolver, public hostResolverNetworkChangeHandler {
 public:
  explicit FixedResolver(std::vector<asio::ip::address> a) : addrs(std::move(a)) {}
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupIPAddr(Context,
                                                                       std::string) override {
    ++lookups;
    co_return addrs;
  }
  void OnNetworkChange() override { ++changes; }
  std::vector<asio::ip::address> addrs;
  int lookups = 0, changes = 0;
};

TEST(EnvironmentResolverTest, NoticesReachOnlyTheEnvironmentsOwnResolver) {
  auto a = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{});
  auto b = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{});
  const BackendEnv none{.clock = SystemClock::Default()};
  const BackendEnv with_a{.clock = SystemClock::Default(), .resolver = a};
  const BackendEnv with_b{.clock = SystemClock::Default(), .resolver = b};
  NotifyDefaultHostResolverNetworkChange(none);  // no resolver: nothing happens
  NotifyDefaultHostResolverNetworkChange(with_b);
  EXPECT_EQ(b->changes, 1);
  EXPECT_EQ(a->changes, 0);
  NotifyDefaultHostResolverNetworkChange(with_a);
  EXPECT_EQ(a->changes, 1);
  EXPECT_EQ(b->changes, 1);
  // Neither keeps a status, nor does the system's: empty records.
  EXPECT_TRUE(DefaultHostResolverStatus(none).LastTier.empty());
  EXPECT_TRUE(DefaultHostResolverStatus(with_a).LastTier.empty());
}

TEST(EnvironmentResolverTest, UnusableAddressesFailWithoutDialingAndLiteralsSkipTheResolver) {
  auto resolver = std::make_shared<FixedResolver>(std::vector<asio::ip::address>{
      asio::ip::make_address("0.0.0.0"), asio::ip::make_address("::")});
  auto dialer = std::make_shared<testing::LoopbackOnlyDialer>();
  const BackendEnv env{.clock = SystemClock::Default(), .resolver = resolver, .dialer = dialer};
  CoLoop loop;
  http::Client client = NewDirectHTTPClient(env, std::chrono::seconds(2));
  Result<http::Response> r =
      loop.Run(client.Do(Context::Background(), http::Request{.url = "https://api.velto.test/x"}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("resolve api.velto.test: no usable IP addresses"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(dialer->dials, 0);
  EXPECT_EQ(resolver->lookups, 1);

  // An address literal goes straight to the dialer, which refuses anything off the loopback.
  Result<http::Response> lit =
      loop.Run(client.Do(Context::Background(), http::Request{.url = "https://192.0.2.1:9/x"}));
  ASSERT_FALSE(lit);
  EXPECT_EQ(resolver->lookups, 1);
  EXPECT_EQ(dialer->refused, 1);
  client.CloseIdleConnections();
}

// What a program talking to the service starts with: the built-in groups and the date-derived
// candidates at the environment's own time.
TEST(BackendEnvTest, TheServiceEnvironmentCarriesTheBuiltInAndDateDerivedBaseURLs) {
  FakeClock clock(Time::FromCivil(2026, 7, 15, 12));
  const BackendEnv env = ServiceBackendEnv(clock);
  EXPECT_EQ(&env.clock, &clock);
  EXPECT_EQ(env.builtin.primary.size(), 2u);
  EXPECT_EQ(env.builtin.fallback.size(), 15u);
  EXPECT_EQ(env.builtin.primary.front(), defaults::DefaultAPIBaseURLs().front());
  ASSERT_TRUE(env.current_date_base_urls && env.historical_date_base_urls);
  const Time t = clock.Now();
  EXPECT_EQ(env.current_date_base_urls(t), apidomainhash::SmartAPICurrentBaseURLs(t));
  EXPECT_EQ(env.historical_date_base_urls(t).size(), 24u);
  EXPECT_EQ(env.limits.AttemptTimeout, std::chrono::seconds(10));
  EXPECT_EQ(env.limits.TotalBudget, std::chrono::seconds(30));
  EXPECT_FALSE(env.resolver);
  EXPECT_FALSE(env.dialer);
  EXPECT_TRUE(env.trust.system_roots);

  // The date-derived candidates join the list of an operation at the environment's time.
  const std::vector<std::string> list = ResolveAPIBaseURLs(env, {}, state::PersistentState{});
  const std::string month = apidomainhash::SmartAPICurrentBaseURLs(t).front();
  EXPECT_NE(std::find(list.begin(), list.end(), month), list.end());
}

}  // namespace
}  // namespace velto::apiutil
