/*
 * Exercises atomic file replacement, the bounded read and directory creation against a real file
 * system. The binary also plays the writer process: a namespace-scope initializer looks for a role
 * argument and, when it finds one, loops over replacements and leaves through _exit, so no test
 * runs in the child. The kill test starts that child, waits for its ready file, kills it after a
 * random delay and inspects what is left on disk. The other tests call the functions in process,
 * and change the umask, a signal disposition or the file-size limit around the call, since these
 * are process-wide.
 */
#include "platform/file/atomic_file.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velto::testing::TempDir;

constexpr std::string_view kWriterRole = "atomic-writer";
// One mebibyte makes a replacement long enough for a kill to land inside it, and is far above the
// 64 KiB limit that the failure test sets.
constexpr size_t kBig = 1 << 20;

// Writer child: replaces the file over and over with alternating whole contents, announcing
// itself once the first replacement is done, until it is killed (or gives up after a minute).
[[maybe_unused]] const bool kWriterChild = [] {
  // Without the role argument the initializer returns at once and the process goes on as the
  // ordinary test run.
  std::optional<std::string> arg = testing::ChildArg(kWriterRole);
  if (!arg) return false;
  const fs::path target = *arg;
  // Index 0 is 'B' because the parent seeds the target with 'A': even values of i write 'B', odd
  // ones 'A', so the first replacement already changes the content.
  const std::string contents[2] = {std::string(kBig, 'B'), std::string(kBig, 'A')};
  auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int i = 0; std::chrono::steady_clock::now() < stop; ++i) {
    if (!WriteFileAtomic(target, contents[i % 2])) _exit(2);
    // This name does not begin with the ".state.json.tmp-" prefix, so the parent does not count it
    // as a leftover.
    if (i == 0) velto::testing::WriteFile(target.string() + ".ready", "");
  }
  // Running out of time ends with status 0, which the parent's comparison with -SIGKILL reports as
  // a failure, just like the 2 of a failed write.
  _exit(0);
}();

