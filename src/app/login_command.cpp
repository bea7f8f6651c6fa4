// The "login", "logout" and "account" commands: signing in and out through the daemon, or with
// the account client on the state file when no daemon answers and the state file may stand in
// for it. Login asks for what is missing only on a terminal; scripts give the password with -p,
// --password or, kept out of the process list, on standard input (--password-stdin).
#include <unistd.h>

#include "account/account.h"
#include "app/app.h"
#include "app/backend_call.h"
#include "app/control_call.h"
#include "app/flags.h"
#include "app/help.h"
#include "app/output_text.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "platform/console/console.h"
#include "state/remembered_password.h"

namespace velto::app {

namespace {

using unicode::TrimSpace;

struct loginResultOutput {
  std::string AuthState;
  std::optional<state::UserInfo> User;
  static constexpr auto kFields =
      std::tuple{json::Field{"auth_state", &loginResultOutput::AuthState, json::Always},
                 json::Field{"user", &loginResultOutput::User, json::OmitEmpty}};
};

struct logoutResultOutput {
  std::string AuthState;
  static constexpr auto kFields =
      std::tuple{json::Field{"auth_state", &logoutResultOutput::AuthState, json::Always}};
};

bool blankText(std::string_view s) { return TrimSpace(s).empty(); }

Result<state::DaemonStatus> login(App& app, const Context& ctx, const std::string& username,
                                  const std::string& password, bool remember_me) {
  return daemonFirst(
      app,
      [&](control::client::Client& c) {
        return c.account().Login(ctx, username, password, remember_me);
      },
      [&]() -> Result<state::DaemonStatus> {
        account::LoginInput input{username, password, remember_me, {}};
        auto st = runBackendCall(app, ctx, /*prefetch=*/true,
                                 [&](const Context& c, const apiutil::BackendEnv& env) {
                                   return account::LoginWithStateHook(
                                       c, env, &app.store(), app.version(), nullptr, input);
                                 });
        if (!st) return Fail(st.error());
        return app.stoppedStatus(*st);
      });
}

Result<state::UserInfo> currentUser(App& app, const Context& ctx) {
  return daemonFirst(
      app, [&](control::client::Client& c) { return c.account().User(ctx); },
      [&]() -> Result<state::UserInfo> {
        auto st = app.store().Load();
        if (!st) return Fail(st.error());
        if (st->AuthState == "logged_out") {
          return Fail(errors::Errorf("%w: not logged in. Please log in", ErrAuthentication));
        }
        if (st->CachedUserInfo) return *st->CachedUserInfo;
        return Fail(exitError(1, errors::New("no cached user info")));
      });
}

Result<state::DaemonStatus> logout(App& app, const Context& ctx) {
  return daemonFirst(
      app, [&](control::client::Client& c) { return c.account().Logout(ctx); },
      [&]() -> Result<state::DaemonStatus> {
        auto st = account::Logout(&app.store());
        if (!st) return Fail(st.error());
        return app.stoppedStatus(*st);
      });
}

// The first line of standard input, without its line end; without echo on a terminal.
Result<std::string> readStdinPassword(App& app, std::FILE* in) {
  if (app.stdinIsFile() && ::isatty(fileno(in)) == 1) return console::ReadPassword(fileno(in));
  return app.readLine();
}

void writeLoginResultText(Writer& w, std::string_view auth_state, const state::UserInfo* user) {
  kvWriter kv;
  kv.add("auth_state:", std::string(auth_state));
  if (user == nullptr) {
    kv.add("user:", "<none>");
  } else {
    addUserPairs(kv, *user);
  }
  kv.flush(w);
}

void writeLogoutResultText(Writer& w, std::string_view auth_state) {
  kvWriter kv;
  kv.add("auth_state:", std::string(auth_state));
  kv.flush(w);
}

std::string currentLoginIdentity(const state::PersistentState& st) {
  if (st.CachedUserInfo && !blankText(st.CachedUserInfo->Email)) return st.CachedUserInfo->Email;
  if (!blankText(st.LastUsername)) return st.LastUsername;
  return "<unknown>";
}

std::string currentUserInfoIdentity(const std::optional<state::UserInfo>& user) {
  if (user && !blankText(user->Email)) return user->Email;
  if (user && !blankText(user->UserNumber)) return user->UserNumber;
  return "<unknown>";
}

std::vector<std::string> missingRequiredLoginFlags(std::string_view username,
                                                   std::string_view password) {
  std::vector<std::string> out;
  if (blankText(username)) out.emplace_back("--username");
  if (blankText(password)) out.emplace_back("--password");
  return out;
}

std::string humanJoin(const std::vector<std::string>& items) {
  std::vector<std::string> names;
  for (const std::string& item : items) {
    names.push_back(item.starts_with("--") ? item.substr(2) : item);
  }
  if (names.size() <= 1) return names.empty() ? std::string() : names[0];
  if (names.size() == 2) return names[0] + " and " + names[1];
  std::string out;
  for (size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
  return out + "and " + names.back();
}

}  // namespace

Status App::writeAlreadyLoggedIn(bool prompts, const std::string& usage,
                                 const std::optional<state::UserInfo>& user,
                                 const std::string& identity) {
  if (!prompts) {
    return Fail(
        usageError("%s\nalready logged in as %s; pass --username and --password to switch accounts",
                   usage, identity));
  }
  BlockWriter w(stdout_);
  (void)w.Write(Sprintf("Already logged in as %s.\n", identity));
  writeLoginResultText(w, "logged_in", user ? &*user : nullptr);
  (void)w.Write(
      "Use 'login --username ... --password ...' to switch accounts, or 'logout' first.\n");
  return w.Flush();
}

Status App::promptLoginFlags(const std::vector<std::string>& missing, std::string& username,
                             std::string& password, bool& remember_me, bool remember_given) {
  std::fprintf(stdout_, "login requires %s.\n\n", humanJoin(missing).c_str());
  std::fflush(stdout_);
  if (blankText(username)) {
    auto typed = promptUntilNonEmpty("Enter username: ", "Value cannot be empty.",
                                     [this] { return readLine(); });
    if (!typed) return Fail(exitError(1, typed.error()));
    username = std::move(*typed);
  }
  if (blankText(password)) {
    auto typed = promptRequiredPassword("Enter password: ");
    if (!typed) return Fail(exitError(1, typed.error()));
    password = std::move(*typed);
  }
  if (!remember_given) {
    auto yes = promptBool("Remember me? [y/N]: ", false);
    if (!yes) return Fail(exitError(1, yes.error()));
    remember_me = *yes;
  }
  return {};
}

Status App::offerRememberedAccount(const state::PersistentState& st, bool prompts,
                                   bool remember_given, std::string& username,
                                   std::string& password, bool& remember_me) {
  if (!st.SavedCredentials || blankText(st.SavedCredentials->Username) || !prompts) return {};
  const std::string& saved = st.SavedCredentials->Username;
  const bool both = blankText(username) && blankText(password);
  const bool only_password =
      !both && blankText(password) && TrimSpace(username) == TrimSpace(saved);
  if (!both && !only_password) return {};
  auto yes = promptBool(both ? Sprintf("Use remembered account %s? [Y/n]: ", saved)
                             : Sprintf("Use remembered password for %s? [Y/n]: ", saved),
                        true);
  if (!yes) return Fail(exitError(1, yes.error()));
  if (!*yes) return {};
  auto opened = state::LoadRememberedPassword(st.SavedCredentials, paths_);
  if (!opened) return Fail(exitError(1, opened.error()));
  if (both) username = saved;
  password = std::move(*opened);
  if (!remember_given) remember_me = true;
  return {};
}

Status App::runLogin(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"login"}, invocationInteractive_);
  std::string username, password;
  bool remember_me = false, json = false, password_stdin = false;
  FlagSet fs;
  fs.String("username", &username);
  fs.String("u", &username);
  fs.String("password", &password);
  fs.String("p", &password);
  fs.Bool("remember-me", &remember_me);
  fs.Bool("json", &json);
  fs.Bool("password-stdin", &password_stdin);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("login: %v", st.error()));
  const bool remember_given = fs.Visited("remember-me");
  const bool username_given = fs.Visited("username") || fs.Visited("u");
  const bool password_flag = fs.Visited("password") || fs.Visited("p");
  if (password_flag && password_stdin) {
    return Fail(usageError("login: --password and --password-stdin cannot be used together"));
  }
  if (password_stdin) {
    auto line = readStdinPassword(*this, stdin_);
    if (!line) {
      return Fail(
          exitError(1, errors::Errorf("read password from standard input: %w", line.error())));
    }
    password = std::move(*line);
  }
  const bool password_given = password_flag || password_stdin;
  const bool prompts = isTTY_ && !json;
  const std::string usage = commandUsage("login", invocationInteractive_);

  auto alreadyLoggedIn = [&](const std::optional<state::UserInfo>& user,
                             const std::string& identity) {
    return writeAlreadyLoggedIn(prompts, usage, user, identity);
  };
  // The remembered account of an earlier login, offered on a terminal only.
  auto useRemembered = [&](const state::PersistentState& st) {
    return offerRememberedAccount(st, prompts, remember_given, username, password, remember_me);
  };

  const bool identity_given = username_given || password_given;
  auto status = tryDaemonStatus(ctx);
  if (status) {
    if (status->AuthState == "logged_in" && !identity_given) {
      auto user = currentUser(*this, ctx);
      if (!user && prompts) return Fail(mapError(user.error()));
      std::optional<state::UserInfo> known;
      if (user) known = *user;
      return alreadyLoggedIn(known, user ? currentUserInfoIdentity(known) : "<current account>");
    }
    auto st = store_->Load();
    if (!st) return Fail(mapError(st.error()));
    if (Status used = useRemembered(*st); !used) return used;
  } else if (!usesAuthoritativeDaemonState()) {
    auto st = store_->Load();
    if (!st) return Fail(mapError(st.error()));
    if (st->AuthState == "logged_in" && !identity_given) {
      return alreadyLoggedIn(st->CachedUserInfo, currentLoginIdentity(*st));
    }
    if (Status used = useRemembered(*st); !used) return used;
  }

  if (auto missing = missingRequiredLoginFlags(username, password); !missing.empty()) {
    if (!prompts) {
      return Fail(
          usageError("%s\nmissing required flags: %s", usage, text::joinWords(missing, ", ")));
    }
    if (Status st = promptLoginFlags(missing, username, password, remember_me, remember_given);
        !st) {
      return st;
    }
  }

  auto reply = login(*this, ctx, username, password, remember_me);
  if (!reply) return Fail(mapError(reply.error()));
  auto user = currentUser(*this, ctx);
  if (!user) return Fail(mapError(user.error()));
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, loginResultOutput{reply->AuthState.str(), *user}); !st) return st;
  } else {
    writeLoginResultText(w, reply->AuthState.str(), &*user);
  }
  return w.Flush();
}

Status App::runLogout(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"logout"}, invocationInteractive_);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("logout: %v", st.error()));
  auto reply = logout(*this, ctx);
  if (!reply) return Fail(mapError(reply.error()));
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, logoutResultOutput{reply->AuthState.str()}); !st) return st;
  } else {
    writeLogoutResultText(w, reply->AuthState.str());
  }
  return w.Flush();
}

Status App::runAccount(const Context& ctx, const std::vector<std::string>& words) {
  if (hasHelpWord(words)) return runHelp({"account"}, invocationInteractive_);
  bool json = false;
  FlagSet fs;
  fs.Bool("json", &json);
  if (Status st = fs.Parse(words); !st) return Fail(usageError("account: %v", st.error()));
  if (!fs.Args().empty()) {
    return Fail(usageError("account: unexpected argument %q", fs.Args()[0]));
  }
  auto user = currentUser(*this, ctx);
  if (!user) return Fail(mapError(user.error()));
  BlockWriter w(stdout_);
  if (json) {
    if (Status st = writeJSON(w, *user); !st) return st;
  } else {
    writeUserText(w, &*user);
  }
  return w.Flush();
}

}  // namespace velto::app
