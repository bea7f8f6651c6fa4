// A group of background workers that share one cancellable context: the owner starts workers
// through it, stops admitting new ones, cancels them and waits for all to end. Nothing runs
// detached: every thread and coroutine started here is counted until it returns.
//
// Thread-safety: all methods are safe from any thread. Wait() and Join() must not be called from
// a worker of the same group.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"

namespace velto {

class WorkerGroup {
 public:
  explicit WorkerGroup(const Context& parent = Context::Background());
  ~WorkerGroup();  // cancels, then waits
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // The group's context; cancelled by Cancel() or when the parent ends.
  const Context& context() const { return ctx_; }

  // Runs fn(context) on a thread of its own. False (and fn not run) once admission stopped.
  bool Go(std::string name, std::function<void(const Context&)> fn);

  // Runs the coroutine fn(context) on ex. False (and fn not called) once admission stopped.
  // fn is kept alive until the coroutine ends.
  template <typename Fn>
  bool Spawn(const boost::asio::any_io_executor& ex, Fn fn);

  void StopAdmitting();
  void Cancel();  // stops admission and cancels the context
  void Wait();
  bool WaitFor(Duration d);
  // Waits, without blocking the calling thread, until no worker runs; the awaiting coroutine is
  // resumed on its own executor.
  boost::asio::awaitable<void> Join();
  size_t Active();

 private:
  bool Admit();
  void Done();
  void JoinFinished(std::unique_lock<std::mutex>& lk);
  void WakeJoinersLocked();
  static void Rethrow(std::exception_ptr e);

  class DoneGuard {
   public:
    explicit DoneGuard(WorkerGroup* g) : g_(g) {}
    DoneGuard(DoneGuard&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    DoneGuard(const DoneGuard&) = delete;
    DoneGuard& operator=(const DoneGuard&) = delete;
    ~DoneGuard() {
      if (g_) g_->Done();
    }

   private:
    WorkerGroup* g_;
  };

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool admitting_ = true;
  size_t active_ = 0;
  std::list<std::thread> threads_;                        // running or finished, not yet joined
  std::vector<std::thread::id> finished_;                 // threads that returned and can be joined
  std::vector<std::move_only_function<void()>> joiners_;  // Join() calls waiting for zero
};

template <typename Fn>
bool WorkerGroup::Spawn(const boost::asio::any_io_executor& ex, Fn fn) {
  if (!Admit()) return false;
  // The callable moves into the wrapper's frame, so a lambda's captures outlive this call. The
  // worker counts as done when that frame goes, whether it ran to the end or was destroyed
  // unstarted with its executor. A worker that ran destroys its callable in the body, before the
  // frame's parameters go: compilers destroy parameter copies in different orders, and what the
  // callable holds must be gone before the group counts the worker as done.
  auto run = [](std::optional<Fn> f, Context c,
                [[maybe_unused]] DoneGuard g) -> boost::asio::awaitable<void> {
    std::exception_ptr failed;
    try {
      co_await (*f)(std::move(c));
    } catch (...) {
      failed = std::current_exception();
    }
    f.reset();
    if (failed) std::rethrow_exception(failed);
  };
  boost::asio::co_spawn(ex, run(std::optional<Fn>(std::move(fn)), ctx_, DoneGuard(this)),
                        &WorkerGroup::Rethrow);
  return true;
}

}  // namespace velto
