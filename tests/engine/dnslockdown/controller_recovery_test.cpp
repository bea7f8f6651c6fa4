// The packet controller with the real recovery over a temporary root (the controller's own fakes
// for the tunnel and the network): a Prepare imports before it makes the working directory, a
// per-tunnel snapshot that contradicts another fails the Start at "dns-conflict", and the pending
// status comes from the record as it is when the controller is made.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/dnslockdown/recovery_prepare_repair.h"
#include "engine/packet/packet.h"
#include "fixtures.h"
#include "support/fake_dns_lockdown_backend.h"
#include "support/fake_packet_parts.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::dnslockdown {
namespace {

namespace fs = std::filesystem;
using packet::As;
using packet::Controller;
using packet::ControllerParts;
using packet::NetworkHandle;
using packet::PacketRuntimeSpec;
using packet::packetRecoveryError;
using packet::PendingDNSRecoveryReporter;
using packet::Process;
using packet::Runtime;
using packet::StatusSnapshotter;
using packet::Tunnel;
using velto::testing::FakeTunnel;
using velto::testing::MakeFakeNetwork;
using velto::testing::MakeFakeProcess;

// The tunnel, network, process and stale repair parts report success, so a failure seen by these
// tests comes from the recovery that Make() puts beside them.
class Parts : public ControllerParts {
 public:
  Result<std::shared_ptr<Tunnel>> OpenTunnel(const PacketRuntimeSpec&) override {
    // Counts attempts, which lets a test show that a Start failed before a tunnel was opened.
    ++opened;
    return std::shared_ptr<Tunnel>(std::make_shared<FakeTunnel>("Velto"));
  }
  boost::asio::awaitable<Result<std::shared_ptr<NetworkHandle>>> ApplyNetwork(
      Context, Tunnel&, PacketRuntimeSpec) override {
    co_return std::shared_ptr<NetworkHandle>(MakeFakeNetwork());
  }
  Result<std::shared_ptr<Process>> StartProcess(const Context&, Tunnel&, NetworkHandle*,
                                                const PacketRuntimeSpec&) override {
    return std::shared_ptr<Process>(MakeFakeProcess());
  }
  std::pair<engine::VPNRepairResult, Error> RepairStaleSnapshots(const Context&,
                                                                 const std::string&) override {
    return {{.Result = "already_ok"}, Error()};
  }
  int opened = 0;
};

// The root below the temporary directory is only named here and not created, so a test decides
// what exists before the controller does. Tests keep the controller in a later local, which is
// destroyed before the pool it points to.
struct ControllerWithRecovery {
  velto::testing::IoLoop io;
  velto::testing::TempDir dir;
  fs::path root = dir.path() / "packet";
  std::shared_ptr<Parts> parts = std::make_shared<Parts>();
  std::shared_ptr<velto::testing::FakeDNSLockdownBackend> backend =
      std::make_shared<velto::testing::FakeDNSLockdownBackend>();

