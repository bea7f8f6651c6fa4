/*
 * Tests the small helpers around connection targets, relay errors and DNS over TCP. Most are pure
 * functions checked by value: address conversions, block reasons, error filtering, framing and
 * failure names. The last two tests run coroutines on an IoLoop against ScriptedWriter, a
 * connection whose write counts the test dictates and whose reads end at once. With it they check
 * that a frame is written completely or reported as short, and that a prefixed connection hands
 * out its stored bytes before touching the inner one.
 */
#include <gtest/gtest.h>

#include "engine/dnsrouter/dns_tcp_frame.h"
#include "engine/veltovpn/internal.h"
#include "support/io_loop.h"

namespace velto::veltovpn {
namespace {

packet::AddrPort AP(std::string_view ip, uint16_t port) { return packet::MakeAddrPort(ip, port); }

TEST(TargetsTest, Conversions) {
  // An IPv4-mapped address comes out as type 1 with the plain IPv4 text, not as type 4 like a true
  // IPv6 address.
  auto t = targetAddrFromAddrPort(AP("::ffff:192.0.2.1", 443));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (protocol::TargetAddr{1, "192.0.2.1", 443}));
  t = targetAddrFromAddrPort(AP("2001:db8::1", 80));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (protocol::TargetAddr{4, "2001:db8::1", 80}));
  // A default AddrPort holds no address, and the message spells that out instead of naming one.
  EXPECT_EQ(targetAddrFromAddrPort({}).error().Message(),
            "unsupported target address invalid AddrPort");

  // The type says 4, yet the result is plain IPv4, because the mapped form is unwrapped on the way
  // back too.
  auto ap = addrPortFromTargetAddr({4, "::ffff:10.0.0.1", 53});
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->String(), "10.0.0.1:53");
  EXPECT_EQ(addrPortFromTargetAddr({1, "10.0.0.1", 0}).error().Message(),
            "unsupported target port 0");
  // Only the start of the message is compared, since the rest is the address parser's own text.
  EXPECT_TRUE(addrPortFromTargetAddr({3, "name.test", 53})
                  .error()
                  .Message()
                  .starts_with("unsupported target host \"name.test\": "));

  struct Case {
    std::string where;
    packet::AddrPort target;
    std::string network, address;
  } cases[] = {
      {"IPv4-mapped", AP("::ffff:10.99.0.2", 8080), "tcp4", "10.99.0.2:8080"},
      {"IPv4", AP("10.99.0.2", 80), "tcp4", "10.99.0.2:80"},
      {"IPv6", AP("fd99::2", 443), "tcp6", "[fd99::2]:443"},
  };
  for (const Case& c : cases) {
    auto d = directTCPDialTarget(c.target);
    ASSERT_TRUE(d) << c.where;
    EXPECT_EQ(d->first, c.network) << c.where;
    EXPECT_EQ(d->second, c.address) << c.where;
  }
  EXPECT_EQ(directTCPDialTarget({}).error().Message(),
            "unsupported direct TCP target address invalid AddrPort");

  // The address is the same in both checks, so port 853, used by DNS over TLS, makes the
  // difference.
  EXPECT_TRUE(isDNSFailClosedDestination(AP("10.0.0.1", 853)));
  EXPECT_FALSE(isDNSFailClosedDestination(AP("10.0.0.1", 443)));
  EXPECT_EQ(fakeIPBlockReason("unmapped_fake_ip"), "unmapped_fake_ip");
  EXPECT_EQ(fakeIPBlockReason("fake_ip_resolution_required"), "resolution_required");
  // A reason that is not one of the known codes is reported as policy, so a name such as a.test
  // does not end up as the reason.
  EXPECT_EQ(fakeIPBlockReason("a.test"), "policy");
}

TEST(TargetsTest, RelayErrors) {
  // End of stream and a closed connection are the normal ways for a relay to end and become no
  // error. The second is recognised through its wrapping as well.
  EXPECT_FALSE(normalizeTCPRelayError(ErrEOF));
  EXPECT_FALSE(normalizeTCPRelayError(errors::Errorf("read: %w", ErrClosedConnection)));
  Error other = Error::New("x");
  EXPECT_EQ(normalizeTCPRelayError(other), other);
  // Empty errors are passed over, so the position of the real one does not matter.
  EXPECT_EQ(firstTCPRelayError({Error(), other}), other);
  EXPECT_FALSE(firstTCPRelayError({Error(), Error()}));
}

