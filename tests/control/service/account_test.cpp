// The account session as the service runs it, against the test backend: what a login publishes
// and clears, the fake-IP scope, the connection of another account, the refresh that follows,
// the handling of a rejected session, the cached account and the purchase link.
#include <gtest/gtest.h>

#include <future>

#include "apiutil/frame.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "error_text.h"
#include "log/diaglog/diaglog.h"
#include "support/backed_service_fixture.h"
#include "support/scripted_seams.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::control {
namespace {

using testing::BackedServiceFixture;

// A node connection authorised for the account of `st`.
std::shared_ptr<runtimeState> NodeRuntimeOf(BackedServiceFixture& b) {
  // The scope is read once, before the runtime is installed, so the runtime stays bound to the
  // account that is signed in at this call. A test therefore signs in first, and a later login as
  // someone else leaves this record with the earlier scope.
  const veltoVPNNodeScope scope = b.svc().nodeCredentials().nodeCredentialScope();
  return b.f.SetRuntime([&](runtimeState& rt) {
    rt.source = "node";
    rt.protocol = "veltovpn";
    rt.nodeID = "101";
    rt.nodeScope = scope;
  });
}

// Which login is another account, and which keeps the fake-IP scope: only a proven same account.
TEST(LoginAccountTest, ChangedAndScopeTable) {
  using U = std::optional<state::UserInfo>;
  // In the rows below an ID of 0 stands for an unknown identifier and an empty or blank number for
  // an unknown user number.
  auto user = [](int64_t id, std::string number) {
    return U(state::UserInfo{.ID = id, .UserNumber = std::move(number)});
  };
  // The two expected results are not opposites. A changed account needs proof of a difference,
  // while the scope is kept only on proof of sameness. ID 42 without a number against ID 0 with
  // "10001" proves neither, so changed is false and scope is true. Known identifiers outrank
  // numbers: 42 against 43 is a change although both carry "10001".
  const struct {
    std::string where;
    U prev, next;
    bool changed, scope;
  } cases[] = {
      {"first login", std::nullopt, user(42, "10001"), false, true},
      {"logged out record", user(42, "10001"), std::nullopt, false, true},
      {"other identifier", user(42, "10001"), user(43, "10001"), true, true},
      {"other user number, identifiers unknown", user(0, "10001"), user(0, "10002"), true, true},
      {"other identifier, numbers unknown", user(42, ""), user(43, " "), true, true},
      {"same identifier", user(42, ""), user(42, "10002"), false, false},
      {"same number, identifier unknown", user(0, "10001"), user(0, " 10001 "), false, false},
      {"same number, identifier lost", user(42, "10001"), user(0, "10001"), false, false},
      {"nothing to compare", user(0, ""), user(0, ""), false, true},
      {"identifier only before", user(42, ""), user(0, "10001"), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loginAccountChanged(c.prev, c.next), c.changed) << c.where;
    EXPECT_EQ(fakeIPLoginScopeChanged(c.prev, c.next), c.scope) << c.where;
  }
}

// Each test gets its own backend and service. The hook set in SetUp records which runtimes were
// torn down for their account, and SignIn leaves the service with a fresh catalog, so that counts
// of log lines, requests and scope updates start from a settled state.
class AccountServiceTest : public ::testing::Test {
 protected:
  // The options are taken once the backend runs, and the hook goes in before they are moved into
  // Start. The captured `this` makes the hook write into torn_down_, which therefore has to
  // outlive the service.
  void SetUp() override {
    ASSERT_TRUE(b_.StartBackend()) << "test backend";
    ServiceOptions o = b_.Options();
    // A runtime torn down for its account hands its node channel to the remote release.
    velto::testing::Scripted(o).queueRemoteChannelDisconnect =
        [this](Service&, std::shared_ptr<runtimeState> rt,
               std::shared_ptr<runtimeLocalTeardown> after) {
          // Close hands the live record over too, with nothing to wait for.
          if (after) torn_down_.push_back(rt);
        };
    ASSERT_TRUE(b_.f.Start(std::move(o)));
  }
  // Signs in and waits for the refresh the login scheduled, so later steps start idle.
  void SignIn(std::string_view user = testing::kAliceUser,
              std::string_view password = testing::kAlicePassword) {
    // A failed ASSERT in this helper returns from the helper alone, so the calling test carries on
    // with its next statement after the failure is recorded.
    Result<state::DaemonStatus> st = b_.Login(user, password);
    ASSERT_TRUE(st) << Msg(st.error());
    EXPECT_EQ(st->AuthState, "logged_in");
    // The login returns before its catalog refresh is done. Without this wait a script set next
    // could be used up by that refresh, and request or log counts would depend on timing.
    ASSERT_TRUE(testing::Eventually(
        [&] { return svc().catalogRefresh().StatusWord(false, false) == "fresh"; }));
  }
  Service& svc() { return b_.svc(); }
  testing::FakeFakeIPOwner& fakeip() { return *b_.f.fakeip; }

