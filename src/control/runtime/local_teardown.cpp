// The local teardown of runtimes that left the slot, and the wait every runtime-creating command
// makes for them. A runtime is closed once, in the background where it can be; a teardown that
// fails stays registered and blocks new runtimes until the daemon restarts, because the machine's
// network state is then no longer known to be clean.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <exception>

#include "base/asio_context.h"
#include "base/format.h"
#include "base/sentinels.h"
#include "control/runtime/runtime_slot.h"
#include "sensitive/sensitive.h"

namespace velto::control {

// False means ctx ended before the teardown did; the waiter then answers with ctx.Err() and the
// teardown runs on.
bool runtimeLocalTeardown::waitDone(const Context& ctx) {
  std::unique_lock lk(mu);
  return cond.Wait(lk, ctx, [&] { return done; });
}

namespace {

// Until the teardown finished (true) or ctx ended (false), without holding the thread.
boost::asio::awaitable<bool> awaitTeardownDone(const Context& ctx,
                                               const std::shared_ptr<runtimeLocalTeardown>& rec) {
  // One context that ends with ctx or with the teardown, whichever is first, so a single await
  // covers both.
  auto [either, cancel] = Context::WithCancel(ctx);
  CancelRegistration done = rec->doneContext().OnCancel([cancel = cancel] { cancel(); });
  co_await WaitDone(either);
  cancel();
  // Asks the record rather than which side ended the wait: a teardown that finished just as ctx
  // ended still counts as finished.
  co_return rec->isDone();
}

}  // namespace

bool runtimeLocalTeardown::isDone() {
  std::lock_guard lk(mu);
  return done;
}

// Final only once done is set, since finishLocalRuntimeTeardown writes both under this mutex;
// callers wait first.
Error runtimeLocalTeardown::result() {
  std::lock_guard lk(mu);
  return err;
}

// An empty error stays empty, so a teardown's result can be passed in untested. A failure wraps
// both ErrSafetyInvariant and its cause.
Error localRuntimeTeardownError(const Error& err) {
  if (!err) return Error();
  return errors::Errorf("%w: local runtime teardown failed; restart daemon before reconnect: %w",
                        ErrSafetyInvariant, err);
}

std::shared_ptr<runtimeLocalTeardown> runtimeSlot::registerLocalRuntimeTeardown(
    const std::shared_ptr<runtimeState>& rt) {
  std::lock_guard lk(mu_);
  // One record per runtime, and it stays on the runtime after leaving teardowns_. A later close of
  // the same runtime therefore finds the old record and gets its result instead of closing twice.
  if (rt->localTeardown) return rt->localTeardown;
  auto rec = std::make_shared<runtimeLocalTeardown>();
  rec->runtime = rt;
  rt->localTeardown = rec;
  teardowns_.push_back(rec);
  return rec;
}

// Cancels the runtime's context first, then closes the engine. The engine pointer is copied under
// state_mu_ and closed after the lock is released, so a slow close does not hold up users of the
// state. A runtime without an engine closes successfully.
Status runtimeSlot::closeRuntime(const std::shared_ptr<runtimeState>& rt) {
  if (!rt) return {};
  if (rt->cancel) (*rt->cancel)();
  std::shared_ptr<packet::Runtime> engine;
  {
    std::shared_lock lk(state_mu_);
    engine = rt->runtime;
  }
  if (!engine) return {};
  return engine->Close();
}

boost::asio::awaitable<Status> runtimeSlot::closeRuntimeAsync(std::shared_ptr<runtimeState> rt) {
  if (!rt) co_return Status{};
  if (rt->cancel) (*rt->cancel)();
  std::shared_ptr<packet::Runtime> engine;
  {
    std::shared_lock lk(state_mu_);
    engine = rt->runtime;
  }
  if (!engine) co_return Status{};
  co_return co_await engine->CloseAsync();
}

namespace {

// A fault in an engine's close must not take the daemon down; it is this teardown's error.
Error teardownPanic(const std::string& what) {
  return errors::Errorf("local runtime teardown panicked: %s", what);
}

}  // namespace

boost::asio::awaitable<Status> runtimeSlot::awaitPACClose() {
  co_return co_await parent_.closePACForTeardownAsync();
}

MonoTime runtimeSlot::beginLocalRuntimeTeardown() {
  const MonoTime start = clock_.Monotonic();
  log("INFO", "local runtime teardown start");
  return start;
}

// The PAC goes down when the caller asks for it or when the runtime has listeners, even if
// closePAC is false.
bool runtimeSlot::teardownClosesPAC(const std::shared_ptr<runtimeState>& rt,
                                    bool closePAC) const {
  std::shared_lock lk(state_mu_);
  return closePAC || !rt->listeners.empty();
}

Error runtimeSlot::performLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt,
                                               runtimeLocalTeardown& rec, bool closePAC) {
  const MonoTime start = beginLocalRuntimeTeardown();
  Error err;
  // Whatever is thrown in here becomes this teardown's error, so that finishLocalRuntimeTeardown
  // still runs. If it were skipped, done would stay false and everyone waiting on the record would
  // hang.
  try {
    err = ErrorOf(closeRuntime(rt));
    if (teardownClosesPAC(rt, closePAC)) {
      // The PAC is closed also after the engine's close returned an error; if both fail, both
      // errors are kept.
      if (Error pac = ErrorOf(parent_.closePACForTeardown())) err = errors::Join({err, pac});
    }
  } catch (const std::exception& e) {
    err = teardownPanic(e.what());
  } catch (...) {
    err = teardownPanic("unknown exception");
  }
  return finishLocalRuntimeTeardown(rec, std::move(err), start);
}

