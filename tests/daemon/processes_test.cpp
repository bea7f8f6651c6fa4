#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/fixture.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "support/scripted_platform.h"

namespace velto::daemon::testing {
namespace {

// Copies of /bin/sleep started from given paths, reaped (and killed if still there) at the end.
struct Sleepers {
  std::vector<pid_t> pids;
  ~Sleepers() {
    for (pid_t pid : pids) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t Start(const fs::path& exe) {
    pid_t pid = velto::testing::Spawn({exe.native(), "300"});
    pids.push_back(pid);
    return pid;
  }
  // Whether pid has ended (reaped here when it has).
  bool Ended(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      std::erase(pids, pid);
      return true;
    }
    return false;
  }
};

void CopySleep(const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file("/bin/sleep", to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms(0755));
}

// Waits (bounded) until the image of pid reads as path, so the exec has happened.
bool WaitForImage(pid_t pid, const std::string& path) {
  return velto::testing::Eventually([&] {
    std::error_code ec;
    fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && image.native().starts_with(path);
  });
}

TEST(ProcessesByPathTest, ExactlyTheCopiesOfTheBinaryEnd) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  const std::string B = root / "VeltoCLI/velto";
  const std::string other = root / "elsewhere/velto";
  CopySleep(B);
  CopySleep(other);
  Sleepers s;
  std::vector<pid_t> ours{s.Start(B), s.Start(B), s.Start(B)};
  pid_t foreign = s.Start(other);
  for (pid_t pid : ours) ASSERT_TRUE(WaitForImage(pid, B));
  ASSERT_TRUE(WaitForImage(foreign, other));

  // Listing by a path with a trailing "/." names the same binary.
  auto list = windowsProcessesByPath(Context::Background(), *p, B + "/.");
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<pid_t> listed;
  for (auto& m : *list) listed.push_back(static_cast<pid_t>(m.pid));
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, ours);

  auto st = terminateWindowsProcessesByPath(Context::Background(), *p, B);
  ASSERT_TRUE(st) << st.error().Message();
  for (pid_t pid : ours) EXPECT_TRUE(s.Ended(pid)) << pid;
  EXPECT_FALSE(s.Ended(foreign)) << "a process of another binary was signalled";
  EXPECT_EQ(kill(getpid(), 0), 0);
  // With nothing left every operation returns at once.
  const Duration before = clock.Elapsed();
  EXPECT_TRUE(terminateWindowsProcessesByPath(Context::Background(), *p, B));
  EXPECT_TRUE(
      waitWindowsProcessesByPathExit(Context::Background(), *p, B, std::chrono::seconds(5)));
  EXPECT_EQ(clock.Elapsed(), before);
}

TEST(ProcessesByPathTest, ACopyWhoseFileWasReplacedStillMatches) {
  TestRoot root;
  SteppingClock clock;
  auto p = NewEmulatedServicePlatform(root.path(), clock);
  const std::string B = root / "VeltoCLI/velto";
  CopySleep(B);
  Sleepers s;
  pid_t old = s.Start(B);
  ASSERT_TRUE(WaitForImage(old, B));
  // An update renames a new file over the binary; the old process now runs "B (deleted)".
  CopySleep(root / "VeltoCLI/velto.new");
  fs::rename(root / "VeltoCLI/velto.new", B);
  auto list = windowsProcessesByPath(Context::Background(), *p, B);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].image, B + " (deleted)");
  ASSERT_TRUE(terminateWindowsProcessesByPath(Context::Background(), *p, B));
  EXPECT_TRUE(s.Ended(old));
}

TEST(ProcessesByPathTest, TimeoutsAndWaits) {
  TestRoot root;
  SteppingClock clock;
  auto p = velto::testing::NewScriptedPlatform<emulatedServicePlatform>(root.path(), clock);
  const std::string B = root / "VeltoCLI/velto";
  CopySleep(B);
  Sleepers s;
  pid_t pid = s.Start(B);
  ASSERT_TRUE(WaitForImage(pid, B));

  // The wait for exit runs out without an error, the processes still there.
  EXPECT_TRUE(
      waitWindowsProcessesByPathExit(Context::Background(), *p, B, std::chrono::seconds(5)));
  EXPECT_EQ(clock.Elapsed(), std::chrono::seconds(5));
  EXPECT_FALSE(s.Ended(pid));

  // A process that outlives the 5,000 ms after its kill.
  std::chrono::milliseconds asked{0};
  p->on.killProcess = [](const platform::ProcessHandle&) -> Status { return {}; };
  p->on.waitProcessExit = [&](const platform::ProcessHandle&, std::chrono::milliseconds ms) {
    asked = ms;
    return Result<bool>(false);
  };
  auto st = terminateWindowsProcessesByPath(Context::Background(), *p, B);
  ASSERT_FALSE(st);
  EXPECT_EQ(asked, std::chrono::milliseconds(5000));
  EXPECT_EQ(st.error().Message(),
            Sprintf("wait for stale Velto process pid=%d path=%s timed out", pid, B));

  // Still matching after every pass: the 10 s limit.
  p->on.waitProcessExit = [](const platform::ProcessHandle&, std::chrono::milliseconds) {
    return Result<bool>(true);
  };
  const Duration start = clock.Elapsed();
  st = terminateWindowsProcessesByPath(Context::Background(), *p, B);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "terminate stale Velto processes for " + B + " timed out; 1 process(es) still matched");
  EXPECT_EQ(clock.Elapsed() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace velto::daemon::testing
