// Connecting a configuration file through a real daemon: the control API on its socket, the
// local proxy serving SOCKS5 and HTTP into the Python test node, disconnect and the default
// reconnect, and a veltovpn connect that the interim packet controller refuses.
#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

int Status(const std::string& reply) {
  size_t at = reply.rfind("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 9);
}

TEST(DaemonConnect, AConfigurationFileServesTheLocalProxyUntilDisconnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));
  ASSERT_FALSE(h.StartHTTP({{"index.html", "hello through the tunnel\n"}}));
  ASSERT_FALSE(h.StartNode({"page.test=" + std::to_string(h.httpPort())}));
  const fs::path cfg = h.dir() / "files/node.json";
  velto::testing::WriteFile(cfg, NodeConfig(h.nodePort()));
  ASSERT_FALSE(h.StartDaemon());
  ASSERT_FALSE(h.SetProxyListeners(h.listen()));

  std::string reply = h.Control("POST", "/v1/connect",
                                R"({"config_path":")" + cfg.string() + R"(","type":"veltosocks"})");
  ASSERT_EQ(Status(reply), 200) << reply << h.DaemonLog();
  auto fetch = [&](const std::string& how) {
    return h.InNamespace({"curl", "-s", "--max-time", "20", how, h.listen(), "http://page.test/"});
  };
  RunOutcome socks = fetch("--socks5-hostname");
  EXPECT_EQ(socks.out, "hello through the tunnel\n") << socks.err;
  RunOutcome http = fetch("-x");
  EXPECT_EQ(http.out, "hello through the tunnel\n") << http.err;

  RunOutcome status = h.InNamespace({VeltoBinary(), "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_NE(status.out.find("connected_source:  config"), std::string::npos) << status.out;

  reply = h.Control("POST", "/v1/disconnect");
  ASSERT_EQ(Status(reply), 200) << reply;
  // The teardown runs behind the reply: the port stops answering once it is done.
  EXPECT_TRUE(Eventually([&] { return fetch("--socks5-hostname").code != 0; }));

  reply = h.Control("POST", "/v1/connect", "{}");
  ASSERT_EQ(Status(reply), 200) << reply << h.DaemonLog();
  socks = fetch("--socks5-hostname");
  EXPECT_EQ(socks.out, "hello through the tunnel\n") << socks.err;

  // veltovpn needs the packet controller, which this build does not have yet: refused, and
  // nothing stays live.
  reply = h.Control("POST", "/v1/connect",
                    R"({"config_path":")" + cfg.string() + R"(","type":"veltovpn"})");
  EXPECT_NE(Status(reply), 200) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"packet runtime controller is not implemented yet: "
                       "prepare veltovpn on daemon\"}"),
            std::string::npos)
      << reply;
  reply = h.Control("GET", "/v1/status");
  EXPECT_EQ(reply.find("\"connected_source\""), std::string::npos) << reply;
  EXPECT_TRUE(Eventually([&] { return fetch("--socks5-hostname").code != 0; }));
}

}  // namespace
}  // namespace velto::e2e
