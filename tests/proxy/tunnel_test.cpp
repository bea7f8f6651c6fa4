// The proxy in front of the real tunnel client: SOCKS5 and HTTP requests for a name, through a v36
// tunnel to the Python v36 node, which maps that name to a loopback origin.
#include <gtest/gtest.h>

#include "engine/veltosocks/veltosocks.h"
#include "noise/noise.h"
#include "proxy_fixture.h"
#include "support/noise_keys.h"
#include "support/testnode.h"
#include "support/v36_node_args.h"
#include "v36/config.h"

namespace velto::proxy {
namespace {

using namespace velto::proxy::testing;
using velto::testing::LoopbackHTTPServer;
using velto::testing::NodeKey;

// The v36 node (tests/support/testnode/v36_server.py) with this build's protocol texts, its
// `--map` names sent to loopback ports.
class V36Node {
 public:
  explicit V36Node(const std::vector<std::string>& maps) {
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (velto::testing::SourceDir() / "tests/support/testnode/v36_server.py").string(),
        "--port",
        "0",
        "--port-file",
        (dir_ / "port").string(),
        "--events",
        events()};
    for (std::string& a : velto::testing::NodeKeyAndTextArgs()) argv.push_back(std::move(a));
    for (const std::string& m : maps) argv.insert(argv.end(), {"--map", m});
    pid_ = velto::testing::Spawn(argv);
    if (velto::testing::WaitForPath(dir_ / "port")) {
      port_ = std::stoi(velto::testing::ReadFile(dir_ / "port"));
    }
  }
  ~V36Node() {
    if (pid_ > 0) velto::testing::WaitExit(pid_, std::chrono::milliseconds(1));
  }
  int port() const { return port_; }
  std::string events() const { return (dir_ / "events").string(); }
  // The node's "open" events so far.
  std::vector<std::string> Opens() const {
    std::vector<std::string> out;
    for (std::string& l : velto::testing::ReadLines(events())) {
      if (l.find("\"event\": \"open\"") != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }

 private:
  velto::testing::TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

veltosocks::EndpointConfig V36Config(int port) {
  veltosocks::EndpointConfig c;
  c.SSVersion = 36;
  c.Server = "127.0.0.1";
  c.ServerCandidates = {"127.0.0.1"};
  c.ServerPort = port;
  const noise::Key pub = NodeKey().public_key;
  c.ServerPublicKey.assign(pub.begin(), pub.end());
  c.AuthUID = 4242;
  for (int i = 0; i < 24; i++) c.AuthKey.push_back(static_cast<uint8_t>(0xa0 + i));
  return c;
}

TEST_F(ProxyTest, SOCKS5AndHTTPThroughTheV36Tunnel) {
  LoopbackHTTPServer origin("through the tunnel\n");
  V36Node node({Sprintf("origin.test=%d", origin.port())});
  ASSERT_GT(node.port(), 0) << "v36 node did not start";
  auto client = veltosocks::NewClient(loop_.executor(), nullptr, V36Config(node.port()),
                                      SystemClock::Default());
  ASSERT_TRUE(client) << client.error().Message();
  Start(*client);
  const std::string p = std::to_string(port_);

  EXPECT_EQ(Curl("--socks5-hostname 127.0.0.1:" + p + " http://origin.test/s"),
            "through the tunnel\n");
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + p + " 'http://origin.test/h?x=1'"),
            "through the tunnel\n");
  ASSERT_TRUE(origin.WaitForRequests(2));
  EXPECT_TRUE(origin.received()[0].starts_with("GET /s HTTP/1.1\r\nHost: origin.test\r\n"))
      << origin.received()[0];
  EXPECT_TRUE(origin.received()[1].starts_with("GET /h?x=1 HTTP/1.1\r\nHost: origin.test\r\n"))
      << origin.received()[1];
  // The node was asked for the name, not for a loopback address.
  std::vector<std::string> opens = node.Opens();
  ASSERT_EQ(opens.size(), 2u);
  for (const std::string& o : opens) {
    EXPECT_NE(o.find("\"host\": \"origin.test\", \"port\": 80"), std::string::npos) << o;
  }
  // The runtime reads the tunnel client's own candidate counters.
  auto diag = rt_->RuntimeDiagnostics();
  EXPECT_EQ(diag.TCPCandidates, 1);
  EXPECT_EQ(diag.TCPPreferredCandidate, 1);

  rt_->Close();
  rt_.reset();
  EXPECT_TRUE(loop_.Run((*client)->Close()));
}

}  // namespace
}  // namespace velto::proxy