  // By the runtime command lock holder; declared first, as the service's close may still add.
  std::vector<std::shared_ptr<runtimeState>> torn_down_;
  BackedServiceFixture b_;
};

// With no earlier user record there is no other account to clear for, yet the scope cannot be
// proven the same. That is the "first login" row of the table above: changed false, scope true.
TEST_F(AccountServiceTest, FirstLoginSchedulesLoginClearsNothingAndRetiresTheScope) {
  // The selection is written before anybody signs in and has to survive the login.
  b_.f.WriteState([](state::PersistentState& st) { st.SelectedNodeID = "201"; });
  SignIn();
  auto st = svc().stateSnapshot();
  EXPECT_EQ(st->SelectedNodeID, "201");
  EXPECT_EQ(fakeip().log.Count("UpdateAccountScope retire"), 1);
  EXPECT_EQ(b_.CountLog("INFO login ok user=alice@velto.test"), 1);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=login"), 1);
  EXPECT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=login nodes=10"));
  // One login leads to one catalog request; a second one would mean that the refresh was scheduled
  // twice or repeated.
  EXPECT_EQ(b_.Requests("catalog").size(), 1u);
}

// Alice has number 10001 and bob 10002, so this login is a proven change of account. It has to
// clear the selections, retire the scope and take down the node connection that was authorised for
// alice.
TEST_F(AccountServiceTest, LoginAsAnotherAccountClearsItsStateInTheLoginWriteAndStopsItsNode) {
  SignIn();
  // The returned state carries the revision of this write, against which the login's own write is
  // compared below.
  state::PersistentState before = b_.f.WriteState([](state::PersistentState& st) {
    st.SelectedNodeID = "201";
    st.LastConnect = {.Kind = "node", .Value = "201", .NodeID = "201"};
    st.Catalog.Tabs.push_back({.GroupType = "FAVORITES", .NodeIDs = {"201"}});
  });
  svc().syncStateFromStoreBestEffort();
  // This has to come before bob's login: built afterwards, the runtime would carry bob's scope and
  // there would be no reason to stop it.
  std::shared_ptr<runtimeState> alice_node = NodeRuntimeOf(b_);

  SignIn(testing::kBobUser, testing::kBobPassword);
  // The state the login published is the login's own write: bob's session with alice's
  // selections already gone.
  auto st = svc().stateSnapshot();
  EXPECT_EQ(st->CachedUserInfo->UserNumber, "10002");
  // A higher revision shows that the snapshot comes from a write later than the one that set up
  // alice's selections.
  EXPECT_GT(st->StoreRevision, before.StoreRevision);
  EXPECT_EQ(st->SelectedNodeID, "");
  EXPECT_TRUE(st->LastConnect.Kind.empty());
  EXPECT_TRUE(st->Catalog.FavoriteWrites.empty());
  // Bob's refresh has already run by now and may have brought tabs of its own. The loop accepts a
  // missing FAVORITES tab as well as an empty one, but not one that still lists nodes.
  for (const state::CatalogTab& t : st->Catalog.Tabs) {
    if (t.GroupType == "FAVORITES") {
      EXPECT_TRUE(t.NodeIDs.empty()) << "favourites kept";
    }
  }
  // The reason differs from the plain "login" of a first or repeated sign-in, which makes the
  // switch visible in the log.
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=account-switch"), 1);
  // One retirement belongs to alice's first login and one to the switch.
  EXPECT_EQ(fakeip().log.Count("UpdateAccountScope retire"), 2);
  // The hook records a runtime only when it is handed over with a local teardown to wait for, so a
  // single entry means a single teardown for the account.
  ASSERT_EQ(torn_down_.size(), 1u);
  EXPECT_EQ(torn_down_[0], alice_node);
  EXPECT_EQ(svc().runtimes().runtime(), nullptr);
  // The hand-over is already recorded at this point, but the closing of the runtime may still be
  // under way, hence the polling.
  EXPECT_TRUE(testing::Eventually([&] { return b_.f.runtime->Closed(); }));
  EXPECT_EQ(b_.CountLog("INFO Node connection account changed"), 1);
}

// The second login answers with ID 0 and " 10001 ". This is the row "same number, identifier lost"
// with padding added: the trimmed numbers match, so neither the account nor the scope counts as
// changed.
TEST_F(AccountServiceTest, SameAccountWithoutIdentifierKeepsEverything) {
  SignIn();
  // The tokens of the first login are needed for the scripted reply below, so the snapshot is
  // taken before the script is set.
  auto first = svc().stateSnapshot();
  // The backend answers the same account (same token, so later requests stay valid) with the
  // identifier unknown and the user number padded.
  ASSERT_TRUE(b_.backend->SetScript(Sprintf(
      R"({"routes":{"login":[{"times":1,"body":{"code":"0","message":"ok","data":{
          "id":0,"userNumber":" 10001 ","role":"VIP","accessToken":"%s","webAccessToken":"%s"}}}]}})",
      first->AuthTokens.AccessToken, first->AuthTokens.WebAccessToken)));
  b_.f.WriteState([](state::PersistentState& st) { st.SelectedNodeID = "201"; });
  std::shared_ptr<runtimeState> node = NodeRuntimeOf(b_);

  SignIn();
  EXPECT_EQ(svc().stateSnapshot()->SelectedNodeID, "201");
  EXPECT_EQ(fakeip().log.Count("UpdateAccountScope retire"), 1) << "only the first login";
  EXPECT_EQ(fakeip().log.Count("UpdateAccountScope"), 1);
  // Both logins are logged with the reason "login"; a switch would have shown up as
  // "account-switch" and left this count at 1.
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=login"), 2);
  EXPECT_TRUE(torn_down_.empty());
  // The same pointer is still installed, so the connection was kept and not replaced by an equal
  // one.
  EXPECT_EQ(svc().runtimes().runtime(), node);
}

