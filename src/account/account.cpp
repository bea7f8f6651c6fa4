/*
 * Signs an account in and out against the backend and keeps the resulting session in the state
 * store. Login and refresh load the state, send the request with fallback over several base URLs,
 * turn the JSON reply into a loginResult and write it back in a store update. The store can change
 * while a request is awaited, so refresh and invalidation compare the session again inside the
 * update and back off when it is no longer theirs. Callers that get a rejection from elsewhere can
 * have it confirmed by a direct user-info request before they drop the session.
 */
#include "account/account.h"

#include <unistd.h>

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "apiutil/base_urls.h"
#include "apiutil/frame.h"
#include "base/format.h"
#include "base/secret_bytes.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "http/http.h"
#include "sensitive/sensitive.h"
#include "state/device_id.h"
#include "state/remembered_password.h"
#include "state/store.h"

namespace velto::account {

// The wire form of the reply's data object, used for both login and user-info replies. It exists
// just long enough for parseLoginReply to split it into tokens and a state::UserInfo.
struct loginData {
  std::string accessToken;
  std::string webAccessToken;
  std::string dueTime;
  std::string email;
  bool emailChecked = false;
  std::string expireAt;
  // Kept as a raw JSON value because the reply may hold a number or a string; int64FromAny settles
  // it later. userNumber gets the same treatment through stringFromAny.
  boost::json::value id;
  std::string registerAt;
  std::string role;
  boost::json::value userNumber;
  int64_t leftDays = 0;
  int64_t maxDeviceCount = 0;
  std::string invitationLink;
  std::string expireRemindType;

  using R = loginData;
  // Pairs each JSON key with its member. A field added to the struct needs an entry here too, or
  // it is not part of the mapping.
  static constexpr auto kFields = std::tuple{json::Field{"accessToken", &R::accessToken},
                                             json::Field{"webAccessToken", &R::webAccessToken},
                                             json::Field{"dueTime", &R::dueTime},
                                             json::Field{"email", &R::email},
                                             json::Field{"emailChecked", &R::emailChecked},
                                             json::Field{"expireAt", &R::expireAt},
                                             json::Field{"id", &R::id},
                                             json::Field{"registerAt", &R::registerAt},
                                             json::Field{"role", &R::role},
                                             json::Field{"userNumber", &R::userNumber},
                                             json::Field{"leftDays", &R::leftDays},
                                             json::Field{"maxDeviceCount", &R::maxDeviceCount},
                                             json::Field{"invitationLink", &R::invitationLink},
                                             json::Field{"expireRemindType", &R::expireRemindType}};
};

namespace {

using boost::asio::awaitable;

// Login and refresh hand both limits to the base URL fallback together, so a change here affects
// the two alike.
constexpr Duration kAttempt = std::chrono::seconds(10);
constexpr Duration kBudget = std::chrono::seconds(30);
// For the single repeat request of ConfirmSessionRejected, which bypasses the fallback and so
// needs its own limit.
constexpr Duration kConfirmTimeout = std::chrono::seconds(10);

// LoginWithStateHook fills this by position, and all six members are strings. Reordering them
// would still compile but send values under the wrong keys, the password among them.
struct loginRequest {
  std::string account, clientVersion, deviceToken, deviceType, deviceName, password;
  using R = loginRequest;
  static constexpr auto kFields = std::tuple{
      json::Field{"account", &R::account},         json::Field{"clientVersion", &R::clientVersion},
      json::Field{"deviceToken", &R::deviceToken}, json::Field{"deviceType", &R::deviceType},
      json::Field{"deviceName", &R::deviceName},   json::Field{"password", &R::password}};
};

// Reads a whole decimal string and clamps what does not fit: "9223372036854775808" gives the int64
// maximum. The range test comes before the test for leftover characters, because from_chars leaves
// v untouched on overflow.
int64_t SaturatingParse(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return s.starts_with("-") ? std::numeric_limits<int64_t>::min()
                              : std::numeric_limits<int64_t>::max();
  }
  // Empty text, non-numeric text and trailing characters all count as zero, so "12abc" gives 0 and
  // not 12.
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

// Drops the fraction toward zero, 12.9 to 12 and -12.9 to -12, with NaN as 0.
int64_t TruncateDouble(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63 as a double, one above the largest int64. Casting a value outside
  // the int64 range is undefined behaviour, so both ends, infinities included, are clamped before
  // the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Accepts a number in any JSON representation or a numeric string, and gives 0 for null, booleans,
// arrays and objects. The result therefore cannot tell a missing id from a real 0.
int64_t int64FromAny(const boost::json::value& v) {
  if (v.is_string()) {
    std::string s = unicode::TrimSpace(std::string_view(v.as_string()));
    // from_chars does not take a leading plus sign, so "+42" would otherwise read as 0.
    if (s.starts_with("+")) s.erase(0, 1);
    return SaturatingParse(s);
  }
  if (v.is_int64()) return v.as_int64();
  if (v.is_uint64()) {
    // The comparison is made in uint64_t; converting first would turn values above the int64
    // maximum negative.
    return v.as_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v.as_uint64());
  }
  if (v.is_double()) return TruncateDouble(v.as_double());
  return 0;
}

// Strings pass through untrimmed, which keeps leading zeros such as "0042". A double is cut to its
// integer part, so 1e3 becomes "1000", and null or any other kind becomes empty.
std::string stringFromAny(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) return std::to_string(TruncateDouble(v.as_double()));
  return "";
}

// Conversion cannot fail: unreadable times become the zero Time, and an unknown remind type
// becomes 5.
state::UserInfo buildUserInfo(const loginData& d) {
  state::UserInfo u;
  u.ID = int64FromAny(d.id);
  u.UserNumber = stringFromAny(d.userNumber);
  u.Email = d.email;
  u.EmailChecked = d.emailChecked;
  u.Role = d.role;
  u.RegisterAt = parseAPITime(d.registerAt);
  u.ExpireAt = parseAPITime(d.expireAt);
  u.DueTime = d.dueTime;
  u.ExpireRemindType = expireRemindTypeFromString(d.expireRemindType);
  u.LeftDays = d.leftDays;
  u.MaxDeviceCount = d.maxDeviceCount;
  u.InvitationLink = d.invitationLink;
  return u;
}

std::string DefaultDeviceName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so the name is terminated even if gethostname
  // truncates it without adding a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "windows";
  std::string name = unicode::TrimSpace(buf);
  return name.empty() ? "windows" : name;
}

