// The lease cache of a fake-IP owner: the leases kept on disk so that a restarted daemon hands
// every application the fake address it already holds, and never gives that address to another
// name. Everything here runs with the fake-IP state's mutex held, file and database work included,
// except a group commit's write, which runs while every other user of the database waits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/split/fakeip_cache_codec.h"
#include "engine/split/fakeip_kv.h"
#include "engine/split/fakeip_store.h"
#include "platform/file/file_lock.h"

namespace velto::split {

struct fakeIPState;

struct fakeIPPersistence {
  fakeip::FakeIPPersistenceConfig cfg;
  fakeIPKV db;
  platform::FileLock guard;  // held from start-up until close
  fakeIPCacheMeta meta;      // the owner record as last written or loaded
  FakeIPPersistenceStatus status;
  bool attempted = false;
  bool pendingRetire = false;  // a retire before start-up ran
  bool resetNeeded = false;    // the database is emptied before its next use

  std::filesystem::path dir() const { return cfg.Directory; }
  std::filesystem::path dbPath() const { return dir() / "identities.db"; }
  std::filesystem::path markerPath() const { return dir() / "namespace.json"; }
  std::filesystem::path lockPath() const { return dir() / "namespace.lock"; }
};

// Start-up, once per owner, at the first attachment: opens, checks and restores the cache, or
// resets it. The outcome is in the status; nothing fails the attachment.
void fakeIPCacheInitLocked(fakeIPState& st, const FakeIPInstant& now);
// Before a projection: whether new leases may be written (ErrFakeIPPersistenceUnavailable).
Status fakeIPCachePreparePublishLocked(fakeIPState& st, Time now);
// The leases of the projections of one group commit, written in one transaction with the owner
// record (the cursors and the account as they stand when the batch was taken) and the pending
// deletions. Begin (under the mutex) takes the deletions and the record; Write runs without it,
// while no other user of the database may run; End (under the mutex again) makes the record the
// current one, or, when the write failed, gives the deletions back and marks the cache
// unavailable. Nothing of a failed batch is on disk.
struct fakeIPCacheBatch {
  std::vector<fakeIPCacheLease> leases;
  std::vector<FakeIPAddr> deletes;
  fakeIPCacheMeta next;
};
Status fakeIPCacheBeginBatchLocked(fakeIPState& st, fakeIPCacheBatch& batch, Time now);
Status fakeIPCacheWriteBatch(fakeIPPersistence& p, fakeIPCacheBatch& batch);
// Whether a lease made at now may be written (its name and its end within a lease lifetime of
// now, so of any later owner record); a projection with one that may not fails as unavailable.
bool fakeIPCacheLeaseWritable(const fakeIPState& st, std::string_view question,
                              std::string_view domain, Time expires_at, Time now);
Status fakeIPCacheEndBatchLocked(fakeIPState& st, fakeIPCacheBatch& batch, const Status& written);
void fakeIPCacheAccountLocked(fakeIPState& st, const fakeip::FakeIPAccountScope& account,
                              bool retire, Time now);
void fakeIPCacheCloseLocked(fakeIPState& st);

// The record checks of start-up, each on a decoded record: the marker's form; the owner record
// against the store's pools and now (ErrUnsupportedFakeIPCacheVersion for another version); one
// lease under its key against the owner record and the store. Each failure is
// ErrInvalidFakeIPCache.
bool fakeIPCacheMarkerValid(const fakeIPCacheMarker& m);
Status fakeIPCacheCheckMeta(const fakeIPState& st, const fakeIPCacheMeta& meta, Time now);
Status fakeIPCacheCheckLease(const fakeIPState& st, const fakeIPCacheMeta& meta,
                             std::string_view key, const fakeIPCacheLease& lease);

}  // namespace velto::split
