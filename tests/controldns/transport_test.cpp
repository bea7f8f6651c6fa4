// The three transports against real servers (dnsmasq, unbound over TLS) and the scriptable
// double for the replies real servers do not send.
#include <gtest/gtest.h>

#include "base/format.h"
#include "controldns/controldns.h"
#include "controldns/message.h"
#include "servers.h"
#include "support/wait.h"

namespace velto::controldns::testing {
namespace {

namespace ip = boost::asio::ip;

// Runs lookups over plain DNS, DoT and DoH against servers started anew for each test, and
// compares addresses, TTLs and error texts with what those servers were told to answer. A test
// builds its resolver with the fixture's factory, then runs the lookup on the namespace loop,
// because the servers' addresses exist only inside that namespace. The double keeps its rules and
// its query log for the whole test, so a later step sees what an earlier one left. Deadlines
// follow the fixture's fake clock, which moves only when a test advances it.
class TransportTest : public ::testing::Test {
 protected:
  // A fatal failure inside Start only returns from Start; the wrapper makes it fatal here too, and
  // gtest then skips the test body, so the bodies may use the loop and the servers without null
  // checks.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(s.Start()); }

  // Fills in only what the caller left empty, except the clock, which is always the fixture's.
  std::shared_ptr<Resolver> Make(ResolverOptions o = {}) {
    // The order is relied on: tests take resolvers()[0] as unbound and resolvers()[1] as the
    // double.
    if (o.Resolvers.empty()) o.Resolvers = {s.UnboundEntry(), s.DoubleEntry()};
    if (!o.TLSConfig) o.TLSConfig = s.Trust();
    o.clock = &clock;
    return NewResolver(std::move(o));
  }
  // Blocks until the lookup ends. The server must be a literal address, since make_address throws
  // on anything else.
  Result<dnsLookupResult> Plain(Resolver& r, const char* server, uint16_t port, std::string host,
                                Context ctx = Context::Background()) {
    return s.loop->Run(r.lookupViaPlainDNS(ctx, ip::make_address(server), port, std::move(host)));
  }

  NamespaceServers s;
  FakeClock clock;
};

// If this test fails along with others, look at the servers before the resolver. Each kdig call
// trusts just the CA of the server it asks.
TEST_F(TransportTest, ServersAgreeWithKdigAndDig) {
  // The servers the tests rely on, checked with tools that share nothing with our code.
  auto kdig = CommandOutput(
      s.netns->Wrap({"kdig", "@127.0.0.1", "-p", std::to_string(s.unbound->tls_port()), "+tls",
                     "+tls-ca=" + s.unbound->ca_path().string(),
                     Sprintf("+tls-hostname=%s", kTLSName), "+short", "api.velto.test", "A"}));
  ASSERT_TRUE(kdig) << kdig.error().Message();
  EXPECT_EQ(*kdig, "10.0.0.1\n");
  auto dot = CommandOutput(
      s.netns->Wrap({"kdig", "@127.0.0.2", "-p", std::to_string(s.dbl->dot_port()), "+tls",
                     "+tls-ca=" + s.dbl->ca_path().string(), Sprintf("+tls-hostname=%s", kTLSName),
                     "+short", "api.velto.test", "AAAA"}));
  ASSERT_TRUE(dot) << dot.error().Message();
  // The double has no rule for this name, so the answer also shows that it forwards to dnsmasq.
  EXPECT_EQ(*dot, "fd01::1\n");
  auto dig = CommandOutput(
      s.netns->Wrap({"dig", "@127.0.0.1", "-p", "53", "+short", "alias.velto.test", "A"}));
  ASSERT_TRUE(dig) << dig.error().Message();
  // With +short dig prints the CNAME target on a line of its own before the address.
  EXPECT_EQ(*dig, "api.velto.test.\n10.0.0.1\n");
}

TEST_F(TransportTest, EachTransportAsksForAThenAAAA) {
  auto r = Make();
  const ControlPlaneResolver unbound = r->resolvers()[0];
  const ControlPlaneResolver dbl = r->resolvers()[1];

  Result<dnsLookupResult> plain = Plain(*r, "127.0.0.1", 53, "api.velto.test");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(Texts(plain->addrs), (std::vector<std::string>{"10.0.0.1", "fd01::1"}));
  // dnsmasq answers from its own record, so the TTL is exactly the configured 30 seconds.
  EXPECT_EQ(plain->ttl, std::chrono::seconds(30));

  Result<dnsLookupResult> dot = s.loop->Run(r->lookupViaDoT(
      Context::Background(), ip::make_address("127.0.0.1"), "api.velto.test", unbound));
  ASSERT_TRUE(dot) << dot.error().Message();
  EXPECT_EQ(Texts(dot->addrs), (std::vector<std::string>{"10.0.0.1", "fd01::1"}));
  // unbound caches and counts TTLs down, so only the range above 0 and up to 30 is certain.
  EXPECT_GT(dot->ttl, Duration::zero());
  EXPECT_LE(dot->ttl, std::chrono::seconds(30));

  Result<dnsLookupResult> doh = s.loop->Run(r->lookupViaDoH(
      Context::Background(), ip::make_address("127.0.0.2"), "alias.velto.test", dbl));
  ASSERT_TRUE(doh) << doh.error().Message();
  EXPECT_EQ(Texts(doh->addrs), (std::vector<std::string>{"10.0.0.1", "fd01::1"}));

  std::vector<DoubleQuery> q = s.dbl->Queries();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].transport, "doh");
  // Type 1 is A and 28 is AAAA; flags 0x0100 is a query with only "recursion desired" set.
  EXPECT_EQ(q[0].type, 1);
  EXPECT_EQ(q[1].type, 28);
  EXPECT_EQ(q[0].flags, 0x0100);
  EXPECT_EQ(q[0].arcount, 0);  // no EDNS
  EXPECT_NE(q[0].id, q[1].id);

