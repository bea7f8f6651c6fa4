// The WireGuard candidate start through the launch, on the fake controller and clock: one
// candidate runtime at a time, the handshake, guard and family checks, and what ends the loop.
#include <gtest/gtest.h>

#include <future>

#include "base/sentinels.h"
#include "connect_fixture.h"
#include "control/connect/wireguard.h"
#include "support/wait.h"

namespace velto::control::connecttest {
namespace {

using namespace std::chrono_literals;
namespace fakecap = velto::testing::fakecap;
using connectconfig::ResolvedConnectConfig;
using DS = state::DaemonStatus;
using Script = std::function<void(FakeRuntime&)>;
using velto::testing::Eventually;

// A node's WireGuard configuration whose one peer starts on the first candidate.
ResolvedConnectConfig WireGuardConfig(const std::vector<std::string>& candidates,
                                      bool veltosocks = false) {
  // Both the peer text and PeerEndpoints take candidates.front(), so the list must hold at least
  // one entry; front() on an empty vector is undefined.
  ResolvedConnectConfig cfg;
  cfg.Protocol = "wireguard";
  cfg.WireGuard = std::make_shared<connectconfig::WireGuardLocalConfig>();
  cfg.WireGuard->UAPIConfig = "private_key=" + kKeyHex + "\npublic_key=" + kKeyHex +
                              "\nendpoint=" + candidates.front() + "\n";
  cfg.WireGuard->PeerEndpoints = {candidates.front()};
  // The whole list is kept beside the one endpoint in use. A test that needs the two to disagree
  // overwrites ServerCandidates after this function returns.
  cfg.WireGuard->ServerCandidates = candidates;
  // The Veltosocks part is what a start under "auto" can fall back to: with it, the table's first
  // row ends on a live "veltovpn" runtime after its only WireGuard candidate fails.
  if (veltosocks) {
    cfg.Veltosocks = std::make_shared<connectconfig::VeltosocksLocalConfig>();
    cfg.Veltosocks->Frontend = {"127.0.0.1", 1080};
    cfg.Veltosocks->Endpoint.Server = "198.51.100.7";
    cfg.Veltosocks->Endpoint.ServerPort = 443;
  }
  return cfg;
}

// A handshake that never comes: it ends with its context.
void NoHandshake(FakeRuntime& rt) {
  // The hook blocks its thread until the context ends, so a test using it has to run the launch on
  // another thread and move the fake clock itself. A launch on the test's own thread would hang
  // here.
  rt.on_handshake = [](const Context& ctx) -> Status {
    ctx.Wait();
    return Fail(ctx.Err());
  };
}
// The error is set up front and no context is waited for, so the candidate fails without any clock
// movement. That is why the table test can launch on its own thread.
void HandshakeFails(FakeRuntime& rt) { rt.wireguard_error = Error::New("no handshake"); }

// Start() writes the state, starts the service and installs the factory that builds each fake
// runtime; Launch() then goes through the real launch code. The factory picks scripts by start
// order and records in overlap and starts what it saw, which the tests read next to the
// controller's log and the daemon's log lines. Start() has to come before Launch(), or neither the
// scripts nor the counters take part.
class CandidateFixture {
 public:
  // The stored transport and kill switch; every WireGuard start runs the next script.
  void Start(const std::string& transport, bool kill_switch, std::vector<Script> scripts = {}) {
    // The scripts are stored before the factory is installed, because the factory reads scripts_
    // without a lock, possibly on another thread than the test's.
    scripts_ = std::move(scripts);
    // Transport and kill switch go into the stored state before the service starts, so the service
    // finds them from its first read on.
    c.f.WriteState([&](state::PersistentState& st) {
      st.Mode.Transport = transport;
      st.KillSwitch.Enabled = kill_switch;
    });
    ASSERT_TRUE(c.Start());
    c.f.controller->start = [this] {
      {
        // This runs before the new runtime is built, so started holds earlier ones only, and one
        // that is not closed means two would run together. The flag is sticky: a later clean start
        // does not reset it. The inner scope releases the mutex before the script runs.
        std::lock_guard lk(c.f.controller->mu);
        for (const auto& p : c.f.controller->started) overlap = overlap || !p->Closed();
      }
      // The three capabilities match what the tests exercise: the handshake wait, the network
      // status behind the family check, and the endpoint switch with its failure subscription.
      auto rt = velto::testing::MakeFakeRuntime<fakecap::HandshakeWait, fakecap::NetworkConfig,
                                                fakecap::EndpointSwitch>();
      // The post-increment gives start 0 the script 0. A null script, or a start past the end of
      // the list, leaves the fake at its defaults: with {NoHandshake, nullptr} the first candidate
      // stays silent and the second one succeeds.
      const size_t i = starts++;
      if (i < scripts_.size() && scripts_[i]) scripts_[i](*rt);
      return rt;
    };
  }

