#include "control/service/account_session.h"
#include "control/service/fakeip_persistence.h"

#include "account/account.h"
#include "base/format.h"
#include "base/io_pool.h"
#include "base/sentinels.h"
#include "base/unicode.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "state/language.h"
#include "state/store.h"

namespace velto::control {

namespace {

constexpr Duration kUserInfoWait = std::chrono::milliseconds(800);
constexpr Duration kPurchaseInfoWait = std::chrono::seconds(5);
constexpr Duration kSessionConfirmWait = std::chrono::seconds(5);

Error notLoggedIn() {
  return errors::Errorf("%w: not logged in. Please log in", ErrAuthentication);
}

// An HTML form's encoding of one key or value: unreserved bytes stay, a blank becomes "+",
// everything else is %XX.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

bool loginAccountChanged(const std::optional<state::UserInfo>& prev,
                         const std::optional<state::UserInfo>& next) {
  if (!prev || !next) return false;
  if (prev->ID != 0 && next->ID != 0 && prev->ID != next->ID) return true;
  std::string a = unicode::TrimSpace(prev->UserNumber), b = unicode::TrimSpace(next->UserNumber);
  if (!a.empty() && !b.empty()) return a != b;
  return false;
}

bool fakeIPLoginScopeChanged(const std::optional<state::UserInfo>& prev,
                             const std::optional<state::UserInfo>& next) {
  if (!prev || !next || loginAccountChanged(prev, next)) return true;
  if (prev->ID != 0 && prev->ID == next->ID) return false;
  std::string a = unicode::TrimSpace(prev->UserNumber);
  if (!a.empty() && a == unicode::TrimSpace(next->UserNumber)) return false;
  return true;
}

boost::asio::awaitable<Result<state::DaemonStatus>> accountSession::Login(Context ctx,
                                                                          std::string username,
                                                                          std::string password,
                                                                          bool remember) {
  // Set inside the login's store update, read once it returned.
  auto flags = std::make_shared<std::pair<bool, bool>>(false, false);  // scope moved, switched
  account::StateHook hook = [flags](state::PersistentState* st,
                                    const state::PersistentState& before) -> Status {
    flags->first = fakeIPLoginScopeChanged(before.CachedUserInfo, st->CachedUserInfo);
    if (loginAccountChanged(before.CachedUserInfo, st->CachedUserInfo)) {
      // Cleared in the same write as the login, so no reader ever sees the new account with the
      // old account's selections and favourites.
      account::ClearAccountScopedState(st);
      flags->second = true;
    }
    return Status();
  };
  account::LoginInput input{.Username = std::move(username),
                            .Password = std::move(password),
                            .RememberMe = remember,
                            .BaseURLs = {}};
  Result<state::PersistentState> st = co_await s_.backend.Await(account::LoginWithStateHook(
      ctx, s_.env, &s_.store, s_.version, std::move(hook), std::move(input)));
  if (!st) co_return Fail(st.error());
  // Blocking: the fake-IP owner's scope move (its lease database) and the stale runtime's stop.
  co_return co_await s_.pool.RunBlocking([&]() -> Result<state::DaemonStatus> {
    parent_.updateAccountScope(flags->first, *st);
    parent_.publishAccountState(*st);
    parent_.stopStaleAccountRuntime();
    parent_.logAccount("INFO", Sprintf("login ok user=%s", st->LastUsername));
    parent_.scheduleAccountCatalogRefresh(flags->second ? "account-switch" : "login");
    return parent_.accountLiveStatus();
  });
}

Result<state::DaemonStatus> accountSession::Logout() {
  Result<state::PersistentState> st = account::Logout(&s_.store);
  if (!st) return Fail(st.error());
  parent_.updateAccountScope(true, *st);
  parent_.publishAccountState(*st);
  parent_.stopStaleAccountRuntime();
  parent_.logAccount("INFO", "cleared cached auth state");
  return parent_.accountLiveStatus();
}

boost::asio::awaitable<Result<std::shared_ptr<const state::PersistentState>>>
accountSession::stateWithUserInfo(Duration wait, bool force) {
  // Blocking: the reload reads the store's file.
  co_await s_.pool.RunBlocking([this] { parent_.syncAccountState(); });
  std::pair<Context, CancelFunc> timed =
      Context::WithTimeout(Context::Background(), wait, s_.clock);
  Status refreshed = co_await RefreshInfo(timed.first, force);
  timed.second();
  if (!refreshed) co_return Fail(refreshed.error());
  std::shared_ptr<const state::PersistentState> st = parent_.accountState();
  if (st->AuthState == "logged_out") co_return Fail(notLoggedIn());
  if (!st->CachedUserInfo) co_return Fail(Error::New("no cached user info"));
  co_return st;
}

boost::asio::awaitable<Result<state::UserInfo>> accountSession::User() {
  auto st = co_await stateWithUserInfo(kUserInfoWait, false);
  if (!st) co_return Fail(st.error());
  co_return *(*st)->CachedUserInfo;
}

boost::asio::awaitable<Result<std::string>> accountSession::PurchaseURL(std::string language) {
  std::string web, account;
  {
    auto got = co_await stateWithUserInfo(kPurchaseInfoWait, true);
    if (!got) co_return Fail(got.error());
    const std::shared_ptr<const state::PersistentState>& st = *got;
    web = unicode::TrimSpace(st->AuthTokens.WebAccessToken);
    account = unicode::TrimSpace(st->CachedUserInfo->UserNumber);
  }
  if (web.empty() || account.empty()) co_return Fail(Error::New("purchase url unavailable"));
  auto normalized = state::NormalizeLanguage(language);
  std::string lang = normalized.second ? std::string(normalized.first) : std::string("en-US");
  // The URL carries the web token: it goes to the caller only, never into a log or an error.
  co_return "https://" + s_.purchaseWebHost + "/purchase?account=" + formEscape(account) +
      "&lang=" + formEscape(lang) + "&webAccessToken=" + formEscape(web);
}

boost::asio::awaitable<Status> accountSession::RefreshInfo(Context ctx, bool force) {
  // The session the request is made with, for the rejection check below.
  // Blocking: the store's file read.
  Result<state::PersistentState> before =
      co_await s_.pool.RunBlocking([this] { return s_.store.Load(); });
  Result<state::PersistentState> r = co_await s_.backend.Await(
      account::RefreshUserInfo(ctx, s_.env, &s_.store, s_.version, force));
  // Blocking: a rejected session's clearing writes the store's file, and the reload reads it.
  co_return co_await s_.pool.RunBlocking([&]() -> Status {
    if (!r && before && account::UserInfoRejectsSession(r.error())) {
      Result<bool> cleared = Invalidate(*before);
      if (!cleared) return Fail(cleared.error());
    }
    // Any other failure leaves the cached record in use.
    parent_.syncAccountState();
    return Status();
  });
}

boost::asio::awaitable<Error> accountSession::RequestError(Context ctx, Error err,
                                                           state::PersistentState st) {
  if (!err) co_return err;
  auto [confirm_ctx, cancel] = Context::WithTimeout(ctx, kSessionConfirmWait, s_.clock);
  bool confirmed = co_await s_.backend.AwaitFlag(
      account::ConfirmSessionRejected(confirm_ctx, s_.env, s_.version, err, st));
  cancel();
  if (!confirmed) co_return err;
  // Blocking: clearing the session rewrites the store's file.
  co_return co_await s_.pool.RunBlocking([&] { return rejectedSessionError(err, st); });
}

Error accountSession::rejectedSessionError(Error err, const state::PersistentState& st) {
  Result<bool> cleared = Invalidate(st);
  if (cleared && *cleared) {
    return errors::Errorf("%w: %s", ErrAuthentication, "session expired. Please log in again");
  }
  return err;
}

Result<bool> accountSession::Invalidate(const state::PersistentState& st) {
  Result<bool> cleared = account::InvalidateSession(
      &s_.store,
      [this](const state::PersistentState& saved) { parent_.publishAccountState(saved); }, st);
  if (!cleared) {
    parent_.logAccount("WARN", "could not clear expired account session");
    return Fail(errors::Errorf("could not clear expired account session: %w", cleared.error()));
  }
  if (!*cleared) return false;
  parent_.logAccount("INFO", "account session expired");
  parent_.accountSessionExpired();
  return true;
}

// ---- the service's side: the forwards and the parent ----

accountSession& Service::account() { return *account_; }

void accountParent::accountSessionExpired() {
  // A counted worker: it takes the runtime command lock and may tear the runtime down.
  (void)r_.background.spawn(*r_.pool, [this](Context) { return runSessionExpiryWorker(); });
}

void accountParent::scheduleAccountCatalogRefresh(std::string_view reason) {
  r_.catalog->Schedule(reason);
}

state::DaemonStatus accountParent::accountLiveStatus() {
  return r_.status.statusAndMonitorErrorForCaller(true, controlCaller{}).first;
}

boost::asio::awaitable<void> accountParent::runSessionExpiryWorker() {
  // Taken directly: the cancellations of a command's turn belong to user commands.
  runtimeCommandLock::Guard command = co_await r_.commands.background();
  // Blocking: the store's file is read, and a stale node's teardown rewrites the packet filter's
  // table (the kill switch's repair).
  co_await r_.pool->RunBlocking([this] { expireSessionLocked(); });
}

void accountParent::expireSessionLocked() {
  r_.state.syncFromStore();
  std::shared_ptr<const publishedState> st;
  std::shared_ptr<runtimeState> rt;
  bool stale = r_.state.read([&](const publishedState&) {
    st = r_.state.heldLocked();
    rt = r_.runtimes.runtimeLocked();
    return r_.stale.staleLocked(rt);
  });
  if (st->st().AuthState == "logged_out") {
    if (r_.fakeIPOwner->UpdateAccountScope(fakeIPPersistentAccount(st->st()), true)) {
      r_.log.add("INFO", "fake-IP account scope retired; reconnect to resume packet DNS");
    }
  }
  if (stale) r_.stale.teardownUnauthorizedLocked(rt, "Account session expired");
}

void accountParent::updateAccountScope(bool retire, const state::PersistentState& st) {
  runtimeCommandLock::Guard command = r_.commands.lockCommand();
  if (r_.fakeIPOwner->UpdateAccountScope(fakeIPPersistentAccount(st), retire)) {
    r_.log.add("INFO", "fake-IP account scope retired; reconnect to resume packet DNS");
  }
}

}  // namespace velto::control
