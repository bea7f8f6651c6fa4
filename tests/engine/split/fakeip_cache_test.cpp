// The fake-IP lease cache on disk: start-up, restore, reset and the recovery window, the
// protected directory, and other processes on the same directory (children of this binary, a
// Python holder of the database's lock, and an independent Python reader of the database).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "engine/split/fakeip_cache_codec.h"
#include "engine/split/fakeip_cache_dir.h"
#include "engine/split/fakeip_kv.h"
#include "engine/split/fakeip_store.h"
#include "fakeip_test_helpers.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::split {
namespace {

namespace fs = std::filesystem;
using namespace fakeiptest;
using std::chrono::seconds;
using velto::testing::TempDir;

// The two scopes share the device and differ in the account ID, so a change of scope between them
// comes from the account alone.
const fakeip::FakeIPAccountScope kAlice{.Device = std::string(64, 'd'), .ID = std::string(64, 'a')};
const fakeip::FakeIPAccountScope kBob{.Device = std::string(64, 'd'), .ID = std::string(64, 'b')};

// One owner on a cache directory, attached, with the lines it logged.
struct CacheRun {
  // The owner holds the cache directory and the view is what the tests ask. Close must run before
  // another owner starts on the same directory or before the database is read from outside.
  std::unique_ptr<FakeIPOwner> owner;
  std::shared_ptr<FakeIPStore> view;
  // Shared with the log callback, which holds its own reference. StartCache returns the run by
  // value, so a callback that pointed into the struct would be left with a stale address.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();

