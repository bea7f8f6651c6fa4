// The veltovpn process's start and close over fakes of its parts, whose shared call log shows
// what was made, closed and waited for, and in what order; its reloads, repair and reconfigure
// hook; and the log routing of its parts.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/unicode.h"
#include "engine/packetnet/logging.h"
#include "engine/veltovpn/upstream_pool.h"
#include "engine/veltovpn/veltovpn_process.h"
#include "log/diaglog/diaglog.h"
#include "support/fake_applied_network.h"
#include "support/fake_tunnel_dialer.h"
#include "support/io_loop.h"
#include "support/test_support.h"

#include "process_fixture.h"

namespace velto::veltovpn {
namespace {

using namespace processfx;
namespace fs = std::filesystem;
using testing::FakeCallLog;

using Calls = std::vector<std::string>;

// One named step fails in each case, and the shared log must then match exactly: what was made
// before it is closed, and what was not made gets no close. With "runtime", for example,
// NewRuntime is logged because the step was tried, but no CloseRuntime follows, only CloseRouter
// and CloseClient.
TEST(VeltoVPNProcessStart, EachFailingStepUndoesWhatWasMade) {
  struct Case {
    // The step the fakes make fail, except for "endpoint", which is no fake's step and is broken
    // in the spec below.
    std::string fail;
    // The whole shared log, not a part of it, so a step tried after the failure or a close too
    // many fails the case as well.
    Calls want;
  } cases[] = {
      {"endpoint", {}},
      {"client", {"NewClient"}},
      // A hot upstream: the client is closed by itself (its own log below).
      {"companion", {"NewClient"}},
      {"dns", {"NewClient", "NewSplitDNSRuntime", "CloseClient"}},
      {"runtime", {"NewClient", "NewSplitDNSRuntime", "NewRuntime", "CloseRouter", "CloseClient"}},
      // The runtime is waited for before the start returns: none of its work outlives it.
      {"stack",
       {"NewClient", "NewSplitDNSRuntime", "NewRuntime", "NewStack", "CloseRuntime", "CloseRouter",
        "WaitRuntime", "CloseClient"}},
  };
  for (const Case& c : cases) {
    StartParts p;
    p.fail = c.fail;
    // Set in each case, not only where it is expected to show, so the two message checks below
    // tell apart the path that joins the undo's error and the paths that drop it.
    p.client_close_error = Error::New("client close failed");
    packet::PacketRuntimeSpec spec = c.fail == "companion" ? HotSettings() : Settings();
    // A key that does not parse is refused before the first part is made, which is why this case
    // expects an empty log.
    if (c.fail == "endpoint") spec.VeltoVPN->Endpoint->PublicKey = "not hex";
    auto proc = p.Start(spec);
    ASSERT_FALSE(proc) << c.fail;
    if (c.fail == "companion") {
      // The companion's error is joined with the client's close error.
      EXPECT_TRUE(errors::Is(proc.error(), kStepFailed));
      EXPECT_EQ(proc.error().Message(), "step failed\nclient close failed");
      ASSERT_TRUE(p.Client(0));
      EXPECT_EQ(p.Client(0)->Log(), (Calls{"NewV36ProxyCompanion", "Close"}));
      // The companion that failed gets no call, not even a close; only its client is closed.
      EXPECT_EQ(p.Companion(0)->Log(), Calls{});
    } else if (c.fail != "endpoint") {
      // The part's error comes back as it was; the undo's own errors are not added to it.
      EXPECT_TRUE(errors::Is(proc.error(), kStepFailed)) << c.fail;
      EXPECT_EQ(proc.error().Message(), "step failed") << c.fail;
    }
    EXPECT_EQ(p.log.Calls(), c.want) << c.fail;
    // The reconfigure hook is installed only by a start that succeeds, so a failed one leaves no
    // callback behind that could reach closed parts.
    EXPECT_EQ(p.applied()->log.Count("SetReconfigureHook"), 0) << c.fail;
  }
}

// The failure comes at the same point as the "stack" case above, so the undo is the same. NewStack
// is absent from the log because the fake stack is not in use here.
TEST(VeltoVPNProcessStart, TheRealStackNeedsTheTunnelsDevice) {
  // A tunnel with a name and a close but no way to hand over its device.
  struct NoClaim final : packet::Tunnel {
    Status Close() override { return {}; }
    std::string Name() override { return "Velto"; }
  };
  struct Case {
    std::string name;
    std::function<packet::Tunnel*(StartParts&, NoClaim&)> tunnel;
    std::string error;
  } cases[] = {
      {"no claim", [](StartParts&, NoClaim& t) -> packet::Tunnel* { return &t; },
       "veltovpn tunnel does not expose a file handle"},
      {"no device", [](StartParts& p, NoClaim&) -> packet::Tunnel* { return &p.tunnel; },
       "veltovpn tun owner returned nil device"},
      {"claimed before",
       [](StartParts& p, NoClaim&) -> packet::Tunnel* {
         (void)p.tunnel.WireGuardTUN();
         // The call above uses up the tunnel's one claim, so the claim made by the start itself
         // gets the error instead of a device.
         return &p.tunnel;
       },
       "claim veltovpn tun device: tun device is already closed or transferred"},
  };
  for (const Case& c : cases) {
    StartParts p;
    NoClaim bare;
    // Without the fake stack the start takes its own route to one, and that route has to claim the
    // tunnel's device first.
    veltoVPNProcessOptions o = p.Options({.stack = false});
    auto proc = startDaemonVeltoVPN(Context::Background(), *c.tunnel(p, bare), p.network.get(),
                                    Settings(), o);
    ASSERT_FALSE(proc) << c.name;
    EXPECT_EQ(proc.error().Message(), c.error) << c.name;
    EXPECT_EQ(p.log.Calls(), (Calls{"NewClient", "NewSplitDNSRuntime", "NewRuntime", "CloseRuntime",
                                    "CloseRouter", "WaitRuntime", "CloseClient"}))
        << c.name;
  }
}

// The spec's plain numbers are turned into what the parts take. An MTU of 0 or -5 becomes 1420
// while 1280 is kept; a UDPSessionTTL of 30 becomes 30 seconds, while 0 and -1 both become a zero
// duration.
TEST(VeltoVPNProcessStart, WhatTheRuntimeAndStackAreGiven) {
  struct Case {
    int mtu;
    int64_t ttl;
    int want_mtu;
    Duration want_ttl;
  } cases[] = {{0, 0, 1420, Duration::zero()},
               {-5, 30, 1420, std::chrono::seconds(30)},
               {1280, -1, 1280, Duration::zero()}};
  for (const Case& c : cases) {
    StartParts p;
    packet::PacketRuntimeSpec spec = Settings();
    spec.VeltoVPN->Netconfig->MTU = c.mtu;
    spec.VeltoVPN->Runtime = packet::VeltoVPNRuntimeTuningSpec{.UDPSessionTTL = c.ttl};
    auto proc = p.Start(spec);
    ASSERT_TRUE(proc) << proc.error().Message();
    EXPECT_EQ(p.mtu, c.want_mtu);
    // Checked with ASSERT because the lines below dereference it.
    ASSERT_TRUE(p.runtime_config);
    EXPECT_EQ(p.runtime_config->UDP.SessionTTL, c.want_ttl);
    EXPECT_EQ(p.runtime_config->UpstreamServerPort, 443);
    // "fdfe::1" has no prefix length: no echo address of its own.
    ASSERT_EQ(p.runtime_config->EchoLocal.size(), 1u);
    EXPECT_EQ(netaddr::FormatIP(p.runtime_config->EchoLocal[0]), "198.19.0.1");
    // SetUDPInjector has to come last: the runtime is made before the stack, so the stack can be
    // handed to it only once both exist.
    EXPECT_EQ(p.log.Calls(), (Calls{"NewClient", "NewSplitDNSRuntime", "NewRuntime", "NewStack",
                                    "SetUDPInjector"}));
    EXPECT_TRUE((*proc)->Close());
  }
}

// The real tunnel client runs behind the adapter that gives the runtime its optional stream
// operations, or, for a hot upstream of protocol 36, in the upstream pool, which has them itself.
TEST(VeltoVPNProcessStart, TheRealClientGetsTheRuntimesStreamOperations) {
  // Version 35 with hot set shows that the flag alone does not choose the pool; it takes version
  // 36 as well.
  struct Case {
    uint8_t version;
    bool hot;
  } cases[] = {{35, false}, {35, true}, {36, true}};
  for (const Case& c : cases) {
    StartParts p;
    // Both client fakes are switched off so that the start builds its own client; the other parts
    // stay fakes.
    veltoVPNProcessOptions o = p.Options({.streamClient = false, .client = false});
    packet::PacketRuntimeSpec spec = Settings();
    spec.VeltoVPN->HotUpstream = c.hot;
    spec.VeltoVPN->Endpoint->SSVersion = c.version;
    // Only the version 36 case is given an AuthUID and an AuthKey of 24 bytes; the version 35
    // cases run on what Settings supplies.
    if (c.version == 36) {
      spec.VeltoVPN->Endpoint->AuthUID = 7;
      spec.VeltoVPN->Secrets->AuthKey = std::vector<uint8_t>(24, 1);
    }
    auto proc = startDaemonVeltoVPN(Context::Background(), p.tunnel, p.network.get(), spec, o);
    ASSERT_TRUE(proc) << int(c.version) << ": " << proc.error().Message();
    auto* vpn = p.Started(proc);
    std::shared_ptr<stream::Dialer> d = vpn->TunnelStreamDialer();
    ASSERT_TRUE(d);
    // Each optional operation is an interface of its own, found by a cast at run time. A wrapper
    // that lost one would still compile and still dial, so the casts here are what notices.
    EXPECT_TRUE(dynamic_cast<SessionResetter*>(d.get()));
    EXPECT_TRUE(dynamic_cast<IdleSessionCloser*>(d.get()));
    EXPECT_TRUE(dynamic_cast<UDPProbeStopper*>(d.get()));
    EXPECT_TRUE(dynamic_cast<ClientStatsReporter*>(d.get()));
    EXPECT_TRUE(dynamic_cast<datagram::Dialer*>(d.get()));
    // The two checks below are opposites. For version 35 with hot set, pool is false, so the
    // dialer must not be a veltoVPNUpstream and must report failover stats; for version 36 with
    // hot set it is the other way round.
    const bool pool = c.version == 36 && c.hot;
    EXPECT_EQ(dynamic_cast<veltoVPNUpstream*>(d.get()) != nullptr, pool) << int(c.version);
    EXPECT_EQ(dynamic_cast<stream::FailoverStatsReporter*>(d.get()) != nullptr, !pool);
    // The runtime holds the very object that the process gives out, not a second wrapper around
    // the same client.
    EXPECT_EQ(p.runtime_config->Dialer, d);
    EXPECT_TRUE((*proc)->Close());
  }
}

// A binder is needed when the settings may send traffic past the tunnel: with policy "split", or
// with "global" when the local network is "direct". Global with "protected", and both fields left
// empty, start without one.
TEST(VeltoVPNProcessStart, DirectRoutingWithoutABinderIsRefused) {
  struct Case {
    std::string policy, local_network;
    bool starts;
  } cases[] = {
      {"split", "", false},
      {"global", "direct", false},
      {"global", "protected", true},
      {"", "", true},
  };
  for (const Case& c : cases) {
    StartParts p;
    // Must be cleared before the start, since the check is made there.
    p.applied()->binder = nullptr;
    packet::PacketRuntimeSpec spec = Settings();
    spec.VeltoVPN->Policy = c.policy;
    spec.VeltoVPN->LocalNetwork = c.local_network;
    auto proc = p.Start(spec);
    ASSERT_EQ(bool(proc), c.starts) << c.policy << "/" << c.local_network;
    if (!proc) {
      EXPECT_EQ(proc.error().Message(),
                "veltovpn direct routing requires a primary interface binder");
      // The refusal comes before the first part is made, so there is nothing to undo.
      EXPECT_TRUE(p.log.Calls().empty());
      // A refused start leaves no process to query or close.
      continue;
    }
    // Without a binder every address counts as reachable directly.
    auto* vpn = p.Started(proc);
    auto [d, found] = vpn->TraceDecision("2001:db8::1");
    EXPECT_TRUE(found);
    EXPECT_EQ(d.RouteFallback, "");
    EXPECT_TRUE((*proc)->Close());
  }
}

// The blocking close and the awaited one take the same steps in the same order, and either form
// called later returns the first result without a step more.
TEST(VeltoVPNProcessClose, InOrderOnceWithJoinedErrors) {
  using closeForm = std::function<Status(StartParts&, packet::Process&)>;
  const closeForm blocking = [](StartParts&, packet::Process& proc) { return proc.Close(); };
  // CloseAsync needs an executor, so it gets the loop's pool, and the loop runs it to the end and
  // hands back its Status. That lets both forms share one signature and be swapped.
  const closeForm awaited = [](StartParts& p, packet::Process& proc) {
    return p.loop.Run(proc.CloseAsync(&p.loop.pool()));
  };
  const struct {
    const char* name;
    closeForm first, second;
  } cases[] = {{"blocking", blocking, awaited}, {"awaited", awaited, blocking}};
  // Each form goes first once, so the stored result is shown to be shared in both directions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartParts p;
    auto proc = p.Start();
    ASSERT_TRUE(proc) << proc.error().Message();
    EXPECT_EQ(p.applied()->log.Count("SetReconfigureHook"), 1);
    // Three parts fail at once. The joined message then proves two things: a failed close does not
    // stop the later steps, and the errors are kept in the order of the closes: stack, router,
    // client.
    p.stack->close_error = Error::New("stack close failed");
    p.router->close_error = Error::New("router close failed");
    p.client_close_error = Error::New("client close failed");
    // Marks where the start's own calls end, so that only the calls of the close are compared.
    const size_t before = p.log.Calls().size();

    Status first = c.first(p, **proc);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(),
              "stack close failed\nrouter close failed\nclient close failed");
    Calls calls = p.log.Calls();
    // Every close is issued before the first wait, and the runtime is waited for before the stack.
    // This differs from the undo of a failed start, where the client is closed only after
    // WaitRuntime.
    EXPECT_EQ(Calls(calls.begin() + before, calls.end()),
              (Calls{"CloseStack", "CloseRuntime", "CloseRouter", "CloseClient", "WaitRuntime",
                     "WaitStack", "SetUDPInjector"}));
    // The last step lets the runtime drop the stack it held as its UDP injector (the stack holds
    // the runtime as its handler): neither outlives the process.
    EXPECT_EQ(p.runtime->injector, nullptr);
    EXPECT_EQ(p.applied()->log.Count("ClearReconfigureHook"), 1);
    // An empty callback means the network no longer holds a way into the closed process.
    EXPECT_FALSE(p.applied()->Hook().ApplyResult);

