// Connecting a configuration file through a real daemon: the control API on its socket, the
// local proxy serving SOCKS5 and HTTP into the Python test nodes of both protocol versions,
// disconnect and the default reconnect, and a veltovpn connect that the packet controller of this
// build refuses once it has opened the adapter.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <optional>

#include <gtest/gtest.h>

#include "daemon_harness.h"

namespace velto::e2e {
namespace {

using velto::testing::Eventually;

int Status(const std::string& reply) {
  size_t at = reply.rfind("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 9);
}

// Writes the configuration file, starts the daemon with its local listeners and connects the file.
void StartAndConnect(DaemonHarness& h, const fs::path& cfg, const std::string& text) {
  velto::testing::WriteFile(cfg, text);
  ASSERT_FALSE(h.StartDaemon());
  ASSERT_FALSE(h.SetProxyListeners(h.listen()));
  std::string reply = h.Control("POST", "/v1/connect",
                                R"({"config_path":")" + cfg.string() + R"(","type":"veltosocks"})");
  ASSERT_EQ(Status(reply), 200) << reply << h.DaemonLog();
}

TEST(DaemonConnect, AConfigurationFileServesTheLocalProxyUntilDisconnected) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));
  ASSERT_FALSE(h.StartHTTP({{"index.html", "hello through the tunnel\n"}}));
  ASSERT_FALSE(h.StartNode({"page.test=" + std::to_string(h.httpPort())}));
  const fs::path cfg = h.dir() / "files/node.json";
  ASSERT_NO_FATAL_FAILURE(StartAndConnect(h, cfg, NodeConfig(h.nodePort())));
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

  std::string reply = h.Control("POST", "/v1/disconnect");
  ASSERT_EQ(Status(reply), 200) << reply;
  // The teardown runs behind the reply: the port stops answering once it is done.
  EXPECT_TRUE(Eventually([&] { return fetch("--socks5-hostname").code != 0; }));

  reply = h.Control("POST", "/v1/connect", "{}");
  ASSERT_EQ(Status(reply), 200) << reply << h.DaemonLog();
  socks = fetch("--socks5-hostname");
  EXPECT_EQ(socks.out, "hello through the tunnel\n") << socks.err;

  // veltovpn opens the adapter and applies its network, which this namespace (no default route)
  // refuses: nothing stays live, not even the adapter.
  reply = h.Control("POST", "/v1/connect",
                    R"({"config_path":")" + cfg.string() + R"(","type":"veltovpn"})");
  EXPECT_NE(Status(reply), 200) << reply;
  EXPECT_NE(reply.find("\r\n\r\n{\"error\":\"network default route is unavailable\"}"),
            std::string::npos)
      << reply << h.DaemonLogFile();
  EXPECT_NE(h.InNamespace({"ip", "link", "show", "Velto"}).code, 0);
  // The settings file of the attempt: the owner's only, every secret redacted.
  std::optional<fs::path> spec;
  for (const auto& e : fs::recursive_directory_iterator(h.dir())) {
    if (e.path().filename() == "spec.json" && e.path().parent_path().filename() == "veltovpn") {
      spec = e.path();
    }
  }
  ASSERT_TRUE(spec);
  struct stat st {};
  ASSERT_EQ(::stat(spec->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  boost::json::value file = boost::json::parse(velto::testing::ReadFile(*spec));
  const boost::json::object& secrets = file.at("veltovpn").at("secrets").as_object();
  EXPECT_TRUE(secrets.contains("auth_key")) << file;
  for (const auto& [key, value] : secrets) {
    EXPECT_EQ(value.as_string(), "[REDACTED]") << key;
  }
  reply = h.Control("GET", "/v1/status");
  EXPECT_EQ(reply.find("\"connected_source\""), std::string::npos) << reply;
  EXPECT_TRUE(Eventually([&] { return fetch("--socks5-hostname").code != 0; }));
}

// A legacy (ss_version 35) file: the daemon builds the legacy endpoint from it and the local
// proxy's streams go to the legacy node, whose replies must open on the client's side.
TEST(DaemonConnect, ALegacyConfigurationFileServesTheLocalProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  DaemonHarness h;
  ASSERT_FALSE(h.Prepare());
  ASSERT_FALSE(h.WriteState({"--transport", "proxy"}));
  ASSERT_FALSE(h.AddAddress("10.77.0.1/32"));
  ASSERT_FALSE(h.StartHTTP({{"index.html", "hello through the legacy tunnel\n"}}, "10.77.0.1"));
  ASSERT_FALSE(h.StartLegacyNode());
  ASSERT_NO_FATAL_FAILURE(
      StartAndConnect(h, h.dir() / "files/legacy.json", LegacyNodeConfig(h.legacyNodePort())));
  const std::string page = "http://10.77.0.1:" + std::to_string(h.httpPort()) + "/";
  for (const std::string how : {"--socks5-hostname", "-x"}) {
    RunOutcome got = h.InNamespace({"curl", "-sS", "--max-time", "20", how, h.listen(), page});
    EXPECT_EQ(got.out, "hello through the legacy tunnel\n")
        << how << ": " << got.err << h.DaemonLogFile();
  }
  // A datagram through the SOCKS5 UDP relay to the node's echo target comes back: the node opens
  // what the daemon sealed with the key it derived from the public key text, and the other way.
  const std::string udp_script =
      "printf 'greet 0\\nrequest 3 1 0.0.0.0 0\\nudp a\\nsendto a 1 127.0.0.1 " +
      std::to_string(h.legacyNodeEchoPort()) + " datagram\\nrecv a\\n' | /usr/bin/python3 " +
      (velto::testing::SourceDir() / "tests/support/socks5_client.py").string() + " --proxy " +
      h.listen();
  RunOutcome udp = h.InNamespace({"sh", "-c", udp_script});
  EXPECT_NE(
      udp.out.find("\nfrom 1 127.0.0.1 " + std::to_string(h.legacyNodeEchoPort()) + " datagram\n"),
      std::string::npos)
      << udp.out << udp.err << h.DaemonLogFile();
  // Both went through the node: the first request of a stream carried the account's auth header,
  // the client took up the node's ephemeral reply key, and the node relayed the datagram.
  std::string events;
  for (const std::string& l : velto::testing::ReadLines(h.legacyNodeEvents())) events += l + "\n";
  EXPECT_NE(events.find("\"uid\": 4242"), std::string::npos) << events;
  EXPECT_NE(events.find("\"ephemeral_ack\""), std::string::npos) << events;
  EXPECT_NE(events.find("{\"event\": \"udp\""), std::string::npos) << events;
  EXPECT_EQ(Status(h.Control("POST", "/v1/disconnect")), 200);
}

}  // namespace
}  // namespace velto::e2e
