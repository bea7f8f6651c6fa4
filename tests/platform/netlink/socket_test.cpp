// The netlink socket against the kernel of a namespace: dumps, a request and its acknowledgement
// or refusal, and the events of its groups with the overrun of a full queue.
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/netlink/netlink.h"
#include "support/ipstate.h"
#include "support/netns.h"

namespace velto::platform::netlink {
namespace {

using velto::testing::Topology;

// SetUp builds a new topology for each test. Without root, GTEST_SKIP leaves topo null, and a
// failed assertion does the same; in both cases googletest doesn't run the test body, so the tests
// use topo without a null check.
class NetlinkSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for its network namespaces";
    auto t = Topology::Create();
    ASSERT_TRUE(t) << t.error().Message();
    topo = std::move(*t);
  }
  // A socket opened inside the client namespace.
  std::unique_ptr<Socket> OpenIn(std::vector<unsigned> groups = {}) {
    // The callback hands the socket out through this captured pointer. A netlink socket stays with
    // the network namespace it was created in, so only the opening has to run inside. On failure
    // the EXPECT below records the error and the pointer stays null, which is why callers assert
    // on it before use.
    std::unique_ptr<Socket> s;
    Status st = velto::testing::RunInNamespace(&topo->client(), [&]() -> Status {
      auto r = Socket::Open(groups);
      if (!r) return Fail(r.error());
      s = std::move(*r);
      return {};
    });
    EXPECT_TRUE(st) << st.error().Message();
    return s;
  }
  std::unique_ptr<Topology> topo;
};

TEST_F(NetlinkSocket, DumpsTheNamespaceThatOpenedIt) {
  std::unique_ptr<Socket> s = OpenIn();
  ASSERT_TRUE(s);
  // Used from this thread, outside the namespace: still the namespace's tables.
  Result<Dump> links = s->DumpLinks(Context::Background());
  ASSERT_TRUE(links) << links.error().Message();
  std::vector<std::string> names;
  for (const Link& l : links->Links) names.push_back(l.Name);
  // The comparison is exact and ordered: an additional interface in the client namespace fails it
  // too.
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "veth0"}));

  Result<Dump> routes = s->DumpRoutes(Context::Background(), AF_INET);
  ASSERT_TRUE(routes);
  bool found = false;
  for (const Route& r : routes->Routes) {
    // A prefix length of 0 is the default route. The table is checked as well, because a namespace
    // also has routes outside the main table, such as those for its local addresses.
    if (r.Table == RT_TABLE_MAIN && r.DstLen == 0) {
      found = true;
      EXPECT_EQ(r.Gateway.String(), "10.60.1.1");
      EXPECT_EQ(r.Priority, 100u);
      EXPECT_EQ(r.OifIndex, topo->IfIndex("veth0"));
    }
  }
  EXPECT_TRUE(found);

  Result<Dump> addrs = s->DumpAddresses(Context::Background(), AF_INET6);
  ASSERT_TRUE(addrs);
  bool v6 = false;
  for (const Address& a : addrs->Addresses) v6 = v6 || a.Addr.String() == "fd60:1::2";
  EXPECT_TRUE(v6);

  // The context is cancelled before the call, so the dump has to fail although the same request
  // succeeded above.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(s->DumpLinks(ctx));
}

TEST_F(NetlinkSocket, RequestIsAcknowledgedOrRefused) {
  std::unique_ptr<Socket> s = OpenIn();
  ASSERT_TRUE(s);
  auto addAddress = [&]() {
    // With NLM_F_EXCL an address that already exists is refused; the second call of this lambda
    // expects that.
    Request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifa = static_cast<ifaddrmsg*>(req.PutHeader(sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = 32;
    ifa->ifa_index = static_cast<uint32_t>(topo->IfIndex("veth0"));
    const uint8_t addr[4] = {192, 0, 2, 77};
    // Local and peer address are the same, as for an ordinary address with no point-to-point peer.
    req.PutAttr(IFA_LOCAL, addr);
    req.PutAttr(IFA_ADDRESS, addr);
    return s->Exchange(Context::Background(), req);
  };
  namespace ipstate = velto::testing::ipstate;
  // This snapshot has to precede the first addAddress, or the diff would have nothing to show.
  auto before = ipstate::Observe(topo->client());
  ASSERT_TRUE(before) << before.error().Message();
  ASSERT_TRUE(addAddress());
  auto flags = ipstate::AddressFlags(topo->client(), 4, "veth0", "192.0.2.77");
  EXPECT_TRUE(flags) << flags.error().Message();  // iproute2 sees it
  // The observer: what changed differs (the address and its local route), and two observations
  // of an unchanged namespace are equal once counters and lifetimes are dropped.
  auto after = ipstate::Observe(topo->client());
  ASSERT_TRUE(after);
  const std::string diff = ipstate::Diff(*before, *after);
  EXPECT_NE(diff.find("addr4: "), std::string::npos) << diff;
  EXPECT_NE(diff.find("192.0.2.77"), std::string::npos) << diff;
  EXPECT_EQ(diff.find("addr6: "), std::string::npos) << diff;
  auto unchanged = ipstate::Observe(topo->client());
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(ipstate::Diff(*after, *unchanged), "");

  Status again = addAddress();
  ASSERT_FALSE(again);
  // The kernel's errno must survive as a std::error_code inside the error, so that callers can
  // tell EEXIST from other refusals.
  const std::error_code* code = errors::As<std::error_code>(again.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->value(), EEXIST);
}

TEST_F(NetlinkSocket, EventsAndOverrun) {
  std::unique_ptr<Socket> s = OpenIn({RTNLGRP_IPV4_ROUTE});
  ASSERT_TRUE(s);
  // The small buffer is what makes the 200 routes below overflow the queue; with a large one they
  // could all fit.
  ASSERT_TRUE(s->SetReceiveBuffer(4096));
  Result<EventRead> none = s->DrainEvents();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Messages, 0);
  EXPECT_FALSE(none->Overrun);

  ASSERT_TRUE(topo->client().Run({"ip", "route", "add", "192.0.2.0/24", "via", "10.60.1.1"}));
  // The ip command has ended by now, so its single route change is already queued when the drain
  // starts.
  Result<EventRead> one = s->DrainEvents();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Messages, 1);
  EXPECT_FALSE(one->Overrun);

  // More changes than the small queue holds, none read meanwhile.
  std::string batch;
  for (int i = 0; i < 200; ++i)
    batch += "route add 198.18." + std::to_string(i) + ".0/24 via 10.60.1.1\n";
  ASSERT_TRUE(topo->client().RunBatch(batch));
  // An overrun is part of a successful result, not an error: the messages queued before the
  // overflow are still counted, hence more than 0 and fewer than 200.
  Result<EventRead> full = s->DrainEvents();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->Overrun);
  EXPECT_GT(full->Messages, 0);
  EXPECT_LT(full->Messages, 200);
}

}  // namespace
}  // namespace velto::platform::netlink