// Keeps the permission, setuid, setgid and sticky bits and drops the file type. lstat looks at a
// link itself, not at its target. A failed lstat gives 0, which matches none of the modes expected
// here, so a missing path fails the comparison.
mode_t ModeOf(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sorted, because directory_iterator gives no fixed order. Dot files are included, which is how
// stray temporary files show up.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the process umask for a scope, to show that requested modes are exact.
class ScopedUmask {
 public:
  // umask returns the previous mask as it sets the new one, so one call both saves and changes it.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFileAtomicTest, KilledWriterLeavesOldOrNewContentNeverAMix) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  const fs::path ready = dir / "state.json.ready";
  const std::string a(kBig, 'A'), b(kBig, 'B');
  ASSERT_TRUE(WriteFileAtomic(target, a));

  // Each round waits 0 to 30 ms from a fresh random seed, so the kills fall at different points of
  // a replacement and differ from run to run.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);
  for (int round = 0; round < 20; ++round) {
    // A ready file left by the previous round would end the wait below before the new child has
    // written anything.
    fs::remove(ready);
    pid_t pid = testing::SpawnSelf(kWriterRole, target.string());
    ASSERT_TRUE(testing::WaitForPath(ready)) << "writer never started";
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Reaping the child here also means that no writer is active while the target is read.
    ASSERT_EQ(testing::WaitExit(pid), -SIGKILL) << "writer ended before it was killed";

    const std::string got = velto::testing::ReadFile(target);
    ASSERT_TRUE(got == a || got == b) << "round " << round << ": " << got.size() << " bytes, "
                                      << std::count(got.begin(), got.end(), 'A') << " of them 'A'";
  }
  // Kills that land between creating and renaming the temporary file leave it behind (the
  // daemon's start-up removes such files); at least some kills must have hit that window, or this
  // test did not exercise the replacement at all.
  int leftovers = 0;
  for (const std::string& name : Names(dir.path()))
    leftovers += name.starts_with(".state.json.tmp-");
  EXPECT_GT(leftovers, 0);
}

// Under umask 077 a plain open asking for 0644 would yield 0600, so the 0644 round shows that the
// requested mode is applied in full. The parents are 0700 whichever mode the file gets.
TEST(WriteFileAtomicTest, SetsExactModesAndCreatesPrivateParents) {
  TempDir dir;
  ScopedUmask umask(077);
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    const fs::path target = dir / "a" / "b" / "state.json";
    // Makes the second round create both parents again.
    fs::remove_all(dir / "a");
    ASSERT_TRUE(WriteFileAtomic(target, "old", {.mode = mode, .create_parent = true}));
    // The parents exist by now, so this replacement works without create_parent; its mode must be
    // given again, as it is a new call with its own options.
    ASSERT_TRUE(WriteFileAtomic(target, "new", {.mode = mode}));
    EXPECT_EQ(velto::testing::ReadFile(target), "new");
    EXPECT_EQ(ModeOf(target), mode);
    EXPECT_EQ(ModeOf(dir / "a"), 0700u);
    EXPECT_EQ(ModeOf(dir / "a" / "b"), 0700u);
    EXPECT_THAT(Names(dir / "a" / "b"), ::testing::ElementsAre("state.json"));
  }

  // Without create_parent a missing directory is an error, and nothing is created.
  Status s = WriteFileAtomic(dir / "missing" / "state.json", "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(errors::CodeOf(s.error()), std::errc::no_such_file_or_directory);
  EXPECT_THAT(s.error().Message(), StartsWith("create temp file: open "));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Failures that can be provoked as root too: the rename hits a directory, or the write exceeds the
// process's file-size limit.
TEST(WriteFileAtomicTest, FailureKeepsOldTargetAndRemovesTempFile) {
  struct Case {
    std::string name;
    bool target_is_dir;
    std::string message_prefix;
    std::errc code;
  };
  const Case cases[] = {
      {"rename onto directory", true, "rename temp state file: rename ", std::errc::is_a_directory},
      {"write over size limit", false, "write temp state file: write ", std::errc::file_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "state.json";
    if (c.target_is_dir) {
      fs::create_directory(target);
      velto::testing::WriteFile(target / "inside", "kept");
    } else {
      velto::testing::WriteFile(target, "old content");
    }

    Status s;
    {
      rlimit old_limit;
      ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
      // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process. With the signal
      // ignored, write fails with EFBIG and the error path can be tested.
      auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
      if (!c.target_is_dir) {
        // Copying the old limits keeps the hard limit, so the soft one can be raised back without
        // privileges.
        rlimit small = old_limit;
        // With 1 MiB to write, the first 65536 bytes fit and a later write fails, so a partly
        // filled temporary file exists when the error occurs.
        small.rlim_cur = 64 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      }
      s = WriteFileAtomic(target, std::string(kBig, 'N'), {.what = "state file"});
      ::setrlimit(RLIMIT_FSIZE, &old_limit);
      ::signal(SIGXFSZ, old_handler);
    }

    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Message(), StartsWith(c.message_prefix));
    EXPECT_THAT(s.error().Message(), HasSubstr(dir.path().string() + "/"));
    EXPECT_EQ(errors::CodeOf(s.error()), c.code);
    EXPECT_THAT(Names(dir.path()), ::testing::ElementsAre("state.json"));
    if (c.target_is_dir) {
      EXPECT_EQ(velto::testing::ReadFile(target / "inside"), "kept");
    } else {
      EXPECT_EQ(velto::testing::ReadFile(target), "old content");
    }
  }
}

// The extra byte lets a caller detect a file over its limit: for ten bytes, max 9 returns ten,
// which is more than 9, while max 10 also returns ten, which is within the limit.
TEST(ReadFileTest, ReadsOneByteMoreThanTheLimit) {
  TempDir dir;
  velto::testing::WriteFile(dir / "ten", "0123456789");
  velto::testing::WriteFile(dir / "empty", "");
  // The odd 7 bytes keep the size off any round block boundary, so the last piece read is a short
  // one.
  const std::string big(3 * kBig + 7, 'x');
  velto::testing::WriteFile(dir / "big", big);
  struct Case {
    std::string file;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"ten", kUnlimited, "0123456789"},
      {"ten", 10, "0123456789"},
      {"ten", 9, "0123456789"},
      {"ten", 4, "01234"},
      {"ten", 0, "0"},
      {"empty", kUnlimited, ""},
      {"empty", 0, ""},
      {"big", kUnlimited, big},
      {"big", kBig, big.substr(0, kBig + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " max " + std::to_string(c.max));
    Result<std::string> got = ReadFile(dir / c.file, c.max);
    ASSERT_TRUE(got) << got.error().Message();
    // Comparing inside EXPECT_TRUE prints a size on failure instead of megabytes of text.
    EXPECT_TRUE(*got == c.want) << got->size() << " bytes";
  }

  Result<std::string> missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(errors::CodeOf(missing.error()), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
}

TEST(EnsureDirTest, CreatesWithExactModeAndRefusesWhatIsNotARealDirectory) {
  TempDir dir;
  ScopedUmask umask(077);
  fs::create_directory(dir / "real");
  // Set explicitly, because creation under umask 077 leaves the directory at 0700.
  fs::permissions(dir / "real", fs::perms(0755));
  fs::create_directory_symlink(dir / "real", dir / "link");
  velto::testing::WriteFile(dir / "file", "");

  // An empty sentinel or a zero code switches that check off for the row.
  struct Case {
    std::string path;
    bool ok;
    Error sentinel;
    std::errc code;
  };
  const Case cases[] = {
      {"new/nested/dir", true, {}, {}},
      {"new/nested/dir", true, {}, {}},  // second time: already there
      {"real", true, {}, {}},
      {"real/", true, {}, {}},
      {"link", false, ErrSymlink, {}},
      {"link/", false, ErrSymlink, {}},  // a trailing slash would make lstat follow the link
      {"file", false, {}, std::errc::not_a_directory},
      {"file/sub", false, {}, std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = EnsureDir(dir / c.path, 0750);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (c.ok) continue;
    if (c.sentinel) {
      EXPECT_TRUE(errors::Is(s.error(), c.sentinel)) << s.error().Message();
    }
    if (c.code != std::errc{}) {
      EXPECT_EQ(errors::CodeOf(s.error()), c.code);
    }
  }
  // Parents made on the way get the requested mode too; the umask alone would have cut 0750 to
  // 0700.
  EXPECT_EQ(ModeOf(dir / "new"), 0750u);
  EXPECT_EQ(ModeOf(dir / "new/nested/dir"), 0750u);
  EXPECT_EQ(ModeOf(dir / "real"), 0755u);  // an existing directory keeps its mode
}

}  // namespace
}  // namespace velto::platform