TEST_F(AccountServiceTest, LogoutClearsTheSessionRetiresTheScopeAndSchedulesNothing) {
  SignIn();
  Result<state::DaemonStatus> st = svc().account().Logout();
  ASSERT_TRUE(st) << Msg(st.error());
  EXPECT_EQ(st->AuthState, "logged_out");
  auto saved = svc().stateSnapshot();
  EXPECT_TRUE(saved->AuthTokens.AccessToken.empty());
  EXPECT_FALSE(saved->CachedUserInfo);
  // The sign-in has retired the scope once already, so it is the last recorded call that counts
  // here.
  EXPECT_EQ(fakeip().log.Calls().back(), "UpdateAccountScope retire");
  EXPECT_EQ(b_.LogLines().back(), "INFO cleared cached auth state");
  // The one line stems from the sign-in; a refresh scheduled by the logout for this reason would
  // raise the count.
  EXPECT_EQ(b_.CountLog("INFO catalog refresh scheduled reason=login"), 1);
  EXPECT_EQ(svc().catalogRefresh().StatusWord(false, false), "fresh");
}

// A 401 ends the session without a confirming request, unlike the 403 in the next test. The
// refresh itself clears the saved session, and a separate worker then retires the scope and stops
// the node.
TEST_F(AccountServiceTest, ConfirmedRejectionOfARefreshEndsTheSessionOnce) {
  SignIn();
  std::shared_ptr<runtimeState> node = NodeRuntimeOf(b_);
  ASSERT_TRUE(b_.backend->SetScript(
      R"({"routes":{"catalog":[{"status":401,"error":{"code":"005","message":"expired"}}]}})"));

  // The refresh is run directly with the reason "timer", so no clock has to move. It has finished
  // when the call returns, which is why the lines below are counted without waiting.
  testing::AwaitOnLoop(svc().catalogRefresh().Run(Context::Background(), "timer", false));
  const std::string expired = "velto authentication error: session expired. Please log in again";
  EXPECT_EQ(b_.CountLog("WARN catalog refresh failed reason=timer: " + expired), 1);
  EXPECT_EQ(svc().status().StatusForCaller({}).CatalogRefresh, "failed");
  EXPECT_EQ(svc().stateSnapshot()->AuthState, "logged_out");
  // Two lines differ by their first letter. The lower-case one is present once the refresh
  // returns; the one with a capital A comes from the worker and has to be waited for before
  // torn_down_ is read.
  EXPECT_EQ(b_.CountLog("INFO account session expired"), 1);
  // The session-expiry worker: scope retired, the node of the ended session torn down.
  ASSERT_TRUE(b_.WaitForLog("INFO Account session expired"));
  ASSERT_EQ(torn_down_.size(), 1u);
  EXPECT_EQ(torn_down_[0], node);
  EXPECT_TRUE(testing::Eventually([&] { return b_.f.runtime->Closed(); }));
  EXPECT_EQ(fakeip().log.Count("UpdateAccountScope retire"), 2);
  // A 401 is not asked again.
  EXPECT_EQ(b_.Requests("user_info").size(), 0u);

  // A second refresh with the session already gone clears nothing more.
  testing::AwaitOnLoop(svc().catalogRefresh().Run(Context::Background(), "timer", false));
  EXPECT_EQ(b_.CountLog("INFO account session expired"), 1);
}

