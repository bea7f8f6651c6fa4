// Every way a TCP flow leaves the runtime, through the real stack with real clients and
// servers: the tunnel (the fake tunnel dialer's loopback servers), direct (a server in the
// "internet" namespace), refusals, DNS over TCP answered here, and the DNS fail-closed rule.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "netaddr/prefix.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

// Two web servers: "direct" in the internet namespace on 8080 (its access log in a file), and
// "proxied" on the client side's loopback for the fake tunnel.
struct Servers {
  testing::TempDir dir;
  Child direct, proxied;
  int proxied_port = 18081;

  explicit Servers(VPN& v) {
    std::filesystem::create_directories(dir / "direct");
    std::filesystem::create_directories(dir / "proxied");
    std::ofstream(dir / "direct" / "page") << "direct page";
    std::ofstream(dir / "proxied" / "page") << "proxied page";
    direct = Child(
        testing::Spawn(v.f->internet().Wrap({"/usr/bin/python3", "-m", "http.server", "8080",
                                             "--bind", "::", "-d", (dir / "direct").string()}),
                       dir / "direct.log"));
    proxied = Child(testing::Spawn(
        v.f->client().Wrap({"/usr/bin/python3", "-m", "http.server", std::to_string(proxied_port),
                            "--bind", "127.0.0.1", "-d", (dir / "proxied").string()})));
    EXPECT_TRUE(testing::Eventually([&] {
      return Exit(v.f->internet().Wrap(
                 {"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:8080/page"})) == 0 &&
             Exit(v.f->client().Wrap(
                 {"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:18081/page"})) == 0;
    }));
  }
};

class DispatchNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
  }
};

TEST_F(DispatchNetns, TCPDispatchTable) {
  auto classifier = DirectAndBlockRules({"10.99.0.2/32"}, {"10.99.1.66/32"});
  split::FakeIPStore store = FakeIPPool();
  auto v = StartVPN({.split = classifier, .fakeIP = store});
  ASSERT_TRUE(v);
  Servers srv(*v);
  for (const std::string& t : {"10.99.1.1:8081", "fd99:1::1:8081", "10.99.0.2:853"}) {
    v->tunnel->Map(t, srv.proxied_port);
  }

  struct Case {
    std::string where, url;
    int exit;
    std::string body, line;
  } cases[] = {
      {"proxied IPv4", "http://10.99.1.1:8081/page", 0, "proxied page", ""},
      {"proxied IPv6", "http://[fd99:1::1]:8081/page", 0, "proxied page", ""},
      {"direct", "http://10.99.0.2:8080/page", 0, "direct page",
       "DEBUG split tcp direct destination=10.99.0.2:8080 rule=custom-direct source=custom"},
      {"block", "http://10.99.1.66/", 7, "",
       "DEBUG split tcp block destination=10.99.1.66:80 rule=custom-block source=custom"},
      {"unmapped fake IP", "http://198.18.0.77/", 7, "",
       "DEBUG split tcp fake-ip blocked reason=unmapped_fake_ip"},
      {"port 853 decided direct", "http://10.99.0.2:853/page", 0, "proxied page",
       "DEBUG split tcp dns fail-closed destination=10.99.0.2:853 rule=custom-direct "
       "source=custom"},
      {"failed open", "http://10.99.1.2:8082/", 7, "",
       "DEBUG proxy tcp open failed err=other dst=10.99.1.2:8082"},
      {"failed dial", "http://10.99.0.2:8089/", 7, "",
       "destination=10.99.0.2:8089 network=tcp4 elapsed_ms="},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const auto out = srv.dir / ("out" + std::to_string(n++));
    EXPECT_EQ(Exit(v->f->client().Wrap(
                  {"curl", "-sS", "-g", "--connect-timeout", "20", "-o", out.string(), c.url})),
              c.exit)
        << c.where;
    if (c.exit == 0) EXPECT_EQ(ReadFile(out), c.body) << c.where;
    if (!c.line.empty()) EXPECT_TRUE(v->logs.WaitFor(c.line)) << c.where << "\n" << v->logs.All();
  }
  // The tunnel saw each proxied target in its encoding.
  std::vector<protocol::TargetAddr> targets = v->tunnel->Targets();
  auto has = [&](uint8_t type, std::string host, int port) {
    for (const auto& t : targets) {
      if (t.AddrType == type && t.Host == host && t.Port == port) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(1, "10.99.1.1", 8081));
  EXPECT_TRUE(has(4, "fd99:1::1", 8081));
  EXPECT_TRUE(has(1, "10.99.0.2", 853)) << "DNS over TLS never leaves directly";
  EXPECT_FALSE(has(1, "10.99.1.66", 80)) << "a refused flow opens nothing";
  // The direct server saw the veth's address.
  EXPECT_TRUE(testing::Eventually([&] {
    return ReadFile(srv.dir / "direct.log").find("10.99.0.1 - -") != std::string::npos;
  })) << ReadFile(srv.dir / "direct.log");
  EXPECT_TRUE(v->logs.HasPrefix("DEBUG split tcp direct dial failed client=198.19.0.1:"));
  // A block and a fake-IP refusal are no failed flows. A failed flow's line comes after its
  // dial's, which is all the loop above waited for.
  EXPECT_TRUE(testing::Eventually([&] {
    return v->logs.Count("tcp flow failed source=198.19.0.1:") >= 2u;
  })) << v->logs.All();
  EXPECT_EQ(v->logs.Count("tcp flow failed source=198.19.0.1:"), 2u)
      << "only the failed open and the failed dial\n"
      << v->logs.All();

  // Port 53 with a router offering DNS over TCP: answered here, whatever the rules say.
  Result<std::string> dig = testing::OutputIn(
      v->f->client(), {"dig", "+tcp", "+short", "+time=10", "+tries=1", "@10.99.0.2", "a.test"});
  ASSERT_TRUE(dig) << dig.error().Message();
  EXPECT_EQ(*dig, "192.0.2.53\n");
  EXPECT_EQ(v->router->Queries().size(), 1u);
}

TEST_F(DispatchNetns, Port53WithoutTCPRouterFailsClosedToTheTunnel) {
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  auto v = StartVPN({.split = classifier, .router = false});
  ASSERT_TRUE(v);
  Servers srv(*v);
  v->tunnel->Map("10.99.0.2:53", srv.proxied_port);
  const auto out = srv.dir / "out";
  EXPECT_EQ(
      Exit(v->f->client().Wrap({"curl", "-sS", "-o", out.string(), "http://10.99.0.2:53/page"})),
      0);
  EXPECT_EQ(ReadFile(out), "proxied page");
  EXPECT_TRUE(v->logs.HasLine(
      "DEBUG split tcp dns fail-closed destination=10.99.0.2:53 rule= source=default"))
      << v->logs.All();
  EXPECT_TRUE(v->direct->Calls().empty());
}

TEST_F(DispatchNetns, SessionOperationsLeaveARunningProxiedFlow) {
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Proxy;
  auto v = StartVPN({.split = classifier});
  ASSERT_TRUE(v);
  Servers srv(*v);
  std::string big(600000, 'b');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 23);
  std::ofstream(srv.dir / "proxied" / "big") << big;
  v->tunnel->Map("10.99.1.1:8081", srv.proxied_port);
  const auto out = srv.dir / "big.out";
  Child curl(testing::Spawn(v->f->client().Wrap(
      {"curl", "-sS", "--limit-rate", "300k", "-o", out.string(), "http://10.99.1.1:8081/big"})));
  ASSERT_TRUE(testing::Eventually([&] {
    return v->tunnel->Targets().size() == 1 && v->f->stack().RuntimeDiagnostics().TCPActive == 1;
  }));
  v->rt->ResetSessions();
  v->rt->RotateDNSRouter();
  v->rt->RefreshEgressAfterNetworkChange();
  v->rt->RefreshIdleEgressAfterNetworkChange();
  v->rt->CloseDirectSessions();
  EXPECT_EQ(testing::WaitExit(std::exchange(curl.pid, -1)), 0);
  EXPECT_TRUE(ReadFile(out) == big) << ReadFile(out).size();
  EXPECT_EQ(v->tunnel->Calls("ResetSessions"), 1);
  EXPECT_EQ(v->tunnel->Calls("CloseIdleSessions"), 2);
  EXPECT_EQ(v->router->Calls("RotateTransports"), 1);
  EXPECT_EQ(v->logs.Count("tcp flow failed"), 0u) << v->logs.All();
}