  Result<DS> Launch(const std::string& source, const ResolvedConnectConfig& cfg,
                    const Context& ctx = Bg()) {
    // The guard lives to the end of this function, so the command lock is held until the awaited
    // launch has finished; launchRuntimeLocked runs under it.
    runtimeCommandLock::Guard command = c.f.svc->connectHost().runtimeCommands().lockCommand();
    runtimeLaunchOptions opts{.config = cfg};
    // The options name either a file or a node, depending on the source, while the positional
    // "101" is passed in both cases.
    if (source == "config") {
      opts.configPath = "/wg.conf";
    } else {
      opts.nodeID = "101";
    }
    // AwaitOnLoop blocks until the result is there. Tests that must advance the clock or cancel
    // during the launch therefore wrap Launch() in std::async.
    return velto::testing::AwaitOnLoop(
        c.conn().launchRuntimeLocked(ctx, source, "101", std::nullopt, std::nullopt, opts));
  }

  // The log lines of the candidate loop, in order.
  std::vector<std::string> CandidateLines() {
    std::vector<std::string> out;
    for (const std::string& l : c.f.LogLines()) {
      // The first pattern is also a prefix of " wireguard candidates", so the line about falling
      // back from auto mode is collected too. A test that expects that fallback has to remove the
      // line before comparing.
      if (l.find(" wireguard candidate") != std::string::npos ||
          l.find(" wireguard upstream switched") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  }

  std::vector<std::shared_ptr<FakeRuntime>> Started() {
    // A copy is returned under the controller's mutex, because a launch on another thread may add
    // a runtime while the test looks at the list.
    std::lock_guard lk(c.f.controller->mu);
    return c.f.controller->started;
  }
  size_t WireGuardStarts() {
    return static_cast<size_t>(c.f.controller->log.Count("Start wireguard"));
  }
  int Handshakes() {
    // The sum runs over all started runtimes, so it keeps growing from one candidate to the next:
    // when each candidate waits once, the third one's wait brings it to 3.
    int n = 0;
    for (const auto& rt : Started()) n += rt->log.Count("WaitWireGuardHandshake");
    return n;
  }
  // Once the n-th handshake wait has begun its 5 s are armed (other 5 s timers, such as the
  // guard's, come and go before a start).
  bool WaitForHandshakeWait(int n) {
    return Eventually([&] { return Handshakes() >= n; });
  }

  ConnectFixture c;
  // Both are atomic because the factory may write them on the launch's thread while the test reads
  // them.
  std::atomic<bool> overlap{false};
  std::atomic<size_t> starts{0};

 private:
  std::vector<Script> scripts_;
};

// The handshake wait of each candidate is 5 s of the service's clock: a silent first candidate
// costs exactly that, is closed, and the second one is taken.
TEST(WireGuardCandidateTest, ASilentCandidateIsClosedAfterFiveSecondsAndTheNextOneStarts) {
  CandidateFixture t;
  t.Start("wireguard", true, {NoHandshake, nullptr});
  const std::vector<std::string> cands = {"192.0.2.1:51820", "192.0.2.2:51820"};
  // The fake clock stands still until the test advances it, so the deadline of the first candidate
  // is exactly t0 + 5 s however long the real threads take.
  const MonoTime t0 = t.c.f.clock.Monotonic();
  auto launched =
      std::async(std::launch::async, [&] { return t.Launch("node", WireGuardConfig(cands)); });
  // The order matters: the wait has to begin and its timer has to be armed before the clock moves.
  // If the clock advanced first, the timer would be set for t0 + 10 s, and launched.get() would
  // block with nobody left to move the clock.
  ASSERT_TRUE(t.WaitForHandshakeWait(1));
  ASSERT_TRUE(t.c.f.clock.WaitForTimersAt(t0 + 5s, 1));
  // A zero wait only polls the future: the launch must still be pending as long as the five
  // seconds have not passed.
  EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout);
  t.c.f.clock.Advance(5s);
  Result<DS> st = launched.get();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(
      t.CandidateLines(),
      (std::vector<std::string>{"INFO wireguard candidate failed candidate=1/2 reason=handshake",
                                "INFO wireguard upstream switched candidate=2/2 reason=startup"}));
  EXPECT_FALSE(t.overlap) << "two candidate runtimes ran at once";
  std::vector<std::shared_ptr<FakeRuntime>> started = t.Started();
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0]->Closed());
  EXPECT_FALSE(started[1]->CloseStarted());
  // The second start runs the second candidate, and the record says so.
  ASSERT_TRUE(t.c.f.controller->specs.back().WireGuard);
  // The configuration handed in named cands[0] as its peer endpoint, so this shows that the loop
  // rewrote the endpoint for the second start.
  EXPECT_EQ(t.c.f.controller->specs.back().WireGuard->PeerEndpoints,
            std::vector<std::string>{cands[1]});
  std::shared_ptr<runtimeState> rt = t.c.f.svc->runtimes().runtime();
  ASSERT_NE(rt, nullptr);
  EXPECT_EQ(rt->wireGuardCandidates, cands);
  // The record's index counts from 0 while the log counts from 1, so index 1 here is the
  // "candidate=2/2" of the log line.
  EXPECT_EQ(rt->wireGuardCandidateIndex, 1);
  EXPECT_EQ(rt->wireGuardEndpoints, std::vector<std::string>{cands[1]});
  // The guard let each candidate's endpoint through before its start, then the one in use.
  std::vector<std::vector<std::string>> lists = t.c.f.guard.EndpointLists();
  // The size is asserted before indexing. Only the first two lists and the last are pinned; what
  // the guard is told between them is left open.
  ASSERT_GE(lists.size(), 3u);
  EXPECT_EQ(lists[0], std::vector<std::string>{cands[0]});
  EXPECT_EQ(lists[1], std::vector<std::string>{cands[1]});
  EXPECT_EQ(lists.back(), std::vector<std::string>{cands[1]});
  // Several candidates: the endpoint watcher subscribed to the runtime's failures.
  EXPECT_TRUE(Eventually([&] { return started[1]->EndpointSubscribers() == 1; }));
}

TEST(WireGuardCandidateTest, NSilentCandidatesTakeNTimesFiveSecondsAndExhaustTheList) {
  constexpr int kN = 3;
  CandidateFixture t;
  t.Start("wireguard", false, {NoHandshake, NoHandshake, NoHandshake});
  const MonoTime t0 = t.c.f.clock.Monotonic();
  auto launched = std::async(std::launch::async, [&] {
    return t.Launch("node",
                    WireGuardConfig({"192.0.2.1:51820", "192.0.2.2:51820", "192.0.2.3:51820"}));
  });
  // Each round arms its timer only after the previous candidate has timed out, so the deadlines
  // are t0 + 5 s, t0 + 10 s and t0 + 15 s. Waiting for the k-th handshake first makes sure that
  // the timer found belongs to candidate k.
  for (int k = 1; k <= kN; ++k) {
    ASSERT_TRUE(t.WaitForHandshakeWait(k)) << k;
    ASSERT_TRUE(t.c.f.clock.WaitForTimersAt(t0 + k * 5s, 1)) << k;
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << k;
    t.c.f.clock.Advance(5s);
  }
  Result<DS> st = launched.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "wireguard candidates exhausted (3 candidates)");
  EXPECT_EQ(t.c.f.clock.Monotonic() - t0, kN * 5s);
  EXPECT_EQ(t.Started().size(), static_cast<size_t>(kN));
  for (const auto& rt : t.Started()) EXPECT_TRUE(rt->Closed());
  EXPECT_FALSE(t.overlap);
  // An exhausted list leaves no record behind, not even one for the last candidate.
  EXPECT_EQ(t.c.f.svc->runtimes().runtime(), nullptr);
}