    Status second = c.second(p, **proc);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), first.error().Message());
    // The same log length proves that no step ran again; the message alone could not, since a
    // repeated close would fail with the same text.
    EXPECT_EQ(p.log.Calls().size(), calls.size());
    EXPECT_EQ(p.applied()->log.Count("ClearReconfigureHook"), 1);
  }
}

// A copy of the rule fixture whose files a test may change.
struct RuleCopy {
  testing::TempDir dir;
  // Recursive because the list that tests remove lies in the builtin subdirectory, which a plain
  // copy would leave out.
  RuleCopy() { fs::copy(RuleFixture(), dir.path(), fs::copy_options::recursive); }
  fs::path path() const { return dir.path(); }
};

// Four reloads run in turn on one process: explicit, not explicit, one whose rebuild fails and one
// whose context has ended. Each starts from the settings the one before it left, so their order
// matters.
TEST(VeltoVPNProcessReload, ReloadSplit) {
  RuleCopy rules;
  StartParts p;
  packet::PacketRuntimeSpec spec = Settings(rules.path());
  spec.VeltoVPN->Policy = "gfwlist";
  spec.VeltoVPN->DNSPolicy = "dual-auto";
  spec.VeltoVPN->LocalDNS = {"10.1.1.1"};
  auto proc = p.Start(spec);
  ASSERT_TRUE(proc) << proc.error().Message();
  auto* vpn = p.Started(proc);
  // The fake's own type is needed to look at the classifier it was last given.
  auto* rt = dynamic_cast<FakeFullRuntime*>(p.runtime.get());
  const auto hints = vpn->SplitPolicyStatus();
  ASSERT_TRUE(hints);

  // Explicit values are taken as they stand.
  auto [changed, err] = vpn->ReloadSplit(Context::Background(), {.Policy = "dual-explicit",
                                                                 .LocalDirectDNS = {"192.168.1.1"},
                                                                 .FakeIPEnabled = false,
                                                                 .Explicit = true});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(changed);
  EXPECT_EQ(vpn->Spec().DNSPolicy, "dual-explicit");
  EXPECT_EQ(vpn->Spec().LocalDNS, (std::vector<std::string>{"192.168.1.1"}));
  // Compared as an optional, because a stored false and no value at all are different settings
  // here.
  EXPECT_EQ(vpn->Spec().FakeIPEnabled, std::optional<bool>(false));
  // Only the last three calls belong to this reload. The classifier is replaced first, then the
  // DNS settings and last the fake IP filter.
  auto calls = p.log.Calls();
  EXPECT_EQ(Calls(calls.end() - 3, calls.end()),
            (Calls{"UpdateSplitClassifier", "UpdatePolicyAndLocalDNS dual-explicit",
                   "UpdateFakeIPFilter"}));

  // Not explicit: cleared, and the plan falls back to its automatic choice.
  std::tie(changed, err) = vpn->ReloadSplit(Context::Background(), {.Policy = "tunnel-only"});
  ASSERT_FALSE(err);
  EXPECT_EQ(vpn->Spec().DNSPolicy, "");
  EXPECT_TRUE(vpn->Spec().LocalDNS.empty());
  // Tests that the optional is empty, not that it holds false: an optional holding false would
  // fail this check.
  EXPECT_FALSE(vpn->Spec().FakeIPEnabled);
  // The call before last is this reload's DNS update. It says dual-explicit although the request
  // named tunnel-only, because a policy that is not marked explicit is dropped and the plan
  // chooses.
  EXPECT_EQ(p.log.Calls().end()[-2], "UpdatePolicyAndLocalDNS dual-explicit");

  // A rebuild that fails keeps the old classifier, and the DNS settings go back with it.
  vpn->ReloadSplit(Context::Background(), {.Policy = "dual-auto", .Explicit = true});
  // Holding the pointer keeps the old classifier alive, so the later comparison cannot be fooled
  // by a new one placed at the same address.
  std::shared_ptr<const split::Classifier> in_force;
  {
    std::lock_guard lk(rt->mu);
    in_force = rt->classifier;
  }
  // The gfwlist policy is built from this file and a reload reads it again, so removing it makes
  // the next rebuild fail.
  fs::remove(rules.path() / "builtin" / "gfw.list");
  std::tie(changed, err) = vpn->ReloadSplit(
      Context::Background(), {.Policy = "tunnel-only", .FakeIPEnabled = false, .Explicit = true});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("gfw.list"), std::string::npos) << err.Message();
  EXPECT_FALSE(changed);
  EXPECT_EQ(vpn->Spec().DNSPolicy, "dual-auto");
  // The failed request asked for false. An empty optional here shows that the value before it,
  // which was unset, came back.
  EXPECT_FALSE(vpn->Spec().FakeIPEnabled);
  {
    std::lock_guard lk(rt->mu);
    EXPECT_EQ(rt->classifier, in_force);
  }
  // The reported status must go back too, not just the stored spec.
  EXPECT_EQ(vpn->SplitPolicyStatus()->DNSPolicy, "dual-auto");

  // A context that has ended changes nothing.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::tie(changed, err) = vpn->ReloadSplit(ctx, {.Policy = "tunnel-only", .Explicit = true});
  EXPECT_TRUE(err);
  EXPECT_EQ(vpn->Spec().DNSPolicy, "dual-auto");
  EXPECT_TRUE((*proc)->Close());
}

