// SOCKS5 as a client other than curl speaks it: method lists, BIND and UDP ASSOCIATE with its
// datagrams, through the Python client.
#include <gtest/gtest.h>

#include "proxy_fixture.h"

namespace velto::proxy {
namespace {

using namespace velto::proxy::testing;

std::string Dropped(int port) {
  return Sprintf("WARN drop udp packet without active association source=127.0.0.1:%d", port);
}

TEST_F(ProxyTest, SOCKS5MethodsAndCommands) {
  auto d = NewTunnel(loop_.executor());
  Start(d);
  struct Case {
    std::string where, greet, greeted, request, answer, log;
  } cases[] = {
      {"user name method only", "greet 2", "method ff", "end", "end ",
       "local proxy session ended: socks5 no-auth method not offered"},
      {"no-auth among others", "greet 2,1,0", "method 00", "request 2 1 192.0.2.1 80",
       "reply 7 1 0.0.0.0 0", "unsupported socks command 2"},
      {"BIND with address type 5", "greet 0", "method 00", "rawrequest 05020005",
       "reply 8 1 0.0.0.0 0", "unsupported address type 5"},
      {"UDP ASSOCIATE on a stream-only dialer", "greet 0", "method 00", "request 3 1 0.0.0.0 0",
       "reply 7 1 0.0.0.0 0", "udp associate is not available"},
  };
  for (const Case& c : cases) {
    SOCKS5Client cl(port_);
    EXPECT_EQ(cl.Ask(c.greet), c.greeted) << c.where;
    EXPECT_EQ(cl.Ask(c.request), c.answer) << c.where;
    EXPECT_EQ(cl.Ask("end"), "end ") << c.where;  // nothing more, then the proxy closes
    EXPECT_TRUE(log_.WaitFor(c.log)) << c.where << "\n" << log_.All();
  }
  EXPECT_TRUE(d->Targets().empty());
}

TEST_F(ProxyTest, UDPAssociationTakesOnlyItsClient) {
  UDPEcho echo;
  auto d = NewUDPTunnel(loop_.executor(), echo.port());
  Start(d);
  const std::string relay = Sprintf("reply 0 1 127.0.0.1 %d", port_);

  {  // Declared 0.0.0.0:0: the first parsed datagram from the client's host teaches its port.
    SOCKS5Client c(port_);
    int first = c.UDPPort("first"), second = c.UDPPort("second");
    ASSERT_EQ(c.Ask("greet 0"), "method 00");
    ASSERT_EQ(c.Ask("request 3 1 0.0.0.0 0"), relay);
    // Datagrams that do not parse are dropped and teach nothing.
    EXPECT_EQ(c.Ask("sendraw second 000000"), "ok");
    EXPECT_TRUE(log_.WaitFor("WARN parse socks5 udp packet failed: unexpected EOF")) << log_.All();
    EXPECT_EQ(c.Ask("sendto second 1 192.0.2.1 53 fragment 1"), "ok");
    EXPECT_TRUE(log_.WaitFor("WARN parse socks5 udp packet failed: unsupported socks5 udp frag 1"))
        << log_.All();
    EXPECT_EQ(c.Ask("sendto first 1 192.0.2.1 53 one"), "ok");
    EXPECT_EQ(c.Ask("recv first"), "from 1 192.0.2.1 53 one");
    EXPECT_EQ(c.Ask("sendto first 3 origin.test 5353 two"), "ok");
    EXPECT_EQ(c.Ask("recv first"), "from 3 origin.test 5353 two");
    // Another port of the same host is not taken once the association has learned.
    EXPECT_EQ(c.Ask("sendto second 1 192.0.2.1 53 three"), "ok");
    EXPECT_TRUE(log_.WaitFor(Dropped(second))) << log_.All();
    EXPECT_EQ(rt_->RuntimeDiagnostics().ActiveUDPAssociations, 1);

    // The association lives as long as its control connection.
    EXPECT_EQ(c.Ask("close"), "ok");
    ASSERT_TRUE(Eventually([&] { return rt_->RuntimeDiagnostics().ActiveUDPAssociations == 0; }));
    EXPECT_EQ(c.Ask("sendto first 1 192.0.2.1 53 late"), "ok");
    EXPECT_TRUE(log_.WaitFor(Dropped(first))) << log_.All();
  }
  {  // Declared 127.0.0.1 and a port: only that source.
    SOCKS5Client c(port_);
    int mine = c.UDPPort("mine"), other = c.UDPPort("other");
    ASSERT_EQ(c.Ask("greet 0"), "method 00");
    ASSERT_EQ(c.Ask(Sprintf("request 3 1 127.0.0.1 %d", mine)), relay);
    EXPECT_EQ(c.Ask("sendto other 1 192.0.2.1 53 x"), "ok");
    EXPECT_TRUE(log_.WaitFor(Dropped(other))) << log_.All();
    EXPECT_EQ(c.Ask("sendto mine 4 2001:db8::1 53 y"), "ok");
    EXPECT_EQ(c.Ask("recv mine"), "from 4 2001:db8::1 53 y");
  }
  EXPECT_EQ(d->Opened(), 2u);  // one datagram session per association, opened at its first send
}

// Given a datagram executor, the relay's socket and loop run there: the datagram goes on to its
// session from that executor's thread, and the answer comes back.
TEST_F(ProxyTest, TheUDPRelayRunsOnItsDatagramExecutor) {
  UDPEcho echo;
  velto::testing::IoLoop datagrams;  // outlives the runtime, whose relay socket runs on it
  auto session = std::make_shared<UDPSession>(datagrams.executor(), echo.port(), true);
  auto d = std::make_shared<velto::testing::FakeTunnelUDPDialer>(loop_.executor(),
                                                                 [session] { return session; });
  Options opts;
  opts.DatagramExecutor = datagrams.executor();
  Start(d, "", SystemClock::Default(), opts);
  const std::thread::id datagram_thread = datagrams.Run(
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
  {
    SOCKS5Client c(port_);
    c.UDPPort("u");
    ASSERT_EQ(c.Ask("greet 0"), "method 00");
    ASSERT_EQ(c.Ask("request 3 1 0.0.0.0 0"), Sprintf("reply 0 1 127.0.0.1 %d", port_));
    EXPECT_EQ(c.Ask("sendto u 1 192.0.2.1 53 one"), "ok");
    EXPECT_EQ(c.Ask("recv u"), "from 1 192.0.2.1 53 one");
    EXPECT_EQ(session->SendThread(), datagram_thread);
  }
  rt_->Close();
  rt_.reset();
}

}  // namespace
}  // namespace velto::proxy
