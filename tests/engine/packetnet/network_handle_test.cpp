// The configurator and the network handle on the in-memory network API: the snapshot's bytes,
// apply with its immediate undo, revert and restore, reconfiguration, the bypass routes with
// their rollback, the routing table checks, repair, status and route trace. Every expectation on
// the machine is the fake's call log or table; the dialer is the daemon's one object, read back.
#include <gtest/gtest.h>

#include <future>

#include "base/clock.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/route_checks.h"
#include "engine/packetnet/status.h"
#include "platform/machine/winerror.h"
#include "support/fake_network_api.h"
#include "support/io_loop.h"
#include "support/netconfig_warnings.h"
#include "support/wait.h"

namespace velto::packetnet {
namespace {

using netconfig::Plan;
using netconfig::RouteException;
using netmon::DefaultRoute;
using netmon::Primary;
using testing::FakeNetworkAPI;
using Strings = std::vector<std::string>;

// Runs the configurator and network handle against FakeNetworkAPI, whose call log shows the exact
// operations and their order, and whose table shows what they leave behind. HandleTest applies a
// plan, clears the log, changes the fake or scripts a failure in it, and checks the next handle
// call by calls, handle state and dialer state. Time comes from a fake clock, so cache ageing and
// timeouts are moved by the tests. The route checks are tested as plain functions over
// hand-written rows, apart from the fixture.
netaddr::Prefix Pfx(std::string_view s) { return *netaddr::ParsePrefix(s); }
netaddr::IPText Ip(std::string_view s) { return *netaddr::ParseIP(s, true); }
// An exception by prefix needs no name lookup. The Reconfigure test covers the kind that has a
// hostname.
RouteException Exc(std::string_view dst) { return {.Destination = Pfx(dst)}; }

// The fields are family, name, index and gateway. The indexes 2 and 3 have to match the interfaces
// that reset() gives the fake.
const DefaultRoute kEthPrimary{4, "eth0", 2, "10.99.0.2"};
const DefaultRoute kWifi4{4, "wlan0", 3, "10.98.0.2"};

// Reverts are stored in the order in which their operations ran and replayed from the end, so
// set_dns is undone first and set_metric last. Zero and empty fields are left out: the metric
// revert holds just "automatic", and a set_dns without servers clears them. The bytes are compared
// exactly, so a renamed or reordered field fails the test.
constexpr const char* kAppliedSnapshot =
    R"({"reverts":[{"kind":"set_metric","interface":{"alias":"velto0","index":7},"family":"ipv4","metric":{"automatic":true}},{"kind":"set_mtu","interface":{"alias":"velto0","index":7},"family":"ipv4","mtu":1500},{"kind":"delete_address","interface":{"alias":"velto0","index":7},"prefix":"10.7.0.1/30"},{"kind":"delete_route","route":{"target":"0.0.0.0/1","interface":{"alias":"velto0","index":7}}},{"kind":"delete_route","route":{"target":"128.0.0.0/1","interface":{"alias":"velto0","index":7}}},{"kind":"delete_route","route":{"target":"10.7.0.2/32","interface":{"alias":"velto0","index":7}}},{"kind":"delete_route","route":{"target":"203.0.113.7/32","interface_index":2,"gateway":"10.99.0.2"}},{"kind":"set_dns","interface":{"alias":"velto0","index":7},"family":"ipv4"}]})";

std::string text(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

Plan veltoPlan(std::vector<RouteException> exceptions = {Exc("203.0.113.7/32")}) {
  packet::VeltoVPNSpec spec;
  spec.Netconfig =
      packet::VeltoVPNNetconfigSpec{.MTU = 1420, .InterfaceAddresses = {"10.7.0.1/30"}};
  Plan p = *buildVeltoVPNNetworkPlan("velto0", spec);
  p.Exceptions = std::move(exceptions);
  return p;
}

class HandleTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  // Replaces the fake and the configurator. The dialer, clock, resolver and captured logs keep
  // their state, so a test that depends on the dialer sets it again after calling this.
  void reset() {
    api = std::make_shared<FakeNetworkAPI>();
    // The automatic metric set here is what the undo has to bring back, hence "0 auto=true" in the
    // expected calls.
    api->AddInterface("velto0", 7).Metric[4] = {0, true};
    api->AddInterface("eth0", 2);
    api->AddInterface("wlan0", 3);
    conf = windowsWireGuardConfigurator(api, resolver.Func(), &dialer, &clock);
  }
  std::shared_ptr<windowsNetworkHandle> apply(Plan plan = veltoPlan(),
                                              Primary primary = {.IPv4 = kEthPrimary}) {
    Result<std::shared_ptr<windowsNetworkHandle>> h =
        io.Run(conf.Apply(Context::Background(), std::move(plan), primary));
    EXPECT_TRUE(h.has_value()) << h.error().Message();
    // A failed apply records a failure and returns null, so the tests assert the handle before
    // using it.
    return h.value_or(nullptr);
  }
  // The bypass routes as "target via gateway #index".
  static Strings bypass(const std::vector<windowsBypassRoute>& routes) {
    Strings out;
    for (const auto& b : routes) {
      out.push_back(b.target.String() + " via " + b.gateway.String() + Sprintf(" #%d", b.ifIndex));
    }
    return out;
  }
  Result<netconfig::ReconfigureResult> update(windowsNetworkHandle& h,
                                              std::vector<RouteException> ex, Primary p) {
    return io.Run(h.UpdateExceptions(Context::Background(), std::move(ex), p));
  }

  testing::CapturedNetworkWarnings logs;
  testing::IoLoop io;
  // The handles and conf work through pointers to clock and dialer, so both are declared before
  // conf and stay alive for the whole test.
  FakeClock clock;
  testing::FakeHostResolver resolver;
  netconfig::ControlPlaneDialerState dialer;
  std::shared_ptr<FakeNetworkAPI> api;
  windowsWireGuardConfigurator conf;
};

TEST_F(HandleTest, SnapshotBytesAndRestoreMakesTheSameCallsAsRevert) {
  // A handle that has applied nothing still gives a valid document with an empty list, which a
  // restore treats differently from no data at all.
  windowsNetworkHandle empty({.clock = &clock});
  EXPECT_EQ(text(*empty.Snapshot()), R"({"reverts":[]})");

  std::shared_ptr<windowsNetworkHandle> h = apply();
  ASSERT_TRUE(h);
  const std::string snap = text(*h->Snapshot());
  EXPECT_EQ(snap, kAppliedSnapshot);
  EXPECT_TRUE(dialer.Active());
  EXPECT_EQ(h->controlPlaneBind(),
            (netconfig::controlPlaneBindState{true, Primary{.IPv4 = kEthPrimary}}));

  // Two bypass routes: in installation order, after the tunnel's reverts, before the DNS revert.
  reset();
  h = apply(veltoPlan({Exc("203.0.113.7/32"), Exc("198.51.100.9/32")}));
  ASSERT_TRUE(h);
  std::string two = text(*h->Snapshot());
  // A missing string gives npos, the largest value. If a or b is missing, one of the comparisons
  // below fails by itself, while a missing d would pass them and needs its own check.
  size_t a = two.find("203.0.113.7/32"), b = two.find("198.51.100.9/32"), d = two.find("set_dns");
  EXPECT_TRUE(a < b && b < d && d != std::string::npos) << two;

  // Revert of the handle against RestoreSnapshot of its bytes, each on a freshly applied fake.
  reset();
  h = apply();
  // Drops the calls made by apply, so that just the revert's own calls are compared.
  api->ClearCalls();
  ASSERT_TRUE(h->Revert());
  const Strings byRevert = api->Calls();
  EXPECT_FALSE(dialer.Active());
  reset();
  h = apply();
  api->ClearCalls();
  // The bytes come from the first apply. They fit this fake because the same plan on the same
  // starting state yields the same reverts.
  ASSERT_TRUE(conf.RestoreSnapshot(Context::Background(), bytes(snap)));
  // Calls() also contains reads, so the two paths must agree in what they ask and not just in what
  // they change.
  EXPECT_EQ(api->Calls(), byRevert);
  EXPECT_EQ(byRevert.front(), "SetDNS velto0#7 ipv4 servers= search=");
  EXPECT_EQ(byRevert.back(), "SetInterfaceMetric velto0#7 ipv4 0 auto=true");
  EXPECT_FALSE(dialer.Active());
  // The fake started without routes, so an empty table means that tunnel and bypass routes are
  // both gone.
  EXPECT_EQ(api->Routes().size(), 0u);
}

// Runs apply with and without DNS, with an operation that fails, with a callback that refuses, and
// finally with a failure in the route check that follows the operations.
TEST_F(HandleTest, ApplyOperationsAndImmediateUndo) {
  struct Case {
    const char* where;
    Plan plan;
    bool withDNS = true;
    std::function<void()> script;
    // The callback runs before the first operation and receives the snapshot bytes. When it fails,
    // the machine must stay untouched.
    windowsBeforeApply before;
    std::string error;  // "" for success
    Strings changes;
  };
  Plan bare;
  // Just the interface name is set, so the metric is the one operation left to do.
  bare.Interface.Name = "velto0";
  Plan third = veltoPlan();
  Error failed = platform::WinErr(5);
  // In the third case AddAddress is logged because it was attempted, but no DeleteAddress follows,
  // since an operation that failed is not undone. The MTU returns to 1500 and then the metric to
  // automatic, the reverse of the order in which they were set.
  std::vector<Case> cases = {
      {"no addresses and MTU 0: one IPv4 metric, no MTU",
       bare,
       true,
       nullptr,
       nullptr,
       "",
       {"SetInterfaceMetric velto0#7 ipv4 1 auto=false"}},
      {"without DNS: no SetDNS",
       veltoPlan(),
       false,
       nullptr,
       nullptr,
       "",
       {"SetInterfaceMetric velto0#7 ipv4 1 auto=false", "SetInterfaceMTU velto0#7 ipv4 1420",
        "AddAddress velto0#7 10.7.0.1/30", "ReplaceRoute 0.0.0.0/1 index=7",
        "ReplaceRoute 128.0.0.0/1 index=7", "ReplaceRoute 10.7.0.2/32 index=7",
        "ReplaceRoute 203.0.113.7/32 index=2 gateway=10.99.0.2"}},
      {"the third operation fails: the first two undone last to first, not the third",
       veltoPlan(),
       true,
       [&] { api->Script("AddAddress", failed); },
       nullptr,
       platform::WinErr(5).Message(),
       {"SetInterfaceMetric velto0#7 ipv4 1 auto=false", "SetInterfaceMTU velto0#7 ipv4 1420",
        "AddAddress velto0#7 10.7.0.1/30", "SetInterfaceMTU velto0#7 ipv4 1500",
        "SetInterfaceMetric velto0#7 ipv4 0 auto=true"}},
      {"a failing callback before the first operation: nothing changes",
       veltoPlan(),
       true,
       nullptr,
       [](const std::vector<uint8_t>&) -> Status { return Fail(Error::New("disk full")); },
       "disk full",
       {}},
  };
  for (Case& c : cases) {
    reset();
    // Runs after reset(), which would otherwise throw the scripted failure away together with the
    // old fake.
    if (c.script) c.script();
    // Wi-Fi differs from the eth0 primary passed to Apply, so restoring the old state and setting
    // the new one give different results below.
    dialer.setState(true, kWifi4, std::nullopt);  // what a failed apply must put back
    std::vector<uint8_t> seen;
    windowsBeforeApply before = c.before ? c.before : [&](const std::vector<uint8_t>& b) -> Status {
      seen = b;
      return {};
    };
    auto r =
        io.Run(c.withDNS ? conf.Apply(Context::Background(), c.plan, {.IPv4 = kEthPrimary}, before)
                         : conf.ApplyWithoutDNS(Context::Background(), c.plan,
                                                {.IPv4 = kEthPrimary}, before));
    // Changes() is compared instead of Calls(), so the reads that apply makes on the way do not
    // matter here.
    EXPECT_EQ(api->Changes(), c.changes) << c.where;
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.where;
      EXPECT_EQ(r.error().Message(), c.error) << c.where;
      EXPECT_TRUE(dialer.Active()) << c.where << ": the dialer is restored";
      EXPECT_EQ(dialer.binder()->Snapshot().IPv4, kWifi4) << c.where;
      continue;
    }
    ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
    EXPECT_EQ(dialer.binder()->Snapshot().IPv4, kEthPrimary) << c.where;
    // The bytes handed over before the first operation equal the finished handle's snapshot. A
    // caller can therefore store them ahead of time and still undo everything after being killed
    // halfway.
    EXPECT_EQ(text(seen), text(*(*r)->Snapshot())) << c.where << ": the callback's bytes";
    if (!c.withDNS) {
      // Without DNS there is nothing to revert for it and nothing about it in the snapshot, yet
      // the plan and the status still name the server.
      EXPECT_TRUE((*r)->dnsReverts().empty()) << c.where;
      EXPECT_EQ(text(seen).find("set_dns"), std::string::npos) << c.where;
      EXPECT_EQ((*r)->plan().DNS.Servers.size(), 1u) << c.where << ": the plan keeps its servers";
      EXPECT_EQ((*r)->NetworkConfigStatus().DNSServers, Strings{"10.7.0.2"}) << c.where;
    }
  }

