// The account session as the daemon sees it: signing in and out, who is signed in, the purchase
// link, and ending a session the backend rejected everywhere in the daemon. The requests and the
// stored session are the account client's; this decides what is published, when the fake-IP
// scope moves, which connection stops and which catalog refresh follows.
#include "account/account.h"

#include "base/format.h"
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

Result<state::DaemonStatus> Service::Login(const Context& ctx, std::string username,
                                           std::string password, bool remember) {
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
  Result<state::PersistentState> st = runBackend(account::LoginWithStateHook(
      ctx, *backend_env_, store_, version_, std::move(hook), std::move(input)));
  if (!st) return std::unexpected(st.error());
  updateFakeIPAccountScope(flags->first, *st);
  setState(*st);
  stopStaleVeltoVPNNode();
  Log("INFO", Sprintf("login ok user=%s", st->LastUsername));
  scheduleCatalogRefresh(flags->second ? "account-switch" : "login");
  return statusAndMonitorErrorForCaller(true, controlCaller{}).first;
}

Result<state::DaemonStatus> Service::Logout() {
  Result<state::PersistentState> st = account::Logout(store_);
  if (!st) return std::unexpected(st.error());
  updateFakeIPAccountScope(true, *st);
  setState(*st);
  stopStaleVeltoVPNNode();
  Log("INFO", "cleared cached auth state");
  return statusAndMonitorErrorForCaller(true, controlCaller{}).first;
}

Result<state::UserInfo> Service::User() {
  syncStateFromStoreBestEffort();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kUserInfoWait, clock_);
  Status refreshed = refreshAccountInfo(ctx, false);
  cancel();
  if (!refreshed) return std::unexpected(refreshed.error());
  std::shared_lock lk(mu_);
  const state::PersistentState& st = state_->st();
  if (st.AuthState == "logged_out") return std::unexpected(notLoggedIn());
  if (!st.CachedUserInfo) return std::unexpected(Error::New("no cached user info"));
  return *st.CachedUserInfo;
}

Result<std::string> Service::PurchaseURL(std::string_view language) {
  syncStateFromStoreBestEffort();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kPurchaseInfoWait, clock_);
  Status refreshed = refreshAccountInfo(ctx, true);
  cancel();
  if (!refreshed) return std::unexpected(refreshed.error());
  std::string web, account;
  {
    std::shared_lock lk(mu_);
    const state::PersistentState& st = state_->st();
    if (st.AuthState == "logged_out") return std::unexpected(notLoggedIn());
    if (!st.CachedUserInfo) return std::unexpected(Error::New("no cached user info"));
    web = unicode::TrimSpace(st.AuthTokens.WebAccessToken);
    account = unicode::TrimSpace(st.CachedUserInfo->UserNumber);
  }
  if (web.empty() || account.empty())
    return std::unexpected(Error::New("purchase url unavailable"));
  auto [lang, known] = state::NormalizeLanguage(language);
  if (!known) lang = "en-US";
  // The URL carries the web token: it goes to the caller only, never into a log or an error.
  return "https://" + purchase_web_host_ + "/purchase?account=" + formEscape(account) +
         "&lang=" + formEscape(lang) + "&webAccessToken=" + formEscape(web);
}

Status Service::refreshAccountInfo(const Context& ctx, bool force) {
  // The session the request is made with, for the rejection check below.
  Result<state::PersistentState> before = store_->Load();
  Result<state::PersistentState> r =
      runBackend(account::RefreshUserInfo(ctx, *backend_env_, store_, version_, force));
  if (!r && before && account::UserInfoRejectsSession(r.error())) {
    Result<bool> cleared = invalidateAccountSession(*before);
    if (!cleared) return std::unexpected(cleared.error());
  }
  // Any other failure leaves the cached record in use.
  syncStateFromStoreBestEffort();
  return Status();
}

Error Service::handleAuthenticatedRequestError(const Context& ctx, Error err,
                                               const state::PersistentState& st) {
  if (!err) return err;
  auto [confirm_ctx, cancel] = Context::WithTimeout(ctx, kSessionConfirmWait, clock_);
  bool confirmed = backend_loop_->RunFlag(
      account::ConfirmSessionRejected(confirm_ctx, *backend_env_, version_, err, st));
  cancel();
  if (!confirmed) return err;
  Result<bool> cleared = invalidateAccountSession(st);
  if (cleared && *cleared) {
    return errors::Errorf("%w: %s", ErrAuthentication, "session expired. Please log in again");
  }
  return err;
}

Result<bool> Service::invalidateAccountSession(const state::PersistentState& st) {
  Result<bool> cleared = account::InvalidateSession(
      store_, [this](const state::PersistentState& saved) { setState(saved); }, st);
  if (!cleared) {
    Log("WARN", "could not clear expired account session");
    return std::unexpected(
        errors::Errorf("could not clear expired account session: %w", cleared.error()));
  }
  if (!*cleared) return false;
  Log("INFO", "account session expired");
  (void)startWorker([this] { runSessionExpiryWorker(); });
  return true;
}

void Service::runSessionExpiryWorker() {
  // Taken directly: the cancellations of lockRuntimeCommand belong to user commands.
  std::lock_guard command(runtime_command_mu_);
  syncStateFromStoreBestEffort();
  std::shared_ptr<const publishedState> st;
  std::shared_ptr<runtimeState> rt;
  bool stale = false;
  {
    std::shared_lock lk(mu_);
    st = state_;
    rt = runtime_;
    stale = staleAccountNodeLocked(rt);
  }
  if (st->st().AuthState == "logged_out") {
    auto [scope, known] = seams_.fakeIPPersistentAccount(st->st());
    if (fakeip_owner_->UpdateAccountScope(scope, known, true)) {
      Log("INFO", "fake-IP account scope retired; reconnect to resume packet DNS");
    }
  }
  if (stale) teardownUnauthorizedNodeLocked(rt, "Account session expired");
}

void Service::updateFakeIPAccountScope(bool retire, const state::PersistentState& st) {
  std::unique_lock command = lockRuntimeCommand();
  auto [scope, known] = seams_.fakeIPPersistentAccount(st);
  if (fakeip_owner_->UpdateAccountScope(scope, known, retire)) {
    Log("INFO", "fake-IP account scope retired; reconnect to resume packet DNS");
  }
}

}  // namespace velto::control
