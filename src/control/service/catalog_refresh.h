// The catalog refresher: keeps the stored server catalog current. The start-up refresh, the
// hourly due check, the refreshes other operations request (merged while one is scheduled), the
// manual refresh and the favourite changes.
//
//   catalogRefresher c(clock, store, pool, parent, std::chrono::seconds(5));
//   c.StartLoop(daemon_ctx);              // the start-up refresh and the hourly tick
//   c.Schedule("login");                  // one more refresh soon, merged with others asked for
//   c.Cancel(); c.WaitIdle();             // at close
//
// Owns: the refresh context (the parent of its workers and of other background workers the
// service hands it; cancelled at close), whether a scheduled refresh is queued or running with
// the reason of the one to follow, whether a refresh runs, and the redacted error of the last
// failed refresh.
// Locks: `refresh_mu_`, held by the one refresh that runs (a manual refresh waits for it, a
// timer's skips it), and `favorite_mu_`, held by the one favourite change that runs; both are
// AsyncMutexes held across the backend call, taken after the service's runtime command lock and
// before every other lock of the service (its state-refresh lock, the store's, its state lock).
// `mu_` guards the short fields; it is taken before the service's worker admission and
// background-context locks (a scheduled refresh's worker is started under it, so that the worker
// reads the reason this call stored) and never under any other lock of the service.
// Callbacks (Parent), never with `mu_` held but for those two: the catalog and favourite backend
// calls, the session's verdict on a failed one, publishing the saved state, the node latency
// run, a counted worker (thread or coroutine), a background coroutine on the pool, the background
// context and the log.
//
// Threads: the loop, the start-up scheduling, every refresh and favourite change and the close's
// wait are coroutines on the pool; the store's reads run on its blocking side. Every method may
// be called from any thread.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io_pool.h"
#include "state/persistent_state.h"
#include "state/store.h"

namespace velto::control {

class catalogRefresher {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    // The catalog fetch and the favourite change at the backend, awaited; both save what they
    // got in the store.
    virtual boost::asio::awaitable<Result<state::PersistentState>> fetchCatalog(Context ctx) = 0;
    virtual boost::asio::awaitable<Result<state::PersistentState>> changeFavorite(
        Context ctx, std::string node_id, bool favorite, std::string expected_user_number) = 0;
    // The error for a failed backend request made with `st` (the session-expired error once the
    // session was found rejected and cleared).
    virtual boost::asio::awaitable<Error> catalogRequestError(Context ctx, Error err,
                                                              state::PersistentState st) = 0;
    virtual void publishCatalogState(const state::PersistentState& st) = 0;
    virtual void startNodePing(const std::vector<state::Node>& nodes,
                               const std::string& reason) = 0;
    // Runs fn as a counted worker thread; false (nothing run) once admission stopped.
    virtual bool startCatalogWorker(std::function<void()> fn) = 0;
    // The same for a coroutine body, on the pool.
    virtual bool spawnCatalogWorker(std::function<boost::asio::awaitable<void>()> body) = 0;
    // Starts a counted coroutine on the pool; false (nothing started) once the service closes.
    virtual bool spawnCatalogTask(boost::asio::awaitable<void> task) = 0;
    // The daemon's background context, which a scheduled refresh ends with.
    virtual Context catalogBackgroundContext() = 0;
    virtual void logCatalog(std::string_view level, std::string_view message) = 0;
  };

  catalogRefresher(Clock& clock, state::Store& store, IoPool& pool, Parent& parent,
                   Duration startup_delay);
  catalogRefresher(const catalogRefresher&) = delete;
  catalogRefresher& operator=(const catalogRefresher&) = delete;

  // The start-up refresh (a due catalog is fetched `startup_delay` after this call) and the
  // hourly due check, until ctx ends or the refresher is cancelled; returns at once.
  void StartLoop(const Context& ctx);
  // Starts a refresh that runs once the scheduled one (if any) ended, with `reason` (trimmed,
  // "unspecified" when blank); while one is scheduled, the last reason asked for wins and only
  // one more refresh follows. Nothing once cancelled.
  void Schedule(std::string_view reason);
  // One refresh, skipped (logged) while another runs; with due_check, it fetches only when the
  // catalog is due (the hourly tick's).
  boost::asio::awaitable<void> Run(Context ctx, std::string reason, bool due_check);
  // The manual refresh: waits for a refresh that runs, then fetches; the saved state.
  boost::asio::awaitable<Result<state::PersistentState>> RefreshNow(Context ctx);
  // One favourite change at a time; the saved state.
  boost::asio::awaitable<Result<state::PersistentState>> SetFavorite(
      Context ctx, std::string node_id, bool favorite, std::string expected_user_number);

  // "refreshing", "failed", "stale" or "fresh".
  std::string StatusWord(bool stale, bool failed);
  // Whether the last refresh failed (its error is kept until a success or a due check that
  // found nothing to do).
  bool Failed();
  void SetLastError(std::string text);

  // A worker whose context ends with the refresh context or with `ctx`, whichever first.
  bool StartWorker(const Context& ctx, std::function<void(const Context&)> fn);
  // The body of such a worker, in the calling thread: fn with that context, ended after fn.
  void RunAsWorker(const Context& ctx, const std::function<void(const Context&)>& fn);
  // The refresh context (ends at close).
  const Context& context() const { return ctx_; }

  // The close steps: ends the refresh context, then waits for a refresh that runs.
  void Cancel() { cancel_(); }
  boost::asio::awaitable<void> WaitIdle() {
    AsyncMutex::Guard refresh = co_await refresh_mu_.Lock();
  }

 private:
  boost::asio::awaitable<void> startupRefresh(Context outer);
  boost::asio::awaitable<void> tick(Context outer);
  // A refresh's worker: a coroutine on the pool with a context as StartWorker's.
  bool startRefresh(const Context& ctx, std::function<boost::asio::awaitable<void>(Context)> fn);
  boost::asio::awaitable<void> runRefresh(Context ctx,
                                          std::function<boost::asio::awaitable<void>(Context)> fn);
  boost::asio::awaitable<void> runScheduled(Context ctx);
  boost::asio::awaitable<void> runLocked(Context ctx, std::string reason, bool due_check);
  boost::asio::awaitable<Result<state::PersistentState>> loadStore();
  void setLastError(const Error& err);  // redacted

  Clock& clock_;
  state::Store& store_;
  IoPool& pool_;
  Parent& parent_;
  const Duration startup_delay_;
  Context ctx_;
  CancelFunc cancel_;

  AsyncMutex refresh_mu_;
  AsyncMutex favorite_mu_;
  std::atomic<bool> active_{false};  // a refresh runs
  std::mutex mu_;
  bool scheduled_ = false;     // a scheduled refresh is queued or runs; guarded by mu_
  bool follow_up_ = false;     // one more is to follow it; guarded by mu_
  std::string queued_reason_;  // the reason of the next one; guarded by mu_
  std::string last_error_;     // guarded by mu_
};

// A stored catalog that a language change overtook while it was fetched.
bool catalogRefreshSuperseded(state::PersistentState st);

}  // namespace velto::control
