// The lease cache's rules: start-up (restore or reset, and the recovery window after a reset),
// publication of the leases each projection made, account changes and close.
#include "engine/split/fakeip_persistence.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <set>
#include <tuple>

#include "base/hex.h"
#include "engine/split/fakeip_cache_dir.h"
#include "engine/split/fakeip_state.h"
#include "engine/split/line_forms.h"
#include "platform/file/atomic_file.h"

namespace velto::split {
namespace {

// The database holds neither bucket, or does not exist: a cache never written, not a damaged one.
// Made on first use, so that it is valid in code that runs during static initialisation.
const Error& notFoundError() {
  static const Error err = Error::Sentinel("fake-IP cache not found");
  return err;
}

constexpr std::string_view kMetadata = "metadata";
constexpr std::string_view kLeases = "leases";
constexpr std::string_view kOwnerKey = "owner-v1";

// An unset pool becomes empty text. The owner record stores this form, so a pool that was changed,
// added or removed no longer matches at the next load.
std::string poolText(const std::optional<netaddr::Prefix>& p) { return p ? p->String() : ""; }
std::string cursorText(const std::optional<fakeIPAddr>& a) {
  return a ? netaddr::FormatIP(fakeIPTextOf(*a)) : "";
}

// Uses lstat, so a dangling link counts as present.
bool lexists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

void logLine(const fakeIPPersistence& p, std::string_view level, std::string_view msg) {
  if (p.cfg.Log) p.cfg.Log(level, msg);
}

// Repeating the same kind logs nothing. None of the functions here leads back out of this state:
// ensureDBLocked refuses it and start-up runs once.
void failLocked(fakeIPPersistence& p, std::string_view kind) {
  if (!(p.status.State == "unavailable" && p.status.Error == kind)) {
    logLine(p, "WARN",
            "fake-IP cache unavailable kind=" + std::string(kind) +
                "; required projections fail closed");
  }
  p.status.State = "unavailable";
  p.status.Error = std::string(kind);
  p.status.RecoveryUntil = {};
}

Status putMeta(fakeIPKV::Tx& tx, const fakeIPCacheMeta& meta) {
  Result<bool> r = tx.Put(kMetadata, kOwnerKey, fakeIPCacheEncode(meta));
  if (!r) return Fail(r.error());
  return {};
}

// The nonce and the window are kept outside the database too, so that both can still be read when
// the database is damaged.
Status writeMarker(const fakeIPPersistence& p, const std::string& nonce, Time now, Time until) {
  return writeFakeIPCacheMarker(
      p.markerPath(),
      fakeIPCacheEncode(fakeIPCacheMarker{
          .version = 1, .nonce = nonce, .written_at = now, .recovery_until = until}));
}

// A cursor of the owner record: unset exactly when the pool is, else an address inside it.
bool cursorFits(const std::string& text, const std::optional<netaddr::Prefix>& pool, bool v6) {
  if (!pool) return text.empty();
  std::optional<netaddr::IPText> a = netaddr::ParseIP(text);
  return a && a->v6 == v6 && !a->Mapped() && pool->Contains(*a);
}

bool nameFits(const std::string& n) {
  // A name must be stored in normalised form already, since lookups normalise the name they are
  // given and would miss any other spelling.
  return !n.empty() && n.size() <= 253 && detail::normalizeDomain(n) == n;
}

}  // namespace

bool fakeIPCacheMarkerValid(const fakeIPCacheMarker& m) {
  // The nonce is 16 random bytes in hex, hence 32 characters.
  return m.version == 1 && m.nonce.size() == 32;
}

Status fakeIPCacheCheckMeta(const fakeIPState& st, const fakeIPCacheMeta& meta, Time now) {
  // Tested first, because start-up handles another version apart from damage: it leaves such a
  // database as it is instead of resetting it.
  if (meta.version != 1) return Fail(ErrUnsupportedFakeIPCacheVersion);
  // A record written later than now means that the clock was set back, and the wall-clock lease
  // ends could then not be relied on.
  if (meta.nonce.size() != 32 || meta.written_at.IsZero() || meta.written_at.After(now)) {
    return Fail(ErrInvalidFakeIPCache);
  }
  if (meta.V4 != poolText(st.v4Pool) || meta.V6 != poolText(st.v6Pool) ||
      !cursorFits(meta.NextV4, st.v4Pool, false) || !cursorFits(meta.NextV6, st.v6Pool, true)) {
    return Fail(ErrInvalidFakeIPCache);
  }
  return {};
}

Status fakeIPCacheCheckLease(const fakeIPState& st, const fakeIPCacheMeta& meta,
                             std::string_view key, const fakeIPCacheLease& r) {
  // Scopes only grow, so a lease cannot belong to a later one than its owner record.
  if (r.scope > meta.scope) return Fail(ErrInvalidFakeIPCache);
  if (!nameFits(r.question.Name) || !nameFits(r.domain)) return Fail(ErrInvalidFakeIPCache);
  std::optional<netaddr::IPText> anchor = netaddr::ParseIP(r.anchor);
  if (r.question.Class == 0 || !anchor || anchor->Unspecified()) {
    return Fail(ErrInvalidFakeIPCache);
  }
  // The anchor is the real address behind the lease; a reserved one would point back into the fake
  // ranges.
  if (anchor->Mapped() || st.inReservedLocked(*anchor)) return Fail(ErrInvalidFakeIPCache);
  // Each batch sets written_at anew, so no lease can end later than one full lifetime after it.
  // With a lifetime of one hour and a record written at 12:00, an end at 13:00 passes and 13:01 is
  // refused.
  const Time latest = meta.written_at.Add(st.maxLeaseLifetime());
  if (r.expires_at.IsZero() || r.expires_at.After(latest)) return Fail(ErrInvalidFakeIPCache);
  std::optional<netaddr::IPText> fake = netaddr::ParseIP(r.fake);
  // The key must be the address in its formatted spelling, since deletions build their key with
  // FormatIP and would miss another one.
  if (!fake || netaddr::FormatIP(*fake) != key) return Fail(ErrInvalidFakeIPCache);
  // An A question (1) needs an IPv4 anchor and an address in the IPv4 pool, an AAAA question (28)
  // the same for IPv6; other types have no lease.
  const bool fits = r.question.Type == 1 ? !anchor->v6 && st.v4Pool && st.v4Pool->Contains(*fake)
                    : r.question.Type == 28
                        ? anchor->v6 && !fake->Mapped() && st.v6Pool && st.v6Pool->Contains(*fake)
                        : false;
  if (!fits) return Fail(ErrInvalidFakeIPCache);
  return {};
}

namespace {

struct loadedLease {
  fakeIPCacheLease rec;
  netaddr::IPText fake, anchor;
};

// The owner record and every lease, checked; an expired lease is not kept but noted for deletion.
Status loadLocked(fakeIPState& st, fakeIPKV::Tx& tx, Time now, fakeIPCacheMeta& meta,
                  std::vector<loadedLease>& kept) {
  Result<bool> has_meta = tx.HasBucket(kMetadata);
  if (!has_meta) return Fail(has_meta.error());
  Result<bool> has_leases = tx.HasBucket(kLeases);
  if (!has_leases) return Fail(has_leases.error());
  // Neither bucket means a cache never written; just one of them means damage, since both are made
  // in one transaction.
  if (!*has_meta && !*has_leases) return Fail(notFoundError());
  if (!*has_meta || !*has_leases) return Fail(ErrInvalidFakeIPCache);

  Result<std::optional<std::string>> owner = tx.Get(kMetadata, kOwnerKey);
  if (!owner) return Fail(owner.error());
  if (!*owner) return Fail(ErrInvalidFakeIPCache);
  if (Status s = fakeIPCacheDecode(**owner, meta); !s) return s;
  if (Status s = fakeIPCacheCheckMeta(st, meta, now); !s) return s;

  Result<std::vector<std::pair<std::string, std::string>>> pairs = tx.Scan(kLeases);
  if (!pairs) return Fail(pairs.error());
  // Holds the identity of each lease seen so far. Two rows with the same one would give a single
  // projection two fake addresses.
  std::set<std::tuple<uint64_t, std::string, uint16_t, uint16_t, std::string, std::string>> seen;
  int64_t count = 0;
  for (const auto& [key, value] : *pairs) {
    // Expired rows count towards the limit as well, since they are still in the table.
    if (++count > st.maxEntries) return Fail(ErrInvalidFakeIPCache);
    loadedLease l;
    if (Status s = fakeIPCacheDecode(value, l.rec); !s) return s;
    const fakeIPCacheLease& r = l.rec;
    if (Status s = fakeIPCacheCheckLease(st, meta, key, r); !s) return s;
    const netaddr::IPText fake = *netaddr::ParseIP(r.fake);
    const netaddr::IPText anchor = *netaddr::ParseIP(r.anchor);
    if (!seen.emplace(r.scope, r.question.Name, r.question.Type, r.question.Class, r.domain,
                      netaddr::FormatIP(anchor))
             .second) {
      return Fail(ErrInvalidFakeIPCache);
    }
    if (now.Before(r.expires_at)) {
      l.fake = fake;
      l.anchor = anchor;
      kept.push_back(std::move(l));
    } else {
      // The row stays for now and goes with the next batch.
      st.cacheDeletes.insert(fakeIPAddrOf(fake));
    }
  }
  // Compares all rows, expired ones included. With 5 rows of which 2 have expired, the record must
  // say 5; it drops to 3 when the batch that deletes them commits.
  if (count != meta.lease_count) return Fail(ErrInvalidFakeIPCache);
  return {};
}

// Opens (creating it anew when none is open) and, after a reset or a window, empties the
// database; then stores the owner record.
Status ensureDBLocked(fakeIPState& st, Time now) {
  fakeIPPersistence& p = *st.persistence;
  // While the window runs, addresses from the lost cache may still be in clients' hands, so
  // nothing may be stored or handed out yet.
  if (p.status.State == "unavailable" || p.status.State == "unsupported" ||
      now.Before(p.meta.recovery_until)) {
    return Fail(ErrFakeIPPersistenceUnavailable);
  }
  if (!p.db.open()) {
    // Create refuses an existing file, so the rejected database and its side files have to go
    // first.
    if (Status s = fakeIPKV::Remove(p.dbPath()); !s) return s;
    Result<fakeIPKV> db = fakeIPKV::Create(p.dbPath());
    if (!db) return Fail(db.error());
    p.db = std::move(*db);
  }
  // Worked on as a copy, so that p.meta changes only after the commit and keeps matching the disk
  // when the write fails.
  fakeIPCacheMeta next = p.meta;
  next.scope = st.scope;
  next.account = fakeIPCacheAccount::From(p.cfg.Account);
  next.written_at = now;
  if (p.resetNeeded || p.status.State == "recovering") {
    next.recovery_until = {};
    next.lease_count = 0;
    // Dropping, creating and the new owner record form one transaction: after a stop in the middle
    // the old content is still whole.
    Status s = p.db.Update([&](fakeIPKV::Tx& tx) -> Status {
      for (std::string_view b : {kMetadata, kLeases}) {
        if (Status d = tx.DropBucket(b); !d) return d;
        if (Status c = tx.CreateBucket(b); !c) return c;
      }
      return putMeta(tx, next);
    });
    if (!s) return s;
    p.meta = next;
    // Comes after the commit and keeps the nonce. If the process ends in between, the older marker
    // still matches the new database, and the next start accepts it.
    if (Status m = writeMarker(p, next.nonce, now, {}); !m) return m;
    p.resetNeeded = false;
    p.status.State = "ready";
    p.status.RecoveryUntil = {};
    return {};
  }
  Status s = p.db.Update([&](fakeIPKV::Tx& tx) { return putMeta(tx, next); });
  if (s) p.meta = next;
  return s;
}

// A loaded cache taken over: its scope (a new one after a retire or for another account), its
// cursors and its leases; the count of leases of the current scope.
int64_t restoreLoadedLocked(fakeIPState& st, const FakeIPInstant& instant, fakeIPCacheMeta meta,
                            std::vector<loadedLease>& kept) {
  fakeIPPersistence& p = *st.persistence;
  const Time now = instant.Wall;
  // Overwrites the scope counted so far in memory, including a retire made before the cache was
  // read; pendingRetire makes up for that just below.
  st.scope = meta.scope;
  // With a stored scope of 4 and another account the scope becomes 5. The load check held every
  // lease to 4 or less, so none of them counts as recovered.
  if (p.pendingRetire || !meta.account.Matches(p.cfg.Account)) {
    ++st.scope;
    ++meta.scope;
  }
  meta.account = fakeIPCacheAccount::From(p.cfg.Account);
  // ParseIP cannot fail here: the owner record's check has already parsed the cursor and found it
  // inside the pool.
  if (st.v4Pool) st.nextV4 = fakeIPAddrOf(*netaddr::ParseIP(meta.NextV4));
  if (st.v6Pool) st.nextV6 = fakeIPAddrOf(*netaddr::ParseIP(meta.NextV6));
  p.meta = meta;
  int64_t recovered = 0;
  for (loadedLease& l : kept) {
    fakeIPEntry e;
    // The end also gets a reading of the running clock, so that the lease is pruned through the
    // index like any other rather than walked at every projection.
    FakeIPInstant end{.Wall = l.rec.expires_at};
    if (instant.HasMono) {
      // The wall time left is added to the running clock: ten minutes left at a reading of 500
      // seconds gives 1100. The addition saturates, so a huge remainder cannot wrap into the past.
      end.Mono = AddSat(instant.Mono, l.rec.expires_at.Sub(now));
      end.HasMono = true;
    }
    e.record = FakeIPRecord{.Fake = fakeIPAddrOf(l.fake),
                            .Real = fakeIPAddrOf(l.anchor),
                            .Domain = l.rec.domain,
                            .Action = RouteAction::Proxy,
                            .ExpireAt = end,
                            .Generation = st.generation};
    e.key = fakeIPProjectionKey{
        .scope = l.rec.scope,
        .qtype = l.rec.question.Type,
        .qclass = l.rec.question.Class,
        .question = l.rec.question.Name,
        .real = fakeIPAddrOf(l.anchor),
        .domain = l.rec.domain == l.rec.question.Name ? std::string() : l.rec.domain};
    // Leases of older scopes are inserted too, so their addresses stay known until they end, but
    // they are not counted.
    if (l.rec.scope == st.scope) ++recovered;
    st.insertEntryLocked(std::move(e));
  }
  return recovered;
}

// A cache that could not be loaded (or none): a fresh record with a new nonce, its recovery
// window (a lease lifetime when the cache was in use before, or what the marker kept), and a
// reset of the database before its first write. Fails only without entropy for the nonce.
Status resetAfterRejectedLocked(fakeIPState& st, Time now, const Error& result,
                                const fakeIPCacheMarker* marker, bool files_existed) {
  fakeIPPersistence& p = *st.persistence;
  // A rejected database is closed so that ensureDBLocked replaces the file. One that merely lacks
  // both buckets stays open and is filled in place.
  if (p.db.open() && !errors::Is(result, notFoundError())) p.db.Close();
  st.cacheDeletes.clear();
  Time window;
  // One full lease lifetime covers the longest lease the lost cache can have handed out. With no
  // sign of earlier use the window stays unset and the cache is ready at once.
  if (p.cfg.PreviouslyUsed || files_existed) window = now.Add(st.maxLeaseLifetime());
  // A window already running goes on to its old end, so repeated restarts do not extend it. A
  // marker dated in the future is ignored.
  if (marker && !marker->written_at.After(now) && !marker->recovery_until.IsZero()) {
    window = marker->recovery_until;
  }
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error::New("entropy"));
  p.meta = fakeIPCacheMeta{.lease_count = 0,
                           .version = 1,
                           .nonce = hex::Encode(std::span<const uint8_t>(raw, sizeof raw)),
                           .written_at = now,
                           .recovery_until = window,
                           .V4 = poolText(st.v4Pool),
                           .V6 = poolText(st.v6Pool),
                           .NextV4 = cursorText(st.nextV4),
                           .NextV6 = cursorText(st.nextV6),
                           .scope = st.scope,
                           .account = fakeIPCacheAccount::From(p.cfg.Account)};
  p.resetNeeded = true;
  if (!errors::Is(result, notFoundError())) {
    logLine(p, "WARN", "fake-IP cache rejected; namespace recovery required");
  }
  return {};
}

}  // namespace