  // value() throws if the store reports no persistence, so a test that forgot to configure it
  // fails instead of comparing defaults.
  FakeIPPersistenceStatus Status() const { return view->Stats().Persistence.value(); }
  // Asks for the fake address of one record with a TTL of 60 s. Type 1 is an A query and 28 an
  // AAAA query; the type should fit the family of the real address.
  Result<netaddr::IPText> Project(std::string_view name, std::string_view real,
                                  uint16_t type = 1) const {
    // The generation is read as part of the same call, so the projection refers to the present
    // one.
    Result<FakeIPAnswer> a = view->ProjectAnswerAtGeneration(
        Q(name, type), {{.Real = A(real), .Action = RouteAction::Proxy, .TTL = seconds(60)}},
        view->ResolutionGeneration());
    if (!a) return Fail(a.error());
    return a->Records.at(0).Fake.Text();
  }
  // An unknown address gives the empty string, so "not restored" can be compared like a name.
  std::string Found(const netaddr::IPText& fake) const {
    auto [rec, ok] = view->Lookup(fake);
    return ok ? rec.Domain : "";
  }
  void Close() {
    // The owner is closed while the view still exists, and both are released afterwards. The check
    // lets a run be closed that has no owner any more.
    if (owner) owner->Close();
    view.reset();
    owner.reset();
  }
};

struct CacheStartOptions {
  bool previously_used = false;
  fakeip::FakeIPAccountScope account = kAlice;
  // Copied into the pool configuration as it stands. The default 0 does not get in the way of the
  // few leases made here, while 1 makes the cache with two rows too large.
  int64_t max_entries = 0;
  // Called between configuring and attaching, for calls that have to arrive before the cache is
  // read.
  std::function<void(FakeIPOwner&)> before_attach;
};

CacheRun StartCache(Clock& clock, const fs::path& dir, const CacheStartOptions& o = {}) {
  CacheRun r;
  FakeIPStoreConfig cfg = DaemonPools(clock);
  cfg.MaxEntries = o.max_entries;
  r.owner = std::move(*NewFakeIPOwner(cfg));
  // Persistence has to be configured before AttachRuntime, because attaching is what opens the
  // directory and restores the leases. The status can be read as soon as StartCache returns.
  r.owner->ConfigurePersistence(
      {.Directory = dir.string(),
       .Account = o.account,
       .PreviouslyUsed = o.previously_used,
       .Log = [lines = r.lines](std::string_view level, std::string_view msg) {
         lines->push_back(std::string(level) + " " + std::string(msg));
       }});
  if (o.before_attach) o.before_attach(*r.owner);
  r.view = std::move(*r.owner->AttachRuntime(true, true));
  return r;
}

// The Python reader's report of the database ("tables ...", "lease ...", "lease_count N",
// "scope N"), or its complaint.
std::string ReadWithPython(const fs::path& db) {
  // The reader shares no code with the store, so it checks the file format itself and not just
  // that the store can read its own output. 2>&1 puts a complaint into the returned text, where a
  // comparison will show it.
  const std::string cmd =
      "/usr/bin/python3 " +
      (velto::testing::SourceDir() / "tests/engine/split/testdata/fakeip_cache_reader.py")
          .string() +
      " " + db.string() + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  // pclose returns the wait status, not the plain exit code. The tests do not use the number; they
  // rely on the word "exit" being there after a failure.
  if (rc != 0) out += "exit " + std::to_string(rc);
  return out;
}

mode_t CacheModeOf(const fs::path& p) {
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link in place of a file does not show the mode
  // of its target. A missing path gives 0, which differs from both expected modes.
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Directory and files are private after every run.
void ExpectPrivate(const fs::path& dir) {
  EXPECT_EQ(CacheModeOf(dir), 0700u);
  // A file that does not exist is passed over, because not each run gets far enough to create all
  // three.
  for (const char* f : {"namespace.lock", "namespace.json", "identities.db"}) {
    if (fs::exists(dir / f)) EXPECT_EQ(CacheModeOf(dir / f), 0600u) << f;
  }
}

fakeIPCacheMarker ReadMarker(const fs::path& dir) {
  fakeIPCacheMarker m;
  // Read through the codec, so a marker whose digest does not fit its payload fails here as well.
  EXPECT_TRUE(fakeIPCacheDecode(velto::testing::ReadFile(dir / "namespace.json"), m));
  return m;
}

// Put and Delete answer with a bool, while a transaction function returns a Status. This drops the
// bool and keeps the error.
Status Done(const Result<bool>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// Changes the database of a closed cache.
void EditDB(const fs::path& dir, const std::function<Status(fakeIPKV::Tx&)>& fn) {
  // Opened below the cache, without its start-up checks, so a test can store what the cache would
  // refuse. The cache must be closed first. The handle goes out of scope on return, so the next
  // start finds the file free.
  Result<fakeIPKV> db = fakeIPKV::Open(dir / "identities.db");
  ASSERT_TRUE(db) << db.error().Message();
  Status s = db->Update(fn);
  ASSERT_TRUE(s) << s.error().Message();
}

// The record is decoded, changed and encoded again, which gives it a fitting digest. Start-up
// therefore has to notice the changed value itself and cannot fall back on a broken seal.
Status EditOwner(fakeIPKV::Tx& tx, const std::function<void(fakeIPCacheMeta&)>& fn) {
  Result<std::optional<std::string>> v = tx.Get("metadata", "owner-v1");
  if (!v || !*v) return Fail(Error::New("no owner record"));
  fakeIPCacheMeta m;
  if (Status s = fakeIPCacheDecode(**v, m); !s) return s;
  fn(m);
  return Done(tx.Put("metadata", "owner-v1", fakeIPCacheEncode(m)));
}

Result<fakeIPCacheLease> FirstLease(fakeIPKV::Tx& tx) {
  Result<std::vector<std::pair<std::string, std::string>>> rows = tx.Scan("leases");
  // An empty table is an error too, so a damage function cannot run on a cache without leases and
  // pass unnoticed.
  if (!rows || rows->empty()) return Fail(Error::New("no lease"));
  fakeIPCacheLease l;
  if (Status s = fakeIPCacheDecode(rows->front().second, l); !s) return Fail(s.error());
  return l;
}

// A closed cache holding one lease per name (real addresses 8.8.8.8, 8.8.4.4, ...); the first
// name's fake address.
netaddr::IPText WriteCache(Clock& clock, const fs::path& dir,
                           const std::vector<std::string>& names) {
  CacheRun run = StartCache(clock, dir);
  netaddr::IPText first;
  for (size_t i = 0; i < names.size(); ++i) {
    Result<netaddr::IPText> fake = run.Project(names[i], i == 0 ? "8.8.8.8" : "8.8.4.4");
    EXPECT_TRUE(fake);
    // The address is kept so that a later run can look it up and show whether the lease was
    // restored.
    if (i == 0 && fake) first = *fake;
  }
  run.Close();
  return first;
}

class FakeIPCacheTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Neither config nor fake-ip exists at first, so start-up has to create both levels.
  fs::path dir = tmp / "config" / "fake-ip";
  FakeClock clock;
};

TEST_F(FakeIPCacheTest, FirstStartIsReadyAndARestartFindsTheSameLeases) {
  {
    // This owner is configured and closed without being attached, which separates configuring from
    // the step that works on the disk.
    FakeIPStoreConfig cfg = DaemonPools(clock);
    std::unique_ptr<FakeIPOwner> owner = std::move(*NewFakeIPOwner(cfg));
    owner->ConfigurePersistence({.Directory = dir.string(), .Account = kAlice});
    EXPECT_FALSE(fs::exists(tmp / "config")) << "configuring touches nothing on disk";
    owner->Close();
  }
  // The directory is new and the installation is not marked as used, so no client can hold an old
  // address, and the cache is ready without a waiting time.
  CacheRun first = StartCache(clock, dir);
  EXPECT_EQ(first.Status().State, "ready");
  EXPECT_TRUE(first.lines->empty());
  EXPECT_EQ(ReadMarker(dir).nonce.size(), 32u);
  // A marker without a recovery window leaves the field out of the JSON instead of writing a zero
  // time.
  EXPECT_EQ(velto::testing::ReadFile(dir / "namespace.json").find("recovery_until"),
            std::string::npos);
  // Closed before the Python reader opens the database, so the two do not meet on the file.
  first.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease_count 0\nscope 0\n");

  first = StartCache(clock, dir);
  EXPECT_EQ(first.Status().State, "ready");
  const netaddr::IPText a = *first.Project("a.test", "8.8.8.8");
  const netaddr::IPText b = *first.Project("b.test", "8.8.4.4");
  // An AAAA query with an IPv6 address draws from the other pool. Its first address is fd00::, and
  // the IPv4 numbering is not affected.
  const netaddr::IPText c = *first.Project("c.test", "2001:db8::1", 28);
  EXPECT_EQ(S(a), "198.18.0.0");
  first.Close();
  ExpectPrivate(dir);
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease 198.18.0.1\nlease fd00::\n"
            "lease_count 3\nscope 0\n");

  // 30 s is well within the life of the leases, so the three must all come back.
  clock.Advance(seconds(30));
  CacheRun second = StartCache(clock, dir);
  EXPECT_EQ(second.Status().State, "ready");
  EXPECT_EQ(second.Status().Recovered, 3);
  EXPECT_TRUE(second.lines->empty());
  EXPECT_EQ(second.Found(a), "a.test");
  EXPECT_EQ(second.Found(c), "c.test");
  // Asking for b.test again must give the restored address, not a new one: a client may still have
  // the old answer.
  EXPECT_EQ(S(*second.Project("b.test", "8.8.4.4")), S(b));
  // The cursor came back too: a new name does not take an address a client may hold.
  EXPECT_EQ(S(*second.Project("d.test", "1.1.1.1")), "198.18.0.2");
  second.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease 198.18.0.1\nlease 198.18.0.2\n"
            "lease fd00::\nlease_count 4\nscope 0\n");
}

