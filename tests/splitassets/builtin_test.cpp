// The built-in split lists' refresh against a loopback server standing for the ACL file endpoint,
// reached through VELTO_ACL_FILES_BASE_URL; nothing leaves the machine.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>

#include "apiutil/backend_env.h"
#include "asset/asset.h"
#include "splitassets/splitassets.h"
#include "support/io_loop.h"
#include "support/scripted_http_server.h"
#include "support/test_support.h"

namespace velto::splitassets {
namespace {

namespace fs = std::filesystem;
using velto::testing::ScriptedHTTPServer;

// Cleared before and after each test, so that proxy settings of the machine cannot divert the
// loopback requests and no test's values reach the next one.
const char* const kEnv[] = {"VELTO_ACL_FILES_BASE_URL",
                            "VELTO_DISABLE_SPLIT_ACL_FETCH",
                            "VELTO_HTTP_FETCH_USER_AGENT",
                            "http_proxy",
                            "https_proxy",
                            "HTTP_PROXY",
                            "HTTPS_PROXY"};

// Gives each test its own scripted server and temporary folders. No list exists at the start; a
// test writes those it wants fresh or old.
class BuiltinLists : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnv) ::unsetenv(name);
    ::setenv("VELTO_ACL_FILES_BASE_URL", server.URL("/acl").c_str(), 1);
    ::setenv("VELTO_HTTP_FETCH_USER_AGENT", "velto-test-agent/1", 1);
    // Built here and not with the other members, which are constructed before SetUp has put the
    // variables in place.
    backend.emplace(apiutil::ServiceBackendEnv(SystemClock::Default()));
    paths.ConfigDir = (tmp.path() / "config").string();
    paths.RuntimeDir = (tmp.path() / "run").string();
    paths.LogDir = (tmp.path() / "logs").string();
  }
  void TearDown() override {
    for (const char* name : kEnv) ::unsetenv(name);
  }
  std::string List(std::string_view file) { return config::BuiltinListFile(file, paths); }
  // Writes a list and, if asked, backdates its modification time through touch, as with "25 hours
  // ago". Without that argument the file counts as just written. The assertion ends only this
  // helper, not the calling test.
  void Put(std::string_view file, const std::string& content, const char* ago = nullptr) {
    fs::create_directories(config::SplitBuiltinListsDir(paths));
    velto::testing::WriteFile(List(file), content);
    if (ago) {
      const std::string cmd = "touch -d '" + std::string(ago) + "' '" + List(file) + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
  }
  void PutAllFresh() {
    for (std::string_view f : config::kSplitBuiltinLists) Put(f, "fresh.example\n");
  }
  // True means that lists were downloaded, false that there was nothing to do; a failed or
  // canceled fetch is an error.
  Result<bool> Fetch() {
    return loop.Run(TryFetchBuiltinListsIfStale(Context::Background(), *backend, paths));
  }
  // Neither the background prefetch nor the fetch itself requests anything.
  void ExpectNothingFetched() {
    asset::RefreshGroup group(loop.executor());
    PrefetchBuiltinListsIfStaleInBackground(&group, &*backend, paths, [] {});
    EXPECT_EQ(Fetch(), Result<bool>(false));
    group.Stop();
    // The requests are counted only after the background work has ended, so a late one cannot slip
    // past the check.
    group.Wait();
    EXPECT_EQ(server.Requests(), 0);
  }
  // Nothing but the lists in the lists' folder (no ".validate" or download file).
  void ExpectOnlyLists(const std::string& where) {
    for (const auto& e : fs::directory_iterator(config::SplitBuiltinListsDir(paths))) {
      EXPECT_TRUE(e.path().extension() == ".list") << where << ": " << e.path();
    }
  }

  ScriptedHTTPServer server;
  std::optional<apiutil::BackendEnv> backend;
  velto::testing::TempDir tmp;
  config::Paths paths;
  // Declared last and so destroyed first, before the server, backend and paths that work on the
  // loop refers to.
  velto::testing::IoLoop loop;
};

TEST_F(BuiltinLists, FreshListsStartNothing) {
  PutAllFresh();
  ExpectNothingFetched();
}

