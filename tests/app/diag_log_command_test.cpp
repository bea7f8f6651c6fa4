// The diag and log commands against the fake control daemon: words, requests with their exact
// bodies, the text forms in a fixed time zone, the merge of the daemon's log with the user's
// agent log and the clear of both.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "app/app_fixture.h"
#include "app/diag_output.h"
#include "app/log_output.h"
#include "app/user_agent.h"
#include "log/file/logfile.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using velto::testing::FakeControlDaemon;

// TZ for the test's length, the process's zone restored after.
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so one live object at a time is the simple use: a nested one
  // restores the outer zone when it ends. The tests declare it first, before anything formats a
  // time.
  explicit ScopedTZ(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer be valid once the variable is changed.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // The variable goes back to its earlier state, then tzset makes the C library read it again;
  // without that call, later local times could still use the test's zone.
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all. That differs from TZ set to an empty string, so the
  // destructor unsets the variable in the one case and writes the old text back in the other.
  std::optional<std::string> old_;
};

// The expected JSON comes from writeJSON itself, so a comparison with it checks which value a
// command prints and that nothing else is printed around it, not how the JSON is spelled.
template <typename T>
std::string jsonOf(const T& v) {
  StringWriter w;
  EXPECT_TRUE(writeJSON(w, v));
  return w.str();
}

// One sample serves both the text test and the daemon's answer. Mallocs and Frees are set here but
// have no line in the expected text, so the text form is shown to leave them out.
state::RuntimeMetricsStatus sampleMetrics() {
  state::RuntimeMetricsStatus m;
  m.CollectedAt.At = Time::FromUnix(1893456000);  // 2030-01-01T00:00:00Z
  m.Process = {.Goroutines = 42, .HeapAllocBytes = 1048576, .HeapSysBytes = 4194304,
               .HeapIdleBytes = 2097152, .HeapInuseBytes = 1572864, .HeapReleasedBytes = 524288,
               .StackInuseBytes = 65536, .SysBytes = 8388608, .Mallocs = 9, .Frees = 8};
  // The classes are deliberately out of order. The text is expected sorted by bytes, where upper
  // case comes before lower case: "Other", then "heap/objects", then "total".
  m.MemoryClasses = {{"/memory/classes/total:bytes", 8388608},
                     {"/memory/classes/heap/objects:bytes", 1048576},
                     {"/memory/classes/Other:bytes", 7}};
  return m;
}

