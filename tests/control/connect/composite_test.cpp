/*
 * Pins down how a runtime built from a packet part and a companion proxy part divides its work,
 * using fake parts made with chosen capabilities. A table of operations runs through one loop that
 * builds the composite three ways: the capable part in its own position, no capable part, and the
 * capable part in the wrong position. The remaining tests cover behaviour that involves both parts
 * or the service above them: tracing through a started service, listeners, close order with joined
 * errors, and the adding of traffic counts. Position matters throughout, because the constructor
 * takes the packet part first and the proxy part second.
 */
#include "control/connect/composite_runtime.h"

#include <gtest/gtest.h>

#include "support/fake_dialers.h"
#include "support/fakeruntime.h"
#include "support/io_loop.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using velto::testing::FakeRuntime;
using velto::testing::MakeFakeRuntime;
namespace cap = velto::testing::fakecap;

using Part = std::shared_ptr<FakeRuntime>;
using Check = std::function<void(compositeRuntime&)>;

// One row per operation: a part made with the capability and scripted, what the composite then
// answers, and what it answers when the part it forwards to lacks the capability (the same
// capability on the other part must not be used instead).
struct Row {
  // Only labels failures through SCOPED_TRACE; the calls themselves are fixed inside the two
  // checks, so a new row needs both of them written out.
  std::string op;
  // True puts the capable part in the constructor's second position, the proxy part; false puts it
  // in the first, the packet part.
  bool proxy_side;
  std::function<Part()> with;
  // The fallback check runs twice per row, on two different composites, so it must not depend on
  // anything an earlier run left behind.
  Check forwarded, fallback;
};

