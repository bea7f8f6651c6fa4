// The machine's network API in network namespaces made by the tests, every result checked
// against what iproute2 reports: each operation and its idempotent edges, the alias check,
// foreign routes that share our route's key, and a whole plan applied and reverted.
#include "engine/packetnet/linux_network_api.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/format.h"
#include "engine/packetnet/builder.h"
#include "engine/packetnet/runner.h"
#include "platform/machine/winerror.h"
#include "support/io_loop.h"
#include "support/ipstate.h"
#include "support/netconfig_warnings.h"
#include "support/netns.h"

namespace velto::packetnet {
namespace {

using testing::ipstate::Rows;

// Creates a client namespace with two uplinks and a persistent TUN, drives linuxNetworkAPI through
// its Windows-shaped operation types, and reads the outcome back from the JSON output of the ip
// command. The fixture builds a new topology and API object for each test. That object is created
// inside the client namespace, but its methods are then called from the test's ordinary thread, so
// it has to stay tied to the namespace it was made in. Tests take an interface reference from
// tunnel() or a bypass route from viaUplink() first, because the operations identify their target
// by what is recorded there.
netaddr::Prefix nsPrefix(std::string_view s) { return *netaddr::ParsePrefix(s); }
// The parse result is dereferenced without a check, so this helper and the one above accept
// nothing but text known to parse, such as literals and the topology's peer addresses.
netaddr::IPText nsAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

// A missing key reads as "" and a non-string value as its JSON text, so the numeric mtu 1380 can
// be compared with "1380" and an absent gateway shows as empty. v must hold a JSON object.
std::string str(const boost::json::value& v, std::string_view key) {
  const boost::json::value* x = v.as_object().if_contains(key);
  if (x == nullptr) return "";
  if (x->is_string()) return std::string(x->as_string());
  return boost::json::serialize(*x);
}

// "dev=<dev> gateway=<gw> metric=<n>" of each main-table row for dst, in iproute2's order.
std::vector<std::string> routesTo(const testing::NetNamespace& ns, int family,
                                  const std::string& dst) {
  // Naming the main table keeps out the rows the kernel maintains in its local table.
  Result<boost::json::array> rows = Rows(ns, family, {"route", "show", "table", "main"});
  // gtest's fatal assertions need a function returning void, so the failure is recorded here and
  // the return below keeps rows from being dereferenced.
  EXPECT_TRUE(rows.has_value());
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (str(r, "dst") != dst) continue;
    // ip leaves the metric out for an IPv4 route of priority 0, so an absent one is written as 0.
    // An on-link route has no gateway key and gives "gateway=" with nothing after it.
    std::string m = str(r, "metric");
    out.push_back("dev=" + str(r, "dev") + " gateway=" + str(r, "gateway") +
                  " metric=" + (m.empty() ? "0" : m));
  }
  return out;
}

std::vector<std::string> addressesOn(const testing::NetNamespace& ns, int family,
                                     const std::string& dev) {
  Result<boost::json::array> rows = Rows(ns, family, {"addr", "show", "dev", dev});
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& link : *rows) {
    for (const auto& a : link.as_object().at("addr_info").as_array()) {
      // The kernel can give a device an fe80:: address on its own, so link-scope addresses are
      // skipped and the lists hold what the API was asked to add.
      if (str(a, "scope") == "link") continue;
      out.push_back(str(a, "local") + "/" + str(a, "prefixlen"));
    }
  }
  return out;
}

class LinuxNetworkAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::Topology>> t =
        testing::Topology::Create({.second_uplink = true});
    // The streamed text is evaluated on the failing branch alone, which is why t.error() can stand
    // here although a successful result holds no error.
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    topo = std::move(*t);
    // A persistent TUN exists without a process holding it open, so tests can rename or delete it
    // with ip like an ordinary link.
    ASSERT_TRUE(topo->AddPersistentTun("velto0"));
    api = makeAPI(&topo->client());
    ASSERT_TRUE(api);
  }
  // Create runs inside ns, which need not be the fixture's client: one test passes a namespace
  // with no uplinks. On failure the test is marked failed and null is returned, so callers assert
  // the pointer before using it.
  std::shared_ptr<linuxNetworkAPI> makeAPI(const testing::NetNamespace* ns) {
    std::shared_ptr<linuxNetworkAPI> out;
    Status st = testing::RunInNamespace(ns, [&]() -> Status {
      Result<std::shared_ptr<linkDNSStore>> dns = linkDNSStore::Open({}, {});
      // The lambda returns a Status and cannot hold a fatal assertion, so errors travel out
      // through the return value and are reported once after RunInNamespace.
      if (!dns) return Fail(dns.error());
      Result<std::shared_ptr<linuxNetworkAPI>> a = linuxNetworkAPI::Create(
          {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = *dns});
      if (!a) return Fail(a.error());
      out = *a;
      return {};
    });
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return out;
  }
  // The reference records the alias and index as they are at this moment. Later operations compare
  // it with the machine, so it goes stale when the link is renamed or deleted. A failed lookup
  // yields an empty reference and a recorded failure.
  windowsInterfaceRef tunnel() {
    Result<windowsInterfaceRef> r = api->ResolveInterface(ctx, "velto0");
    EXPECT_TRUE(r.has_value());
    return r.value_or(windowsInterfaceRef{});
  }
  // The route has the shape of a bypass route: InterfaceIndex is set and the Interface reference
  // stays empty. The target's family picks the gateway, so 2001:db8::7/128 on uplink 0 goes via
  // fd60:1::1.
  windowsRoute viaUplink(std::string_view target, int uplink) {
    const testing::Uplink& u = topo->uplinks()[uplink];
    windowsRoute r;
    r.Target = nsPrefix(target);
    r.InterfaceIndex = uint32_t(topo->IfIndex(u.dev));
    r.Gateway = nsAddr(nsPrefix(target).addr.v6 ? u.peer_v6 : u.peer_v4);
    return r;
  }

  Context ctx = Context::Background();
  // Declared before api and therefore destroyed after it, so the namespace object outlives the API
  // that works in it.
  std::unique_ptr<testing::Topology> topo;
  std::shared_ptr<linuxNetworkAPI> api;
};

TEST_F(LinuxNetworkAPITest, EachOperationAgainstIproute) {
  windowsInterfaceRef t = tunnel();
  EXPECT_EQ(t.Alias, "velto0");
  EXPECT_EQ(int(t.Index), topo->IfIndex("velto0"));
  // LUID and GUID are Windows identities that a Linux link does not have, so they stay zero and
  // the alias and index alone identify the interface.
  EXPECT_EQ(t.LUID, 0u);
  EXPECT_TRUE(t.GUID.IsZero());

  // Addresses: twice added, twice deleted, all successes; IPv6 usable at once.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(api->AddAddress(ctx, t, nsPrefix("10.99.0.2/24")));
    ASSERT_TRUE(api->AddAddress(ctx, t, nsPrefix("fd99::2/64")));
  }
  // The second add must neither fail nor leave a second row.
  EXPECT_EQ(addressesOn(topo->client(), 4, "velto0"), std::vector<std::string>{"10.99.0.2/24"});
  EXPECT_EQ(addressesOn(topo->client(), 6, "velto0"), std::vector<std::string>{"fd99::2/64"});
  // An IPv6 address is tentative while duplicate address detection runs and cannot be bound
  // normally until that ends. The flags are read right after the add, with no waiting, to show
  // that the address skips this phase.
  Result<std::vector<std::string>> flags =
      testing::ipstate::AddressFlags(topo->client(), 6, "velto0", "fd99::2");
  ASSERT_TRUE(flags.has_value());
  EXPECT_EQ(std::count(flags->begin(), flags->end(), "tentative"), 0);
  // The second round deletes addresses that are already gone, which has to count as success.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(api->DeleteAddress(ctx, t, nsPrefix("10.99.0.2/24")));
    ASSERT_TRUE(api->DeleteAddress(ctx, t, nsPrefix("fd99::2/64")));
  }
  EXPECT_TRUE(addressesOn(topo->client(), 4, "velto0").empty());
  EXPECT_TRUE(addressesOn(topo->client(), 6, "velto0").empty());

  // MTU: the link's, for both families.
  ASSERT_TRUE(api->SetInterfaceMTU(ctx, t, 6, 1380));
  EXPECT_EQ(api->GetInterfaceMTU(ctx, t, 4).value(), 1380u);
  Result<boost::json::array> link = Rows(topo->client(), 4, {"link", "show", "dev", "velto0"});
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(str((*link)[0], "mtu"), "1380");

  // Metric: the emulated table.
  EXPECT_EQ(api->GetInterfaceMetric(ctx, t, 4).value(), (windowsInterfaceMetric{0, true}));
  ASSERT_TRUE(api->SetInterfaceMetric(ctx, t, 4, {1, false}));
  EXPECT_EQ(api->GetInterfaceMetric(ctx, t, 4).value(), (windowsInterfaceMetric{1, false}));
  // The metric is kept per family: writing IPv4 leaves IPv6 at its automatic default.
  EXPECT_EQ(api->GetInterfaceMetric(ctx, t, 6).value(), (windowsInterfaceMetric{0, true}));

  // Routes: replacing an existing one updates its priority; deletes of missing ones succeed.
  windowsRoute r;
  r.Target = nsPrefix("198.51.100.0/24");
  r.Interface = t;
  r.Metric = 10;
  ASSERT_TRUE(api->ReplaceRoute(ctx, r));
  EXPECT_EQ(routesTo(topo->client(), 4, "198.51.100.0/24"),
            std::vector<std::string>{"dev=velto0 gateway= metric=10"});
  // The metric is part of an IPv4 route's key in the kernel, so adding the route with 20 would by
  // itself leave the row with 10 beside it. The single row expected below shows that the old one
  // was removed, and the repeated call covers a route replaced by itself.
  r.Metric = 20;
  ASSERT_TRUE(api->ReplaceRoute(ctx, r));
  ASSERT_TRUE(api->ReplaceRoute(ctx, r));
  EXPECT_EQ(routesTo(topo->client(), 4, "198.51.100.0/24"),
            std::vector<std::string>{"dev=velto0 gateway= metric=20"});
  Result<std::vector<windowsRoute>> listed = api->ListRoutes(ctx, false);
  ASSERT_TRUE(listed.has_value());
  int found = 0;
  for (const windowsRoute& w : *listed) {
    // The list also holds the uplinks' routes, so the one written here is picked out by target and
    // counted.
    if (w.Target.String() != "198.51.100.0/24") continue;
    ++found;
    EXPECT_EQ(w.Interface.Index, t.Index);
    EXPECT_EQ(w.Gateway.String(), "0.0.0.0");  // on-link: the unspecified gateway
    EXPECT_EQ(w.Metric, 20u);
  }
  EXPECT_EQ(found, 1);
  // The metric is left unset. For IPv6 the kernel turns priority 0 into 1024, which is why the row
  // below shows 1024 while an IPv4 route would show 0.
  windowsRoute bypass = viaUplink("2001:db8::7/128", 0);
  ASSERT_TRUE(api->ReplaceRoute(ctx, bypass));
  EXPECT_EQ(routesTo(topo->client(), 6, "2001:db8::7"),
            std::vector<std::string>{"dev=veth0 gateway=fd60:1::1 metric=1024"});
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(api->DeleteRoute(ctx, r));
    ASSERT_TRUE(api->DeleteRoute(ctx, bypass));
  }
  EXPECT_TRUE(routesTo(topo->client(), 4, "198.51.100.0/24").empty());
  EXPECT_TRUE(routesTo(topo->client(), 6, "2001:db8::7").empty());
}

