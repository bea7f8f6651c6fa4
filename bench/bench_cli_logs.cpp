// Two pairs of the log and update commands' own work:
//   LogMerge: the tail of `velto log` (a daemon reply of 20,000 entries decoded, merged with the
//     user's full log and its backup read from disk, the last 200 written as text) against
//     reading the same lines, std::stable_sort on their time text and writing the last 200.
//   UpdateNoticeCheck: the update notice's load of the state file (a 5,000-node catalog) and its
//     decision, against boost::json::parse of the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/log_output.h"
#include "app/output.h"
#include "app/update_output.h"
#include "app/user_agent.h"
#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "log/file/logfile.h"
#include "state/store.h"

namespace {

using namespace velto;
namespace fs = std::filesystem;

// Each pair runs velto's own code and a plainer equivalent over inputs built once per process. Two
// function-local static fixtures write these inputs into temporary directories, and their
// destructors remove the directories when the program exits. The log pair shares one encoded reply
// and two log files, while the notice pair shares one state file. The timed loops start again from
// those inputs in each iteration, and the results go through DoNotOptimize so that the compiler
// cannot drop the work.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // If the file is missing or empty, nothing is inserted and str() is still the empty string, so
  // the caller gets no error.
  ss << in.rdbuf();
  return ss.str();
}

struct LogFixture {
  fs::path dir;
  config::Paths paths;
  std::string reply;  // the daemon's JSON array
  LogFixture() {
    // The process id keeps two runs at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("velto-bench-logs-" + std::to_string(::getpid()));
    fs::create_directories(dir / "logs");
    paths.LogDir = (dir / "logs").string();
    std::vector<state::LogEntry> daemon;
    for (int i = 0; i < 20000; ++i) {
      // Entries are one second apart and the fractional part cycles with i % 7, so entry 8 has
      // second 1700000008 and fraction 1000. The reply is therefore already in time order.
      daemon.push_back({.Time = Time::FromUnix(1700000000 + i, (i % 7) * 1000),
                        .Level = i % 50 == 0 ? "WARN" : "INFO",
                        .Source = "daemon",
                        .Message = "connect attempt " + std::to_string(i) + " to node-" +
                                   std::to_string(i % 300) + " finished"});
    }
    reply = json::Marshal(daemon);
    const std::string live = logfile::Path(paths);
    for (const auto& [file, base] : {std::pair{live + ".1", 0}, std::pair{live, 5000}}) {
      // The stream closes at the end of each pass, so both files are complete before a benchmark
      // reads them.
      std::ofstream out(file, std::ios::binary);
      for (int i = 0; i < 5000; ++i) {
        out << logfile::formatLine("system-proxy-agent", "info",
                                   "reconciled system proxy pac=http://127.0.0.1:18081/" +
                                       std::to_string(base + i),
                                   Time::FromUnix(1700000000 + (base + i) * 4, 500));
      }
    }
  }
  ~LogFixture() {
    std::error_code ec;
    // The error_code overload does not throw for a file system error, which would end the program
    // if it left a destructor.
    fs::remove_all(dir, ec);
  }
};

const LogFixture& logFixture() {
  static const LogFixture f;
  return f;
}

void BM_LogMerge_Ours(benchmark::State& state) {
  // Fetched ahead of the loop because timing starts with the first iteration, which leaves the
  // building of the fixture out.
  const LogFixture& f = logFixture();
  for (auto _ : state) {
    // Decoded anew in each iteration, since the merge below takes the vector by move.
    std::vector<state::LogEntry> daemon;
    if (!json::Unmarshal(f.reply, daemon)) {
      state.SkipWithError("decode");
      break;
    }
    auto user = app::readUserAgentLogEntries(f.paths);
    std::vector<state::LogEntry> merged = app::mergeLogEntries(std::move(daemon), *user);
    // Taken before the erase, so the writer gets the full number of entries and not the 200 that
    // are left.
    const auto total = static_cast<int64_t>(merged.size());
    // Needs at least 200 merged entries, or the end iterator would lie before begin().
    merged.erase(merged.begin(), merged.end() - 200);
    app::StringWriter w;
    app::writeLogsText(w, merged, {{"daemon", "/var/log/velto/velto.log"}}, total, false);
    benchmark::DoNotOptimize(w.str().data());
  }
}

