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
// Threads: every method is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace velto::control {

class runtimeCommandLock {
 public:
  runtimeCommandLock() = default;
  runtimeCommandLock(const runtimeCommandLock&) = delete;
  runtimeCommandLock& operator=(const runtimeCommandLock&) = delete;

  // A user command's lock: first cancels the checks that give way to commands.
  std::unique_lock<std::mutex> lockCommand();
  // The lock alone, for background work that is no command and so pre-empts nothing.
  std::unique_lock<std::mutex> lockMutex() { return std::unique_lock<std::mutex>(mu_); }
  // The same lock for a background check that gives way to commands: it is not counted as a
  // waiting command and cancels nothing.
  std::unique_lock<std::mutex> lockForCheck() { return std::unique_lock<std::mutex>(mu_); }
  // The lock if it is free now, else a lock that does not own it (no waiting).
  std::unique_lock<std::mutex> tryLock() {
    return std::unique_lock<std::mutex>(mu_, std::try_to_lock);
  }

  // Registers both cancels at once (none clears one).
  void setCheckCancels(std::optional<CancelFunc> wireguard_switch,
                       std::optional<CancelFunc> node_upstream_check);
  // Registers (none: clears) the cancel of the node upstream check in flight alone.
  void setNodeUpstreamCheckCancel(std::optional<CancelFunc> cancel);
  // The cancel of the WireGuard endpoint switch in flight (none: no switch), which the next
  // command calls before it waits for the lock.
  void setWireGuardSwitchCancel(std::optional<CancelFunc> cancel);
  // Whether a command is inside lockCommand: a background check then gives way at once.
  bool commandWaiting() const { return waiters_.load() > 0; }

 private:
  std::mutex mu_;
  std::atomic<int32_t> waiters_{0};
  std::mutex check_mu_;
  std::optional<CancelFunc> wireguard_switch_cancel_;     // guarded by check_mu_
  std::optional<CancelFunc> node_upstream_check_cancel_;  // guarded by check_mu_
};

}  // namespace velto::control
