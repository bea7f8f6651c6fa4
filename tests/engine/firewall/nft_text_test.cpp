// The nftables text of the kill switch: the install batch against its golden files and the
// kernel's parser, and the listing read back.
#include "engine/firewall/nft_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/firewall/killswitch_filters.h"
#include "sockets/socketopt/socketopt.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::firewall::nft {
namespace {

namespace fs = std::filesystem;

// Builds the batch that the golden comparison checks. The 7 goes with the tun7 in the golden file
// names, so one cannot change without the other. A failed render is recorded with EXPECT, since a
// fatal assertion cannot be used in a function that returns a value. The empty string returned
// then also fails the comparison.
std::string InstallBatch(bool lan) {
  Result<std::string> text = RenderTable(std::string(kKillSwitchTable), false,
                                         KillSwitchFilters(7, lan, socketopt::kServiceSocketMark));
  EXPECT_TRUE(text);
  return text ? *text : "";
}

// A file that is missing or cannot be opened gives an empty string and no error, so a lost golden
// file shows up as a mismatch against the whole batch.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(KillSwitchBatch, MatchesGoldenFilesAndTheKernelAcceptsIt) {
  for (bool lan : {false, true}) {
    fs::path golden = fs::path(VELTO_FIREWALL_TESTDATA) /
                      (lan ? "killswitch_tun7_lan.nft" : "killswitch_tun7.nft");
    std::string batch = InstallBatch(lan);
    // Setting the variable to any value, even an empty one, rewrites the file before it is read
    // back. The comparison then shows just that the write worked, so the changed golden file has
    // to be judged in its diff.
    if (std::getenv("VELTO_UPDATE_GOLDEN") != nullptr) testing::WriteFile(golden, batch);
    EXPECT_EQ(batch, ReadAll(golden)) << golden;
  }
  // The skip stands after the comparison so that a run without root still checks the text. A
  // mismatch recorded above still fails the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the kernel's check in a namespace";
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  for (const char* file : {"killswitch_tun7.nft", "killswitch_tun7_lan.nft"}) {
    fs::path golden = fs::path(VELTO_FIREWALL_TESTDATA) / file;
    // With -c nft checks the batch and applies nothing, so the second file meets no leftovers of
    // the first. The golden files are checked rather than fresh renders, and the comparison above
    // ties the two together.
    Status st = (*ns)->Run({"nft", "-c", "-f", golden.string()});
    EXPECT_TRUE(st) << file << ": " << (st ? "" : st.error().Message());
  }
}

TEST(KillSwitchBatch, RefusesNamesNftCannotCarry) {
  Filter f{.name = "quote \" inside"};
  // Each call has one thing to refuse. Here the table name is a plain word and the filter's name
  // holds a double quote, the character that delimits strings in nft. In the next call the filter
  // list is empty, so the space in the table name must be the cause.
  EXPECT_FALSE(RenderTable("velto_x", false, {f}));
  EXPECT_FALSE(RenderTable("bad name", false, {}));
}

