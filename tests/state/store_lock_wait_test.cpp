// The store's wait for a lock file held by a stopped process is bounded and reported.
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "log/logx/logx.h"
#include "platform/file/file_lock.h"
#include "state/store.h"
#include "store_support.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

using namespace std::chrono_literals;

// Collects standard-log lines and lets the test wait for one.
class LogLines {
 public:
  LogLines() {
    old_ = logx::SetOutput([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
      cv_.notify_all();
    });
  }
  ~LogLines() { logx::SetOutput(old_); }
  bool WaitFor(std::string_view part) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] {
      for (const std::string& l : lines_) {
        if (l.find(part) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  logx::Output old_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(StoreLockWaitTest, StoppedHolderIsReportedThenGivesUp) {
  velto::testing::TempDir dir;
  config::Paths paths = testutil::StorePathsIn(dir.path());
  Result<platform::FileLock> holder = platform::FileLock::Acquire(paths.StateFile + ".lock");
  ASSERT_TRUE(holder) << holder.error().Message();

  FakeClock clock;
  Store store(paths, {.limit = 60s, .report_after = 5s, .clock = &clock});
  LogLines log;
  std::future<Result<PersistentState>> load =
      std::async(std::launch::async, [&] { return store.Load(); });
  // Whatever happens below, the load must end before the store goes away.
  struct Release {
    platform::FileLock& l;
    ~Release() { l.Unlock(); }
  } release{*holder};

  ASSERT_TRUE(clock.WaitForTimers(2)) << "the load arms no deadline";
  clock.Advance(5s);
  ASSERT_TRUE(log.WaitFor("still waiting for state lock")) << "a long wait is not logged";
  clock.Advance(55s);
  ASSERT_EQ(load.wait_for(10s), std::future_status::ready) << "the wait has no bound";
  Result<PersistentState> st = load.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(st.error().Message().rfind("lock state file: ", 0), 0u) << st.error().Message();

  // Once the holder lets go, the same store loads and changes again.
  holder->Unlock();
  EXPECT_TRUE(store.Update([](PersistentState& s) -> Status {
    s.DeviceID = "after";
    return {};
  }));
}

}  // namespace
}  // namespace velto::state
