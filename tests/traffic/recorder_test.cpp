/*
 * Feeds a Recorder chosen clock readings and running byte totals, then reads its Snapshot back to
 * check which samples are kept, which are valid and what rates they carry. A rate is the growth of
 * a counter since the sample before it, divided by the time between the two. Update and Observe
 * take the same input: an instant with a wall and a monotonic reading, a session name and the
 * totals. The rule table drives one Recorder from row to row, so a row depends on the history its
 * predecessors left; the other tests each start with their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "traffic/traffic.h"

namespace velto::traffic {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The counters are running totals, not amounts per step: going from 100 to 1100 uploaded bytes in
// one second makes a rate of 1000.
Totals Payload(uint64_t up, uint64_t down) { return {true, "payload", up, down}; }

// One step on the fake clock: move both timelines by `advance`, then the wall clock alone by
// `wall_step`, then Update or Observe; afterwards the history holds `samples` samples and the
// newest one is (valid, upload rate, download rate).
struct Step {
  const char* where;
  Duration advance;
  Duration wall_step;
  bool observe;
  std::string session;
  Totals totals;
  size_t samples;
  bool valid;
  double up_bps;
  double down_bps;
};

TEST(RecorderTest, SamplingRules) {
  const Totals gone{};
  const Totals wg{true, "inner_ip", 10, 10};
  // The rows must stay in this order. The half second gives (1600 - 1100) / 0.5 = 1000. Over the
  // 10 s gap a rate could be computed, but the sample is marked invalid with zero rates. It still
  // serves as the base of the next row: 11600 - 10600 = 1000 over one monotonic second, although
  // the wall clock moved three.
  const std::vector<Step> steps = {
      {"first sample", seconds(0), {}, false, "s1", Payload(100, 200), 1, false, 0, 0},
      {"a second later", seconds(1), {}, false, "s1", Payload(1100, 2200), 2, true, 1000, 2000},
      {"half a second, over the monotonic time",
       milliseconds(500),
       {},
       false,
       "s1",
       Payload(1600, 2700),
       3,
       true,
       1000,
       1000},
      {"a view with the same session adds nothing",
       seconds(0),
       {},
       true,
       "s1",
       Payload(9000, 9000),
       3,
       true,
       1000,
       1000},
      {"no time passed", seconds(0), {}, false, "s1", Payload(9000, 9000), 3, true, 1000, 1000},
      {"a 10 s gap is invalid, the history kept",
       seconds(10),
       {},
       false,
       "s1",
       Payload(10600, 10700),
       4,
       false,
       0,
       0},
      {"the wall clock jumps 2 s ahead: rate over the monotonic second", seconds(1), seconds(2),
       false, "s1", Payload(11600, 10700), 5, true, 1000, 0},
      {"the wall clock set back an hour empties it", seconds(1), -hours(1), false, "s1",
       Payload(12600, 10700), 1, false, 0, 0},
      {"valid again a second later",
       seconds(1),
       {},
       false,
       "s1",
       Payload(13600, 10800),
       2,
       true,
       1000,
       100},
      {"a counter going down restarts it",
       seconds(1),
       {},
       false,
       "s1",
       Payload(5, 10900),
       1,
       false,
       0,
       0},
      {"valid again", seconds(1), {}, false, "s1", Payload(10, 11000), 2, true, 5, 100},
      {"a unit change restarts it under the same session",
       seconds(1),
       {},
       false,
       "s1",
       wg,
       1,
       false,
       0,
       0},
      {"a view sees a new session at once", milliseconds(100), {}, true, "s2", wg, 1, false, 0, 0},
      {"the worker goes on from the view's sample",
       seconds(1),
       {},
       false,
       "s2",
       Totals{true, "inner_ip", 20, 30},
       2,
       true,
       10,
       20},
      {"a view sees the runtime gone at once", seconds(1), {}, true, "s2", gone, 0, false, 0, 0},
      {"an empty session clears it", seconds(1), {}, false, "", Payload(1, 1), 0, false, 0, 0},
  };
  FakeClock clock(Time::FromUnix(1700000000, 250000000));
  Recorder rec;
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    // Set comes after Advance and before the instant is built, so the recorder gets both readings
    // as they stand after the jump. Going back an hour after a 1 s advance leaves the wall clock
    // 3599 s behind the last sample.
    if (s.wall_step != Duration::zero()) clock.Set(clock.Now().Add(s.wall_step));
    const Instant now{clock.Now(), clock.Monotonic()};
    if (s.observe) {
      rec.Observe(now, s.session, s.totals);
    } else {
      rec.Update(now, s.session, s.totals);
    }
    const Snapshot snap = rec.Snapshot();
    // Fatal, since back() below needs at least one sample and later rows build on this history.
    ASSERT_EQ(snap.Samples.size(), s.samples) << s.where;
    if (s.samples == 0) {
      // With an empty history the session, the unit and the sample list are left out of the JSON
      // altogether.
      EXPECT_EQ(json::Marshal(snap), R"({"available":false,"uploaded":0,"downloaded":0})")
          << s.where;
      continue;
    }
    const Sample& last = snap.Samples.back();
    EXPECT_EQ(last.Valid, s.valid) << s.where;
    EXPECT_DOUBLE_EQ(last.UploadBPS, s.up_bps) << s.where;
    EXPECT_DOUBLE_EQ(last.DownloadBPS, s.down_bps) << s.where;
    EXPECT_EQ(snap.Session, s.session) << s.where;
  }
}

TEST(RecorderTest, KeepsTheLastFiveMinutes) {
  FakeClock clock;
  Recorder rec;
  // This makes samples 0 to 400. The clock stands still after the last one, so now is the time of
  // sample 400 and the cutoff falls exactly on sample 100: 401 - 100 = 301 remain.
  for (uint64_t i = 0; i <= 400; ++i) {
    rec.Update({clock.Now(), clock.Monotonic()}, "s", Payload(i * 10, i * 20));
    if (i < 400) clock.Advance(seconds(1));
  }
  const Snapshot snap = rec.Snapshot();
  // Samples at exactly now - 300 s stay; older ones fall out.
  ASSERT_EQ(snap.Samples.size(), 301u);
  EXPECT_EQ(snap.Samples.front().At, clock.Now().Add(-seconds(300)));
  EXPECT_EQ(snap.Samples.back().At, clock.Now());
  EXPECT_EQ(snap.SampledAt, clock.Now());
  // The first sample of a history is invalid for want of a predecessor, but here it has dropped
  // out. Sample 100 stays valid although sample 99 is gone.
  for (const Sample& s : snap.Samples) ASSERT_TRUE(s.Valid);
}

TEST(RecorderTest, WithoutMonotonicReadingsRatesUseTheWallClock) {
  Recorder rec;
  const Time t0 = Time::FromUnix(1700000000);
  rec.Update({t0, std::nullopt}, "s", Payload(0, 0));
  // 500 bytes over a wall-clock difference of 2 s make 250 per second.
  rec.Update({t0.Add(milliseconds(2000)), std::nullopt}, "s", Payload(500, 1000));
  const Snapshot snap = rec.Snapshot();
  ASSERT_EQ(snap.Samples.size(), 2u);
  EXPECT_TRUE(snap.Samples[1].Valid);
  EXPECT_DOUBLE_EQ(snap.Samples[1].UploadBPS, 250);
}

TEST(RecorderTest, SnapshotJSON) {
  FakeClock clock(Time::FromUnix(1700000000, 120000000));
  Recorder rec;
  rec.Update({clock.Now(), clock.Monotonic()}, "2023-11-14T22:13:20Z/2023-11-14T22:13:20.12Z",
             Payload(1000, 5000));
  clock.Advance(seconds(1));
  rec.Update({clock.Now(), clock.Monotonic()}, "2023-11-14T22:13:20Z/2023-11-14T22:13:20.12Z",
             Payload(1500, 5000));
  clock.Advance(milliseconds(500));
  rec.Update({clock.Now(), clock.Monotonic()}, "2023-11-14T22:13:20Z/2023-11-14T22:13:20.12Z",
             Payload(1750, 6000));
  // The top-level counters and sampled_at are those of the newest sample. Its rates are 250 / 0.5
  // = 500 and 1000 / 0.5 = 2000.
  EXPECT_EQ(
      json::Marshal(rec.Snapshot()),
      R"({"available":true,"unit":"payload","uploaded":1750,"downloaded":6000,)"
      R"("session":"2023-11-14T22:13:20Z/2023-11-14T22:13:20.12Z",)"
      R"("sampled_at":"2023-11-14T22:13:21.62Z","samples":[)"
      R"({"at":"2023-11-14T22:13:20.12Z","upload_bps":0,"download_bps":0,"valid":false},)"
      R"({"at":"2023-11-14T22:13:21.12Z","upload_bps":500,"download_bps":0,"valid":true},)"
      R"({"at":"2023-11-14T22:13:21.62Z","upload_bps":500,"download_bps":2000,"valid":true}]})");
}

}  // namespace
}  // namespace velto::traffic
