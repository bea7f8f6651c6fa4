/*
 * Checks the diagnostic log switch, the runtime metrics and the heap profile files, mostly on a
 * front end built without a service. Make ties that front end to the fixture's fake clock,
 * recording log and temporary folder, so expiry times, log lines and file names can be compared
 * exactly, and moving the clock between calls changes what the next call yields. The front end
 * refers to the fixture's clock and log, which must outlive it. The log switch belongs to the
 * whole process, so the fixture resets it after each test. The last test starts a full service
 * instead and follows diagnostic lines into its log file.
 */
#include "control/service/diagnostics.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "control/service/operations.h"
#include "heapprof/heapprof.h"
#include "log/diaglog/diaglog.h"
#include "support/service_fixture.h"
#include "support/test_support.h"
#include "support/scripted_log_hooks.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using testing::ServiceFixture;
using testing::TempDir;

// Keeps each line as the level, a space and the message, so that a test can compare whole lines
// and also see that nothing was logged.
class RecordingLog final : public diagnosticsFrontEnd::Parent {
 public:
  void Log(std::string_view level, std::string_view message) override {
    lines.push_back(std::string(level) + " " + std::string(message));
  }
  std::vector<std::string> lines;
};

// The front end on a fake clock stopped at 2030-01-01T00:00:00Z, over a temporary folder.
class DiagnosticsFrontEnd : public ::testing::Test {
 protected:
  // A test may end with the switch on, and it would then still be on for the next one in this
  // process.
  void TearDown() override { diaglog::Reset(); }

  // Only names the folders. They do not exist until the front end makes the one it writes to.
  config::Paths PathsIn(const fs::path& root) {
    config::Paths p;
    p.ConfigDir = (root / "config").string();
    p.RuntimeDir = (root / "run").string();
    p.LogDir = (root / "logs").string();
    return p;
  }
  // A writer standing in for the sampler, which this test program does not link.
  diagnosticsFrontEnd Make(config::Paths paths, bool with_writer = true) {
    // The clock goes in by pointer, so advancing clock_ later also moves the time of a front end
    // already made.
    diagnosticsFrontEnd::Options o{.clock = &clock_, .paths = std::move(paths)};
    if (with_writer) {
      // Writes 13 known bytes to the descriptor it is handed, which the tests find again as the
      // reported size and the file's content.
      o.writeProfile = [](int fd) -> Status {
        if (::write(fd, "profile-bytes", 13) != 13) return Fail(Error::New("short write"));
        return {};
      };
    }
    return diagnosticsFrontEnd(log_, std::move(o));
  }

  FakeClock clock_{Time::FromCivil(2030, 1, 1)};
  RecordingLog log_;
  TempDir dir_;
};

TEST_F(DiagnosticsFrontEnd, ConfigureResetAndSnapshot) {
  diagnosticsFrontEnd d = Make(PathsIn(dir_.path()));
  // The cases pin how input is read. Level and categories ignore case, and the level is trimmed.
  // No categories means all, and "all" ends the check, so a bad name after it passes while one
  // before it fails. A ttl of 0 gives ten minutes, and 90 gives 00:01:30. A huge ttl is capped
  // rather than overflowing: 36525 days from 2030-01-01 is 2130-01-02, since that century has only
  // 24 leap days (36524 days would end on 2130-01-01).
  struct Case {
    std::string level;
    std::vector<std::string> categories;
    int64_t ttl;
    std::string error;  // empty: success, logging `line`
    std::string line;
  } cases[] = {
      {"debug",
       {"dns", "UDP"},
       0,
       "",
       "INFO diagnostic logging enabled level=debug categories=dns,udp "
       "until=2030-01-01T00:10:00Z"},
      {" WARN ",
       {},
       90,
       "",
       "INFO diagnostic logging enabled level=warn categories=all until=2030-01-01T00:01:30Z"},
      {"info",
       {"all", "bogus"},
       0,
       "",
       "INFO diagnostic logging enabled level=info categories=all until=2030-01-01T00:10:00Z"},
      {"  ", {"dns"}, 0, "diagnostic log level is required", ""},
      {"verbose", {}, 0, "unsupported diagnostic log level \"verbose\"", ""},
      {"debug", {"bogus", "all"}, 0, "unsupported diagnostic log category \"bogus\"", ""},
      {"debug", {}, -1, "diagnostic log ttl must be non-negative", ""},
      {"error",
       {},
       INT64_MAX,
       "",
       "INFO diagnostic logging enabled level=error categories=all until=2130-01-02T00:00:00Z"},
  };
  for (const Case& c : cases) {
    log_.lines.clear();
    Result<state::DiagnosticLogConfig> got =
        d.ConfigureDiagnosticsLog(c.level, c.categories, c.ttl, false);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.level;
      EXPECT_EQ(got.error().Message(), c.error);
      // A rejected request leaves no line behind.
      EXPECT_TRUE(log_.lines.empty()) << c.error;
      continue;
    }
    ASSERT_TRUE(got) << c.level << ": " << got.error().Message();
    EXPECT_EQ(log_.lines, std::vector<std::string>{c.line});
    state::DiagnosticLogConfig snap = d.DiagnosticsLogSnapshot();
    EXPECT_EQ(json::Marshal(snap), json::Marshal(*got)) << "GET returns the switch";
  }

  log_.lines.clear();
  // With reset set, the level, categories and ttl passed along have no effect.
  Result<state::DiagnosticLogConfig> reset = d.ConfigureDiagnosticsLog("debug", {"dns"}, 5, true);
  ASSERT_TRUE(reset);
  EXPECT_EQ(json::Marshal(*reset),
            R"({"enabled":false,"level":"","until":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(log_.lines, std::vector<std::string>{"INFO diagnostic logging reset"});
  // The reply to the reset has an empty level, but a later snapshot reports "info" while the
  // switch is off.
  EXPECT_EQ(json::Marshal(d.DiagnosticsLogSnapshot()),
            R"({"enabled":false,"level":"info","until":"0001-01-01T00:00:00Z"})");
}

