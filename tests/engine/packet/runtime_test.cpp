// The packet runtime: its close order and once-only result, and what each capability answers
// with a WireGuard-like process, a veltovpn-like process and none.
#include "engine/packet/runtime.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/field_copy.h"
#include "state/diagnostics.h"
#include "state/results.h"
#include "support/fake_dialers.h"
#include "support/fake_packet_parts.h"
#include "support/io_loop.h"

namespace velto::packet {
namespace {

using velto::testing::FakeCallLog;
using velto::testing::FakeNetwork;
using velto::testing::FakeProcess;
using velto::testing::FakeTunnel;
using velto::testing::MakeFakeNetwork;
using velto::testing::MakeFakeProcess;
namespace fakecap = velto::testing::fakecap;
namespace fakenet = velto::testing::fakenet;
namespace fakeproc = velto::testing::fakeproc;

// The blocking close and the awaited one (each process's own, then the revert and the tunnel's
// close on the blocking side) take the same steps; either form later returns the first result.
TEST(PacketRuntime, CloseOrderAndItsOneResult) {
  // Declared before the runtimes, which are given its pool, so that it outlives them.
  velto::testing::IoLoop io;
  using closeForm = std::function<velto::Status(daemonRuntime&)>;
  const closeForm blocking = [](daemonRuntime& rt) { return rt.Close(); };
  // Drives the awaitable to its end on the loop, which gives it the same signature as the blocking
  // close.
  const closeForm awaited = [&](daemonRuntime& rt) { return io.Run(rt.CloseAsync()); };
  // Each row closes with one form and then asks the other, so the stored result has to be shared
  // between the two forms and not kept by each.
  const struct {
    const char* name;
    closeForm first, later;
  } cases[] = {{"blocking", blocking, awaited}, {"awaited", awaited, blocking}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCallLog order;
    auto tunnel = std::make_shared<FakeTunnel>("Velto");
    auto first = MakeFakeProcess(), second = MakeFakeProcess();
    first->on_close = [&] { order.Record("process 1"); };
    second->on_close = [&] { order.Record("process 2"); };
    auto net = MakeFakeNetwork();
    int hooks = 0;
    // The hook and the processes' callbacks write to locals of this loop body, which are declared
    // before the runtime and so outlive it.
    daemonRuntime rt(
        tunnel,
        [&] {
          ++hooks;
          order.Record("hook");
        },
        &io.pool());
    rt.AttachNetwork(net);
    rt.AddProcess(first);
    rt.AddProcess(second);
    EXPECT_EQ(rt.TunnelName(), "Velto");
    EXPECT_TRUE(rt.Listeners().empty());
    EXPECT_TRUE(c.first(rt));
    // Processes close in the reverse of the order they were added: 1 then 2 went in, so 2 then 1
    // come out. The hook runs after both. The revert does not write to this log and is counted
    // separately below.
    EXPECT_EQ(order.Calls(), (std::vector<std::string>{"process 2", "process 1", "hook"}));
    EXPECT_EQ(net->revert.runs, 1);
    EXPECT_TRUE(tunnel->ClosedDevice());  // still held: closed after the revert
    // The second close only returns the result: the counts that follow stay at one for the hook,
    // the process and the revert.
    EXPECT_TRUE(c.later(rt));
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(first->log.Count("Close"), 1);
    EXPECT_EQ(net->revert.runs, 1);

    // Every step runs; the first error (the process's) is the result, every time.
    auto failing = MakeFakeProcess();
    // Both the process and the revert are made to fail. The process closes earlier, so its error
    // is the one to be returned, and the revert's must not replace it.
    failing->close_error = Error::New("process close failed");
    auto bad_net = MakeFakeNetwork();
    bad_net->revert_error = Error::New("revert failed");
    auto held = std::make_shared<FakeTunnel>("Velto");
    // A null hook is allowed; the close goes on without one.
    daemonRuntime broken(held, nullptr, &io.pool());
    broken.AttachNetwork(bad_net);
    broken.AddProcess(failing);
    // DropTunnel hands back the shared pointer and gives up the runtime's own hold. That is why
    // the close below leaves this tunnel's Close count at 0, where the first runtime closed its
    // device.
    EXPECT_EQ(broken.DropTunnel(), held);  // a started runtime no longer holds its tunnel
    velto::Status st = c.first(broken);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "process close failed");
    // The revert still ran after the process had failed, so an early error does not cut the close
    // short.
    EXPECT_EQ(bad_net->revert.runs, 1);
    EXPECT_EQ(held->log.Count("Close"), 0);
    velto::Status again = c.later(broken);
    ASSERT_FALSE(again);
    // Compares the whole error, not only its message, and the process was not closed again to get
    // it.
    EXPECT_EQ(again.error(), st.error());
    EXPECT_EQ(failing->log.Count("Close"), 1);
  }
}

TEST(PacketRuntime, CapabilitiesByProcess) {
  velto::testing::IoLoop io;
  // The template arguments choose which capabilities a fake process offers. The runtime has to
  // find them by asking each process, and a capability that none offers gives the fallback answers
  // in the table below.
  auto wg = MakeFakeProcess<fakeproc::WireGuardDNS, fakecap::HandshakeWait, fakecap::EndpointSwitch,
                            fakeproc::LANReload>();
  wg->wireguard_dns = {"10.64.0.1", "fd00::1"};
  wg->network_revision = 7;
  auto vpn = MakeFakeProcess<fakecap::StreamDialer, fakecap::TunnelLookup, fakecap::SplitReload,
                             fakecap::VeltoVPNReload, fakecap::Totals>();
  vpn->tunnel_dialer = std::make_shared<velto::testing::FakeStreamDialer>();
  vpn->lookup_answer = {"192.0.2.9"};
  vpn->totals = {.Available = true, .Unit = "payload", .Uploaded = 5};

  // In handshake, lan and switched an empty string stands for success and other text is the exact
  // error. In lookup the text is either the first address found or the error. The two WireGuard
  // rows differ only in lan, so of these calls only the LAN reload needs the network handle.
  struct Case {
    std::string where;
    std::shared_ptr<FakeProcess> process;
    bool network;
    std::vector<std::string> dns;
    bool dialer;
    std::string lookup, handshake, lan, switched;
    uint64_t revision;
    bool totals;
  } cases[] = {
      {"wireguard",
       wg,
       true,
       {"10.64.0.1:53", "[fd00::1]:53"},
       false,
       "VeltoVPN tunnel DNS is unavailable",
       "",
       "",
       "",
       7,
       false},
      {"wireguard without a network handle",
       wg,
       false,
       {"10.64.0.1:53", "[fd00::1]:53"},
       false,
       "VeltoVPN tunnel DNS is unavailable",
       "",
       "wireguard network handle is not available",
       "",
       7,
       false},
      {"veltovpn",
       vpn,
       true,
       {},
       true,
       "192.0.2.9",
       "wireguard process cannot verify handshake",
       "wireguard process not found",
       "wireguard process cannot switch endpoint",
       0,
       true},
      {"no process",
       nullptr,
       true,
       {},
       false,
       "VeltoVPN tunnel DNS is unavailable",
       "wireguard process cannot verify handshake",
       "wireguard process not found",
       "wireguard process cannot switch endpoint",
       0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    daemonRuntime rt(std::make_shared<FakeTunnel>("Velto"), nullptr);
    if (c.network) rt.AttachNetwork(MakeFakeNetwork());
    if (c.process) rt.AddProcess(c.process);
    // The first two rows share one process and its log, so the count is taken before the call and
    // compared afterwards, rather than expected to be zero.
    const int lan_calls = c.process ? c.process->log.Count("ReloadLocalNetwork protected") : 0;
    EXPECT_EQ(rt.TunnelDNSServers(), c.dns);
    EXPECT_EQ(rt.TunnelStreamDialer() != nullptr, c.dialer);
    Result<std::vector<std::string>> ips =
        io.Run(rt.TunnelLookupIP(Context::Background(), "node.example", false));
    EXPECT_EQ(ips ? ips->front() : ips.error().Message(), c.lookup);
    velto::Status hs = io.Run(rt.WaitWireGuardHandshake(Context::Background()));
    EXPECT_EQ(hs ? "" : hs.error().Message(), c.handshake);
    // The missing handle and the missing process give different errors. The veltovpn row has a
    // network but no process that can reload the LAN, so it answers "wireguard process not found".
    velto::Status lan = rt.ReloadWireGuardLAN(Context::Background(), "protected");
    EXPECT_EQ(lan ? "" : lan.error().Message(), c.lan);
    if (!c.network && c.process) {
      // Refused before any process is asked.
      EXPECT_EQ(c.process->log.Count("ReloadLocalNetwork protected"), lan_calls);
    }
    velto::Status sw = rt.SwitchWireGuardEndpoint(Context::Background(), 1, 0);
    EXPECT_EQ(sw ? "" : sw.error().Message(), c.switched);
    // The revision comes from the WireGuard process, 7 here with or without a network handle, and
    // is 0 when no process supplies one.
    EXPECT_EQ(rt.WireGuardNetworkRevision(), c.revision);
    EXPECT_EQ(rt.TrafficTotals().Available, c.totals);
    EXPECT_EQ(rt.TunnelTCPFailoverTotal(), 0u);
    // Neither fake includes the DNS repair capability, so there is no result at all, as opposed to
    // a result with zero counts.
    EXPECT_FALSE(rt.RepairDNSRouter());
  }

  // Without a handle the network capabilities give their empty answers.
  daemonRuntime bare(std::make_shared<FakeTunnel>("Velto"), nullptr);
  // Marshalling the converted status tests all its fields at once: any field that was set would
  // appear between the braces.
  EXPECT_TRUE(
      json::Marshal(fieldcopy::As<state::NetworkConfigStatus>(bare.NetworkConfigStatus())) == "{}");
  EXPECT_FALSE(bare.DialControl());
  EXPECT_FALSE(bare.ProbeDialControl());
  EXPECT_EQ(bare.NetworkDialer(), nullptr);
  // The second value tells whether there is an answer, which separates an absent generation from a
  // real one of 0.
  EXPECT_EQ(bare.ClockEgressGeneration().first, 0u);
  EXPECT_FALSE(bare.ClockEgressGeneration().second);
  EXPECT_FALSE(bare.SubscribeEgressChange([] {}).second);
  EXPECT_FALSE(bare.SubscribeNetworkRefresh([] {}).second);
  EXPECT_EQ(bare.WireGuardEndpointEvents([](const WireGuardEndpointEvent&) {}), nullptr);
  EXPECT_FALSE(bare.WireGuardEndpointFamilyUnavailable("192.0.2.1:51820"));
  // ... and the handle's own with one.
  auto net = MakeFakeNetwork<fakecap::NetworkConfig, fakecap::Control, fakecap::ClockEgress,
                             fakecap::EgressChange, fakecap::NetworkRefresh>();
  net->network_config.Interface = "Velto";
  net->clock_egress_generation = 3;
  net->dial_control = [](std::string_view, std::string_view, int) { return velto::Status{}; };
  // Attached to a runtime that has already given its empty answers, which must not be remembered:
  // the same calls now reach the handle.
  bare.AttachNetwork(net);
  EXPECT_EQ(bare.NetworkConfigStatus().Interface, "Velto");
  EXPECT_TRUE(bare.DialControl());
  // The handle sets only the ordinary dial control. The probe's is looked up on its own and does
  // not fall back to it.
  EXPECT_FALSE(bare.ProbeDialControl());
  EXPECT_EQ(bare.ClockEgressGeneration().first, 3u);
  EXPECT_TRUE(bare.SubscribeEgressChange([] {}).second);
  EXPECT_TRUE(bare.SubscribeNetworkRefresh([] {}).second);
}

// Two rules for several processes side by side: a reload stops at the first error, while a DNS
// repair goes through them and merges what they report.
TEST(PacketRuntime, ReloadsWalkTheProcessesAndDNSRepairsCombine) {
  using Reloading =
      fakeproc::Mix<fakecap::SplitReload, fakecap::VeltoVPNReload, fakeproc::DNSRepair>;
  auto a = std::make_shared<Reloading>(), b = std::make_shared<Reloading>();
  auto c = MakeFakeProcess<fakecap::SplitReload, fakecap::VeltoVPNReload>();
  // The first process changes something without error and the second fails without a change, so
  // the pair expected below can only come from combining the two.
  a->reload_result = {true, Error()};
  b->reload_result = {false, Error::New("reload failed")};
  a->dns_repair = engine::DNSRepairResult{
      .Result = "already_ok", .TransportsReset = 1, .InflightInterrupted = 2};
  b->dns_repair =
      engine::DNSRepairResult{.Result = "repaired", .TransportsReset = 3, .InflightInterrupted = 4};
  daemonRuntime rt(std::make_shared<FakeTunnel>("Velto"), nullptr);
  rt.AddProcess(a);
  rt.AddProcess(b);
  rt.AddProcess(c);
  // After a the result is changed, with no error; b adds no change but an error, which ends the
  // walk. The caller gets true together with b's error, and so learns that part of the reload took
  // effect.
  auto [changed, err] = rt.ReloadSplit(Context::Background(), {});
  EXPECT_TRUE(changed);  // the changes so far come back with the first error
  EXPECT_EQ(err.Message(), "reload failed");
  auto [vchanged, verr] = rt.ReloadVeltoVPN(Context::Background(), {});
  EXPECT_TRUE(vchanged);
  EXPECT_EQ(verr.Message(), "reload failed");
  EXPECT_EQ(c->log.Count("ReloadSplit "), 0);  // the walk stopped before it
  EXPECT_EQ(c->log.Count("ReloadVeltoVPN  "), 0);
  // Log entries are matched with their trailing space, which stays when the argument is empty.
  // This count of 1 shows that the text is spelled as the fakes record it, so the 0 for c above
  // means it was not called.
  EXPECT_EQ(a->log.Count("ReloadSplit "), 1);
  std::optional<engine::DNSRepairResult> dns = rt.RepairDNSRouter();
  ASSERT_TRUE(dns);
  // The counts add up, 1 + 3 = 4 and 2 + 4 = 6, and "repaired" wins over the "already_ok" reported
  // first. The third process has no repair capability and is passed over.
  EXPECT_EQ(json::Marshal(fieldcopy::As<state::DNSRepairResult>(*dns)),
            R"({"result":"repaired","transports_reset":4,"inflight_interrupted":6})");
}

}  // namespace
}  // namespace velto::packet

