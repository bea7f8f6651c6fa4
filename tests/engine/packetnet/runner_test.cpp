// The operation runner on the in-memory network API, the snapshot check and the filter of
// tracked reverts.
#include "engine/packetnet/runner.h"

#include <gtest/gtest.h>

#include "platform/machine/winerror.h"
#include "support/fake_network_api.h"

namespace velto::packetnet {
namespace {

netaddr::Prefix runPrefix(std::string_view s) { return *netaddr::ParsePrefix(s); }
netaddr::IPText runAddr(std::string_view s) { return *netaddr::ParseIP(s, true); }

const windowsInterfaceRef kTunnel{.Alias = "velto0", .Index = 7};

TEST(RunWindowsOperation, EachKindReachesItsCall) {
  windowsOperation dns{.Kind = "set_dns", .Interface = kTunnel, .Family = "ipv6"};
  dns.DNS.Servers = {runAddr("fd00::1")};
  windowsOperation route{.Kind = "replace_route"};
  route.Route.Target = runPrefix("203.0.113.7/32");
  route.Route.InterfaceIndex = 2;
  route.Route.Gateway = runAddr("192.168.1.1");
  windowsOperation unroute = route;
  unroute.Kind = "delete_route";
  struct Case {
    const char* where;
    windowsOperation op;
    std::string call;   // "" : none
    std::string error;  // "" : success
  } cases[] = {
      {"empty kind does nothing", {}, "", ""},
      {"set_dns", dns, "SetDNS velto0#7 ipv6 servers=fd00::1 search=", ""},
      {"set_mtu",
       {.Kind = "set_mtu", .Interface = kTunnel, .Family = "ipv4", .MTU = 1420},
       "SetInterfaceMTU velto0#7 ipv4 1420",
       ""},
      {"set_metric",
       {.Kind = "set_metric", .Interface = kTunnel, .Family = "ipv4", .Metric = {5, true}},
       "SetInterfaceMetric velto0#7 ipv4 5 auto=true",
       ""},
      {"add_address",
       {.Kind = "add_address", .Interface = kTunnel, .Prefix = runPrefix("10.99.0.2/24")},
       "AddAddress velto0#7 10.99.0.2/24",
       ""},
      {"delete_address",
       {.Kind = "delete_address", .Interface = kTunnel, .Prefix = runPrefix("10.99.0.2/24")},
       "DeleteAddress velto0#7 10.99.0.2/24",
       ""},
      {"replace_route", route, "ReplaceRoute 203.0.113.7/32 index=2 gateway=192.168.1.1", ""},
      {"delete_route of a route that is gone succeeds", unroute,
       "DeleteRoute 203.0.113.7/32 index=2 gateway=192.168.1.1", ""},
      {"IPV4 in capitals",
       {.Kind = "set_metric", .Interface = kTunnel, .Family = "IPV4"},
       "",
       "unsupported windows address family \"IPV4\""},
      {"an unknown kind",
       {.Kind = "Set_MTU"},
       "",
       "unsupported windows network operation \"Set_MTU\""},
  };
  for (const Case& c : cases) {
    testing::FakeNetworkAPI api;
    api.AddInterface("velto0", 7);
    Status st = runWindowsOperation(Context::Background(), api, c.op);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.where;
      EXPECT_EQ(st.error().Message(), c.error) << c.where;
    }
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(api.Calls(), want) << c.where;
  }
}

TEST(RunWindowsOperation, TheAPIErrorUnwrappedAndAnEndedContextFirst) {
  testing::FakeNetworkAPI api;
  api.AddInterface("velto0", 7);
  Error two = platform::WinErr(platform::kErrorFileNotFound);
  api.Script("SetInterfaceMTU", two);
  windowsOperation op{.Kind = "set_mtu", .Interface = kTunnel, .Family = "ipv4", .MTU = 1400};
  Status st = runWindowsOperation(Context::Background(), api, op);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), two);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  api.ClearCalls();
  st = runWindowsOperation(ctx, api, op);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_TRUE(api.Calls().empty());
}

TEST(ValidateWindowsSnapshotOperations, OnlyWellFormedReverts) {
  windowsOperation route{.Kind = "delete_route"};
  route.Route.Target = runPrefix("203.0.113.7/32");
  windowsOperation noTarget{.Kind = "delete_route"};
  struct Case {
    const char* where;
    windowsOperation op;
    std::string error;  // "" : valid
  } cases[] = {
      {"set_mtu", {.Kind = "set_mtu", .Interface = kTunnel, .Family = "ipv4", .MTU = 1500}, ""},
      {"set_mtu with MTU 0",
       {.Kind = "set_mtu", .Interface = kTunnel, .Family = "ipv4"},
       "invalid windows snapshot MTU operation"},
      {"set_dns clearing everything",
       {.Kind = "set_dns", .Interface = kTunnel, .Family = "ipv6"},
       ""},
      {"set_metric IPV4",
       {.Kind = "set_metric", .Interface = kTunnel, .Family = "IPV4"},
       "unsupported windows address family \"IPV4\""},
      {"no alias and no family: the alias first",
       {.Kind = "set_metric"},
       "invalid windows snapshot metric operation"},
      {"set_dns without alias",
       {.Kind = "set_dns", .Family = "bad"},
       "invalid windows snapshot DNS operation"},
      {"delete_route", route, ""},
      {"delete_route without target", noTarget, "invalid windows snapshot route operation"},
      {"delete_address",
       {.Kind = "delete_address", .Interface = kTunnel, .Prefix = runPrefix("10.99.0.2/24")},
       ""},
      {"delete_address without prefix",
       {.Kind = "delete_address", .Interface = kTunnel},
       "invalid windows snapshot address operation"},
      {"add_address",
       {.Kind = "add_address", .Interface = kTunnel, .Prefix = runPrefix("10.99.0.2/24")},
       "unsupported windows snapshot operation \"add_address\""},
      {"replace_route",
       {.Kind = "replace_route", .Route = route.Route},
       "unsupported windows snapshot operation \"replace_route\""},
      {"empty kind", {}, "unsupported windows snapshot operation \"\""},
  };
  for (const Case& c : cases) {
    Status st = validateWindowsSnapshotOperations({route, c.op});
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.where << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.where;
      EXPECT_EQ(st.error().Message(), c.error) << c.where;
    }
  }
  EXPECT_TRUE(validateWindowsSnapshotOperations({}).has_value());
}

TEST(FilterWindowsTrackedReverts, EachTrackedRevertTakesOneCopy) {
  windowsBypassRoute bypass{runPrefix("203.0.113.7/32"), runAddr("192.168.1.1"), 2};
  windowsOperation bypassRevert{.Kind = "delete_route", .Route = bypassRouteRecord(bypass)};
  windowsOperation dns{.Kind = "set_dns", .Interface = kTunnel, .Family = "ipv4"};
  windowsOperation metric{.Kind = "set_metric", .Interface = kTunnel, .Family = "ipv4"};
  // The same route through the tunnel is no bypass route: its record names the interface.
  windowsOperation tunnelRoute{.Kind = "delete_route", .Route = bypassRouteRecord(bypass)};
  tunnelRoute.Route.Interface = kTunnel;

  std::vector<windowsOperation> kept =
      filterWindowsTrackedReverts({metric, dns, tunnelRoute, bypassRevert, dns}, {bypass}, {dns});
  EXPECT_EQ(kept, (std::vector<windowsOperation>{metric, tunnelRoute, dns}));
}

}  // namespace
}  // namespace velto::packetnet