  // A foreign row holds 0.0.0.0/1 first, so the written route never decides, and its rewrite
  // fails: everything is undone.
  reset();
  // reset() leaves the dialer as the last case set it, so it is switched off here to show that the
  // failed apply puts back "off".
  dialer.setState(false, std::nullopt, std::nullopt);
  api->AddRoute(
      {.Target = Pfx("0.0.0.0/1"), .Interface = {.Index = 2}, .Gateway = Ip("10.99.0.2")});
  // Apply writes four routes, three for the tunnel and one bypass. The fifth ReplaceRoute is
  // therefore the first rewrite by the check that follows, and that is the one made to fail.
  api->Script("ReplaceRoute", failed, 5);
  auto r = io.Run(conf.Apply(Context::Background(), veltoPlan(), {.IPv4 = kEthPrimary}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "verify windows VPN routes after apply: " + failed.Message());
  // The message gains a prefix, but the original error must still be found in the chain.
  EXPECT_TRUE(errors::Is(r.error(), failed));
  EXPECT_FALSE(dialer.Active());
  EXPECT_EQ(api->Routes().size(), 1u) << "only the foreign row is left";
  EXPECT_EQ(api->Get("velto0")->MTU[4], 1500u);
  EXPECT_TRUE(api->Get("velto0")->Addresses.empty());
  EXPECT_EQ(api->Changes().back(), "SetInterfaceMetric velto0#7 ipv4 0 auto=true");
}

TEST_F(HandleTest, RevertAndRestore) {
  std::shared_ptr<windowsNetworkHandle> h = apply();
  ASSERT_TRUE(h);
  const size_t all = 8;  // DNS, bypass, three routes, address, MTU, metric

  // Not found is done; of two real failures the first is returned and everything still runs.
  api->ClearCalls();
  api->Script("DeleteRoute", platform::WinErr(platform::kErrorElementNotFound));
  api->Script("SetInterfaceMTU", platform::WinErr(2));
  EXPECT_TRUE(h->Revert());
  EXPECT_EQ(api->Changes().size(), all);
  api->ClearCalls();
  Error first = Error::New("first"), second = Error::New("second");
  api->Script("DeleteRoute", first, 2);
  api->Script("DeleteAddress", second);
  // The previous revert switched the dialer off, so it has to be on again for the check below to
  // mean something.
  dialer.setState(true, kEthPrimary, std::nullopt);
  Status st = h->Revert();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), first));
  // The handle keeps its reverts after a run: this second Revert goes through the same eight
  // operations again.
  EXPECT_EQ(api->Changes().size(), all);
  EXPECT_FALSE(dialer.Active());

  // A cancelled context: every operation fails with it, the dialer still goes off.
  api->ClearCalls();
  dialer.setState(true, kEthPrimary, std::nullopt);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  st = h->RevertWithContext(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled));
  EXPECT_TRUE(api->Changes().empty()) << "the runner stops each one before the API";
  EXPECT_FALSE(dialer.Active());

  struct Case {
    const char* where;
    std::string data, error;
    // Shows whether the restore got as far as the dialer. Empty data and refused data leave it on,
    // while a valid list switches it off even when it has no entries.
    bool dialerAfter;
  } cases[] = {
      {"empty data: nothing, the dialer alone", "", "", true},
      {"no reverts: the dialer off", R"({"reverts":[]})", "", false},
      {"a forward operation refuses the whole snapshot",
       R"({"reverts":[{"kind":"set_mtu","interface":{"alias":"velto0"},"family":"ipv4","mtu":1500},{"kind":"replace_route","route":{"target":"0.0.0.0/1"}}]})",
       R"(unsupported windows snapshot operation "replace_route")", true},
      {"undecodable", "{\"reverts\":", "decode windows network snapshot: ", true},
  };
  for (const Case& c : cases) {
    api->ClearCalls();
    dialer.setState(true, kEthPrimary, std::nullopt);
    Status r = conf.RestoreSnapshot(Context::Background(), bytes(c.data));
    // Not even a read is expected. In the refused snapshot the first entry, set_mtu, is
    // acceptable, so zero calls show that the whole list is examined before any of it runs.
    EXPECT_TRUE(api->Calls().empty()) << c.where;
    EXPECT_EQ(dialer.Active(), c.dialerAfter) << c.where;
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.where;
    } else {
      ASSERT_FALSE(r) << c.where;
      // Only the beginning is compared, because the decoder's own text follows the prefix for
      // undecodable data.
      EXPECT_TRUE(r.error().Message().starts_with(c.error))
          << c.where << ": " << r.error().Message();
    }
  }
}

