// The network plans of both transports, one table per builder, with the warnings they write
// through the network configuration's channel.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/packetnet/logging.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/status.h"
#include "sensitive/sensitive.h"
#include "support/netconfig_warnings.h"

namespace velto::packetnet {
namespace {

// The warnings of one build, through an installed logger.
struct Warnings {
  // Held while the callback appends. The tests read the lines without it, once the builder has
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;
  // Undoes the installation. The callback captures this object's address, so it has to be called
  // before the object goes away.
  std::function<void()> restore;
  // Each line is stored as level, space, message, which is the form the tables expect, such as
  // "WARN skip ...".
  Warnings() {
    restore = SetNetworkConfigLogger([this](std::string_view level, std::string_view m) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(level) + " " + std::string(m));
    });
  }
  // Runs on every way out of a loop pass, including the continue after an expected failure and the
  // early return of a failed assertion, so no callback is left pointing at a dead object.
  ~Warnings() { restore(); }
};

std::vector<std::string> servers(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.DNS.Servers) out.push_back(netaddr::FormatIP(s));
  return out;
}

std::vector<std::string> exceptions(const Plan& p) {
  std::vector<std::string> out;
  for (const RouteException& e : p.Exceptions) {
    std::string s = e.Hostname.empty() ? e.Destination->String() : "host " + e.Hostname;
    if (!e.Endpoint.empty()) s += " ep=" + e.Endpoint;
    if (!e.PublicKey.empty()) s += " key=" + e.PublicKey;
    out.push_back(s);
  }
  return out;
}