// Runs once per state, at the first attachment. It takes the lock, reads the marker and the
// database, restores or resets, and writes the marker before the database. Each failure ends in a
// status that keeps publication refused.
void fakeIPCacheInitLocked(fakeIPState& st, const FakeIPInstant& instant) {
  fakeIPPersistence& p = *st.persistence;
  const Time now = instant.Wall;
  if (p.attempted) return;
  // Set before the first step that can fail, so a failure is not tried again at the next
  // attachment.
  p.attempted = true;

  if (Status s = prepareFakeIPCacheDir(p.dir()); !s) return failLocked(p, "permissions");
  // Looked up before the lock call. A lock file from an earlier run shows that the cache was in
  // use even if the database is gone, and then calls for a recovery window.
  const bool lock_existed = lexists(p.lockPath());
  Result<platform::FileLock> guard = lockFakeIPCache(p.lockPath());
  if (!guard) return failLocked(p, "busy_or_lock");
  p.guard = std::move(*guard);
  const bool db_existed = lexists(p.dbPath());

  if (Status s = safeFakeIPCacheFile(p.markerPath()); !s) return failLocked(p, "permissions");
  fakeIPCacheMarker marker;
  bool marker_valid = false;
  if (Result<std::string> text = platform::ReadRegularFile(p.markerPath(), kFakeIPCacheMaxValue)) {
    // A marker that cannot be decoded is treated as missing and does not stop the start.
    marker_valid = fakeIPCacheDecode(*text, marker).has_value() && fakeIPCacheMarkerValid(marker);
  }
  if (Status s = safeFakeIPCacheFile(p.dbPath()); !s) return failLocked(p, "permissions");

  // The outcome of reading the cache: none when it loaded.
  Error result = notFoundError();
  fakeIPCacheMeta meta;
  std::vector<loadedLease> kept;
  if (db_existed) {
    Result<fakeIPKV> db = fakeIPKV::Open(p.dbPath());
    // Another holder's database must not be reset, so busy ends the start here, and again after
    // the read, where the file's lock may first be met.
    if (!db && errors::Is(db.error(), ErrFakeIPCacheBusy)) return failLocked(p, "busy");
    if (!db) {
      // A file that vanished since the lexists call leaves the result at not found and is not
      // logged as damage.
      if (errors::CodeOf(db.error()) != std::errc::no_such_file_or_directory) result = db.error();
    } else {
      p.db = std::move(*db);
      Status s = p.db.Read([&](fakeIPKV::Tx& tx) { return loadLocked(st, tx, now, meta, kept); });
      result = ErrorOf(s);
      if (errors::Is(result, ErrFakeIPCacheBusy)) return failLocked(p, "busy");
    }
  }
  if (result && errors::Is(result, ErrUnsupportedFakeIPCacheVersion)) {
    // The load may have noted expired rows, and none may be deleted from a database that is left
    // alone.
    st.cacheDeletes.clear();
    p.status = {.State = "unsupported", .Error = "version"};
    return;
  }
  // Different nonces mean that the two files do not come from the same reset, for example when an
  // older copy of the database was put back. Its leases may miss addresses handed out since.
  if (!result && marker_valid && meta.nonce != marker.nonce) result = ErrInvalidFakeIPCache;

  int64_t recovered = 0;
  if (!result) {
    recovered = restoreLoadedLocked(st, instant, meta, kept);
  } else {
    if (Status s = resetAfterRejectedLocked(st, now, result, marker_valid ? &marker : nullptr,
                                            lock_existed || db_existed);
        !s) {
      return failLocked(p, "entropy");
    }
  }

  p.status.Recovered = recovered;
  if (!p.meta.recovery_until.IsZero() && now.Before(p.meta.recovery_until)) {
    p.status.State = "recovering";
    p.status.RecoveryUntil = p.meta.recovery_until;
  } else {
    p.status.State = "ready";
    p.status.RecoveryUntil = {};
  }
  // Stored before the database is touched, so that a stop during the reset leaves the new nonce
  // and the window for the next start.
  if (Status s = writeMarker(p, p.meta.nonce, now, p.meta.recovery_until); !s) {
    return failLocked(p, "marker_write");
  }
  // During the window the old file stays as it is; the first publication after its end does the
  // reset.
  if (p.status.State == "recovering") return;
  if (Status s = ensureDBLocked(st, now); !s) failLocked(p, "database");
}

