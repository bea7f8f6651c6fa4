/*
 * Checks that the file lock excludes other processes and other threads, can be given up through a
 * context, and is released when it should be. The binary doubles as a counter child: a static
 * initializer finds its role argument, performs locked increments and exits before any test runs.
 * The tests observe the lock from outside the lock object, by a probe that opens the file anew and
 * tries to lock it, and by counting this process's descriptors under /proc to learn when a waiter
 * has opened the file. The probe works within one process because locks on separate open file
 * descriptions conflict.
 */
#include "platform/file/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file/atomic_file.h"
#include "support/child_process.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;
using velto::testing::TempDir;

constexpr std::string_view kCounterRole = "lock-counter";

// A read-modify-write of a counter file that is only correct when no one else does the same at
// the same time: the file is truncated before it is rewritten, and the pause widens the window.
bool IncrementCounter(const fs::path& counter) {
  Result<std::string> text = ReadFile(counter);
  if (!text) return false;
  int value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number. An empty file, as seen between another writer's truncation
  // and its write, fails the parse and returns false.
  if (ec != std::errc{} || end != text->data() + text->size()) return false;
  ::usleep(200);
  // If two processes both read 7, both write 8 and one increment is lost, so the final total falls
  // short.
  velto::testing::WriteFile(counter, std::to_string(value + 1));
  return true;
}

// Counter child: argument "<lock path>\n<counter path>\n<rounds>\n<ready path>".
[[maybe_unused]] const bool kCounterChild = [] {
  std::optional<std::string> arg = testing::ChildArg(kCounterRole);
  if (!arg) return false;
  std::istringstream in(*arg);
  std::string lock_path, counter, rounds_text, ready;
  std::getline(in, lock_path);
  std::getline(in, counter);
  std::getline(in, rounds_text);
  std::getline(in, ready);
  // Written before the first Acquire, since the parent holds the lock until it has seen every
  // ready file. After the Acquire it would not appear and the parent's wait would fail.
  velto::testing::WriteFile(ready, "");
  for (int i = 0, rounds = std::stoi(rounds_text); i < rounds; ++i) {
    // The lock lives for one pass of the loop: its destructor releases it after the increment,
    // which lets the other children in between rounds.
    Result<FileLock> lock = FileLock::Acquire(lock_path);
    // Statuses 2 and 3 tell a failed lock from a failed increment in the parent's output.
    if (!lock) _exit(2);
    if (!IncrementCounter(counter)) _exit(3);
  }
  _exit(0);
}();

// Whether another open file description could take the lock right now.
bool IsLockFree(const fs::path& path) {
  // There is no O_CREAT, so a missing lock file counts as not free.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // Zeroing matters beyond l_start: the F_OFD commands require l_pid to be 0.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  // When the lock is free the probe really takes it, and closing the descriptor gives it back.
  // Closing does not disturb a lock held through another open; with classic POSIX locks it would
  // drop all of this process's locks on the file.
  bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

TEST(FileLockTest, ProcessesContendingNeverOverlap) {
  TempDir dir;
  const fs::path lock_path = dir / "state.json.lock";
  const fs::path counter = dir / "counter";
  velto::testing::WriteFile(counter, "0");
  constexpr int kProcesses = 4, kRounds = 50;

  // Hold the lock until every child is about to contend, so that they all start together.
  Result<FileLock> gate = FileLock::Acquire(lock_path);
  ASSERT_TRUE(gate) << gate.error().Message();
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    fs::path ready = dir / ("ready-" + std::to_string(i));
    std::string arg = lock_path.string() + "\n" + counter.string() + "\n" +
                      std::to_string(kRounds) + "\n" + ready.string();
    children.push_back(testing::SpawnSelf(kCounterRole, arg));
    ASSERT_TRUE(testing::WaitForPath(ready));
  }
  gate->Unlock();

  for (pid_t pid : children) EXPECT_EQ(testing::WaitExit(pid, std::chrono::seconds(30)), 0);
  // Four children with 50 rounds each must reach exactly 200.
  EXPECT_EQ(velto::testing::ReadFile(counter), std::to_string(kProcesses * kRounds));
}

// Classic POSIX record locks belong to the process and would not keep its threads apart, so this
// test fails if the lock is built on them.
TEST(FileLockTest, ThreadsOfOneProcessExcludeEachOther) {
  TempDir dir;
  const fs::path lock_path = dir / "state.json.lock";
  constexpr int kThreads = 4, kRounds = 100;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> failures{0};
  int counter = 0;  // guarded by the file lock alone

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Result<FileLock> lock = FileLock::Acquire(lock_path);
        if (!lock) {
          ++failures;
          return;
        }
        // fetch_add returns the count before the addition, so anything but 0 means another thread
        // is inside.
        if (holders.fetch_add(1) != 0) ++overlaps;
        // Yielding between the read and the write invites another thread in; without exclusion,
        // updates would be lost and the total would miss 400.
        int seen = counter;
        std::this_thread::yield();
        counter = seen + 1;
        // Must come before the lock is destroyed at the end of the loop body, or the next holder
        // could still see 1 and count a false overlap.
        holders.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, kThreads * kRounds);
}

