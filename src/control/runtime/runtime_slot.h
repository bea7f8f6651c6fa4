// The runtime slot: the one live connection record, how it is installed, changed in place and
// detached; the local teardowns of the records that left it; and the queue of remote channel
// releases at the backend.
//
// A record leaves the slot only by being registered for local teardown in the same critical
// section, so at any time it is either live or in the teardown registry until its teardown
// succeeded. A teardown runs once (the first caller runs it, later ones wait for it and share its
// result), is dispatched to the background at most once, and one that fails stays registered and
// blocks new runtimes until the daemon restarts, because the machine's network state is then no
// longer known to be clean. Channel releases are sent one at a time in the order they were
// queued: each is a task of its own that waits for the one queued before it (their completion
// signals form a chain), for the local teardown it was queued behind, and for the node connect
// slot, so a new node authorization never reaches the backend while the release of the previous
// channel is still on its way.
//
// Owns: the record and its revision, the teardown registry, the tail of the release chain and the
// group of release tasks.
// Locks, outermost first: the service's state lock `mu` (read-write), which the slot is given and
// which guards the record, its revision and the record's fields noted "under mu": the record is
// read together with the published state (the status, a connect's install check), so it stays
// under the same lock; then `mu_`, the slot's own, guarding the teardown registry and the release
// chain, taken inside the state lock (a record is registered in the section that detaches it) and
// never held while anything is called back; then each teardown's own lock.
// Callbacks (Parent), never with `mu_` held: the published state with the state lock held (a
// connect's install check); the PAC close, the release's queue, request and send, and the guard's
// repair with no slot lock held. Used directly, handed over at construction: the node credentials
// (their epoch, under the state lock), the background work (the teardowns' workers and whether
// admission stopped) and the log.
//
// Threads: every method may be called from any thread; the waits block their thread, except the
// awaitables, which a coroutine awaits. A dispatched teardown is a coroutine worker on the pool
// (Options::pool) that awaits the runtime's close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log_func.h"
#include "base/error.h"
#include "base/thread_wait.h"
#include "base/worker_group.h"
#include "control/runtime/background_work.h"
#include "control/runtime/node_connect_slot.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/runtime_state.h"
#include "state/persistent_state.h"

namespace velto::apiutil {
struct BackendEnv;
}

namespace velto::control {

// The local teardown of one record that left the slot.
struct runtimeLocalTeardown {
  // True once the teardown finished; false when ctx ended first.
  bool waitDone(const Context& ctx);
  // A context that ends once the teardown finished, for a coroutine's wait (WaitDone).
  Context doneContext() const { return finished.first; }
  bool isDone();
  // The teardown's error; final once done.
  Error result();

