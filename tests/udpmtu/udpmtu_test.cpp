/*
 * Checks how many payload bytes a UDP datagram may carry for a local address, and that a socket
 * can be told to let its datagrams be fragmented. The budget comes from a snapshot of interface
 * MTUs keyed by address, which Store or Refresh puts in place, less the IP and UDP headers. The
 * fragmentation tests use real sockets and read the kernel's option back.
 */
#include "udpmtu/udpmtu.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velto::udpmtu {
namespace {

TEST(InterfaceMTUTest, PayloadBudget) {
  struct Case {
    const char* name;
    bool snapshot;
    std::string address;
    int mtu;
    bool ipv6;
    int want;
  };
  // The headers take 20 + 8 = 28 bytes on IPv4 and 40 + 8 = 48 on IPv6. Without an entry the MTU
  // counts as 1500, hence 1472 and 1452. An MTU of 20 would give -8, which becomes 0.
  const Case cases[] = {
      {"no snapshot v4", false, "10.0.0.1", 0, false, 1472},
      {"no snapshot v6", false, "fe80::1", 0, true, 1452},
      {"unknown address", true, "10.9.9.9", 9000, false, 1472},
      {"1280 on v6", true, "2001:db8::1", 1280, true, 1232},
      {"65535 on v4 capped", true, "10.0.0.1", 65535, false, 65507},
      {"tiny mtu", true, "10.0.0.1", 20, false, 0},
      {"mapped address looked up as v4", true, "::ffff:10.0.0.1", 9000, false, 8972},
  };
  for (const Case& c : cases) {
    InterfaceMTU m;
    if (c.snapshot) {
      // The snapshot holds the plain IPv4 form, so the mapped address is found only if the lookup
      // strips its prefix.
      std::string key = c.address.starts_with("::ffff:") ? c.address.substr(7) : c.address;
      if (c.name == std::string("unknown address")) key = "10.0.0.1";
      m.Store({{key, c.mtu}});
    }
    EXPECT_EQ(m.PayloadBudget(c.address, c.ipv6), c.want) << c.name;
  }
  // The IPv4 length field covers its own header, 65535 - 28; the IPv6 one does not, so just the 8
  // bytes of UDP come off.
  EXPECT_EQ(UDPWireLimit(false), 65507);
  EXPECT_EQ(UDPWireLimit(true), 65527);
}

TEST(InterfaceMTUTest, RefreshReplacesAndKeepsOnFailure) {
  int call = 0;
  InterfaceMTU m([&]() -> Result<MTUMap> {
    ++call;
    if (call == 1) return MTUMap{{"10.0.0.1", 1400}, {"10.0.0.2", 1300}};
    if (call == 2) return Fail(Error::New("listing failed"));
    return MTUMap{{"10.0.0.2", 1200}};
  });
  m.Refresh();
  EXPECT_EQ(m.PayloadBudget("10.0.0.1", false), 1372);
  m.Refresh();  // failure keeps the old snapshot
  EXPECT_EQ(m.PayloadBudget("10.0.0.1", false), 1372);
  m.Refresh();  // the interface of 10.0.0.1 disappeared
  // Back to the 1500 default: a refresh replaces the whole map and does not merge into it.
  EXPECT_EQ(m.PayloadBudget("10.0.0.1", false), 1472);
  EXPECT_EQ(m.PayloadBudget("10.0.0.2", false), 1172);
}

TEST(InterfaceMTUTest, SystemListsLoopback) {
  Result<MTUMap> m = SystemInterfaceMTUs();
  ASSERT_TRUE(m) << m.error().Message();
  ASSERT_TRUE(m->contains("127.0.0.1"));
  EXPECT_GT(m->at("127.0.0.1"), 1500);
  std::unique_ptr<InterfaceMTU> live = NewInterfaceMTU();
  EXPECT_EQ(live->PayloadBudget("127.0.0.1", false),
            std::min(m->at("127.0.0.1") - 28, UDPWireLimit(false)));
}

int MTUDiscover(int fd, bool ipv6) {
  // No discovery mode is -1, so a failed getsockopt cannot pass for IP_PMTUDISC_DONT.
  int v = -1;
  socklen_t len = sizeof v;
  if (ipv6) {
    getsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, &len);
  } else {
    getsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, &len);
  }
  return v;
}

TEST(AllowUDPFragmentationTest, SetsDiscoveryOffByPeerFamily) {
  Status bad = AllowUDPFragmentation(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid argument");

  int v4 = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(9);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // Connecting a datagram socket sends nothing and just fixes the peer, so no listener is needed.
  ASSERT_EQ(connect(v4, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(AllowUDPFragmentation(v4));
  EXPECT_EQ(MTUDiscover(v4, false), IP_PMTUDISC_DONT);
  close(v4);

  // A dual-stack socket whose peer is an IPv4-mapped address is treated as IPv4.
  int mapped = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 b{};
  b.sin6_family = AF_INET6;
  b.sin6_port = htons(9);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &b.sin6_addr);
  ASSERT_EQ(connect(mapped, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
  ASSERT_TRUE(AllowUDPFragmentation(mapped));
  EXPECT_EQ(MTUDiscover(mapped, false), IP_PMTUDISC_DONT);
  close(mapped);

  int v6 = socket(AF_INET6, SOCK_DGRAM, 0);
  inet_pton(AF_INET6, "::1", &b.sin6_addr);
  // A host without IPv6 loopback fails to connect, and this part is then skipped.
  if (connect(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0) {
    ASSERT_TRUE(AllowUDPFragmentation(v6));
    EXPECT_EQ(MTUDiscover(v6, true), IP_PMTUDISC_DONT);
  }
  close(v6);

  // An unconnected socket has no peer to choose the family from.
  int loose = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_FALSE(AllowUDPFragmentation(loose));
  close(loose);
}

}  // namespace
}  // namespace velto::udpmtu
