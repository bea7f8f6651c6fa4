// The control-plane dialer for real: in the client namespace, with a TUN carrying the four
// half-default routes, a request through the dialer the daemon hands the backend client reaches
// an HTTP server in the internet namespace while the dialer is active, its ICMP sockets are bound
// to the veth, and the control-plane resolver keeps only the families the dialer supports.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "controldns/controldns.h"
#include "daemon/run/control_plane_dialer.h"
#include "daemon/run/run.h"
#include "support/http_server.h"
#include "support/netns.h"
#include "support/temp_store.h"
#include "support/test_support.h"

#ifndef SO_BINDTOIFINDEX
// Some libc headers lack this Linux socket option, so its number is supplied here; the guard
// leaves a definition from the header in force.
#define SO_BINDTOIFINDEX 62
#endif

namespace velto::daemon {
namespace {

namespace ip = boost::asio::ip;
using velto::testing::NamespaceLoop;
using velto::testing::TestTun;
using velto::testing::Topology;

// gtest builds a new instance of this fixture for each test, so routes and sockets don't carry
// over between them. The member order matters: loop holds a pointer to the topology's client
// namespace and is declared after topo and tun, so it is destroyed before both.
class ControlPlaneDialerNamespace : public ::testing::Test {
 protected:
  // A skip or a fatal assertion here keeps the test body from running, so the bodies use topo, tun
  // and loop without checking them for null.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
    auto t = Topology::Create();
    ASSERT_TRUE(t) << t.error().Message();
    topo = std::move(*t);
    auto tn = TestTun::Open(topo->client(), "tun0");
    ASSERT_TRUE(tn) << tn.error().Message();
    tun = std::move(*tn);
    ASSERT_TRUE(
        topo->client().RunBatch("route add 0.0.0.0/1 dev tun0\nroute add 128.0.0.0/1 dev tun0\n"
                                "route add ::/1 dev tun0\nroute add 8000::/1 dev tun0\n"));
    veth = topo->IfIndex("veth0");
    loop = std::make_unique<NamespaceLoop>(&topo->client());
    ASSERT_FALSE(loop->entered());
  }
  // These stand for the physical default routes a network monitor would report. The tests pass
  // them to setState by hand, so which families count as available is decided by each test and not
  // by the namespace's real routes.
  netmon::DefaultRoute v4() const { return {4, "veth0", veth, "10.60.1.1"}; }
  netmon::DefaultRoute v6() const { return {6, "veth0", veth, "fd60:1::1"}; }

