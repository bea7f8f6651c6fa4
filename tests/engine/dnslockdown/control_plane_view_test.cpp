// What the control-plane resolver reads of the lock-down: the registry's state, the recorded
// primary servers and the live probe over the fake monitor and the fake backend.
#include "engine/dnslockdown/control_plane_view.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_dns_lockdown_backend.h"
#include "support/fakenetmon.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using velto::testing::FakeDNSLockdownBackend;
using velto::testing::TempDir;

// Joins the endpoints with spaces, so that one comparison covers addresses, ports and order. An
// IPv6 address gets brackets to keep its colons apart from the port: fd00::1 with port 53 reads
// [fd00::1]:53.
std::string Text(const std::vector<dnsServerEndpoint>& eps) {
  std::string out;
  for (const dnsServerEndpoint& e : eps) {
    out += (out.empty() ? "" : " ") +
           (e.Addr.is_v6() ? "[" + e.Addr.to_string() + "]" : e.Addr.to_string()) + ":" +
           std::to_string(e.Port);
  }
  return out;
}

TEST(ControlPlaneViewTest, ServerTexts) {
  // A missing port and port 0 both become 53, spaces around the text are dropped, and an IPv4
  // address mapped into IPv6 comes out as plain IPv4. Host names and a port above 65535 give no
  // endpoint, written here as an empty text.
  struct Row {
    std::string text, want;
  } rows[] = {
      {"192.168.1.1", "192.168.1.1:53"},
      {" 192.168.1.1:5353 ", "192.168.1.1:5353"},
      {"[fd00::53]:0", "[fd00::53]:53"},
      {"fd00::53", "[fd00::53]:53"},
      {"::ffff:10.0.0.1", "10.0.0.1:53"},
      {"[::ffff:10.0.0.1]:54", "10.0.0.1:54"},
      {"", ""},
      {"dns.example", ""},
      {"dns.example:53", ""},
      {"10.0.0.1:99999", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::optional<dnsServerEndpoint> e = dnsLockdownServerEndpoint(row.text);
    EXPECT_EQ(e ? Text({*e}) : "", row.want);
  }
}

TEST(ControlPlaneViewTest, TheRecordedPrimaryLinks) {
  // The five links differ in one respect or another that matters to the filter: layer, owner,
  // name, whether the link was primary, a server text that does not parse and a server listed
  // twice.
  DNSLockdownSnapshot s{
      .Version = 1,
      .Links = {{.Name = "eth0", .Layer = "a", .Owner = "user", .WasPrimary = true,
                 .Servers = {"10.0.0.1", "bad name", "10.0.0.2"}},
                {.Name = "eth0", .Layer = "b", .Owner = "user", .WasPrimary = true,
                 .Servers = {"10.0.0.2", "10.0.0.3"}},
                {.Name = "eth0", .Layer = "a", .Owner = "velto", .WasPrimary = true,
                 .Servers = {"198.19.0.2"}},
                {.Name = "Velto", .Layer = "a", .Owner = "user", .Servers = {"10.9.9.9"}},
                {.Name = "wlan0", .Layer = "a", .Owner = "user", .WasPrimary = true,
                 .Servers = {"10.1.1.1"}}}};
  EXPECT_EQ(Text(dnsLockdownPrimaryLinkServerEndpoints("eth0", "", s)),
            "10.0.0.1:53 10.0.0.2:53 10.0.0.3:53");
  EXPECT_EQ(Text(dnsLockdownPrimaryLinkServerEndpoints("eth0", "b", s)), "10.0.0.2:53 10.0.0.3:53");
  // An empty name takes in the other primary links, which adds wlan0. The Velto link stays out
  // because it was not primary.
  EXPECT_EQ(Text(dnsLockdownPrimaryLinkServerEndpoints("", "", s)),
            "10.0.0.1:53 10.0.0.2:53 10.0.0.3:53 10.1.1.1:53");
}

TEST(ControlPlaneViewTest, TheRegistryAndItsRecord) {
  controlPlaneDNSRegistry registry;
  EXPECT_FALSE(ControlPlaneDNSLockdownActive(registry));
  EXPECT_TRUE(ControlPlaneSystemDNSEndpoints(registry).empty());

  TempDir dir;
  const std::string path = (dir / "dns_lockdown_snapshot_owner.json").native();
  // Needs no backend, as the servers are read from the file at this path; the file does not exist
  // yet.
  auto l = std::make_shared<appliedLockdown>(
      nullptr, path,
      DNSLockdownPlan{.TunnelLink = {"Velto", ""}, .PrimaryLink = {"eth0", ""},
                      .Servers = {"198.19.0.2"}},
      nullptr, "");
  std::function<void()> release = registry.registerLockdown(l);
  // Registered, but its record is missing: no servers, yet a lock-down is active.
  EXPECT_TRUE(ControlPlaneDNSLockdownActive(registry));
  EXPECT_TRUE(ControlPlaneSystemDNSEndpoints(registry).empty());
  // A record cut short is treated like a missing one: no servers and no error to the resolver.
  velto::testing::WriteFile(path, "{");
  EXPECT_TRUE(ControlPlaneSystemDNSEndpoints(registry).empty());
  ASSERT_TRUE(writeDNSLockdownSnapshot(
      path, {.Version = 1,
             .Links = {{.Name = "eth0", .Layer = "x", .Owner = "user", .WasPrimary = true,
                        .Servers = {"192.168.1.1"}}}}));
  EXPECT_EQ(Text(ControlPlaneSystemDNSEndpoints(registry)), "192.168.1.1:53");
  release();
  EXPECT_FALSE(ControlPlaneDNSLockdownActive(registry));
}

TEST(ControlPlaneViewTest, TheLiveProbeReadsThePrimaryLinkAndChangesNothing) {
  auto backend = std::make_shared<FakeDNSLockdownBackend>();
  backend->SetLink(
      {.Name = "eth0", .Layer = "windows_dns_client", .Servers = {"192.168.1.1", "fd00::1"}});
  netmon::Primary primary{.IPv4 = netmon::DefaultRoute{.Family = 4, .IfName = "eth0"}};
  int closed = 0;
  // Builds the probe's options around a monitor that reports the given primary or, without one,
  // fails its snapshot.
  auto options = [&](std::optional<netmon::Primary> p) {
    primaryLinkProbeOptions o;
    // The primary is captured by value because this function is called after the outer lambda has
    // returned; the counter is captured by reference so that closes add up across probes.
    o.newNetworkMonitor = [p, &closed]() -> Result<std::unique_ptr<netmon::Monitor>> {
      struct Mon : velto::testing::FakeNetworkMonitor {
        int* closed = nullptr;
        Status Close() override {
          ++*closed;
          return {};
        }
      };
      auto m = std::make_unique<Mon>();
      m->closed = &closed;
      if (p) {
        m->SetSnapshot(*p);
      } else {
        m->SetSnapshot(Fail(netmon::ErrDefaultRouteUnavailable));
      }
      return std::unique_ptr<netmon::Monitor>(std::move(m));
    };
    o.newBackend = [backend]() -> Result<std::shared_ptr<DNSLockdownBackend>> { return backend; };
    return o;
  };
  EXPECT_EQ(Text(ObservePrimaryLinkDNSEndpoints(Context::Background(), options(primary))),
            "192.168.1.1:53 [fd00::1]:53");
  // One Snapshot is the whole traffic: the probe must not apply or restore anything on a machine
  // it merely looks at.
  EXPECT_EQ(backend->Calls(), std::vector<std::string>{"Snapshot eth0"});
  EXPECT_TRUE(ObservePrimaryLinkDNSEndpoints(Context::Background(), options(std::nullopt)).empty());
  // Two probes, two closes: the monitor is closed even when its snapshot failed.
  EXPECT_EQ(closed, 2);
  // A primary interface without DNS servers.
  netmon::Primary other{.IPv6 = netmon::DefaultRoute{.Family = 6, .IfName = "wlan0"}};
  // The fake knows eth0 alone, so a primary named wlan0 finds no servers.
  EXPECT_TRUE(ObservePrimaryLinkDNSEndpoints(Context::Background(), options(other)).empty());
  primaryLinkProbeOptions none = options(primary);
  // A platform without a DNS backend also ends in an empty list, although the primary is known.
  none.newBackend = [] { return noDNSLockdownBackend(); };
  EXPECT_TRUE(ObservePrimaryLinkDNSEndpoints(Context::Background(), none).empty());
}

}  // namespace
}  // namespace velto::dnslockdown