// The lookup checks keep a reference to `io`, so the loop must outlive the returned rows.
std::vector<Row> Rows(velto::testing::IoLoop& io) {
  // One dialer is captured by both the factory and its check, so the row can compare pointers and
  // prove that the composite hands out the part's own object. The captures hold shared ownership,
  // which keeps it alive after this function returns.
  auto dialer = std::make_shared<velto::testing::FakeStreamDialer>();
  return {
      {"NetworkMonitorError", true,
       [] {
         Part p = MakeFakeRuntime<cap::MonitorError>();
         p->monitor_error = Error::New("monitor stopped");
         return p;
       },
       [](compositeRuntime& c) { EXPECT_EQ(c.NetworkMonitorError().Message(), "monitor stopped"); },
       [](compositeRuntime& c) { EXPECT_FALSE(c.NetworkMonitorError()); }},
      {"RepairNetworkMonitor", true,
       [] {
         Part p = MakeFakeRuntime<cap::MonitorRepair>();
         // The pair is the outcome and its error; an empty Error means that nothing went wrong.
         p->repair_result = {true, Error()};
         return p;
       },
       [](compositeRuntime& c) {
         EXPECT_TRUE(c.RepairNetworkMonitor(Context::Background()).first);
       },
       [](compositeRuntime& c) {
         auto [repaired, err] = c.RepairNetworkMonitor(Context::Background());
         // A missing capability is reported as not repaired and without an error, so a caller can
         // tell it from a repair that was tried and failed. The two pair-returning reloads below
         // follow the same rule.
         EXPECT_FALSE(repaired);
         EXPECT_FALSE(err);
       }},
      {"RuntimeDiagnostics", true,
       [] {
         Part p = MakeFakeRuntime<cap::ProxyDiagnostics>();
         p->proxy_diagnostics.TCPCandidates = 3;
         return p;
       },
       [](compositeRuntime& c) { EXPECT_EQ(c.RuntimeDiagnostics().TCPCandidates, 3); },
       [](compositeRuntime& c) { EXPECT_EQ(c.RuntimeDiagnostics().TCPCandidates, 0); }},
      {"TunnelName", false,
       [] {
         Part p = MakeFakeRuntime<cap::Name>();
         p->tunnel_name = "velto0";
         return p;
       },
       [](compositeRuntime& c) { EXPECT_EQ(c.TunnelName(), "velto0"); },
       [](compositeRuntime& c) { EXPECT_EQ(c.TunnelName(), ""); }},
      {"TunnelDNSServers", false,
       [] {
         Part p = MakeFakeRuntime<cap::DNSServers>();
         p->tunnel_dns = {"198.19.0.2:53"};
         return p;
       },
       [](compositeRuntime& c) {
         EXPECT_EQ(c.TunnelDNSServers(), std::vector<std::string>{"198.19.0.2:53"});
       },
       [](compositeRuntime& c) { EXPECT_TRUE(c.TunnelDNSServers().empty()); }},
      {"TunnelLookupIP", false,
       [] {
         Part p = MakeFakeRuntime<cap::TunnelLookup>();
         p->lookup_answer = {"203.0.113.9"};
         return p;
       },
       [&io](compositeRuntime& c) {
         // The lookup is awaitable, so the loop has to run it to completion before there is a
         // result to inspect.
         auto r = io.Run(c.TunnelLookupIP(Context::Background(), "ip.example", false));
         ASSERT_TRUE(r);
         EXPECT_EQ(*r, std::vector<std::string>{"203.0.113.9"});
       },
       [&io](compositeRuntime& c) {
         auto r = io.Run(c.TunnelLookupIP(Context::Background(), "ip.example", false));
         // Here the fallback is an error and not an empty answer, which could be taken for a name
         // with no addresses. The assertion ends the check before error() is read from a
         // successful result.
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().Message(), "VeltoVPN tunnel DNS is unavailable");
       }},
      {"TunnelStreamDialer", false,
       [dialer] {
         Part p = MakeFakeRuntime<cap::StreamDialer>();
         p->tunnel_dialer = dialer;
         return p;
       },
       [dialer](compositeRuntime& c) { EXPECT_EQ(c.TunnelStreamDialer(), dialer); },
       [](compositeRuntime& c) { EXPECT_EQ(c.TunnelStreamDialer(), nullptr); }},
      {"TunnelTCPPreferredChanges", false,
       [] { return MakeFakeRuntime<cap::TunnelTCPPreferred>(); },
       [](compositeRuntime& c) { EXPECT_TRUE(c.TunnelTCPPreferredChanges([] {})); },
       [](compositeRuntime& c) { EXPECT_FALSE(c.TunnelTCPPreferredChanges([] {})); }},
      {"TunnelTCPFailoverTotal", false,
       [] {
         Part p = MakeFakeRuntime<cap::TunnelTCPFailover>();
         p->tcp_failover_total = 7;
         return p;
       },
       [](compositeRuntime& c) {
         EXPECT_EQ(c.TunnelTCPFailoverTotal(), 7u);
         // A runtime that only counts failovers moves its upstream that often.
         EXPECT_EQ(c.TunnelUpstreamRevision(), 7u);
       },
       [](compositeRuntime& c) {
         EXPECT_EQ(c.TunnelTCPFailoverTotal(), 0u);
         EXPECT_EQ(c.TunnelUpstreamRevision(), 0u);
       }},
      {"TunnelUpstreamRevision", false,
       [] {
         // Both capabilities are present with different numbers to show which one wins: the part's
         // own revision, 9, is the answer and the failover count, 7, is ignored. The count serves
         // as the revision only when the part has no revision of its own, as in the row above.
         Part p = MakeFakeRuntime<cap::UpstreamRevision, cap::TunnelTCPFailover>();
         p->upstream_revision = 9;
         p->tcp_failover_total = 7;
         return p;
       },
       [](compositeRuntime& c) { EXPECT_EQ(c.TunnelUpstreamRevision(), 9u); },
       [](compositeRuntime& c) { EXPECT_EQ(c.TunnelUpstreamRevision(), 0u); }},
      {"SubscribeNetworkRefresh", false, [] { return MakeFakeRuntime<cap::NetworkRefresh>(); },
       [](compositeRuntime& c) { EXPECT_TRUE(c.SubscribeNetworkRefresh([] {}).second); },
       [](compositeRuntime& c) {
         auto [unsubscribe, ok] = c.SubscribeNetworkRefresh([] {});
         EXPECT_FALSE(ok);
         // Even a refused subscription returns something callable, so callers can unsubscribe
         // without looking at the flag. The assertion stops the check before an empty callable
         // would be invoked.
         ASSERT_TRUE(unsubscribe);
         unsubscribe();
       }},
      {"ReloadSplit", false,
       [] {
         Part p = MakeFakeRuntime<cap::SplitReload>();
         p->reload_result = {true, Error()};
         return p;
       },
       [](compositeRuntime& c) { EXPECT_TRUE(c.ReloadSplit(Context::Background(), {}).first); },
       [](compositeRuntime& c) {
         auto [reloaded, err] = c.ReloadSplit(Context::Background(), {});
         EXPECT_FALSE(reloaded);
         EXPECT_FALSE(err);
       }},
      {"ReloadVeltoVPN", false,
       [] {
         Part p = MakeFakeRuntime<cap::VeltoVPNReload>();
         // The same scripted field serves the split reload, but each factory grants just one of
         // the two capabilities, so a call forwarded to the wrong reload would not pass here.
         p->reload_result = {true, Error()};
         return p;
       },
       [](compositeRuntime& c) { EXPECT_TRUE(c.ReloadVeltoVPN(Context::Background(), {}).first); },
       [](compositeRuntime& c) {
         auto [reloaded, err] = c.ReloadVeltoVPN(Context::Background(), {});
         EXPECT_FALSE(reloaded);
         EXPECT_FALSE(err);
       }},
      {"ReloadWireGuardLAN", false, [] { return MakeFakeRuntime<cap::WireGuardLANReload>(); },
       [](compositeRuntime& c) {
         EXPECT_TRUE(c.ReloadWireGuardLAN(Context::Background(), "direct"));
       },
       [](compositeRuntime& c) {
         Status st = c.ReloadWireGuardLAN(Context::Background(), "direct");
         // This reload returns a bare Status with no separate flag for "not done", so lack of
         // support has to surface as an error.
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().Message(), "wireguard runtime does not support local network reload");
       }},
      {"WaitWireGuardHandshake", false, [] { return MakeFakeRuntime<cap::HandshakeWait>(); },
       [](compositeRuntime& c) {
         EXPECT_TRUE(velto::testing::AwaitOnLoop(c.WaitWireGuardHandshake(Context::Background())));
       },
       [](compositeRuntime& c) {
         Status st = velto::testing::AwaitOnLoop(c.WaitWireGuardHandshake(Context::Background()));
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().Message(), "wireguard packet runtime cannot verify handshake");
       }},
      {"WireGuard endpoint switch", false,
       [] {
         // One capability covers four calls, so they share a row and must forward or fall back
         // together.
         Part p = MakeFakeRuntime<cap::EndpointSwitch>();
         p->network_revision = 4;
         p->family_unavailable = true;
         return p;
       },
       [](compositeRuntime& c) {
         EXPECT_TRUE(c.WireGuardEndpointEvents([](const packet::WireGuardEndpointEvent&) {}));
         EXPECT_EQ(c.WireGuardNetworkRevision(), 4u);
         EXPECT_TRUE(c.WireGuardEndpointFamilyUnavailable("[2001:db8::1]:51820"));
         // The last argument, 4, matches the revision scripted on the part. In the fallback check
         // the same 4 is passed while the composite reports revision 0, and the error must name
         // the missing support.
         EXPECT_TRUE(c.SwitchWireGuardEndpoint(Context::Background(), 1, 4));
       },
       [](compositeRuntime& c) {
         EXPECT_FALSE(c.WireGuardEndpointEvents([](const packet::WireGuardEndpointEvent&) {}));
         EXPECT_EQ(c.WireGuardNetworkRevision(), 0u);
         EXPECT_FALSE(c.WireGuardEndpointFamilyUnavailable("[2001:db8::1]:51820"));
         Status st = c.SwitchWireGuardEndpoint(Context::Background(), 1, 4);
         ASSERT_FALSE(st);
         EXPECT_EQ(st.error().Message(), "wireguard packet runtime cannot switch endpoint");
       }},
      {"TraceDecision", false,
       [] {
         Part p = MakeFakeRuntime<cap::Tracer>();
         p->trace_decision.RouteRule = "DOMAIN-SUFFIX,example";
         // Supplies the second half of the returned pair, which tells a real decision from the
         // blank one given when nothing answered.
         p->trace_answers = true;
         return p;
       },
       [](compositeRuntime& c) {
         auto [decision, answered] = c.TraceDecision("www.example");
         EXPECT_TRUE(answered);
         EXPECT_EQ(decision.RouteRule, "DOMAIN-SUFFIX,example");
       },
       [](compositeRuntime& c) {
         auto [decision, answered] = c.TraceDecision("www.example");
         EXPECT_FALSE(answered);
         EXPECT_EQ(decision.RouteRule, "");
       }},
  };
}

