// The runtime command lock: what orders every command that creates, changes or ends the live
// runtime (connects, disconnects, mode switches, listener moves, profile edits), and the checks
// that give way to such commands. A user command that comes to the lock first cancels the checks
// in flight (a WireGuard endpoint switch, a node upstream check), so that it never waits behind a
// background probe; while a command waits, a check that polls `commandWaiting` gives way at once.
//
// Owns: the lock itself, the count of commands waiting for it, and the registered cancels.
// Locks: the command lock is the outermost lock of the service: nothing else is held when it is
// taken, and it is held across whole commands (starts, closes, waits). `check_mu_` guards only
// the cancels; it is innermost but for the log ring and is never held while a cancel runs.
// Callbacks: the registered cancels, with no lock of this component held.
//
// The lock is an AsyncMutex held through its guard: a command that is a coroutine (the connect,
// disconnect, mode, kill-switch and local-network routes) takes it with co_await and holds it
// across its awaits without parking a thread; the forms named lock*() are a thread's wait for the
// same FIFO turn, for the callers that are threads (background loops on workers of their own,
// tests).
//
// Threads: every method is safe from any thread; a coroutine never calls the lock*() forms.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/async_sync.h"
#include "base/context.h"

namespace velto::control {

class runtimeCommandLock {
 public:
  using Guard = AsyncMutex::Guard;

  runtimeCommandLock() = default;
  runtimeCommandLock(const runtimeCommandLock&) = delete;
  runtimeCommandLock& operator=(const runtimeCommandLock&) = delete;

  // A user command's lock: first cancels the checks that give way to commands.
  boost::asio::awaitable<Guard> command();
  // The lock alone, for background work that is no command and so pre-empts nothing.
  boost::asio::awaitable<Guard> background() { return mu_.Lock(); }
  // The lock if it is free now, else a guard that does not own it (no waiting).
  Guard tryLock() { return mu_.TryLock(); }

  // The same turns taken by a thread that waits for them (see above).
  Guard lockCommand();
  Guard lockMutex() { return mu_.LockBlocking(); }
  // For a background check that gives way to commands: it is not counted as a waiting command
  // and cancels nothing.
  Guard lockForCheck() { return mu_.LockBlocking(); }

  // Registers both cancels at once (none clears one).
  void setCheckCancels(std::optional<CancelFunc> wireguard_switch,
                       std::optional<CancelFunc> node_upstream_check);
  // Registers (none: clears) the cancel of the node upstream check in flight alone.
  void setNodeUpstreamCheckCancel(std::optional<CancelFunc> cancel);
  // The cancel of the WireGuard endpoint switch in flight (none: no switch), which the next
  // command calls before it waits for the lock.
  void setWireGuardSwitchCancel(std::optional<CancelFunc> cancel);
  // Whether a command waits for the lock: a background check then gives way at once.
  bool commandWaiting() const { return waiters_.load() > 0; }

 private:
  // Counts the command waiting and calls the registered cancels.
  void announceCommand();

  AsyncMutex mu_;
  std::atomic<int32_t> waiters_{0};
  std::mutex check_mu_;
  std::optional<CancelFunc> wireguard_switch_cancel_;     // guarded by check_mu_
  std::optional<CancelFunc> node_upstream_check_cancel_;  // guarded by check_mu_
};

}  // namespace velto::control
