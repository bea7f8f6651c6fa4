// UDP conversations through the real stack with real clients and echo servers: flows shared by
// one client socket, direct and proxied routes, datagrams larger than the TUN's MTU, replies from
// a peer the client never addressed, DNS on port 53 answered by the router whatever the rules
// say, the fail-closed rule for 853, and blocks.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "netaddr/prefix.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

class UDPNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces and /dev/net/tun";
  }
};

TEST_F(UDPNetns, RoutingTable) {
  auto v =
      StartVPN({.split = DirectAndBlockRules({"10.99.0.2/32", "fd99::2/128"}, {"10.99.1.66/32"}),
                .fakeIP = FakeIPPool(),
                .udp = true});
  ASSERT_TRUE(v);
  testing::TempDir dir;
  // Direct: the internet side on 7007 (and 7017, which also answers from 7018); proxied: the
  // client side's loopback on 17007, where the stand-in tunnel sends its mapped targets.
  Child direct(testing::Spawn(v->f->internet().Wrap(
      {"/usr/bin/python3", Script("udpecho.py"), "::", "7007", (dir / "direct.log").string()})));
  Child also(testing::Spawn(v->f->internet().Wrap({"/usr/bin/python3", Script("udpecho.py"), "::",
                                                   "7017", (dir / "also.log").string(), "also"})));
  Child proxied(
      testing::Spawn(v->f->client().Wrap({"/usr/bin/python3", Script("udpecho.py"), "127.0.0.1",
                                          "17007", (dir / "proxied.log").string()})));
  ASSERT_TRUE(testing::Eventually([&] {
    return ReadFile(dir / "direct.log").starts_with("ready") &&
           ReadFile(dir / "also.log").starts_with("ready") &&
           ReadFile(dir / "proxied.log").starts_with("ready");
  }));
  for (const std::string& t :
       {"10.99.1.1:7007", "10.99.1.2:7007", "[fd99:1::1]:7007", "10.99.0.2:853"}) {
    v->datagrams->Map(t, 17007);
  }

  struct Case {
    std::string where;
    std::vector<std::string> args;
    std::string out;
    int opens, direct_sockets;  // new tunnel sessions, new direct sockets
    std::string line;
  } cases[] = {
      {"two destinations from one socket share one flow",
       {"100", "10.99.1.1:7007", "10.99.1.2:7007"},
       "10.99.1.1 7007 100 ok\n10.99.1.2 7007 100 ok\n",
       1,
       0,
       "DEBUG split udp flow client=198.19.0.1:"},
      {"one socket to a direct and a proxied destination gets two flows",
       {"100", "10.99.0.2:7007", "10.99.1.1:7007"},
       "10.99.0.2 7007 100 ok\n10.99.1.1 7007 100 ok\n",
       1,
       1,
       "DEBUG split udp direct destination=10.99.0.2:7007 rule=custom-direct source=custom"},
      {"4,000 bytes whole both ways, direct and proxied",
       {"4000", "10.99.0.2:7007", "10.99.1.1:7007"},
       "10.99.0.2 7007 4000 ok\n10.99.1.1 7007 4000 ok\n",
       1,
       1,
       ""},
      {"IPv6 direct and proxied",
       {"-6", "100", "[fd99::2]:7007", "[fd99:1::1]:7007"},
       "fd99::2 7007 100 ok\nfd99:1::1 7007 100 ok\n",
       1,
       1,
       ""},
      {"a reply from a peer never addressed is injected from that peer",
       {"-r", "2", "100", "10.99.0.2:7017"},
       "10.99.0.2 7017 100 ok\n10.99.0.2 7018 100 ok\n",
       0,
       1,
       ""},
      {"853 decided direct goes through the tunnel",
       {"50", "10.99.0.2:853"},
       "10.99.0.2 853 50 ok\n",
       1,
       0,
       "DEBUG split udp dns fail-closed destination=10.99.0.2:853 rule=custom-direct "
       "source=custom"},
      {"block sends nothing",
       {"-r", "0", "10", "10.99.1.66:7007"},
       "",
       0,
       0,
       "DEBUG split udp block destination=10.99.1.66:7007 rule=custom-block source=custom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const int opens = v->datagrams->Opens();
    const size_t sockets = v->directUDP->Calls().size();
    std::vector<std::string> argv = {"/usr/bin/python3", Script("udpclient.py")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Result<std::string> out = testing::OutputIn(v->f->client(), argv);
    ASSERT_TRUE(out) << c.where << ": " << out.error().Message();
    EXPECT_EQ(*out, c.out) << c.where;
    if (!c.line.empty()) EXPECT_TRUE(v->logs.WaitFor(c.line)) << c.where << "\n" << v->logs.All();
    EXPECT_EQ(v->datagrams->Opens() - opens, c.opens) << c.where;
    EXPECT_EQ(v->directUDP->Calls().size() - sockets, size_t(c.direct_sockets)) << c.where;
  }
  // The direct sockets: the family's network on an ephemeral port, and the echo server saw the
  // veth's addresses.
  for (const std::string& call : v->directUDP->Calls()) {
    EXPECT_TRUE(call.starts_with("udp4 :0 -> 0.0.0.0:") || call.starts_with("udp6 :0 -> [::]:"))
        << call;
    EXPECT_EQ(call.find(":0 -> 0.0.0.0:0"), std::string::npos) << call;
  }
  const std::string log = ReadFile(dir / "direct.log");
  EXPECT_NE(log.find("\n10.99.0.1 "), std::string::npos) << log;
  EXPECT_NE(log.find("\nfd99::1 "), std::string::npos) << log;
  EXPECT_NE(log.find(" 4000\n"), std::string::npos) << "the server got the datagram whole\n" << log;
  for (const std::string& t : v->datagrams->Targets()) {
    EXPECT_NE(t, "10.99.1.66:7007") << "a block sends nothing";
  }

  // Port 53: answered by the router where the rules say direct or block; a fake-IP block first.
  for (const std::string& server : {"10.99.0.2", "10.99.1.66"}) {
    SCOPED_TRACE(server);
    Result<std::string> dig = testing::OutputIn(
        v->f->client(), {"dig", "+short", "+time=10", "+tries=1", "@" + server, "a.test"});
    ASSERT_TRUE(dig) << dig.error().Message();
    EXPECT_EQ(*dig, "192.0.2.53\n") << server;
  }
  const size_t queries = v->router->Queries().size();
  EXPECT_EQ(queries, 2u);
  EXPECT_NE(
      Exit(v->f->client().Wrap({"dig", "+short", "+time=2", "+tries=1", "@198.18.0.77", "a.test"})),
      0);
  EXPECT_TRUE(v->logs.WaitFor("DEBUG split udp fake-ip blocked reason=unmapped_fake_ip"));
  EXPECT_EQ(v->router->Queries().size(), queries) << "an unmapped fake IP reaches no router";
}

}  // namespace
}  // namespace velto::veltovpn
