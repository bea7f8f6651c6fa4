#include "control/service/log_ring.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/format.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using velto::testing::ReadFile;
using velto::testing::TempDir;
using velto::testing::WriteFile;

std::unique_ptr<logfile::Sink> OpenSink(const fs::path& dir) {
  auto o = logfile::openInDir(dir.string(), "daemon", 0600, nullptr);
  EXPECT_TRUE(o) << o.error().Message();
  return std::move(o->sink);
}

TEST(LogRingTest, KeepsTheLast256InOrder) {
  FakeClock clock;
  logRing ring(clock);
  for (int i = 1; i <= 300; ++i) ring.add("INFO", Sprintf("entry %d", i));
  std::vector<state::LogEntry> got = ring.snapshot();
  ASSERT_EQ(got.size(), 256u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Message, Sprintf("entry %d", static_cast<int>(45 + i)));
    EXPECT_EQ(got[i].Source, "daemon");
    EXPECT_EQ(got[i].Time, clock.Now());
  }
  // The 257th of a fresh ring pushes out exactly the first.
  logRing fresh(clock);
  for (int i = 1; i <= 257; ++i) fresh.add("INFO", Sprintf("e%d", i));
  EXPECT_EQ(fresh.snapshot().front().Message, "e2");
  EXPECT_EQ(fresh.snapshot().back().Message, "e257");
}

TEST(LogRingTest, NormalisesMessagesToOneLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"one\r\ntwo\nthree\rfour", "one two three four"},
      {" \r\n \n\r  ", ""},
      {"\n\nlead and  inner  spaces\r\n", "lead and  inner  spaces"},
      {"\r\r\n", ""},
      {"a\n\rb", "a  b"},
      {"\xe3\x80\x80wide space\xe3\x80\x80", "wide space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeLogMessage(c.in), c.want);
  }
}

TEST(LogRingTest, LevelCaseStaysInTheRingAndIsUpperInTheFile) {
  TempDir dir;
  FakeClock clock(Time::FromUnix(1700000000, 5));
  logRing ring(clock);
  ring.setSink(OpenSink(dir.path()));
  ring.add("warn", "first\nline");
  ring.add("", "second");
  std::vector<state::LogEntry> got = ring.snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Level, "warn");
  EXPECT_EQ(got[0].Message, "first line");
  EXPECT_EQ(got[1].Level, "");
  EXPECT_EQ(ReadFile(dir / "velto.log"),
            "2023-11-14T22:13:20.000000005Z WARN source=daemon first line\n"
            "2023-11-14T22:13:20.000000005Z INFO source=daemon second\n");
}

TEST(LogBookTest, LogsFromTheFileThenTheRing) {
  TempDir dir;
  FakeClock clock;
  logRing ring(clock);
  ring.setSink(OpenSink(dir.path()));
  const std::string path = (dir / "velto.log").string();
  logBook book(ring, path);
  // A backup from before this ring, then the live file: the whole history, longer than the ring.
  WriteFile(dir / "velto.log.1", "2023-11-14T22:13:20Z INFO source=daemon from backup\n");
  for (int i = 0; i < 300; ++i) ring.add("INFO", Sprintf("live %d", i));
  std::vector<state::LogEntry> got = book.Logs();
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got.front().Message, "from backup");
  EXPECT_EQ(got[1].Message, "live 0");
  EXPECT_EQ(got.back().Message, "live 299");

  // A broken sink makes the ring the answer.
  while (fs::file_size(dir / "velto.log") < logfile::kRotateBytes) {
    ring.add("INFO", std::string(1000, 'x'));  // up to 1 MiB, so the next write rotates
  }
  fs::remove(dir / "velto.log.1");
  fs::create_directories(dir / "velto.log.1" / "in-the-way");
  ring.add("ERROR", "rotation fails here");
  EXPECT_TRUE(ring.sinkBroken());
  got = book.Logs();
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.back().Message, "rotation fails here");
}

TEST(LogBookTest, ClearAndClose) {
  TempDir dir;
  FakeClock clock;
  logRing ring(clock);
  ring.setSink(OpenSink(dir.path()));
  const std::string path = (dir / "velto.log").string();
  logBook book(ring, path);
  WriteFile(dir / "velto.log.1", "2023-11-14T22:13:20Z INFO source=daemon old\n");
  ring.add("INFO", "before clear");
  Result<state::LogClearResult> r = book.ClearLogs();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Cleared);
  EXPECT_EQ(r->Path, path);
  EXPECT_TRUE(ring.snapshot().empty());
  EXPECT_FALSE(fs::exists(dir / "velto.log.1"));
  EXPECT_EQ(ReadFile(dir / "velto.log"), "");

  ring.add("INFO", "after clear");
  ASSERT_TRUE(ring.close());
  ring.add("INFO", "after close");  // the ring only
  EXPECT_FALSE(ring.sinkBroken());
  std::vector<state::LogEntry> got = book.Logs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Message, "after clear");
  EXPECT_EQ(ring.snapshot().back().Message, "after close");
}

TEST(LogBookTest, WithoutAFileTheRingServesAndClearHasNoPath) {
  FakeClock clock;
  logRing ring(clock);
  logBook book(ring, "");
  ring.add("INFO", "only in memory");
  ASSERT_EQ(book.Logs().size(), 1u);
  Result<state::LogClearResult> r = book.ClearLogs();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Cleared);
  EXPECT_EQ(r->Path, "");
  EXPECT_EQ(json::Marshal(*r), R"({"cleared":true})");
  EXPECT_TRUE(book.Logs().empty());
}

}  // namespace
}  // namespace velto::control
