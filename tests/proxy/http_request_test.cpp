/*
 * Feeds literal request headers to parseHTTPProxyRequest and compares the target, the flags and
 * the rewritten header with expected values, or the error with its expected text. A parsed request
 * also carries a BodyFramer, which then decides how much of the client's later input belongs to
 * that request: Take returns how many of the offered bytes are body, and Done tells when the body
 * is over. The framer is tested on its own too, with input cut into small pieces, because it has
 * to carry its state from one Take to the next. The tests share no state, so a new case is usually
 * just another table row.
 */
#include "proxy/http_request.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace velto::proxy {
namespace {

// An empty vector becomes "", which is what the CONNECT rows expect of their header.
std::string Text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The first number of each target follows the form of the host: 1 in the row with an IPv4 address,
// 3 in those with a name, 4 in the one with an IPv6 address, whose brackets are gone from the
// parsed host.
TEST(HTTPProxyRequest, TargetsAndRewrites) {
  struct Case {
    const char* where;
    std::string header;
    protocol::TargetAddr target;
    bool connect;
    std::string rewritten;  // empty for tunnels
  };
  const Case cases[] = {
      {"CONNECT with port",
       "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n",
       {3, "example.test", 443},
       true,
       ""},
      {"CONNECT without port uses 443",
       "CONNECT example.test HTTP/1.1\r\n\r\n",
       {3, "example.test", 443},
       true,
       ""},
      {"absolute URI, proxy fields dropped, connection mended",
       "GET http://origin.test/a?b=1 HTTP/1.1\r\nHost: origin.test\r\nUser-Agent:  x/1 \r\n"
       "Proxy-Connection: Keep-Alive\r\nConnection: keep-alive\r\nKeep-Alive: 5\r\n"
       "Proxy-Authorization: Basic eA==\r\nAccept: */*\r\n\r\n",
       {3, "origin.test", 80},
       false,
       "GET /a?b=1 HTTP/1.1\r\nHost: origin.test\r\nUser-Agent:  x/1 \r\nAccept: */*\r\n"
       "Connection: close\r\n\r\n"},
      {"origin form takes the Host port",
       "GET / HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n",
       {3, "origin.test", 8080},
       false,
       "GET / HTTP/1.1\r\nHost: origin.test:8080\r\nConnection: close\r\n\r\n"},
      {"https scheme defaults to 443",
       "GET https://origin.test HTTP/1.0\r\n\r\n",
       {3, "origin.test", 443},
       false,
       "GET / HTTP/1.0\r\nConnection: close\r\n\r\n"},
      {"bracketed IPv6 authority",
       "GET http://[2001:db8::1]:8080/x HTTP/1.1\r\n\r\n",
       {4, "2001:db8::1", 8080},
       false,
       "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n"},
      {"IPv4 host",
       "GET / HTTP/1.1\r\nHost: 192.0.2.7\r\n\r\n",
       {1, "192.0.2.7", 80},
       false,
       "GET / HTTP/1.1\r\nHost: 192.0.2.7\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Result<HTTPProxyRequest> r = parseHTTPProxyRequest(c.header);
    // Ends the test at the first row that fails to parse, since the checks below read through r.
    ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
    EXPECT_EQ(r->target, c.target) << c.where << ": " << r->target.Host << " " << r->target.Port;
    EXPECT_EQ(r->connect, c.connect) << c.where;
    // The comparison is byte for byte, so it also pins what the rewrite leaves alone: the two
    // spaces and the trailing one in the User-Agent line survive, and "Connection: close" comes
    // after the fields that were kept. A request without Host, as in the https row, does not gain
    // one.
    EXPECT_EQ(Text(r->header), c.rewritten) << c.where;
  }
}

// The target is still cut down to its path, but the client's Connection line stays and no
// "Connection: close" is added, as that would undo the upgrade.
TEST(HTTPProxyRequest, UpgradeKeepsItsConnectionFields) {
  Result<HTTPProxyRequest> r = parseHTTPProxyRequest(
      "GET http://origin.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->tunnel);
  EXPECT_EQ(Text(r->header),
            "GET /ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
}

// Messages are compared whole, so a change of wording shows up here. Port 0 and port 65536 are
// numbers and fail as targets, while "8x" already fails as a number. The two rows with both length
// fields differ only in their order, and that order decides which check reports them. A line
// starting with a space is refused as folded even when, like " X-B: 2", it would read as a field
// of its own.
TEST(HTTPProxyRequest, Failures) {
  struct Case {
    std::string header;
    std::string error;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "http proxy request missing host"},
      {"GET / HTTP/1.1\r\nHost: origin.test:8x\r\n\r\n",
       "parse http proxy port \"8x\": strconv.Atoi: parsing \"8x\": invalid syntax"},
      {"GET / HTTP/1.1\r\nHost: 2001:db8::1\r\n\r\n",
       "parse http proxy host \"2001:db8::1\": address 2001:db8::1: too many colons in address"},
      {"GET / HTTP/1.1\r\nHost: origin.test:0\r\n\r\n",
       "invalid http proxy target \"origin.test:0\""},
      {"CONNECT origin.test:65536 HTTP/1.1\r\n\r\n",
       "invalid http proxy target \"origin.test:65536\""},
      // Header forms that let the proxy and its target disagree on where a request ends.
      {"POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n",
       "http proxy request has both Transfer-Encoding and Content-Length"},
      {"POST http://origin.test/ HTTP/1.1\r\nContent-Length: 4\r\nTransfer-Encoding: gzip\r\n\r\n",
       "read http proxy request: bad Transfer-Encoding"},
      {"POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "http proxy request transfer coding \"gzip\" does not end in chunked"},
      {"POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "http proxy request transfer coding \"chunked, gzip\" does not end in chunked"},
      {"POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "http proxy request transfer coding \"chunked, chunked\" does not end in chunked"},
      {"POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: ,\r\n\r\n",
       "http proxy request transfer coding \",\" does not end in chunked"},
      {"GET http://origin.test/ HTTP/1.1\r\nX-A: 1\r\n X-B: 2\r\n\r\n",
       "http proxy request has a folded header line"},
      {"GET http://origin.test/ HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n",
       "http proxy request has a folded header line"},
  };
  for (const Case& c : cases) {
    Result<HTTPProxyRequest> r = parseHTTPProxyRequest(c.header);
    ASSERT_FALSE(r) << c.header;
    EXPECT_EQ(r.error().Message(), c.error) << c.header;
  }
  // Lines the request reader cannot take fail as requests.
  Result<HTTPProxyRequest> bad = parseHTTPProxyRequest("GET / HTTP/1.1\r\nno colon here\r\n\r\n");
  ASSERT_FALSE(bad);
  // Only the prefix is compared; what follows it is the reader's own wording.
  EXPECT_TRUE(bad.error().Message().starts_with("read http proxy request: "))
      << bad.error().Message();
}

// Calls the rewrite directly, because parseHTTPProxyRequest already fails on such a line while
// reading the request and would not get as far as this error.
TEST(HTTPProxyRequest, RewriteRefusesALineWithoutColon) {
  Result<std::vector<uint8_t>> r =
      rewriteHTTPProxyHeader("GET / HTTP/1.1\r\nbroken\r\n\r\n", "GET", "/", "HTTP/1.1", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "malformed http header line \"broken\"");
}

// The two Transfer-Encoding lines count as one list, "gzip, Chunked", and the last coding is
// matched without regard to case.
TEST(HTTPProxyRequest, ChunkedLastFramesTheBodyByChunks) {
  // Other codings before chunked are the target's business; the body still ends with its chunks.
  Result<HTTPProxyRequest> r = parseHTTPProxyRequest(
      "POST http://origin.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n"
      "Transfer-Encoding: Chunked\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Message();
  std::string body = "1\r\nx\r\n0\r\n\r\nGET /next";
  Result<size_t> n =
      r->body.Take(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  ASSERT_TRUE(n);
  // The 9 bytes are "GET /next". The other 11 are the chunk "1", "x", the last chunk "0" and the
  // empty line, each with its CRLF: framing counts as body, since it is passed on as well.
  EXPECT_EQ(*n, body.size() - 9);
  EXPECT_TRUE(r->body.Done());
}

TEST(BodyFramer, FramesOneBody) {
  struct Case {
    const char* where;
    BodyFramer framer;
    std::string input;
    // Bytes of input that belong to the body, chunk lines and trailer included. For the trailer
    // row that is 7 + 6 + 3 + 7 + 3 + 6 + 2 = 34.
    size_t body;
  };
  const Case cases[] = {
      {"length", BodyFramer::Length(5), "helloGET / HTTP/1.1", 5},
      {"no body", BodyFramer::None(), "GET / HTTP/1.1", 0},
      {"chunked with extension and trailer", BodyFramer::Chunked(),
       "4;x=1\r\nWiki\r\n5\r\npedia\r\n0\r\nT: v\r\n\r\nGET /next", 34},
      {"chunked upper-case size", BodyFramer::Chunked(), "A\r\n0123456789\r\n0\r\n\r\nX", 20},
  };
  for (const Case& c : cases) {
    // The table is const and Take changes the framer, so each row works on a copy.
    BodyFramer f = c.framer;
    size_t total = 0;
    // One byte at a time: the framer must keep its place across reads.
    for (char ch : c.input) {
      // Stops before the bytes of the next request. A framer that finished late would go on taking
      // them, and total would exceed the expected count.
      if (f.Done()) break;
      uint8_t b = static_cast<uint8_t>(ch);
      Result<size_t> n = f.Take(std::span<const uint8_t>(&b, 1));
      ASSERT_TRUE(n) << c.where;
      total += *n;
    }
    EXPECT_TRUE(f.Done()) << c.where;
    EXPECT_EQ(total, c.body) << c.where;
  }
}

// The chunk grammar as written: every departure is an error, found wherever the reads split it.
TEST(BodyFramer, ChunkedGrammar) {
  struct Case {
    std::string input;
    std::string error;  // empty: a whole body of input.size() bytes
  };
  // Zeros add length without adding to the size. With "1" appended the line is exactly
  // kMaxChunkLine characters, its CRLF not counted, and still means one byte; with "01" it is one
  // character too long.
  const std::string big(BodyFramer::kMaxChunkLine - 1, '0');
  // The message tells which part of the grammar gave up. In "0x1" the size is a valid 0 and the
  // "x" after it is a bad extension; a space after the size is accepted only when an extension
  // follows, so "1 ; a = b" passes and "1 " does not. Inside quotes neither ";" nor an escaped
  // quote ends the value.
  const Case cases[] = {
      {"0\r\n\r\n", ""},
      {"000000000000000000001\r\nx\r\n0\r\n\r\n", ""},  // leading zeros are no size
      {"fFfF\r\n" + std::string(0xffff, 'a') + "\r\n0\r\n\r\n", ""},
      {"1;a\r\nx\r\n0\r\n\r\n", ""},
      {"1 ; a = b ;c=\"q \\\" ;\"\r\nx\r\n0;z\r\n\r\n", ""},
      {"1\r\nx\r\n0\r\nA: b\r\nC:\r\n\r\n", ""},
      {big + "1\r\nx\r\n0\r\n\r\n", ""},  // a line of exactly the limit
      {"\r\n", "malformed http chunk size"},
      {"x\r\n", "malformed http chunk size"},
      {"-1\r\n", "malformed http chunk size"},
      {"+1\r\n", "malformed http chunk size"},
      {" 1\r\n", "malformed http chunk size"},
      {"0x1\r\n", "malformed http chunk extension"},
      {"1 \r\n", "malformed http chunk extension"},
      {"1x\r\n", "malformed http chunk extension"},
      {"1;\r\n", "malformed http chunk extension"},
      {"1;a=\r\n", "malformed http chunk extension"},
      {"1;a=\"open\r\n", "malformed http chunk extension"},
      {"1;a=b c\r\n", "malformed http chunk extension"},
      {"1;a\rb\r\n", "malformed http chunk extension"},
      {"1000000000000000\r\n", "http chunk size too large"},  // 16 digits
      {"ffffffffffffffffffff\r\n", "http chunk size too large"},
      {"1\n", "http chunk line without CRLF"},
      {"1\r\nx\r\n0\n", "http chunk line without CRLF"},
      {"1\r\nx\n", "malformed http chunk end"},
      {"1\r\nxy\r\n", "malformed http chunk end"},
      {"1\r\nx\r\r\n", "malformed http chunk end"},
      {"1\r\nx\r\n0\r\nno colon\r\n\r\n", "malformed http chunk trailer"},
      {"1\r\nx\r\n0\r\n folded: x\r\n\r\n", "malformed http chunk trailer"},
      {"1\r\nx\r\n0\r\nA: \x01\r\n\r\n", "malformed http chunk trailer"},
      {"1\r\nx\r\n0\r\n\n", "http chunk line without CRLF"},
      {big + "01\r\n", "http chunk line too long"},
  };
  for (const Case& c : cases) {
    // The whole input at once, then single bytes, then threes. "0\r\n\r\n" in threes arrives as
    // "0\r\n" and "\r\n"; in single bytes every CRLF is split.
    for (size_t step : {c.input.size(), size_t{1}, size_t{3}}) {
      BodyFramer f = BodyFramer::Chunked();
      size_t total = 0;
      Error err;
      // Feeding stops at the first error, so a failed framer is not used again.
      for (size_t at = 0; at < c.input.size() && !f.Done() && !err; at += step) {
        size_t n = std::min(step, c.input.size() - at);
        Result<size_t> r =
            f.Take(std::span(reinterpret_cast<const uint8_t*>(c.input.data() + at), n));
        if (r) {
          total += *r;
        } else {
          err = r.error();
        }
      }
      if (c.error.empty()) {
        // Rows can be very long, one holding 65535 data bytes, so only the first 40 characters are
        // printed.
        EXPECT_FALSE(err) << c.input.substr(0, 40) << " step " << step << ": " << err.Message();
        EXPECT_TRUE(f.Done()) << c.input.substr(0, 40) << " step " << step;
        // Catches a framer that is done too early: the loop would stop with part of the input not
        // taken.
        EXPECT_EQ(total, c.input.size()) << c.input.substr(0, 40) << " step " << step;
      } else {
        ASSERT_TRUE(err) << c.input.substr(0, 40) << " step " << step;
        // The same message is expected for every step, so an error must not depend on where the
        // reads were cut.
        EXPECT_EQ(err.Message(), c.error) << c.input.substr(0, 40) << " step " << step;
      }
    }
  }
}

// The runtime tests expect these same texts as k400, k403 and k502 in proxy_fixture.h, so a change
// to an answer has to be made there too.
TEST(HTTPProxyError, Answers) {
  EXPECT_EQ(writeHTTPProxyError(400),
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(writeHTTPProxyError(502),
            "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(writeHTTPProxyError(403),
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace velto::proxy
