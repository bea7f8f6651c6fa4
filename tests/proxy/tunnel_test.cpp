// The proxy in front of the real tunnel client: SOCKS5 and HTTP requests for a name, through a v36
// tunnel to the Python v36 node, which maps that name to a loopback origin.
#include <gtest/gtest.h>

#include "engine/veltosocks/veltosocks.h"
#include "noise/noise.h"
#include "proxy_fixture.h"
#include "support/v36_map_node.h"
#include "v36/config.h"

namespace velto::proxy {
namespace {

using namespace velto::proxy::testing;
using velto::testing::LoopbackHTTPServer;

TEST_F(ProxyTest, SOCKS5AndHTTPThroughTheV36Tunnel) {
  LoopbackHTTPServer origin("through the tunnel\n");
  velto::testing::V36MapNode node({Sprintf("origin.test=%d", origin.port())});
  ASSERT_GT(node.port(), 0) << "v36 node did not start";
  auto client =
      veltosocks::NewClient(loop_.executor(), nullptr, velto::testing::V36NodeEndpoint(node.port()),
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