// If leases may have existed and the records of them are gone, a client can still hold a fake
// address that now belongs to no known name. Giving out new addresses at once could reuse such an
// address for another name, so projections are refused until the window of 600 s is over.
TEST_F(FakeIPCacheTest, ANewDirectoryOnAUsedInstallationWaitsOutTheRecoveryWindow) {
  const Time start = clock.Now();
  CacheRun first = StartCache(clock, dir, {.previously_used = true});
  EXPECT_EQ(first.Status().State, "recovering");
  EXPECT_EQ(first.Status().RecoveryUntil, start.Add(seconds(600)));
  // The end of the window is also in the marker on disk, and that is where a restart gets it from.
  EXPECT_EQ(ReadMarker(dir).recovery_until, start.Add(seconds(600)));
  Result<netaddr::IPText> refused = first.Project("a.test", "8.8.8.8");
  ASSERT_FALSE(refused);
  // The error has its own identity, so a caller can tell this refusal from other failures. It is
  // the regular course of the window, and no line is logged for it.
  EXPECT_TRUE(errors::Is(refused.error(), ErrFakeIPPersistenceUnavailable));
  EXPECT_TRUE(first.lines->empty());
  first.Close();

  // A restart inside the window keeps its end rather than starting a new one.
  clock.Advance(seconds(100));
  CacheRun second = StartCache(clock, dir, {.previously_used = true});
  EXPECT_EQ(second.Status().State, "recovering");
  // 100 s have passed. Starting a new window would give start + 700, and a process that restarts
  // often would then never become ready.
  EXPECT_EQ(second.Status().RecoveryUntil, start.Add(seconds(600)));
  // 100 + 500 reaches the end of the window exactly, and the end itself already counts as over.
  clock.Advance(seconds(500));
  // This projection ends the window. The checks after it see the status, the recovery time and the
  // marker on disk all cleared by it.
  EXPECT_TRUE(second.Project("a.test", "8.8.8.8"));
  EXPECT_EQ(second.Status().State, "ready");
  EXPECT_TRUE(second.Status().RecoveryUntil.IsZero());
  EXPECT_TRUE(ReadMarker(dir).recovery_until.IsZero());
  EXPECT_TRUE(second.lines->empty());
  second.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease_count 1\nscope 0\n");

  // A restart after a window that no publication ended is ready at once.
  const fs::path other = tmp / "other";
  CacheRun third = StartCache(clock, other, {.previously_used = true});
  EXPECT_EQ(third.Status().State, "recovering");
  third.Close();
  // One second past the end. No projection was made in the third run, so the marker still carries
  // the old end time, and start-up has to see by itself that it has passed.
  clock.Advance(seconds(601));
  CacheRun fourth = StartCache(clock, other, {.previously_used = true});
  EXPECT_EQ(fourth.Status().State, "ready");
  EXPECT_TRUE(fourth.Project("a.test", "8.8.8.8"));
  EXPECT_TRUE(fourth.lines->empty());
  fourth.Close();
}