// Taking direct traffic away, as from gfwlist to global or from direct to protected, must also
// close the sessions already running directly. The new classifier goes in first, so a session
// opened in between is already judged by the new rules. Loosening, from protected to direct,
// closes nothing.
TEST(VeltoVPNProcessReload, TighteningClosesDirectSessionsAfterTheNewClassifier) {
  struct Case {
    std::string name;
    std::string from_policy, from_local, to_policy, to_local;
    bool closer;
    bool changed;
    std::string error;
    Calls want;
  } cases[] = {
      {"split to global",
       "gfwlist",
       "",
       "global",
       "",
       true,
       true,
       "",
       {"UpdateSplitClassifier", "CloseDirectSessions"}},
      {"split to global, no closer",
       "gfwlist",
       "",
       "global",
       "",
       false,
       false,
       "veltovpn runtime cannot close direct sessions during mode tightening",
       {}},
      {"direct to protected",
       "",
       "direct",
       "",
       "protected",
       true,
       true,
       "",
       {"UpdateSplitClassifier", "CloseDirectSessions"}},
      {"protected to direct",
       "",
       "protected",
       "",
       "direct",
       true,
       true,
       "",
       {"UpdateSplitClassifier"}},
  };
  for (const Case& c : cases) {
    StartParts p;
    // When false, the runtime lacks the operation that closes direct sessions. A tightening reload
    // is then refused before the classifier is touched, hence that case's empty call list.
    p.full_runtime = c.closer;
    packet::PacketRuntimeSpec spec = Settings();
    spec.VeltoVPN->Policy = c.from_policy;
    spec.VeltoVPN->LocalNetwork = c.from_local;
    auto proc = p.Start(spec);
    ASSERT_TRUE(proc) << c.name << ": " << proc.error().Message();
    auto* vpn = p.Started(proc);
    // A copy of the settings in force, so the two fields set below are the only difference the
    // reload sees.
    packet::VeltoVPNSpec next = *spec.VeltoVPN;
    next.Policy = c.to_policy;
    next.LocalNetwork = c.to_local;
    const size_t before = p.log.Calls().size();
    auto [changed, err] = vpn->ReloadVeltoVPN(Context::Background(), next);
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(err ? err.Message() : "", c.error) << c.name;
    Calls calls = p.log.Calls();
    Calls got;
    // A reload makes other calls too. Dropping them keeps the relative order of the two that
    // matter here.
    for (size_t i = before; i < calls.size(); i++) {
      if (calls[i] == "UpdateSplitClassifier" || calls[i] == "CloseDirectSessions") {
        got.push_back(calls[i]);
      }
    }
    EXPECT_EQ(got, c.want) << c.name;
    // A refused reload leaves the old policy. In the two cases that change only the local network
    // both policies are empty, so this check says nothing there.
    EXPECT_EQ(vpn->Spec().Policy, c.changed ? c.to_policy : c.from_policy) << c.name;
    EXPECT_TRUE((*proc)->Close());
  }
}

