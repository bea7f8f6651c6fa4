// The catalog refresh on the fake clock against the test backend, fetches counted in its request
// log: merging of scheduled requests, skipped ticks, the start-up refresh, superseded fetches,
// the manual refresh, the failed word, shutdown, and favourite changes.
#include <gtest/gtest.h>

#include <future>

#include "base/format.h"
#include "base/sentinels.h"
#include "catalogapi/catalogapi.h"
#include "error_text.h"
#include "support/backed_service_fixture.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

using testing::BackedServiceFixture;

// The first catalog request hangs; the next attempt, on the other base URL once the attempt
// time limit passed on the fake clock, is answered. So a refresh stays running until Release.
constexpr std::string_view kHoldFirstCatalog =
    R"({"routes":{"catalog":[{"times":1,"action":"hang"}],)"
    R"("catalog_anonymous":[{"times":1,"action":"hang"}]}})";

// The tests share one order: SignInHeld leaves the login's refresh hanging at its first request,
// the test then acts while that refresh is running, Release lets it go on, and WaitIdle waits for
// it to end. Tests that need no account skip the sign-in, and their fetches show up under the
// catalog_anonymous route instead of the catalog one.
class CatalogRefreshTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(b_.Start()); }
  Service& svc() { return b_.svc(); }
  // Counts requests, not refreshes: a held refresh that was released accounts for two, the hung
  // attempt and the answered one.
  size_t Fetches() { return b_.Requests("catalog").size(); }
  // Signs in with the refresh it schedules held at its first request.
  void SignInHeld() {
    // The script has to be in place before Login, because the login itself schedules the refresh
    // that must hang.
    ASSERT_TRUE(b_.backend->SetScript(kHoldFirstCatalog));
    ASSERT_TRUE(b_.Login());
    // Waits until the request has reached the backend. Without this a test could schedule or
    // release before any refresh was running.
    ASSERT_TRUE(testing::Eventually([&] { return Fetches() == 1; }));
  }
  void Release() { b_.f.clock.Advance(std::chrono::seconds(3)); }
  void WaitIdle() {
    // The word turns to "fresh" only when nothing is running and the last outcome was not a
    // failure, so a refresh that failed makes this wait fail too.
    ASSERT_TRUE(testing::Eventually(
        [&] { return svc().catalogRefresh().StatusWord(false, false) == "fresh"; }));
  }
  // The refresh loop as the daemon host starts it.
  void StartLoop() { svc().catalogRefresh().StartLoop(Context::Background()); }
  // A catalog as a successful fetch an hour ago left it.
  void WriteCatalog(bool stale) {
    // The catalog is in the language in force and only an hour old, so the stale flag alone
    // decides whether the loop wants a fetch at start.
    b_.f.WriteState([&](state::PersistentState& st) {
      st.Catalog.SchemaVersion = 5;
      st.Catalog.Nodes = {{.ID = "101", .Name = "Tokyo Free 1"}};
      st.Catalog.Language = st.EffectiveLanguage();
      st.Catalog.LastUpdated = b_.f.clock.Now().Add(-std::chrono::hours(1));
      st.Catalog.Stale = stale;
    });
  }

  BackedServiceFixture b_;
};

TEST_F(CatalogRefreshTest, RequestsDuringAScheduledRefreshGiveOneMoreFetchWithTheLastReason) {
  // The login refresh is running, so the three requests below collapse into one pending refresh.
  // Each still logs its own queued line, but the pending one keeps only the newest reason:
  // api-url, then unspecified, then language.
  SignInHeld();
  svc().catalogRefresh().Schedule("api-url");
  svc().catalogRefresh().Schedule("  ");
  svc().catalogRefresh().Schedule("language");
  EXPECT_EQ(b_.CountLog("INFO catalog refresh queued reason=api-url"), 1);
  // A reason of blanks only is logged as "unspecified".
  EXPECT_EQ(b_.CountLog("INFO catalog refresh queued reason=unspecified"), 1);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh queued reason=language"), 1);
  Release();
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=language nodes=10"));
  WaitIdle();
  EXPECT_EQ(Fetches(), 3u) << "the held one, its second attempt, and one more";
  EXPECT_EQ(b_.CountLog("INFO catalog refresh ok reason=login nodes=10"), 1);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh ok reason=api-url nodes=10"), 0);
  // One node ping follows each refresh that succeeded, under that refresh's reason; the merged
  // reasons get none.
  EXPECT_EQ(b_.pings.Calls(), (std::vector<std::string>{"login nodes=10", "language nodes=10"}));
}

