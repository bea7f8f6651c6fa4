// The upstream of a running process over the fake tunnel clients: the pool a hot protocol 36
// start gives, its verification, the in-place switch with every way it is declined or fails, a
// status read during a slow verification, and the queries the packet runtime forwards.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/packet/runtime.h"
#include "engine/veltovpn/upstream_pool.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "support/fake_dialers.h"
#include "support/fake_packet_parts.h"
#include "support/io_loop.h"
#include "support/wait.h"

#include "process_fixture.h"

namespace velto::veltovpn {
namespace {

using namespace processfx;
using std::chrono::seconds;
using testing::Eventually;
using testing::FakeStreamSession;
using testing::FakeVeltosocksClient;
using Calls = std::vector<std::string>;

// The destination of the streams these tests open. The opens are answered by sessions queued on a
// fake client, so nothing has to listen at this address.
const protocol::TargetAddr kSwitchTarget{protocol::kAddrIPv4, "192.0.2.1", 80};
// Worded differently from kStepFailed, so a joined error shows whether both the failed step and
// the failed close were reported.
const Error kSwitchCloseFailed = Error::New("close failed");

// A started process and its pool (none unless the settings ask for a hot protocol 36 upstream).
struct RunningUpstream {
  // A failed start is recorded as a test failure and leaves proc, vpn and pool null. Tests
  // therefore assert on pool or vpn before they use them.
  explicit RunningUpstream(const packet::PacketRuntimeSpec& spec = HotSettings(),
                           StartParts::Fakes fakes = {}) {
    veltoVPNProcessOptions o = parts.Options(fakes);
    auto p = startDaemonVeltoVPN(Context::Background(), parts.tunnel, parts.network.get(), spec,
                                 std::move(o));
    EXPECT_TRUE(p) << p.error().Message();
    if (!p) return;
    proc = *p;
    vpn = parts.Started(p);
    // The cast gives null when the process's stream dialer is some other type, which is how a test
    // sees that no pool was made.
    pool = std::dynamic_pointer_cast<veltoVPNUpstream>(vpn->TunnelStreamDialer());
  }
  // Closes the process while parts, with its loop and network, still exists. The result is dropped
  // because some tests have already closed the process themselves.
  ~RunningUpstream() {
    if (proc) (void)proc->Close();
  }
  // Runs the coroutine on a strand of its own on the loop and returns at once. A test can then act
  // while the coroutine is still waiting, and collect the result from the future later.
  template <typename T>
  std::future<T> Start(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(MakeStrand(parts.loop.executor()), std::move(a),
                                 boost::asio::use_future);
  }
  // Blocks the calling thread until the coroutine ends. Call it from the test's thread, not from
  // the loop that has to run the coroutine.
  template <typename T>
  T Run(boost::asio::awaitable<T> a) {
    return Start(std::move(a)).get();
  }
  // Most switch tests call this first, because streams wait until one verification has succeeded.
  // A failed ASSERT here returns from this helper but does not end the calling test.
  void Verify() {
    auto [handled, err] = Run(vpn->VerifyVeltoVPNUpstream(Context::Background()));
    ASSERT_TRUE(handled);
    ASSERT_FALSE(err) << err.Message();
  }
  // Blocks until the switch is over. Tests that act in the middle of a switch therefore run it
  // through std::async on another thread.
  std::pair<bool, Error> Switch(const packet::VeltoVPNSpec& next, bool graceful = false,
                                std::function<Status()> verified = nullptr) {
    return vpn->SwitchVeltoVPNUpstream(Context::Background(), next, graceful, std::move(verified));
  }
  // Whether a stream opened now leaves through the client made i-th.
  bool StreamsThrough(size_t i) {
    // The queued session lets an open that reaches this client succeed.
    parts.Client(i)->streams.Push(
        std::shared_ptr<stream::Session>(std::make_shared<FakeStreamSession>()));
    auto s = Run(pool->OpenStream(Context::Background(), kSwitchTarget));
    if (!s) return false;
    (void)(*s)->Close();
    // Counts every open the client has seen, so this helper gives a meaningful answer once per
    // client: a second call would find two opens and return false.
    return parts.Client(i)->streams.Calls().size() == 1;
  }