TEST_F(BuiltinLists, OnlyTheStaleListIsFetchedAndTheCallbackRuns) {
  PutAllFresh();
  // A missing list counts as stale just like one 25 hours old, so exactly these two should be
  // requested.
  fs::remove(List("cn.list"));
  Put("gfw.list", "old.example\n", "25 hours ago");
  server.Set("/acl/cn.list", {200, "# cn\nexample.cn\n"});
  server.Set("/acl/gfw.list", {200, "blocked.example\n"});
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu, since the callback can run on a different thread from the test's.
  int notes = 0;
  asset::RefreshGroup group(loop.executor());
  PrefetchBuiltinListsIfStaleInBackground(&group, &*backend, paths, [&] {
    std::lock_guard lk(mu);
    ++notes;
    cv.notify_all();
  });
  {
    // The predicate also covers a callback that ran before the wait began. Stopping the group
    // comes after this, so the refresh is not cut short.
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return notes == 1; }));
  }
  group.Stop();
  group.Wait();
  EXPECT_EQ(velto::testing::ReadFile(List("cn.list")), "# cn\nexample.cn\n");
  EXPECT_EQ(velto::testing::ReadFile(List("gfw.list")), "blocked.example\n");
  const std::vector<velto::testing::SeenRequest> seen = server.Seen();
  ASSERT_EQ(seen.size(), 2u);
  // Lists are requested one after another, which makes the order of the recorded requests
  // predictable.
  EXPECT_EQ(seen[0].target, "/acl/cn.list");
  EXPECT_EQ(seen[1].target, "/acl/gfw.list");
  for (const auto& r : seen) EXPECT_EQ(r.headers.at("user-agent"), "velto-test-agent/1");
  ExpectOnlyLists("after the refresh");
}

TEST_F(BuiltinLists, AFailureKeepsTheOldListAndListsReplacedBeforeIt) {
  // The shift binds tighter than the bit-or: 16 << 20 is 16777216, and the low bit makes it
  // 16777217, one byte over 16 MiB.
  const std::string too_long(size_t{16} << 20 | 1, 'a');
  struct Case {
    std::string name;
    std::string base;  // "" : the fixture's
    std::string target;
    velto::testing::ScriptedReply reply;
    std::string want;  // "<url>" the list's URL
  };
  // An HTTP error quotes at most 512 bytes of the body, here out of 2000. The bad expression
  // stands on the second line, hence "gfw.list:2". An empty body counts as a failure even with
  // status 200, so it cannot wipe a list.
  const std::vector<Case> cases = {
      {"404",
       "",
       "/acl/gfw.list",
       {404, std::string(2000, 'x')},
       "fetch split ACL list gfw.list: http 404 fetching <url>: " + std::string(512, 'x')},
      {"empty body",
       "",
       "/acl/gfw.list",
       {200, ""},
       "fetch split ACL list gfw.list: empty response body from <url>"},
      {"invalid expression",
       "",
       "/acl/gfw.list",
       {200, "ok.example\nregexp:(\n"},
       "fetch split ACL list gfw.list: validate split ACL list gfw.list: gfw.list:2: compile "
       "regexp: error parsing regexp: missing ): ("},
      {"over 16 MiB",
       "",
       "/acl/gfw.list",
       {200, too_long},
       "fetch split ACL list gfw.list: read body: Get \"<url>\": http: response body too large"},
  };
  for (const Case& c : cases) {
    server.ClearSeen();
    // The rows share one folder, and the row before has replaced cn.list, so both lists must be
    // made old again.
    PutAllFresh();
    Put("cn.list", "old.cn\n", "25 hours ago");
    Put("gfw.list", "old.gfw\n", "25 hours ago");
    server.Set("/acl/cn.list", {200, "new.cn\n"});
    server.Set(c.target, c.reply);
    Result<bool> r = Fetch();
    std::string want = c.want;
    // The server's port is known only at run time, so the URL is filled in here; a row without the
    // placeholder keeps its text.
    if (size_t at = want.find("<url>"); at != std::string::npos) {
      want.replace(at, 5, server.URL(c.target));
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), want) << c.name;
    // cn.list is fetched before gfw.list fails, and its new content stays: a failure does not roll
    // back lists already replaced.
    EXPECT_EQ(velto::testing::ReadFile(List("cn.list")), "new.cn\n") << c.name;
    EXPECT_EQ(velto::testing::ReadFile(List("gfw.list")), "old.gfw\n") << c.name;
    ExpectOnlyLists(c.name);
  }
}

