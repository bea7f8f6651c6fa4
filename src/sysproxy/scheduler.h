// The system-proxy scheduler keeps the current user's proxy setting in line with what the
// program wants. It reconciles on named triggers, on the settings watcher's change notices
// (debounced) and on a fallback poll; each reconcile reads the desire and the setting, decides
// to set, clear or leave it, acts within time limits, verifies a set by reading back, and keeps a
// small memory: what it last wanted, whether the setting is its own, how often it had to repair.
//
// Three kinds of desire: "lock" is repaired on every reconcile, with a back-off when the user
// keeps changing it; "on" is set only at named boundaries or when the setting is off; an
// unmanaged desire releases the program's own setting, checked against what the program wrote
// (its last request, or the ownership hints after a restart) by a fresh read just before the
// clear. A setting the user made is never cleared, at release boundaries included.
//
//   systemProxyScheduler s({.clock = &clock, .log = log, .desire = &desire, ...});
//   s.Start(ctx);                      // nothing when lifecycleOn answers false
//   s.TriggerImmediate("set-mode");    // never blocks; pending requests coalesce
//   s.Close();
//
// Threads: one loop thread runs every reconcile; the watcher's task only queues triggers. Any
// thread may call the triggers, Status, Start and Close. The repair memory has its own lock,
// never held during a read, set or clear. Reads and writes run on fresh contexts with their own
// time limits, so Close does not cut an action short; it waits for the reconcile under way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/time.h"
#include "privileged/records.h"
#include "sysproxy/desired.h"

namespace velto {
class WorkerGroup;
}
namespace velto::privileged {
struct ObservedProxyState;
}
namespace velto::platform::sysproxy {
class UserProxyStore;
}

namespace velto::sysproxy {

// The running settings watcher as the scheduler holds it.
class systemProxySchedulerWatcher {
 public:
  virtual ~systemProxySchedulerWatcher() = default;
  virtual velto::Status Close() = 0;
};

// What the scheduler keeps the setting in line with, asked on every reconcile: the service's mode
// snapshot, the agent's last word from the daemon, a test's script.
class systemProxySchedulerDesire {
 public:
  virtual ~systemProxySchedulerDesire() = default;
  virtual Result<systemProxySchedulerDesiredState> desired() = 0;
  // Whether the fallback poll reconciles now; always by default.
  virtual bool shouldPoll() { return true; }
  // What the program wrote before a restart, for an unmanaged desire; none by default.
  virtual VeltoProxyOwnershipHints ownershipHints() { return {}; }
  // Whether Start starts the loop now (asked again on a later call); always by default.
  virtual bool lifecycleOn() { return true; }
};

// A desire read off a fresh snapshot of the program's state each time:
// systemProxySchedulerDesired and systemProxySchedulerShouldPoll of it.
class systemProxySnapshotDesire : public systemProxySchedulerDesire {
 public:
  virtual systemProxySchedulerSnapshot snapshot() = 0;
  Result<systemProxySchedulerDesiredState> desired() override;
  bool shouldPoll() override;
};

// The current user's proxy setting as the scheduler reads, compares, writes and watches it. This
// class's own methods use the settings store it is given (used, not owned; it outlives the
// scheduler); without one they fail ("system proxy scheduler requires a settings store"). The
// agent derives from it to write under its writer lock.
class systemProxySettings {
 public:
  explicit systemProxySettings(platform::sysproxy::UserProxyStore* store) : store_(store) {}
  virtual ~systemProxySettings() = default;
  virtual Result<privileged::ObservedProxyState> read(const Context& ctx);
  // Whether the setting read is the request's: MatchesProxyRequest.
  virtual bool matches(const privileged::ObservedProxyState& s, const ProxyRequest& r);
  virtual velto::Status set(const Context& ctx, const ProxyRequest& r);
  virtual velto::Status clear(const Context& ctx);
  // StartSystemProxyWatcher over the store.
  virtual Result<std::unique_ptr<systemProxySchedulerWatcher>> startWatcher(
      const Context& ctx, std::function<void()> onChange);