TEST_F(CatalogRefreshTest, ATickDuringARefreshIsSkippedAndQueuesNothing) {
  // The last argument asks for a fetch only if one is due, and it also makes the call give up when
  // a refresh is running. The await therefore returns while the login's refresh still hangs;
  // waiting for that one here would block, since the clock moves only at Release.
  SignInHeld();
  // What the loop does on a tick.
  testing::AwaitOnLoop(svc().catalogRefresh().Run(Context::Background(), "timer", true));
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh skipped reason=timer: already running"));
  Release();
  WaitIdle();
  // The hung attempt and its second attempt. A third request would mean that the tick had been
  // queued.
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(b_.CountLog("INFO catalog refresh ok reason=timer nodes=10"), 0);
}

TEST_F(CatalogRefreshTest, AFreshCatalogAtStartWaitsForATickThatFindsItDue) {
  WriteCatalog(false);
  // Taken before the loop starts, so that the expected timer is reckoned from the same instant as
  // the loop's own.
  const MonoTime tick = b_.f.clock.Monotonic() + std::chrono::hours(1);
  StartLoop();
  // The timer must be registered before the clock moves, or the loop would count its hour from a
  // later time.
  ASSERT_TRUE(b_.f.clock.WaitForTimersAt(tick, 1));
  // Goes past the moment at which a start-up refresh would run, five seconds in, as the stale case
  // below shows.
  b_.f.clock.Advance(std::chrono::seconds(5));
  // An hour later the catalog is still fresh: the tick finds nothing to do.
  b_.f.clock.Advance(std::chrono::hours(1) - std::chrono::seconds(5));
  // The timer for the second tick appears only once the first has been dealt with, so the zero
  // count that follows is not just read too early.
  ASSERT_TRUE(b_.f.clock.WaitForTimersAt(tick + std::chrono::hours(1), 1));
  EXPECT_EQ(b_.Requests("catalog_anonymous").size(), 0u);
  // Three days on, the next tick finds it due.
  b_.f.clock.Set(b_.f.clock.Now().Add(std::chrono::hours(72)));
  // The catalog was one hour old at the start; with the hour before the first tick, the 72 hours
  // and this one it is 75 hours old when the second tick checks it.
  b_.f.clock.Advance(std::chrono::hours(1));
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=timer nodes=10"));
  EXPECT_EQ(b_.Requests("catalog_anonymous").size(), 1u);
}

TEST_F(CatalogRefreshTest, AStaleCatalogAtStartIsFetchedFiveSecondsAfterTheLoopStarts) {
  WriteCatalog(true);
  const MonoTime start = b_.f.clock.Monotonic();
  StartLoop();
  // Seeing the timer at exactly five seconds, with no request made yet, shows that the loop delays
  // the start-up fetch instead of sending it at once.
  ASSERT_TRUE(b_.f.clock.WaitForTimersAt(start + std::chrono::seconds(5), 1));
  EXPECT_EQ(b_.Requests("catalog_anonymous").size(), 0u);
  b_.f.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=startup nodes=10"));
  EXPECT_EQ(b_.Requests("catalog_anonymous").size(), 1u);
}

