// The configurator and the network handle over the machine's network API in namespaces made by
// the test: an applied veltovpn plan as iproute2 reports it, a repair of what was undone by hand,
// the bypass route following the default route to a second uplink, route trace beside
// "ip route get", a revert back to the first observation, and the snapshot of a killed daemon
// restored by the next.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <filesystem>

#include "base/clock.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/plans.h"
#include "support/child_process.h"
#include "support/io_loop.h"
#include "support/ipstate.h"
#include "support/netconfig_warnings.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Applies a plan through the configurator to a real namespace, damages or abandons it, and checks
// that repair, reconfiguration, revert and snapshot restore bring the kernel to the expected
// state. One test works on a live handle, the other on the snapshot left by a killed process. For
// the second, the test binary starts itself again with this role: kApplyChild runs during static
// initialization, returns at once in a normal run, and in the child applies the plan and waits.
// Both processes build the plan with shapedPlan(), so the parent knows which routes to look for.
constexpr std::string_view kApplyRole = "netconfig-apply-and-hold";

netconfig::Plan shapedPlan() {
  packet::VeltoVPNSpec spec;
  spec.Netconfig =
      packet::VeltoVPNNetconfigSpec{.MTU = 1420, .InterfaceAddresses = {"10.7.0.1/30"}};
  netconfig::Plan p = *buildVeltoVPNNetworkPlan("velto0", spec);
  p.Exceptions = {{.Destination = *netaddr::ParsePrefix("203.0.113.7/32")}};
  return p;
}

// The API belongs to the namespace current at this call, so the fixture calls it through
// RunInNamespace and the child after setns.
Result<std::shared_ptr<linuxNetworkAPI>> openAPI() {
  Result<std::shared_ptr<linkDNSStore>> dns = linkDNSStore::Open({}, {});
  if (!dns) return Fail(dns.error());
  Result<std::shared_ptr<linuxNetworkAPI>> a = linuxNetworkAPI::Create(
      {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = *dns});
  if (!a) return Fail(a.error());
  return *a;
}

// Describes an IPv4 default route through uplink i and leaves IPv6 empty: 1 gives veth1 via
// 10.60.2.1.
netmon::Primary uplinkPrimary(testing::Topology& topo, int i) {
  const testing::Uplink& u = topo.uplinks()[i];
  return {.IPv4 = netmon::DefaultRoute{4, u.dev, topo.IfIndex(u.dev), u.peer_v4}};
}

// The child: joins the namespace, applies the plan, writes the snapshot beside a ready mark and
// waits to be killed. Argument: "<namespace>\n<file>\n<ifindex>\n<gateway>".
[[maybe_unused]] const bool kApplyChild = [] {
  // Without the role there is no argument and the normal test run goes on. With it, the process
  // stays in this initializer, so main and gtest are not reached.
  std::optional<std::string> arg = testing::ChildArg(kApplyRole);
  if (!arg) return false;
  std::vector<std::string> parts = testing::ChildArgLines(*arg);
  // Each failing step has its own exit status, 2 to 6, which tells the steps apart. _exit skips
  // destructors and exit handlers, which should not run halfway through static initialization.
  if (parts.size() != 4) _exit(2);
  auto quiet = SetNetworkConfigLogger([](std::string_view, std::string_view) {});
  int fd = ::open(("/run/netns/" + parts[0]).c_str(), O_RDONLY | O_CLOEXEC);
  // setns moves the calling thread alone and does not move sockets that are already open, so it
  // has to come before openAPI.
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(3);
  ::close(fd);
  Result<std::shared_ptr<linuxNetworkAPI>> api = openAPI();
  if (!api) _exit(4);
  netconfig::ControlPlaneDialerState dialer;
  windowsWireGuardConfigurator conf(*api, {}, &dialer, &SystemClock::Default());
  // The child has no Topology to ask, so the index and gateway come from the arguments and the
  // device name is fixed to the first uplink's.
  netmon::Primary primary{.IPv4 = netmon::DefaultRoute{4, "veth0", std::stoi(parts[2]), parts[3]}};
  testing::IoLoop io;
  auto h = io.Run(conf.Apply(Context::Background(), shapedPlan(), primary));
  if (!h) _exit(5);
  Result<std::vector<uint8_t>> snap = (*h)->Snapshot();
  if (!snap) _exit(6);
  // The snapshot is written under another name and renamed, so its final name does not appear with
  // half the contents. The ready mark comes last: once the parent sees it, the plan is applied and
  // the file complete.
  testing::WriteFile(parts[1] + ".tmp", std::string(snap->begin(), snap->end()));
  fs::rename(parts[1] + ".tmp", parts[1]);
  testing::WriteFile(parts[1] + ".ready", "");
  // pause returns after a handled signal, hence the loop. Not leaving this scope keeps the handle
  // alive, so nothing is reverted on the way out.
  for (;;) ::pause();
}();

