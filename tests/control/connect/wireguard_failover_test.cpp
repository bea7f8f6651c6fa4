// WireGuard endpoint failover of a live record on the fake runtime and guard: the switch target,
// the in-place switch with its guard steps, the watcher's memory across network revisions, and a
// switch giving way to a connect command.
#include <gtest/gtest.h>

#include <future>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "control/connect/wireguard.h"
#include "log/diaglog/diaglog.h"
#include "support/io_loop.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using namespace std::chrono_literals;
namespace fakecap = velto::testing::fakecap;
using packet::WireGuardEndpointEvent;
using packet::WireGuardEndpointFailure;
using velto::testing::Eventually;

// The tests refer to these by position from 0, while the log counts from 1: a switch to position 1
// is logged as "candidate=2/3".
const std::vector<std::string> kThree = {"192.0.2.1:51820", "192.0.2.2:51820", "192.0.2.3:51820"};

// The live record is built by hand instead of being launched, so no watcher runs unless a test
// starts one. Handle() calls the failure handler directly on the caller's thread and passes the
// same mem each time, so what one failure marked as tried is still there for the next. The
// accessors then read the record, the fake's call log and the daemon log.
class FailoverFixture {
 public:
  explicit FailoverFixture(std::vector<std::string> candidates = kThree, bool kill_switch = true)
      : candidates_(std::move(candidates)) {
    c.f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = "wireguard";
      st.KillSwitch.Enabled = kill_switch;
    });
    EXPECT_TRUE(c.Start());
    engine = velto::testing::MakeFakeRuntime<fakecap::EndpointSwitch>();
    // Event() defaults to the same 7, so its events count as current. Changing only one of the two
    // would turn every default event into a stale one.
    engine->network_revision = 7;
    rt = std::make_shared<runtimeState>();
    rt->source = "node";
    rt->nodeID = "101";
    rt->protocol = "wireguard";
    rt->runtime = engine;
    // The record gets a context of its own; cancelling it ends a watcher started on the record,
    // while the service keeps running.
    auto [ctx, cancel] = Context::WithCancel(Bg());
    rt->ctx = ctx;
    rt->cancel = cancel;
    rt->wireGuardCandidates = candidates_;
    // The record is in use on the first candidate; its index is not set here, and the tests rely
    // on it starting at 0.
    rt->wireGuardEndpoints = {candidates_.front()};
    // The record is published only once it is complete. From here on other threads may see it, so
    // the accessors below read its changing fields under the runtime lock.
    c.f.svc->runtimes().setRuntime(rt);
  }

  packet::WireGuardEndpointSwitcher& sw() {
    // The dereference relies on the engine having been made with the EndpointSwitch capability;
    // for a runtime without it there would be no switcher to refer to.
    return *packet::As<packet::WireGuardEndpointSwitcher>(engine.get());
  }
  WireGuardEndpointEvent Event(int failed,
                               WireGuardEndpointFailure kind = WireGuardEndpointFailure::Peer,
                               uint64_t revision = 7) {
    // The failed argument is a position in the candidate list and is not range-checked. Revision
    // and kind can be overridden to build stale or unknown events.
    return {candidates_[static_cast<size_t>(failed)], revision, kind};
  }
  void Handle(const WireGuardEndpointEvent& ev) {
    handleWireGuardEndpointFailure(c.f.svc->connectHost(), rt, sw(), ev, mem);
  }
  int Index() {
    int i = 0;
    // The lambda ignores its argument and reads the fixture's own rt. After a test has replaced
    // the live record, this still reports the old one, which is what the replaced-record row
    // needs. The lock matters because a handler may be running on another thread.
    c.f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { i = rt->wireGuardCandidateIndex; });
    return i;
  }
  uint64_t ExitIPProbes() {
    uint64_t n = 0;
    // This is a running counter, so tests compare it with a value read before the event or ask for
    // a lower bound.
    c.f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { n = rt->exitIPGeneration; });
    return n;
  }
  std::vector<std::string> Switches() {
    std::vector<std::string> out;
    for (const std::string& call : engine->log.Calls()) {
      // Each entry carries the target's position and the network revision:
      // "SwitchWireGuardEndpoint 1 7" is a switch to position 1 at revision 7.
      if (call.starts_with("SwitchWireGuardEndpoint")) out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> FailoverLines() {
    std::vector<std::string> out;
    for (const std::string& l : c.f.LogLines()) {
      // The filter is wide on purpose of the exact comparisons: a line of any level that mentions
      // wireguard is included, so an unexpected one fails the test as well.
      if (l.find("wireguard") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  ConnectFixture c;
  std::shared_ptr<FakeRuntime> engine;
  std::shared_ptr<runtimeState> rt;
  wireGuardFailoverMemory mem;

 private:
  std::vector<std::string> candidates_;
};

TEST(WireGuardFailoverTest, NextCandidateRules) {
  // By position: 0 and 2 are IPv4, 1 is IPv4 mapped into IPv6, 3 is IPv6 and 4 is a host name
  // whose family is unknown.
  const std::vector<std::string> mixed = {"192.0.2.1:1", "[::ffff:192.0.2.2]:1", "192.0.2.3:1",
                                          "[2001:db8::4]:1", "wg.example:1"};
  // The search starts behind current and wraps around. For a family failure at 0, positions 1 and
  // 2 are IPv4 too, so 3 is chosen, and 4 once 3 has been tried. For one at 3, the host name at 4
  // is passed over and the search wraps to 0, which is known to be IPv4.
  struct Row {
    std::string name;
    int current;
    WireGuardEndpointFailure kind;
    std::set<int> tried;
    std::vector<std::string> unavailable;
    int want;
  } rows[] = {
      {"the next position", 0, WireGuardEndpointFailure::Peer, {0}, {}, 1},
      {"tried ones are skipped", 0, WireGuardEndpointFailure::Peer, {0, 1, 2}, {}, 3},
      {"the list wraps around", 3, WireGuardEndpointFailure::Peer, {3, 4}, {}, 0},
      // A family failure of an IPv4 endpoint looks only at the others; mapped ones are IPv4,
      // a host name is not.
      {"family of IPv4", 0, WireGuardEndpointFailure::Family, {0}, {}, 3},
      {"family of IPv6", 3, WireGuardEndpointFailure::Family, {3}, {}, 0},
      {"family of IPv4, IPv6 tried", 0, WireGuardEndpointFailure::Family, {0, 3}, {}, 4},
      {"the socket cannot use the family",
       0,
       WireGuardEndpointFailure::Peer,
       {0},
       {"[::ffff:192.0.2.2]:1", "192.0.2.3:1"},
       3},
      {"nothing left", 0, WireGuardEndpointFailure::Peer, {0, 1, 2, 3, 4}, {}, -1},
  };
  for (const Row& r : rows) {
    // The predicate plays the part of a socket that cannot use an address. It compares whole
    // strings, so a row has to spell an endpoint exactly as the list does.
    auto unavailable = [&](const std::string& e) {
      return std::find(r.unavailable.begin(), r.unavailable.end(), e) != r.unavailable.end();
    };
    EXPECT_EQ(nextWireGuardEndpointCandidate(mixed, r.current, r.kind, r.tried, unavailable),
              r.want)
        << r.name;
  }
}

TEST(WireGuardFailoverTest, ASuccessfulSwitchMovesTheRecordAndNarrowsTheGuard) {
  FailoverFixture t;
  // The revision is read before the event, so the later check can demand that a switch raises it
  // by exactly one.
  const uint64_t rev = t.c.f.svc->runtimes().runtimeRevision();
  t.Handle(t.Event(0));
  EXPECT_EQ(t.Switches(), std::vector<std::string>{"SwitchWireGuardEndpoint 1 7"});
  EXPECT_EQ(t.Index(), 1);
  EXPECT_EQ(t.c.f.svc->runtimes().runtimeRevision(), rev + 1);
  EXPECT_EQ(t.FailoverLines(),
            std::vector<std::string>{"INFO wireguard upstream switched candidate=2/3 reason=peer"});
  // Both endpoints while the peer moves, the new one alone afterwards.
  EXPECT_EQ(t.c.f.guard.EndpointLists(),
            (std::vector<std::vector<std::string>>{{kThree[0], kThree[1]}, {kThree[1]}}));
  EXPECT_TRUE(t.c.f.guard.last_state.Enabled);
  EXPECT_GE(t.ExitIPProbes(), 1u) << "the new exit is probed";
}

TEST(WireGuardFailoverTest, WhatASwitchLeavesWhenItCannotBeMade) {
  struct Row {
    std::string name;
    std::function<void(FailoverFixture&)> script;
    // This is a plain function pointer, so only lambdas without captures fit; the shared first
    // lambda converts to it for that reason.
    WireGuardEndpointEvent (*event)(FailoverFixture&);
    std::vector<std::string> switches;
    std::vector<std::vector<std::string>> guard_lists;
    std::vector<std::string> lines;
    std::set<int> tried;
    bool record_replaced = false;
  };
  // Fields a row leaves out stay empty and are still compared. The first three rows thus demand
  // that a rejected event causes no switch, no guard call and no log line, and does not even mark
  // the failed endpoint as tried.
  auto first = [](FailoverFixture& t) { return t.Event(0); };
  const Row rows[] = {
      {.name = "an event of an older revision",
       .event = [](FailoverFixture& t) { return t.Event(0, WireGuardEndpointFailure::Peer, 6); },
       .tried = {}},
      {.name = "an unknown failure kind",
       .event = [](FailoverFixture& t) { return t.Event(0, WireGuardEndpointFailure{3}); },
       .tried = {}},
      {.name = "a failed endpoint that is not the one in use",
       .event = [](FailoverFixture& t) { return t.Event(2); },
       .tried = {}},
      {.name = "the network changed during the switch: the candidate stays eligible",
       .script =
           [](FailoverFixture& t) {
             // The guard steps equal those of a failed switch: both endpoints, then the old one
             // alone. The difference is in the memory: here tried is {0}, so position 1 can be
             // picked again, while a refused switch leaves {0, 1}.
             t.engine->wireguard_error = packet::ErrWireGuardNetworkChanged;
           },
       .event = first,
       .switches = {"SwitchWireGuardEndpoint 1 7"},
       .guard_lists = {{kThree[0], kThree[1]}, {kThree[0]}},
       .lines = {"INFO wireguard candidate switch aborted candidate=2/3 reason=network_changed"},
       .tried = {0}},
      {.name = "a switch that fails",
       .script = [](FailoverFixture& t) { t.engine->wireguard_error = Error::New("peer refused"); },
       .event = first,
       .switches = {"SwitchWireGuardEndpoint 1 7"},
       .guard_lists = {{kThree[0], kThree[1]}, {kThree[0]}},
       .lines = {"INFO wireguard candidate failed candidate=2/3 reason=switch"},
       .tried = {0, 1}},
      {.name = "a guard that cannot widen: the old endpoint's guard comes back",
       .script =
           [](FailoverFixture& t) {
             t.c.f.guard.on_enable = [&t](const Context&) -> std::optional<killswitch::Outcome> {
               // The call being answered is already in the log, so a count of 1 means the first
               // one, the widening. Later calls return nullopt and get the fake's normal answer,
               // which lets the old endpoint's guard be restored. No switch is attempted, yet the
               // candidate counts as tried.
               if (t.c.f.guard.log.Count("Enable") == 1) {
                 return killswitch::Outcome{{.Guard = "error"}, Error::New("filter refused")};
               }
               return std::nullopt;
             };
           },
       .event = first,
       .guard_lists = {{kThree[0], kThree[1]}, {kThree[0]}},
       .lines = {"WARN prepare wireguard endpoint guard for switch failed"},
       .tried = {0, 1}},
      {.name = "a record replaced during the switch is left alone",
       .script =
           [](FailoverFixture& t) {
             // The hook swaps the live record in the middle of the switch and then reports
             // success. The handler has to notice that its record is no longer the live one: it
             // neither moves the index nor narrows the guard, so only the widened list is seen.
             t.engine->on_switch = [&t](const Context&, int, uint64_t) -> Status {
               t.c.f.svc->runtimes().setRuntime(std::make_shared<runtimeState>());
               return {};
             };
           },
       .event = first,
       .switches = {"SwitchWireGuardEndpoint 1 7"},
       .guard_lists = {{kThree[0], kThree[1]}},
       .tried = {0},
       .record_replaced = true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FailoverFixture t;
    if (r.script) r.script(t);
    // The count is taken before the event, so the comparison below shows that no exit probe was
    // started when the record did not move.
    const uint64_t probes = t.ExitIPProbes();
    t.Handle(r.event(t));
    EXPECT_EQ(t.Switches(), r.switches);
    EXPECT_EQ(t.c.f.guard.EndpointLists(), r.guard_lists);
    EXPECT_EQ(t.FailoverLines(), r.lines);
    EXPECT_EQ(t.mem.tried, r.tried);
    EXPECT_EQ(t.Index(), 0) << "the record keeps its endpoint";
    EXPECT_EQ(t.rt->wireGuardEndpoints, std::vector<std::string>{kThree[0]});
    EXPECT_EQ(t.ExitIPProbes(), probes);
    if (r.record_replaced) {
      EXPECT_NE(t.c.f.svc->runtimes().runtime(), t.rt);
    } else {
      EXPECT_EQ(t.c.f.svc->runtimes().runtime(), t.rt);
    }
  }
}

// The switch waits 5 s of the service's clock for the new endpoint's handshake.
TEST(WireGuardFailoverTest, ASwitchWithoutHandshakeFailsAfterFiveSeconds) {
  FailoverFixture t;
  t.engine->on_switch = [](const Context& ctx, int, uint64_t) -> Status {
    ctx.Wait();
    return Fail(ctx.Err());
  };
  const MonoTime t0 = t.c.f.clock.Monotonic();
  // The handler blocks in the switch until the clock moves, so it needs a thread of its own.
  auto handled = std::async(std::launch::async, [&] { t.Handle(t.Event(0)); });
  // The switch's 5 s are armed once it runs (the guard's own 5 s come and go before it).
  ASSERT_TRUE(Eventually([&] { return t.Switches().size() == 1; }));
  ASSERT_TRUE(t.c.f.clock.WaitForTimersAt(t0 + 5s, 1));
  t.c.f.clock.Advance(5s);
  // Joining the handler comes before the checks, because mem is written on its thread without a
  // lock.
  handled.get();
  EXPECT_EQ(
      t.FailoverLines(),
      std::vector<std::string>{"INFO wireguard candidate failed candidate=2/3 reason=handshake"});
  // A timeout marks the candidate as tried, just like a refused switch; only the logged reason
  // differs, handshake instead of switch.
  EXPECT_EQ(t.mem.tried, (std::set<int>{0, 1}));
  EXPECT_EQ(t.Index(), 0);
}

// Through the watcher: stale events are dropped, the "no usable alternative" line comes once per
// network revision, and a new revision makes every candidate eligible again.
TEST(WireGuardFailoverTest, TheWatcherForgetsTriedCandidatesWhenTheNetworkChanges) {
  FailoverFixture t({"192.0.2.1:51820", "192.0.2.2:51820"}, false);
  // The error stays set for the whole test, so each switch that is attempted fails and the record
  // remains on candidate 1.
  t.engine->wireguard_error = Error::New("peer refused");
  startWireGuardEndpointWatcher(t.c.f.svc->connectHost(), t.rt);
  // The first event may be fired only once the watcher has subscribed; before that there is no
  // subscriber for it to reach.
  ASSERT_TRUE(Eventually([&] { return t.engine->EndpointSubscribers() == 1; }));
  const std::string kNoAlternative =
      "INFO wireguard endpoint failed with no usable alternative candidate=1/2 reason=peer";
  t.engine->FireEndpointEvent({"192.0.2.1:51820", 6, WireGuardEndpointFailure::Peer});  // stale
  t.engine->FireEndpointEvent({"192.0.2.1:51820", 7, WireGuardEndpointFailure::Peer});
  ASSERT_TRUE(t.c.f.WaitForLog("INFO wireguard candidate failed candidate=2/2 reason=switch"));
  // Two events have been fired but only one switch was made, and it carries revision 7: the event
  // of revision 6 caused none.
  EXPECT_EQ(t.Switches(), std::vector<std::string>{"SwitchWireGuardEndpoint 1 7"});
  // Both tried: nothing left, said once.
  t.engine->FireEndpointEvent({"192.0.2.1:51820", 7, WireGuardEndpointFailure::Peer});
  ASSERT_TRUE(t.c.f.WaitForLog(kNoAlternative));
  // This repeats the exhausted case at the same revision; the count of the line at the end must
  // still be 1.
  t.engine->FireEndpointEvent({"192.0.2.1:51820", 7, WireGuardEndpointFailure::Peer});
  {
    // The runtime moves to revision 8 before the event that carries 8 is fired, so the event is
    // current when it is handled. The mutex is needed because the watcher runs beside the test.
    std::lock_guard lk(t.engine->mu);
    t.engine->network_revision = 8;
  }
  t.engine->FireEndpointEvent({"192.0.2.1:51820", 8, WireGuardEndpointFailure::Peer});
  // The same line is already in the log from revision 7, so the test waits for its second
  // occurrence. It can appear only if the new revision cleared the tried set, which held both
  // candidates.
  ASSERT_TRUE(t.c.f.WaitForLog("INFO wireguard candidate failed candidate=2/2 reason=switch", 2));
  EXPECT_EQ(t.Switches(), (std::vector<std::string>{"SwitchWireGuardEndpoint 1 7",
                                                    "SwitchWireGuardEndpoint 1 8"}));
  EXPECT_EQ(t.c.f.CountLog(kNoAlternative), 1);
  // The record's end ends the watcher and its subscription.
  (*t.rt->cancel)();
  // The subscription ends on the watcher's side some time after the cancel, hence the polling.
  EXPECT_TRUE(Eventually([&] { return t.engine->EndpointSubscribers() == 0; }));
}

TEST(WireGuardFailoverTest, NoWatcherWithoutSeveralCandidatesOrAnEventQueue) {
  // The unchanged fixture has three candidates, index 0 and an event queue. Each row takes away
  // one of these conditions, so each is shown to be enough to prevent the watcher.
  struct Row {
    std::string name;
    std::function<void(FailoverFixture&)> change;
  } rows[] = {
      {"one candidate", [](FailoverFixture& t) { t.rt->wireGuardCandidates.resize(1); }},
      {"an endpoint outside the candidates",
       [](FailoverFixture& t) { t.rt->wireGuardCandidateIndex = -1; }},
      {"no event queue", [](FailoverFixture& t) { t.engine->endpoint_events_absent = true; }},
  };
  for (const Row& r : rows) {
    FailoverFixture t;
    t.c.f.svc->runtimes().withRuntimeLocked(
        [&](const std::shared_ptr<runtimeState>&) { r.change(t); });
    startWireGuardEndpointWatcher(t.c.f.svc->connectHost(), t.rt);
    EXPECT_EQ(t.engine->EndpointSubscribers(), 0u) << r.name;
  }
}

// A connect command that comes while a switch waits for its handshake cancels the switch and
// gets the lock at once; the cancellation goes only to the diagnostic log.
TEST(WireGuardFailoverTest, AConnectDuringASwitchCancelsItAndProceedsAtOnce) {
  FailoverFixture t;
  std::mutex mu;
  std::vector<std::string> diag;
  // The logger is global to the process and this one refers to locals of the test, so it has to be
  // put back before they go out of scope.
  std::function<void()> restore = diaglog::SetLogger([&](std::string_view level,
                                                         std::string_view category,
                                                         std::string_view message) {
    std::lock_guard lk(mu);
    diag.push_back(std::string(level) + " " + std::string(category) + " " + std::string(message));
  });
  diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
  std::atomic<bool> switching{false};
  t.engine->on_switch = [&](const Context& ctx, int, uint64_t) -> Status {
    // The flag tells the test that the switch is really in progress; a connect issued earlier
    // would have nothing to cancel.
    switching = true;
    ctx.Wait();
    return Fail(ctx.Err());
  };
  const MonoTime t0 = t.c.f.clock.Monotonic();
  auto handled = std::async(std::launch::async, [&] { t.Handle(t.Event(0)); });
  ASSERT_TRUE(Eventually([&] { return switching.load(); }));
  // The fixture stored the wireguard transport and an enabled kill switch. Both are changed here
  // so that the connect below runs as a proxy connect without the guard.
  t.c.f.WriteState(ProxyMode);
  t.c.f.WriteState([](state::PersistentState& st) { st.KillSwitch.Enabled = false; });
  const std::string path = t.c.WriteFile("node.json", VeltosocksDoc(1090));
  Result<state::DaemonStatus> st =
      velto::testing::AwaitOnLoop(t.c.conn().ConnectConfig(Bg(), path, "veltosocks"));
  ASSERT_TRUE(st) << st.error().Message();
  handled.get();
  EXPECT_EQ(t.c.f.clock.Monotonic(), t0) << "no time had to pass";
  diaglog::SetEnabled(nullptr);
  // The original logger is back before diag is read, since the check below reads it without taking
  // mu.
  restore();
  EXPECT_EQ(diag, std::vector<std::string>{
                      "debug egress wireguard candidate switch canceled candidate=2/3"});
  EXPECT_EQ(t.FailoverLines(), std::vector<std::string>{}) << "nothing in the daemon log";
  // A cancelled candidate is not marked as tried, so only the failed endpoint 0 is in the set.
  EXPECT_EQ(t.mem.tried, (std::set<int>{0}));
  ASSERT_NE(t.c.f.svc->runtimes().runtime(), nullptr);
  EXPECT_EQ(t.c.f.svc->runtimes().runtime()->protocol, "veltosocks");
}

}  // namespace
}  // namespace velto::control::connecttest