TEST_F(DiagnosticsFrontEnd, RuntimeMetrics) {
  diagnosticsFrontEnd d = Make(PathsIn(dir_.path()));
  // A zone of its own (+05:30, no tz database needed) for the local time.
  const char* old_tz = std::getenv("TZ");
  // Copied, because setenv may invalidate the pointer getenv returned. In a POSIX TZ value the
  // sign is reversed, so IST-5:30 lies east of UTC and midnight UTC reads 05:30.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  state::RuntimeMetricsStatus m = d.RuntimeMetrics();
  std::string text = json::Marshal(m);
  // An unset TZ and an empty one mean different things, so each is put back as it was. This
  // happens before the first assertion, so a failing check cannot leave the zone changed for later
  // tests.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  EXPECT_NE(text.find(R"("collected_at":"2030-01-01T05:30:00+05:30")"), std::string::npos) << text;
  EXPECT_GE(m.Process.Goroutines, 1);
  EXPECT_NE(text.find(R"("process":{"goroutines":)"), std::string::npos) << text;
  const char* classes[] = {"/memory/classes/heap/objects:bytes", "/memory/classes/heap/free:bytes",
                           "/memory/classes/heap/releasable:bytes",
                           "/memory/classes/os-stacks:bytes", "/memory/classes/other:bytes"};
  uint64_t sum = 0;
  for (const char* name : classes) {
    // Checked with count first, because operator[] would add a missing name with a zero and so
    // hide it.
    ASSERT_EQ(m.MemoryClasses.count(name), 1u) << name;
    sum += m.MemoryClasses[name];
  }
  // The five classes summed above plus the total; a new class has to be added to the list as well,
  // or the sum no longer matches.
  EXPECT_EQ(m.MemoryClasses.size(), 6u);
  EXPECT_EQ(m.MemoryClasses["/memory/classes/total:bytes"], sum);
  // (The sanitizers' allocator reports no figures through mallinfo2; the real one does.)
  if (::mallinfo2().uordblks > 0) {
    EXPECT_GT(m.MemoryClasses["/memory/classes/heap/objects:bytes"], 0u);
  }

  // An all-zero process record is left out, the rest always written.
  EXPECT_EQ(json::Marshal(state::RuntimeMetricsStatus{}),
            R"({"collected_at":"0001-01-01T00:00:00Z"})");
}

