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

}  // namespace
}  // namespace velto::e2e
