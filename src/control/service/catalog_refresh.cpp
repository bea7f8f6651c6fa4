/*
 * Fetches the catalog through the parent, publishes the saved state and starts a node latency run
 * on it. Start-up, timer and scheduled refreshes meet in runLocked, which expects `refresh_mu_`
 * held; the manual one takes the same lock but returns its error to the caller. Run gives up when
 * the lock is taken, while the scheduled worker and RefreshNow wait. The loop and the workers run
 * under joined contexts, which end with the refresher's own context or the one given, whichever
 * ends first. The catalogParent methods at the end pass calls on to the service's backend, account
 * and probes.
 */
#include "control/service/catalog_refresh.h"

#include "base/asio_context.h"
#include "base/format.h"
#include "base/unicode.h"
#include "catalogapi/catalogapi.h"
#include "control/service/backend_loop.h"
#include "control/service/service.h"
#include "nodeping/node_ping.h"
#include "sensitive/sensitive.h"
#include "state/language.h"

namespace velto::control {

namespace {

// How often the timer looks, not how often it fetches: RefreshRequired decides that at each look.
constexpr Duration kCatalogRefreshTick = std::chrono::hours(1);

// Keeps the flag set for a scope, early returns included. Two must not overlap on one flag, as the
// first to end would clear it for the other; holding `refresh_mu_` ensures that here.
class activeFlag {
 public:
  explicit activeFlag(std::atomic<bool>& f) : f_(f) { f_.store(true); }
  ~activeFlag() { f_.store(false); }