std::string jsonText(const boost::json::value& v, std::string_view key) {
  // An absent key reads as "", so an on-link route comes out as "gateway=" with nothing after it.
  const boost::json::value* x = v.as_object().if_contains(key);
  if (x == nullptr) return "";
  if (x->is_string()) return std::string(x->as_string());
  return boost::json::serialize(*x);
}

class HandleNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<testing::Topology>> t =
        testing::Topology::Create({.second_uplink = true});
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    topo = std::move(*t);
    ASSERT_TRUE(topo->AddPersistentTun("velto0"));
    Status st = testing::RunInNamespace(&topo->client(), [&]() -> Status {
      Result<std::shared_ptr<linuxNetworkAPI>> a = openAPI();
      if (!a) return Fail(a.error());
      api = *a;
      return {};
    });
    ASSERT_TRUE(st) << st.error().Message();
    conf = windowsWireGuardConfigurator(api, {}, &dialer, &clock);
    // Taken after the TUN exists and before a plan is applied, so it is the state that a complete
    // revert has to reach.
    Result<testing::ipstate::Observation> b = testing::ipstate::Observe(topo->client());
    ASSERT_TRUE(b) << b.error().Message();
    before = *b;
  }
  // "dev=<dev> gateway=<gw>" of the main table's rows for dst.
  Strings routesTo(const std::string& dst) {
    Strings out;
    auto rows = testing::ipstate::Rows(topo->client(), 4, {"route", "show", "table", "main"});
    EXPECT_TRUE(rows);
    if (!rows) return out;
    for (const auto& r : *rows) {
      if (jsonText(r, "dst") == dst)
        out.push_back("dev=" + jsonText(r, "dev") + " gateway=" + jsonText(r, "gateway"));
    }
    return out;
  }
  std::string mtu() {
    auto link = testing::ipstate::Rows(topo->client(), 4, {"link", "show", "dev", "velto0"});
    return link && !link->empty() ? jsonText((*link)[0], "mtu") : "";
  }
  Strings addresses() {
    Strings out;
    auto rows = testing::ipstate::Rows(topo->client(), 4, {"addr", "show", "dev", "velto0"});
    if (!rows) return out;
    for (const auto& l : *rows) {
      for (const auto& a : l.as_object().at("addr_info").as_array()) {
        out.push_back(jsonText(a, "local") + "/" + jsonText(a, "prefixlen"));
      }
    }
    return out;
  }
  void expectBackToBefore() {
    Result<testing::ipstate::Observation> after = testing::ipstate::Observe(topo->client());
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(testing::ipstate::Diff(before, *after), "");
  }

  // Members are destroyed in reverse order, so the log capture outlives the rest. dialer and clock
  // also precede conf, which holds pointers to both.
  testing::CapturedNetworkWarnings logs;
  std::unique_ptr<testing::Topology> topo;
  std::shared_ptr<linuxNetworkAPI> api;
  netconfig::ControlPlaneDialerState dialer;
  FakeClock clock;  // the status cache ages only when the test says so
  windowsWireGuardConfigurator conf;
  testing::ipstate::Observation before;
  testing::IoLoop io;
  Context ctx = Context::Background();
};