// Two states are the same session when sign-in status, device and access token all match. The web
// token is left out, so a difference there alone does not count as a new session.
bool SameSession(const state::PersistentState& a, const state::PersistentState& b) {
  return a.AuthState == b.AuthState && a.DeviceID == b.DeviceID &&
         a.AuthTokens.AccessToken == b.AuthTokens.AccessToken;
}

// One login or user-info attempt's reply.
awaitable<Result<loginResult>> ReadLoginReply(Result<http::Response> resp, std::string base,
                                              std::string what) {
  if (!resp) co_return Fail(resp.error());
  // Any status other than 200, including other 2xx codes, is treated as an API error.
  // Classification happens here, so login and user-info failures carry the same sentinels.
  if (resp->status_code != 200)
    co_return Fail(classifyLoginAPIError(apiutil::ParseAPIError(*resp, base)));
  co_return parseLoginReply(resp->body, base, what);
}

// Makes one login attempt against one base URL. The strings are taken by value because the
// coroutine may outlive the caller's temporaries; client is a reference and must stay alive until
// the awaitable finishes.
awaitable<Result<loginResult>> doLogin(Context ctx, Time now, http::Client& client,
                                       std::string base_url, std::string language,
                                       std::string client_version, std::string device_token,
                                       loginRequest body) {
  const std::string base = apiutil::trimBaseURL(base_url);
  const std::string payload = json::Marshal(body) + "\n";
  Result<http::Request> req =
      apiutil::newBackendRequest("POST", base + "/api/v2/users/app/login", "login", payload);
  if (!req) co_return Fail(req.error());
  // There is no access token before login, so that argument is empty; doFetchUserInfo passes the
  // stored one.
  apiutil::SetCommonHeaders(*req, now, language, client_version, "v2.0", false, "", device_token);
  Result<http::Response> resp =
      co_await apiutil::sendBackendRequest(ctx, client, std::move(*req), "login request to", base);
  co_return co_await ReadLoginReply(std::move(resp), base, "login");
}