TEST_F(DiagnosticsFrontEnd, HeapProfileFiles) {
  config::Paths paths = PathsIn(dir_.path());
  diagnosticsFrontEnd d = Make(paths);
  // The name comes from the clock alone, down to the nanosecond, so it is known in advance.
  const std::string name = "heap-20300101T000000.000000000Z.pprof";

  Result<state::HeapProfileResult> first = d.WriteHeapProfile(false);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Path, paths.LogDir + "/" + name) << "whole seconds keep nine zeros";
  EXPECT_EQ(first->Bytes, 13);
  struct stat st {};
  ASSERT_EQ(::stat(first->Path.c_str(), &st), 0);
  // Only the owner may read or write the profile.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = json::Marshal(*first);
  // The gc key is left out when no collection was asked for, not written as false.
  EXPECT_EQ(text.find("\"gc\""), std::string::npos) << text;

  // The clock has not moved: the same name, created exclusively, so the second write fails.
  Result<state::HeapProfileResult> again = d.WriteHeapProfile(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "create heap profile: open " + paths.LogDir + "/" + name + ": file exists");
  EXPECT_EQ(testing::ReadFile(first->Path), "profile-bytes") << "nothing overwritten";

  // 1500 ns shows up as .000001500, and it is enough to give the next file a name of its own.
  clock_.Advance(std::chrono::nanoseconds(1500));
  // The collection count belongs to the process, so only its growth can be tested: one asked-for
  // collection adds exactly one.
  const uint32_t before = heapprof::CollectionStats().count;
  Result<state::HeapProfileResult> gc = d.WriteHeapProfile(true);
  ASSERT_TRUE(gc) << gc.error().Message();
  EXPECT_EQ(gc->Path, paths.LogDir + "/heap-20300101T000000.000001500Z.pprof");
  EXPECT_NE(json::Marshal(*gc).find(R"("gc":true)"), std::string::npos);
  EXPECT_EQ(heapprof::CollectionStats().count, before + 1);
  // The end of the collection is stamped from the front end's clock, which stands still during the
  // call.
  EXPECT_EQ(heapprof::CollectionStats().last_end_unix_nanos,
            static_cast<uint64_t>(clock_.Now().UnixNano()));
}

TEST_F(DiagnosticsFrontEnd, HeapProfileDirectoriesAndFailures) {
  {
    config::Paths paths = PathsIn(dir_.path());
    // A log folder of blanks counts as unset, and the profile goes to the runtime folder instead.
    paths.LogDir = "  ";
    Result<state::HeapProfileResult> r = Make(paths).WriteHeapProfile(false);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(fs::path(r->Path).parent_path().string(), paths.RuntimeDir);
  }
  {
    config::Paths paths = PathsIn(dir_.path());
    // With both folders blank there is nothing left to fall back on.
    paths.LogDir = "";
    paths.RuntimeDir = " ";
    Result<state::HeapProfileResult> r = Make(paths).WriteHeapProfile(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "heap profile directory is not configured");
  }
  {
    // A file where a directory must go: ENOTDIR, which root's rights do not get past.
    testing::WriteFile(dir_ / "plain", "x");
    config::Paths paths = PathsIn(dir_.path());
    paths.LogDir = (dir_ / "plain" / "logs").string();
    Result<state::HeapProfileResult> r = Make(paths).WriteHeapProfile(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("ensure heap profile paths: "))
        << r.error().Message();
  }
  {
    // This program does not link the sampling operators: the profile is unavailable, and the
    // file made for it stays.
    config::Paths paths = PathsIn(dir_.path());
    // Gives this profile a name one second on, which the check for the file left behind looks for.
    clock_.Advance(std::chrono::seconds(1));
    Result<state::HeapProfileResult> r = Make(paths, false).WriteHeapProfile(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "heap profile is unavailable");
    // The file is created before the writer turns out to be absent, and it is not removed again.
    EXPECT_TRUE(fs::exists(paths.LogDir + "/heap-20300101T000001.000000000Z.pprof"));
  }
}

// The daemon's own sink: a diagnostic line of category dns at level debug reaches velto.log.
TEST(DiagnosticsRoute, DebugLineReachesTheDaemonLog) {
  ServiceFixture f;
  ServiceOptions o = f.Options();
  // The process-wide switch's own SetLogger.
  velto::testing::Scripted(o.hooks).diagLogger = nullptr;
  ASSERT_TRUE(f.Start(std::move(o)));
  serviceOperations ops(*f.svc);
  // Goes through the operations layer, so that the whole way from a request to the log file is
  // covered.
  ASSERT_TRUE(ops.ConfigureDiagnosticsLog("debug", {"dns"}, 0, false));
  // The level would let this line through; it is the category that holds it back.
  diaglog::Debugf("udp", "not this category %d", 1);
  diaglog::Debugf("dns", "router query name=%s", "a.test");
  ASSERT_TRUE(ops.ConfigureDiagnosticsLog("", {}, 0, true));
  diaglog::Debugf("dns", "after reset");
  // Read while the service is still running, so the lines must be in the file by the time the
  // calls return.
  std::string file = testing::ReadFile(f.svc->logs().path());
  EXPECT_NE(file.find(" DEBUG source=daemon diag category=dns router query name=a.test\n"),
            std::string::npos)
      << file;
  EXPECT_EQ(file.find("not this category"), std::string::npos);
  EXPECT_EQ(file.find("after reset"), std::string::npos);
  // The front end's own messages go to the same file as plain INFO lines, without the diag
  // category prefix.
  EXPECT_NE(file.find(" INFO source=daemon diagnostic logging reset\n"), std::string::npos);
  ASSERT_TRUE(f.Close());
}

}  // namespace
}  // namespace velto::control
