// The control service's PAC side: the current PAC file written with every persisted change, the
// PAC service on the stored port (and the fallback from a held one), the per-request script for
// the address a request arrived on, the debounced regeneration after a download, and the access
// URLs of the status.
#include "control/service/pac_host.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "control/service/service.h"
#include "pac/pac.h"
#include "support/loopback.h"
#include "support/netns.h"
#include "support/offline_backend_env.h"
#include "support/scripted_http_server.h"
#include "support/service_fixture.h"
#include "support/scripted_seams.h"

namespace velto::control {
namespace {

namespace fs = std::filesystem;
using velto::testing::CommandOutput;
using velto::testing::FakeCallLog;

state::Listener Socks(std::string address) { return {"local-socks", "socks5", std::move(address)}; }
state::Listener HTTP(std::string address) { return {"local-http", "http", std::move(address)}; }

// The body of a GET with curl (through `wrap`, a namespace's command prefix, when given).
std::string Fetch(const std::string& url, const std::string& wrap = "") {
  return CommandOutput(wrap + "curl -s --max-time 20 '" + url + "'");
}

class PACServiceTest : public ::testing::Test {
 protected:
  ~PACServiceTest() override {
    // Before the backend surroundings go: the service's downloads use them until it closed.
    if (f.svc) (void)f.Close();
  }

  Status Start() {
    ServiceOptions o = f.Options();
    o.backendEnv = &env;
    velto::testing::Scripted(o).reconcileSystemProxy = [this](Service&, const std::string& reason) {
      reconciles.Record(reason);
    };
    return f.Start(std::move(o));
  }
  state::PersistentState Stored() { return *f.store.Load(); }
  std::string PACFile() const { return config::ProxyPACFile(f.store.Paths()); }
  std::string URL(int port) const { return "http://127.0.0.1:" + std::to_string(port) + "/pac"; }

  velto::testing::ServiceFixture f;
  velto::testing::OfflineBackendEnv env{f.clock};
  FakeCallLog reconciles;
};

TEST_F(PACServiceTest, UpdateStateWithPACSavesOnlyWhatItCouldWriteAPACFileFor) {
  ASSERT_TRUE(Start());
  const state::PersistentState before = Stored();
  const uint64_t published = f.svc->stateSnapshot()->StoreRevision;

  struct Case {
    std::string where;
    std::function<void()> prepare;
    std::function<Status(state::PersistentState&)> mutate;
    std::string error;  // prefix; empty: success
  };
  const std::vector<Case> cases = {
      {"failing mutation", nullptr,
       [](state::PersistentState& st) -> Status {
         st.Mode.PACVersion = "99";
         return Fail(Error::New("refused"));
       },
       "refused"},
      {"PAC that cannot be built", nullptr,
       [](state::PersistentState& st) -> Status {
         st.Mode.Transport = "veltovpn";
         st.Mode.Policy = "proxy-region";
         return Status{};
       },
       "region is required"},
      {"PAC file that cannot be replaced",
       [&] {
         // A folder in the file's place: the rename over it fails after the state was saved.
         fs::create_directories(fs::path(PACFile()) / "in-the-way");
       },
       [](state::PersistentState& st) -> Status {
         st.Mode.PACVersion = "99";
         return Status{};
       },
       "rename temp pac file: "},
  };
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    Result<state::PersistentState> r = f.svc->pac().updateStateWithPAC(c.mutate);
    ASSERT_FALSE(r) << c.where;
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << c.where << ": " << r.error().Message();
    const state::PersistentState now = Stored();
    EXPECT_EQ(now.Mode.PACVersion, before.Mode.PACVersion) << c.where;
    EXPECT_EQ(now.Mode.Transport, before.Mode.Transport) << c.where;
    EXPECT_EQ(f.svc->stateSnapshot()->StoreRevision, published) << c.where << ": not published";
  }
  fs::remove_all(PACFile());