// Each damage makes the whole cache rejected: reset with one WARN line, a recovery window (the
// directory was used), nothing restored.
TEST_F(FakeIPCacheTest, ADamagedOrInconsistentCacheIsRejectedWhole) {
  // Changes the lowest bit of one byte, offset bytes after the first place where near occurs. With
  // an empty near the count starts at the beginning of the file.
  auto flip_in_file = [](const fs::path& db, std::string_view near, size_t offset) {
    std::string bytes = velto::testing::ReadFile(db);
    const size_t at = near.empty() ? 0 : bytes.find(near);
    ASSERT_NE(at, std::string::npos);
    bytes[at + offset] ^= 0x01;
    velto::testing::WriteFile(db, bytes);
  };
  // damage runs on a closed cache with two leases. It may change the files, the clock or nothing
  // at all, when max_entries alone makes the same cache unacceptable.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir, FakeClock& clock)> damage;
    int64_t max_entries = 0;
  };
  const std::vector<Case> cases = {
      {"the marker's nonce differs",
       [](const fs::path& d, FakeClock& clk) {
         // The marker is properly sealed, has the supported version and is dated now. What is
         // wrong with it is that its nonce no longer agrees with the database.
         ASSERT_TRUE(writeFakeIPCacheMarker(
             d / "namespace.json",
             fakeIPCacheEncode(fakeIPCacheMarker{
                 .version = 1, .nonce = std::string(32, '0'), .written_at = clk.Now()})));
       }},
      {"a 4097-byte value",
       [](const fs::path& d, FakeClock&) {
         // A lease that would pass every other check, padded with a key nobody reads.
         EditDB(d, [](fakeIPKV::Tx& tx) -> Status {
           // The stored size limit is 4096 bytes, so this value is one byte too long.
           Result<fakeIPCacheLease> l = FirstLease(tx);
           if (!l) return Fail(l.error());
           std::string payload = json::Marshal(*l);
           payload.pop_back();
           payload += ",\"pad\":\"\"}";
           // The value is sealed once with an empty pad to learn its length, and the difference to
           // 4097 is the number of characters to add.
           const size_t pad = 4097 - fakeIPCacheSeal(payload).size();
           // size() - 2 is the place between the two quotes of the empty pad, before the closing
           // quote and brace, so the payload stays valid JSON.
           payload.insert(payload.size() - 2, std::string(pad, 'x'));
           EXPECT_EQ(fakeIPCacheSeal(payload).size(), 4097u);
           return Done(tx.Put("leases", l->fake, fakeIPCacheSeal(payload)));
         });
       }},
      {"a key unlike its fake",
       [](const fs::path& d, FakeClock&) {
         EditDB(d, [](fakeIPKV::Tx& tx) -> Status {
           Result<fakeIPCacheLease> l = FirstLease(tx);
           if (!l) return Fail(l.error());
           if (Result<bool> r = tx.Delete("leases", l->fake); !r) return Fail(r.error());
           return Done(tx.Put("leases", "198.18.0.9", fakeIPCacheEncode(*l)));
         });
       }},
      {"two leases with one projection key",
       [](const fs::path& d, FakeClock&) {
         EditDB(d, [](fakeIPKV::Tx& tx) -> Status {
           Result<fakeIPCacheLease> l = FirstLease(tx);
           if (!l) return Fail(l.error());
           // Key and record agree on the new address, but the real address, name and scope are
           // those of the first lease. The same question would then have two answers.
           l->fake = "198.18.0.9";
           if (Result<bool> r = tx.Put("leases", l->fake, fakeIPCacheEncode(*l)); !r) {
             return Fail(r.error());
           }
           // The count goes up with the added row, from 2 to 3. Otherwise the wrong count would
           // already reject the cache and the duplicate would go untested.
           return EditOwner(tx, [](fakeIPCacheMeta& m) { ++m.lease_count; });
         });
       }},
      {"a wrong lease_count",
       [](const fs::path& d, FakeClock&) {
         EditDB(d, [](fakeIPKV::Tx& tx) {
           // The owner record now claims 3 leases while the table holds 2.
           return EditOwner(tx, [](fakeIPCacheMeta& m) { ++m.lease_count; });
         });
       }},
      {"more rows than MaxEntries", [](const fs::path&, FakeClock&) {}, 1},
      {"the clock set back before written_at",
       [](const fs::path&, FakeClock& clk) { clk.Set(clk.Now().Add(-seconds(3600))); }},
      {"a byte flipped inside a stored value",
       [&](const fs::path& d, FakeClock&) {
         // The text up to the name is 10 bytes long, so offset 11 hits the dot of b.test and makes
         // it a slash. The JSON stays readable, and the digest is what no longer fits.
         flip_in_file(d / "identities.db", "\"domain\":\"b.test\"", 11);
       }},
      {"a byte flipped in the file header",
       [&](const fs::path& d, FakeClock&) { flip_in_file(d / "identities.db", "", 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path d = t / "fake-ip";
    FakeClock clk;
    // Two leases are needed: one sound lease beside the damaged one shows that nothing is restored
    // in part, and two rows exceed a limit of 1.
    const netaddr::IPText a = WriteCache(clk, d, {"a.test", "b.test"});
    c.damage(d, clk);
    // Moves the second start away from the time of writing, so the expected window shows that it
    // is counted from the start and not from the last write.
    clk.Advance(seconds(10));

    CacheRun second = StartCache(clk, d, {.max_entries = c.max_entries});
    EXPECT_EQ(second.Status().State, "recovering");
    EXPECT_EQ(second.Status().RecoveryUntil, clk.Now().Add(seconds(600)));
    EXPECT_EQ(second.Status().Recovered, 0);
    EXPECT_EQ(*second.lines,
              std::vector<std::string>{"WARN fake-IP cache rejected; namespace recovery required"});
    // The lease of a.test is gone even in the cases where the damage was somewhere else.
    EXPECT_EQ(second.Found(a), "");
    // After the window the database is made anew.
    clk.Advance(seconds(600));
    // The window ends exactly now. The old numbering is lost with the cache, so c.test gets the
    // first address again. That is acceptable because the window has outlasted the old leases.
    EXPECT_TRUE(second.Project("c.test", "9.9.9.9"));
    EXPECT_EQ(second.Status().State, "ready");
    second.Close();
    EXPECT_EQ(ReadWithPython(d / "identities.db"),
              "tables leases metadata\nlease 198.18.0.0\nlease_count 1\nscope 0\n");
    ExpectPrivate(d);
  }
}

// What start-up cannot get past: nothing restored, new leases refused.
TEST_F(FakeIPCacheTest, UnsupportedVersionAndUnprotectableFiles) {
  // Unlike a damaged cache, these do not lead to a recovery window: the state is unsupported or
  // unavailable, and Error names the kind.
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;
    std::string state, error;
    std::vector<std::string> lines;
  };
  const std::string perm_line =
      "WARN fake-IP cache unavailable kind=permissions; required projections fail closed";
  const std::vector<Case> cases = {
      {"an owner record of version 2",
       [](const fs::path& d) {
         // The record is sealed again after the change, so it is sound apart from a version this
         // code does not know. No line is logged in this case.
         EditDB(d, [](fakeIPKV::Tx& tx) {
           return EditOwner(tx, [](fakeIPCacheMeta& m) { m.version = 2; });
         });
       },
       "unsupported",
       "version",
       {}},
      {"the directory is a symbolic link",
       [](const fs::path& d) {
         // The real directory with its valid files stays reachable through the link. It is refused
         // because it is a link, not because something is missing.
         fs::rename(d, d.string() + "-real");
         fs::create_directory_symlink(d.string() + "-real", d);
       },
       "unavailable",
       "permissions",
       {perm_line}},
      {"namespace.json is a directory",
       [](const fs::path& d) {
         // A directory cannot be read or replaced like the regular file that belongs here, so
         // start-up stops at it and does not clear it away.
         fs::remove(d / "namespace.json");
         fs::create_directory(d / "namespace.json");
       },
       "unavailable",
       "permissions",
       {perm_line}},
      {"identities.db is a symbolic link",
       [](const fs::path& d) {
         // The link leads to the unchanged database in the same directory, so its contents cannot
         // be the reason for the refusal.
         fs::rename(d / "identities.db", d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / "identities.db");
       },
       "unavailable",
       "permissions",
       {perm_line}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path d = t / "fake-ip";
    FakeClock clk;
    const netaddr::IPText a = WriteCache(clk, d, {"a.test"});
    c.setup(d);

    CacheRun second = StartCache(clk, d);
    EXPECT_EQ(second.Status().State, c.state);
    EXPECT_EQ(second.Status().Error, c.error);
    EXPECT_EQ(*second.lines, c.lines);
    EXPECT_EQ(second.Found(a), "");
    // The store keeps running without its cache, but it must not hand out an address it cannot
    // record, since the next process could give that address to another name.
    Result<netaddr::IPText> refused = second.Project("b.test", "8.8.4.4");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::Is(refused.error(), ErrFakeIPPersistenceUnavailable));
    EXPECT_EQ(*second.lines, c.lines) << "a refused projection logs nothing more";
    second.Close();
  }
}

TEST_F(FakeIPCacheTest, AnExpiredLeaseLeavesTheTableAtTheNextPublication) {
  CacheRun first = StartCache(clock, dir);
  ASSERT_TRUE(first.Project("old.test", "8.8.8.8"));
  // old.test and kept.test get their leases 300 s apart. A lease lives 600 s although the TTL of
  // the answer is 60 s, so at the restart, 700 s after the first lease, just the second is alive.
  clock.Advance(seconds(300));
  const netaddr::IPText kept = *first.Project("kept.test", "8.8.4.4");
  first.Close();

  clock.Advance(seconds(400));  // old.test ended 100 s ago, kept.test has 200 s left
  CacheRun second = StartCache(clock, dir);
  // The expired row is still in the table and is neither counted nor restored. It is no fault
  // either, so the state of the cache does not suffer from it.
  EXPECT_EQ(second.Status().Recovered, 1);
  EXPECT_EQ(second.Found(kept), "kept.test");
  second.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease 198.18.0.1\nlease_count 2\nscope 0\n")
      << "an expired lease stays until a publication";
  second = StartCache(clock, dir);
  EXPECT_EQ(S(*second.Project("new.test", "1.1.1.1")), "198.18.0.2");
  second.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.1\nlease 198.18.0.2\nlease_count 2\nscope 0\n");
}

// Changing the account raises the scope number and leaves the old rows in place. They keep their
// addresses occupied without answering a lookup, so a client with an old answer is not led to a
// name of the new account.
TEST_F(FakeIPCacheTest, AnotherAccountKeepsTheOldAddressesOutOfReachAndInUse) {
  CacheRun first = StartCache(clock, dir, {.account = kAlice});
  const netaddr::IPText a = *first.Project("a.test", "8.8.8.8");
  first.Close();

  CacheRun second = StartCache(clock, dir, {.account = kBob});
  EXPECT_EQ(second.Status().State, "ready");
  EXPECT_EQ(second.Status().Recovered, 0);
  EXPECT_EQ(second.Found(a), "") << "a lease of the old scope";
  // Same name and same real address as under the first account. The scope is part of what
  // identifies a lease, so this is a new one.
  const netaddr::IPText again = *second.Project("a.test", "8.8.8.8");
  EXPECT_NE(S(again), S(a)) << "the old scope's address stays taken";
  second.Close();
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease 198.18.0.1\nlease_count 2\nscope 1\n");

  // The same account again finds its lease; with a retire before start-up it moves on once more.
  CacheRun third = StartCache(clock, dir, {.account = kBob});
  // One of the two rows belongs to the present scope, and that is the one counted.
  EXPECT_EQ(third.Status().Recovered, 1);
  EXPECT_EQ(third.Found(again), "a.test");
  third.Close();
  // The account is the same as before, and the retire flag alone moves the scope on. It has to be
  // given before attaching, so that start-up already leaves out the leases of the old scope.
  CacheRun fourth = StartCache(clock, dir, {.account = kBob, .before_attach = [](FakeIPOwner& o) {
                                              EXPECT_FALSE(o.UpdateAccountScope(kBob, true));
                                            }});
  EXPECT_EQ(fourth.Status().Recovered, 0);
  EXPECT_EQ(fourth.Found(again), "");
  fourth.Close();
  // The new scope number is on disk although this run made no projection. Without that, the next
  // start would find the retired leases again.
  EXPECT_EQ(ReadWithPython(dir / "identities.db"),
            "tables leases metadata\nlease 198.18.0.0\nlease 198.18.0.1\nlease_count 2\nscope 2\n");
}

TEST(FakeIPAccountScopeTest, StoredScopeMatchesTheCurrentOne) {
  const std::string d = "dev", d2 = "dev2", i = "id1", i2 = "id2", n = "num1", n2 = "num2";
  struct Case {
    fakeIPCacheAccount stored;
    fakeip::FakeIPAccountScope current;
    bool match;
  };
  // The device must be given and equal. Anonymous fits nothing but anonymous. Otherwise ID and
  // number are compared where both sides have them: one that differs rules the match out, and at
  // least one must agree. A stored ID therefore fits a current ID with a number added, but not a
  // current number alone, and a device without either fits nothing.
  const std::vector<Case> cases = {
      {{.device = d, .anonymous = true}, {.Device = d, .Anonymous = true}, true},
      {{.device = "", .anonymous = true}, {.Device = "", .Anonymous = true}, false},
      {{.device = d, .anonymous = true}, {.Device = d2, .Anonymous = true}, false},
      {{.device = d, .anonymous = true}, {.Device = d, .ID = i}, false},
      {{.device = d, .id = i}, {.Device = d, .ID = i}, true},
      {{.device = d, .id = i}, {.Device = d, .ID = i2}, false},
      {{.device = d, .id = i, .number = n}, {.Device = d, .ID = i, .Number = n2}, false},
      {{.device = d, .id = i}, {.Device = d, .ID = i, .Number = n}, true},
      {{.device = d, .number = n}, {.Device = d, .ID = i, .Number = n}, true},
      {{.device = d, .id = i}, {.Device = d, .Number = n}, false},
      {{.device = d}, {.Device = d}, false},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(cases[k].stored.Matches(cases[k].current), cases[k].match) << "case " << k;
  }
}

TEST(FakeIPCacheEnvelopeTest, TheDigestCoversThePayloadAsStored) {
  fakeIPCacheLease l{.fake = "198.18.0.1", .anchor = "8.8.8.8", .domain = "a.test", .scope = 2};
  // The round trip covers encoding, sealing, opening and decoding together.
  const std::string stored = fakeIPCacheEncode(l);
  fakeIPCacheLease back;
  ASSERT_TRUE(fakeIPCacheDecode(stored, back));
  EXPECT_EQ(back, l);

  // A payload written with an escape another writer would not use is still its own bytes.
  const std::string escaped = R"({"fake":"198.18.0.\u0031"})";
  ASSERT_TRUE(fakeIPCacheDecode(fakeIPCacheSeal(escaped), back));
  EXPECT_EQ(back.fake, "198.18.0.1");

  const std::string digest(64, '0');
  // An envelope of exactly n bytes.
  const auto sized = [](size_t n) {
    // 96 is the length of everything but the filling: 88 bytes for the envelope with its 64 digest
    // characters, and 8 for the payload around the x's. n must be at least 96, because the
    // subtraction is unsigned.
    return fakeIPCacheSeal("{\"d\":\"" + std::string(n - 96, 'x') + "\"}");
  };
  // Among these are a missing part, a payload that is no object, a digest of the right length that
  // does not fit, text after the envelope, an unknown key and one byte over the limit. Each has to
  // be refused with the same error, so a caller needs to know one kind.
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"payload":{}})",
      R"({"sha256":")" + digest + "\"}",
      R"({"payload":"x","sha256":")" + digest + "\"}",
      R"({"payload":{},"sha256":")" + digest + "\"}",
      fakeIPCacheSeal("{}") + " x",
      fakeIPCacheSeal("{}").insert(1, R"("extra":1,)"),
      fakeIPCacheSeal(R"({"a":1})").replace(12, 1, "2"),
      sized(4097),
  };
  // The limit itself is still accepted: 4096 bytes open and 4097 do not.
  EXPECT_EQ(sized(4096).size(), 4096u);
  EXPECT_TRUE(fakeIPCacheOpen(sized(4096)));
  for (const std::string& b : bad) {
    Result<std::string_view> r = fakeIPCacheOpen(b);
    EXPECT_FALSE(r) << b.substr(0, 80);
    if (!r) EXPECT_TRUE(errors::Is(r.error(), ErrInvalidFakeIPCache));
  }
  std::string upper = fakeIPCacheSeal("{}");
  // "sha256":" with its quotes and colon is 10 characters long, so k starts at the first digit and
  // runs to the closing quote. Nothing but the case of the digits changes.
  for (size_t k = upper.find("\"sha256\":\"") + 10; upper[k] != '"'; ++k) {
    upper[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[k])));
  }
  EXPECT_FALSE(fakeIPCacheOpen(upper)) << "upper-case digest";
}

