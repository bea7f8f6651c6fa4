// The service's release checks against the test backend, and the automatic schedule on the fake
// clock with a scripted check where the test must hold one running.
#include "control/service/update_checks.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/asio_context.h"
#include "base/async_sync.h"
#include "base/run_and_wait.h"
#include "base/sentinels.h"
#include "control/runtime/background_work.h"
#include "support/backed_service_fixture.h"
#include "support/installer_body.h"
#include "support/test_support.h"
#include "support/wait.h"

namespace velto::control {
namespace {

using testing::AwaitOnLoop;
using testing::BackedServiceFixture;
using testing::Eventually;

// The daemon's checks read the "linux-cli" entry and the desktop program's checks the "LINUX" one.
// The different version numbers, 320 and 410, let a test tell which release was stored.
constexpr std::string_view kReleases = R"({"releases": {
    "linux-cli": {"platform": "linux-cli", "versionCode": "2.0.0", "versionNum": 320,
                  "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/velto.tar.gz"}},
    "LINUX": {"platform": "LINUX", "versionCode": "3.1.0", "versionNum": 410,
              "downloadDetail": {"amd64DownloadLink": "https://dl.velto.test/VeltoGUI-410.exe",
                                 "amd64Sha256": "0000000000000000000000000000000000000000000000000000000000000001",
                                 "amd64SizeBytes": 100}}}})";

// The route's checks go to the backend; the automatic ones (which never remember the base URL)
// either do too or, while `hold` is set, wait until the test lets them go, whatever their
// context says, so that one stays running as long as the test needs.
class scriptedChecker final : public releaseChecker {
 public:
  // Three ways out, tried in this order: the scripted desktop answer, the real check, and the wait
  // for release(). `automatic` counts both real and held automatic checks, `held` only those that
  // wait, and a scripted desktop answer raises neither.
  boost::asio::awaitable<Result<state::UpdateStatus>> Check(Context ctx,
                                                            const apiutil::BackendEnv& env,
                                                            state::Store* store,
                                                            update::CheckOptions opts) override {
    if (opts.platform == "LINUX" && gui_answer) {
      std::lock_guard lk(mu);
      co_return *gui_answer;
    }
    if (opts.remember_answering_base_url || !hold.load()) {
      if (!opts.remember_answering_base_url) ++automatic;
      co_return co_await update::CheckWithOptions(ctx, env, store, std::move(opts));
    }
    // Both counts go up before the wait, so a test that sees `held` at 1 knows that the check has
    // started and cannot finish before release().
    ++automatic;
    ++held;
    // The wait takes no context, so neither a deadline nor a cancel ends it. Once let go, the
    // check fails, and the schedule logs it as a failed check.
    co_await released_.Wait();
    co_return Fail(Error::New("let go"));
  }
  // Takes the single count that keeps Wait from returning until release() gives it back.
  scriptedChecker() { released_.Add(); }
  // Lets every held check go, and every later one at once.
  void release() {
    // A test and TearDown may both call release(), but the group has only one count to give back;
    // the exchange lets just the first call reach Done.
    if (!releasedOnce_.exchange(true)) released_.Done();
  }
  // Atomic because the test reads and sets these while checks run on the service's side.
  std::atomic<bool> hold{false};
  std::atomic<int> automatic{0}, held{0};
  // Set: what the desktop program's checks answer, in place of the backend's.
  std::mutex mu;
  std::optional<state::UpdateStatus> gui_answer;

 private:
  AsyncWaitGroup released_;  // one count, gone at release
  std::atomic<bool> releasedOnce_{false};
};

class UpdateChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(b_.StartBackend(std::string(kReleases)));
    ServiceOptions o = b_.Options();
    // The service takes its checker from the options, so this must be in place before Start.
    o.releaseChecks = checker_;
    ASSERT_TRUE(b_.f.Start(std::move(o)));
  }
  // Runs even when an assertion ended the test early. A check still held would otherwise stay
  // waiting while the fixture is torn down, since its context cannot end it.
  void TearDown() override { checker_->release(); }
  updateChecks& U() { return b_.svc().updates(); }
  FakeClock& clock() { return b_.f.clock; }
  // Matches only the start of a line, for messages whose tail the caller leaves open, such as the
  // error text of a failed check.
  bool WaitForLogPrefix(std::string_view prefix) {
    return Eventually([&] {
      for (const std::string& l : b_.LogLines()) {
        if (l.starts_with(prefix)) return true;
      }
      return false;
    });
  }
  // Sets the time the schedule goes by. It writes the store only; the tests ask whether a check is
  // due straight afterwards, with no sync in between.
  void StoreCheckedAt(Time t) {
    b_.f.WriteState([&](state::PersistentState& st) { st.Update.LastCheckedAt = t; });
  }

  // Declared before `b_`, so it is destroyed after the service that uses it.
  std::shared_ptr<scriptedChecker> checker_ = std::make_shared<scriptedChecker>();
  BackedServiceFixture b_;
};

TEST_F(UpdateChecksTest, RouteChecksPersistTheDaemonsReleaseAndOnlyReturnTheGUIs) {
  Result<state::UpdateStatus> s = AwaitOnLoop(U().CheckUpdate(Context::Background()));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Platform, "linux-cli");
  EXPECT_EQ(b_.CountLog("INFO update check ok platform=linux-cli latest=2.0.0 version_num=320 "
                        "force=false"),
            1);
  // The service's own state was reloaded with the record.
  EXPECT_EQ(b_.svc().stateSnapshot()->Update.LatestVersionNum, 320);
  // A route check remembers the base URL that answered; the start-up test below expects an
  // automatic check to leave it empty.
  EXPECT_EQ(b_.svc().stateSnapshot()->APIBaseURL, b_.backend->BaseURL(0));

  // A version of nothing but spaces counts as missing. The refusal comes before any request: the
  // backend's log at the end holds two entries, one for the daemon's check and one for the valid
  // desktop check.
  Result<state::UpdateStatus> blank = AwaitOnLoop(U().CheckGUIUpdate(Context::Background(), "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "velto invalid input: gui version is required");
  EXPECT_TRUE(errors::Is(blank.error(), ErrInvalidInput));

  Result<state::UpdateStatus> gui =
      AwaitOnLoop(U().CheckGUIUpdate(Context::Background(), " 3.0.0+400 "));
  ASSERT_TRUE(gui) << gui.error().Message();
  EXPECT_EQ(gui->Platform, "LINUX");
  // The spaces around the version are trimmed before it is used and reported.
  EXPECT_EQ(gui->CurrentVersion, "3.0.0+400");
  EXPECT_TRUE(gui->UpdateAvailable);
  EXPECT_FALSE(gui->Latest.Download.RecommendedArtifact);
  // The key must be absent from the JSON altogether; a null value would fail here.
  EXPECT_EQ(json::Marshal(*gui).find("recommended_artifact"), std::string::npos);
  EXPECT_EQ(b_.CountLog("INFO gui update check ok platform=LINUX latest=3.1.0 version_num=410"), 1);
  // Not persisted: the stored record is still the daemon's.
  Result<state::PersistentState> st = b_.f.store.Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Update.Platform, "linux-cli");
  EXPECT_EQ(st->Update.LatestVersionNum, 320);
  auto log = b_.Requests("latest_release");
  ASSERT_EQ(log.size(), 2u);
  // Entry 0 is the daemon's request, so the desktop program's is entry 1.
  EXPECT_EQ(log[1].path, "/api/latest-releases/LINUX");
}

TEST_F(UpdateChecksTest, DueAfterADay) {
  const Time now = clock().Now();
  EXPECT_TRUE(U().automaticUpdateCheckDue(now));  // nothing stored
  // The limit includes its boundary: a check exactly 24 hours old is due again, while one 23 hours
  // 59 minutes old is not.
  StoreCheckedAt(now.Add(-std::chrono::hours(24)));
  EXPECT_TRUE(U().automaticUpdateCheckDue(now));
  StoreCheckedAt(now.Add(-std::chrono::hours(24) + std::chrono::minutes(1)));
  EXPECT_FALSE(U().automaticUpdateCheckDue(now));
  // Not due: the start-up check starts nothing.
  const size_t timers = clock().PendingTimers();
  U().StartupUpdateCheck(Context::Background());
  EXPECT_EQ(clock().PendingTimers(), timers);
}