TEST_F(HandleTest, Reconfigure) {
  // The exception below has a hostname instead of a prefix, so apply has to ask this resolver for
  // the address of the bypass route.
  resolver.Set("vpn.example", {"203.0.113.7"});
  Plan plan = veltoPlan(
      {{.Hostname = "vpn.example", .Endpoint = "vpn.example:51820", .PublicKey = "peerkey"}});
  std::shared_ptr<windowsNetworkHandle> h = apply(plan);
  ASSERT_TRUE(h);
  const std::vector<netconfig::ResolvedEndpoint> eps{{"peerkey", "203.0.113.7:51820"}};

  // Equal in content, another record: the same-primary path repairs (the MTU was changed behind
  // our back) without looking the exceptions up again.
  api->Edit("velto0", [](auto& i) { i.MTU[4] = 1500; });
  // Switched off by hand, so that the state seen after Reconfigure must have been set by it.
  dialer.setState(false, std::nullopt, std::nullopt);
  api->ClearCalls();
  DefaultRoute same = kEthPrimary;
  auto r = io.Run(h->Reconfigure(Context::Background(), {.IPv4 = same}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BypassRoutesChanged, 0);
  EXPECT_FALSE(r->DNSChanged);
  EXPECT_EQ(r->ResolvedEndpoints, eps);
  // The one lookup was made by apply. A second one would mean that the same-primary path resolved
  // the names again.
  EXPECT_EQ(resolver.Lookups().size(), 1u);
  EXPECT_EQ(api->Changes(),
            (Strings{"SetInterfaceMTU velto0#7 ipv4 1420", "AddAddress velto0#7 10.7.0.1/30"}))
      << "the address is written on every pass";
  EXPECT_TRUE(dialer.Active()) << "set to the recorded state";

  // A new primary (another name, same index and gateway) giving the same bypass list: no route
  // operation, a repair, the new state recorded.
  api->ClearCalls();
  DefaultRoute renamed = kEthPrimary;
  // Only the name differs, and a bypass route consists of target, gateway and index. The list
  // therefore stays equal although the primary does not.
  renamed.IfName = "eth0-renamed";
  r = io.Run(h->Reconfigure(Context::Background(), {.IPv4 = renamed}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->BypassRoutesChanged, 0);
  EXPECT_FALSE(r->DNSChanged);
  EXPECT_EQ(api->Changes(), Strings{"AddAddress velto0#7 10.7.0.1/30"});
  EXPECT_EQ(h->primary().IPv4, renamed);
  EXPECT_EQ(h->controlPlaneBind(), (netconfig::controlPlaneBindState{true, {.IPv4 = renamed}}));
  EXPECT_EQ(h->NetworkConfigStatus().PrimaryInterface, "eth0-renamed");

  // The core repair fails after the bypass route moved: it stays moved, the rest is as before,
  // and the next Reconfigure replaces nothing and repairs again.
  api->ClearCalls();
  // The repair reads the MTU before deciding whether to write it, so failing the query stops the
  // repair after the bypass route has already been replaced.
  api->Script("GetInterfaceMTU", Error::New("mtu query"));
  r = io.Run(h->Reconfigure(Context::Background(), {.IPv4 = kWifi4}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "query windows ipv4 MTU: mtu query");
  // Bypass list and primary now disagree on purpose: the list follows what is in the table, while
  // the primary moves on when the whole call succeeds.
  EXPECT_EQ(bypass(h->bypassRoutes()), Strings{"203.0.113.7/32 via 10.98.0.2 #3"});
  EXPECT_EQ(h->primary().IPv4, renamed);
  EXPECT_EQ(dialer.binder()->Snapshot().IPv4, renamed) << "the dialer set back";
  // An empty error takes the scripted failure away again.
  api->Script("GetInterfaceMTU", {});
  api->ClearCalls();
  r = io.Run(h->Reconfigure(Context::Background(), {.IPv4 = kWifi4}));
  ASSERT_TRUE(r) << r.error().Message();
  // The wanted list is compared with the one recorded after the failed attempt, which already goes
  // through wlan0, so nothing counts as changed.
  EXPECT_EQ(r->BypassRoutesChanged, 0);
  EXPECT_FALSE(r->DNSChanged);
  EXPECT_EQ(api->Changes(), Strings{"AddAddress velto0#7 10.7.0.1/30"});
  EXPECT_EQ(h->primary().IPv4, kWifi4);
}

TEST_F(HandleTest, BypassRouteReplacementAndRollback) {
  const DefaultRoute v6{6, "eth0", 2, "fe80::1"};
  Error writeErr = Error::New("write refused"), deleteErr = Error::New("delete refused");
  // Each case installs one list of exceptions and then asks for another, possibly with another
  // primary. A failure has to leave the handle's list as it was before.
  struct Case {
    const char* where;
    std::vector<RouteException> installed, wanted;
    Primary primary;
    std::function<void()> script;
    std::string error;  // "" for success
    // Checked on success alone, so its value in the failing cases has no effect.
    int count;
    Strings changes, after;
    bool tableAgrees = true;  // false where a scripted delete left a row behind
  };
  std::vector<Case> cases = {
      {"no IPv4 primary: the IPv4 routes go",
       {Exc("203.0.113.7/32")},
       {Exc("203.0.113.7/32")},
       {.IPv6 = v6},
       nullptr,
       "",
       1,
       {"DeleteRoute 203.0.113.7/32 index=2 gateway=10.99.0.2"},
       {}},
      {"a new gateway: the old route deleted first (missing counts), then the new written",
       {Exc("203.0.113.7/32")},
       {Exc("203.0.113.7/32")},
       {.IPv4 = kWifi4},
       [&] { api->Script("DeleteRoute", platform::WinErr(platform::kErrorElementNotFound)); },
       "",
       1,
       {"DeleteRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "ReplaceRoute 203.0.113.7/32 index=3 gateway=10.98.0.2"},
       {"203.0.113.7/32 via 10.98.0.2 #3"},
       false},
      {"the second of three writes fails: the replaced route back, the first added deleted",
       {Exc("203.0.113.7/32")},
       {Exc("203.0.113.7/32"), Exc("198.51.100.2/32"), Exc("198.51.100.3/32")},
       {.IPv4 = kWifi4},
       [&] {
         api->Script("ReplaceRoute", writeErr, 2);
         api->Script("DeleteRoute", deleteErr, 2);
       },
       "write refused\ndelete refused",
       3,
       {"DeleteRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "ReplaceRoute 203.0.113.7/32 index=3 gateway=10.98.0.2",
        "ReplaceRoute 198.51.100.2/32 index=3 gateway=10.98.0.2",
        "ReplaceRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "DeleteRoute 203.0.113.7/32 index=3 gateway=10.98.0.2"},
       {"203.0.113.7/32 via 10.99.0.2 #2"},
       false},
      {"an obsolete route's delete fails: removed restored, replaced rewritten, added deleted",
       {Exc("203.0.113.7/32"), Exc("198.51.100.2/32"), Exc("198.51.100.3/32")},
       {Exc("203.0.113.7/32"), Exc("192.0.2.4/32")},
       {.IPv4 = kWifi4},
       [&] { api->Script("DeleteRoute", deleteErr, 3); },
       "delete refused",
       3,
       {"DeleteRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "ReplaceRoute 203.0.113.7/32 index=3 gateway=10.98.0.2",
        "ReplaceRoute 192.0.2.4/32 index=3 gateway=10.98.0.2",
        "DeleteRoute 198.51.100.2/32 index=2 gateway=10.99.0.2",
        "DeleteRoute 198.51.100.3/32 index=2 gateway=10.99.0.2",
        "ReplaceRoute 198.51.100.2/32 index=2 gateway=10.99.0.2",
        "ReplaceRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "DeleteRoute 192.0.2.4/32 index=3 gateway=10.98.0.2",
        "DeleteRoute 203.0.113.7/32 index=3 gateway=10.98.0.2"},
       {"203.0.113.7/32 via 10.99.0.2 #2", "198.51.100.2/32 via 10.99.0.2 #2",
        "198.51.100.3/32 via 10.99.0.2 #2"}},
      {"no exceptions: every bypass route deleted",
       {Exc("203.0.113.7/32"), Exc("198.51.100.2/32")},
       {},
       {.IPv4 = kEthPrimary},
       nullptr,
       "",
       2,
       {"DeleteRoute 203.0.113.7/32 index=2 gateway=10.99.0.2",
        "DeleteRoute 198.51.100.2/32 index=2 gateway=10.99.0.2"},
       {}},
      {"a new order: counted, but no route operation",
       {Exc("203.0.113.7/32"), Exc("198.51.100.2/32")},
       {Exc("198.51.100.2/32"), Exc("203.0.113.7/32")},
       {.IPv4 = kEthPrimary},
       nullptr,
       "",
       2,
       {},
       {"198.51.100.2/32 via 10.99.0.2 #2", "203.0.113.7/32 via 10.99.0.2 #2"}},
  };
  for (Case& c : cases) {
    reset();
    std::shared_ptr<windowsNetworkHandle> h = apply(veltoPlan(c.installed));
    ASSERT_TRUE(h) << c.where;
    const Strings before = bypass(h->bypassRoutes());
    api->ClearCalls();
    // Installed after apply and ClearCalls, so the scripted positions count the calls of the
    // update and not those of the apply.
    if (c.script) c.script();
    dialer.setState(false, std::nullopt, std::nullopt);
    auto r = update(*h, c.wanted, c.primary);
    EXPECT_EQ(api->Changes(), c.changes) << c.where;
    EXPECT_FALSE(dialer.Active()) << c.where << ": the dialer is not touched";
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.where;
      EXPECT_EQ(r.error().Message(), c.error) << c.where;
      EXPECT_EQ(bypass(h->bypassRoutes()), before) << c.where;
      // The plan must also keep its old exceptions, or a later Reconfigure would work from a list
      // that was never installed.
      EXPECT_EQ(h->plan().Exceptions.size(), c.installed.size()) << c.where;
    } else {
      ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
      EXPECT_EQ(r->BypassRoutesChanged, c.count) << c.where;
      EXPECT_FALSE(r->DNSChanged) << c.where;
      EXPECT_EQ(bypass(h->bypassRoutes()), c.after) << c.where;
      EXPECT_EQ(h->plan().Exceptions.size(), c.wanted.size()) << c.where;
      EXPECT_EQ(h->primary(), c.primary) << c.where;
    }
    // What the fake's table holds is what the handle lists.
    if (!c.tableAgrees) continue;
    Strings table;
    for (const windowsRoute& row : api->Routes()) {
      // A bypass row carries its index in InterfaceIndex. The tunnel's rows name their interface
      // through the reference and leave this field 0, so they drop out here.
      if (row.InterfaceIndex != 0) {
        table.push_back(row.Target.String() + " via " + row.Gateway.String() +
                        Sprintf(" #%d", row.InterfaceIndex));
      }
    }
    // Both sides are sorted because the table's order may differ from the handle's list, as when
    // the same routes are merely asked for in a new order.
    std::sort(table.begin(), table.end());
    Strings listed = bypass(h->bypassRoutes());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(table, listed) << c.where;
  }
}

TEST(RouteChecks, TableFunctions) {
  const windowsInterfaceRef tunnel{.Alias = "velto0", .LUID = 77, .Index = 7};
  // Puts the index and LUID into the Interface reference. An empty gw leaves the gateway unset,
  // which stands for an on-link route.
  auto row = [](std::string_view t, uint32_t index, std::string_view gw = "", uint64_t luid = 0,
                uint32_t metric = 0) {
    windowsRoute r{.Target = Pfx(t), .Interface = {.LUID = luid, .Index = index}, .Metric = metric};
    if (!gw.empty()) r.Gateway = Ip(gw);
    return r;
  };
  // Only the first row for the prefix decides; a LUID-only row is the tunnel's.
  EXPECT_EQ(windowsRouteTableInterface({row("0.0.0.0/1", 2), row("0.0.0.0/1", 7)}, Pfx("0.0.0.0/1"),
                                       "velto0", tunnel),
            "#2");
  // The row has index 0 and LUID 77. The LUID alone identifies the tunnel, so the answer is its
  // alias and not "#0".
  EXPECT_EQ(
      windowsRouteTableInterface({row("0.0.0.0/1", 0, "", 77)}, Pfx("0.0.0.0/1"), "velto0", tunnel),
      "velto0");
  EXPECT_EQ(windowsRouteTableInterface({row("0.0.0.0/2", 7)}, Pfx("0.0.0.0/1"), "velto0", tunnel),
            "");
  EXPECT_TRUE(windowsRouteMatchesInterface(row("0.0.0.0/1", 0, "", 77), tunnel));
  // When both sides have a LUID it decides: 78 against 77 is a mismatch even though the index is 7
  // on both.
  EXPECT_FALSE(windowsRouteMatchesInterface(row("0.0.0.0/1", 7, "", 78), tunnel));

  // On-link equals a 0.0.0.0 next hop; texts.
  windowsRoute onlink{.Target = Pfx("0.0.0.0/1"), .Interface = tunnel};
  EXPECT_TRUE(windowsRouteGatewaysEqual(onlink, row("0.0.0.0/1", 7, "0.0.0.0")));
  EXPECT_FALSE(windowsRouteGatewaysEqual(onlink, row("0.0.0.0/1", 7, "10.7.0.2")));
  // The text leaves the gateway out for an on-link route and adds the alias when the route has
  // one.
  EXPECT_EQ(windowsRouteActual(onlink), "index=7 interface=velto0");
  EXPECT_EQ(windowsRouteActual(row("0.0.0.0/1", 2, "10.99.0.2")), "via 10.99.0.2 index=2");
  EXPECT_EQ(windowsBypassRouteExpected({Pfx("203.0.113.7/32"), {}, 0}), "index=0");

  // The tunnel check and the bypass check read the table once per family.
  FakeNetworkAPI fake;
  // The fake lives on the stack, so the shared pointer gets a deleter that does nothing. It must
  // not be used after the fake is gone.
  auto api = std::shared_ptr<FakeNetworkAPI>(&fake, [](auto*) {});
  fake.AddRoute(row("0.0.0.0/1", 0, "0.0.0.0", 77));
  // This row is foreign by its interface and the next by its gateway. A bypass check has to look
  // past both to the matching third row.
  fake.AddRoute(row("203.0.113.7/32", 5, "10.1.1.1"));
  fake.AddRoute(row("203.0.113.7/32", 2, "10.99.9.9"));
  fake.AddRoute(row("203.0.113.7/32", 2, "10.99.0.2"));
  windowsRouteTableReader reader(api);
  Context ctx = Context::Background();
  auto c = windowsInterfaceRouteOperationActive(ctx, reader, onlink, tunnel);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->active);
  windowsBypassRoute b{Pfx("203.0.113.7/32"), Ip("10.99.0.2"), 2};
  c = windowsBypassRouteActive(ctx, reader, b);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->active) << "found after two foreign rows";
  EXPECT_EQ(c->actual, "via 10.99.0.2 index=2");
  c = windowsBypassRouteActive(ctx, reader, {Pfx("203.0.113.7/32"), Ip("10.99.0.3"), 2});
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->active);
  EXPECT_EQ(c->actual, "via 10.1.1.1 index=5") << "the first row's text";
  // Three checks of one family shared a single read, so they all judged the same table.
  EXPECT_EQ(fake.Calls(), Strings{"ListRoutes ipv4"});
  // A failed read fails every later check of that family in the pass.
  windowsRouteTableReader failing(api);
  // The first reader has already read the table once, so position 2 is the very next read, the one
  // made by the failing reader.
  fake.Script("ListRoutes", Error::New("table"), 2);
  EXPECT_FALSE(windowsBypassRouteActive(ctx, failing, b));
  // The API answers again from here on, yet the next check still fails, because the reader
  // remembers the failed read for its whole life.
  fake.Script("ListRoutes", {});
  EXPECT_FALSE(windowsInterfaceRouteOperationActive(ctx, failing, onlink, tunnel));

  // Best route: the longest prefix, then the lower metric, then the first row.
  struct Best {
    std::vector<windowsRoute> rows;
    int want;  // index into rows, -1 for none
  } best[] = {
      {{row("0.0.0.0/0", 2), row("203.0.113.7/32", 3)}, 1},
      {{row("0.0.0.0/0", 2, "", 0, 50), row("0.0.0.0/0", 3, "", 0, 10)}, 1},
      {{row("0.0.0.0/0", 2, "", 0, 10), row("0.0.0.0/0", 3, "", 0, 10)}, 0},
      {{row("10.0.0.0/8", 2)}, -1},
  };
  for (const Best& t : best) {
    auto got = windowsBestRouteForAddr(t.rows, Ip("203.0.113.7"));
    if (t.want < 0) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, t.rows[t.want]);
    }
  }

  // DNS settings: servers exact and ordered, domains without case, ignored when none expected.
  std::vector<OptAddr> s1{Ip("10.7.0.2"), Ip("1.1.1.1")}, s2{Ip("1.1.1.1"), Ip("10.7.0.2")};
  EXPECT_TRUE(windowsDNSSettingsSatisfied(s1, {"Corp.Example"}, s1, {"corp.example"}));
  // The actual settings come first and the expected ones second. "other" passes here because no
  // domain is expected, and fails in the last check, where corp.example is.
  EXPECT_TRUE(windowsDNSSettingsSatisfied(s1, {"other"}, s1, {}));
  EXPECT_FALSE(windowsDNSSettingsSatisfied(s2, {}, s1, {}));
  EXPECT_FALSE(windowsDNSSettingsSatisfied(s1, {"other"}, s1, {"corp.example"}));
}

