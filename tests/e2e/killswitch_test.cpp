// The kill switch of a real daemon, in the harness's namespace: the start-up repair installs the
// stored setting, the repair route reports it, and the table outlives a killed daemon until a
// daemon started with the kill switch off clears it. Every inet socket of a signed-in daemon
// connected through the local proxy carries the mark the kill switch lets through.
#include <gtest/gtest.h>

#include <sstream>

#include "base/format.h"
#include "daemon_harness.h"
#include "killswitch_table.h"
#include "proxy_chain.h"
#include "sockets/socketopt/socketopt.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

TEST(DaemonKillSwitch, StartupRepairInstallsItAndItOutlivesAKilledDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState(
      {"--transport", "veltovpn", "--local-network", "direct", "--kill-switch", "on"}));
  ASSERT_FALSE(h.StartDaemon());
  // No tunnel and the local network "direct": the LAN permits too.
  EXPECT_TRUE(Eventually([&] { return KillSwitchKeyedRules(h) == 52; }))
      << KillSwitchKeyedRules(h) << h.DaemonLog();

  std::string reply = h.Control("POST", "/v1/kill-switch/repair");
  EXPECT_NE(reply.find("\"guard\":\"active\""), std::string::npos) << reply;
  EXPECT_NE(reply.find("\"platform\":\"nftables\""), std::string::npos) << reply;

  ::kill(h.daemonPid(), SIGKILL);
  h.StopDaemon();
  EXPECT_EQ(KillSwitchKeyedRules(h), 52) << "the table stays after the daemon died";

  ASSERT_FALSE(h.WriteState({"--kill-switch", "off"}));
  ASSERT_FALSE(h.StartDaemon());
  EXPECT_TRUE(Eventually([&] { return KillSwitchKeyedRules(h) == -1; })) << h.DaemonLog();
}

// A user's own daemon, the real binary under an unprivileged uid, cannot change the packet filter:
// it does not try the kill-switch reconcile at start (nothing of the filter library's refusals on
// its standard error) and says why once in its log.
TEST(DaemonKillSwitch, AUserDaemonDoesNotTryTheReconcileAndSaysSoOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and setpriv";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--kill-switch", "on"}));
  h.RunAsUser(4242);
  ASSERT_FALSE(h.StartDaemon());
  const std::string line =
      "startup kill-switch reconcile skipped: this daemon cannot change the "
      "packet filter (no CAP_NET_ADMIN); the kill switch is the service's";
  std::string log;
  EXPECT_TRUE(Eventually([&] {
    log = h.DaemonLogFile();
    return log.find(line) != std::string::npos;
  })) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << "said once\n" << log;
  EXPECT_EQ(h.DaemonLog().find("Operation not permitted"), std::string::npos) << h.DaemonLog();
  EXPECT_EQ(log.find("reconcile failed"), std::string::npos) << log;
  EXPECT_EQ(h.StopDaemon(), 0) << h.DaemonLog();
}

// The daemon's rows of `ss -tuwanpe` (TCP, UDP and raw sockets, listeners too); an error when ss
// fails.
Result<std::vector<std::string>> DaemonSocketRows(DaemonHarness& h) {
  RunOutcome r = h.InNamespace({"ss", "-tuwanpe"});
  if (r.code != 0) return Fail(Error::New("ss exited " + std::to_string(r.code) + ": " + r.err));
  const std::string owner = "pid=" + std::to_string(h.daemonPid()) + ",";
  std::vector<std::string> rows;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(owner) != std::string::npos) rows.push_back(line);
  }
  return rows;
}

TEST(DaemonSocketMark, EveryInetSocketOfAConnectedDaemonCarriesTheMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  std::ostringstream out;
  const std::string mark = Sprintf("fwmark:0x%x", socketopt::kServiceSocketMark);
  std::vector<std::string> rows;
  ProxyChainOptions o;
  o.out = &out;
  o.whileConnected.emplace_back("ss -tuwanpe for the daemon's sockets", [&](DaemonHarness& d) {
    Result<std::vector<std::string>> got = DaemonSocketRows(d);
    if (!got) return got.error();
    rows = std::move(*got);
    return Error();
  });
  ProxyChainResult r = RunProxyChain(h, o);
  ASSERT_FALSE(r.err) << out.str();
  std::string all;
  for (const std::string& row : rows) all += row + "\n";
  // The local proxy's TCP listener and UDP relay, the PAC listener and the tunnel's connection to
  // the node at least.
  EXPECT_GE(rows.size(), 4u) << all;
  auto has = [&](std::string_view kind, std::string_view what) {
    for (const std::string& row : rows) {
      if (row.starts_with(kind) && row.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("tcp", "LISTEN") && has("tcp", h.listen())) << all;
  EXPECT_TRUE(has("udp", h.listen())) << all;
  EXPECT_TRUE(has("tcp", "ESTAB")) << all;
  for (const std::string& row : rows) EXPECT_NE(row.find(mark), std::string::npos) << row;
}

}  // namespace
}  // namespace velto::e2e