TEST_F(UpdateChecksTest, StartupCheckRunsThirtySecondsAfterStartAndNotOnceStopped) {
  // Stopped within the 30 s: no check.
  const size_t timers = clock().PendingTimers();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  U().StartupUpdateCheck(ctx);
  const MonoTime start = clock().Monotonic();
  // The start-up task sets its timer in its own time. Waiting for one at exactly start + 30 s
  // makes sure that the cancel below hits a task that is already waiting.
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::seconds(30), 1));
  cancel();
  // The cancel also takes effect in its own time. If the clock moved before the timer was gone,
  // the timer could still fire and run the check.
  ASSERT_TRUE(Eventually([&] { return clock().PendingTimers() == timers; }));
  clock().Advance(std::chrono::seconds(30));
  EXPECT_EQ(checker_->automatic.load(), 0);

  U().StartupUpdateCheck(Context::Background());
  const MonoTime again = clock().Monotonic();
  ASSERT_TRUE(clock().WaitForTimersAt(again + std::chrono::seconds(30), 1));
  // Stops one second short, so the check cannot have come early; the next second reaches the full
  // 30.
  clock().Advance(std::chrono::seconds(29));
  EXPECT_EQ(checker_->automatic.load(), 0);
  clock().Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitForLogPrefix(
      "INFO automatic update check ok reason=startup platform=linux-cli latest=2.0.0 "
      "version_num=320 force=false"));
  EXPECT_EQ(checker_->automatic.load(), 1);
  // Persisted, the answering base URL not remembered.
  Result<state::PersistentState> st = b_.f.store.Load();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Update.LatestVersionNum, 320);
  EXPECT_EQ(b_.svc().stateSnapshot()->Update.LatestVersionNum, 320);
  EXPECT_TRUE(st->APIBaseURL.empty());
}

TEST_F(UpdateChecksTest, AHangingCheckIsCutAtTwentySeconds) {
  // The real check against a backend that never answers.
  ASSERT_TRUE(b_.backend->SetScript(R"({"routes": {"latest_release": {"action": "hang"}}})"));
  const MonoTime start = clock().Monotonic();
  // The loop waits a full hour before its first check, so nothing reaches the hanging backend
  // until the clock is moved.
  U().RunUpdateCheckLoop(Context::Background());
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::hours(1), 1));
  clock().Advance(std::chrono::hours(1));
  // The check's own time limit shows up as a timer 20 s after the tick. Waiting for it proves that
  // the check has begun; advancing sooner would move the start of the limit as well.
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::hours(1) + std::chrono::seconds(20), 1));
  clock().Advance(std::chrono::seconds(20));
  ASSERT_TRUE(b_.WaitForLog(
      "DEBUG automatic update check failed reason=periodic: context deadline exceeded"));
  // The flag is cleared once the check's coroutine ends, just after its line.
  EXPECT_TRUE(Eventually([&] { return !U().automaticUpdateCheckRunning(); }));
  EXPECT_TRUE(b_.f.store.Load()->Update.LastCheckedAt.IsZero());  // still due
}

TEST_F(UpdateChecksTest, ATickWhileACheckRunsStartsNothingAndTheRouteRunsBeside) {
  // Set before the loop starts, so that its first check is already one that waits.
  checker_->hold = true;
  const MonoTime start = clock().Monotonic();
  U().RunUpdateCheckLoop(Context::Background());
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::hours(1), 1));
  clock().Advance(std::chrono::hours(1));
  // The first check must be under way before the clock reaches the second tick, or that tick would
  // have nothing to collide with.
  ASSERT_TRUE(Eventually([&] { return checker_->held.load() == 1; }));
  const std::vector<std::string> before = b_.LogLines();
  // The next tick finds the check running.
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::hours(2), 1));
  clock().Advance(std::chrono::hours(1));
  // The timer for hour 3 appears only when the tick at hour 2 has been dealt with, so the count of
  // 1 below is final for that tick and not just read too early.
  ASSERT_TRUE(clock().WaitForTimersAt(start + std::chrono::hours(3), 1));
  EXPECT_EQ(checker_->automatic.load(), 1);
  EXPECT_TRUE(U().automaticUpdateCheckRunning());

  // A check through the route does not wait for it.
  Result<state::UpdateStatus> s = AwaitOnLoop(U().CheckUpdate(Context::Background()));
  ASSERT_TRUE(s) << s.error().Message();
  std::vector<std::string> after = b_.LogLines();
  // With the route check's single line taken off, the log must equal the one from before the
  // second tick, which shows that the skipped tick logged nothing.
  after.pop_back();  // the route's own line
  EXPECT_EQ(after, before);

  checker_->release();
  ASSERT_TRUE(WaitForLogPrefix("DEBUG automatic update check failed reason=periodic: "));
  ASSERT_TRUE(Eventually([&] { return !U().automaticUpdateCheckRunning(); }));
}