// Makes one user-info attempt, shared by RefreshUserInfo and ConfirmSessionRejected. Its reply
// goes through the same parser as a login, though it may come without tokens.
awaitable<Result<loginResult>> doFetchUserInfo(Context ctx, Time now, http::Client& client,
                                               std::string base_url, std::string token,
                                               std::string device_id, std::string language,
                                               std::string client_version) {
  const std::string base = apiutil::trimBaseURL(base_url);
  Result<http::Request> req =
      apiutil::newBackendRequest("GET", base + "/api/users/info", "user info");
  if (!req) co_return Fail(req.error());
  apiutil::SetCommonHeaders(*req, now, language, client_version, "v1.0", true, token, device_id);
  Result<http::Response> resp = co_await apiutil::sendBackendRequest(ctx, client, std::move(*req),
                                                                     "user info request to", base);
  co_return co_await ReadLoginReply(std::move(resp), base, "user info");
}

}  // namespace

// Replaceable source of the device name, called once per login. It must hold a callable, since
// calling an empty std::function throws.
std::function<std::string()> deviceName = DefaultDeviceName;

// ---- helpers ----

Time parseAPITime(std::string_view text_in) {
  // Tries RFC 3339, then "YYYY-MM-DD hh:mm:ss", then a bare date, and returns the zero Time when
  // none fits. The copy gives sscanf the terminated string it needs, which a string_view does not
  // promise.
  const std::string text(text_in);
  if (auto t = Time::ParseRFC3339(text)) return *t;
  int y, mo, d, h, mi, s;
  char tail;
  // The extra %c catches trailing text: a seventh conversion means something followed the seconds.
  // The length test rejects unpadded forms, as "2024-1-2 3:4:5" also yields six conversions but
  // has 14 characters.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) ==
          6 &&
      text.size() == 19) {
    return Time::FromCivil(y, mo, d, h, mi, s);
  }
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &mo, &d, &tail) == 3 && text.size() == 10) {
    Time t = Time::FromCivil(y, mo, d);
    Time::Civil c = t.UTC();
    // Reading the date back rejects days that do not exist: 2024-02-30 cannot come back as itself,
    // so it ends as the zero Time.
    if (c.year == y && c.month == mo && c.day == d) return t;
  }
  return Time();
}

// Matching ignores case and surrounding space. Empty or unknown text shares the code 5, so a new
// word from the backend does not fail the reply.
int64_t expireRemindTypeFromString(std::string_view text) {
  const std::string t = unicode::ToUpper(unicode::TrimSpace(text));
  if (t == "REQUIRED") return 1;
  if (t == "MANDATORY") return 2;
  if (t == "MANDATORY2") return 3;
  if (t == "EXPIRED") return 4;
  return 5;
}

// Status 400 counts as a credential failure just with code "002"; any other 400 is classified as
// invalid input.
bool isLoginCredentialFailure(const apiutil::APIError& e) {
  return e.StatusCode == 401 || e.StatusCode == 403 || e.StatusCode == 406 ||
         (e.StatusCode == 400 && e.Code == "002");
}

// Adds a sentinel to 4xx errors: 403 becomes ErrAuthentication, 429 ErrRateLimited and 404
// ErrInvalidInput. A 500 or an error that is not an APIError comes back unchanged.
Error classifyLoginAPIError(const Error& err) {
  const apiutil::APIError* e = errors::As<apiutil::APIError>(err);
  if (e == nullptr || e->StatusCode < 400 || e->StatusCode > 499) return err;
  Error sentinel = isLoginCredentialFailure(*e) ? ErrAuthentication
                   : e->StatusCode == 429       ? ErrRateLimited
                                                : ErrInvalidInput;
  // Both errors are wrapped, so errors::Is finds the sentinel while errors::As still reaches the
  // APIError, which UserInfoRejectsSession depends on.
  return errors::Errorf("%w: %w", sentinel, err);
}

// Given to the base URL fallback as its test for errors that another address would not cure. Since
// classifyLoginAPIError tags every 4xx reply, all of those are terminal.
bool isTerminalLoginError(const Error& err) {
  return errors::Is(err, ErrAuthentication) || errors::Is(err, ErrRateLimited) ||
         errors::Is(err, ErrInvalidInput) || apiutil::IsTerminalAPIClientError(err);
}

