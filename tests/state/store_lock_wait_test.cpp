// The store's wait for a lock file held by a stopped process is bounded and reported.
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
#include "support/log_lines.h"
#include "support/test_support.h"

namespace velto::state {
namespace {

using namespace std::chrono_literals;

// Collects standard-log lines for the test's life and lets it wait for one.
class StandardLogLines : public velto::testing::LogLines {
 public:
  StandardLogLines() : old_(logx::SetOutput(LineFunc())) {}
  ~StandardLogLines() { logx::SetOutput(old_); }

 private:
  logx::Output old_;
};

TEST(StoreLockWaitTest, StoppedHolderIsReportedThenGivesUp) {
  velto::testing::TempDir dir;
  config::Paths paths = testutil::StorePathsIn(dir.path());
  Result<platform::FileLock> holder = platform::FileLock::Acquire(paths.StateFile + ".lock");
  ASSERT_TRUE(holder) << holder.error().Message();

  FakeClock clock;
  Store store(paths, {.limit = 60s, .report_after = 5s, .clock = &clock});
  StandardLogLines log;
  std::future<Result<PersistentState>> load =
      std::async(std::launch::async, [&] { return store.Load(); });
  // Whatever happens below, the load must end before the store goes away.
  struct Release {
    platform::FileLock& l;
    ~Release() { l.Unlock(); }
  } release{*holder};

  ASSERT_TRUE(clock.WaitForTimers(2)) << "the load arms no deadline";
  clock.Advance(5s);
  ASSERT_TRUE(log.WaitFor("still waiting for state lock", 10s)) << "a long wait is not logged";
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