// The way out of recovery is taken here, by the first publication after the window, with no timer.
// Anything but an open database in the ready state refuses the publication.
Status fakeIPCachePreparePublishLocked(fakeIPState& st, Time now) {
  fakeIPPersistence& p = *st.persistence;
  if (p.status.State == "recovering") {
    if (now.Before(p.meta.recovery_until)) return Fail(ErrFakeIPPersistenceUnavailable);
    if (Status s = ensureDBLocked(st, now); !s) {
      failLocked(p, "database");
      return Fail(ErrFakeIPPersistenceUnavailable);
    }
  }
  if (p.db.open() && p.status.State == "ready") return {};
  return Fail(ErrFakeIPPersistenceUnavailable);
}

// First of three steps: this one gathers the batch under the mutex, fakeIPCacheWriteBatch writes
// it using just the database and the batch, and fakeIPCacheEndBatchLocked takes the outcome over.
Status fakeIPCacheBeginBatchLocked(fakeIPState& st, fakeIPCacheBatch& batch, Time now) {
  fakeIPPersistence& p = *st.persistence;
  if (Status s = fakeIPCachePreparePublishLocked(st, now); !s) return s;
  const auto cursor = [](const std::optional<fakeIPAddr>& a) {
    return a ? netaddr::FormatIP(fakeIPTextOf(*a)) : std::string();
  };
  batch.next = p.meta;
  batch.next.NextV4 = cursor(st.nextV4);
  batch.next.NextV6 = cursor(st.nextV6);
  batch.next.written_at = now;
  batch.next.scope = st.scope;
  batch.next.account = fakeIPCacheAccount::From(p.cfg.Account);
  batch.deletes.assign(st.cacheDeletes.begin(), st.cacheDeletes.end());
  // The batch now owns these deletions; the end step puts them back if the write fails.
  st.cacheDeletes.clear();
  return {};
}

