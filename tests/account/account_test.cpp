// Sign-in, session and account record, against the test backend.
#include "account/account.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "apiutil/settings.h"
#include "base/format.h"
#include "base/json.h"
#include "log/diaglog/diaglog.h"
#include "sensitive/sensitive.h"
#include "state/remembered_password.h"
#include "state/store.h"
#include "support/backend_env.h"
#include "support/backend_fixture.h"
#include "support/test_support.h"

namespace velto::account {
namespace {

using testing::BackendClientEnv;
using testing::BackendRequest;
using testing::CoLoop;
using testing::TestBackend;

constexpr std::string_view kVersion = "1.4.2-beta.1+57";
constexpr std::string_view kAlice = "alice@velto.test";
constexpr std::string_view kAlicePassword = "alice-password-1";

std::string Msg(const Error& e) { return e ? e.Message() : "ok"; }

class AccountTest : public testing::BackendFixture {
 protected:
  AccountTest()
      : BackendFixture(
            {.https_listeners = 2, .seal_key_hex = std::string(apiutil::kNodeDataKeyHex)}) {}

  LoginInput Alice(bool remember = false) {
    return {std::string(kAlice),
            std::string(kAlicePassword),
            remember,
            {backend_->BaseURL(0), backend_->BaseURL(1)}};
  }
  Result<state::PersistentState> Login(LoginInput in, StateHook hook = nullptr) {
    return loop_.Run(LoginWithStateHook(Context::Background(), *env_, store_.get(),
                                        std::string(kVersion), std::move(hook), std::move(in)));
  }
};

TEST_F(AccountTest, LoginStoresTheSessionAndSendsTheFrame) {
  bool hook_ran = false;
  Result<state::PersistentState> st =
      Login(Alice(true), [&](state::PersistentState* s, const state::PersistentState& before) {
        hook_ran = true;
        EXPECT_EQ(before.AuthState.str(), "logged_out");
        EXPECT_EQ(s->AuthState.str(), "logged_in");
        return Status();
      });
  ASSERT_TRUE(st) << Msg(st.error());
  EXPECT_TRUE(hook_ran);
  EXPECT_EQ(st->AuthState.str(), "logged_in");
  EXPECT_TRUE(st->AuthTokens.AccessToken.starts_with("at-"));
  EXPECT_TRUE(st->AuthTokens.WebAccessToken.starts_with("wt-"));
  ASSERT_TRUE(st->CachedUserInfo);
  const state::UserInfo& u = *st->CachedUserInfo;
  EXPECT_EQ(u.ID, 42);
  EXPECT_EQ(u.UserNumber, "10001");
  EXPECT_EQ(u.Role, "VIP");
  EXPECT_EQ(u.MaxDeviceCount, 3);
  EXPECT_EQ(u.ExpireAt, Time::FromCivil(2030, 1, 1));
  EXPECT_EQ(u.RegisterAt, Time::FromCivil(2024, 3, 1, 8));
  EXPECT_EQ(u.ExpireRemindType, 5);
  EXPECT_EQ(st->APIBaseURL, backend_->BaseURL(0));
  EXPECT_EQ(st->APIDomains.front(), backend_->BaseURL(0));
  EXPECT_EQ(st->LastUsername, kAlice);
  EXPECT_FALSE(st->UserInfoRefreshedAt.IsZero());
  EXPECT_TRUE(st->RememberMe);
  ASSERT_TRUE(st->SavedCredentials);
  Result<std::string> pw = state::LoadRememberedPassword(st->SavedCredentials, store_->Paths());
  ASSERT_TRUE(pw) << Msg(pw.error());
  EXPECT_EQ(*pw, kAlicePassword);

  // Neither the password nor a token is in the state file in the clear.
  const std::string file = testing::ReadFile(store_->Paths().StateFile);
  EXPECT_EQ(file.find(kAlicePassword), std::string::npos);
  EXPECT_EQ(file.find(st->AuthTokens.AccessToken), std::string::npos);

  std::vector<BackendRequest> log = Log("login");
  ASSERT_EQ(log.size(), 1u);
  const BackendRequest& r = log[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v2/users/app/login");
  EXPECT_EQ(r.sni, TestBackend::Host(0));
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Api-Version"), "v2.0");
  EXPECT_TRUE(r.Header("Accept-Language").has_value());
  EXPECT_EQ(r.Header("App-Version-Num"), "57");
  EXPECT_EQ(r.Header("Product-Identifier"), "VeltoCLI");
  EXPECT_TRUE(r.Header("X-Timestamp").has_value());
  EXPECT_TRUE(r.Header("User-Agent")->starts_with("httpclient/200 Windows/"));
  EXPECT_TRUE(r.Header("User-Agent")->ends_with(" VeltoCLI/1.4.2(57)"));
  EXPECT_EQ(r.Header("Device-Identifier"), st->DeviceID);
  EXPECT_EQ(r.HeaderCount("Authorization"), 0u);
  EXPECT_EQ(r.HeaderCount("Api-Version"), 1u);
  const std::string want_body =
      Sprintf(
          R"({"account":"%s","clientVersion":"1.4.2","deviceToken":"%s","deviceType":"WINDOWS","deviceName":"%s","password":"%s"})",
          kAlice, st->DeviceID, deviceName(), kAlicePassword) +
      "\n";
  EXPECT_EQ(r.body, want_body);

  // A later login without remember-me forgets the password.
  Result<state::PersistentState> again = Login(Alice(false));
  ASSERT_TRUE(again) << Msg(again.error());
  EXPECT_FALSE(again->RememberMe);
  EXPECT_FALSE(again->SavedCredentials);
}

// What each reply from the first base URL does to the run: stop with a sentinel, or move on.
TEST_F(AccountTest, LoginFallbackFollowsTheErrorMapping) {
  struct Case {
    std::string rule;  // the rule for the first listener
    bool moves_on;
    Error sentinel;
  };
  const std::vector<Case> cases = {
      {R"({"status": 502})", true, Error()},
      {R"({"status": 503, "error": {"code": "001", "message": "busy"}})", true, Error()},
      {R"({"action": "close"})", true, Error()},
      {R"({"status": 200, "body_text": "not json"})", true, Error()},
      {R"({"status": 200, "body": {"code": "0", "data": null}})", true, Error()},
      {R"({"status": 401, "error": {"code": "005", "message": "expired"}})", false,
       ErrAuthentication},
      {R"({"status": 403, "error": {"message": "banned"}})", false, ErrAuthentication},
      {R"({"status": 406, "error": {"message": "locked"}})", false, ErrAuthentication},
      {R"({"status": 400, "error": {"code": "002", "message": "wrong password"}})", false,
       ErrAuthentication},
      {R"({"status": 400, "error": {"code": "001", "message": "bad"}})", false, ErrInvalidInput},
      {R"({"status": 404, "error": {"code": "004", "message": "gone"}})", false, ErrInvalidInput},
      {R"({"status": 429, "error": {"message": "slow down"}})", false, ErrRateLimited},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(backend_->ClearRequests());
    ASSERT_TRUE(backend_->SetScript(
        Sprintf(R"({"routes": {"login": [%s]}})",
                c.rule.substr(0, c.rule.size() - 1) + R"(, "listener": "https0"})")));
    Result<state::PersistentState> st = Login(Alice());
    std::vector<BackendRequest> log = Log("login");
    const size_t second = std::count_if(
        log.begin(), log.end(), [](const BackendRequest& r) { return r.listener == "https1"; });
    EXPECT_EQ(second, c.moves_on ? 1u : 0u) << c.rule;
    EXPECT_EQ(static_cast<bool>(st), c.moves_on) << c.rule << ": " << (st ? "ok" : Msg(st.error()));
    if (!c.moves_on && !st) {
      EXPECT_TRUE(errors::Is(st.error(), c.sentinel)) << c.rule << ": " << Msg(st.error());
      EXPECT_NE(errors::As<apiutil::APIError>(st.error()), nullptr);
      EXPECT_EQ(st.error().Message().find("velto.test"), std::string::npos) << Msg(st.error());
    }
  }
}

TEST_F(AccountTest, BlankCredentialsAreRefusedBeforeAnythingHappens) {
  for (auto [user, pass, what] : {std::tuple{"   ", "x", "username is required"},
                                  std::tuple{"someone", " \t", "password is required"}}) {
    Result<state::PersistentState> st = Login({user, pass, false, {backend_->BaseURL(0)}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInput));
    EXPECT_EQ(st.error().Message(), std::string("velto invalid input: ") + what);
  }
  EXPECT_FALSE(std::filesystem::exists(store_->Paths().StateFile));
  EXPECT_TRUE(Log("login").empty());

  // A user name with blanks around it goes out and is stored as typed.
  Result<state::PersistentState> spaced =
      Login({" alice@velto.test ", std::string(kAlicePassword), false, {backend_->BaseURL(0)}});
  ASSERT_FALSE(spaced);  // the backend knows no such account
  EXPECT_TRUE(errors::Is(spaced.error(), ErrAuthentication));
  EXPECT_NE(Log("login").at(0).body.find(R"("account":" alice@velto.test ")"), std::string::npos);
}

TEST_F(AccountTest, LogoutAndInvalidation) {
  ASSERT_TRUE(Login(Alice(true)));
  ASSERT_TRUE(store_->Update([](state::PersistentState& st) -> Status {
    st.SelectedNodeID = "101";
    st.ConnectedNodeID = "101";
    st.LastConnect.Kind = "profile";
    st.Catalog.Tabs = {{"FAVORITE", {"1"}, {}}, {"VIP", {"2"}, {}}, {"FAVORITE", {"3"}, {}}};
    st.Catalog.FavoriteRevision = 7;
    st.Catalog.FavoriteWrites["1"] = {7, true};
    return {};
  }));
  Result<state::PersistentState> snapshot = store_->Load();
  ASSERT_TRUE(snapshot);

  // A snapshot of another session changes nothing.
  state::PersistentState other = *snapshot;
  other.AuthTokens.AccessToken = "at-other";
  Result<bool> stale = InvalidateSession(store_.get(), nullptr, other);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);

  state::PersistentState seen;
  Result<bool> dropped = InvalidateSession(
      store_.get(), [&](const state::PersistentState& s) { seen = s; }, *snapshot);
  ASSERT_TRUE(dropped) << Msg(dropped.error());
  EXPECT_TRUE(*dropped);
  EXPECT_EQ(seen.AuthState.str(), "logged_out");
  Result<state::PersistentState> after = store_->Load();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->AuthTokens.AccessToken.empty());
  EXPECT_FALSE(after->CachedUserInfo);
  EXPECT_TRUE(after->RememberMe);  // invalidation keeps the remembered sign-in
  EXPECT_TRUE(after->SavedCredentials);
  EXPECT_TRUE(after->SelectedNodeID.empty());
  EXPECT_EQ(after->LastConnect.Kind.str(), "profile");
  ASSERT_EQ(after->Catalog.Tabs.size(), 1u);
  EXPECT_EQ(after->Catalog.Tabs[0].GroupType, "VIP");
  EXPECT_EQ(after->Catalog.FavoriteRevision, 8u);
  EXPECT_EQ(after->Catalog.FavoriteBaseRevision, 8u);
  EXPECT_TRUE(after->Catalog.FavoriteWrites.empty());
  EXPECT_TRUE(after->Catalog.Stale);