TEST_F(LinuxNetworkAPITest, GoneOrRenamedInterfacesAndEmptyFamilies) {
  Result<windowsInterfaceRef> unknown = api->ResolveInterface(ctx, "nosuch0");
  ASSERT_FALSE(unknown.has_value());
  // The missing interface is reported with a Windows error code, and the stale references below
  // give the same one, so callers can test a single code.
  EXPECT_TRUE(platform::IsWinErr(unknown.error(), platform::kErrorFileNotFound));

  windowsInterfaceRef t = tunnel();
  // A rename keeps the index, so t.Index still names a live device while t.Alias does not. Going
  // by the index alone would put the address on other0, which the check of other0 below rules out.
  ASSERT_TRUE(topo->client().Run({"ip", "link", "set", "velto0", "name", "other0"}));
  Status st = api->AddAddress(ctx, t, nsPrefix("10.99.0.2/24"));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::IsWinErr(st.error(), platform::kErrorFileNotFound));
  EXPECT_TRUE(addressesOn(topo->client(), 4, "other0").empty());
  Result<uint32_t> mtu = api->GetInterfaceMTU(ctx, t, 4);
  ASSERT_FALSE(mtu.has_value());
  EXPECT_TRUE(platform::IsWinErr(mtu.error(), platform::kErrorFileNotFound));
  windowsRoute r;
  r.Target = nsPrefix("198.51.100.0/24");
  // A route carries its reference inside, so the same staleness check has to be reached through
  // r.Interface.
  r.Interface = t;
  st = api->ReplaceRoute(ctx, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(platform::IsWinErr(st.error(), platform::kErrorFileNotFound));

  // A namespace whose main IPv4 table is empty lists nothing.
  Result<std::unique_ptr<testing::NetNamespace>> empty = testing::NetNamespace::Create();
  ASSERT_TRUE(empty.has_value());
  std::shared_ptr<linuxNetworkAPI> bare = makeAPI(empty->get());
  ASSERT_TRUE(bare);
  // An empty table must come back as a success with zero rows, not as an error.
  Result<std::vector<windowsRoute>> routes = bare->ListRoutes(ctx, false);
  ASSERT_TRUE(routes.has_value()) << routes.error().Message();
  EXPECT_TRUE(routes->empty());
}

