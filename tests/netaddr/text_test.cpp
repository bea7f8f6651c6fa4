/*
 * Checks the text side of network addresses: joining and splitting host and port, printing IPv4
 * and IPv6, strict parsing, and the rule for listener hosts. The printing table takes its bytes
 * from inet_pton, so it does not depend on ParseIP; the parsing test then prints what ParseIP
 * returned, which ties the two together. The split table feeds each good result back through
 * JoinHostPort. No test keeps state for another.
 */
#include "netaddr/text.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace velto::netaddr {
namespace {

// Returns a value, so it uses EXPECT; ASSERT works only in functions returning void. A literal
// that inet_pton rejects is reported and the caller goes on with the buffer as it is.
std::array<uint8_t, 16> V6(const char* text) {
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

TEST(HostPortTest, JoinBracketsHostsWithAColon) {
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "53"), "[fe80::1%eth0]:53");
  // The port may be a number or text. Port 0 is written out, while an empty text leaves the
  // trailing colon, which SplitHostPort below accepts again as an empty port.
  EXPECT_EQ(JoinHostPort("10.0.0.1", 0), "10.0.0.1:0");
  EXPECT_EQ(JoinHostPort("node.example", ""), "node.example:");
}

TEST(HostPortTest, SplitAsGoDoes) {
  struct Case {
    std::string_view in;
    std::string host, port, err;  // err: the error's text, empty when it splits
  };
  // What follows the closing bracket picks the error: in [::1]x:80 it is x, so the port is
  // missing, and in [::1]:80:90 a second port follows, so there are too many colons.
  const Case cases[] = {
      {"example.com:80", "example.com", "80", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[::1]:", "::1", "", ""},
      {"[1.2.3.4]:5", "1.2.3.4", "5", ""},
      {"host", "", "", "address host: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "", "", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"[ab]:8]0", "", "", "address [ab]:8]0: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
      auto again = SplitHostPort(JoinHostPort(got->first, got->second));
      EXPECT_TRUE(again && *again == *got) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(IPTextTest, FormsOfRFC5952) {
  struct Case {
    const char* in;
    std::string want;
    bool mapped;
  };
  const Case cases[] = {
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // the longer run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // the first of equal runs
      {"0:0:0:0:0:0:0:0", "::", false},
      {"::1", "::1", false},
      {"fe80::", "fe80::", false},
      {"2001:DB8::ABCD", "2001:db8::abcd", false},
      {"::ffff:192.0.2.1", "::ffff:c000:201", true},
      {"::192.0.2.1", "::c000:201", false},
  };
  for (const Case& c : cases) {
    const auto b = V6(c.in);
    EXPECT_EQ(FormatIPv6(b), c.want) << c.in;
    EXPECT_EQ(IsV4Mapped(b), c.mapped) << c.in;
  }
  const uint8_t v4[4] = {192, 0, 2, 255};
  EXPECT_EQ(FormatIPv4(v4), "192.0.2.255");
}

TEST(ParseIPTest, TheOneReadingOfAnAddress) {
  struct Case {
    // A std::string and not a C string, so the row with an embedded NUL keeps all 11 bytes: nine
    // of address, the NUL and the x. A parser that stopped at the NUL would accept it.
    std::string text;
    bool allow_zone;
    // When ok is false the loop leaves before reading the fields after it, so their values in
    // those rows mean nothing.
    bool ok, v6, mapped, unspecified;
    std::string zone;
  } cases[] = {
      {"192.0.2.1", false, true, false, false, false, ""},
      {"0.0.0.0", false, true, false, false, true, ""},
      {"::", false, true, true, false, true, ""},
      {"2001:db8::1", false, true, true, false, false, ""},
      {"::ffff:192.0.2.1", false, true, true, true, false, ""},
      {"fe80::1%eth0", true, true, true, false, false, "eth0"},
      // A zone only where asked for, never empty, never on IPv4.
      {"fe80::1%eth0", false, false, false, false, false, ""},
      {"fe80::1%", true, false, false, false, false, ""},
      {"192.0.2.1%eth0", true, false, false, false, false, ""},
      // Exactly four decimal parts without leading zeros; no brackets, blanks, prefix or NUL.
      {"192.0.2.01", false, false, false, false, false, ""},
      {"192.0.2", false, false, false, false, false, ""},
      {"0x7f.0.0.1", false, false, false, false, false, ""},
      {"[::1]", false, false, false, false, false, ""},
      {" 192.0.2.1", false, false, false, false, false, ""},
      {"192.0.2.0/24", false, false, false, false, false, ""},
      {std::string("192.0.2.1\0x", 11), false, false, false, false, false, ""},
      {"", false, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<IPText> ip = ParseIP(c.text, c.allow_zone);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v6, c.v6) << c.text;
    EXPECT_EQ(ip->Mapped(), c.mapped) << c.text;
    EXPECT_EQ(ip->Unspecified(), c.unspecified) << c.text;
    EXPECT_EQ(ip->zone, c.zone) << c.text;
  }
  std::optional<IPText> v4 = ParseIP("192.0.2.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(FormatIPv4(v4->V4()), "192.0.2.1");
  // Parsing keeps the bytes and not the spelling, so upper case and the written-out zero groups
  // come back in canonical form.
  std::optional<IPText> v6 = ParseIP("2001:DB8:0:0::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(FormatIPv6(v6->V6()), "2001:db8::1");
}

TEST(ListenHostTest, OneRuleForEveryListenerHost) {
  struct Case {
    std::string_view host;
    bool listen;    // admitted by the rule
    // In this table loopback is true only where listen is true too, as a refused host must not
    // pass the narrower test.
    bool loopback;  // and on loopback only
  };
  // The rows hold string_views into these strings, which must therefore outlive the table.
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string long_name;  // 4 labels of 63 and dots: 255 bytes
  // Each label is of an admitted length, so the refusal of this name comes from its total: 4 * 63
  // + 3 = 255.
  for (int i = 0; i < 4; ++i) long_name += (i ? "." : "") + label63;
  const Case cases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.2", true, true},
      {"localhost", true, true},
      {"LocalHost", true, true},
      {"0.0.0.0", true, false},
      {"::", true, false},
      {"192.0.2.10", true, false},
      {"2001:db8::1", true, false},
      {"::ffff:192.0.2.1", true, false},
      {"proxy-1.example", true, false},
      {"localhost.example", true, false},
      {"0", true, false},  // a name to this rule; the resolver decides, so never loopback
      {"127.1", true, false},
      {label63, true, false},
      {"", false, false},
      {label64, false, false},
      {long_name, false, false},
      {".example", false, false},
      {"a..b", false, false},
      {"example.", false, false},
      {" 127.0.0.1", false, false},
      {"127.0.0.1 ", false, false},
      {"fe80::1%lo", false, false},
      {"[::1]", false, false},
      {"under_score", false, false},
      {"127.0.0.1\n", false, false},
      {std::string_view("127.0.0.1\0x", 11), false, false},
      {"a\"b", false, false},
      {"a'b", false, false},
      {"a\\b", false, false},
      {"'+alert(1)+'", false, false},
      {"h\xc3\xa9te", false, false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NUL, newline and non-ASCII bytes, so the failing row can be told
    // apart in the output.
    EXPECT_EQ(IsListenHost(c.host), c.listen) << "host " << ::testing::PrintToString(c.host);
    EXPECT_EQ(IsLoopbackListenHost(c.host), c.loopback)
        << "host " << ::testing::PrintToString(c.host);
  }
}

}  // namespace
}  // namespace velto::netaddr