TEST(VeltoVPNProcessReload, KeepsHintsAndRestoresTheSettingsOnFailure) {
  RuleCopy rules;
  StartParts p;
  packet::PacketRuntimeSpec spec = Settings(rules.path());
  spec.VeltoVPN->Policy = "gfwlist";
  auto proc = p.Start(spec);
  ASSERT_TRUE(proc) << proc.error().Message();
  auto* vpn = p.Started(proc);
  auto* rt = dynamic_cast<FakeFullRuntime*>(p.runtime.get());

  // The same object is edited from reload to reload, so a field set once, such as FakeIPEnabled,
  // stays in the later requests until it is changed.
  packet::VeltoVPNSpec next = *spec.VeltoVPN;
  next.Policy = "split";
  next.FakeIPEnabled = false;
  auto [changed, err] = vpn->ReloadVeltoVPN(Context::Background(), next);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(changed);
  std::shared_ptr<split::RouteHintStore> hints;
  {
    std::lock_guard lk(rt->mu);
    // Taken after the first reload, to be compared by pointer after the second: an equal but new
    // store would have lost what was learned.
    hints = rt->classifier->Hints;
  }
  ASSERT_TRUE(hints);

  // Another reload keeps the store the hints were learned in.
  next.Policy = "bypass-region";
  next.Region = "cn";
  std::tie(changed, err) = vpn->ReloadVeltoVPN(Context::Background(), next);
  ASSERT_FALSE(err);
  {
    std::lock_guard lk(rt->mu);
    EXPECT_EQ(rt->classifier->Hints, hints);
  }

  // A failed reload gives the process back its settings.
  fs::remove(rules.path() / "builtin" / "gfw.list");
  // This request changes three fields at once, Policy, Region and FakeIPEnabled, so a restore that
  // missed one of them would show below.
  next.Policy = "gfwlist";
  next.Region = "";
  next.FakeIPEnabled = true;
  std::tie(changed, err) = vpn->ReloadVeltoVPN(Context::Background(), next);
  ASSERT_TRUE(err);
  EXPECT_FALSE(changed);
  EXPECT_EQ(vpn->Spec().Policy, "bypass-region");
  EXPECT_EQ(vpn->Spec().Region, "cn");
  EXPECT_EQ(vpn->Spec().FakeIPEnabled, std::optional<bool>(false));
  EXPECT_TRUE((*proc)->Close());
}

