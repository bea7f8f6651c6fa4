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

// Node data with two servers, the first of which answers nothing: the candidate loop gives up on it
// for its handshake and connects the second.
TEST(E2EWireGuardMode, ASilentFirstServerGivesWayToTheSecond) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  WireGuardChainResult r = RunWireGuardChain(
      h, {.killAndRestart = false, .twoServers = WireGuardChainOptions::TwoServers::kSilentFirst});
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

// Two servers that both answer: stopping the one in use while ping runs makes the endpoint
// watcher switch to the other, and the next fetch goes through it.
TEST(E2EWireGuardMode, StoppingTheServerInUseSwitchesToTheOtherWhilePingRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  WireGuardChainResult r = RunWireGuardChain(
      h, {.killAndRestart = false, .twoServers = WireGuardChainOptions::TwoServers::kBothAnswer});
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e