TEST_F(BuiltinLists, TheBaseURLLosesItsTrailingSlashes) {
  // Surrounding spaces go as well as the slashes, so exactly one slash joins base and file name.
  EXPECT_EQ(builtinListURL(" https://h/a/// ", "cn.list"), "https://h/a/cn.list");
  ::setenv("VELTO_ACL_FILES_BASE_URL", (" " + server.URL("/acl///") + " ").c_str(), 1);
  PutAllFresh();
  fs::remove(List("ads.list"));
  server.Set("/acl/ads.list", {200, "ads.example\n"});
  EXPECT_EQ(Fetch(), Result<bool>(true));
  EXPECT_EQ(server.Requests("/acl/ads.list"), 1);
  ::unsetenv("VELTO_ACL_FILES_BASE_URL");
  // With the variable unset the built-in address applies; only the text is compared and nothing is
  // requested.
  EXPECT_EQ(builtinListsBaseURL(), "https://acl.veltovpn.com/VeltoAdmin/acl-files");
}

TEST_F(BuiltinLists, TheSwitchStopsEveryDownload) {
  ::setenv("VELTO_DISABLE_SPLIT_ACL_FETCH", " 1 ", 1);
  // No list was written, so every one of them is missing and would be due; the switch alone
  // accounts for the absence of requests. Its value is accepted with spaces around it.
  ExpectNothingFetched();
  EXPECT_FALSE(fs::exists(config::SplitBuiltinListsDir(paths)));
}

TEST_F(BuiltinLists, TwoFetchesAtOnceRequestEachListOnce) {
  for (std::string_view f : config::kSplitBuiltinLists) {
    // Held replies keep the first fetch in progress until Release, so the second is started while
    // the first is still busy.
    server.Set("/acl/" + std::string(f), {.body = "x.example\n", .hold = true});
  }
  std::future<Result<bool>> a =
      loop.Start(TryFetchBuiltinListsIfStale(Context::Background(), *backend, paths));
  // Once the server has seen this request, the first fetch is known to be under way. Starting the
  // second earlier would leave open which of them does the downloading.
  ASSERT_TRUE(server.WaitForRequests("/acl/ads.list", 1));
  std::future<Result<bool>> b =
      loop.Start(TryFetchBuiltinListsIfStale(Context::Background(), *backend, paths));
  server.Release();
  EXPECT_EQ(a.get(), Result<bool>(true));
  // The second fetch finds the lists fresh once its turn comes, so it reports false and requests
  // nothing.
  EXPECT_EQ(b.get(), Result<bool>(false));
  for (std::string_view f : config::kSplitBuiltinLists) {
    EXPECT_EQ(server.Requests("/acl/" + std::string(f)), 1) << f;
  }
}

TEST_F(BuiltinLists, AWaitForTheSlotEndsWithItsContext) {
  server.Set("/acl/ads.list", {.body = "x.example\n", .hold = true});
  std::future<Result<bool>> a =
      loop.Start(TryFetchBuiltinListsIfStale(Context::Background(), *backend, paths));
  ASSERT_TRUE(server.WaitForRequests("/acl/ads.list", 1));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::future<Result<bool>> b = loop.Start(TryFetchBuiltinListsIfStale(ctx, *backend, paths));
  // The first fetch is still held by the server, so the second can end only through its own
  // context, whether or not it had begun to wait.
  cancel();
  Result<bool> rb = b.get();
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().Message(), "context canceled");
  // Released only after the second result is in, as an earlier release could free the slot and
  // hide a wait that ignores its context. The first fetch could not finish without it, and its
  // result does not matter here.
  server.Release();
  (void)a.get();
}

}  // namespace
}  // namespace velto::splitassets
