// DNS over TCP's framing and the reply check of a TCP exchange, and the failure words of a TCP
// exchange: pure functions, each as a table.
#include <gtest/gtest.h>

#include "base/context.h"
#include "engine/dnsrouter/dns_tcp_frame.h"
#include "router_fixture.h"
#include "sockets/socketerr/socketerr.h"
#include "stream/stream.h"

namespace velto::dnsrouter {
namespace {

// Builds a big-endian two-byte prefix and then body bytes of filler. The two sizes are
// independent, so a test can announce more or less than it delivers: Prefixed(100, 50) is 00 64
// followed by 50 bytes, 52 in all.
std::vector<uint8_t> Prefixed(uint16_t announced, size_t body) {
  std::vector<uint8_t> b{uint8_t(announced >> 8), uint8_t(announced)};
  b.resize(2 + body, 0x55);
  return b;
}

// Frames a message that is expected to be valid. A refused one is reported by EXPECT, since ASSERT
// can't be used in a function that returns a value, and yields an empty vector; callers that index
// or pop the result rely on it not being empty.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& m) {
  auto f = dnsTCPFrame(m);
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : std::vector<uint8_t>{};
}

// The completion test of a receive buffer has three outcomes: 0 while more bytes are needed, the
// length of the whole frame once it is in, or a framing error.
TEST(DNSTCPFraming, MessageLength) {
  struct Case {
    const char* what;
    std::vector<uint8_t> received;
    // Counts the two prefix bytes too, so 100 announced gives 102; bytes behind the frame don't
    // change it.
    size_t want;
    // nullptr where a length is expected; otherwise want is not looked at.
    const char* err;
  };
  // A bad prefix is refused as soon as its two bytes are in: the last case has no body at all, yet
  // gives an error and not 0.
  const Case cases[] = {
      {"nothing yet", {}, 0, nullptr},
      {"one byte", {0x00}, 0, nullptr},
      {"100 announced, 50 in", Prefixed(100, 50), 0, nullptr},
      {"100 announced, 100 in", Prefixed(100, 100), 102, nullptr},
      {"100 announced, more behind it", Prefixed(100, 150), 102, nullptr},
      {"the smallest message", Prefixed(12, 12), 14, nullptr},
      {"a prefix of 11", Prefixed(11, 11), 0, "DNS TCP framing error: invalid message length 11"},
      {"a prefix of 0, before the rest", Prefixed(0, 0), 0,
       "DNS TCP framing error: invalid message length 0"},
  };
  for (const Case& c : cases) {
    auto n = dnsTCPMessageLength(c.received);
    if (c.err != nullptr) {
      ASSERT_FALSE(n) << c.what;
      EXPECT_EQ(n.error().Message(), c.err) << c.what;
      EXPECT_TRUE(errors::Is(n.error(), errDNSTCPFraming)) << c.what;
      continue;
    }
    ASSERT_TRUE(n) << c.what << ": " << n.error().Message();
    EXPECT_EQ(*n, c.want) << c.what;
  }
}

TEST(DNSTCPFraming, Frame) {
  // Both bounds from each side: 12 bytes is a bare DNS header, 65535 the most a 16-bit prefix can
  // announce.
  for (size_t size : {size_t(11), size_t(12), size_t(65535), size_t(65536)}) {
    std::vector<uint8_t> m(size, 0xab);
    auto f = dnsTCPFrame(m);
    if (size < 12 || size > 65535) {
      ASSERT_FALSE(f) << size;
      EXPECT_EQ(f.error().Message(),
                "DNS TCP framing error: invalid query length " + std::to_string(size));
      EXPECT_TRUE(errors::Is(f.error(), errDNSTCPFraming));
      continue;
    }
    ASSERT_TRUE(f) << size;
    ASSERT_EQ(f->size(), size + 2);
    EXPECT_EQ(size_t((*f)[0]) << 8 | (*f)[1], size);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), f->begin() + 2));
    // What is framed is whole by the completion test, and only then.
    EXPECT_EQ(*dnsTCPMessageLength(*f), size + 2);
    // One byte short is still incomplete: for the 12-byte message, 14 bytes give 14 and the first
    // 13 give 0.
    EXPECT_EQ(*dnsTCPMessageLength(std::span(*f).first(f->size() - 1)), 0u);
  }
}

