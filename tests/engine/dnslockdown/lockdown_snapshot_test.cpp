/*
 * Checks how lock-down snapshots are stored and how plans and link lists are computed from them.
 * The first tests write, read and encode snapshots, comparing the bytes with golden files and the
 * decoded values with the fixtures. The small builders in the middle make routes, network plans
 * and links for the last test. That test is a table of named checks on plan building, server
 * filtering, file naming, merging, releasing, removing, comparing and cloning. Cases that touch
 * the disk make their own temporary directory, so no test depends on what another one left behind.
 */
#include "engine/dnslockdown/lockdown_snapshot.h"

#include <sys/stat.h>

#include <functional>
#include <system_error>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/dnslockdown/lockdown_plan.h"
#include "fixtures.h"
#include "netaddr/prefix.h"
#include "netaddr/text.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velto::testing::TempDir;

TEST(DNSLockdownSnapshotTest, APerTunnelFileHoldsOnlyVersionAndLinks) {
  TempDir dir;
  const std::string path = dnsLockdownSnapshotPath(dir.path().string(), "Velto");
  EXPECT_EQ(fs::path(path).filename(), "dns_lockdown_snapshot_Velto.json");
  // Version is left unset here, yet the value read back below has Version 1: callers need not fill
  // it in for a file to be readable.
  ASSERT_TRUE(writeDNSLockdownSnapshot(path, {.Links = {testdata::TunnelLink()}}));
  EXPECT_EQ(velto::testing::ReadFile(path), testdata::Golden("per_tunnel_one_link.json"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask leaves just the permission bits, so the check is exact: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Result<DNSLockdownSnapshot> back = readDNSLockdownSnapshot(path);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, (DNSLockdownSnapshot{.Version = 1, .Links = {testdata::TunnelLink()}}));
}

TEST(DNSLockdownSnapshotTest, TheSharedRecordWritesEveryKeyInOrder) {
  const std::string golden = testdata::Golden("shared_record_all_keys.json");
  // The comparison is by bytes, so a renamed, missing or reordered key fails here even if it would
  // still decode to an equal value.
  Result<std::string> text = encodeDNSLockdownSnapshot(testdata::FullRecord());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
  DNSLockdownSnapshot back;
  ASSERT_TRUE(json::Unmarshal(golden, back));
  EXPECT_EQ(back, testdata::FullRecord());
  // Encoding the decoded value again shows that decoding loses nothing the encoder writes.
  EXPECT_EQ(encodeDNSLockdownSnapshot(back).value(), golden) << "decoding then encoding";
}

TEST(DNSLockdownSnapshotTest, ReadingTakesOldVersionsAndIgnoresUnknownKeys) {
  struct Row {
    std::string where, text;
  } rows[] = {
      {"version 0", R"({"version": 0, "links": [{"name": "a", "layer": "l"}]})"},
      {"no version", R"({"links": [{"name": "a", "layer": "l"}]})"},
      {"unknown keys", R"({"version": 1, "later": {"x": [1]}, "links": [{"name": "a",
        "layer": "l", "new_field": true}]})"},
      {"a plan with null lists",
       R"({"version": 1, "links": [{"name": "a", "layer": "l"}], "recovery_plan":
        {"Servers": null, "PrimaryFamilies": null}})"},
  };
  for (const Row& r : rows) {
    TempDir dir;
    velto::testing::WriteFile(dir / "s.json", r.text);
    Result<DNSLockdownSnapshot> s = readDNSLockdownSnapshot((dir / "s.json").string());
    ASSERT_TRUE(s) << r.where << ": " << s.error().Message();
    // A version of 0 and a missing version both come out as 1, so later code sees a single version
    // number.
    EXPECT_EQ(s->Version, 1) << r.where;
    ASSERT_EQ(s->Links.size(), 1u) << r.where;
    EXPECT_EQ(s->Links[0].Name, "a") << r.where;
  }
  // An empty plan writes its lists as [] and reads back equal.
  DNSLockdownSnapshot with_plan{.Version = 1, .RecoveryPlan = DNSLockdownPlan{}};
  // Here the plan is present but empty, which must stay distinct from having no plan. Writing []
  // instead of null keeps the text uniform, although null is accepted when reading, as the last
  // row above shows.
  std::string text = encodeDNSLockdownSnapshot(with_plan).value();
  EXPECT_NE(text.find(R"("Servers": [])"), std::string::npos) << text;
  DNSLockdownSnapshot back;
  ASSERT_TRUE(json::Unmarshal(text, back));
  EXPECT_EQ(back, with_plan);
}