// The service's close ends the schedule's tasks: none outlives it.
TEST_F(UpdateChecksTest, CloseEndsTheSchedule) {
  U().StartupUpdateCheck(Context::Background());
  U().RunUpdateCheckLoop(Context::Background());
  // One timer is the start-up check's 30 s, the other the loop's hour. Waiting for both makes sure
  // that Close meets two tasks already asleep.
  ASSERT_TRUE(clock().WaitForTimers(2));
  ASSERT_TRUE(b_.Close());
  EXPECT_EQ(checker_->automatic.load(), 0);
}

TEST(GUIUpdateDownloadRoute, TunnelOnlyOnASettledPacketRuntime) {
  // Builds the status of a packet runtime; passing no network config stands for a runtime that
  // reports none.
  auto packet = [](std::string tunnel, std::optional<engine::NetworkConfigStatus> nc) {
    packet::Status s;
    s.TunnelState = engine::TunnelState(tunnel);
    s.NetworkConfig = std::move(nc);
    return std::optional<packet::Status>(s);
  };
  engine::NetworkConfigStatus routed{.Active = true, .PrimaryRoutes = {"0.0.0.0/1"}};
  engine::NetworkConfigStatus unrouted{.Active = true};
  engine::NetworkConfigStatus inactive{.Active = false};
  // "tunnel" needs a connected state and, if a network config is active, primary routes in it; a
  // missing or inactive config does not stand in the way. A packet protocol in any other state, or
  // with no status, is "transitioning", so the caller gets an error and not a wrong route.
  // "veltosocks" and an empty protocol give "scoped".
  struct Case {
    std::string protocol;
    std::optional<packet::Status> packet;
    std::string want;  // the route, or "" for "transitioning"
  } cases[] = {
      {"veltovpn", packet("connected", routed), "tunnel"},
      {"wireguard", packet("connected", std::nullopt), "tunnel"},
      {"wireguard", packet("connected", inactive), "tunnel"},
      {"veltovpn", packet("connected", unrouted), ""},
      {"veltovpn", packet("reconfiguring", routed), ""},
      {"wireguard", std::nullopt, ""},
      {"veltosocks", std::nullopt, "scoped"},
      {"", std::nullopt, "scoped"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = guiUpdateDownloadRoute(c.protocol, c.packet);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.protocol;
      EXPECT_TRUE(errors::Is(r.error(), update::ErrGUIUpdateEgressTransitioning));
      EXPECT_EQ(r.error().Message(), "gui update egress is transitioning");
    } else {
      // An error turns into "?", which matches no expected route, so the case fails with a
      // readable mismatch.
      EXPECT_EQ(r.value_or("?"), c.want) << c.protocol;
    }
  }
}

// The service's own manager: the release re-checked for each job, its refusals, and a download
// that the service's Close ends "canceled".
class GUIUpdateDownloadTest : public UpdateChecksTest {
 protected:
  // Repeats the base class's steps instead of calling it, because the download folder has to be in
  // the options before the service starts.
  void SetUp() override {
    ASSERT_TRUE(b_.StartBackend(std::string(kReleases)));
    ServiceOptions o = b_.Options();
    o.releaseChecks = checker_;
    o.guiUpdateDownloadDir = (dir_.path() / "updates").string();
    ASSERT_TRUE(b_.f.Start(std::move(o)));
  }
  // Sets the release that later desktop checks report. The recommended link and the artifact are
  // separate arguments so that a case can make them disagree or leave the artifact out.
  void Answer(int64_t num, std::optional<state::UpdateArtifact> a, std::string recommended,
              bool available = true) {
    state::UpdateStatus s{
        .Platform = "LINUX", .CurrentVersion = "3.0.0+400", .UpdateAvailable = available};
    s.Latest.VersionCode = "3.1.0";
    s.Latest.VersionNum = num;
    s.Latest.Download.Recommended = std::move(recommended);
    s.Latest.Download.RecommendedArtifact = std::move(a);
    std::lock_guard lk(checker_->mu);
    checker_->gui_answer = s;
  }
  testing::TempDir dir_;
};