  ASSERT_TRUE(Login(Alice(true)));
  Result<state::PersistentState> out = Logout(store_.get());
  ASSERT_TRUE(out);
  EXPECT_EQ(out->AuthState.str(), "logged_out");
  EXPECT_FALSE(out->RememberMe);
  EXPECT_FALSE(out->SavedCredentials);
  EXPECT_EQ(out->LastUsername, kAlice);
  EXPECT_FALSE(out->DeviceID.empty());
}

TEST_F(AccountTest, UserInfoRefreshIsDueByRoleAndCarriesTheToken) {
  Result<state::PersistentState> signed_out = loop_.Run(
      RefreshUserInfo(Context::Background(), *env_, store_.get(), std::string(kVersion), false));
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(errors::Is(signed_out.error(), ErrInvalidInput));
  EXPECT_TRUE(Log("user_info").empty());

  ASSERT_TRUE(store_->Update([&](state::PersistentState& st) -> Status {
    st.CustomAPIBaseURL = backend_->BaseURL(1);
    return {};
  }));
  Result<state::PersistentState> in = Login(Alice());
  ASSERT_TRUE(in);
  Result<state::PersistentState> not_due = loop_.Run(
      RefreshUserInfo(Context::Background(), *env_, store_.get(), std::string(kVersion), false));
  ASSERT_TRUE(not_due);
  EXPECT_TRUE(Log("user_info").empty());
  Result<state::PersistentState> forced = loop_.Run(
      RefreshUserInfo(Context::Background(), *env_, store_.get(), std::string(kVersion), true));
  ASSERT_TRUE(forced) << Msg(forced.error());
  std::vector<BackendRequest> log = Log("user_info");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].listener, "https1");  // the custom base URL comes first
  EXPECT_EQ(log[0].Header("Authorization"), "Bearer " + in->AuthTokens.AccessToken);
  EXPECT_EQ(log[0].Header("Api-Version"), "v1.0");
  EXPECT_EQ(forced->APIBaseURL, backend_->BaseURL(1));
  EXPECT_EQ(forced->AuthTokens.AccessToken, in->AuthTokens.AccessToken);

  const Time t0 = Time::FromCivil(2026, 7, 1);
  state::PersistentState st;
  st.UserInfoRefreshedAt = t0;
  st.CachedUserInfo = state::UserInfo{};
  st.CachedUserInfo->Role = " svip ";
  st.CachedUserInfo->MaxDeviceCount = 1;
  EXPECT_FALSE(userInfoRefreshDue(false, t0.Add(std::chrono::minutes(59)), st));
  EXPECT_TRUE(userInfoRefreshDue(false, t0.Add(std::chrono::minutes(60)), st));
  EXPECT_TRUE(userInfoRefreshDue(true, t0.Add(std::chrono::seconds(1)), st));
  st.CachedUserInfo->Role = "ADMIN";
  EXPECT_TRUE(userInfoRefreshDue(false, t0.Add(std::chrono::minutes(30)), st));
  st.CachedUserInfo->MaxDeviceCount.reset();
  EXPECT_TRUE(userInfoRefreshDue(false, t0, st));
}