TEST(NftListing, KeyedRulesJudgedAgainstWhatWasWritten) {
  // A listing as nft prints it: one kept rule, one verdict flipped, one in an unhooked chain,
  // one without a key.
  const char* doc = R"({"nftables": [
    {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "inet", "name": "velto_killswitch", "handle": 3}},
    {"chain": {"family": "inet", "table": "velto_killswitch", "name": "output", "handle": 2,
               "type": "filter", "hook": "output", "prio": 0, "policy": "accept"}},
    {"chain": {"family": "inet", "table": "velto_killswitch", "name": "input", "handle": 3,
               "type": "filter", "hook": "input", "prio": 0, "policy": "drop"}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "output", "handle": 7,
              "comment": "ks-0123abcd Block one", "expr": [
                {"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv6"}},
                {"jump": {"target": "block_reject"}}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "output", "handle": 8,
              "comment": "ks-0123abce Block two", "expr": [
                {"match": {"op": "==", "left": {"payload": {"protocol": "ip", "field": "daddr"}},
                           "right": "1.2.3.4"}}, {"accept": null}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "input", "handle": 9,
              "comment": "ks-0123abcf Permit in", "expr": [
                {"match": {"op": "==", "left": {"meta": {"key": "nfproto"}}, "right": "ipv4"}},
                {"accept": null}]}},
    {"rule": {"family": "inet", "table": "velto_killswitch", "chain": "input", "handle": 10,
              "comment": "no key here", "expr": [{"drop": null}]}}
  ]})";
  Result<Listing> l = ParseListing(doc);
  ASSERT_TRUE(l) << l.error().Message();
  std::vector<FilterInfo> got = KeyedFilters(*l);
  // Four rules go in and three come out, because "no key here" carries no key. The check is fatal
  // since the lines below index up to got[2].
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].key, "ks-0123abcd");
  EXPECT_EQ(got[0].name, "Block one");
  // The rule has no drop or reject of its own: the jump to block_reject is what counts as
  // blocking.
  EXPECT_EQ(got[0].action, Action::Block);
  EXPECT_EQ(got[0].layer, (Layer{Direction::Outbound, Family::IPv6}));
  EXPECT_FALSE(got[0].disabled);
  // The comment still says "Block two" but the rule accepts, so the action has to come from the
  // expression and not from the name. Its family likewise comes from the match on the ip header,
  // as the rule has no nfproto match.
  EXPECT_EQ(got[1].action, Action::Permit);
  EXPECT_EQ(got[1].layer.family, Family::IPv4);
  // Nothing in this rule itself is off. It is disabled because its chain has policy drop, while
  // got[0] sits in a chain whose policy is accept.
  EXPECT_TRUE(got[2].disabled) << "the input chain's policy is no longer accept";

  // The inputs go wrong at successive depths: no text, an array at the top, a number where the
  // list belongs, a list element that is no object, and JSON cut short. Each must give an error
  // and not an empty listing, which would read as a ruleset without filters.
  for (const char* bad : {"", "[]", "{\"nftables\": 3}", "{\"nftables\": [1]}", "{"}) {
    EXPECT_FALSE(ParseListing(bad)) << bad;
  }
  EXPECT_EQ(CommentKey("ks-0123abcd Name"), "ks-0123abcd");
  // Differs from the key above in its last character alone: z is no hex digit. An empty result
  // stands for "no key".
  EXPECT_EQ(CommentKey("ks-0123abcz Name"), "");
  EXPECT_EQ(CommentKey("Block Velto"), "");
}

// Compares by position, so both listings must give their filters in the same order. The names got
// and want matter for the failure text: the caller passes the JSON's filters as want.
void ExpectSameFilters(const std::vector<FilterInfo>& got, const std::vector<FilterInfo>& want,
                       const std::string& where) {
  // Guards the indexing of want below. Being fatal in a helper, it leaves this function but not
  // the calling test, which goes on with its next case.
  ASSERT_EQ(got.size(), want.size()) << where;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << where << " #" << i;
    EXPECT_EQ(got[i].name, want[i].name) << where << " #" << i;
    EXPECT_EQ(got[i].table, want[i].table) << where << " #" << i;
    EXPECT_EQ(got[i].layer, want[i].layer) << where << " #" << i << " " << want[i].key;
    EXPECT_EQ(got[i].action, want[i].action) << where << " #" << i << " " << want[i].key;
    EXPECT_EQ(got[i].disabled, want[i].disabled) << where << " #" << i << " " << want[i].key;
  }
}