// The script gives the 403 once, to the refresh, and leaves user_info alone. The confirming
// request therefore succeeds, and the session has to stay.
TEST_F(AccountServiceTest, ForbiddenThatTheConfirmationDoesNotRepeatKeepsTheSession) {
  SignIn();
  ASSERT_TRUE(b_.backend->SetScript(
      R"({"routes":{"catalog":[{"times":1,"status":403,"error":{"code":"005","message":"no"}}]}})"));
  // RefreshNodes hands the error to its caller, so its type, status and text can be examined here.
  Result<state::NodesResponse> r = testing::AwaitOnLoop(svc().nodes().RefreshNodes(Context::Background()));
  ASSERT_FALSE(r);
  // The refresh's own error, not the session-expired one.
  const apiutil::APIError* api = errors::As<apiutil::APIError>(r.error());
  ASSERT_NE(api, nullptr) << Msg(r.error());
  EXPECT_EQ(api->StatusCode, 403);
  EXPECT_TRUE(r.error().Message().ends_with("failed: no")) << Msg(r.error());
  EXPECT_EQ(b_.Requests("user_info").size(), 1u) << "the confirming request";
  EXPECT_EQ(svc().stateSnapshot()->AuthState, "logged_in");
  EXPECT_EQ(b_.CountLog("INFO account session expired"), 0);
}

