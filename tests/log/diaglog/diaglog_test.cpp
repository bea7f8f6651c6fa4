#include "log/diaglog/diaglog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace velto::diaglog {
namespace {

using std::chrono::minutes;

// The switch is process-wide: every test leaves it off and without a sink.
class DiagLog : public ::testing::Test {
 protected:
  void TearDown() override {
    Reset();
    InstallSink(nullptr);
    SetEnabled(nullptr);
  }
  FakeClock clock_{Time::FromCivil(2030, 1, 1)};
};

// A formatting argument whose text conversion counts its calls.
struct Counting {
  int* calls;
  std::string_view Formatted() const {
    ++*calls;
    return "counted";
  }
};

TEST(DiagLogNormalise, CategoriesAndLevels) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
    std::string error;
  } cases[] = {
      {{"DNS | udp ,dns"}, {"dns", "udp"}, ""},
      {{"all", "bogus"}, {}, ""},
      {{"bogus", "all"}, {}, "unsupported diagnostic log category \"bogus\""},
      {{" , | ,, "}, {}, ""},
      {{"tcp", " ,|", "Egress"}, {"tcp", "egress"}, ""},
      {{"controldns,control"}, {"controldns", "control"}, ""},
      {{}, {}, ""},
  };
  for (const Case& c : cases) {
    std::string where = c.in.empty() ? "<none>" : c.in[0];
    Result<std::vector<std::string>> got = normalizeCategories(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << where;
      EXPECT_EQ(got.error().Message(), c.error) << where;
      continue;
    }
    ASSERT_TRUE(got) << where << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << where;
  }

  const char* ranked[] = {"debug", "info", "notice", "warn", "error"};
  for (const char* level : ranked) {
    Result<std::string> got = normalizeLevel(std::string(" ") + level + " ");
    ASSERT_TRUE(got) << level;
    EXPECT_EQ(*got, level);
  }
  EXPECT_EQ(*normalizeLevel("WARN"), "warn");
  for (const char* bad : {"verbose", "", "  "}) {
    Result<std::string> got = normalizeLevel(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              "unsupported diagnostic log level \"" + NormalizeWord(bad) + "\"");
  }
}

TEST_F(DiagLog, TTLExpiryAndBounds) {
  const Time t0 = clock_.Now();
  Result<Config> on = Configure(clock_, "DEBUG", {"dns,udp"}, Duration::zero());
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->Enabled);
  EXPECT_EQ(on->Level, "debug");
  EXPECT_EQ(on->Until, t0.Add(minutes(10))) << "a TTL of 0 is 10 minutes";
  EXPECT_TRUE(Enabled("debug", "dns"));

  clock_.Advance(minutes(10) - Duration(1));
  EXPECT_TRUE(Enabled("debug", "udp")) << "one nanosecond before the end";
  clock_.Advance(Duration(1));
  EXPECT_FALSE(Enabled("debug", "dns")) << "the end itself is off";
  Config snap = Snapshot();
  EXPECT_FALSE(snap.Enabled);
  EXPECT_TRUE(snap.Until.IsZero());
  EXPECT_EQ(snap.Level, "debug");
  EXPECT_EQ(snap.Categories, (std::vector<std::string>{"dns", "udp"}));

  // A refused configuration changes nothing.
  ASSERT_TRUE(Configure(clock_, "info", {}, minutes(1)));
  Result<Config> negative = Configure(clock_, "debug", {"tcp"}, -Duration(1));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(), "diagnostic log ttl must be non-negative");
  EXPECT_EQ(Snapshot().Level, "info");
  EXPECT_TRUE(Snapshot().Categories.empty());

  // Seconds far beyond what nanoseconds or the time can hold count as 100 years.
  for (Duration ttl : {TTLFromSeconds(INT64_MAX), Duration::max(), TTLFromSeconds(4000000000LL)}) {
    Result<Config> far = Configure(clock_, "error", {}, ttl);
    ASSERT_TRUE(far);
    EXPECT_EQ(far->Until, clock_.Now().Add(kMaxTTL));
    EXPECT_EQ(Snapshot().Until, far->Until);
  }
  EXPECT_EQ(kMaxTTL, std::chrono::hours(24) * 36525);
  EXPECT_EQ(TTLFromSeconds(90), std::chrono::seconds(90));
  EXPECT_LT(TTLFromSeconds(INT64_MIN), Duration::zero());
}

TEST_F(DiagLog, EnabledByRankAndCategory) {
  ASSERT_TRUE(Configure(clock_, "warn", {"dns"}, minutes(5)));
  struct Case {
    const char* level;
    const char* category;
    bool want;
  } with_categories[] = {
      {"warn", "dns", true},     {"error", "dns", true},  {" ERROR ", " DNS ", true},
      {"notice", "dns", false},  {"info", "dns", false},  {"debug", "dns", false},
      {"verbose", "dns", false}, {"warn", "", false},     {"warn", "udp", false},
      {"", "dns", false},        {"warn", "dnsx", false},
  };
  for (const Case& c : with_categories) {
    EXPECT_EQ(Enabled(c.level, c.category), c.want) << c.level << "/" << c.category;
  }
  ASSERT_TRUE(Configure(clock_, "debug", {}, minutes(5)));
  for (const char* category : {"", "dns", "made-up"}) {
    EXPECT_TRUE(Enabled("debug", category)) << "no categories: every one passes: " << category;
  }
}

