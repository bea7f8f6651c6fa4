#include "daemon/compose/engines.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/sentinels.h"
#include "engine/packetnet/link_dns_store.h"
#include "engine/packetnet/resolv_conf_dns.h"
#include "netaddr/text.h"
#include "support/io_loop.h"
#include "support/ipstate.h"
#include "support/netconfig_warnings.h"
#include "support/netns.h"
#include "support/private_etc.h"
#include "support/test_support.h"

namespace velto::compose {
namespace {

TEST(DaemonEnginesTest, DaemonControllerIsIdle) {
  FakeClock clock;
  auto c = NewControllerWithRecoveryRoot("daemon", "/run/velto/packet", clock);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Backend(), "daemon");
  packet::Status st = (*c)->Status(Context::Background());
  EXPECT_EQ(st.Backend, "daemon");
  EXPECT_EQ(st.TunnelState, "idle");
  auto* snap = packet::As<packet::StatusSnapshotter>(c->get());
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->StatusSnapshot().TunnelState, "idle");
  EXPECT_NE(packet::As<packet::Stopper>(c->get()), nullptr);
  auto* repairer = packet::As<packet::Repairer>(c->get());
  ASSERT_NE(repairer, nullptr);
  auto [repaired, err] = repairer->Repair(Context::Background());
  EXPECT_FALSE(err);
  EXPECT_EQ(repaired.Result, "noop");
  EXPECT_EQ(repaired.Reason, "network snapshot repair is not available in this build");
  auto other = NewControllerWithRecoveryRoot("ne", "/x", clock);
  ASSERT_FALSE(other);
  EXPECT_TRUE(errors::Is(other.error(), ErrControlRouteNotImplemented));
}

// A veltovpn start over settings without a node opens the adapter, and the process refuses them
// cleanly: no adapter stays, and the settings file is written as for a real start.
TEST(DaemonEnginesTest, DaemonControllerOpensTheAdapterThenRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
  FakeClock clock;
  velto::testing::TempDir dir;
  auto c = NewControllerWithRecoveryRoot("daemon", (dir / "packet").string(), clock);
  ASSERT_TRUE(c);
  packet::PacketRuntimeSpec good{.Backend = "daemon", .Kind = "veltovpn"};
  good.VeltoVPN.emplace().WorkingDir = (dir / "packet/veltovpn").string();
  good.VeltoVPN->Secrets = packet::VeltoVPNSecretsSpec{.AuthKey = std::vector<uint8_t>{1}};
  ASSERT_TRUE((*c)->Prepare(Context::Background(), good));
  EXPECT_NE(velto::testing::ReadFile(dir / "packet/veltovpn/spec.json")
                .find(R"("auth_key": "[REDACTED]")"),
            std::string::npos);

  auto ns = velto::testing::NetNamespace::Create();
  ASSERT_TRUE(ns);
  // Without a pool the start runs on the loop's thread, which lives in the namespace.
  velto::testing::NamespaceLoop loop(ns->get());
  ASSERT_FALSE(loop.entered()) << loop.entered().Message();
  Result<std::shared_ptr<packet::Runtime>> started =
      loop.Run((*c)->Start(Context::Background(), good));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(), "public_key is empty");
  packet::Status st = (*c)->Status(Context::Background());
  EXPECT_EQ(st.TunnelState, "failed");
  EXPECT_EQ(st.TunnelKind, "veltovpn");
  EXPECT_EQ(st.TunnelReason, "public_key is empty");
  EXPECT_FALSE((*ns)->Run({"ip", "link", "show", "Velto"}));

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

// A WireGuard runtime without its configuration's text form: its network is applied, then the
// process refuses it and the start is undone.
packet::PacketRuntimeSpec RefusedWireGuardSpec(const std::filesystem::path& work) {
  packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "wireguard"};
  packet::WireGuardSpec& wg = spec.WireGuard.emplace();
  wg.WorkingDir = work.string();
  wg.InterfaceAddresses = {"10.9.0.2/24"};
  wg.AllowedIPs = {"0.0.0.0/0"};
  wg.PeerEndpoints = {"203.0.113.7:51820"};
  return spec;
}