TEST(WireGuardPlan, Table) {
  struct Case {
    const char* where;
    packet::WireGuardSpec spec;
    std::string error;  // the build fails with it
    // A list a case leaves out is expected to be empty, so a case without warnings also asserts
    // that none were written. Order matters in each list: allowed ips come before DNS host routes,
    // and names found among the DNS entries before the configured search domains.
    std::vector<std::string> routes, servers, search, exceptions, warnings;
    // Expected when the spec sets no MTU; the first case sets 1380 and must get it back.
    int mtu = 1420;
  } cases[] = {
      {"IPv6 allowed ip on an IPv4-only device is skipped with a warning",
       {.MTU = 1380, .InterfaceAddresses = {"10.8.0.2/32"}, .AllowedIPs = {"0.0.0.0/0", "::/0"}},
       "",
       {"0.0.0.0/0 dev wg0"},
       {"1.1.1.1", "8.8.8.8"},
       {},
       {},
       {"WARN skip wireguard allowed ip ::/0: interface has no matching address"},
       1380},
      {"a device without addresses takes every allowed ip",
       {.AllowedIPs = {"10.0.0.0/8", "fd00::/8"}},
       "",
       {"10.0.0.0/8 dev wg0", "fd00::/8 dev wg0"},
       {"1.1.1.1", "8.8.8.8"}},
      {"only an IPv6 DNS server on an IPv4 device: the fallback alone",
       {.InterfaceAddresses = {"10.8.0.2/24"}, .DNS = {"2606:4700::1111"}},
       "",
       {},
       {"1.1.1.1", "8.8.8.8"}},
      {"names become search domains; a DNS server in the tunnel's subnet gets a host route",
       {.InterfaceAddresses = {"10.8.0.2/24", "fd08::2/64"},
        .DNS = {"10.8.0.1", "corp.example", "fd08::1", "9.9.9.9"},
        .DNSSearchDomains = {"lan"},
        .AllowedIPs = {"192.168.0.0/16"}},
       "",
       {"192.168.0.0/16 dev wg0", "10.8.0.1/32 dev wg0", "fd08::1/128 dev wg0"},
       {"10.8.0.1", "fd08::1", "9.9.9.9"},
       {"corp.example", "lan"}},
      {"peers from the text configuration (CRLF lines, a key without value)",
       {.UAPIConfig =
            "private_key=aa\r\nendpoint=198.51.100.9:1\r\npublic_key=K1\r\n"
            "endpoint=203.0.113.7:51820\r\npublic_key=\r\nendpoint=198.51.100.8:2\r\n"
            "public_key=K2\r\nendpoint=vpn.example:51820\r\nendpoint = [2001:db8::1]:51820\r\n",
        .PeerEndpoints = {"192.0.2.99:1"},
        .BypassEndpoints = {"VPN.example:51820", "203.0.113.7:9", "198.51.100.200:53"}},
       "",
       {},
       {"1.1.1.1", "8.8.8.8"},
       {},
       {"203.0.113.7/32 ep=203.0.113.7:51820 key=K1",
        "host vpn.example ep=vpn.example:51820 key=K2",
        "2001:db8::1/128 ep=[2001:db8::1]:51820 key=K2", "198.51.100.200/32 ep=198.51.100.200:53"}},
      {"peer endpoints when the text configuration names none; two peers may share one",
       {.PeerEndpoints = {"192.0.2.1:51820", "192.0.2.1:51820"}, .LocalNetwork = "direct"},
       "",
       {},
       {"1.1.1.1", "8.8.8.8"},
       {},
       {"192.0.2.1/32 ep=192.0.2.1:51820", "192.0.2.1/32 ep=192.0.2.1:51820", "10.0.0.0/8",
        "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
        "fe80::/10"}},
      {"a tunnel DNS server inside a local network keeps a host route above the bypass",
       {.InterfaceAddresses = {"10.7.0.4/32"},
        .DNS = {"10.7.0.1", "1.1.1.1"},
        .AllowedIPs = {"0.0.0.0/0"},
        .LocalNetwork = "direct"},
       "",
       {"0.0.0.0/0 dev wg0", "10.7.0.1/32 dev wg0"},
       {"10.7.0.1", "1.1.1.1"},
       {},
       {"10.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
        "fc00::/7", "fe80::/10"}},
      {"a local DNS server the tunnel does not route gets no route",
       {.InterfaceAddresses = {"10.7.0.4/32"},
        .DNS = {"192.168.1.1"},
        .AllowedIPs = {"203.0.113.0/24"}},
       "",
       {"203.0.113.0/24 dev wg0"},
       {"192.168.1.1"}},
      {"\"Direct\" is not direct", {.LocalNetwork = "Direct"}, "", {}, {"1.1.1.1", "8.8.8.8"}},
      {"a bad interface address",
       {.InterfaceAddresses = {"10.8.0.2"}},
       R"(parse wireguard interface address "10.8.0.2": netip.ParsePrefix("10.8.0.2"): no '/')"},
      {"a bad allowed ip",
       {.AllowedIPs = {"nope"}},
       R"(parse wireguard allowed ip "nope": netip.ParsePrefix("nope"): no '/')"},
      {"a peer endpoint without a port",
       {.PeerEndpoints = {"192.0.2.1"}},
       R"(parse route endpoint "192.0.2.1": address 192.0.2.1: missing port in address)"},
  };
  for (const auto& c : cases) {
    // Installed before the build so that nothing is missed, and fresh for each case so that lines
    // do not carry over.
    Warnings w;
    Result<Plan> p = buildWireGuardNetworkPlan("wg0", c.spec);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.where;
      EXPECT_EQ(p.error().Message(), c.error) << c.where;
      continue;
    }
    ASSERT_TRUE(p) << c.where << ": " << p.error().Message();
    EXPECT_EQ(p->Interface.Name, "wg0") << c.where;
    EXPECT_EQ(p->Interface.MTU, c.mtu) << c.where;
    EXPECT_TRUE(p->Interface.Up) << c.where;
    EXPECT_EQ(routeStrings(p->Routes), c.routes) << c.where;
    EXPECT_EQ(servers(*p), c.servers) << c.where;
    EXPECT_EQ(p->DNS.SearchDomains, c.search) << c.where;
    EXPECT_EQ(exceptions(*p), c.exceptions) << c.where;
    // The expected lines go through the redaction helper first, which lets the table keep the
    // plain wording.
    EXPECT_EQ(w.lines, testing::RedactedWarningLines(c.warnings)) << c.where;
  }
  EXPECT_EQ(buildWireGuardNetworkPlan("", {}).error().Message(),
            "wireguard network plan requires tunnel name");
}