boost::asio::awaitable<Error> runtimeSlot::performLocalRuntimeTeardownAsync(
    std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown> rec, bool closePAC) {
  const MonoTime start = beginLocalRuntimeTeardown();
  Error err;
  try {
    Status closed = co_await closeRuntimeAsync(rt);
    err = ErrorOf(closed);
    if (teardownClosesPAC(rt, closePAC)) {
      Status pac_closed = co_await awaitPACClose();
      if (Error pac = ErrorOf(pac_closed)) err = errors::Join({err, pac});
    }
  } catch (const std::exception& e) {
    err = teardownPanic(e.what());
  } catch (...) {
    err = teardownPanic("unknown exception");
  }
  co_return finishLocalRuntimeTeardown(*rec, std::move(err), start);
}

// The common end of the blocking and the awaited teardown: logs the result, updates the registry,
// then wakes the waiters. It must run once for each record that was started.
Error runtimeSlot::finishLocalRuntimeTeardown(runtimeLocalTeardown& rec, Error err,
                                              MonoTime start) {
  if (err) {
    // Only the logged text is redacted; the record and the caller get the error as it is.
    log(
        "WARN", "local runtime teardown failed; runtime creation blocked until daemon restart: " +
                    sensitive::RedactNetworkText(err.Message()));
  } else {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - start);
    log("INFO", Sprintf("local runtime teardown ok elapsed_ms=%d",
                                    static_cast<int64_t>(elapsed.count())));
  }
  {
    // The registry changes and done fires together, so a waiter that wakes reads a final error
    // and finds a successful record gone.
    std::lock_guard reg(mu_);
    // Only a success leaves the registry. A failed record stays in teardowns_, where
    // waitLocalRuntimeOwners meets it on each later call and refuses.
    if (!err) {
      auto it = std::find_if(teardowns_.begin(), teardowns_.end(),
                             [&](const auto& r) { return r.get() == &rec; });
      if (it != teardowns_.end()) teardowns_.erase(it);
    }
    // Runtime and record refer to each other; this drops the record's side, so a failed record
    // that stays registered does not keep the runtime alive.
    rec.runtime.reset();
    {
      // Lock order is mu_, then the record's mu, as in localRuntimeTeardownFailed; taking them the
      // other way round could deadlock.
      std::lock_guard lk(rec.mu);
      rec.err = err;
      rec.done = true;
    }
    // Blocked threads wake through the condition, coroutines through the finished context. Both
    // are signalled after rec.mu is released, because a woken waiter takes it to read the result.
    rec.cond.NotifyAll();
    rec.finished.second();
  }
  return err;
}

// The first caller does the teardown; later ones block until it is done and return the same error.
// The first caller's closePAC decides, a later one has no effect.
Error runtimeSlot::runLocalRuntimeTeardownOnce(const std::shared_ptr<runtimeState>& rt,
                                               runtimeLocalTeardown& rec, bool closePAC) {
  {
    std::unique_lock lk(rec.mu);
    if (rec.running) {
      rec.cond.Wait(lk, [&] { return rec.done; });
      return rec.err;
    }
    // Set under the lock, which is released before the work starts: finishing the teardown takes
    // rec.mu again.
    rec.running = true;
  }
  return performLocalRuntimeTeardown(rt, rec, closePAC);
}

boost::asio::awaitable<Error> runtimeSlot::runLocalRuntimeTeardownOnceAsync(
    std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown> rec, bool closePAC) {
  bool running;
  {
    std::lock_guard lk(rec->mu);
    // Tests and claims in one step: the first caller gets false and does the work, the next gets
    // true and waits.
    running = std::exchange(rec->running, true);
  }
  if (running) {
    co_await WaitDone(rec->doneContext());
    co_return rec->result();
  }
  co_return co_await performLocalRuntimeTeardownAsync(std::move(rt), std::move(rec), closePAC);
}

