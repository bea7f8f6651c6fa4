// The three list compilers: every line form, the counters each raises, the entries it stores,
// the error texts, and the Unicode rules of trimming and lower-casing.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/split/compile.h"
#include "engine/split/rule_text.h"
#include "split_test_helpers.h"

namespace velto::split {
namespace {

// What a matcher stores, kept apart by kind. The defaulted comparison covers the four vectors, so
// an entry stored under the wrong kind fails a case just as a missing one does.
struct Entries {
  std::vector<std::string> exact, suffixes, keywords, regexps;
  friend bool operator==(const Entries&, const Entries&) = default;
};

Entries EntriesOf(const DomainMatcher& m) {
  Entries e;
  e.exact.assign(m.Exact().begin(), m.Exact().end());
  // Exact entries are sorted here so that the comparison does not depend on the order in which the
  // matcher hands them out. The other three kinds are compared in the matcher's own order.
  std::sort(e.exact.begin(), e.exact.end());
  e.suffixes = m.Suffixes();
  e.keywords = m.Keywords();
  e.regexps = m.RegexpSources();
  return e;
}

// Quote makes spaces, control characters and odd bytes visible in a failure message, which matters
// for lines that differ in nothing else.
std::string Show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const std::string& s : v) out += Quote(s) + " ";
  return out + "]";
}
std::string Show(const Entries& e) {
  return "exact=" + Show(e.exact) + " suffixes=" + Show(e.suffixes) +
         " keywords=" + Show(e.keywords) + " regexps=" + Show(e.regexps);
}

// The order must be that of the got arrays in the tests below, because the loops there compare the
// array index with the counter.
enum Counter { kExact, kSuffix, kKeyword, kRegexp, kSkipped };

// Counters count lines and entries count what is stored, so the two can differ. Three lines a.com,
// b.com, a.com raise Suffixes to 3 and store two suffixes, and "domain:" raises Exact and stores
// nothing.
TEST(CompileDomainMatcherTest, EachLineFormAddsItsEntryAndRaisesItsCounter) {
  struct Case {
    std::vector<std::string> lines;
    Counter counter;
    int64_t count;
    Entries want;
  };
  // A line that fits no other form is taken as an expression. "(?:^|\.)example\.com$" is
  // recognised as a plain suffix once its escapes are removed, while "\.exa[m]ple\.com$" keeps a
  // character class and stays an expression. Keywords are trimmed, lower-cased, sorted and stored
  // once; expressions keep their spaces, case and duplicates.
  const std::vector<Case> cases = {
      {{"domain:Example.COM"}, kExact, 1, {{"example.com"}, {}, {}, {}}},
      {{"full:www.example.com."}, kExact, 1, {{"www.example.com"}, {}, {}, {}}},
      {{"domain:"}, kExact, 1, {}},  // counted, adds nothing
      {{"suffix:example.com"}, kSuffix, 1, {{}, {"example.com"}, {}, {}}},
      {{"domain-suffix:.Example.com"}, kSuffix, 1, {{}, {"example.com"}, {}, {}}},
      {{"||example.com"}, kSuffix, 1, {{}, {"example.com"}, {}, {}}},
      {{"||example.com^"}, kSuffix, 1, {{}, {"example.com^"}, {}, {}}},
      {{"keyword:  GOOGLE "}, kKeyword, 1, {{}, {}, {"google"}, {}}},
      {{"domain-keyword:tube"}, kKeyword, 1, {{}, {}, {"tube"}, {}}},
      {{"keyword:"}, kKeyword, 1, {}},
      {{"regexp:Google"}, kRegexp, 1, {{}, {}, {}, {"Google"}}},
      {{"regexp: ^a\\.b$"}, kRegexp, 1, {{}, {}, {}, {" ^a\\.b$"}}},
      {{"(?:^|\\.)example\\.com$"}, kSuffix, 1, {{}, {"example.com"}, {}, {}}},
      {{"\\.Example\\-1\\.co\\.uk$"}, kSuffix, 1, {{}, {"example-1.co.uk"}, {}, {}}},
      {{"(?:^|\\.)$"}, kSuffix, 1, {}},
      {{"(?:^|\\.).*\\.example\\.com$"},
       kRegexp,
       1,
       {{}, {}, {}, {"(?:^|\\.).*\\.example\\.com$"}}},
      {{"\\.exa[m]ple\\.com$"}, kRegexp, 1, {{}, {}, {}, {"\\.exa[m]ple\\.com$"}}},
      {{"Sub.Example.com"}, kSuffix, 1, {{}, {"sub.example.com"}, {}, {}}},
      {{"under_score.example"}, kSuffix, 1, {{}, {"under_score.example"}, {}, {}}},
      {{"localhost"}, kRegexp, 1, {{}, {}, {}, {"localhost"}}},  // one label: an expression
      {{"-bad.example.com"}, kRegexp, 1, {{}, {}, {}, {"-bad.example.com"}}},
      {{"suffix:..example.com"}, kSuffix, 1, {{}, {".example.com"}, {}, {}}},  // one dot off
      {{"..example.com"}, kRegexp, 1, {{}, {}, {}, {"..example.com"}}},        // an empty label
      {{"a.com", "b.com", "a.com"}, kSuffix, 3, {{}, {"a.com", "b.com"}, {}, {}}},
      {{"regexp:x+", "regexp:x+"}, kRegexp, 2, {{}, {}, {}, {"x+", "x+"}}},
      {{"keyword:b", "keyword:a", "keyword:b"}, kKeyword, 3, {{}, {}, {"a", "b"}, {}}},
      {{"", "   ", "# note", "! note"}, kSkipped, 4, {}},
      {{"example.com # tail"}, kRegexp, 1, {{}, {}, {}, {"example.com # tail"}}},
  };
  for (const Case& c : cases) {
    const std::string where = "lines " + Show(c.lines);
    Result<CompiledDomainList> r = CompileDomainMatcher("t.list", c.lines);
    ASSERT_TRUE(r) << where << ": " << r.error().Message();
    const DomainMatcherStats& s = r->Stats;
    const int64_t got[] = {s.Exact, s.Suffixes, s.Keywords, s.Regexps, s.Skipped};
    // The loop also checks that the four counters the case does not name stay at zero, so a line
    // cannot be counted under two kinds.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i], i == c.counter ? c.count : 0) << where << " counter " << i;
    }
    EXPECT_EQ(EntriesOf(*r->Domain), c.want) << where << ": " << Show(EntriesOf(*r->Domain));
  }
}

