// DNS over TCP answered by the runtime through the real stack: dig on one kept-open connection,
// a router failure answered with SERVFAIL, framing faults from a raw client, the idle limit on
// the fake clock and the runtime's close.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dnsmsg/router_helpers.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

// Tests here run the real stack in network namespaces, so without root SetUp skips and the test
// body never runs.
class DNSTCPNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
  }
  // Blocks until the script exits and returns what it printed. A test that must move the fake
  // clock while the script is still waiting spawns it instead.
  Result<std::string> Client(VPN& v, const std::string& mode) {
    return testing::OutputIn(v.f->client(),
                             {"/usr/bin/python3", Script("dnsclient.py"), "10.99.0.2", mode});
  }
};

TEST_F(DNSTCPNetns, DigKeepOpenGetsBothAnswersOnOneConnection) {
  auto v = StartVPN({});
  ASSERT_TRUE(v);
  // a.test -> 192.0.2.1, b.test -> 192.0.2.2.
  v->router->Answer([](std::span<const uint8_t> q) -> Result<std::vector<uint8_t>> {
    // The last octet tells the answers apart: a.test gives 1, any other name gives 2, so a swapped
    // or repeated answer shows in dig's output.
    const uint8_t last = dnsmsg::dnsRouterQuestion(q)->name == "a.test" ? 1 : 2;
    return testing::FakeDNSRouter::AnswerA(q, {192, 0, 2, last});
  });
  // The total is cumulative, so the test compares against a baseline: a difference of 1 after two
  // queries proves that they shared a connection.
  const uint64_t opened = v->f->stack().RuntimeDiagnostics().TCPOpenedTotal;
  Result<std::string> dig =
      testing::OutputIn(v->f->client(), {"dig", "+tcp", "+keepopen", "+short", "+time=10",
                                         "+tries=1", "@10.99.0.2", "a.test", "b.test"});
  ASSERT_TRUE(dig) << dig.error().Message();
  EXPECT_EQ(*dig, "192.0.2.1\n192.0.2.2\n");
  EXPECT_EQ(v->f->stack().RuntimeDiagnostics().TCPOpenedTotal - opened, 1u);
  EXPECT_TRUE(v->tunnel->Targets().empty()) << "nothing relayed";
}

TEST_F(DNSTCPNetns, FailuresAndFramingFaults) {
  auto v = StartVPN({});
  ASSERT_TRUE(v);
  // Set before the client starts, so the failure hits its first query and the second gets a normal
  // answer. In the output, 4660 is the query ID, 2 is the SERVFAIL code and 0 is success.
  v->router->FailNext(ErrDeadlineExceeded);
  Result<std::string> out = Client(*v, "servfail-then-ok");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "4660 2 slow.test\n4661 0 ok.test\n")
      << "SERVFAIL with the query's ID and question, then the next query on the connection";
  EXPECT_TRUE(v->logs.HasLine("DEBUG dns router TCP query failed kind=timeout")) << v->logs.All();
  // Empty until an error has been counted, hence the assertion before it is dereferenced.
  auto errs = v->rt->RuntimeDiagnostics().NetworkErrors;
  ASSERT_TRUE(errs);
  EXPECT_EQ(errs->ByOperation.at("dns_tcp_query"), 1u);
  EXPECT_EQ(errs->ByReason.at("timeout"), 1u);

  // A length of 11 cannot hold the 12-byte DNS header, and a single byte ends inside the two-byte
  // length prefix.
  struct Case {
    std::string mode, error;
  } cases[] = {
      {"short-length", "error=DNS TCP framing error: invalid incoming length 11"},
      {"one-byte", "error=DNS TCP prefix: unexpected EOF"},
  };
  for (const Case& c : cases) {
    out = Client(*v, c.mode);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, "EOF\n") << c.mode << ": no reply";
    // Waits for the line, since the client can see its connection end before the log line is
    // written.
    EXPECT_TRUE(v->logs.WaitFor(c.error)) << c.mode << "\n" << v->logs.All();
  }
  // Still the 1 from the timed-out query above, as both cases ran on the same runtime.
  EXPECT_EQ(v->rt->RuntimeDiagnostics().NetworkErrors->Total, 1u) << "framing faults not counted";
}

TEST_F(DNSTCPNetns, RouterTimeOutOnTheFakeClock) {
  FakeClock clock;
  auto v = StartVPN({.clock = &clock});
  ASSERT_TRUE(v);
  // Six seconds outlasts the five-second time-out, so advancing by 5 ends the query while the
  // router still has 1 s to go.
  v->router->DelayExchanges(&clock, std::chrono::seconds(6), 1);
  testing::TempDir dir;
  Child client(testing::Spawn(v->f->client().Wrap({"/usr/bin/python3", Script("dnsclient.py"),
                                                   "10.99.0.2", "servfail-then-ok"}),
                              dir / "client.log"));
  // The summary ticker, the query's time-out (5 s) and the router's delay.
  ASSERT_TRUE(clock.WaitForTimers(3));
  // Advancing before all three timers are armed could leave the query's deadline in the future,
  // and the client would hang.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(testing::WaitExit(std::exchange(client.pid, -1)), 0);
  EXPECT_EQ(ReadFile(dir / "client.log"), "4660 2 slow.test\n4661 0 ok.test\n");
  EXPECT_TRUE(v->logs.HasLine("DEBUG dns router TCP query failed kind=timeout")) << v->logs.All();
}

TEST_F(DNSTCPNetns, SilentConnectionEndsAfterTenSecondsAndOnClose) {
  FakeClock clock;
  auto v = StartVPN({.clock = &clock});
  ASSERT_TRUE(v);
  testing::TempDir dir;
  Child first(testing::Spawn(
      v->f->client().Wrap({"/usr/bin/python3", Script("dnsclient.py"), "10.99.0.2", "silent"}),
      dir / "first.log"));
  // The summary ticker and the connection's idle deadline.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // Exactly the idle limit, counted from a deadline known to be armed.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(testing::WaitExit(std::exchange(first.pid, -1)), 0);
  EXPECT_EQ(ReadFile(dir / "first.log"), "CONNECTED\nEOF\n");
  EXPECT_EQ(v->logs.Count("tcp flow failed"), 0u) << v->logs.All();
  // An idle end is neither logged as a failed flow nor counted as a network error.
  EXPECT_FALSE(v->rt->RuntimeDiagnostics().NetworkErrors);

  // One more silent connection, ended by the runtime's close.
  Child second(testing::Spawn(
      v->f->client().Wrap({"/usr/bin/python3", Script("dnsclient.py"), "10.99.0.2", "silent"}),
      dir / "second.log"));
  // Two timers again mean that the second connection is being served. The clock then stays still,
  // so its EOF can only come from the close.
  ASSERT_TRUE(clock.WaitForTimers(2));
  v->rt->Close();
  v->rt->Wait();
  EXPECT_EQ(testing::WaitExit(std::exchange(second.pid, -1)), 0);
  EXPECT_EQ(ReadFile(dir / "second.log"), "CONNECTED\nEOF\n") << "a quiet end";
  EXPECT_EQ(v->logs.Count("tcp flow failed"), 0u) << v->logs.All();
}

}  // namespace
}  // namespace velto::veltovpn