 protected:
  platform::sysproxy::UserProxyStore* const store_;
};

// The settings; non-positive durations take their defaults.
struct systemProxySchedulerConfig {
  Clock* clock = nullptr;  // required: the time, the timers and the time limits
  LogFunc log;             // default: discards
  // Required (used, not owned; it outlives the scheduler).
  systemProxySchedulerDesire* desire = nullptr;
  // The user's setting; none: systemProxySettings over `store`.
  std::shared_ptr<systemProxySettings> settings;
  platform::sysproxy::UserProxyStore* store = nullptr;
  bool recoverOwned = false;                // unmanaged desires consult the hints
  bool disableClearOnDesiredError = false;  // a failed desire counts as unmanaged
  Duration debounce{};                      // 400 ms
  Duration pollInterval{};                  // 15 s
  Duration readTimeout{};                   // 5 s
  Duration actionTimeout{};                 // 20 s
};

struct systemProxySchedulerStatus {
  Time lastRepairAt;
  int64_t recentConflictCount = 0;
  Time backoffUntil;
};

// The scheduler's memory, as the manual repairs and the tests see it.
struct systemProxySchedulerMemory {
  systemProxySchedulerDesiredState lastDesired;
  Time lastRepairAt;
  int64_t recentConflictCount = 0;
  Time backoffUntil;
  bool ownsSystemProxy = false;
  bool pendingRelease = false;
};

class systemProxyScheduler {
 public:
  explicit systemProxyScheduler(systemProxySchedulerConfig cfg);
  ~systemProxyScheduler();  // closes
  systemProxyScheduler(const systemProxyScheduler&) = delete;
  systemProxyScheduler& operator=(const systemProxyScheduler&) = delete;

  // Starts the watcher and the loop once, unless the desire's lifecycleOn answers false (then
  // nothing, asked again on a later call). Error: "system proxy scheduler requires desired
  // function" without a desire.
  velto::Status Start(const Context& ctx);
  // Once: stops the loop (after the reconcile under way) and the watcher. Never fails.
  velto::Status Close();
  bool Running() const { return started_.load(); }

  // Never block. An immediate trigger replaces a waiting one unless somebody waits for it.
  void TriggerImmediate(std::string reason);
  void TriggerWatcherEvent(std::string reason);
  // Returns once the reconcile for this trigger finished, the loop ended (no error) or ctx ended
  // (its error; the reconcile still runs). At once when not running.
  velto::Status TriggerImmediateAndWait(const Context& ctx, std::string reason);

  systemProxySchedulerStatus Status() const;
  // Reconciles finished so far and the reason of the last one, for the agent's report and for
  // tests that wait for the loop.
  uint64_t Reconciles() const;
  std::string LastReason() const;
  // The reason of the immediate trigger waiting in the queue, if any.
  std::optional<std::string> QueuedImmediate() const;
  systemProxySchedulerMemory Memory() const;
  // A manual repair: lastDesired and lastRepairAt set, the conflict count and back-off zeroed,
  // and for a managed desire the setting owned and no release pending.
  void recordManualRepairState(Time at, const systemProxySchedulerDesiredState& desired);
  // A manual release: the whole memory back to zero.
  void recordManualReleaseState();

 private:
  struct completion;
  struct trigger {
    std::string reason;
    std::shared_ptr<completion> done;  // none for a plain trigger
  };
  struct decision {
    bool act = false;
    ProxyRequest request;  // Mode "off": clear
    bool enteredBackoff = false;
    bool storeDesiredAfterClear = false;
    std::optional<ProxyRequest> guardRequest;
    std::optional<VeltoProxyOwnershipHints> guardHints;
  };
  struct loopState;

  void run(const Context& ctx);
  void reconcileGuarded(const std::string& reason);
  void reconcile(const std::string& reason);
  // The two actions a reconcile decides on: clear the system proxy (d.request.Mode "off"), or set
  // it and read it back.
  void clearForReconcile(const std::string& reason, const decision& d,
                         const Result<systemProxySchedulerDesiredState>& desired_r);
  void repairForReconcile(const std::string& reason, const decision& d, Time now);
  decision decide(const std::string& reason, Time now, bool readOK, bool matched,
                  const systemProxySchedulerDesiredState& desired,
                  const privileged::ObservedProxyState& actual, bool clearOnError, bool ownedHint,
                  const VeltoProxyOwnershipHints& hints);
  bool releaseGuardAllows(const decision& d, const privileged::ObservedProxyState& actual) const;
  void finishSkippedRelease(const systemProxySchedulerDesiredState& desired);
  void logf(std::string_view level, std::string message) const;

  proxyMatchFunc matcher() const;

  systemProxySchedulerConfig cfg_;
  std::shared_ptr<loopState> loop_;  // the queues and timers, shared with timer callbacks

  std::mutex lifecycleMu_;  // Start against Close
  bool closed_ = false;
  bool loopStarted_ = false;
  std::unique_ptr<WorkerGroup> group_;
  std::atomic<bool> started_{false};

  std::mutex watcherMu_;
  std::unique_ptr<systemProxySchedulerWatcher> watcher_;

  mutable std::mutex stateMu_;
  systemProxySchedulerMemory mem_;
  uint64_t reconciles_ = 0;  // under stateMu_
  std::string lastReason_;
};

// The reason lists of the decision (the reason trimmed).
bool systemProxySchedulerManagedBoundary(std::string_view reason);
bool systemProxySchedulerReleaseBoundary(std::string_view reason);

}  // namespace velto::sysproxy
