// Destination sniffing through the real stack: a real ClientHello (curl) whose server name has
// a direct rule, HTTP Host names that no rule matches under a default of proxy and of block, and
// a server-first protocol whose greeting arrives unchanged after the sniff window.
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/split/compile.h"
#include "support/test_support.h"
#include "support/wait.h"
#include "vpn_fixture.h"

namespace velto::veltovpn {
namespace {

std::shared_ptr<split::Classifier> SniffRules(split::RouteAction def) {
  auto c = std::make_shared<split::Classifier>();
  c->Default = def;
  c->Custom = {
      {.Name = "custom-direct",
       .Action = split::RouteAction::Direct,
       .Domain = split::CompileDomainMatcher("t", {"full:name.test"})->Domain},
      {.Name = "banner-direct",
       .Action = split::RouteAction::Direct,
       .IP = split::CompileIPMatcher("t", {"10.99.0.3/32"})->IP},
  };
  return c;
}

class SniffNetns : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so an unprivileged run reports a
  // skip and not a failure.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and /dev/net/tun";
  }
};

TEST_F(SniffNetns, ServerNameAndHostDecide) {
  auto v = StartVPN({.split = SniffRules(split::RouteAction::Proxy)});
  ASSERT_TRUE(v);
  testing::TempDir dir;
  // The certificate is self-signed, which curl accepts below because of -k.
  ASSERT_EQ(
      Exit({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=name.test",
            "-days", "1", "-keyout", (dir / "k.pem").string(), "-out", (dir / "c.pem").string()}),
      0);
  Child tls(testing::Spawn(
      v->f->internet().Wrap({"openssl", "s_server", "-quiet", "-accept", "443", "-www", "-cert",
                             (dir / "c.pem").string(), "-key", (dir / "k.pem").string()})));
  ASSERT_TRUE(testing::Eventually([&] { return Listening(v->f->internet(), 443); }));
  Result<std::string> page = testing::OutputIn(
      v->f->client(),
      {"curl", "-sk", "--resolve", "name.test:443:10.99.0.2", "https://name.test/"});
  ASSERT_TRUE(page) << page.error().Message();
  // With -www the server answers with a status page that names s_server, so finding that word
  // proves the reply came back from it.
  EXPECT_NE(page->find("s_server"), std::string::npos) << *page;
  // The name picks the rule only; the dial still goes to the numeric address the client asked for.
  EXPECT_EQ(v->direct->Calls(), std::vector<std::string>{"tcp4 10.99.0.2:443"})
      << "the name's rule, the address asked for";
  EXPECT_TRUE(v->logs.HasLine(
      "DEBUG split tcp direct destination=10.99.0.2:443 rule=custom-direct source=custom"))
      << v->logs.All();

  // A name no rule matches keeps the address's decision: through the tunnel.
  EXPECT_NE(
      Exit(v->f->client().Wrap({"curl", "-s", "-H", "Host: other.test", "http://10.99.0.2:8080/"})),
      0);
  std::vector<protocol::TargetAddr> targets = v->tunnel->Targets();
  // One target only: the HTTPS connection above went direct and left nothing in the tunnel's list.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Host, "10.99.0.2");
  EXPECT_EQ(targets[0].Port, 8080);
}

TEST_F(SniffNetns, DefaultBlockBlocksAnUnmatchedName) {
  auto v = StartVPN({.split = SniffRules(split::RouteAction::Block)});
  ASSERT_TRUE(v);
  EXPECT_NE(
      Exit(v->f->client().Wrap({"curl", "-s", "-H", "Host: other.test", "http://10.99.0.2:8080/"})),
      0);
  // The rule field is empty because the decision came from the default and not from a rule.
  EXPECT_TRUE(
      v->logs.WaitFor("DEBUG split tcp block destination=10.99.0.2:8080 rule= source=default"))
      << v->logs.All();
  // Both lists stay empty, so the block took effect before either path was dialled.
  EXPECT_TRUE(v->tunnel->Targets().empty());
  EXPECT_TRUE(v->direct->Calls().empty());
}

TEST_F(SniffNetns, ServerFirstGreetingArrivesUnchanged) {
  auto v = StartVPN({.split = SniffRules(split::RouteAction::Proxy)});
  ASSERT_TRUE(v);
  // The second address must exist on the server side and be routed into the Velto device on the
  // client side, or the connection would not pass through the stack under test.
  ASSERT_TRUE(v->f->internet().Run({"ip", "addr", "add", "10.99.0.3/32", "dev", "vi"}));
  ASSERT_TRUE(v->f->client().Run({"ip", "route", "add", "10.99.0.3/32", "dev", "Velto"}));
  // The server writes its line as soon as a connection is accepted, without waiting for input.
  Child banner(testing::Spawn(v->f->internet().Wrap(
      {"socat", "TCP-LISTEN:2525,reuseaddr,fork", "SYSTEM:echo 220 banner.test ready"})));
  ASSERT_TRUE(testing::Eventually([&] { return Listening(v->f->internet(), 2525); }));
  // The client sends nothing and reads to the end of the stream, so sniffing gets no client bytes
  // to decide on and the decision rests on the banner-direct address rule.
  Result<std::string> got = testing::OutputIn(
      v->f->client(), {"/usr/bin/python3", "-c",
                       "import socket,sys\n"
                       "s=socket.create_connection(('10.99.0.3',2525),timeout=30)\n"
                       "b=b''\n"
                       "while True:\n"
                       "  d=s.recv(100)\n"
                       "  if not d: break\n"
                       "  b+=d\n"
                       "sys.stdout.write(b.decode())\n"});
  ASSERT_TRUE(got) << got.error().Message();
  // Comparing the whole output catches a greeting that is lost, cut or repeated.
  EXPECT_EQ(*got, "220 banner.test ready\n");
  EXPECT_EQ(v->direct->Calls(), std::vector<std::string>{"tcp4 10.99.0.3:2525"});
}

}  // namespace
}  // namespace velto::veltovpn