// Every diagnostic line at every level and category, while the test runs.
struct DiagLines {
  // Guards lines, which the logger callback fills and Take empties, possibly on different threads.
  std::mutex mu;
  std::vector<std::string> lines;
  // What SetLogger returned; the destructor calls it to take this object's logger out again.
  std::function<void()> restore;
  DiagLines() {
    diaglog::SetEnabled([](std::string_view, std::string_view) { return true; });
    // The callback keeps a pointer to this object, so the object must stay where it is until
    // restore has run. The mutex member already rules out copying and moving.
    restore = diaglog::SetLogger([this](std::string_view level, std::string_view category,
                                        std::string_view msg) {
      std::lock_guard lk(mu);
      lines.push_back(std::string(level) + " " + std::string(category) + " " + std::string(msg));
    });
  }
  // The logger goes first, so that no line can reach this object once it is being destroyed.
  ~DiagLines() {
    restore();
    diaglog::SetEnabled(nullptr);
  }
  // Swaps in an empty list, so each call returns only the lines logged since the call before it.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(lines, {});
  }
};

TEST(VeltoVPNProcessRepair, DNSRouterRepairResult) {
  StartParts p;
  auto proc = p.Start();
  ASSERT_TRUE(proc);
  auto* vpn = p.Started(proc);
  // Created after the start, so the lines logged while starting are not collected and the first
  // Take sees only the repair.
  DiagLines diag;
  struct Case {
    // Transports reset, then requests in flight that were interrupted. Either one above zero
    // counts as a repair: {0, 3} gives "repaired", and only {0, 0} gives "already_ok".
    std::pair<int, int> reset;
    std::string word;
  } cases[] = {{{0, 0}, "already_ok"}, {{2, 1}, "repaired"}, {{0, 3}, "repaired"}};
  for (const Case& c : cases) {
    p.router->reset = c.reset;
    auto r = vpn->RepairDNSRouter();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Result, c.word);
    EXPECT_EQ(r->TransportsReset, c.reset.first);
    EXPECT_EQ(r->InflightInterrupted, c.reset.second);
    // Comparing the whole list also proves that a repair logs exactly one line.
    EXPECT_EQ(diag.Take(), (std::vector<std::string>{
                               Sprintf("info dns veltovpn dns repair result=%s transports_reset=%d "
                                       "inflight_interrupted=%d",
                                       c.word, c.reset.first, c.reset.second)}));
  }
  auto d = vpn->PacketRuntimeDiagnostics();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Kind, "veltovpn");
  // The two counters have different values, 2 and 4, so a mix-up between the two sections would
  // show.
  EXPECT_EQ(d->Tun2Socks->TCPActive, 2);
  EXPECT_EQ(d->VeltoVPN->DirectTCP, 4);
  EXPECT_TRUE((*proc)->Close());
}