TEST_F(DiagLog, ResetZeroesTheSwitch) {
  ASSERT_TRUE(Configure(clock_, "notice", {"tcp"}, minutes(5)));
  Config reset = Reset();
  EXPECT_FALSE(reset.Enabled);
  EXPECT_EQ(reset.Level, "");
  EXPECT_TRUE(reset.Categories.empty());
  EXPECT_TRUE(reset.Until.IsZero());
  Config snap = Snapshot();
  EXPECT_FALSE(snap.Enabled);
  EXPECT_EQ(snap.Level, "info");
  EXPECT_TRUE(snap.Categories.empty());
  EXPECT_TRUE(snap.Until.IsZero());
  EXPECT_FALSE(Enabled("error", "tcp"));
}

TEST_F(DiagLog, LogfFormatsOnlyWhatPasses) {
  std::vector<std::string> lines;
  auto restore = SetLogger([&](std::string_view level, std::string_view cat, std::string_view m) {
    lines.push_back(std::string(level) + "|" + std::string(cat) + "|" + std::string(m));
  });
  int calls = 0;
  Logf("error", "dns", "off %s", Counting{&calls});
  ASSERT_TRUE(Configure(clock_, "warn", {"dns"}, minutes(5)));
  Logf("debug", "udp", "filtered %s", Counting{&calls});
  Logf("debug", "dns", "low %s", Counting{&calls});
  Logf("warn", "udp", "other category %s", Counting{&calls});
  Debugf("dns", "debug %s", Counting{&calls});
  EXPECT_EQ(calls, 0) << "a line that does not pass is never formatted";
  Logf(" WARN ", " DNS ", "passes %s", Counting{&calls});
  EXPECT_EQ(calls, 1);
  restore();
  // With the switch on and no sink the line is formatted and dropped.
  Logf("error", "dns", "no sink %s", Counting{&calls});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"warn|dns|passes counted"}));
}

// The engines' seam: an enable test replaces the switch while a sink is installed.
TEST(Logf, FormatsOnlyWhatTheSwitchEnables) {
  std::vector<std::string> lines;
  int formatted_calls = 0;
  InstallSink([&](std::string_view level, std::string_view cat, std::string_view msg) {
    lines.push_back(std::string(level) + "|" + std::string(cat) + "|" + std::string(msg));
  });
  Logf("debug", "tcp", "nothing enabled %d", 1);
  SetEnabled([&](std::string_view level, std::string_view cat) {
    ++formatted_calls;
    return level == "debug" && cat == "tcp";
  });
  Logf(" DEBUG ", "TCP", "veltosocks tcp candidate=%d/%d", 2, 3);
  Logf("debug", "udp", "not this category");
  Logf("info", "tcp", "not this level");
  InstallSink(nullptr);
  Logf("debug", "tcp", "no sink");
  SetEnabled(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{"debug|tcp|veltosocks tcp candidate=2/3"}));
  EXPECT_EQ(formatted_calls, 3);
}

// A restore reinstalls the sink it replaced only while its own is installed, and always retires
// its own: a sink whose owner has gone is never called again, even when brought back.
TEST_F(DiagLog, SetLoggerRestores) {
  std::vector<std::string> got;
  auto sink = [&](std::string name) {
    return [&got, name](std::string_view, std::string_view, std::string_view msg) {
      got.push_back(name + ":" + std::string(msg));
    };
  };
  ASSERT_TRUE(Configure(clock_, "debug", {}, minutes(5)));
  InstallSink(sink("base"));
  auto restore_a = SetLogger(sink("a"));
  Logf("info", "dns", "1");
  restore_a();
  Logf("info", "dns", "2");
  auto restore_b = SetLogger(sink("b"));
  auto restore_c = SetLogger(sink("c"));
  restore_b();  // c came in between: c stays, b is retired
  Logf("info", "dns", "3");
  restore_c();  // brings back b, which is retired: the line goes nowhere
  Logf("info", "dns", "4");
  EXPECT_EQ(got, (std::vector<std::string>{"a:1", "base:2", "c:3"}));

  // Two installed in turn and restored in reverse order end with no sink.
  InstallSink(nullptr);
  got.clear();
  auto restore_x = SetLogger(sink("x"));
  auto restore_y = SetLogger(sink("y"));
  Logf("info", "dns", "5");
  restore_y();
  Logf("info", "dns", "6");
  restore_x();
  Logf("info", "dns", "7");
  EXPECT_EQ(got, (std::vector<std::string>{"y:5", "x:6"}));
}

// Readers never take a lock: 8 threads log while the switch and the sink are replaced under
// them. Run under ThreadSanitizer (-DVELTO_SANITIZE=thread) as well as the default build.
TEST_F(DiagLog, ConcurrentLogfDuringConfigureAndSetLogger) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> delivered{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 8; ++t) {
    loggers.emplace_back([&, t] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        Logf(t % 2 ? "debug" : "error", t % 3 ? "dns" : "udp", "line %d %d", t, n++);
        (void)Snapshot();
      }
    });
  }
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(
        Configure(clock_, i % 2 ? "debug" : "warn", {i % 3 ? "dns" : "udp,dns"}, minutes(1)));
    auto restore = SetLogger([&](std::string_view, std::string_view, std::string_view m) {
      if (m.starts_with("line ")) delivered.fetch_add(1, std::memory_order_relaxed);
    });
    if (i % 5 == 0) Reset();
    restore();
  }
  // Keep the switch on with a sink until a line is seen, so the loggers surely ran through it.
  ASSERT_TRUE(Configure(clock_, "debug", {}, minutes(1)));
  auto restore = SetLogger([&](std::string_view, std::string_view, std::string_view) {
    delivered.fetch_add(1, std::memory_order_relaxed);
  });
  while (delivered.load() == 0) std::this_thread::yield();
  stop = true;
  for (std::thread& t : loggers) t.join();
  restore();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace velto::diaglog
