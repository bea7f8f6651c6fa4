// The router's resolution of queries: plans, answer filters and hints, dual scores, the query
// path, fake-IP answers, the client's size limit, real answers and the tunnel-only lookup, with a
// real classifier and fake-IP store and scripted resolvers on fake sockets.
#include <gtest/gtest.h>

#include "resolution_fixture.h"

namespace velto::dnsrouter {
namespace {

using dnsmsg::Type;
using split::RouteAction;

// ---- the plan ----

TEST(DNSRouterPlan, Table) {
  FakeClock clock;
  auto rules = BuildClassifier({.def = RouteAction::Direct,
                                .tunnel = {"tun.test"},
                                .direct = {"dir.test"},
                                .block = {"ads.test"}},
                               clock);
  auto proxyDefault = BuildClassifier({.def = RouteAction::Proxy}, clock);
  auto blockDefault = BuildClassifier({.def = RouteAction::Block}, clock);
  // Three bytes are fewer than the 12 of a DNS header, so no question can be read from them.
  const std::vector<uint8_t> malformed{0x12, 0x34, 0xff};
  struct Case {
    const char* where;
    std::shared_ptr<split::Classifier> classifier;
    std::string policy;
    // The two flags reach the planner by different ways: local is part of the snapshot's policy,
    // tunnel is an argument of the call.
    bool local, tunnel;
    std::string name;
    split::DNSAction want;
    bool malformedQuery = false;
  };
  // The rows show which input wins. A block rule holds under both policies it is tried with. A
  // custom direct rule sends a.dir.test, matched through its parent dir.test, to dns-direct, but
  // the same name becomes dns-proxy when local DNS is off. The tunnel-only policy overrules even a
  // custom direct rule.
  const Case cases[] = {
      {"nothing configured, malformed query", nullptr, "", false, false, "", "dns-direct", true},
      {"no classifier, local, no policy", nullptr, "", true, false, "x.test", "dns-dual"},
      {"no classifier, local, tunnel-only", nullptr, "tunnel-only", true, false, "x.test",
       "dns-proxy"},
      {"custom direct, dual-auto, local", rules, "dual-auto", true, true, "a.dir.test",
       "dns-direct"},
      {"custom direct, dual-auto, no local", rules, "dual-auto", false, true, "a.dir.test",
       "dns-proxy"},
      {"custom tunnel", rules, "dual-auto", true, true, "tun.test", "dns-proxy"},
      {"custom block", rules, "dual-auto", true, true, "ads.test", "dns-block"},
      {"default proxy, dual-explicit", proxyDefault, "dual-explicit", true, true, "x.test",
       "dns-dual"},
      {"default block", blockDefault, "dual-explicit", true, true, "x.test", "dns-block"},
      {"unknown policy acts as dual-explicit", proxyDefault, "whatever", true, true, "x.test",
       "dns-dual"},
      {"tunnel-only, custom direct", rules, "tunnel-only", true, true, "dir.test", "dns-proxy"},
      {"tunnel-only, unruled", rules, "tunnel-only", true, true, "x.test", "dns-proxy"},
      {"tunnel-only still blocks", rules, "tunnel-only", true, true, "ads.test", "dns-block"},
  };
  for (const Case& c : cases) {
    dnsRouterConfigSnapshot snap;
    snap.classifier = c.classifier;
    snap.policy = {c.policy, c.local};
    auto q = c.malformedQuery ? malformed : Q(c.name);
    auto p = dnsRouterPlanForAvailableUpstream(q, c.tunnel, snap);
    // An assertion that fails here ends the whole test, since the lines below read the plan.
    ASSERT_TRUE(p) << c.where << ": " << p.error().Message();
    EXPECT_EQ(p->Action, c.want) << c.where;
    // The plan carries the name only when a classifier is present: the second row asks x.test and
    // still expects an empty Name.
    EXPECT_EQ(p->Name, c.classifier ? c.name : "") << c.where;
  }
  // With a classifier the question must be readable.
  dnsRouterConfigSnapshot snap{.classifier = rules};
  // The first row of the table planned these same bytes as dns-direct, as it had no classifier
  // that needs the name.
  EXPECT_FALSE(dnsRouterPlanForAvailableUpstream(malformed, true, snap));
}

// ---- filters and hints ----

TEST_F(ResolutionFixture, RouteAlignedPreferenceKeepsTheRuleRoutesAnswers) {
  Start({.def = RouteAction::Proxy, .tunnel = {"tun.test"}, .direct = {"203.0.113.0/24"}});
  auto q = Q("tun.test");
  auto plan = PlanOf(q);
  auto snap = router->configSnapshot();
  auto reply = R(q,
                 {{"tun.test", Type::kCNAME, "edge.cdn.test"},
                  {"edge.cdn.test", Type::kA, "203.0.113.7"},
                  {"edge.cdn.test", Type::kA, "198.51.100.9"}},
                 {.authority = {{"cdn.test", Type::kSOA, ""}, {"cdn.test", Type::kNS, "x"}},
                  .additional = {{"ns.cdn.test", Type::kA, "192.0.2.1"}}});
  auto out = dnsRouterPreferRouteAlignedAnswers(reply, plan, snap);
  ASSERT_TRUE(out);
  // The CNAME stays although it has no address of its own, because the kept address is owned by
  // edge.cdn.test and is reached from the question only through it.
  EXPECT_EQ(AnswerTexts(*out), (std::vector<std::string>{"tun.test CNAME edge.cdn.test 300",
                                                         "edge.cdn.test 198.51.100.9 300"}));
  auto m = *dnsmsg::Parse(*out);
  // Of the two authority records the SOA is kept and the NS is dropped, and the additional address
  // of the name server goes with it.
  ASSERT_EQ(m.authorities.size(), 1u);
  EXPECT_EQ(m.authorities[0].header.type, Type::kSOA);
  EXPECT_TRUE(m.additionals.empty());

  // Nothing aligned: the reply is used as it came.
  auto none = R(q, {{"tun.test", Type::kA, "203.0.113.8"}});
  // The only address is ruled direct. Dropping it would leave the client without an address, so
  // the preference gives no result and finalizeReply hands back the reply it was given.
  EXPECT_FALSE(dnsRouterPreferRouteAlignedAnswers(none, plan, snap));
  EXPECT_EQ(router->finalizeReply(none, plan, snap), none);
}

// The chain of a reply matches owner names without regard to letter case and ends a CNAME loop;
// a reply whose owned addresses the preference would all keep comes back byte for byte.
TEST_F(ResolutionFixture, RouteAlignedPreferenceOverChains) {
  Start({.def = RouteAction::Proxy, .tunnel = {"tun.test"}, .direct = {"203.0.113.0/24"}});
  auto q = Q("tun.test");
  auto plan = PlanOf(q);
  auto snap = router->configSnapshot();
  struct Case {
    const char* where;
    std::vector<RR> answers;
    std::vector<std::string> want;  // empty: the reply unchanged
  };
  // A chain longer than the list the chain keeps: its records listed last hop first, one owner
  // in other letter case.
  Case longChain{"a long chain", {}, {}};
  // Counting down from 20 puts "c19.test CNAME c20.test" first and "tun.test CNAME c1.test" last.
  // One pass over the records in order would therefore get no further than the first hop, and the
  // owners have to be found whatever the order.
  for (int i = 20; i >= 1; i--) {
    const std::string from = i == 1 ? "tun.test" : "c" + std::to_string(i - 1) + ".test";
    const std::string to = "c" + std::to_string(i) + ".test";
    // For i == 5 the owner c4.test is spelled C4.Test, while the hop before it points to c4.test.
    // The expected text stays in lower case, so a comparison by exact bytes would break the chain
    // at this hop.
    longChain.answers.push_back({i == 5 ? "C4.Test" : from, Type::kCNAME, to});
    longChain.want.push_back(from + " CNAME " + to + " 300");
  }
  longChain.answers.push_back({"c20.test", Type::kA, "203.0.113.7"});
  longChain.answers.push_back({"c20.test", Type::kA, "198.51.100.9"});
  longChain.want.push_back("c20.test 198.51.100.9 300");
  // In the loop row both names belong to the chain, so b.test loses its direct address and
  // tun.test keeps its proxied one. In the last row other.test is outside the chain, and its
  // address does not make the reply change.
  const std::vector<Case> cases = {
      {"all aligned",
       {{"tun.test", Type::kA, "198.51.100.9"}, {"tun.test", Type::kA, "198.51.100.10"}},
       {}},
      longChain,
      {"letter case",
       {{"TUN.Test", Type::kCNAME, "Edge.CDN.test"},
        {"EDGE.cdn.test", Type::kA, "203.0.113.7"},
        {"edge.CDN.TEST", Type::kA, "198.51.100.9"}},
       {"tun.test CNAME edge.cdn.test 300", "edge.cdn.test 198.51.100.9 300"}},
      {"loop",
       {{"tun.test", Type::kCNAME, "b.test"},
        {"b.test", Type::kCNAME, "tun.test"},
        {"b.test", Type::kA, "203.0.113.7"},
        {"tun.test", Type::kA, "198.51.100.9"}},
       {"tun.test CNAME b.test 300", "b.test CNAME tun.test 300", "tun.test 198.51.100.9 300"}},
      {"another owner's aligned address",
       {{"tun.test", Type::kA, "198.51.100.9"}, {"other.test", Type::kA, "198.51.100.10"}},
       {}},
  };
  for (const Case& c : cases) {
    // The additional record tells the two outcomes apart: a rebuilt reply has lost it, an
    // unchanged one still carries it.
    auto reply = R(q, c.answers, {.additional = {{"ns.test", Type::kA, "192.0.2.1"}}});
    auto out = router->finalizeReply(reply, plan, snap);
    if (c.want.empty()) {
      // Whole messages are compared here, not answer texts, so a reply that was parsed and packed
      // again with other bytes would fail.
      EXPECT_EQ(out, reply) << c.where;
    } else {
      EXPECT_EQ(AnswerTexts(out), c.want) << c.where;
      EXPECT_TRUE(dnsmsg::Parse(out)->additionals.empty()) << c.where;
    }
  }
}

TEST_F(ResolutionFixture, AProxyPathWithoutIPv6LosesTheAAAAAnswers) {
  // Stands for a proxy path that carries IPv4 only: it refuses an address by its family alone.
  struct NoV6 : AddrSupporter {
    bool SupportsAddr(const netaddr::IPText& a) const override { return !a.v6; }
  };
  Start({.tunnel = {"tun.test"}});
  auto q = Q("tun.test", Type::kAAAA);
  auto plan = PlanOf(q);
  auto snap = router->configSnapshot();
  NoV6 nov6;
  // The snapshot holds a plain pointer to the local object, which therefore has to live until the
  // filter below has run.
  snap.proxySupport = &nov6;
  auto reply = R(q, {{"tun.test", Type::kCNAME, "b.test"}, {"b.test", Type::kAAAA, "2001:db8::1"}},
                 {.authority = {{"test", Type::kSOA, ""}}});
  auto out = dnsRouterFilterUnsupportedRouteAnswers(reply, plan, snap);
  ASSERT_TRUE(out);
  // Only the AAAA record is taken out. The CNAME and the SOA stay, so the client gets a reply that
  // names the alias and holds no address, not an error.
  EXPECT_EQ(AnswerTexts(*out), (std::vector<std::string>{"tun.test CNAME b.test 300"}));
  EXPECT_EQ(dnsmsg::Parse(*out)->authorities.size(), 1u);
}

TEST_F(ResolutionFixture, RouteHints) {
  Start({.def = RouteAction::Direct,
         .tunnel = {"tun.test", "203.0.113.0/24"},
         .block = {"192.0.2.0/24"}});
  auto q = Q("tun.test");
  auto plan = PlanOf(q);
  auto snap = router->configSnapshot();
  // applyRouteHints writes to the hint store of the classifier in the snapshot; the test reads
  // that store directly.
  auto& hints = *classifier->Hints;
  const Time now = hints.Now();
  // Gives the seconds a hint still has to live, measured from the time taken above, or -1 when the
  // address has no hint. A hint that expires right now would give 0, so the two cases stay apart.
  auto life = [&](std::string_view ip) -> int64_t {
    auto h = hints.Lookup(*netaddr::ParseIP(ip), now);
    return h ? std::chrono::duration_cast<std::chrono::seconds>(h->ExpireAt.Sub(now)).count() : -1;
  };
  // Each address record meets another condition: a long TTL, a zero TTL, a custom IP rule, a
  // blocked range and an owner outside the chain. Only the first of them may leave a hint.
  router->applyRouteHints(R(q, {{"tun.test", Type::kCNAME, "c.test", 45},
                                {"c.test", Type::kA, "198.51.100.1", 3600},
                                {"c.test", Type::kA, "198.51.100.2", 0},
                                {"c.test", Type::kA, "203.0.113.5", 300},  // a custom IP rule
                                {"c.test", Type::kA, "192.0.2.5", 300},    // blocked
                                {"other.test", Type::kA, "198.51.100.3", 300}}),
                          plan, snap);
  // The record's TTL of 3600 seconds is cut to 600, so a hint can end well before the answer it
  // came from.
  EXPECT_EQ(life("198.51.100.1"), 600);
  EXPECT_EQ(life("198.51.100.2"), -1) << "TTL 0";
  EXPECT_EQ(life("203.0.113.5"), -1) << "a custom IP rule decides it";
  EXPECT_EQ(life("192.0.2.5"), -1) << "blocked";
  EXPECT_EQ(life("198.51.100.3"), -1) << "owned by another name";
  // The target of the CNAME gets a hint as a domain name. It lives for the 45 seconds of the CNAME
  // record, not for the 3600 of the address behind it.
  auto cname = hints.LookupDomain("c.test", now);
  ASSERT_TRUE(cname);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(cname->ExpireAt.Sub(now)).count(), 45);
  // The report names the address alone; the new hint for c.test adds no entry.
  EXPECT_EQ(hinted, std::vector<std::string>{"198.51.100.1"}) << "once per new hint";

