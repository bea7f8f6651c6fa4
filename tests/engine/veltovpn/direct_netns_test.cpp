// The direct path through the real stack: half-closes in both orders (also for a flow whose first
// bytes were sniffed), the close line, and the end of a generation with dials in progress.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "base/asio_context.h"
#include "engine/split/compile.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

class DirectNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
  }
};

TEST_F(DirectNetns, HalfCloseBothWays) {
  struct Case {
    std::string where, order;
    bool sniffed;
  } cases[] = {
      {"server finishes first", "server-first", false},
      {"client finishes first", "client-first", false},
      {"server finishes first, sniffed flow", "server-first", true},
  };
  int port = 7000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto classifier = std::make_shared<split::Classifier>();
    if (c.sniffed) {
      // Through the tunnel by address (where nothing is mapped): only the sniffed name's rule
      // sends the flow direct.
      classifier->Default = split::RouteAction::Proxy;
      classifier->Custom.push_back(
          {.Name = "custom-direct",
           .Action = split::RouteAction::Direct,
           .Domain = split::CompileDomainMatcher("t", {"full:name.test"})->Domain});
    } else {
      classifier->Default = split::RouteAction::Direct;
    }
    auto v = StartVPN({.split = classifier});
    ASSERT_TRUE(v);
    testing::TempDir dir;
    port++;
    Child server(testing::Spawn(
        v->f->internet().Wrap({"/usr/bin/python3", Script("halfclose.py"), "server",
                               std::to_string(port), c.order, (dir / "upload.sha").string()})));
    ASSERT_TRUE(testing::Eventually([&] { return Listening(v->f->internet(), port); }));
    std::string prefix = c.sniffed ? "GET / HTTP/1.1\r\nHost: name.test\r\n\r\n" : "";
    Result<std::string> out =
        testing::OutputIn(v->f->client(), {"/usr/bin/python3", Script("halfclose.py"), "client",
                                           "10.99.0.2", std::to_string(port), "4000000", prefix});
    ASSERT_TRUE(out) << out.error().Message();
    std::istringstream words(*out);
    std::string sent, got, answer;
    words >> sent >> got >> answer;
    EXPECT_EQ(got, answer) << "the answer arrived whole\n" << v->logs.All();
    EXPECT_EQ(testing::WaitExit(std::exchange(server.pid, -1)), 0);
    EXPECT_EQ(ReadFile(dir / "upload.sha"), sent) << "the upload arrived whole";
    ASSERT_TRUE(v->logs.WaitFor("split tcp direct close err=none"));
    EXPECT_TRUE(
        v->logs.WaitFor("client_to_remote_bytes=" + std::to_string(4000000 + prefix.size()) +
                        " remote_to_client_bytes=1048576 duration_ms="));
    EXPECT_TRUE(v->logs.WaitFor("destination=10.99.0.2:" + std::to_string(port) + " error=<nil>"))
        << v->logs.All();
    EXPECT_TRUE(v->tunnel->Targets().empty());
    EXPECT_EQ(v->logs.Count("tcp flow failed"), 0u);
  }
}

TEST_F(DirectNetns, CloseDirectSessionsEndsDialsInProgress) {
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  auto v = StartVPN({.split = classifier});
  ASSERT_TRUE(v);
  // SYNs to 9999 vanish: a dial there never completes.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"nft", "add", "table", "inet", "vt"},
           {"nft", "add", "chain", "inet", "vt", "in", "{ type filter hook input priority 0 ; }"},
           {"nft", "add", "rule", "inet", "vt", "in", "tcp", "dport", "9999", "drop"}}) {
    Status st = v->f->internet().Run(argv);
    ASSERT_TRUE(st) << st.error().Message();
  }
  Child curl(testing::Spawn(
      v->f->client().Wrap({"curl", "-sS", "--connect-timeout", "120", "http://10.99.0.2:9999/"})));
  ASSERT_TRUE(testing::Eventually([&] { return v->direct->InFlight() == 1; }));
  v->rt->CloseDirectSessions();
  EXPECT_EQ(v->direct->InFlight(), 0) << "returns only once the old generation's dial ended";
  EXPECT_EQ(testing::WaitExit(std::exchange(curl.pid, -1)), 7) << "the application is refused";
  EXPECT_TRUE(v->logs.WaitFor("destination=10.99.0.2:9999 error=context canceled"))
      << v->logs.All();
  EXPECT_EQ(v->rt->DirectEpoch(), 1u);
  EXPECT_EQ(v->router->Calls("CloseDirectQueries"), 1);
}

