// The account session: signing this device in to the service backend, keeping the session and the
// cached account record in the persistent state, ending it locally, and dropping it once the
// backend has rejected it.
//
// Every operation loads the state, sends its request with no lock of the store held, then applies
// the answer in one store update that first checks that the session is still the one the request
// was made for. The password and the tokens are never written to any log.
//
// Every backend call takes the owner's backend environment (apiutil/backend_env.h): its base URLs,
// resolver, dialer and trust, and its clock, which stamps the requests and the user-info refresh
// times.
//
// Threads: callable from any number of workers at once; the coroutines must run on a strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <vector>

#include "apiutil/frame.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}

namespace velto::account {

inline const Error ErrAccountSessionSuperseded = Error::Sentinel("account session was superseded");

struct LoginInput {
  std::string Username;
  std::string Password;
  bool RememberMe = false;
  std::vector<std::string> BaseURLs;
};

// Runs inside the login's store update after its own changes: (state being saved, state before).
using StateHook =
    std::function<Status(state::PersistentState* st, const state::PersistentState& before)>;

boost::asio::awaitable<Result<state::PersistentState>> LoginWithStateHook(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    StateHook hook, LoginInput input);

// Ends the session locally; nothing is sent.
Result<state::PersistentState> Logout(state::Store* store);

// Drops the session the snapshot was taken with, unless it was replaced meanwhile (then false and
// no error). The hook sees the state after the change.
Result<bool> InvalidateSession(state::Store* store,
                               std::function<void(const state::PersistentState&)> hook,
                               const state::PersistentState& snapshot);

void ClearAccountScopedState(state::PersistentState* st);

// Refreshes the cached account record when it is due (or when forced).
boost::asio::awaitable<Result<state::PersistentState>> RefreshUserInfo(
    Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string client_version,
    bool force);
// The backend's session rejection: code "005" with status 401 or 403.
bool UserInfoRejectsSession(const Error& err);
// Whether the rejection stands: a 401 does at once; a 403 is asked again once.
boost::asio::awaitable<bool> ConfirmSessionRejected(Context ctx, const apiutil::BackendEnv& env,
                                                    std::string client_version, Error err,
                                                    state::PersistentState st);

// ---- shared with the user-info request ----

// The reply's "data" of login and user info, read loosely where the backend varies.
struct loginData;
struct loginResult {
  std::string BaseURL;
  state::AuthTokens Tokens;
  state::UserInfo User;
};

Error classifyLoginAPIError(const Error& err);
bool isLoginCredentialFailure(const apiutil::APIError& e);
bool isTerminalLoginError(const Error& err);
// RFC 3339 (with or without fractions), "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD"; zero otherwise.
Time parseAPITime(std::string_view text);
int64_t expireRemindTypeFromString(std::string_view text);
// Decides whether a refresh is due.
bool userInfoRefreshDue(bool force, Time now, const state::PersistentState& st);
Duration softRefreshInterval(std::string_view role);
// The computer's host name, or "windows": a leaf seam of the platform. Tests put a fixed device
// name there, as the test backend expects it.
extern std::function<std::string()> deviceName;
// Parses a login or user-info reply body into its result (fuzzed).
Result<loginResult> parseLoginReply(std::string_view body, std::string_view base_url,
                                    std::string_view what);

}  // namespace velto::account
