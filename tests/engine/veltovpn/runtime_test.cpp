// The runtime on the shared fakes: construction, destinations, the session operations,
// diagnostics and the error summary on the fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "engine/split/compile.h"
#include "engine/split/fakeip_store.h"
#include "engine/veltovpn/internal.h"
#include "engine/veltovpn/veltovpn.h"
#include "netaddr/prefix.h"
#include "support/bypass_direct_dialer.h"
#include "support/fake_dns_packet.h"
#include "support/fake_veltovpn_parts.h"
#include "support/io_loop.h"
#include "support/log_lines.h"

namespace velto::veltovpn {
namespace {

using std::chrono::seconds;
using testing::BypassDirectDialer;
using testing::FakeDNSRouter;
using testing::FakeSessionDialer;

// Dereferences the parse result without a check, so pass well-formed literals only.
netaddr::IPText IP(std::string_view t) { return *netaddr::ParseIP(t); }

std::shared_ptr<const split::DomainMatcher> Domains(std::vector<std::string> lines) {
  return split::CompileDomainMatcher("test", lines)->Domain;
}

// Keeps shared pointers to the fakes that Config hands to the runtime, so a test can script them
// and read their call counts while the runtime is using the same objects.
class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    router = std::make_shared<FakeDNSRouter>();
    dialer = std::make_shared<FakeSessionDialer>(io.executor());
    direct = std::make_shared<BypassDirectDialer>("lo");
    packets = std::make_shared<testing::FakePacketDialer>(clock);
  }
  // Stops the runtime before the loop, clock and logs it uses are destroyed. Tests that closed it
  // themselves reach Close and Wait again here, so both must stand repeated calls.
  ~RuntimeTest() override {
    if (rt) {
      rt->Close();
      rt->Wait();
    }
  }
  RuntimeConfig Config() {
    // Has the dialers and the router but no classifier, fake-IP store, UDP table factory or
    // summary log; a test adds those it needs before calling Start.
    return {.Dialer = dialer,
            .DirectDialer = direct,
            .DirectPacketDialer = packets,
            .DNSRouter = router,
            .Logf = logs.Func(),
            .executor = io.executor(),
            .clock = &clock};
  }
  void Start(RuntimeConfig cfg) {
    auto r = NewRuntime(std::move(cfg));
    ASSERT_TRUE(r) << r.error().Message();
    rt = *r;
  }
  split::FakeIPStore Store() {
    return *split::NewFakeIPStore({.V4Pool = *netaddr::ParsePrefix("198.18.0.0/16"),
                                   .ReservedPools = {*netaddr::ParsePrefix("198.18.0.0/16")},
                                   .Now = &clock,
                                   .Enabled = true});
  }
  // The fake address that store hands out for name -> real.
  netaddr::IPText Project(const split::FakeIPStore& s, std::string name, std::string real) {
    split::FakeIPProjection p{
        .Domain = name, .Real = IP(real), .Action = split::RouteAction::Proxy, .TTL = seconds(300)};
    // Type 1 and class 1 are an A query in class IN. The store's current generation is passed
    // along, so the answer is taken as up to date and not as one left over from before an
    // invalidation.
    auto a = s.ProjectAnswerAtGeneration({.Name = name, .Type = 1, .Class = 1}, {p},
                                         s.ResolutionGeneration());
    // EXPECT and not ASSERT, because a fatal assertion returns void and this function returns a
    // value.
    EXPECT_TRUE(a) << a.error().Message();
    return a->Records.at(0).Fake.Text();
  }
  flowDestination Acquire(std::string_view addr, uint16_t port, bool fallback = true) {
    // Runs the coroutine to its end on the loop. It yields the decision and a release function,
    // which is called at once because these tests look at the decision and open no flow.
    auto [d, release] =
        io.Run(rt->acquireDestination(Context::Background(), IP(addr), port, fallback));
    release();
    return d;
  }

