#include "protocol/protocol.h"

#include <gtest/gtest.h>

namespace velto::protocol {
namespace {

using B = std::vector<uint8_t>;

TEST(ParseTargetAddr, ReadsEachTypeAndIgnoresTrailingBytes) {
  struct Case {
    B in;
    uint8_t type;
    std::string host;
    int port;
    size_t consumed;
  };
  std::vector<Case> cases = {
      {{0x01, 10, 1, 2, 3, 0x01, 0xbb, 0xff}, 1, "10.1.2.3", 443, 7},
      {{0x03, 3, 'a', '.', 'B', 0, 80, 9}, 3, "a.B", 80, 7},
      {{0x03, 0, 0, 53}, 3, "", 53, 4},
      {{0x13, 1, 'x', 0, 0}, 3, "x", 0, 5},  // high nibble ignored; port 0 not checked
      {{0x14, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22},
       4,
       "2001:db8::1",
       22,
       19},
      {{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 22}, 4, "10.1.2.3", 22, 19},
      {{0x04, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}, 4, "1:0:0:1::1", 1, 19},
  };
  for (const Case& c : cases) {
    Result<ParsedTargetAddr> r = ParseTargetAddr(c.in);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->addr.AddrType, c.type);
    EXPECT_EQ(r->addr.Host, c.host);
    EXPECT_EQ(r->addr.Port, c.port);
    EXPECT_EQ(r->consumed, c.consumed);
  }
}

TEST(ParseTargetAddr, ShortInputNeedsMoreAndUnknownTypeFails) {
  for (B in :
       {B{}, B{0x01, 1, 2, 3}, B{0x03}, B{0x03, 5, 'a', 'b', 'c', 'd', 'e', 0}, B(18, 0x04)}) {
    Result<ParsedTargetAddr> r = ParseTargetAddr(in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrNeedMoreData));
  }
  for (uint8_t first : {0x05, 0x25}) {
    Result<ParsedTargetAddr> r = ParseTargetAddr(B{first, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unsupported addr type 5");
  }
}

TEST(AppendTargetAddr, EncodesAndRejectsInOrder) {
  struct Case {
    TargetAddr a;
    B want;  // empty: must fail with err
    std::string err;
  };
  std::vector<Case> cases = {
      {{1, "::ffff:10.1.2.3", 80}, {0x01, 10, 1, 2, 3, 0, 80}, ""},
      {{4, "10.1.2.3", 80},
       {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 80},
       ""},
      {{3, "Example.COM", 443},
       {0x03, 11, 'E', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'C', 'O', 'M', 1, 0xbb},
       ""},
      {{1, "2001:db8::1", 80}, {}, "invalid ipv4 host \"2001:db8::1\""},
      {{4, "fe80::1%eth0", 80}, {}, "invalid ipv6 host \"fe80::1%eth0\""},
      {{4, "[::1]", 80}, {}, "invalid ipv6 host \"[::1]\""},
      {{3, "", 80}, {}, "invalid domain length 0"},
      {{3, std::string(256, 'a'), 80}, {}, "invalid domain length 256"},
      {{1, "bad host", 0}, {}, "invalid target port 0"},  // port checked first
      {{1, "10.0.0.1", 65536}, {}, "invalid target port 65536"},
      {{2, "10.0.0.1", 1}, {}, "unsupported addr type 2"},
  };
  for (const Case& c : cases) {
    B buf = {0xAA};
    Status st = AppendTargetAddr(buf, c.a);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      B want = {0xAA};
      want.insert(want.end(), c.want.begin(), c.want.end());
      EXPECT_EQ(buf, want);
      // What is written reads back (IPv4-mapped type 4 reads as dotted decimal).
      Result<ParsedTargetAddr> back = ParseTargetAddr(std::span(buf).subspan(1));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->addr.AddrType, c.a.AddrType);
      EXPECT_EQ(back->addr.Port, c.a.Port);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.err);
      EXPECT_EQ(buf, B{0xAA}) << "buffer extended on error";
    }
  }
}

TEST(PackAuthHeader, LayoutAndLimits) {
  B key(24, 0x42);
  Result<B> h = PackAuthHeader(35, 0x0102, 0x5F000000, 7, key);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 36u);
  EXPECT_EQ(B(h->begin(), h->begin() + 12),
            (B{0x23, 0x18, 0x01, 0x02, 0x5F, 0, 0, 0, 0, 0, 0, 0x07}));
  EXPECT_EQ(B(h->begin() + 12, h->end()), key);

  EXPECT_EQ(PackAuthHeader(32, 0, 0, 0, {})->size(), 12u);
  EXPECT_EQ(PackAuthHeader(31, 0, 0, 0, B(40)).error().Message(), "unsupported auth version 31");
  EXPECT_EQ(PackAuthHeader(36, 0, 0, 0, {}).error().Message(), "unsupported auth version 36");
  EXPECT_EQ(PackAuthHeader(33, 0, 0, 0, B(33)).error().Message(), "auth key too long: 33");
  EXPECT_TRUE(IsSupportedAuthVersion(32) && IsSupportedAuthVersion(35));
  EXPECT_FALSE(IsSupportedAuthVersion(31) || IsSupportedAuthVersion(36));
}

TEST(PrivateReservedCIDRs, FixedListAndCallerOwnsCopy) {
  std::vector<std::string> a = PrivateReservedCIDRs();
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(a.front(), "0.0.0.0/8");
  EXPECT_EQ(a[17], "::1/128");
  EXPECT_EQ(a.back(), "fe80::/10");
  a[0] = "changed";
  EXPECT_EQ(PrivateReservedCIDRs()[0], "0.0.0.0/8");
}

}  // namespace
}  // namespace velto::protocol