  std::mutex mu;
  ContextCondition cond;
  bool running = false;     // under mu: the teardown has begun
  bool done = false;        // under mu
  bool dispatched = false;  // under mu
  Error err;                // under mu; final once done
  // Cancelled once done is set.
  std::pair<Context, CancelFunc> finished = Context::WithCancel(Context::Background());
  // The record being torn down; under the slot's registry lock, and dropped when the teardown
  // finished so that the record and its link to this one do not keep each other.
  std::shared_ptr<runtimeState> runtime;
};

// "%w: local runtime teardown failed; restart daemon before reconnect: %w" over
// ErrSafetyInvariant and the teardown's error; no error stays none.
Error localRuntimeTeardownError(const Error& err);

// The release of a node or smart record's channel with the given state; none for other records,
// without a node ID, a (trimmed) access token or a base URL.
std::optional<remoteDisconnectRequest> remoteDisconnectForState(const runtimeState& rt,
                                                                const state::PersistentState& st,
                                                                const apiutil::BackendEnv& env);

// Blocks until `first` or `other` ends; whether `first` did.
bool waitContextFirst(const Context& first, const Context& other);
// The same wait awaited.
boost::asio::awaitable<bool> awaitContextFirst(Context first, Context other);

class runtimeSlot {
 public:
  // What the slot asks of the service.
  class Parent {
   public:
    virtual ~Parent() = default;
    // State lock held (either way): the published state.
    virtual const state::PersistentState& slotStateLocked() const = 0;
    // The PAC service's close, for a teardown of a record with listeners or that asks for it.
    virtual Status closePACForTeardown() = 0;
    // The same close awaited, for a teardown that is a coroutine.
    virtual boost::asio::awaitable<Status> closePACForTeardownAsync() = 0;
    // Queues the release of `rt`'s channel behind `after` (the service's seam; by default
    // queueRemoteChannelDisconnect below).
    virtual void queueRelease(std::shared_ptr<runtimeState> rt,
                              std::shared_ptr<runtimeLocalTeardown> after) = 0;
    // The request to send for `rt` (none: nothing to release); takes the state lock itself.
    virtual std::optional<remoteDisconnectRequest> releaseRequestFor(
        const std::shared_ptr<runtimeState>& rt) = 0;
    // One release at the backend, bounded by ctx.
    virtual boost::asio::awaitable<Status> sendRelease(Context ctx,
                                                       remoteDisconnectRequest req) = 0;
    // The kill-switch guard's repair after a record was cleared (runtime command lock held).
    virtual void repairGuardAfterClear() = 0;
  };

  struct Options {
    // How long closeReleases waits for the queued releases before it abandons them.
    Duration releaseCloseWait = std::chrono::seconds(5);
    // The time limit of one release at the backend.
    Duration releaseRequestTimeout = std::chrono::seconds(30);
    // Where a dispatched teardown and a queued channel release run as coroutine workers: the
    // process's pool, set before the first dispatch. None: no release is sent.
    IoPool* pool = nullptr;
  };

  // The node credentials give the epoch a connect's install checks (under the state lock); the
  // background work runs the teardowns as counted workers and tells when its admission stopped.
  runtimeSlot(Clock& clock, std::shared_mutex& state_mu, nodeConnectSlot& node_connect,
              const nodeCredentialBook& credentials, backgroundWork& background, LogFunc log,
              Parent& parent);
  runtimeSlot(const runtimeSlot&) = delete;
  runtimeSlot& operator=(const runtimeSlot&) = delete;
  void setOptions(Options opts) { opts_ = opts; }

  // ---- the record ----
  // Installs a record (none clears the slot); a different record that was live is registered for
  // teardown, never dropped. Raises the revision.
  void setRuntime(std::shared_ptr<runtimeState> rt);
  std::shared_ptr<runtimeState> runtime() const;
  uint64_t runtimeRevision() const;
  // State lock held (either way): the live record and the revision.
  const std::shared_ptr<runtimeState>& runtimeLocked() const { return runtime_; }
  uint64_t runtimeRevisionLocked() const { return revision_; }
  // Detaches the live record (registered for teardown) and repairs the kill-switch guard; the
  // caller must see to closing what it returns. None when the slot was empty. State lock not held.
  std::shared_ptr<runtimeState> clearRuntime();
  // Runs `change` on `rt` under the state write lock and raises the revision, when the slot still
  // holds `rt`; false (nothing run) otherwise. `change` must not block.
  bool changeRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                              const std::function<void(runtimeState&)>& change);
  // The same, with the published state read under the same lock.
  bool changeRuntimeWithStateIfCurrent(
      const std::shared_ptr<runtimeState>& rt,
      const std::function<void(runtimeState&, const state::PersistentState&)>& change);
  // Detaches `rt` (registered for teardown) when the slot still holds it and `also` (none: true)
  // holds, both tested under the state write lock; no guard repair. `also` must not block.
  bool detachRuntimeIfCurrent(const std::shared_ptr<runtimeState>& rt,
                              const std::function<bool()>& also = nullptr);
  // A connect's install: under the state write lock, `check` sees the published state and the
  // node-credential epoch; its error, or `occupied` when a record is live, leaves the slot as it
  // was. Otherwise installs `rt` and raises the revision. `check` must not block.
  Status installRuntimeIfEmpty(
      std::shared_ptr<runtimeState> rt,
      const std::function<Error(const state::PersistentState&, uint64_t epoch)>& check,
      const Error& occupied);
  // Runs `look` on the live record (none when empty) under the state write lock; it must not
  // block.
  void withRuntimeLocked(const std::function<void(const std::shared_ptr<runtimeState>&)>& look);
  // The same, with the published state read under the same lock.
  void withRuntimeAndStateLocked(const std::function<void(const std::shared_ptr<runtimeState>&,
                                                          const state::PersistentState&)>& look);