// The revert of a tunnel's DNS may come after its TUN is gone: clearing still reaches the store,
// as a resolver service forgets a vanished link; setting servers on it still fails.
TEST_F(LinuxNetworkAPITest, ClearingTheDNSOfAVanishedLinkForgetsItsServers) {
  // The test reads the store that the API writes to, and makeAPI keeps its store to itself, so
  // this test builds its own pair and holds both.
  std::shared_ptr<linkDNSStore> store;
  std::shared_ptr<linuxNetworkAPI> a;
  Status made = testing::RunInNamespace(&topo->client(), [&]() -> Status {
    Result<std::shared_ptr<linkDNSStore>> dns = linkDNSStore::Open({}, {});
    if (!dns) return Fail(dns.error());
    store = *dns;
    Result<std::shared_ptr<linuxNetworkAPI>> r = linuxNetworkAPI::Create(
        {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = store});
    if (!r) return Fail(r.error());
    a = *r;
    return {};
  });
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  // The reference comes from the fixture's API but works with this one too, since it is plain data
  // about a link in the same namespace.
  windowsInterfaceRef t = tunnel();
  const windowsDNSSettings servers{.Servers = {nsAddr("10.99.0.1")}};
  ASSERT_TRUE(a->SetDNS(ctx, t, 4, servers));
  // Name and index must both match. "no entry" differs from "", so the last check also shows that
  // clearing leaves the entry in place with an empty server list.
  auto serverOf = [&]() -> std::string {
    for (const linkDNSEntry& e : store->Entries()) {
      if (e.Name == "velto0" && e.Index == int(t.Index)) return e.IPv4.NameServer;
    }
    return "no entry";
  };
  EXPECT_EQ(serverOf(), "10.99.0.1");

  ASSERT_TRUE(topo->client().Run({"ip", "link", "del", "velto0"}));
  Status again = a->SetDNS(ctx, t, 4, servers);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(platform::IsWinErr(again.error(), platform::kErrorFileNotFound));
  Status cleared = a->SetDNS(ctx, t, 4, windowsDNSSettings{});
  ASSERT_TRUE(cleared.has_value()) << cleared.error().Message();
  EXPECT_EQ(serverOf(), "");
}

TEST_F(LinuxNetworkAPITest, ForeignRoutesWithOurKeyAreNeverOverwritten) {
  const testing::Uplink& second = topo->uplinks()[1];
  // Without a metric, ip adds these with priority 0 for IPv4 and 1024 for IPv6, the same values
  // our routes get, so prefix and metric collide and just the gateway and device differ.
  ASSERT_TRUE(
      topo->client().RunBatch(Sprintf("route add 203.0.113.7/32 via %s dev %s\n"
                                      "route add 2001:db8::7/128 via %s dev %s\n",
                                      second.peer_v4, second.dev, second.peer_v6, second.dev)));
  const std::string foreign4 = "dev=veth1 gateway=10.60.2.1 metric=0";

  windowsRoute ours = viaUplink("203.0.113.7/32", 0);
  ASSERT_TRUE(api->ReplaceRoute(ctx, ours));
  // On the second call our row and the foreign one both exist. It has to recognise its own and add
  // nothing.
  ASSERT_TRUE(api->ReplaceRoute(ctx, ours));
  std::vector<std::string> both = routesTo(topo->client(), 4, "203.0.113.7");
  // The order of the two rows is not part of the check. Sorted, veth0 comes before veth1.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"dev=veth0 gateway=10.60.1.1 metric=0", foreign4}));
  // A delete by prefix alone could take the foreign row, above all on the second call when ours is
  // already gone.
  ASSERT_TRUE(api->DeleteRoute(ctx, ours));
  ASSERT_TRUE(api->DeleteRoute(ctx, ours));
  EXPECT_EQ(routesTo(topo->client(), 4, "203.0.113.7"), std::vector<std::string>{foreign4});

  windowsRoute ours6 = viaUplink("2001:db8::7/128", 0);
  // IPv6 handles the same collision differently: the route is refused instead of being put beside
  // the foreign one, and the message must name the destination.
  Status st = api->ReplaceRoute(ctx, ours6);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("2001:db8::7/128"), std::string::npos)
      << st.error().Message();
  // Our route was not installed, so this delete finds nothing of ours. It still succeeds and
  // leaves the row on veth1 alone.
  ASSERT_TRUE(api->DeleteRoute(ctx, ours6));
  EXPECT_EQ(routesTo(topo->client(), 6, "2001:db8::7"),
            std::vector<std::string>{"dev=veth1 gateway=fd60:2::1 metric=1024"});
}