TEST_F(HandleTest, RepairRulesOfMetricAndDNS) {
  Plan plan = veltoPlan();
  // Mixed case on purpose: the comparison ignores it, but a rewrite must use the plan's spelling.
  plan.DNS.SearchDomains = {"Corp.Example"};
  std::shared_ptr<windowsNetworkHandle> h = apply(plan);
  ASSERT_TRUE(h);
  struct Case {
    const char* where;
    std::function<void(FakeNetworkAPI::Interface&)> edit;
    Strings changes;  // besides the address, written on every pass
  } cases[] = {
      {"nothing to do", [](auto&) {}, {}},
      {"fixed metric expected, automatic on with the same number",
       [](auto& i) {
         // The number already equals the planned 1, so a comparison of numbers alone would miss
         // that the metric is automatic.
         i.Metric[4] = {1, true};
       },
       {"SetInterfaceMetric velto0#7 ipv4 1 auto=false"}},
      {"search domains differing only in case hold",
       [](auto& i) { i.DNS[4].SearchDomains = {"corp.EXAMPLE"}; },
       {}},
      {"another server order does not",
       [](auto& i) { i.DNS[4].Servers = {Ip("1.1.1.1")}; },
       {"SetDNS velto0#7 ipv4 servers=10.7.0.2 search=Corp.Example"}},
  };
  // The cases share one handle and one fake, so each starts from what the previous repair left and
  // edits a single setting.
  for (const Case& c : cases) {
    api->Edit("velto0", c.edit);
    api->ClearCalls();
    dialer.setState(false, std::nullopt, std::nullopt);
    auto r = io.Run(h->RepairSamePrimary(Context::Background()));
    ASSERT_TRUE(r) << c.where << ": " << r.error().Message();
    EXPECT_EQ(r->BypassRoutesChanged, 0) << c.where;
    EXPECT_TRUE(dialer.Active()) << c.where << ": the recorded state, also with nothing to do";
    // The address is written in each pass. Both lists are sorted, so the place of that write among
    // the others is left open.
    Strings want{"AddAddress velto0#7 10.7.0.1/30"};
    want.insert(want.end(), c.changes.begin(), c.changes.end());
    Strings got = api->Changes();
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << c.where;
  }

  // An automatic metric expected and present holds whatever its number.
  FakeNetworkAPI fake;
  fake.AddInterface("velto0", 7).Metric[4] = {40, true};
  // Built directly from one repair operation, without an apply. The expected number is 5 and the
  // fake holds 40. Both are automatic, where the system picks the number, so no write may follow.
  windowsNetworkHandle auto_({.api = std::shared_ptr<FakeNetworkAPI>(&fake, [](auto*) {}),
                              .clock = &clock,
                              .repairOps = {{.Kind = "set_metric",
                                             .Interface = {.Alias = "velto0", .Index = 7},
                                             .Family = "ipv4",
                                             .Metric = {5, true}}}});
  EXPECT_TRUE(io.Run(auto_.RepairSamePrimary(Context::Background())));
  EXPECT_TRUE(fake.Changes().empty());
}