  std::unique_ptr<Topology> topo;
  std::unique_ptr<TestTun> tun;
  std::unique_ptr<NamespaceLoop> loop;
  int veth = 0;
};

// The reply alone wouldn't show which way the traffic went, so the test also reads the bound
// interface back from each socket with getsockopt and compares it with the veth's index.
TEST_F(ControlPlaneDialerNamespace, RequestReachesTheInternetAndICMPIsBound) {
  std::unique_ptr<velto::testing::LoopbackHTTPServer> server;
  ASSERT_TRUE(velto::testing::RunInNamespace(&topo->internet(), [&]() -> Status {
    // A socket belongs to the network namespace of the thread that creates it, so the server has
    // to be constructed inside this callback to listen on the internet side.
    server = std::make_unique<velto::testing::LoopbackHTTPServer>("hello", false,
                                                                  velto::testing::kInternetHostV4);
    return {};
  }));
  // The dialer the daemon hands the backend client when no stand-in is given, through the
  // backend environment it builds.
  velto::testing::TempDir dir;
  config::Paths paths = velto::testing::StorePathsIn(dir.path());
  auto state = std::make_shared<netconfig::ControlPlaneDialerState>();
  RunOptions opts{.clock = &SystemClock::Default()};
  // The test keeps its own pointer to the state, so the setState call further down changes what
  // the already installed dialer does.
  opts.controlPlaneNetworkDialer = controlPlaneNetworkDialerOver(state);
  // The request goes to a literal address, so no resolver is needed and the factory returns null.
  opts.newControlPlaneHostResolver = [](std::shared_ptr<apiutil::NetworkDialer>,
                                        const config::Paths&) { return nullptr; };
  apiutil::BackendEnv env = apiutil::ServiceBackendEnv(SystemClock::Default());
  RestoreFunc restore = installControlPlaneHostResolver(Context::Background(), paths, env, opts);
  auto dialer = std::dynamic_pointer_cast<ControlPlaneNetworkDialer>(env.dialer);
  ASSERT_TRUE(dialer);
  EXPECT_EQ(dialer->state(), state);
  (void)state->setState(true, v4(), std::nullopt);

  const std::string address =
      netaddr::JoinHostPort(velto::testing::kInternetHostV4, server->port());
  // The coroutine gets what it uses as parameters, because those are copied into its frame and
  // outlast a suspension, while captures would live in the closure object.
  std::string reply =
      loop->Run([](std::shared_ptr<ControlPlaneNetworkDialer> d, std::string addr,
                   boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::string> {
        Result<ip::tcp::socket> s = co_await d->DialContext(Context::Background(), ex, "tcp", addr);
        // A failed dial comes back as text; its first word, "dial:", then fails the index
        // comparison below and the whole message is printed.
        if (!s) co_return "dial: " + s.error().Message();
        int bound = 0;
        socklen_t len = sizeof(bound);
        ::getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &len);
        const std::string req = "GET / HTTP/1.1\r\nHost: backend\r\n\r\n";
        boost::system::error_code ec;
        co_await boost::asio::async_write(
            *s, boost::asio::buffer(req),
            boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        std::string body;
        char buf[512];
        // The loop ends on the first read error, end of stream included, so it depends on the
        // server closing the connection after its response.
        for (;;) {
          size_t n = co_await s->async_read_some(
              boost::asio::buffer(buf),
              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
          body.append(buf, n);
          if (ec) break;
        }
        co_return std::to_string(bound) + " " + body;
      }(dialer, address, loop->strand()));
  // The reply starts with the interface index and a space: with index 5 it reads "5 HTTP/1.1 ...",
  // and the part before the first space is "5".
  EXPECT_EQ(reply.substr(0, reply.find(' ')), std::to_string(veth));
  EXPECT_NE(reply.find("hello"), std::string::npos) << reply;
  EXPECT_EQ(server->requests(), 1);

  // The node-ping sockets, opened on the client namespace's loop, are bound to the veth.
  std::vector<int> bound =
      loop->Run([](std::shared_ptr<ControlPlaneNetworkDialer> d,
                   boost::asio::any_io_executor ex) -> boost::asio::awaitable<std::vector<int>> {
        std::vector<int> out;
        for (auto [network, local] :
             {std::pair{"ip4:icmp", "0.0.0.0"}, std::pair{"ip6:ipv6-icmp", "::"}}) {
          Result<ip::icmp::socket> s = d->ListenPacket(Context::Background(), ex, network, local);
          // Starting at -1 keeps a socket that couldn't be opened apart from one that is open but
          // unbound, which reads back as 0.
          int b = -1;
          socklen_t len = sizeof(b);
          if (s) ::getsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTOIFINDEX, &b, &len);
          out.push_back(b);
        }
        co_return out;
      }(dialer, loop->strand()));
  // IPv4 has the physical route; IPv6 none while only the IPv4 primary is known: left unbound.
  EXPECT_EQ(bound, (std::vector<int>{veth, 0}));

  restore();
}

// Both lookups fail, and the test tells them apart by the error: an IPv6-only resolver has no
// endpoints left while just IPv4 is known, and has some to try once the IPv6 route is set.
TEST_F(ControlPlaneDialerNamespace, ResolverKeepsOnlyTheFamiliesOfThePrimary) {
  auto state = std::make_shared<netconfig::ControlPlaneDialerState>();
  auto dialer = std::make_shared<ControlPlaneNetworkDialer>(state);
  // A resolver whose only servers are IPv6 (nothing answers there: a refusal is an answer too).
  controldns::ControlPlaneResolver six{
      .Name = "six", .TLSHostname = "dns.test", .IPv6 = {ip::make_address_v6("fd60:1::1")}};
  // Each call builds a new resolver, so nothing remembered from the first lookup can affect the
  // second. The dialer is shared, which is how the changed state reaches it.
  auto lookup = [&]() {
    auto r = controldns::NewResolver({.Resolvers = {six},
                                      .SystemDNSEndpoints = {},
                                      .UserDNSEndpoints = {},
                                      .NetworkDialer = dialer,
                                      .clock = &SystemClock::Default()});
    return loop->Run([](std::shared_ptr<controldns::Resolver> res)
                         -> boost::asio::awaitable<Result<std::vector<ip::address>>> {
      co_return co_await res->LookupIPAddr(Context::Background(), "api.velto.test");
    }(r));
  };
  (void)state->setState(true, v4(), std::nullopt);
  Result<std::vector<ip::address>> v4only = lookup();
  ASSERT_FALSE(v4only);
  EXPECT_NE(v4only.error().Message().find("no resolver endpoints"), std::string::npos)
      << v4only.error().Message();

  (void)state->setState(true, v4(), v6());
  Result<std::vector<ip::address>> both = lookup();
  ASSERT_FALSE(both);
  // The search covers the "dot:" tier alone, since the server given above should now count there;
  // the lookup may still fail for other reasons.
  EXPECT_EQ(both.error().Message().find("dot: no resolver endpoints"), std::string::npos)
      << both.error().Message();
}

}  // namespace
}  // namespace velto::daemon