// This is the case of a reply that arrives late: a request made with the first session is rejected
// after a second login has replaced it. The rejection is judged against the session it was sent
// with, so the new token stays.
TEST_F(AccountServiceTest, RejectionOfAnEarlierSessionLeavesTheNewOne) {
  SignIn();
  // The state is copied out, since the second login publishes another one and the old tokens are
  // needed afterwards.
  state::PersistentState old_session = *svc().stateSnapshot();
  SignIn();
  const std::string token = svc().stateSnapshot()->AuthTokens.AccessToken;
  // With equal tokens the two sessions could not be told apart and the rest would prove nothing.
  ASSERT_NE(token, old_session.AuthTokens.AccessToken);
  Error rejected = apiutil::MakeAPIError(
      {.BaseURL = b_.backend->BaseURL(0), .StatusCode = 401, .Code = "005", .Message = "expired"});
  Error got = testing::AwaitOnLoop(
      svc().account().RequestError(Context::Background(), rejected, old_session));
  EXPECT_EQ(got.Message(), rejected.Message());
  EXPECT_EQ(svc().stateSnapshot()->AuthTokens.AccessToken, token);
  EXPECT_EQ(b_.CountLog("INFO account session expired"), 0);
}

// A logged-out caller gets the authentication error although user 777 is cached. The cached record
// is used as an answer in the second half, where the session is valid and the backend does not
// reply.
TEST_F(AccountServiceTest, UserAnswersFromTheCacheWhenLoggedOutOrTheBackendHangs) {
  b_.f.WriteState([](state::PersistentState& st) {
    st.AuthState = "logged_out";
    st.CachedUserInfo = state::UserInfo{.ID = 7, .UserNumber = "777"};
  });
  Result<state::UserInfo> out = testing::AwaitOnLoop(svc().account().User());
  ASSERT_FALSE(out);
  EXPECT_TRUE(errors::Is(out.error(), ErrAuthentication));
  EXPECT_EQ(out.error().Message(), "velto authentication error: not logged in. Please log in");

  SignIn();
  // A zero refresh time makes the cached record count as old, so User() has to ask the backend and
  // runs into the hanging route.
  b_.f.WriteState([](state::PersistentState& st) { st.UserInfoRefreshedAt = Time(); });
  ASSERT_TRUE(b_.backend->SetScript(R"({"routes":{"user_info":[{"action":"hang"}]}})"));
  // The deadline is computed before the call starts. The fake clock stands still until it is
  // advanced, so the timer of the request falls due exactly at this point.
  const MonoTime limit = b_.f.clock.Monotonic() + std::chrono::milliseconds(800);
  // The call blocks until the clock moves, so it needs a thread of its own. The clock is advanced
  // only after the timer is armed; advanced earlier, the timer would be set 800 ms after the new
  // time and the call would not end.
  std::future<Result<state::UserInfo>> user =
      std::async(std::launch::async, [&] { return testing::AwaitOnLoop(svc().account().User()); });
  ASSERT_TRUE(testing::Eventually([&] { return b_.Requests("user_info").size() == 1; }));
  ASSERT_TRUE(b_.f.clock.WaitForTimersAt(limit, 1));
  b_.f.clock.Advance(std::chrono::milliseconds(800));
  Result<state::UserInfo> cached = user.get();
  ASSERT_TRUE(cached) << Msg(cached.error());
  EXPECT_EQ(cached->UserNumber, "10001");
  EXPECT_EQ(cached->ID, 42);
}