  // ---- local teardowns (local_teardown.cpp) ----
  // The record's teardown, registered (and linked to it) on first use.
  std::shared_ptr<runtimeLocalTeardown> registerLocalRuntimeTeardown(
      const std::shared_ptr<runtimeState>& rt);
  // Starts the teardown on a worker (in the caller's thread once admission stopped: the one
  // thread caller that still blocks for a runtime's close), with the remote channel release
  // queued behind it when `disconnect` is set; once per record.
  void dispatchLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt, bool closePAC,
                                    bool disconnect, const std::string& reason);
  // The same for a coroutine, which awaits the teardown itself once admission stopped.
  boost::asio::awaitable<void> dispatchLocalRuntimeTeardownAsync(std::shared_ptr<runtimeState> rt,
                                                                 bool closePAC, bool disconnect,
                                                                 std::string reason);
  // Dispatches, then waits for all runtime owners; with no runtime only closes the PAC service
  // when closePAC is set. The dispatch and the wait are awaited.
  boost::asio::awaitable<Status> closeRuntimeLocalContextAsync(Context ctx,
                                                               std::shared_ptr<runtimeState> rt,
                                                               bool closePAC, bool disconnect,
                                                               std::string reason);
  // What every command that creates or changes a runtime does once, with the runtime command lock
  // held: returns once no registered teardown is left, with the safety error of a failed one, the
  // context's error, or (with stopOnShutdown, once admission stopped) the daemon-unavailable
  // error.
  Status waitLocalRuntimeOwners(const Context& ctx, bool stopOnShutdown);
  // The same wait for a coroutine.
  boost::asio::awaitable<Status> waitLocalRuntimeOwnersAsync(Context ctx, bool stopOnShutdown);
  // What a command checks before it takes the runtime command lock: the context's error, or once
  // admission stopped the daemon-unavailable error; it waits for nothing.
  Status admitCommand(const Context& ctx);
  // How many times waitLocalRuntimeOwners was called (a count for diagnostics and tests).
  uint64_t ownerWaits() const { return owner_waits_.load(); }
  // Runs, or waits for, every registered teardown, each awaited; their errors joined.
  boost::asio::awaitable<Status> finishLocalRuntimeTeardownsAsync();
  // True while a finished teardown that failed is registered (until the daemon restarts).
  bool localRuntimeTeardownFailed() const;
  // Cancels the record's context, then awaits its runtime's close.
  boost::asio::awaitable<Status> closeRuntimeAsync(std::shared_ptr<runtimeState> rt);
  // Runs the record's registered teardown once (later callers share its result); with no record
  // closes the PAC service when closePAC is set.
  boost::asio::awaitable<Status> closeRuntimePACAsync(std::shared_ptr<runtimeState> rt,
                                                      bool closePAC);
  // closeRuntimePACAsync, then queues the release of the record's node channel.
  boost::asio::awaitable<Status> closeRuntimePACAndDisconnectAsync(
      std::shared_ptr<runtimeState> rt, bool closePAC);

  // ---- remote channel releases (remote_disconnect.cpp) ----
  // Queues the release of `rt`'s channel behind every release queued before it and behind
  // `after` (none: nothing more to wait for); returns at once. Each release is a task of its own,
  // outside the worker count, sent holding the node connect slot, one at a time in queue order.
  // The release request to send for `rt`: its prepared one once its scope is no longer current
  // (none without one), else one built from the current state (the parent's releaseRequestFor).
  std::optional<remoteDisconnectRequest> releaseRequest(const std::shared_ptr<runtimeState>& rt) {
    return parent_.releaseRequestFor(rt);
  }
  void queueRemoteChannelDisconnect(std::shared_ptr<runtimeState> rt,
                                    std::shared_ptr<runtimeLocalTeardown> after);
  // Ends once the last queued release finished; none before the first was queued.
  std::optional<Context> nodeRemoteDisconnectDone() const;
  // The close step: a bounded wait for the queued releases, then the rest cancelled and waited
  // for.
  void closeReleases();

 private:
  // State lock held for writing: stores the record, cancelling a replaced record's node refresh,
  // and raises the revision.
  void setRuntimeLocked(std::shared_ptr<runtimeState> rt);
  // State lock held for writing: registers the live record's teardown and empties the slot.
  std::shared_ptr<runtimeState> detachRuntimeLocked();
  // The blocking forms, only for the teardown a dispatch runs on its caller's thread once
  // admission stopped.
  Status closeRuntime(const std::shared_ptr<runtimeState>& rt);
  Status closeRuntimePAC(const std::shared_ptr<runtimeState>& rt, bool closePAC);
  Error performLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt,
                                    runtimeLocalTeardown& rec, bool closePAC);
  boost::asio::awaitable<Error> performLocalRuntimeTeardownAsync(
      std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown> rec, bool closePAC);
  Error runLocalRuntimeTeardownOnce(const std::shared_ptr<runtimeState>& rt,
                                    runtimeLocalTeardown& rec, bool closePAC);
  boost::asio::awaitable<Error> runLocalRuntimeTeardownOnceAsync(
      std::shared_ptr<runtimeState> rt, std::shared_ptr<runtimeLocalTeardown> rec, bool closePAC);
  // The steps every teardown shares: its start line; whether it closes the PAC service too; its
  // end (its log line, and the registry's change and done together).
  MonoTime beginLocalRuntimeTeardown();
  bool teardownClosesPAC(const std::shared_ptr<runtimeState>& rt, bool closePAC) const;
  Error finishLocalRuntimeTeardown(runtimeLocalTeardown& rec, Error err, MonoTime start);
  // The parent's PAC close, awaited (on the pool's blocking side).
  boost::asio::awaitable<Status> awaitPACClose();
  // Marks the record's teardown dispatched (false when it was before) and queues the channel
  // release behind it when `disconnect` is set.
  bool claimLocalRuntimeTeardown(const std::shared_ptr<runtimeState>& rt, bool disconnect);
  bool startTeardownWorker(const std::shared_ptr<runtimeState>& rt, bool closePAC,
                           const std::string& reason);
  boost::asio::awaitable<void> runDispatchedTeardown(std::shared_ptr<runtimeState> rt,
                                                     bool closePAC, std::string reason);

  void log(std::string_view level, std::string_view message) const {
    if (log_) log_(level, message);
  }

  Clock& clock_;
  std::shared_mutex& state_mu_;
  nodeConnectSlot& node_connect_;
  const nodeCredentialBook& credentials_;
  backgroundWork& background_;
  LogFunc log_;
  Parent& parent_;
  Options opts_;

  // Under the state lock.
  std::shared_ptr<runtimeState> runtime_;
  uint64_t revision_ = 0;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<runtimeLocalTeardown>> teardowns_;  // guarded by mu_
  std::optional<Context> releases_done_;                          // guarded by mu_
  std::atomic<uint64_t> owner_waits_{0};
  // The releases in flight (plain tasks, not workers), cancelled by closeReleases once its
  // bounded wait for them ended.
  WorkerGroup releases_{Context::Background()};
};

}  // namespace velto::control
