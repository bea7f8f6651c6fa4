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

// A WireGuard connect from a configuration file is not verified before it reports (only the
// node path's candidate loop waits for a handshake): the status shows how long ago the node's
// latest handshake was, and that none has come from a peer whose key is wrong.
TEST(E2EWireGuardMode, TheStatusShowsTheLatestHandshakeAndNoneForAWrongPeerKey) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  auto velto = [&h](std::vector<std::string> args) {
    args.insert(args.begin(), VeltoBinary());
    return h.InNamespace(args);
  };
  auto key = [](const std::string& cmd) -> std::string {
    Result<std::string> k =
        velto::testing::CommandOutput(std::vector<std::string>{"sh", "-c", cmd});
    return k ? k->substr(0, k->find('\n')) : std::string();
  };
  WireGuardChainOptions o;
  o.killAndRestart = false;
  o.whileConnected = {
      {"velto status names the latest handshake; with a wrong peer key from a file, none yet",
       [&](DaemonHarness& d) -> Error {
         RunOutcome st = velto({"status"});
         if (st.out.find("wireguard_handshake:") == std::string::npos ||
             st.out.find("s ago") == std::string::npos) {
           return Error::New("the node's status: " + st.out);
         }
         const std::string conf = (d.dir() / "files/wrong-peer.conf").string();
         velto::testing::WriteFile(
             conf, "[Interface]\nPrivateKey = " + key("wg genkey") +
                       "\nAddress = 10.7.0.9/32\nDNS = 10.7.0.1\n\n[Peer]\nPublicKey = " +
                       key("wg genkey | wg pubkey") +
                       "\nEndpoint = " + std::string(velto::testing::kInternetHostV4) +
                       ":51820\nAllowedIPs = 0.0.0.0/0\n");
         // A disconnect first: it answers once the node's tunnel is gone.
         if (RunOutcome off = velto({"disconnect"}); off.code != 0) {
           return Error::New("disconnect: " + off.out + off.err);
         }
         RunOutcome c = velto({"connect", "--config", conf, "--type", "wireguard"});
         if (c.code != 0) return Error::New("connect --config: " + c.out + c.err);
         st = velto({"status"});
         if (st.out.find("wireguard_handshake:") == std::string::npos ||
             st.out.find("none yet") == std::string::npos) {
           return Error::New("the file's status: " + st.out);
         }
         // Back to the node, for the chain's next steps.
         if (RunOutcome off = velto({"disconnect"}); off.code != 0) {
           return Error::New("disconnect: " + off.out + off.err);
         }
         RunOutcome n = velto({"connect", "--node", o.nodeID});
         if (n.code != 0) return Error::New("connect --node: " + n.out + n.err);
         return {};
       }}};
  WireGuardChainResult r = RunWireGuardChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e
