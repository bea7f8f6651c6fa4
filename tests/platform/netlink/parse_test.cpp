// The rtnetlink parsers over messages the kernel sent: links, addresses, routes, the end of a dump
// and the kernel's refusals.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "captured_messages.h"
#include "platform/netlink/netlink.h"
#include "support/hex.h"

namespace velto::platform::netlink {
namespace {

using velto::testing::Unhex;

// Each row parses one message and compares the resulting route field by field. Empty text for a
// destination or gateway means that none is expected, as for the destination of a default route.
TEST(NetlinkParse, CapturedRoutes) {
  struct Case {
    const char* where;
    const char* hex;
    int family;
    uint32_t table;
    int dst_len;
    std::string dst, gateway;
    int oif;
    // Optional, so that a route without a priority is told apart from one whose priority is 0.
    std::optional<uint32_t> priority;
    // Interface index and gateway of each next hop, compared in message order. The multipath row
    // expects interface 0 and no gateway on the route itself, because both are given per hop.
    std::vector<std::pair<int, std::string>> hops;
  } cases[] = {
      {"v4 default with gateway",
       captured::kRouteV4Default,
       AF_INET,
       RT_TABLE_MAIN,
       0,
       "",
       "10.0.0.1",
       3,
       100,
       {}},
      {"v4 on-link",
       captured::kRouteV4OnLink,
       AF_INET,
       RT_TABLE_MAIN,
       24,
       "10.0.0.0",
       "",
       3,
       std::nullopt,
       {}},
      {"other table",
       captured::kRouteOtherTable,
       AF_INET,
       100,
       24,
       "198.51.100.0",
       "10.0.0.1",
       3,
       std::nullopt,
       {}},
      {"multipath",
       captured::kRouteV4MultiPath,
       AF_INET,
       RT_TABLE_MAIN,
       24,
       "192.0.2.0",
       "",
       0,
       std::nullopt,
       {{3, "10.0.0.1"}, {3, "10.0.0.3"}}},
      {"v6 on-link",
       captured::kRouteV6OnLink,
       AF_INET6,
       RT_TABLE_MAIN,
       64,
       "fd00::",
       "",
       3,
       256,
       {}},
      {"v6 default with gateway",
       captured::kRouteV6Default,
       AF_INET6,
       RT_TABLE_MAIN,
       0,
       "",
       "fd00::1",
       3,
       100,
       {}},
  };
  for (const auto& c : cases) {
    Dump d;
    ASSERT_TRUE(ParseMessage(Unhex(c.hex), d)) << c.where;
    ASSERT_EQ(d.Routes.size(), 1u) << c.where;
    const Route& r = d.Routes[0];
    EXPECT_EQ(r.Family, c.family) << c.where;
    EXPECT_EQ(r.Table, c.table) << c.where;
    EXPECT_EQ(r.Type, RTN_UNICAST) << c.where;
    EXPECT_EQ(r.DstLen, c.dst_len) << c.where;
    EXPECT_EQ(r.Dst.String(), c.dst) << c.where;
    EXPECT_EQ(r.Gateway.String(), c.gateway) << c.where;
    EXPECT_EQ(r.OifIndex, c.oif) << c.where;
    EXPECT_EQ(r.Priority, c.priority) << c.where;
    // Must be an ASSERT, since the loop indexes both vectors by the expected size.
    ASSERT_EQ(r.MultiPath.size(), c.hops.size()) << c.where;
    for (size_t i = 0; i < c.hops.size(); ++i) {
      EXPECT_EQ(r.MultiPath[i].Index, c.hops[i].first) << c.where;
      EXPECT_EQ(r.MultiPath[i].Gateway.String(), c.hops[i].second) << c.where;
    }
  }
}

TEST(NetlinkParse, CapturedAddressesAndLink) {
  struct Case {
    const char* where;
    const char* hex;
    int family, index, prefix;
    std::string addr;
    // The header has one byte for flags. Permanent (0x80), nodad (0x02) and noprefixroute (0x200)
    // make 0x282, of which that byte can hold just 0x82; the second row therefore fails if the
    // attribute is ignored.
    uint32_t flags;
  } cases[] = {
      {"v4", captured::kAddrV4, AF_INET, 3, 24, "10.0.0.2", IFA_F_PERMANENT},
      // IFA_FLAGS carries the bits above the header's byte (noprefixroute is 0x200).
      {"IFA_FLAGS wins", captured::kAddrV6Flags, AF_INET6, 3, 64, "fd00::2",
       IFA_F_PERMANENT | IFA_F_NODAD | IFA_F_NOPREFIXROUTE},
      {"header byte without IFA_FLAGS", captured::kAddrV6NoFlagsAttr, AF_INET6, 3, 64, "fd00::2",
       IFA_F_PERMANENT | IFA_F_NODAD},
  };
  for (const auto& c : cases) {
    Dump d;
    ASSERT_TRUE(ParseMessage(Unhex(c.hex), d)) << c.where;
    ASSERT_EQ(d.Addresses.size(), 1u) << c.where;
    const Address& a = d.Addresses[0];
    EXPECT_EQ(a.Family, c.family) << c.where;
    EXPECT_EQ(a.Index, c.index) << c.where;
    EXPECT_EQ(a.PrefixLen, c.prefix) << c.where;
    EXPECT_EQ(a.Addr.String(), c.addr) << c.where;
    EXPECT_EQ(a.Flags, c.flags) << c.where;
  }
  Dump d;
  ASSERT_TRUE(ParseMessage(Unhex(captured::kLinkLo), d));
  ASSERT_EQ(d.Links.size(), 1u);
  EXPECT_EQ(d.Links[0].Index, 1);
  EXPECT_EQ(d.Links[0].Name, "lo");
  // 65536 does not fit in 16 bits, so a narrower MTU field would show up here as 0.
  EXPECT_EQ(d.Links[0].MTU, 65536u);
}

TEST(NetlinkParse, RepliesEndsAndRefusals) {
  // A datagram of two routes and the dump's end: both parsed, the reply complete.
  std::vector<uint8_t> batch = Unhex(captured::kRouteV4Default);
  for (const char* more : {captured::kRouteV4OnLink, captured::kDone}) {
    std::vector<uint8_t> m = Unhex(more);
    batch.insert(batch.end(), m.begin(), m.end());
  }
  Dump d;
  // The 0 is the sequence number that messages must carry to be taken as part of this reply.
  Result<bool> done = ParseReply(batch, 0, d);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(*done);
  EXPECT_EQ(d.Routes.size(), 2u);

  // Without its end the reply goes on; another request's sequence number is passed over.
  Dump partial;
  std::vector<uint8_t> one = Unhex(captured::kRouteV4Default);
  // Comparing with a whole Result requires success holding false, meaning that more is to come.
  // Testing the Result as a bool would tell no more than that parsing did not fail.
  EXPECT_EQ(ParseReply(one, 0, partial), Result<bool>(false));
  EXPECT_EQ(ParseReply(one, 99, partial), Result<bool>(false));
  // Both calls return false, so the count is what separates them: the first added its route, and
  // the one with sequence number 99 added nothing.
  EXPECT_EQ(partial.Routes.size(), 1u);

  // In the two truncation rows the length field still claims the full message. One buffer is 4
  // bytes short; the other ends after 20 bytes, which is the 16-byte netlink header and 4 bytes of
  // the 12-byte route header.
  struct Refusal {
    const char* where;
    std::vector<uint8_t> bytes;
    int code;  // 0: a truncation
  } refusals[] = {
      {"NLMSG_ERROR", Unhex(captured::kErrorNoRoute), ESRCH},
      {"NLMSG_DONE with an error", Unhex(captured::kDoneWithError), EINTR},
      {"length past the buffer", std::vector<uint8_t>(one.begin(), one.end() - 4), 0},
      {"header cut", std::vector<uint8_t>(one.begin(), one.begin() + 20), 0},
  };
  for (auto& r : refusals) {
    Dump out;
    Result<bool> got = ParseReply(r.bytes, 0, out);
    ASSERT_FALSE(got) << r.where;
    if (r.code == 0) {
      EXPECT_TRUE(errors::Is(got.error(), ErrTruncated)) << r.where;
      continue;
    }
    // The kernel sends errno values negated, and the parser must hand them out as positive codes
    // such as ESRCH.
    const std::error_code* code = errors::As<std::error_code>(got.error());
    // An ASSERT, because the pointer is dereferenced next.
    ASSERT_NE(code, nullptr) << r.where;
    EXPECT_EQ(code->value(), r.code) << r.where;
  }
  // A route message too short for its header.
  std::vector<uint8_t> short_route = Unhex(captured::kRouteV4Default);
  short_route.resize(24);
  // The length is shortened to match the buffer, so the check against the buffer's end passes and
  // the route header's own check is reached: 24 less 16 leaves 8 bytes where 12 are needed.
  // Setting one byte is enough where the low byte comes first and the length is below 256.
  short_route[0] = 24;
  Dump out;
  EXPECT_TRUE(errors::Is(ParseMessage(short_route, out).error(), ErrTruncated));
}

}  // namespace
}  // namespace velto::platform::netlink
