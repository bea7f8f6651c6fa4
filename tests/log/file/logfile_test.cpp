#include "log/file/logfile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/format.h"
#include "base/unicode.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace velto::logfile {
namespace {

namespace fs = std::filesystem;
using velto::testing::ReadFile;
using velto::testing::TempDir;
using velto::testing::WriteFile;

const Time kAt = Time::FromUnix(1700000000, 120000000);

config::Paths PathsIn(const fs::path& dir) {
  config::Paths p;
  p.LogDir = (dir / "logs").string();
  p.RuntimeDir = (dir / "run").string();
  return p;
}

Opened MustOpen(const fs::path& dir, std::string_view source = "daemon") {
  Result<Opened> o = openInDir(dir.string(), source, 0600, nullptr);
  EXPECT_TRUE(o) << o.error().Message();
  return std::move(*o);
}

size_t SizeOf(const fs::path& p) { return fs::exists(p) ? fs::file_size(p) : 0; }

TEST(LogFileTest, LineFormatAndReadBack) {
  EXPECT_EQ(formatLine("daemon", "warn", "  disk  almost full ", kAt),
            "2023-11-14T22:13:20.12Z WARN source=daemon disk  almost full\n");
  EXPECT_EQ(formatLine("daemon", "", "x", Time::FromUnix(1700000000)),
            "2023-11-14T22:13:20Z INFO source=daemon x\n");

  TempDir dir;
  config::Paths paths = PathsIn(dir.path());
  Result<Opened> o = Open("daemon", paths);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->path, Path(paths));
  EXPECT_EQ(o->path, (dir / "logs" / "velto.log").string());
  WriteLine(o->sink.get(), o->sink->Source(), "info", "hello world", kAt);
  auto rows = ReadPath(o->path);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Time, kAt);
  EXPECT_EQ((*rows)[0].Level, "INFO");
  EXPECT_EQ((*rows)[0].Source, "daemon");
  EXPECT_EQ((*rows)[0].Message, "hello world");
  struct stat st {};
  ASSERT_EQ(::stat(o->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without LogDir the file lives in "logs" of the runtime directory.
  paths.LogDir = "  ";
  EXPECT_EQ(Path(paths), paths.RuntimeDir + "/logs/velto.log");
}

// A message too long for the reader is cut so that its line still reads back as one entry;
// one that fits is written byte for byte. The cut never splits a UTF-8 sequence.
TEST(LogFileTest, OverlongMessageIsCutToOneReadableLine) {
  TempDir dir;
  Opened o = MustOpen(dir.path());
  // "é" is two bytes: wherever the cut lands, half a character would show as invalid UTF-8.
  std::string huge;
  while (huge.size() < 70000) huge += "aé";
  const std::string fits(65000, 'f');
  WriteLine(o.sink.get(), "daemon", "info", "before", kAt);
  WriteLine(o.sink.get(), "daemon", "info", huge, kAt);
  WriteLine(o.sink.get(), "daemon", "info", fits, kAt);
  WriteLine(o.sink.get(), "daemon", "info", "after", kAt);

  std::string content = ReadFile(o.path);
  std::vector<std::string> lines;
  for (size_t at = 0; at < content.size();) {
    size_t end = content.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(content.substr(at, end + 1 - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_LE(lines[1].size(), kMaxLineBytes);
  EXPECT_GT(lines[1].size(), kMaxLineBytes - 16) << "the cut keeps as much as fits";
  EXPECT_TRUE(lines[1].ends_with(" [truncated]\n"));
  EXPECT_TRUE(unicode::ValidUTF8(lines[1]));
  EXPECT_EQ(lines[2], formatLine("daemon", "info", fits, kAt)) << "a line that fits is whole";

  auto rows = ReadPath(o.path);
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].Message, "before");
  EXPECT_TRUE((*rows)[1].Message.ends_with(" [truncated]"));
  EXPECT_TRUE(huge.starts_with((*rows)[1].Message.substr(0, (*rows)[1].Message.size() - 12)));
  EXPECT_EQ((*rows)[2].Message, fits);
  EXPECT_EQ((*rows)[3].Message, "after");

  // The log ring keeps the same text through the same cut.
  std::string kept = huge;
  EXPECT_TRUE(cutMessageForLine(kept, "daemon", "info", kAt));
  EXPECT_EQ(kept, (*rows)[1].Message);
  std::string short_one = fits;
  EXPECT_FALSE(cutMessageForLine(short_one, "daemon", "info", kAt));
  EXPECT_EQ(short_one, fits);
}

// The file's edge cases, one row each.
TEST(LogFileTest, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& dir)> run;
  };
  const std::string mib(kRotateBytes, 'x');
  const std::vector<Case> cases = {
      {"a file of exactly 1 MiB opens unrotated and the first write rotates it",
       [&](const fs::path& dir) {
         WriteFile(dir / "velto.log", mib);
         Opened o = MustOpen(dir);
         EXPECT_FALSE(fs::exists(dir / "velto.log.1"));
         ASSERT_TRUE(o.sink->Write("next\n"));
         EXPECT_EQ(SizeOf(dir / "velto.log.1"), mib.size());
         EXPECT_EQ(ReadFile(dir / "velto.log"), "next\n");
       }},
      {"a file of 1 MiB and one byte is rotated at open",
       [&](const fs::path& dir) {
         WriteFile(dir / "velto.log", mib + "y");
         Opened o = MustOpen(dir);
         EXPECT_EQ(SizeOf(dir / "velto.log.1"), mib.size() + 1);
         EXPECT_EQ(SizeOf(dir / "velto.log"), 0u);
       }},
      {"reaching 1 MiB rotates before the next write, never inside one",
       [&](const fs::path& dir) {
         Opened o = MustOpen(dir);
         ASSERT_TRUE(o.sink->Write(std::string(kRotateBytes - 1, 'a')));
         ASSERT_TRUE(o.sink->Write(std::string(3 * kRotateBytes, 'b')));  // one large write
         EXPECT_FALSE(fs::exists(dir / "velto.log.1"));
         EXPECT_EQ(SizeOf(dir / "velto.log"), 4u * kRotateBytes - 1);
         ASSERT_TRUE(o.sink->Write("c"));
         EXPECT_EQ(SizeOf(dir / "velto.log.1"), 4u * kRotateBytes - 1);
         EXPECT_EQ(ReadFile(dir / "velto.log"), "c");
       }},
      {"a rotation replaces an old backup",
       [&](const fs::path& dir) {
         WriteFile(dir / "velto.log.1", "old backup\n");
         WriteFile(dir / "velto.log", mib + "z");
         Opened o = MustOpen(dir);
         EXPECT_EQ(SizeOf(dir / "velto.log.1"), mib.size() + 1);
       }},
      {"sources: space and slash, blank, one accented letter",
       [&](const fs::path&) {
         EXPECT_EQ(normalizeSource("a b/c"), "a_b_c");
         EXPECT_EQ(formatLine("my agent/x", "i", "m", kAt),
                   "2023-11-14T22:13:20.12Z I source=my_agent_x m\n");
         EXPECT_EQ(normalizeSource("  "), "unknown");
         EXPECT_EQ(normalizeSource("\xc3\xa9"), "_");
       }},
      {"levels: blank is INFO, surrounding spaces trimmed and upper-cased",
       [&](const fs::path&) {
         EXPECT_EQ(formatLine("d", "   ", "m", kAt), "2023-11-14T22:13:20.12Z INFO source=d m\n");
         EXPECT_EQ(formatLine("d", " warn ", "m", kAt),
                   "2023-11-14T22:13:20.12Z WARN source=d m\n");
       }},
      {"parsing: source word with and without further words",
       [&](const fs::path&) {
         state::LogEntry e = parseLine("2023-11-14T22:13:20Z WARN source=agent a  b c");
         EXPECT_EQ(e.Time, Time::FromUnix(1700000000));
         EXPECT_EQ(e.Level, "WARN");
         EXPECT_EQ(e.Source, "agent");
         EXPECT_EQ(e.Message, "a  b c");
         e = parseLine("2023-11-14T22:13:20Z WARN source=agent");
         EXPECT_EQ(e.Source, "agent");
         EXPECT_EQ(e.Message, "");
       }},
      {"parsing: third word without the prefix, one or two words, bad time",
       [&](const fs::path&) {
         state::LogEntry e = parseLine("2023-11-14T22:13:20Z INFO plain  text here");
         EXPECT_EQ(e.Source, "");
         EXPECT_EQ(e.Level, "INFO");
         EXPECT_EQ(e.Message, "plain  text here");
         for (std::string_view line : {"single", "two words"}) {
           e = parseLine(line);
           EXPECT_TRUE(e.Time.IsZero());
           EXPECT_EQ(e.Level, "");
           EXPECT_EQ(e.Message, line);
         }
         e = parseLine("yesterday ERROR source=x broke");
         EXPECT_TRUE(e.Time.IsZero());
         EXPECT_EQ(e.Level, "ERROR");
         EXPECT_EQ(e.Source, "x");
         EXPECT_EQ(e.Message, "broke");
       }},
      {"a line over 64 KiB is skipped alone; the rest of both files still reads",
       [&](const fs::path& dir) {
         WriteFile(dir / "velto.log.1", "2023-11-14T22:13:20Z INFO source=d old\n");
         WriteFile(dir / "velto.log", "2023-11-14T22:13:20Z INFO source=d before\r\n" +
                                          std::string(kMaxLineBytes, 'L') + "\n" +
                                          std::string(kMaxLineBytes - 1, 'k') + "\n\n  \n" +
                                          "2023-11-14T22:13:20Z INFO source=d after");
         auto rows = ReadPath((dir / "velto.log").string());
         ASSERT_TRUE(rows);
         ASSERT_EQ(rows->size(), 4u);
         EXPECT_EQ((*rows)[0].Message, "old");
         EXPECT_EQ((*rows)[1].Message, "before");
         EXPECT_EQ((*rows)[2].Message, std::string(kMaxLineBytes - 1, 'k'));
         EXPECT_EQ((*rows)[3].Message, "after");
       }},
      {"no live file: the backup's entries; neither: the does-not-exist error",
       [&](const fs::path& dir) {
         auto none = ReadPath((dir / "velto.log").string());
         ASSERT_FALSE(none);
         EXPECT_EQ(errors::CodeOf(none.error()), std::errc::no_such_file_or_directory);
         WriteFile(dir / "velto.log.1", "2023-11-14T22:13:20Z INFO source=d kept\n");
         auto rows = ReadPath((dir / "velto.log").string());
         ASSERT_TRUE(rows);
         ASSERT_EQ(rows->size(), 1u);
         EXPECT_EQ((*rows)[0].Message, "kept");
       }},
      {"ClearPath of missing files succeeds; of present ones empties both",
       [&](const fs::path& dir) {
         EXPECT_TRUE(ClearPath((dir / "velto.log").string()));
         EXPECT_FALSE(fs::exists(dir / "velto.log"));
         WriteFile(dir / "velto.log", "a\n");
         WriteFile(dir / "velto.log.1", "b\n");
         EXPECT_TRUE(ClearPath(" " + (dir / "velto.log").string() + " "));
         EXPECT_EQ(SizeOf(dir / "velto.log"), 0u);
         EXPECT_FALSE(fs::exists(dir / "velto.log.1"));
         EXPECT_TRUE(ClearPath(""));
       }},
      {"Clear after Close fails with the closed-file error and leaves the sink broken",
       [&](const fs::path& dir) {
         Opened o = MustOpen(dir);
         ASSERT_TRUE(o.sink->Close());
         EXPECT_TRUE(o.sink->Close());
         Status s = o.sink->Clear();
         ASSERT_FALSE(s);
         EXPECT_TRUE(errors::Is(s.error(), ErrSinkClosed));
         EXPECT_TRUE(o.sink->Broken());
         EXPECT_FALSE(o.sink->Write("x"));
       }},
      {"a failed rotation leaves the sink broken and without a file for good",
       [&](const fs::path& dir) {
         Opened o = MustOpen(dir);
         ASSERT_TRUE(o.sink->Write(std::string(kRotateBytes, 'a')));
         // A backup name the rotation cannot take makes the next write fail.
         fs::create_directories(dir / "velto.log.1" / "in-the-way");
         EXPECT_FALSE(o.sink->Write("x"));
         EXPECT_TRUE(o.sink->Broken());
         fs::remove_all(dir / "velto.log.1");
         EXPECT_FALSE(o.sink->Write("y"));  // the failed rotation left it without a file
         EXPECT_FALSE(o.sink->Clear());
         EXPECT_TRUE(o.sink->Broken());
       }},
      {"a directory that cannot be made fails the open with its error",
       [&](const fs::path& dir) {
         WriteFile(dir / "file", "");
         Result<Opened> o = openInDir((dir / "file" / "logs").string(), "d", 0600, nullptr);
         ASSERT_FALSE(o);
         EXPECT_EQ(
             o.error().Message().rfind("create log dir " + (dir / "file" / "logs").string(), 0), 0u)
             << o.error().Message();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.run(dir.path());
  }
}

TEST(LogFileTest, ClearOfALiveSink) {
  TempDir dir;
  Opened o = MustOpen(dir.path());
  ASSERT_TRUE(o.sink->Write(std::string(kRotateBytes, 'a')));
  ASSERT_TRUE(o.sink->Write("b\n"));  // rotated
  ASSERT_TRUE(fs::exists(dir / "velto.log.1"));
  ASSERT_TRUE(o.sink->Clear());
  EXPECT_FALSE(fs::exists(dir / "velto.log.1"));
  EXPECT_EQ(SizeOf(dir / "velto.log"), 0u);
  ASSERT_TRUE(o.sink->Write("c\n"));
  EXPECT_EQ(ReadFile(dir / "velto.log"), "c\n");
  EXPECT_FALSE(o.sink->Broken());
}

constexpr std::string_view kWriterRole = "logfile-writer";
constexpr size_t kPad = 900;

std::string Message(int n) { return Sprintf("line %d ", n) + std::string(kPad, 'p'); }

// Writer child: logs numbered lines through a sink until it is killed. It takes over from a
// global set-up, once every static object of the program exists.
void RunWriterChild(const std::string& dir) {
  Result<Opened> o = openInDir(dir, "writer", 0600, nullptr);
  if (!o) _exit(2);
  auto stop = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int i = 0; std::chrono::steady_clock::now() < stop; ++i) {
    WriteLine(o->sink.get(), "writer", "info", Message(i), Time::FromUnix(1700000000, i));
  }
  _exit(0);
}

class ChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = testing::ChildArg(kWriterRole)) RunWriterChild(*arg);
  }
};
[[maybe_unused]] ::testing::Environment* const kChildRoles =
    ::testing::AddGlobalTestEnvironment(new ChildRoles);

