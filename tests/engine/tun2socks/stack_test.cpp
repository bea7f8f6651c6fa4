// The stack without a link: it builds, refuses injection, and needs a handler; a flow's
// connection runs its close operation once however often it is closed.
#include "engine/tun2socks/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "support/io_loop.h"

namespace velto::tun2socks {
namespace {

// Exercises stack construction and flow-connection closing without a tunnel device. The empty
// handler exists only to satisfy the constructor's check, so the stack can be built, asked to
// inject a datagram, then closed and waited on. The second test wraps an accepted loopback socket
// in a connection labelled with an unrelated flow.
class NullHandler final : public TransportHandler {
 public:
  void HandleTCP(std::shared_ptr<TCPRequest>) override {}
  void HandleUDP(std::shared_ptr<UDPConn>) override {}
};

TEST(Stack, WithoutALinkEndpointBuildsAndRefusesInjection) {
  FakeClock clock;
  auto none = NewStack(nullptr, nullptr, {.clock = &clock});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "tun2socks transport handler is required");
  auto st = NewStack(std::make_shared<NullHandler>(), nullptr, {.clock = &clock});
  ASSERT_TRUE(st) << st.error().Message();
  const uint8_t payload[] = {1};
  Status inj = (*st)->InjectUDP(packet::MakeAddrPort("192.0.2.1", 53),
                                packet::MakeAddrPort("10.0.0.2", 4000), payload);
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().Message(), "tun2socks stack has no link endpoint");
  EXPECT_EQ((*st)->RuntimeDiagnostics().TCPActive, 0);
  (*st)->Close();
  (*st)->Wait();
}

TEST(Stack, AFlowConnectionRunsItsCloseOperationOnce) {
  velto::testing::IoLoop loop;
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor acc(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(loop.executor());
  // The blocking connect can finish before accept is called, because the kernel completes the
  // handshake from the listen backlog; one thread therefore suffices.
  client.connect(acc.local_endpoint());
  int closes = 0;
  packet::FlowID flow{.Protocol = packet::kProtocolTCP,
                      .Source = packet::MakeAddrPort("198.19.0.1", 40000),
                      .Destination = packet::MakeAddrPort("192.0.2.1", 443)};
  {
    auto c = std::make_shared<TCPConn>(acc.accept(), flow, [&] { ++closes; });
    // The ends come from the flow, not the loopback socket, and are swapped: the flow's
    // destination is the local address.
    EXPECT_EQ(c->LocalAddr().String(), "192.0.2.1:443");
    EXPECT_EQ(c->RemoteAddr().String(), "198.19.0.1:40000");
    EXPECT_TRUE(c->FlowID() == flow);
    EXPECT_TRUE(c->Close());
    EXPECT_FALSE(c->Close());
    (void)c->Abort();
  }
  // Checked after the block, so dropping the local reference is covered too.
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace velto::tun2socks