Status runtimeSlot::closeRuntimePAC(const std::shared_ptr<runtimeState>& rt, bool closePAC) {
  // With no runtime there is no record, so a PAC failure here is only returned and does not block
  // new runtimes.
  if (!rt) {
    if (closePAC) return parent_.closePACForTeardown();
    return {};
  }
  std::shared_ptr<runtimeLocalTeardown> rec = registerLocalRuntimeTeardown(rt);
  if (Error err = localRuntimeTeardownError(runLocalRuntimeTeardownOnce(rt, *rec, closePAC))) {
    return Fail(err);
  }
  return {};
}

boost::asio::awaitable<Status> runtimeSlot::closeRuntimePACAsync(std::shared_ptr<runtimeState> rt,
                                                                bool closePAC) {
  if (!rt) {
    if (closePAC) co_return co_await awaitPACClose();
    co_return Status{};
  }
  std::shared_ptr<runtimeLocalTeardown> rec = registerLocalRuntimeTeardown(rt);
  Error err = co_await runLocalRuntimeTeardownOnceAsync(rt, rec, closePAC);
  if (Error failed = localRuntimeTeardownError(err)) co_return Fail(failed);
  co_return Status{};
}

boost::asio::awaitable<Status> runtimeSlot::closeRuntimePACAndDisconnectAsync(
    std::shared_ptr<runtimeState> rt, bool closePAC) {
  Status st = co_await closeRuntimePACAsync(rt, closePAC);
  // Queued whatever the local close returned, but not before it has ended.
  if (rt) parent_.queueRelease(rt, nullptr);
  co_return st;
}

namespace {

std::string cleanupFailed(const std::string& reason) {
  return Sprintf("%s local runtime cleanup failed; restart daemon before reconnect", reason);
}

}  // namespace

// True only for the first dispatch of a runtime, which also queues its release, so repeated
// dispatches queue it once. The dispatched flag is separate from running: it limits who starts a
// worker, while running limits who does the closing.
bool runtimeSlot::claimLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt,
                                            bool disconnect) {
  std::shared_ptr<runtimeLocalTeardown> rec = registerLocalRuntimeTeardown(rt);
  {
    std::lock_guard lk(rec->mu);
    if (rec->dispatched) return false;
    rec->dispatched = true;
  }
  if (disconnect) parent_.queueRelease(rt, rec);
  return true;
}

boost::asio::awaitable<void> runtimeSlot::runDispatchedTeardown(std::shared_ptr<runtimeState> rt,
                                                                bool closePAC,
                                                                std::string reason) {
  // A worker may begin on the spawning thread, under the worker admission lock: the teardown
  // (whose cancel callbacks may start workers) begins after a turn of the loop.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  Status st = co_await closeRuntimePACAsync(std::move(rt), closePAC);
  // The reason serves the log only. The error itself stays in the record, for those who wait on
  // it.
  if (!st) log("WARN", cleanupFailed(reason));
}

bool runtimeSlot::startTeardownWorker(const std::shared_ptr<runtimeState>& rt, bool closePAC,
                                      const std::string& reason) {
  // The worker ignores the context it is given, so ending that context does not cut a teardown
  // short. The captured copies keep the runtime and the reason alive until the coroutine has its
  // own.
  return background_.spawn(*opts_.pool, [this, rt, closePAC, reason](Context) {
    return runDispatchedTeardown(rt, closePAC, reason);
  });
}

void runtimeSlot::dispatchLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt,
                                               bool closePAC, bool disconnect,
                                               const std::string& reason) {
  if (!rt || !claimLocalRuntimeTeardown(rt, disconnect)) return;
  if (startTeardownWorker(rt, closePAC, reason)) return;
  // Once shutdown closed admission the teardown cannot wait for a worker: it runs here, on the
  // caller's thread, which blocks for the runtime's close.
  if (!closeRuntimePAC(rt, closePAC)) log("WARN", cleanupFailed(reason));
}

boost::asio::awaitable<void> runtimeSlot::dispatchLocalRuntimeTeardownAsync(
    std::shared_ptr<runtimeState> rt, bool closePAC, bool disconnect, std::string reason) {
  if (!rt || !claimLocalRuntimeTeardown(rt, disconnect)) co_return;
  if (startTeardownWorker(rt, closePAC, reason)) co_return;
  // Once shutdown closed admission the teardown cannot wait for a worker: the caller awaits it.
  co_await runDispatchedTeardown(std::move(rt), closePAC, std::move(reason));
}

