// IP prefixes: the standard text forms, masking, the family rule of Contains and the canonical
// text.
#include "netaddr/prefix.h"

#include <gtest/gtest.h>

namespace velto::netaddr {
namespace {

TEST(PrefixTest, ParsesTheStandardFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string masked;  // "" when the text is refused
  };
  const std::vector<Case> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"192.168.1.1/32", "192.168.1.1/32"},
      {"2001:db8::1/32", "2001:db8::/32"},
      {"fe80::1/10", "fe80::/10"},
      {"::/0", "::/0"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
      {"2001:db8::1/128", "2001:db8::1/128"},
      {"10.0.0.0/33", ""},
      {"2001:db8::/129", ""},
      {"10.0.0.0/08", ""},
      {"10.0.0.0/-1", ""},
      {"10.0.0.0/+8", ""},
      {"10.0.0.0/99999999999", ""},
      {"10.0.0.0/8a", ""},
      {"10.0.0.0/", ""},
      {"10.0.0.0", ""},
      {"010.0.0.0/8", ""},
      {"fe80::1%eth0/64", ""},
      {" 10.0.0.0/8", ""},
      {"10.0.0.0/8 ", ""},
      {"example.com/8", ""},
  };
  for (const Case& c : cases) {
    Result<Prefix> p = ParsePrefix(c.text);
    if (c.masked.empty()) {
      ASSERT_FALSE(p) << c.text;
      const Error err = p.error();
      // A refusal has to carry the typed error with the whole input in it, not just the part that
      // failed.
      const ParsePrefixError* e = errors::As<ParsePrefixError>(err);
      ASSERT_NE(e, nullptr) << c.text;
      EXPECT_EQ(e->input, c.text);
      // p holds no value here, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->Masked().String(), c.masked) << c.text;
  }
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->String(), "10.1.2.3/8");  // kept as written
}

TEST(PrefixTest, ContainsOnlyAddressesOfItsFamilyWithoutZone) {
  // Dereferences without a check, so each literal must parse; zones are allowed because
  // fe80::1%eth0 is used below.
  auto ip = [](std::string_view t) { return *ParseIP(t, true); };
  const Prefix v4 = *ParsePrefix("10.0.0.0/8");
  const Prefix v6 = *ParsePrefix("fe80::/10");
  const Prefix mapped = *ParsePrefix("::ffff:0.0.0.0/96");
  EXPECT_TRUE(v4.Contains(ip("10.200.1.1")));
  EXPECT_FALSE(v4.Contains(ip("11.0.0.1")));
  EXPECT_FALSE(v4.Contains(ip("::ffff:10.0.0.1")));
  EXPECT_TRUE(mapped.Contains(ip("::ffff:10.0.0.1")));
  EXPECT_FALSE(mapped.Contains(ip("10.0.0.1")));
  EXPECT_TRUE(v6.Contains(ip("fe80::1")));
  EXPECT_FALSE(v6.Contains(ip("fe80::1%eth0")));
  EXPECT_TRUE(ParsePrefix("0.0.0.0/0")->Contains(ip("255.255.255.255")));
  EXPECT_EQ(FormatIP(ip("fe80::1%eth0")), "fe80::1%eth0");
  EXPECT_TRUE(EqualIP(ip("10.0.0.1"), ip("10.0.0.1")));
  EXPECT_FALSE(EqualIP(ip("fe80::1"), ip("fe80::1%eth0")));
  EXPECT_FALSE(EqualIP(ip("::ffff:10.0.0.1"), ip("10.0.0.1")));
}

TEST(PrefixTest, HostPrefixAndAddressText) {
  EXPECT_EQ(FormatIP(*ParseAddr("::ffff:192.0.2.1")), "::ffff:192.0.2.1");
  // The zone is dropped and the full length of the family is used. A mapped address therefore gets
  // 128, not 32.
  EXPECT_EQ(HostPrefix(*ParseAddr("fe80::1%eth0")).String(), "fe80::1/128");
  EXPECT_EQ(HostPrefix(*ParseAddr("::ffff:10.0.0.1")).String(), "::ffff:10.0.0.1/128");
  EXPECT_EQ(HostPrefix(*ParseAddr("10.0.0.1")).String(), "10.0.0.1/32");
  EXPECT_EQ(ParseAddr("10.0.0").error().Message(), R"(ParseAddr("10.0.0"): unable to parse IP)");
}

}  // namespace
}  // namespace velto::netaddr