// The same lines as text: the reply's entries formatted once beforehand, the files read now.
void BM_LogMerge_Reference(benchmark::State& state) {
  const LogFixture& f = logFixture();
  std::vector<state::LogEntry> daemon;
  (void)json::Unmarshal(f.reply, daemon);
  std::string daemon_text;
  for (const state::LogEntry& e : daemon) {
    daemon_text += logfile::formatLine(e.Source, e.Level, e.Message, e.Time);
  }
  const std::string live = logfile::Path(f.paths);
  for (auto _ : state) {
    // The order matters for ties: with equal time text the stable sort keeps daemon lines before
    // backup lines, and those before live lines.
    std::string all = daemon_text + readAll(live + ".1") + readAll(live);
    // The views point into all, which must stay unchanged until the output is built.
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < all.size();) {
      size_t end = all.find('\n', start);
      // A last line without a newline still counts. For "ab\n\ncd" the passes give "ab" (0 to 2),
      // an empty line that is skipped (3 to 3) and "cd" (4 to 6), then start is 7 and the loop
      // ends.
      if (end == std::string::npos) end = all.size();
      if (end > start) lines.emplace_back(all.data() + start, end - start);
      start = end + 1;
    }
    // The key is the text before the first space, compared as characters, so it follows time only
    // while the time text sorts that way. A line without a space is compared whole.
    std::stable_sort(lines.begin(), lines.end(), [](std::string_view a, std::string_view b) {
      return a.substr(0, a.find(' ')) < b.substr(0, b.find(' '));
    });
    std::string out;
    // Relies on at least 200 lines: with fewer, the unsigned subtraction wraps and nothing is
    // written.
    for (size_t i = lines.size() - 200; i < lines.size(); ++i) {
      out.append(lines[i]);
      out.push_back('\n');
    }
    benchmark::DoNotOptimize(out.data());
  }
}

struct NoticeFixture {
  fs::path dir;
  config::Paths paths;
  // Held by pointer because the store can only be made once the constructor body has filled in
  // paths.
  std::unique_ptr<state::Store> store;
  NoticeFixture() {
    dir = fs::temp_directory_path() / ("velto-bench-notice-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    paths.ConfigDir = dir.string();
    paths.RuntimeDir = dir.string();
    paths.StateFile = (dir / "state.json").string();
    store = std::make_unique<state::Store>(paths, SystemClock::Default());
    (void)store->Update([](state::PersistentState& st) -> Status {
      state::CatalogTab tab{.GroupType = "VIP"};
      for (int i = 0; i < 5000; ++i) {
        state::Node n;
        n.ID = "node-" + std::to_string(i);
        n.Name = "Server " + std::to_string(i);
        n.Region = "r" + std::to_string(i % 40);
        n.Host = n.ID + ".nodes.test";
        n.Port = 443;
        n.Type = "veltosocks";
        // The ID is copied here before the node is moved into the catalog.
        tab.NodeIDs.push_back(n.ID);
        st.Catalog.Nodes.push_back(std::move(n));
      }
      st.Catalog.Tabs = {tab};
      // A newer version exists (12 against 10), but LastNoticeVersionNum already equals it, so its
      // notice is on record as given.
      st.Update = {.CurrentVersion = "2.5.0", .CurrentVersionNum = 10,
                   .LatestVersionCode = "2.6.0", .LatestVersionNum = 12,
                   .LastNoticeVersionNum = 12, .LastNotifiedAt = Time::FromUnix(1900000000)};
      return {};
    });
  }
  ~NoticeFixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

NoticeFixture& noticeFixture() {
  static NoticeFixture f;
  return f;
}

// The decision of a command within the day: loaded, nothing due.
void BM_UpdateNoticeCheck_Ours(benchmark::State& state) {
  NoticeFixture& f = noticeFixture();
  // 600 seconds after the LastNotifiedAt that the fixture stores.
  const Time now = Time::FromUnix(1900000600);
  for (auto _ : state) {
    auto loaded = f.store->Load();
    if (!loaded) {
      state.SkipWithError("load");
      break;
    }
    auto decision = app::cachedUpdateNoticeLines("2.5.0", now, loaded->Update);
    benchmark::DoNotOptimize(decision.second);
  }
}

void BM_UpdateNoticeCheck_Reference(benchmark::State& state) {
  NoticeFixture& f = noticeFixture();
  for (auto _ : state) {
    // Builds only a generic JSON tree, with no typed state and no decision. Empty or malformed
    // text makes parse throw.
    boost::json::value v = boost::json::parse(readAll(f.paths.StateFile));
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BM_LogMerge_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogMerge_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateNoticeCheck_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateNoticeCheck_Reference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
