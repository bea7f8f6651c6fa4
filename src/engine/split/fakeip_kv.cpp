#include "engine/split/fakeip_kv.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "engine/split/fakeip_cache_codec.h"

namespace velto::split {
namespace {

// Bucket names are this file's own constants, never outside input; they are still checked, so
// that no text can ever reach the statement other than a plain word.
bool plainBucket(std::string_view b) {
  if (b.empty() || b.size() > 32) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

Error sqliteError(sqlite3* db, int rc, std::string_view what) {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return ErrFakeIPCacheBusy;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return ErrInvalidFakeIPCache;
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return errors::Errorf("fake-IP cache database %s: %s", std::string(what), std::string(msg));
}

Status exec(sqlite3* db, const std::string& sql) {
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(sqliteError(db, rc, "exec"));
  return {};
}

// One use of a cached statement: reset and unbound on every way out, so the next use starts
// clean and no transaction is held open by an unfinished step.
struct stmt {
  sqlite3_stmt* s = nullptr;
  ~stmt() {
    if (s != nullptr) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
};

void bindText(stmt& st, int i, std::string_view v) {
  sqlite3_bind_text(st.s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string columnBytes(stmt& st, int i) {
  const void* p = sqlite3_column_blob(st.s, i);
  const int n = sqlite3_column_bytes(st.s, i);
  return p == nullptr ? std::string() : std::string(static_cast<const char*>(p), n);
}

Status badBucket() { return Fail(Error::New("fake-IP cache database: invalid bucket name")); }

// The statements this file runs, each made from its kind and bucket.
enum class sqlKind { begin, beginWrite, commit, rollback, hasBucket, get, scan, update, insert, remove };

std::string sqlText(sqlKind kind, std::string_view bucket) {
  const std::string table = "\"" + std::string(bucket) + "\"";
  switch (kind) {
    case sqlKind::begin:
      return "BEGIN";
    case sqlKind::beginWrite:
      return "BEGIN IMMEDIATE";
    case sqlKind::commit:
      return "COMMIT";
    case sqlKind::rollback:
      return "ROLLBACK";
    case sqlKind::hasBucket:
      return "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1";
    case sqlKind::get:
      return "SELECT value FROM " + table + " WHERE key=?1";
    case sqlKind::scan:
      // Text keys under the default collation compare as bytes.
      return "SELECT key, value FROM " + table + " ORDER BY key";
    case sqlKind::update:
      return "UPDATE " + table + " SET value=?2 WHERE key=?1";
    case sqlKind::insert:
      return "INSERT INTO " + table + " (key, value) VALUES (?1, ?2)";
    case sqlKind::remove:
      return "DELETE FROM " + table + " WHERE key=?1";
  }
  return {};
}

}  // namespace

struct fakeIPKV::statements {
  // A handful of statements over two buckets: found by a short walk, with no text built or hashed
  // on the way, since every publication runs several of them under the fake-IP mutex.
  struct entry {
    sqlKind kind;
    std::string bucket;
    sqlite3_stmt* s;
  };
  std::vector<entry> all;
  ~statements() {
    for (entry& e : all) sqlite3_finalize(e.s);
  }
  // The statement of its kind on bucket, prepared at its first use on db. A schema change (a
  // bucket dropped or made) is followed by SQLite itself, which prepares the statement again at
  // its next step.
  Status get(sqlite3* db, sqlKind kind, std::string_view bucket, stmt& st) {
    for (const entry& e : all) {
      if (e.kind == kind && e.bucket == bucket) {
        st.s = e.s;
        return {};
      }
    }
    const std::string sql = sqlText(kind, bucket);
    sqlite3_stmt* s = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) return Fail(sqliteError(db, rc, "prepare"));
    all.push_back({kind, std::string(bucket), s});
    st.s = s;
    return {};
  }
  // Runs a statement of the transaction's own, without results, as exec does.
  Status run(sqlite3* db, sqlKind kind) {
    stmt st;
    if (Status s = get(db, kind, {}, st); !s) return s;
    const int rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(sqliteError(db, rc, "exec"));
    return {};
  }
};

fakeIPKV::fakeIPKV() = default;
fakeIPKV::fakeIPKV(sqlite3* db) : db_(db), statements_(std::make_unique<statements>()) {}
fakeIPKV::fakeIPKV(fakeIPKV&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), statements_(std::move(o.statements_)) {}
fakeIPKV::~fakeIPKV() { Close(); }

fakeIPKV& fakeIPKV::operator=(fakeIPKV&& o) noexcept {
  if (this != &o) {
    Close();
    db_ = std::exchange(o.db_, nullptr);
    statements_ = std::move(o.statements_);
  }
  return *this;
}

void fakeIPKV::Close() {
  statements_.reset();  // a connection closes only once its statements are finalised
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Result<fakeIPKV> fakeIPKV::openFile(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  fakeIPKV kv(db);  // closes db on every way out below
  if (rc != SQLITE_OK) {
    if ((rc & 0xff) == SQLITE_CANTOPEN && ::access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
      return Fail(Error::FromCode(std::error_code(ENOENT, std::generic_category()),
                                  "open " + path.native()));
    }
    return Fail(sqliteError(db, rc, "open"));
  }
  sqlite3_busy_timeout(db, 0);
  sqlite3_extended_result_codes(db, 1);
  // The exclusive mode takes the file's lock at the first read and keeps it while open; the WAL
  // switch then needs no shared memory. A file held by someone else fails here, as busy.
  // No syncs: every projection that hands out or renews a lease commits before the lease is
  // answered, and a commit that returned is in the system's page cache, so it outlives any end of
  // the daemon (a crash, a kill, a restart). What a sync adds is only survival of a crash of the
  // system itself or a power cut, after which no client holds a fake address any more, and a file
  // left damaged by one fails the load's checks (the envelopes' digests, the lease count), so the
  // cache is reset behind a recovery window and no address is handed out twice. With syncs (WAL's
  // NORMAL level syncs at every checkpoint, about every hundred projections) each sync held the
  // store's lock for the disk's latency, tens of milliseconds on a busy disk, and every DNS answer
  // and new connection of VPN mode waited behind it.
  for (const char* sql : {"PRAGMA mmap_size=0", "PRAGMA locking_mode=EXCLUSIVE",
                          "PRAGMA journal_mode=WAL", "PRAGMA synchronous=OFF"}) {
    if (Status s = exec(db, sql); !s) return Fail(s.error());
  }
  return kv;
}

Result<fakeIPKV> fakeIPKV::Open(const std::filesystem::path& path) { return openFile(path); }

Result<fakeIPKV> fakeIPKV::Create(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return Fail(Error::FromCode(std::error_code(errno, std::generic_category()),
                                "create " + path.native()));
  ::fchmod(fd, 0600);
  ::close(fd);
  return openFile(path);
}

Status fakeIPKV::Remove(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    const std::string p = path.native() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromCode(std::error_code(errno, std::generic_category()), "remove " + p));
    }
  }
  return {};
}

Status fakeIPKV::Read(const std::function<Status(Tx&)>& fn) {
  if (db_ == nullptr) return Fail(Error::New("fake-IP cache database not open"));
  if (Status s = statements_->run(db_, sqlKind::begin); !s) return s;
  Tx tx(*this);
  Status result = fn(tx);
  (void)statements_->run(db_, sqlKind::commit);
  return result;
}

Status fakeIPKV::Update(const std::function<Status(Tx&)>& fn) {
  if (db_ == nullptr) return Fail(Error::New("fake-IP cache database not open"));
  if (Status s = statements_->run(db_, sqlKind::beginWrite); !s) return s;
  Tx tx(*this);
  if (Status s = fn(tx); !s) {
    (void)statements_->run(db_, sqlKind::rollback);
    return s;
  }
  if (Status s = statements_->run(db_, sqlKind::commit); !s) {
    (void)statements_->run(db_, sqlKind::rollback);
    return s;
  }
  return {};
}

Result<bool> fakeIPKV::Tx::HasBucket(std::string_view bucket) {
  stmt st;
  if (Status s = kv_.statements_->get(kv_.db_, sqlKind::hasBucket, {}, st); !s) {
    return Fail(s.error());
  }
  bindText(st, 1, bucket);
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(sqliteError(kv_.db_, rc, "read"));
}

Result<std::optional<std::string>> fakeIPKV::Tx::Get(std::string_view bucket,
                                                     std::string_view key) {
  if (!plainBucket(bucket)) return Fail(badBucket().error());
  stmt st;
  if (Status s = kv_.statements_->get(kv_.db_, sqlKind::get, bucket, st); !s) {
    return Fail(s.error());
  }
  bindText(st, 1, key);
  const int rc = sqlite3_step(st.s);
  if (rc == SQLITE_ROW) return std::optional<std::string>(columnBytes(st, 0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return Fail(sqliteError(kv_.db_, rc, "read"));
}

Result<std::vector<std::pair<std::string, std::string>>> fakeIPKV::Tx::Scan(
    std::string_view bucket) {
  if (!plainBucket(bucket)) return Fail(badBucket().error());
  stmt st;
  if (Status s = kv_.statements_->get(kv_.db_, sqlKind::scan, bucket, st); !s) {
    return Fail(s.error());
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail(sqliteError(kv_.db_, rc, "read"));
    out.emplace_back(columnBytes(st, 0), columnBytes(st, 1));
  }
  return out;
}

Status fakeIPKV::Tx::CreateBucket(std::string_view bucket) {
  if (!plainBucket(bucket)) return badBucket();
  return exec(kv_.db_, "CREATE TABLE \"" + std::string(bucket) +
                           "\" (key TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL) WITHOUT ROWID");
}

Status fakeIPKV::Tx::DropBucket(std::string_view bucket) {
  if (!plainBucket(bucket)) return badBucket();
  return exec(kv_.db_, "DROP TABLE IF EXISTS \"" + std::string(bucket) + "\"");
}

Result<bool> fakeIPKV::Tx::Put(std::string_view bucket, std::string_view key,
                               std::string_view value) {
  if (!plainBucket(bucket)) return Fail(badBucket().error());
  // A renewal finds its row: one statement, and the old value is never read back. Only a key
  // that is not there yet takes the insert.
  for (const sqlKind kind : {sqlKind::update, sqlKind::insert}) {
    stmt st;
    if (Status s = kv_.statements_->get(kv_.db_, kind, bucket, st); !s) return Fail(s.error());
    bindText(st, 1, key);
    sqlite3_bind_blob(st.s, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st.s);
    if (rc != SQLITE_DONE) return Fail(sqliteError(kv_.db_, rc, "write"));
    if (kind == sqlKind::update && sqlite3_changes(kv_.db_) > 0) return true;
  }
  return false;
}

Result<bool> fakeIPKV::Tx::Delete(std::string_view bucket, std::string_view key) {
  if (!plainBucket(bucket)) return Fail(badBucket().error());
  stmt st;
  if (Status s = kv_.statements_->get(kv_.db_, sqlKind::remove, bucket, st); !s) {
    return Fail(s.error());
  }
  bindText(st, 1, key);
  const int rc = sqlite3_step(st.s);
  if (rc != SQLITE_DONE) return Fail(sqliteError(kv_.db_, rc, "write"));
  return sqlite3_changes(kv_.db_) > 0;
}

}  // namespace velto::split
