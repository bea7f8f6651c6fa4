/*
 * Checks what the control service gets by default from its engine factories: a packet controller
 * picked by backend name, a kill-switch guard that enforces nothing, the FakeIP owner and the
 * network monitor. The controller tests make a controller, then read its status, prepare specs and
 * try a start, and ask for optional abilities through packet::As. Refusals are checked by full
 * text and, where callers branch on it, by sentinel through errors::Is. The test that opens an
 * adapter needs root and runs the start in its own network namespace. The last test checks the
 * FakeRuntime double itself.
 */
#include "control/service/engine_defaults.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "support/fake_fakeip_owner.h"
#include "support/fake_killswitch_guard.h"
#include "support/fakenetmon.h"
#include "support/fakeruntime.h"
#include "support/netns.h"
#include "support/test_support.h"

namespace velto::control {
namespace {

TEST(EngineDefaultsTest, DaemonControllerIsIdle) {
  FakeClock clock;
  auto c = NewControllerWithRecoveryRoot("daemon", "/run/velto/packet", clock);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Backend(), "daemon");
  packet::Status st = (*c)->Status(Context::Background());
  EXPECT_EQ(st.Backend, "daemon");
  EXPECT_EQ(st.TunnelState, "idle");
  // As answers with a null pointer when the controller lacks the interface, so the pointer is
  // asserted before it is used.
  auto* snap = packet::As<packet::StatusSnapshotter>(c->get());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->StatusSnapshot().TunnelState, "idle");
  EXPECT_NE(packet::As<packet::Stopper>(c->get()), nullptr);
  auto* repairer = packet::As<packet::Repairer>(c->get());
  ASSERT_NE(repairer, nullptr);
  // A repair that has nothing to work with is a result and not a failure: err stays empty and the
  // reason tells why nothing was done.
  auto [repaired, err] = repairer->Repair(Context::Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(repaired.Result, "noop");
  EXPECT_EQ(repaired.Reason, "network snapshot repair is not available in this build");
  // The backend name is judged at creation, so an unknown one yields an error and no controller.
  auto other = NewControllerWithRecoveryRoot("ne", "/x", clock);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrControlRouteNotImplemented));
}

// Until the network configuration and the tunnel processes land, a packet start opens the adapter,
// finds no process and fails cleanly: no adapter stays, and the settings file is written as for a
// real start.
TEST(EngineDefaultsTest, DaemonControllerOpensTheAdapterThenRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
  FakeClock clock;
  velto::testing::TempDir dir;
  auto c = NewControllerWithRecoveryRoot("daemon", (dir / "packet").string(), clock);
  ASSERT_TRUE(c);
  packet::PacketRuntimeSpec good{.Backend = "daemon", .Kind = "veltovpn"};
  good.VeltoVPN.emplace().WorkingDir = (dir / "packet/veltovpn").string();
  // One byte is enough: the field has to hold something for the redaction marker to prove
  // anything.
  good.VeltoVPN->Secrets = packet::VeltoVPNSecretsSpec{.AuthKey = std::vector<uint8_t>{1}};
  ASSERT_TRUE((*c)->Prepare(Context::Background(), good));
  EXPECT_NE(velto::testing::ReadFile(dir / "packet/veltovpn/spec.json")
                .find(R"("auth_key": "[REDACTED]")"),
            std::string::npos);

  auto ns = velto::testing::NetNamespace::Create();
  ASSERT_TRUE(ns);
  // Start's result is kept out here because the lambda's own Status just says that the call ran
  // inside the namespace. The null start value is overwritten there.
  Result<std::shared_ptr<packet::Runtime>> started = nullptr;
  ASSERT_TRUE(velto::testing::RunInNamespace(ns->get(), [&]() -> Status {
    started = (*c)->Start(Context::Background(), good);
    return {};
  }));
  ASSERT_FALSE(started);
  EXPECT_TRUE(errors::Is(started.error(), packet::ErrControllerNotImplemented));
  EXPECT_EQ(started.error().Message(),
            "packet runtime controller is not implemented yet: veltovpn runtime returned nil "
            "process");
  // The refused start stays visible in the status, with the bare reason and without the sentinel's
  // prefix.
  packet::Status st = (*c)->Status(Context::Background());
  EXPECT_EQ(st.TunnelState, "failed");
  EXPECT_EQ(st.TunnelKind, "veltovpn");
  EXPECT_EQ(st.TunnelReason, "veltovpn runtime returned nil process");
  // ip fails for a link that does not exist, so a failed Run is the wanted outcome.
  EXPECT_FALSE((*ns)->Run({"ip", "link", "show", "Velto"}));

  // The first row lacks a veltovpn spec as well, yet the backend is what gets reported, so the
  // backend is checked before the spec. These are faults in the request, hence the check that none
  // of them matches ErrControllerNotImplemented.
  struct Case {
    packet::PacketRuntimeSpec spec;
    std::string err;
  } cases[] = {
      {{.Backend = "host", .Kind = "veltovpn"}, "unsupported packet runtime backend \"host\""},
      {{.Backend = "daemon", .Kind = "veltovpn"}, "packet runtime veltovpn requires veltovpn spec"},
      {{.Backend = "daemon", .Kind = "wireguard"},
       "packet runtime wireguard requires wireguard spec"},
      {{.Backend = "daemon", .Kind = "tun"}, "unsupported packet runtime kind \"tun\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.err);
    Status prepared = (*c)->Prepare(Context::Background(), k.spec);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().Message(), k.err);
    EXPECT_FALSE(errors::Is(prepared.error(), packet::ErrControllerNotImplemented));
  }
}