// Each callback of the hook maps to one runtime call and one debug line. Only a manual repair
// limits itself to idle egress; a network change, an exception update and a lost network share
// RefreshEgress, and an unchanged primary only rotates the DNS router's transport.
TEST(VeltoVPNProcessHook, CallbacksRefreshTheRuntime) {
  struct Case {
    std::string name;
    std::function<Status(const netconfig::networkReconfigureHook&)> call;
    std::string runtime_call, line;
  } cases[] = {
      {"manual repair",
       [](const auto& h) {
         return h.ApplyResult(Context::Background(), {},
                              netconfig::networkReconfigureCause::reconfigureCauseManualRepair);
       },
       "RefreshIdleEgress",
       "debug egress veltovpn manual network repair; refreshing idle egress before explicit dns "
       "repair"},
      {"network change",
       [](const auto& h) {
         return h.ApplyResult(Context::Background(), {},
                              netconfig::networkReconfigureCause::reconfigureCauseNetworkChange);
       },
       "RefreshEgress",
       "debug egress veltovpn network reconfigured; refreshing egress (idle pool + dns), keeping "
       "active flows"},
      {"exception update",
       [](const auto& h) {
         return h.ApplyResult(Context::Background(), {},
                              netconfig::networkReconfigureCause::reconfigureCauseExceptionUpdate);
       },
       "RefreshEgress",
       "debug egress veltovpn network reconfigured; refreshing egress (idle pool + dns), keeping "
       "active flows"},
      {"unavailable", [](const auto& h) { return h.NetworkUnavailable(Context::Background()); },
       "RefreshEgress",
       "debug egress veltovpn network unavailable; refreshing egress (idle pool + dns), keeping "
       "active flows"},
      {"same primary", [](const auto& h) { return h.RefreshInfrastructure(Context::Background()); },
       "RotateDNSRouter",
       "debug dns veltovpn network change same primary; rotate dns router transport"},
  };
  DiagLines diag;
  // The second round uses a runtime without these optional operations. The callbacks must still
  // succeed there, but make no call and log no line, since the line would report a refresh that
  // did not happen.
  for (bool capable : {true, false}) {
    StartParts p;
    p.full_runtime = capable;
    auto proc = p.Start();
    ASSERT_TRUE(proc);
    // One copy of the hook serves all the cases, so it has to work for repeated calls.
    netconfig::networkReconfigureHook hook = p.applied()->Hook();
    EXPECT_FALSE(hook.UpdateBind);
    for (const Case& c : cases) {
      // Throws away what the start or the case before it logged.
      diag.Take();
      const size_t before = p.log.Calls().size();
      EXPECT_TRUE(c.call(hook)) << c.name;
      Calls calls = p.log.Calls();
      EXPECT_EQ(Calls(calls.begin() + before, calls.end()),
                capable ? Calls{c.runtime_call} : Calls{})
          << c.name;
      EXPECT_EQ(diag.Take(),
                capable ? std::vector<std::string>{c.line} : std::vector<std::string>{})
          << c.name;
    }
    EXPECT_TRUE((*proc)->Close());
    // Closing takes the hook away for both kinds of runtime.
    EXPECT_FALSE(p.applied()->Hook().ApplyResult);
  }
}