// The text writers are checked directly first, then the command is run against the daemon for its
// requests. The zone is fixed because the texts print local time with its offset.
TEST(DiagCommand, MetricsTextAndRequests) {
  ScopedTZ tz("Europe/Berlin");
  StringWriter w(200);
  writeRuntimeMetricsText(w, sampleMetrics());
  // Midnight UTC on 1 January is 01:00 in Berlin, which is one hour ahead in winter, hence the
  // +01:00. The values of the process block line up in a column, while those of the memory classes
  // follow their name after two spaces.
  EXPECT_EQ(w.str(),
            "collected_at: 2030-01-01T01:00:00+01:00\n"
            "process:\n"
            "  goroutines:           42\n"
            "  heap_alloc_bytes:     1048576\n"
            "  heap_sys_bytes:       4194304\n"
            "  heap_idle_bytes:      2097152\n"
            "  heap_inuse_bytes:     1572864\n"
            "  heap_released_bytes:  524288\n"
            "  stack_inuse_bytes:    65536\n"
            "  sys_bytes:            8388608\n"
            "memory_classes:\n"
            "  /memory/classes/Other:bytes:  7\n"
            "  /memory/classes/heap/objects:bytes:  1048576\n"
            "  /memory/classes/total:bytes:  8388608\n");

  // With no collection time and no memory classes, both parts vanish with their headings: the text
  // starts directly at "process:" instead of showing a zero time.
  state::RuntimeMetricsStatus bare;
  bare.Process.Goroutines = 1;
  StringWriter b;
  writeRuntimeMetricsText(b, bare);
  EXPECT_TRUE(b.str().starts_with("process:\n  goroutines:           1\n")) << b.str();
  EXPECT_EQ(b.str().find("memory_classes"), std::string::npos);

  // This result is used twice: for the one-line text below, and as the daemon's answer in the
  // cases, where its JSON must come back unchanged.
  state::HeapProfileResult heap{.Path = "/var/log/velto/heap-1.pb.gz", .Bytes = 2048, .GC = true};
  heap.CollectedAt.At = Time::FromUnix(1893456000);
  StringWriter h(200);
  writeHeapProfileText(h, heap);
  EXPECT_EQ(h.str(),
            "heap_profile:  path=/var/log/velto/heap-1.pb.gz bytes=2048 gc=true "
            "collected_at=2030-01-01T01:00:00+01:00\n");

  // An empty out means the output is not compared, only the request. The words also cover the
  // short forms "r" and "h" and an upper-case subcommand. Without --gc the body is {}, so the
  // field is left out rather than sent as false.
  struct Case {
    Words words;
    std::string request;
    std::string out;
  } cases[] = {
      {{"diag", "r"}, "GET /v1/diagnostics/runtime/metrics", ""},
      {{"diag", "RUNTIME", "--json"}, "GET /v1/diagnostics/runtime/metrics",
       jsonOf(sampleMetrics())},
      {{"diag", "h", "--gc", "--json"},
       R"(POST /v1/diagnostics/runtime/heap-profile {"gc":true})", jsonOf(heap)},
      {{"diag", "heap-profile"}, "POST /v1/diagnostics/runtime/heap-profile {}", ""},
  };
  // A new fixture for each case keeps the request log to that one run. Both routes are answered
  // every time, so a command that took the wrong one would show up in the log comparison.
  for (const Case& c : cases) {
    DaemonAppFixture f;
    f.daemon.Answer("GET", "/v1/diagnostics/runtime/metrics", sampleMetrics());
    f.daemon.Answer("POST", "/v1/diagnostics/runtime/heap-profile", heap);
    Status st = f.Run(c.words);
    const std::string where = ::testing::PrintToString(c.words);
    ASSERT_TRUE(st) << where << ": " << st.error().Message();
    // The whole log is compared with a one-element list, so a second request or a changed body
    // fails the case as well as a wrong route.
    EXPECT_EQ(f.daemon.Log(), Words{c.request}) << where;
    if (!c.out.empty()) EXPECT_EQ(f.Out(), c.out) << where;
  }
}

// Three groups of runs: help, which succeeds without the daemon being asked; wrong words, refused
// before any request; and right words with no daemon listening.
TEST(DiagCommand, HelpUnknownWordsAndNoDaemon) {
  for (const Words& words : {Words{"diag"}, Words{"diag", "runtime", "--help"}}) {
    DaemonAppFixture f;
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_NE(f.Out().find("diag heap-profile"), std::string::npos) << f.Out();
    EXPECT_TRUE(f.daemon.Log().empty());
  }
  // The exit code depends on the kind of mistake: an unknown subcommand gives 1, while an empty
  // subcommand word or an extra argument gives 2. An option such as --json in the subcommand's
  // place counts as an unknown subcommand.
  struct Case {
    Words words;
    int code;
    std::string err;
  } cases[] = {
      {{"diag", "x"}, 1, "unknown diag subcommand \"x\""},
      {{"diag", "--json"}, 1, "unknown diag subcommand \"--json\""},
      {{"diag", ""}, 2, "unknown diag subcommand \"\""},
      {{"diag", "runtime", "x", "--json"}, 2, "diag runtime: unexpected argument \"x\""},
      {{"diag", "heap-profile", "now"}, 2, "diag heap-profile: unexpected argument \"now\""},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    Status st = f.Run(c.words);
    const std::string where = ::testing::PrintToString(c.words);
    ASSERT_FALSE(st) << where;
    EXPECT_EQ(exitStatus(st.error()).first, c.code) << where;
    EXPECT_EQ(exitStatus(st.error()).second, c.err) << where;
    // The words are checked before the daemon is contacted, so a mistyped command has no effect
    // there.
    EXPECT_TRUE(f.daemon.Log().empty()) << where;
  }
  for (const Words& words : {Words{"diag", "runtime"}, Words{"diag", "heap-profile", "--gc"}}) {
    // With listen false nothing answers on the control socket. The failure is then exit code 1,
    // not the 2 of a usage error, and the text begins with the daemon's absence.
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    Status st = f.Run(words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 1);
    EXPECT_TRUE(exitStatus(st.error()).second.starts_with("velto daemon unavailable"));
  }
}

// Times are whole Unix seconds. The small numbers used below give dates in 1970, which keeps the
// expected order easy to read.
state::LogEntry entry(int64_t sec, std::string level, std::string source, std::string message) {
  return {.Time = Time::FromUnix(sec), .Level = std::move(level), .Source = std::move(source),
          .Message = std::move(message)};
}

