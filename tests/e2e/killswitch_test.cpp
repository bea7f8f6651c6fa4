// The kill switch of a real daemon, in the harness's namespace: the start-up repair installs the
// stored setting, the repair route reports it, and the table outlives a killed daemon until a
// daemon started with the kill switch off clears it.
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "engine/firewall/nft_text.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

// Keyed rules of the kill-switch table in the namespace; -1 when there is no such table.
int KeyedRules(DaemonHarness& h) {
  RunOutcome r = h.InNamespace({"nft", "-j", "list", "table", "inet", "velto_killswitch"});
  if (r.code != 0) return -1;
  Result<firewall::nft::Listing> l = firewall::nft::ParseListing(r.out);
  if (!l) return -1;
  int n = 0;
  for (const auto& rule : l->rules) n += !firewall::nft::CommentKey(rule.comment).empty();
  return n;
}

TEST(DaemonKillSwitch, StartupRepairInstallsItAndItOutlivesAKilledDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState(
      {"--transport", "veltovpn", "--local-network", "direct", "--kill-switch", "on"}));
  ASSERT_FALSE(h.StartDaemon());
  // No tunnel and the local network "direct": the LAN permits too.
  EXPECT_TRUE(Eventually([&] { return KeyedRules(h) == 46; })) << KeyedRules(h) << h.DaemonLog();

  std::string reply = h.Control("POST", "/v1/kill-switch/repair");
  EXPECT_NE(reply.find("\"guard\":\"active\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"platform\":\"nftables\""), std::string::npos) << reply;

  ::kill(h.daemonPid(), SIGKILL);
  h.StopDaemon();
  EXPECT_EQ(KeyedRules(h), 46) << "the table stays after the daemon died";

  ASSERT_FALSE(h.WriteState({"--kill-switch", "off"}));
  ASSERT_FALSE(h.StartDaemon());
  EXPECT_TRUE(Eventually([&] { return KeyedRules(h) == -1; })) << h.DaemonLog();
}

}  // namespace
}  // namespace velto::e2e