TEST(TargetsTest, DNSTCPFrameAndFailureKind) {
  // 12 bytes is the size of a DNS header and the shortest query accepted; 11 is refused below.
  std::vector<uint8_t> msg(12, 0);
  auto f = dnsrouter::dnsTCPFrame(msg);
  ASSERT_TRUE(f);
  // The frame starts with a two-byte length, high byte first: 0 and 12, then the 12 message bytes,
  // 14 in all.
  EXPECT_EQ((*f)[0], 0);
  EXPECT_EQ((*f)[1], 12);
  EXPECT_EQ(f->size(), 14u);
  auto bad = dnsrouter::dnsTCPFrame(std::vector<uint8_t>(11));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), dnsrouter::errDNSTCPFraming));
  EXPECT_EQ(bad.error().Message(), "DNS TCP framing error: invalid query length 11");
  // 65536 does not fit in the 16-bit length field.
  EXPECT_FALSE(dnsrouter::dnsTCPFrame(std::vector<uint8_t>(65536)));
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind({}, ErrDeadlineExceeded), "timeout");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind({}, dnsrouter::errDNSTCPConnectFailed), "connect");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind({}, ErrUnexpectedEOF), "eof");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind({}, ErrClosedConnection), "closed");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind({}, Error::New("x")), "io");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind(dnsrouter::errDNSTransportReset, {}), "reset");
  // The argument position matters: a closed connection is "closed" as the second argument, as
  // above, but "router_closed" as the first.
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind(ErrClosedConnection, {}), "router_closed");
  EXPECT_EQ(dnsrouter::dnsTCPFailureKind(ErrCanceled, {}), "canceled");
}

// A writer that reports what it is told to.
class ScriptedWriter final : public stream::Conn {
 public:
  // Each Write takes one count from the front. Once the list is empty, a Write reports the full
  // size it was given.
  std::vector<size_t> reports;
  boost::asio::awaitable<Result<size_t>> Read(Context, std::span<uint8_t>) override {
    // Reads are at end of stream from the start, so ErrEOF from a wrapper shows that it reached
    // the inner connection.
    co_return Fail(ErrEOF);
  }
  boost::asio::awaitable<Result<size_t>> Write(Context, std::span<const uint8_t> d) override {
    size_t n = reports.empty() ? d.size() : reports.front();
    if (!reports.empty()) reports.erase(reports.begin());
    co_return n;
  }
  Status CloseWrite() override { return {}; }
  Status Close() override { return {}; }
};

TEST(TargetsTest, WriteDNSTCPFrame) {
  testing::IoLoop io;
  std::vector<uint8_t> frame(10, 1);
  ScriptedWriter partial;
  // 3 + 3 + 4 covers the 10 bytes, so the frame is finished by the third write.
  partial.reports = {3, 3, 4};
  EXPECT_TRUE(io.Run(writeDNSTCPFrame(Context::Background(), partial, frame)));
  ScriptedWriter stuck;
  // A write that reports no progress must end in an error, or the loop would repeat forever.
  stuck.reports = {0};
  EXPECT_TRUE(errors::Is(io.Run(writeDNSTCPFrame(Context::Background(), stuck, frame)).error(),
                         ErrShortWrite));
  ScriptedWriter too_much;
  // 11 is more than the 10 bytes offered, so the count can't be right and must not be taken for
  // success.
  too_much.reports = {11};
  EXPECT_TRUE(errors::Is(io.Run(writeDNSTCPFrame(Context::Background(), too_much, frame)).error(),
                         ErrShortWrite));
}

TEST(TargetsTest, PrefixConnGivesThePrefixFirst) {
  testing::IoLoop io;
  auto inner = std::make_shared<ScriptedWriter>();
  prefixTCPConn c(inner, {1, 2, 3, 4, 5});
  // A 3-byte buffer against a 5-byte prefix gives reads of 3 and 2. The second read returns short
  // instead of topping up from the inner connection, which on a real connection could wait.
  std::vector<uint8_t> buf(3);
  EXPECT_EQ(*io.Run(c.Read(Context::Background(), buf)), 3u);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*io.Run(c.Read(Context::Background(), buf)), 2u) << "the rest, no inner read";
  EXPECT_TRUE(errors::Is(io.Run(c.Read(Context::Background(), buf)).error(), ErrEOF));
}

}  // namespace
}  // namespace velto::veltovpn
