// The mode and kill-switch commands of a real daemon with the nftables guard, in the harness's
// namespace, observed through `nft -j list ruleset`: the LAN permits follow the local network,
// lockdown refuses what would open the LAN or leave the VPN and changes neither the state file
// nor the table, "off" leaves no table, and the proxy transport refuses the kill switch. All of it
// is driven by the command line.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon_harness.h"
#include "killswitch_table.h"
#include "pac_check.h"

namespace velto::e2e {
namespace {

using velto::testing::ReadFile;

bool ModeAnyVeltoTable(DaemonHarness& h) {
  RunOutcome r = h.InNamespace({"nft", "list", "tables"});
  return r.out.find("velto_") != std::string::npos;
}

std::string ModeStateFile(DaemonHarness& h) {
  return ReadFile(h.dir() / "config/VeltoCLI/state.json");
}

std::string CurrentPACText(DaemonHarness& h) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(h.dir())) {
    if (e.path().filename() == "current.pac") return ReadFile(e.path());
  }
  return "";
}

TEST(DaemonModeKillSwitch, TheLANPermitsFollowTheLocalNetworkAndLockdownHoldsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--transport", "auto", "--local-network", "direct"}));
  ASSERT_FALSE(h.StartDaemon());
  auto velto = [&](std::vector<std::string> args) {
    args.insert(args.begin(), VeltoBinary());
    return h.InNamespace(args);
  };

  RunOutcome mode = velto({"mode", "veltovpn"});
  ASSERT_EQ(mode.code, 0) << mode.out << mode.err;
  RunOutcome on = velto({"kill-switch", "on"});
  ASSERT_EQ(on.code, 0) << on.out << on.err << h.DaemonLog();
  EXPECT_EQ(KillSwitchKeyedRules(h), 52) << "local network direct: the LAN permits too";

  RunOutcome lan = velto({"local-network", "protected"});
  ASSERT_EQ(lan.code, 0) << lan.out << lan.err;
  EXPECT_EQ(KillSwitchKeyedRules(h), 34) << "no LAN permits";
  RunOutcome lockdown = velto({"kill-switch", "lockdown"});
  ASSERT_EQ(lockdown.code, 0) << lockdown.out << lockdown.err << h.DaemonLog();
  EXPECT_NE(ModeStateFile(h).find(R"("mode": "lockdown")"), std::string::npos) << ModeStateFile(h);
  EXPECT_EQ(KillSwitchKeyedRules(h), 34);

  // Under lockdown: nothing that would open the LAN or leave the VPN changes anything.
  const std::string state_before = ModeStateFile(h);
  RunOutcome direct = velto({"local-network", "direct"});
  EXPECT_NE(direct.code, 0);
  EXPECT_NE(direct.err.find("lockdown requires protected local network"), std::string::npos)
      << direct.out << direct.err;
  RunOutcome allow = velto({"kill-switch", "allow-lan", "on"});
  EXPECT_NE(allow.code, 0);
  EXPECT_NE((allow.out + allow.err).find("lockdown requires protected local network"),
            std::string::npos)
      << allow.out << allow.err;
  RunOutcome proxy = velto({"mode", "proxy"});
  EXPECT_NE(proxy.code, 0);
  EXPECT_NE(proxy.err.find("lockdown requires a global VPN mode and protected local network"),
            std::string::npos)
      << proxy.out << proxy.err;
  EXPECT_EQ(ModeStateFile(h), state_before);
  EXPECT_EQ(KillSwitchKeyedRules(h), 34);

  RunOutcome off = velto({"kill-switch", "off"});
  ASSERT_EQ(off.code, 0) << off.out << off.err;
  EXPECT_FALSE(ModeAnyVeltoTable(h)) << h.InNamespace({"nft", "list", "tables"}).out;

  // The proxy transport: a new PAC, and no kill switch.
  const StoredPAC pac_before = StoredPACOf(h);
  proxy = velto({"mode", "proxy"});
  ASSERT_EQ(proxy.code, 0) << proxy.out << proxy.err;
  const StoredPAC pac_after = StoredPACOf(h);
  EXPECT_FALSE(pac_after.version.empty());
  EXPECT_NE(pac_after.version, pac_before.version) << "pac_version raised";
  const std::string pac_text = CurrentPACText(h);
  EXPECT_NE(pac_text.find("FindProxyForURL"), std::string::npos) << "the PAC file written";
  RunOutcome refused = velto({"kill-switch", "on"});
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.out + refused.err).find("kill-switch does not support proxy mode"),
            std::string::npos)
      << refused.out << refused.err;
  EXPECT_FALSE(ModeAnyVeltoTable(h)) << "nothing installed";
}

}  // namespace
}  // namespace velto::e2e