// The user's agent log of the fixture's paths, backup first, in the file's own format.
void writeUserLog(const config::Paths& paths, const std::vector<state::LogEntry>& backup,
                  const std::vector<state::LogEntry>& live) {
  // The folder is created first because opening an ofstream does not create missing parent
  // folders.
  const std::string path = logfile::Path(paths);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The backup is the live file's path with ".1" added. The pairs hold pointers to the two
  // vectors, so the entries are not copied.
  for (const auto& [file, entries] : {std::pair{path + ".1", &backup}, std::pair{path, &live}}) {
    std::ofstream out(file, std::ios::binary);
    for (const state::LogEntry& e : *entries) {
      // formatLine takes the source before the level, the reverse of the field order in entry().
      // Both are strings, so a swap would compile and only show in the output.
      out << logfile::formatLine(e.Source, e.Level, e.Message, e.Time);
    }
  }
}

// The merge is tested on its own, without a daemon or files. The first pair of lists is out of
// order within the second 200, the second pair is in order, and both must come out by time, then
// source, with the daemon's entries first on a tie.
TEST(LogCommand, MergeOrdersBySourceAtEqualInstantsAndDropsDuplicates) {
  const std::vector<state::LogEntry> daemon = {
      entry(100, "INFO", "daemon", "d1"), entry(200, "INFO", "z-late", "d2"),
      entry(200, "INFO", "daemon", "d3"), entry(300, "WARN", "daemon", "same")};
  const std::vector<state::LogEntry> user = {
      entry(50, "INFO", "system-proxy-agent", "u0"), entry(200, "INFO", "daemon", "u1"),
      entry(200, "INFO", "a-first", "u2"), entry(300, "WARN", "daemon", "same")};
  // The messages alone are compared, as they name the entries. Eight go in and seven come out,
  // because "same" is equal in time, level, source and message on both sides.
  std::vector<std::string> got;
  for (const state::LogEntry& e : mergeLogEntries(daemon, user)) got.push_back(e.Message);
  // At 200: "a-first" < "daemon" < "z-late" by bytes; the daemon's d3 before the user's u1;
  // the user's copy of "same" dropped.
  EXPECT_EQ(got, (std::vector<std::string>{"u0", "d1", "u2", "d3", "u1", "d2", "same"}));

  // Both sides in order already, as files are: the one-pass merge gives the same order and
  // drops a copy even behind other entries of its instant and source.
  const std::vector<state::LogEntry> sorted_daemon = {
      entry(100, "INFO", "daemon", "d1"), entry(200, "INFO", "daemon", "d3"),
      entry(200, "INFO", "daemon", "d4"), entry(200, "INFO", "z-late", "d2"),
      entry(300, "WARN", "daemon", "same")};
  const std::vector<state::LogEntry> sorted_user = {
      entry(50, "INFO", "system-proxy-agent", "u0"), entry(200, "INFO", "a-first", "u2"),
      entry(200, "INFO", "daemon", "d3"), entry(200, "INFO", "daemon", "u1"),
      entry(300, "WARN", "daemon", "same"), entry(400, "INFO", "daemon", "u9")};
  got.clear();
  // Eleven entries go in and nine come out. The user's d3 must be recognised although the daemon's
  // d4 lies between it and the daemon's own d3, so comparing with just the last entry written
  // would not be enough.
  for (const state::LogEntry& e : mergeLogEntries(sorted_daemon, sorted_user)) {
    got.push_back(e.Message);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"u0", "d1", "u2", "d3", "d4", "u1", "d2", "same", "u9"}));
}