// Two owners in one process, each with its own environment (resolver, fake clock) and store:
// each one's requests resolve through its own resolver and carry its own clock's time, and each
// store records its own clock's sign-in and refresh times.
TEST_F(AccountTest, TwoEnvironmentsSideBySideEachSeeOnlyTheirOwn) {
  FakeClock clock_a(Time::FromCivil(2026, 7, 1, 8));
  FakeClock clock_b(Time::FromCivil(2031, 2, 3, 4));
  BackendClientEnv env_a(*backend_, clock_a);
  BackendClientEnv env_b(*backend_, clock_b);
  testing::TempDir dir_b;
  state::Store store_b(testing::StorePathsIn(dir_b.path()), SystemClock::Default());
  CoLoop loop_b;
  auto login = [&](CoLoop& loop, const BackendClientEnv& env, state::Store& store) {
    return loop.Run(LoginWithStateHook(Context::Background(), env, &store, std::string(kVersion),
                                       nullptr, Alice()));
  };
  // Both sign-ins are in flight at once, on two loops.
  std::future<Result<state::PersistentState>> b =
      std::async(std::launch::async, [&] { return login(loop_b, env_b, store_b); });
  Result<state::PersistentState> a = login(loop_, env_a, *store_);
  Result<state::PersistentState> got_b = b.get();
  ASSERT_TRUE(a) << Msg(a.error());
  ASSERT_TRUE(got_b) << Msg(got_b.error());
  EXPECT_EQ(a->UserInfoRefreshedAt, clock_a.Now());
  EXPECT_EQ(got_b->UserInfoRefreshedAt, clock_b.Now());
  ASSERT_NE(a->DeviceID, got_b->DeviceID);

  std::vector<BackendRequest> logins = Log("login");
  ASSERT_EQ(logins.size(), 2u);
  for (const BackendRequest& r : logins) {
    const bool from_a = r.Header("Device-Identifier") == a->DeviceID;
    const Time want = from_a ? clock_a.Now() : clock_b.Now();
    EXPECT_EQ(r.Header("X-Timestamp"), std::to_string(want.Unix())) << (from_a ? "a" : "b");
  }
  EXPECT_EQ(env_a.names().lookups, 1);
  EXPECT_EQ(env_b.names().lookups, 1);
  EXPECT_EQ(env_a.loopback().dials, 1);
  EXPECT_EQ(env_b.loopback().dials, 1);
  EXPECT_EQ(env_->names().lookups, 0);  // the fixture's own environment saw nothing

  // The user-info refresh is due by a's clock only (a VIP refreshes hourly).
  clock_a.Advance(std::chrono::minutes(61));
  Result<state::PersistentState> due = loop_.Run(
      RefreshUserInfo(Context::Background(), env_a, store_.get(), std::string(kVersion), false));
  ASSERT_TRUE(due) << Msg(due.error());
  Result<state::PersistentState> not_due = loop_b.Run(
      RefreshUserInfo(Context::Background(), env_b, &store_b, std::string(kVersion), false));
  ASSERT_TRUE(not_due) << Msg(not_due.error());
  std::vector<BackendRequest> infos = Log("user_info");
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].Header("Device-Identifier"), a->DeviceID);
  EXPECT_EQ(infos[0].Header("X-Timestamp"), std::to_string(clock_a.Now().Unix()));
  EXPECT_EQ(due->UserInfoRefreshedAt, clock_a.Now());
  EXPECT_EQ(not_due->UserInfoRefreshedAt, clock_b.Now());
}

