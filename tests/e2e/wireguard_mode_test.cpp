// WireGuard mode end to end through the real daemon against wireguard-go: the chain of
// wireguard_chain.h (which scripts/try --wireguard prints step by step).
#include <unistd.h>

#include <gtest/gtest.h>

#include "wireguard_chain.h"

namespace velto::e2e {
namespace {

TEST(E2EWireGuardMode, ConnectFetchPingThenDisconnectAndCrashLeaveTheClientAsBefore) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  WireGuardChainResult r = RunWireGuardChain(h, {});
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
  EXPECT_EQ(r.page, WireGuardChainOptions{}.page);
  EXPECT_GT(r.downloadedAfter, r.downloadedBefore);
}

}  // namespace
}  // namespace velto::e2e