TEST_F(DirectNetns, ADialDoneJustBeforeTheCloseIsClosedByTracking) {
  auto classifier = std::make_shared<split::Classifier>();
  classifier->Default = split::RouteAction::Direct;
  auto v = StartVPN({.split = classifier});
  ASSERT_TRUE(v);
  testing::TempDir dir;
  std::ofstream(dir / "page") << "page";
  Child http(testing::Spawn(v->f->internet().Wrap({"/usr/bin/python3", "-m", "http.server", "8080",
                                                   "--bind", "::", "-d", dir.path().string()}),
                            dir / "access.log"));
  ASSERT_TRUE(testing::Eventually([&] { return Listening(v->f->internet(), 8080); }));
  // The gate holds a finished dial until its generation has been ended.
  std::promise<void> dialled;
  auto dialled_once = std::make_shared<std::once_flag>();
  v->direct->SetAfterDial([&, dialled_once](Context ctx) -> boost::asio::awaitable<void> {
    std::call_once(*dialled_once, [&] { dialled.set_value(); });
    co_await WaitDone(ctx);
  });
  Child curl(testing::Spawn(v->f->client().Wrap({"curl", "-sS", "http://10.99.0.2:8080/page"})));
  ASSERT_EQ(dialled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  v->rt->CloseDirectSessions();
  EXPECT_EQ(testing::WaitExit(std::exchange(curl.pid, -1)), 7);
  EXPECT_TRUE(v->logs.WaitFor("error=context canceled")) << v->logs.All();
  EXPECT_EQ(v->logs.Count("split tcp direct dial ok"), 0u) << "it never relays";
  EXPECT_EQ(v->rt->RuntimeDiagnostics().DirectTCP, 0);
  EXPECT_EQ(ReadFile(dir / "access.log").find("GET"), std::string::npos);
}

TEST_F(DirectNetns, RuntimeCloseAndResetEndARelayWithoutError) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "ResetSessions" : "Close");
    auto classifier = std::make_shared<split::Classifier>();
    classifier->Default = split::RouteAction::Direct;
    auto v = StartVPN({.split = classifier});
    ASSERT_TRUE(v);
    // A server that reads one byte and then stays silent, and a client that sends it and waits
    // for the end: once the server has the byte, the relay runs.
    testing::TempDir dir;
    Child server(testing::Spawn(
        v->f->internet().Wrap({"/usr/bin/python3", "-c",
                               "import socket,sys,time\n"
                               "s=socket.socket(socket.AF_INET6);s.setsockopt(socket.SOL_SOCKET,"
                               "socket.SO_REUSEADDR,1)\n"
                               "s.bind(('::',7100));s.listen(1);c,_=s.accept();c.recv(1)\n"
                               "sys.stderr.write('GOT\\n');sys.stderr.flush();time.sleep(300)\n"}),
        dir / "server.log"));
    ASSERT_TRUE(testing::Eventually([&] { return Listening(v->f->internet(), 7100); }));
    Child client(testing::Spawn(
        v->f->client().Wrap({"/usr/bin/python3", "-c",
                             "import socket\n"
                             "s=socket.create_connection(('10.99.0.2',7100));s.sendall(b'x')\n"
                             "print('EOF' if s.recv(10)==b'' else 'DATA')\n"}),
        dir / "client.log"));
    ASSERT_TRUE(testing::Eventually(
        [&] { return ReadFile(dir / "server.log").find("GOT") != std::string::npos; }));
    if (reset) {
      v->rt->ResetSessions();
    } else {
      v->rt->Close();
      v->rt->Wait();
    }
    EXPECT_TRUE(v->logs.WaitFor("DEBUG split tcp direct close err=none client_to_remote_bytes=1"))
        << v->logs.All();
    EXPECT_EQ(testing::WaitExit(std::exchange(client.pid, -1)), 0);
    EXPECT_EQ(v->logs.Count("tcp flow failed"), 0u);
    EXPECT_TRUE(testing::Eventually([&] { return v->rt->RuntimeDiagnostics().DirectTCP == 0; }));
  }
}

}  // namespace
}  // namespace velto::veltovpn