// With the process's pool the daemon applies a WireGuard runtime's network for real: the apply
// first restores what a killed daemon left in the working directory, the process (refusing a
// configuration without its text form here) makes the start fail, and the revert leaves the
// namespace as it was. A repair with no runtime restores a snapshot left since.
TEST(DaemonEnginesTest, WithThePoolTheDaemonAppliesTheNetworkAndRepairsStaleSnapshots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and /dev/net/tun";
  velto::testing::CapturedNetworkWarnings logs;
  velto::testing::TempDir dir;
  auto topo = velto::testing::Topology::Create({});
  ASSERT_TRUE(topo) << topo.error().Message();
  velto::testing::NetNamespace& ns = (*topo)->client();
  const velto::testing::Uplink& u = (*topo)->uplinks()[0];
  // The pool's threads, and the blocking ones they start, live in the client's namespace.
  std::optional<velto::testing::IoLoop> io;
  ASSERT_TRUE(velto::testing::RunInNamespace(&ns, [&]() -> Status {
    io.emplace();
    return {};
  }));
  auto c =
      NewControllerWithRecoveryRoot("daemon", (dir / "packet").string(), SystemClock::Default(),
                                    {.pool = &io->pool(), .emulatedLinkDNS = true});
  ASSERT_TRUE(c);
  const std::filesystem::path work = dir / "packet/wireguard";
  std::filesystem::create_directories(work);
  // A route a killed daemon added, and its snapshot file.
  auto leaveStale = [&](const std::string& name) {
    ASSERT_TRUE(ns.Run({"ip", "route", "add", "198.51.100.0/24", "via", u.peer_v4, "dev", u.dev}));
    velto::testing::WriteFile(
        work / name,
        R"({"reverts":[{"kind":"delete_route","route":{"target":"198.51.100.0/24","interface_index":)" +
            std::to_string((*topo)->IfIndex(u.dev)) + R"(,"gateway":")" + u.peer_v4 + R"("}}]})");
  };
  Result<velto::testing::ipstate::Observation> before = velto::testing::ipstate::Observe(ns);
  ASSERT_TRUE(before);
  ASSERT_NO_FATAL_FAILURE(leaveStale("network_snapshot_Velto.json"));

  packet::PacketRuntimeSpec spec = RefusedWireGuardSpec(work);
  Result<std::shared_ptr<packet::Runtime>> started =
      io->Run((*c)->Start(Context::Background(), spec));
  ASSERT_FALSE(started);
  const std::vector<std::string> lines = logs.Lines();
  auto logged = [&](std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(logged("INFO stale network snapshots restored count=1"));
  EXPECT_TRUE(logged("INFO network config apply ok interface=Velto"));
  EXPECT_TRUE(logged("INFO network config revert ok"));
  Result<velto::testing::ipstate::Observation> after = velto::testing::ipstate::Observe(ns);
  ASSERT_TRUE(after);
  EXPECT_EQ(velto::testing::ipstate::Diff(*before, *after), "");
  EXPECT_FALSE(std::filesystem::exists(work / "network_snapshot_Velto.json"));

  ASSERT_NO_FATAL_FAILURE(leaveStale("network_snapshot_old.json"));
  std::pair<engine::VPNRepairResult, Error> repaired;
  ASSERT_TRUE(velto::testing::RunInNamespace(&ns, [&]() -> Status {
    repaired = packet::As<packet::Repairer>(c->get())->Repair(Context::Background());
    return {};
  }));
  ASSERT_FALSE(repaired.second) << repaired.second.Message();
  EXPECT_EQ(repaired.first.Result, "released") << repaired.first.Reason;
  EXPECT_FALSE(std::filesystem::exists(work / "network_snapshot_old.json"));
  after = velto::testing::ipstate::Observe(ns);
  ASSERT_TRUE(after);
  EXPECT_EQ(velto::testing::ipstate::Diff(*before, *after), "");
}

// A daemon killed while connected left the tunnel's servers in /etc/resolv.conf, the original
// kept under the recovery root and its network snapshot. The next start's stale repair gives the
// file back byte for byte through the machine's backend; with the emulated store asked for, the
// machine's file is never touched. Each case runs with a private /etc, never the machine's.
TEST(DaemonEnginesTest, TheRepairRestoresTheMachineResolvConfUnlessTheEmulatedStoreIsAsked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a private /etc";
  const std::string lan = "# the LAN's resolver\nnameserver 192.168.1.1\nsearch lan.example\n";
  for (bool emulated : {false, true}) {
    SCOPED_TRACE(emulated ? "emulated store" : "machine backend");
    auto topo = velto::testing::Topology::Create({});
    ASSERT_TRUE(topo) << topo.error().Message();
    velto::testing::TestWithPrivateEtc([&] {
      velto::testing::CapturedNetworkWarnings logs;
      velto::testing::TempDir dir;
      const std::filesystem::path root = dir.path() / "packet", work = root / "wireguard";
      std::filesystem::create_directories(work);
      velto::testing::WriteFile("/etc/resolv.conf", lan);
      {
        auto store = packetnet::linkDNSStore::Open(root / "link_dns.json", {});
        ASSERT_TRUE(store) << store.error().Message();
        auto dns = packetnet::resolvConfDNS::Open(
            {.store = *store, .kept = root / "resolv_conf_original.json"});
        ASSERT_TRUE(dns) << dns.error().Message();
        ASSERT_TRUE((*dns)->Set("Velto", 7, 4, {{*netaddr::ParseIP("10.7.0.1", true)}, {}}));
      }
      const std::string crashed = velto::testing::ReadFile("/etc/resolv.conf");
      ASSERT_NE(crashed.find("nameserver 10.7.0.1"), std::string::npos) << crashed;
      velto::testing::WriteFile(work / "network_snapshot_Velto.json", R"({"reverts":[]})");

      packet::PacketRuntimeSpec spec = RefusedWireGuardSpec(work);
      ASSERT_TRUE(velto::testing::RunInNamespace(&(*topo)->client(), [&]() -> Status {
        // The pool's threads live in this thread's namespace and private /etc.
        velto::testing::IoLoop io;
        auto c = NewControllerWithRecoveryRoot("daemon", root.string(), SystemClock::Default(),
                                               {.pool = &io.pool(), .emulatedLinkDNS = emulated});
        if (!c) return Fail(c.error());
        // The process refuses a configuration without its text form: only the start's stale
        // repair and its apply and revert run.
        EXPECT_FALSE(io.Run((*c)->Start(Context::Background(), spec)));
        return {};
      }));
      const std::vector<std::string> lines = logs.Lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("INFO stale network snapshots restored count=1") != std::string::npos;
      }));
      EXPECT_EQ(velto::testing::ReadFile("/etc/resolv.conf"), emulated ? crashed : lan);
      EXPECT_EQ(std::filesystem::exists(root / "resolv_conf_original.json"), emulated);
    });
  }
}

TEST(DaemonEnginesTest, TheDaemonFakeIPOwnerChecksFamilies) {
  struct Case {
    std::string v4, v6;
    bool ok;
  } cases[] = {
      {"198.18.0.0/16", "fd00::/96", true},      {"fd00::/96", "fd00::/96", false},
      {"198.18.0.0/16", "198.18.0.0/16", false}, {"198.18.0.0", "fd00::/96", false},
      {"198.18.0.0/33", "fd00::/96", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v4 + " " + c.v6);
    FakeClock clock;
    EXPECT_EQ(newFakeIPOwner({.IPv4Pool = c.v4, .IPv6Pool = c.v6}, clock).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace velto::compose
