// The mode words connect decides on: each word the records and the API write reads as its value
// and prints back the same; a text of another spelling is no known word (kOther), an empty one
// kNone, so that a check against every known value still refuses it.
#include <gtest/gtest.h>

#include "control/connect/mode_words.h"

namespace velto::control {
namespace {

TEST(ModeWords, EachWordReadsAsItsValueAndPrintsBack) {
  const std::pair<std::string_view, Transport> transports[] = {
      {"auto", Transport::kAuto},         {"proxy", Transport::kProxy},
      {"veltovpn", Transport::kVeltoVPN}, {"wireguard", Transport::kWireGuard},
      {"openvpn", Transport::kOpenVPN},   {"veltosocks", Transport::kVeltoSocks}};
  for (const auto& [w, t] : transports) {
    EXPECT_EQ(transportOf(w), t) << w;
    EXPECT_EQ(wordOf(t), w);
  }
  EXPECT_EQ(transportOf(state::ModeTransport("wireguard")), Transport::kWireGuard);
  EXPECT_EQ(policyOf(state::ModePolicy("bypass-region")), Policy::kBypassRegion);
  EXPECT_EQ(wordOf(Policy::kProxyRegion), "proxy-region");
  EXPECT_EQ(localNetworkOf(state::LocalNetworkMode("protected")), LocalNetwork::kProtected);
  EXPECT_EQ(routeOf("direct"), Route::kDirect);
  EXPECT_EQ(killSwitchOf(state::KillSwitchMode("lockdown")), KillSwitch::kLockdown);
  EXPECT_EQ(wordOf(KillSwitch::kOff), "off");
  EXPECT_EQ(sourceOf("profile"), Source::kProfile);
}

TEST(ModeWords, OtherSpellingsAreNoKnownWordAndEmptyIsNone) {
  for (std::string_view w : {"VeltoVPN", " proxy", "wg", "ov"}) {
    EXPECT_EQ(transportOf(w), Transport::kOther) << w;
  }
  EXPECT_EQ(transportOf(""), Transport::kNone);
  EXPECT_EQ(killSwitchOf("ON"), KillSwitch::kOther);
  EXPECT_EQ(killSwitchOf(state::KillSwitchMode()), KillSwitch::kNone);
  EXPECT_EQ(policyOf("tunnel-region"), Policy::kOther);
  // A route word is no local-network word, and the reverse.
  EXPECT_EQ(localNetworkOf("proxy"), LocalNetwork::kOther);
  EXPECT_EQ(routeOf("protected"), Route::kOther);
  EXPECT_EQ(wordOf(Transport::kOther), "");
  EXPECT_EQ(wordOf(Transport::kNone), "");
}

TEST(ModeWords, PacketTransportsAndNodeSources) {
  EXPECT_TRUE(packetTransport(Transport::kVeltoVPN));
  EXPECT_TRUE(packetTransport(Transport::kWireGuard));
  EXPECT_FALSE(packetTransport(Transport::kProxy));
  EXPECT_FALSE(packetTransport(Transport::kAuto));
  EXPECT_TRUE(nodeSource(Source::kNode));
  EXPECT_TRUE(nodeSource(Source::kSmart));
  EXPECT_FALSE(nodeSource(Source::kConfig));
  state::KillSwitchStatus st;
  st.Guard = "active";
  EXPECT_TRUE(guardActive(st));
  st.Guard = "inactive";
  EXPECT_FALSE(guardActive(st));
  EXPECT_TRUE(matchesByNodeID("node-id"));
  EXPECT_FALSE(matchesByNodeID("node"));
}

}  // namespace
}  // namespace velto::control