TEST_F(CatalogRefreshTest, ALanguageChangeDuringAFetchSupersedesItAndItsOwnRefreshFollows) {
  SignInHeld();
  // Saving the language schedules a refresh of its own, which queues behind the held one. The held
  // fetch was begun for the earlier language, so its answer no longer fits when it comes.
  Result<LanguageConfig> lang = svc().settings().SetLanguageIfSource("explicit", "de", "");
  ASSERT_TRUE(lang) << Msg(lang.error());
  EXPECT_EQ(b_.CountLog("INFO catalog refresh queued reason=language"), 1);
  Release();
  ASSERT_TRUE(b_.WaitForLog("INFO catalog refresh ok reason=language nodes=10"));
  WaitIdle();  // the node ping starts after the line is logged
  int superseded = 0;
  for (const std::string& line : b_.LogLines()) {
    // Matched by its beginning and end because the earlier language, which stands in the middle,
    // is not fixed by this test.
    if (line.starts_with("INFO catalog refresh superseded reason=login language=")) {
      ++superseded;
      EXPECT_TRUE(line.ends_with(" current_language=de")) << line;
    }
  }
  EXPECT_EQ(superseded, 1);
  // The superseded refresh starts no ping, as its nodes were not taken over.
  EXPECT_EQ(b_.pings.Calls(), (std::vector<std::string>{"language nodes=10"}));
  EXPECT_EQ(svc().stateSnapshot()->Catalog.Language, "de");
}

TEST_F(CatalogRefreshTest, AManualRefreshWaitsForTheScheduledOneAndFetchesAgain) {
  SignInHeld();
  // Runs on a thread of its own because the call does not return until the held refresh is over,
  // and it is this thread that has to release it.
  std::future<Result<state::NodesResponse>> manual =
      std::async(std::launch::async, [&] { return testing::AwaitOnLoop(svc().nodes().RefreshNodes(Context::Background())); });
  Release();
  Result<state::NodesResponse> nodes = manual.get();
  ASSERT_TRUE(nodes) << Msg(nodes.error());
  EXPECT_EQ(nodes->Nodes.size(), 10u);
  // The hung attempt, its second attempt, and the manual refresh's own fetch: the manual one does
  // not settle for the result of the refresh it waited for.
  EXPECT_EQ(Fetches(), 3u);
  std::vector<std::string> lines = b_.LogLines();
  auto scheduled =
      std::find(lines.begin(), lines.end(), "INFO catalog refresh ok reason=login nodes=10");
  auto manual_ok = std::find(lines.begin(), lines.end(), "INFO catalog refresh ok nodes=10");
  // Both lines must be found before they are compared. A missing manual line would give end(),
  // which lies after the scheduled one and would let the order check pass.
  ASSERT_NE(scheduled, lines.end());
  ASSERT_NE(manual_ok, lines.end());
  EXPECT_LT(scheduled, manual_ok);
  EXPECT_EQ(b_.pings.Calls(),
            (std::vector<std::string>{"login nodes=10", "manual-refresh nodes=10"}));
}

TEST_F(CatalogRefreshTest, AFailedRefreshStaysFailedUntilASuccessOrANothingToDoCheck) {
  ASSERT_TRUE(b_.Login());
  // The login's refresh has to finish first: it would otherwise run into the failing script, and
  // the due check below needs a current catalog to find nothing to do.
  WaitIdle();
  const std::string down = R"({"routes":{"catalog":[{"status":500,"body_text":"down"}]}})";
  // A success ends the failed word, and so does a due check that finds the catalog current.
  for (bool due_check : {false, true}) {
    SCOPED_TRACE(due_check ? "due check" : "success");
    ASSERT_TRUE(b_.backend->SetScript(down));
    // Without the due check the fetch is made although the catalog is current, and so it meets the
    // 500.
    testing::AwaitOnLoop(svc().catalogRefresh().Run(Context::Background(), "timer", false));
    ASSERT_TRUE(b_.backend->SetScript(R"({"routes":{}})"));
    EXPECT_EQ(svc().status().StatusForCaller({}).CatalogRefresh, "failed");
    EXPECT_EQ(svc().status().LiveStatus().CatalogRefresh, "failed");
    // Counted after the failure, so that the failed refresh's requests do not enter the comparison
    // below.
    size_t before = Fetches();
    testing::AwaitOnLoop(svc().catalogRefresh().Run(Context::Background(), "timer", due_check));
    EXPECT_EQ(svc().status().LiveStatus().CatalogRefresh, "fresh");
    // The due check clears the failed word without any request; the plain run clears it by
    // fetching once.
    EXPECT_EQ(Fetches(), due_check ? before : before + 1);
  }
}