TEST(NftTextListing, ReadsKeyedRulesAndChainsAndDeclinesWhatItDoesNotKnow) {
  // As "nft -a -p -y list ruleset inet" prints: a set and an unkeyed rule of any kind are passed
  // over, an owner table is left out.
  const char* text = R"(table inet other { # handle 4
	set s { # handle 2
		type ipv4_addr
		elements = { 10.0.0.1,
			     10.0.0.2 }
	}

	chain c { # handle 1
		type filter hook output priority -10; policy drop;
		ip daddr @s counter packets 0 bytes 0 log prefix "x { y" # handle 3
		meta nfproto ipv6 ip6 daddr { ::1, ::2 } jump r comment "ks-0123abcd Moved" # handle 5
	}
}
table inet guard { # handle 5
	flags owner
	chain output { # handle 1
		type filter hook output priority 0; policy accept;
		meta nfproto ipv4 accept comment "ks-0123abce Owned" # handle 2
	}
}
table inet velto_killswitch { # handle 6
	chain output { # handle 2
		type filter hook output priority 0; policy accept;
		ip daddr 10.0.0.0/8 meta nfproto ipv6 reject with tcp reset comment "ks-0123abcf One" # handle 7
		icmpv6 type nd-router-solicit ip daddr 1.2.3.4 accept comment "ks-0123abd0 Two" # handle 8
		meta nfproto ipv4 oif "lo" th dport { 53, 853 } drop comment "not keyed" # handle 9
	}
}
)";
  // An empty optional means the text was declined. The unkeyed rule with handle 3 has a brace
  // inside its quoted log prefix; counted as the start of a block, it would upset the nesting of
  // what follows.
  std::optional<Listing> l = ParseTextListing(text);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->tables, (std::vector<std::string>{"other", "velto_killswitch"}));
  // The chains of "other" and "velto_killswitch". The one in "guard" goes with its table, which is
  // left out for its owner flag.
  ASSERT_EQ(l->chains.size(), 2u);
  EXPECT_EQ(l->chains[0].prio, -10);
  EXPECT_EQ(l->chains[0].policy, "drop");
  EXPECT_TRUE(l->chains[0].base);
  // Handles 5, 7 and 8. Handles 3 and 9 have no key, and the keyed rule in "guard" is left out
  // with its table.
  ASSERT_EQ(l->rules.size(), 3u);
  struct Want {
    const char *chain, *comment, *verdict, *family;
    int64_t handle;
  };
  // The family does not follow from position: the second rule has ip daddr before nfproto ipv6,
  // the third has ip daddr after icmpv6, and both are ipv6. A jump keeps its target in the
  // verdict, while "reject with tcp reset" is cut down to "reject".
  const Want want[] = {{"c", "ks-0123abcd Moved", "jump r", "ipv6", 5},
                       {"output", "ks-0123abcf One", "reject", "ipv6", 7},
                       {"output", "ks-0123abd0 Two", "accept", "ipv6", 8}};
  for (size_t i = 0; i < 3; ++i) {
    const std::string where = want[i].comment;
    EXPECT_EQ(l->rules[i].chain, want[i].chain) << where;
    EXPECT_EQ(l->rules[i].comment, want[i].comment) << where;
    EXPECT_EQ(l->rules[i].verdict, want[i].verdict) << where;
    EXPECT_EQ(l->rules[i].family, want[i].family) << where;
    EXPECT_EQ(l->rules[i].handle, want[i].handle) << where;
  }

  // What the JSON would read differently, or what this reader does not know: left to the JSON.
  const std::string head =
      "table inet t { # handle 1\n\tchain output { # handle 1\n"
      "\t\ttype filter hook output priority 0; policy accept;\n";
  // These rules carry a key, or text that looks like one, which is why an unknown part matters.
  // The counter shows it: in the listing above it stood in an unkeyed rule and was passed over,
  // here it makes the reader decline.
  for (const char* rule : {
           "meta nfproto ipv4 counter packets 1 bytes 2 accept comment \"ks-0123abcd A\" # handle "
           "3",
           "meta nfproto { ipv4, ipv6 } accept comment \"ks-0123abcd A\" # handle 3",
           "meta nfproto != ipv4 accept comment \"ks-0123abcd A\" # handle 3",
           "ct original ip saddr 1.2.3.4 accept comment \"ks-0123abcd A\" # handle 3",
           "ip option rr exists accept comment \"ks-0123abcd A\" # handle 3",
           "meta mark & 0xff == 0x1 accept comment \"ks-0123abcd A\" # handle 3",
           // A comment with quotes of its own, and a quote left open.
           "meta nfproto ipv4 accept comment \"ks-0123abcd A\" b \"\" # handle 3",
           "meta nfproto ipv4 accept comment \"ks-0123abcd A\" # handle 3 \"\" # handle 4",
           "meta nfproto ipv4 accept comment \"ks-0123abcd A # handle 3",
           "meta nfproto ipv4 accept comment \"ks-0123abcd A\"",  // no handle
           "comment \"ks-0123abcd chain comment\"",
           "meta nfproto ipv4 accept comment \"ks-0123abcd A\" # handle 3\n"
           "\t\ttype filter hook input priority 0; policy accept;",
       }) {
    // The rule is set into a complete chain and table, so the refusal comes from the rule and not
    // from a missing brace. One such rule declines the whole text, not just itself.
    EXPECT_FALSE(ParseTextListing(head + "\t\t" + rule + "\n\t}\n}\n")) << rule;
  }
  // The same strictness for the frame around the rules; no rule appears here at all. Among the
  // cases are a family other than inet, a priority given as a word instead of a number, blocks
  // left open and a quoted chain name.
  for (const char* bad : {
           "table ip t { # handle 1\n}\n",
           "table inet t { # handle 1\n\tchain c { # handle 1\n\t\ttype filter hook ingress device "
           "\"eth0\" priority 0; policy accept;\n\t}\n}\n",
           "table inet t { # handle 1\n\tchain c { # handle 1\n\t\ttype filter hook output "
           "priority filter; policy accept;\n\t}\n}\n",
           "table inet t { # handle 1\n\tchain c { # handle 1\n",
           "table inet t { # handle 1\n\tsomething new\n}\n",
           "table inet t { # handle 1\n\tnewthing n {\n\t}\n}\n",
           "table inet t { # handle 1\n\tchain \"c\" {\n\t}\n}\n",
       }) {
    EXPECT_FALSE(ParseTextListing(bad)) << bad;
  }
}