TEST(CompileDomainMatcherTest, MatchAnswersAsTheFormsDefine) {
  struct Case {
    std::string line, name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"domain:example.com", "example.com", true},
      {"domain:example.com", "EXAMPLE.COM", true},
      {"domain:example.com", "example.com.", true},
      {"domain:example.com", "www.example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "a.b.example.com", true},
      {"example.com", "badexample.com", false},
      {"domain:example.com", "badexample.com", false},
      {"||example.com", "www.example.com", true},
      {"||example.com^", "www.example.com", false},
      {"||example.com^", "example.com", false},
      {"keyword:GOOGLE", "mail.google.com", true},
      {"regexp:Google", "mail.google.com", false},
      {"regexp:Google", "Google", false},
      {"regexp:goo", "mail.google.com", true},
      {"(?:^|\\.)example\\.com$", "example.com", true},
      {"\\.example\\.com$", "example.com", true},
      {"\\.example\\.com$", "x.example.com", true},
      {"\\.example\\.com$", "xexample.com", false},
      {"(?:^|\\.).*\\.example\\.com$", "a.example.com", true},
      {"(?:^|\\.).*\\.example\\.com$", "example.com", false},
      {"tracker", "ads.tracker.net", true},
      {"tracker", "example.org", false},
      // The trie skips the empty label of ".example.com": "com", then "example" ends the rule.
      {"suffix:..example.com", "www.example.com", true},
      {"example.com", "", false},
      {"example.com", " . ", false},
      {"example.com", "  www.example.com.  ", true},
      {"example.com", "www.example.com..", false},
      {"example.com", ".example.com", true},
  };
  for (const Case& c : cases) {
    Result<CompiledDomainList> r = CompileDomainMatcher("t.list", {c.line});
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->Domain->Match(c.name), c.want)
        << "line " << Quote(c.line) << " name " << Quote(c.name);
  }
  // The free function accepts a missing matcher and answers false, so a rule without a domain list
  // needs no check at the caller.
  EXPECT_FALSE(Match(std::shared_ptr<const DomainMatcher>(), "example.com"));
}