// The guard's enable gets 5 s of the service's clock; one that does not answer aborts the start.
TEST(WireGuardCandidateTest, AGuardThatDoesNotAnswerWithinFiveSecondsAbortsTheStart) {
  CandidateFixture t;
  t.Start("auto", true);
  // Returning an outcome replaces the fake's own answer. It comes only when the context has ended,
  // so the error is the deadline's, which the message check further down looks for.
  t.c.f.guard.on_enable = [](const Context& ctx) -> std::optional<killswitch::Outcome> {
    ctx.Wait();
    return killswitch::Outcome{{.Guard = "inactive"}, ctx.Err()};
  };
  const MonoTime t0 = t.c.f.clock.Monotonic();
  auto launched = std::async(std::launch::async, [&] {
    return t.Launch("node", WireGuardConfig({"192.0.2.1:51820", "192.0.2.2:51820"}, true));
  });
  ASSERT_TRUE(Eventually([&] { return t.c.f.guard.log.Count("Enable") == 1; }));
  ASSERT_TRUE(t.c.f.clock.WaitForTimersAt(t0 + 5s, 1));
  t.c.f.clock.Advance(5s);
  // The repair after the abort waits for the guard as well.
  ASSERT_TRUE(Eventually([&] { return t.c.f.guard.log.Count("Enable") == 2; }));
  // The second enable begins when the clock already stands at t0 + 5 s, so its own five seconds
  // end at t0 + 10 s. Without this second advance the launch would never return.
  ASSERT_TRUE(t.c.f.clock.WaitForTimersAt(t0 + 10s, 1));
  t.c.f.clock.Advance(5s);
  Result<DS> st = launched.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrWireGuardStartAborted)) << st.error().Message();
  EXPECT_TRUE(errors::Is(st.error(), ErrSafetyInvariant));
  EXPECT_NE(
      st.error().Message().find("prepare wireguard endpoint guard: context deadline exceeded"),
      std::string::npos)
      << st.error().Message();
  EXPECT_EQ(t.starts, 0u) << "nothing starts before its guard";
  // The configuration has a Veltosocks part and the transport is "auto", so a fallback would be
  // possible. That the line is absent shows that an abort is not handled like a list of failed
  // candidates.
  EXPECT_EQ(t.c.f.CountLog("INFO auto mode wireguard candidates failed; falling back to veltovpn"),
            0);
}

