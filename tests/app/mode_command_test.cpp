// The mode command: the requests each form of words sends to the fake control daemon, its usage
// errors before any request, its output and repair hook; and with no daemon, the change it makes
// in the state file and the PAC file it keeps in step.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "app/app_fixture.h"
#include "base/json.h"
#include "support/state_fixture.h"
#include "support/test_support.h"

namespace velto::app {
namespace {

using Words = std::vector<std::string>;
using Log = std::vector<std::string>;

state::ModeState replyMode() {
  state::ModeState m;
  m.Transport = "proxy";
  m.Policy = "global";
  m.LocalProxy = "on";
  return m;
}

TEST(ModeCommand, EachFormSendsItsRequest) {
  struct Case {
    const char* where;
    Words words;
    std::string body;   // of POST /v1/mode; empty: nothing sent
    std::string error;  // the usage error instead
  } cases[] = {
      {"auto", {"auto"}, R"({"transport":"auto"})"},
      {"wireguard by prefix", {"wire"}, R"({"transport":"wireguard"})"},
      {"proxy", {"proxy"}, R"({"transport":"proxy","policy":"global"})"},
      {"proxy global", {"proxy", "global"}, R"({"transport":"proxy","policy":"global"})"},
      {"proxy gfwlist",
       {"proxy", "gfwlist"},
       R"({"transport":"proxy","policy":"split","proxy_split_profile":{"default_route":"direct","gfwlist":true}})"},
      {"proxy direct-region",
       {"proxy", "bypass", "jp"},
       R"({"transport":"proxy","policy":"split","proxy_split_profile":{"default_route":"proxy","direct_regions":["jp"],"gfwlist":true}})"},
      {"proxy proxy-region",
       {"proxy", "proxy-region", "us"},
       R"({"transport":"proxy","policy":"split","proxy_split_profile":{"default_route":"direct","proxy_regions":["us"],"gfwlist":true}})"},
      {"proxy split", {"proxy", "split"}, R"({"transport":"proxy","policy":"split"})"},
      {"proxy split default with LAN",
       {"proxy", "split", "default", "proxy", "direct-region", "cn", "proxy-lan"},
       R"({"transport":"proxy","policy":"split","proxy_split_profile":{"default_route":"proxy","direct_regions":["cn"],"lan_routing":"proxy"}})"},
      {"veltovpn", {"veltovpn"}, R"({"transport":"veltovpn","policy":"global"})"},
      {"veltovpn global", {"veltovpn", "global"}, R"({"transport":"veltovpn","policy":"global"})"},
      {"veltovpn gfwlist",
       {"veltovpn", "gfwlist"},
       R"({"transport":"veltovpn","policy":"split","split_profile":{"default_route":"direct","gfwlist":true,"custom_rules":true}})"},
      {"veltovpn direct-region",
       {"veltovpn", "direct-region", "de"},
       R"({"transport":"veltovpn","policy":"split","split_profile":{"default_route":"proxy","direct_regions":["de"],"gfwlist":true,"custom_rules":true}})"},
      {"veltovpn tunnel-region",
       {"veltovpn", "tunnel-region", "us"},
       R"({"transport":"veltovpn","policy":"split","split_profile":{"default_route":"direct","proxy_regions":["us"],"custom_rules":true}})"},
      {"veltovpn split", {"veltovpn", "split"}, R"({"transport":"veltovpn","policy":"split"})"},
      {"veltovpn split default tunnel direct-lan keeps the LAN routing",
       {"veltovpn", "split", "default", "tunnel", "direct-lan"},
       R"({"transport":"veltovpn","policy":"split","split_profile":{"default_route":"proxy","lan_routing":"direct","custom_rules":true}})"},
      {"auto with a word", {"auto", "x"}, "", "mode auto does not accept proxy policy arguments"},
      {"wire quoted as typed",
       {"wire", "x"},
       "",
       "mode wire does not accept proxy policy arguments"},
      {"a blank word", {" "}, "", "unsupported mode transport \" \""},
      {"openvpn", {"openvpn"}, "", "unknown mode transport \"openvpn\""},
      {"a policy error", {"proxy", "g"}, "", "ambiguous mode policy \"g\": gfwlist, global"},
      {"an option error", {"proxy", "--bogus"}, "", "mode: flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    f.daemon.Answer("POST", "/v1/mode", replyMode());
    f.daemon.ServeStatus();
    Words words{"mode"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(exitStatus(st.error()), (std::pair{2, c.error}));
      EXPECT_TRUE(f.daemon.Log().empty());
      EXPECT_EQ(repairs, 0);
      EXPECT_EQ(f.Out(), "");
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(f.daemon.Log(), (Log{"POST /v1/mode " + c.body, "GET /v1/status"}));
    EXPECT_EQ(repairs, 1);
    EXPECT_TRUE(f.Out().starts_with("mode updated\n")) << f.Out();
  }
}

TEST(ModeCommand, JSONShowAndTheDaemonsTransportLine) {
  {
    // --json with a change: the reply's mode and nothing else.
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    f.daemon.Answer("POST", "/v1/mode", replyMode());
    ASSERT_TRUE(f.Run({"mode", "--json", "proxy"}));
    StringWriter w;
    ASSERT_TRUE(writeModeJSON(w, replyMode()));
    EXPECT_EQ(f.Out(), w.str());
    EXPECT_EQ(f.daemon.Log(), (Log{R"(POST /v1/mode {"transport":"proxy","policy":"global"})"}));
    EXPECT_EQ(repairs, 1);
  }
  {
    // No words: the stored mode, no request but the status for "auto", no repair; the transport
    // line comes from the daemon's status.
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    velto::testing::StateFixture stored(f.paths, false);
    ASSERT_TRUE(stored.Write([](state::PersistentState& st) { st.Mode.Transport = "auto"; }));
    f.daemon.status().Mode.Transport = "auto";
    f.daemon.status().TunnelKind = "wireguard";
    f.daemon.status().TunnelState = "connected";
    f.daemon.ServeStatus();
    ASSERT_TRUE(f.Run({"mode"}));
    EXPECT_EQ(f.daemon.Log(), (Log{"GET /v1/status"}));
    EXPECT_EQ(repairs, 0);
    StringWriter w;
    writeModeText(w, &f.daemon.status(), stored.Load()->Mode);
    EXPECT_EQ(f.Out(), w.str());
    EXPECT_NE(f.Out().find("wireguard"), std::string::npos) << f.Out();
  }
  {
    // --json alone: the stored mode as JSON, nothing sent.
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs));
    velto::testing::StateFixture stored(f.paths);
    ASSERT_TRUE(f.Run({"mode", "--json"}));
    auto loaded = stored.Load();
    StringWriter w;
    ASSERT_TRUE(writeModeJSON(w, loaded->Mode));
    EXPECT_EQ(f.Out(), w.str());
    EXPECT_TRUE(f.daemon.Log().empty());
    EXPECT_EQ(repairs, 0);
  }
}

TEST(ModeCommand, DaemonRefusalAndAnAuthoritativeServiceChangeNothing) {
  {
    DaemonAppFixture f;
    velto::testing::StateFixture stored(f.paths);
    f.daemon.On(
        "POST", "/v1/mode",
        velto::testing::FakeControlDaemon::ErrorReply(501, "velto control route not implemented"));
    Status st = f.Run({"mode", "proxy"});
    ASSERT_FALSE(st);
    EXPECT_EQ(exitStatus(st.error()),
              (std::pair{1, std::string("velto control route not implemented")}));
    EXPECT_EQ(stored.Load()->Mode.Transport.str(), "veltovpn");
  }
  {
    DaemonAppFixture f(TestDeps(), /*listen=*/false);
    f.service = true;
    velto::testing::StateFixture stored(f.paths);
    Status st = f.Run({"mode", "proxy"});
    ASSERT_FALSE(st);
    EXPECT_EQ(exitStatus(st.error()).first, 1);
    EXPECT_NE(exitStatus(st.error()).second.find("velto daemon unavailable"), std::string::npos);
    EXPECT_EQ(stored.Load()->Mode.Transport.str(), "veltovpn");
    EXPECT_EQ(CurrentPACFile(f.paths), "");
  }
}

// The profiles the local cases remember.
state::ProxySplitProfileState proxyProfile() {
  state::ProxySplitProfileState p;
  p.DefaultRoute = "direct";
  p.ProxyRegions = {"us"};
  return p;
}
state::SplitProfileState veltoProfile() {
  state::SplitProfileState p;
  p.DefaultRoute = "direct";
  p.ProxyRegions = {"jp"};
  return p;
}

TEST(ModeCommand, WithoutADaemonTheStateFileChangesAsTheTableSays) {
  using Edit = std::function<void(state::ModeState&)>;
  struct Case {
    const char* where;
    Edit before;
    Words words;
    Edit after;  // applied to the state before: what the mode must be (pac_version aside)
    bool pac;    // whether the PAC version is bumped and the file written
    std::string version_before = "7";
  } cases[] = {
      {"a bare proxy split restores the last proxy profile",
       [](state::ModeState& m) { m.LastProxySplitProfile = proxyProfile(); },
       {"proxy", "split"},
       [](state::ModeState& m) {
         m.Transport = "proxy";
         m.Policy = "split";
         m.ProxySplitProfile = proxyProfile();
         m.LastProxyPolicy = "split";
         m.LocalProxy = "on";
       },
       true},
      {"a bare proxy split without one takes {default proxy}",
       nullptr,
       {"proxy", "split"},
       [](state::ModeState& m) {
         m.Transport = "proxy";
         m.Policy = "split";
         m.ProxySplitProfile = state::DefaultProxySplitProfile();
         m.LastProxyPolicy = "split";
         m.LastProxySplitProfile = state::DefaultProxySplitProfile();
         m.LocalProxy = "on";
       },
       true},
      {"a bare veltovpn split restores the last veltovpn profile",
       [](state::ModeState& m) { m.LastVeltoVPNSplitProfile = veltoProfile(); },
       {"veltovpn", "split"},
       [](state::ModeState& m) {
         m.Policy = "split";
         m.SplitProfile = veltoProfile();
         m.LastVeltoVPNPolicy = "split";
         m.LocalProxy = "on";
       },
       false},
      {"a bare veltovpn split without one takes the default",
       nullptr,
       {"veltovpn", "split"},
       [](state::ModeState& m) {
         m.Policy = "split";
         m.SplitProfile = state::DefaultVeltoVPNSplitProfile();
         m.LastVeltoVPNPolicy = "split";
         m.LastVeltoVPNSplitProfile = state::DefaultVeltoVPNSplitProfile();
         m.LocalProxy = "on";
       },
       false},
      {"auto keeps the last policies and profiles",
       [](state::ModeState& m) {
         m.Transport = "proxy";
         m.Policy = "split";
         m.Region = "us";
         m.ProxySplitProfile = proxyProfile();
         m.SplitProfile = veltoProfile();
         m.LastProxyPolicy = "split";
         m.LastProxySplitProfile = proxyProfile();
         m.LastVeltoVPNPolicy = "split";
         m.LastVeltoVPNSplitProfile = veltoProfile();
       },
       {"auto"},
       [](state::ModeState& m) {
         m.Transport = "auto";
         m.Policy = "global";
         m.Region.clear();
         m.ProxySplitProfile = {};
         m.SplitProfile = {};
         m.LocalProxy = "on";
       },
       false},
      {"wireguard the same",
       [](state::ModeState& m) { m.SplitProfile = veltoProfile(); },
       {"wireguard"},
       [](state::ModeState& m) {
         m.Transport = "wireguard";
         m.SplitProfile = {};
         m.LocalProxy = "on";
       },
       false},
      {"proxy global keeps the last proxy profile",
       [](state::ModeState& m) {
         m.LastProxyPolicy = "split";
         m.LastProxySplitProfile = proxyProfile();
       },
       {"proxy", "global"},
       [](state::ModeState& m) {
         m.Transport = "proxy";
         m.LastProxyPolicy = "global";
         m.LocalProxy = "on";
       },
       true},
      {"veltovpn split default tunnel direct-lan sets the local network",
       [](state::ModeState& m) {
         m.LocalNetwork = "protected";
         m.ProxyLAN = true;
       },
       {"veltovpn", "split", "default", "tunnel", "direct-lan"},
       [](state::ModeState& m) {
         state::SplitProfileState p;
         p.DefaultRoute = "proxy";
         p.CustomRules = true;
         m.Policy = "split";
         m.SplitProfile = p;
         m.LastVeltoVPNPolicy = "split";
         m.LastVeltoVPNSplitProfile = p;
         m.LocalNetwork = "direct";
         m.ProxyLAN = false;
         m.LocalProxy = "on";
       },
       false},
      {"a split form without LAN words keeps the local network",
       [](state::ModeState& m) {
         m.LocalNetwork = "protected";
         m.ProxyLAN = true;
         m.LocalProxy = "off";
       },
       {"veltovpn", "gfwlist"},
       [](state::ModeState& m) {
         const state::SplitProfileState p = state::SplitProfileForPolicy("gfwlist", "");
         m.Policy = "split";
         m.SplitProfile = p;
         m.LastVeltoVPNPolicy = "split";
         m.LastVeltoVPNSplitProfile = p;
       },
       false},
      {"the same proxy mode again still bumps and writes",
       [](state::ModeState& m) {
         m.Transport = "proxy";
         m.Policy = "global";
         m.LastProxyPolicy = "global";
         m.LocalProxy = "on";
       },
       {"proxy"},
       [](state::ModeState&) {},
       true},
      {"a non-numeric version becomes a number",
       [](state::ModeState& m) { m.Transport = "proxy"; },
       {"proxy", "gfwlist"},
       [](state::ModeState& m) {
         const state::ProxySplitProfileState p = state::ProxySplitProfileForPolicy("gfwlist", "");
         m.Policy = "split";
         m.ProxySplitProfile = p;
         m.LastProxyPolicy = "split";
         m.LastProxySplitProfile = p;
         m.LocalProxy = "on";
       },
       true,
       "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    int repairs = 0;
    DaemonAppFixture f(RepairCountingDeps(&repairs), /*listen=*/false);
    velto::testing::StateFixture stored(f.paths, false);
    state::ModeState before;
    before.Transport = "veltovpn";
    before.Policy = "global";
    before.PACVersion = c.version_before;
    if (c.before) c.before(before);
    ASSERT_TRUE(stored.Write([&](state::PersistentState& st) { st.Mode = before; }));
    before = stored.Load()->Mode;  // with the store's defaults filled in
    Words words{"mode"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Status st = f.Run(words);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(repairs, 1);
    auto loaded = stored.Load();
    ASSERT_TRUE(loaded);
    state::ModeState want = before;
    c.after(want);
    const std::string version = loaded->Mode.PACVersion;
    if (c.pac) {
      if (c.version_before == "7") {
        EXPECT_EQ(version, "8");
      } else {
        const long n = std::stol(version);
        EXPECT_TRUE(n >= 1 && n <= 2147483646) << version;
      }
      EXPECT_NE(CurrentPACFile(f.paths).find("FindProxyForURL"), std::string::npos);
    } else {
      EXPECT_EQ(version, c.version_before);
      EXPECT_EQ(CurrentPACFile(f.paths), "");
    }
    want.PACVersion = version;
    EXPECT_EQ(json::Marshal(loaded->Mode), json::Marshal(want));
  }
}

}  // namespace
}  // namespace velto::app