  // An address held by an earlier hint of the same route is renewed, and reports nothing new.
  clock.Advance(std::chrono::seconds(100));
  router->applyRouteHints(R(q, {{"tun.test", Type::kA, "198.51.100.1", 3600}}), plan, snap);
  // The time is read afresh because the clock has moved: measured from the earlier time, the same
  // hint would show 700.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::seconds>(
          hints.Lookup(*netaddr::ParseIP("198.51.100.1"), hints.Now())->ExpireAt.Sub(hints.Now()))
          .count(),
      600);
  EXPECT_EQ(hinted.size(), 1u);
}

// ---- scores and selection ----

TEST_F(ResolutionFixture, DualScoresAndSelection) {
  Start({.def = RouteAction::Direct, .tunnel = {"203.0.113.0/24"}, .block = {"192.0.2.0/24"}});
  auto snap = router->configSnapshot();
  auto q = Q("x.test");
  // An empty address makes a successful reply with no answers, which is scored too.
  auto result = [&](RouteAction side, std::string ip) {
    return dnsRouterDualResult{.side = side,
                               .packet = ip.empty() ? R(q, {}) : R(q, {{"x.test", Type::kA, ip}})};
  };
  // An answer from the side its route asks for scores 2000 more than the same kind from the other
  // side: 3005 against 1005, and 2001 against 1. A custom rule adds 1004 over the default route.
  // So an answer on the right side with only the default behind it (2001) still beats a ruled one
  // on the wrong side (1005).
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Proxy, "203.0.113.1"), snap), 3005);
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Direct, "198.51.100.1"), snap), 2001);
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Proxy, "198.51.100.1"), snap), 1);
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Direct, "203.0.113.1"), snap), 1005);
  // A blocked address ranks below a reply with no answers, -1 against 0, so it cannot win over an
  // empty reply.
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Direct, "192.0.2.1"), snap), -1);
  EXPECT_EQ(dnsRouterDualScore(result(RouteAction::Direct, ""), snap), 0);
  // Ties go to the earlier result; every result blocked selects none.
  EXPECT_EQ(dnsRouterSelectDualResult(
                {result(RouteAction::Proxy, ""), result(RouteAction::Direct, "")}, snap),
            0u);
  // The scores are 1 and 2001, as both addresses fall to the default direct route and only the
  // second came from the direct side. The later result wins, so order matters for equal scores
  // only.
  EXPECT_EQ(dnsRouterSelectDualResult({result(RouteAction::Proxy, "198.51.100.1"),
                                       result(RouteAction::Direct, "198.51.100.2")},
                                      snap),
            1u);
  EXPECT_FALSE(dnsRouterSelectDualResult(
      {result(RouteAction::Proxy, "192.0.2.1"), result(RouteAction::Direct, "192.0.2.2")}, snap));
}

