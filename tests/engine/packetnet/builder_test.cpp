// The plan builder on the in-memory network API: one table of plans with the operations, the
// reverts and the warnings each builds (or the error that ends the build), and the invariants
// every build keeps.
#include "engine/packetnet/builder.h"

#include <gtest/gtest.h>

#include "platform/machine/winerror.h"
#include "sensitive/sensitive.h"
#include "support/fake_network_api.h"
#include "support/io_loop.h"
#include "support/netconfig_warnings.h"

namespace velto::packetnet {
namespace {

using netconfig::Plan;
using netconfig::RouteException;
using netmon::DefaultRoute;

// P and A dereference the parse result without a check, so they are only for literals known to be
// valid.
netaddr::Prefix P(std::string_view s) { return *netaddr::ParsePrefix(s); }
netaddr::IPText A(std::string_view s) { return *netaddr::ParseIP(s, true); }

// One line per operation, with the fields its kind uses.
std::string summary(const windowsOperation& op) {
  std::string s = op.Kind;
  if (!op.Family.empty()) s += " " + op.Family;
  if (op.Kind == "set_metric") {
    s += " " + std::to_string(op.Metric.Metric) + (op.Metric.Automatic ? " auto" : "");
  } else if (op.Kind == "set_mtu") {
    s += " " + std::to_string(op.MTU);
  } else if (op.Kind.ends_with("_address")) {
    s += " " + op.Prefix.String();
  } else if (op.Kind.ends_with("_route")) {
    s += " " + testing::FakeNetworkAPI::routeText(op.Route);
  } else if (op.Kind == "set_dns") {
    s += " servers=";
    // Both lists are printed even when empty: a set_dns that clears everything reads "set_dns ipv4
    // servers= search=".
    for (size_t i = 0; i < op.DNS.Servers.size(); ++i)
      s += (i ? "," : "") + op.DNS.Servers[i].String();
    s += " search=";
    for (size_t i = 0; i < op.DNS.SearchDomains.size(); ++i)
      s += (i ? "," : "") + op.DNS.SearchDomains[i];
  }
  return s;
}

// Keeps the order, so comparing two lists also checks the sequence in which operations would run.
std::vector<std::string> summaries(const std::vector<windowsOperation>& ops) {
  std::vector<std::string> out;
  for (const auto& op : ops) out.push_back(summary(op));
  return out;
}

// The uplink has index 2 and the tunnel gets index 7, so the index in a route's text tells which
// of the two links it uses.
const DefaultRoute kEth4{.Family = 4, .IfName = "eth0", .IfIndex = 2, .Gateway = "192.168.1.1"};
const DefaultRoute kEth6{.Family = 6, .IfName = "eth0", .IfIndex = 2, .Gateway = "fe80::1"};

// An mtu of 0 means that the plan asks for none, and then no set_mtu is expected.
Plan tunnelPlan(std::vector<std::string> addrs, int mtu = 0) {
  Plan p;
  p.Interface.Name = "velto0";
  p.Interface.MTU = mtu;
  for (const auto& a : addrs) p.Interface.Addresses.push_back(P(a));
  return p;
}

netconfig::Route viaTunnel(std::string_view dst) { return {P(dst), {.Interface = "velto0"}}; }

RouteException hostException(std::string host, std::string endpoint = "", std::string key = "") {
  return {
      .Hostname = std::move(host), .Endpoint = std::move(endpoint), .PublicKey = std::move(key)};
}

TEST(BuildOperations, PlansToOperationsRevertsAndWarnings) {
  // The rows are positional, so the order of these fields matters. A non-empty error means that
  // the build must fail, and then ops, reverts and endpoints are not looked at.
  struct Case {
    const char* where;
    Plan plan;
    std::optional<DefaultRoute> ipv4 = kEth4, ipv6 = std::nullopt;
    std::vector<std::string> ops, reverts, warnings;
    std::vector<std::string> endpoints = {};
    std::string error = "";
    // When set, it is scripted as the failure of GetDNS.
    Error getDNS = {};
  };
  Plan zeroMTU = tunnelPlan({"10.99.0.2/24"});
  Plan noAddresses = tunnelPlan({}, 1420);
  Plan halves = tunnelPlan({"10.99.0.2/24"});
  halves.Routes = {viaTunnel("0.0.0.0/0")};
  Plan v6OnV4 = tunnelPlan({"10.99.0.2/24"});
  v6OnV4.Routes = {viaTunnel("::/0")};
  Plan otherIface = tunnelPlan({"10.99.0.2/24"});
  otherIface.Routes = {{P("10.0.0.0/8"), {.Interface = "eth0"}}};
  Plan hostAndDest = tunnelPlan({"10.99.0.2/24"});
  hostAndDest.Exceptions = {{.Destination = P("198.51.100.0/24"), .Hostname = "node.example"}};
  Plan dups = tunnelPlan({"10.99.0.2/24"});
  dups.Exceptions = {hostException("node.example"), {.Destination = P("203.0.113.7/32")}};
  Plan v6Targets = tunnelPlan({"10.99.0.2/24"});
  // The host has two IPv6 addresses and the second exception adds a third target, yet a single
  // warning is expected for all of them.
  v6Targets.Exceptions = {hostException("v6.example"), {.Destination = P("2001:db8::9/128")}};
  Plan gateways = tunnelPlan({"10.99.0.2/24"});
  // The primary of this case has no gateway. The first exception is then skipped with a warning,
  // while the second brings its own gateway and still leaves through the primary's index 2.
  gateways.Exceptions = {{.Destination = P("203.0.113.7/32")},
                         {.Destination = P("198.51.100.1/32"), .Gateway = A("192.168.1.254")}};
  Plan endpoint = tunnelPlan({"10.99.0.2/24"});
  endpoint.Exceptions = {hostException("dual.example", "dual.example:51820", "K1"),
                         hostException("v6.example", "v6.example:51821", "K2")};
  Plan searchOnly = tunnelPlan({"10.99.0.2/24"});
  searchOnly.DNS.SearchDomains = {"corp.example"};
  Plan dns = tunnelPlan({"10.99.0.2/24", "fd00::2/64"});
  dns.DNS.Servers = {A("10.99.0.1"), A("fd00::1"), A("1.1.1.1")};
  dns.DNS.SearchDomains = {"corp.example"};
  Plan dns87 = tunnelPlan({"10.99.0.2/24"});
  dns87.DNS.Servers = {A("10.99.0.1")};

  const char* metric4 = "set_metric ipv4 1";
  // The revert restores what the interface reported before the build, here an automatic metric of
  // 25.
  const char* revMetric4 = "set_metric ipv4 25 auto";
  const char* addr = "add_address 10.99.0.2/24";
  const char* delAddr = "delete_address 10.99.0.2/24";
  // Reverts stand in the same order as the operations, so entry n of one list undoes entry n of
  // the other.
  Case cases[] = {
      {"IPv4 addresses and MTU 0: one metric, no MTU",
       zeroMTU,
       kEth4,
       {},
       {metric4, addr},
       {revMetric4, delAddr},
       {}},
      {"no address: IPv4 alone, with the MTU",
       noAddresses,
       kEth4,
       {},
       {metric4, "set_mtu ipv4 1420"},
       {revMetric4, "set_mtu ipv4 1500"},
       {}},
      {"0.0.0.0/0 in two halves",
       halves,
       kEth4,
       {},
       {metric4, addr, "replace_route 0.0.0.0/1 index=7", "replace_route 128.0.0.0/1 index=7"},
       {revMetric4, delAddr, "delete_route 0.0.0.0/1 index=7", "delete_route 128.0.0.0/1 index=7"},
       {}},
      {"::/0 on an IPv4-only tunnel",
       v6OnV4,
       kEth4,
       {},
       {metric4, addr},
       {revMetric4, delAddr},
       {"WARN skip ipv6 route ::/0: interface has no matching address"}},
      {"a route via another interface fails the build",
       otherIface,
       kEth4,
       {},
       {},
       {},
       {},
       {},
       "windows route interface \"eth0\" does not match tunnel interface \"velto0\""},
      {"host name and destination: only the resolved addresses",
       hostAndDest,
       kEth4,
       {},
       {metric4, addr, "replace_route 203.0.113.7/32 index=2 gateway=192.168.1.1"},
       {revMetric4, delAddr, "delete_route 203.0.113.7/32 index=2 gateway=192.168.1.1"},
       {}},
      {"duplicates give one bypass route",
       dups,
       kEth4,
       {},
       {metric4, addr, "replace_route 203.0.113.7/32 index=2 gateway=192.168.1.1"},
       {revMetric4, delAddr, "delete_route 203.0.113.7/32 index=2 gateway=192.168.1.1"},
       {}},
      {"IPv6 targets without an IPv6 primary: one warning",
       v6Targets,
       kEth4,
       std::nullopt,
       {metric4, addr},
       {revMetric4, delAddr},
       {"WARN skip ipv6 exception routes: network default route is unavailable"}},
      {"the primary's gateway, the exception's own, and none at all",
       gateways,
       DefaultRoute{.Family = 4, .IfName = "eth0", .IfIndex = 2},
       {},
       {metric4, addr, "replace_route 198.51.100.1/32 index=2 gateway=192.168.1.254"},
       {revMetric4, delAddr, "delete_route 198.51.100.1/32 index=2 gateway=192.168.1.254"},
       {"WARN skip ipv4 exception route 203.0.113.7/32: gateway is unavailable"}},
      {"endpoints: IPv4 preferred, IPv6 in brackets",
       endpoint,
       kEth4,
       kEth6,
       {metric4, addr, "replace_route 2001:db8::5/128 index=2 gateway=fe80::1",
        "replace_route 203.0.113.9/32 index=2 gateway=192.168.1.1",
        "replace_route 2001:db8::6/128 index=2 gateway=fe80::1",
        "replace_route 2001:db8::7/128 index=2 gateway=fe80::1"},
       {revMetric4, delAddr, "delete_route 2001:db8::5/128 index=2 gateway=fe80::1",
        "delete_route 203.0.113.9/32 index=2 gateway=192.168.1.1",
        "delete_route 2001:db8::6/128 index=2 gateway=fe80::1",
        "delete_route 2001:db8::7/128 index=2 gateway=fe80::1"},
       {},
       {"K1 203.0.113.9:51820", "K2 [2001:db8::6]:51821"}},
      {"search domains without servers: one IPv4 set_dns",
       searchOnly,
       kEth4,
       {},
       {metric4, addr, "set_dns ipv4 servers= search=corp.example"},
       {revMetric4, delAddr, "set_dns ipv4 servers=192.168.1.53 search=home.example"},
       {}},
      {"DNS per server family, the search list in each",
       dns,
       kEth4,
       {},
       {metric4, "set_metric ipv6 1", addr, "add_address fd00::2/64",
        "set_dns ipv4 servers=10.99.0.1,1.1.1.1 search=corp.example",
        "set_dns ipv6 servers=fd00::1 search=corp.example"},
       {revMetric4, "set_metric ipv6 25 auto", delAddr, "delete_address fd00::2/64",
        "set_dns ipv4 servers=192.168.1.53 search=home.example", "set_dns ipv6 servers= search="},
       {}},
      {"error 87 on the DNS read: a warning and an empty revert",
       dns87,
       kEth4,
       {},
       {metric4, addr, "set_dns ipv4 servers=10.99.0.1 search="},
       {revMetric4, delAddr, "set_dns ipv4 servers= search="},
       {"WARN windows ipv4 DNS query failed; DNS rollback will clear tunnel DNS: the parameter is "
        "incorrect (Windows error 87)"},
       {},
       "",
       platform::WinErr(87)},
      {"another DNS read error fails the build",
       dns87,
       kEth4,
       {},
       {},
       {},
       {},
       {},
       "query windows ipv4 DNS: access is denied (Windows error 5)",
       platform::WinErr(5)},
  };
  testing::IoLoop io;
  for (const Case& c : cases) {
    // A new API for each case keeps scripted errors and recorded changes from reaching the next
    // one.
    auto api = std::make_shared<testing::FakeNetworkAPI>();
    api->AddInterface("velto0", 7);
    api->Edit("velto0", [](testing::FakeNetworkAPI::Interface& i) {
      i.DNS[4] = {{A("192.168.1.53")}, {"home.example"}};
    });
    if (c.getDNS) api->Script("GetDNS", c.getDNS);
    testing::FakeHostResolver resolver;
    resolver.Set("node.example", {"203.0.113.7"});
    resolver.Set("v6.example", {"2001:db8::6", "2001:db8::7"});
    resolver.Set("dual.example", {"2001:db8::5", "203.0.113.9"});
    // Has to exist before the build runs in order to catch its warnings, and is made anew so that
    // each case sees only its own.
    testing::CapturedNetworkWarnings warnings;
    windowsOperationBuilder b{.api = api, .resolveHost = resolver.Func()};
    Result<windowsBuiltOperations> r =
        io.Run(b.buildOperations(Context::Background(), c.ipv4, c.ipv6, c.plan));
    // Checked before the error branch, so a build that fails must not have warned either. The
    // expected lines go through the same kind of redaction, which lets the table hold readable
    // addresses.
    EXPECT_EQ(warnings.Lines(), testing::RedactedWarningLines(c.warnings)) << c.where;
    // Building only reads the machine and describes the changes; this holds for failed builds too.
    EXPECT_TRUE(api->Changes().empty()) << c.where << ": the builder changed the machine";
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value()) << c.where;
      EXPECT_EQ(r.error().Message(), c.error) << c.where;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.where << ": " << r.error().Message();
    EXPECT_EQ(summaries(r->ops), c.ops) << c.where;
    EXPECT_EQ(summaries(r->reverts), c.reverts) << c.where;
    std::vector<std::string> eps;
    for (const auto& e : r->resolvedEndpoints) eps.push_back(e.PublicKey + " " + e.Endpoint);
    EXPECT_EQ(eps, c.endpoints) << c.where;

    // Invariants of every build.
    EXPECT_EQ(r->ops.size(), r->reverts.size()) << c.where;
    std::vector<windowsOperation> withoutBypass;
    for (const auto& op : r->ops) {
      // A replaced route with a zero Interface counts as a bypass route.
      bool bypass = op.Kind == "replace_route" && op.Route.Interface.IsZero();
      if (!bypass) withoutBypass.push_back(op);
    }
    // The repair list is the full list minus the bypass routes, in unchanged order.
    EXPECT_EQ(r->repairOps, withoutBypass) << c.where;
    std::vector<windowsOperation> dnsReverts;
    for (const auto& op : r->reverts)
      if (op.Kind == "set_dns") dnsReverts.push_back(op);
    // The DNS reverts are also kept as a list of their own, which must match the set_dns entries
    // of the full one: two for the plan with both server families, none for a plan without DNS.
    EXPECT_EQ(r->dnsReverts, dnsReverts) << c.where;
    EXPECT_EQ(r->tunnel.Index, 7u) << c.where;
  }
}

TEST(BuildOperations, ErrorsOfTheReadsAndTheResolverEndTheBuild) {
  // method names the API call that is scripted to fail with err; when it is empty, the plan itself
  // has to cause the error.
  struct Case {
    const char* where;
    std::string method;
    Error err;
    Plan plan;
    std::string error;
  };
  // Asks for an MTU so that the build has a reason to read the current one, which the "MTU read"
  // case makes fail.
  Plan mtu = tunnelPlan({"10.99.0.2/24"}, 1420);
  Plan unnamed = mtu;
  unnamed.Interface.Name.clear();
  Plan secret = tunnelPlan({"10.99.0.2/24"});
  // This name is never given to the resolver, so the lookup fails and the host ends up in the
  // error text.
  secret.Exceptions = {hostException("secret.example")};
  Plan badEndpoint = tunnelPlan({"10.99.0.2/24"});
  // The host name resolves, so the failure comes from the endpoint text alone, which lacks a port.
  badEndpoint.Exceptions = {hostException("node.example", "node.example", "K")};
  Plan empty = tunnelPlan({"10.99.0.2/24"});
  empty.Exceptions = {RouteException{}};
  // Computed with the production function, so the expected messages do not depend on the form a
  // redacted host takes.
  const std::string redacted = sensitive::RedactHost("secret.example");
  Case cases[] = {
      {"no interface name", "", {}, unnamed, "windows network config requires interface name"},
      {"unknown tunnel", "ResolveInterface", platform::WinErr(2), mtu,
       "resolve windows tunnel interface \"velto0\": the system cannot find the file specified "
       "(Windows error 2)"},
      {"metric read", "GetInterfaceMetric", platform::WinErr(87), mtu,
       "query windows ipv4 interface metric: the parameter is incorrect (Windows error 87)"},
      {"MTU read", "GetInterfaceMTU", platform::WinErr(87), mtu,
       "query windows ipv4 MTU: the parameter is incorrect (Windows error 87)"},
      {"resolver failure, host redacted",
       "",
       {},
       secret,
       "resolve wireguard exception host \"" + redacted + "\": no such host"},
      {"endpoint without a port",
       "",
       {},
       badEndpoint,
       "parse wireguard peer endpoint \"" + sensitive::RedactHost("node.example") +
           "\": address node.example: missing port in address"},
      {"exception with neither",
       "",
       {},
       empty,
       "wireguard exception requires destination or hostname"},
  };
  testing::IoLoop io;
  for (const Case& c : cases) {
    auto api = std::make_shared<testing::FakeNetworkAPI>();
    api->AddInterface("velto0", 7);
    if (!c.method.empty()) api->Script(c.method, c.err);
    testing::FakeHostResolver resolver;
    resolver.Set("node.example", {"203.0.113.7"});
    windowsOperationBuilder b{.api = api, .resolveHost = resolver.Func()};
    Result<windowsBuiltOperations> r =
        io.Run(b.buildOperations(Context::Background(), kEth4, std::nullopt, c.plan));
    ASSERT_FALSE(r.has_value()) << c.where;
    EXPECT_EQ(r.error().Message(), c.error) << c.where;
    // Runs for every case, though only the resolver failure could carry the name: an error message
    // must not show the plain host.
    EXPECT_EQ(r.error().Message().find("secret.example"), std::string::npos) << c.where;
  }

  // Without a resolver a host name exception fails, redacted too.
  auto api = std::make_shared<testing::FakeNetworkAPI>();
  api->AddInterface("velto0", 7);
  // resolveHost stays unset here. The build has to report that as an error before it tries to call
  // an empty function.
  windowsOperationBuilder b{.api = api};
  Result<windowsBuiltOperations> r =
      io.Run(b.buildOperations(Context::Background(), kEth4, std::nullopt, secret));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "resolve wireguard exception host \"" + redacted + "\": resolver is not configured");
}

TEST(WindowsBypassRouteStrings, TargetIndexAndGateway) {
  // The second route has no gateway, so its text must end after the index instead of showing an
  // empty gateway field.
  std::vector<windowsBypassRoute> routes = {{P("203.0.113.7/32"), A("10.99.0.2"), 2},
                                            {P("2001:db8::/64"), {}, 3}};
  EXPECT_EQ(windowsBypassRouteStrings(routes),
            (std::vector<std::string>{"203.0.113.7/32 index=2 gateway=10.99.0.2",
                                      "2001:db8::/64 index=3"}));
}

}  // namespace
}  // namespace velto::packetnet
