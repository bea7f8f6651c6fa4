// VPN mode end to end through the real daemon, its TUN and the v36 test node pair: the chain of
// vpn_chain.h (which scripts/try --vpn prints step by step).
#include <unistd.h>

#include <gtest/gtest.h>

#include "vpn_chain.h"

namespace velto::e2e {
namespace {

TEST(E2EVPNMode, PlainApplicationsGoThroughTheTunnelAndNothingStaysBehind) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainResult r = RunVPNChain(h, {});
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
  EXPECT_EQ(r.page, VPNChainOptions{}.page);
  EXPECT_EQ(r.secondPage, VPNChainOptions{}.secondPage);
}

// The kill switch while connected: only the TUN carries traffic, a change of the local network
// reloads the runtime in place and drops the LAN permits, and a killed daemon leaves the table,
// so nothing leaves until a new daemon has reconnected.
TEST(E2EVPNMode, TheKillSwitchLetsOnlyTheTunnelOutAndOutlivesAKilledDaemon) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN, nftables and /etc/resolv.conf";
  DaemonHarness h;
  VPNChainOptions o;
  o.split = o.switchNode = o.ipv6 = o.killAndRestart = o.failedStart = false;
  o.killSwitch = true;
  VPNChainResult r = RunVPNChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
  EXPECT_EQ(r.page, o.page);
}

}  // namespace
}  // namespace velto::e2e