// ---- other processes on the same directory ----

constexpr std::string_view kCacheChild = "fakeip-cache-child";

// A child owner on the system clock. Argument lines: the directory, the result file, the mode
// ("exit": close and exit; "wait": stay attached until killed), then "name real" pairs to
// project. The result file gets "state S", "kind K", "recovered N" and one "name fake" line per
// projection, and is written (renamed into place) only once all of them returned.
[[maybe_unused]] const bool kCacheChildRole = [] {
  // Runs while the binary's static objects are set up, before a test can start. In the normal test
  // process there is no argument and it returns at once. In a child it does not return: the child
  // exits or waits here, so no tests run in it.
  std::optional<std::string> arg = velto::testing::ChildArg(kCacheChild);
  if (!arg) return false;
  std::istringstream in(*arg);
  std::string d, result, mode, line;
  // The first three lines are taken in a fixed order, and what is left in the stream is read as
  // pairs further down.
  std::getline(in, d);
  std::getline(in, result);
  std::getline(in, mode);
  // Processes that follow each other must agree on the time for the lease ages to make sense, and
  // a fake clock exists inside one process alone.
  Clock& clock = SystemClock::Default();
  FakeIPStoreConfig cfg = DaemonPools(clock);
  std::unique_ptr<FakeIPOwner> owner = std::move(*NewFakeIPOwner(cfg));
  owner->ConfigurePersistence({.Directory = d, .Account = kAlice});
  std::shared_ptr<FakeIPStore> view = std::move(*owner->AttachRuntime(true, true));
  // Taken before the projections, so the result shows what start-up itself found.
  const FakeIPPersistenceStatus st = *view->Stats().Persistence;
  std::ostringstream out;
  out << "state " << st.State << "\nkind " << st.Error << "\nrecovered " << st.Recovered << "\n";
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find(' '));
    const std::string real = line.substr(line.find(' ') + 1);
    Result<FakeIPAnswer> a = view->ProjectAnswerAtGeneration(
        Q(name), {{.Real = A(real), .Action = RouteAction::Proxy, .TTL = seconds(60)}},
        view->ResolutionGeneration());
    // A refused projection is written as a word, so the parent can tell it from a line that is
    // missing.
    out << name << " " << (a ? S(a->Records.at(0).Fake) : "refused") << "\n";
  }
  // The parent waits for the path to appear. The rename makes the complete file appear in one
  // step, so it cannot read half a result.
  velto::testing::WriteFile(result + ".tmp", out.str());
  fs::rename(result + ".tmp", result);
  // No Close on this path. Whatever the parent finds after the kill must have been on disk when
  // the projections returned.
  if (mode == "wait") {
    for (;;) ::pause();
  }
  owner->Close();
  // Ends the process without running static destructors or going on to the test runner.
  _exit(0);
}();