namespace velto::packet {
namespace {

// A decision comes from the processes and a live route from the network handle, so the two are set
// up separately.
TEST(PacketRuntime, TraceDecisionAndRouteLookupAreForwarded) {
  using Tracing = fakeproc::Mix<fakecap::Tracer>;
  // Both are tracers, but only one is told to answer; the other reports that it does not know the
  // target.
  auto silent = std::make_shared<Tracing>(), answering = std::make_shared<Tracing>();
  answering->trace_decision = {.Target = "site.test", .Route = "proxy"};
  answering->trace_answers = true;
  auto wg = MakeFakeProcess<fakeproc::WireGuardDNS>();
  const auto addr = boost::asio::ip::make_address("192.0.2.1");

  // A WireGuard runtime, and one whose first tracer does not know the target.
  daemonRuntime wireguard(std::make_shared<FakeTunnel>("Velto"), nullptr);
  wireguard.AddProcess(wg);
  // With no tracer among the processes and no network handle attached, both calls report not found
  // through the second value.
  EXPECT_FALSE(wireguard.TraceDecision("site.test").second);
  EXPECT_FALSE(wireguard.TraceRouteLookup(Context::Background(), addr).second);

  daemonRuntime rt(std::make_shared<FakeTunnel>("Velto"), nullptr);
  // The order matters: a process that cannot trace comes first, then a tracer without an answer,
  // and last the one that knows. The lookup has to get past both to return "proxy".
  rt.AddProcess(wg);
  rt.AddProcess(silent);
  rt.AddProcess(answering);
  auto [d, found] = rt.TraceDecision("site.test");
  EXPECT_TRUE(found);
  EXPECT_EQ(d.Route, "proxy");
  // Shows that the silent tracer was really asked and its refusal did not end the search.
  EXPECT_EQ(silent->log.Count("TraceDecision site.test"), 1);

  auto net = MakeFakeNetwork<fakecap::RouteLookup>();
  net->live_route = {.Interface = "eth0"};
  net->live_route_found = true;
  // Until this point the runtime has no source for a live route; the tracing processes do not
  // supply one.
  rt.AttachNetwork(net);
  auto [route, known] = rt.TraceRouteLookup(Context::Background(), addr);
  EXPECT_TRUE(known);
  EXPECT_EQ(route.Interface, "eth0");
  // The handle was asked once, for the same address that the caller passed in.
  EXPECT_EQ(net->log.Count("TraceRouteLookup 192.0.2.1"), 1);
}

}  // namespace
}  // namespace velto::packet
