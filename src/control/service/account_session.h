// The account session as the daemon sees it: signing in and out, who is signed in, the purchase
// link, and ending a session the backend rejected. The requests and the stored session are the
// account client's (account/account.h); this decides what is published, when the fake-IP scope
// moves, which connection stops and which catalog refresh follows.
//
//   accountSession a({.clock = clock, .store = store, .env = env, .backend = calls,
//                     .version = "1.2.3", .purchaseWebHost = "www.velto.app"}, parent);
//   Result<state::DaemonStatus> st = co_await a.Login(ctx, user, password, false);
//   Error e = co_await a.RequestError(ctx, err, st_used);   // after an authenticated request failed
//
// Owns: nothing that changes; the settings above. Lock: none. What it reads and publishes is the
// service's published state, through the parent.
// Callbacks (Parent), with no lock of this component held: publishing a saved state, the reload
// from the store, the published state, the fake-IP account scope, the stop of a connection whose
// account is gone, the session expiry's follow-up, the catalog refresh that follows a sign-in, the
// live status and the log.
//
// Threads: Login, User, PurchaseURL, RefreshInfo and RequestError are coroutines on the pool:
// they await their backend call and run their store and publishing steps on the pool's blocking
// side. The other methods may be called from any thread but the pool's; each blocks for its store
// or backend call.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apiutil/backend_env.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "state/daemon_status.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto {
class IoPool;
}

namespace velto::control {

class backendCalls;

// Whether a login moves to another account: both identifiers known and different, else both
// user numbers known and different.
bool loginAccountChanged(const std::optional<state::UserInfo>& prev,
                         const std::optional<state::UserInfo>& next);
// Whether the fake-IP scope moves: true unless the same account can be proven.
bool fakeIPLoginScopeChanged(const std::optional<state::UserInfo>& prev,
                             const std::optional<state::UserInfo>& next);

class accountSession {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual void publishAccountState(const state::PersistentState& st) = 0;
    // A best-effort reload of the published state from the store.
    virtual void syncAccountState() = 0;
    virtual std::shared_ptr<const state::PersistentState> accountState() const = 0;
    // Moves the fake-IP owner to the state's account scope, retiring the old one when asked.
    virtual void updateAccountScope(bool retire, const state::PersistentState& st) = 0;
    // Stops a node or smart connection authorised for an account that is no longer the state's.
    virtual void stopStaleAccountRuntime() = 0;
    // The session was cleared because the backend rejected it: the fake-IP scope and the
    // connection follow in the background.
    virtual void accountSessionExpired() = 0;
    virtual void scheduleAccountCatalogRefresh(std::string_view reason) = 0;
    virtual state::DaemonStatus accountLiveStatus() = 0;
    virtual void logAccount(std::string_view level, std::string_view message) = 0;
  };

  struct Settings {
    Clock& clock;
    state::Store& store;
    const apiutil::BackendEnv& env;
    backendCalls& backend;
    IoPool& pool;
    std::string version;
    std::string purchaseWebHost;
  };

  accountSession(Settings s, Parent& parent) : s_(std::move(s)), parent_(parent) {}
  accountSession(const accountSession&) = delete;
  accountSession& operator=(const accountSession&) = delete;

  boost::asio::awaitable<Result<state::DaemonStatus>> Login(Context ctx, std::string username,
                                                            std::string password, bool remember);
  Result<state::DaemonStatus> Logout();
  boost::asio::awaitable<Result<state::UserInfo>> User();
  boost::asio::awaitable<Result<std::string>> PurchaseURL(std::string language);
  // The error to give the caller of a failed backend request made with `st`: the session-expired
  // authentication error once the rejection is confirmed and the session cleared, else `err`.
  // The confirmation is awaited as a backend call; the session's clearing runs on the pool's
  // blocking side.
  boost::asio::awaitable<Error> RequestError(Context ctx, Error err, state::PersistentState st);
  // Refreshes the cached user info (forced, or when it is old); a rejection clears the session.
  // Any other failure leaves the cached record in use.
  boost::asio::awaitable<Status> RefreshInfo(Context ctx, bool force);
  // Clears the session the backend rejected, when `st` still is the stored one; whether it did.
  Result<bool> Invalidate(const state::PersistentState& st);

 private:
  // Reloads the state, refreshes the user info within `wait` (forced, or when it is old), and
  // gives the state once it holds a signed-in user's info.
  boost::asio::awaitable<Result<std::shared_ptr<const state::PersistentState>>> stateWithUserInfo(
      Duration wait, bool force);
  // What a failed request's caller gets once the backend confirmed it rejected the session
  // (`st`): the session cleared, and the session-expired error when it was, else `err`.
  Error rejectedSessionError(Error err, const state::PersistentState& st);

  Settings s_;
  Parent& parent_;
};

}  // namespace velto::control