TEST(CompositeRuntimeTest, EveryOperationForwardsToItsPartOrFallsBack) {
  // Declared before the rows are built, so it is still alive whenever a check uses the reference
  // it captured.
  velto::testing::IoLoop io;
  for (const Row& row : Rows(io)) {
    SCOPED_TRACE(row.op);
    // The capable part is made once per row and used in two composites in turn, each of which is
    // destroyed at the end of its block.
    Part with = row.with();
    Part bare = MakeFakeRuntime();
    {
      SCOPED_TRACE("with the capability");
      compositeRuntime c(row.proxy_side ? bare : with, row.proxy_side ? with : bare);
      row.forwarded(c);
    }
    {
      SCOPED_TRACE("without it");
      compositeRuntime c(MakeFakeRuntime(), MakeFakeRuntime());
      row.fallback(c);
    }
    {
      SCOPED_TRACE("only on the other part");
      // Swaps the positions used in the first block. For TunnelName the part scripted with
      // "velto0" now sits on the proxy side, and the composite must still answer an empty name.
      compositeRuntime c(row.proxy_side ? with : bare, row.proxy_side ? bare : with);
      row.fallback(c);
    }
  }
}

// The service traces through whatever runtime runs: with a packet tunnel and its companion proxy,
// the packet part's own decision is the answer, not the general trace.
TEST(CompositeRuntimeTest, ServiceTraceTakesThePacketPartsDecision) {
  velto::testing::ServiceFixture f;
  ASSERT_TRUE(f.Start());
  Part packet_part = MakeFakeRuntime<cap::Tracer>();
  packet_part->trace_decision = {
      .Target = "www.example", .Route = "veltovpn", .RouteRule = "DOMAIN-SUFFIX,example"};
  packet_part->trace_answers = true;
  auto rt = std::make_shared<runtimeState>();
  rt->source = "node";
  rt->protocol = "veltovpn";
  rt->runtime = std::make_shared<compositeRuntime>(packet_part, MakeFakeRuntime());
  // Installing the record is what makes the service's trace reach the composite, so it has to
  // happen before Trace is called.
  f.svc->runtimes().setRuntime(rt);
  state::TraceDecision d = f.svc->status().Trace("www.example");
  EXPECT_EQ(d.RouteRule, "DOMAIN-SUFFIX,example");
  std::vector<std::string> traced;
  // Keeps only the trace calls, so other calls logged on the part don't matter. Comparing the
  // whole list then proves that the part was asked exactly once and by no other call starting with
  // "Trace".
  for (const std::string& call : packet_part->log.Calls()) {
    if (call.starts_with("Trace")) traced.push_back(call);
  }
  EXPECT_EQ(traced, std::vector<std::string>{"TraceDecision www.example"});
}