TEST_F(GUIUpdateDownloadTest, ResolveRefusalsAndCloseDuringADownload) {
  const std::string url = b_.backend->BaseURL(0) + "/installers/slow";
  // The hash has the right form but belongs to no real body. That is enough here, because the
  // download is stopped at 100 of its 5000 bytes and never gets as far as a comparison.
  const state::UpdateArtifact a{.URL = url, .SHA256 = std::string(64, 'a'), .SizeBytes = 5000};
  update::GUIUpdateDownloadRequest req{.CurrentVersion = "3.0.0+400", .ExpectedVersionNum = 410};
  // Runs the coroutine on a strand of the fixture's pool and blocks the test until it has ended,
  // so each case sees the answer set just before it.
  auto resolve = [&] {
    return RunAndWait(boost::asio::make_strand(b_.f.pool.executor()),
                      U().resolveGUIUpdateDownload(Context::Background(), req));
  };
  // Each row spoils one thing in a request that expects release 410: nothing newer, number 411
  // instead, no artifact, or a recommended link one character longer than the artifact's URL. None
  // of these may be retried, since asking again for the same release would not help.
  struct Case {
    std::string name;
    int64_t num;
    std::optional<state::UpdateArtifact> artifact;
    std::string recommended;
    bool available;
    std::string code, message;
  } cases[] = {
      {"up to date", 410, a, url, false, "no_update_available", "Velto GUI is already up to date."},
      {"another release", 411, a, url, true, "release_changed",
       "The available GUI release changed. Check for updates again."},
      {"no artifact", 410, std::nullopt, url, true, "integrity_metadata_unavailable",
       "Verified in-app download is not available for this release."},
      {"another link", 410, a, url + "x", true, "invalid_integrity_metadata",
       "The release download URL does not match its integrity metadata."},
  };
  for (const Case& c : cases) {
    Answer(c.num, c.artifact, c.recommended, c.available);
    Result<update::GUIUpdateResolvedDownload> r = resolve();
    ASSERT_FALSE(r) << c.name;
    const auto* je = errors::As<update::GUIUpdateDownloadJobError>(r.error());
    ASSERT_NE(je, nullptr) << c.name;
    EXPECT_EQ(je->Code, c.code) << c.name;
    EXPECT_EQ(je->Message, c.message) << c.name;
    EXPECT_FALSE(je->Retryable) << c.name;
  }
  Answer(410, a, url);
  Result<update::GUIUpdateResolvedDownload> ok = resolve();
  ASSERT_TRUE(ok) << ok.error().Message();
  // The file name is built from the release number; the URL itself ends in "slow".
  EXPECT_EQ(ok->FileName, "VeltoGUI-410.exe");
  EXPECT_EQ(ok->VersionNum, 410);

  // A download of the stalling installer, ended by the service's Close.
  ASSERT_TRUE(b_.backend->SetScript(
      R"({"installers": {"slow": {"seed": "s", "size": 5000, "stall_after": 100}}})"));
  // The shared pointer keeps the manager readable after the service has closed, which the last
  // checks rely on.
  std::shared_ptr<updateDownloadManager> m = U().downloads();
  ASSERT_NE(m, nullptr);
  Result<state::GUIUpdateDownloadStatus> started =
      StartGUIUpdateDownload(m.get(), b_.svc().background().context(), "3.0.0+400", 410);
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->State, "checking");
  // The backend sends 100 bytes and then stalls, so reaching exactly 100 means that the transfer
  // is open and cannot finish by itself before Close.
  ASSERT_TRUE(Eventually([&] { return m->Status().BytesDownloaded == 100; }));
  EXPECT_EQ(m->Status().Egress, "scoped");
  ASSERT_TRUE(b_.Close());
  // Close waited for the job: it has ended, and left nothing behind.
  const state::GUIUpdateDownloadStatus end = m->Status();
  EXPECT_EQ(end.State, "canceled");
  EXPECT_EQ(end.ErrorCode, "canceled");
  // The 100 bytes already received must not remain as a partial file.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "updates"));
}

