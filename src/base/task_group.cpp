/*
 * Tracks child coroutines by index and wakes whoever waits for them. Spawn reserves a slot and
 * launches the child; its completion handler goes through ChildEnded to Finish, which records the
 * result and wakes the waiters. Wait and Next suspend in Until, then read the result under the
 * same mutex. All of this lives in a State held jointly by the group, the completion handlers and
 * the waiting coroutines, so it outlasts the TaskGroup object if need be.
 */
#include "base/task_group.h"

#include <boost/asio/co_spawn.hpp>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

#include "base/async_sync.h"
#include "base/format.h"

namespace velto {

namespace asio = boost::asio;

// mu guards everything here but cancel, which the constructor sets before any child exists.
struct TaskGroup::State {
  std::mutex mu;
  CancelFunc cancel;
  struct Child {
    bool done = false;
    Error err;
  };
  std::vector<Child> children;  // by index; grows only
  size_t running = 0;
  std::deque<size_t> unreported;  // ended, not yet returned by Next
  Error first;                    // the first failure, in the order children ended
  uint64_t next_waiter = 0;
  std::map<uint64_t, detail::Waiter> waiters;

  // Every waiter re-checks its condition when it resumes, so all of them are woken on any change.
  void WakeAll() {
    // The waiters are moved out under the lock and woken after it. One whose condition still fails
    // registers itself again in Until.
    std::map<uint64_t, detail::Waiter> wake;
    {
      std::lock_guard l(mu);
      wake.swap(waiters);
    }
    for (auto& [id, w] : wake) detail::Wake(std::move(w));
  }

  // The result, the count and the queue change under one lock, so no waiter sees a child done but
  // still counted as running. WakeAll takes mu itself and must come after the block.
  void Finish(size_t i, Error err) {
    {
      std::lock_guard l(mu);
      children[i].done = true;
      children[i].err = err;
      --running;
      unreported.push_back(i);
      if (err && !first) first = err;
    }
    WakeAll();
  }

  // Suspends until ready() holds under the lock (or, with ctx, until ctx ends).
  template <typename Ready>
  asio::awaitable<void> Until(std::shared_ptr<State> self, const Context* ctx, Ready ready) {
    CancelRegistration reg;
    // Registered with mu free, because a context that has already ended runs the callback at once
    // and WakeAll locks mu.
    if (ctx) reg = ctx->OnCancel([self] { self->WakeAll(); });
    for (;;) {
      {
        std::lock_guard l(mu);
        if (ready() || (ctx && ctx->Done())) co_return;
      }
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this, ctx, &ready](auto handler) {
            // The condition is tested again under the lock that adds the waiter. Without this, a
            // child ending after the first test would find no waiter to wake, and this coroutine
            // could sleep for good.
            std::unique_lock l(mu);
            if (ready() || (ctx && ctx->Done())) {
              l.unlock();
              detail::Wake(detail::MakeWaiter(std::move(handler)));
              return;
            }
            waiters.emplace(next_waiter++, detail::MakeWaiter(std::move(handler)));
          },
          asio::use_awaitable);
    }
  }
};

namespace {

Error FromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return errors::Errorf("%w: %s", ErrTaskException, x.what());
  } catch (...) {
    return ErrTaskException;
  }
}

// Marks the child ended. A child that threw cancels its siblings: whatever it was doing for the
// operation is not done, and they must not wait for it.
void ChildEnded(const std::shared_ptr<TaskGroup::State>& st, size_t i, std::exception_ptr e,
                Error err) {
  // Only an exception cancels the siblings; a returned Error is just recorded. The cancel precedes
  // Finish, so the context has ended before the parent learns of the failure.
  if (e) {
    err = FromException(e);
    st->cancel();
  }
  st->Finish(i, std::move(err));
}

}  // namespace

TaskGroup::TaskGroup(const Context& parent) : st_(std::make_shared<State>()) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  st_->cancel = cancel;
}

TaskGroup::~TaskGroup() { st_->cancel(); }

void TaskGroup::Cancel() { st_->cancel(); }

size_t TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<Error> child) {
  size_t i;
  {
    // The slot must exist before co_spawn, since the child may finish before that call returns and
    // Finish indexes children[i]. The lock is dropped first because Finish takes it too.
    std::lock_guard l(st_->mu);
    i = st_->children.size();
    st_->children.emplace_back();
    ++st_->running;
  }
  asio::co_spawn(ex, std::move(child), [st = st_, i](std::exception_ptr e, Error err) {
    ChildEnded(st, i, e, std::move(err));
  });
  return i;
}

size_t TaskGroup::Spawn(const asio::any_io_executor& ex, asio::awaitable<void> child) {
  size_t i;
  {
    std::lock_guard l(st_->mu);
    i = st_->children.size();
    st_->children.emplace_back();
    ++st_->running;
  }
  asio::co_spawn(ex, std::move(child),
                 [st = st_, i](std::exception_ptr e) { ChildEnded(st, i, e, Error()); });
  return i;
}

asio::awaitable<Error> TaskGroup::Wait(size_t i) {
  std::shared_ptr<State> st = st_;
  // An index that was never handed out counts as ready and yields ErrNoTasks instead of waiting
  // for ever. With no context passed, cancelling the group does not cut this wait short; the child
  // has to end.
  co_await st->Until(st, nullptr, [&] { return i >= st->children.size() || st->children[i].done; });
  std::lock_guard l(st->mu);
  co_return i < st->children.size() ? st->children[i].err : ErrNoTasks;
}

asio::awaitable<Error> TaskGroup::Wait() {
  std::shared_ptr<State> st = st_;
  co_await st->Until(st, nullptr, [&] { return st->running == 0; });
  std::lock_guard l(st->mu);
  co_return st->first;
}

asio::awaitable<Result<TaskGroup::Ended>> TaskGroup::Next(Context ctx) {
  std::shared_ptr<State> st = st_;
  co_await st->Until(st, &ctx, [&] { return !st->unreported.empty() || st->running == 0; });
  std::lock_guard l(st->mu);
  // The queue is checked before ctx, so a child that has ended is still reported after ctx ends.
  // If child 1 ends before child 0, successive calls give 1, then 0, then ErrNoTasks. Wait does
  // not take entries off this queue.
  if (!st->unreported.empty()) {
    size_t i = st->unreported.front();
    st->unreported.pop_front();
    co_return Ended{i, st->children[i].err};
  }
  if (Error e = ctx.Err()) co_return Fail(e);
  co_return Fail(ErrNoTasks);
}

}  // namespace velto