TEST_F(CatalogRefreshTest, OnceCloseBeganSchedulingLogsAndStartsNothing) {
  ASSERT_TRUE(b_.Close());
  // After Close even the queued line is left out, so the loop below looks for any mention of a
  // refresh at all.
  svc().catalogRefresh().Schedule("login");
  for (const std::string& line : b_.LogLines()) {
    EXPECT_EQ(line.find("catalog refresh"), std::string::npos) << line;
  }
  EXPECT_EQ(svc().catalogRefresh().StatusWord(false, false), "fresh");
  EXPECT_EQ(b_.Requests("catalog_anonymous").size(), 0u);
}

TEST_F(CatalogRefreshTest, CloseEndsARefreshInFlightWithoutRecordingItsFailure) {
  SignInHeld();
  // The clock is not moved here, so the attempt's time limit cannot end the hung request; Close
  // has to cancel it. The cancelled fetch neither counts as failed nor goes on to a second
  // attempt.
  ASSERT_TRUE(b_.Close());
  for (const std::string& line : b_.LogLines()) {
    EXPECT_EQ(line.find("catalog refresh failed"), std::string::npos) << line;
  }
  EXPECT_EQ(svc().catalogRefresh().StatusWord(false, false), "fresh");
  EXPECT_EQ(Fetches(), 1u);
}

TEST_F(CatalogRefreshTest, SetNodeFavorite) {
  ASSERT_TRUE(b_.Login());
  // An idle service is also what makes the checks on the last log line below reliable: a refresh
  // or ping still running could log after the favourite's line.
  WaitIdle();
  // Makes 201 the running node, which is what the replies' Connected is taken from.
  b_.f.SetRuntime([](runtimeState& rt) {
    rt.source = "profile";
    rt.nodeID = "201";
  });
  Result<state::NodesResponse> added =
      testing::AwaitOnLoop(svc().nodes().SetNodeFavorite(Context::Background(), "201", true, "10001"));
  ASSERT_TRUE(added) << Msg(added.error());
  EXPECT_EQ(b_.LogLines().back(), "INFO node favorite added");
  ASSERT_TRUE(added->FavoriteGroups);
  bool listed = false;
  for (const state::CatalogTab& t : added->FavoriteGroups->Tabs) {
    for (const std::string& id : t.NodeIDs) listed |= id == "201";
  }
  EXPECT_TRUE(listed) << json::Marshal(*added->FavoriteGroups);
  ASSERT_TRUE(added->Connected);
  EXPECT_EQ(added->Connected->ID, "201");
  EXPECT_EQ(b_.Requests("favorite_add").size(), 1u);

  Result<state::NodesResponse> removed =
      testing::AwaitOnLoop(svc().nodes().SetNodeFavorite(Context::Background(), "201", false, "10001"));
  ASSERT_TRUE(removed) << Msg(removed.error());
  EXPECT_EQ(b_.LogLines().back(), "INFO node favorite removed");
  EXPECT_TRUE(removed->Connected);

  // A rejected session ends as a refresh's does.
  ASSERT_TRUE(b_.backend->SetScript(
      R"({"routes":{"favorite_add":[{"status":401,"error":{"code":"005","message":"expired"}}]}})"));
  Result<state::NodesResponse> rejected =
      testing::AwaitOnLoop(svc().nodes().SetNodeFavorite(Context::Background(), "201", true, "10001"));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Message(),
            "velto authentication error: session expired. Please log in again");
  // The 401 does more than fail the call: the stored session is ended too, and the expiry is
  // logged once.
  EXPECT_EQ(svc().stateSnapshot()->AuthState, "logged_out");
  EXPECT_EQ(b_.CountLog("INFO account session expired"), 1);
}

