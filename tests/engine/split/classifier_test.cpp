// The classifier's decision order, the fake-IP decisions, rule comparison, statistics and the
// DNS action of a decision.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/field_copy.h"
#include "base/json.h"
#include "engine/split/classifier.h"
#include "engine/split/dns_action.h"
#include "split_test_helpers.h"
#include "state/diagnostics.h"

namespace velto::split {
namespace {

using std::chrono::seconds;

// CompileRuleMatchers splits the lines into a domain matcher and an IP matcher, so one rule can
// answer both kinds of query. The compiler and the expectation read the name before it is moved
// into the Rule, so the move has to stay last.
Rule MakeRule(std::string name, RouteAction action, std::vector<std::string> lines) {
  Result<CompiledRules> r = CompileRuleMatchers(name, lines);
  EXPECT_TRUE(r) << name;
  return Rule{std::move(name), action, r->Domain, r->IP};
}

// Joins action, source and rule name into one string, so an expectation checks the three together.
// A decision without a rule name shows "-" in the third place, as in "direct loopback -".
std::string Show(const Decision& d) {
  return std::string(String(d.Action)) + " " + std::string(d.Source) + " " +
         (d.Rule.empty() ? "-" : d.Rule);
}

// Custom tunnel, direct and block files, a built-in proxy list and zone, and a hard-block list.
struct ClassifierTest : ::testing::Test {
  FakeClock clock;
  Classifier c;
  ClassifierTest() {
    // A classifier whose Default is left alone answers proxy, so Direct here shows that the field
    // is really read.
    c.Default = RouteAction::Direct;
    // The store shares the fixture's clock, so advancing that clock is enough to expire a hint.
    c.Hints = NewRouteHintStore(clock);
    c.HardBlock.push_back(MakeRule("hard", RouteAction::Block, {"evil.example", "203.0.113.66"}));
    c.Custom.push_back(MakeRule("custom-tunnel", RouteAction::Proxy,
                                {"both.example", "tun.example", "cn1.example", "10.9.0.0/16"}));
    c.Custom.push_back(MakeRule("custom-direct", RouteAction::Direct,
                                {"dir1.example", "dir2.example", "192.0.2.0/24", "0.0.0.0/0"}));
    c.Custom.push_back(MakeRule("custom-block", RouteAction::Block,
                                {"both.example", "blk.example", "127.0.0.0/8", "::/0"}));
    c.Builtin.push_back(MakeRule("gfw.list", RouteAction::Proxy, {"hinted.example"}));
    c.Builtin.push_back(MakeRule("jp-aggregated.zone", RouteAction::Proxy, {"198.51.100.0/24"}));
  }
  // An absolute time, fixed at the call: advancing the clock afterwards brings it nearer and does
  // not move it.
  Time In(int s) { return clock.Now().Add(seconds(s)); }
};

TEST_F(ClassifierTest, DecisionsFollowTheListOrder) {
  c.Hints->Set(IP("198.51.100.7"), RouteAction::Direct, "hinted.example", In(60));
  c.Hints->SetDomain("hinted.example", RouteAction::Direct, "q.example", In(60));
  c.Hints->SetDomain("cname.example", RouteAction::Block, "", In(60));
  c.Hints->Set(IP("198.51.100.8"), RouteAction::Proxy, "first.example", In(60));
  // A second hint for an address that has a live one, with another action. The stored hint must
  // keep both Proxy and the name first.example.
  c.Hints->Set(IP("198.51.100.8"), RouteAction::Direct, "second.example", In(60));
  struct Case {
    std::string input;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"both.example", "block custom custom-block"},  // tunnel and block: block wins
      {"www.tun.example", "proxy custom custom-tunnel"},
      {"evil.example", "block hard_block hard"},
      {"hinted.example", "proxy builtin gfw.list"},  // a domain's hint comes after the lists
      {"cname.example", "block dns_hint -"},         // a hint without sources
      {"nothing.example", "direct default -"},
      {"127.0.0.1", "direct loopback -"},  // before the block rule of 127/8
      {"::ffff:127.0.0.2", "direct loopback -"},
      {"::1", "direct loopback -"},
      {"fe80::1", "direct link_local -"},  // before the block rule of ::/0
      {"fe80::1%eth0", "direct link_local -"},
      {"::ffff:169.254.3.4", "direct link_local -"},
      {"169.254.0.1", "direct link_local -"},
      {"203.0.113.66", "block hard_block hard"},
      {"10.9.1.1", "direct custom custom-direct"},  // custom last to first: direct's 0/0
      {"2001:db8::1", "block custom custom-block"},
      {"198.51.100.7", "direct custom custom-direct"},  // custom before the hint
  };
  for (const Case& cs : cases) {
    // IP() yields nothing for text that is not an address, and that picks the method, so names and
    // addresses can share one table.
    std::optional<netaddr::IPText> ip = IP(cs.input);
    Decision d = ip ? c.ClassifyIP(ip) : c.ClassifyDomain(cs.input);
    EXPECT_EQ(Show(d), cs.want) << cs.input;
  }