  testing::IoLoop io;
  FakeClock clock;
  testing::LogLines logs;
  std::shared_ptr<FakeDNSRouter> router;
  std::shared_ptr<FakeSessionDialer> dialer;
  std::shared_ptr<BypassDirectDialer> direct;
  std::shared_ptr<testing::FakePacketDialer> packets;
  std::shared_ptr<Runtime> rt;
};

TEST_F(RuntimeTest, Construction) {
  auto classifier = std::make_shared<split::Classifier>();
  // With a classifier set, both direct dialers are mandatory. Each of the two cases takes away one
  // of them and leaves the rest valid, so the message can come from that one check alone.
  RuntimeConfig no_direct = Config();
  no_direct.Split = classifier;
  no_direct.DirectDialer = nullptr;
  auto r = NewRuntime(no_direct);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "veltovpn split runtime requires direct dialer");
  RuntimeConfig no_packets = Config();
  no_packets.Split = classifier;
  no_packets.DirectPacketDialer = nullptr;
  r = NewRuntime(no_packets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "veltovpn split runtime requires direct packet dialer");
  r = NewRuntime({.executor = io.executor(), .clock = &clock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "veltovpn runtime requires stream dialer");
  // This dialer offers streams but no datagrams, and no separate DatagramDialer is given, so the
  // runtime has no way to send UDP and must refuse.
  auto bare = std::make_shared<testing::FakeStreamDialer>();
  r = NewRuntime({.Dialer = bare, .executor = io.executor(), .clock = &clock});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "veltovpn runtime requires datagram dialer");
  // Without a classifier no direct dialer is needed.
  Start({.Dialer = dialer, .executor = io.executor(), .clock = &clock});
  EXPECT_TRUE(rt->injectUDP({}, {}, {})) << "no injector: success, nothing sent";
}

