// The lock-down backend on the emulated per-link store: the network API's in-memory twin and the
// fake DNS guard, one table per operation.
#include "engine/dnslockdown/linux_backend.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_dns_guard.h"
#include "support/fake_network_api.h"
#include "support/netconfig_warnings.h"

namespace velto::dnslockdown {
namespace {

using testing::FakeDNSGuard;
using testing::FakeNetworkAPI;

// Meant for literals that parse, since the result is dereferenced without a check.
packetnet::OptAddr A(std::string_view s) { return *netaddr::ParseIP(s, true); }

// The text the fake network API gives for an interface that does not exist. The expected messages
// append it to their own prefix, so the tables do not depend on its wording.
const std::string kErr2 = platform::WinErr(platform::kErrorFileNotFound).Message();

// Every case builds its own Env, so a scripted error, a removed interface or a logged call cannot
// reach the next one.
struct Env {
  std::shared_ptr<FakeNetworkAPI> api = std::make_shared<FakeNetworkAPI>();
  std::shared_ptr<FakeDNSGuard> guard = std::make_shared<FakeDNSGuard>();
  std::shared_ptr<DNSLockdownBackend> backend;
  Env() {
    // The indexes return in the change log: a write to this link reads "Velto#7" and one to the
    // other "eth0#2".
    api->AddInterface("Velto", 7);
    api->AddInterface("eth0", 2);
    backend = *newLinuxDNSLockdownBackend({.api = api, .guard = guard});
  }
  // Replaces the servers and the search list of one family, 4 or 6, in the store. It goes through
  // Edit and not through the SetDNS call, so the setup leaves nothing in Changes(); the Snapshot
  // test relies on that when it demands an empty log.
  void setDNS(const std::string& link, AddressFamily f, std::vector<packetnet::OptAddr> servers,
              std::vector<std::string> search = {}) {
    api->Edit(link, [&](FakeNetworkAPI::Interface& i) { i.DNS[f] = {servers, search}; });
  }
};

// Both links leave the layer empty, and the backend falls back to its own: snapshots taken with
// this plan record "windows_dns_client". Only Velto is touched, as eth0 matters when a test also
// makes it the tunnel link.
DNSLockdownPlan tunnelPlan(std::vector<std::string> servers = {"198.19.0.2"}) {
  return {.TunnelLink = {"Velto", ""},
          .PrimaryLink = {"eth0", ""},
          .Servers = std::move(servers),
          .IPv6Mode = "tunnel"};
}

// Success becomes the empty string, so a row with an empty err expects the call to succeed.
std::string text(const Status& s) { return s ? "" : s.error().Message(); }

TEST(LinuxDNSLockdownBackend, ConstructionNeedsTheGuardAndTheNetworkAPI) {
  auto api = std::make_shared<FakeNetworkAPI>();
  auto guard = std::make_shared<FakeDNSGuard>();
  // One dependency is left out at a time, first the guard and then the network API, so each is
  // shown to be required on its own.
  EXPECT_FALSE(newLinuxDNSLockdownBackend({.api = api}).has_value());
  EXPECT_FALSE(newLinuxDNSLockdownBackend({.guard = guard}).has_value());
  auto bad = newLinuxDNSLockdownBackend({.api = api, .guard = guard, .layer = "linux_foo"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unsupported DNS lockdown layer \"linux_foo\"");
  auto ok = newLinuxDNSLockdownBackend({.api = api, .guard = guard});
  ASSERT_TRUE(ok.has_value());
  EXPECT_NE((*ok)->GuardCleaner(), nullptr);
  EXPECT_NE((*ok)->RecoveryLinkObserver(), nullptr);
  // A platform without a backend reports an error that callers recognise with errors::Is, not a
  // null backend.
  EXPECT_TRUE(errors::Is(noDNSLockdownBackend().error(), packet::ErrControllerNotImplemented));
}

TEST(LinuxDNSLockdownBackend, Apply) {
  // setup runs on a fresh Env before the call and may be empty. changes and guard are complete
  // logs in call order, so an extra or missing call fails the row just as a wrong one does.
  struct Case {
    const char* where;
    DNSLockdownPlan plan;
    std::function<void(Env&)> setup;
    std::string err;
    std::vector<std::string> changes;
    std::vector<std::string> guard;
  };
  DNSLockdownPlan unnamed = tunnelPlan();
  unnamed.TunnelLink.Name = "";
  DNSLockdownPlan both = tunnelPlan({"198.19.0.2", "fd00::2"});
  both.SearchDomains = {"vpn.test"};
  // Making the primary link the tunnel link brings PrimaryFamilies into play. The list [6] rules
  // out IPv4 and passthrough leaves IPv6 alone, so no family remains and no DNS is set, although
  // the plan has a server.
  DNSLockdownPlan noFamilies = tunnelPlan({"198.19.0.2"});
  noFamilies.TunnelLink = noFamilies.PrimaryLink;
  noFamilies.PrimaryFamilies = {6};
  noFamilies.IPv6Mode = "passthrough";
  // With no PrimaryFamilies the primary takes both families. The plan has no IPv6 server, so the
  // IPv6 write carries an empty list; on a plain tunnel link that write would not happen at all.
  DNSLockdownPlan primaryBoth = tunnelPlan({"198.19.0.2"});
  primaryBoth.TunnelLink = primaryBoth.PrimaryLink;
  // The failing rows fix the order of steps: parse the servers, apply the guard, resolve the
  // interface, set the DNS. A bad server leaves both logs empty, a refusing guard leaves the link
  // unchanged, and a missing interface is noticed with the guard already up. The guard stays
  // applied after a later failure, as no Clear follows. An unnamed link still reaches the guard,
  // which is why "Apply  tunnel" has two spaces.
  const Case cases[] = {
      {"a tunnel link without a name sets no DNS", unnamed, {}, "", {}, {"Apply  tunnel"}},
      {"IPv4 servers only: the IPv6 DNS is left as it was",
       tunnelPlan(),
       {},
       "",
       {"SetDNS Velto#7 ipv4 servers=198.19.0.2 search="},
       {"Apply Velto tunnel"}},
      {"both families, each with the search list",
       both,
       {},
       "",
       {"SetDNS Velto#7 ipv4 servers=198.19.0.2 search=vpn.test",
        "SetDNS Velto#7 ipv6 servers=fd00::2 search=vpn.test"},
       {"Apply Velto tunnel"}},
      {"the primary with families [6] and passthrough has no families",
       noFamilies,
       {},
       "",
       {},
       {"Apply eth0 passthrough"}},
      {"a primary link as the tunnel link takes both families",
       primaryBoth,
       {},
       "",
       {"SetDNS eth0#2 ipv4 servers=198.19.0.2 search=", "SetDNS eth0#2 ipv6 servers= search="},
       {"Apply eth0 tunnel"}},
      {"a bad server fails before the guard",
       tunnelPlan({"198.19.0.2", " 10.0.0.1"}),
       {},
       "parse DNS server \" 10.0.0.1\": ParseAddr(\" 10.0.0.1\"): invalid IP address",
       {},
       {}},
      {"a failing guard stops before any server changes",
       tunnelPlan(),
       [](Env& e) { e.guard->apply_error = Error::New("nft refused"); },
       "apply DNS egress guard: nft refused",
       {},
       {"Apply Velto tunnel"}},
      {"a missing tunnel interface leaves the guard applied",
       tunnelPlan(),
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       "resolve DNS lockdown interface \"Velto\": " + kErr2,
       {},
       {"Apply Velto tunnel"}},
      {"a failing SetDNS names the link",
       tunnelPlan(),
       [](Env& e) { e.api->Script("SetDNS", Error::New("denied")); },
       "set DNS lockdown DNS on \"Velto\": denied",
       {"SetDNS Velto#7 ipv4 servers=198.19.0.2 search="},
       {"Apply Velto tunnel"}},
  };
  for (const Case& c : cases) {
    Env e;
    if (c.setup) c.setup(e);
    Status s = e.backend->Apply(Context::Background(), c.plan, {});
    EXPECT_EQ(text(s), c.err) << c.where;
    EXPECT_EQ(e.api->Changes(), c.changes) << c.where;
    EXPECT_EQ(e.guard->log.Calls(), c.guard) << c.where;
    // Apply must leave Velto's automatic IPv6 switches on, in the failing rows as well.
    EXPECT_EQ(e.api->Get("Velto")->AutoConfig, (packetnet::windowsIPv6DNSAutoConfig{true, true}))
        << c.where;
  }
}

TEST(LinuxDNSLockdownBackend, Snapshot) {
  // links is compared as whole records, so a field a row does not name has to hold its default.
  struct Case {
    const char* where;
    DNSLockdownPlan plan;
    std::function<void(Env&)> setup;
    std::string err;
    std::vector<DNSLockdownLinkState> links;
    std::vector<std::string> warnings;
  };
  DNSLockdownPlan unnamed = tunnelPlan();
  unnamed.TunnelLink.Name = "";
  // Servers of both families and the primary as tunnel link: the snapshot then reads IPv4, IPv6
  // and the automatic switches.
  DNSLockdownPlan primary = tunnelPlan({"198.19.0.2", "fd00::2"});
  primary.TunnelLink = primary.PrimaryLink;
  // The same link with no family left, as in the Apply test. Nothing is read, and the link is
  // still recorded, without servers and marked Automatic.
  DNSLockdownPlan noFamilies = primary;
  noFamilies.PrimaryFamilies = {6};
  noFamilies.IPv6Mode = "passthrough";
  const std::string kErr87 = platform::WinErr(platform::kErrorInvalidParameter).Message();
  const Case cases[] = {
      {"no tunnel link name: version 1 without links", unnamed, {}, "", {}, {}},
      {"the link already holds the plan's servers: owner velto",
       tunnelPlan(),
       [](Env& e) { e.setDNS("Velto", 4, {A("198.19.0.2")}); },
       "",
       {{.Name = "Velto",
         .Layer = "windows_dns_client",
         .Owner = "velto",
         .Servers = {"198.19.0.2"},
         .WindowsDNSFamilies = {"ipv4"}}},
       {}},
      {"other servers: owner user, the search list kept",
       tunnelPlan(),
       [](Env& e) { e.setDNS("Velto", 4, {A("192.168.1.1")}, {"lan"}); },
       "",
       {{.Name = "Velto",
         .Layer = "windows_dns_client",
         .Owner = "user",
         .Servers = {"192.168.1.1"},
         .SearchDomains = {"lan"},
         .WindowsDNSFamilies = {"ipv4"}}},
       {}},
      {"error 87 is recorded as no servers with a warning",
       tunnelPlan(),
       [](Env& e) {
         // The link does hold a server, so the empty server list expected below comes from the
         // failed query and not from an empty link.
         e.setDNS("Velto", 4, {A("192.168.1.1")});
         e.api->Script("GetDNS", platform::WinErr(platform::kErrorInvalidParameter));
       },
       "",
       {{.Name = "Velto",
         .Layer = "windows_dns_client",
         .Owner = "user",
         .WindowsDNSFamilies = {"ipv4"},
         .Automatic = true}},
       {"WARN DNS lockdown ipv4 DNS query failed on \"Velto\"; rollback will clear DNS: " +
        kErr87}},
      {"another query failure ends the snapshot",
       tunnelPlan(),
       [](Env& e) { e.api->Script("GetDNS", Error::New("busy")); },
       "query DNS lockdown ipv4 DNS on \"Velto\": busy",
       {},
       {}},
      {"a missing interface",
       tunnelPlan(),
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       "resolve DNS lockdown interface \"Velto\": " + kErr2,
       {},
       {}},
      {"the primary link: both families, the last search list, the IPv6 switches",
       primary,
       [](Env& e) {
         // Each family has its own search list but a recorded link has room for one. IPv4 is read
         // first and IPv6 second, so "six.lan" replaces "four.lan".
         e.setDNS("eth0", 4, {A("192.168.1.1")}, {"four.lan"});
         // The address is written in a long, upper-case form and has to come back as "fd00::1",
         // the canonical text.
         e.setDNS("eth0", 6, {A("FD00:0::1")}, {"six.lan"});
         // Different values for the two switches show that each lands in its own field.
         e.api->Edit("eth0", [](FakeNetworkAPI::Interface& i) { i.AutoConfig = {true, false}; });
       },
       "",
       {{.Name = "eth0",
         .Layer = "windows_dns_client",
         .Owner = "user",
         .WasPrimary = true,
         .Servers = {"192.168.1.1", "fd00::1"},
         .SearchDomains = {"six.lan"},
         .WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true, .RABasedDNS = false},
         .WindowsDNSFamilies = {"ipv4", "ipv6"}}},
       {}},
      {"the primary with families [6] and passthrough reads nothing",
       noFamilies,
       [](Env& e) { e.setDNS("eth0", 4, {A("192.168.1.1")}); },
       "",
       {{.Name = "eth0",
         .Layer = "windows_dns_client",
         .Owner = "user",
         .WasPrimary = true,
         .Automatic = true}},
       {}},
      {"a failing IPv6 switch query",
       primary,
       [](Env& e) { e.api->Script("GetIPv6DNSAutoConfig", Error::New("gone")); },
       "query IPv6 automatic DNS state on \"eth0\": gone",
       {},
       {}},
  };
  for (const Case& c : cases) {
    Env e;
    // Capturing starts before the setup and ends with the case, so a warning counts for the row
    // that caused it.
    testing::CapturedNetworkWarnings warnings;
    if (c.setup) c.setup(e);
    Result<DNSLockdownSnapshot> s = e.backend->Snapshot(Context::Background(), c.plan);
    if (!c.err.empty()) {
      ASSERT_FALSE(s.has_value()) << c.where;
      EXPECT_EQ(s.error().Message(), c.err) << c.where;
      // A failed snapshot has no value to look at, so the checks of links and warnings do not
      // apply to these rows.
      continue;
    }
    ASSERT_TRUE(s.has_value()) << c.where << ": " << s.error().Message();
    EXPECT_EQ(s->Version, 1) << c.where;
    EXPECT_EQ(s->Links, c.links) << c.where;
    EXPECT_EQ(warnings.Lines(), testing::RedactedWarningLines(c.warnings)) << c.where;
    // A snapshot may only read. Each change found in the log is reported as a failure of its own.
    for (const std::string& ch : e.api->Changes()) ADD_FAILURE() << c.where << ": " << ch;
  }
}

TEST(LinuxDNSLockdownBackend, Observe) {
  struct Case {
    const char* where;
    DNSLockdownPlan plan;
    std::function<void(Env&)> setup;
    // State, Resolver, Guard, IPv4, IPv6, Message
    std::vector<std::string> status;
    std::string owner;  // of the one link; "" for none
  };
  // Varies the IPv6 mode alone unless a row also passes servers; everything else stays as in
  // tunnelPlan.
  auto withMode = [](std::string mode, std::vector<std::string> servers = {"198.19.0.2"}) {
    DNSLockdownPlan p = tunnelPlan(std::move(servers));
    p.IPv6Mode = std::move(mode);
    return p;
  };
  DNSLockdownPlan blank = tunnelPlan();
  // A name made of spaces and tabs counts as no name, so the plan is treated as disabled and the
  // link is not looked up.
  blank.TunnelLink.Name = " \t";
  DNSLockdownPlan search = tunnelPlan();
  // The order here is b, a while the link will hold a, b: the comparison must not depend on it.
  search.SearchDomains = {"b.test", "a.test"};
  auto holdsPlan = [](Env& e) { e.setDNS("Velto", 4, {A("198.19.0.2")}); };
  // The same link state as holdsPlan with the guard up as well. The pair separates what the DNS
  // match decides from what the guard decides.
  auto holdsPlanActive = [](Env& e) {
    e.setDNS("Velto", 4, {A("198.19.0.2")});
    e.guard->active = true;
  };
  const std::vector<std::string> disabled = {
      "disabled", "unknown", "absent", "off", "off", "DNS lockdown has no active tunnel plan"};
  // State is "tunnel" only when the link matches the plan and the guard is active. A match without
  // the guard is still "owned" but counts as a leak. The IPv6 column follows the mode: "tunnel"
  // needs the match alone, "block_no_tunnel" needs the guard too, passthrough gives
  // "disabled_by_user" and an unknown mode "off". The words differ by column: IPv4 says "leak"
  // where IPv6 says "leaking".
  const Case cases[] = {
      {"a blank tunnel link name", blank, {}, disabled, ""},
      {"no plan servers", tunnelPlan({}), {}, disabled, ""},
      {"a match with the guard active",
       withMode("tunnel"),
       holdsPlanActive,
       {"tunnel", "owned", "active", "tunnel", "tunnel", "DNS lockdown active on Velto"},
       "velto"},
      {"a match with the guard absent",
       withMode("tunnel"),
       holdsPlan,
       {"leak", "owned", "absent", "leak", "tunnel", "DNS egress guard is absent"},
       "velto"},
      {"no match",
       withMode("tunnel"),
       [](Env& e) {
         // The guard is active here, so the foreign server alone is what turns the status into a
         // leak.
         e.setDNS("Velto", 4, {A("9.9.9.9")});
         e.guard->active = true;
       },
       {"leak", "external", "active", "leak", "leaking", "tunnel DNS is not Velto-owned"},
       "external_app"},
      {"passthrough",
       withMode("passthrough"),
       holdsPlanActive,
       {"tunnel", "owned", "active", "tunnel", "disabled_by_user", "DNS lockdown active on Velto"},
       "velto"},
      {"block_no_tunnel with the guard",
       withMode("block_no_tunnel"),
       holdsPlanActive,
       {"tunnel", "owned", "active", "tunnel", "blocked_no_tunnel", "DNS lockdown active on Velto"},
       "velto"},
      {"block_no_tunnel without the guard",
       withMode("block_no_tunnel"),
       holdsPlan,
       {"leak", "owned", "absent", "leak", "leaking", "DNS egress guard is absent"},
       "velto"},
      {"an unknown IPv6 mode",
       withMode("sideways"),
       holdsPlanActive,
       {"tunnel", "owned", "active", "tunnel", "off", "DNS lockdown active on Velto"},
       "velto"},
      {"the plan's servers in another order still match",
       withMode("tunnel", {"198.19.0.3", "198.19.0.2"}),
       [](Env& e) {
         // The link holds .2 before .3 while the plan lists them the other way round.
         e.setDNS("Velto", 4, {A("198.19.0.2"), A("198.19.0.3")});
         e.guard->active = true;
       },
       {"tunnel", "owned", "active", "tunnel", "tunnel", "DNS lockdown active on Velto"},
       "velto"},
      {"plan search domains in any order",
       search,
       [](Env& e) {
         e.setDNS("Velto", 4, {A("198.19.0.2")}, {"a.test", "b.test"});
         e.guard->active = true;
       },
       {"tunnel", "owned", "active", "tunnel", "tunnel", "DNS lockdown active on Velto"},
       "velto"},
      {"plan search domains missing on the link",
       search,
       [](Env& e) {
         // One of the plan's two search domains is missing. A partial list is no match, even
         // though the servers agree.
         e.setDNS("Velto", 4, {A("198.19.0.2")}, {"a.test"});
         e.guard->active = true;
       },
       {"leak", "external", "active", "leak", "leaking", "tunnel DNS is not Velto-owned"},
       "external_app"},
      {"a failed observation is degraded, not an error",
       withMode("tunnel"),
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       {"degraded", "unknown", "absent", "off", "off",
        "resolve DNS lockdown interface \"Velto\": " + kErr2},
       ""},
  };
  for (const Case& c : cases) {
    Env e;
    if (c.setup) c.setup(e);
    Result<DNSLockdownObservation> o = e.backend->Observe(Context::Background(), c.plan);
    // Every row has to return a value: trouble with reading the link is reported in the status as
    // "degraded" and not as an error.
    ASSERT_TRUE(o.has_value()) << c.where;
    const state::DNSLockdownStatus& s = o->Status;
    EXPECT_EQ((std::vector<std::string>{s.State.str(), s.Resolver.str(), s.Guard.str(),
                                        s.IPv4.str(), s.IPv6.str(), s.Message}),
              c.status)
        << c.where;
    if (c.owner.empty()) {
      EXPECT_TRUE(o->Links.empty()) << c.where;
    } else {
      ASSERT_EQ(o->Links.size(), 1u) << c.where;
      EXPECT_EQ(o->Links[0].Owner, c.owner) << c.where;
      // An observation names the owner but leaves the families empty, so it differs from a
      // snapshot's link and cannot stand in for one.
      EXPECT_TRUE(o->Links[0].WindowsDNSFamilies.empty()) << c.where;
    }
  }
  Env e;
  // A server that does not parse is a fault of the plan, not of the link, so here Observe does
  // return an error.
  Result<DNSLockdownObservation> bad = e.backend->Observe(Context::Background(), tunnelPlan({"x"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse DNS server \"x\": ParseAddr(\"x\"): invalid IP address");
}

TEST(LinuxDNSLockdownBackend, Restore) {
  // Like the Apply table, with the recorded links as input and the expected warnings added. An
  // empty guard list means the guard must not be touched.
  struct Case {
    const char* where;
    std::vector<DNSLockdownLinkState> links;
    std::function<void(Env&)> setup;
    std::string err;
    std::vector<std::string> changes;
    std::vector<std::string> guard;
    std::vector<std::string> warnings;
  };
  // Both families are listed but only IPv4 has a server, so the restore has to write an empty IPv6
  // list, and the search list goes with each family.
  const DNSLockdownLinkState tunnel{.Name = "Velto",
                                    .Layer = "windows_dns_client",
                                    .Servers = {"192.168.1.1"},
                                    .SearchDomains = {"lan"},
                                    .WindowsDNSFamilies = {"ipv4", "ipv6"}};
  // With the list gone, the families come from the servers: one IPv4 server means one IPv4 write
  // and no IPv6 write.
  DNSLockdownLinkState noList = tunnel;
  noList.WindowsDNSFamilies.clear();
  noList.SearchDomains.clear();
  // No family list here either, but WasPrimary widens it to both families, so IPv6 is written with
  // an empty list.
  DNSLockdownLinkState primary{.Name = "eth0",
                               .Layer = "windows_dns_client",
                               .WasPrimary = true,
                               .Servers = {"192.168.1.1"}};
  // With DHCP on, the empty IPv6 write appears twice in the log: once as half of the usual pair
  // and once more right before the switches are set.
  DNSLockdownLinkState dhcp = primary;
  dhcp.WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true, .RABasedDNS = false};
  // An unknown layer is passed over without an error. It does not count as a tunnel link either,
  // so the guard is not cleared on its account.
  DNSLockdownLinkState foreign = tunnel;
  foreign.Layer = "linux_foo";
  DNSLockdownLinkState badFamily = tunnel;
  badFamily.WindowsDNSFamilies = {"ipv5"};
  // The guard is cleared last and only when the record has a tunnel link. A missing interface is
  // skipped with a warning and still leads to the clear, but any other error stops the restore
  // with the guard in place, so DNS stays blocked while the link may hold wrong servers. In the
  // row that keeps the guard, the scripted error hits the third SetDNS: the two writes to eth0 go
  // through and the first one to Velto fails.
  const Case cases[] = {
      {"a recorded family list is set as recorded, then the guard cleared",
       {tunnel},
       {},
       "",
       {"SetDNS Velto#7 ipv4 servers=192.168.1.1 search=lan",
        "SetDNS Velto#7 ipv6 servers= search=lan"},
       {"Clear"},
       {}},
      {"without a list: the families of the recorded servers",
       {noList},
       {},
       "",
       {"SetDNS Velto#7 ipv4 servers=192.168.1.1 search="},
       {"Clear"},
       {}},
      {"a primary link alone gets 4 and 6 and leaves the guard",
       {primary},
       {},
       "",
       {"SetDNS eth0#2 ipv4 servers=192.168.1.1 search=", "SetDNS eth0#2 ipv6 servers= search="},
       {},
       {}},
      {"IPv6 DHCP on: the static IPv6 servers are cleared before the switches",
       {dhcp},
       {},
       "",
       {"SetDNS eth0#2 ipv4 servers=192.168.1.1 search=", "SetDNS eth0#2 ipv6 servers= search=",
        "SetDNS eth0#2 ipv6 servers= search=", "SetIPv6DNSAutoConfig eth0#2 dhcp=true ra=false"},
       {},
       {}},
      {"a missing tunnel interface is skipped and the guard still cleared",
       {tunnel},
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       "",
       {},
       {"Clear"},
       {"WARN DNS lockdown restore skipped missing interface \"Velto\": " + kErr2}},
      {"a link of an unknown layer is skipped and is no tunnel link",
       {foreign},
       {},
       "",
       {},
       {},
       {}},
      {"a bad family word fails as it is",
       {badFamily},
       {},
       "unsupported windows address family \"ipv5\"",
       {},
       {},
       {}},
      {"a failing restore keeps the guard",
       {primary, tunnel},
       [](Env& e) { e.api->Script("SetDNS", Error::New("denied"), 3); },
       "restore DNS lockdown DNS on \"Velto\": denied",
       {"SetDNS eth0#2 ipv4 servers=192.168.1.1 search=", "SetDNS eth0#2 ipv6 servers= search=",
        "SetDNS Velto#7 ipv4 servers=192.168.1.1 search=lan"},
       {},
       {}},
      {"a failing guard clear",
       {tunnel},
       [](Env& e) { e.guard->clear_error = Error::New("nft busy"); },
       "clear DNS egress guard: nft busy",
       {"SetDNS Velto#7 ipv4 servers=192.168.1.1 search=lan",
        "SetDNS Velto#7 ipv6 servers= search=lan"},
       {"Clear"},
       {}},
      {"an unusable interface error is no skip",
       {tunnel},
       [](Env& e) { e.api->Script("ResolveInterface", Error::New("netlink down")); },
       "resolve DNS lockdown restore interface \"Velto\": netlink down",
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    Env e;
    testing::CapturedNetworkWarnings warnings;
    if (c.setup) c.setup(e);
    // Restore takes the whole snapshot but the rows vary only its links; the version is the one
    // Snapshot writes.
    Status s = e.backend->Restore(Context::Background(), {.Version = 1, .Links = c.links});
    EXPECT_EQ(text(s), c.err) << c.where;
    EXPECT_EQ(e.api->Changes(), c.changes) << c.where;
    EXPECT_EQ(e.guard->log.Calls(), c.guard) << c.where;
    EXPECT_EQ(warnings.Lines(), testing::RedactedWarningLines(c.warnings)) << c.where;
  }
}

TEST(LinuxDNSLockdownBackend, ObserveRecoveryLink) {
  // recorded is the link as an older record describes it, and want is its present state read in
  // that record's terms.
  struct Case {
    const char* where;
    DNSLockdownLinkState recorded;
    std::function<void(Env&)> setup;
    std::string err;
    DNSLockdownLinkState want;
  };
  // A missing interface has two meanings. For a Velto link that was not the primary, the adapter
  // took its settings with it and nothing is left to recover; for eth1, or a Velto recorded as
  // primary, it is an ordinary resolve error. Errors come back without a prefix here, unlike those
  // of Snapshot and Restore. There is no plan to compare with, so the owner is "unknown".
  const Case cases[] = {
      {"an unknown layer is refused",
       {.Name = "Velto", .Layer = "linux_foo"},
       {},
       "unsupported DNS recovery layer \"linux_foo\"",
       {}},
      {"the tunnel adapter is gone with its settings",
       {.Name = "Velto", .Layer = "windows_dns_client"},
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       "DNS recovery layer has no remaining state",
       {}},
      {"another missing link is the resolve error as it is",
       {.Name = "eth1", .Layer = "windows_dns_client"},
       {},
       kErr2,
       {}},
      {"a primary Velto that is gone is no vanished adapter",
       {.Name = "Velto", .Layer = "windows_dns_client", .WasPrimary = true},
       [](Env& e) { e.api->RemoveInterface("Velto"); },
       kErr2,
       {}},
      {"an old record without families reads those of its servers",
       {.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"10.0.0.1"}},
       [](Env& e) {
         e.setDNS("Velto", 4, {A("198.19.0.2")}, {"vpn.test"});
         // This IPv6 server must not appear in the result: the record has one IPv4 server and no
         // family list, so only IPv4 is read.
         e.setDNS("Velto", 6, {A("fd00::2")});
       },
       "",
       {.Name = "Velto",
        .Layer = "windows_dns_client",
        .Owner = "unknown",
        .Servers = {"198.19.0.2"},
        .SearchDomains = {"vpn.test"},
        .WindowsDNSFamilies = {"ipv4"}}},
      {"recorded switches are read back",
       {.Name = "eth0",
        .Layer = "windows_dns_client",
        .WasPrimary = true,
        .WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = true, .RABasedDNS = true},
        .WindowsDNSFamilies = {"ipv6"}},
       [](Env& e) {
         // The record says DHCP on and the link now has it off. The expected link holds false,
         // which shows that the present value is returned and not the recorded one.
         e.api->Edit("eth0", [](FakeNetworkAPI::Interface& i) { i.AutoConfig = {false, true}; });
       },
       "",
       {.Name = "eth0",
        .Layer = "windows_dns_client",
        .Owner = "unknown",
        .WasPrimary = true,
        .WindowsIPv6AutoDNS = WindowsIPv6AutoDNSState{.DHCP = false, .RABasedDNS = true},
        .WindowsDNSFamilies = {"ipv6"},
        .Automatic = true}},
      {"a failed read is returned as it is",
       {.Name = "eth0", .Layer = "windows_dns_client", .WindowsDNSFamilies = {"ipv4"}},
       [](Env& e) { e.api->Script("GetDNS", Error::New("busy")); },
       "busy",
       {}},
  };
  for (const Case& c : cases) {
    Env e;
    if (c.setup) c.setup(e);
    Result<DNSLockdownLinkState> got = e.backend->RecoveryLinkObserver()->ObserveRecoveryLink(
        Context::Background(), c.recorded, nullptr);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value()) << c.where;
      EXPECT_EQ(got.error().Message(), c.err) << c.where;
      // A failed read returns no link, so want is left empty in those rows and is not compared.
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.where << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.where;
  }
  Env e;
  e.api->RemoveInterface("Velto");
  auto gone = e.backend->RecoveryLinkObserver()->ObserveRecoveryLink(
      Context::Background(), {.Name = "Velto", .Layer = "windows_dns_client"}, nullptr);
  // The table compares the text; this checks that the vanished adapter can also be recognised with
  // errors::Is, so callers need not match the message.
  EXPECT_TRUE(errors::Is(gone.error(), ErrNoRemainingState));
}

TEST(LinuxDNSLockdownBackend, ClearGuardReachesTheSharedGuard) {
  Env e;
  // A second backend over the same guard object. A guard applied through one has to be removable
  // through the other, so neither may keep its own idea of whether it is up.
  auto second = *newLinuxDNSLockdownBackend({.api = e.api, .guard = e.guard});
  ASSERT_TRUE(e.backend->Apply(Context::Background(), tunnelPlan(), {}));
  EXPECT_TRUE(e.guard->Active());
  ASSERT_TRUE(second->GuardCleaner()->ClearGuard(Context::Background()));
  EXPECT_FALSE(e.guard->Active());
  e.guard->clear_error = Error::New("nft busy");
  // ClearGuard passes the guard's error on as it is, whereas Restore puts "clear DNS egress guard:
  // " in front of it.
  EXPECT_EQ(text(second->GuardCleaner()->ClearGuard(Context::Background())), "nft busy");
}

}  // namespace
}  // namespace velto::dnslockdown
