// The system proxy settings over the current user's emulated store: what a session holds read
// back as observed states and requests, the comparisons and ownership rules, the write sequence
// with a failure at each of its calls, and the watcher.
#include "privileged/privileged.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/machine/winerror.h"
#include "platform/sysproxy/utf16.h"
#include "support/wait.h"

namespace velto::privileged {
namespace {

namespace sp = platform::sysproxy;
using sp::fromUTF16;
using sp::toUTF16;

// Every test starts from a user without settings and no injected failures: a store of its own.
class PrivilegedTest : public ::testing::Test {
 protected:
  sp::UserProxyStore& store() { return store_; }
  // The user sets the options as the system dialog would.
  void userSets(uint32_t flags, std::string proxy, std::string pac = "") {
    store().UserSet({.Flags = flags,
                     .ProxyServer = toUTF16(proxy),
                     .ProxyBypass = u"",
                     .AutoConfigURL = toUTF16(pac)});
  }
  ObservedProxyState read() {
    Result<ObservedProxyState> s = ReadSystemProxyState(Context::Background(), store_);
    EXPECT_TRUE(s) << s.error().Message();
    return s.value_or(ObservedProxyState{});
  }
  sp::UserProxyStore store_;
};

std::string show(const std::pair<ProxyRequest, bool>& n) {
  return n.second ? formatProxyRequest(n.first) : "not representable";
}

TEST_F(PrivilegedTest, SettingsOfASessionReadAndNormalised) {
  constexpr uint32_t kProxy = sp::kProxyTypeDirect | sp::kProxyTypeProxy;
  constexpr uint32_t kPAC = sp::kProxyTypeDirect | sp::kProxyTypeAutoProxyURL;
  constexpr uint32_t kDetect = sp::kProxyTypeDirect | sp::kProxyTypeAutoDetect;
  struct Case {
    const char* name;
    bool no_settings;
    uint32_t flags;
    std::string proxy, pac;
    ObservedProxyState want;
    std::string generic, windows;  // the two normalisations as text
  };
  const Case cases[] = {
      {"no settings", true, 0, "", "", {}, "off", "off"},
      {"host:port alone",
       false,
       kProxy,
       "127.0.0.1:1080",
       "",
       {.HTTPEnabled = true, .HTTPHost = "127.0.0.1", .HTTPPort = "1080"},
       "not representable",
       "global 127.0.0.1:1080"},
      {"http and https",
       false,
       kProxy,
       "http=127.0.0.1:1080;https=127.0.0.1:1080",
       "",
       {.HTTPEnabled = true, .HTTPHost = "127.0.0.1", .HTTPPort = "1080", .HTTPSEnabled = true},
       "not representable",
       "not representable"},
      {"socks and http on one endpoint",
       false,
       kProxy,
       "socks=127.0.0.1:1080;http=127.0.0.1:1080",
       "",
       {.HTTPEnabled = true,
        .HTTPHost = "127.0.0.1",
        .HTTPPort = "1080",
        .SOCKSEnabled = true,
        .SOCKSHost = "127.0.0.1",
        .SOCKSPort = "1080"},
       "global 127.0.0.1:1080",
       "global 127.0.0.1:1080"},
      {"trailing semicolon",
       false,
       kProxy,
       "http=127.0.0.1:1080;",
       "",
       {.HTTPEnabled = true, .HTTPHost = "127.0.0.1", .HTTPPort = "1080", .Unrepresentable = true},
       "not representable",
       "not representable"},
      {"bracketed IPv6",
       false,
       kProxy,
       "http=[::1]:1080",
       "",
       {.HTTPEnabled = true, .HTTPHost = "::1", .HTTPPort = "1080"},
       "not representable",
       "global ::1:1080"},
      {"unknown scheme",
       false,
       kProxy,
       "ftp=10.0.0.1:21",
       "",
       {.Unrepresentable = true},
       "not representable",
       "not representable"},
      {"host without a port",
       false,
       kProxy,
       "http=proxyhost",
       "",
       {.Unrepresentable = true},
       "not representable",
       "not representable"},
      {"auto-detect on",
       false,
       kDetect,
       "",
       "",
       {.AutoDetectEnabled = true},
       "not representable",
       "not representable"},
      {"auto-detect with a PAC URL",
       false,
       kDetect | kPAC,
       "",
       "http://127.0.0.1:8090/pac",
       {.PACEnabled = true, .PACURL = "http://127.0.0.1:8090/pac", .AutoDetectEnabled = true},
       "not representable",
       "not representable"},
      {"PAC URL alone, blanks trimmed",
       false,
       kPAC,
       "",
       " http://127.0.0.1:8090/pac?v=3 ",
       {.PACEnabled = true, .PACURL = "http://127.0.0.1:8090/pac?v=3"},
       "pac http://127.0.0.1:8090/pac?v=3",
       "pac http://127.0.0.1:8090/pac?v=3"},
      {"PAC URL with an HTTP proxy",
       false,
       kPAC | kProxy,
       "127.0.0.1:1080",
       "http://127.0.0.1:8090/pac",
       {.PACEnabled = true,
        .PACURL = "http://127.0.0.1:8090/pac",
        .HTTPEnabled = true,
        .HTTPHost = "127.0.0.1",
        .HTTPPort = "1080"},
       "not representable",
       "not representable"},
      {"proxy string kept while the proxy is off",
       false,
       sp::kProxyTypeDirect,
       "10.0.0.1:3128",
       "",
       {},
       "off",
       "off"},
  };
  for (const Case& c : cases) {
    store().Reset();
    if (!c.no_settings) userSets(c.flags, c.proxy, c.pac);
    const ObservedProxyState got = read();
    EXPECT_EQ(got, c.want) << "where: " << c.name;
    EXPECT_EQ(show(NormalizeProxyState(got)), c.generic) << "where: " << c.name;
    EXPECT_EQ(show(NormalizeWindowsProxyState(got)), c.windows) << "where: " << c.name;
    EXPECT_EQ(formatObservedProxyState(got),
              c.generic == "not representable" ? "unknown" : c.generic)
        << "where: " << c.name;
    EXPECT_EQ(formatWindowsObservedProxyState(got),
              c.windows == "not representable" ? "unknown" : c.windows)
        << "where: " << c.name;
  }
}

TEST_F(PrivilegedTest, ReadFailures) {
  store().InjectReadFailure(platform::kErrorAccessDenied);
  Result<ObservedProxyState> denied = ReadSystemProxyState(Context::Background(), store());
  ASSERT_FALSE(denied);
  EXPECT_TRUE(platform::IsWinErr(denied.error(), platform::kErrorAccessDenied));
  EXPECT_EQ(denied.error().Message().rfind("WinHttpGetIEProxyConfigForCurrentUser: ", 0), 0u)
      << denied.error().Message();

  store().InjectReadFailure(0);
  Result<ObservedProxyState> no_code = ReadSystemProxyState(Context::Background(), store());
  ASSERT_FALSE(no_code);
  EXPECT_EQ(no_code.error().Message(), "WinHttpGetIEProxyConfigForCurrentUser failed");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Result<ObservedProxyState> done = ReadSystemProxyState(ctx, store());
  ASSERT_FALSE(done);
  EXPECT_TRUE(errors::Is(done.error(), ErrCanceled));
}

TEST(ProxyMatching, RequestsAgainstStates) {
  const ObservedProxyState off{};
  const ObservedProxyState pac{.PACEnabled = true, .PACURL = "http://127.0.0.1:8090/pac"};
  const ObservedProxyState http_only{.HTTPEnabled = true, .HTTPHost = "::1", .HTTPPort = "1080"};
  const ObservedProxyState both{.HTTPEnabled = true,
                                .HTTPHost = "127.0.0.1",
                                .HTTPPort = "1080",
                                .SOCKSEnabled = true,
                                .SOCKSHost = "127.0.0.1",
                                .SOCKSPort = "1080"};
  ObservedProxyState broken = pac;
  broken.Unrepresentable = true;
  struct Case {
    const char* name;
    ObservedProxyState state;
    ProxyRequest req;
    bool generic, windows;
  };
  const Case cases[] = {
      {"off", off, {.Mode = "off"}, true, true},
      {"pac", pac, {.Mode = "pac", .PacURL = "http://127.0.0.1:8090/pac"}, true, true},
      {"auto as pac", pac, {.Mode = "auto", .PacURL = "http://127.0.0.1:8090/pac"}, true, true},
      {"request URL untrimmed",
       pac,
       {.Mode = "pac", .PacURL = "http://127.0.0.1:8090/pac "},
       false,
       false},
      {"mode compared exactly", pac, {.Mode = "PAC", .PacURL = pac.PACURL}, false, false},
      {"global over http and socks",
       both,
       {.Mode = "global", .Host = "127.0.0.1", .Port = "1080"},
       true,
       true},
      {"global over http alone",
       http_only,
       {.Mode = "global", .Host = "::1", .Port = "1080"},
       false,
       true},
      {"global host untrimmed",
       both,
       {.Mode = "global", .Host = " 127.0.0.1", .Port = "1080"},
       false,
       false},
      {"unrepresentable matches nothing",
       broken,
       {.Mode = "pac", .PacURL = pac.PACURL},
       false,
       false},
      {"unrepresentable is not off", broken, {.Mode = "off"}, false, false},
      {"unknown mode", off, {.Mode = "direct"}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesProxyRequest(c.state, c.req), c.generic) << "where: " << c.name;
    EXPECT_EQ(MatchesWindowsProxyRequest(c.state, c.req), c.windows) << "where: " << c.name;
    EXPECT_EQ(MatchesLinuxProxyRequest(c.state, c.req), c.windows) << "where: " << c.name;
  }
}

TEST(ProxyOwnership, ByPACEndpointAndByHTTPEndpoint) {
  auto pacState = [](std::string url) {
    return ObservedProxyState{.PACEnabled = true, .PACURL = std::move(url)};
  };
  auto httpState = [](std::string host, std::string port) {
    return ObservedProxyState{
        .HTTPEnabled = true, .HTTPHost = std::move(host), .HTTPPort = std::move(port)};
  };
  const VeltoProxyOwnershipHints pac_v7{.PACPath = "/pac",
                                        .PACURLs = {"http://127.0.0.1:8090/pac?v=7"}};
  const VeltoProxyOwnershipHints pac_plain{.PACPath = "/pac",
                                           .PACURLs = {"http://127.0.0.1:8090/pac"}};
  const VeltoProxyOwnershipHints no_port{.PACURLs = {"http://127.0.0.1/pac?v=2"}};
  const VeltoProxyOwnershipHints any_host{.HTTPProxyEndpoints = {"0.0.0.0:1080"}};
  const VeltoProxyOwnershipHints loop_host{.HTTPProxyEndpoints = {" 127.0.0.1:1080 ", "bad"}};
  ObservedProxyState pac_and_detect = pacState("http://127.0.0.1:8090/pac");
  pac_and_detect.AutoDetectEnabled = true;
  struct Case {
    const char* name;
    VeltoProxyOwnershipHints hints;
    ObservedProxyState state;
    bool owned;
  };
  const Case cases[] = {
      {"query ignored", pac_v7, pacState("http://127.0.0.1:8090/pac"), true},
      {"scheme in any case", pac_v7, pacState("HTTP://127.0.0.1:8090/pac?v=6"), true},
      {"localhost is not 127.0.0.1", pac_plain, pacState("http://localhost:8090/pac"), false},
      {"another port", pac_plain, pacState("http://127.0.0.1:8091/pac"), false},
      {"another path", pac_plain, pacState("http://127.0.0.1:8090/proxy.pac"), false},
      {"no explicit port, equal text", no_port, pacState("http://127.0.0.1/pac?v=2"), true},
      {"no explicit port, other query", no_port, pacState("http://127.0.0.1/pac?v=1"), false},
      {"not loopback, equal endpoint",
       {.PACURLs = {"http://10.0.0.5:8090/pac?v=1"}},
       pacState("http://10.0.0.5:8090/pac"),
       false},
      {"PAC with auto-detect", pac_plain, pac_and_detect, false},
      {"global on the 0.0.0.0 hint", any_host, httpState("127.0.0.1", "1080"), true},
      {"global on a trimmed hint", loop_host, httpState("127.0.0.1", "1080"), true},
      {"localhost against 127.0.0.1", loop_host, httpState("localhost", "1080"), false},
      {"another port", loop_host, httpState("127.0.0.1", "1081"), false},
      {"non-loopback never owned",
       {.HTTPProxyEndpoints = {"10.0.0.9:3128"}},
       httpState("10.0.0.9", "3128"),
       false},
      {"nothing set", pac_v7, ObservedProxyState{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesVeltoOwnershipHint(c.hints, c.state), c.owned) << "where: " << c.name;
  }
}

TEST(ProxyHosts, LoopbackNormalisationAndTexts) {
  const std::pair<const char*, const char*> hosts[] = {
      {"", "127.0.0.1"}, {"  ", "127.0.0.1"},          {"0.0.0.0", "127.0.0.1"}, {"::", "::1"},
      {"::1", "::1"},    {" localhost ", "localhost"}, {"10.0.0.1", "10.0.0.1"}};
  for (auto [in, want] : hosts) EXPECT_EQ(NormalizeLoopbackProxyHost(in), want) << in;
  EXPECT_TRUE(isLoopbackProxyHost("127.8.9.10"));
  EXPECT_TRUE(isLoopbackProxyHost("[::1]"));
  EXPECT_TRUE(isLoopbackProxyHost("LocalHost"));
  EXPECT_FALSE(isLoopbackProxyHost("10.0.0.1"));

  const std::pair<ProxyRequest, const char*> texts[] = {
      {{.Mode = "off"}, "off"},
      {{.Mode = "auto"}, "pac"},
      {{.Mode = "pac", .PacURL = "http://x/pac"}, "pac http://x/pac"},
      {{.Mode = "global", .Host = "127.0.0.1"}, "global"},
      {{.Mode = "global", .Host = "::1", .Port = "1080"}, "global ::1:1080"},
      {{.Mode = " Global "}, "Global"},
  };
  for (const auto& [req, want] : texts) EXPECT_EQ(formatProxyRequest(req), want) << req.Mode;
}

// The stored options as "option=value" texts, flags in decimal.
std::vector<std::string> showList(const std::vector<sp::PerConnOption>& list) {
  std::vector<std::string> out;
  for (const sp::PerConnOption& o : list) {
    out.push_back(std::to_string(o.Option) + "=" +
                  (o.Option == sp::kPerConnFlags ? std::to_string(o.Flags) : fromUTF16(o.Value)));
  }
  return out;
}

TEST_F(PrivilegedTest, WritingEachModeStoresFourOptionsInOrder) {
  struct Case {
    ProxyRequest req;
    std::vector<std::string> options;
    std::string read_back;  // the Windows normalisation of what is read afterwards
  };
  const Case cases[] = {
      {{.Mode = "pac", .PacURL = " http://127.0.0.1:8090/pac?v=2 "},
       {"1=5", "4=http://127.0.0.1:8090/pac?v=2", "2=", "3="},
       "pac http://127.0.0.1:8090/pac?v=2"},
      {{.Mode = "auto", .PacURL = "http://127.0.0.1:8090/pac"},
       {"1=5", "4=http://127.0.0.1:8090/pac", "2=", "3="},
       "pac http://127.0.0.1:8090/pac"},
      {{.Mode = "global", .Host = " 127.0.0.1 ", .Port = "1080"},
       {"1=3", "2=http=127.0.0.1:1080", "3=<local>", "4="},
       "global 127.0.0.1:1080"},
      {{.Mode = "global", .Host = "::1", .Port = "1080"},
       {"1=3", "2=http=[::1]:1080", "3=<local>", "4="},
       "global ::1:1080"},
      {{.Mode = "off"}, {"1=1", "2=", "3=", "4="}, "off"},
  };
  Client c(store());
  for (const Case& w : cases) {
    store().Reset();
    ASSERT_TRUE(c.SetSystemProxy(Context::Background(), w.req)) << w.req.Mode;
    auto lists = store().StoredLists();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(showList(lists[0]), w.options) << "where: " << formatProxyRequest(w.req);
    EXPECT_EQ(store().Calls(), (std::vector<uint32_t>{75, 95, 37}));
    EXPECT_EQ(formatWindowsObservedProxyState(read()), w.read_back);
  }
  // The global setting's bypass list is stored as written.
  EXPECT_TRUE(c.SetSystemProxy(Context::Background(),
                               {.Mode = "global", .Host = "127.0.0.1", .Port = "1080"}));
  EXPECT_EQ(fromUTF16(store().Settings()->ProxyBypass), "<local>");
  ASSERT_TRUE(c.ClearSystemProxy(Context::Background()));
  EXPECT_EQ(formatWindowsObservedProxyState(read()), "off");
}

TEST_F(PrivilegedTest, RefusalsWriteNothing) {
  const std::pair<ProxyRequest, std::string> refused[] = {
      {{.Mode = "global", .Host = "127.0.0.1", .Port = ""},
       "windows global proxy requires host and port"},
      {{.Mode = "global", .Host = " ", .Port = "1080"},
       "windows global proxy requires host and port"},
      {{.Mode = "pac", .PacURL = "  "}, "windows pac proxy requires pac url"},
      {{.Mode = "direct"}, "unsupported windows proxy mode \"direct\""},
      {{.Mode = "pac", .PacURL = std::string("http://x/pac\0y", 14)},
       "encode wininet option 4: invalid argument"},
  };
  for (const auto& [req, want] : refused) {
    Status st = Client(store()).SetSystemProxy(Context::Background(), req);
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().Message(), want);
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Status done = Client(store()).ClearSystemProxy(ctx);
  ASSERT_FALSE(done);
  EXPECT_TRUE(errors::Is(done.error(), ErrCanceled));
  EXPECT_TRUE(store().Calls().empty());
  EXPECT_FALSE(store().Settings());
  Result<std::vector<sp::PerConnOption>> none = windowsBuildInternetPerConnOptions({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "windows proxy options are empty");
}

TEST_F(PrivilegedTest, AFailureAtEachCallOfTheWriteSequence) {
  const ProxyRequest pac{.Mode = "pac", .PacURL = "http://127.0.0.1:8090/pac"};
  struct Case {
    uint32_t option;
    uint32_t code;
    std::string prefix;
    bool stored;  // whether the options were stored before the failure
    std::vector<uint32_t> calls;
  };
  const Case cases[] = {
      {75, platform::kErrorAccessDenied, "set wininet proxy options: ", false, {75}},
      {95,
       platform::kErrorInvalidParameter,
       "notify wininet proxy settings changed: ",
       true,
       {75, 95}},
      {37, 0, "refresh wininet proxy settings: InternetSetOptionW(37) failed", true, {75, 95, 37}},
  };
  for (const Case& c : cases) {
    store().Reset();
    userSets(sp::kProxyTypeDirect | sp::kProxyTypeProxy, "10.0.0.9:3128");
    store().InjectSetOptionFailure(c.option, c.code);
    Status st = Client(store()).SetSystemProxy(Context::Background(), pac);
    ASSERT_FALSE(st) << c.option;
    EXPECT_EQ(st.error().Message().rfind(c.prefix, 0), 0u) << st.error().Message();
    if (c.code != 0) {
      EXPECT_TRUE(platform::IsWinErr(st.error(), c.code)) << c.option;
    }
    EXPECT_EQ(store().Calls(), c.calls) << c.option;
    EXPECT_EQ(formatWindowsObservedProxyState(read()),
              c.stored ? "pac http://127.0.0.1:8090/pac" : "global 10.0.0.9:3128")
        << c.option;
  }
}

TEST_F(PrivilegedTest, WatcherCallsBackAfterAChangeAndNeverAfterClose) {
  std::atomic<int> changes{0};
  Result<std::unique_ptr<SystemProxyWatcher>> w =
      StartSystemProxyWatcher(Context::Background(), store(), [&] { ++changes; });
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(store().ActiveWatches(), 1u);
  userSets(sp::kProxyTypeDirect | sp::kProxyTypeProxy, "10.0.0.9:3128");
  EXPECT_TRUE(velto::testing::Eventually([&] { return changes.load() >= 1; }));
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(store().ActiveWatches(), 0u);
  const int seen = changes.load();
  userSets(sp::kProxyTypeDirect, "");
  EXPECT_EQ(changes.load(), seen);  // the watch is gone: nothing can signal it

  // A watcher whose context ends stops by itself; Close afterwards still returns at once.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<std::unique_ptr<SystemProxyWatcher>> w2 =
      StartSystemProxyWatcher(ctx, store(), [&] { ++changes; });
  ASSERT_TRUE(w2);
  cancel();
  EXPECT_TRUE(velto::testing::Eventually([&] { return store().ActiveWatches() == 0; }));
  userSets(sp::kProxyTypeDirect | sp::kProxyTypeProxy, "10.0.0.8:3128");
  EXPECT_TRUE((*w2)->Close());
  EXPECT_TRUE((*w2)->Close());
  EXPECT_EQ(changes.load(), seen);

  Result<std::unique_ptr<SystemProxyWatcher>> none = StartSystemProxyWatcher(ctx, store(), [] {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrCanceled));
  Result<std::unique_ptr<SystemProxyWatcher>> no_callback =
      StartSystemProxyWatcher(Context::Background(), store(), nullptr);
  ASSERT_FALSE(no_callback);
  EXPECT_EQ(no_callback.error().Message(), "system proxy watcher requires onChange callback");
}

}  // namespace
}  // namespace velto::privileged