  // Kept apart from construction because files have to be planted first. The recovery is the real
  // one over root, with the fake standing in for the machine's DNS.
  std::unique_ptr<Controller> Make() {
    auto rec = std::make_shared<packetRecoveryCoordinator>(packetRecoveryOptions{
        .root = root.native(),
        .newDNSLockdownBackend = [b = backend]() -> Result<std::shared_ptr<DNSLockdownBackend>> {
          return b;
        }});
    return packet::NewDaemonController({.parts = parts, .recovery = rec, .pool = &io.pool()});
  }
  PacketRuntimeSpec Spec() {
    PacketRuntimeSpec s{.Backend = "daemon", .Kind = "veltovpn"};
    s.VeltoVPN.emplace();
    // Lies under the recovery root, next to the directories that Plant fills for other kinds.
    s.VeltoVPN->WorkingDir = (root / "veltovpn").native();
    return s;
  }
  // The file name is the same for whatever kind is given, so planting under two kinds makes two
  // snapshots of the same link. Planting twice under one kind throws, because copy_file does not
  // overwrite by default.
  void Plant(const std::string& kind, const std::string& fixture) {
    fs::create_directories(root / kind);
    fs::copy_file(testdata::Dir() / fixture, root / kind / "dns_lockdown_snapshot_Velto.json");
  }
};

TEST(ControllerRecoveryTest, PrepareImportsBeforeItMakesTheWorkingDirectory) {
  ControllerWithRecovery c;
  // Planted under wireguard while the spec asks for veltovpn: the import takes in what another
  // kind of tunnel left behind, not just the kind about to start.
  c.Plant("wireguard", "snapshot_with_families.json");
  auto ctl = c.Make();
  ASSERT_TRUE(ctl->Prepare(Context::Background(), c.Spec()));
  // The originals now live in the record. The per-tunnel file may be gone below because its
  // contents were moved there.
  EXPECT_TRUE(fs::exists(c.root / std::string(kRecordFileName)));
  EXPECT_TRUE(fs::is_directory(c.root / "veltovpn"));
  EXPECT_FALSE(fs::exists(c.root / "wireguard/dns_lockdown_snapshot_Velto.json"))
      << "imported into the record";
}

TEST(ControllerRecoveryTest, AConflictingSnapshotFailsTheStartAtDnsConflict) {
  ControllerWithRecovery c;
  // Two files describe the Velto link and disagree. Nothing says which holds the true originals,
  // so the Start has to stop and must not pick one.
  c.Plant("wireguard", "snapshot_with_families.json");
  c.Plant("veltovpn", "snapshot_contradicts.json");
  auto ctl = c.Make();
  // Start is a coroutine; Run drives it on the loop and hands back its result.
  Result<std::shared_ptr<Runtime>> rt = c.io.Run(ctl->Start(Context::Background(), c.Spec()));
  ASSERT_FALSE(rt);
  // The stage is read from the typed error and not cut out of the text, which is checked
  // separately because a user acts on it.
  const auto* e = errors::As<packetRecoveryError>(rt.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stage, "dns-conflict");
  EXPECT_EQ(rt.error().Message(),
            "packet recovery preflight failed stage=dns-conflict; run velto repair before "
            "reconnecting");
  packet::Status st = As<StatusSnapshotter>(ctl.get())->StatusSnapshot();
  // The status has to tell the same story as the returned error, for a client that asks later and
  // did not make the call itself.
  EXPECT_EQ(st.TunnelState, "failed");
  EXPECT_EQ(st.TunnelReason, rt.error().Message());
  // The preflight ran before OpenTunnel, so there is no tunnel to take down after this failure.
  EXPECT_EQ(c.parts->opened, 0);
}

TEST(ControllerRecoveryTest, ARecordPlantedBeforeTheControllerIsMadeIsPending) {
  ControllerWithRecovery c;
  fs::create_directories(c.root);
  // The record still lists a link with its original server, which is what makes a recovery
  // pending. It is written before Make(), as the controller takes the pending status from what it
  // finds then.
  ASSERT_TRUE(writeDNSLockdownSnapshot(
      (c.root / std::string(kRecordFileName)).native(),
      {.Version = 1,
       .Links = {{.Name = "Velto", .Layer = "windows_dns_client", .Servers = {"10.0.0.1"}}},
       .RecoveryPlan = testdata::LockdownPlan(),
       .RecoveryOwner = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}));
  auto ctl = c.Make();
  // No Prepare or Start is needed: the controller reports the pending recovery as soon as it
  // exists, so a user can be told to repair before connecting.
  std::optional<engine::DNSLockdownStatus> pending =
      As<PendingDNSRecoveryReporter>(ctl.get())->PendingDNSRecoveryStatus();
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->State, "degraded");
  EXPECT_EQ(pending->Message, "DNS recovery pending; run velto repair");
}

}  // namespace
}  // namespace velto::dnslockdown
