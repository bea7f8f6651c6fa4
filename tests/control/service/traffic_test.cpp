/*
 * Checks how the service turns a runtime's running totals into a history of samples with rates.
 * The fake runtime's totals are set by hand and the fake clock moves only when told, so each rate
 * can be worked out exactly. Views and timed samples feed the same history, which starts over when
 * a counter falls back or the runtime goes away, but carries on when a replaced proxy part's
 * counts are handed over as retired totals.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "support/service_fixture.h"
#include "support/wait.h"

namespace velto::control {
namespace {

using std::chrono::seconds;
using testing::Eventually;
using testing::FakeRuntime;
using testing::ServiceFixture;

// The unit matters: totals are summed only with retired totals of the same unit, as the last test
// shows with "inner_ip".
traffic::Totals Payload(uint64_t up, uint64_t down) { return {true, "payload", up, down}; }

// Takes the runtime's mutex because the worker may be reading the totals at the same time.
void SetTotals(FakeRuntime& rt, traffic::Totals t) {
  std::lock_guard lk(rt.mu);
  rt.totals = std::move(t);
}

TEST(TrafficViewTest, NoRuntimeAndARuntimeWithoutTotals) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  EXPECT_EQ(json::Marshal(f.svc->traffic().View()),
            R"({"available":false,"uploaded":0,"downloaded":0})");
  // This fake is installed without kTrafficTotals, so the view must look just as it does with no
  // runtime.
  f.SetRuntime([](runtimeState& rt) { rt.protocol = "veltovpn"; });
  EXPECT_EQ(json::Marshal(f.svc->traffic().View()),
            R"({"available":false,"uploaded":0,"downloaded":0})");
}

TEST(TrafficViewTest, TheWorkerSamplesEverySecondAndTheViewShowsChangesAtOnce) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  const Time since = f.clock.Now().Add(-seconds(30));
  f.SetRuntime([&](runtimeState& rt) { rt.connectedSince = since; }, FakeRuntime::kTrafficTotals);
  SetTotals(*f.runtime, Payload(100, 1000));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(f.svc->traffic().Start(ctx));

  // The view takes the first sample of the connection: never valid.
  traffic::Snapshot snap = f.svc->traffic().View();
  ASSERT_EQ(snap.Samples.size(), 1u);
  EXPECT_FALSE(snap.Samples[0].Valid);
  EXPECT_EQ(snap.Session, f.svc->identity().started.FormatRFC3339Nano() + "/" + since.FormatRFC3339Nano());

  // The worker's sample a second later is valid.
  ASSERT_TRUE(f.clock.WaitForTimers(1));
  SetTotals(*f.runtime, Payload(600, 3000));
  f.clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return f.svc->traffic().View().Samples.size() == 2; }));
  snap = f.svc->traffic().View();
  EXPECT_TRUE(snap.Samples[1].Valid);
  // Over one second, 600 - 100 gives 500 up and 3000 - 1000 gives 2000 down.
  EXPECT_DOUBLE_EQ(snap.Samples[1].UploadBPS, 500);
  EXPECT_DOUBLE_EQ(snap.Samples[1].DownloadBPS, 2000);

  // Views between ticks add nothing to the running history.
  SetTotals(*f.runtime, Payload(700, 3100));
  EXPECT_EQ(f.svc->traffic().View().Samples.size(), 2u);

  // A restarted counter shows at once as a new history.
  SetTotals(*f.runtime, Payload(5, 5));
  snap = f.svc->traffic().View();
  ASSERT_EQ(snap.Samples.size(), 1u);
  EXPECT_EQ(snap.Uploaded, 5u);

  // The runtime stopping clears it.
  f.svc->runtimes().setRuntime(nullptr);
  EXPECT_EQ(json::Marshal(f.svc->traffic().View()),
            R"({"available":false,"uploaded":0,"downloaded":0})");

  cancel();
}

TEST(TrafficViewTest, ARetiredProxyPartsTotalsCarryOnInTheSameSession) {
  ServiceFixture f;
  ASSERT_TRUE(f.Start());
  const Time since = f.clock.Now();
  f.SetRuntime(
      [&](runtimeState& rt) {
        // Five seconds before trafficStarted, so the session check below shows that trafficStarted
        // names the session when it is set.
        rt.connectedSince = since.Add(-seconds(5));
        rt.trafficStarted = since;
      },
      FakeRuntime::kTrafficTotals);
  SetTotals(*f.runtime, Payload(1000, 2000));
  // No worker runs in this test; samples are taken by hand with the wall and monotonic time of the
  // fake clock.
  f.svc->traffic().Sample({f.clock.Now(), f.clock.Monotonic()});
  const std::string session = f.svc->traffic().View().Session;
  EXPECT_EQ(session, f.svc->identity().started.FormatRFC3339Nano() + "/" + since.FormatRFC3339Nano());

  // The proxy part is replaced: its counts move to the retired totals, the new part starts at 0.
  f.clock.Advance(seconds(1));
  f.SetRuntime(
      [&](runtimeState& rt) {
        rt.connectedSince = since.Add(-seconds(5));
        rt.trafficStarted = since;
        rt.retiredProxyTraffic = Payload(1000, 2000);
      },
      FakeRuntime::kTrafficTotals);
  SetTotals(*f.runtime, Payload(300, 400));
  f.svc->traffic().Sample({f.clock.Now(), f.clock.Monotonic()});
  traffic::Snapshot snap = f.svc->traffic().View();
  EXPECT_EQ(snap.Session, session);
  // 1000 retired + 300 new = 1300 up, and 2000 + 400 = 2400 down. The rate follows from the sums,
  // 1300 - 1000 over one second = 300, so the new part's lower count is not taken for a restart.
  EXPECT_EQ(snap.Uploaded, 1300u);
  EXPECT_EQ(snap.Downloaded, 2400u);
  ASSERT_EQ(snap.Samples.size(), 2u);
  EXPECT_TRUE(snap.Samples[1].Valid);
  EXPECT_DOUBLE_EQ(snap.Samples[1].UploadBPS, 300);

  // Retired totals of another unit are not added.
  SetTotals(*f.runtime, {true, "inner_ip", 1, 2});
  snap = f.svc->traffic().View();
  EXPECT_EQ(snap.Unit, "inner_ip");
  // The 1000 retired "payload" bytes are left out; adding them would give 1001.
  EXPECT_EQ(snap.Uploaded, 1u);
}

}  // namespace
}  // namespace velto::control
