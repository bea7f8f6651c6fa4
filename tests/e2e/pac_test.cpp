// The PAC service of a real daemon: started by a proxy connect on the port stored in the mode,
// fetched with curl and run by node to the proxy listener, asked for again after a daemon
// restart with a new version, moved off a held port, and stopped by a disconnect and by the
// daemon's close.
#include <gtest/gtest.h>

#include "daemon_harness.h"
#include "pac_check.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

class DaemonPAC : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_FALSE(h.Prepare());
    ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));
    ASSERT_FALSE(h.StartHTTP({{"index.html", "page\n"}}));
    ASSERT_FALSE(h.StartNode({"page.test=" + std::to_string(h.httpPort())}));
    cfg = h.dir() / "files/node.json";
    velto::testing::WriteFile(cfg, NodeConfig(h.nodePort()));
    ASSERT_FALSE(h.StartDaemon());
    ASSERT_FALSE(h.SetProxyListeners(h.listen()));
  }

  void Connect() {
    std::string reply = h.Control(
        "POST", "/v1/connect", R"({"config_path":")" + cfg.string() + R"(","type":"veltosocks"})");
    ASSERT_NE(reply.find("HTTP/1.1 200"), std::string::npos) << reply << h.DaemonLog();
  }
  StoredPAC Stored() { return StoredPACOf(h); }
  bool PACAnswers(int port) {
    return h.InNamespace({"curl", "-s", "--max-time", "20",
                          "http://127.0.0.1:" + std::to_string(port) + "/pac"})
               .code == 0;
  }

  DaemonHarness h;
  fs::path cfg;
};

TEST_F(DaemonPAC, AProxyConnectServesThePACOnTheStoredPortUntilDisconnectAndClose) {
  Connect();
  const StoredPAC first = Stored();
  ASSERT_GT(first.port, 0);
  ASSERT_FALSE(first.version.empty());

  Error pac = PACNamesTheProxy(h);
  EXPECT_FALSE(pac) << pac.Message();
  // The proxy it names carries the page.
  RunOutcome page =
      h.InNamespace({"curl", "-s", "--max-time", "20", "-x", h.listen(), "http://page.test/"});
  EXPECT_EQ(page.out, "page\n") << page.err;

  // A disconnect stops the service; the port stays stored.
  ASSERT_EQ(h.ControlStatus("POST", "/v1/disconnect"), 200);
  EXPECT_TRUE(Eventually([&] { return !PACAnswers(first.port); }));
  EXPECT_EQ(Stored().port, first.port);

  // After a restart of the daemon the next connect asks for the same port, with a new version.
  h.StopDaemon();
  ASSERT_FALSE(h.StartDaemon());
  Connect();
  const StoredPAC second = Stored();
  EXPECT_EQ(second.port, first.port);
  EXPECT_NE(second.version, first.version);
  EXPECT_EQ(FetchPAC(h, second).code, 0);

  // The daemon's close stops it too.
  h.StopDaemon();
  EXPECT_FALSE(PACAnswers(second.port));
}

TEST_F(DaemonPAC, AHeldStoredPortFallsBackToAFreeOne) {
  Connect();
  const StoredPAC first = Stored();
  ASSERT_GT(first.port, 0);
  h.StopDaemon();
  ASSERT_FALSE(h.HoldPort(first.port));
  ASSERT_FALSE(h.StartDaemon());
  Connect();
  const StoredPAC moved = Stored();
  EXPECT_NE(moved.port, first.port);
  EXPECT_GT(moved.port, 0);
  EXPECT_EQ(FetchPAC(h, moved).code, 0);
  EXPECT_NE(h.DaemonLogFile().find("pac service failed on persisted port=" +
                                   std::to_string(first.port) + ": listen pac service: "),
            std::string::npos)
      << h.DaemonLogFile();
}

}  // namespace
}  // namespace velto::e2e
