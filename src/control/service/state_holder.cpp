/*
 * Holds the daemon's state as an immutable record that is swapped whole, so readers keep a
 * consistent copy without holding the lock. New states come in through publish or syncFromStore
 * and end in setLocked, which drops older revisions and opens a new credential scope when the
 * account changes or logs out. bindScope must run before that scope handling takes effect.
 */
#include "control/service/state_holder.h"

#include "base/unicode.h"
#include "control/runtime/node_credentials.h"
#include "control/runtime/runtime_slot.h"
#include "state/store.h"

namespace velto::control {

void withDefaultListeners(state::PersistentState& st) {
  if (st.ProxyListeners.empty()) st.ProxyListeners = state::DefaultListeners();
}

stateHolder::stateHolder(std::shared_mutex& record_mu, state::Store& store,
                         state::PersistentState initial)
    : mu_(record_mu),
      store_(store),
      state_(std::make_shared<const publishedState>(std::move(initial))) {}

void stateHolder::bindScope(nodeCredentialBook& credentials, runtimeSlot& runtimes) {
  credentials_ = &credentials;
  runtimes_ = &runtimes;
}

std::shared_ptr<const state::PersistentState> stateHolder::snapshot() const {
  std::shared_ptr<const publishedState> h = held();
  // Points at the inner state but shares ownership of the whole record, so the snapshot outlives a
  // later swap.
  return std::shared_ptr<const state::PersistentState>(h, &h->st());
}

std::shared_ptr<const publishedState> stateHolder::held() const {
  std::shared_lock lk(mu_);
  return state_;
}

void stateHolder::publish(state::PersistentState st) {
  withDefaultListeners(st);  // as every load does: the defaults live in memory only
  auto next = std::make_shared<const publishedState>(std::move(st));
  std::unique_lock lk(mu_);
  setLocked(std::move(next));
}

// Needs mu_ held exclusively. With revision 7 held, 6 is dropped, while another 7 replaces it.
void stateHolder::setLocked(std::shared_ptr<const publishedState> next) {
  if (state_ && state_->st().StoreRevision > next->st().StoreRevision) return;  // older never wins
  if (state_ && credentials_ != nullptr) {
    auto held_account = veltoVPNNodeAccountForState(state_->st());
    auto next_account = veltoVPNNodeAccountForState(next->st());
    // Logout counts even if both accounts compare equal.
    bool logout = !unicode::TrimSpace(state_->st().AuthTokens.AccessToken).empty() &&
                  next->st().AuthState == "logged_out";
    if (held_account != next_account || logout) {
      credentials_->newScopeLocked();
      const std::shared_ptr<runtimeState>& rt = runtimes_->runtimeLocked();
      // Cancels the node refresh begun under the old scope.
      if (rt && rt->nodeRefreshCancel) (*rt->nodeRefreshCancel)();
    }
  }
  state_ = std::move(next);
}

void stateHolder::syncFromStore() {
  // Keeps load and publish of concurrent syncs in order. A failed load leaves the held state in
  // place.
  std::lock_guard refresh(refresh_mu_);
  Result<state::PersistentState> st = store_.Load();
  if (!st) return;
  withDefaultListeners(*st);
  publish(std::move(*st));
}

}  // namespace velto::control