// The key ends at the first space and the rest is the value. "kind " without an error thus gives
// an empty value, and a repeated key keeps its last line.
std::map<std::string, std::string> ReadChildResult(const fs::path& p) {
  std::map<std::string, std::string> m;
  std::istringstream in(velto::testing::ReadFile(p));
  std::string line;
  while (std::getline(in, line))
    m[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
  return m;
}

class FakeIPCacheProcessTest : public ::testing::Test {
 protected:
  // Starts a child and waits for its result.
  std::map<std::string, std::string> Child(std::string_view mode, const std::string& pairs,
                                           pid_t* pid = nullptr) {
    // Each child gets a result file of its own. With a shared name the wait would end at once on
    // the file of the previous child.
    const fs::path result = tmp / ("result-" + std::to_string(++children_));
    const pid_t p =
        velto::testing::SpawnSelf(kCacheChild, dir.string() + "\n" + result.string() + "\n" +
                                                   std::string(mode) + "\n" + pairs);
    EXPECT_TRUE(velto::testing::WaitForPath(result));
    // With pid given, the child is left running and the caller has to kill it. Without it, the
    // child must end by itself, so the mode has to be "exit"; with "wait" this would wait for a
    // process that stays.
    if (pid != nullptr) {
      *pid = p;
    } else {
      EXPECT_EQ(velto::testing::WaitExit(p), 0);
    }
    return ReadChildResult(result);
  }
  // SIGKILL cannot be caught, so the child has no chance to flush or close. Waiting for it makes
  // sure the process is gone, and its locks with it, before the next one starts.
  void Kill(pid_t pid) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(velto::testing::WaitExit(pid), -SIGKILL);
  }
  // Holds after each test, including those with a kill: the independent reader must be able to
  // read the database, and the modes must still be private. The reader's failures are recognised
  // by the word "exit".
  void TearDown() override {
    if (fs::exists(dir / "identities.db")) {
      EXPECT_EQ(ReadWithPython(dir / "identities.db").find("exit"), std::string::npos)
          << ReadWithPython(dir / "identities.db");
    }
    ExpectPrivate(dir);
  }

  TempDir tmp;
  fs::path dir = tmp / "fake-ip";
  int children_ = 0;
};

