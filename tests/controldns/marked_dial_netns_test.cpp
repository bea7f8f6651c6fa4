// The daemon's backend HTTP client and its control-plane dialer under the kill switch, in a
// client namespace with a peer: with the socket mark hook they reach the peer over both
// families; without it they are refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/clock.h"
#include "controldns/dialer.h"
#include "engine/firewall/guards.h"
#include "http/http.h"
#include "sockets/socketopt/socketopt.h"
#include "support/killswitch_netns.h"
#include "support/netns.h"

namespace velto::controldns {
namespace {

namespace asio = boost::asio;

// Makes one GET with a client built for this call and yields the HTTP status. A status such as 404
// would still count as success; only a failed exchange gives an error.
asio::awaitable<Result<int>> Get(socketopt::SocketControlFunc control, std::string url) {
  http::Client client({.timeout = std::chrono::seconds(10),
                       .socket_control = std::move(control),
                       .clock = &SystemClock::Default()});
  http::Request req{.method = "GET", .url = url};
  Result<http::Response> resp = co_await client.Do(Context::Background(), std::move(req));
  // Runs before the result is looked at, so both the error and the success path leave no idle
  // connection behind.
  client.CloseIdleConnections();
  if (!resp) co_return Fail(resp.error());
  co_return resp->status_code;
}

// Dials TCP first and UDP second, then exchanges one DNS query over the UDP socket. The first step
// to fail ends the run with its error, so UDP is tried only once TCP has connected.
asio::awaitable<Result<int>> DialBoth(socketopt::SocketControlFunc control, std::string tcp,
                                      std::string udp) {
  // A null hook picks the default constructor, so the dialer is never handed an empty function.
  auto d = control ? std::make_shared<SystemNetworkDialer>(control)
                   : std::make_shared<SystemNetworkDialer>();
  auto ex = co_await asio::this_coro::executor;
  Result<asio::ip::tcp::socket> t = co_await d->DialContext(Context::Background(), ex, "tcp", tcp);
  if (!t) co_return Fail(t.error());
  Result<asio::ip::udp::socket> u = co_await d->DialUDP(Context::Background(), ex, udp);
  if (!u) co_return Fail(u.error());
  // A DNS query for ks.test. IN A, and its answer.
  const unsigned char q[] = {0x12, 0x34, 1, 0,   0,   1,   0,   0, 0, 0, 0, 0, 2,
                             'k',  's',  4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  boost::system::error_code ec;
  u->send(asio::buffer(q), 0, ec);
  if (ec) co_return Fail(Error::FromCode(ec));
  unsigned char buf[512];
  // redirect_error stores a failed receive in ec instead of throwing, so it comes back as a Result
  // like the other failures.
  size_t n =
      co_await u->async_receive(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Fail(Error::FromCode(ec));
  // The reply's length stands for success; its contents are not examined.
  co_return int(n);
}

TEST(MarkedDialNetns, HookedClientsPassTheKillSwitchAndOthersDoNot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
  auto net = testing::KillSwitchNet::Create();
  ASSERT_TRUE(net) << net.error().Message();
  std::unique_ptr<firewall::Engine> engine = firewall::NewNftablesEngine();
  // nftables rules belong to a network namespace, so the switch is enabled from inside the
  // client's. The guard is destroyed when the lambda returns, and the checks below rely on the
  // rules staying in place after that.
  Status on = testing::RunInNamespace(&(*net)->client(), [&]() -> Status {
    firewall::KillSwitchGuard g(*engine);
    return g.Enable(Context::Background(), {.Enabled = true}).Err ? Fail(Error::New("enable"))
                                                                  : Status{};
  });
  ASSERT_TRUE(on) << on.error().Message();

  testing::NamespaceLoop loop(&(*net)->client());
  // entered() holds an error, so false means the loop is in the client namespace. Without this
  // check the dials could start from the wrong one.
  ASSERT_FALSE(loop.entered()) << loop.entered().Message();
  const socketopt::SocketControlFunc mark = socketopt::ServiceMarkControl();
  // The IPv6 literal keeps its brackets because both the URL and the "host:port" strings are built
  // by appending to it.
  for (const char* host : {"198.51.100.2", "[2001:db8:77::2]"}) {
    std::string url = std::string("http://") + host + "/";
    Result<int> marked = loop.Run(Get(mark, url));
    ASSERT_TRUE(marked) << host << ": " << marked.error().Message();
    EXPECT_EQ(*marked, 200) << host;
    // The marked request has just succeeded against the same URL, so a failure here comes from the
    // missing mark and not from a dead peer.
    EXPECT_FALSE(loop.Run(Get(nullptr, url))) << host;

    std::string h(host);
    Result<int> dialed = loop.Run(DialBoth(mark, h + ":80", h + ":53"));
    EXPECT_TRUE(dialed) << host << ": " << dialed.error().Message();
    EXPECT_FALSE(loop.Run(DialBoth(nullptr, h + ":80", h + ":53"))) << host;
  }
}

}  // namespace
}  // namespace velto::controldns