TEST(CompositeRuntimeTest, ListenersAreTheCompanionsOnly) {
  Part packet_part = MakeFakeRuntime(), proxy_part = MakeFakeRuntime();
  // The packet part is given a listener as well, so a composite that merged both lists would
  // return two rows and fail the size check.
  packet_part->listeners = {{"tun", "socks5", "10.0.0.1:1"}};
  proxy_part->listeners = {{"local-socks", "socks5", "127.0.0.1:1080"}};
  compositeRuntime c(packet_part, proxy_part);
  auto rows = c.Listeners();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "local-socks");
  EXPECT_EQ(c.PacketPart(), packet_part);
  EXPECT_EQ(c.ProxyPart(), proxy_part);
}

TEST(CompositeRuntimeTest, CloseOrderAndErrors) {
  // An empty `want` stands for success. When both parts fail, the expected text is the two
  // messages on separate lines, with the proxy's first.
  struct Case {
    std::string where;
    Error proxy_err, packet_err;
    std::string want;
  } cases[] = {
      {"both succeed", Error(), Error(), ""},
      {"both fail, proxy first", Error::New("proxy close"), Error::New("packet close"),
       "proxy close\npacket close"},
      {"a failing proxy close still closes the packet part", Error::New("proxy close"), Error(),
       "proxy close"},
      {"packet alone fails", Error(), Error::New("packet close"), "packet close"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    // The mutex and the list are declared before the parts because the close callbacks refer to
    // them; locals are destroyed in reverse order, so they outlast the callbacks.
    std::mutex mu;
    std::vector<std::string> order;
    Part packet_part = MakeFakeRuntime(), proxy_part = MakeFakeRuntime();
    packet_part->close_error = k.packet_err;
    proxy_part->close_error = k.proxy_err;
    packet_part->on_close = [&] {
      std::lock_guard lk(mu);
      order.push_back("packet");
    };
    proxy_part->on_close = [&] {
      std::lock_guard lk(mu);
      order.push_back("proxy");
    };
    compositeRuntime c(packet_part, proxy_part);
    Status st = c.Close();
    // Checked in each case, including those where the proxy close fails: an early return after
    // that error would leave only "proxy" in the list. It is read without the lock, which relies
    // on both callbacks having finished when Close returns.
    EXPECT_EQ(order, (std::vector<std::string>{"proxy", "packet"}));
    EXPECT_TRUE(packet_part->Closed());
    if (k.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), k.want);
      if (k.proxy_err) {
        // Matching text is not enough: the joined error must still be recognisable as each
        // original cause, so callers can test for either one.
        EXPECT_TRUE(errors::Is(st.error(), k.proxy_err));
      }
      if (k.packet_err) {
        EXPECT_TRUE(errors::Is(st.error(), k.packet_err));
      }
    }
  }
}