// How many of this process's descriptors name path: a waiter has opened the lock file once it
// is past its first check of the context, and from then on it retries.
int DescriptorsOf(const fs::path& path) {
  int n = 0;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    // A descriptor may vanish between listing and reading. With the error code the call returns an
    // empty path instead of throwing, and that adds 0.
    n += fs::read_symlink(e.path(), rec) == path;
  }
  return n;
}

TEST(FileLockTest, ContextAcquireGivesUpWhenCancelledAndWinsOnceFreed) {
  TempDir dir;
  const fs::path lock_path = dir / "state.json.lock";
  Result<FileLock> held = FileLock::Acquire(lock_path);
  ASSERT_TRUE(held);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Result<FileLock>> waited;
  std::thread waiter([&, ctx = ctx] { waited = FileLock::Acquire(ctx, lock_path); });
  // Two descriptors are the holder's and the waiter's. Cancelling earlier could stop the attempt
  // before it had begun to wait. The result is read after join, which orders it after the thread's
  // write.
  ASSERT_TRUE(velto::testing::Eventually([&] { return DescriptorsOf(lock_path) == 2; }));
  cancel();
  waiter.join();
  ASSERT_FALSE(*waited);
  EXPECT_TRUE(errors::Is(waited->error(), ErrCanceled)) << waited->error().Message();
  // The abandoned attempt must leave the holder's lock in place.
  EXPECT_FALSE(IsLockFree(lock_path));

  auto [live, cancel_live] = Context::WithCancel(Context::Background());
  std::thread winner([&, live = live] { waited = FileLock::Acquire(live, lock_path); });
  ASSERT_TRUE(velto::testing::Eventually([&] { return DescriptorsOf(lock_path) == 2; }));
  held->Unlock();
  winner.join();
  ASSERT_TRUE(*waited) << (*waited).error().Message();
  EXPECT_TRUE((*waited)->locked());
  EXPECT_FALSE(IsLockFree(lock_path));
  cancel_live();
}

TEST(FileLockTest, ReleasedByUnlockAndDestructionFollowsMovesAndIsNotInherited) {
  TempDir dir;
  const fs::path lock_path = dir / "state.json.lock";
  Result<FileLock> held = FileLock::Acquire(lock_path);
  ASSERT_TRUE(held);
  EXPECT_FALSE(IsLockFree(lock_path));

  // A program started while the lock is held must not keep it after this process lets go.
  pid_t child = testing::Spawn({"sleep", "30"});
  // The move carries the lock along without releasing it: the source reports unlocked while the
  // probe still finds the file taken.
  FileLock moved = std::move(*held);
  EXPECT_FALSE(held->locked());
  EXPECT_TRUE(moved.locked());
  EXPECT_FALSE(IsLockFree(lock_path));
  moved.Unlock();
  // The sleeping child is still running here. A descriptor it had inherited would share the open
  // file description and keep the lock held.
  EXPECT_TRUE(IsLockFree(lock_path));
  ::kill(child, SIGKILL);
  testing::WaitExit(child);

  {
    Result<FileLock> scoped = FileLock::Acquire(lock_path);
    ASSERT_TRUE(scoped);
    EXPECT_FALSE(IsLockFree(lock_path));
  }
  EXPECT_TRUE(IsLockFree(lock_path));

  Result<FileLock> missing_dir = FileLock::Acquire(dir / "missing" / "x.lock");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(errors::CodeOf(missing_dir.error()), std::errc::no_such_file_or_directory);
  EXPECT_THAT(missing_dir.error().Message(), ::testing::StartsWith("open "));
}

TEST(FileLockTest, NoFollowRefusesALinkedLockFileAndTryLockNeverWaits) {
  TempDir dir;
  const fs::path target = dir / "elsewhere";
  const fs::path link = dir / "namespace.lock";
  fs::create_symlink(target, link);
  Result<FileLock> linked = FileLock::Open(link, {.no_follow = true});
  ASSERT_FALSE(linked);
  // Opening a symlink with O_NOFOLLOW fails with ELOOP, which is this code.
  EXPECT_EQ(errors::CodeOf(linked.error()), std::errc::too_many_symbolic_link_levels);
  EXPECT_FALSE(fs::exists(target)) << "nothing was created through the link";

  fs::remove(link);
  Result<FileLock> first = FileLock::Open(link, {.no_follow = true});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_TRUE(first->TryLock());
  // A second open file description of the same process is refused too.
  Result<FileLock> second = FileLock::Open(link, {.no_follow = true});
  ASSERT_TRUE(second);
  Status busy = second->TryLock();
  ASSERT_FALSE(busy);
  EXPECT_EQ(errors::CodeOf(busy.error()), std::errc::resource_unavailable_try_again);
}

}  // namespace
}  // namespace velto::platform