// Returns an optional because the plan builder takes its routes that way, with nullopt standing
// for a family without a default route.
std::optional<netmon::DefaultRoute> Route(int family, std::string name) {
  return netmon::DefaultRoute{.Family = family, .IfName = std::move(name), .IfIndex = 2};
}

// Addresses and routes vary by case, while the DNS part is fixed. The parse results are
// dereferenced unchecked, so the callers must pass valid prefixes. "FD00:0::53" is spelled in a
// non-canonical way so that a plan's servers show the canonical "fd00::53".
netconfig::Plan NetworkPlan(std::vector<std::string> addresses, std::vector<std::string> routes) {
  netconfig::Plan p;
  p.Interface.Name = "Velto";
  for (const std::string& a : addresses) p.Interface.Addresses.push_back(*netaddr::ParsePrefix(a));
  for (const std::string& r : routes) p.Routes.push_back({.Destination = *netaddr::ParsePrefix(r)});
  p.DNS.Servers = {*netaddr::ParseIP("10.7.0.1"), *netaddr::ParseIP("FD00:0::53")};
  p.DNS.SearchDomains = {"corp.example"};
  p.DNS.MatchDomains = {"~."};
  return p;
}

DNSLockdownLinkState Link(std::string name, std::string layer, std::vector<std::string> servers) {
  return {.Name = std::move(name), .Layer = std::move(layer), .Servers = std::move(servers)};
}