TEST_F(FakeIPCacheProcessTest, TheNextProcessGetsTheSameAddresses) {
  std::map<std::string, std::string> a =
      Child("exit", "a.test 8.8.8.8\nb.test 8.8.4.4\nc.test 1.1.1.1");
  EXPECT_EQ(a["state"], "ready") << a["kind"];
  EXPECT_EQ(a["a.test"], "198.18.0.0");
  std::map<std::string, std::string> b =
      Child("exit", "c.test 1.1.1.1\na.test 8.8.8.8\nb.test 8.8.4.4\nd.test 9.9.9.9");
  EXPECT_EQ(b["recovered"], "3");
  for (const char* n : {"a.test", "b.test", "c.test"}) EXPECT_EQ(b[n], a[n]) << n;
  EXPECT_EQ(b["d.test"], "198.18.0.3");
}

TEST_F(FakeIPCacheProcessTest, AKilledProcessLeavesItsLeaseForTheNext) {
  pid_t pid = -1;
  std::map<std::string, std::string> a = Child("wait", "a.test 8.8.8.8", &pid);
  EXPECT_EQ(a["a.test"], "198.18.0.0");
  Kill(pid);
  // b.test is asked first and still gets .1, because .0 was taken again for a.test at start-up,
  // before its name was asked.
  std::map<std::string, std::string> b = Child("exit", "b.test 8.8.4.4\na.test 8.8.8.8");
  EXPECT_EQ(b["state"], "ready");
  EXPECT_EQ(b["recovered"], "1");
  EXPECT_EQ(b["a.test"], "198.18.0.0");
  EXPECT_EQ(b["b.test"], "198.18.0.1");
}

// Two obstacles with different kinds: another owner of the directory gives busy_or_lock, and a
// foreign lock on the database file alone gives busy. In both cases start-up reports unavailable
// and does not wait for the holder.
TEST_F(FakeIPCacheProcessTest, AHeldDirectoryOrDatabaseEndsStartUpAtOnce) {
  pid_t pid = -1;
  std::map<std::string, std::string> holder = Child("wait", "a.test 8.8.8.8", &pid);
  EXPECT_EQ(holder["state"], "ready");
  std::map<std::string, std::string> second = Child("exit", "b.test 8.8.4.4");
  EXPECT_EQ(second["state"], "unavailable");
  EXPECT_EQ(second["kind"], "busy_or_lock");
  EXPECT_EQ(second["b.test"], "refused");
  // The first holder has to go before the second half, or its hold on the directory would hide the
  // lock on the database.
  Kill(pid);

  // A foreign user of the database file: an exclusive lock taken by a write.
  Result<velto::testing::PipedChild> py =
      velto::testing::SpawnPiped({"/usr/bin/python3", "-c",
                                  "import sqlite3,sys\n"
                                  "db=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                  "db.execute('PRAGMA locking_mode=EXCLUSIVE')\n"
                                  "db.execute('CREATE TABLE IF NOT EXISTS foreign_holder (x)')\n"
                                  "db.execute('INSERT INTO foreign_holder VALUES (1)')\n"
                                  "print('held',flush=True)\n"
                                  "sys.stdin.read()\n",
                                  (dir / "identities.db").string()},
                                 false);
  ASSERT_TRUE(py) << py.error().Message();
  char buf[5] = {};
  // Waits for the script's word that it has the lock. Starting the child earlier would leave it
  // open which of the two gets the database first.
  ASSERT_EQ(::read(py->stdout_fd, buf, 4), 4);
  EXPECT_EQ(std::string(buf), "held");
  std::map<std::string, std::string> third = Child("exit", "b.test 8.8.4.4");
  EXPECT_EQ(third["state"], "unavailable");
  EXPECT_EQ(third["kind"], "busy");
  ::close(py->stdin_fd);
  // Closing its standard input ends the script's read, and it leaves with code 0 and gives the
  // lock back. TearDown needs the database free for its own reader.
  EXPECT_EQ(velto::testing::WaitExit(py->pid), 0);
  ::close(py->stdout_fd);
}

// A child that projects from several threads at once, each answer handed over through
// ProjectAnswerAtGenerationThen, so that the projections share commits. Argument lines: the
// directory, the answer log, threads, names per thread. Every answer is appended to the log
// ("name fake") inside its completion, before its caller could use it; once 600 are in,
// "<log>.ready" appears; the child then goes on and, when all are answered, waits until killed.
constexpr std::string_view kBurstChild = "fakeip-cache-burst";
// Like the other child role, this decides during static initialisation whether the process is a
// child, and in a child it does not return.
[[maybe_unused]] const bool kBurstChildRole = [] {
  std::optional<std::string> arg = velto::testing::ChildArg(kBurstChild);
  if (!arg) return false;
  const std::vector<std::string> a = velto::testing::ChildArgLines(*arg);
  const std::string log = a.at(1);
  const int threads = std::stoi(a.at(2)), per = std::stoi(a.at(3));
  FakeIPStoreConfig cfg = DaemonPools(SystemClock::Default());
  std::unique_ptr<FakeIPOwner> owner = std::move(*NewFakeIPOwner(cfg));
  owner->ConfigurePersistence({.Directory = a.at(0), .Account = kAlice});
  std::shared_ptr<FakeIPStore> view = std::move(*owner->AttachRuntime(true, true));
  // With O_APPEND each write goes to the end of the file, so threads that share the descriptor do
  // not overwrite each other. One write call per line keeps name and address together.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < per; ++k) {
        // Every third name is asked by two threads at once: both must get one address.
        const std::string name =
            k % 3 == 0 ? "shared" + std::to_string(k) + ".test"
                       : "t" + std::to_string(t) + "-" + std::to_string(k) + ".test";
        // The thread waits for its own answer before it asks again, so there are at most as many
        // projections under way as threads. The wait also keeps name and done alive while the
        // completion uses them by reference.
        std::promise<void> done;
        view->ProjectAnswerAtGenerationThen(
            Q(name),
            {{.Real = A("8.8." + std::to_string(k % 200) + ".1"),
              .Action = RouteAction::Proxy,
              .TTL = seconds(60)}},
            view->ResolutionGeneration(), [&](Result<FakeIPAnswer> r) {
              if (r) {
                const std::string line = name + " " + S(r->Records.at(0).Fake) + "\n";
                (void)!::write(fd, line.data(), line.size());
                // The increment is atomic and gives each answer its own number, so one thread
                // alone sees 600 and the ready file is made once, with the others still
                // projecting.
                if (++answered == 600) {
                  velto::testing::WriteFile(log + ".tmp", "");
                  fs::rename(log + ".tmp", log + ".ready");
                }
              }
              done.set_value();
            });
        done.get_future().wait();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // Stays attached without closing, so that the parent's kill is the end of the process even if it
  // comes after the last answer.
  for (;;) ::pause();
}();

