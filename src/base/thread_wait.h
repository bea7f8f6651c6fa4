// A thread's wait for a condition that also ends when a context does: the one place that pairs a
// condition variable with the context's cancellation, so that no owner writes "register a wake on
// cancel, notify, wait" by hand (and none gets the lock order of the two wrong).
//
//   std::mutex mu;  bool done = false;  ContextCondition cond;
//   // waiter:                                   // setter:
//   std::unique_lock lk(mu);                      { std::lock_guard lk(mu); done = true; }
//   if (!cond.Wait(lk, ctx, [&] { return done; }))  cond.NotifyAll();
//     return ctx.Err();
//
// Coroutines never wait here: they use the primitives of base/async_sync.h.
//
// Thread-safety: every method may be called from any thread; the predicate's state is guarded by
// the mutex the waiter's lock holds, and a setter changes it under that mutex.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace velto {

class ContextCondition {
 public:
  // Blocks until pred() holds or ctx ended, with lk (which holds its mutex) released while it
  // waits and held again on return; pred() as it was last tested.
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, const Context& ctx, Pred pred) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    std::mutex* m = lk.mutex();
    // The wake is registered, and unregistered, with the mutex released: a context that already
    // ended runs it at once, and unregistering waits for a wake that runs, which takes the mutex.
    lk.unlock();
    CancelRegistration wake = ctx.OnCancel([this, m] {
      { std::lock_guard g(*m); }
      cv_.notify_all();
    });
    lk.lock();
    cv_.wait(lk, [&] { return pred() || ctx.Done(); });
    const bool held = pred();
    lk.unlock();
    wake.Stop();
    lk.lock();
    return held || pred();
  }

  // Blocks until pred() holds; for waits that nothing cancels.
  template <typename Pred>
  void Wait(std::unique_lock<std::mutex>& lk, Pred pred) {
    cv_.wait(lk, pred);
  }

  void NotifyAll() { cv_.notify_all(); }
  void NotifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace velto