// The options that limit the output are run first, successes and refusals together, then one full
// text is compared, and last the JSON form.
TEST(LogCommand, TailOptionsAndOutput) {
  ScopedTZ tz("UTC");
  std::vector<state::LogEntry> daemon;
  // These eight entries lie at seconds 1000 to 1007. With the agent's entries at 999 and 2000 the
  // merged log has ten, which is the total in the "lines:" texts.
  for (int i = 0; i < 8; ++i) daemon.push_back(entry(1000 + i, "INFO", "daemon", "d" + std::to_string(i)));
  struct Case {
    Words words;
    int code;  // 0: success
    std::string text;  // error text, or a line the output must hold
  } cases[] = {
      {{"log", "-n", "5"}, 0, "lines: 5 of 10 (use --all or --lines N)"},
      {{"log", "--lines", "5"}, 0, "lines: 5 of 10 (use --all or --lines N)"},
      {{"log", "--lines", "50"}, 0, "lines: 10\n"},
      {{"log", "--all"}, 0, "lines: 10\n"},
      {{"log", "-n", "5", "--lines", "5"}, 2, "log: use either --lines or -n, not both"},
      {{"log", "--all", "-n", "5"}, 2, "log: use either --all or --lines"},
      {{"log", "--all", "--lines", "0"}, 2, "log: use either --all or --lines"},
      {{"log", "--lines", "0"}, 2, "log: --lines must be greater than zero"},
      {{"log", "tail"}, 2, "log: unexpected argument \"tail\""},
      {{"log", "lev"}, 2, "log: unexpected argument \"lev\""},
      {{"log", "--lines", "x"}, 2, ""},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    f.daemon.Answer("GET", "/v1/logs/stream", daemon);
    // The text form also asks for the daemon's status, from which it builds the list of log files,
    // so a status answer must be ready beside the log.
    f.daemon.ServeStatus();
    // One entry goes to the backup and one to the live file, so the total of 10 is reached only
    // when both files are read.
    writeUserLog(f.paths, {entry(999, "info", "system-proxy-agent", "backup")},
                 {entry(2000, "warn", "system-proxy-agent", "live")});
    Status st = f.Run(c.words);
    const std::string where = ::testing::PrintToString(c.words);
    if (c.code != 0) {
      ASSERT_FALSE(st) << where;
      EXPECT_EQ(codeOf(st.error()), c.code) << where;
      if (!c.text.empty()) EXPECT_EQ(exitStatus(st.error()).second, c.text) << where;
      // A refused option must stop the command before it fetches the log.
      EXPECT_TRUE(f.daemon.Log().empty()) << where;
      continue;
    }
    ASSERT_TRUE(st) << where << ": " << st.error().Message();
    EXPECT_NE(f.Out().find(c.text), std::string::npos) << where << ": " << f.Out();
  }

  // The text: the file list, the count, and the entries with the agent's lines merged in.
  DaemonAppFixture f;
  f.daemon.Answer("GET", "/v1/logs/stream", daemon);
  f.daemon.ServeStatus();
  writeUserLog(f.paths, {entry(999, "info", "system-proxy-agent", "backup")},
               {entry(2000, "warn", "system-proxy-agent", "live \x1b]52;c;aGk=\x07")});
  // The count applies after the merge and keeps the newest entries: seconds 1006 and 1007 from the
  // daemon and 2000 from the agent. Cutting before the merge would give a wrong total or wrong
  // lines.
  ASSERT_TRUE(f.Run({"log", "-n", "3"}));
  const std::string user_path = logfile::Path(f.paths);
  // Second 1006 is 16 minutes 46 seconds past midnight and 2000 is 33 minutes 20. The agent's
  // "warn" is printed in upper case, and the escape and bell bytes in its message come out as the
  // visible text \x1b and \x07, so the terminal does not act on them.
  EXPECT_EQ(f.Out(), "log_files:\n  daemon: " + user_path + "\n  system_proxy_agent: " +
                         user_path +
                         "\nlines: 3 of 10 (use --all or --lines N)\n"
                         "1970-01-01T00:16:46Z [INFO] [daemon] d6\n"
                         "1970-01-01T00:16:47Z [INFO] [daemon] d7\n"
                         "1970-01-01T00:33:20Z [WARN] [system-proxy-agent] live "
                         "\\x1b]52;c;aGk=\\x07\n");
  EXPECT_EQ(f.daemon.Log(), (Words{"GET /v1/logs/stream", "GET /v1/status"}));

  // JSON: the entries alone.
  DaemonAppFixture j;
  // No status answer is set up, since the JSON form prints no file list and must not ask for one.
  // An empty log is printed as an empty array.
  j.daemon.Answer("GET", "/v1/logs/stream", std::vector<state::LogEntry>{});
  ASSERT_TRUE(j.Run({"log", "--json"}));
  EXPECT_EQ(j.Out(), "[]\n");
  EXPECT_EQ(j.daemon.Log(), Words{"GET /v1/logs/stream"});
}