TEST_F(HandleNetnsTest, ApplyRepairReconfigureTraceAndRevert) {
  auto h = io.Run(conf.Apply(ctx, shapedPlan(), uplinkPrimary(*topo, 0)));
  ASSERT_TRUE(h) << h.error().Message();
  windowsNetworkHandle& handle = **h;
  for (const char* dst : {"0.0.0.0/1", "128.0.0.0/1", "10.7.0.2"}) {
    EXPECT_EQ(routesTo(dst), Strings{"dev=velto0 gateway="}) << dst;
  }
  EXPECT_EQ(routesTo("203.0.113.7"), Strings{"dev=veth0 gateway=10.60.1.1"});
  EXPECT_EQ(addresses(), Strings{"10.7.0.1/30"});
  EXPECT_EQ(mtu(), "1420");
  EXPECT_TRUE(handle.NetworkConfigStatus().RouteMissing.empty());

  // Undone by hand: status sees the route go, the repair puts it and the MTU back.
  ASSERT_TRUE(
      topo->client().RunBatch("route del 0.0.0.0/1 dev velto0\n"
                              "link set dev velto0 mtu 1500\n"));
  // The status call above filled the cache of missing routes. Without two seconds on the fake
  // clock the next call would still report that nothing is missing.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(handle.NetworkConfigStatus().RouteMissing, Strings{"0.0.0.0/1 dev velto0 missing"});
  auto r = io.Run(handle.RepairSamePrimary(ctx));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(routesTo("0.0.0.0/1"), Strings{"dev=velto0 gateway="});
  EXPECT_EQ(mtu(), "1420");

  // Route trace against the kernel's own answer.
  struct Trace {
    const char* addr;
    bool tunnel;
  } traces[] = {{"8.8.8.8", true}, {"203.0.113.7", false}, {"10.60.1.1", false}};
  for (const Trace& t : traces) {
    auto got = handle.TraceRouteLookup(ctx, *netaddr::ParseIP(t.addr));
    ASSERT_TRUE(got) << t.addr;
    auto kernel = testing::ipstate::Rows(topo->client(), 4, {"route", "get", t.addr});
    ASSERT_TRUE(kernel && !kernel->empty()) << t.addr;
    std::string dev = jsonText((*kernel)[0], "dev");
    // The trace names the tunnel by its alias and another interface by its index, so a veth0 with
    // index 3 would be "#3". The kernel's device name is converted to the same form.
    EXPECT_EQ(got->Interface, dev == "velto0" ? dev : Sprintf("#%d", topo->IfIndex(dev)))
        << t.addr << " leaves through " << dev;
    EXPECT_EQ(got->Tunnel, t.tunnel) << t.addr;
  }

  // The default route moves to the second uplink: so does the bypass route.
  ASSERT_TRUE(topo->client().Run({"ip", "route", "del", "default", "dev", "veth0"}));
  // The handle learns of the move from this argument. The one exception makes the count 1.
  r = io.Run(handle.Reconfigure(ctx, uplinkPrimary(*topo, 1)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BypassRoutesChanged, 1);
  EXPECT_EQ(routesTo("203.0.113.7"), Strings{"dev=veth1 gateway=10.60.2.1"});
  EXPECT_TRUE(dialer.Active());

  ASSERT_TRUE(handle.Revert());
  EXPECT_FALSE(dialer.Active());
  // The test itself deleted this default route, so the revert does not restore it. It has to
  // return with its metric of 100 or the comparison would report a difference.
  ASSERT_TRUE(topo->client().Run(
      {"ip", "route", "add", "default", "via", "10.60.1.1", "dev", "veth0", "metric", "100"}));
  expectBackToBefore();
}

TEST_F(HandleNetnsTest, SnapshotOfAKilledDaemonIsRestoredByTheNext) {
  testing::TempDir dir;
  const fs::path file = dir / "network_snapshot_velto0.json";
  const testing::Uplink& u = topo->uplinks()[0];
  // The four lines must keep the order in which the child reads them: namespace, file, index,
  // gateway.
  pid_t pid =
      testing::SpawnSelf(kApplyRole, topo->client().name() + "\n" + file.string() + "\n" +
                                         std::to_string(topo->IfIndex(u.dev)) + "\n" + u.peer_v4);
  // The result is asserted after the kill and the wait, so a child that did not get ready in time
  // is not left running.
  bool ready = testing::WaitForPath(file.string() + ".ready");
  ::kill(pid, SIGKILL);
  // A death by signal is reported as a negative number, which tells the kill from one of the
  // child's own exit statuses.
  EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);
  ASSERT_TRUE(ready) << "the child never applied the plan";
  EXPECT_EQ(routesTo("0.0.0.0/1"), Strings{"dev=velto0 gateway="}) << "the routes outlive it";
  EXPECT_EQ(routesTo("203.0.113.7"), Strings{"dev=veth0 gateway=10.60.1.1"});

  const std::string snap = testing::ReadFile(file);
  // This process did not apply the plan, so its dialer is switched on by hand to make visible that
  // the restore switches it off.
  dialer.setState(true, uplinkPrimary(*topo, 0).IPv4, std::nullopt);
  ASSERT_TRUE(conf.RestoreSnapshot(ctx, std::vector<uint8_t>(snap.begin(), snap.end())));
  EXPECT_FALSE(dialer.Active());
  expectBackToBefore();
}

}  // namespace
}  // namespace velto::packetnet