  // Success: the stored listeners (the defaults of a fresh state) are what the file proxies to.
  Result<state::PersistentState> r =
      f.svc->pac().updateStateWithPAC([](state::PersistentState& st) {
        st.Mode.PACVersion = "7";
        return Status{};
      });
  ASSERT_TRUE(r) << r.error().Message();
  const state::PersistentState now = Stored();
  EXPECT_EQ(json::Marshal(now.ProxyListeners), json::Marshal(state::DefaultListeners()));
  EXPECT_EQ(now.Mode.PACVersion, "7");
  EXPECT_EQ(f.svc->stateSnapshot()->Mode.PACVersion, "7");
  EXPECT_NE(velto::testing::ReadFile(PACFile()).find("PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;"),
            std::string::npos);
}

TEST_F(PACServiceTest, StartsOnTheStoredPortWithANewVersionAndStopsOnClose) {
  f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "proxy"; });
  // In a namespace of its own: the port the close frees must still be free for the next start.
  ASSERT_TRUE(velto::testing::InNewNamespace([&] {
    ASSERT_TRUE(Start());
    ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
    const int port = f.svc->pac().port();
    ASSERT_GT(port, 0);
    state::PersistentState st = Stored();
    EXPECT_EQ(st.Mode.PACPort, port);
    const std::string first_version = st.Mode.PACVersion;
    EXPECT_FALSE(first_version.empty());
    EXPECT_EQ(reconciles.Calls(), std::vector<std::string>{"start-pac-service"});
    EXPECT_NE(Fetch(URL(port)).find("PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;"),
              std::string::npos);

    // Running: an ensure only rewrites the file.
    fs::remove(PACFile());
    ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
    EXPECT_TRUE(fs::exists(PACFile()));
    EXPECT_EQ(Stored().Mode.PACVersion, first_version);
    EXPECT_EQ(reconciles.Count("start-pac-service"), 1);

    ASSERT_TRUE(f.svc->pac().close());
    EXPECT_EQ(f.svc->pac().port(), 0);
    EXPECT_FALSE(velto::testing::LoopbackConn(port).ok());
    EXPECT_EQ(Stored().Mode.PACPort, port) << "the port stays stored";

    // The next start asks for the same port and stores a new version.
    state::randomPACVersionFunc = [] { return std::string("4242"); };
    ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
    state::randomPACVersionFunc = state::defaultRandomPACVersion;
    EXPECT_EQ(f.svc->pac().port(), port);
    EXPECT_EQ(Stored().Mode.PACVersion, "4242");
    EXPECT_EQ(f.CountLog("INFO pac service ready address=127.0.0.1:" + std::to_string(port)), 2);
  }));
}

TEST_F(PACServiceTest, AHeldStoredPortFallsBackToAFreeOneAndAFirstFailureIsReturned) {
  velto::testing::SilentTCP held;
  f.WriteState([&](state::PersistentState& st) { st.Mode.PACPort = held.port(); });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
  const int port = f.svc->pac().port();
  EXPECT_NE(port, held.port());
  EXPECT_EQ(Stored().Mode.PACPort, port);
  int warnings = 0;
  for (const std::string& line : f.LogLines()) {
    warnings += line.starts_with("WARN pac service failed on persisted port=" +
                                 std::to_string(held.port()) + ": listen pac service: ");
  }
  EXPECT_EQ(warnings, 1);
  ASSERT_TRUE(f.svc->pac().close());

  // No stored port: the failure comes back at once, nothing is stored.
  f.WriteState([](state::PersistentState& st) {
    st.Mode.PACPort = 0;
    st.ProxyListeners = {Socks("192.0.2.77:1080"), HTTP("192.0.2.77:1080")};
  });
  f.svc->syncStateFromStoreBestEffort();
  Status st = f.svc->pac().ensureForLocalProxy(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("listen pac service: ")) << st.error().Message();
  EXPECT_EQ(Stored().Mode.PACPort, 0);
  EXPECT_EQ(f.svc->pac().port(), 0);
}

TEST_F(PACServiceTest, ARequestGetsTheAddressItArrivedOnForAListenerOnAllAddresses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  auto ns = velto::testing::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  ASSERT_TRUE((*ns)->Run({"ip", "addr", "add", "192.0.2.10/32", "dev", "lo"}));
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.ProxyListeners = {Socks("0.0.0.0:1080"), HTTP("0.0.0.0:1080")};
  });
  ASSERT_TRUE(Start());
  // The service's socket is opened in the namespace: by a thread that entered it.
  Status started = velto::testing::RunInNamespace(
      ns->get(), [&] { return f.svc->pac().ensureForLocalProxy(Context::Background()); });
  ASSERT_TRUE(started) << started.error().Message();
  const std::string port = std::to_string(f.svc->pac().port());
  std::string wrap;
  for (const std::string& w : (*ns)->Wrap({})) wrap += w + " ";
  EXPECT_NE(Fetch("http://127.0.0.1:" + port + "/pac", wrap)
                .find("PROXY 127.0.0.1:1080; SOCKS 127.0.0.1:1080;"),
            std::string::npos);
  EXPECT_NE(Fetch("http://192.0.2.10:" + port + "/pac", wrap)
                .find("PROXY 192.0.2.10:1080; SOCKS 192.0.2.10:1080;"),
            std::string::npos);
  // The written file names the loopback.
  EXPECT_NE(velto::testing::ReadFile(PACFile()).find("PROXY 127.0.0.1:1080;"), std::string::npos);
  ASSERT_TRUE(f.svc->pac().close());
}

