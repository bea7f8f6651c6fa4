// The keyed refresh group with jobs that download from a loopback server which holds its replies
// until the test lets them go, so that "while the job runs" is a state the test controls.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "asset/asset.h"
#include "http/http.h"
#include "support/io_loop.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace velto::asset {
namespace {

using testing::ScriptedHTTPServer;

// A download job: changed when the file was replaced; its last error is kept.
struct DownloadJob {
  std::string url, dest;
  // Shared, not plain members: the closures from Make and the test's own object count in one
  // place, whichever of them lives longer.
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  // A promise takes one value, so a second run of a job from the same DownloadJob would throw at
  // set_value. The tests rely on one run for each object.
  std::shared_ptr<std::promise<Status>> outcome = std::make_shared<std::promise<Status>>();

  RefreshGroup::Job Make() const {
    // Copies are captured instead of this, so the job does not depend on the DownloadJob. Captures
    // live in the closure and not in the coroutine frame, so the closure must stay alive until the
    // coroutine ends.
    return [url = url, dest = dest, runs = runs,
            outcome = outcome](Context ctx) -> boost::asio::awaitable<Result<bool>> {
      runs->fetch_add(1);
      http::Client client({.clock = &SystemClock::Default()});
      Validator none;
      Status st = co_await FetchHTTPTextToFileAtomicValidated(ctx, client, url, dest, "", none);
      // Published before the result is returned, so once the group has waited for the job, the
      // test can read the exact Status; the callback carries none.
      outcome->set_value(st);
      if (!st) co_return Fail(st.error());
      co_return true;
    };
  }
};

// Calls noted in order, each with its name; a waiter sees a given count.
class CallLog {
 public:
  // The callback holds this, so the log has to outlive every group that may still call it. The
  // tests declare the log before the group for that reason.
  RefreshGroup::Notify Note(std::string name) {
    return [this, name] {
      std::lock_guard lk(mu_);
      calls_.push_back(name);
      cv_.notify_all();
    };
  }
  // A failed ASSERT leaves only this function: after 30 s without n calls the test is marked
  // failed but goes on with its next line.
  void WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(30), [&] { return calls_.size() >= n; }));
  }
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

TEST(RefreshGroup, RequestsForARunningKeyJoinItAndOnlyTheNewestCallbackRuns) {
  ScriptedHTTPServer server;
  server.Set("/list", {200, "list\n", /*hold=*/true});
  testing::TempDir dir;
  testing::IoLoop loop;
  CallLog log;
  {
    RefreshGroup group(loop.executor());
    DownloadJob job{server.URL("/list"), (dir / "list.txt").native()};
    ASSERT_TRUE(group.Start("k", job.Make(), log.Note("first")));
    // The job has sent its request and cannot finish, because the reply is held. Without this wait
    // the next Start might come before the job was under way.
    ASSERT_TRUE(server.WaitForRequests("/list", 1));
    // True here means the request was accepted, not that a job was started: the run count stays at
    // 1.
    EXPECT_TRUE(group.Start("k", job.Make(), log.Note("second")));
    EXPECT_TRUE(group.Start("k", job.Make(), nullptr));  // keeps "second"
    server.Release();
    // The callback must have run before Stop, which could otherwise cancel the download and leave
    // the log empty.
    log.WaitFor(1);
    group.Stop();
    group.Wait();
    EXPECT_EQ(job.runs->load(), 1);
  }
  EXPECT_EQ(server.Requests("/list"), 1);
  // Checked after the group is gone, so a late call of "first" would show up as well.
  EXPECT_EQ(log.calls(), std::vector<std::string>{"second"});
}

TEST(RefreshGroup, ARequestDuringTheCallbackRunsItsCallbackAfterIt) {
  testing::IoLoop loop;
  RefreshGroup group(loop.executor());
  std::atomic<int> runs{0};
  RefreshGroup::Job job = [&runs](Context) -> boost::asio::awaitable<Result<bool>> {
    runs.fetch_add(1);
    co_return true;
  };
  std::promise<void> in_first, let_first_go;
  // A shared_future can be copied into the callback below; a plain future can only be moved.
  std::shared_future<void> go = let_first_go.get_future().share();
  CallLog log;
  // Reports that it was entered, then blocks until the test lets it go, and notes its name last.
  // The log therefore shows "first" ahead of "second" only if the second callback waited for this
  // one to end.
  auto first = [&, go, note = log.Note("first")] {
    in_first.set_value();
    go.wait();
    note();
  };
  ASSERT_TRUE(group.Start("k", job, first));
  in_first.get_future().wait();
  EXPECT_TRUE(group.Start("k", job, log.Note("second")));
  let_first_go.set_value();
  log.WaitFor(2);
  group.Stop();
  group.Wait();
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"first", "second"}));
  // The second request came after the job's work was done but during its callback, and was served
  // by that same run.
  EXPECT_EQ(runs.load(), 1);
}

TEST(RefreshGroup, NoCallbackWithoutAChangeAndNoJobAfterStop) {
  testing::IoLoop loop;
  CallLog log;
  std::atomic<int> runs{0};
  {
    RefreshGroup group(loop.executor());
    std::promise<void> unchanged_done, failed_done;
    RefreshGroup::Job unchanged = [&](Context) -> boost::asio::awaitable<Result<bool>> {
      runs.fetch_add(1);
      unchanged_done.set_value();
      co_return false;
    };
    RefreshGroup::Job failed = [&](Context) -> boost::asio::awaitable<Result<bool>> {
      runs.fetch_add(1);
      failed_done.set_value();
      co_return Fail(Error::New("download failed"));
    };
    ASSERT_TRUE(group.Start("a", unchanged, log.Note("unchanged")));
    ASSERT_TRUE(group.Start("b", failed, log.Note("failed")));
    // Both jobs must have started before Stop, or the count of 2 below would not be certain. The
    // promises are set before the jobs return, so it is Wait that makes the empty log conclusive.
    unchanged_done.get_future().wait();
    failed_done.get_future().wait();
    group.Stop();
    group.Wait();
    // A refused Start must not run the job either: the count stays at 2.
    EXPECT_FALSE(group.Start("c", unchanged, log.Note("after stop")));
    EXPECT_TRUE(group.context().Done());
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_TRUE(log.calls().empty());
  EXPECT_FALSE(RefreshGroup::ContextOf(nullptr).Done());
}

TEST(RefreshGroup, StopEndsRunningDownloadsAndWaitReturns) {
  ScriptedHTTPServer server;
  // This reply is never released, so only the cancel from Stop can end the download.
  server.Set("/slow", {200, "never sent\n", /*hold=*/true});
  testing::TempDir dir;
  testing::IoLoop loop;
  CallLog log;
  RefreshGroup group(loop.executor());
  DownloadJob job{server.URL("/slow"), (dir / "slow.txt").native()};
  ASSERT_TRUE(group.Start("slow", job.Make(), log.Note("slow")));
  ASSERT_TRUE(server.WaitForRequests("/slow", 1));
  group.Stop();
  group.Wait();
  // Does not block: the job set its outcome before Wait could return.
  Status st = job.outcome->get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_TRUE(log.calls().empty());
  // A cancelled download must leave nothing under the final name.
  EXPECT_FALSE(std::filesystem::exists(dir / "slow.txt"));
}

}  // namespace
}  // namespace velto::asset
