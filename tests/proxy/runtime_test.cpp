#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include "log/diaglog/diaglog.h"
#include "proxy/proxy.h"
#include "proxy/socks5.h"
#include "proxy_fixture.h"
#include "support/http_server.h"

namespace velto::proxy {
namespace {

using namespace velto::proxy::testing;
using velto::testing::LoopbackHTTPServer;

TEST_F(ProxyTest, StartRefusesBadSettings) {
  auto d = NewTunnel(loop_.executor());
  for (int port : {0, 65536}) {
    auto r = loop_.Run(StartSOCKS5(Context::Background(), loop_.executor(), SOCKS5Config{"", port},
                                   d, nullptr, SystemClock::Default()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), Sprintf("listen_port out of range: %d", port));
  }
  auto r = loop_.Run(StartSOCKS5(Context::Background(), loop_.executor(), SOCKS5Config{"", 1080},
                                 nullptr, nullptr, SystemClock::Default()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "stream dialer is required");
}

TEST_F(ProxyTest, ListenerRows) {
  struct Case {
    std::string address, host;
  } cases[] = {{"", "127.0.0.1"}, {"::1", "[::1]"}};
  for (const Case& c : cases) {
    Start(NewTunnel(loop_.executor()), c.address);
    auto rows = rt_->Listeners();
    ASSERT_EQ(rows.size(), 2u);
    std::string addr = Sprintf("%s:%d", c.host, port_);
    EXPECT_EQ(rows[0].Name, "local-socks");
    EXPECT_EQ(rows[0].Scheme, "socks5");
    EXPECT_EQ(rows[0].Address, addr);
    EXPECT_EQ(rows[1].Name, "local-http");
    EXPECT_EQ(rows[1].Scheme, "http");
    EXPECT_EQ(rows[1].Address, addr);
    EXPECT_TRUE(log_.WaitFor("INFO local proxy listener ready address=" + addr));
    rt_->Close();
    rt_.reset();
  }
}

TEST_F(ProxyTest, CurlThroughTheTunnelDialer) {
  LoopbackHTTPServer origin("hello from origin\n");
  auto d = NewTunnel(loop_.executor());
  d->Map("origin.test:80", origin.port());
  d->Map("192.0.2.1:80", origin.port());
  d->Map("2001:db8::1:80", origin.port());
  Start(d);
  std::string p = std::to_string(port_);
  struct Case {
    std::string args;
    protocol::TargetAddr target;
  } cases[] = {
      {"--socks5-hostname 127.0.0.1:" + p + " http://origin.test/", {3, "origin.test", 80}},
      {"--socks5 127.0.0.1:" + p + " http://192.0.2.1/", {1, "192.0.2.1", 80}},
      {"--socks5 127.0.0.1:" + p + " 'http://[2001:db8::1]/'", {4, "2001:db8::1", 80}},
      {"-x http://127.0.0.1:" + p + " 'http://origin.test/a?b=1'", {3, "origin.test", 80}},
      {"-p -x http://127.0.0.1:" + p + " http://origin.test/", {3, "origin.test", 80}},
  };
  size_t i = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Curl(c.args), "hello from origin\n") << c.args;
    auto calls = d->Targets();
    ASSERT_EQ(calls.size(), i + 1) << c.args;
    EXPECT_EQ(calls[i], c.target) << c.args;
    ++i;
  }
  ASSERT_TRUE(origin.WaitForRequests(5));
  std::string forwarded = origin.received()[3];
  // curl's own fields as it sent them, its Proxy-Connection dropped and "Connection: close" last.
  std::string version = RunCommand("curl -V");
  version = version.substr(5, version.find(' ', 5) - 5);
  EXPECT_EQ(forwarded, "GET /a?b=1 HTTP/1.1\r\nHost: origin.test\r\nUser-Agent: curl/" + version +
                           "\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST_F(ProxyTest, RawHTTPRequests) {
  LoopbackHTTPServer origin("ok");
  LoopbackHTTPServer other("other");
  auto d = NewTunnel(loop_.executor());
  d->Map("origin.test:443", origin.port());
  d->Map("origin.test:8080", origin.port());
  d->Map("origin.test:80", origin.port());
  d->Map("b.test:80", other.port());
  Start(d);

  {  // CONNECT without a port goes to 443 and answers with the 39 bytes, then relays.
    RawClient c(port_);
    ASSERT_TRUE(c.Send("CONNECT origin.test HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(c.ReadExact(39), kEstablished);
    ASSERT_TRUE(c.Send("GET /t HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
    EXPECT_EQ(c.ReadToEnd(), origin.response());
    EXPECT_EQ(d->Targets().back(), (protocol::TargetAddr{3, "origin.test", 443}));
  }
  {  // origin form with a Host port; the body sent with the header arrives.
    RawClient c(port_);
    ASSERT_TRUE(
        c.Send("POST /p HTTP/1.1\r\nHost: origin.test:8080\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(c.ReadToEnd(), origin.response());
    EXPECT_EQ(d->Targets().back(), (protocol::TargetAddr{3, "origin.test", 8080}));
    ASSERT_TRUE(origin.WaitForRequests(2));
    EXPECT_EQ(origin.received()[1],
              "POST /p HTTP/1.1\r\nHost: origin.test:8080\r\nContent-Length: 5\r\nConnection: "
              "close\r\n\r\nhello");
  }
  {  // Two hosts pipelined on one connection: the first origin never sees the second request.
    RawClient c(port_);
    ASSERT_TRUE(
        c.Send("GET http://origin.test/one HTTP/1.1\r\nHost: origin.test\r\n\r\n"
               "GET http://b.test/two HTTP/1.1\r\nHost: b.test\r\nCookie: secret\r\n\r\n"));
    EXPECT_EQ(c.ReadToEnd(), origin.response());
    ASSERT_TRUE(origin.WaitForRequests(3));
    EXPECT_EQ(origin.received()[2],
              "GET /one HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(other.requests(), 0);
  }
}

TEST_F(ProxyTest, CurlKeepAliveReachesEachOriginWithItsOwnRequest) {
  LoopbackHTTPServer a("from a\n"), b("from b\n");
  auto d = NewTunnel(loop_.executor());
  d->Map("a.test:80", a.port());
  d->Map("b.test:80", b.port());
  Start(d);
  EXPECT_EQ(Curl("-x http://127.0.0.1:" + std::to_string(port_) + " http://a.test/ http://b.test/"),
            "from a\nfrom b\n");
  ASSERT_TRUE(a.WaitForRequests(1));
  ASSERT_TRUE(b.WaitForRequests(1));
  ASSERT_EQ(a.received().size(), 1u);
  ASSERT_EQ(b.received().size(), 1u);
  EXPECT_TRUE(a.received()[0].starts_with("GET / HTTP/1.1\r\nHost: a.test\r\n")) << a.received()[0];
  EXPECT_EQ(a.received()[0].find("b.test"), std::string::npos);
  EXPECT_TRUE(b.received()[0].starts_with("GET / HTTP/1.1\r\nHost: b.test\r\n")) << b.received()[0];
}

TEST_F(ProxyTest, HTTPFailuresAnswerByteForByte) {
  auto d = NewTunnel(loop_.executor());
  Start(d);
  std::string p = std::to_string(port_);
  struct Case {
    std::string where, request, answer, log;
    bool end_write = false;
  } cases[] = {
      {"no host", "GET / HTTP/1.1\r\n\r\n", k400, "http proxy request missing host"},
      {"bad port", "GET / HTTP/1.1\r\nHost: origin.test:x\r\n\r\n", k400, "parse http proxy port"},
      {"IPv6 without brackets", "GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n", k400,
       "parse http proxy host"},
      {"header over the limit", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a'), k400,
       "http proxy header exceeds 65536 bytes"},
      {"line without colon", "GET http://origin.test/ HTTP/1.1\r\nbroken line\r\n\r\n", k400,
       "read http proxy request"},
      {"bare line feeds ended by EOF", "GET http://origin.test/ HTTP/1.1\nHost: origin.test\n\n",
       k400, "", true},
      {"other transfer coding with a length",
       "POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\n",
       k400, "http proxy request has both Transfer-Encoding and Content-Length"},
      {"chunked not last",
       "POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: chunked, x\r\n\r\n", k400,
       "does not end in chunked"},
      {"folded header line",
       "GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nX-A: 1\r\n Host: b.test\r\n\r\n",
       k400, "http proxy request has a folded header line"},
      {"self target", "CONNECT 127.0.0.1:" + p + " HTTP/1.1\r\n\r\n", k502,
       "local proxy self-target rejected protocol=http_connect"},
      {"failed loopback dial", "CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n", k502, ""},
      {"tunnel refuses", "GET http://nowhere.test/ HTTP/1.1\r\n\r\n", k502, ""},
  };
  for (const Case& c : cases) {
    RawClient cl(port_);
    ASSERT_TRUE(cl.ok());
    cl.Send(c.request);
    if (c.end_write) cl.ShutdownWrite();
    EXPECT_EQ(cl.ReadToEnd(), c.answer) << c.where;
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.WaitFor(c.log)) << c.where << "\n" << log_.All();
    }
  }
  // Nothing of these reached the tunnel but the one request for a name it cannot route.
  ASSERT_EQ(d->Targets().size(), 1u);
  EXPECT_EQ(d->Targets()[0].Host, "nowhere.test");
}

// A chunked body the target could read differently ends the session where it breaks the
// grammar: the client gets no answer and its connection closes.
TEST_F(ProxyTest, ALaxChunkEndsTheForwardedRequest) {
  LoopbackHTTPServer origin("x", /*hold=*/true);
  auto d = NewTunnel(loop_.executor());
  d->Map("origin.test:80", origin.port());
  Start(d);
  const std::string head =
      "POST http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\nTransfer-Encoding: "
      "chunked\r\n\r\n";
  struct Case {
    std::string body, log;
  } cases[] = {
      {"4\r\nWiki\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", "malformed http chunk end"},
      {"4 x\r\nWiki\r\n0\r\n\r\n", "malformed http chunk extension"},
      {"4\nWiki\r\n0\r\n\r\n", "http chunk line without CRLF"},
      {"10000000000000000\r\n", "http chunk size too large"},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    RawClient cl(port_);
    ASSERT_TRUE(cl.Send(head));
    // The header has gone on; the body comes in a read of its own.
    ASSERT_TRUE(origin.WaitForRequests(++sent));
    ASSERT_TRUE(cl.Send(c.body));
    EXPECT_EQ(cl.ReadToEnd(), "") << c.log;
    EXPECT_TRUE(log_.WaitFor("local proxy session ended: " + c.log)) << log_.All();
  }
}

TEST_F(ProxyTest, AnUnwritableConnectAnswerEndsTheSessionWithTheWriteError) {
  FakeClock& clock = clock_;
  LoopbackHTTPServer origin("x", /*hold=*/true);
  auto d = NewTunnel(loop_.executor());
  d->Map("origin.test:443", origin.port());
  d->DelayOpens(&clock, std::chrono::seconds(1));
  Start(d, "", clock);
  {
    RawClient c(port_);
    ASSERT_TRUE(c.Send("CONNECT origin.test:443 HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(clock.WaitForTimers(2));  // the handshake deadline and the delayed open
    // Gone with a reset while the stream opens: the answer cannot be written.
    linger l{.l_onoff = 1, .l_linger = 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(log_.WaitFor("local proxy session ended: ")) << log_.All();
  EXPECT_TRUE(log_.Count("connection reset by peer") + log_.Count("broken pipe") > 0) << log_.All();
  ASSERT_TRUE(Eventually([&] { return rt_->RuntimeDiagnostics().ActiveTCP == 0; }));
  EXPECT_EQ(origin.requests(), 0);
}

TEST_F(ProxyTest, SOCKS5Handshakes) {
  auto d = NewTunnel(loop_.executor());
  Start(d);
  std::string err10 = Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0});
  struct Case {
    std::string where, request, answer, log;
  } cases[] = {
      {"user name method only", Bytes({5, 1, 2}), Bytes({5, 0xFF}),
       "local proxy session ended: socks5 no-auth method not offered"},
      {"BIND", Bytes({5, 1, 0, 5, 2, 0, 1, 192, 0, 2, 1, 0, 80}), Bytes({5, 0}) + err10,
       "unsupported socks command 2"},
      {"BIND with address type 5", Bytes({5, 1, 0, 5, 2, 0, 5, 0, 80}),
       Bytes({5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), "unsupported address type 5"},
      {"UDP ASSOCIATE without a datagram dialer", Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}),
       Bytes({5, 0}) + err10, "udp associate is not available"},
      {"request version 4", Bytes({5, 1, 0, 4, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       Bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "unsupported socks request version 4"},
      {"CONNECT to the proxy itself",
       Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, port_ >> 8, port_ & 0xFF}),
       Bytes({5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}),
       "local proxy session ended: local proxy self-target rejected protocol=socks5_connect"},
  };
  for (const Case& c : cases) {
    RawClient cl(port_);
    cl.Send(c.request);
    EXPECT_EQ(cl.ReadToEnd(), c.answer) << c.where;
    EXPECT_TRUE(log_.WaitFor(c.log)) << c.where << "\n" << log_.All();
  }
  EXPECT_TRUE(d->Targets().empty());
}

TEST_F(ProxyTest, LoopbackTargetsAreDialledDirectlyWithHalfClose) {
  // A target that answers only once the client has finished sending.
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  listen(lfd, 4);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int target_port = ntohs(a.sin_port);
  std::thread target([lfd] {
    int c = accept(lfd, nullptr, nullptr);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    std::string answer = "got:" + got;
    (void)!write(c, answer.data(), answer.size());
    close(c);
  });
  auto d = NewTunnel(loop_.executor());
  Start(d);
  RawClient c(port_);
  c.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, target_port >> 8, target_port & 0xFF}));
  std::string reply = c.ReadExact(12);
  ASSERT_EQ(reply.substr(0, 6), Bytes({5, 0, 5, 0, 0, 1}));
  EXPECT_EQ(reply.substr(6, 4), Bytes({127, 0, 0, 1}));  // the direct socket's own address
  c.Send("ping");
  c.ShutdownWrite();
  EXPECT_EQ(c.ReadToEnd(), "got:ping");
  target.join();
  close(lfd);
  EXPECT_TRUE(d->Targets().empty());
}

// The control hook sees every socket the runtime opens before it binds or connects: the
// listener and each direct loopback dial; its error fails that dial.
TEST_F(ProxyTest, SocketControlRunsOnListenersAndDirectDials) {
  LoopbackHTTPServer origin("direct\n");
  LoopbackHTTPServer refused("never\n");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;
  Options opts;
  const std::string refused_at = "127.0.0.1:" + std::to_string(refused.port());
  opts.SocketControl = [&](std::string_view network, std::string_view address, int fd) -> Status {
    EXPECT_GE(fd, 0);
    std::lock_guard lk(mu);
    seen.emplace_back(network, address);
    if (address == refused_at) return Fail(Error::New("refused by the hook"));
    return {};
  };
  Start(NewTunnel(loop_.executor()), "", SystemClock::Default(), opts);
  const std::string listener = "127.0.0.1:" + std::to_string(port_);
  const std::string p = std::to_string(port_);
  EXPECT_EQ(
      Curl("--socks5 127.0.0.1:" + p + " http://127.0.0.1:" + std::to_string(origin.port()) + "/"),
      "direct\n");
  EXPECT_NE(Curl("--socks5 127.0.0.1:" + p + " http://" + refused_at + "/"), "never\n");
  EXPECT_TRUE(refused.received().empty());
  std::lock_guard lk(mu);
  auto has = [&](std::string_view network, std::string_view address) {
    return std::find(seen.begin(), seen.end(),
                     std::pair<std::string, std::string>(network, address)) != seen.end();
  };
  EXPECT_TRUE(has("tcp4", listener));
  EXPECT_TRUE(has("tcp", "127.0.0.1:" + std::to_string(origin.port())));
  EXPECT_TRUE(has("tcp", refused_at));
}

TEST(LoopbackBypass, Names) {
  struct Case {
    std::string host;
    bool bypass;
  } cases[] = {{"localhost", true},
               {"localhost.", true},
               {"A.LOCALHOST", true},
               {"x.LocalHost.", true},
               {"localhost.example", false},
               {"127.0.0.9", true},
               {"::1", true},
               {"::ffff:127.0.0.1", true},
               {"192.0.2.1", false},
               {" localhost ", true},
               {"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(shouldBypassLoopbackTarget({3, c.host, 80}), c.bypass) << c.host;
  }
  EXPECT_FALSE(shouldBypassLoopbackTarget({3, "localhost", 0}));
}

TEST(SelfTarget, Cases) {
  using asio::ip::make_address;
  using asio::ip::tcp;
  auto ep = [](const char* ip, int port) {
    return std::optional<tcp::endpoint>(
        tcp::endpoint(make_address(ip), static_cast<uint16_t>(port)));
  };
  InterfaceAddrsFunc lan = [] {
    return Result<std::vector<asio::ip::address>>(
        std::vector<asio::ip::address>{make_address("192.0.2.10"), make_address("2001:db8::10")});
  };
  struct Case {
    const char* where;
    protocol::TargetAddr t;
    std::optional<tcp::endpoint> listener, local;
    bool self;
  } cases[] = {
      {"same address and port", {1, "127.0.0.1", 1080}, ep("127.0.0.1", 1080), {}, true},
      {"other port", {1, "127.0.0.1", 1081}, ep("127.0.0.1", 1080), {}, false},
      {"localhost name", {3, "LOCALHOST.", 1080}, ep("127.0.0.1", 1080), {}, true},
      {"unspecified target, loopback listener",
       {1, "0.0.0.0", 1080},
       ep("127.0.0.1", 1080),
       {},
       true},
      {"mapped target", {4, "::ffff:127.0.0.1", 1080}, ep("127.0.0.1", 1080), {}, true},
      {"other family", {4, "::1", 1080}, ep("127.0.0.1", 1080), {}, false},
      {"wildcard: loopback", {1, "127.0.0.5", 1080}, ep("0.0.0.0", 1080), {}, true},
      {"wildcard: the connection's local address",
       {1, "198.51.100.4", 1080},
       ep("0.0.0.0", 1080),
       ep("198.51.100.4", 1080),
       true},
      {"wildcard: an interface address", {1, "192.0.2.10", 1080}, ep("0.0.0.0", 1080), {}, true},
      {"wildcard: IPv6 interface address", {4, "2001:db8::10", 1080}, ep("::", 1080), {}, true},
      {"wildcard: someone else", {1, "192.0.2.99", 1080}, ep("0.0.0.0", 1080), {}, false},
      {"a name that is not localhost", {3, "origin.test", 1080}, ep("0.0.0.0", 1080), {}, false},
      {"no listener", {1, "127.0.0.1", 1080}, {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localProxyTargetsSelf(c.t, c.listener, c.local, lan), c.self) << c.where;
  }
}

TEST_F(ProxyTest, WildcardListenerRefusesTheMachinesOwnAddress) {
  auto d = NewTunnel(loop_.executor());
  Start(d, "0.0.0.0");
  auto addrs = SystemInterfaceAddrs();
  ASSERT_TRUE(addrs);
  std::string own;
  for (auto& a : *addrs) {
    if (a.is_v4() && !a.is_loopback()) own = a.to_string();
  }
  if (own.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  RawClient c(port_);
  c.Send("CONNECT " + own + ":" + std::to_string(port_) + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.ReadToEnd(), k502);
  EXPECT_TRUE(d->Targets().empty());
}

TEST_F(ProxyTest, CloseEndsEverythingAndLeavesNoDescriptor) {
  {  // The loop's reactor opens its own descriptors with the first socket.
    asio::ip::tcp::socket s(loop_.executor());
    s.open(asio::ip::tcp::v4());
  }
  size_t before = OpenFDs();
  auto echo_owner = std::make_unique<UDPEcho>();
  auto held_owner = std::make_unique<LoopbackHTTPServer>("x", /*hold=*/true);
  UDPEcho& echo = *echo_owner;
  LoopbackHTTPServer& held = *held_owner;
  // The association's receive loop runs on its session's strand, outside the listener's; its
  // replies are sent from there (the other tests keep it on the listener's strand).
  auto d = NewUDPTunnel(loop_.executor(), echo.port(), /*own_strand=*/true);
  d->Map("origin.test:80", held.port());
  Start(d);
  std::vector<std::unique_ptr<RawClient>> clients;
  // An idle client, a relayed session, and a UDP association with a live session.
  clients.push_back(std::make_unique<RawClient>(port_));
  clients.push_back(std::make_unique<RawClient>(port_));
  clients.back()->Send("CONNECT origin.test:80 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(clients.back()->ReadExact(39), kEstablished);
  clients.back()->Send("GET / HTTP/1.1\r\nHost: origin.test\r\n\r\n");
  clients.push_back(std::make_unique<RawClient>(port_));
  clients.back()->Send(Bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(clients.back()->ReadExact(12).substr(0, 4), Bytes({5, 0, 5, 0}));
  int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string dg = Bytes({0, 0, 0, 1, 192, 0, 2, 1, 0, 53}) + "q";
  sendto(u, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[512];
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_GT(recv(u, buf, sizeof buf, 0), 0);
  ASSERT_TRUE(held.WaitForRequests(1));
  // Read as the control service reads it: the counters capability of its runtime handle.
  std::shared_ptr<packet::Runtime> handle = rt_;
  auto* counters = packet::As<packet::ProxyRuntimeDiagnosticsProvider>(handle.get());
  ASSERT_NE(counters, nullptr);
  auto diag = counters->RuntimeDiagnostics();
  EXPECT_EQ(diag.ActiveTCP, 3);
  EXPECT_EQ(diag.ActiveUDPAssociations, 1);
  EXPECT_EQ(diag.TCPCandidates, 3);
  EXPECT_EQ(diag.TCPPreferredCandidate, 2);
  EXPECT_EQ(diag.TCPFailoverTotal, 7u);
  EXPECT_EQ(diag.UDPCandidates, 2);
  EXPECT_EQ(diag.UDPFailoverTotal, 4u);

  rt_->Close();
  rt_->Close();  // a second Close returns at once
  for (auto& c : clients) EXPECT_EQ(c->ReadToEnd(), "");
  clients.clear();
  close(u);
  auto after = rt_->RuntimeDiagnostics();
  EXPECT_EQ(after.ActiveTCP, 0);
  EXPECT_EQ(after.ActiveUDPAssociations, 0);
  rt_.reset();
  held_owner.reset();
  echo_owner.reset();
  // The datagram session double closes its socket on its own strand, which may run just after
  // Close has returned; everything of the runtime's own is gone by then.
  EXPECT_TRUE(Eventually([&] { return OpenFDs() == before; })) << OpenFDs() << " vs " << before;
}

// A socket that holds a port on 127.0.0.1 (TCP listening, or UDP bound) until released.
class PortHolder {
 public:
  explicit PortHolder(int type, int port = 0) {
    fd_ = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (type == SOCK_STREAM) listen(fd_, 4);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  int port() const { return port_; }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1, port_ = 0;
};

// A UDP port held on loopback whose TCP twin is free, for a listener that needs both: taken
// below the kernel's ephemeral range, so that no socket of a test running beside this one is
// handed the TCP twin before the listener binds it.
std::unique_ptr<PortHolder> HoldUDPWithFreeTCPTwin() {
  std::mt19937 rng(std::random_device{}());
  for (;;) {
    int port = 20000 + static_cast<int>(rng() % 12000);
    auto held = std::make_unique<PortHolder>(SOCK_DGRAM, port);
    if (held->port() != port) continue;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bool tcp_free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (tcp_free) return held;
  }
}

bool WrapsErrno(const Error& err, int code) {
  const std::error_code* c = errors::As<std::error_code>(err);
  return c != nullptr && c->value() == code;
}

// Moves the clock on by the retry's 10 ms each time the start waits, until it has ended; the fake
// time that took. One long step would race the retry: woken at the first timer, it may read the
// clock before the step has reached its end and arm its next wait after it.
template <typename T>
Duration RetryUntilDone(FakeClock& clock, std::future<T>& started) {
  const MonoTime begin = clock.Monotonic();
  for (int steps = 0;
       started.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;) {
    if (clock.PendingTimers() == 0) continue;
    if (++steps > 200) {
      ADD_FAILURE() << "the start still waits after two seconds of retries";
      break;
    }
    clock.Advance(std::chrono::milliseconds(10));
  }
  return clock.Monotonic() - begin;
}

TEST_F(ProxyTest, ListenRetriesOnlyAddressInUseOnTheClock) {
  using std::chrono::milliseconds;
  auto d = NewTunnel(loop_.executor());
  auto start = [&](FakeClock& clock, std::string address, int port,
                   std::shared_ptr<stream::Dialer> dialer) {
    return loop_.Start(StartSOCKS5(Context::Background(), loop_.executor(),
                                   SOCKS5Config{address, port}, dialer, log_.Func(), clock));
  };
  {  // Freed during the retry: taken.
    FakeClock clock;
    PortHolder held(SOCK_STREAM);
    int port = held.port();
    auto started = start(clock, "127.0.0.1", port, d);
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(milliseconds(10));
    ASSERT_TRUE(clock.WaitForTimers(1));  // a second attempt failed too
    held.Release();
    clock.Advance(milliseconds(10));
    auto r = started.get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->Listeners()[0].Address, Sprintf("127.0.0.1:%d", port));
    (*r)->Close();
  }
  {  // Held for the whole 500 ms: the address-in-use error, wrapped.
    FakeClock clock;
    PortHolder held(SOCK_STREAM);
    auto started = start(clock, "127.0.0.1", held.port(), d);
    EXPECT_EQ(RetryUntilDone(clock, started), milliseconds(500));
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("listen local proxy: ")) << r.error().Message();
    EXPECT_TRUE(WrapsErrno(r.error(), EADDRINUSE)) << r.error().Message();
  }
  {  // The UDP relay's port held throughout: the TCP listener opened first is closed again.
    UDPEcho echo;
    auto ud = NewUDPTunnel(loop_.executor(), echo.port());
    FakeClock clock;
    std::unique_ptr<PortHolder> udp = HoldUDPWithFreeTCPTwin();
    PortHolder& held = *udp;
    auto started = start(clock, "127.0.0.1", held.port(), ud);
    EXPECT_EQ(RetryUntilDone(clock, started), milliseconds(500));
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("listen local udp proxy: ")) << r.error().Message();
    EXPECT_TRUE(WrapsErrno(r.error(), EADDRINUSE)) << r.error().Message();
    PortHolder again(SOCK_STREAM, held.port());
    EXPECT_EQ(again.port(), held.port());
  }
  {  // Any other error at once, without waiting on the clock: an address this machine lacks.
    FakeClock clock;
    auto started = start(clock, "192.0.2.77", FreePort(), d);
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(WrapsErrno(r.error(), EADDRNOTAVAIL)) << r.error().Message();
  }
}

TEST_F(ProxyTest, WildcardPreflightRefusesAHeldLoopbackPort) {
  FakeClock clock;  // the preflight never waits: nothing advances this clock
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    std::unique_ptr<PortHolder> holder =
        type == SOCK_STREAM ? std::make_unique<PortHolder>(type) : HoldUDPWithFreeTCPTwin();
    PortHolder& held = *holder;
    std::shared_ptr<stream::Dialer> d;
    std::unique_ptr<UDPEcho> echo;
    if (type == SOCK_DGRAM) {
      echo = std::make_unique<UDPEcho>();
      d = NewUDPTunnel(loop_.executor(), echo->port());
    } else {
      d = NewTunnel(loop_.executor());
    }
    auto r = loop_.Run(StartSOCKS5(Context::Background(), loop_.executor(),
                                   SOCKS5Config{"0.0.0.0", held.port()}, d, log_.Func(), clock));
    ASSERT_FALSE(r);
    // Linux refuses the wildcard itself while a loopback socket holds the port, so the first
    // probe is the one that reports it.
    std::string prefix = type == SOCK_STREAM ? "listen local proxy: " : "listen local udp proxy: ";
    EXPECT_TRUE(r.error().Message().starts_with(
        Sprintf("%s0.0.0.0:%d is unavailable: ", prefix, held.port())))
        << r.error().Message();
    EXPECT_TRUE(WrapsErrno(r.error(), EADDRINUSE)) << r.error().Message();
  }
}

TEST_F(ProxyTest, AConnectionArrivingDuringCloseIsClosedUnserved) {
  {
    asio::ip::tcp::socket s(loop_.executor());
    s.open(asio::ip::tcp::v4());
  }
  size_t before = OpenFDs();
  auto origin = std::make_unique<LoopbackHTTPServer>("x");
  FakeClock clock;
  auto d = NewTunnel(loop_.executor());
  d->Map("origin.test:80", origin->port());
  Start(d, "", clock);
  RawClient idle(port_);
  ASSERT_TRUE(clock.WaitForTimers(1));  // its handler waits for the handshake

  // Both loop threads held, so that the next connection waits in the listener's queue while Close
  // begins.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  for (int i = 0; i < 2; ++i) {
    asio::post(loop_.executor(), [&held, released] {
      ++held;
      released.wait();
    });
  }
  ASSERT_TRUE(Eventually([&] { return held.load() == 2; }));
  auto late = std::make_unique<RawClient>(port_);
  ASSERT_TRUE(late->ok());
  ASSERT_TRUE(late->Send("GET http://origin.test/ HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
  std::thread closer([&] { rt_->Close(); });
  // Close has cancelled the runtime once the idle client's handshake deadline is gone.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() == 0; }));
  release.set_value();
  closer.join();

  EXPECT_EQ(late->ReadToEnd(), "");
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_EQ(origin->requests(), 0);
  EXPECT_TRUE(d->Targets().empty());
  EXPECT_EQ(rt_->RuntimeDiagnostics().ActiveTCP, 0);
  late.reset();
  idle.Close();
  rt_.reset();
  origin.reset();
  EXPECT_EQ(OpenFDs(), before);
}

TEST_F(ProxyTest, SilentClientIsClosedAtTheHandshakeDeadline) {
  FakeClock& clock = clock_;
  auto d = NewTunnel(loop_.executor());
  Start(d, "", clock);
  RawClient c(port_);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(29));
  EXPECT_EQ(rt_->RuntimeDiagnostics().ActiveTCP, 1);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(c.ReadToEnd(), "");
}

}  // namespace
}  // namespace velto::proxy