TEST_F(HandleTest, StatusAndItsMissingRouteCache) {
  std::shared_ptr<windowsNetworkHandle> h = apply();
  ASSERT_TRUE(h);
  api->ClearCalls();
  // This first status reads the route table and starts the two-second life of the cached answer.
  engine::NetworkConfigStatus st = h->NetworkConfigStatus();
  EXPECT_EQ(st.Routes,
            (Strings{"0.0.0.0/1 dev velto0", "128.0.0.0/1 dev velto0", "10.7.0.2/32 dev velto0"}));
  EXPECT_TRUE(st.RouteMissing.empty());
  EXPECT_EQ(st.BypassRoutes, Strings{"203.0.113.7/32 index=2 gateway=10.99.0.2"});
  EXPECT_TRUE(st.DNSActive);
  EXPECT_EQ(st.DNSTargets, Strings{"velto0"});
  EXPECT_EQ(st.DNSPath, "tunnel");
  // The six are the metric, the MTU, the address and the three tunnel routes. The bypass and DNS
  // reverts are counted apart, and together they make the eight of the snapshot.
  EXPECT_EQ(st.RevertCommands, 6);
  EXPECT_EQ(st.BypassReverts, 1);
  EXPECT_EQ(st.DNSReverts, 1);
  EXPECT_EQ(st.PrimaryInterface, "eth0");

  // Within 2 s the table is not read again, even though a route went; after, it is.
  api->DeleteRoute(Context::Background(),
                   {.Target = Pfx("0.0.0.0/1"), .Interface = {.Alias = "velto0", .Index = 7}});
  // The route was deleted through the same fake, so its call is dropped before the log is checked
  // for new reads.
  api->ClearCalls();
  EXPECT_TRUE(h->NetworkConfigStatus().RouteMissing.empty());
  EXPECT_TRUE(api->Calls().empty());
  // Exactly two seconds already count as expired.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(h->NetworkConfigStatus().RouteMissing, Strings{"0.0.0.0/1 dev velto0 missing"});
  EXPECT_EQ(api->Calls(), Strings{"ListRoutes ipv4"});
  // Another list of routes is computed at once.
  std::vector<netconfig::Route> other{{Pfx("128.0.0.0/1"), {.Interface = "velto0"}}};
  // The clock has not moved since the last read, so the new read shows that the cached answer
  // holds for one list of routes and not for the handle as a whole.
  EXPECT_TRUE(h->missingInterfaceRoutesCached(api, other, {.Alias = "velto0", .Index = 7}).empty());
  EXPECT_EQ(api->Calls().size(), 2u);

  // A table that does not answer within 2 s: every route a probe error.
  clock.Advance(std::chrono::seconds(2));
  api->HoldListRoutes();
  // The status call blocks until its timeout, and the timeout depends on this thread moving the
  // clock, so the call has to run on another thread.
  auto pending = std::async(std::launch::async, [&] { return h->NetworkConfigStatus(); });
  // Waits until the read is really being held, so that the result below comes from the timeout and
  // not from an answer that arrived first.
  ASSERT_TRUE(testing::Eventually([&] { return api->ListRoutesWaiting() == 1; }));
  // The timer must be armed before the clock moves. Otherwise its two seconds would start at the
  // new time and pending.get() would wait forever.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(2));
  EXPECT_EQ(pending.get().RouteMissing,
            (Strings{"0.0.0.0/1 dev velto0 probe_error", "128.0.0.0/1 dev velto0 probe_error",
                     "10.7.0.2/32 dev velto0 probe_error"}));
  // Lets the held read finish, so that no thread is left waiting inside the fake.
  api->ReleaseListRoutes();

  // A 0.0.0.0/0 plan lists the halves; an endpoint without a key stands alone; without DNS
  // reverts DNS is not active.
  Plan wide;
  wide.Interface = {.Name = "velto0", .Addresses = {Pfx("10.7.0.1/30")}};
  wide.Routes = {{Pfx("0.0.0.0/0"), {.Interface = "velto0"}}};
  // This handle gets a plan but no reverts, which is why DNS shows as inactive and its revert
  // count is 0.
  windowsNetworkHandle bare(
      {.api = api,
       .clock = &clock,
       .plan = wide,
       .resolvedEndpoints = {{"", "198.51.100.1:51820"}, {"key", "198.51.100.2:51820"}}});
  st = bare.NetworkConfigStatus();
  EXPECT_EQ(st.Routes, (Strings{"0.0.0.0/1 dev velto0", "128.0.0.0/1 dev velto0"}));
  EXPECT_EQ(st.ResolvedEndpoints, (Strings{"198.51.100.1:51820", "key=198.51.100.2:51820"}));
  EXPECT_FALSE(st.DNSActive);
  EXPECT_EQ(st.DNSReverts, 0);
}

