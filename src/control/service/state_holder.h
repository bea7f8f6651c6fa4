// The published state: the store's copy the service serves, replaced whole and never by an
// older store revision, with the default listeners in memory only.
//
// Owns: the current snapshot and the state-refresh lock (a reload from the store is one at a
// time). Lock: the record lock it is handed, shared with the runtime slot's record and the node
// credentials' epoch (service.h gives its place in the order); the refresh lock stands outside
// the store's locks and the record lock. Callbacks: when the account of the published state
// changes or the user signs out, under the record lock held for writing, the node credentials
// get a new scope and the live runtime's node refresh is cancelled.
//
// Threads: any. `Locked` methods need the record lock held by the caller (either way).
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "control/service/published_state.h"
#include "state/persistent_state.h"

namespace velto::state {
class Store;
}

namespace velto::control {

class nodeCredentialBook;
class runtimeSlot;

class stateHolder {
 public:
  stateHolder(std::shared_mutex& record_mu, state::Store& store, state::PersistentState initial);
  stateHolder(const stateHolder&) = delete;
  stateHolder& operator=(const stateHolder&) = delete;

  // What a change of account resets; bound once at composition, before the service runs.
  void bindScope(nodeCredentialBook& credentials, runtimeSlot& runtimes);

  // The published snapshot; never changed in place.
  std::shared_ptr<const state::PersistentState> snapshot() const;
  // The same with its indexes.
  std::shared_ptr<const publishedState> held() const;
  // Publishes st (with the default listeners when it has none) unless the held state is of a
  // newer store revision.
  void publish(state::PersistentState st);
  // Reloads the store's state and publishes it; nothing when the store cannot be read.
  void syncFromStore();

  // Callers hold the record lock.
  const publishedState& currentLocked() const { return *state_; }
  const std::shared_ptr<const publishedState>& heldLocked() const { return state_; }
  std::shared_ptr<const state::PersistentState> snapshotLocked() const {
    return std::shared_ptr<const state::PersistentState>(state_, &state_->st());
  }

  // f(current) under the record lock held for reading.
  template <typename F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lk(mu_);
    return std::forward<F>(f)(*state_);
  }

 private:
  void setLocked(std::shared_ptr<const publishedState> next);  // record lock held for writing

  std::shared_mutex& mu_;
  state::Store& store_;
  std::mutex refresh_mu_;
  nodeCredentialBook* credentials_ = nullptr;  // bound at composition
  runtimeSlot* runtimes_ = nullptr;
  std::shared_ptr<const publishedState> state_;  // guarded by mu_
};

// The default listeners for a state that has none, as every load and publication does.
void withDefaultListeners(state::PersistentState& st);

}  // namespace velto::control