TEST(LogFileTest, WriterKilledMidWayLeavesEveryCompleteLineReadable) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    const fs::path live = dir / "velto.log";
    pid_t pid = testing::SpawnSelf(kWriterRole, dir.path().string());
    // Let it rotate at least once and get some way into the next file (further each round).
    const size_t want = (round + 1) * kRotateBytes / 4;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(fs::exists(dir / "velto.log.1") && SizeOf(live) >= want) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ::kill(pid, SIGKILL);
    EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);

    const std::string tail = ReadFile(live);
    auto rows = ReadPath(live.string());
    ASSERT_TRUE(rows) << rows.error().Message();
    size_t complete = rows->size();
    // Only an unfinished last line (no line end yet) may be torn.
    if (!tail.empty() && tail.back() != '\n') --complete;
    ASSERT_GT(complete, 1000u);
    int first = -1;
    for (size_t i = 0; i < complete; ++i) {
      const state::LogEntry& e = (*rows)[i];
      int n = static_cast<int>(e.Time.Nanosecond());
      if (i == 0) first = n;
      ASSERT_EQ(n, first + static_cast<int>(i)) << "entries must follow each other";
      ASSERT_EQ(e.Level, "INFO");
      ASSERT_EQ(e.Source, "writer");
      ASSERT_EQ(e.Message, Message(n));
    }
  }
}

}  // namespace
}  // namespace velto::logfile
