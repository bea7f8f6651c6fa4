// The daemon-wide fake-IP owner: one shared state for the daemon's life, one attached runtime at
// a time, and the account scope its leases belong to.
#include <cstdio>
#include <cstdlib>

#include "engine/split/fakeip_state.h"

namespace velto::split {

Result<FakeIPStore> NewFakeIPStore(const FakeIPStoreConfig& cfg) {
  Result<std::shared_ptr<fakeIPState>> st = newFakeIPState(cfg);
  if (!st) return std::unexpected(st.error());
  // Attachment 0 means no runtime, so DetachRuntime does nothing on a store made this way.
  return FakeIPStore(std::move(*st), 0, false, false);
}

Result<std::unique_ptr<FakeIPOwner>> NewFakeIPOwner(const FakeIPStoreConfig& cfg) {
  Result<std::shared_ptr<fakeIPState>> st = newFakeIPState(cfg);
  if (!st) return std::unexpected(st.error());
  (*st)->managed = true;
  return std::unique_ptr<FakeIPOwner>(new FakeIPOwner(std::move(*st)));
}

FakeIPOwner::~FakeIPOwner() = default;

Result<std::shared_ptr<FakeIPStore>> FakeIPOwner::AttachRuntime(bool enabled, bool ipv6) {
  fakeIPState& st = *state_;
  std::unique_lock lk(st.mu);
  // The wait is handed the lock itself, so closed and activeAttachment are tested after it, not
  // before.
  st.waitCommitsLocked(lk);
  if (st.closed) return std::unexpected(ErrClosedConnection);
  if (st.activeAttachment != 0) return std::unexpected(ErrFakeIPOwnerActive);
  // The cache is read before the new runtime becomes active, so restored leases are in place
  // before its first query. Later attachments find the cache already attempted and skip this.
  if (st.persistence) fakeIPCacheInitLocked(st, FakeIPInstant::Read(st.clock()));
  // Numbers are not reused: once runtime 1 has been replaced by 2, a store still holding 1 no
  // longer matches.
  st.activeAttachment = ++st.nextAttachment;
  st.enabled = enabled;
  st.advanceRealGenerationLocked();
  return std::shared_ptr<FakeIPStore>(
      new FakeIPStore(state_, st.activeAttachment, !ipv6, st.persistence != nullptr));
}

void FakeIPStore::DetachRuntime() const {
  if (!state_) return;
  std::lock_guard lk(state_->mu);
  fakeIPState& st = *state_;
  // A late or repeated detach from an earlier runtime must not end its successor, hence the
  // comparison of numbers.
  if (st.managed && !st.closed && attachment_ != 0 && attachment_ == st.activeAttachment) {
    st.activeAttachment = 0;
    st.advanceRealGenerationLocked();
  }
}

bool FakeIPStore::RuntimeActive() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->runtimeActiveLocked(attachment_);
}

void FakeIPOwner::Close() {
  fakeIPState& st = *state_;
  std::unique_lock lk(st.mu);
  // A batch still being written uses the database that is closed below.
  st.waitCommitsLocked(lk);
  st.closed = true;
  if (st.persistence) fakeIPCacheCloseLocked(st);
  st.activeAttachment = 0;
  st.advanceRealGenerationLocked();
  // byOwner holds bare entry pointers, so the indexes are emptied together under one lock. A
  // Release called later finds no entry and does nothing.
  st.byProject.clear();
  st.byOwner.clear();
  st.byExpiry.clear();
  st.wallOnlyExpiry.clear();
  st.byFake.clear();
}

void FakeIPOwner::ConfigurePersistence(const fakeip::FakeIPPersistenceConfig& cfg) {
  fakeIPState& st = *state_;
  std::lock_guard lk(st.mu);
  if (st.persistence || st.activeAttachment != 0) {
    // Leases handed out before the cache was opened would be missing from it after a restart.
    std::fputs("fake-IP persistence configured after use\n", stderr);
    std::abort();
  }
  st.persistence = std::make_unique<fakeIPPersistence>();
  // Only the settings are stored here; the files are first touched when a runtime attaches.
  st.persistence->cfg = cfg;
  st.cacheDeletes.clear();
}

bool FakeIPOwner::UpdateAccountScope(const fakeip::FakeIPAccountScope& scope, bool retire) {
  fakeIPState& st = *state_;
  std::unique_lock lk(st.mu);
  // Ending a batch replaces the owner record in memory with the batch's own copy, so an account
  // change made in the middle of one would be lost.
  st.waitCommitsLocked(lk);
  const bool attached = st.activeAttachment != 0;
  if (retire) {
    // Raised before the cache call below, which stores st.scope in the owner record.
    ++st.scope;
    st.activeAttachment = 0;
    st.advanceRealGenerationLocked();
  }
  if (st.persistence) fakeIPCacheAccountLocked(st, scope, retire, st.clock().Now());
  // True when this call took a running runtime's attachment away.
  return attached && retire;
}

}  // namespace velto::split
