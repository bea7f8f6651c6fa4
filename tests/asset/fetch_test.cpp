// The checked atomic download against a loopback server with scripted replies, and the staleness
// test on real file times.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "asset/asset.h"
#include "http/http.h"
#include "support/io_loop.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace velto::asset {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedHTTPServer;
using testing::ScriptedReply;

// Every entry of the directory, so that a stray temporary file shows.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  // directory_iterator gives entries in no fixed order, so they are sorted before being compared
  // with an expected list.
  std::sort(out.begin(), out.end());
  return out;
}

// Fails without reading the stream; the caller is expected to put "validate downloaded asset: "
// before this message.
Status RejectAll(std::istream&) { return Fail(Error::New("not a list")); }

TEST(FetchHTTPTextToFileAtomicValidated, OutcomesLeaveTheTargetWholeOrUntouched) {
  ScriptedHTTPServer server;
  // Longer than the 512 bytes an error may quote, so that the cut is really exercised.
  const std::string big_error(2048, 'e');
  server.Set("/ok", {200, "new list\n"});
  server.Set("/missing", {404, "<html>" + big_error});
  server.Set("/empty", {200, ""});
  server.Set("/large", {200, std::string(4096, 'x')});
  testing::IoLoop loop;
  testing::TempDir dir;

  struct Case {
    std::string where, path;
    Validator validate;
    // 0 does not mean an empty body: the rows with 0 still download, and only the /large row sets
    // a cap, 1024 against a body of 4096.
    size_t max_body;
    std::string want_error;  // empty: success
    std::string want_content;
  };
  // The expected errors quote the whole URL, so they are built from the address of the running
  // server.
  const std::string u = server.URL("");
  const std::vector<Case> cases = {
      {"200 replaces the file", "/ok", nullptr, 0, "", "new list\n"},
      {"a validator that accepts", "/ok",
       [](std::istream& in) -> Status {
         std::string all((std::istreambuf_iterator<char>(in)), {});
         if (all != "new list\n") return Fail(Error::New("validator saw other bytes"));
         return {};
       },
       0, "", "new list\n"},
      {"404 quotes 512 bytes of its body", "/missing", nullptr, 0,
       "http 404 fetching " + u + "/missing: " + ("<html>" + big_error).substr(0, 512), "old\n"},
      {"empty body", "/empty", nullptr, 0, "empty response body from " + u + "/empty", "old\n"},
      {"validator rejects", "/ok", RejectAll, 0, "validate downloaded asset: not a list", "old\n"},
      {"body over the cap", "/large", nullptr, 1024,
       "read body: Get \"" + u + "/large\": http: response body too large", "old\n"},
  };
  for (const Case& c : cases) {
    const fs::path target = dir / "list.txt";
    // Each case starts again from the old content and from mode 0600, so a success must show both
    // the new bytes and a mode of 0644 that was set and not taken over from the old file.
    testing::WriteFile(target, "old\n");
    ::chmod(target.c_str(), 0600);
    Status st = loop.Run(FetchHTTPTextToFileAtomicValidated(
        Context::Background(), http::Client({.clock = &SystemClock::Default()}), u + c.path,
        target.native(), "", c.validate, c.max_body));
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << c.where << ": " << st.error().Message();
      struct stat sb;
      ASSERT_EQ(::stat(target.c_str(), &sb), 0);
      EXPECT_EQ(sb.st_mode & 0777, 0644u) << c.where;
    } else {
      ASSERT_FALSE(st) << c.where;
      // The message is compared whole. For the 404 the quoted part is "<html>" and 506 of the e's,
      // 512 bytes together.
      EXPECT_EQ(st.error().Message(), c.want_error) << c.where;
    }
    EXPECT_EQ(testing::ReadFile(target), c.want_content) << c.where;
    // Checked after success and failure alike: a temporary file must be renamed onto the target or
    // removed.
    EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"list.txt"}) << c.where;
  }
}