// While a connect or disconnect holds the runtime command lock, the service's route choice says
// the route is changing: the job waits in steps of the retry delay, asks the backend for nothing
// and counts no attempt, and the overall limit passing meanwhile ends it "timeout". Once the lock
// is free, the same release downloads.
TEST_F(GUIUpdateDownloadTest, AHeldCommandLockKeepsTheDownloadWaitingUntilItsTimeOut) {
  using namespace std::chrono_literals;
  constexpr int64_t kSize = 5000;
  const std::string url = b_.backend->BaseURL(0) + "/installers/ok";
  ASSERT_TRUE(b_.backend->SetScript(R"({"installers": {"ok": {"seed": "s", "size": 5000}}})"));
  Answer(410,
         state::UpdateArtifact{
             .URL = url, .SHA256 = testing::InstallerSHA256("s", kSize), .SizeBytes = kSize},
         url);
  std::shared_ptr<updateDownloadManager> m = U().downloads();
  ASSERT_NE(m, nullptr);
  auto requests = [&] {
    auto r = b_.backend->Requests("installer");
    return r ? r->size() : size_t{0};
  };
  auto start = [&] {
    return StartGUIUpdateDownload(m.get(), b_.svc().background().context(), "3.0.0+400", 410);
  };
  {
    // Held until the end of this block, which is what makes the second start below find the lock
    // free.
    runtimeCommandLock::Guard command = b_.svc().connectHost().runtimeCommands().lockCommand();
    Result<state::GUIUpdateDownloadStatus> started = start();
    ASSERT_TRUE(started) << started.error().Message();
    for (int step = 1; step <= 3; ++step) {
      // The target time is worked out anew in each round: the next retry is due one second after
      // the clock's present time. Waiting for its timer first keeps the Advance from overtaking
      // the job.
      ASSERT_TRUE(clock().WaitForTimersAt(clock().Monotonic() + 1s, 1)) << "retry wait " << step;
      clock().Advance(1s);
    }
    // A fourth timer after three retries shows that the job has gone back to waiting and has not
    // given up.
    ASSERT_TRUE(clock().WaitForTimersAt(clock().Monotonic() + 1s, 1));
    state::GUIUpdateDownloadStatus waiting = m->Status();
    EXPECT_EQ(waiting.State, "checking");
    EXPECT_EQ(waiting.BytesDownloaded, 0);
    EXPECT_EQ(requests(), 0u);
    // A small installer's overall limit is 600 s.
    clock().Advance(600s);
    ASSERT_TRUE(Eventually([&] { return m->Status().State == "failed"; }));
    const state::GUIUpdateDownloadStatus end = m->Status();
    EXPECT_EQ(end.ErrorCode, "timeout");
    EXPECT_EQ(end.ErrorMessage, "The update download timed out.");
    EXPECT_EQ(requests(), 0u);
    for (const std::string& l : b_.LogLines()) {
      EXPECT_EQ(l.find("gui update download attempt failed"), std::string::npos) << l;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "updates"));
  }
  // The timed-out job does not block a new one for the same release.
  Result<state::GUIUpdateDownloadStatus> again = start();
  ASSERT_TRUE(again) << again.error().Message();
  // Stops at either outcome, so a failed download is reported at once with its error code instead
  // of using up the whole wait.
  ASSERT_TRUE(Eventually([&] {
    const std::string s = m->Status().State;
    return s == "ready" || s == "failed";
  }));
  const state::GUIUpdateDownloadStatus ready = m->Status();
  EXPECT_EQ(ready.State, "ready") << ready.ErrorCode;
  EXPECT_EQ(ready.Egress, "scoped");
  EXPECT_EQ(ready.BytesDownloaded, kSize);
  // This is the count for the whole test: the timed-out job added nothing and the second needed a
  // single request.
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "updates" / "VeltoGUI-410.exe"));
}

}  // namespace
}  // namespace velto::control