// The text reader against the JSON of the same rules in the kernel: every keyed filter judged
// alike, or the text declined. The installed kill switch must be read from the text.
TEST(NftTextListing, AgreesWithTheJSONOfTheKernelsRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a namespace";
  auto ns = testing::NetNamespace::Create();
  ASSERT_TRUE(ns) << ns.error().Message();
  const fs::path dir(VELTO_FIREWALL_TESTDATA);
  const std::string ks = "velto_killswitch";
  // After the golden table: nothing, or changes as a tamperer (or another program) makes them.
  struct Case {
    const char* golden;
    std::vector<std::string> then;
    // False demands that the text is declined, true that it is read. Without the second, a reader
    // that declined everything would pass.
    bool text_read;
  };
  // The long case keeps known keys and names on rules that now do something else, such as "inbound
  // (IPv4)" on an nfproto ipv6 match, so both readers must judge the rule and not its name. Its
  // unkeyed counter rule may be passed over; the keyed one in the last case may not.
  const Case cases[] = {
      {"killswitch_tun7.nft", {}, true},
      {"killswitch_tun7_lan.nft", {}, true},
      {"killswitch_tun7_lan.nft",
       {"flush chain inet " + ks + " input",
        "add rule inet " + ks +
            " input meta nfproto ipv6 drop comment "
            "\"ks-6ea4ed07 Block Velto kill-switch ordinary inbound (IPv4)\"",
        "add rule inet " + ks +
            " input ct state new ip6 saddr fe80::/10 accept comment "
            "\"ks-8ba990c8 Permit Velto kill-switch LAN fe80::/10 inbound\"",
        "add rule inet " + ks +
            " input meta l4proto 17 udp dport 53 accept comment "
            "\"ks-d6be964a Permit Velto kill-switch LAN 10.0.0.0/8 inbound\"",
        "add rule inet " + ks +
            " block_reject icmp type echo-request accept comment "
            "\"ks-17144638 Permit inbound traffic for VeltoCLI service (IPv4)\"",
        "add rule inet " + ks +
            " output tcp dport 22 goto block_reject comment "
            "\"ks-9ffdd41d Block Velto kill-switch ordinary outbound (IPv4)\"",
        "add chain inet " + ks + " forward { policy drop; }", "add table inet aaa",
        "add set inet aaa s { type ipv4_addr; elements = { 10.1.1.1, 10.1.1.2 }; }",
        "add chain inet aaa out { type filter hook output priority 10; policy accept; }",
        "add rule inet aaa out ip daddr @s counter accept",
        "add rule inet aaa out meta nfproto ipv4 oif \"lo\" accept comment "
        "\"ks-02ded59d Permit outbound on loopback (IPv4)\""},
       true},
      {"killswitch_tun7.nft",
       {"add rule inet " + ks +
        " output meta nfproto ipv4 counter accept comment "
        "\"ks-02ded59d Permit outbound on loopback (IPv4)\""},
       false},
  };
  for (const Case& c : cases) {
    // The count tells apart cases that share a golden file: "killswitch_tun7.nft +0" is the plain
    // table, "+1" the one with the counter rule.
    const std::string where = std::string(c.golden) + " +" + std::to_string(c.then.size());
    // The cases share one namespace, so tables left by the one before would mix into this listing.
    ASSERT_TRUE((*ns)->Run({"nft", "flush", "ruleset"}));
    ASSERT_TRUE((*ns)->Run({"nft", "-f", (dir / c.golden).string()})) << where;
    for (const std::string& cmd : c.then) {
      // The single quotes bring braces, semicolons and double quotes to nft untouched by the
      // shell. A command in the table therefore must not contain a single quote itself.
      Status st = (*ns)->Run({"sh", "-c", "nft '" + cmd + "'"});
      ASSERT_TRUE(st) << cmd << ": " << (st ? "" : st.error().Message());
    }
    Result<std::string> json =
        testing::OutputIn(**ns, {"nft", "-j", "-p", "list", "ruleset", "inet"});
    // The text reader depends on these flags: -a prints the handles, without which a keyed rule is
    // declined, and -y prints priorities as numbers, where a word would be declined.
    Result<std::string> text =
        testing::OutputIn(**ns, {"nft", "-a", "-p", "-y", "list", "ruleset", "inet"});
    ASSERT_TRUE(json && text) << where;
    Result<Listing> from_json = ParseListing(*json);
    // The JSON is the reference and must parse in each case; declining is allowed to the text
    // alone.
    ASSERT_TRUE(from_json) << where << ": " << from_json.error().Message();
    std::optional<Listing> from_text = ParseTextListing(*text);
    EXPECT_EQ(from_text.has_value(), c.text_read) << where << "\n" << *text;
    if (from_text) ExpectSameFilters(KeyedFilters(*from_text), KeyedFilters(*from_json), where);
  }
}

}  // namespace
}  // namespace velto::firewall::nft