  // An A-only name: the AAAA query answers nothing, which is no error while A answered.
  Result<dnsLookupResult> v4 = Plain(*r, "127.0.0.1", 53, "other.velto.test");
  ASSERT_TRUE(v4) << v4.error().Message();
  EXPECT_EQ(Texts(v4->addrs), std::vector<std::string>{"10.0.0.2"});
  Result<dnsLookupResult> none = Plain(*r, "127.0.0.1", 53, "missing.velto.test");
  ASSERT_FALSE(none);
  // When both queries fail their errors are joined, A first, one per line.
  EXPECT_EQ(none.error().Message(),
            "DNS response rcode RCodeNameError\nDNS response rcode RCodeNameError");
}

TEST_F(TransportTest, TLSPeersAreVerified) {
  // Trusts only the double's CA: unbound's certificate has the right name but an unknown issuer.
  auto other = Make({.TLSConfig = http::TrustAnchors{.ca_pem = ReadFile(s.dbl->ca_path()),
                                                     .system_roots = false}});
  Result<dnsLookupResult> dot = s.loop->Run(other->lookupViaDoT(
      Context::Background(), ip::make_address("127.0.0.1"), "api.velto.test", s.UnboundEntry()));
  ASSERT_FALSE(dot);
  EXPECT_NE(dot.error().Message().find("tls: failed to verify certificate"), std::string::npos)
      << dot.error().Message();

  auto r = Make();
  ControlPlaneResolver wrong = s.UnboundEntry();
  // The CA is trusted and TLSHostname is still right, so the refusal shows that DoTHostname is the
  // name checked for DoT.
  wrong.DoTHostname = "elsewhere.velto.test";
  Result<dnsLookupResult> name = s.loop->Run(r->lookupViaDoT(
      Context::Background(), ip::make_address("127.0.0.1"), "api.velto.test", wrong));
  ASSERT_FALSE(name);
  EXPECT_NE(name.error().Message().find("tls: failed to verify certificate"), std::string::npos);
}

