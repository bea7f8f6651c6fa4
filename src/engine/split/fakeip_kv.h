// The lease cache's key-value store: one SQLite file, one table per bucket (key text, value blob),
// keys read in byte order, every change one transaction.
//
// The file is opened in exclusive locking mode with no busy wait, so a second user of it is told
// "busy" at once instead of waiting; without memory mapping, so a damaged file is an error
// (ErrInvalidFakeIPCache), never a fault. Write-ahead logging with normal synchronisation: a
// commit costs no flush, and a killed process loses no committed change.
//
// Statements are prepared once per open file and reused: each projection's publication runs under
// the fake-IP mutex, so what it costs every other query waits for.
//
// One thread at a time (the fake-IP mutex); movable.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace velto::split {

// The file's own lock is held by someone else.
inline const Error ErrFakeIPCacheBusy = Error::Sentinel("fake-IP cache database busy");

class fakeIPKV {
 public:
  // Opens an existing file; a missing one fails with ENOENT (errors::CodeOf).
  static Result<fakeIPKV> Open(const std::filesystem::path& path);
  // Creates a new file with mode 0600 (an existing file or link fails) and opens it.
  static Result<fakeIPKV> Create(const std::filesystem::path& path);
  // Removes the file with its write-ahead log and journal; a missing file is fine.
  static Status Remove(const std::filesystem::path& path);

  fakeIPKV();
  fakeIPKV(fakeIPKV&& o) noexcept;
  fakeIPKV& operator=(fakeIPKV&& o) noexcept;
  ~fakeIPKV();
  void Close();
  bool open() const { return db_ != nullptr; }

  // Inside one transaction (Read or Update).
  class Tx {
   public:
    Result<bool> HasBucket(std::string_view bucket);
    Result<std::optional<std::string>> Get(std::string_view bucket, std::string_view key);
    // Every pair in key byte order.
    Result<std::vector<std::pair<std::string, std::string>>> Scan(std::string_view bucket);
    Status CreateBucket(std::string_view bucket);
    Status DropBucket(std::string_view bucket);  // a missing one is fine
    // Whether the key was present before.
    Result<bool> Put(std::string_view bucket, std::string_view key, std::string_view value);
    Result<bool> Delete(std::string_view bucket, std::string_view key);

   private:
    friend class fakeIPKV;
    explicit Tx(fakeIPKV& kv) : kv_(kv) {}
    fakeIPKV& kv_;
  };

  // A read transaction; fn's error is returned as it is.
  Status Read(const std::function<Status(Tx&)>& fn);
  // A write transaction, committed when fn succeeds and rolled back otherwise.
  Status Update(const std::function<Status(Tx&)>& fn);

 private:
  struct statements;  // the prepared statements of this file, by their text

  explicit fakeIPKV(sqlite3* db);
  static Result<fakeIPKV> openFile(const std::filesystem::path& path);
  sqlite3* db_ = nullptr;
  std::unique_ptr<statements> statements_;
};

}  // namespace velto::split