// The connected node belongs only in a reply of the state that is still the published one.
TEST(CatalogFavoriteRevisionTest, ANewerPublishedStateLeavesTheConnectedNodeOut) {
  BackedServiceFixture b;
  ASSERT_TRUE(b.StartBackend());
  ServiceOptions o = b.Options();
  Service* svc = nullptr;
  // Wraps the real call so that a newer state is published after the favourite is stored but
  // before the service builds its reply. svc is captured by reference because the service does not
  // exist yet; it is set after Start and before the first favourite call.
  velto::testing::Scripted(o).SetFavorite =
      [&svc](Context ctx, const apiutil::BackendEnv& env, state::Store* store, std::string version,
             std::string node, bool fav, std::vector<std::string> urls,
             std::string user) -> boost::asio::awaitable<Result<state::PersistentState>> {
    Result<state::PersistentState> r =
        co_await catalogapi::SetFavorite(ctx, env, store, std::move(version), std::move(node), fav,
                                         std::move(urls), std::move(user));
    svc->syncStateFromStoreBestEffort();  // someone published a newer state meanwhile
    co_return r;
  };
  ASSERT_TRUE(b.f.Start(std::move(o)));
  svc = b.f.svc.get();
  ASSERT_TRUE(b.Login());
  b.f.SetRuntime([](runtimeState& rt) { rt.nodeID = "201"; });
  Result<state::NodesResponse> added = testing::AwaitOnLoop(svc->nodes().SetNodeFavorite(Context::Background(), "201", true, ""));
  ASSERT_TRUE(added) << Msg(added.error());
  // The reply's state is no longer the published one, so the connected node is dropped, while the
  // favourite groups, which come from the reply's own state, remain.
  EXPECT_FALSE(added->Connected);
  EXPECT_TRUE(added->FavoriteGroups);
}

// With no probes handed in, the service runs its own: after a refresh the catalog's address nodes
// are probed over ICMP (the loopback answers) and the round trips written into the stored catalog.
TEST(ServiceNodePingTest, ARefreshProbesTheCatalogsAddressNodesWithTheServicesOwnProbes) {
  testing::ServiceFixture f;
  ServiceOptions o = f.Options();
  // Replaces the network fetch with a direct write to the store. Of the two nodes only n1 has an
  // IP address as its host; n2 has a name and is not probed, hence nodes=1 targets=1 in the log
  // line.
  velto::testing::Scripted(o).Refresh =
      [](Context, const apiutil::BackendEnv&, state::Store* store, std::string,
         std::vector<std::string>) -> boost::asio::awaitable<Result<state::PersistentState>> {
    co_return store->Update([](state::PersistentState& st) -> Status {
      st.Catalog.Language = st.EffectiveLanguage();
      st.Catalog.Nodes = {state::Node{.ID = "n1", .Host = "127.0.0.1"},
                          state::Node{.ID = "n2", .Host = "n2.nodes.velto.test"}};
      return {};
    });
  };
  ASSERT_TRUE(f.Start(std::move(o)));
  ASSERT_TRUE(testing::AwaitOnLoop(f.svc->nodes().RefreshNodes(Context::Background())));
  ASSERT_TRUE(f.WaitForLog(
      "INFO node ping completed reason=manual-refresh nodes=1 targets=1 succeeded=1 failed=0 "
      "updated=1"))
      << [&] {
           std::string all;
           for (const std::string& l : f.LogLines()) all += l + "\n";
           return all;
         }();
  // Loaded from the store, not taken from the service's snapshot, to show that the round trip was
  // saved.
  Result<state::PersistentState> st = f.store.Load();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Catalog.Nodes.at(0).PingMs);
  // A loopback round trip takes well under a millisecond, yet the stored figure is at least 1.
  EXPECT_GE(*st->Catalog.Nodes[0].PingMs, 1);
  EXPECT_FALSE(st->Catalog.Nodes[1].PingMs);
  // The log line can come before the running flag is cleared, so the flag is polled.
  ASSERT_TRUE(testing::Eventually([&] { return !f.svc->nodes().Nodes().PingRunning; }));
}

}  // namespace
}  // namespace velto::control