// First the choice of category from a message's words, then the path of whole lines into two
// sinks: the diagnostic log and the network config log.
TEST(VeltoVPNProcessLogging, CategoriesAndChannels) {
  struct Category {
    // The category is read from the text alone. DNS wins over a transport word, so "sending udp
    // dns" is "dns", and text that matches nothing, such as "runtime closed", falls to "control".
    std::string message, want;
  } categories[] = {
      {"split tcp dial failed", "tcp"},
      {"proxy tcp reset", "tcp"},
      {"tcp flow closed", "tcp"},
      {"veltosocks stream opened", "tcp"},
      {"split udp session", "udp"},
      {"udp flow idle", "udp"},
      {"udp send failed", "udp"},
      {"sending udp dns", "dns"},
      {"dns query timed out", "dns"},
      {"runtime closed", "control"},
      {"tcp dns", "dns"},  // "tcp" alone does not make a stream line
  };
  for (const Category& c : categories) {
    EXPECT_EQ(veltoVPNRuntimeLogCategory(c.message), c.want) << c.message;
  }

  DiagLines diag;
  std::mutex mu;
  std::vector<std::string> netconfig;
  // The callback refers to locals of this test, so it has to be taken out again before they go out
  // of scope.
  auto restore = packetnet::SetNetworkConfigLogger([&](std::string_view level, std::string_view m) {
    std::lock_guard lk(mu);
    netconfig.push_back(std::string(level) + " " + std::string(m));
  });
  // Shows how the two log functions differ. The runtime's lines reach the diagnostic log at any
  // level tried here, and the network config log only for warnings and errors, where an error is
  // written as WARN. The client's info line goes to the network config log alone and its warning
  // to both. A blank message is dropped by either function.
  struct Route {
    bool client;
    std::string level, message;
    // Diagnostic lines carry the level trimmed and in lower case, then a category; network config
    // lines carry it in upper case and no category. So " Debug " with " udp flow idle " becomes
    // "debug udp veltovpn udp flow idle".
    std::vector<std::string> diag, netconfig;
  } routes[] = {
      {false, " Debug ", " udp flow idle ", {"debug udp veltovpn udp flow idle"}, {}},
      {false, "WARN", "dns down", {"warn dns veltovpn dns down"}, {"WARN veltovpn dns down"}},
      {false, "error", "boom", {"error control veltovpn boom"}, {"WARN veltovpn boom"}},
      {false, "ERROR", "boom", {"error control veltovpn boom"}, {"WARN veltovpn boom"}},
      {false, "INFO", "   ", {}, {}},
      {true, "info", "connected", {}, {"INFO veltovpn connected"}},
      {true, "WARN", "slow", {"warn control veltovpn slow"}, {"WARN veltovpn slow"}},
      {true, "DEBUG", "", {}, {}},
  };
  for (const Route& r : routes) {
    // Both sinks are emptied before each route, so an empty expected list really means that
    // nothing was written.
    diag.Take();
    {
      std::lock_guard lk(mu);
      netconfig.clear();
    }
    if (r.client) {
      veltoVPNStreamClientLogf(r.level, r.message);
    } else {
      veltoVPNRuntimeLogf(r.level, r.message);
    }
    EXPECT_EQ(diag.Take(), r.diag) << r.level << " " << r.message;
    std::lock_guard lk(mu);
    EXPECT_EQ(netconfig, r.netconfig) << r.level << " " << r.message;
  }
  // Only EXPECT checks stand between setting the logger and this line, so a failed check does not
  // return early and skip it.
  restore();
}

}  // namespace
}  // namespace velto::veltovpn