boost::asio::awaitable<Status> runtimeSlot::closeRuntimeLocalContextAsync(
    Context ctx, std::shared_ptr<runtimeState> rt, bool closePAC, bool disconnect,
    std::string reason) {
  if (!rt) co_return co_await closeRuntimePACAsync(nullptr, closePAC);
  co_await dispatchLocalRuntimeTeardownAsync(rt, closePAC, disconnect, reason);
  // Waits for every registered teardown, not just this runtime's, so the status can be another
  // runtime's failure. If ctx ends or shutdown begins, only the wait stops.
  co_return co_await waitLocalRuntimeOwnersAsync(std::move(ctx), true);
}

Status runtimeSlot::admitCommand(const Context& ctx) {
  // The caller's own cancellation is reported ahead of a shutdown when both hold.
  if (Error err = ctx.Err()) return Fail(err);
  if (background_.closing()) {
    return Fail(errors::Errorf("%w: daemon is shutting down", ErrDaemonUnavailable));
  }
  return {};
}

// Returns success only after finding the registry empty. Each round copies the list and waits
// without mu_, which a finishing teardown needs. Say A and B are registered and C joins during the
// wait: round one waits for A and B, round two for C, round three finds nothing and succeeds. A
// failed record ends the wait with its error.
Status runtimeSlot::waitLocalRuntimeOwners(const Context& ctx, bool stopOnShutdown) {
  owner_waits_.fetch_add(1);
  for (bool first = true;; first = false) {
    // Without stopOnShutdown the wait goes on while the daemon shuts down. The flag is tested
    // between rounds, not during the wait for one record.
    if (Status st = stopOnShutdown ? admitCommand(ctx) : Status{}; !st) return st;
    if (Error err = ctx.Err()) return Fail(err);
    std::vector<std::shared_ptr<runtimeLocalTeardown>> pending;
    {
      std::lock_guard lk(mu_);
      pending = teardowns_;
    }
    if (pending.empty()) return {};
    if (first) log("INFO", "waiting for local runtime teardown");
    for (const auto& rec : pending) {
      if (!rec->waitDone(ctx)) return Fail(ctx.Err());
      if (Error err = localRuntimeTeardownError(rec->result())) return Fail(err);
    }
  }
}

boost::asio::awaitable<Status> runtimeSlot::waitLocalRuntimeOwnersAsync(Context ctx,
                                                                       bool stopOnShutdown) {
  owner_waits_.fetch_add(1);
  for (bool first = true;; first = false) {
    if (stopOnShutdown) {
      if (Status st = admitCommand(ctx); !st) co_return st;
    }
    if (Error err = ctx.Err()) co_return Fail(err);
    std::vector<std::shared_ptr<runtimeLocalTeardown>> pending;
    {
      std::lock_guard lk(mu_);
      pending = teardowns_;
    }
    if (pending.empty()) co_return Status{};
    if (first) log("INFO", "waiting for local runtime teardown");
    for (const auto& rec : pending) {
      // The same rounds as in waitLocalRuntimeOwners, with the thread given back during each wait.
      if (!co_await awaitTeardownDone(ctx, rec)) co_return Fail(ctx.Err());
      if (Error err = localRuntimeTeardownError(rec->result())) co_return Fail(err);
    }
  }
}

// Brings every registered teardown to its end: starts those not yet begun, joins those running and
// reports again those that failed earlier.
boost::asio::awaitable<Status> runtimeSlot::finishLocalRuntimeTeardownsAsync() {
  std::vector<std::pair<std::shared_ptr<runtimeLocalTeardown>, std::shared_ptr<runtimeState>>>
      pending;
  {
    std::lock_guard lk(mu_);
    // The runtime is read under mu_, the lock under which finishing resets it and sets the result.
    // A null runtime here thus means the record's error is final.
    for (const auto& rec : teardowns_) pending.emplace_back(rec, rec->runtime);
  }
  std::vector<Error> errs;
  for (auto& [rec, rt] : pending) {
    // A finished record has let go of its runtime; it only reports its result.
    Error err;
    if (rt) {
      err = co_await runLocalRuntimeTeardownOnceAsync(rt, rec, false);
    } else {
      err = rec->result();
    }
    // Collected instead of returned at once, so one failure does not keep the remaining runtimes
    // from being closed.
    errs.push_back(localRuntimeTeardownError(err));
  }
  if (Error joined = errors::Join(std::move(errs))) co_return Fail(joined);
  co_return Status{};
}

bool runtimeSlot::localRuntimeTeardownFailed() const {
  std::lock_guard lk(mu_);
  for (const auto& rec : teardowns_) {
    std::lock_guard rl(rec->mu);
    // A teardown still running is not a failure; err counts only beside done.
    if (rec->done && rec->err) return true;
  }
  return false;
}

}  // namespace velto::control