// A flow's socket on the stack's side only reaches the application through the TUN: it runs a
// loss-based congestion control even where the machine's default paces (bbr), for a relayed
// flow and a direct one alike. The downloads are far larger than every buffer on their way, so
// both flows are still open when the sockets are looked at; the curls end with the test.
TEST_F(DispatchNetns, AcceptedFlowsDoNotPace) {
  auto classifier = DirectAndBlockRules({"10.99.0.2/32"}, {});
  auto v = StartVPN({.split = classifier});
  ASSERT_TRUE(v);
  Servers srv(*v);
  for (const char* d : {"proxied", "direct"}) {
    std::ofstream(srv.dir / d / "big").close();
    std::filesystem::resize_file(srv.dir / d / "big", 256 << 20);  // sparse: reads as zeros
  }
  v->tunnel->Map("10.99.1.1:8081", srv.proxied_port);
  const std::string urls[] = {"http://10.99.1.1:8081/big", "http://10.99.0.2:8080/big"};
  std::vector<Child> curls;
  for (const std::string& url : urls) {
    curls.emplace_back(testing::Spawn(
        v->f->client().Wrap({"curl", "-sS", "--limit-rate", "100k", "-o", "/dev/null", url})));
  }
  ASSERT_TRUE(testing::Eventually(
      [&] { return v->f->stack().RuntimeDiagnostics().TCPActive == std::size(urls); }));
  // The control is chosen just after the stack counts the flow, so the sockets are looked at
  // until both show one (or the wait ends with what they last showed).
  std::string last;
  auto unpaced = [&] {
    Result<std::string> ss = testing::OutputIn(
        v->f->client(), {"ss", "-tinH", "state", "established", "src", "198.19.255.1"});
    if (!ss) {
      last = ss.error().Message();
      return false;
    }
    last = *ss;
    // One line per socket, then its details on a line that starts with white space.
    size_t found = 0;
    std::istringstream lines(*ss);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || (line[0] != ' ' && line[0] != '\t')) continue;
      line += " ";
      if (line.find(" cubic ") == std::string::npos && line.find(" reno ") == std::string::npos) {
        return false;
      }
      ++found;
    }
    return found == std::size(urls);
  };
  EXPECT_TRUE(testing::Eventually(unpaced)) << last;
}

}  // namespace
}  // namespace velto::veltovpn