// The paths in the list are not fixed: a daemon run by systemd has its log in the service's
// folder, and an agent that reports its own log path is listed with that path.
TEST(LogCommand, FileListFollowsTheDaemonsLifecycleAndTheAgentsReport) {
  velto::testing::TempDir svc;
  config::Paths service = velto::testing::DaemonPathsIn(svc.path());
  // The hook is a global shared by the whole test program, so its old value is kept to be put
  // back.
  auto saved = config::resolveServicePathsFunc;
  // The lambda holds a reference to the local service paths, so it must not stay installed after
  // this test returns.
  config::resolveServicePathsFunc = [&] { return Result<config::Paths>(service); };
  DaemonAppFixture f;
  f.daemon.Answer("GET", "/v1/logs/stream", std::vector<state::LogEntry>{});
  f.daemon.status().DaemonLifecycle = "systemd";
  f.daemon.status().SystemProxyAgent = state::SystemProxyAgentStatus{};
  f.daemon.status().SystemProxyAgent->LogPath = "/run/user/1000/VeltoCLI/logs/velto.log";
  f.daemon.ServeStatus();
  Status st = f.Run({"log"});
  // The hook is restored before the first ASSERT that follows the run. A failed ASSERT returns
  // from the test at once, and a restore placed after it would be skipped.
  config::resolveServicePathsFunc = saved;
  ASSERT_TRUE(st) << st.error().Message();
  // With no entries there is no "lines:" count; the text says "logs: <empty>" instead, and the
  // file list is still printed.
  EXPECT_EQ(f.Out(), "log_files:\n  daemon: " + logfile::Path(service) +
                         "\n  system_proxy_agent: /run/user/1000/VeltoCLI/logs/velto.log\n"
                         "logs: <empty>\n");
}

TEST(LogCommand, ClearBothLogs) {
  DaemonAppFixture f;
  f.daemon.Answer("POST", "/v1/logs/clear",
                  state::LogClearResult{.Cleared = true, .Path = "/var/log/velto/velto.log"});
  writeUserLog(f.paths, {entry(1, "INFO", "system-proxy-agent", "old")},
               {entry(2, "INFO", "system-proxy-agent", "new")});
  // The subcommand is matched without regard to case.
  ASSERT_TRUE(f.Run({"log", "Clear"}));
  const std::string user_path = logfile::Path(f.paths);
  // The first path is the one the daemon reported in its answer, the second is the user's own
  // file, which the command clears itself.
  EXPECT_EQ(f.Out(), "logs: cleared path=/var/log/velto/velto.log\n"
                     "logs: cleared system_proxy_agent_path=" + user_path + "\n");
  EXPECT_EQ(f.daemon.Log(), Words{"POST /v1/logs/clear {}"});
  // The live file stays in place with no content, while the backup is deleted.
  EXPECT_EQ(velto::testing::ReadFile(user_path), "");
  EXPECT_FALSE(std::filesystem::exists(user_path + ".1"));

  DaemonAppFixture j;
  j.daemon.Answer("POST", "/v1/logs/clear", state::LogClearResult{.Cleared = true});
  // The JSON form prints the daemon's result alone, with nothing about the user's log.
  ASSERT_TRUE(j.Run({"log", "clear", "--json"}));
  EXPECT_EQ(j.Out(), jsonOf(state::LogClearResult{.Cleared = true}));

  // A folder where the user's file should be: the daemon's log is cleared, the command fails.
  DaemonAppFixture bad;
  bad.daemon.Answer("POST", "/v1/logs/clear", state::LogClearResult{.Cleared = true});
  // create_directories is given the log file's own path, so a folder takes the file's name and
  // clearing it as a file must fail.
  std::filesystem::create_directories(logfile::Path(bad.paths));
  Status st = bad.Run({"log", "clear"});
  ASSERT_FALSE(st);
  EXPECT_EQ(exitStatus(st.error()).first, 1);
  // Nothing is printed although the daemon has already cleared its log, so the success lines must
  // wait until both parts are done.
  EXPECT_EQ(bad.Out(), "");
  EXPECT_EQ(bad.daemon.Log(), Words{"POST /v1/logs/clear {}"});

  DaemonAppFixture u;
  Status usage = u.Run({"log", "clear", "now"});
  ASSERT_FALSE(usage);
  EXPECT_EQ(exitStatus(usage.error()).second, "log clear: unexpected argument \"now\"");
  EXPECT_TRUE(u.daemon.Log().empty());
}

