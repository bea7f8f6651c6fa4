// WireGuard mode end to end through the real daemon against wireguard-go: the chain of
// wireguard_chain.h (which scripts/try --wireguard prints step by step).
#include <unistd.h>

#include <gtest/gtest.h>

#include "wireguard_chain.h"

namespace velto::e2e {
namespace {

// A configuration file for the internet host's WireGuard port whose peer key belongs to no server
// (a fresh key pair), so that no handshake ever answers it; returns its path.
std::string WriteWrongPeerConfig(DaemonHarness& d) {
  auto key = [](const std::string& cmd) -> std::string {
    Result<std::string> k =
        velto::testing::CommandOutput(std::vector<std::string>{"sh", "-c", cmd});
    return k ? k->substr(0, k->find('\n')) : std::string();
  };
  const std::string conf = (d.dir() / "files/wrong-peer.conf").string();
  velto::testing::WriteFile(
      conf, "[Interface]\nPrivateKey = " + key("wg genkey") +
                "\nAddress = 10.7.0.9/32\nDNS = 10.7.0.1\n\n[Peer]\nPublicKey = " +
                key("wg genkey | wg pubkey") +
                "\nEndpoint = " + std::string(velto::testing::kInternetHostV4) +
                ":51820\nAllowedIPs = 0.0.0.0/0\n");
  return conf;
}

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
         const std::string conf = WriteWrongPeerConfig(d);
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

// A connect over a connected WireGuard runtime without a disconnect between them: the launch
// closes the live runtime and makes its TUN anew, so the close must have let the old device go (a
// device still held answers TUNSETIFF with "device or resource busy"). A configuration file over
// the connected node; back to the node (by a disconnect: the file's tunnel leads nowhere, and the
// backend's names are resolved through it) for the chain's ping and disconnect.
TEST(E2EWireGuardMode, AConnectOverAConnectedWireGuardRuntimeMakesItsTunAnew) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  auto velto = [&h](std::vector<std::string> args) {
    args.insert(args.begin(), VeltoBinary());
    return h.InNamespace(args);
  };
  WireGuardChainOptions o;
  o.killAndRestart = false;
  o.whileConnected = {
      {"velto connect --config (a wrong peer key) over the connected node",
       [&](DaemonHarness& d) -> Error {
         RunOutcome c =
             velto({"connect", "--config", WriteWrongPeerConfig(d), "--type", "wireguard"});
         if (c.code != 0) return Error::New("connect --config over the node: " + c.out + c.err);
         RunOutcome st = velto({"status"});
         if (st.out.find("none yet") == std::string::npos) {
           return Error::New("the file's status: " + st.out);
         }
         if (d.DaemonLogFile().find("local runtime teardown ok") == std::string::npos)
           return Error::New("the node's runtime was not closed");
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

// The service's /etc is read-only (ProtectSystem=strict) but for /etc/resolv.conf
// (ReadWritePaths=): the tunnel's DNS is written into that file in place, the applications
// resolve through it, and the disconnect, a SIGKILL and the next start's repair give the file
// back as it was.
TEST(E2EWireGuardMode, UnderAReadOnlyEtcTheTunnelsDNSGoesIntoTheWritableResolvConf) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  WireGuardChainOptions o;
  o.etc = DaemonHarness::Etc::kReadOnlyButResolvConf;
  o.whileConnected = {
      {"/etc is read-only to the daemon and the applications; no per-link DNS error logged",
       [](DaemonHarness& d) -> Error {
         RunOutcome t = d.InNamespace({"touch", "/etc/velto-write-probe"});
         if (t.code == 0 || t.err.find("Read-only file system") == std::string::npos)
           return Error::New("touch in /etc: exit " + std::to_string(t.code) + " " + t.err);
         if (d.DaemonLogFile().find("per-link DNS") != std::string::npos)
           return Error::New("the log has a per-link DNS line");
         return {};
       }}};
  WireGuardChainResult r = RunWireGuardChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
  EXPECT_NE(r.resolvConf.find("nameserver 10.7.0.1"), std::string::npos) << r.resolvConf;
}

// With /etc/resolv.conf read-only as well there is nowhere to put the tunnel's DNS: the connect
// fails and says why (never the emulated store, which no application reads), and leaves the
// network as it was.
TEST(E2EWireGuardMode, UnderAReadOnlyEtcAndResolvConfTheConnectFailsAndSaysWhy) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root for the namespaces, the TUN and /etc/resolv.conf";
  DaemonHarness h;
  WireGuardChainOptions o;
  o.etc = DaemonHarness::Etc::kReadOnly;
  o.connectRefusedWith = "/etc/resolv.conf cannot be written: Read-only file system";
  WireGuardChainResult r = RunWireGuardChain(h, o);
  ASSERT_FALSE(r.err) << r.step << ": " << r.err.Message() << "\n" << r.logTail;
}

}  // namespace
}  // namespace velto::e2e