TEST_F(PACServiceTest, ADownloadedGFWListRegeneratesThePACAfterTheDebounce) {
  velto::testing::ScriptedHTTPServer server;
  // The list is held until the first script is written: a download that won the race would put
  // its rule into that script already.
  server.Set("/gfwlist.txt", {200, "[AutoProxy 0.2.9]\n||fresh-rule.example\n", true});
  ::setenv("VELTO_GFWLIST_URL", server.URL("/gfwlist.txt").c_str(), 1);
  ::setenv("VELTO_DISABLE_IPDENY_FETCH", "1", 1);
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.Policy = "gfwlist";
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
  const std::string version = Stored().Mode.PACVersion;
  // The build asked for the missing list; once it is replaced the regeneration waits 100 ms.
  ASSERT_TRUE(server.WaitForRequests("/gfwlist.txt", 1));
  server.Release();
  ASSERT_TRUE(f.clock.WaitForTimersAt(f.clock.Monotonic() + std::chrono::milliseconds(100), 1));
  EXPECT_EQ(velto::testing::ReadFile(PACFile()).find("fresh-rule"), std::string::npos);
  f.clock.Advance(std::chrono::milliseconds(100));
  const std::string next = state::NextPACVersion(version);
  ASSERT_TRUE(f.WaitForLog(
      "INFO regenerated pac after asset refresh asset=gfwlist region= version=" + next));
  EXPECT_EQ(Stored().Mode.PACVersion, next);
  EXPECT_NE(velto::testing::ReadFile(PACFile()).find("fresh-rule"), std::string::npos);
  EXPECT_TRUE(
      velto::testing::Eventually([&] { return reconciles.Count("pac-asset-refresh") == 1; }));

  // Three updates within 100 ms: one regeneration, for the last.
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Policy = "bypass-region";
    st.Mode.Region = "jp";
  });
  f.svc->syncStateFromStoreBestEffort();
  const auto at = [&] { return f.clock.Monotonic() + std::chrono::milliseconds(100); };
  f.svc->pac().scheduleAssetRegeneration({std::string(pac::kAssetRegionalZone), "de"});
  f.clock.Advance(std::chrono::milliseconds(40));
  f.svc->pac().scheduleAssetRegeneration({std::string(pac::kAssetRegionalZone), "fr"});
  f.clock.Advance(std::chrono::milliseconds(40));
  f.svc->pac().scheduleAssetRegeneration({std::string(pac::kAssetRegionalZone), "jp"});
  ASSERT_TRUE(f.clock.WaitForTimersAt(at(), 1));
  f.clock.Advance(std::chrono::milliseconds(100));
  const std::string after = state::NextPACVersion(next);
  ASSERT_TRUE(f.WaitForLog(
      "INFO regenerated pac after asset refresh asset=regional-zone region=jp version=" + after));
  int regenerations = 0;
  for (const std::string& line : f.LogLines()) {
    regenerations += line.starts_with("INFO regenerated pac after asset refresh");
  }
  EXPECT_EQ(regenerations, 2);
  EXPECT_EQ(Stored().Mode.PACVersion, after);
  ::unsetenv("VELTO_GFWLIST_URL");
  ::unsetenv("VELTO_DISABLE_IPDENY_FETCH");
}