TEST(FetchHTTPTextToFileAtomicValidated, ContextEndedBeforeTheRenameKeepsTheOldFile) {
  ScriptedHTTPServer server;
  server.Set("/ok", {200, "new\n"});
  testing::IoLoop loop;
  testing::TempDir dir;
  // The folder "sub" does not exist yet; the first part ends before it is needed, and the second
  // creates it.
  const fs::path target = dir / "sub" / "list.txt";

  // Cancelled before the request: nothing is asked for.
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  Status st = loop.Run(
      FetchHTTPTextToFileAtomicValidated(done, http::Client({.clock = &SystemClock::Default()}),
                                         server.URL("/ok"), target.native(), "", nullptr));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  // The error alone would not show whether the cancelled context was noticed before or after
  // connecting, so the server's count is checked too.
  EXPECT_EQ(server.Requests(), 0);

  // Cancelled while the download is checked: the last check before the rename sees it.
  fs::create_directories(target.parent_path());
  testing::WriteFile(target, "old\n");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The validator holds its own copy of the cancel function and accepts the body. The failure
  // below can therefore come only from the context, in the short span between a complete download
  // and the rename.
  Validator cancel_while_checking = [cancel = cancel](std::istream&) -> Status {
    cancel();
    return {};
  };
  st = loop.Run(FetchHTTPTextToFileAtomicValidated(
      ctx, http::Client({.clock = &SystemClock::Default()}), server.URL("/ok"), target.native(), "",
      cancel_while_checking));
  ASSERT_FALSE(st);
  // errors::Is also matches ErrCanceled inside a wrapped error, so the test does not depend on the
  // text put around it.
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_EQ(testing::ReadFile(target), "old\n");
  EXPECT_EQ(Entries(target.parent_path()), std::vector<std::string>{"list.txt"});
}

TEST(FetchHTTPTextToFileAtomicValidated, SendsTheUserAgentOnlyWhenGiven) {
  ScriptedHTTPServer server;
  server.Set("/ok", {200, "x\n"});
  testing::IoLoop loop;
  testing::TempDir dir;
  for (std::string ua : {"velto-test/1", ""}) {
    // Both rounds write the same target, so the second also replaces an existing file.
    ASSERT_TRUE(loop.Run(FetchHTTPTextToFileAtomicValidated(
        Context::Background(), http::Client({.clock = &SystemClock::Default()}), server.URL("/ok"),
        (dir / "f").native(), ua, nullptr)));
  }
  auto seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["user-agent"], "velto-test/1");
  // Only the value from the first round is ruled out; the HTTP client may still send a default of
  // its own.
  EXPECT_NE(seen[1].headers["user-agent"], "velto-test/1");
}

TEST(StaleOrMissing, AgeAgainstTheLimit) {
  testing::TempDir dir;
  const fs::path file = dir / "f";
  testing::WriteFile(file, "x");
  // The 500 nanoseconds matter: if the file's time were cut to whole seconds, its age in the row
  // at exactly the limit would come out 500 ns too high and count as stale.
  const Time mtime = Time::FromUnix(1'700'000'000, 500);
  // utimensat takes the access time first and the modification time second; both are set to the
  // same moment.
  timespec ts[2] = {{mtime.Unix(), mtime.Nanosecond()}, {mtime.Unix(), mtime.Nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  const Duration day = std::chrono::hours(24);
  struct Case {
    std::string where, path;
    Time now;
    bool stale;
  };
  // The limit itself is still fresh: an age of exactly 24 hours is not stale, one nanosecond more
  // is. A file dated a day ahead has a negative age and counts as fresh, while a missing one is
  // stale whatever the time.
  for (const Case& c : std::vector<Case>{
           {"missing", (dir / "none").native(), mtime, true},
           {"just written", file.native(), mtime, false},
           {"exactly the limit", file.native(), mtime.Add(day), false},
           {"one nanosecond past", file.native(), mtime.Add(day + std::chrono::nanoseconds(1)),
            true},
           {"modified in the future", file.native(), mtime.Add(-day), false},
       }) {
    EXPECT_EQ(StaleOrMissing(c.path, day, c.now), c.stale) << c.where;
  }
}

}  // namespace
}  // namespace velto::asset
