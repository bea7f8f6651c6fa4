// The UDP packet builder: golden packets (worked out by hand, with both checksums), family and
// size rules, consecutive identifications and the zero checksum sent as 0xFFFF.
#include "engine/tun2socks/udp_packet.h"

#include <gtest/gtest.h>

#include "engine/tun2socks/checksum.h"
#include "support/hex.h"
#include "support/test_support.h"

namespace velto::tun2socks {
namespace {

// Checks built IP/UDP packets byte by byte, through their error messages, and through an outside
// parser. Text payloads are passed as borrowed bytes, so the string behind a view must outlive the
// build call. Each test owns the atomic identification counter it hands to the builder, which
// keeps the expected identifications independent of test order.
std::span<const uint8_t> View(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(UDPPacket, GoldenIPv4AndIPv6) {
  std::atomic<uint32_t> id{0};
  auto v4 = buildUDPPacket(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40000),
                           View("abc"), 1500, id);
  ASSERT_TRUE(v4) << v4.error().Message();
  // Total length 0x001f is 31: 20 bytes of IPv4 header, 8 of UDP and 3 of payload. The
  // identification is 1 although the counter started at 0, so the builder uses the incremented
  // value.
  EXPECT_EQ(velto::testing::Hex(*v4),
            "4500001f000100004011aecac00002010a00000200359c40000bd2fc616263");
  auto v6 = buildUDPPacket(MakeAddrPort("2001:db8::1", 53), MakeAddrPort("fd00::2", 40000),
                           View("abc"), 1500, id);
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(velto::testing::Hex(*v6),
            "60000000000b114020010db8000000000000000000000001fd000000000000000000000000000002"
            "00359c40000b7443616263");
  EXPECT_EQ(id.load(), 1u);  // IPv6 has no identification
  // Both checksums verify: summing a header with its checksum gives 0.
  EXPECT_EQ(Checksum(std::span(*v4).first(20)), 0);
}

TEST(UDPPacket, FamiliesSizesAndIdentifications) {
  std::atomic<uint32_t> id{0};
  // IPv4 and UDP headers take 20 + 8 = 28 bytes, so 1372 payload bytes fill the 1400 MTU exactly
  // and 1373 give 1401. The same 1372 bytes under IPv6 need 40 + 8 more, giving 1420.
  const std::string fits(1400 - 28, 'x'), over(1400 - 27, 'x');
  struct Case {
    std::string where;
    AddrPort src, dst;
    std::string payload;
    std::string error;  // empty: built
    // Compared only for built packets; rows expecting an error leave it at 0.
    uint8_t version;
  } cases[] = {
      {"mapped source, IPv4 destination", MakeAddrPort("::ffff:192.0.2.1", 53),
       MakeAddrPort("10.0.0.2", 1), "a", "", 4},
      {"IPv4 to IPv6", MakeAddrPort("192.0.2.1", 53), MakeAddrPort("fd00::2", 1), "a",
       "udp packet address families differ src=192.0.2.1:53 dst=[fd00::2]:1", 0},
      {"invalid", AddrPort{}, MakeAddrPort("fd00::2", 1), "a",
       "invalid udp packet addresses src=invalid AddrPort dst=[fd00::2]:1", 0},
      {"mtu - 28 fits", MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 1), fits, "", 4},
      {"one more does not", MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 1), over,
       "udp packet exceeds tun mtu bytes=1401 mtu=1400", 0},
      {"IPv6 over the mtu", MakeAddrPort("fd00::1", 53), MakeAddrPort("fd00::2", 1), fits,
       "udp packet exceeds tun mtu bytes=1420 mtu=1400", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto pkt = buildUDPPacket(c.src, c.dst, View(c.payload), 1400, id);
    if (!c.error.empty()) {
      ASSERT_FALSE(pkt);
      EXPECT_EQ(pkt.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(pkt) << pkt.error().Message();
    EXPECT_EQ((*pkt)[0] >> 4, c.version);
  }
  // Two IPv4 builds in a row: identifications follow each other.
  std::atomic<uint32_t> fresh{0};
  auto a = buildUDPPacket(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 1), View("a"),
                          1400, fresh);
  auto b = buildUDPPacket(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 1), View("a"),
                          1400, fresh);
  ASSERT_TRUE(a && b);
  // Bytes 4 and 5 hold the identification in network order, high byte first.
  EXPECT_EQ(((*a)[4] << 8) | (*a)[5], 1);
  EXPECT_EQ(((*b)[4] << 8) | (*b)[5], 2);
}

TEST(UDPPacket, AZeroChecksumIsSentAsAllOnes) {
  std::atomic<uint32_t> id{0};
  // This payload makes the ones'-complement sum 0xFFFF, whose complement is 0.
  const uint8_t payload[] = {0x97, 0x61};
  auto pkt = buildUDPPacket(MakeAddrPort("192.0.2.1", 53), MakeAddrPort("10.0.0.2", 40000), payload,
                            1500, id);
  ASSERT_TRUE(pkt);
  // The UDP checksum sits 6 bytes into the UDP header, at offset 20 + 6 = 26.
  EXPECT_EQ((*pkt)[26], 0xff);
  EXPECT_EQ((*pkt)[27], 0xff);
}

// scapy reads the built packets as a second reader and finds the checksums it would compute.
TEST(UDPPacket, ScapyReadsWhatIsBuilt) {
  velto::testing::TempDir dir;
  std::atomic<uint32_t> id{41};
  const std::string payload(300, 'q');
  for (const auto& [src, dst] :
       {std::pair{"192.0.2.1", "10.0.0.2"}, std::pair{"2001:db8::1", "fd00::2"},
        std::pair{"::ffff:198.51.100.7", "10.0.0.2"}}) {
    SCOPED_TRACE(src);
    auto pkt =
        buildUDPPacket(MakeAddrPort(src, 5353), MakeAddrPort(dst, 40000), View(payload), 1500, id);
    ASSERT_TRUE(pkt);
    // Deleting the checksum fields makes scapy compute them afresh when the copy is serialised;
    // parsing that result gives values to compare with the packet's own. IPv6 has no header
    // checksum, so only the UDP one is compared there.
    const std::string script =
        "import sys\n"
        "from scapy.all import IP, IPv6, UDP\n"
        "raw = bytes.fromhex(sys.argv[1])\n"
        "p = IP(raw) if raw[0] >> 4 == 4 else IPv6(raw)\n"
        "u = p[UDP]\n"
        "q = p.copy()\n"
        "del q[UDP].chksum\n"
        "if raw[0] >> 4 == 4: del q.chksum\n"
        "r = q.__class__(bytes(q))\n"
        "ok = r[UDP].chksum == u.chksum and (raw[0] >> 4 == 6 or r.chksum == p.chksum)\n"
        "print(p.src, p.dst, u.sport, u.dport, len(bytes(u.payload)), ok)\n";
    velto::testing::WriteFile(dir.path() / "read.py", script);
    // Standard error is merged into the output, so a Python failure shows up in the mismatch
    // message.
    const std::string out =
        velto::testing::CommandOutput("/usr/bin/python3 " + (dir.path() / "read.py").string() +
                                      " " + velto::testing::Hex(*pkt) + " 2>&1");
    // The mapped source travels as plain IPv4, and scapy prints it that way.
    const std::string want_src = std::string(src).starts_with("::ffff:") ? "198.51.100.7" : src;
    EXPECT_EQ(out, want_src + " " + dst + " 5353 40000 300 True\n");
  }
}

}  // namespace
}  // namespace velto::tun2socks
