#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "control/connect/connect.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using connectconfig::ResolvedConnectConfig;
using connectconfig::VeltosocksLocalConfig;
using connectconfig::WireGuardLocalConfig;

ResolvedConnectConfig Veltosocks(std::string override_transport = "") {
  ResolvedConnectConfig c;
  c.Protocol = "veltosocks";
  c.Veltosocks = std::make_shared<VeltosocksLocalConfig>();
  c.TransportOverride = std::move(override_transport);
  return c;
}
ResolvedConnectConfig WireGuard(std::string override_transport = "") {
  ResolvedConnectConfig c;
  c.Protocol = "wireguard";
  c.WireGuard = std::make_shared<WireGuardLocalConfig>();
  c.TransportOverride = std::move(override_transport);
  return c;
}

state::ModeState Mode(std::string transport, std::string policy = "", std::string region = "") {
  state::ModeState m;
  m.Transport = transport;
  m.Policy = policy;
  m.Region = region;
  return m;
}

// One table over the runtime mode and the validation of what it runs: the mode each stored mode
// and configuration give, and the error (its text and sentinel) or none.
TEST(TransportTest, RuntimeModeAndValidation) {
  const Error kNone;
  struct Case {
    std::string where;
    state::ModeState stored;
    ResolvedConnectConfig cfg;
    std::string transport, policy, region;
    std::string err;
    Error sentinel;
  } cases[] = {
      {"auto with veltosocks", Mode("auto", "split", "jp"), Veltosocks(), "veltovpn", "global", "",
       "", kNone},
      {"auto with wireguard", Mode("auto", "split", "jp"), WireGuard(), "wireguard", "global", "",
       "", kNone},
      {"proxy with wireguard (a file connect)", Mode("proxy", "split"), WireGuard(), "wireguard",
       "global", "", "", kNone},
      {"empty becomes proxy, policy kept", Mode("", "gfwlist"), Veltosocks(), "proxy", "gfwlist",
       "", "", kNone},
      {"stored veltovpn split stays", Mode("veltovpn", "proxy-region", "jp"), Veltosocks(),
       "veltovpn", "proxy-region", "jp", "", kNone},
      {"override veltovpn over veltovpn keeps split", Mode("veltovpn", "bypass-region", "cn"),
       Veltosocks("veltovpn"), "veltovpn", "bypass-region", "cn", "", kNone},
      {"override veltovpn over proxy goes global", Mode("proxy", "split", "cn"),
       Veltosocks("veltovpn"), "veltovpn", "global", "", "", kNone},
      {"override proxy", Mode("veltovpn", "split", "cn"), Veltosocks("proxy"), "proxy", "global",
       "", "", kNone},
      {"stored wireguard with veltosocks fails", Mode("wireguard"), Veltosocks(), "wireguard", "",
       "",
       "velto invalid input: current mode wireguard requires wireguard runtime input, got "
       "\"veltosocks\"",
       ErrInvalidInput},
      {"proxy override with wireguard input", Mode("auto"), WireGuard("proxy"), "proxy", "global",
       "",
       "velto invalid input: current mode proxy requires veltosocks runtime input, got "
       "\"wireguard\"",
       ErrInvalidInput},
      {"veltovpn override with wireguard input", Mode("auto"), WireGuard("veltovpn"), "veltovpn",
       "global", "",
       "velto invalid input: current mode veltovpn requires veltosocks runtime input, got "
       "\"wireguard\"",
       ErrInvalidInput},
      {"openvpn stays and is not implemented", Mode("openvpn"), Veltosocks(), "openvpn", "", "",
       "velto control route not implemented: openvpn runtime is not implemented yet",
       ErrControlRouteNotImplemented},
      {"unknown override copied and refused", Mode("proxy"), Veltosocks("tor"), "tor", "", "",
       "velto invalid input: unsupported mode transport \"tor\"", ErrInvalidInput},
      {"unknown protocol leaves auto, refused", Mode("auto"), ResolvedConnectConfig{}, "auto", "",
       "", "velto invalid input: unsupported mode transport \"auto\"", ErrInvalidInput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    state::ModeState m = runtimeModeForConfig(c.stored, c.cfg);
    EXPECT_EQ(m.Transport.str(), c.transport);
    EXPECT_EQ(m.Policy.str(), c.policy);
    EXPECT_EQ(m.Region, c.region);
    Status st = validateRuntimeInputForMode(m, c.cfg);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_TRUE(errors::Is(st.error(), c.sentinel));
  }
}

TEST(TransportTest, TCPFastOpenPreferenceOnACopy) {
  struct Case {
    std::string stored, want;
  } cases[] = {{" ON ", "on"}, {"off", "off"}, {"", "auto"}, {"fast", "auto"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ResolvedConnectConfig in = Veltosocks();
    in.Veltosocks->Endpoint.TCPFastOpenMode = "off";
    ResolvedConnectConfig out = applyTCPFastOpenPreference(c.stored, in);
    EXPECT_EQ(out.Veltosocks->Endpoint.TCPFastOpenMode, c.want);
    EXPECT_EQ(in.Veltosocks->Endpoint.TCPFastOpenMode, "off");
  }
  ResolvedConnectConfig wg = applyTCPFastOpenPreference("on", WireGuard());
  EXPECT_EQ(wg.Veltosocks, nullptr);
}

TEST(TransportTest, DefaultSOCKS5Frontend) {
  auto fe = defaultSOCKS5FrontendFromListeners({});
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->ListenAddress, "127.0.0.1");
  EXPECT_EQ(fe->ListenPort, 1080);

  fe = defaultSOCKS5FrontendFromListeners(
      {{"web", "http", "127.0.0.1:8080"}, {"s", " SOCKS5 ", "[::1]:1090"}});
  ASSERT_TRUE(fe);
  EXPECT_EQ(fe->ListenAddress, "::1");
  EXPECT_EQ(fe->ListenPort, 1090);

  struct Case {
    std::vector<state::Listener> listeners;
    std::string err;
  } cases[] = {
      {{{"web", "http", "127.0.0.1:8080"}},
       "velto invalid input: no local socks5 listener is configured"},
      {{{"s", "socks5", "127.0.0.1"}},
       "parse socks5 listener address \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {{{"s", "socks5", "127.0.0.1:x"}},
       "parse socks5 listener port \"x\": strconv.Atoi: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = defaultSOCKS5FrontendFromListeners(c.listeners);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_TRUE(
      errors::Is(defaultSOCKS5FrontendFromListeners(cases[0].listeners).error(), ErrInvalidInput));
}

// Over the service: the stored listeners as the store has them now (written after the start).
TEST(TransportTest, DefaultSOCKS5FrontendOfTheService) {
  velto::testing::ServiceFixture f;
  ASSERT_TRUE(f.Start());
  auto fe = defaultSOCKS5Frontend(f.svc->connectHost());
  ASSERT_TRUE(fe) << fe.error().Message();
  EXPECT_EQ(fe->ListenPort, 1080);
  f.WriteState([](state::PersistentState& st) {
    st.ProxyListeners = {{"web", "http", "127.0.0.1:8080"}};
  });
  fe = defaultSOCKS5Frontend(f.svc->connectHost());
  ASSERT_FALSE(fe);
  EXPECT_TRUE(errors::Is(fe.error(), ErrInvalidInput));
}

TEST(TransportTest, ClonedConfigurationIsIndependent) {
  auto src = std::make_shared<VeltosocksLocalConfig>();
  src->DNS = {"1.1.1.1"};
  src->Endpoint.ServerCandidates = {"a.example"};
  src->Endpoint.ServerPublicKey = {1, 2};
  src->Endpoint.AuthKey = {3, 4};
  src->Endpoint.UDPSessionKey = {5};
  auto dialer_owner = std::make_shared<int>(0);
  src->Endpoint.DialControl = [dialer_owner](std::string_view, std::string_view, int) {
    return Status{};
  };
  auto copy = cloneVeltosocksLocalConfig(src);
  ASSERT_NE(copy, src);
  copy->DNS.push_back("8.8.8.8");
  copy->Endpoint.ServerCandidates[0] = "b.example";
  copy->Endpoint.ServerPublicKey[0] = 9;
  copy->Endpoint.AuthKey.clear();
  copy->Endpoint.UDPSessionKey[0] = 7;
  EXPECT_EQ(src->DNS, std::vector<std::string>{"1.1.1.1"});
  EXPECT_EQ(src->Endpoint.ServerCandidates, std::vector<std::string>{"a.example"});
  EXPECT_EQ(src->Endpoint.ServerPublicKey, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(src->Endpoint.AuthKey, (std::vector<uint8_t>{3, 4}));
  EXPECT_EQ(src->Endpoint.UDPSessionKey, std::vector<uint8_t>{5});
  EXPECT_TRUE(copy->Endpoint.DialControl);  // functions are shared, not dropped
  EXPECT_EQ(cloneVeltosocksLocalConfig(nullptr), nullptr);
}

}  // namespace
}  // namespace velto::control
