/*
 * Runs a table of trace requests through the service's status view and compares the whole JSON
 * answer, so a field that appears, vanishes or moves fails its case. Each case gets a fresh
 * fixture: a fake runtime is installed and scripted if the case has one, then the state is
 * arranged, then the store is synced, and only then is the trace taken. The fake's call log, cut
 * down to its trace calls, shows which questions reached the runtime and in what form.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/service_fixture.h"

namespace velto::control {
namespace {

using testing::FakeRuntime;
using testing::MakeFakeRuntime;
using testing::ServiceFixture;
namespace fakecap = testing::fakecap;

using MakeFunc = std::function<std::shared_ptr<FakeRuntime>()>;

TEST(TraceServiceTest, Table) {
  struct Case {
    const char* where;
    std::string target;
    // The runtime with its capabilities; none at all when `make` is empty.
    MakeFunc make;
    // Sets the fake's canned answers. Runs only when `make` is set, with the runtime's mutex
    // already held by the loop.
    std::function<void(FakeRuntime&)> script;
    // Runs after the runtime is installed and before the store is synced, so a case can write the
    // stored state here or replace the installed runtime state.
    std::function<void(ServiceFixture&)> arrange;
    std::string want;                  // the decision's JSON
    // Only calls that begin with "Trace", in call order; compared only when the fixture holds a
    // fake runtime.
    std::vector<std::string> lookups;  // the runtime's calls
  };
  // Writes straight into the controller's status, under its mutex. The lookup cases need it to
  // report "packet-runtime"; the local proxy case leaves it out and reports "disconnected" as its
  // strategy.
  auto connected_veltovpn = [](ServiceFixture& f) {
    std::lock_guard lk(f.controller->mu);
    f.controller->status.TunnelState = "connected";
    f.controller->status.TunnelKind = "veltovpn";
  };
  // With both capabilities the runtime is asked for its own decision first and for a route second,
  // as the order in `lookups` shows.
  const MakeFunc kBoth = MakeFakeRuntime<fakecap::Tracer, fakecap::RouteLookup>;
  const MakeFunc kLookupOnly = MakeFakeRuntime<fakecap::RouteLookup>;
  const MakeFunc kBare = MakeFakeRuntime<>;
  // Sets a route but not trace_answers, so the runtime is asked for a decision, gives none, and
  // the trace goes on to the route lookup if the target is an address.
  auto silent_with_route = [](FakeRuntime& rt) {
    rt.live_route = {.Interface = "velto0", .Tunnel = true};
    rt.live_route_found = true;
  };
  // The target comes back in the JSON exactly as given, spaces and brackets included, while the
  // lookup gets a normalized address: " [2001:db8::1]:443 " is looked up as "2001:db8::1", yet its
  // route_input stays "domain".
  const std::vector<Case> cases = {
      {"nothing running",
       "example.test",
       nullptr,
       nullptr,
       nullptr,
       R"({"target":"example.test","route":"direct","route_input":"domain",)"
       R"("runtime_state":"disconnected","tunnel_strategy":"disconnected"})",
       {}},
      {"a runtime's own answer keeps its runtime state; empty fields come from the status",
       "example.test",
       kBoth,
       [](FakeRuntime& rt) {
         // The status arranged below says "connected", so "reconfiguring" in the answer proves
         // that the runtime's value wins. The runtime kind and selected node are left empty here
         // and come out as "veltovpn" and "n7".
         rt.trace_decision = {.Target = "example.test",
                              .Route = "direct",
                              .RouteRule = "geosite:cn",
                              .DNSAction = "system",
                              .RuntimeState = "reconfiguring",
                              .TunnelStrategy = "packet-runtime"};
         rt.trace_answers = true;
       },
       [&](ServiceFixture& f) {
         connected_veltovpn(f);
         f.WriteState([](state::PersistentState& st) {
           st.Catalog.Nodes = {state::Node{.ID = "n7", .Name = "Seven"}};
           st.SelectedNodeID = "n7";
         });
       },
       R"({"target":"example.test","route":"direct","route_rule":"geosite:cn",)"
       R"("dns_action":"system","runtime_state":"reconfiguring","runtime_kind":"veltovpn",)"
       R"("selected_node_id":"n7","tunnel_strategy":"packet-runtime"})",
       {"TraceDecision example.test"}},
      {"a bracketed IPv6 target with a port is looked up like the bare address",
       " [2001:db8::1]:443 ",
       kBoth,
       silent_with_route,
       connected_veltovpn,
       R"({"target":" [2001:db8::1]:443 ","route":"veltovpn","route_source":"live_route",)"
       R"("route_input":"domain","runtime_state":"connected","runtime_kind":"veltovpn",)"
       R"("live_route_interface":"velto0","tunnel_strategy":"packet-runtime"})",
       {"TraceDecision  [2001:db8::1]:443 ", "TraceRouteLookup 2001:db8::1"}},
      {"the bare address",
       "2001:db8::1",
       kBoth,
       silent_with_route,
       connected_veltovpn,
       R"({"target":"2001:db8::1","route":"veltovpn","route_source":"live_route",)"
       R"("route_input":"ip","runtime_state":"connected","runtime_kind":"veltovpn",)"
       R"("live_route_interface":"velto0","tunnel_strategy":"packet-runtime"})",
       {"TraceDecision 2001:db8::1", "TraceRouteLookup 2001:db8::1"}},
      {"an IPv4-mapped address is looked up as IPv4",
       "::ffff:192.0.2.1",
       kLookupOnly,
       nullptr,
       connected_veltovpn,
       R"({"target":"::ffff:192.0.2.1","route":"veltovpn","route_input":"ip",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","tunnel_strategy":"packet-runtime"})",
       {"TraceRouteLookup 192.0.2.1"}},
      {"a host name gets no live route",
       "example.test:443",
       kBoth,
       silent_with_route,
       connected_veltovpn,
       R"({"target":"example.test:443","route":"veltovpn","route_input":"domain",)"
       R"("runtime_state":"connected","runtime_kind":"veltovpn","tunnel_strategy":"packet-runtime"})",
       {"TraceDecision example.test:443"}},
      {"the local proxy alone: the general trace, no live route",
       "192.0.2.1",
       kBare,
       nullptr,
       [](ServiceFixture& f) {
         // Edits a copy and installs that, leaving the published state object untouched. The copy
         // still carries the bare fake installed by the loop.
         auto rt = std::make_shared<runtimeState>(*f.svc->runtimes().runtime());
         rt->source = "profile";
         rt->target = "p1";
         rt->protocol = "veltosocks";
         f.svc->runtimes().setRuntime(rt);
       },
       R"({"target":"192.0.2.1","route":"direct","route_input":"ip",)"
       R"("runtime_state":"connected","tunnel_strategy":"disconnected"})",
       {}},
      {"the kill switch blocks a LAN address while LAN access is off",
       "192.168.1.10",
       nullptr,
       nullptr,
       [](ServiceFixture& f) {
         // With nothing running the address would go direct, so the answer keeps "direct" as
         // matched_route and reports "block" as the route.
         f.WriteState([](state::PersistentState& st) {
           st.KillSwitch = {.Enabled = true, .Mode = "on", .AllowLAN = false};
         });
       },
       R"({"target":"192.168.1.10","route":"block","matched_route":"direct",)"
       R"("route_fallback":"kill-switch-lan-disabled","route_source":"kill_switch",)"
       R"("route_input":"ip","runtime_state":"disconnected","tunnel_strategy":"disconnected"})",
       {}},
      {"and lets it through while LAN access is on",
       "192.168.1.10",
       nullptr,
       nullptr,
       [](ServiceFixture& f) {
         f.WriteState([](state::PersistentState& st) {
           // Only AllowLAN differs from the case before, and the matched route, fallback and
           // source fields drop out of the JSON.
           st.KillSwitch = {.Enabled = true, .Mode = "on", .AllowLAN = true};
         });
       },
       R"({"target":"192.168.1.10","route":"direct","route_input":"ip",)"
       R"("runtime_state":"disconnected","tunnel_strategy":"disconnected"})",
       {}},
  };
  for (const Case& c : cases) {
    ServiceFixture f;
    ASSERT_TRUE(f.Start());
    if (c.make) {
      f.runtime = c.make();
      auto rt = std::make_shared<runtimeState>();
      rt->source = "node";
      rt->protocol = "veltovpn";
      rt->runtime = f.runtime;
      f.svc->runtimes().setRuntime(rt);
      if (c.script) {
        std::lock_guard lk(f.runtime->mu);
        c.script(*f.runtime);
      }
    }
    if (c.arrange) c.arrange(f);
    // `arrange` may have written the store directly; the sync brings the selected node and the
    // kill switch into the service's state before the trace reads it.
    f.svc->syncStateFromStoreBestEffort();
    EXPECT_EQ(json::Marshal(f.svc->status().Trace(c.target)), c.want) << c.where;
    if (f.runtime) {
      std::vector<std::string> traced;
      for (const std::string& call : f.runtime->log.Calls()) {
        if (call.starts_with("Trace")) traced.push_back(call);
      }
      EXPECT_EQ(traced, c.lookups) << c.where;
    }
  }
}

}  // namespace
}  // namespace velto::control