TEST_F(RuntimeTest, DestinationTable) {
  split::FakeIPStore store = Store();
  auto classifier = std::make_shared<split::Classifier>();
  // Direct as the default makes a later Proxy result telling: it cannot be the default and must
  // come from the address family fallback.
  classifier->Default = split::RouteAction::Direct;
  classifier->Custom.push_back({.Name = "custom-block",
                                .Action = split::RouteAction::Block,
                                .Domain = Domains({"full:blocked.test"})});
  netaddr::IPText blocked = Project(store, "blocked.test", "203.0.113.7");
  netaddr::IPText expired = Project(store, "expired.test", "203.0.113.8");
  netaddr::IPText fresh = Project(store, "fresh.test", "203.0.113.9");
  RuntimeConfig cfg = Config();
  cfg.Split = classifier;
  // The runtime gets a copy, yet the invalidation made on store further down changes what it
  // decides, so copies of a store share their state.
  cfg.FakeIP = store;
  Start(cfg);
  direct->SetSupportsV6(false);
  // Scripts each refresh to fail until SetRefreshed below. Cases that should not need a refresh
  // are then checked by the call count staying 0.
  router->FailRefresh(ErrDeadlineExceeded);

  const std::string fresh_text = netaddr::FormatIP(fresh);
  flowDestination d = Acquire(fresh_text, 443);
  EXPECT_EQ(d.Target.String(), "203.0.113.9:443") << "a current real address";
  EXPECT_EQ(d.Action, split::RouteAction::Direct);
  EXPECT_EQ(d.Source, "fake_ip");
  EXPECT_EQ(d.Rule, "fresh.test");

  // Makes the real addresses stale but keeps the link from fake address to name. That is why
  // blocked.test can still be matched by its domain afterwards.
  store.InvalidateResolutions();  // every real address must now be refreshed
  // Inside the pool but tied to no name: there is nothing to refresh and no real target to dial,
  // so it is blocked under a rule name of its own.
  d = Acquire("198.18.255.1", 80);
  EXPECT_EQ(d.Target.String(), "198.18.255.1:80") << "unmapped fake address";
  EXPECT_EQ(d.Action, split::RouteAction::Block);
  EXPECT_EQ(d.Rule, "unmapped_fake_ip");
  EXPECT_EQ(router->Calls("RefreshFakeIP"), 0);

  d = Acquire(netaddr::FormatIP(blocked), 80);
  EXPECT_EQ(d.Action, split::RouteAction::Block) << "blocked domain";
  EXPECT_EQ(d.Rule, "blocked.test");
  EXPECT_EQ(router->Calls("RefreshFakeIP"), 0) << "a blocked domain needs no fresh address";

  d = Acquire(netaddr::FormatIP(expired), 80);
  EXPECT_EQ(d.Target.String(), netaddr::FormatIP(expired) + ":80") << "failed refresh";
  EXPECT_EQ(d.Action, split::RouteAction::Block);
  EXPECT_EQ(d.Source, "fake_ip");
  EXPECT_EQ(d.Rule, "fake_ip_resolution_required");
  EXPECT_EQ(router->Calls("RefreshFakeIP"), 1);
  EXPECT_TRUE(logs.HasLine("DEBUG fake-ip resolution refresh failed kind=timeout")) << logs.All();

  // Replaces the scripted failure. The new address ends in .80 where the first one ended in .8, so
  // the result shows that the refreshed address was taken and not the stored one.
  router->SetRefreshed({.Fake = split::FakeIPAddr::Of(expired),
                        .Real = split::FakeIPAddr::Of(IP("203.0.113.80")),
                        .Domain = "expired.test"});
  d = Acquire(netaddr::FormatIP(expired), 80);
  EXPECT_EQ(d.Target.String(), "203.0.113.80:80") << "refreshed";
  EXPECT_EQ(d.Action, split::RouteAction::Direct);

  // The default says direct, but the direct dialer was told it has no IPv6, so the flow goes to
  // the proxy and the change is logged once.
  d = Acquire("2001:db8::5", 443);
  EXPECT_EQ(d.Action, split::RouteAction::Proxy) << "IPv6 not supported directly";
  EXPECT_EQ(d.Source, "default");
  EXPECT_EQ(logs.Count("split proxy-family-fallback destination=[2001:db8::5]:443 rule= "
                       "source=default"),
            1u)
      << logs.All();
  // With fallback off the same address keeps Direct, and the log count stays at 1.
  d = Acquire("2001:db8::5", 0, false);
  EXPECT_EQ(d.Action, split::RouteAction::Direct) << "the echo relay's acquisitions keep direct";
  EXPECT_EQ(logs.Count("split proxy-family-fallback"), 1u);

  // Must be turned into plain IPv4 before the family check; taken as IPv6 it would fall back to
  // the proxy like the address above.
  d = Acquire("::ffff:192.0.2.4", 80);
  EXPECT_EQ(d.Target.String(), "192.0.2.4:80") << "IPv4-mapped unmapped";
  EXPECT_EQ(d.Action, split::RouteAction::Direct);
}

TEST_F(RuntimeTest, NoClassifierNoStore) {
  Start({.Dialer = dialer, .executor = io.executor(), .clock = &clock});
  flowDestination d = Acquire("192.0.2.1", 443);
  EXPECT_EQ(d.Action, split::RouteAction::Proxy);
  EXPECT_EQ(d.Source, "default");
  EXPECT_EQ(d.Rule, "");
  // Taken as a baseline: a null classifier must leave the epoch and the routing as they are, while
  // a real one raises the epoch by exactly 1 and applies to the next acquisition.
  uint64_t epoch = rt->EchoEpoch();
  rt->UpdateSplitClassifier(nullptr);
  EXPECT_EQ(rt->EchoEpoch(), epoch) << "an absent classifier changes nothing";
  EXPECT_EQ(Acquire("192.0.2.1", 443).Action, split::RouteAction::Proxy);
  rt->UpdateSplitClassifier(
      std::make_shared<split::Classifier>(split::Classifier{.Default = split::RouteAction::Block}));
  EXPECT_EQ(rt->EchoEpoch(), epoch + 1);
  EXPECT_EQ(Acquire("192.0.2.1", 443).Action, split::RouteAction::Block);
}