// Turns a reply body into tokens and user data, and names the failing stage and request in its
// errors. Missing tokens are not checked here because a user-info reply may lack them; login makes
// that check itself.
Result<loginResult> parseLoginReply(std::string_view body, std::string_view base_url,
                                    std::string_view what) {
  Result<boost::json::value> dom = json::Parse(body);
  if (!dom) return Fail(errors::Errorf("decode %s reply: %w", what, dom.error()));
  if (!dom->is_object()) {
    return Fail(
        errors::Errorf("decode %s reply: %w", what, errors::New("reply is not a JSON object")));
  }
  const boost::json::value* data = dom->as_object().if_contains("data");
  // A reply without an account record is no success, even under status 200.
  if (data == nullptr || !data->is_object()) {
    return Fail(errors::Errorf("decode %s data: %w", what, errors::New("missing data object")));
  }
  loginData d;
  if (Status st = json::Decode(*data, d); !st) {
    return Fail(errors::Errorf("decode %s data: %w", what, st.error()));
  }
  loginResult r;
  // Records which address answered, so the caller can store it as the preferred one.
  r.BaseURL = apiutil::trimBaseURL(base_url);
  r.Tokens.AccessToken = d.accessToken;
  r.Tokens.WebAccessToken = d.webAccessToken;
  r.User = buildUserInfo(d);
  return r;
}

// ---- login ----

awaitable<Result<state::PersistentState>> LoginWithStateHook(Context ctx,
                                                             const apiutil::BackendEnv& env,
                                                             state::Store* store,
                                                             std::string client_version,
                                                             StateHook hook, LoginInput input) {
  // Blank input is refused before any state is loaded or request sent. Trimming is for this test
  // alone; the username and password go out as typed. env and store are held by reference and
  // pointer across the awaits, so they must outlive the coroutine.
  if (unicode::TrimSpace(input.Username).empty()) {
    co_return Fail(errors::Errorf("%w: username is required", ErrInvalidInput));
  }
  if (unicode::TrimSpace(input.Password).empty()) {
    co_return Fail(errors::Errorf("%w: password is required", ErrInvalidInput));
  }
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(store);
  if (!loaded) co_return Fail(loaded.error());
  const std::string device_token = unicode::TrimSpace(loaded->DeviceID);
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, input.BaseURLs, *loaded);
  // Positional: the order must match the members of loginRequest.
  loginRequest body{input.Username, apiutil::CanonicalClientVersion(client_version),
                    device_token,   "WINDOWS",
                    deviceName(),   input.Password};
  const std::string language = loaded->Language;
  apiutil::RequestFunc<loginResult> attempt =
      [&](Context actx, http::Client& client, std::string base) -> awaitable<Result<loginResult>> {
    // The lambda is no coroutine itself; it returns the awaitable of doLogin, which owns copies of
    // its strings. The captured locals stay alive because the fallback is awaited in this
    // function. The clock is read anew for each attempt.
    return doLogin(std::move(actx), env.clock.Now(), client, std::move(base), language,
                   client_version, device_token, body);
  };
  const apiutil::APIBaseURLFallbackConfig limits{kAttempt, kBudget};
  Result<loginResult> res = co_await apiutil::DoWithAPIBaseURLFallback<loginResult>(
      ctx, env, bases, limits, isTerminalLoginError, attempt);
  if (!res) co_return Fail(res.error());
  // A 200 reply with a data object but no access token would otherwise be stored as "logged_in"
  // with nothing to authenticate with.
  if (res->Tokens.AccessToken.empty()) {
    co_return Fail(errors::Errorf("decode login data: %w", errors::New("missing access token")));
  }

  const config::Paths paths = store->Paths();
  Result<state::PersistentState> saved = store->Update([&](state::PersistentState& st) -> Status {
    // Copied before the first change so the hook can compare the old state with the new one.
    const state::PersistentState before = st;
    st.LastUsername = input.Username;
    // Stores the ID that was sent with the login, so the saved session and its device stay paired.
    st.DeviceID = device_token;
    st.APIBaseURL = res->BaseURL;
    st.APIDomains = apiutil::MergeAPIBaseURLs(res->BaseURL, st.APIDomains);
    st.AuthTokens = res->Tokens;
    st.CachedUserInfo = res->User;
    st.AuthState = "logged_in";
    st.UserInfoRefreshedAt = env.clock.Now();
    st.LastError.clear();
    if (input.RememberMe) {
      Result<state::SavedCredentials> creds =
          state::StoreRememberedPassword(input.Username, input.Password, paths);
      if (!creds) return Fail(creds.error());
      st.SavedCredentials = std::move(*creds);
      st.RememberMe = true;
    } else {
      // Signing in without the option also removes a password remembered by an earlier login.
      st.RememberMe = false;
      st.SavedCredentials.reset();
    }
    // Runs last, so it sees the finished login state, may adjust it further, and can refuse by
    // returning a failure.
    if (hook) return hook(&st, before);
    return {};
  });
  co_return saved;
}