TEST(LogCommand, LevelRequestsAndText) {
  // Tokyo is nine hours ahead of UTC, so the end time at midnight UTC is printed as 09:00+09:00.
  ScopedTZ tz("Asia/Tokyo");
  state::DiagnosticLogConfig on{.Enabled = true, .Level = "debug", .Categories = {"dns", "tcp"},
                                .Until = Time::FromUnix(1893456000)};
  // A ttl is sent in whole seconds: 1h30m1.9s is 3600 + 1800 + 1 = 5401, and 500ms becomes zero
  // and is left out. The debug case without --ttl sends 600. A comma list goes as one category,
  // unsplit. Without a level the command only reads, even when --ttl is given.
  struct Case {
    Words words;
    std::string request;
  } cases[] = {
      {{"log", "level", "debug", "dns,tcp", "--ttl", "90s"},
       R"(POST /v1/logs/diagnostics {"level":"debug","categories":["dns,tcp"],"ttl_seconds":90})"},
      {{"log", "LEVEL", "debug", "dns", "tcp"},
       R"(POST /v1/logs/diagnostics {"level":"debug","categories":["dns","tcp"],"ttl_seconds":600})"},
      {{"log", "level", "info", "--ttl", "500ms"}, R"(POST /v1/logs/diagnostics {"level":"info"})"},
      {{"log", "level", "--ttl", "1h30m1.9s", "warn"},
       R"(POST /v1/logs/diagnostics {"level":"warn","ttl_seconds":5401})"},
      {{"log", "level", "reset"}, R"(POST /v1/logs/diagnostics {"reset":true})"},
      {{"log", "level", "RESET"}, R"(POST /v1/logs/diagnostics {"reset":true})"},
      {{"log", "level", "--ttl", "30m"}, "GET /v1/logs/diagnostics"},
      {{"log", "level"}, "GET /v1/logs/diagnostics"},
  };
  for (const Case& c : cases) {
    DaemonAppFixture f;
    // Reading and changing get the same answer, so one expected text fits every case and the
    // request log alone tells them apart.
    f.daemon.Answer("GET", "/v1/logs/diagnostics", on);
    f.daemon.Answer("POST", "/v1/logs/diagnostics", on);
    Status st = f.Run(c.words);
    const std::string where = ::testing::PrintToString(c.words);
    ASSERT_TRUE(st) << where << ": " << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), Words{c.request}) << where;
    EXPECT_EQ(f.Out(),
              "diagnostic_log: enabled level=debug categories=dns,tcp "
              "until=2030-01-01T09:00:00+09:00\n")
        << where;
  }
  StringWriter w;
  writeDiagnosticLogConfigText(w, {.Enabled = true, .Level = "info"});
  writeDiagnosticLogConfigText(w, {});
  EXPECT_EQ(w.str(), "diagnostic_log: enabled level=info categories=all until=<none>\n"
                     "diagnostic_log: disabled\n");

  // Here --ttl takes its value as a separate word only, so "--ttl=5m" is an unknown flag, and
  // "-5m" is read as a value although it starts with a dash. Zero is refused, unlike the 500ms
  // above, which merely rounds down to it.
  struct Bad {
    Words words;
    std::string err;
  } bad[] = {
      {{"log", "level", "--ttl"}, "log level: --ttl requires a duration"},
      {{"log", "level", "--ttl", "soon"}, "log level: invalid --ttl \"soon\""},
      {{"log", "level", "--ttl", "0s", "debug"}, "log level: --ttl must be greater than zero"},
      {{"log", "level", "--ttl", "-5m", "debug"}, "log level: --ttl must be greater than zero"},
      {{"log", "level", "--ttl=5m"}, "log level: unknown flag \"--ttl=5m\""},
      {{"log", "level", "-json"}, "log level: unknown flag \"-json\""},
      {{"log", "level", "reset", "extra"}, "log level reset: unexpected argument \"extra\""},
  };
  for (const Bad& b : bad) {
    DaemonAppFixture f;
    Status st = f.Run(b.words);
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), 2);
    EXPECT_EQ(exitStatus(st.error()).second, b.err);
    EXPECT_TRUE(f.daemon.Log().empty());
  }
  DaemonAppFixture h;
  // Help wins over a level that is otherwise complete: the text is printed and the level is not
  // changed.
  ASSERT_TRUE(h.Run({"log", "level", "debug", "--help"}));
  EXPECT_NE(h.Out().find("log level"), std::string::npos);
  EXPECT_TRUE(h.daemon.Log().empty());
}

}  // namespace
}  // namespace velto::app