bool fakeIPCacheLeaseWritable(const fakeIPState& st, std::string_view question,
                              std::string_view domain, Time expires_at, Time now) {
  // Mirrors limits that the load checks. A lease stored beyond them would cause the whole cache to
  // be rejected at the next start.
  return !domain.empty() && question.size() <= 253 &&
         !expires_at.After(now.Add(st.maxLeaseLifetime()));
}

Status fakeIPCacheWriteBatch(fakeIPPersistence& p, fakeIPCacheBatch& batch) {
  return p.db.Update([&](fakeIPKV::Tx& tx) -> Status {
    int64_t count = batch.next.lease_count;
    // Deletions go first, so an address that was freed and leased again within one batch ends up
    // present.
    for (const fakeIPAddr& a : batch.deletes) {
      Result<bool> gone = tx.Delete(kLeases, netaddr::FormatIP(fakeIPTextOf(a)));
      if (!gone) return Fail(gone.error());
      // Counts rows that were really there. From 10, two deletions that find one row give 9, and
      // three leases of which one is a renewal give 11.
      if (*gone) --count;
    }
    for (const fakeIPCacheLease& l : batch.leases) {
      Result<bool> existed = tx.Put(kLeases, l.fake, fakeIPCacheEncode(l));
      if (!existed) return Fail(existed.error());
      if (!*existed) ++count;
    }
    batch.next.lease_count = count;
    // Stored in the same transaction as the rows, so the count on disk agrees with them after a
    // stop at any point.
    return putMeta(tx, batch.next);
  });
}