 private:
  std::atomic<bool>& f_;
};

}  // namespace

// Works on its own copy, since normalizing changes the state. Both conditions are needed: a stale
// "de" catalog counts when the language is now "en", but with "de" still set it is merely old.
bool catalogRefreshSuperseded(state::PersistentState st) {
  state::NormalizeLanguageState(&st);
  return st.Catalog.Stale && st.Catalog.Language != st.Language;
}

catalogRefresher::catalogRefresher(Clock& clock, state::Store& store, IoPool& pool,
                                   Parent& parent, Duration startup_delay)
    : clock_(clock), store_(store), pool_(pool), parent_(parent), startup_delay_(startup_delay) {
  // Not derived from the daemon's context: only the close ends it.
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
}

void catalogRefresher::StartLoop(const Context& ctx) {
  // Two coroutines, so that the hourly tick counts from the start whatever the start-up refresh
  // waits for.
  (void)parent_.spawnCatalogTask(startupRefresh(ctx));
  (void)parent_.spawnCatalogTask(tick(ctx));
}

// The worker is given outer and not the local ctx, which ends when this coroutine returns and
// would take the fetch with it. It runs without another due check, as that was answered before the
// delay.
boost::asio::awaitable<void> catalogRefresher::startupRefresh(Context outer) {
  // A child of the refresh context that outer can end too, so either one cuts the delay below
  // short.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  CancelRegistration reg = outer.OnCancel([cancel] { cancel(); });
  CancelOnExit end(cancel);
  if (ctx.Done()) co_return;
  Result<state::PersistentState> st = co_await loadStore();
  if (!st) {
    parent_.logCatalog("WARN", Sprintf("catalog refresh failed reason=startup: %v", st.error()));
    co_return;
  }
  // When the catalog is not due there is no start-up fetch at all; the first hourly tick looks
  // again.
  if (!catalogapi::RefreshRequired(clock_.Now(), *st)) co_return;
  // The one start-up wait: a due catalog is fetched this long after the loop starts.
  if (!co_await SleepFor(ctx, clock_, startup_delay_)) co_return;
  (void)startRefresh(outer, [this](Context c) { return Run(std::move(c), "startup", false); });
}

// The hour runs from the end of one check to the start of the next: a check that takes two minutes
// puts 62 minutes between two starts.
boost::asio::awaitable<void> catalogRefresher::tick(Context outer) {
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  CancelRegistration reg = outer.OnCancel([cancel] { cancel(); });
  CancelOnExit end(cancel);
  // A tick's due check ends before the next sleep starts, so that one tick never finds the
  // refresh of the one before still running.
  while (co_await SleepFor(ctx, clock_, kCatalogRefreshTick)) co_await Run(ctx, "timer", true);
}

// `scheduled_` stays set from here until runScheduled finds no follow-up, so that one worker
// serves all requests made meanwhile. With "a" being fetched, calls for "b" and "c" leave one more
// refresh, with reason "c". If "b" arrives before the worker has read "a", a single refresh with
// reason "b" serves both.
void catalogRefresher::Schedule(std::string_view reason_in) {
  std::string reason = unicode::TrimSpace(reason_in);
  std::unique_lock lk(mu_);
  if (ctx_.Done()) return;  // closing
  if (reason.empty()) reason = "unspecified";
  if (scheduled_) {
    follow_up_ = true;
    queued_reason_ = reason;
    // Released first, because the log callback must not run with `mu_` held.
    lk.unlock();
    parent_.logCatalog("INFO", Sprintf("catalog refresh queued reason=%s", reason));
    return;
  }
  scheduled_ = true;
  queued_reason_ = reason;
  // The worker starts on the pool after this call and waits for this lock before it reads the
  // reason.
  bool started = startRefresh(parent_.catalogBackgroundContext(),
                              [this](Context c) { return runScheduled(std::move(c)); });
  // Undone on a refusal, or later calls would queue behind a worker that never runs and the status
  // would stay "refreshing".
  if (!started) {
    scheduled_ = false;
    queued_reason_.clear();
    return;
  }
  lk.unlock();
  parent_.logCatalog("INFO", Sprintf("catalog refresh scheduled reason=%s", reason));
}

boost::asio::awaitable<void> catalogRefresher::runScheduled(Context ctx) {
  for (bool more = true; more;) {
    std::string reason;
    {
      std::lock_guard lk(mu_);
      reason = queued_reason_;
      // Cleared under the same lock as the reason is read: a request made before this point is
      // served by the coming fetch, one made after it asks for another.
      follow_up_ = false;
    }
    {
      // Waits where Run would skip, so that a requested refresh is not lost to one already
      // running. The guard ends with this block, so that a waiting manual refresh can get in
      // before a follow-up.
      AsyncMutex::Guard refresh = co_await refresh_mu_.Lock();
      co_await runLocked(ctx, reason, false);
    }
    std::lock_guard lk(mu_);
    // Testing `follow_up_` and clearing `scheduled_` under one lock leaves no gap: a Schedule call
    // is either seen here or finds no worker and starts one. An ended context drops the follow-up.
    if (ctx.Done() || !follow_up_) {
      scheduled_ = false;
      follow_up_ = false;
      queued_reason_.clear();
      more = false;
    }
  }
}

boost::asio::awaitable<void> catalogRefresher::Run(Context ctx, std::string reason,
                                                   bool due_check) {
  // The guard lives in this coroutine's frame, so the lock stays held across the awaits inside
  // runLocked.
  AsyncMutex::Guard refresh = refresh_mu_.TryLock();
  if (!refresh.owns_lock()) {
    parent_.logCatalog("INFO",
                       Sprintf("catalog refresh skipped reason=%s: already running", reason));
    co_return;
  }
  co_await runLocked(std::move(ctx), std::move(reason), due_check);
}

boost::asio::awaitable<Result<state::PersistentState>> catalogRefresher::loadStore() {
  // Blocking: the store's file read.
  co_return co_await pool_.RunBlocking([this] { return store_.Load(); });
}

boost::asio::awaitable<void> catalogRefresher::runLocked(Context ctx, std::string reason,
                                                         bool due_check) {
  // The wait for the lock may have outlasted the context; the last error then stays as it was.
  if (ctx.Done()) co_return;
  activeFlag active(active_);
  Result<state::PersistentState> st = co_await loadStore();
  if (!st) {
    setLastError(st.error());
    parent_.logCatalog("WARN", Sprintf("catalog refresh failed reason=%s: %s", reason,
                                       sensitive::RedactText(st.error().Message())));
    co_return;
  }
  if (due_check && !catalogapi::RefreshRequired(clock_.Now(), *st)) {
    SetLastError(std::string());
    co_return;
  }
  Result<state::PersistentState> r = co_await parent_.fetchCatalog(ctx);
  if (!r) {
    if (ctx.Done()) co_return;  // closing or superseded: nothing to record
    // The verdict is given the state read before the fetch, so that the error is judged against
    // what was stored when the request was made.
    Error err = co_await parent_.catalogRequestError(ctx, r.error(), *st);
    setLastError(err);
    parent_.logCatalog("WARN", Sprintf("catalog refresh failed reason=%s: %s", reason,
                                       sensitive::RedactText(err.Message())));
    co_return;
  }
  SetLastError(std::string());
  // Published even when superseded, because the fetch has already saved this state; only the node
  // latency run is left out then.
  parent_.publishCatalogState(*r);
  if (catalogRefreshSuperseded(*r)) {
    parent_.logCatalog(
        "INFO", Sprintf("catalog refresh superseded reason=%s language=%s current_language=%s",
                        reason, r->Catalog.Language, r->EffectiveLanguage()));
    co_return;
  }
  parent_.logCatalog(
      "INFO", Sprintf("catalog refresh ok reason=%s nodes=%d", reason, r->Catalog.Nodes.size()));
  parent_.startNodePing(r->Catalog.Nodes, reason);
}

// There is no due check: once the store can be read, a manual refresh fetches however recent the
// catalog is. The state read first serves only to judge a failed request.
boost::asio::awaitable<Result<state::PersistentState>> catalogRefresher::RefreshNow(Context ctx) {
  AsyncMutex::Guard refresh = co_await refresh_mu_.Lock();  // a manual refresh waits, never skips
  activeFlag active(active_);
  Result<state::PersistentState> before = co_await loadStore();
  if (!before) co_return Fail(before.error());
  Result<state::PersistentState> r = co_await parent_.fetchCatalog(ctx);
  if (!r) co_return Fail(co_await parent_.catalogRequestError(ctx, r.error(), *before));
  parent_.publishCatalogState(*r);
  if (catalogRefreshSuperseded(*r)) {
    parent_.logCatalog("INFO", Sprintf("catalog refresh superseded reason=manual-refresh "
                                       "language=%s current_language=%s",
                                       r->Catalog.Language, r->EffectiveLanguage()));
  } else {
    parent_.logCatalog("INFO", Sprintf("catalog refresh ok nodes=%d", r->Catalog.Nodes.size()));
    parent_.startNodePing(r->Catalog.Nodes, "manual-refresh");
  }
  co_return r;
}

// Uses a lock of its own, so a change can run beside a refresh and does not itself show as
// "refreshing".
boost::asio::awaitable<Result<state::PersistentState>> catalogRefresher::SetFavorite(
    Context ctx, std::string node_id, bool favorite, std::string expected_user_number) {
  AsyncMutex::Guard one = co_await favorite_mu_.Lock();
  Result<state::PersistentState> before = co_await loadStore();
  if (!before) co_return Fail(before.error());
  Result<state::PersistentState> r = co_await parent_.changeFavorite(
      ctx, std::move(node_id), favorite, std::move(expected_user_number));
  if (!r) co_return Fail(co_await parent_.catalogRequestError(ctx, r.error(), *before));
  parent_.publishCatalogState(*r);
  parent_.logCatalog("INFO", Sprintf("node favorite %s", favorite ? "added" : "removed"));
  co_return r;
}

// Work in progress hides earlier outcomes: with failed and stale both true the answer is
// "refreshing" while a refresh is queued or runs, and "failed" otherwise. `scheduled_` also covers
// the time a worker waits for its turn; `active_` adds the timer, start-up and manual refreshes.
std::string catalogRefresher::StatusWord(bool stale, bool failed) {
  bool scheduled;
  {
    std::lock_guard lk(mu_);
    scheduled = scheduled_;
  }
  if (scheduled || active_.load()) return "refreshing";
  if (failed) return "failed";
  if (stale) return "stale";
  return "fresh";
}

// Blank text counts as no failure, so storing an empty string is how the error is cleared.
bool catalogRefresher::Failed() {
  std::lock_guard lk(mu_);
  return !unicode::TrimSpaceView(last_error_).empty();
}

void catalogRefresher::SetLastError(std::string text) {
  std::lock_guard lk(mu_);
  last_error_ = std::move(text);
}

// SetLastError stores its text as given, so errors pass through here to be redacted first; an
// error that is not set counts as empty text.
void catalogRefresher::setLastError(const Error& err) {
  SetLastError(sensitive::RedactText(err ? err.Message() : std::string()));
}

// The closure has its own ctx and fn, because it may run after this call has returned. It holds a
// bare `this`, so the refresher must outlive its workers.
bool catalogRefresher::StartWorker(const Context& ctx, std::function<void(const Context&)> fn) {
  return parent_.startCatalogWorker([this, ctx, fn = std::move(fn)] { RunAsWorker(ctx, fn); });
}

void catalogRefresher::RunAsWorker(const Context& ctx,
                                   const std::function<void(const Context&)>& fn) {
  auto [worker_ctx, cancel] = Context::WithCancel(ctx_);
  // The end of the given context ends the worker's too (at once when it has ended already); the
  // registration is undone after.
  CancelRegistration reg = ctx.OnCancel([cancel] { cancel(); });
  fn(worker_ctx);
  // Ends anything fn started that still waits on the worker's context.
  cancel();
  reg.Stop();
}

bool catalogRefresher::startRefresh(const Context& ctx,
                                    std::function<boost::asio::awaitable<void>(Context)> fn) {
  return parent_.spawnCatalogWorker(
      [this, ctx, fn = std::move(fn)] { return runRefresh(ctx, fn); });
}

// Takes ctx and fn by value: the coroutine's frame can outlive the closure that made it, and a
// reference to the closure's fn would then dangle.
boost::asio::awaitable<void> catalogRefresher::runRefresh(
    Context ctx, std::function<boost::asio::awaitable<void>(Context)> fn) {
  auto [worker_ctx, cancel] = Context::WithCancel(ctx_);
  // The end of the given context ends the worker's too (at once when it has ended already); the
  // registration is undone after.
  CancelRegistration reg = ctx.OnCancel([cancel] { cancel(); });
  co_await fn(worker_ctx);
  cancel();
  reg.Stop();
}

// ---- the service's side: the forwards and the parent ----

boost::asio::awaitable<Result<state::PersistentState>> catalogParent::fetchCatalog(Context ctx) {
  // Await receives the seam's coroutine before it has started. Once the backend calls are stopped
  // it is dropped and the answer is ErrCanceled, which the refresher treats as a failed fetch
  // unless its context has ended.
  return r_.backend->Await(
      r_.seams->refreshCatalog(ctx, *r_.backendEnv, &r_.store, r_.identity.version, {}));
}

boost::asio::awaitable<Result<state::PersistentState>> catalogParent::changeFavorite(
    Context ctx, std::string node_id, bool fav, std::string expected_user_number) {
  return r_.backend->Await(r_.seams->setFavorite(ctx, *r_.backendEnv, &r_.store,
                                                 r_.identity.version, std::move(node_id), fav, {},
                                                 std::move(expected_user_number)));
}

boost::asio::awaitable<Error> catalogParent::catalogRequestError(Context ctx, Error e,
                                                                 state::PersistentState st) {
  co_return co_await r_.account->RequestError(std::move(ctx), std::move(e), std::move(st));
}

void catalogParent::startNodePing(const std::vector<state::Node>& nodes,
                                  const std::string& reason) {
  // The service's own probes when it runs them, else the seams' (a test's, or nothing).
  if (r_.nodePing) {
    r_.nodePing->startNodePing(nodes, reason);
  } else {
    r_.seams->pingNodes(nodes, reason);
  }
}

// The task is a coroutine not yet started, so a refusal destroys it without any of its body having
// run.
bool catalogParent::spawnCatalogTask(boost::asio::awaitable<void> task) {
  return r_.backend->Spawn(std::move(task));
}

}  // namespace velto::control
