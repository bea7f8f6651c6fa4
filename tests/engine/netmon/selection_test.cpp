// The primary route selection over replaceable lookups: classes, metrics, table order, the
// lookups' failures and both families together.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <map>

#include "base/format.h"
#include "engine/netmon/netmon.h"

namespace velto::netmon {
namespace {

namespace nl = platform::netlink;

// Copies the bytes to the front of Bytes with no length check, so the list must fit: four bytes
// for AF_INET, sixteen for AF_INET6.
nl::IP ip(int family, std::initializer_list<uint8_t> bytes) {
  nl::IP out;
  out.Family = family;
  size_t i = 0;
  for (uint8_t b : bytes) out.Bytes[i++] = b;
  return out;
}

// Builds one IPv4 route of the main table. DstLen 0 makes it a default route, and a caller passes
// 1 to get a /1 row, which the selection has to pass over.
RouteRow row(int index, uint8_t gw_last, uint32_t priority, int dst_len = 0) {
  RouteRow r;
  r.Family = AF_INET;
  r.Table = RT_TABLE_MAIN;
  r.Type = RTN_UNICAST;
  r.DstLen = dst_len;
  r.OifIndex = index;
  if (gw_last != 0) r.Gateway = ip(AF_INET, {10, 0, static_cast<uint8_t>(index), gw_last});
  r.Priority = priority;
  return r;
}

// A table of interfaces by index: name, metric, class, usability and failures.
struct Iface {
  std::string name;
  // Added to the route's Priority when rows of one class are compared: 100 + 50 = 150 loses to 120
  // + 10 = 130.
  uint32_t metric = 0;
  // With the default, rows share one class and a case that sets no conn is decided by metric and
  // table order.
  Connectivity conn = Connectivity::Unknown;
  bool usable = true;
  // An empty Error means that the lookup succeeds. A set usable_err, metric_err or name_err is
  // returned instead of the value, while conn_err is returned beside it.
  Error usable_err, metric_err, conn_err, name_err;
};

Lookups lookupsFor(std::map<int, Iface> ifs, std::vector<RouteRow> v4,
                   std::vector<RouteRow> v6 = {}) {
  // The lambdas share ownership of one map, so the Lookups stay valid after this function returns,
  // and copies of them read the same interfaces.
  auto t = std::make_shared<std::map<int, Iface>>(std::move(ifs));
  Lookups lk;
  lk.routes = [v4, v6](const Context&, AddressFamily f) -> Result<std::vector<RouteRow>> {
    // Any family other than 4 gets the v6 rows, which are empty unless the caller passes some.
    return f == 4 ? v4 : v6;
  };
  lk.ifName = [t](int i) -> Result<std::string> {
    // operator[] adds a default Iface for an index the case did not list. Such an interface is
    // usable, has metric 0 and an empty name, and does not fail as a missing one.
    if ((*t)[i].name_err) return Fail((*t)[i].name_err);
    return (*t)[i].name;
  };
  lk.ifMetric = [t](AddressFamily, const RouteRow& r) -> Result<uint32_t> {
    // The interface is found through rowNextHop and not OifIndex, because a multipath row has
    // OifIndex 0 here and names its interfaces only in its next hops.
    const Iface& f = (*t)[rowNextHop(r).IfIndex];
    if (f.metric_err) return Fail(f.metric_err);
    // Only the interface's share is returned; the code under test adds the Priority. The sum has
    // to be wider than 32 bits: 4294967295 + 2 would wrap to 1 and wrongly beat 100.
    return f.metric;
  };
  lk.ifConn = [t](const Context&, AddressFamily, const RouteRow& r) {
    const Iface& f = (*t)[rowNextHop(r).IfIndex];
    // Class and error travel together, so a failed query still hands over a class; the caller has
    // to warn and go on as for Unknown.
    return std::pair{f.conn, f.conn_err};
  };
  lk.ifUsable = [t](AddressFamily, const RouteRow& r) -> Result<bool> {
    const Iface& f = (*t)[rowNextHop(r).IfIndex];
    if (f.usable_err) return Fail(f.usable_err);
    return f.usable;
  };
  return lk;
}

// Runs each table through defaultRoute for IPv4 and compares the outcome as a single string, so a
// success where an error was due, or the reverse, shows up as a plain text difference.
TEST(PrimarySelection, Table) {
  const Error boom = Error::New("boom");
  struct Case {
    const char* where;
    std::map<int, Iface> ifs;
    // The order is part of the input. Equal sums, 100 + 20 and 110 + 10, keep the row listed
    // first, and a Local row at 900 stays against a later Unknown row at 1.
    std::vector<RouteRow> rows;
    std::string want;  // "name index gateway", or the error's text
    // Compared in full, so a case that leaves this out also demands that nothing was warned about.
    std::vector<std::string> warnings;
  } cases[] = {
      {"internet beats a far lower metric",
       {{1, {.name = "eth1", .conn = Connectivity::Local}},
        {2, {.name = "eth2", .metric = 5000, .conn = Connectivity::Internet}}},
       {row(1, 1, 1), row(2, 1, 90000)},
       "eth2 2 10.0.2.1"},
      {"lower route-plus-interface metric wins in one class",
       {{1, {.name = "eth1", .metric = 50}}, {2, {.name = "eth2", .metric = 10}}},
       {row(1, 1, 100), row(2, 1, 120)},
       "eth2 2 10.0.2.1"},
      {"sums above 2^32 do not wrap",
       {{1, {.name = "eth1", .metric = 2}}, {2, {.name = "eth2"}}},
       {row(1, 1, 0xFFFFFFFFu), row(2, 1, 100)},
       "eth2 2 10.0.2.1"},
      {"equal sums keep the first row",
       {{1, {.name = "eth1", .metric = 20}}, {2, {.name = "eth2", .metric = 10}}},
       {row(1, 1, 100), row(2, 1, 110)},
       "eth1 1 10.0.1.1"},
      {"a local row met first stays against a later unknown row of lower metric",
       {{1, {.name = "eth1", .conn = Connectivity::Local}}, {2, {.name = "eth2"}}},
       {row(1, 1, 900), row(2, 1, 1)},
       "eth1 1 10.0.1.1"},
      {"on-link, /1 and unspecified next hops are passed over",
       {{1, {.name = "tun0"}}, {2, {.name = "tun1"}}, {3, {.name = "eth3"}}},
       {row(1, 0, 0), row(2, 1, 0, 1),
        [] {
          RouteRow r = row(1, 1, 0);
          r.Gateway = ip(AF_INET, {0, 0, 0, 0});
          return r;
        }(),
        row(3, 1, 500)},
       "eth3 3 10.0.3.1"},
      {"a multipath route counts by its first next hop",
       {{4, {.name = "eth4"}}},
       {[] {
         RouteRow r = row(0, 0, 10);
         r.MultiPath = {{4, ip(AF_INET, {10, 0, 4, 1})}, {5, ip(AF_INET, {10, 0, 5, 1})}};
         return r;
       }()},
       "eth4 4 10.0.4.1"},
      {"an unusable interface is never the primary",
       {{1, {.name = "eth1", .usable = false}}},
       {row(1, 1, 1)},
       "network default route is unavailable"},
      {"with no row chosen the metric error wins over the usable-address error",
       {{1, {.name = "eth1", .usable_err = boom}}, {2, {.name = "eth2", .metric_err = boom}}},
       {row(1, 1, 1), row(2, 1, 1)},
       "lookup windows interface metric index 2: boom"},
      {"the usable-address error alone",
       {{1, {.name = "eth1", .usable_err = boom}}},
       {row(1, 1, 1)},
       "lookup windows usable address index 1: boom"},
      {"a failed name fails the family",
       {{1, {.name_err = boom}}},
       {row(1, 1, 1)},
       "lookup windows interface index 1: boom"},
      {"an empty name fails the family",
       {{1, {.name = ""}}},
       {row(1, 1, 1)},
       "lookup windows interface index 1 returned empty name"},
      {"a failed connectivity query warns and counts as unknown",
       {{1, {.name = "eth1", .conn_err = boom}}, {2, {.name = "eth2"}}},
       {row(1, 1, 50), row(2, 1, 40)},
       "eth2 2 10.0.2.1",
       {"windows interface connectivity lookup failed for index 1: boom"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    Lookups lk = lookupsFor(c.ifs, c.rows);
    Result<DefaultRoute> r = defaultRoute(Context::Background(), 4, lk,
                                          [&](std::string_view m) { warnings.emplace_back(m); });
    std::string got =
        r ? Sprintf("%s %d %s", r->IfName, r->IfIndex, r->Gateway) : r.error().Message();
    EXPECT_EQ(got, c.want) << c.where;
    if (r) EXPECT_EQ(r->Family, 4) << c.where;
    EXPECT_EQ(warnings, c.warnings) << c.where;
  }
}

// Starts from an IPv4 row without a gateway and then replaces the family and the gateway, so
// row6(2) routes through fd60:2::1 on interface 2.
RouteRow row6(int index) {
  RouteRow r = row(index, 0, 100);
  r.Family = AF_INET6;
  r.Gateway = ip(AF_INET6,
                 {0xfd, 0x60, 0, static_cast<uint8_t>(index), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  return r;
}

TEST(PrimarySnapshot, BothFamilies) {
  std::map<int, Iface> ifs = {{1, {.name = "eth1"}}, {2, {.name = "eth2"}}};
  // IPv4 only: IPv6 absent and no error.
  Result<Primary> v4only =
      snapshotPrimary(Context::Background(), lookupsFor(ifs, {row(1, 1, 1)}), stderrWarn);
  ASSERT_TRUE(v4only);
  ASSERT_TRUE(v4only->IPv4);
  EXPECT_FALSE(v4only->IPv6);
  EXPECT_EQ(v4only->Families(), std::vector<AddressFamily>{4});

  // No route at all.
  Result<Primary> none = snapshotPrimary(Context::Background(), lookupsFor(ifs, {}), stderrWarn);
  ASSERT_FALSE(none);
  // Two empty tables are not a query failure: the error has to match the sentinel, so that callers
  // can tell having no route from a failed read.
  EXPECT_TRUE(errors::Is(none.error(), ErrDefaultRouteUnavailable));

  // An IPv4 failure beside an IPv6 route: the IPv6 primary and one warning line.
  Lookups failing4 = lookupsFor(ifs, {}, {row6(2)});
  // The original function is copied before the member is replaced. A lambda that called
  // failing4.routes instead would end up calling itself.
  auto routes6 = failing4.routes;
  failing4.routes = [routes6](const Context& ctx,
                              AddressFamily f) -> Result<std::vector<RouteRow>> {
    if (f == 4) return Fail(Error::New("table read failed"));
    return routes6(ctx, f);
  };
  ::testing::internal::CaptureStderr();
  Result<Primary> partial = snapshotPrimary(Context::Background(), failing4, stderrWarn);
  // The capture ends before the first assertion on the result, because a failing ASSERT returns at
  // once and would leave stderr redirected for later tests.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->IPv4);
  ASSERT_TRUE(partial->IPv6);
  EXPECT_EQ(partial->IPv6->IfName, "eth2");
  EXPECT_EQ(partial->IPv6->Gateway, "fd60:2::1");
  EXPECT_EQ(err,
            "WARN netmon: windows IPv4 default route snapshot failed; using partial primary: query "
            "windows IPv4 default route: table read failed\n");

  // Both failing: the joined errors, IPv4's first.
  Lookups both = lookupsFor(ifs, {});
  both.routes = [](const Context&, AddressFamily f) -> Result<std::vector<RouteRow>> {
    return Fail(Error::New(f == 4 ? "four" : "six"));
  };
  Result<Primary> joined = snapshotPrimary(Context::Background(), both, stderrWarn);
  ASSERT_FALSE(joined);
  // The two errors are joined by a newline and each keeps its own prefix, so neither family's
  // cause is lost.
  EXPECT_EQ(joined.error().Message(),
            "query windows IPv4 default route: four\nquery windows IPv6 default route: six");
}

TEST(PrimarySnapshot, ContextEndedAfterTheIPv4QueryIsAnErrorNotAPartialPrimary) {
  std::map<int, Iface> ifs = {{1, {.name = "eth1"}}, {2, {.name = "eth2"}}};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Lookups lk = lookupsFor(ifs, {row(1, 1, 1)}, {row6(2)});
  auto inner = lk.ifName;
  lk.ifName = [inner, &cancel](int index) {
    Result<std::string> r = inner(index);
    // Index 1 belongs to the IPv4 row alone, as the IPv6 row uses index 2. The cancel therefore
    // falls inside the IPv4 selection, before IPv6 has been resolved.
    if (index == 1) cancel();  // the context ends once the IPv4 route is found
    return r;
  };
  std::vector<std::string> warnings;
  Result<Primary> p =
      snapshotPrimary(ctx, lk, [&](std::string_view m) { warnings.emplace_back(m); });
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), ErrCanceled));
  // A canceled context must not be reported as one family failing beside a good one, so the
  // partial-primary warning has to stay silent although an IPv4 route had been found.
  EXPECT_TRUE(warnings.empty());
}

TEST(PrimarySelection, UsableAddress) {
  auto addr = [](int family, std::initializer_list<uint8_t> b, uint32_t flags) {
    nl::Address a;
    a.Family = family;
    a.Addr = ip(family, b);
    a.Flags = flags;
    return a;
  };
  struct Case {
    const char* where;
    nl::Address a;
    // The family asked for, which may differ from the address's own: an IPv4 address offered for 6
    // is refused.
    AddressFamily family;
    bool want;
  } cases[] = {
      {"v4", addr(AF_INET, {10, 0, 0, 2}, IFA_F_PERMANENT), 4, true},
      {"v4 flags mean nothing", addr(AF_INET, {10, 0, 0, 2}, IFA_F_TENTATIVE), 4, true},
      {"v4 loopback", addr(AF_INET, {127, 0, 0, 1}, 0), 4, false},
      {"v4 link-local", addr(AF_INET, {169, 254, 1, 1}, 0), 4, false},
      {"v4 for v6", addr(AF_INET, {10, 0, 0, 2}, 0), 6, false},
      {"v6 global", addr(AF_INET6, {0xfd, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0), 6,
       true},
      {"v6 tentative",
       addr(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, IFA_F_TENTATIVE), 6,
       false},
      {"v6 optimistic",
       addr(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, IFA_F_OPTIMISTIC), 6,
       false},
      {"v6 dadfailed",
       addr(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
            IFA_F_DADFAILED | IFA_F_TENTATIVE),
       6, false},
      {"v6 deprecated",
       addr(AF_INET6, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, IFA_F_DEPRECATED), 6,
       false},
      {"v6 link-local", addr(AF_INET6, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0),
       6, false},
      {"v6 loopback", addr(AF_INET6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0), 6,
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(usablePrimaryAddress(c.a, c.family), c.want) << c.where;
}

TEST(Primary, Helpers) {
  namespace ip4 = boost::asio::ip;
  Primary p;
  EXPECT_TRUE(p.IsZero());
  p.IPv4 = DefaultRoute{4, "eth0", 2, "10.0.0.1"};
  EXPECT_FALSE(p.IsZero());
  // An IPv4-mapped IPv6 address is judged as IPv4, so it is supported although this Primary has no
  // IPv6 route.
  EXPECT_TRUE(p.SupportsAddr(ip4::make_address("::ffff:10.0.0.1")));
  EXPECT_TRUE(p.SupportsAddr(ip4::make_address("192.0.2.1")));
  EXPECT_FALSE(p.SupportsAddr(ip4::make_address("2001:db8::1")));
  // A default-constructed asio address is 0.0.0.0. Its family has a route, so it is refused for
  // being unspecified.
  EXPECT_FALSE(p.SupportsAddr(ip4::address()));
  EXPECT_EQ(p.RouteForFamily(4)->IfName, "eth0");
  EXPECT_FALSE(p.RouteForFamily(6));
  // A number that is no address family yields an empty result, just like a family without a route.
  EXPECT_FALSE(p.RouteForFamily(5));
  // The copy owns its routes: renaming the interface in one leaves the other alone, and from then
  // on the two compare unequal.
  Primary copy = p;
  copy.IPv4->IfName = "changed";
  EXPECT_EQ(p.IPv4->IfName, "eth0");
  EXPECT_FALSE(copy == p);
}

}  // namespace
}  // namespace velto::netmon