TEST_F(RuntimeTest, SessionAndEgressOperations) {
  auto udp = std::make_shared<testing::FakeUDPFlowTable>();
  udp->SetDiagnostics({.ActiveFlows = 2});
  UDPConfig made_with;
  RuntimeConfig cfg = Config();
  // Replaces the UDP table and keeps the configuration it was asked for. The factory runs within
  // Start, since made_with is examined right after it.
  cfg.NewUDPTable = [&](Runtime&, const UDPConfig& c, std::shared_ptr<datagram::Dialer> d) {
    made_with = c;
    EXPECT_EQ(d.get(), static_cast<datagram::Dialer*>(dialer.get()))
        << "the stream dialer's datagram face";
    return udp;
  };
  Start(cfg);
  // The test sets no UDP limits, so these are the defaults the runtime builds its table with;
  // changing one is meant to fail here.
  EXPECT_EQ(made_with.SendQueueDepth, 64);
  EXPECT_EQ(made_with.SessionTTL, seconds(60));
  EXPECT_EQ(made_with.SessionHardCap, 4096);
  EXPECT_EQ(made_with.TargetIdleTimeout, seconds(60));
  EXPECT_EQ(made_with.PerFlowTargetHardCap, 128);
  EXPECT_EQ(rt->RuntimeDiagnostics().UDP.ActiveFlows, 2);
  struct Case {
    std::string where;
    std::function<void()> op;
    // The numbers in a row are the expected increases in this order.
    // RefreshEgressAfterNetworkChange, with 0, 1, 1, 0, 0, 0, closes idle dialer sessions and
    // resets the router's, but leaves active dialer sessions, the echo epoch and the UDP table
    // alone.
    int dialer_reset, dialer_idle, router_reset, router_rotate;
    uint64_t echo_epoch;
    int udp_reset;
  } cases[] = {
      {"ResetSessions", [&] { rt->ResetSessions(); }, 1, 0, 1, 0, 1, 1},
      {"RotateDNSRouter", [&] { rt->RotateDNSRouter(); }, 0, 0, 0, 1, 0, 0},
      {"RefreshEgressAfterNetworkChange", [&] { rt->RefreshEgressAfterNetworkChange(); }, 0, 1, 1,
       0, 0, 0},
      {"RefreshIdleEgressAfterNetworkChange", [&] { rt->RefreshIdleEgressAfterNetworkChange(); }, 0,
       1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Counts are taken before the operation and compared as differences, so a row does not depend
    // on the rows run before it.
    int dr = dialer->Calls("ResetSessions"), di = dialer->Calls("CloseIdleSessions");
    int rr = router->Calls("ResetSessions"), ro = router->Calls("RotateTransports");
    uint64_t e = rt->EchoEpoch();
    int ur = udp->Calls("Reset");
    c.op();
    EXPECT_EQ(udp->Calls("Reset") - ur, c.udp_reset) << c.where;
    EXPECT_EQ(dialer->Calls("ResetSessions") - dr, c.dialer_reset) << c.where;
    EXPECT_EQ(dialer->Calls("CloseIdleSessions") - di, c.dialer_idle) << c.where;
    EXPECT_EQ(router->Calls("ResetSessions") - rr, c.router_reset) << c.where;
    EXPECT_EQ(router->Calls("RotateTransports") - ro, c.router_rotate) << c.where;
    EXPECT_EQ(rt->EchoEpoch() - e, c.echo_epoch) << c.where;
  }
  // Touches the direct side: the router's direct queries, the direct UDP flows and the direct
  // epoch, which goes from 0 to 1.
  rt->CloseDirectSessions();
  EXPECT_EQ(router->Calls("CloseDirectQueries"), 1);
  EXPECT_EQ(udp->Calls("ResetDirect"), 1);
  EXPECT_EQ(rt->DirectEpoch(), 1u);
  rt->Close();
  // A second Close must not reach the parts again, so the three counts below stay at 1.
  rt->Close();
  EXPECT_EQ(dialer->Calls("StopUDPProbes"), 1);
  EXPECT_EQ(router->Calls("Close"), 1);
  EXPECT_EQ(udp->Calls("Close"), 1);
}

TEST_F(RuntimeTest, MissingCapabilitiesAreSkipped) {
  // A bare stream dialer and no router: every operation runs and does nothing.
  auto bare = std::make_shared<testing::FakeStreamDialer>();
  // Given separately because the bare stream dialer has no datagram side, without which NewRuntime
  // would fail as in the Construction test.
  auto datagrams = std::make_shared<testing::FakeDatagramDialer>();
  Start({.Dialer = bare, .DatagramDialer = datagrams, .executor = io.executor(), .clock = &clock});
  rt->ResetSessions();
  rt->RotateDNSRouter();
  rt->RefreshEgressAfterNetworkChange();
  rt->RefreshIdleEgressAfterNetworkChange();
  rt->CloseDirectSessions();
  engine::VeltoVPNRuntimeDiagnostics d = rt->RuntimeDiagnostics();
  // Sections with no source are absent rather than filled with zeros, so a reader can tell "not
  // there" from "nothing happened".
  EXPECT_FALSE(d.DNS);
  EXPECT_FALSE(d.Stream);
  EXPECT_FALSE(d.Split);
}

TEST_F(RuntimeTest, Diagnostics) {
  veltosocks::ClientStats st;
  st.TCPCandidates = 3;
  st.TCPPreferred = 2;
  st.TCPFailoverTotal = 7;
  st.UDPCandidates = 2;
  st.UDPPreferred = 1;
  st.UDPFailoverTotal = 4;
  st.PoolEnabled = true;
  st.PoolLimit = 8;
  st.PoolIdle = 2;
  st.PoolKeepalive = 1;
  st.ActiveStreams = 5;
  st.StreamByStage = {{"relay", 5}};
  // Chosen to tell dropping the fraction, which gives 61, from rounding, which would give 62.
  st.OldestActiveAge = std::chrono::milliseconds(61999);
  st.ActiveAge = {
      .LessThan10s = 1, .LessThan1m = 2, .LessThan10m = 3, .LessThan1h = 4, .AtLeast1h = 5};
  st.IdleAge = {.LessThan10s = 6};
  st.Timeouts.Connect = 9;
  // The run from 10 to 16 gives these similar counters different values, so two fields swapped in
  // the conversion would show.
  st.OpenedTotal = 10;
  st.ReusedTotal = 11;
  st.ReuseFailedTotal = 12;
  st.ReleasedTotal = 13;
  st.ClosedTotal = 14;
  st.EvictedTotal = 15;
  st.IdleExpiredTotal = 16;
  st.TCPFastOpen.Mode = "auto";
  dialer->SetStats(st);
  router->SetDiagnostics({.TCPQueryTotal = 3});
  auto classifier = std::make_shared<split::Classifier>();
  // One rule with two domains, so the rule count of 1 and the domain count of 2 cannot be mistaken
  // for each other.
  classifier->Custom.push_back(
      {.Name = "c", .Action = split::RouteAction::Direct, .Domain = Domains({"a.test", "b.test"})});
  RuntimeConfig cfg = Config();
  cfg.Split = classifier;
  Start(cfg);
  engine::VeltoVPNRuntimeDiagnostics d = rt->RuntimeDiagnostics();
  EXPECT_EQ(d.DirectTCP, 0);
  // The section appears with the first counted failure; before that it is absent, not zero.
  EXPECT_FALSE(d.NetworkErrors) << "no failure counted yet";
  ASSERT_TRUE(d.DNS);
  EXPECT_EQ(d.DNS->TCPQueryTotal, 3u);
  ASSERT_TRUE(d.Split);
  EXPECT_EQ(d.Split->CustomRules, 1);
  EXPECT_EQ(d.Split->CustomDomains, 2);
  ASSERT_TRUE(d.Stream);
  const engine::VeltosocksClientDiagnostics& s = *d.Stream;
  EXPECT_EQ(s.TCPCandidates, 3);
  EXPECT_EQ(s.TCPPreferredCandidate, 2);
  EXPECT_EQ(s.TCPFailoverTotal, 7u);
  EXPECT_EQ(s.UDPCandidates, 2);
  EXPECT_EQ(s.UDPPreferredCandidate, 1);
  EXPECT_EQ(s.UDPFailoverTotal, 4u);
  EXPECT_TRUE(s.PoolEnabled);
  EXPECT_EQ(s.PoolLimit, 8);
  EXPECT_EQ(s.PoolIdle, 2);
  EXPECT_EQ(s.PoolKeepalive, 1);
  EXPECT_EQ(s.ActiveStreams, 5);
  EXPECT_EQ(s.ByStage.at("relay"), 5);
  EXPECT_EQ(s.OldestActiveAgeSeconds, 61) << "whole seconds, fraction dropped";
  EXPECT_EQ(s.ActiveAgeSeconds.LT10s, 1);
  EXPECT_EQ(s.ActiveAgeSeconds.LT1m, 2);
  EXPECT_EQ(s.ActiveAgeSeconds.LT10m, 3);
  EXPECT_EQ(s.ActiveAgeSeconds.LT1h, 4);
  EXPECT_EQ(s.ActiveAgeSeconds.GTE1h, 5);
  EXPECT_EQ(s.IdleAgeSeconds.LT10s, 6);
  EXPECT_EQ(s.TimeoutsTotal.Connect, 9u);
  EXPECT_EQ(s.OpenedTotal, 10u);
  EXPECT_EQ(s.ReusedTotal, 11u);
  EXPECT_EQ(s.ReuseFailedTotal, 12u);
  EXPECT_EQ(s.ReleasedTotal, 13u);
  EXPECT_EQ(s.ClosedTotal, 14u);
  EXPECT_EQ(s.EvictedTotal, 15u);
  EXPECT_EQ(s.IdleExpiredTotal, 16u);
  EXPECT_EQ(s.TCPFastOpen.Mode, "auto");
}

TEST_F(RuntimeTest, FailureReportingAndSummaries) {
  testing::LogLines summaries;
  RuntimeConfig cfg = Config();
  cfg.NetworkSummaryLog = summaries.LineFunc();
  cfg.UpstreamServerPort = 443;
  Start(cfg);
  Error timeout = ErrDeadlineExceeded;
  // Marked once, counted and logged once however often it is reported.
  Error marked = rt->logNetworkFailure(kOpDNSTCPQuery, timeout, "first");
  // The mark travels in the returned error, so passing it up through several layers that each
  // report it still gives one log line and one count. Passing the bare timeout again would count
  // as a new failure.
  EXPECT_EQ(rt->logNetworkFailure(kOpDNSTCPQuery, marked, "again"), marked);
  EXPECT_TRUE(errors::Is(marked, ErrDeadlineExceeded));
  EXPECT_EQ(logs.Count("first"), 1u);
  EXPECT_EQ(logs.Count("again"), 0u);
  rt->logNetworkFailure(kOpUDPFlow, ErrCanceled, "canceled");
  EXPECT_TRUE(logs.HasLine("DEBUG canceled")) << "logged at DEBUG";
  rt->logNetworkFailure(kOpUDPSend, Error::New("odd"), "odd");
  EXPECT_TRUE(logs.HasLine("WARN odd"));
  auto snap = rt->RuntimeDiagnostics().NetworkErrors;
  ASSERT_TRUE(snap);
  // The two are the timeout, reported twice but marked, and the odd error.
  EXPECT_EQ(snap->Total, 2u) << "the cancellation is not counted";
  EXPECT_EQ(snap->ByReason.at("other"), 1u);

  // 2 + 18 = 20 pending, the number at which a periodic line is written;
  // NineteenFailuresOnlyAtStop checks the value just below.
  for (int i = 0; i < 18; i++) rt->logNetworkFailure(kOpDNSTCPQuery, timeout, "t");
  // 20 pending: the next tick writes one periodic line.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // The ticker must have armed its timer first, which the wait above ensures; a clock moved
  // earlier could leave the tick 30 s further off.
  clock.Advance(seconds(30));
  ASSERT_TRUE(summaries.WaitFor("reason=periodic"));
  // The 19 timeouts are the marked one plus the 18 of the loop, and udp_send=1 is the odd error.
  EXPECT_EQ(summaries.Lines().at(0),
            "network error summary reason=periodic window_s=30 total=20 dns_tcp_query=19 "
            "udp_send=1 timeout=19 other=1 server_port=443");
  snap = rt->RuntimeDiagnostics().NetworkErrors;
  EXPECT_EQ(snap->Pending, 0u);
  EXPECT_EQ(snap->Total, 20u);

  rt->logNetworkFailure(kOpDNSTCPQuery, timeout, "t");
  // Wait on a runtime that is still open must not take it for a stop, or the failure just recorded
  // would be summed up too early.
  rt->Wait();  // before Close: no final summary
  EXPECT_EQ(summaries.Lines().size(), 1u);
  rt->Close();
  // After Close a failure is neither logged nor counted; the total of 21 at the end is the 20
  // before the periodic line plus the one before Close.
  rt->logNetworkFailure(kOpDNSTCPQuery, timeout, "after close");
  EXPECT_EQ(logs.Count("after close"), 0u);
  rt->Wait();
  // The second Wait must not write the stop summary again, so the line count ends at 2.
  rt->Wait();
  ASSERT_EQ(summaries.Lines().size(), 2u);
  // At the stop a single pending failure is enough for a line. window_s is 0 because the clock has
  // not moved since the periodic summary.
  EXPECT_EQ(summaries.Lines().at(1),
            "network error summary reason=runtime_stop window_s=0 total=1 dns_tcp_query=1 "
            "timeout=1 server_port=443");
  EXPECT_EQ(rt->RuntimeDiagnostics().NetworkErrors->Total, 21u);
}

TEST_F(RuntimeTest, NineteenFailuresOnlyAtStop) {
  testing::LogLines summaries;
  RuntimeConfig cfg = Config();
  cfg.NetworkSummaryLog = summaries.LineFunc();
  Start(cfg);
  for (int i = 0; i < 19; i++) rt->logNetworkFailure(kOpDNSQuery, ErrEOF, "eof");
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(30));
  // Waiting for the next timer proves that the tick has been handled. Without it the empty check
  // could pass merely because the ticker had not run yet.
  ASSERT_TRUE(clock.WaitForTimers(1)) << "the ticker ran and armed its next tick";
  EXPECT_TRUE(summaries.Lines().empty());
  rt->Close();
  rt->Wait();
  ASSERT_EQ(summaries.Lines().size(), 1u);
  // The window covers the 30 s from the failures to the stop, since the tick in between wrote
  // nothing and so did not restart it. There is no server_port because this configuration sets
  // none.
  EXPECT_EQ(summaries.Lines().at(0),
            "network error summary reason=runtime_stop window_s=30 total=19 dns_query=19 "
            "closed=19");
}

}  // namespace
}  // namespace velto::veltovpn