TEST_F(HandleTest, RouteTrace) {
  api->AddRoute({.Target = Pfx("0.0.0.0/0"),
                 .Interface = {.Index = 2},
                 .Gateway = Ip("10.99.0.2"),
                 .Metric = 100});
  std::shared_ptr<windowsNetworkHandle> h = apply();
  ASSERT_TRUE(h);
  Context ctx = Context::Background();
  struct Case {
    const char* addr;
    std::string iface;
    bool tunnel;
  } cases[] = {
      {"8.8.8.8", "velto0", true},
      {"203.0.113.7", "#2", false},
      {"::ffff:10.7.0.2", "velto0", true},
      {"2001:db8::1", "", false},
  };
  for (const Case& c : cases) {
    auto r = h->TraceRouteLookup(ctx, Ip(c.addr));
    if (c.iface.empty()) {
      EXPECT_FALSE(r) << c.addr;
      continue;
    }
    ASSERT_TRUE(r) << c.addr;
    EXPECT_EQ(r->Interface, c.iface) << c.addr;
    EXPECT_EQ(r->Tunnel, c.tunnel) << c.addr;
  }
  EXPECT_FALSE(h->TraceRouteLookup(ctx, std::nullopt)) << "the zero address";

  api->HoldListRoutes();
  auto pending =
      std::async(std::launch::async, [&] { return h->TraceRouteLookup(ctx, Ip("8.8.8.8")); });
  // The same sequence as in the status test: the read is held first, then the timer is armed, and
  // then the clock moves.
  ASSERT_TRUE(testing::Eventually([&] { return api->ListRoutesWaiting() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(2));
  // A trace that times out is an error, unlike the status, which still returns and marks its
  // routes with probe_error.
  EXPECT_FALSE(pending.get());
  api->ReleaseListRoutes();
}

}  // namespace
}  // namespace velto::packetnet
