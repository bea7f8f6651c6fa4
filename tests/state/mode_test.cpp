/*
 * Pins the texts and rules of routing modes: region lists, split profiles, their command lines,
 * and the summaries of ModeState and DaemonStatus. A profile yields a full command, a rule summary
 * and, if it equals a preset, a short command; the mode summaries build on those commands.
 * Effective profiles are worked out from the stored profile, the last one, the policy and the LAN
 * setting. Many of them are compared as JSON, which shows all their set fields at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/state.h"

namespace velto::state {
namespace {

using Strings = std::vector<std::string>;

TEST(ModeTest, RegionListsAreCanonical) {
  // Entries are split at commas, trimmed and lowered, and the first of equal codes keeps its
  // place. "x" and "u1" fall out because a code is two ASCII letters; "zz" stays, as no list of
  // real countries is consulted.
  EXPECT_EQ(normalizeSplitRegions({"CN", " us ", "cn", "x", "hk,zz,u1"}),
            (Strings{"cn", "us", "hk", "zz"}));
  EXPECT_EQ(normalizeSplitRegions({"abc, d, é1, ÉÉ,jp,JP", ""}), (Strings{"jp"}));
  // The Kelvin sign lowers to an ASCII k, as Go's case mapping does.
  EXPECT_EQ(normalizeSplitRegions({"\u212Ar"}), (Strings{"kr"}));
  EXPECT_TRUE(normalizeSplitRegions({}).empty());
}

TEST(ModeTest, ProfileCommands) {
  // An empty short_cmd means that no preset equals the profile; an empty full means that the
  // default route is missing or unknown.
  struct Case {
    SplitProfileState p;
    std::string full, short_cmd, rules;
  };
  // VeltoVPN texts say "tunnel" where the profile says proxy. A short form stands for a whole
  // preset, so the other fields have to agree as well: row one has the GFW list and the custom
  // rules that the direct-region preset includes, and gets its short command.
  const Case cases[] = {
      {{.DefaultRoute = " PROXY ", .DirectRegions = {"CN"}, .GFWList = true, .CustomRules = true},
       "mode veltovpn split default tunnel direct-region cn gfwlist custom-rules",
       "mode veltovpn direct-region cn",
       "default tunnel direct-region cn gfwlist custom-rules"},
      {{.DefaultRoute = "direct", .GFWList = true, .CustomRules = true},
       "mode veltovpn split default direct gfwlist custom-rules",
       "mode veltovpn gfwlist",
       "default direct gfwlist custom-rules"},
      {{.DefaultRoute = "direct", .ProxyRegions = {"us", "jp"}, .CustomRules = true},
       "mode veltovpn split default direct tunnel-region us,jp custom-rules",
       "mode veltovpn tunnel-region us,jp",
       "default direct tunnel-region us,jp custom-rules"},
      // The tunnel-region preset with the GFW list added matches no preset.
      {{.DefaultRoute = "direct", .ProxyRegions = {"us"}, .GFWList = true, .CustomRules = true},
       "mode veltovpn split default direct tunnel-region us gfwlist custom-rules",
       "",
       "default direct tunnel-region us gfwlist custom-rules"},
      {{.DefaultRoute = "proxy", .DirectRegions = {"cn"}, .ProxyRegions = {"us"}},
       "mode veltovpn split default tunnel direct-region cn tunnel-region us "
       "exclude-custom-rules",
       "",
       "default tunnel direct-region cn tunnel-region us exclude-custom-rules"},
      {{.GFWList = true, .CustomRules = true}, "", "", ""},
      {{.DefaultRoute = "sideways", .GFWList = true}, "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.p.FullCommand(), c.full);
    EXPECT_EQ(c.p.ShortCommand(), c.short_cmd) << c.full;
    EXPECT_EQ(c.p.RuleSummary(), c.rules) << c.full;
    // LAN routing is never part of the texts.
    SplitProfileState lan = c.p;
    lan.LANRouting = "proxy";
    EXPECT_EQ(lan.FullCommand(), c.full);
    EXPECT_EQ(lan.ShortCommand(), c.short_cmd);
  }

  struct ProxyCase {
    ProxySplitProfileState p;
    std::string full, short_cmd, rules;
  };
  // The proxy presets differ from the VeltoVPN ones: proxy-region includes the GFW list here, so
  // the last row, which lacks it, has no short form. These texts carry no word about custom rules.
  const ProxyCase proxy_cases[] = {
      {{.DefaultRoute = "direct", .ProxyRegions = {"us", "jp"}, .GFWList = true},
       "mode proxy split default direct proxy-region us,jp gfwlist",
       "mode proxy proxy-region us,jp",
       "default direct proxy-region us,jp gfwlist"},
      {{.DefaultRoute = "proxy"},
       "mode proxy split default proxy",
       "mode proxy global",
       "default proxy"},
      {{.DefaultRoute = "direct", .GFWList = true},
       "mode proxy split default direct gfwlist",
       "mode proxy gfwlist",
       "default direct gfwlist"},
      {{.DefaultRoute = "proxy", .DirectRegions = {"cn"}, .GFWList = true, .LANRouting = "proxy"},
       "mode proxy split default proxy direct-region cn gfwlist",
       "mode proxy direct-region cn",
       "default proxy direct-region cn gfwlist"},
      {{.DefaultRoute = "direct", .ProxyRegions = {"us"}},
       "mode proxy split default direct proxy-region us",
       "",
       "default direct proxy-region us"},
  };
  for (const ProxyCase& c : proxy_cases) {
    EXPECT_EQ(c.p.FullCommand(), c.full);
    EXPECT_EQ(c.p.ShortCommand(), c.short_cmd) << c.full;
    EXPECT_EQ(c.p.RuleSummary(), c.rules) << c.full;
  }
}

TEST(ModeTest, PresetsAndDefaults) {
  SplitProfileState bypass = SplitProfileForPolicy("bypass-region", "CN");
  EXPECT_EQ(bypass.DefaultRoute, "proxy");
  EXPECT_EQ(bypass.DirectRegions, Strings{"cn"});
  EXPECT_TRUE(bypass.GFWList && bypass.CustomRules);
  EXPECT_EQ(bypass.ShortCommand(), "mode veltovpn direct-region cn");

  SplitProfileState tunnel = SplitProfileForPolicy("proxy-region", "us");
  // The tunnel-region preset leaves the GFW list off, unlike bypass-region and gfwlist.
  EXPECT_FALSE(tunnel.GFWList);
  EXPECT_EQ(tunnel.ShortCommand(), "mode veltovpn tunnel-region us");
  EXPECT_EQ(SplitProfileForPolicy("gfwlist", "").ShortCommand(), "mode veltovpn gfwlist");
  // These words have no VeltoVPN preset and give the zero profile, even with a region passed.
  for (const char* p : {"", "global", "split", "other"}) {
    EXPECT_TRUE(SplitProfileForPolicy(p, "us").IsZero()) << p;
  }

  // For the proxy an empty policy means global, and global has a real profile, with proxy as its
  // default route.
  EXPECT_EQ(ProxySplitProfileForPolicy("", "").FullCommand(),
            ProxySplitProfileForPolicy("global", "").FullCommand());
  EXPECT_EQ(ProxySplitProfileForPolicy("", "").ShortCommand(), "mode proxy global");
  EXPECT_EQ(ProxySplitProfileForPolicy("proxy-region", "US").ShortCommand(),
            "mode proxy proxy-region us");
  EXPECT_EQ(ProxySplitProfileForPolicy("bypass-region", "cn").ShortCommand(),
            "mode proxy direct-region cn");
  EXPECT_TRUE(ProxySplitProfileForPolicy("split", "").IsZero());

  EXPECT_EQ(DefaultVeltoVPNSplitProfile().FullCommand(),
            "mode veltovpn split default tunnel gfwlist custom-rules");
  EXPECT_EQ(DefaultProxySplitProfile().ShortCommand(), "mode proxy global");

  // The remembered policy collapses to two words here, "split" or "global". A profile with the GFW
  // list turns even "global" into "split".
  EXPECT_EQ(LastProxyPolicyForInput("gfwlist", {}), "split");
  EXPECT_EQ(LastProxyPolicyForInput("", {}), "global");
  EXPECT_EQ(LastProxyPolicyForInput("global", {.GFWList = true}), "split");
  // The region word depends on the transport: the same policy is tunnel-region for VeltoVPN and
  // proxy-region for the proxy.
  EXPECT_EQ(modePolicyCommandTokenForTransport("veltovpn", "proxy-region"), "tunnel-region");
  EXPECT_EQ(modePolicyCommandTokenForTransport("proxy", "proxy-region"), "proxy-region");
  EXPECT_EQ(modePolicyCommandTokenForTransport("proxy", "bypass-region"), "direct-region");
}

TEST(ModeTest, Summaries) {
  struct Case {
    ModeState m;
    std::string summary, full;
  };
  // With a usable profile, the summaries are its commands without the leading "mode". The first
  // column prefers the short command; a profile that equals no preset shows its full text in both.
  // Without such a profile the transport and policy words are used, and "global" is left out.
  const Case cases[] = {
      {{}, "<none>", "<none>"},
      {{.Transport = " auto "}, "auto", "auto"},
      {{.Transport = "proxy", .Policy = "global"}, "proxy", "proxy"},
      {{.Transport = "proxy", .Policy = "global", .ProxySplitProfile = {.DefaultRoute = "proxy"}},
       "proxy global",
       "proxy split default proxy"},
      {{.Transport = "veltovpn", .Policy = "proxy-region", .Region = " us "},
       "veltovpn tunnel-region us",
       "veltovpn tunnel-region us"},
      {{.Transport = "veltovpn", .Policy = "bypass-region"},
       "veltovpn direct-region",
       "veltovpn direct-region"},
      // A profile without a default route has no commands: the policy words show.
      {{.Transport = "veltovpn", .Policy = "gfwlist", .SplitProfile = {.GFWList = true}},
       "veltovpn gfwlist",
       "veltovpn gfwlist"},
      {{.Transport = "veltovpn",
        .Policy = "split",
        .SplitProfile = {.DefaultRoute = "direct",
                         .ProxyRegions = {"us"},
                         .GFWList = true,
                         .CustomRules = true}},
       "veltovpn split default direct tunnel-region us gfwlist custom-rules",
       "veltovpn split default direct tunnel-region us gfwlist custom-rules"},
      {{.Transport = "veltovpn",
        .SplitProfile = {.DefaultRoute = "direct", .GFWList = true, .CustomRules = true}},
       "veltovpn gfwlist",
       "veltovpn split default direct gfwlist custom-rules"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.RuntimeSummary(), c.summary);
    EXPECT_EQ(c.m.RuntimeFullSummary(), c.full);
  }
}

TEST(ModeTest, EffectiveLocalNetworkAndSetLocalNetwork) {
  auto effective = [](ModeState m) { return m.EffectiveLocalNetwork().str(); };
  // An explicit value beats ProxyLAN. An unknown word such as "lan" is passed over, and then
  // ProxyLAN decides.
  EXPECT_EQ(effective({.LocalNetwork = "DIRECT", .ProxyLAN = true}), "direct");
  EXPECT_EQ(effective({.LocalNetwork = "lan"}), "direct");
  EXPECT_EQ(effective({.LocalNetwork = "lan", .ProxyLAN = true}), "protected");
  // The LAN routing of a remembered profile is enough to give "protected" when the mode itself
  // says nothing.
  EXPECT_EQ(effective({.LastProxySplitProfile = {.LANRouting = " Proxy"}}), "protected");

  ModeState m{
      .Transport = "veltovpn",
      .Policy = "split",
      .SplitProfile = {.DefaultRoute = "PROXY", .DirectRegions = {"CN"}, .LANRouting = "direct"},
      .LastProxySplitProfile = {.DefaultRoute = "direct", .LANRouting = "proxy"}};
  // The copy lets the whole mode be compared after the refused call, so a partial change would
  // show.
  ModeState before = m;
  EXPECT_FALSE(m.SetLocalNetwork("lan"));
  EXPECT_EQ(json::Marshal(m), json::Marshal(before));

  ASSERT_TRUE(m.SetLocalNetwork(" Protected "));
  EXPECT_EQ(m.LocalNetwork, "protected");
  EXPECT_TRUE(m.ProxyLAN);
  // Accepting the value also tidies the stored profiles: route and regions are lowered, and their
  // LAN routing is cleared because LocalNetwork now holds it.
  EXPECT_EQ(json::Marshal(m.SplitProfile), R"({"default_route":"proxy","direct_regions":["cn"]})");
  // The active split profile is also remembered as the last one, although that field started
  // empty.
  EXPECT_EQ(json::Marshal(m.LastVeltoVPNSplitProfile), json::Marshal(m.SplitProfile));
  EXPECT_EQ(json::Marshal(m.LastProxySplitProfile), R"({"default_route":"direct"})");
  EXPECT_TRUE(m.ProxySplitProfile.IsZero());  // zero profiles stay zero

  // ProxyLAN has to follow in both directions, since an unknown LocalNetwork falls back to it.
  ASSERT_TRUE(m.SetLocalNetwork("direct"));
  EXPECT_FALSE(m.ProxyLAN);
}

TEST(ModeTest, EffectiveProfiles) {
  ModeState split{.Transport = "veltovpn", .Policy = "split"};
  // With nothing stored, a split policy falls back to the default profile, and the LAN setting is
  // filled in on reading.
  EXPECT_EQ(
      json::Marshal(split.EffectiveVeltoVPNSplitProfile()),
      R"({"default_route":"proxy","gfwlist":true,"lan_routing":"direct","custom_rules":true})");
  split.LocalNetwork = "protected";
  EXPECT_EQ(split.EffectiveVeltoVPNSplitProfile().LANRouting, "proxy");
  split.LastVeltoVPNSplitProfile = {.DefaultRoute = "direct", .DirectRegions = {"US"}};
  // The last profile stands in for the empty current one. Its own flags are kept, so the GFW list
  // and custom rules of the default do not leak in.
  EXPECT_EQ(json::Marshal(split.EffectiveVeltoVPNSplitProfile()),
            R"({"default_route":"direct","direct_regions":["us"],"lan_routing":"proxy"})");

  ModeState global{.Transport = "veltovpn", .Policy = "global", .ProxyLAN = true};
  // Global routing has no VeltoVPN split profile, but the proxy side still gets one, with ProxyLAN
  // carried into it.
  EXPECT_TRUE(global.EffectiveVeltoVPNSplitProfile().IsZero());
  EXPECT_EQ(json::Marshal(global.EffectiveProxySplitProfile()),
            R"({"default_route":"proxy","lan_routing":"proxy"})");

  ModeState region{.Transport = "proxy", .Policy = "bypass-region", .Region = "CN"};
  EXPECT_EQ(json::Marshal(region.EffectiveProxySplitProfile()),
            R"({"default_route":"proxy","direct_regions":["cn"],"gfwlist":true,)"
            R"("lan_routing":"direct"})");
  ModeState proxy_split{.Transport = "proxy", .Policy = "split"};
  // A split policy has no preset of its own, so the default proxy profile is used.
  EXPECT_EQ(json::Marshal(proxy_split.EffectiveProxySplitProfile()),
            R"({"default_route":"proxy","lan_routing":"direct"})");
  // A stored profile wins over the policy's preset.
  proxy_split.ProxySplitProfile = {.DefaultRoute = "direct", .GFWList = true};
  EXPECT_EQ(proxy_split.EffectiveProxySplitProfile().ShortCommand(), "mode proxy gfwlist");
}

TEST(ModeTest, DaemonStatusTexts) {
  struct Case {
    std::string transport, daemon, tunnel, kind, text;
  };
  // The tunnel kind is appended when four things hold: the transport is exactly "auto", the daemon
  // is running, the tunnel is connected, degraded or reconfiguring, and the kind is not empty.
  // Each row without the suffix breaks one of them.
  const Case cases[] = {
      {"auto", "running", "connected", "wireguard", "auto (wireguard)"},
      {"auto", "running", "degraded", "veltovpn", "auto (veltovpn)"},
      {"auto", "running", "reconfiguring", "wireguard", "auto (wireguard)"},
      {"auto", "running", "idle", "wireguard", "auto"},
      {"auto", "running", "connected", "", "auto"},
      {"auto", "stopped", "connected", "wireguard", "auto"},
      {" auto ", "running", "connected", "wireguard", "auto"},
      {"veltovpn", "running", "connected", "veltovpn", "veltovpn"},
  };
  for (const Case& c : cases) {
    DaemonStatus st;
    st.Mode.Transport = c.transport;
    st.DaemonState = c.daemon;
    st.TunnelState = c.tunnel;
    st.TunnelKind = c.kind;
    EXPECT_EQ(st.ModeTransportText(), c.text) << c.transport << "/" << c.tunnel;
  }
  DaemonStatus st{.DaemonState = "running", .TunnelState = "connected", .TunnelKind = "wireguard"};
  st.Mode = {.Transport = "auto"};
  EXPECT_EQ(st.ModeSummaryText(), "auto (wireguard)");
  // Only the exact word selects the transport text.
  st.Mode = {.Transport = " auto ", .Policy = "gfwlist"};
  // The padded transport is trimmed for display, and the policy is not shown with auto.
  EXPECT_EQ(st.ModeSummaryText(), "auto");
  st.Mode = {.Transport = "proxy",
             .ProxySplitProfile = {.DefaultRoute = "direct", .GFWList = true}};
  // The short form "proxy gfwlist" exists for this profile, yet the status shows the full text.
  EXPECT_EQ(st.ModeSummaryText(), "proxy split default direct gfwlist");
}

}  // namespace
}  // namespace velto::state