// A reply is accepted only if its frame is exact and it answers the query given. Each refused case
// spoils one thing, so the message shows which check caught it.
TEST(DNSTCPFraming, Response) {
  const std::vector<uint8_t> query = Query(0x1234, "a.test");
  const std::vector<uint8_t> reply = AnswerTo(query);  // 24 bytes, 26 framed
  // One byte too many and one too few: 27 and 25 bytes against 26. The mismatch errors name these
  // sizes with the prefix counted.
  std::vector<uint8_t> trailing = Framed(reply);
  trailing.push_back(0);
  std::vector<uint8_t> cut = Framed(reply);
  cut.pop_back();
  std::vector<uint8_t> eleven = Framed(reply);
  // Only the prefix changes, the body stays at 24 bytes. The error expected is the invalid length,
  // not the size mismatch, so the prefix has to be judged first.
  eleven[0] = 0;
  eleven[1] = 11;
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    const char* err;  // nullptr: the reply comes back
  };
  // A reply without a question passes only with an error code: kFormatError is accepted, kSuccess
  // is a question mismatch.
  const Case cases[] = {
      {"the reply", Framed(reply), nullptr},
      {"the question in other letter case", Framed(Message(0x1234, true, "A.Test")), nullptr},
      {"a bare error reply without question",
       Framed(Message(0x1234, true, "", dnsmsg::RCode::kFormatError, false)), nullptr},
      {"extra bytes after the reply", trailing,
       "DNS TCP framing error: response length mismatch 27 bytes"},
      {"a cut reply", cut, "DNS TCP framing error: response length mismatch 25 bytes"},
      {"a prefix of 11", eleven, "DNS TCP framing error: invalid message length 11"},
      {"another ID", Framed(Message(0x1235, true, "a.test")),
       "DNS TCP framing error: response ID mismatch"},
      {"QR clear", Framed(Message(0x1234, false, "a.test")),
       "DNS TCP framing error: response is not a reply"},
      {"another question", Framed(Message(0x1234, true, "b.test")),
       "DNS TCP framing error: response question mismatch"},
      {"no question and no error",
       Framed(Message(0x1234, true, "", dnsmsg::RCode::kSuccess, false)),
       "DNS TCP framing error: response question mismatch"},
  };
  for (const Case& c : cases) {
    auto r = dnsTCPResponse(c.frame, query);
    if (c.err != nullptr) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.err) << c.what;
      EXPECT_TRUE(errors::Is(r.error(), errDNSTCPFraming)) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    // The result points into the frame just behind its prefix, so it is valid only as long as the
    // frame's buffer is.
    EXPECT_EQ(r->data(), c.frame.data() + 2) << c.what << ": a view, not a copy";
    EXPECT_EQ(r->size(), c.frame.size() - 2) << c.what;
  }
}

// The failure word comes from the cause when one is set, and from the exchange's own error
// otherwise.
TEST(DNSTCPFailureKind, Table) {
  const Error other = Error::New("something else");
  struct Case {
    // An empty cause means that nothing outside the exchange ended it.
    Error cause, err;
    const char* want;
  };
  // The same error can give different words by position: ErrClosedConnection is router_closed as
  // the cause but closed as the error. A cancelled exchange that also failed to connect is
  // canceled, not connect.
  const Case cases[] = {
      {errDNSTransportReset, other, "reset"},  // it wraps the closed error, yet is a reset
      {errors::Errorf("%w: closing", errDNSTransportReset), other, "reset"},
      {ErrClosedConnection, other, "router_closed"},
      {errDNSUDPQueryTimedOut, other, "timeout"},
      {ErrDeadlineExceeded, other, "timeout"},
      {ErrCanceled, errDNSTCPConnectFailed, "canceled"},
      {{}, errors::Errorf("%w: refused", errDNSTCPConnectFailed), "connect"},
      {{}, errors::Errorf("%w: response ID mismatch", errDNSTCPFraming), "framing"},
      {{},
       errors::Errorf("tunnel DNS TCP exchange: %w", stream::ErrExchangeResponseHasTrailingData),
       "framing"},
      {{}, ErrEOF, "eof"},
      {{}, ErrUnexpectedEOF, "eof"},
      {{}, ErrClosedConnection, "closed"},
      {{}, socketerr::ErrIODeadline, "timeout"},
      {{}, ErrDeadlineExceeded, "timeout"},
      {{}, other, "io"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dnsTCPFailureKind(c.cause, c.err), c.want)
        << c.cause.Message() << " / " << c.err.Message();
  }
}

}  // namespace
}  // namespace velto::dnsrouter