TEST(CompileDomainMatcherTest, ErrorsNameTheListAndLineAndWrapTheirCause) {
  // "*.example.com" is no domain form, so it is compiled as an expression, and a leading "*" has
  // nothing to repeat. The list has a second bad line, "(broken", but the error names the first
  // one.
  Result<CompiledDomainList> r =
      CompileDomainMatcher("cn.list", {"# a comment", "*.example.com", "(broken"});
  ASSERT_FALSE(r);
  const Error err = r.error();
  EXPECT_TRUE(err.Message().starts_with("cn.list:2: compile regexp: ")) << err.Message();
  // The typed cause has to survive the wrapping, so that a caller can get at the expression itself
  // without taking the message apart.
  const RegexpError* cause = errors::As<RegexpError>(err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->expr, "*.example.com");
  EXPECT_EQ(err.Message(), "cn.list:2: compile regexp: " + cause->Error());

  // Comment lines count: the bad line after two comments is line 3.
  r = CompileDomainMatcher("gfw.list", {"! one", "# two", "regexp:a(b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("gfw.list:3: compile regexp: "));
}

TEST(CompileRuleMatchersTest, DirectivesAndAddressErrorsNameTheirLine) {
  Result<CompiledRules> r =
      CompileRuleMatchers("tunnel.txt", {"example.com", "# note", "geoip:cn", "10.0.0.0/8"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tunnel.txt:3: geoip directive is not supported yet");

  Result<CompiledIPList> ip = CompileIPMatcher("lan.list", {"10.0.0.1"});
  ASSERT_FALSE(ip);
  const Error err = ip.error();
  const netaddr::ParsePrefixError* cause = errors::As<netaddr::ParsePrefixError>(err);
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(err.Message(), "lan.list:1: parse CIDR: " + cause->Error());
  EXPECT_EQ(cause->input, "10.0.0.1");
}

TEST(CompileRuleMatchersTest, AddressLinesBecomeMaskedPrefixes) {
  struct Case {
    std::string line;
    std::string custom;  // the prefix a custom list stores, "error", or "domain"
    std::string list;    // the same for an address list
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "10.1.2.3/32", "error"},
      {"2001:db8::1", "2001:db8::1/128", "error"},
      {"fe80::1%eth0", "fe80::1/128", "error"},
      {"fe80::1%no-such-interface9", "fe80::1/128", "error"},
      {"ip-cidr: 10.1.2.3/8", "10.0.0.0/8", "error"},
      {"ip-cidr:10.1.2.3/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"ip-cidr:", "error", "error"},
      {"ip-cidr: example.com", "error", "error"},
      {"192.168.1.77/16", "192.168.0.0/16", "192.168.0.0/16"},
      {"2001:db8:1:2::/32", "2001:db8::/32", "2001:db8::/32"},
      {"10.0.0.0/33", "domain", "error"},
      {"10.0.0.0/08", "domain", "error"},
      {"::ffff:10.1.0.0/104", "::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104"},
  };
  for (const Case& c : cases) {
    Result<CompiledRules> r = CompileRuleMatchers("custom.txt", {c.line});
    if (c.custom == "error") {
      ASSERT_FALSE(r) << c.line;
      EXPECT_TRUE(r.error().Message().starts_with("custom.txt:1: parse CIDR: ")) << c.line;
    } else if (c.custom == "domain") {
      ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
      EXPECT_EQ(r->Stats.IPPrefixes, 0) << c.line;
      EXPECT_TRUE(r->IP->Prefixes().empty()) << c.line;
    } else {
      ASSERT_TRUE(r) << c.line << ": " << r.error().Message();
      EXPECT_EQ(r->Stats.IPPrefixes, 1) << c.line;
      ASSERT_EQ(r->IP->Prefixes().size(), 1u) << c.line;
      EXPECT_EQ(r->IP->Prefixes()[0].String(), c.custom) << c.line;
      // A line taken as an address must not also appear among the domain entries.
      EXPECT_EQ(r->Domain->EntryCount(), 0) << c.line;
    }
    Result<CompiledIPList> l = CompileIPMatcher("zone.list", {c.line});
    if (c.list == "error") {
      ASSERT_FALSE(l) << c.line;
      EXPECT_TRUE(l.error().Message().starts_with("zone.list:1: parse CIDR: ")) << c.line;
    } else {
      ASSERT_TRUE(l) << c.line << ": " << l.error().Message();
      EXPECT_EQ(l->Stats.Prefixes, 1) << c.line;
      EXPECT_EQ(l->IP->Prefixes().at(0).String(), c.list) << c.line;
    }
  }
}

TEST(IPMatcherTest, PrefixesHoldOnlyAddressesOfTheirFamily) {
  Result<CompiledIPList> l =
      CompileIPMatcher("t.list", {"10.0.0.0/8", "fe80::/10", "192.168.1.0/24", "192.168.0.0/23",
                                  "::ffff:0:0/96", "0.0.0.0/0"});
  ASSERT_TRUE(l);
  Result<CompiledIPList> narrow = CompileIPMatcher("t.list", {"10.0.0.0/8", "fe80::/10"});
  ASSERT_TRUE(narrow);
  struct Case {
    std::string addr;
    bool narrow;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", true},       {"10.255.255.255", true},   {"11.0.0.0", false},
      {"9.255.255.255", false}, {"::ffff:10.0.0.1", false}, {"fe80::1", true},
      {"fe80::1%eth0", false},  {"fec0::1", false},         {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow->IP->Match(IP(c.addr)), c.narrow) << c.addr;
  }
  EXPECT_TRUE(l->IP->Match(IP("8.8.8.8")));          // 0.0.0.0/0
  EXPECT_TRUE(l->IP->Match(IP("::ffff:10.0.0.1")));  // the IPv6 prefix of mapped addresses
  EXPECT_FALSE(l->IP->Match(IP("2001:db8::1")));
  EXPECT_FALSE(l->IP->Match(std::nullopt));
  EXPECT_FALSE(Match(std::shared_ptr<const IPMatcher>(), IP("10.0.0.1")));
  EXPECT_EQ(l->IP->Prefixes().size(), 6u);  // line order, as written
  EXPECT_EQ(l->IP->Prefixes()[3].String(), "192.168.0.0/23");
}

TEST(CompileDomainMatcherTest, UnicodeWhiteSpaceAndCaseFollowTheRunes) {
  struct Case {
    std::string line;
    Counter counter;
    Entries want;
    std::string name;  // a name the list must match ("" for none)
  };
  // U+00A0, U+3000, U+2028 and U+0085 are trimmed as white space; U+200B and U+FEFF are not, and
  // they turn the line into an expression. Lower-casing comes before the test for a domain form,
  // so U+0130 becomes "i" and the Kelvin sign U+212A becomes "k", and both lines are plain
  // suffixes. An invalid byte is kept as it is. The name with \xFF is written as two literals
  // because the "b" after it would otherwise be read as part of the escape.
  const std::vector<Case> cases = {
      {"\u00A0example.com\u00A0", kSuffix, {{}, {"example.com"}, {}, {}}, "www.example.com"},
      {"\u3000example.com\u2028", kSuffix, {{}, {"example.com"}, {}, {}}, "example.com"},
      {"\u0085example.com\u0085", kSuffix, {{}, {"example.com"}, {}, {}}, "example.com"},
      {"\u200Bexample.com", kRegexp, {{}, {}, {}, {"\u200Bexample.com"}}, ""},
      {"x.com\uFEFF", kRegexp, {{}, {}, {}, {"x.com\uFEFF"}}, ""},
      {"EXAMPLE.COM.", kSuffix, {{}, {"example.com"}, {}, {}}, "a.example.com"},
      {"\u0130NSTAGRAM.COM", kSuffix, {{}, {"instagram.com"}, {}, {}}, "www.instagram.com"},
      {"\u212Aeyword.com", kSuffix, {{}, {"keyword.com"}, {}, {}}, "KEYWORD.com"},
      {"B\u00DCCHER.DE", kRegexp, {{}, {}, {}, {"B\u00DCCHER.DE"}}, ""},
      {"\uFF47\uFF4F.com", kRegexp, {{}, {}, {}, {"\uFF47\uFF4F.com"}}, "\uFF47\uFF4F.com"},
      {"keyword:\xFF",
       kKeyword,
       {{}, {}, {"\xFF"}, {}},
       "a\xFF"
       "b.com"},
      {"domain:\xFFX.com", kExact, {{"\xFFx.com"}, {}, {}, {}}, "\xFFX.COM"},
      {"keyword:GOOGLE", kKeyword, {{}, {}, {"google"}, {}}, "mail.google.com"},
  };
  for (const Case& c : cases) {
    const std::string where = "line " + Quote(c.line);
    Result<CompiledDomainList> r = CompileDomainMatcher("u.list", {c.line});
    ASSERT_TRUE(r) << where << ": " << r.error().Message();
    const DomainMatcherStats& s = r->Stats;
    const int64_t got[] = {s.Exact, s.Suffixes, s.Keywords, s.Regexps, s.Skipped};
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i], i == c.counter ? 1 : 0) << where << " " << i;
    }
    EXPECT_EQ(EntriesOf(*r->Domain), c.want) << where << ": " << Show(EntriesOf(*r->Domain));
    // The expression with a capital U+00DC has no name here, since names are lower-cased before
    // matching and expressions are not.
    if (!c.name.empty()) {
      EXPECT_TRUE(r->Domain->Match(c.name)) << where;
    }
  }
  // An expression with an invalid UTF-8 byte fails as the engine says, naming its line.
  Result<CompiledDomainList> bad = CompileDomainMatcher("u.list", {"\xFF.example.com"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("u.list:1: compile regexp: "));
  // A mark at the start of a text is dropped by the reader; further on it is a character.
  EXPECT_EQ(SplitRuleText("\uFEFFexample.com\n"), std::vector<std::string>{"example.com"});
  // The mark is dropped at the start of the whole text and not at the start of each line, so the
  // second line keeps it.
  EXPECT_EQ(SplitRuleText("a\n\uFEFFb"), (std::vector<std::string>{"a", "\uFEFFb"}));
}

// LF, CR LF and a lone CR each end a line. CR LF is one end, while LF followed by CR is two, so
// "a\n\rb" has an empty line in the middle. The last line end does not open another line: "a\n" is
// one line, and "a\n\n" is "a" and one empty line.
TEST(RuleTextTest, EveryLineEndEndsALine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\rc", {"a", "b", "c"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\rb", {"a", "", "b"}},
      {"\uFEFF\uFEFFa\r\nb", {"a", "b"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitRuleText(c.text), c.lines) << Quote(c.text);
  }
  // A file with lone CR line ends compiles as the rules it shows.
  Result<CompiledDomainList> r = CompileDomainMatcher("cr.list", SplitRuleText("a.com\rb.com\r"));
  ASSERT_TRUE(r);
  // Two suffixes show that the lone CR separated the rules. Read as a single line, the text would
  // have raised another counter or the same one once.
  EXPECT_EQ(r->Stats.Suffixes, 2);
  EXPECT_TRUE(r->Domain->Match("x.b.com"));
}

// Match through the trie answers what reading the definitions rule by rule answers.
TEST(CompileDomainMatcherTest, TrieMatchAgreesWithTheRulesReadOneByOne) {
  // The seed is fixed, so a failing round comes back on the next run with the same rules and
  // names.
  std::mt19937 rng(20261219);
  // Some labels end with another one, such as "ab" with "b". A matcher that compares text without
  // regard to label borders would take "c.ab" for a match of the suffix "b".
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "c"};
  // Gives 0 to n - 1. n must be at least 1, because n - 1 is unsigned and would wrap at zero.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  // Builds 1 to max_labels labels. With empties set, about one label in six is left out while its
  // dot stays, which gives names such as "a..b", ".a" or the empty string.
  auto domain = [&](size_t max_labels, bool empties) {
    std::string d;
    size_t n = 1 + pick(max_labels);
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) d += '.';
      if (!(empties && pick(6) == 0)) d += labels[pick(labels.size())];
    }
    return d;
  };
  auto lower = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines, exact, suffixes;
    const size_t rules = 1 + pick(12);
    for (size_t i = 0; i < rules; ++i) {
      std::string d = domain(3, false);
      // Two of the three branches write a suffix in its two spellings, so suffix rules are about
      // twice as frequent as exact ones.
      switch (pick(3)) {
        case 0:
          lines.push_back("full:" + d);
          exact.push_back(d);
          break;
        case 1:
          lines.push_back("||" + d);
          suffixes.push_back(d);
          break;
        default:
          lines.push_back("suffix:" + d);
          suffixes.push_back(d);
          break;
      }
    }
    Result<CompiledDomainList> r = CompileDomainMatcher("p.list", lines);
    ASSERT_TRUE(r);
    for (int q = 0; q < 60; ++q) {
      // Names have up to five labels and rules at most three, so many names reach below a rule.
      // Empty labels occur in names alone.
      std::string name = domain(5, true);
      if (pick(4) == 0) name = "." + name;
      if (pick(4) == 0) name += ".";
      // About a third of the names get random capitals, to show that case does not affect the
      // answer.
      if (pick(3) == 0) {
        for (char& ch : name) ch = pick(2) ? static_cast<char>(std::toupper(ch)) : ch;
      }
      // The definitions: lower-case, one dot off each end; equal an exact entry or a suffix, or
      // end with "." and a suffix.
      std::string n = lower(name);
      // One dot is removed at each end and no more. "..a" becomes ".a", which the exact entry "a"
      // does not match but the suffix "a" does, because the name ends with ".a".
      if (n.starts_with('.')) n.erase(0, 1);
      if (n.ends_with('.')) n.pop_back();
      bool want = false;
      // A name that is empty after this step matches no rule, so the loops are skipped.
      if (!n.empty()) {
        for (const std::string& e : exact) want |= n == e;
        for (const std::string& s : suffixes) want |= n == s || n.ends_with("." + s);
      }
      // An assertion and not an expectation: the first disagreement stops the test and prints the
      // name with its rules, where thousands of similar failures could follow.
      ASSERT_EQ(r->Domain->Match(name), want) << "name " << Quote(name) << " rules " << Show(lines);
    }
  }
}

}  // namespace
}  // namespace velto::split
