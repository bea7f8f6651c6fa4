#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "config/split_dns.h"
#include "connectconfig/connectconfig.h"
#include "control/connect/runtime_settings.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "support/fakeruntime.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

using connectconfig::VeltosocksLocalConfig;

VeltosocksLocalConfig WithDNS(std::vector<std::string> dns, bool ipv6) {
  VeltosocksLocalConfig c;
  c.DNS = std::move(dns);
  c.IPv6 = ipv6;
  return c;
}

TEST(ConnectSettingsTest, TunnelDNS) {
  using V = std::vector<std::string>;
  struct Case {
    std::string where;
    VeltosocksLocalConfig cfg;
    V want;
  } cases[] = {
      {"none: defaults", WithDNS({}, false), {"1.1.1.1", "8.8.8.8"}},
      {"old tunnel resolver", WithDNS({"172.19.0.2"}, false), {"198.19.0.2"}},
      {"its mapped form", WithDNS({"::ffff:172.19.0.2"}, true), {"198.19.0.2"}},
      {"mapped form, IPv6 off", WithDNS({" ::ffff:172.19.0.2 "}, false), {"198.19.0.2"}},
      {"IPv6 only, off", WithDNS({"2606:4700::1111"}, false), {"1.1.1.1", "8.8.8.8"}},
      {"name then IPv6, off",
       WithDNS({" dns.example ", "2606:4700::1111"}, false),
       {"1.1.1.1", "8.8.8.8", "dns.example"}},
      {"IPv4 then IPv6, off", WithDNS({"9.9.9.9", "2606:4700::1111"}, false), {"9.9.9.9"}},
      {"IPv6 on: unchanged, untrimmed", WithDNS({" 2606:4700::1111"}, true), {" 2606:4700::1111"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    EXPECT_EQ(veltoVPNDNS(c.cfg), c.want);
  }
}

TEST(ConnectSettingsTest, BypassEndpoints) {
  using V = std::vector<std::string>;
  EXPECT_EQ(veltoVPNBypassEndpoints("2001:db8::1", 443), V{"[2001:db8::1]:443"});
  EXPECT_EQ(veltoVPNBypassEndpoints("192.0.2.7", 443), V{"192.0.2.7:443"});
  EXPECT_EQ(veltoVPNBypassEndpoints("192.0.2.7", 0), V{});
  EXPECT_EQ(veltoVPNBypassEndpoints("", 443), V{});
  VeltosocksLocalConfig c;
  c.Endpoint.Server = "node.example";
  c.Endpoint.ServerPort = 8443;
  EXPECT_EQ(wireGuardProxyBypassEndpoints(&c), V{"node.example:8443"});
  c.Endpoint.Server = "  ";
  EXPECT_EQ(wireGuardProxyBypassEndpoints(&c), V{});
  EXPECT_EQ(wireGuardProxyBypassEndpoints(nullptr), V{});
}

class RuntimeSettingsTest : public ::testing::Test {
 protected:
  RuntimeSettingsTest() {
    env_.paths.ConfigDir = (dir_ / "config").string();
    env_.paths.RuntimeDir = (dir_ / "run").string();
    env_.log = [this](std::string_view level, std::string_view msg) {
      logs_.push_back(std::string(level) + " " + std::string(msg));
    };
  }
  void WriteSplitDNS(const std::string& text) {
    std::filesystem::create_directories(dir_ / "config" / "split");
    std::ofstream(dir_ / "config" / "split" / "dns.json") << text;
  }

  velto::testing::TempDir dir_;
  specEnv env_;
  std::vector<std::string> logs_;
};

TEST_F(RuntimeSettingsTest, VeltoVPNConnectSettings) {
  struct Case {
    std::string where;
    bool ipv6;
    Duration udp_timeout;
    int64_t ttl, udp_seconds;
    std::vector<std::string> addresses;
  } cases[] = {
      {"IPv6 off, no time-out", false, Duration::zero(), 60, 0, {"198.19.0.1/30"}},
      {"IPv6 on, half a second",
       true,
       std::chrono::milliseconds(500),
       60,
       0,
       {"198.19.0.1/30", "fdfe:dcba:9876::ac13:1/126"}},
      {"90 seconds", false, std::chrono::seconds(90), 90, 90, {"198.19.0.1/30"}},
  };
  fakeip::Owner* owner = reinterpret_cast<fakeip::Owner*>(0x10);
  env_.fakeIPOwner = owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    VeltosocksLocalConfig cfg;
    cfg.IPv6 = c.ipv6;
    cfg.Source = " JP ";
    cfg.Endpoint.Server = " 2001:db8::1 ";
    cfg.Endpoint.ServerPort = 443;
    cfg.Endpoint.UDPTimeout = c.udp_timeout;
    cfg.Endpoint.TCPConnectTimeout = std::chrono::milliseconds(2500);
    cfg.Endpoint.TCPReuseClientPongTimeout = std::chrono::seconds(-1);
    cfg.Endpoint.AuthKey = {1, 2, 3};
    packet::PacketRuntimeSpec spec = packetRuntimeSpecForVeltoVPN(env_, {}, cfg);
    EXPECT_TRUE(spec.Validate());
    ASSERT_TRUE(spec.VeltoVPN);
    const packet::VeltoVPNSpec& v = *spec.VeltoVPN;
    EXPECT_EQ(v.FakeIPOwner, owner);
    EXPECT_EQ(v.SourceRegion, "jp");
    EXPECT_EQ(v.Endpoint->Server, "2001:db8::1");
    EXPECT_EQ(v.Endpoint->ServerCandidates, std::nullopt);
    EXPECT_EQ(v.Endpoint->UDPTimeoutSeconds, c.udp_seconds);
    EXPECT_EQ(v.Endpoint->TCPConnectTimeoutSeconds, 2);
    EXPECT_EQ(v.Endpoint->TCPReuseClientPongTimeoutSeconds, 0);
    EXPECT_EQ(v.Endpoint->Options->TCPReuseClientPongTimeout, std::chrono::seconds(-1));
    EXPECT_EQ(v.Runtime->UDPSessionTTL, c.ttl);
    EXPECT_EQ(v.Netconfig->MTU, 1420);
    EXPECT_EQ(v.Netconfig->InterfaceAddresses, c.addresses);
    EXPECT_EQ(v.Netconfig->DNS, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
    EXPECT_EQ(v.Netconfig->BypassEndpoints, std::vector<std::string>{"[2001:db8::1]:443"});
    EXPECT_EQ(v.Secrets->AuthKey, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(v.Secrets->UDPSessionKey.empty());
    EXPECT_FALSE(v.HotUpstream);
  }
}

// A connect file read for transport veltovpn, all the way into the tunnel client's
// configuration: time limits left out take the client's defaults, never zero (a zero connect
// time limit fails every dial through the tunnel at once); given ones pass through.
TEST_F(RuntimeSettingsTest, ConnectFileTimeLimitsReachTheTunnelClient) {
  using std::chrono::seconds;
  const std::string base = R"({"server":"192.0.2.7","server_port":443,"ss_version":36,)"
                           R"("public_key":")" +
                           std::string(64, 'a') + R"(","auth_uid":4242,"auth_key":")" +
                           std::string(48, 'b') + R"(")";
  struct Case {
    std::string where, extra;
    Duration connect, udp;
  } cases[] = {
      {"none given", "", seconds(10), seconds(60)},
      {"both given", R"(,"tcp_connect_timeout":3,"udp_timeout":90,"timeout":5)", seconds(3),
       seconds(90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string file = base + c.extra + "}";
    auto resolved = connectconfig::ResolveConnectConfig(
        "node.json", "veltovpn", [&](const std::string&) -> Result<std::string> { return file; });
    ASSERT_TRUE(resolved) << resolved.error().Message();
    ASSERT_TRUE(resolved->Veltosocks);
    packet::PacketRuntimeSpec spec = packetRuntimeSpecForVeltoVPN(env_, {}, *resolved->Veltosocks);
    ASSERT_TRUE(spec.VeltoVPN);
    auto cfg = veltovpn::veltoVPNEndpointConfigFromSpec(&*spec.VeltoVPN, nullptr);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->TCPConnectTimeout, c.connect);
    EXPECT_EQ(cfg->UDPTimeout, c.udp);
    EXPECT_EQ(cfg->TCPStreamInactiveTimeout, seconds(900));
    EXPECT_EQ(cfg->TCPWaitACKTimeout, seconds(30));
    EXPECT_EQ(cfg->TCPReuseClientPongTimeout, seconds(30));
  }
}

TEST_F(RuntimeSettingsTest, WireGuardConnectSettingsWithAndWithoutCompanion) {
  connectconfig::WireGuardLocalConfig wg;
  wg.PeerEndpoints = {"192.0.2.1:51820"};
  wg.DNS = {"172.19.0.2"};  // no rewrite for WireGuard
  state::ModeState mode;
  mode.Transport = "wireguard";
  mode.LocalNetwork = "protected";
  packet::PacketRuntimeSpec alone = packetRuntimeSpecForWireGuard(env_, nullptr, mode, wg);
  ASSERT_TRUE(alone.WireGuard);
  EXPECT_TRUE(alone.WireGuard->BypassEndpoints.empty());
  EXPECT_EQ(alone.WireGuard->DNS, std::vector<std::string>{"172.19.0.2"});
  EXPECT_EQ(alone.WireGuard->LocalNetwork, "protected");
  EXPECT_EQ(alone.WireGuard->WorkingDir, (dir_ / "run" / "packet" / "wireguard").string());
  EXPECT_EQ(alone.GenerationID, "wireguard:::protected:");
  VeltosocksLocalConfig companion;
  companion.Endpoint.Server = "node.example";
  companion.Endpoint.ServerPort = 443;
  EXPECT_EQ(packetRuntimeSpecForWireGuard(env_, &companion, mode, wg).WireGuard->BypassEndpoints,
            std::vector<std::string>{"node.example:443"});
}

// ---- the mode's half ----

state::ModeState SpecMode(std::string transport, std::string policy) {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  return m;
}

TEST_F(RuntimeSettingsTest, VeltoVPNModeSettings) {
  // Global: no split profile, so no key for it.
  auto [global, ok] = packetRuntimeSpec(env_, SpecMode("veltovpn", "global"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(global.Kind, "veltovpn");
  EXPECT_EQ(global.Backend, "daemon");
  EXPECT_EQ(global.GenerationID, "veltovpn:global::direct:");
  std::string text = json::Marshal(global);
  EXPECT_EQ(text.find("split_profile"), std::string::npos) << text;
  EXPECT_EQ(text.find("dns_policy"), std::string::npos) << text;
  EXPECT_EQ(text.find("fake_ip_enabled"), std::string::npos) << text;
  EXPECT_EQ(global.VeltoVPN->LocalNetwork, "direct");
  EXPECT_EQ(global.VeltoVPN->WorkingDir, (dir_ / "run" / "packet" / "veltovpn").string());
  EXPECT_EQ(global.VeltoVPN->ACLFile,
            (dir_ / "run" / "packet" / "veltovpn" / "current.acl").string());
  EXPECT_EQ(global.VeltoVPN->DisplayName, "VeltoCLI VPN");

  state::ModeState split = SpecMode("veltovpn", "split");
  split.LocalNetwork = "protected";
  EXPECT_EQ(baseVeltoVPNSpec(env_, split).SplitProfile.LANRouting, "proxy");
  split.LocalNetwork = "direct";
  EXPECT_EQ(baseVeltoVPNSpec(env_, split).SplitProfile.LANRouting, "direct");
  EXPECT_TRUE(logs_.empty());
}

// The runtime's settings carry the engine's own split record, copied from the stored profile: its
// JSON is the stored profile's, byte for byte, as it was before the engine had a record of its
// own.
TEST_F(RuntimeSettingsTest, TheSplitProfileIsWrittenAsTheStoredOne) {
  state::SplitProfileState full;
  full.DefaultRoute = " Direct ";
  full.DirectRegions = {"cn", "JP"};
  full.ProxyRegions = {"us,de"};
  full.GFWList = true;
  full.LANRouting = "proxy";
  full.CustomRules = true;
  state::SplitProfileState custom_only;
  custom_only.CustomRules = true;
  state::SplitProfileState odd_route;
  odd_route.DefaultRoute = "tunnel";
  for (const state::SplitProfileState& p :
       {full, custom_only, odd_route, state::SplitProfileState{}}) {
    state::ModeState m = SpecMode("veltovpn", "split");
    m.SplitProfile = p;
    const state::SplitProfileState stored = m.EffectiveVeltoVPNSplitProfile();
    packet::VeltoVPNSpec spec = baseVeltoVPNSpec(env_, m);
    EXPECT_EQ(json::Marshal(spec.SplitProfile), json::Marshal(stored));
    // And the engine reads the stored form back to the same record.
    packet::SplitProfileSpec read;
    ASSERT_TRUE(json::Unmarshal(json::Marshal(stored), read));
    EXPECT_EQ(json::Marshal(read), json::Marshal(stored));
  }
}

TEST_F(RuntimeSettingsTest, SplitDNSFile) {
  state::ModeState mode = SpecMode("veltovpn", "global");
  packet::VeltoVPNSpec none = baseVeltoVPNSpec(env_, mode);

  WriteSplitDNS(R"({"policy":"dual-auto","local_direct_dns":["192.0.2.53","192.0.2.54"]})");
  packet::VeltoVPNSpec set = baseVeltoVPNSpec(env_, mode);
  EXPECT_EQ(set.DNSPolicy, "dual-auto");
  EXPECT_EQ(set.LocalDNS, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ(set.FakeIPEnabled, std::nullopt);

  WriteSplitDNS("{not json");
  for (int call = 1; call <= 2; ++call) {
    packet::VeltoVPNSpec corrupt = baseVeltoVPNSpec(env_, mode);
    EXPECT_EQ(json::Marshal(corrupt), json::Marshal(none));
    ASSERT_EQ(logs_.size(), static_cast<size_t>(call));
    EXPECT_TRUE(logs_.back().starts_with("WARN split DNS config ignored: ")) << logs_.back();
  }
}

TEST_F(RuntimeSettingsTest, WireGuardAndOtherModes) {
  state::ModeState wg = SpecMode("wireguard", "global");
  wg.LocalNetwork = "protected";
  auto [spec, ok] = packetRuntimeSpec(env_, wg);
  ASSERT_TRUE(ok);
  std::string text = json::Marshal(spec);
  EXPECT_EQ(text.find("\"veltovpn\""), std::string::npos) << text;
  EXPECT_TRUE(spec.WireGuard->ConfigFile.ends_with("run/packet/wireguard/wg.conf"));
  EXPECT_EQ(spec.WireGuard->LocalNetwork, "protected");

  velto::testing::FakeBareController ctl;
  ctl.backend = "host-app";
  env_.controller = &ctl;
  EXPECT_EQ(packetRuntimeSpec(env_, wg).first.Backend, "host-app");

  for (const char* t : {"proxy", "auto"}) {
    SCOPED_TRACE(t);
    auto [empty, yes] = packetRuntimeSpec(env_, SpecMode(t, "global"));
    EXPECT_FALSE(yes);
    EXPECT_EQ(json::Marshal(empty), R"({"backend":"","kind":""})");
  }
}

TEST(ModeFingerprintTest, WhatEntersIt) {
  state::ModeState a = SpecMode("veltovpn", "gfwlist");
  state::ModeState b = a;
  b.ProxySplitProfile.DefaultRoute = "direct";
  b.ProxySplitProfile.GFWList = true;
  b.SystemProxy = "on";
  EXPECT_EQ(modeFingerprint(a), modeFingerprint(b));
  b.LocalNetwork = "protected";
  EXPECT_NE(modeFingerprint(a), modeFingerprint(b));

  // A split mode without a stored profile carries the effective one's text.
  state::ModeState split = SpecMode("veltovpn", "split");
  EXPECT_EQ(modeFingerprint(split),
            "veltovpn:split::direct:" + split.EffectiveVeltoVPNSplitProfile().FullCommand());
  EXPECT_NE(split.EffectiveVeltoVPNSplitProfile().FullCommand(), "");
  EXPECT_EQ(modeFingerprint(SpecMode("auto", "global")), "auto:global::direct:");
}

TEST(ModeFingerprintTest, SplitProfilesEqual) {
  state::SplitProfileState a{.DefaultRoute = "proxy", .DirectRegions = {"jp", "us"}};
  state::SplitProfileState b = a;
  b.LANRouting = "proxy";
  b.DefaultRoute = " PROXY ";
  EXPECT_TRUE(splitProfilesEqual(a, b));
  b.DirectRegions = {"us", "jp"};
  EXPECT_FALSE(splitProfilesEqual(a, b));
  b = a;
  b.CustomRules = true;
  EXPECT_FALSE(splitProfilesEqual(a, b));
}

}  // namespace
}  // namespace velto::control