// ---- the query path ----

TEST(DNSRouterReversePTR, Names) {
  struct Case {
    const char* name;
    const char* want;  // empty: no address
  };
  const Case cases[] = {
      {"4.0.18.198.in-addr.arpa.", "198.18.0.4"},
      {"001.000.018.198.in-addr.arpa", "198.18.0.1"},
      {" 1.0.18.198.IN-ADDR.ARPA ", "198.18.0.1"},
      {"256.0.18.198.in-addr.arpa", ""},
      {"1a.0.18.198.in-addr.arpa", ""},
      {"1..18.198.in-addr.arpa", ""},
      {"0.18.198.in-addr.arpa", ""},
      {"1.1.0.18.198.in-addr.arpa", ""},
      {"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.D.F.ip6.arpa", "fd00::1"},
      {"0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", ""},
      {"10.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa", ""},
      {"example.test", ""},
  };
  for (const Case& c : cases) {
    auto a = dnsRouterReversePTRAddr(c.name);
    EXPECT_EQ(a ? netaddr::FormatIP(*a) : "", c.want) << c.name;
  }
}

TEST_F(ResolutionFixture, QueryPathEdges) {
  // The block list also holds a reverse zone, so the PTR names below are both pool addresses and
  // blocked names. The reply has to be the same on either ground.
  Start({.def = RouteAction::Direct,
         .tunnel = {"tun.test"},
         .block = {"ads.test", "198.in-addr.arpa"}});
  LogCapture logs;
  // A query this short has no header to build a reply from, so the caller gets an error and no DNS
  // message.
  auto e = Ask({0x01});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "dns router query too short: 1");

  // A reverse lookup of a pool address, blocked name or not, and a blocked name: NXDOMAIN with
  // the query's question, no upstream.
  for (auto q : {Q("4.0.18.198.in-addr.arpa", Type::kPTR),
                 Q("001.000.018.198.in-addr.arpa", Type::kPTR), Q("ads.test")}) {
    auto r = Ask(q);
    ASSERT_TRUE(r) << r.error().Message();
    auto m = *dnsmsg::Parse(*r);
    EXPECT_EQ(m.header.rcode, dnsmsg::RCode::kNameError);
    EXPECT_EQ(m.questions, dnsmsg::Parse(q)->questions);
  }
  // The sum covers the short query as well: it failed before either resolver was asked.
  EXPECT_EQ(localQueries + tunnelQueries, 0);
  EXPECT_TRUE(logs.Has("split dns query src="));
  EXPECT_TRUE(logs.Has("action=dns-block route=block rule=custom-block source=custom"));
  EXPECT_TRUE(logs.Has("split dns done qname=ads.test qtype=1 action=dns-block reply_bytes="));
}