TEST(EngineDefaultsTest, UnsupportedGuard) {
  unsupportedKillSwitchGuard g;
  state::KillSwitchState on{.Enabled = true};
  state::KillSwitchStatus st = g.Status(Context::Background(), on);
  EXPECT_EQ(st.Guard, "unenforced");
  EXPECT_EQ(st.LastError, "kill-switch guard is not implemented on this platform yet");
  EXPECT_EQ(g.Status(Context::Background(), {}).LastError, "");
  killswitch::Outcome en = g.Enable(Context::Background(), on);
  EXPECT_EQ(en.Status.Guard, "unenforced");
  EXPECT_TRUE(errors::Is(en.Err, ErrControlRouteNotImplemented));
  EXPECT_EQ(en.Err.Message(),
            "velto control route not implemented: kill-switch guard is not implemented on this "
            "platform yet");
  // Disable succeeds although Enable cannot. The exact JSON pins the defaults that clients see,
  // such as mode "off" and guard "inactive".
  killswitch::Outcome dis = g.Disable(Context::Background());
  EXPECT_FALSE(dis.Err);
  EXPECT_EQ(
      json::Marshal(dis.Status),
      R"({"enabled":false,"mode":"off","guard":"inactive","block_mode":"ordinary-non-tunnel-block","allow_lan":false,"lan_policy":"private-subnets","lan_discovery":["mdns","llmnr"]})");
}

TEST(EngineDefaultsTest, TheDaemonFakeIPOwnerChecksFamilies) {
  struct Case {
    std::string v4, v6;
    bool ok;
  } cases[] = {
      {"198.18.0.0/16", "fd00::/96", true},      {"fd00::/96", "fd00::/96", false},
      {"198.18.0.0/16", "198.18.0.0/16", false}, {"198.18.0.0", "fd00::/96", false},
      {"198.18.0.0/33", "fd00::/96", false},
  };
  // Both pools must be prefixes of their own family. The refused rows have an IPv6 pool in the
  // IPv4 place, the reverse, an address without a prefix length, and /33, which is more than the
  // 32 bits of IPv4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v4 + " " + c.v6);
    FakeClock clock;
    EXPECT_EQ(newFakeIPOwner({.IPv4Pool = c.v4, .IPv6Pool = c.v6}, clock).has_value(), c.ok);
  }
  EXPECT_FALSE(newUnavailableNetworkMonitor());
}

TEST(EngineDefaultsTest, FakeRuntimeOffersOnlyWhatItWasMadeWith) {
  // The flags choose which interfaces As may find on the fake, so tests can play an engine that
  // lacks some of them.
  auto rt = testing::FakeRuntime::With(testing::FakeRuntime::kMonitorError |
                                       testing::FakeRuntime::kNetworkConfig);
  packet::Runtime* base = rt.get();
  EXPECT_NE(packet::As<packet::NetworkMonitorErrorReporter>(base), nullptr);
  EXPECT_NE(packet::As<packet::NetworkConfigStatusReporter>(base), nullptr);
  EXPECT_EQ(packet::As<packet::ProxyRuntimeDiagnosticsProvider>(base), nullptr);
  EXPECT_EQ(packet::As<packet::TrafficTotalsProvider>(base), nullptr);
  // The cast makes As start from the plain Controller pointer, which is what callers hold.
  testing::FakeBareController bare;
  EXPECT_EQ(packet::As<packet::StatusSnapshotter>(static_cast<packet::Controller*>(&bare)),
            nullptr);
}

}  // namespace
}  // namespace velto::control