// ---- logout and invalidation ----

void ClearAccountScopedState(state::PersistentState* st) {
  if (st == nullptr) return;
  st->SelectedNodeID.clear();
  st->ConnectedNodeID.clear();
  // Other kinds of last target do not depend on the account and are kept.
  if (st->LastConnect.Kind == "node" || st->LastConnect.Kind == "smart") {
    st->LastConnect = state::LastConnectTarget{};
  }
  // The remaining tabs stay in place but are marked stale, while the favourites, which belong to
  // the account, are removed below.
  st->Catalog.Stale = true;
  std::vector<state::CatalogTab> tabs;
  for (const state::CatalogTab& t : st->Catalog.Tabs) {
    if (t.GroupType != "FAVORITE") tabs.push_back(t);
  }
  st->Catalog.Tabs = std::move(tabs);
  // Moves the revision on and makes the base equal to it, with no writes left. With revision 7 and
  // base 5, both become 8, so nothing of the old account's favourites remains to be reconciled.
  st->Catalog.FavoriteRevision += 1;
  st->Catalog.FavoriteBaseRevision = st->Catalog.FavoriteRevision;
  st->Catalog.FavoriteWrites.clear();
}

namespace {
// What logout and a confirmed rejection both drop; the remembered sign-in is the caller's call.
void EndSession(state::PersistentState& st) {
  // The old tokens are wiped, not only dropped: their buffers would keep them once freed.
  WipeString(st.AuthTokens.AccessToken);
  WipeString(st.AuthTokens.WebAccessToken);
  st.AuthTokens = state::AuthTokens{};
  st.AuthState = "logged_out";
  st.CachedUserInfo.reset();
  // The zero Time makes userInfoRefreshDue report a refresh as due.
  st.UserInfoRefreshedAt = Time();
  ClearAccountScopedState(&st);
  st.LastError.clear();
}
}  // namespace

// Ends whatever session is stored, without a snapshot check or a network request. It also forgets
// the saved password, which InvalidateSession leaves in place so the user can sign in again.
Result<state::PersistentState> Logout(state::Store* store) {
  return store->Update([](state::PersistentState& st) -> Status {
    EndSession(st);
    st.RememberMe = false;
    st.SavedCredentials.reset();
    return {};
  });
}

// Ends the session that snapshot describes. True means this call ended it; false means there was
// no token or another session has taken its place; an error means the update failed.
Result<bool> InvalidateSession(state::Store* store,
                               std::function<void(const state::PersistentState&)> hook,
                               const state::PersistentState& snapshot) {
  if (snapshot.AuthTokens.AccessToken.empty()) return false;
  Result<state::PersistentState> r = store->UpdateWithHooks(
      [&](state::PersistentState& st) -> Status {
        // Compared inside the update, against the state being changed. If the user has signed in
        // again since the snapshot, token A no longer matches token B and the new login survives.
        if (!SameSession(st, snapshot)) return Fail(ErrAccountSessionSuperseded);
        EndSession(st);
        return {};
      },
      nullptr,
      [&](const state::PersistentState&, const state::PersistentState& after) -> Status {
        if (hook) hook(after);
        return {};
      });
  if (!r) {
    // Being superseded is a normal outcome and not a failure, so the sentinel stops here.
    if (r.error() == ErrAccountSessionSuperseded) return false;
    return Fail(r.error());
  }
  return true;
}

// ---- user info ----

Duration softRefreshInterval(std::string_view role) {
  // One hour for VIP and SVIP, half an hour for any other role, including an empty one.
  const std::string r = unicode::ToUpper(unicode::TrimSpace(role));
  if (r == "VIP" || r == "SVIP") return std::chrono::seconds(3600);
  return std::chrono::seconds(1800);
}

// Decides whether cached user info is too old, with force and a never-refreshed state going first.
bool userInfoRefreshDue(bool force, Time now, const state::PersistentState& st) {
  if (force || st.UserInfoRefreshedAt.IsZero()) return true;
  // A cached record with a device count of zero is treated as incomplete and fetched again
  // whatever its age.
  if (st.CachedUserInfo && !st.CachedUserInfo->MaxDeviceCount) return true;
  const Duration every = softRefreshInterval(st.CachedUserInfo ? st.CachedUserInfo->Role : "");
  // The limit itself counts as due: a VIP record refreshed at 12:00 is still fresh at 12:59 and
  // due at 13:00.
  return !now.Before(st.UserInfoRefreshedAt.Add(every));
}