  // Without the custom lists: an address's hint comes before the built-in zone, and a hint
  // keeps its first action.
  c.Custom.clear();
  EXPECT_EQ(Show(c.ClassifyIP(IP("198.51.100.7"))), "direct dns_hint hinted.example");
  EXPECT_EQ(Show(c.ClassifyIP(IP("198.51.100.9"))), "proxy builtin jp-aggregated.zone");
  EXPECT_EQ(Show(c.ClassifyIP(IP("198.51.100.8"))), "proxy dns_hint first.example");
  // Without an address there is nothing to compare with a list or a hint, so Default decides.
  EXPECT_EQ(Show(c.ClassifyIP(std::nullopt)), "direct default -");
  EXPECT_EQ(Show(c.ClassifyDomain("hinted.example")), "proxy builtin gfw.list");
  // The hints end at exactly this moment, so a hint is already dead when the clock reaches its end
  // time. The address then falls through to the zone, and cname.example, which no list names, to
  // Default.
  clock.Advance(seconds(60));
  EXPECT_EQ(Show(c.ClassifyIP(IP("198.51.100.7"))), "proxy builtin jp-aggregated.zone");
  EXPECT_EQ(Show(c.ClassifyDomain("cname.example")), "direct default -");
}

TEST(ClassifierEmptyTest, AnEmptyClassifierTunnelsEverythingButLocalAddresses) {
  Classifier c;
  EXPECT_EQ(Show(c.ClassifyDomain("example.com")), "proxy default -");
  EXPECT_EQ(Show(c.ClassifyIP(IP("8.8.8.8"))), "proxy default -");
  EXPECT_EQ(Show(c.ClassifyIP(IP("127.0.0.1"))), "direct loopback -");
  EXPECT_EQ(Show(c.ClassifyFakeIPDomain("example.com")), "proxy default -");
}

TEST_F(ClassifierTest, FakeIPDecisions) {
  // CNAME targets: named by no rule, they inherit the agreeing decision of their sources.
  const Time t = In(60);
  // Both sources are in custom-direct, so the target takes over that decision, rule name included.
  // The second call adds a source and does not replace the first.
  c.Hints->SetDomain("agree.cdn", RouteAction::Direct, "dir1.example", t);
  c.Hints->SetDomain("agree.cdn", RouteAction::Direct, "dir2.example", t);
  // nothing.example ends up direct too, but by Default and not by a rule, and that is enough to
  // stop the inheritance.
  c.Hints->SetDomain("one-default.cdn", RouteAction::Direct, "dir1.example", t);
  c.Hints->SetDomain("one-default.cdn", RouteAction::Direct, "nothing.example", t);
  // One source is direct and the other proxy, so the target gets neither decision and falls to
  // Default.
  c.Hints->SetDomain("disagree.cdn", RouteAction::Direct, "dir1.example", t);
  c.Hints->SetDomain("disagree.cdn", RouteAction::Direct, "tun.example", t);
  c.Hints->SetDomain("upgrade.cdn", RouteAction::Proxy, "hinted.example", t);
  c.Hints->SetDomain("upgrade.cdn", RouteAction::Proxy, "tun.example", t);
  // No list names these five sources, so the target ends at Default. The Proxy stored with the
  // hint is not used, whereas ClassifyDomain does return a hint's own action, as cname.example
  // shows in the test of the list order.
  for (std::string_view s : {"a.x", "b.x", "c.x", "d.x", "e.x"}) {
    c.Hints->SetDomain("overflow.cdn", RouteAction::Proxy, s, t);
  }
  struct Case {
    std::string domain, want;
  };
  const std::vector<Case> domains = {
      {"agree.cdn", "direct custom custom-direct"},
      {"one-default.cdn", "direct default -"},
      {"disagree.cdn", "direct default -"},
      {"upgrade.cdn", "proxy custom custom-tunnel"},  // a custom decision replaces a built-in one
      {"overflow.cdn", "direct default -"},
      {"tun.example", "proxy custom custom-tunnel"},
      {"hinted.example", "proxy builtin gfw.list"},  // its own hint is not read
  };
  for (const Case& cs : domains) {
    EXPECT_EQ(Show(c.ClassifyFakeIPDomain(cs.domain)), cs.want) << cs.domain;
  }

  struct FakeCase {
    std::string domain, real, want;
  };
  const std::vector<FakeCase> records = {
      {"evil.example", "192.0.2.1", "block fake_ip evil.example"},          // domain hard block
      {"tun.example", "203.0.113.66", "block fake_ip tun.example"},         // real hard block
      {"blk.example", "192.0.2.1", "block fake_ip blk.example"},            // custom block domain
      {"blk.example", "127.0.0.1", "direct fake_ip blk.example"},           // loopback first
      {"tun.example", "192.0.2.1", "direct fake_ip tun.example"},           // real custom rule
      {"hinted.example", "198.51.100.9", "direct fake_ip hinted.example"},  // real custom 0/0
      {"nothing.example", "192.0.2.1", "direct fake_ip nothing.example"},
  };
  // Whichever rule decided, the result shows fake_ip as the source and the domain in place of a
  // rule name.
  for (const FakeCase& cs : records) {
    EXPECT_EQ(Show(c.ClassifyFakeIP(cs.domain, IP(cs.real))), cs.want)
        << cs.domain << " " << cs.real;
  }
  c.Custom.clear();
  EXPECT_EQ(Show(c.ClassifyFakeIP("hinted.example", IP("198.51.100.9"))),
            "proxy fake_ip hinted.example");  // a built-in domain decision before the real one
  EXPECT_EQ(Show(c.ClassifyFakeIP("nothing.example", IP("198.51.100.9"))),
            "proxy fake_ip nothing.example");  // the real address's zone
  // Neither the domain nor a real address leads to a rule here, so Default is what remains.
  EXPECT_EQ(Show(c.ClassifyFakeIP("nothing.example", std::nullopt)),
            "direct fake_ip nothing.example");
}

TEST_F(ClassifierTest, SameRulesComparesNamesActionsAndEntries) {
  Classifier other = c;
  // The copy gets a hint store of its own and must still count as equal: hints are learned while
  // running and are no part of the rules.
  other.Hints = NewRouteHintStore(clock);
  EXPECT_TRUE(SameRules(&c, &other));
  EXPECT_TRUE(SameRules(&c, &c));
  EXPECT_FALSE(SameRules(&c, nullptr));
  EXPECT_TRUE(SameRules(nullptr, nullptr));

  // Matchers compiled again from the same lines are equal; one entry more is not.
  other.Custom[0] = MakeRule("custom-tunnel", RouteAction::Proxy,
                             {"both.example", "tun.example", "cn1.example", "10.9.0.0/16"});
  // The matchers of Custom[0] are now other objects with the same entries, so comparing pointers
  // would not be enough.
  EXPECT_TRUE(SameRules(&c, &other));
  // Each variant starts from a fresh copy of other and changes one thing, so a failure names the
  // part that SameRules overlooked.
  Classifier renamed = other;
  renamed.Custom[0].Name = "custom-proxy";
  EXPECT_FALSE(SameRules(&c, &renamed));
  Classifier more = other;
  more.Builtin.push_back(MakeRule("lan.list", RouteAction::Direct, {"10.0.0.0/8"}));
  EXPECT_FALSE(SameRules(&c, &more));
  Classifier action = other;
  action.Builtin[0].Action = RouteAction::Direct;
  EXPECT_FALSE(SameRules(&c, &action));
  Classifier entry = other;
  entry.Builtin[1] = MakeRule("jp-aggregated.zone", RouteAction::Proxy, {"198.51.100.0/25"});
  EXPECT_FALSE(SameRules(&c, &entry));
  Classifier no_domain = other;
  // The zone compiles to a domain matcher without entries. A null matcher in its place counts as a
  // difference, although neither of them can match a name.
  no_domain.Builtin[1].Domain = nullptr;
  EXPECT_FALSE(SameRules(&c, &no_domain));
  Classifier def = other;
  def.Default = RouteAction::Proxy;
  EXPECT_FALSE(SameRules(&c, &def));
}

TEST_F(ClassifierTest, StatsCountRulesStoredEntriesAndPrefixes) {
  // a.example is listed twice and stored once, so soft_block_domains is 1: the statistics count
  // stored entries, not lines.
  c.SoftBlock.push_back(
      MakeRule("soft", RouteAction::Block, {"a.example", "a.example", "10.0.0.0/8"}));
  // One line of each kind, exact, keyword, expression and suffix. The four count as domains alike,
  // so builtin_domains is 4 plus the one of gfw.list, 5 in all.
  Result<CompiledDomainList> d =
      CompileDomainMatcher("mixed.list", {"full:x.example", "keyword:k", "regexp:r", "s.example"});
  ASSERT_TRUE(d);
  // A rule may lack an IP matcher; it then adds nothing to the prefixes, and builtin_ip_prefixes
  // stays at the zone's 1.
  c.Builtin.push_back(Rule{"mixed.list", RouteAction::Proxy, d->Domain, nullptr});
  EXPECT_EQ(json::Marshal(fieldcopy::As<state::SplitRuntimeDiagnostics>(c.Stats())),
            "{\"hard_block_rules\":1,\"hard_block_domains\":1,\"hard_block_ip_prefixes\":1,"
            "\"custom_rules\":3,\"custom_domains\":7,\"custom_ip_prefixes\":5,"
            "\"soft_block_rules\":1,\"soft_block_domains\":1,\"soft_block_ip_prefixes\":1,"
            "\"builtin_rules\":3,\"builtin_domains\":5,\"builtin_ip_prefixes\":1}");
  // Counters of zero are left out of the JSON, so an empty classifier gives an empty object.
  EXPECT_EQ(json::Marshal(fieldcopy::As<state::SplitRuntimeDiagnostics>(Classifier{}.Stats())),
            "{}");
}

// Proxy and Block decide alone in these cases. Direct and Unknown also depend on the policy and on
// the local flag: with local false or the policy tunnel-only, both end at kDNSProxy.
TEST(DeriveDNSActionTest, ActionAndPolicyGrid) {
  struct Case {
    RouteAction action;
    std::string policy;
    bool local;
    DNSAction want;
  };
  const std::vector<Case> cases = {
      {RouteAction::Proxy, "dual-auto", true, kDNSProxy},
      {RouteAction::Block, "dual-auto", true, kDNSBlock},
      {RouteAction::Block, "tunnel-only", false, kDNSBlock},
      {RouteAction::Direct, "dual-explicit", true, kDNSDirect},
      {RouteAction::Direct, "dual-auto", true, kDNSDirect},
      {RouteAction::Direct, "tunnel-only", true, kDNSProxy},
      {RouteAction::Direct, "dual-explicit", false, kDNSProxy},
      {RouteAction::Unknown, "dual-explicit", true, kDNSDual},
      {RouteAction::Unknown, "dual-auto", false, kDNSProxy},
      {RouteAction::Unknown, "tunnel-only", true, kDNSProxy},
      {RouteAction::Unknown, "no-such-policy", true, kDNSDual},  // counts as dual-explicit
      {RouteAction::Direct, "", true, kDNSDirect},
      {static_cast<RouteAction>(9), "dual-auto", true, kDNSDual},
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(DeriveDNSAction(cs.action, DNSPolicyConfig{cs.policy, cs.local}), cs.want)
        << String(cs.action) << " " << cs.policy << " " << cs.local;
  }
  // A value outside the enumeration has to give a printable name, since the failure message of the
  // loop above prints the action.
  EXPECT_EQ(String(static_cast<RouteAction>(9)), "unknown");
}

}  // namespace
}  // namespace velto::split
