// The GFW list and zone fetchers against a loopback server with scripted replies, reached through
// the download variables; nothing leaves the machine.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>

#include "apiutil/backend_env.h"
#include "asset/asset.h"
#include "base/unicode.h"
#include "pac/pac.h"
#include "pac_fixture.h"
#include "support/io_loop.h"
#include "support/scripted_http_server.h"

namespace velto::pac {
namespace {

using testing::PacDirs;
namespace fs = std::filesystem;
using velto::testing::ScriptedHTTPServer;

const char* const kEnv[] = {"VELTO_DISABLE_GFWLIST_FETCH",
                            "VELTO_GFWLIST_URL",
                            "VELTO_DISABLE_IPDENY_FETCH",
                            "VELTO_IPDENY_V4_AGGREGATED_URL_FMT",
                            "VELTO_IPDENY_V6_AGGREGATED_URL_FMT",
                            "VELTO_CN_IPV4_ZONE_URL",
                            "VELTO_CN_IPV6_ZONE_URL",
                            "VELTO_IPDENY_USER_AGENT",
                            "VELTO_HTTP_FETCH_USER_AGENT",
                            "http_proxy",
                            "https_proxy",
                            "HTTP_PROXY",
                            "HTTPS_PROXY"};

// Callbacks counted; a test waits for a count instead of sleeping.
class Notes {
 public:
  std::function<void()> Note() {
    return [this] {
      std::lock_guard lk(mu_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

class Fetchers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kEnv) ::unsetenv(name);
    ::setenv("VELTO_GFWLIST_URL", server.URL("/gfwlist.txt").c_str(), 1);
    ::setenv("VELTO_IPDENY_V4_AGGREGATED_URL_FMT", server.URL("/v4/%s.zone").c_str(), 1);
    ::setenv("VELTO_IPDENY_V6_AGGREGATED_URL_FMT", server.URL("/v6/%s.zone").c_str(), 1);
    ::setenv("VELTO_CN_IPV4_ZONE_URL", server.URL("/china.txt").c_str(), 1);
    ::setenv("VELTO_CN_IPV6_ZONE_URL", server.URL("/china6.txt").c_str(), 1);
    ReadBackendEnv();
  }
  // The downloads' environment as the process environment gives it now. No job of a group may
  // run across a call: the old one goes.
  void ReadBackendEnv() { backend.emplace(apiutil::ServiceBackendEnv(SystemClock::Default())); }
  const apiutil::BackendEnv* Backend() const { return &*backend; }
  void TearDown() override {
    for (const char* name : kEnv) ::unsetenv(name);
  }

  Result<bool> FetchGFW() {
    return loop.Run(tryFetchGfwlistIfStale(Context::Background(), *backend, dirs.paths));
  }
  Result<bool> FetchZone(std::string code, std::string family) {
    return loop.Run(
        tryFetchRegionalZoneFamily(Context::Background(), *backend, code, family, dirs.paths));
  }
  std::string GFWFile() const { return config::ProxyGFWListFile(dirs.paths); }
  std::string Zone(std::string code, std::string family) const {
    return regionalZonePath(code, family, dirs.paths);
  }
  void Age(const std::string& file, const char* ago) {
    const std::string cmd = "touch -d '" + std::string(ago) + "' '" + file + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // The file holds old content and nothing else lies beside it.
  void ExpectUntouched(const std::string& file, const std::string& content,
                       const std::string& where) {
    EXPECT_EQ(velto::testing::ReadFile(file), content) << where;
    int entries = 0;
    for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
      ++entries;
      EXPECT_EQ(e.path().native(), file) << where << ": stray file";
    }
    EXPECT_EQ(entries, 1) << where;
  }

  // Cases of one table each get a configuration directory of their own.
  void UseFreshConfigDir(int n) {
    dirs.paths.ConfigDir = (dirs.tmp.path() / ("config-" + std::to_string(n))).native();
  }

  ScriptedHTTPServer server;
  std::optional<apiutil::BackendEnv> backend;
  PacDirs dirs;
  velto::testing::IoLoop loop;
};

TEST_F(Fetchers, GFWListByAge) {
  server.Set("/gfwlist.txt", {200, "[AutoProxy 0.2.9]\n||new.example\n"});
  dirs.Put(GFWFile(), "||old.example\n");

  Age(GFWFile(), "23 hours ago");
  EXPECT_EQ(FetchGFW(), Result<bool>(false));
  asset::RefreshGroup group(loop.executor());
  Notes notes;
  PrefetchGfwlistIfStaleInBackground(&group, Backend(), {notes.Note()}, dirs.paths);
  EXPECT_EQ(server.Requests(), 0) << "a fresh list starts no job";

  Age(GFWFile(), "25 hours ago");
  PrefetchGfwlistIfStaleInBackground(&group, Backend(), {notes.Note()}, dirs.paths);
  ASSERT_TRUE(notes.WaitFor(1));
  EXPECT_EQ(velto::testing::ReadFile(GFWFile()), "[AutoProxy 0.2.9]\n||new.example\n");
  EXPECT_EQ(server.Requests("/gfwlist.txt"), 1);
  ExpectUntouched(GFWFile(), "[AutoProxy 0.2.9]\n||new.example\n", "after the download");

  // The new file is fresh: the next build asks for nothing.
  PrefetchGfwlistIfStaleInBackground(&group, Backend(), {notes.Note()}, dirs.paths);
  group.Stop();
  group.Wait();
  EXPECT_EQ(server.Requests(), 1);
}

TEST_F(Fetchers, AFilesAgeIsTakenOnTheEnvironmentsClock) {
  server.Set("/gfwlist.txt", {200, "[AutoProxy 0.2.9]\n||new.example\n"});
  dirs.Put(GFWFile(), "||old.example\n");
  // Written a moment ago by the wall clock: only the environment's clock makes it old.
  FakeClock clock(SystemClock::Default().Now().Add(std::chrono::hours(23)));
  backend.emplace(apiutil::ServiceBackendEnv(clock));
  EXPECT_EQ(FetchGFW(), Result<bool>(false));
  clock.Set(SystemClock::Default().Now().Add(std::chrono::hours(25)));
  EXPECT_EQ(FetchGFW(), Result<bool>(true));
  EXPECT_EQ(velto::testing::ReadFile(GFWFile()), "[AutoProxy 0.2.9]\n||new.example\n");
  EXPECT_EQ(server.Requests("/gfwlist.txt"), 1);
  backend.reset();  // before the clock it runs on
}

TEST_F(Fetchers, FailuresKeepTheOldFile) {
  const std::string long_body = "<html>" + std::string(1000, 'x');
  struct Case {
    std::string where, code, family;  // family empty: the GFW list
    velto::testing::ScriptedReply reply;
    std::string want;  // error text; "<url>" stands for the download URL
  };
  const std::vector<Case> cases = {
      {"gfw 404", "", "", {404, long_body}, "http 404 fetching <url>: " + long_body.substr(0, 512)},
      {"gfw empty body", "", "", {200, ""}, "empty response body from <url>"},
      {"gfw NUL byte",
       "",
       "",
       {200, std::string("||a.example\n||b\0.example\n", 25)},
       "validate downloaded asset: gfwlist is not text: byte 0x00 on line 2"},
      {"gfw without a rule line",
       "",
       "",
       {200, "[AutoProxy 0.2.9]\n! only comments\n\n"},
       "validate downloaded asset: gfwlist holds no rule"},
      {"gfw over the cap",
       "",
       "",
       {200, std::string((size_t{16} << 20) + 1, 'a')},
       "read body: Get \"<url>\": http: response body too large"},
      {"zone 404",
       "de",
       "ipv4",
       {404, "gone"},
       "ipdeny ipv4 zone fetch: http 404 fetching <url>: gone"},
      {"zone with a bad line after blank and comment lines",
       "de",
       "ipv4",
       {200, "\n\n# comment\nnot-a-prefix\n1.2.3.0/24\n"},
       "ipdeny ipv4 zone fetch: validate downloaded asset: invalid ipv4 zone CIDR at line 4"},
      {"IPv4 prefix in an IPv6 zone",
       "de",
       "ipv6",
       {200, "2001:db8::/32\n\n1.2.3.0/24\n"},
       "ipdeny ipv6 zone fetch: validate downloaded asset: wrong address family in ipv6 zone at "
       "line 3"},
      {"IPv4-mapped prefix in an IPv6 zone",
       "de",
       "ipv6",
       {200, "::ffff:1.2.3.0/120\n"},
       "ipdeny ipv6 zone fetch: validate downloaded asset: wrong address family in ipv6 zone at "
       "line 1"},
      {"comment-only zone",
       "de",
       "ipv6",
       {200, "# one\n# two\n"},
       "ipdeny ipv6 zone fetch: validate downloaded asset: empty ipv6 zone"},
      {"operator list 404",
       "cn",
       "ipv6",
       {404, ""},
       "china operator ipv6 zone fetch: http 404 fetching <url>: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    UseFreshConfigDir(n++);
    const bool gfw = c.family.empty();
    const std::string file = gfw ? GFWFile() : Zone(c.code, c.family);
    const std::string path =
        gfw ? "/gfwlist.txt"
        : c.code == "cn"
            ? (c.family == "ipv4" ? "/china.txt" : "/china6.txt")
            : "/" + std::string(c.family == "ipv4" ? "v4" : "v6") + "/" + c.code + ".zone";
    server.Set(path, c.reply);
    dirs.Put(file, "old\n");
    Age(file, "25 hours ago");
    Result<bool> r = gfw ? FetchGFW() : FetchZone(c.code, c.family);
    ASSERT_FALSE(r) << c.where;
    std::string want = c.want;
    if (size_t at = want.find("<url>"); at != std::string::npos) {
      want.replace(at, 5, server.URL(path));
    }
    EXPECT_EQ(r.error().Message(), want) << c.where;
    ExpectUntouched(file, "old\n", c.where);
  }
}

TEST_F(Fetchers, ZonesReplacedWhenValid) {
  server.Set("/v4/de.zone", {200, "# de\n1.2.3.0/24\n"});
  server.Set("/v6/de.zone", {200, "2001:db8::/32\n"});
  EXPECT_EQ(FetchZone("DE", "ipv4"), Result<bool>(true));
  EXPECT_EQ(FetchZone("de", "ipv6"), Result<bool>(true));
  EXPECT_EQ(velto::testing::ReadFile(Zone("de", "ipv4")), "# de\n1.2.3.0/24\n");
  EXPECT_EQ(velto::testing::ReadFile(Zone("de", "ipv6")), "2001:db8::/32\n");
  struct stat st;
  ASSERT_EQ(::stat(Zone("de", "ipv4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Fetchers, Environment) {
  server.Set("/gfwlist.txt", {200, "||new.example\n"});
  for (const char* p : {"/china.txt", "/china6.txt", "/v4/de.zone", "/v6/de.zone"}) {
    server.Set(p, {200, std::string(p).find('6') != std::string::npos ? "2001:db8::/32\n"
                                                                      : "1.2.3.0/24\n"});
  }
  struct Case {
    std::string where;
    std::vector<std::pair<const char*, const char*>> env;
    std::string region;              // empty: the GFW list
    std::vector<std::string> fresh;  // families whose file is fresh beforehand
    std::vector<std::string> want_requests;
    std::string want_user_agent;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"zone downloads off with a single blank",
       {{"VELTO_DISABLE_IPDENY_FETCH", " "}},
       "de",
       {},
       {}},
      {"GFW downloads stay on with a single blank",
       {{"VELTO_DISABLE_GFWLIST_FETCH", " "}},
       "",
       {},
       {"/gfwlist.txt"}},
      {"GFW downloads off", {{"VELTO_DISABLE_GFWLIST_FETCH", "1"}}, "", {}, {}},
      {"CN in capitals with blanks uses the operator lists",
       {},
       " CN ",
       {},
       {"/china.txt", "/china6.txt"}},
      {"a three-letter region never downloads", {}, "usa", {}, {}},
      {"a fresh IPv4 file: only IPv6", {}, "de", {"ipv4"}, {"/v6/de.zone"}},
      {"both fresh: nothing", {}, "de", {"ipv4", "ipv6"}, {}},
      {"a proxy in the environment does not touch the direct client",
       {{"http_proxy", "http://127.0.0.1:9"},
        {"https_proxy", "http://127.0.0.1:9"},
        {"HTTP_PROXY", "http://127.0.0.1:9"}},
       "de",
       {},
       {"/v4/de.zone", "/v6/de.zone"}},
      {"the zone User-Agent",
       {{"VELTO_IPDENY_USER_AGENT", "  zone-agent/1  "}},
       "",
       {},
       {"/gfwlist.txt"},
       "zone-agent/1"},
      {"the fetch User-Agent when the zone one is blank",
       {{"VELTO_IPDENY_USER_AGENT", " "}, {"VELTO_HTTP_FETCH_USER_AGENT", "fetch-agent/2"}},
       "de",
       {},
       {"/v4/de.zone", "/v6/de.zone"},
       "fetch-agent/2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    UseFreshConfigDir(n++);
    for (auto [name, value] : c.env) ::setenv(name, value, 1);
    ReadBackendEnv();
    const int before = server.Requests();
    const std::string code = unicode::ToLower(unicode::TrimSpace(c.region));
    for (const std::string& family : c.fresh) dirs.Put(Zone(code, family), "9.9.9.0/24\n");
    {
      asset::RefreshGroup group(loop.executor());
      Notes notes;
      if (c.region.empty()) {
        PrefetchGfwlistIfStaleInBackground(&group, Backend(), {notes.Note()}, dirs.paths);
      } else {
        PrefetchRegionalZonesFromIPvdenyInBackground(&group, Backend(), c.region, {notes.Note()},
                                                     dirs.paths);
      }
      // Each replaced file runs the callback once.
      ASSERT_TRUE(notes.WaitFor(static_cast<int>(c.want_requests.size()))) << c.where;
      group.Stop();
      group.Wait();
      EXPECT_EQ(notes.count(), static_cast<int>(c.want_requests.size())) << c.where;
    }
    std::vector<velto::testing::SeenRequest> seen = server.Seen();
    std::vector<std::string> targets;
    for (size_t i = before; i < seen.size(); ++i) targets.push_back(seen[i].target);
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, c.want_requests) << c.where;
    if (!c.want_user_agent.empty() && !targets.empty()) {
      EXPECT_EQ(seen.back().headers["user-agent"], c.want_user_agent) << c.where;
    }
    for (auto [name, value] : c.env) ::unsetenv(name);
  }
}

TEST_F(Fetchers, ZoneURLFormats) {
  server.Set("/v4%2Fzones/de.zone", {200, "1.2.3.0/24\n"});
  struct Case {
    std::string where, format;
    std::string want;  // the error, or empty for a download
  };
  const std::vector<Case> cases = {
      {"no %s", server.URL("/v4/zone"),
       "ipdeny ipv4 zone fetch: zone URL format \"" + server.URL("/v4/zone") +
           "\" must hold exactly one %s"},
      {"two %s", server.URL("/%s/%s"),
       "ipdeny ipv4 zone fetch: zone URL format \"" + server.URL("/%s/%s") +
           "\" must hold exactly one %s"},
      {"a percent escape stays", server.URL("/v4%2Fzones/%s.zone"), ""},
  };
  for (const Case& c : cases) {
    ::setenv("VELTO_IPDENY_V4_AGGREGATED_URL_FMT", c.format.c_str(), 1);
    const int before = server.Requests();
    Result<bool> r = FetchZone("de", "ipv4");
    if (c.want.empty()) {
      EXPECT_EQ(r, Result<bool>(true)) << c.where << (r ? "" : r.error().Message());
      ASSERT_EQ(server.Requests(), before + 1) << c.where;
      EXPECT_EQ(server.Seen().back().target, "/v4%2Fzones/de.zone") << c.where;
    } else {
      ASSERT_FALSE(r) << c.where;
      EXPECT_EQ(r.error().Message(), c.want) << c.where;
      EXPECT_EQ(server.Requests(), before) << c.where << ": no request";
    }
  }
  EXPECT_EQ(aggregatedURL("  ", "https://zones/%s.zone", "de"),
            Result<std::string>("https://zones/de.zone"));
}

TEST_F(Fetchers, NoDownloadWithoutARefreshGroup) {
  state::ModeState mode;
  mode.Transport = "veltovpn";
  mode.Policy = "bypass-region";
  mode.Region = "de";
  ASSERT_TRUE(BuildCurrentWithOptions(dirs.paths, mode, {{"s", "socks5", "127.0.0.1:1080"}}, {}));
  EXPECT_EQ(server.Requests(), 0);
}

TEST_F(Fetchers, ABuildAsksForItsInputsAndIsToldOfTheirChange) {
  server.Set("/gfwlist.txt", {200, "||fresh.example\n"});
  server.Set("/v4/de.zone", {200, "1.2.3.0/24\n"});
  server.Set("/v6/de.zone", {200, "2001:db8::/32\n"});
  asset::RefreshGroup group(loop.executor());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> updates;
  BuildOptions opts{&group,
                    [&](const AssetUpdate& u) {
                      std::lock_guard lk(mu);
                      updates.push_back(u.Kind + ":" + u.Region);
                      cv.notify_all();
                    },
                    Backend()};
  state::ModeState mode;
  mode.Transport = "veltovpn";
  mode.Policy = "bypass-region";
  mode.Region = "DE";
  ASSERT_TRUE(BuildCurrentWithOptions(dirs.paths, mode, {{"s", "socks5", "127.0.0.1:1080"}}, opts));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return updates.size() >= 3; }));
  }
  group.Stop();
  group.Wait();
  std::sort(updates.begin(), updates.end());
  EXPECT_EQ(updates,
            (std::vector<std::string>{"gfwlist:", "regional-zone:de", "regional-zone:de"}));
  auto script = BuildCurrentWithOptions(dirs.paths, mode, {{"s", "socks5", "127.0.0.1:1080"}}, {});
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("\"||fresh\\.example\",\n"), std::string::npos);
  EXPECT_NE(script->find("[\"1.2.3.0\", \"255.255.255.0\"],\n"), std::string::npos);
}

}  // namespace
}  // namespace velto::pac