TEST_F(AccountTest, SessionRejectionIsConfirmedOnceFor403) {
  Result<state::PersistentState> in = Login(Alice());
  ASSERT_TRUE(in);
  auto confirm = [&](int status, std::string code) {
    Error err = apiutil::MakeAPIError({backend_->BaseURL(0), status, code, "rejected"});
    return loop_.Run(
        ConfirmSessionRejected(Context::Background(), *env_, std::string(kVersion), err, *in));
  };
  EXPECT_TRUE(confirm(401, "005"));
  EXPECT_FALSE(confirm(401, "003"));
  EXPECT_TRUE(Log("user_info").empty());  // neither asked the backend
  EXPECT_FALSE(confirm(403, "005"));      // the backend still knows the session
  EXPECT_EQ(Log("user_info").size(), 1u);
  ASSERT_TRUE(backend_->SetScript(
      R"({"routes": {"user_info": {"status": 403, "error": {"code": "005", "message": "gone"}}}})"));
  EXPECT_TRUE(confirm(403, "005"));
}

// Every diagnostic line of a login and a refresh, failed attempts included, is free of the
// password, the tokens and the backend's host names.
TEST_F(AccountTest, DiagnosticLinesCarryNoSecretsOrHosts) {
  std::mutex mu;
  std::vector<std::string> lines;
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  diaglog::InstallSink([&](std::string_view level, std::string_view category, std::string_view m) {
    std::lock_guard l(mu);
    lines.push_back(std::string(level) + " " + std::string(category) + " " + std::string(m));
  });
  ASSERT_TRUE(backend_->SetScript(R"({"routes": {"login": {"listener": "https0", "times": 1,
      "status": 503, "error": {"message": "busy"}}}})"));
  Result<state::PersistentState> st = Login(Alice(true));
  ASSERT_TRUE(st) << Msg(st.error());
  ASSERT_TRUE(loop_.Run(
      RefreshUserInfo(Context::Background(), *env_, store_.get(), std::string(kVersion), true)));
  Result<state::PersistentState> bad =
      Login({std::string(kAlice), "wrong-password-9", false, {backend_->BaseURL(0)}});
  ASSERT_FALSE(bad);
  diaglog::InstallSink(nullptr);
  diaglog::SetEnabled(nullptr);

  std::lock_guard l(mu);
  bool failed_attempt = false, tls_ok = false;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(kAlicePassword), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong-password-9"), std::string::npos) << line;
    EXPECT_EQ(line.find(st->AuthTokens.AccessToken), std::string::npos) << line;
    EXPECT_EQ(line.find(st->AuthTokens.WebAccessToken), std::string::npos) << line;
    EXPECT_EQ(line.find("velto.test"), std::string::npos) << line;
    failed_attempt = failed_attempt || line.starts_with("debug control api attempt failed ");
    tls_ok = tls_ok || line.starts_with("debug control http tls ok host=host#");
  }
  EXPECT_TRUE(failed_attempt);
  EXPECT_TRUE(tls_ok);
}

