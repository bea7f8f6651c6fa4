/*
 * Checks how a destination name is read from the first bytes of a TCP connection, either from a
 * TLS ClientHello or from an HTTP Host header. The input comes from a small ClientHello writer,
 * from recorded hellos on disk, or from HTTP text written inline. The sniffers take plain bytes
 * and return a string, so the cases share no state and can run in any order. An empty string means
 * that no usable name was found, which covers IP literals, cut input and a handshake spread over
 * two records.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/veltovpn/internal.h"
#include "support/test_support.h"

namespace velto::veltovpn {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes the high byte first, as TLS length fields need: 300 becomes 0x01, 0x2c. A value above
// 65535 would lose its upper bits.
void Put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A ClientHello with one server name, in one record (or cut into two records at split).
std::vector<uint8_t> ClientHello(const std::string& name, size_t split = 0) {
  // Each length precedes the bytes it covers, so the message is built from the inside out: name
  // list, extensions, body, handshake, record.
  std::vector<uint8_t> sni;
  // The list length covers one type byte and two length bytes besides the name. For name.test, 9
  // bytes long, the list length is 12, the name length 9, and sni holds 14 bytes.
  Put16(sni, name.size() + 3);
  sni.push_back(0);
  Put16(sni, name.size());
  sni.insert(sni.end(), name.begin(), name.end());
  std::vector<uint8_t> ext;
  Put16(ext, 0x000a);  // another extension first
  Put16(ext, 2);
  Put16(ext, 0x001d);
  // Extension type 0 is server_name. It comes second, so a parser has to step over the first
  // extension by its length to reach it.
  Put16(ext, 0);
  Put16(ext, sni.size());
  ext.insert(ext.end(), sni.begin(), sni.end());
  std::vector<uint8_t> body = {3, 3};
  body.insert(body.end(), 32, 7);  // random
  body.push_back(4);               // session id
  body.insert(body.end(), 4, 1);
  Put16(body, 4);  // cipher suites
  body.insert(body.end(), {0x13, 0x01, 0x13, 0x02});
  body.push_back(1);  // compression
  body.push_back(0);
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  // Handshake type 1 is ClientHello, followed by a 24-bit length. The top byte is fixed at 0, so
  // the body must stay below 65536 bytes.
  std::vector<uint8_t> hs = {1, 0, static_cast<uint8_t>(body.size() >> 8),
                             static_cast<uint8_t>(body.size())};
  hs.insert(hs.end(), body.begin(), body.end());
  // Wraps a fragment in a record header: type 22 for handshake, two version bytes and a 16-bit
  // length.
  auto record = [](std::span<const uint8_t> frag) {
    std::vector<uint8_t> r = {22, 3, 1};
    Put16(r, frag.size());
    r.insert(r.end(), frag.begin(), frag.end());
    return r;
  };
  if (split == 0) return record(hs);
  // split counts handshake bytes, including the 4-byte header, and must not exceed the size of hs.
  // With 40, the cut falls after the first session id byte (4 + 2 + 32 + 1 + 1), well before the
  // server name.
  std::vector<uint8_t> out = record(std::span(hs).first(split));
  std::vector<uint8_t> second = record(std::span(hs).subspan(split));
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

TEST(SniffTest, TLSClientHello) {
  std::vector<uint8_t> whole = ClientHello("Name.Example.TEST.");
  // The name is the last thing in the message, so dropping 10 bytes cuts through it while the
  // record header still announces the full length.
  std::vector<uint8_t> cut(whole.begin(), whole.end() - 10);
  std::vector<uint8_t> ip = ClientHello("192.0.2.1");
  struct Case {
    std::string where;
    std::vector<uint8_t> bytes;
    std::string want;
  } cases[] = {
      {"one record", whole, "name.example.test"},
      {"spanning two records", ClientHello("name.example.test", 40), ""},
      {"cut short", cut, ""},
      {"an IP literal", ip, ""},
      {"not a handshake", Bytes("GET / HTTP/1.1\r\n\r\n"), ""},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffTLSClientHelloSNI(c.bytes), c.want) << c.where;
    // The general entry point must agree with the TLS one. The HTTP text has no Host line, so it
    // gives an empty name here as well.
    EXPECT_EQ(sniffDomainFromTCPPayload(c.bytes), c.want) << c.where;
  }
}

// ClientHellos of real clients, recorded by testdata/record_hellos.sh.
std::vector<uint8_t> Recorded(const std::string& name) {
  std::ifstream in(velto::testing::SourceDir() / "tests/engine/veltovpn/testdata" / name,
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SniffTest, RecordedClientHellos) {
  for (const std::string& file : {"openssl_hello.bin", "curl_hello.bin"}) {
    std::vector<uint8_t> hello = Recorded(file);
    // A file that can't be opened reads as an empty vector and stops here. The check also keeps
    // the offsets of 100 and 50 used below inside the data.
    ASSERT_GT(hello.size(), 100u) << file;
    EXPECT_EQ(sniffTLSClientHelloSNI(hello), "name.test") << file;
    std::vector<uint8_t> cut(hello.begin(), hello.begin() + 100);
    EXPECT_EQ(sniffTLSClientHelloSNI(cut), "") << file << " cut short";
    // The same handshake split over two records.
    std::vector<uint8_t> hs(hello.begin() + 5, hello.end());
    // hs is the handshake without its 5-byte record header. Its first 50 bytes get a new header of
    // length 50, and the rest gets one whose length is hs.size() - 50.
    std::vector<uint8_t> two = {22, 3, 1, 0, 50};
    two.insert(two.end(), hs.begin(), hs.begin() + 50);
    two.insert(two.end(), {22, 3, 1, static_cast<uint8_t>((hs.size() - 50) >> 8),
                           static_cast<uint8_t>(hs.size() - 50)});
    two.insert(two.end(), hs.begin() + 50, hs.end());
    EXPECT_EQ(sniffTLSClientHelloSNI(two), "") << file << " in two records";
  }
}

TEST(SniffTest, HTTPHost) {
  // The incomplete head lacks the empty line that ends it, so its Host line does not count yet.
  // The non-HTTP case has a full head and a Host line but does not start with a known method.
  struct Case {
    std::string where, text, want;
  } cases[] = {
      {"mixed case, trailing dot, port", "GET / HTTP/1.1\r\nHost: WWW.Example.TEST.:8080\r\n\r\n",
       "www.example.test"},
      {"header name in any case", "POST /x HTTP/1.0\r\nUser-Agent: a\r\nhOsT:a.test\r\n\r\n",
       "a.test"},
      {"IPv4 literal", "GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", ""},
      {"IPv4 literal with port", "GET / HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n", ""},
      {"IPv6 literal in brackets", "GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", ""},
      {"IPv6 literal with port", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", ""},
      {"incomplete head", "GET / HTTP/1.1\r\nHost: a.test\r\n", ""},
      {"not HTTP", "HELLO a.test\r\nHost: a.test\r\n\r\n", ""},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sniffHTTPHost(Bytes(c.text)), c.want) << c.where;
  }
}

TEST(SniffTest, NormalizeSniffedDomain) {
  EXPECT_EQ(normalizeSniffedDomain("  A.Test.  "), "a.test");
  EXPECT_EQ(normalizeSniffedDomain("a.test:443"), "a.test");
  EXPECT_EQ(normalizeSniffedDomain("[2001:db8::1]"), "");
  // Without brackets the last colon must not be taken for a port separator, which would leave a
  // shortened address as the name.
  EXPECT_EQ(normalizeSniffedDomain("2001:db8::1"), "");
  EXPECT_EQ(normalizeSniffedDomain("."), "");
}

}  // namespace
}  // namespace velto::veltovpn