TEST(CompositeRuntimeTest, TrafficTotals) {
  // The expected answer whenever a combined figure would mislead. All four fields are compared
  // against it, so a partial count left beside a false Available also fails.
  const traffic::Totals unavailable{};
  // Makes a part that has a counter, even if that counter reports nothing usable. This differs
  // from a part with no counter: beside a packet count of 10 and 20, a companion with an
  // unavailable counter makes the total unavailable, while one without a counter leaves 10 and 20
  // as they are.
  auto counting = [](traffic::Totals t) {
    Part p = MakeFakeRuntime<cap::Totals>();
    p->totals = t;
    return p;
  };
  struct Case {
    std::string where;
    Part packet_part, proxy_part;
    // Payload counts add up: 10 and 20 with 1 and 2 give 11 and 22. An inner_ip count on the
    // packet part stands alone at 10 and 20, and a payload count beside a companion's inner_ip
    // count gives no total, since the units differ.
    traffic::Totals want;
  } cases[] = {
      {"packet part without a counter", MakeFakeRuntime(), counting({true, "payload", 1, 2}),
       unavailable},
      {"inner_ip counted alone",
       counting({true, "inner_ip", 10, 20}),
       counting({true, "payload", 1, 2}),
       {true, "inner_ip", 10, 20}},
      {"payload added",
       counting({true, "payload", 10, 20}),
       counting({true, "payload", 1, 2}),
       {true, "payload", 11, 22}},
      {"companion unavailable", counting({true, "payload", 10, 20}), counting({}), unavailable},
      {"companion in another unit", counting({true, "payload", 10, 20}),
       counting({true, "inner_ip", 1, 2}), unavailable},
      {"companion without a counter",
       counting({true, "payload", 10, 20}),
       MakeFakeRuntime(),
       {true, "payload", 10, 20}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.where);
    compositeRuntime c(k.packet_part, k.proxy_part);
    traffic::Totals got = c.TrafficTotals();
    EXPECT_EQ(got.Available, k.want.Available);
    EXPECT_EQ(got.Unit, k.want.Unit);
    EXPECT_EQ(got.Uploaded, k.want.Uploaded);
    EXPECT_EQ(got.Downloaded, k.want.Downloaded);
  }
}

}  // namespace
}  // namespace velto::control