TEST(WireGuardCandidateTest, WhatEndsOrSkipsACandidate) {
  const std::vector<std::string> two = {"192.0.2.1:51820", "192.0.2.2:51820"};
  // Each row is launched on the test's own thread, so a script here must fail at once; one that
  // waited for its context would hang the test. The before hook runs after Start() and before
  // Launch(), for settings outside the runtime such as the guard's status.
  struct Row {
    std::string name;
    std::string transport;
    bool kill_switch;
    std::string source;
    ResolvedConnectConfig cfg;
    std::vector<Script> scripts;
    std::function<void(CandidateFixture&)> before;
    std::string error;  // empty: the connect succeeds
    std::vector<Error> wraps;
    size_t starts;  // WireGuard starts
    int handshakes;
    std::vector<std::string> lines;
    std::string live_protocol;  // empty: nothing live
    int index = 0;
  };
  const Row rows[] = {
      {.name = "auto with a veltosocks fallback: one candidate runs the loop once",
       .transport = "auto",
       .kill_switch = false,
       .source = "node",
       .cfg = WireGuardConfig({"192.0.2.1:51820"}, true),
       .scripts = {HandshakeFails},
       .starts = 1,
       .handshakes = 1,
       .lines = {"INFO wireguard candidate failed candidate=1/1 reason=handshake"},
       .live_protocol = "veltovpn"},
      {.name = "outside auto one candidate starts once without the check",
       .transport = "wireguard",
       .kill_switch = false,
       .source = "node",
       .cfg = WireGuardConfig({"192.0.2.1:51820"}),
       .scripts = {HandshakeFails},
       .starts = 1,
       .handshakes = 0,
       .live_protocol = "wireguard"},
      {.name = "an IPv6 candidate after a runtime without IPv6 is skipped without a start",
       .transport = "wireguard",
       .kill_switch = false,
       .source = "node",
       .cfg = WireGuardConfig({"[2001:db8::1]:51820", "192.0.2.2:51820", "[2001:db8::3]:51820"}),
       .scripts = {[](FakeRuntime& rt) { rt.network_config.PrimaryFamilies = {"ipv4"}; },
                   [](FakeRuntime& rt) {
                     // The first candidate starts because no runtime has reported its families
                     // yet, then fails on "ipv4" alone, before any handshake wait. The second is
                     // IPv4 and gets as far as its handshake. The third is IPv6 and is ruled out
                     // by what is known by then: two starts, one handshake, three log lines.
                     rt.network_config.PrimaryFamilies = {"ipv4"};
                     HandshakeFails(rt);
                   }},
       .error = "wireguard candidates exhausted (3 candidates)",
       .starts = 2,
       .handshakes = 1,
       .lines = {"INFO wireguard candidate failed candidate=1/3 reason=family",
                 "INFO wireguard candidate failed candidate=2/3 reason=handshake",
                 "INFO wireguard candidate failed candidate=3/3 reason=family"}},
      {.name = "a guard that stays inactive aborts, and no fallback runs",
       .transport = "auto",
       .kill_switch = true,
       .source = "node",
       .cfg = WireGuardConfig(two, true),
       .before = [](CandidateFixture& t) { t.c.f.guard.status.Guard = "inactive"; },
       .error = "wireguard endpoint guard did not become active",
       .wraps = {ErrWireGuardStartAborted, ErrSafetyInvariant},
       .starts = 0,
       .handshakes = 0},
      {.name = "a candidate that cannot be closed aborts",
       .transport = "auto",
       .kill_switch = false,
       .source = "node",
       .cfg = WireGuardConfig(two, true),
       .scripts = {[](FakeRuntime& rt) {
         // The handshake failure is what makes the loop close this runtime, and the close error
         // then ends the loop. Going on to candidate 2 could leave two runtimes up together.
         HandshakeFails(rt);
         rt.close_error = Error::New("device busy");
       }},
       .error = "close failed wireguard candidate runtime: ",
       .wraps = {ErrWireGuardStartAborted},
       .starts = 1,
       .handshakes = 1,
       .lines = {"INFO wireguard candidate failed candidate=1/2 reason=handshake"}},
      {.name = "a safety failure of a candidate aborts",
       .transport = "auto",
       .kill_switch = false,
       .source = "node",
       .cfg = WireGuardConfig(two, true),
       .scripts = {[](FakeRuntime& rt) {
         // The %w keeps ErrSafetyInvariant in the error chain, where errors::Is finds it. The log
         // still gives the reason as handshake, the step that returned the error; the wrapped
         // sentinel is what sets this row apart from a plain failure, after which the next
         // candidate would be tried.
         rt.wireguard_error = errors::Errorf("%w: tunnel leak", ErrSafetyInvariant);
       }},
       .error = "tunnel leak",
       .wraps = {ErrWireGuardStartAborted, ErrSafetyInvariant},
       .starts = 1,
       .handshakes = 1,
       .lines = {"INFO wireguard candidate failed candidate=1/2 reason=handshake"}},
      {.name = "a first endpoint outside the candidates records index -1",
       .transport = "wireguard",
       .kill_switch = false,
       .source = "config",
       .cfg =
           [] {
             ResolvedConnectConfig cfg = WireGuardConfig({"192.0.2.50:51820"});
             cfg.WireGuard->ServerCandidates = {"192.0.2.9:51820"};
             return cfg;
           }(),
       .starts = 1,
       .handshakes = 0,
       .live_protocol = "wireguard",
       .index = -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CandidateFixture t;
    t.Start(r.transport, r.kill_switch, r.scripts);
    if (r.before) r.before(t);
    Result<DS> st = t.Launch(r.source, r.cfg);
    if (r.error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      // The error is matched as a substring, since a row gives only the part that matters, such as
      // the text before the cause of a failed close.
      EXPECT_NE(st.error().Message().find(r.error), std::string::npos) << st.error().Message();
      EXPECT_EQ(
          t.c.f.CountLog("INFO auto mode wireguard candidates failed; falling back to veltovpn"),
          0);
    }
    // Rows that succeed leave wraps empty, so st.error() is not touched on a result that holds a
    // value.
    for (const Error& w : r.wraps) EXPECT_TRUE(errors::Is(st.error(), w)) << w.Message();
    EXPECT_EQ(t.WireGuardStarts(), r.starts);
    EXPECT_EQ(t.Handshakes(), r.handshakes);
    std::vector<std::string> lines = t.CandidateLines();
    // The first row does fall back and logs this line; erasing it leaves r.lines with the lines of
    // single candidates only.
    std::erase(lines, "INFO auto mode wireguard candidates failed; falling back to veltovpn");
    EXPECT_EQ(lines, r.lines);
    EXPECT_FALSE(t.overlap);
    std::shared_ptr<runtimeState> rt = t.c.f.svc->runtimes().runtime();
    if (r.live_protocol.empty()) {
      EXPECT_EQ(rt, nullptr);
    } else {
      ASSERT_NE(rt, nullptr);
      EXPECT_EQ(rt->protocol, r.live_protocol);
      if (r.live_protocol == "wireguard") {
        EXPECT_EQ(rt->wireGuardCandidateIndex, r.index);
      }
    }
  }
}

// A cancelled connect ends the candidate in progress with a debug line only, and tries no other.
TEST(WireGuardCandidateTest, ACancelledConnectLogsOnlyTheCancelledCandidate) {
  CandidateFixture t;
  std::atomic<bool> waiting{false};
  // The inner hook runs after this script has returned; it uses the test's waiting flag and not
  // the rt parameter.
  t.Start("auto", false, {[&](FakeRuntime& rt) {
            rt.on_handshake = [&](const Context& ctx) -> Status {
              waiting = true;
              ctx.Wait();
              return Fail(ctx.Err());
            };
          }});
  auto [ctx, cancel] = Context::WithCancel(Bg());
  const Context req = ctx;
  auto launched = std::async(std::launch::async, [&] {
    return t.Launch("node", WireGuardConfig({"192.0.2.1:51820", "192.0.2.2:51820"}, true), req);
  });
  // The cancel has to come after the handshake wait has begun. An earlier one could end the launch
  // before a candidate is in progress, and then neither the debug line nor the single start would
  // be certain.
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  cancel();
  Result<DS> st = launched.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrCanceled)) << st.error().Message();
  EXPECT_EQ(t.CandidateLines(),
            std::vector<std::string>{"DEBUG wireguard candidate canceled candidate=1/2"});
  EXPECT_EQ(t.starts, 1u);
  EXPECT_EQ(t.c.f.CountLog("INFO auto mode wireguard candidates failed; falling back to veltovpn"),
            0);
}