  // Declared first, so it is destroyed last, after the pool and the process that use its loop,
  // clock and fakes.
  StartParts parts;
  std::shared_ptr<packet::Process> proc;
  // Not an owner; proc keeps the process alive.
  daemonVeltoVPNProcess* vpn = nullptr;
  std::shared_ptr<veltoVPNUpstream> pool;
};

// Another node: a switch may change all of this.
packet::VeltoVPNSpec NextUpstreamNode() {
  // Starts as a copy of the running settings, so whatever is not set below, such as the DNS
  // policy, MTU, DNS servers and fast open, stays equal and the switch stays compatible.
  packet::VeltoVPNSpec s = *HotSettings().VeltoVPN;
  s.Endpoint->Server = "10.0.0.2";
  s.Endpoint->ServerCandidates = std::vector<std::string>{"10.0.0.3"};
  // Differs from the 443 of the first node, so the port in the settings or in the call log tells
  // which node is in force.
  s.Endpoint->ServerPort = 8443;
  // 64 hex digits, decoded to 32 bytes of 0xbb. A string that is not hex fails the endpoint
  // configuration, as a row of the failure table shows.
  s.Endpoint->PublicKey = std::string(64, 'b');
  s.Endpoint->Method = "aes-256-gcm";
  s.Secrets->AuthKey = std::vector<uint8_t>(24, 2);
  // The one network setting that differs. The compatibility check has to ignore it while still
  // comparing the MTU and the DNS servers beside it.
  s.Netconfig->BypassEndpoints = {"10.0.0.2:8443"};
  return s;
}

// The first row makes no edit and must be compatible, so each false in the later rows comes from
// that row's edit alone.
TEST(VeltoVPNUpstreamSwitch, CompatibleWhenOnlyTheUpstreamChanges) {
  using Spec = packet::VeltoVPNSpec;
  struct Case {
    std::string name;
    // Gets both sides, because a row may need to change the running settings, or set the same
    // value on both.
    std::function<void(Spec& current, Spec& next)> change;
    bool want;
  } cases[] = {
      {"node, keys, secrets and bypass", [](Spec&, Spec&) {}, true},
      {"same fast open on both",
       [](Spec& cur, Spec& next) { cur.Endpoint->TCPFastOpen = next.Endpoint->TCPFastOpen = "on"; },
       true},
      {"next not hot", [](Spec&, Spec& next) { next.HotUpstream = false; }, false},
      {"current not hot", [](Spec& cur, Spec&) { cur.HotUpstream = false; }, false},
      {"protocol 35", [](Spec&, Spec& next) { next.Endpoint->SSVersion = 35; }, false},
      {"no endpoint", [](Spec&, Spec& next) { next.Endpoint.reset(); }, false},
      {"fast open", [](Spec&, Spec& next) { next.Endpoint->TCPFastOpen = "off"; }, false},
      {"dns policy", [](Spec&, Spec& next) { next.DNSPolicy = "direct"; }, false},
      {"mtu", [](Spec&, Spec& next) { next.Netconfig->MTU = 1280; }, false},
      {"one dns server", [](Spec&, Spec& next) { next.Netconfig->DNS = {"198.19.0.3"}; }, false},
      {"runtime tuning added",
       [](Spec&, Spec& next) { next.Runtime = packet::VeltoVPNRuntimeTuningSpec{}; }, false},
      {"netconfig gone", [](Spec&, Spec& next) { next.Netconfig.reset(); }, false},
  };
  for (const Case& c : cases) {
    Spec cur = *HotSettings().VeltoVPN;
    Spec next = NextUpstreamNode();
    c.change(cur, next);
    EXPECT_EQ(compatibleVeltoVPNUpstream(cur, next), c.want) << c.name;
  }
}

// Follows a successful switch from the new clients through the pool, the router and the stored
// settings to the closing of the old pair.
TEST(VeltoVPNUpstreamSwitch, ACompatibleSwitchInstallsTheVerifiedClients) {
  RunningUpstream r;
  ASSERT_TRUE(r.pool);
  r.Verify();
  // Read before the switch, to be compared with the revision at the end.
  const uint64_t revision = r.vpn->TunnelUpstreamRevision();
  const packet::VeltoVPNSpec next = NextUpstreamNode();

  auto [switched, err] = r.Switch(next);
  ASSERT_TRUE(switched) << err.Message();
  EXPECT_FALSE(err);
  // One client comes from the start and one from the switch, so index 0 is the old pair and index
  // 1 the new one in the checks below.
  ASSERT_EQ(r.parts.ClientsMade(), 2u);
  auto client = r.parts.Client(1);
  auto companion = r.parts.Companion(1);
  // Both new clients were verified, and made from the new settings as the start makes them.
  EXPECT_EQ(client->Count("VerifyV36"), 1u);
  EXPECT_EQ(companion->Count("VerifyV36"), 1u);
  EXPECT_EQ(r.parts.client_configs[1].ServerPort, 8443);
  // The pool and the router's tunnel upstream changed together.
  ASSERT_TRUE(r.pool->Current());
  // Compared by identity: the pool has to hold the very clients that were verified, not another
  // pair made from the same settings.
  EXPECT_EQ(r.pool->Current()->client(), client);
  EXPECT_EQ(r.pool->Current()->companion(), companion);
  // One entry serves the router in two roles. It is cast to each role's base type so that both
  // sides of the comparison point at the same base part of the object.
  EXPECT_EQ(r.parts.router->selector.get(),
            static_cast<datagram::TunnelUDPSelector*>(r.pool->Current().get()));
  EXPECT_EQ(r.parts.router->datagrams.get(),
            static_cast<datagram::CandidateDialer*>(r.pool->Current().get()));
  EXPECT_TRUE(r.StreamsThrough(1));

  packet::VeltoVPNSpec now = r.vpn->Spec();
  EXPECT_EQ(now.Endpoint->Server, "10.0.0.2");
  EXPECT_EQ(now.Endpoint->ServerCandidates, next.Endpoint->ServerCandidates);
  EXPECT_EQ(now.Endpoint->ServerPort, 8443);
  EXPECT_EQ(now.Endpoint->Method, "aes-256-gcm");
  EXPECT_EQ(now.Secrets->AuthKey, next.Secrets->AuthKey);
  EXPECT_EQ(now.Netconfig->BypassEndpoints, next.Netconfig->BypassEndpoints);
  // The DNS servers are not part of a switch and keep their first value.
  EXPECT_EQ(now.Netconfig->DNS, (std::vector<std::string>{"198.19.0.2"}));
  Calls log = r.parts.log.Calls();
  auto update = std::find(log.begin(), log.end(), "UpdateTunnelUpstream");
  ASSERT_NE(update, log.end());
  // The search begins at the router update, so the new port must be logged after it. An earlier
  // entry with the same text would not count.
  EXPECT_NE(std::find(update, log.end(), "SetUpstreamServerPort 8443"), log.end());

  // Not graceful: the old idle pair closed before the switch returned.
  EXPECT_EQ(r.parts.Client(0)->Count("Close"), 1u);
  EXPECT_EQ(r.parts.Companion(0)->Count("Close"), 1u);
  // Only growth is checked, because the revision is compared for change and the size of the step
  // does not matter here.
  EXPECT_GT(r.vpn->TunnelUpstreamRevision(), revision);
}

// The real split DNS router runs the pool's install under its own lock and then takes the new
// entry as its tunnel upstream.
TEST(VeltoVPNUpstreamSwitch, TheRealRouterInstallsTheNewEntry) {
  // Leaves out the DNS fake, so this test can look at the pool and the clients but not at the fake
  // router's records.
  RunningUpstream r(HotSettings(), {.dns = false});
  ASSERT_TRUE(r.pool);
  r.Verify();
  auto [switched, err] = r.Switch(NextUpstreamNode());
  ASSERT_TRUE(switched) << err.Message();
  EXPECT_EQ(r.pool->Current()->client(), r.parts.Client(1));
  EXPECT_EQ(r.parts.Client(0)->Count("Close"), 1u);
  EXPECT_TRUE(r.StreamsThrough(1));
  // Closed with the process, a switch is refused before the router is asked.
  EXPECT_TRUE(r.proc->Close());
  auto [again, closed] = r.Switch(NextUpstreamNode());
  // A refusal carries an error. A decline also returns false, but with an empty error, so both
  // parts of the pair need checking.
  EXPECT_FALSE(again);
  EXPECT_TRUE(errors::Is(closed, ErrClosedConnection)) << closed.Message();
}

// Shows that the moment of the decline depends on whether a before-install step was given: without
// one the settings are compared first, with one the step still gets its run.
TEST(VeltoVPNUpstreamSwitch, AnotherDNSPolicyIsDeclined) {
  struct Case {
    std::string name;
    bool step;
  } cases[] = {{"no before-install step", false}, {"a before-install step", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningUpstream r;
    ASSERT_TRUE(r.pool);
    r.Verify();
    auto old = r.pool->Current();
    packet::VeltoVPNSpec next = NextUpstreamNode();
    next.DNSPolicy = "direct";
    int steps = 0;
    std::function<Status()> step;
    // Without a step the function stays empty. A step that did nothing would not do instead, since
    // its mere presence changes when the decline comes.
    if (c.step)
      step = [&steps] {
        steps++;
        return Status{};
      };

    auto [switched, err] = r.Switch(next, true, step);
    EXPECT_FALSE(switched);
    EXPECT_FALSE(err) << err.Message();
    if (!c.step) {
      // Declined before anything was made.
      EXPECT_EQ(r.parts.ClientsMade(), 1u);
    } else {
      // Made, verified and the step run; declined only then, and the new pair closed.
      ASSERT_EQ(r.parts.ClientsMade(), 2u);
      EXPECT_EQ(r.parts.Client(1)->Count("VerifyV36"), 1u);
      EXPECT_EQ(steps, 1);
      EXPECT_EQ(r.parts.Client(1)->Count("Close"), 1u);
      EXPECT_EQ(r.parts.Companion(1)->Count("Close"), 1u);
    }
    // The pool still holds the same entry object, not an equal one made anew.
    EXPECT_EQ(r.pool->Current(), old);
    EXPECT_EQ(r.vpn->Spec().Endpoint->Server, "10.0.0.1");
    EXPECT_EQ(r.parts.log.Count("UpdateTunnelUpstream"), 0);
    EXPECT_EQ(r.parts.Client(0)->Count("Close"), 0u);
  }
}

// Each row breaks the switch at a later stage than the row before it, from reading the settings to
// updating the router. After every failure the old entry must carry on as if nothing had been
// tried.
TEST(VeltoVPNUpstreamSwitch, AFailedSwitchLeavesTheOldEntry) {
  struct Case {
    std::string name;
    std::function<void(RunningUpstream&, packet::VeltoVPNSpec&)> arrange;
    std::function<Status()> step;
    // Empty means that some error is required but its text is not compared.
    std::string error;
    size_t made;  // clients made by the switch
  } cases[] = {
      {"endpoint configuration",
       [](RunningUpstream&, packet::VeltoVPNSpec& next) { next.Endpoint->PublicKey = "not hex"; },
       nullptr, "", 0},
      {"client", [](RunningUpstream& r, packet::VeltoVPNSpec&) { r.parts.fail = "client"; },
       nullptr, "step failed", 0},
      {"companion",
       [](RunningUpstream& r, packet::VeltoVPNSpec&) {
         // Set after the start has made its pair, so it acts on the pair the switch makes.
         r.parts.prepare = [](size_t, FakeVeltosocksClient& c, FakeVeltosocksClient&) {
           c.SetCompanion(Fail(kStepFailed));
           // With the companion refused, the new client has to be closed again. Failing that close
           // as well gives the joined text "step failed", then "close failed".
           c.FailClose(kSwitchCloseFailed);
         };
       },
       nullptr, "step failed\nclose failed", 1},
      {"verification",
       [](RunningUpstream& r, packet::VeltoVPNSpec&) {
         r.parts.prepare = [](size_t, FakeVeltosocksClient& c, FakeVeltosocksClient&) {
           // No clock and no delay: the verification fails at once.
           c.VerifyWith(nullptr, {}, kStepFailed);
         };
       },
       nullptr, "step failed", 1},
      {"before-install step", nullptr, [] { return Status(Fail(kStepFailed)); }, "step failed", 1},
      {"router update",
       [](RunningUpstream& r, packet::VeltoVPNSpec&) {
         // The failure comes from the router itself, so the pool must not have moved to the new
         // entry by the time the error returns.
         r.parts.router->update_error = kStepFailed;
       },
       nullptr, "step failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningUpstream r;
    ASSERT_TRUE(r.pool);
    r.Verify();
    auto old = r.pool->Current();
    packet::VeltoVPNSpec next = NextUpstreamNode();
    if (c.arrange) c.arrange(r, next);

    auto [switched, err] = r.Switch(next, false, c.step);
    EXPECT_FALSE(switched);
    ASSERT_TRUE(err);
    if (!c.error.empty()) {
      // The part's error comes back unchanged (joined with the close error for the companion).
      EXPECT_TRUE(errors::Is(err, kStepFailed)) << err.Message();
      EXPECT_EQ(err.Message(), c.error);
    }
    // One client from the start plus those of the switch. This is an ASSERT because index 1 is
    // read below when the switch made a client.
    ASSERT_EQ(r.parts.ClientsMade(), 1 + c.made);
    if (c.made) {
      // Every client the switch made is closed again, once.
      EXPECT_EQ(r.parts.Client(1)->Count("Close"), 1u);
      // In the companion row no companion came into being, so none may be closed.
      const bool companion_made = c.name != "companion";
      EXPECT_EQ(r.parts.Companion(1)->Count("Close"), companion_made ? 1u : 0u);
    }
    EXPECT_EQ(r.parts.log.Count("UpdateTunnelUpstream"), c.name == "router update" ? 1 : 0);
    // Traffic stays on the old entry, whose clients stay open, under the old settings.
    EXPECT_EQ(r.pool->Current(), old);
    EXPECT_EQ(r.parts.Client(0)->Count("Close"), 0u);
    EXPECT_TRUE(r.StreamsThrough(0));
    EXPECT_EQ(r.vpn->Spec().Endpoint->ServerPort, 443);
    // The new port must not be announced when the switch fails, not even when the router update
    // was tried.
    EXPECT_EQ(r.parts.log.Count("SetUpstreamServerPort 8443"), 0);
  }
}

// The process can be closed at two moments, before the switch starts or while it verifies, and
// both must end in the same error.
TEST(VeltoVPNUpstreamSwitch, AClosedProcessRefuses) {
  {
    SCOPED_TRACE("closed before the switch");
    RunningUpstream r;
    ASSERT_TRUE(r.pool);
    EXPECT_TRUE(r.proc->Close());
    auto [switched, err] = r.Switch(NextUpstreamNode());
    EXPECT_FALSE(switched);
    EXPECT_TRUE(errors::Is(err, ErrClosedConnection)) << err.Message();
    // Still the one client of the start: the refusal came before a new pair was made.
    EXPECT_EQ(r.parts.ClientsMade(), 1u);
  }
  {
    SCOPED_TRACE("closed during the verification");
    RunningUpstream r;
    ASSERT_TRUE(r.pool);
    r.Verify();
    r.parts.prepare = [&r](size_t, FakeVeltosocksClient& c, FakeVeltosocksClient&) {
      // The verification lasts five seconds of the fake clock, so it stays open until the test
      // advances that clock.
      c.VerifyWith(&r.parts.clock, seconds(5));
    };
    auto switching = std::async(std::launch::async, [&] { return r.Switch(NextUpstreamNode()); });
    // Waits until the verification is under way. Without this the close could come first, and this
    // block would repeat the case above.
    ASSERT_TRUE(r.parts.clock.WaitForTimers(1));
    EXPECT_TRUE(r.proc->Close());
    r.parts.clock.Advance(seconds(5));
    auto [switched, err] = switching.get();
    EXPECT_FALSE(switched);
    EXPECT_TRUE(errors::Is(err, ErrClosedConnection)) << err.Message();
    ASSERT_EQ(r.parts.ClientsMade(), 2u);
    // The verification itself succeeded, so the error comes from the process being closed and not
    // from the new node.
    EXPECT_EQ(r.parts.Client(1)->Count("VerifyV36 ended: ok"), 1u);
    EXPECT_EQ(r.parts.Client(1)->Count("Close"), 1u);
    EXPECT_EQ(r.parts.Companion(1)->Count("Close"), 1u);
    EXPECT_EQ(r.parts.log.Count("UpdateTunnelUpstream"), 0);
  }
}

// Runs the same busy stream through both kinds of switch; they differ in when the old pair closes,
// not in how often.
TEST(VeltoVPNUpstreamSwitch, GracefulKeepsABusyOldEntryUntilItsStreamEnds) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "graceful" : "immediate");
    RunningUpstream r;
    ASSERT_TRUE(r.pool);
    r.Verify();
    // Kept here because the switch replaces the pool's current entry, and the old one is closed
    // again by hand below.
    auto old = r.pool->Current();
    auto inner = std::make_shared<FakeStreamSession>();
    r.parts.Client(0)->streams.Push(std::shared_ptr<stream::Session>(inner));
    auto stream = r.Run(r.pool->OpenStream(Context::Background(), kSwitchTarget));
    ASSERT_TRUE(stream) << stream.error().Message();
    auto run = r.Start((*stream)->Run(Context::Background(), nullptr));
    // Waits until the stream is really relaying, so the old entry is in use when the switch
    // arrives.
    ASSERT_TRUE(Eventually([&] { return inner->Runs() == 1; }));

    auto [switched, err] = r.Switch(NextUpstreamNode(), graceful);
    ASSERT_TRUE(switched) << err.Message();
    EXPECT_EQ(r.parts.Client(0)->Count("Close"), graceful ? 0u : 1u);
    EXPECT_EQ(r.parts.Companion(0)->Count("Close"), graceful ? 0u : 1u);

    // Lets the relay return, which is what a graceful switch is waiting for.
    inner->Finish();
    (void)run.get();
    // The stream's end retires the busy entry; a second close waits for the first's outcome.
    (void)r.Run(old->close());
    // One close either way: the extra close above does not reach the client a second time.
    EXPECT_EQ(r.parts.Client(0)->Count("Close"), 1u);
    EXPECT_EQ(r.parts.Companion(0)->Count("Close"), 1u);
    (void)(*stream)->Close();
  }
}

// The switch holds the process's lock only around its checks and the install: reads of the
// settings and the status go on while the new clients are verified.
TEST(VeltoVPNUpstreamSwitch, StatusReadsAreNotBlockedByASlowVerification) {
  RunningUpstream r;
  ASSERT_TRUE(r.pool);
  r.Verify();
  r.parts.prepare = [&r](size_t, FakeVeltosocksClient& c, FakeVeltosocksClient& companion) {
    c.VerifyWith(&r.parts.clock, seconds(30));
    companion.VerifyWith(&r.parts.clock, seconds(30));
  };
  auto switching =
      std::async(std::launch::async, [&] { return r.Switch(NextUpstreamNode(), true); });
  // Two timers pending at once show that the client and its companion are verified together. If
  // one waited for the other, the second timer would not appear, as the clock stands still.
  ASSERT_TRUE(r.parts.clock.WaitForTimers(2));
  // The clock moves only after these reads. If one of them needed a lock held through the
  // verification, the test would hang here.
  EXPECT_EQ(r.vpn->Spec().Endpoint->Server, "10.0.0.1");
  (void)r.vpn->SplitPolicyStatus();
  (void)r.vpn->TrafficTotals();
  (void)r.vpn->TraceDecision("example.com");
  const uint64_t before = r.vpn->TunnelUpstreamRevision();
  EXPECT_TRUE(r.StreamsThrough(0));
  r.parts.clock.Advance(seconds(30));
  auto [switched, err] = switching.get();
  ASSERT_TRUE(switched) << err.Message();
  EXPECT_EQ(r.vpn->Spec().Endpoint->Server, "10.0.0.2");
  EXPECT_GT(r.vpn->TunnelUpstreamRevision(), before);
}

TEST(VeltoVPNUpstreamVerify, TheFirstSuccessReleasesOpensWaitingOnTheGate) {
  RunningUpstream r;
  ASSERT_TRUE(r.pool);
  auto client = r.parts.Client(0);
  // Queued ahead, so the open can finish as soon as the gate lets it through.
  client->streams.Push(std::shared_ptr<stream::Session>(std::make_shared<FakeStreamSession>()));
  auto opening = r.Start(r.pool->OpenStream(Context::Background(), kSwitchTarget));

  client->VerifyWith(nullptr, {}, kStepFailed);
  auto [handled, err] = r.Run(r.vpn->VerifyVeltoVPNUpstream(Context::Background()));
  // Handled is true although the verification failed: it tells that there is a pool, and the error
  // tells how the check went.
  EXPECT_TRUE(handled);
  EXPECT_TRUE(errors::Is(err, kStepFailed)) << err.Message();
  // A failed verification leaves the gate shut.
  EXPECT_NE(opening.wait_for(seconds(0)), std::future_status::ready);

  // Replaces the failing script with one that succeeds at once.
  client->VerifyWith(nullptr, {});
  r.Verify();
  auto opened = opening.get();
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(client->streams.Calls().size(), 1u);
  (void)(*opened)->Close();
}

// Without a pool there is nothing to verify or switch; the revision is the TCP failover total.
TEST(VeltoVPNUpstreamVerify, WithoutAPoolNothingIsDone) {
  struct Case {
    std::string name;
    uint8_t version;
    bool hot;
  } cases[] = {{"hot protocol 35", 35, true}, {"protocol 36, not hot", 36, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    packet::PacketRuntimeSpec spec = HotSettings();
    spec.VeltoVPN->HotUpstream = c.hot;
    spec.VeltoVPN->Endpoint->SSVersion = c.version;
    // The plain client behind the process's adapter.
    RunningUpstream r(spec, {.streamClient = false});
    // Checks the process and not the pool: the start has to succeed here although no pool exists.
    ASSERT_TRUE(r.vpn);
    EXPECT_FALSE(r.pool);
    ASSERT_EQ(r.parts.ClientsMade(), 1u);
    EXPECT_EQ(r.parts.Client(0)->Log(), Calls{});  // no companion
    EXPECT_EQ(r.Run(r.vpn->VerifyVeltoVPNUpstream(Context::Background())),
              (std::pair<bool, Error>{false, Error()}));
    packet::VeltoVPNSpec next = NextUpstreamNode();
    // The same pair as for a declined switch: not switched, and no error.
    EXPECT_EQ(r.vpn->SwitchVeltoVPNUpstream(Context::Background(), next, true, nullptr),
              (std::pair<bool, Error>{false, Error()}));
    EXPECT_EQ(r.parts.ClientsMade(), 1u);
    EXPECT_EQ(r.vpn->VeltoVPNUpstreamDialer(), nullptr);
    EXPECT_EQ(r.vpn->TunnelUpstreamRevision(), 0u);
    r.parts.Client(0)->FailOverTCP();
    r.parts.Client(0)->FailOverTCP();
    // Two failovers move the revision from 0 to 2, one step each.
    EXPECT_EQ(r.vpn->TunnelUpstreamRevision(), 2u);
  }
}

TEST(VeltoVPNUpstreamVerify, ThePacketRuntimeForwardsToItsVeltoVPNProcess) {
  {
    SCOPED_TRACE("a runtime without a veltovpn process");
    packet::daemonRuntime rt(std::make_shared<testing::FakeTunnel>("Velto"), nullptr);
    // There is no process and so no fixture loop in this block; the helper supplies a loop for the
    // coroutine.
    EXPECT_EQ(velto::testing::AwaitOnLoop(rt.VerifyVeltoVPNUpstream(Context::Background())),
              (std::pair<bool, Error>{false, Error()}));
    EXPECT_EQ(rt.SwitchVeltoVPNUpstream(Context::Background(), NextUpstreamNode(), true, nullptr),
              (std::pair<bool, Error>{false, Error()}));
    EXPECT_EQ(rt.VeltoVPNUpstreamDialer(), nullptr);
    EXPECT_EQ(rt.TunnelUpstreamRevision(), 0u);
  }
  SCOPED_TRACE("a veltovpn runtime with a pool");
  RunningUpstream r;
  ASSERT_TRUE(r.pool);
  packet::daemonRuntime rt(std::make_shared<testing::FakeTunnel>("Velto"), nullptr);
  // The runtime and the fixture share the process, so the fixture's parts must outlive both uses.
  rt.AddProcess(r.proc);
  EXPECT_EQ(r.Run(rt.VerifyVeltoVPNUpstream(Context::Background())),
            (std::pair<bool, Error>{true, Error()}));
  // The local proxy's dialer goes through the current entry's companion.
  std::shared_ptr<stream::Dialer> d = rt.VeltoVPNUpstreamDialer();
  ASSERT_TRUE(dynamic_cast<veltoVPNCompanionDialer*>(d.get()));
  auto companion = r.parts.Companion(0);
  // Queued on the companion and not on the main client, so a successful open shows which of the
  // two was used.
  companion->streams.Push(std::shared_ptr<stream::Session>(std::make_shared<FakeStreamSession>()));
  auto s = r.Run(d->OpenStream(Context::Background(), kSwitchTarget));
  ASSERT_TRUE(s) << s.error().Message();
  (void)(*s)->Close();
  EXPECT_EQ(companion->streams.Calls().size(), 1u);

  const uint64_t revision = rt.TunnelUpstreamRevision();
  // With a pool present the runtime reports the pool's own revision.
  EXPECT_EQ(revision, r.pool->UpstreamRevision());
  auto [switched, err] =
      rt.SwitchVeltoVPNUpstream(Context::Background(), NextUpstreamNode(), false, nullptr);
  ASSERT_TRUE(switched) << err.Message();
  EXPECT_GT(rt.TunnelUpstreamRevision(), revision);
  EXPECT_TRUE(rt.Close());
}

}  // namespace
}  // namespace velto::veltovpn
