// The login, logout and account commands against the fake control daemon (the requests each set
// of words sends, the output, the checks before any login), and locally against the test
// backend when no daemon answers.
#include <gtest/gtest.h>

#include <cstdio>

#include "app/app.h"
#include "app/app_fixture.h"
#include "state/remembered_password.h"
#include "support/backend_env.h"
#include "support/state_fixture.h"
#include "support/test_support.h"
#include "support/testbackend.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;

const state::UserInfo kAlice{
    .UserNumber = "10001", .Email = "alice@velto.test", .EmailChecked = true, .Role = "VIP"};

bool mentions(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string aliceBlock(std::string_view auth_state) {
  return Sprintf(
      "auth_state:     %s\nemail:          alice@velto.test\nuser_number:    10001\n"
      "role:           VIP\nemail_checked:  true\n",
      auth_state);
}

TEST(LoginCommand, OverTheDaemonsStatus) {
  const std::string kStatus = "GET /v1/status", kUser = "GET /v1/user";
  enum Daemon { kLoggedIn, kLoggedOut, kUnavailable, kAuthoritativeDown };
  struct Case {
    std::string where;
    Daemon daemon;
    bool tty;
    Words words;
    int code;  // 0: success
    std::string
        text;  // the output's start on success, the error's end (its start when down) otherwise
    Words log;
  } cases[] = {
      {"logged in, at a terminal",
       kLoggedIn,
       true,
       {},
       0,
       "Already logged in as alice@velto.test.\n" + aliceBlock("logged_in") +
           "Use 'login --username ... --password ...' to switch accounts, or 'logout' first.\n",
       {kStatus, kUser}},
      {"logged in, no terminal",
       kLoggedIn,
       false,
       {},
       2,
       "login [--username <value>] [--password <value>] [--remember-me] [--json]\nalready logged "
       "in as alice@velto.test; pass --username and --password to switch accounts",
       {kStatus, kUser}},
      {"logged in, --json at a terminal",
       kLoggedIn,
       true,
       {"--json"},
       2,
       "already logged in as alice@velto.test; pass --username and --password to switch accounts",
       {kStatus, kUser}},
      {"logged in, both given: signs in again",
       kLoggedIn,
       false,
       {"-u", "x", "-p", "y"},
       0,
       aliceBlock("logged_in"),
       {kStatus, R"(POST /v1/session/login {"username":"x","password":"y","remember_me":false})",
        kUser}},
      {"remember-me and the long names",
       kLoggedOut,
       false,
       {"--username=x", "--password", "y", "--remember-me", "--json"},
       0,
       "{\n  \"auth_state\": \"logged_in\",\n  \"user\": {\n",
       {kStatus, R"(POST /v1/session/login {"username":"x","password":"y","remember_me":true})",
        kUser}},
      {"no terminal, only the password missing",
       kLoggedOut,
       false,
       {"-u", "x"},
       2,
       "[--json]\nmissing required flags: --password",
       {kStatus}},
      {"no terminal, both missing",
       kLoggedOut,
       false,
       {},
       2,
       "missing required flags: --username, --password",
       {kStatus}},
      {"blanks are missing",
       kLoggedOut,
       false,
       {"-u", "  ", "-p", " "},
       2,
       "missing required flags: --username, --password",
       {kStatus}},
      {"no daemon, the state file logged out",
       kUnavailable,
       false,
       {"-p", "y"},
       2,
       "[--json]\nmissing required flags: --username",
       {}},
      {"authoritative and down: no local checks, the daemon is unavailable",
       kAuthoritativeDown,
       false,
       {"-u", "x", "-p", "y"},
       1,
       "velto daemon unavailable: POST /v1/session/login: dial control socket: ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    DaemonAppFixture f(TestDeps(), /*listen=*/c.daemon == kLoggedIn || c.daemon == kLoggedOut,
                       c.tty);
    f.service = c.daemon == kAuthoritativeDown;
    f.daemon.status().AuthState = c.daemon == kLoggedIn ? "logged_in" : "logged_out";
    f.daemon.ServeStatus();
    f.daemon.Answer("GET", "/v1/user", kAlice);
    state::DaemonStatus signed_in;
    signed_in.AuthState = "logged_in";
    f.daemon.Answer("POST", "/v1/session/login", signed_in);
    Words words{"login"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    if (c.code == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(f.Out().starts_with(c.text)) << f.Out();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(codeOf(st.error()), c.code) << st.error().Message();
      const std::string msg = exitStatus(st.error()).second;
      EXPECT_TRUE(c.daemon == kAuthoritativeDown ? msg.starts_with(c.text) : msg.ends_with(c.text))
          << msg;
      EXPECT_EQ(f.Out(), "");
    }
    EXPECT_EQ(f.daemon.Log(), c.log);
  }
}

// Puts a new App in the fixture's place, at a terminal whose keyboard has typed `typed`.
class TypedTerminal {
 public:
  TypedTerminal(DaemonAppFixture& f, const std::string& typed, Deps deps = TestDeps())
      : typed_(typed) {
    in_ = ::fmemopen(typed_.data(), typed_.size(), "r");
    Doubles(deps).on.usesSystemService = [] { return false; };
    f.app = std::make_unique<App>("2.5.0-test", f.paths, in_, f.out, /*is_tty=*/true, f.err,
                                  "/usr/bin/velto", std::move(deps));
  }
  ~TypedTerminal() { std::fclose(in_); }

 private:
  std::string typed_;
  std::FILE* in_ = nullptr;
};

TEST(LoginCommand, PromptsAndTheRememberedAccountAtATerminal) {
  const std::string kRemembered = "remembered-pw-1";
  auto body = [](const std::string& user, const std::string& password, bool remember) {
    return Sprintf(R"(POST /v1/session/login {"username":%s,"password":%s,"remember_me":%s})",
                   json::Marshal(user), json::Marshal(password), remember ? "true" : "false");
  };
  struct Case {
    std::string where;
    Words words;
    std::string typed;
    std::string prompts;  // the output before the result block
    std::string login;    // the login request
  } cases[] = {
      {"both missing: the remembered account, remember-me on",
       {},
       "\n",
       "Use remembered account alice@velto.test? [Y/n]: ",
       body("alice@velto.test", kRemembered, true)},
      {"only the password missing, the same name trimmed; remember-me given stays",
       {"-u", " alice@velto.test ", "--remember-me=false"},
       "y\n",
       "Use remembered password for alice@velto.test? [Y/n]: ",
       body(" alice@velto.test ", kRemembered, false)},
      {"another name (case matters): asked for the password",
       {"-u", "Alice@velto.test"},
       "pw 1\ny\n",
       "login requires password.\n\nEnter password: Remember me? [y/N]: ",
       body("Alice@velto.test", "pw 1", true)},
      {"the remembered account declined: both asked",
       {},
       "n\n\nbob\nbob-pw\n\n",
       "Use remembered account alice@velto.test? [Y/n]: login requires username and password.\n\n"
       "Enter username: Value cannot be empty.\nEnter username: Enter password: Remember me? "
       "[y/N]: ",
       body("bob", "bob-pw", false)},
      {"--remember-me=false asks no such question",
       {"--remember-me=false"},
       "n\nbob\nbob-pw\n",
       "Use remembered account alice@velto.test? [Y/n]: login requires username and password.\n\n"
       "Enter username: Enter password: ",
       body("bob", "bob-pw", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths);
    auto saved = state::StoreRememberedPassword("alice@velto.test", kRemembered, f.paths);
    ASSERT_TRUE(saved) << saved.error().Message();
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) { st.SavedCredentials = *saved; }));
    f.daemon.status().AuthState = "logged_out";
    f.daemon.ServeStatus();
    f.daemon.Answer("GET", "/v1/user", kAlice);
    state::DaemonStatus signed_in;
    signed_in.AuthState = "logged_in";
    f.daemon.Answer("POST", "/v1/session/login", signed_in);
    TypedTerminal term(f, c.typed);
    Words words{"login"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.Out(), c.prompts + aliceBlock("logged_in"));
    EXPECT_EQ(f.daemon.Log(), (Words{"GET /v1/status", c.login, "GET /v1/user"}));
  }
}

