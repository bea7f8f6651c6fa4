/*
 * Compares redacted text with tokens that Tok computes separately through OpenSSL, so each
 * expected string also fixes the exact text that goes into the digest. The URL, host and free-text
 * tables feed in raw input and check what stays readable, what becomes a token and what is left
 * untouched. Sealed strings differ on each call, so those tests open them again instead of
 * comparing with a constant, then check the error that each kind of damage gives.
 */
#include "sensitive/sensitive.h"

#include <openssl/sha.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"

namespace velto::sensitive {
namespace {

// The token computed straight from the digest, so the tables check which text is hashed.
std::string Tok(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // Only the first 6 of the 32 digest bytes are printed, two hex digits each, which gives the
  // 12-digit tokens.
  return Sprintf("%x", std::string_view(reinterpret_cast<const char*>(d), 6));
}

// The expected value is a literal instead of a Tok call, so a change made to both computations
// alike would still show here.
TEST(StableTokenTest, IsTheDigestPrefix) {
  // sha256("example.com") begins a379a6f6eeafb9a55e378c118034e2751e682fab9f2d30ab13d2125586ce1947.
  EXPECT_EQ(stableToken("example.com"), "a379a6f6eeaf");
}

struct Case {
  std::string in, want;
};

TEST(RedactTest, URLs) {
  // The scheme is lowered, while user info, port, path, query and fragment vanish. The host is
  // hashed in the case it was written. Text without a scheme and host, or with a bad host or port,
  // is trimmed and hashed whole under "value#".
  const std::vector<Case> cases = {
      {"https://user:pw@API.Example.com:8443/p/a?q=1#f", "https://host#" + Tok("API.Example.com")},
      {"  HTTP://example.com  ", "http://host#" + Tok("example.com")},
      {"//cdn.example.com/x", "url://host#" + Tok("cdn.example.com")},
      {"https://[2001:db8::1]:443/", "https://host#" + Tok("2001:db8::1")},
      {"ftp://files.example.org", "ftp://host#" + Tok("files.example.org")},
      {"api.example.com/path", "value#" + Tok("api.example.com/path")},
      {"https://exa mple.com/", "value#" + Tok("https://exa mple.com/")},
      {"https://example.com:port/", "value#" + Tok("https://example.com:port/")},
      {"mailto:someone@example.com", "value#" + Tok("mailto:someone@example.com")},
      {"value#abc", "value#abc"},
      {"https://host#abc", "https://host#abc"},
      {"   ", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
    // Redacting twice must change nothing, otherwise text that passes through two layers would end
    // up with a token of a token.
    EXPECT_EQ(RedactURL(RedactURL(c.in)), RedactURL(c.in)) << c.in;
  }
}

TEST(RedactTest, Hosts) {
  // Equal hosts must share a token, so names are lowered and addresses brought to one form first:
  // "2001:DB8:0:0::1" hashes as "2001:db8::1", and the IPv4-mapped form as plain 192.0.2.1. An
  // address with a zone counts as a host name.
  const std::vector<Case> cases = {
      {"Example.COM:443", "host#" + Tok("example.com")},
      {"EXAMPLE.com", "host#" + Tok("example.com")},
      {"192.0.2.1:80", "ip#" + Tok("192.0.2.1")},
      {" 192.0.2.1 ", "ip#" + Tok("192.0.2.1")},
      {"[2001:DB8:0:0::1]:53", "ip#" + Tok("2001:db8::1")},
      {"::ffff:192.0.2.1", "ip#" + Tok("192.0.2.1")},
      {"fe80::1%eth0", "host#" + Tok("fe80::1%eth0")},
      {"[]", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactHost(c.in), c.want) << c.in;
  // Inside a URL the host keeps its case, so the token differs from RedactHost's.
  EXPECT_NE(RedactURL("https://Example.COM").substr(14), RedactHost("Example.COM").substr(5));
}

TEST(RedactTest, FreeText) {
  // Ports survive here, unlike in a URL. Lookalikes must stay as they are: a clock time, a MAC
  // address, "node:42" and the out-of-range 999.1.1.1.
  const std::vector<Case> cases = {
      {"dial tcp 192.0.2.1:443: i/o timeout at 12:30:45",
       "dial tcp ip#" + Tok("192.0.2.1") + ":443: i/o timeout at 12:30:45"},
      {"GET https://api.example.com/v1?token=x failed",
       "GET https://host#" + Tok("api.example.com") + " failed"},
      {"to localhost:8080 and node:42 via example.net:53",
       "to host#" + Tok("localhost") + ":8080 and node:42 via host#" + Tok("example.net") + ":53"},
      {"peer [2001:db8::1]:51820 up", "peer ip#" + Tok("2001:db8::1") + ":51820 up"},
      {"route 10.1.2.3 and ::1 and fe80::1%eth0", "route ip#" + Tok("10.1.2.3") + " and ip#" +
                                                      Tok("::1") + " and host#" +
                                                      Tok("fe80::1%eth0")},
      {"mac 00:11:22:33:44:55, word dead:beef, 999.1.1.1 stay",
       "mac 00:11:22:33:44:55, word dead:beef, 999.1.1.1 stay"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactNetworkText(c.in), c.want) << c.in;
  // RedactText replaces just the URL and leaves the bare address, which RedactNetworkText would
  // have replaced.
  EXPECT_EQ(RedactText("see https://a.example/x and 10.0.0.1:22"),
            "see https://host#" + Tok("a.example") + " and 10.0.0.1:22");
}

TEST(SealTest, RoundTripsAndBindsTheLabel) {
  Result<std::string> a = SealString("  https://api.example.com  ", "label-a");
  Result<std::string> b = SealString("https://api.example.com", "label-a");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("velto-seal-v1:"));
  EXPECT_NE(*a, *b);  // fresh nonce each time
  EXPECT_EQ(OpenString(*a, "label-a").value(), "https://api.example.com");
  EXPECT_EQ(OpenString(*b, "label-a").value(), "https://api.example.com");

  // The text is intact and only the label differs, so the failure must come from the opening step,
  // not from decoding.
  Result<std::string> wrong = OpenString(*a, "label-b");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Message().starts_with("open sealed value: "))
      << wrong.error().Message();

  // Blank input bypasses sealing both ways: no prefix is added, and opening it is not a prefix
  // error.
  EXPECT_EQ(SealString(" \t ", "label-a").value(), "");
  EXPECT_EQ(OpenString("  ", "label-a").value(), "");
}

TEST(SealTest, RejectsAlteredTexts) {
  const std::string sealed = SealString("value", "l").value();
  const std::string body = sealed.substr(kSealPrefix.size());
  std::string flipped = sealed;
  // Picking between two letters guarantees a change whatever the last character was.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  // The rows follow the order of the checks: prefix, decoding, length, opening. Eight letters
  // decode to 6 bytes, which is too short, while twenty decode to 15 and get as far as opening.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"VELTO-SEAL-V1:" + body, "sealed value has unsupported prefix"},
      {"velto-seal-v2:" + body, "sealed value has unsupported prefix"},
      {sealed + "=", "decode sealed value: "},
      {"velto-seal-v1:a+b/", "decode sealed value: "},
      {"velto-seal-v1:AAAAAAAA", "sealed value is truncated"},
      {"velto-seal-v1:AAAAAAAAAAAAAAAAAAAA", "open sealed value: "},
      {flipped, "open sealed value: "},
  };
  for (const auto& [text, want] : cases) {
    Result<std::string> r = OpenString(text, "l");
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Message().starts_with(want)) << text << ": " << r.error().Message();
  }
}

TEST(StaticStringTest, OpensTheBuiltInScramble) {
  // Made with the default key of settings.h; a changed key no longer opens the built-in values.
  EXPECT_EQ(OpenStaticString("376ae84ac1ed6f4780b5c0554b4598f23030f942d3ba300484").value(),
            "https://api.velto.example");
  EXPECT_EQ(OpenStaticString("").value(), "");
  // An odd digit count and non-hex characters must both fail while the hex is decoded.
  for (std::string_view bad : {"abc", "zz", "0g"}) {
    Result<std::string> r = OpenStaticString(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("decode obfuscated static string: "));
  }
}

}  // namespace
}  // namespace velto::sensitive