// The missing parts are supplied one after the other, each step reaching the next error: no
// session, no account record, no web token, and at last a link.
TEST_F(AccountServiceTest, PurchaseURL) {
  // Nothing signed in, then signed in without the account record or the web token.
  Result<std::string> url = testing::AwaitOnLoop(svc().account().PurchaseURL("en"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(), "velto authentication error: not logged in. Please log in");
  ASSERT_TRUE(
      b_.backend->SetScript(R"({"routes":{"user_info":[{"status":500,"body_text":"down"}]}})"));
  // The session is there but no account record, and the scripted 500 keeps user_info from
  // supplying one. The result is a plain error, not an authentication error, since the session
  // itself was not refused.
  b_.f.WriteState([](state::PersistentState& st) {
    st.AuthState = "logged_in";
    st.AuthTokens = {.AccessToken = "at-x", .WebAccessToken = "wt-x"};
  });
  url = testing::AwaitOnLoop(svc().account().PurchaseURL("en"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(), "no cached user info");
  EXPECT_FALSE(errors::Is(url.error(), ErrAuthentication));
  // A token of two spaces counts as missing. The account record is now present, so the error moves
  // on from the missing record to the link.
  b_.f.WriteState([](state::PersistentState& st) {
    st.AuthTokens.WebAccessToken = "  ";
    st.CachedUserInfo = state::UserInfo{.UserNumber = "10001"};
  });
  url = testing::AwaitOnLoop(svc().account().PurchaseURL("en"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().Message(), "purchase url unavailable");

  // The record as the forced refresh brings it: a padded user number and a web token that needs
  // escaping.
  std::mutex diag_mu;
  std::vector<std::string> diag;
  std::function<void()> restore_diag =
      diaglog::SetLogger([&](std::string_view, std::string_view, std::string_view message) {
        // Diagnostic messages may arrive from other threads than the one running the test.
        std::lock_guard lk(diag_mu);
        diag.emplace_back(message);
      });
  // Everything is switched on, so that a message holding the token could not go unseen because its
  // category was off.
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  ASSERT_TRUE(b_.backend->SetScript(
      R"({"routes":{"user_info":[{"body":{"code":"0","message":"ok","data":{"id":42,)"
      R"("userNumber":" 10001 ","role":"VIP","accessToken":"at-x","webAccessToken":"wt a&b/c"}}}]}})"));
  // An empty or unknown language falls back to en-US, a locale name with an encoding is mapped to
  // a language tag, and a known short code passes through.
  const struct {
    std::string lang, want;
  } cases[] = {{"", "en-US"}, {"xx-nowhere", "en-US"}, {"zh_CN.UTF-8", "zh-Hans"}, {"de", "de"}};
  std::vector<std::string> urls;
  for (const auto& c : cases) {
    url = testing::AwaitOnLoop(svc().account().PurchaseURL(c.lang));
    ASSERT_TRUE(url) << c.lang << ": " << Msg(url.error());
    // The padded number appears trimmed as 10001. In the token the space becomes "+", "&" becomes
    // "%26" and "/" becomes "%2F"; a bare "&" would end the parameter early.
    EXPECT_EQ(*url, "https://shop.velto.test/purchase?account=10001&lang=" + c.want +
                        "&webAccessToken=wt+a%26b%2Fc")
        << "language " << c.lang;
    urls.push_back(*url);
  }
  // The capture ends before diag is read, which lets the loop below go without the lock. It also
  // has to end inside the test, as the logger refers to local variables.
  diaglog::SetEnabled(nullptr);
  restore_diag();
  for (const std::string& line : diag) {
    EXPECT_EQ(line.find("wt a&b/c"), std::string::npos) << line;
    EXPECT_EQ(line.find("purchase?"), std::string::npos) << line;
  }
  // The link and its token went to the caller only.
  const std::string file = testing::ReadFile(svc().logs().path());
  // Both the raw and the escaped form of the token are looked for, since a logged link would
  // contain the escaped one alone.
  for (const std::string& line : b_.LogLines()) {
    EXPECT_EQ(line.find("wt a&b/c"), std::string::npos) << line;
    EXPECT_EQ(line.find("wt+a%26b"), std::string::npos) << line;
    EXPECT_EQ(line.find("purchase?"), std::string::npos) << line;
  }
  EXPECT_EQ(file.find("wt a&b/c"), std::string::npos);
  EXPECT_EQ(file.find("purchase?"), std::string::npos);
  EXPECT_EQ(file.find("wt+a%26b"), std::string::npos);
}

}  // namespace
}  // namespace velto::control