TEST_F(LinuxNetworkAPITest, APlanAppliedAndRevertedLastToFirst) {
  // The kernel sets IPv6 up on a device at its first IPv6 address (its multicast route stays
  // after the address goes): a tunnel device that had IPv6 before is what the plan meets.
  ASSERT_TRUE(
      topo->client().RunBatch("addr add fd98::2/64 dev velto0 nodad\n"
                              "addr del fd98::2/64 dev velto0\n"));
  // Observed after the preparation above and before the first operation, because the last Diff
  // compares with this state.
  Result<testing::ipstate::Observation> before = testing::ipstate::Observe(topo->client());
  ASSERT_TRUE(before.has_value()) << before.error().Message();

  netconfig::Plan plan;
  plan.Interface = {.Name = "velto0",
                    .MTU = 1400,
                    .Addresses = {nsPrefix("10.99.0.2/24"), nsPrefix("fd99::2/64")}};
  plan.Routes = {{nsPrefix("0.0.0.0/0"), {.Interface = "velto0"}},
                 {nsPrefix("::/0"), {.Interface = "velto0"}}};
  plan.Exceptions = {{.Destination = nsPrefix("203.0.113.7/32")}};
  plan.DNS.Servers = {nsAddr("10.99.0.1")};
  const testing::Uplink& u = topo->uplinks()[0];
  netmon::DefaultRoute primary{
      .Family = 4, .IfName = u.dev, .IfIndex = topo->IfIndex(u.dev), .Gateway = u.peer_v4};

  testing::CapturedNetworkWarnings warnings;
  testing::IoLoop io;
  windowsOperationBuilder b{.api = api};
  // Operations and reverts are both ready before anything has run, so the reverts describe the
  // machine as it was before the plan.
  Result<windowsBuiltOperations> built =
      io.Run(b.buildOperations(ctx, primary, std::nullopt, plan));
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  for (const windowsOperation& op : built->ops) {
    Status st = runWindowsOperation(ctx, *api, op);
    ASSERT_TRUE(st.has_value()) << windowsOperationJSON(op) << ": " << st.error().Message();
  }
  EXPECT_EQ(routesTo(topo->client(), 4, "0.0.0.0/1"),
            std::vector<std::string>{"dev=velto0 gateway= metric=0"});
  EXPECT_EQ(routesTo(topo->client(), 4, "128.0.0.0/1"),
            std::vector<std::string>{"dev=velto0 gateway= metric=0"});
  EXPECT_EQ(routesTo(topo->client(), 6, "::/1"),
            std::vector<std::string>{"dev=velto0 gateway= metric=1024"});
  EXPECT_EQ(routesTo(topo->client(), 6, "8000::/1"),
            std::vector<std::string>{"dev=velto0 gateway= metric=1024"});
  EXPECT_EQ(routesTo(topo->client(), 4, "203.0.113.7"),
            std::vector<std::string>{"dev=veth0 gateway=10.60.1.1 metric=0"});
  Result<boost::json::array> link = Rows(topo->client(), 4, {"link", "show", "dev", "velto0"});
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(str((*link)[0], "mtu"), "1400");

  // Undoing runs from the last revert to the first. Testing i and then decrementing it keeps the
  // unsigned index from wrapping: three reverts are visited as 2, 1, 0, and an empty list not at
  // all.
  for (size_t i = built->reverts.size(); i-- > 0;) {
    Status st = runWindowsOperation(ctx, *api, built->reverts[i]);
    ASSERT_TRUE(st.has_value()) << windowsOperationJSON(built->reverts[i]) << ": "
                                << st.error().Message();
  }
  Result<testing::ipstate::Observation> after = testing::ipstate::Observe(topo->client());
  ASSERT_TRUE(after.has_value());
  // Diff returns text describing the differences, so "" means that the two observations agree.
  EXPECT_EQ(testing::ipstate::Diff(*before, *after), "");
  EXPECT_TRUE(warnings.Lines().empty());
}

}  // namespace
}  // namespace velto::packetnet