TEST(LoginCommand, PasswordOptionsAreUsageErrorsBeforeAnyRequest) {
  for (const Words& words :
       {Words{"login", "-p", "secret", "--password-stdin"},
        Words{"login", "--password-stdin", "--password=secret"}, Words{"login", "--nope"}}) {
    SCOPED_TRACE(words[1]);
    DaemonAppFixture f;
    Status st = f.Run(words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    const std::string text = exitStatus(st.error()).second;
    EXPECT_TRUE(text == "login: --password and --password-stdin cannot be used together" ||
                text.starts_with("login: flag provided but not defined"))
        << text;
    EXPECT_FALSE(mentions(text, "secret"));
    EXPECT_TRUE(f.daemon.Log().empty());
  }
}

TEST(LoginCommand, LogoutAndAccount) {
  {
    DaemonAppFixture f;
    state::DaemonStatus out;
    out.AuthState = "logged_out";
    f.daemon.Answer("POST", "/v1/session/logout", out);
    ASSERT_TRUE(f.Run({"logout", "extra", "words"}));
    EXPECT_EQ(f.Out(), "auth_state:  logged_out\n");
    ASSERT_TRUE(f.Run({"logout", "--json"}));
    EXPECT_EQ(f.Out(), "auth_state:  logged_out\n{\n  \"auth_state\": \"logged_out\"\n}\n");
    EXPECT_EQ(f.daemon.Log(), (Words{"POST /v1/session/logout {}", "POST /v1/session/logout {}"}));

    f.daemon.Answer("GET", "/v1/user", kAlice);
    Status extra = f.Run({"account", "extra"});
    ASSERT_FALSE(extra);
    EXPECT_EQ(codeOf(extra.error()), 2);
    EXPECT_EQ(exitStatus(extra.error()).second, "account: unexpected argument \"extra\"");
    ASSERT_TRUE(f.Run({"account"}));
    EXPECT_TRUE(mentions(f.Out(), "email:          alice@velto.test\n")) << f.Out();
  }
  // No daemon: the state file answers.
  struct Case {
    std::string auth;
    bool cached;
    int code;
    std::string text;
  } cases[] = {
      {"logged_out", true, 4, "velto authentication error: not logged in. Please log in"},
      {"logged_in", false, 1, "no cached user info"},
      {"", false, 1, "no cached user info"},
      {"logged_in", true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth + (c.cached ? " cached" : ""));
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    velto::testing::StateFixture stored(f.paths);
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) {
      st.AuthState = c.auth;
      if (c.cached) st.CachedUserInfo = kAlice;
    }));
    Status st = f.Run({"account"});
    if (c.code == 0) {
      ASSERT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(exitStatus(st.error()), (std::pair{c.code, c.text}));
  }
}

class LocalLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = velto::testing::TestBackend::Start({.https_listeners = 1});
    ASSERT_TRUE(b) << b.error().Message();
    backend_ = std::move(*b);
    f_ = std::make_unique<DaemonAppFixture>(backendDeps(), /*listen=*/false);
    stored_ = std::make_unique<velto::testing::StateFixture>(f_->paths);
    ASSERT_TRUE(stored_->Write(
        [&](state::PersistentState& st) { st.CustomAPIBaseURL = backend_->BaseURL(0); }));
  }

  // The test's Deps, with the backend environment at the test backend.
  Deps backendDeps() {
    Deps deps = TestDeps();
    Doubles(deps).on.backendEnv = [this](Clock& clock) -> apiutil::BackendEnv {
      velto::testing::BackendClientEnv env(*backend_, clock);
      env.directory_disabled = true;
      return env;
    };
    return deps;
  }

  std::unique_ptr<velto::testing::TestBackend> backend_;
  std::unique_ptr<DaemonAppFixture> f_;
  std::unique_ptr<velto::testing::StateFixture> stored_;
};

TEST_F(LocalLogin, SignsInLogsOutAndReportsTheBackendsRefusals) {
  Status st = f_->Run({"login", "-u", "alice@velto.test", "-p", "alice-password-1", "--json"});
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(f_->Out().starts_with("{\n  \"auth_state\": \"logged_in\",\n  \"user\": {\n"))
      << f_->Out();
  auto saved = stored_->Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AuthState, "logged_in");
  EXPECT_FALSE(saved->AuthTokens.AccessToken.empty());
  const std::string file = velto::testing::ReadFile(f_->paths.StateFile);
  EXPECT_TRUE(mentions(file, "\"auth_state\": \"logged_in\"") ||
              mentions(file, "\"auth_state\":\"logged_in\""));
  EXPECT_FALSE(mentions(file, "alice-password-1"));
  EXPECT_FALSE(mentions(f_->Out() + f_->Err(), "alice-password-1"));
  auto logins = backend_->Requests("login");
  ASSERT_TRUE(logins);
  EXPECT_EQ(logins->size(), 1u);

  // Signed in: a bare login is the already-logged-in usage error, from the state file.
  Status again = f_->Run({"login"});
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), 2);
  EXPECT_TRUE(mentions(again.error().Message(), "already logged in as alice@velto.test"));

  // Remembered: once the session has lapsed, a bare login at a terminal offers the account and
  // sends the opened password.
  ASSERT_TRUE(
      f_->Run({"login", "-u", "alice@velto.test", "-p", "alice-password-1", "--remember-me"}));
  ASSERT_TRUE(stored_->Write([](state::PersistentState& st) { st.AuthState = "logged_out"; }));
  EXPECT_FALSE(mentions(velto::testing::ReadFile(f_->paths.StateFile), "alice-password-1"));
  {
    TypedTerminal term(*f_, "\n", backendDeps());
    Status remembered = f_->Run({"login"});
    ASSERT_TRUE(remembered) << remembered.error().Message();
    EXPECT_TRUE(mentions(f_->Out(), "Use remembered account alice@velto.test? [Y/n]: auth_state:"))
        << f_->Out();
    logins = backend_->Requests("login");
    ASSERT_TRUE(logins);
    ASSERT_EQ(logins->size(), 3u);
    EXPECT_TRUE(mentions(logins->back().body, "alice-password-1"));
  }

  ASSERT_TRUE(f_->Run({"logout", "--json"}));
  saved = stored_->Load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AuthState, "logged_out");

  Status wrong = f_->Run({"login", "-u", "alice@velto.test", "-p", "not-her-password"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(codeOf(wrong.error()), 4) << wrong.error().Message();
  EXPECT_FALSE(mentions(wrong.error().Message(), "not-her-password"));

  ASSERT_TRUE(backend_->SetScript(
      R"({"routes": {"login": {"status": 429, "error": {"message": "slow down"}}}})"));
  Status limited = f_->Run({"login", "-u", "alice@velto.test", "-p", "alice-password-1"});
  ASSERT_FALSE(limited);
  EXPECT_EQ(codeOf(limited.error()), 1) << limited.error().Message();
  EXPECT_TRUE(mentions(limited.error().Message(), "rate")) << limited.error().Message();
}

}  // namespace
}  // namespace velto::app
