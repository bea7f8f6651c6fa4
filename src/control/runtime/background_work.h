// The service's background work: the background context (the daemon's, once it serves) that
// long-lived work derives its own from, and the counted workers (threads and pool coroutines) whose
// admission stops at close and which the close waits for.
//
// Owns: the context and the worker group. Locks: `ctx_mu_` (the context) and `admit_mu_` (worker
// admission), both short field locks, never held across a callback; a coroutine body may start at
// once on the spawning thread under `admit_mu_`, and no body takes that lock. Callbacks (Parent),
// with no lock of this component held: the context about to be cleared (what must stop with it),
// and worker admission stopped (the components that queue work of their own stop admitting too).
//
// Threads: every method may be called from any thread; wait() not from a worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/context.h"
#include "base/io_pool.h"
#include "base/worker_group.h"

namespace velto::control {

class backgroundWork {
 public:
  class Parent {
   public:
    virtual ~Parent() = default;
    virtual void backgroundContextClearing() = 0;
    virtual void workerAdmissionStopped() = 0;
  };

  explicit backgroundWork(Parent& parent) : parent_(parent) {}
  backgroundWork(const backgroundWork&) = delete;
  backgroundWork& operator=(const backgroundWork&) = delete;

  // None clears it, the parent told first.
  void setContext(std::optional<Context> ctx);
  // The context set, else the empty, never-cancelled one.
  Context context() const;

  // Runs fn as a counted worker on a thread of its own; false (nothing run) once admission
  // stopped.
  bool startWorker(std::function<void()> fn);
  // Runs the coroutine body(worker context) as a counted worker on a strand of `pool`; false
  // (body not called) once admission stopped.
  bool spawn(IoPool& pool, std::function<boost::asio::awaitable<void>(Context)> body);
  // Whether admission stopped.
  bool closing();
  // Stops admission, then tells the parent.
  void stopAdmission();
  // Waits for every worker admitted.
  void wait() { workers_.Wait(); }
  // The same wait for a coroutine, which parks no thread; the ended workers' threads are joined
  // by wait() or the destructor.
  boost::asio::awaitable<void> join() { return workers_.Join(); }

 private:
  Parent& parent_;
  mutable std::shared_mutex ctx_mu_;
  std::optional<Context> ctx_;
  std::mutex admit_mu_;
  bool closing_ = false;  // guarded by admit_mu_
  WorkerGroup workers_{Context::Background()};
};

}  // namespace velto::control
