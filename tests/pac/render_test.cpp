// The text the generator produces and the errors it reports, without running the scripts: zone
// entries and their sources, the proxy endpoint, the list injection, templates and overrides, the
// rule list's escapes and the current PAC file.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "pac/internal.h"
#include "pac/pac.h"
#include "pac_fixture.h"

namespace velto::pac {
namespace {

using testing::PacDirs;
namespace fs = std::filesystem;

TEST(RegionZone, EntriesPerFamilyAndTheirSources) {
  PacDirs dirs;
  const std::string v4_downloaded = config::ProxyZoneIPv4Dir(dirs.paths) + "/cn-aggregated.zone";
  const std::string v6_downloaded = config::ProxyZoneIPv6Dir(dirs.paths) + "/cn-aggregated.zone";
  const fs::path v4_assets = dirs.assets / "zone/ipv4/cn-aggregated.zone";
  const fs::path v6_assets = dirs.assets / "zone/ipv6/cn-aggregated.zone";

  auto render = [&](std::string region) {
    auto r = detail::renderRegionZone(region, dirs.paths, {});
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::pair<std::string, bool>{"<error>", false});
  };
  EXPECT_EQ(render("cn"), (std::pair<std::string, bool>{"", true})) << "no file anywhere";

  dirs.Put(v4_assets, "9.9.9.0/24\n");
  EXPECT_EQ(render(" CN "),
            (std::pair<std::string, bool>{"[\"9.9.9.0\", \"255.255.255.0\"],\n", false}))
      << "the assets file when nothing was downloaded";

  // Host bits cleared, comments and lines of the other family skipped, CRLF lines accepted.
  dirs.Put(v4_downloaded,
           "1.2.3.4/24\r\n# comment\n\n2001:db8::/32\nnot a prefix\n10.1.2.3/8\n0.0.0.0/0\n");
  dirs.Put(v6_downloaded,
           "2001:db8::/32\n1.2.3.0/24\n::ffff:1.2.3.0/120\n2001:db8:1:2:3::5/64\nfe80::1/10\n"
           "::/0\n");
  EXPECT_EQ(render("cn").first,
            "[\"1.2.3.0\", \"255.255.255.0\"],\n"
            "[\"10.0.0.0\", \"255.0.0.0\"],\n"
            "[\"0.0.0.0\", \"0.0.0.0\"],\n"
            "[\"2001:db8::\", \"ffff:ffff:0000:0000:0000:0000:0000:0000\"],\n"
            "[\"2001:db8:1:2::\", \"ffff:ffff:ffff:ffff:0000:0000:0000:0000\"],\n"
            "[\"fe80::\", \"ffc0:0000:0000:0000:0000:0000:0000:0000\"],\n"
            "[\"::\", \"0000:0000:0000:0000:0000:0000:0000:0000\"],\n")
      << "downloaded files before the assets files";

  // A downloaded file without a usable entry gives way to the assets file of its family.
  dirs.Put(v4_downloaded, "# nothing yet\n");
  fs::remove(v6_downloaded);
  dirs.Put(v6_assets, "2001:db8:ffff::1/48\n");
  EXPECT_EQ(render("cn").first,
            "[\"9.9.9.0\", \"255.255.255.0\"],\n"
            "[\"2001:db8:ffff::\", \"ffff:ffff:ffff:0000:0000:0000:0000:0000\"],\n");

  // Codes that are not two letters are looked up locally only; an empty one is refused.
  dirs.Put(dirs.assets / "zone/ipv4/usa-aggregated.zone", "8.8.8.0/24\n");
  EXPECT_EQ(render("usa").first, "[\"8.8.8.0\", \"255.255.255.0\"],\n");
  for (std::string blank : {"", "   "}) {
    auto r = detail::renderRegionZone(blank, dirs.paths, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "region is required");
  }
}

TEST(ZoneLines, PrefixLengthsAreDigitsWithinTheFamily) {
  struct Case {
    std::string line;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3.0/24", true},
                                         {"1.2.3.0/0", true},
                                         {"1.2.3.0/32", true},
                                         {"1.2.3.0/33", false},
                                         {"1.2.3.0/-24", false},
                                         {"1.2.3.0/+24", false},
                                         {"1.2.3.0/024", false},
                                         {"1.2.3.0/", false},
                                         {"1.2.3.0", false},
                                         {"01.2.3.0/24", false}}) {
    std::istringstream in(c.line + "\n");
    Status st = validateRegionalZone(in, "ipv4");
    EXPECT_EQ(st.has_value(), c.valid) << c.line;
    if (!c.valid) {
      EXPECT_EQ(st.error().Message(), "invalid ipv4 zone CIDR at line 1") << c.line;
    }
    std::istringstream again(c.line + "\n");
    std::string out;
    EXPECT_EQ(detail::AppendZoneEntries(again, false, out).entries, c.valid ? 1 : 0) << c.line;
  }
}