TEST(AccountHelpersTest, TimesNumbersAndRemindTypes) {
  EXPECT_EQ(parseAPITime("2030-01-01"), Time::FromCivil(2030, 1, 1));
  EXPECT_EQ(parseAPITime("2024-03-01 08:00:00"), Time::FromCivil(2024, 3, 1, 8));
  EXPECT_EQ(parseAPITime("2024-03-01T08:00:00.5+02:00"),
            Time::FromCivil(2024, 3, 1, 6, 0, 0, 500000000));
  EXPECT_TRUE(parseAPITime("soon").IsZero());
  EXPECT_TRUE(parseAPITime("2024-02-30").IsZero());
  EXPECT_EQ(expireRemindTypeFromString(" mandatory2 "), 3);
  EXPECT_EQ(expireRemindTypeFromString(""), 5);

  auto user = [](std::string data) {
    Result<loginResult> r = parseLoginReply(R"({"data":)" + data + "}", "https://b.test/", "login");
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? r->User : state::UserInfo{};
  };
  EXPECT_EQ(user(R"({"userNumber":12345,"id":"42"})").UserNumber, "12345");
  EXPECT_EQ(user(R"({"userNumber":12345,"id":"42"})").ID, 42);
  EXPECT_EQ(user(R"({"id":" 7 "})").ID, 7);
  EXPECT_EQ(user(R"({"id":"abc","userNumber":12.9})").ID, 0);
  EXPECT_EQ(user(R"({"userNumber":12.9})").UserNumber, "12");
  EXPECT_EQ(user(R"({})").MaxDeviceCount, 0);
  EXPECT_EQ(user(R"({"id":99999999999999999999})").ID, std::numeric_limits<int64_t>::max());

  for (const char* bad : {R"({})", R"({"data":null})", R"({"data":"x"})", R"([1])",
                          R"({"data":{"leftDays":"many"}})"}) {
    EXPECT_FALSE(parseLoginReply(bad, "https://b.test", "login")) << bad;
  }
}

}  // namespace
}  // namespace velto::account