TEST(DNSLockdownSnapshotTest, EdgeCases) {
  struct Row {
    std::string where;
    // Returns void because a failing ASSERT expands to a bare return; inside a check it ends that
    // check alone, and the rows after it still run.
    std::function<void()> check;
  };
  const Row rows[] = {
      {"an IPv6-only primary",
       [] {
         // The second argument is the IPv6 default route and the first the IPv4 one. With only the
         // second given, its interface becomes the primary link and 6 the only family, and the
         // plan still counts as complete.
         DNSLockdownPlan p = dnsLockdownPlanFromNetworkPlanWithPrevious(
             std::nullopt, Route(6, "eth6"), std::nullopt, std::nullopt,
             NetworkPlan({"10.0.0.2/32"}, {"0.0.0.0/0"}));
         EXPECT_EQ(p.PrimaryLink, (DNSLockdownPlanLink{"eth6", ""}));
         EXPECT_THAT(p.PrimaryFamilies, ElementsAre(6));
         EXPECT_THAT(p.Servers, ElementsAre("10.7.0.1", "fd00::53"));
         EXPECT_EQ(p.TunnelLink.Name, "Velto");
         EXPECT_THAT(p.RoutingDomains, ElementsAre("~."));
         EXPECT_TRUE(p.Complete());
       }},
      {"no default route: incomplete",
       [] {
         DNSLockdownPlan p = dnsLockdownPlanFromNetworkPlanWithPrevious(
             std::nullopt, std::nullopt, Route(4, "old0"), std::nullopt,
             NetworkPlan({"10.0.0.2/32"}, {}));
         EXPECT_EQ(p.PrimaryLink.Name, "");
         EXPECT_EQ(p.PreviousPrimaryLink.Name, "old0");
         EXPECT_TRUE(p.PrimaryFamilies.empty());
         EXPECT_FALSE(p.Complete());
       }},
      {"IPv4 only, then one ::/0 route",
       [] {
         auto v4 = Route(4, "eth0");
         EXPECT_EQ(dnsLockdownPlanFromNetworkPlanWithPrevious(
                       v4, std::nullopt, std::nullopt, std::nullopt,
                       NetworkPlan({"10.0.0.2/32"}, {"0.0.0.0/0"}))
                       .IPv6Mode,
                   "block_no_tunnel");
         EXPECT_EQ(dnsLockdownPlanFromNetworkPlanWithPrevious(
                       v4, std::nullopt, std::nullopt, std::nullopt,
                       NetworkPlan({"10.0.0.2/32"}, {"0.0.0.0/0", "::/0"}))
                       .IPv6Mode,
                   "tunnel");
         EXPECT_EQ(dnsLockdownPlanFromNetworkPlanWithPrevious(
                       v4, std::nullopt, std::nullopt, std::nullopt,
                       NetworkPlan({"10.0.0.2/32", "fd00::2/128"}, {}))
                       .IPv6Mode,
                   "tunnel");
       }},
      {"primary servers of family 4, then of no family",
       [] {
         // With a family given, entries are trimmed, put in canonical form and filtered, so "dns"
         // drops out as no address. With the families cleared there is no filter, and the list
         // comes back untouched, spaces and "dns" included.
         DNSLockdownPlan p{.PrimaryFamilies = {4}, .Servers = {" 1.1.1.1 ", "2001:DB8::1", "dns"}};
         EXPECT_THAT(dnsLockdownPlanPrimaryServers(p), ElementsAre("1.1.1.1"));
         p.PrimaryFamilies = {6};
         EXPECT_THAT(dnsLockdownPlanPrimaryServers(p), ElementsAre("2001:db8::1"));
         p.PrimaryFamilies.clear();
         EXPECT_THAT(dnsLockdownPlanPrimaryServers(p),
                     ElementsAre(" 1.1.1.1 ", "2001:DB8::1", "dns"));
       }},
      {"file names",
       [] {
         // The name is cut after the last slash of either kind, so "a/b\\Velto" gives "Velto" and
         // cannot lead out of the directory. What is left empty or as "." becomes "unknown":
         // "tun/" ends in nothing, "x/." in a dot. A trailing slash on the directory is not
         // doubled.
         EXPECT_EQ(dnsLockdownSnapshotPath("/w", ""), "/w/dns_lockdown_snapshot_unknown.json");
         EXPECT_EQ(dnsLockdownSnapshotPath("/w", "a/b\\Velto"),
                   "/w/dns_lockdown_snapshot_Velto.json");
         EXPECT_EQ(dnsLockdownSnapshotPath("/w/", "x/."), "/w/dns_lockdown_snapshot_unknown.json");
         EXPECT_EQ(dnsLockdownSnapshotPath("/w", "tun/"), "/w/dns_lockdown_snapshot_unknown.json");
       }},
      {"the merge example",
       [] {
         // Links match by name and layer, and the base wins: A keeps S1 although the extra
         // snapshot says S2, while B is new and is appended. Links without a name are dropped from
         // both sides. The owner carries over, but RecoveryDone comes out false.
         DNSLockdownSnapshot base{.Links = {Link("A", "L", {"S1"}), Link("", "L", {"x"})},
                                  .RecoveryOwner = "owner",
                                  .RecoveryDone = true};
         DNSLockdownSnapshot extra{
             .Links = {Link("A", "L", {"S2"}), Link("B", "L", {"S3"}), Link("", "", {})}};
         DNSLockdownSnapshot m = mergeDNSLockdownSnapshots(base, extra);
         EXPECT_EQ(m.Version, 1);
         EXPECT_THAT(m.Links, ElementsAre(Link("A", "L", {"S1"}), Link("B", "L", {"S3"})));
         EXPECT_EQ(m.RecoveryOwner, "owner");
         EXPECT_FALSE(m.RecoveryDone);
       }},
      {"a previous primary of the primary's name without a layer releases nothing",
       [] {
         // An empty layer on the previous primary matches by name alone, so "wlan0" finds its
         // link, but "eth0" is still the primary and is not released. A layer that is given must
         // match, so "other" finds nothing. The tunnel's own name yields nothing either.
         DNSLockdownSnapshot s{.Links = {Link("eth0", "L", {"1.1.1.1"}), Link("wlan0", "L", {})}};
         DNSLockdownPlan p{.TunnelLink = {"Velto", ""},
                           .PrimaryLink = {"eth0", "L"},
                           .PreviousPrimaryLink = {"eth0", ""}};
         EXPECT_TRUE(dnsLockdownSnapshotForReleasedPrimary(s, p).Links.empty());
         p.PreviousPrimaryLink = {"wlan0", ""};
         DNSLockdownSnapshot r = dnsLockdownSnapshotForReleasedPrimary(s, p);
         EXPECT_EQ(r.Version, 1);
         EXPECT_THAT(r.Links, ElementsAre(Link("wlan0", "L", {})));
         p.PreviousPrimaryLink = {"wlan0", "other"};
         EXPECT_TRUE(dnsLockdownSnapshotForReleasedPrimary(s, p).Links.empty());
         p.PreviousPrimaryLink = {"Velto", "L"};
         EXPECT_TRUE(dnsLockdownSnapshotForReleasedPrimary(s, p).Links.empty());
       }},
      {"a removal rebuilds recovery_applied",
       [] {
         // RecoveryApplied keeps the entries whose link is still in Links or RecoveryPending.
         // Removing A drops its entry; B stays through Links and C through RecoveryPending, while
         // D is in neither and goes too. Unlike in a merge, the nameless link is kept.
         DNSLockdownSnapshot s{.Links = {Link("A", "L", {}), Link("B", "L", {}), Link("", "", {})},
                               .RecoveryPending = {Link("C", "L", {})},
                               .RecoveryApplied = {Link("A", "L", {"a"}), Link("B", "L", {"b"}),
                                                   Link("C", "L", {"c"}), Link("D", "L", {"d"})}};
         DNSLockdownSnapshot r = removeDNSLockdownSnapshotLinks({Link("A", "L", {})}, s);
         EXPECT_EQ(r.Version, 1);
         EXPECT_THAT(r.Links, ElementsAre(Link("B", "L", {}), Link("", "", {})));
         EXPECT_THAT(r.RecoveryApplied, ElementsAre(Link("B", "L", {"b"}), Link("C", "L", {"c"})));
         EXPECT_EQ(r.RecoveryPending, s.RecoveryPending);
       }},
      {"server lists",
       [] {
         // Order does not matter, but spelling and counts do: nothing is trimmed, and "a, a, b"
         // differs from "a, b, b" although both have three entries drawn from the same two names.
         // A comparison of sets would miss that.
         EXPECT_TRUE(dnsLockdownServersEqual({"a", "b"}, {"b", "a"}));
         EXPECT_FALSE(dnsLockdownServersEqual({"a "}, {"a"}));
         EXPECT_FALSE(dnsLockdownServersEqual({"a", "a"}, {"a"}));
         EXPECT_FALSE(dnsLockdownServersEqual({"a", "a", "b"}, {"a", "b", "b"}));
         EXPECT_TRUE(dnsLockdownServersEqual({}, {}));
       }},
      {"a missing file gives the not-found error unwrapped",
       [] {
         // Callers can tell "no snapshot yet" from "a snapshot that cannot be read": the first
         // keeps the system's error code and has no "decode" in its message, the second starts
         // with the decode prefix.
         TempDir dir;
         Result<DNSLockdownSnapshot> s = readDNSLockdownSnapshot((dir / "none.json").string());
         ASSERT_FALSE(s);
         EXPECT_EQ(errors::CodeOf(s.error()),
                   std::make_error_code(std::errc::no_such_file_or_directory));
         EXPECT_EQ(s.error().Message().find("decode"), std::string::npos);
         velto::testing::WriteFile(dir / "bad.json", "{");
         s = readDNSLockdownSnapshot((dir / "bad.json").string());
         ASSERT_FALSE(s);
         EXPECT_TRUE(s.error().Message().starts_with("decode DNS lockdown snapshot: "));
       }},
      {"clones share nothing and keep absent apart from empty",
       [] {
         // Changes are made to the clone, in a nested optional and in a list, and then looked for
         // in the source. The second clone shows that an absent WindowsIPv6AutoDNS stays absent
         // and is not turned into a present default value.
         DNSLockdownLinkState a = testdata::TunnelLink();
         DNSLockdownLinkState b = cloneDNSLockdownLinkState(a);
         b.WindowsIPv6AutoDNS->DHCP = false;
         b.Servers.push_back("x");
         EXPECT_TRUE(a.WindowsIPv6AutoDNS->DHCP);
         EXPECT_EQ(a.Servers.size(), 2u);
         DNSLockdownLinkState none = cloneDNSLockdownLinkState(Link("n", "l", {}));
         EXPECT_FALSE(none.WindowsIPv6AutoDNS.has_value());
       }},
  };
  for (const Row& r : rows) {
    // The trace adds the row's name to a failure, which would otherwise show only a line inside a
    // lambda.
    SCOPED_TRACE(r.where);
    r.check();
  }
}

}  // namespace
}  // namespace velto::dnslockdown