TEST(ProxyEndpoint, FromListeners) {
  using L = state::Listener;
  struct Case {
    std::string where;
    std::vector<L> rows;
    std::optional<std::string_view> local;
    std::string want;  // PACAddress, or the error text
  };
  const std::vector<Case> cases = {
      {"loopback", {{"s", "socks5", "127.0.0.1:1080"}}, std::nullopt, "127.0.0.1:1080"},
      {"0.0.0.0 in the file", {{"s", "socks5", "0.0.0.0:1080"}}, std::nullopt, "127.0.0.1:1080"},
      {"0.0.0.0 per request",
       {{"s", "socks5", "0.0.0.0:1080"}},
       "192.168.1.5:53124",
       "192.168.1.5:1080"},
      {"a mapped arrival address",
       {{"s", "socks5", "0.0.0.0:1080"}},
       "[::ffff:192.168.1.5]:80",
       "192.168.1.5:1080"},
      {"an unspecified arrival address",
       {{"s", "socks5", "0.0.0.0:1080"}},
       "0.0.0.0:80",
       "127.0.0.1:1080"},
      {"IPv6 unspecified", {{"s", "socks5", "[::]:1080"}}, std::nullopt, "[::1]:1080"},
      {"IPv6 per request", {{"s", "socks5", "[::]:1080"}}, "[fe80::1]:9", "[fe80::1]:1080"},
      {"a fixed host ignores the arrival address",
       {{"s", "socks5", "10.0.0.1:1080"}},
       "192.168.1.5:1",
       "10.0.0.1:1080"},
      {"a name", {{"s", "socks5", "localhost:1080"}}, std::nullopt, "localhost:1080"},
      {"scheme without case, after an http row",
       {{"h", "http", "127.0.0.1:8080"}, {"s", " SOCKS5 ", "127.0.0.2:1081"}},
       std::nullopt,
       "127.0.0.2:1081"},
      {"http only",
       {{"h", "http", "127.0.0.1:1080"}},
       std::nullopt,
       "no socks5 listener configured"},
      {"port 0",
       {{"s", "socks5", "127.0.0.1:0"}},
       std::nullopt,
       "parse proxy port \"127.0.0.1:0\""},
      {"port 70000",
       {{"s", "socks5", "127.0.0.1:70000"}},
       std::nullopt,
       "parse proxy port \"127.0.0.1:70000\""},
      {"a host outside the listener rule",
       {{"s", "socks5", "a'b:1080"}},
       std::nullopt,
       "parse proxy listener \"a'b:1080\": invalid host \"a'b\""},
      {"no port; later rows unseen",
       {{"s", "socks5", "127.0.0.1"}, {"t", "socks5", "127.0.0.1:1080"}},
       std::nullopt,
       "parse proxy listener \"127.0.0.1\": address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    auto ep = proxyEndpointFromListeners(c.rows, c.local);
    EXPECT_EQ(ep ? ep->PACAddress() : ep.error().Message(), c.want) << c.where;
  }

  EXPECT_EQ(PACURLHostFromListeners({}), "127.0.0.1");
  EXPECT_EQ(PACURLHostFromListeners({{"s", "socks5", "bad"}, {"t", "socks5", "[::]:1"}}), "::1");
  EXPECT_EQ(PACURLHostFromListeners({{"h", "http", "10.0.0.1:1"}, {"s", "socks5", "0.0.0.0:1"}}),
            "127.0.0.1");
  EXPECT_EQ(PACURLHostFromListeners({{"s", "socks5", "a\"b:1"}, {"t", "socks5", "10.0.0.2:1"}}),
            "10.0.0.2");
}

TEST(ProxyEndpoint, PACURLForHost) {
  EXPECT_EQ(BuildURLForHost("127.0.0.1", 53124, "7"), "http://127.0.0.1:53124/pac?v=7");
  EXPECT_EQ(BuildURLForHost("::1", 18080, "  "), "http://[::1]:18080/pac");
  EXPECT_EQ(BuildURLForHost(" pac.test", 1, " 3 "), "http:// pac.test:1/pac?v=3");
}

TEST(ProxyEndpoint, FromContent) {
  struct Case {
    std::string where, script;
    std::optional<std::pair<std::string, int>> want;
  };
  const std::vector<Case> cases = {
      {"written script", "var proxy = \"PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;\";",
       std::pair<std::string, int>{"127.0.0.1", 1080}},
      {"IPv6 in brackets", "PROXY [::1]:1080; SOCKS [::1]:1080;",
       std::pair<std::string, int>{"::1", 1080}},
      {"bare IPv6 split at the last colon", "PROXY ::1:1080\n",
       std::pair<std::string, int>{"::1", 1080}},
      {"only the first is examined", "PROXY host; PROXY 127.0.0.1:1080;", std::nullopt},
      {"port out of range", "PROXY 127.0.0.1:65536;", std::nullopt},
      {"empty token", "PROXY ;", std::nullopt},
      {"none", "DIRECT", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ep = ProxyEndpointFromContent(c.script);
    std::optional<std::pair<std::string, int>> got;
    if (ep) got = std::pair{ep->Host, ep->Port};
    EXPECT_EQ(got, c.want) << c.where;
  }
}

TEST(InjectSection, MarkersAndListBounds) {
  struct Case {
    std::string where, text, section, want;
  };
  const std::string m = "var rules =";
  const std::vector<Case> cases = {
      {"list replaced", "a\nvar rules = [\n\"old\",\n];\nb", "\"new\",\n",
       "a\nvar rules = [\n\"new\",\n];\nb"},
      {"blank section, no marker", "nothing here", " \n\t", "nothing here"},
      {"no marker", "var other = [\n];", "\"x\",\n",
       "marker \"var rules =\" not found in pac template"},
      {"no list", "var rules = 1;", "\"x\",\n", "marker \"var rules =\" has invalid list section"},
      {"end before start", "var rules = ]; [", "\"x\",\n",
       "marker \"var rules =\" has invalid list section"},
  };
  for (const Case& c : cases) {
    auto r = detail::InjectSection(c.text, m, c.section);
    EXPECT_EQ(r ? *r : r.error().Message(), c.want) << c.where;
  }
}

TEST(Templates, OverridesLegacyNamesAndMissingMarkers) {
  PacDirs dirs;
  const std::vector<state::Listener> rows = {{"s", "socks5", "127.0.0.1:1080"}};
  state::ModeState global;
  global.Transport = "veltovpn";
  global.Policy = "global";
  state::ModeState gfw = global;
  gfw.Policy = "gfwlist";
  state::ModeState bypass = global;
  bypass.Policy = "bypass-region";
  bypass.Region = "cn";

  // Overrides without any list marker: fine where nothing is injected, an error where rules are.
  for (const char* name :
       {"template-global.pac", "template-gfwlist.pac", "template-bypass-lan.pac"}) {
    dirs.Put(dirs.assets / "pac" / name,
             std::string("// ") + name + " __PROXY__ __HOST__:__PORT__\n");
  }
  auto script = BuildCurrentWithOptions(dirs.paths, global, rows, {});
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_EQ(*script,
            "// template-global.pac PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080; 127.0.0.1:1080\n");
  for (const state::ModeState& mode : {gfw, bypass}) {
    auto failed = BuildCurrentWithOptions(dirs.paths, mode, rows, {});
    ASSERT_FALSE(failed) << mode.Policy.str();
    EXPECT_EQ(failed.error().Message(), "marker \"var rules =\" not found in pac template");
  }

  // The older file name serves when the current one is absent.
  fs::remove(dirs.assets / "pac/template-global.pac");
  dirs.Put(dirs.assets / "pac/whitepac_copy", "// legacy __PROXY__\n");
  script = BuildCurrentWithOptions(dirs.paths, global, rows, {});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "// legacy PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;\n");

  // Without overrides the embedded templates are used.
  fs::remove_all(dirs.assets / "pac");
  script = BuildCurrentWithOptions(dirs.paths, gfw, rows, {});
  ASSERT_TRUE(script) << script.error().Message();
  EXPECT_NE(script->find("function FindProxyForURL(url, host)"), std::string::npos);
  EXPECT_EQ(script->find("__PROXY__"), std::string::npos);
}

TEST(GFWRules, EntriesEscapesAndSources) {
  std::istringstream list(
      "[AutoProxy 0.2.9]\n! comment\n\n   \n||example.com\n|http://a.b/c\n  @@||x.y  \n"
      "q\"uote\\back\n");
  auto rules = detail::RenderGFWRules(list);
  ASSERT_TRUE(rules);
  EXPECT_EQ(*rules,
            "\"||example\\.com\",\n"
            "\"|http:\\/\\/a\\.b\\/c\",\n"
            "\"@@||x\\.y\",\n"
            "\"q\\\"uote\\\\back\",\n");
  std::istringstream long_line(std::string(detail::kMaxLine + 1, 'a'));
  auto too_long = detail::RenderGFWRules(long_line);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "scan gfwlist: line longer than 64 KiB");

  // Downloaded list, then the installed seed, then the embedded seed.
  PacDirs dirs;
  RulesCache cache;
  auto read = [&] {
    auto r = detail::readGFWListRules(dirs.paths, {.Rules = &cache});
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or("");
  };
  EXPECT_NE(read().find("\"||google\\.com\",\n"), std::string::npos) << "embedded seed";
  dirs.Put(dirs.assets / "gfwlist/gfwlist.seed.txt", "||seed.example\n");
  EXPECT_EQ(read(), "\"||seed\\.example\",\n");
  dirs.Put(config::ProxyGFWListFile(dirs.paths), "||downloaded.example\n");
  EXPECT_EQ(read(), "\"||downloaded\\.example\",\n");

  // The rendered list is kept while the file is the same: a replacement of the same size and
  // modification time is read, and so is a rewrite in place.
  const std::string file = config::ProxyGFWListFile(dirs.paths);
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  velto::testing::WriteFile(file + ".new", "||replaced.example\n\n\n");
  ASSERT_EQ(fs::file_size(file + ".new"), static_cast<uintmax_t>(before.st_size));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (file + ".new").c_str(), times, 0), 0);
  ASSERT_EQ(::rename((file + ".new").c_str(), file.c_str()), 0);
  EXPECT_EQ(read(), "\"||replaced\\.example\",\n");
  dirs.Put(file, "||rewritten.example\n");
  EXPECT_EQ(read(), "\"||rewritten\\.example\",\n");

  // While the file is the one the cache holds rules for, the build takes them from the cache it
  // was handed, and only from that one.
  struct stat now;
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  cache.Keep(file,
             {.dev = now.st_dev,
              .ino = now.st_ino,
              .size = now.st_size,
              .mtimeSec = now.st_mtim.tv_sec,
              .mtimeNsec = now.st_mtim.tv_nsec,
              .ctimeSec = now.st_ctim.tv_sec,
              .ctimeNsec = now.st_ctim.tv_nsec},
             std::make_shared<const std::string>("\"kept\",\n"));
  EXPECT_EQ(read(), "\"kept\",\n");
  auto uncached = detail::readGFWListRules(dirs.paths, {});
  ASSERT_TRUE(uncached) << uncached.error().Message();
  EXPECT_EQ(*uncached, "\"||rewritten\\.example\",\n");
}

TEST(WriteCurrent, ReplacesTheFileAndABuildErrorWritesNothing) {
  PacDirs dirs;
  const std::string file = config::ProxyPACFile(dirs.paths);
  state::ModeState mode;
  mode.Transport = "proxy";
  mode.Policy = "global";
  ASSERT_TRUE(GenerateCurrentWithOptions(dirs.paths, mode, {{"s", "socks5", "0.0.0.0:1080"}}, {}));
  const std::string written = velto::testing::ReadFile(file);
  auto ep = ProxyEndpointFromContent(written);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->PACAddress(), "127.0.0.1:1080");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Status failed = GenerateCurrentWithOptions(dirs.paths, mode, {{"h", "http", "127.0.0.1:1"}}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no socks5 listener configured");
  EXPECT_EQ(velto::testing::ReadFile(file), written);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(config::ProxyPACDir(dirs.paths))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace velto::pac