TEST_F(ResolutionFixture, MissingUpstreams) {
  // Both upstreams are absent from the start, so the errors below come from the router's own
  // checks and not from a resolver that failed.
  Start({.def = RouteAction::Direct, .tunnel = {"tun.test"}, .direct = {"dir.test"}}, "dual-auto",
        /*withLocal=*/false, /*withTunnel=*/false);
  LogCapture logs;
  auto r = Ask(Q("tun.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns-proxy requires tunnel DNS upstream");
  // The elapsed time can be matched exactly because the fake clock does not move during the query.
  EXPECT_TRUE(logs.Has(
      "split dns done qname=tun.test qtype=1 action=dns-proxy elapsed_ms=0 error=dns-proxy "
      "requires tunnel DNS upstream"));
  // A direct name with local DNS marked available but no resolver the dialer reaches.
  router->UpdatePolicyAndLocalDNS(classifier, "dual-auto", true, {localEP});
  // The local endpoint is an IPv4 address. Once the dialer refuses that family the endpoint list
  // ends up empty, even though the policy says that local DNS is available.
  dialer->supportsV4 = false;
  r = Ask(Q("dir.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns-direct requires local DNS endpoints");
  // Neither resolver for an unruled name: the missing local resolvers are reported.
  r = Ask(Q("x.test"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns-dual requires local DNS endpoints");

  auto snap = router->configSnapshot();
  // The plan is written by hand and given straight to exchangePlan, past the planning step, to
  // reach the branch for an action it does not know.
  dnsRouterPlan plan{.Action = "dns-bogus"};
  r = io.Run(router->exchangePlan(Context::Background(), Q("x.test"), {}, snap, plan));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unsupported DNS action \"dns-bogus\"");
}

TEST_F(ResolutionFixture, ProxyAndDirectNamesReachTheirResolvers) {
  Start({.def = RouteAction::Direct, .tunnel = {"tun.test"}, .direct = {"dir.test"}});
  // The scripts answer with fixed names and addresses whatever the question was, so the counters
  // below are what shows which resolver was asked.
  localAnswer = [](std::span<const uint8_t> q) {
    return R(q, {{"dir.test", Type::kA, "198.51.100.10"}});
  };
  tunnelAnswer = [](std::span<const uint8_t> q) {
    return R(q, {{"tun.test", Type::kA, "203.0.113.10"}});
  };
  auto d = Ask(Q("dir.test"));
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(AnswerTexts(*d), std::vector<std::string>{"dir.test 198.51.100.10 300"});
  EXPECT_EQ(localQueries, 1);
  EXPECT_EQ(tunnelQueries, 0);
  // The tunnel name's answer falls to the default direct route: a fake address.
  auto t = Ask(Q("tun.test"));
  ASSERT_TRUE(t) << t.error().Message();
  auto texts = AnswerTexts(*t);
  ASSERT_EQ(texts.size(), 1u);
  // Only the pool's prefix is compared, as which address the store picks is not part of what is
  // tested.
  EXPECT_TRUE(texts[0].starts_with("tun.test 198.18.")) << texts[0];
  EXPECT_EQ(tunnelQueries, 1);
  EXPECT_EQ(router->fakeIPProjected, 1u);

  // The same question again is served from the fake-IP cache, without an upstream.
  LogCapture logs;
  auto c = Ask(Q("tun.test"));
  ASSERT_TRUE(c);
  // The cached reply must carry the very address given before. A client that kept the first one
  // would otherwise hold another address than one that asked later.
  EXPECT_EQ(AnswerTexts(*c), texts);
  EXPECT_EQ(tunnelQueries, 1);
  EXPECT_EQ(router->fakeIPCacheHits, 1u);
  EXPECT_TRUE(logs.Has("split dns fake-ip cache hit qname=tun.test qtype=1"));

  // A refresh plan never takes the cache.
  auto snap = router->configSnapshot();
  auto plan = PlanOf(Q("tun.test"));
  plan.Refresh = true;
  auto rr = io.Run(router->exchangePlan(Context::Background(), Q("tun.test"), {}, snap, plan));
  ASSERT_TRUE(rr);
  EXPECT_EQ(AnswerTexts(*rr), std::vector<std::string>{"tun.test 203.0.113.10 300"});
  EXPECT_EQ(tunnelQueries, 2);
}

TEST_F(ResolutionFixture, AnswersWithoutAnUpstreamComeAtOnce) {
  Start({.def = RouteAction::Direct,
         .tunnel = {"tun.test"},
         .direct = {"dir.test"},
         .block = {"blk.test"}});
  localAnswer = [](std::span<const uint8_t> q) {
    return R(q, {{"dir.test", Type::kA, "198.51.100.10"}});
  };
  tunnelAnswer = [](std::span<const uint8_t> q) {
    return R(q, {{"tun.test", Type::kA, "203.0.113.10"}});
  };
  const packet::FlowID flow{};
  // Queries that need an upstream (or a fake-IP answer not made yet) are left to Exchange, and
  // nothing is sent for them.
  for (auto q : {Q("dir.test"), Q("tun.test"), std::vector<uint8_t>{0x01}}) {
    EXPECT_FALSE(router->ExchangeAtOnce(flow, q)) << q.size();
  }
  EXPECT_EQ(localQueries + tunnelQueries, 0);

  for (auto q : {Q("blk.test"), Q("1.0.18.198.in-addr.arpa", Type::kPTR)}) {
    auto now = router->ExchangeAtOnce(flow, q);
    ASSERT_TRUE(now);
    auto want = Ask(q);
    ASSERT_TRUE(want);
    // Whole messages are compared. Both calls get the same query bytes, so the ID and the question
    // must agree too.
    EXPECT_EQ(*now, *want) << "the same reply as Exchange's";
    EXPECT_EQ(dnsmsg::Parse(*now)->header.rcode, dnsmsg::RCode::kNameError);
  }

  // This full exchange fills the cache that the next call reads. It counts as a miss, which is why
  // the hit counter below is 1 and not 2.
  auto first = Ask(Q("tun.test"));
  ASSERT_TRUE(first);
  auto now = router->ExchangeAtOnce(flow, Q("tun.test"));
  ASSERT_TRUE(now) << "the fake-IP answer is cached now";
  EXPECT_EQ(AnswerTexts(*now), AnswerTexts(*first));
  EXPECT_EQ(router->fakeIPCacheHits, 1u);
  EXPECT_EQ(tunnelQueries, 1);
  // The size limit holds as in Exchange: no OPT, so at most 512 bytes.
  EXPECT_LE(now->size(), 512u);

  // With debug lines on, Exchange answers every query, so that its lines are written once.
  LogCapture logs;
  EXPECT_FALSE(router->ExchangeAtOnce(flow, Q("tun.test")));
  EXPECT_FALSE(router->ExchangeAtOnce(flow, Q("blk.test")));
  // The counter has not moved, so the call turned back before it counted a cache hit that Exchange
  // would then count again.
  EXPECT_EQ(router->fakeIPCacheHits, 1u);
}

// ---- dual resolution ----

TEST_F(ResolutionFixture, DualResolution) {
  Start({.def = RouteAction::Direct,
         .tunnel = {"203.0.113.0/24"},
         .direct = {"198.51.100.0/24"},
         .block = {"192.0.2.128/25"}});
  struct Case {
    const char* where;
    const char* local;  // address, "fail" (no reply) or "silent"
    const char* tunnel;
    std::string want;  // answer text or an error's start
  };
  // The clock is not advanced in this test. In the rows with a silent resolver the other answer
  // must therefore settle the query on its own, as waiting for the budget to end would hang. In
  // the third row the same default route scores 2001 from the local side and 1 from the tunnel.
  const Case cases[] = {
      {"tunnel answer a tunnel rule routes, local silent", "silent", "203.0.113.1",
       "x.test 203.0.113.1 300"},
      {"local answer a direct rule routes, tunnel silent", "198.51.100.1", "silent",
       "x.test 198.51.100.1 300"},
      {"two unclassified answers: the higher score (local, default direct)", "192.0.2.1",
       "192.0.2.2", "x.test 192.0.2.1 300"},
      {"local fails, tunnel answers", "servfail", "192.0.2.2", "x.test 192.0.2.2 300"},
      {"every answer blocked", "192.0.2.200", "192.0.2.201", "NXDOMAIN"},
  };
  for (const Case& c : cases) {
    // The text is captured by value because the returned function is called later, when a query
    // arrives. "silent" sends nothing, "servfail" sends a failure reply, and any other text is
    // taken as an address.
    auto script = [](std::string what) -> Answer {
      return [what](std::span<const uint8_t> q) -> std::optional<std::vector<uint8_t>> {
        if (what == "silent") return std::nullopt;
        if (what == "servfail") return R(q, {}, {.rcode = dnsmsg::RCode::kServerFailure});
        return R(q, {{"x.test", Type::kA, what}});
      };
    };
    localAnswer = script(c.local);
    tunnelAnswer = script(c.tunnel);
    auto r = Ask(Q("x.test"));
    ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
    // When every answer is blocked the client still gets a DNS reply with its question in it, not
    // an error from Exchange.
    if (c.want == "NXDOMAIN") {
      auto m = *dnsmsg::Parse(*r);
      EXPECT_EQ(m.header.rcode, dnsmsg::RCode::kNameError) << c.where;
      EXPECT_EQ(m.questions.size(), 1u) << c.where;
      continue;
    }
    auto texts = AnswerTexts(*r);
    ASSERT_EQ(texts.size(), 1u) << c.where;
    EXPECT_EQ(texts[0], c.want) << c.where;
  }
}

// Legs whose sockets cannot be opened (the dialer's scripted failures, taken in the order the
// legs open them: the local leg first; a tunnel resolver of another family needs a socket of
// its own). Both failing give the error of the one that failed first;
// one failing while the other never answers gives that error when the budget ends, not the
// budget's.
TEST_F(ResolutionFixture, DualBothLegsFailWithTheFirstError) {
  struct Case {
    const char* where;
    // Each leg whose opens fail uses up two entries and reports the second error, which is why
    // "local 2" is expected and not "local 1". In the second row the third entry is left for the
    // tunnel leg to open with.
    std::vector<const char*> opens;  // each open's error, "" for one that succeeds
    const char* failedLine;          // the failing leg's last line, when the other stays silent
    const char* want;
    const char* tunnel = "10.9.9.9";
  };
  // The third row puts the tunnel resolver on IPv6. The local leg's IPv4 socket, opened first,
  // cannot serve it, so the next two entries fall to the tunnel leg.
  const Case cases[] = {
      {"both fail", {"local 1", "local 2", "tunnel 1", "tunnel 2"}, nullptr, "local 2"},
      {"the local leg fails, the tunnel is silent",
       {"local 1", "local 2", ""},
       "endpoint=192.0.2.53:53 error=local 2",
       "local 2"},
      {"the tunnel leg fails, the local resolver is silent",
       {"", "tunnel 1", "tunnel 2"},
       "endpoint=tunnel#1 error=tunnel 2",
       "tunnel 2",
       "2001:db8::9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    LogCapture logs;
    // Set before Start, so that the router is built with this row's tunnel resolver.
    tunnelEP = At(c.tunnel, 53);
    Start({.def = RouteAction::Direct});
    for (const char* e : c.opens) dialer->failures.push_back(*e ? Error::New(e) : Error{});
    // The exchange is started without waiting for it, because two of the rows finish only after
    // the test has moved the clock.
    auto reply = io.Start(router->Exchange(Context::Background(), {}, Q("x.test")));
    if (c.failedLine != nullptr) {
      // The order matters: the failing leg must have logged its last error before the time runs
      // out. Were the clock moved first, the budget could end while that leg was still trying, and
      // the error would be another one. The row where both legs fail ends by itself and needs no
      // clock.
      ASSERT_TRUE(logs.WaitFor(c.failedLine));
      Drain();
      clock.Advance(router->DNSQueryTimeout());
    }
    auto r = reply.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The router is closed on its own loop before it is dropped, and the next row gets a new
    // dialer, so no scripted failure or open socket carries over.
    io.Run(router->Close());
    router.reset();
    dialer = std::make_shared<FakePacketDialer>(clock);
  }
}

// The local leg gives an unclassified answer (below the score that decides at once) and the
// tunnel leg never answers: when the budget ends, the answer in hand is the reply.
TEST_F(ResolutionFixture, DualBudgetEndsWithOneUsableAnswer) {
  LogCapture logs;
  Start({.def = RouteAction::Direct});
  localAnswer = [](std::span<const uint8_t> q) -> std::optional<std::vector<uint8_t>> {
    return R(q, {{"x.test", Type::kA, "192.0.2.1"}});
  };
  auto reply = io.Start(router->Exchange(Context::Background(), {}, Q("x.test")));
  // The local answer must be in hand before the clock moves; otherwise the budget could end with
  // nothing to return.
  ASSERT_TRUE(logs.WaitFor("split dns upstream result ok"));
  Drain();
  clock.Advance(router->DNSQueryTimeout());
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(AnswerTexts(*r), std::vector<std::string>{"x.test 192.0.2.1 300"});
  // A lower bound, since how often a silent resolver is asked again is not what is tested here. It
  // shows that the tunnel leg did take part.
  EXPECT_GE(tunnelQueries, 1);
}

// ---- fake-IP replies ----

TEST_F(ResolutionFixture, FakeIPReplies) {
  Start({.def = RouteAction::Direct, .tunnel = {"tun.test", "sec.test", "flt.test"}});
  auto filter = split::CompileDomainMatcher("filter", {"flt.test"});
  // The filter exempts flt.test from fake addresses although a tunnel rule matches it; sec.test
  // has the same kind of rule but no exemption.
  router->UpdateFakeIPFilter(filter->Domain);
  auto snap = router->configSnapshot();
  // Runs the last stage alone, with no resolver involved. The plan is made anew for each call and
  // stamped with the store's present clock, while the snapshot taken above is shared by all calls.
  auto finalize = [&](std::vector<uint8_t> q, std::vector<RR> answers) {
    auto plan = PlanOf(q);
    plan.ObservedAt = store.clock();
    return router->finalizeReply(R(q, answers), plan, snap);
  };
  // Only the address is replaced. The CNAME keeps its target and its TTL of 77, and the fake
  // address is owned by the end of the chain, c.test.
  auto out = finalize(Q("tun.test"), {{"tun.test", Type::kCNAME, "c.test", 77},
                                      {"c.test", Type::kA, "198.51.100.1", 300}});
  auto texts = AnswerTexts(out);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "tun.test CNAME c.test 77");
  EXPECT_TRUE(texts[1].starts_with("c.test 198.18.")) << texts[1];
  EXPECT_TRUE(dnsmsg::Parse(out)->authorities.empty());

  // The query asks for DNSSEC records. A replaced address could not match its signature, so the
  // real one is passed on and the skip is counted.
  out = finalize(Q("sec.test", Type::kA, {.udpSize = 1232, .dnssecOK = true}),
                 {{"sec.test", Type::kA, "198.51.100.2"}});
  EXPECT_EQ(AnswerTexts(out), std::vector<std::string>{"sec.test 198.51.100.2 300"});
  EXPECT_EQ(router->fakeIPDNSSecSkip, 1u);
  out = finalize(Q("flt.test"), {{"flt.test", Type::kA, "198.51.100.3"}});
  EXPECT_EQ(AnswerTexts(out), std::vector<std::string>{"flt.test 198.51.100.3 300"});
  EXPECT_EQ(router->fakeIPFilterHits, 1u);

  // A default name still stores its real answers.
  out = finalize(Q("plain.test"), {{"plain.test", Type::kA, "198.51.100.4"}});
  EXPECT_EQ(AnswerTexts(out), std::vector<std::string>{"plain.test 198.51.100.4 300"});
  auto [cached, ok] = store.LookupAnswer("plain.test", 1, 1);
  EXPECT_FALSE(ok) << "a real answer is no projected one";

  // No IPv6 pool: NOERROR without answers.
  out = finalize(Q("tun.test", Type::kAAAA), {{"tun.test", Type::kAAAA, "2001:db8::5"}});
  auto m = *dnsmsg::Parse(out);
  EXPECT_EQ(m.header.rcode, dnsmsg::RCode::kSuccess);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(router->fakeIPMissingPool, 1u);

  // A mapped AAAA for a proxy-ruled name: the real answer, not SERVFAIL.
  out = finalize(Q("tun.test", Type::kAAAA), {{"tun.test", Type::kAAAA, "::ffff:198.51.100.7"}});
  EXPECT_EQ(dnsmsg::Parse(out)->header.rcode, dnsmsg::RCode::kSuccess);
  EXPECT_EQ(AnswerTexts(out), std::vector<std::string>{"tun.test ::ffff:198.51.100.7 300"});

  // A reply that arrives after the resolutions moved on: SERVFAIL, no hint, nothing stored.
  hinted.clear();
  // The shared snapshot was taken before this call, so the reply below belongs to resolutions that
  // no longer hold.
  store.InvalidateResolutions();
  out = finalize(Q("tun.test"), {{"tun.test", Type::kA, "198.51.100.9"}});
  EXPECT_EQ(dnsmsg::Parse(out)->header.rcode, dnsmsg::RCode::kServerFailure);
  EXPECT_TRUE(hinted.empty());
}

TEST_F(ResolutionFixture, FakeIPCapacityFallback) {
  // With room for a single entry, the two addresses of the reply cannot both get a fake one. The
  // store is replaced before Start so that the router is built on the small one.
  owner = std::move(*split::NewFakeIPOwner(
      {.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"), .MaxEntries = 1, .Now = &clock}));
  store = **owner->AttachRuntime(true, false);
  Start({.def = RouteAction::Direct, .tunnel = {"tun.test"}});
  auto snap = router->configSnapshot();
  auto q = Q("tun.test");
  auto plan = PlanOf(q);
  auto out = router->finalizeReply(
      R(q, {{"tun.test", Type::kA, "198.51.100.1"}, {"tun.test", Type::kA, "198.51.100.2"}}), plan,
      snap);
  EXPECT_EQ(router->fakeIPCapacityFallback, 1u);
  // The fallback is for the reply as a whole: both records are still there, and the first was not
  // rewritten before the room ran out.
  EXPECT_EQ(AnswerTexts(out).size(), 2u);
  EXPECT_FALSE(AnswerTexts(out)[0].starts_with("tun.test 198.18.")) << AnswerTexts(out)[0];
}

TEST(DNSRouterFakeIPReply, ClientTTLCacheAndRewrite) {
  FakeClock clock;
  const split::FakeIPInstant now = split::FakeIPInstant::Read(clock);
  split::FakeIPAnswer a;
  // Milliseconds left are cut down to whole seconds, 59900 to 59, but the result never falls below
  // 1: 400, 0 and even -5000 all give 1.
  for (auto [left, want] : {std::pair{400, 1}, {59900, 59}, {0, 1}, {-5000, 1}}) {
    a.ClientExpireAt = now.Add(std::chrono::milliseconds(left));
    EXPECT_EQ(dnsRouterFakeIPClientTTL(a, now), uint32_t(want)) << left;
  }
  a.ClientExpireAt = now.Add(std::chrono::seconds(30));
  // The only record is an IPv6 one and the question asks for A. The outcome is a valid reply with
  // no answers, which differs from no reply at all.
  split::FakeIPRecord v6{.Fake = split::FakeIPAddr::Of(*netaddr::ParseIP("fd00::1"))};
  a.Records = {v6};
  auto cached = dnsRouterFakeIPCachedResponse(Q("x.test"), a, now);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(AnswerTexts(*cached).empty());
  // An upstream A record without a projected record keeps its own TTL.
  split::FakeIPRecord v4{.Fake = split::FakeIPAddr::Of(*netaddr::ParseIP("198.18.0.9")),
                         .Real = split::FakeIPAddr::Of(*netaddr::ParseIP("198.51.100.1"))};
  a.Records = {v4};
  auto q = Q("x.test");
  auto rw = dnsRouterRewriteFakeIPResponse(
      R(q, {{"x.test", Type::kA, "198.51.100.1", 500}, {"x.test", Type::kA, "198.51.100.2", 500}}),
      a, now);
  ASSERT_TRUE(rw);
  EXPECT_EQ(AnswerTexts(*rw),
            (std::vector<std::string>{"x.test 198.18.0.9 30", "x.test 198.51.100.2 500"}));
}

// The cache hit's reply is written by hand; it must be the message the codec's Builder makes of
// the same question and records (name compression on), byte for byte.
TEST(DNSRouterFakeIPReply, CachedReplyIsTheBuildersMessage) {
  FakeClock clock;
  const split::FakeIPInstant now = split::FakeIPInstant::Read(clock);
  // Only Fake is set, as a cached reply is written from the question, the fake addresses and the
  // expiry time.
  auto rec = [](const char* ip) {
    return split::FakeIPRecord{.Fake = split::FakeIPAddr::Of(*netaddr::ParseIP(ip))};
  };
  struct Case {
    const char* name;
    Type type;
    bool rd;
    std::optional<uint16_t> udpSize;
    std::vector<const char*> fakes;
  };
  // The rows mix both address families in one answer, spell the name in mixed case, ask for the
  // root name, clear the recursion flag, and leave an A question with no record of its family.
  const std::vector<Case> cases{
      {"x.test.", Type::kA, true, std::nullopt, {"198.18.0.1", "198.18.0.2", "fd00::1"}},
      {"Mixed.Case.Test.", Type::kAAAA, true, std::nullopt, {"198.18.0.1", "fd00::1", "fd00::2"}},
      {".", Type::kA, true, std::nullopt, {"198.18.0.3"}},
      {"x.test.", Type::kA, false, 1232, {"198.18.0.4"}},
      {"x.test.", Type::kA, true, std::nullopt, {"fd00::3"}},
  };
  for (const Case& c : cases) {
    dnsmsg::Message m;
    m.header.id = 0xBEEF;
    m.header.recursion_desired = c.rd;
    m.questions.push_back({*dnsmsg::Name::Parse(c.name), c.type, dnsmsg::Class::kIN});
    // The query may carry an OPT record, but none is added to the expected message below, so the
    // cached reply must not have one either.
    if (c.udpSize) {
      m.additionals.push_back(
          {dnsmsg::ResourceHeader::EDNS0(*c.udpSize, false), dnsmsg::OPTData{}});
    }
    const std::vector<uint8_t> query = *dnsmsg::Pack(m);
    split::FakeIPAnswer a;
    a.ClientExpireAt = now.Add(std::chrono::seconds(42));
    for (const char* f : c.fakes) a.Records.push_back(rec(f));

    dnsmsg::Builder b(
        {.id = 0xBEEF, .response = true, .recursion_desired = c.rd, .recursion_available = true},
        true);
    ASSERT_TRUE(b.StartQuestions());
    ASSERT_TRUE(b.AddQuestion(m.questions[0]));
    ASSERT_TRUE(b.StartAnswers());
    for (const split::FakeIPRecord& r : a.Records) {
      // A record of the other family is skipped, and the order of the remaining ones is kept,
      // since the comparison is by bytes.
      if (r.Fake.v6 != (c.type == Type::kAAAA)) continue;
      dnsmsg::Resource res;
      // The owner is the name as the question spelled it, and 42 is the number of seconds until
      // the answer's ClientExpireAt.
      res.header = {.name = m.questions[0].name, .cls = dnsmsg::Class::kIN, .ttl = 42};
      if (r.Fake.v6) {
        res.header.type = Type::kAAAA;
        res.data = dnsmsg::AAAAData{r.Fake.bytes};
      } else {
        res.header.type = Type::kA;
        dnsmsg::AData d;
        // An IPv4 address takes up the first four bytes of the larger array.
        std::copy_n(r.Fake.bytes.begin(), 4, d.addr.begin());
        res.data = d;
      }
      ASSERT_TRUE(b.AddResource(res));
    }
    const std::vector<uint8_t> want = *b.Finish();

    auto got = dnsRouterFakeIPCachedResponse(query, a, now);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, want) << c.name << " " << int(c.type);
  }
}

// ---- real answers ----

TEST(DNSRouterRealAnswers, ChainsAndRefusals) {
  auto q = Q("a.test");
  // The TTL is the smallest along the chain: 300, 60 and 600 give 60, as the address is no longer
  // reached once any link has expired. The z.test address is outside the chain and is left out.
  auto real = dnsRouterFakeIPRealAnswers(R(q, {{"a.test", Type::kCNAME, "b.test", 300},
                                               {"b.test", Type::kCNAME, "c.test", 60},
                                               {"c.test", Type::kA, "198.51.100.1", 600},
                                               {"z.test", Type::kA, "198.51.100.2", 600}}),
                                         "a.test", 1, 1);
  ASSERT_TRUE(real);
  ASSERT_EQ(real->size(), 1u);
  EXPECT_EQ(netaddr::FormatIP((*real)[0].Real), "198.51.100.1");
  EXPECT_EQ((*real)[0].TTL, std::chrono::seconds(60));
  // The two names point at each other. Following them must end, and the address of b.test must be
  // found once and not once per round.
  real = dnsRouterFakeIPRealAnswers(R(q, {{"a.test", Type::kCNAME, "b.test"},
                                          {"b.test", Type::kCNAME, "a.test"},
                                          {"b.test", Type::kA, "198.51.100.3"}}),
                                    "a.test", 1, 1);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->size(), 1u);
  // A truncated or failed reply is an error of its own kind, so a caller can tell "not known" from
  // "no addresses".
  for (auto bad :
       {R(q, {}, {.truncated = true}), R(q, {}, {.rcode = dnsmsg::RCode::kServerFailure})}) {
    auto r = dnsRouterFakeIPRealAnswers(bad, "a.test", 1, 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), errFakeIPIncompleteResponse));
  }
  auto q6 = Q("a.test", Type::kAAAA);
  real = dnsRouterFakeIPRealAnswers(R(q6, {{"a.test", Type::kAAAA, "::ffff:198.51.100.7"}}),
                                    "a.test", 28, 1);
  ASSERT_TRUE(real);
  EXPECT_TRUE(real->empty()) << "a mapped address is no real answer of an AAAA question";
}

// ---- the size limit ----

TEST(DNSRouterStubLimit, Limits) {
  // 512 is also the floor: a client that announces 400 is still given 512, and a query that cannot
  // be read counts as one without an OPT.
  EXPECT_EQ(dnsRouterStubUDPLimit(Q("x.test")), 512);
  EXPECT_EQ(dnsRouterStubUDPLimit(Q("x.test", Type::kA, {.udpSize = 1232})), 1232);
  EXPECT_EQ(dnsRouterStubUDPLimit(Q("x.test", Type::kA, {.udpSize = 400})), 512);
  EXPECT_EQ(dnsRouterStubUDPLimit(std::vector<uint8_t>{0x01}), 512);
  // An OPT after another additional record counts; the first of two OPTs governs.
  auto m = *dnsmsg::Parse(Q("x.test"));
  m.additionals.push_back(ToResource({"x.test", Type::kTXT, "hi"}));
  m.additionals.push_back({dnsmsg::ResourceHeader::EDNS0(1400, false), dnsmsg::OPTData{}});
  m.additionals.push_back({dnsmsg::ResourceHeader::EDNS0(4096, false), dnsmsg::OPTData{}});
  EXPECT_EQ(dnsRouterStubUDPLimit(*dnsmsg::Pack(m)), 1400);
}

TEST_F(ResolutionFixture, StubLimitTruncates) {
  Start({});
  auto q = Q("big.test");
  std::vector<RR> txt;
  // Six texts of 90 bytes make 540 bytes before names and headers are counted, so the reply is
  // over 512 however well the names compress.
  for (int i = 0; i < 6; i++) txt.push_back({"big.test", Type::kTXT, std::string(90, 'a' + i)});
  auto big = R(q, txt);
  ASSERT_GT(big.size(), 512u);
  LogCapture logs;
  auto t = router->limitStubReply(q, big);
  ASSERT_TRUE(t);
  ASSERT_LE(t->size(), 512u);
  auto m = *dnsmsg::Parse(*t);
  EXPECT_TRUE(m.header.truncated);
  // This flag comes from the upstream header, which the short reply takes over. The answers are
  // left out altogether and not cut to those that would fit.
  EXPECT_TRUE(m.header.recursion_available);
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(m.questions, dnsmsg::Parse(q)->questions);
  EXPECT_EQ(router->stubTruncatedTotal, 1u);
  EXPECT_TRUE(logs.Has("split dns reply exceeds stub limit id=4660 bytes="));
  auto q1232 = Q("big.test", Type::kA, {.udpSize = 1232});
  // The limit follows the query: the same records fit in 1232 bytes, and the reply comes back
  // unchanged.
  EXPECT_EQ(*router->limitStubReply(q1232, R(q1232, txt)), R(q1232, txt));

  // An upstream header that does not parse still gives a truncated reply, without its flags.
  std::vector<uint8_t> junk(600, 0xff);
  auto j = dnsRouterMinimalTruncatedReply(q, std::span(junk).first(5), 512);
  ASSERT_TRUE(j);
  auto jm = *dnsmsg::Parse(*j);
  EXPECT_FALSE(jm.header.authoritative || jm.header.recursion_available ||
               jm.header.authentic_data);
  EXPECT_EQ(jm.header.rcode, dnsmsg::RCode::kSuccess);
  EXPECT_TRUE(jm.additionals.empty());

  // Three questions fall back to the first alone, then to none.
  auto three = *dnsmsg::Parse(q);
  for (int i = 0; i < 2; i++) three.questions.push_back(three.questions.front());
  for (auto& qq : three.questions)
    qq.name = *dnsmsg::Name::Parse(std::string(60, 'q') + "." + std::string(60, 'r') + ".test.");
  // The names must differ. A repeated name could be packed as a two-byte pointer, and all three
  // questions might then fit in the 200 bytes allowed below.
  three.questions[1].name =
      *dnsmsg::Name::Parse(std::string(60, 's') + "." + std::string(60, 't') + ".test.");
  three.questions[2].name =
      *dnsmsg::Name::Parse(std::string(60, 'u') + "." + std::string(60, 'v') + ".test.");
  auto q3 = *dnsmsg::Pack(three);
  // One question takes 128 bytes of name and 4 of type and class, which makes 144 with the 12-byte
  // header. That fits in 200, while all three questions come to about 400.
  auto one = dnsRouterMinimalTruncatedReply(q3, big, 200);
  ASSERT_TRUE(one);
  EXPECT_EQ(dnsmsg::Parse(*one)->questions.size(), 1u);
  // The 144 bytes of the single question no longer fit, but the bare header does. Below that, a
  // limit of 5 cannot hold even the header, and the call fails.
  auto zero = dnsRouterMinimalTruncatedReply(q3, big, 100);
  ASSERT_TRUE(zero);
  EXPECT_EQ(dnsmsg::Parse(*zero)->questions.size(), 0u);
  auto none = dnsRouterMinimalTruncatedReply(q3, big, 5);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "minimal DNS reply still exceeds stub limit 5");
}

// ---- the tunnel-only lookup ----

TEST_F(ResolutionFixture, TunnelOnlyLookup) {
  Start({.def = RouteAction::Direct, .direct = {"host.test"}});
  std::vector<std::string> asked;
  std::vector<std::string> answer;
  tunnelAnswer = [&](std::span<const uint8_t> q) -> std::optional<std::vector<uint8_t>> {
    auto m = *dnsmsg::Parse(q);
    // Keeps the name as it was sent, so the checks can see how the lookup changed the host it was
    // given.
    asked.push_back(m.questions.front().name.String());
    std::vector<RR> rrs;
    const std::string owner = dnsmsg::NormalName(m.questions.front().name.String());
    for (const auto& a : answer) {
      // A colon in the text marks an IPv6 address, so the record type follows from the address and
      // not from the question.
      rrs.push_back({owner, a.find(':') != std::string::npos ? Type::kAAAA : Type::kA, a});
    }
    return R(q, rrs);
  };
  auto look = [&](std::string host, bool v6 = false) {
    return io.Run(router->LookupTunnelIP(Context::Background(), host, v6));
  };
  // The first address is from a documentation range and not public, so the lookup passes over it
  // and takes the second. Being first in the reply is not enough.
  answer = {"192.0.2.10", "198.51.200.7"};
  // Outer spaces, letter case and the final dot are evened out before the query is sent.
  auto r = look(" Host.Test. ");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(netaddr::FormatIP(*r), "198.51.200.7");
  EXPECT_EQ(asked.back(), "host.test.");
  EXPECT_EQ(localQueries, 0) << "a direct rule does not matter";
  // One address is private and the other from the shared carrier range. Neither is public, and
  // with nothing else in the reply the lookup fails.
  for (auto only : {"10.0.0.1", "100.64.1.1"}) {
    answer = {only};
    r = look("host.test");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tunnel DNS returned no public address for requested family");
  }
  answer = {"::ffff:8.8.8.8"};
  EXPECT_FALSE(look("host.test", true));
  answer = {};
  // A host of spaces only is sent as a query for the root name; the test looks at the question
  // sent and not at the result.
  look("   ");
  EXPECT_EQ(asked.back(), ".");
  // Each label has the longest length allowed, but four of them need 4 * 64 + 1 = 257 bytes, over
  // the 255 a DNS name may take. The lookup fails on the name itself.
  const std::string l63(63, 'a');
  r = look(l63 + "." + l63 + "." + l63 + "." + l63);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("invalid tunnel DNS name: ")) << r.error().Message();

  // The free function takes the router as a pointer and turns a null one into an error.
  r = io.Run(LookupTunnelIP(nullptr, Context::Background(), "host.test", false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tunnel DNS router is unavailable");

  // With the tunnel resolver taken away the lookup fails and does not turn to the local resolvers,
  // which Start had set up.
  router->UpdateTunnelUpstream({}, nullptr, nullptr);
  r = look("host.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dns-proxy requires tunnel DNS upstream");
}

}  // namespace
}  // namespace velto::dnsrouter
