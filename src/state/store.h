// The state store: the one reader and writer of the state file, shared by the daemon, the command
// line and the per-user agent, each in its own process.
//
// Every load and change takes the store's mutex, then an exclusive lock on "<state file>.lock"
// (released in the opposite order), so loads and changes of all stores and processes on one
// state file are serialised. A load reads the whole file, a change reads it, applies the caller's
// change and atomically replaces the whole file (temporary file, flush, rename, directory flush).
// A process killed at any point leaves the old or the new file, never a torn one. The store
// remembers the bytes it last read or wrote with the state they hold (store_image.h): the same
// bytes are not decoded again, unchanged sealed values keep their texts and an unchanged catalog
// is copied as text; bytes another writer left are decoded in full. Every state handed out carries
// a revision from the store's counter, strictly increasing in the order loads and saves finish.
//
// A holder of the lock file that stops (a process halted in a debugger, a frozen container) would
// block every other store for ever, so the wait for it is bounded: past LockWait::report_after a
// warning is logged once, and past LockWait::limit the load or change fails with an error that
// wraps ErrDeadlineExceeded.
//
// A Store is shared by reference by its owner for the owner's lifetime; all methods are
// thread-safe. Callbacks run with both locks held and must not call Load or Update on the same
// store (neither lock is re-entrant); they may call Paths().
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "platform/file/file_lock.h"
#include "state/persistent_state.h"
#include "state/profile_loaders.h"
#include "state/store_image.h"

namespace velto::state {

class Store {
 public:
  // Changes the freshly loaded state in place; an error abandons the change and is returned as
  // it is.
  using MutateFunc = std::function<Status(PersistentState& st)>;
  // Sees the changed state before anything is written; an error abandons the change.
  using BeforeSaveFunc = std::function<Status(const PersistentState& changed)>;
  // Sees the previous and the saved state once the new state is on disk; an error writes the
  // previous state back.
  using AfterSaveFunc =
      std::function<Status(const PersistentState& previous, const PersistentState& saved)>;

  // How long a load or change waits for the lock file, timed on `clock`: required, and it must
  // outlive the store.
  struct LockWait {
    Duration limit = std::chrono::minutes(2);
    Duration report_after = std::chrono::seconds(5);
    Clock* clock = nullptr;
  };

  // `resolve_profile_data` validates profile texts for the profile store (profile_loaders.h); the
  // connection code's owner passes its full loader, anyone else gets the built-in one. The first
  // form waits for the lock file as long as LockWait's defaults on `clock`.
  Store(config::Paths paths, Clock& clock,
        ResolveProfileDataFunc resolve_profile_data = resolveProfileData)
      : Store(std::move(paths), LockWait{.clock = &clock}, std::move(resolve_profile_data)) {}
  Store(config::Paths paths, LockWait wait,
        ResolveProfileDataFunc resolve_profile_data = resolveProfileData)
      : paths_(std::move(paths)),
        wait_(wait),
        clock_(RequiredClock(wait.clock)),
        resolveProfileData_(std::move(resolve_profile_data)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the store's paths; takes no lock.
  config::Paths Paths() const { return paths_; }
  // The profile validator it was built with; takes no lock.
  const ResolveProfileDataFunc& profileDataResolver() const { return resolveProfileData_; }

  // The current state, stamped with a new revision. A missing or empty state file gives the
  // defaults. Never writes the state file.
  Result<PersistentState> Load();
  // UpdateWithHooks without hooks.
  Result<PersistentState> Update(const MutateFunc& mutate);
  // Loads, changes and saves the state. Errors of the callbacks, of the missing-state guard, of
  // EnsurePaths and of sealing are returned unchanged; the store's own errors wrap their cause.
  // When afterSave fails, the previous content is written back and the hook's error returned; if
  // that write fails too, both errors are joined (the hook's first). The counter stays advanced.
  Result<PersistentState> UpdateWithHooks(const MutateFunc& mutate,
                                          const BeforeSaveFunc& before_save,
                                          const AfterSaveFunc& after_save);

  // For the profile store, which works on the state under the same two locks: the mutex (taken
  // directly), the file lock, an unstamped load and the atomic file write it also uses for its
  // payload files.
  std::mutex& mu() { return mu_; }
  Result<platform::FileLock> lockForWrite();
  Result<PersistentState> loadLocked();
  Status writeStateFileAtomic(const std::string& path, std::string_view data, mode_t perm);

 private:
  Status saveLocked(const PersistentState& st);

  const config::Paths paths_;
  const LockWait wait_;
  Clock& clock_;
  const ResolveProfileDataFunc resolveProfileData_;
  std::mutex mu_;
  uint64_t revision_ = 0;  // guarded by mu_
  StateFileImage image_;   // guarded by mu_
};

// Makes a directory's entries durable after a file in it was replaced.
Status syncProfileDirectory(const std::string& dir);

// ---- migrations and defaults applied by every load ----

void applyLegacyCustomAPIBaseURL(PersistentState* st);
bool legacyAPIBaseURLLooksSharedFallback(std::string_view url,
                                         const std::vector<std::string>& domains, Time now);
void applyLegacySystemProxyDefaults(PersistentState* st);
void applyLegacyLocalNetworkDefaults(PersistentState* st);
void applyPlatformDefaults(PersistentState* st);

}  // namespace velto::state