awaitable<Result<state::PersistentState>> RefreshUserInfo(Context ctx,
                                                          const apiutil::BackendEnv& env,
                                                          state::Store* store,
                                                          std::string client_version, bool force) {
  Result<state::PersistentState> loaded = state::LoadWithDeviceID(store);
  if (!loaded) co_return Fail(loaded.error());
  const std::string token = unicode::TrimSpace(loaded->AuthTokens.AccessToken);
  if (loaded->AuthState != "logged_in" || token.empty()) {
    // The loaded state goes with the error for callers that show it.
    co_return Fail(errors::Errorf("%w: not logged in", ErrInvalidInput));
  }
  // Cached data that is still fresh is returned without touching the network.
  if (!userInfoRefreshDue(force, env.clock.Now(), *loaded)) co_return loaded;
  const std::vector<std::string> bases = apiutil::ResolveAPIBaseURLs(env, {}, *loaded);
  const std::string device = unicode::TrimSpace(loaded->DeviceID);
  const std::string language = loaded->Language;
  apiutil::RequestFunc<loginResult> attempt =
      [&](Context actx, http::Client& client, std::string base) -> awaitable<Result<loginResult>> {
    return doFetchUserInfo(std::move(actx), env.clock.Now(), client, std::move(base), token, device,
                           language, client_version);
  };
  const apiutil::APIBaseURLFallbackConfig limits{kAttempt, kBudget};
  Result<loginResult> res = co_await apiutil::DoWithAPIBaseURLFallback<loginResult>(
      ctx, env, bases, limits, isTerminalLoginError, attempt);
  if (!res) co_return Fail(res.error());

  Result<state::PersistentState> saved = store->Update([&](state::PersistentState& st) -> Status {
    // A logout or new login may have happened during the request; writing this reply then would
    // revive the old session or mix two accounts.
    if (!SameSession(st, *loaded)) return Fail(ErrAccountSessionSuperseded);
    st.APIBaseURL = res->BaseURL;
    st.APIDomains = apiutil::MergeAPIBaseURLs(res->BaseURL, st.APIDomains);
    // A reply without tokens must not sign the device out: the stored ones stay.
    if (!res->Tokens.AccessToken.empty()) st.AuthTokens = res->Tokens;
    st.CachedUserInfo = res->User;
    st.AuthState = "logged_in";
    st.UserInfoRefreshedAt = env.clock.Now();
    st.LastError.clear();
    return {};
  });
  // A superseded refresh is not reported as an error: the caller gets the state that replaced it,
  // and the fetched reply is dropped.
  if (!saved && saved.error() == ErrAccountSessionSuperseded) {
    co_return store->Load();
  }
  co_return saved;
}

// True for code "005" with status 401 or 403. Both parts are needed: a 403 with another code says
// nothing about the session, and network errors carry no APIError.
bool UserInfoRejectsSession(const Error& err) {
  const apiutil::APIError* e = errors::As<apiutil::APIError>(err);
  return e != nullptr && e->Code == "005" && (e->StatusCode == 401 || e->StatusCode == 403);
}

awaitable<bool> ConfirmSessionRejected(Context ctx, const apiutil::BackendEnv& env,
                                       std::string client_version, Error err,
                                       state::PersistentState st) {
  // Past this test the error is known to hold an APIError, so e below is not null. It points into
  // err, which the coroutine owns by value.
  if (st.AuthTokens.AccessToken.empty() || !UserInfoRejectsSession(err)) co_return false;
  const apiutil::APIError* e = errors::As<apiutil::APIError>(err);
  // A 401 is taken as final, while a 403 has to be repeated before the session is given up.
  if (e->StatusCode == 401) co_return true;
  http::Client client = apiutil::NewBackendHTTPClient(env, kConfirmTimeout);
  // Asks the same base URL that rejected the session, with the token from st, so the answer
  // concerns the same server and session.
  Result<loginResult> again = co_await doFetchUserInfo(
      ctx, env.clock.Now(), client, e->BaseURL, unicode::TrimSpace(st.AuthTokens.AccessToken),
      unicode::TrimSpace(st.DeviceID), st.Language, client_version);
  // Just a second rejection confirms. A success, a timeout or a 500 gives false, so a passing
  // fault does not sign the user out.
  co_return !again && UserInfoRejectsSession(again.error());
}

}  // namespace velto::account