TEST(VeltoVPNPlan, Table) {
  auto spec = [](packet::VeltoVPNNetconfigSpec nc) {
    packet::VeltoVPNSpec s;
    s.Netconfig = std::move(nc);
    return s;
  };
  struct Case {
    const char* where;
    packet::VeltoVPNSpec spec;
    std::string error;
    std::vector<std::string> routes, servers, search, warnings;
  } cases[] = {
      {"the tunnel's peers are the DNS servers, routed into it; addresses in the settings are "
       "ignored",
       spec({.InterfaceAddresses = {"10.7.0.1/30", "fd07::1/126"},
             .DNS = {"8.8.4.4", " corp.example ", "", "fd00::53"}}),
       "",
       {"0.0.0.0/1 dev velto0", "128.0.0.0/1 dev velto0", "::/1 dev velto0", "8000::/1 dev velto0",
        "10.7.0.2/32 dev velto0", "fd07::2/128 dev velto0"},
       {"10.7.0.2", "fd07::2"},
       {"corp.example"}},
      {"without a next address in the prefix: the packet DNS rules",
       spec({.InterfaceAddresses = {"10.0.0.255/24", "10.9.9.9/32"}, .DNS = {"9.9.9.9", "x"}}),
       "",
       {"0.0.0.0/1 dev velto0", "128.0.0.0/1 dev velto0"},
       {"9.9.9.9"},
       {"x"},
       {"WARN skip veltovpn default route ::/1: interface has no matching address",
        "WARN skip veltovpn default route 8000::/1: interface has no matching address"}},
      {"no netconfig: all four routes and the fallback servers",
       packet::VeltoVPNSpec{},
       "",
       {"0.0.0.0/1 dev velto0", "128.0.0.0/1 dev velto0", "::/1 dev velto0", "8000::/1 dev velto0"},
       {"1.1.1.1", "8.8.8.8"}},
      {"a bad interface address", spec({.InterfaceAddresses = {"10.7.0.1/40"}}),
       R"(parse veltovpn interface address "10.7.0.1/40": netip.ParsePrefix("10.7.0.1/40"): bad bits after slash: "40")"},
  };
  for (const auto& c : cases) {
    Warnings w;
    Result<Plan> p = buildVeltoVPNNetworkPlan("velto0", c.spec);
    if (!c.error.empty()) {
      ASSERT_FALSE(p) << c.where;
      EXPECT_EQ(p.error().Message(), c.error) << c.where;
      continue;
    }
    ASSERT_TRUE(p) << c.where << ": " << p.error().Message();
    EXPECT_EQ(p->Interface.MTU, 1420) << c.where;
    EXPECT_EQ(routeStrings(p->Routes), c.routes) << c.where;
    EXPECT_EQ(servers(*p), c.servers) << c.where;
    EXPECT_EQ(p->DNS.SearchDomains, c.search) << c.where;
    // No spec in this table leads to a route exception, unlike the WireGuard plans with their
    // peers and bypasses.
    EXPECT_TRUE(p->Exceptions.empty()) << c.where;
    EXPECT_EQ(w.lines, testing::RedactedWarningLines(c.warnings)) << c.where;
  }
  EXPECT_EQ(buildVeltoVPNNetworkPlan("", {}).error().Message(),
            "veltovpn network plan requires tunnel name");
}

TEST(PlanHelpers, DNSAndKeys) {
  // Empty list: the fallback servers.
  Plan p;
  appendPacketDNSForInterface(&p, {});
  EXPECT_EQ(servers(p), (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  appendPacketDNSForInterface(nullptr, {"1.2.3.4"});  // nothing on an absent plan
  appendVeltoVPNDNSForInterface(nullptr, {"1.2.3.4"});
  // Entries are taken as they stand: " 1.2.3.4" is no address.
  Plan q;
  // Contrast with the VeltoVPN table, where " corp.example " comes out trimmed.
  appendPacketDNSForInterface(&q, {" 1.2.3.4", "5.6.7.8"});
  EXPECT_EQ(q.DNS.SearchDomains, std::vector<std::string>{" 1.2.3.4"});
  EXPECT_EQ(servers(q), std::vector<std::string>{"5.6.7.8"});

  auto prefix = [](const char* s) { return *netaddr::ParsePrefix(s); };
  auto addr = [](const char* s) { return *netaddr::ParseAddr(s); };
  EXPECT_TRUE(dnsServerOwnedByTunnelInterface(addr("10.8.0.1"), {prefix("10.8.0.2/24")}));
  EXPECT_FALSE(dnsServerOwnedByTunnelInterface(addr("10.8.0.2"), {prefix("10.8.0.2/24")}));
  EXPECT_TRUE(dnsServerOwnedByTunnelInterface(addr("::ffff:10.8.0.1"), {prefix("10.8.0.2/24")}));

  RouteException host;
  host.Hostname = "VPN.Example";
  // Lower-casing the host is what lets VPN.example and vpn.example count as one destination.
  EXPECT_EQ(routeExceptionKey(host), "host:vpn.example");
  // The key holds neither port nor zone, so endpoints that differ only in those share a key.
  EXPECT_EQ(routeExceptionKey(*endpointRouteException("[2001:db8::1%eth0]:51820")),
            "dest:2001:db8::1/128");
  // Here a mapped address is not turned into IPv4: it stays an IPv6 host prefix, /128 and not /32.
  EXPECT_EQ(endpointRouteException("[::ffff:192.0.2.1]:1")->Destination->String(),
            "::ffff:192.0.2.1/128");
  // The first endpoint has no key before it and the second has no value, so neither yields a peer
  // route.
  EXPECT_EQ(wireGuardUAPIEndpointRoutes("endpoint=1.2.3.4:5\npublic_key=A\nendpoint=\n"),
            std::vector<wireGuardPeerEndpointRoute>{});
}

}  // namespace
}  // namespace velto::packetnet
