// The lease cache of a fake-IP owner: the leases kept on disk so that a restarted daemon hands
// every application the fake address it already holds, and never gives that address to another
// name. Everything here runs with the fake-IP state's mutex held, file and database work included.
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
// Writes the leases one projection created or renewed, the cursors and the pending deletions in
// one transaction; nothing changes in memory when it fails.
Status fakeIPCachePublishLocked(fakeIPState& st, const std::vector<fakeIPCacheLease>& leases,
                                const std::string& next_v4, const std::string& next_v6, Time now);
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