Status fakeIPCacheEndBatchLocked(fakeIPState& st, fakeIPCacheBatch& batch, const Status& written) {
  fakeIPPersistence& p = *st.persistence;
  if (!written) {
    // Nothing of the batch is on disk: the deletions it carried are still to be made.
    st.cacheDeletes.insert(batch.deletes.begin(), batch.deletes.end());
    failLocked(p, "write");
    return Fail(ErrFakeIPPersistenceUnavailable);
  }
  p.meta = std::move(batch.next);
  return {};
}

void fakeIPCacheAccountLocked(fakeIPState& st, const fakeip::FakeIPAccountScope& account,
                              bool retire, Time now) {
  fakeIPPersistence& p = *st.persistence;
  p.cfg.Account = account;
  // Remembered for a cache that has not been read yet, whose stored scope would otherwise replace
  // the one just raised.
  if (retire) p.pendingRetire = true;
  // The new account is kept in the settings in any case; ensureDBLocked writes it once the
  // database is in use.
  if (!p.attempted || !p.db.open() || p.status.State != "ready") return;
  fakeIPCacheMeta next = p.meta;
  next.account = fakeIPCacheAccount::From(account);
  next.scope = st.scope;
  next.written_at = now;
  if (Status s = p.db.Update([&](fakeIPKV::Tx& tx) { return putMeta(tx, next); }); !s) {
    return failLocked(p, "write");
  }
  p.meta = std::move(next);
}

void fakeIPCacheCloseLocked(fakeIPState& st) {
  fakeIPPersistence& p = *st.persistence;
  // The database is closed before the lock file is released, so the next holder of the lock does
  // not find it busy.
  p.db.Close();
  p.guard.Unlock();
}

}  // namespace velto::split