TEST_F(TransportTest, ScriptedRepliesFromTheDouble) {
  auto r = Make();
  const ControlPlaneResolver dbl = r->resolvers()[1];
  // Rules go by name, then by query type, with "*" standing for both A and AAAA.
  s.dbl->SetRules(R"({
    "wrongid.test": {"A": {"wrong_id_first": true, "answers": [{"type": "A", "data": "10.1.0.1", "ttl": 120}]},
                     "AAAA": {"answers": [{"type": "AAAA", "data": "fd01::9", "ttl": 60}]}},
    "noqr.test": {"*": {"qr": false, "answers": [{"type": "A", "data": "10.1.0.2"}]}},
    "chain.test": {"A": {"answers": [{"type": "CNAME", "data": "t.chain.test"},
                                     {"type": "A", "name": "t.chain.test", "data": "10.1.0.3", "ttl": 40},
                                     {"type": "A", "name": "t.chain.test", "data": "10.1.0.4", "ttl": 50}]},
                   "AAAA": {"answers": [{"type": "A", "data": "10.9.9.9"}]}},
    "foreign.test": {"*": {"question": "other.test", "answers": [{"type": "A", "data": "10.6.6.6"}]}},
    "busy.test": {"*": {"doh_status": 503}},
    "empty.test": {"*": {"dot_empty": true}},
    "truncated.test": {"A": {"truncated": true, "answers": [{"type": "A", "data": "10.1.0.5"}]},
                       "AAAA": {"rcode": 2}}
  })");

  // A datagram with another identifier is passed over; the right one follows at once.
  Result<dnsLookupResult> wrongid = Plain(*r, "127.0.0.2", 53, "wrongid.test");
  ASSERT_TRUE(wrongid) << wrongid.error().Message();
  EXPECT_EQ(Texts(wrongid->addrs), (std::vector<std::string>{"10.1.0.1", "fd01::9"}));
  // The lower TTL of the two replies wins: 120 for A and 60 for AAAA give 60.
  EXPECT_EQ(wrongid->ttl, std::chrono::seconds(60));

  Result<dnsLookupResult> noqr = Plain(*r, "127.0.0.2", 53, "noqr.test");
  ASSERT_FALSE(noqr);
  // Unlike a wrong identifier, a matching datagram without the response flag ends the query at
  // once: the clock stands still here, so waiting on would never finish.
  EXPECT_EQ(noqr.error().Message(), "DNS response flag not set\nDNS response flag not set");

  // A CNAME chain gives the addresses that follow it; A records in the AAAA reply do not count.
  Result<dnsLookupResult> chain = s.loop->Run(
      r->lookupViaDoT(Context::Background(), ip::make_address("127.0.0.2"), "chain.test", dbl));
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(Texts(chain->addrs), (std::vector<std::string>{"10.1.0.3", "10.1.0.4"}));
  // Within one reply the lower address TTL counts as well: 40 and 50 give 40.
  EXPECT_EQ(chain->ttl, std::chrono::seconds(40));

  Result<dnsLookupResult> busy = s.loop->Run(
      r->lookupViaDoH(Context::Background(), ip::make_address("127.0.0.2"), "busy.test", dbl));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "DoH status 503\nDoH status 503");

  Result<dnsLookupResult> empty = s.loop->Run(
      r->lookupViaDoT(Context::Background(), ip::make_address("127.0.0.2"), "empty.test", dbl));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty DoT response\nempty DoT response");

  // Over TLS a foreign question is an error; a truncated reply counts with what it holds.
  Result<dnsLookupResult> foreign = s.loop->Run(
      r->lookupViaDoT(Context::Background(), ip::make_address("127.0.0.2"), "foreign.test", dbl));
  ASSERT_FALSE(foreign);
  // The error is a joined one, so the sentinel is looked for inside it instead of comparing the
  // whole text.
  EXPECT_TRUE(errors::Is(foreign.error(), errDNSResponseQuestionMismatch));
  Result<dnsLookupResult> truncated = Plain(*r, "127.0.0.2", 53, "truncated.test");
  ASSERT_TRUE(truncated) << truncated.error().Message();
  // The AAAA query fails with rcode 2, which is dropped because A gave an address.
  EXPECT_EQ(Texts(truncated->addrs), std::vector<std::string>{"10.1.0.5"});
}

TEST_F(TransportTest, ForgedAndSilentRepliesEndAtTheDeadline) {
  auto r = Make();
  s.dbl->SetRules(R"({"foreign.test": {"*": {"question": "other.test",
                                              "answers": [{"type": "A", "data": "10.6.6.6"}]}},
                      "silent.test": {"*": {"silent": true}}})");
  for (const char* host : {"foreign.test", "silent.test"}) {
    SCOPED_TRACE(host);
    // Without this the second round would see the first host's query and advance the clock too
    // early.
    s.dbl->ClearQueries();
    auto [ctx, cancel] =
        Context::WithTimeout(Context::Background(), std::chrono::seconds(1), clock);
    // Started without waiting: the lookup ends only once this thread advances the clock, so Run
    // would block forever.
    std::future<Result<dnsLookupResult>> f =
        s.loop->Start(r->lookupViaPlainDNS(ctx, ip::make_address("127.0.0.2"), 53, host));
    // The forged answer is read past like any datagram for another query; only the deadline
    // ends the wait (an accepted forgery would end it with an answer).
    ASSERT_TRUE(Eventually([&] { return !s.dbl->Queries().empty(); }));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    // Advanced only after the query has reached the double, so the deadline strikes during the
    // read, as the expected text says.
    clock.Advance(std::chrono::seconds(1));
    Result<dnsLookupResult> got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "read plain DNS response: context deadline exceeded\ncontext deadline exceeded");
    // Only the A query was sent: the AAAA one found the context already expired, hence the second
    // error line without the read prefix.
    EXPECT_EQ(s.dbl->Queries().size(), 1u);
    cancel();
  }
}

}  // namespace
}  // namespace velto::controldns::testing