// Killed while its threads still project, the burst child leaves on disk every lease it had
// answered, each at the address it answered, and no address answered for two names.
TEST_F(FakeIPCacheProcessTest, EveryAnsweredLeaseOfConcurrentProjectionsSurvivesAKill) {
  const fs::path log = tmp / "answers";
  // Four threads with 3000 names each make 12000 answers, far more than the 600 the parent waits
  // for, so that the kill falls into running work.
  const pid_t pid = velto::testing::SpawnSelf(
      kBurstChild, dir.string() + "\n" + log.string() + "\n4\n3000");
  ASSERT_TRUE(velto::testing::WaitForPath(fs::path(log.string() + ".ready")));
  Kill(pid);

  // Two maps for the two directions: one finds a name with two addresses, the other an address
  // with two names. Shared names appear in the log once per thread that asked, and each time the
  // address must be the same.
  std::map<std::string, std::string> fakeOf, nameOf;
  std::istringstream in(velto::testing::ReadFile(log));
  std::string name, fake;
  while (in >> name >> fake) {
    auto [it, fresh] = fakeOf.emplace(name, fake);
    EXPECT_EQ(it->second, fake) << name << " answered with two addresses";
    auto [jt, unused] = nameOf.emplace(fake, name);
    EXPECT_EQ(jt->second, name) << fake << " answered for two names";
  }
  // With 600 answers spread evenly, each of the four threads has 150: 50 shared names and 100 of
  // its own. That is 50 + 400 = 450 different names; the bound leaves room for an uneven spread.
  ASSERT_GE(fakeOf.size(), 400u);

  // The system clock again, as in the child, so that the leases are a few seconds old and not
  // expired.
  CacheRun next = StartCache(SystemClock::Default(), dir);
  ASSERT_EQ(next.Status().State, "ready");
  // More may come back than were answered, because a lease can be on disk when the kill arrives
  // before its line is in the log. Fewer would mean that an answer went out before its lease was
  // stored.
  EXPECT_GE(next.Status().Recovered, static_cast<int64_t>(fakeOf.size()));
  for (const auto& [n, f] : fakeOf) EXPECT_EQ(next.Found(A(f)), n) << f;
  next.Close();
}

// The store keeps its statements prepared across transactions: a bucket dropped and made again,
// a failed transaction and a moved store must all leave the next transaction working on what is
// in the file now.
TEST(FakeIPKV, ReusedStatementsFollowTheFileAcrossDropsFailuresAndMoves) {
  TempDir tmp;
  Result<fakeIPKV> made = fakeIPKV::Create(tmp / "kv.db");
  ASSERT_TRUE(made) << made.error().Message();
  fakeIPKV kv = std::move(*made);
  auto value = [&](std::string_view key) {
    std::optional<std::string> out;
    Status s = kv.Read([&](fakeIPKV::Tx& tx) -> Status {
      Result<std::optional<std::string>> v = tx.Get("leases", key);
      if (!v) return Fail(v.error());
      out = *v;
      return {};
    });
    return s ? out.value_or("<none>") : "<error>";
  };
  ASSERT_TRUE(kv.Update([](fakeIPKV::Tx& tx) -> Status {
    if (Status s = tx.CreateBucket("leases"); !s) return s;
    return Done(tx.Put("leases", "a", "1"));
  }));
  EXPECT_EQ(value("a"), "1");

  // A failed transaction rolls back and leaves no statement holding it open.
  Status failed = kv.Update([](fakeIPKV::Tx& tx) -> Status {
    // The Put succeeds inside the transaction, and the error returned afterwards must undo it. The
    // next read still finds "1", and it also shows that the failed transaction is not left open.
    if (Result<bool> r = tx.Put("leases", "a", "2"); !r) return Fail(r.error());
    return Fail(Error::New("stop"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(value("a"), "1");

  ASSERT_TRUE(kv.Update([](fakeIPKV::Tx& tx) { return tx.DropBucket("leases"); }));
  EXPECT_EQ(value("a"), "<error>");  // the cached statement reads a table that is gone
  Result<bool> existed = false;
  // The bucket has its old name but is a new table. A statement prepared for the old one has to
  // work on the new one here, within the transaction that creates it.
  ASSERT_TRUE(kv.Update([&](fakeIPKV::Tx& tx) -> Status {
    if (Status s = tx.CreateBucket("leases"); !s) return s;
    existed = tx.Put("leases", "a", "3");
    return Done(existed);
  }));
  ASSERT_TRUE(existed);
  // Put reports whether the key was there before. The answer is no, so the entry "a" from before
  // the drop did not come back.
  EXPECT_FALSE(*existed);
  EXPECT_EQ(value("a"), "3");

  // Moves the store out and back into the same variable. The prepared statements have to move
  // along with the database, and assigning to a store that was moved from must work.
  fakeIPKV moved = std::move(kv);
  kv = std::move(moved);
  ASSERT_TRUE(kv.Update([](fakeIPKV::Tx& tx) { return Done(tx.Put("leases", "b", "4")); }));
  std::vector<std::pair<std::string, std::string>> rows;
  ASSERT_TRUE(kv.Read([&](fakeIPKV::Tx& tx) -> Status {
    Result<std::vector<std::pair<std::string, std::string>>> r = tx.Scan("leases");
    if (!r) return Fail(r.error());
    rows = *r;
    return {};
  }));
  // "a" was written before the moves and "b" after them; finding both shows that the moved store
  // still works on the same file.
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "4"}}));
}

}  // namespace
}  // namespace velto::split