TEST(WireGuardEndpointRulesTest, AddressesFamiliesAndEndpointLists) {
  struct AddrRow {
    std::string text;
    std::string want;  // empty: none
  } addrs[] = {
      {"192.0.2.1:51820", "192.0.2.1"},
      {"[2001:db8::1]:51820", "2001:db8::1"},
      {"[::ffff:192.0.2.1]:1", "::ffff:192.0.2.1"},
      {"2001:db8::1:51820", ""},
      {"[192.0.2.1]:51820", ""},
      {"wg.example:51820", ""},
      {"192.0.2.1", ""},
      {"192.0.2.1:65536", ""},
      {"192.0.2.1:", ""},
  };
  for (const AddrRow& r : addrs) {
    // An address comes back only for an IP literal with a port: IPv6 must be in brackets, IPv4
    // must not be, and the port must be present and at most 65535. A host name gives none, and no
    // lookup is made for it. A mapped address keeps its IPv6 form.
    std::optional<boost::asio::ip::address> a = wireGuardEndpointAddr(r.text);
    EXPECT_EQ(a ? a->to_string() : "", r.want) << r.text;
  }
  engine::NetworkConfigStatus v4only;
  // Only the routes are filled in here, while the candidate table sets PrimaryFamilies; the family
  // can be learned from either. The leading "ipv4" of the route is enough to rule out an IPv6
  // endpoint.
  v4only.PrimaryRoutes = {"ipv4 0.0.0.0/0 dev wg0"};
  EXPECT_TRUE(wireGuardEndpointFamilyUnsupported(v4only, "[2001:db8::1]:51820"));
  EXPECT_FALSE(wireGuardEndpointFamilyUnsupported(v4only, "192.0.2.1:51820"));
  EXPECT_FALSE(wireGuardEndpointFamilyUnsupported(v4only, "wg.example:51820")) << "no address";
  // Without a status nothing is known, and unknown does not count as unsupported: the candidate is
  // still tried.
  EXPECT_FALSE(wireGuardEndpointFamilyUnsupported(std::nullopt, "[2001:db8::1]:51820"));
  EXPECT_FALSE(
      wireGuardEndpointFamilyUnsupported(engine::NetworkConfigStatus{}, "[2001:db8::1]:51820"))
      << "a status that names no route tells nothing";

  // Entries are trimmed first, then empty ones and repeats are dropped and the first occurrence
  // keeps its place: " a:1 " becomes "a:1", the later "a:1" is a repeat, and "  " trims to
  // nothing.
  EXPECT_EQ(uniqueWireGuardEndpointStrings({" a:1 ", "", "b:2", "a:1", "  "}),
            (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_TRUE(uniqueWireGuardEndpointStrings({}).empty());
  ResolvedConnectConfig cfg = WireGuardConfig({"192.0.2.1:51820"});
  // The two entries differ only by a leading space, so they collapse into one. The protocol name
  // is likewise compared without regard to case or outer spaces.
  cfg.WireGuard->PeerEndpoints = {"192.0.2.1:51820", " 192.0.2.1:51820"};
  EXPECT_EQ(wireGuardEndpointsForResolved(" WireGuard ", cfg),
            std::vector<std::string>{"192.0.2.1:51820"});
  // The protocol decides, not the configuration: the WireGuard part is still set, yet another
  // protocol has no endpoints to report.
  EXPECT_TRUE(wireGuardEndpointsForResolved("veltovpn", cfg).empty());
}

}  // namespace
}  // namespace velto::control::connecttest