TEST_F(PACServiceTest, AnUpdateTheRunningPACDoesNotUseChangesNothing) {
  f.WriteState([](state::PersistentState& st) {
    st.Mode.Transport = "proxy";
    st.Mode.Policy = "bypass-region";
    st.Mode.Region = "jp";
  });
  ASSERT_TRUE(Start());
  ASSERT_TRUE(f.svc->pac().ensureForLocalProxy(Context::Background()));
  struct Case {
    std::string where;
    std::function<void()> prepare;
    pac::AssetUpdate update;
  };
  const std::vector<Case> cases = {
      {"a region the mode does not use", nullptr, {std::string(pac::kAssetRegionalZone), "de"}},
      {"an unknown kind", nullptr, {"split-list", "jp"}},
      {"a transport other than proxy",
       [&] {
         f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "veltovpn"; });
         f.svc->syncStateFromStoreBestEffort();
       },
       {std::string(pac::kAssetRegionalZone), "jp"}},
      {"the service stopped",
       [&] {
         f.WriteState([](state::PersistentState& st) { st.Mode.Transport = "proxy"; });
         f.svc->syncStateFromStoreBestEffort();
         ASSERT_TRUE(f.svc->pac().close());
       },
       {std::string(pac::kAssetRegionalZone), "jp"}},
  };
  const std::string version = Stored().Mode.PACVersion;
  const size_t lines = f.LogLines().size();
  for (const Case& c : cases) {
    if (c.prepare) c.prepare();
    f.svc->pac().regenerateAfterAssetUpdate(c.update);
    EXPECT_EQ(Stored().Mode.PACVersion, version) << c.where;
    EXPECT_EQ(f.LogLines().size(), lines) << c.where << ": nothing logged";
    EXPECT_EQ(reconciles.Count("pac-asset-refresh"), 0) << c.where;
  }
}

TEST(ProxyAccessURLs, WhatTheStatusListsForEachListener) {
  const LANHostsFunc lan = [] {
    return std::vector<std::string>{"192.168.1.5", "10.8.0.2", "fd00::5"};
  };
  const state::ModeState mode{.PACPort = 53124, .PACVersion = " 7 "};
  const state::NetworkConfigStatus tunnel{.Active = true, .Addresses = {"10.8.0.2/24", "junk"}};
  struct Case {
    std::string where;
    std::vector<state::Listener> listeners;
    bool active = true;
    std::optional<state::NetworkConfigStatus> network;
    state::ModeState mode;
    std::vector<std::string> want;  // "kind scheme url"
  };
  const std::vector<Case> cases = {
      {"proxy not active", {Socks("0.0.0.0:1080")}, false, std::nullopt, mode, {}},
      {"loopback and localhost",
       {Socks("127.0.0.1:1080"), HTTP("localhost:1080"), HTTP("[::1]:1080")},
       true,
       std::nullopt,
       mode,
       {}},
      {"a host name",
       {Socks("proxy.lan:1080")},
       true,
       std::nullopt,
       mode,
       {"proxy socks5 socks5://proxy.lan:1080", "pac pac http://proxy.lan:53124/pac?v=7"}},
      {"an IPv6 host in brackets",
       {Socks("[fd00::9]:1080")},
       true,
       std::nullopt,
       mode,
       {"proxy socks5 socks5://[fd00::9]:1080", "pac pac http://[fd00::9]:53124/pac?v=7"}},
      {"all addresses, the tunnel's left out",
       {Socks("0.0.0.0:1080"), HTTP("0.0.0.0:1080")},
       true,
       tunnel,
       mode,
       {"proxy socks5 socks5://192.168.1.5:1080", "proxy http http://192.168.1.5:1080",
        "pac pac http://192.168.1.5:53124/pac?v=7"}},
      {"all IPv6 addresses",
       {Socks("[::]:1080")},
       true,
       std::nullopt,
       mode,
       {"proxy socks5 socks5://[fd00::5]:1080", "pac pac http://[fd00::5]:53124/pac?v=7"}},
      {"no PAC port yet",
       {Socks("proxy.lan:1080")},
       true,
       std::nullopt,
       {},
       {"proxy socks5 socks5://proxy.lan:1080"}},
      {"a first socks5 listener without a host decides the PAC alone",
       {Socks(":1080"), Socks("proxy.lan:1081")},
       true,
       std::nullopt,
       mode,
       {"proxy socks5 socks5://proxy.lan:1081"}},
      {"a first socks5 listener without a port",
       {Socks("proxy.lan"), HTTP("proxy.lan:1080")},
       true,
       std::nullopt,
       mode,
       {"proxy http http://proxy.lan:1080"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const state::ProxyAccessURL& u :
         proxyAccessURLs(c.listeners, c.active, c.network, c.mode, lan)) {
      got.push_back(u.Kind + " " + u.Scheme + " " + u.URL);
    }
    EXPECT_EQ(got, c.want) << c.where;
  }
}

TEST(PACListenAddress, TheFirstSocks5ListenerWithAHost) {
  EXPECT_EQ(pacListenAddressFromListeners({}), "127.0.0.1");
  EXPECT_EQ(
      pacListenAddressFromListeners(
          {HTTP("192.0.2.1:80"), Socks("bad"), Socks(":1080"), {"s", " SOCKS5 ", "[::]:1080"}}),
      "::");
}

}  // namespace
}  // namespace velto::control
