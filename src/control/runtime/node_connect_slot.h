// The node connect slot: one holder at a time across the daemon for what talks to the backend
// about node channels (node authorizations and channel releases), so that a new authorization
// never reaches the backend while the release of the previous channel is still on its way.
//
// Owns: whether the slot is held.
// Lock: `mu_`, held only inside these methods. The slot is taken after the runtime command lock
// and before the service's state lock, never while the state lock is held.
// Callbacks: none.
//
// Threads: every method is safe from any thread; acquire blocks its thread, acquireAsync is
// awaited by a coroutine on any executor.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_wait.h"

namespace velto::control {

class nodeConnectSlot {
 public:
  nodeConnectSlot() = default;
  nodeConnectSlot(const nodeConnectSlot&) = delete;
  nodeConnectSlot& operator=(const nodeConnectSlot&) = delete;

  // Waits for the slot and takes it; ends with the context's error (the slot then not held). An
  // ended context never takes the slot, free or not.
  Status acquire(const Context& ctx);
  // The same wait awaited, parking no thread.
  boost::asio::awaitable<Status> acquireAsync(Context ctx);
  void release();

 private:
  std::mutex mu_;
  ContextCondition cond_;
  bool held_ = false;  // guarded by mu_
  // Ends at the next release, when an awaiting acquire looks again; guarded by mu_.
  std::pair<Context, CancelFunc> freed_ = Context::WithCancel(Context::Background());
};

}  // namespace velto::control
