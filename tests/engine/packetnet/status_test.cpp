// The status built from a plan, the DNS path and the text forms of routes; and the logging
// channel's loggers, their restores and its defaults.
#include <gtest/gtest.h>

#include "sensitive/sensitive.h"

#include <mutex>

#include "base/field_copy.h"
#include "base/json.h"
#include "engine/packetnet/logging.h"
#include "engine/packetnet/status.h"
#include "log/diaglog/diaglog.h"
#include "state/diagnostics.h"

namespace velto::packetnet {
namespace {

// Route to `dst` through `dev`, with a gateway only when `gw` is given. The parse results are
// dereferenced unchecked, so the texts must be valid prefixes and addresses.
netconfig::Route route(const char* dst, const char* dev, const char* gw = nullptr) {
  netconfig::Route r{*netaddr::ParsePrefix(dst), {dev, std::nullopt}};
  if (gw) r.Via.Gateway = *netaddr::ParseAddr(gw);
  return r;
}

std::vector<netaddr::IPText> addrs(std::initializer_list<const char*> list) {
  std::vector<netaddr::IPText> out;
  for (const char* a : list) out.push_back(*netaddr::ParseAddr(a));
  return out;
}

TEST(NetworkStatusFromPlan, DNSPath) {
  // The two /1 routes together cover all of IPv4 and none of IPv6, which is why 2001:db8::1 finds
  // no route in the rows that use them.
  const auto halves = std::vector{route("0.0.0.0/1", "tun0"), route("128.0.0.0/1", "tun0")};
  auto with_lan = halves;
  with_lan.push_back(route("192.168.1.0/24", "Ethernet"));
  // `where` names the row when it fails. `tunnel` is the interface name that the device of each
  // server's winning route is compared with.
  struct Case {
    const char* where;
    std::vector<netaddr::IPText> servers;
    std::vector<netconfig::Route> routes;
    std::string tunnel, want;
  } cases[] = {
      {"a server on the LAN route", addrs({"10.8.0.1", "192.168.1.1"}), with_lan, "tun0", "mixed"},
      {"only the halves", addrs({"10.8.0.1", "192.168.1.1"}), halves, "tun0", "tunnel"},
      {"no route holds it", addrs({"2001:db8::1"}), halves, "tun0", "system"},
      {"equal lengths: the first route",
       addrs({"10.0.0.1"}),
       {route("10.0.0.0/8", "tun0"), route("10.0.0.0/8", "eth0")},
       "tun0",
       "tunnel"},
      {"equal lengths the other way",
       addrs({"10.0.0.1"}),
       {route("10.0.0.0/8", "eth0"), route("10.0.0.0/8", "tun0")},
       "tun0",
       "system"},
      {"the interface name is exact",
       addrs({"10.0.0.1"}),
       {route("10.0.0.0/8", "TUN0")},
       "tun0",
       "system"},
      {"no servers, even without a tunnel name", {}, halves, "", "off"},
      {"no tunnel name", addrs({"10.8.0.1"}), halves, "", "unknown"},
  };
  for (const auto& c : cases) {
    // The rows fix the choice: the longest prefix holding the server wins, and the earlier route
    // wins between equal lengths. An empty server list is decided before the tunnel name is looked
    // at, so it gives "off" and not "unknown".
    EXPECT_EQ(dnsPathForRoutes(c.servers, c.routes, c.tunnel), c.want) << c.where;
  }
}

TEST(NetworkStatusFromPlan, RecordAndTexts) {
  netconfig::Plan plan;
  plan.Interface = {"tun0", 1420, {*netaddr::ParsePrefix("10.8.0.2/24")}, true};
  plan.Routes = {route("0.0.0.0/1", "tun0"), route("203.0.113.7/32", "Ethernet", "192.168.1.1")};
  // The second server is an IPv4-mapped IPv6 address. It has to keep that form in the status text
  // and must not be matched as 192.0.2.1.
  plan.DNS.Servers = addrs({"10.8.0.1", "::ffff:192.0.2.1"});
  plan.DNS.SearchDomains = {"corp"};
  netmon::DefaultRoute v4{4, "Ethernet", 12, "192.168.1.1"};
  // Only an IPv4 default route is passed, so the primary lists below hold one entry each.
  engine::NetworkConfigStatus st = networkStatusFromPlan(v4, std::nullopt, "Ethernet", plan);
  EXPECT_TRUE(st.Active);
  EXPECT_EQ(st.Interface, "tun0");
  EXPECT_EQ(st.MTU, 1420);
  EXPECT_EQ(st.Addresses, std::vector<std::string>{"10.8.0.2/24"});
  EXPECT_EQ(st.PrimaryFamilies, std::vector<std::string>{"ipv4"});
  EXPECT_EQ(st.PrimaryRoutes,
            std::vector<std::string>{"ipv4 dev Ethernet index=12 gateway=192.168.1.1"});
  // " via " and the gateway appear only for a route that has one. The order is the plan's.
  EXPECT_EQ(st.Routes, (std::vector<std::string>{"0.0.0.0/1 dev tun0",
                                                 "203.0.113.7/32 via 192.168.1.1 dev Ethernet"}));
  EXPECT_EQ(st.DNSServers, (std::vector<std::string>{"10.8.0.1", "::ffff:192.0.2.1"}));
  EXPECT_EQ(st.DNSSearchDomains, std::vector<std::string>{"corp"});
  EXPECT_EQ(st.DNSPath, "mixed");  // the mapped server is in no IPv4 route
  // The primary interface stands after the addresses in the record's JSON.
  EXPECT_EQ(json::Marshal(fieldcopy::As<state::NetworkConfigStatus>(st)),
            R"({"active":true,"interface":"tun0","mtu":1420,"addresses":["10.8.0.2/24"],)"
            R"("primary_interface":"Ethernet","primary_route_families":["ipv4"],)"
            R"("primary_routes":["ipv4 dev Ethernet index=12 gateway=192.168.1.1"],)"
            R"("routes":["0.0.0.0/1 dev tun0","203.0.113.7/32 via 192.168.1.1 dev Ethernet"],)"
            R"("dns_servers":["10.8.0.1","::ffff:192.0.2.1"],"dns_search_domains":["corp"],)"
            R"("dns_path":"mixed"})");

  // The bare label, and no primary at all.
  EXPECT_EQ(primaryRouteString("ipv4", netmon::DefaultRoute{}), "ipv4");
  EXPECT_EQ(primarySummary(std::nullopt, std::nullopt), "<none>");
  engine::NetworkConfigStatus none = networkStatusFromPlan(std::nullopt, std::nullopt, "", plan);
  EXPECT_TRUE(none.PrimaryFamilies.empty());
  EXPECT_TRUE(none.PrimaryRoutes.empty());
  // The zone in the gateway, "%wlan0", has to survive into the text. The summary puts IPv4 first
  // and joins the two with a comma.
  netmon::DefaultRoute v6{6, "wlan0", 3, "fe80::1%wlan0"};
  EXPECT_EQ(primarySummary(v4, v6),
            "ipv4 dev Ethernet index=12 gateway=192.168.1.1, ipv6 dev wlan0 index=3 "
            "gateway=fe80::1%wlan0");

  // A clone's lists are its own.
  netconfig::Plan copy = cloneNetconfigPlan(plan);
  // One list grows and two are emptied, so a list shared with the original would show in the
  // counts of 2, 2 and 1 below.
  copy.Routes.push_back(route("::/1", "tun0"));
  copy.DNS.Servers.clear();
  copy.Interface.Addresses.clear();
  EXPECT_EQ(plan.Routes.size(), 2u);
  EXPECT_EQ(plan.DNS.Servers.size(), 2u);
  EXPECT_EQ(plan.Interface.Addresses.size(), 1u);
}

// Collects what the loggers receive as "name level message". The functions it hands out keep a
// pointer to it, so it must outlive their time as installed loggers.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  // The name is copied into the closure, so several loggers can write to the same list and still
  // be told apart.
  LogFunc func(std::string name) {
    return [this, name](std::string_view level, std::string_view m) {
      std::lock_guard lk(mu);
      lines.push_back(name + " " + std::string(level) + " " + std::string(m));
    };
  }
};

TEST(NetworkConfigLogging, LoggersRestoreInAnyOrder) {
  Captured c;
  // Each call returns a function that undoes that one installation. B replaces A here, and B's
  // restore remembers A.
  auto restoreA = SetNetworkConfigLogger(c.func("A"));
  auto restoreB = SetNetworkConfigLogger(c.func("B"));
  networkConfigInfof("one %d", 1);
  restoreA();  // out of order: B stays
  networkConfigInfof("two");
  restoreB();  // B put back the one it replaced
  networkConfigWarnf("three \n  lines\t here");
  networkConfigInfof(" \t\n ");  // white space only: dropped
  networkConfigWarnf("   ");
  // The warning reaches A although restoreA had already run, because restoreB put A back. Runs of
  // spaces, tabs and line feeds become one space, and the two blank messages leave no entry.
  EXPECT_EQ(c.lines,
            (std::vector<std::string>{"B INFO one 1", "B INFO two", "A WARN three lines here"}));
  restoreA();  // A is installed again under its own generation: back to no logger
  // False says that no logger took the message. The unchanged count of 3 below confirms that A is
  // no longer called.
  EXPECT_FALSE(logNetworkConfigMessage("INFO", "nobody"));
  EXPECT_EQ(c.lines.size(), 3u);
}

TEST(NetworkConfigLogging, DefaultsWithoutALogger) {
  // With no logger installed, the messages take the default ways out: info and debug to diaglog,
  // warnings to standard error.
  auto restore = SetNetworkConfigLogger(nullptr);
  std::vector<std::string> diag;
  std::mutex mu;
  // Lets every level and category through, as the debug line below is expected to arrive too.
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  auto restore_diag = diaglog::SetLogger([&](std::string_view level, std::string_view category,
                                             std::string_view message) {
    std::lock_guard lk(mu);
    diag.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
  });
  ::testing::internal::CaptureStderr();
  networkConfigInfof("  apply start interface=%s  ", "tun0");
  networkConfigDebugf("route added %s", "0.0.0.0/1");
  networkConfigWarnf("skip %s:\n  interface has no matching address", "::/0");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The lambda refers to `diag` and `mu`, which are locals, so it has to be taken out before the
  // test returns.
  restore_diag();
  diaglog::SetEnabled(nullptr);
  restore();
  // The category is "egress" for both, and the outer spaces of the first message are trimmed. The
  // warning is absent, as it went to standard error.
  EXPECT_EQ(diag, (std::vector<std::string>{"info egress apply start interface=tun0",
                                            "debug egress route added 0.0.0.0/1"}));
  // The expected text passes through the redactor too, so the test holds whatever that does with
  // "::/0". The line break in the message has become a space.
  EXPECT_EQ(err, "WARN netconfig: " +
                     sensitive::RedactNetworkText("skip ::/0: interface has no matching address") +
                     "\n");
}

}  // namespace
}  // namespace velto::packetnet
