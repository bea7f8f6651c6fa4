// A daemon killed while its plan is applied leaves the network snapshot file its writer
// published; the next process's stale repair restores the namespace to what iproute2 showed
// before the apply and retires the file, and a second repair finds nothing to do.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>

#include "base/clock.h"
#include "engine/packetnet/applied_config.h"
#include "engine/packetnet/configurator.h"
#include "engine/packetnet/linux_network_api.h"
#include "engine/packetnet/plans.h"
#include "engine/packetnet/snapshot_files.h"
#include "engine/packetnet/stale_repair.h"
#include "platform/file/packet_snapshot.h"
#include "support/child_process.h"
#include "support/fake_packet_parts.h"
#include "support/io_loop.h"
#include "support/ipstate.h"
#include "support/netconfig_warnings.h"
#include "support/netns.h"
#include "support/test_support.h"
#include "tun_topology.h"
#include "support/scripted_apply_engines.h"

namespace velto::packetnet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCrashRole = "packetnet-apply-publish-and-hold";

Result<std::shared_ptr<linuxNetworkAPI>> openMachineAPI() {
  Result<std::shared_ptr<linkDNSStore>> dns = linkDNSStore::Open({}, {});
  if (!dns) return Fail(dns.error());
  return linuxNetworkAPI::Create(
      {.metrics = std::make_shared<netconfig::InterfaceMetrics>(), .dns = *dns});
}

// The WireGuard settings of a full tunnel over velto0, with the peer's endpoint bypassing it.
packet::WireGuardSpec wireGuardSpec() {
  packet::WireGuardSpec wg;
  wg.InterfaceAddresses = {"10.9.0.2/24"};
  wg.AllowedIPs = {"0.0.0.0/0"};
  wg.PeerEndpoints = {"203.0.113.7:51820"};
  return wg;
}

// The machine's network API, held for good before its third change: a daemon killed in the
// middle of an apply.
class HoldBeforeThirdChange : public windowsNetworkAPI {
 public:
  HoldBeforeThirdChange(std::shared_ptr<windowsNetworkAPI> api, std::string readyMark)
      : api_(std::move(api)), ready_(std::move(readyMark)) {}
  Status AddAddress(const Context& c, const windowsInterfaceRef& i,
                    const netaddr::Prefix& p) override {
    change();
    return api_->AddAddress(c, i, p);
  }
  Status DeleteAddress(const Context& c, const windowsInterfaceRef& i,
                       const netaddr::Prefix& p) override {
    change();
    return api_->DeleteAddress(c, i, p);
  }
  Status DeleteRoute(const Context& c, const windowsRoute& r) override {
    change();
    return api_->DeleteRoute(c, r);
  }
  Result<windowsDNSSettings> GetDNS(const Context& c, const windowsInterfaceRef& i,
                                    AddressFamily f) override {
    return api_->GetDNS(c, i, f);
  }
  Result<windowsIPv6DNSAutoConfig> GetIPv6DNSAutoConfig(const Context& c,
                                                        const windowsInterfaceRef& i) override {
    return api_->GetIPv6DNSAutoConfig(c, i);
  }
  Result<uint32_t> GetInterfaceMTU(const Context& c, const windowsInterfaceRef& i,
                                   AddressFamily f) override {
    return api_->GetInterfaceMTU(c, i, f);
  }
  Result<windowsInterfaceMetric> GetInterfaceMetric(const Context& c, const windowsInterfaceRef& i,
                                                    AddressFamily f) override {
    return api_->GetInterfaceMetric(c, i, f);
  }
  Result<std::vector<windowsRoute>> ListRoutes(const Context& c, bool ipv6) override {
    return api_->ListRoutes(c, ipv6);
  }
  Status ReplaceRoute(const Context& c, const windowsRoute& r) override {
    change();
    return api_->ReplaceRoute(c, r);
  }
  Result<windowsInterfaceRef> ResolveInterface(const Context& c, const std::string& a) override {
    return api_->ResolveInterface(c, a);
  }
  Status SetDNS(const Context& c, const windowsInterfaceRef& i, AddressFamily f,
                const windowsDNSSettings& d) override {
    change();
    return api_->SetDNS(c, i, f, d);
  }
  Status SetIPv6DNSAutoConfig(const Context& c, const windowsInterfaceRef& i,
                              const windowsIPv6DNSAutoConfig& a) override {
    change();
    return api_->SetIPv6DNSAutoConfig(c, i, a);
  }
  Status SetInterfaceMTU(const Context& c, const windowsInterfaceRef& i, AddressFamily f,
                         uint32_t m) override {
    change();
    return api_->SetInterfaceMTU(c, i, f, m);
  }
  Status SetInterfaceMetric(const Context& c, const windowsInterfaceRef& i, AddressFamily f,
                            const windowsInterfaceMetric& m) override {
    change();
    return api_->SetInterfaceMetric(c, i, f, m);
  }

 private:
  void change() {
    if (++changes_ < 3) return;
    testing::WriteFile(ready_, "");
    for (;;) ::pause();
  }
  std::shared_ptr<windowsNetworkAPI> api_;
  std::string ready_;
  int changes_ = 0;
};

// The child: joins the namespace and applies the plan, publishing the snapshot before the first
// change and again once applied, then marks itself ready and waits to be killed; with "hold" it
// waits before its third change instead. Argument:
// "<namespace>\n<working dir>\n<ifindex>\n<gateway>\n<hold or whole>".
[[maybe_unused]] const bool kCrashChild = [] {
  std::optional<std::string> arg = testing::ChildArg(kCrashRole);
  if (!arg) return false;
  std::vector<std::string> parts = testing::ChildArgLines(*arg);
  if (parts.size() != 5) _exit(2);
  auto quiet = SetNetworkConfigLogger([](std::string_view, std::string_view) {});
  int fd = ::open(("/run/netns/" + parts[0]).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) _exit(3);
  ::close(fd);
  Result<std::shared_ptr<linuxNetworkAPI>> api = openMachineAPI();
  if (!api) _exit(4);
  netconfig::ControlPlaneDialerState dialer;
  std::shared_ptr<windowsNetworkAPI> use = *api;
  if (parts[4] == "hold") use = std::make_shared<HoldBeforeThirdChange>(*api, parts[1] + "/ready");
  // The daemon's apply with the rtnetlink monitor of the namespace: it publishes the snapshot
  // before the first change and again once the plan is applied.
  testing::IoLoop io;
  networkApplyOptions opts;
  testing::Scripted(opts.engines).configurator =
      [&]() -> Result<std::shared_ptr<windowsWireGuardConfigurator>> {
    return std::make_shared<windowsWireGuardConfigurator>(use, windowsHostResolver{}, &dialer,
                                                          &SystemClock::Default());
  };
  opts.executor = io.executor();
  opts.clock = &SystemClock::Default();
  packet::PacketRuntimeSpec spec{.Backend = "daemon", .Kind = "wireguard"};
  spec.WireGuard = wireGuardSpec();
  spec.WireGuard->WorkingDir = parts[1];
  testing::FakeTunnel tunnel("velto0");
  auto applied = io.Run(applyDaemonWireGuardNetwork(Context::Background(), tunnel, spec, opts));
  if (!applied) _exit(5);
  testing::WriteFile(parts[1] + "/ready", "");
  for (;;) ::pause();
}();

class StaleRepairNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<tunTopology> t = makeTunTopology();
    ASSERT_TRUE(t) << t.error().Message();
    topo = std::move(t->topo);
    before = std::move(t->before);
    Status opened = testing::RunInNamespace(&topo->client(), [&]() -> Status {
      Result<std::shared_ptr<linuxNetworkAPI>> a = openMachineAPI();
      if (!a) return Fail(a.error());
      api = *a;
      return {};
    });
    ASSERT_TRUE(opened) << opened.error().Message();
  }
  // Runs the child until it is ready, kills it, and checks it left changes and a private file.
  void crashChild(const std::string& mode) {
    const testing::Uplink& u = topo->uplinks()[0];
    pid_t pid = testing::SpawnSelf(kCrashRole, topo->client().name() + "\n" + dir.path().string() +
                                                   "\n" + std::to_string(topo->IfIndex(u.dev)) +
                                                   "\n" + u.peer_v4 + "\n" + mode);
    bool ready = testing::WaitForPath((dir / "ready").string());
    ::kill(pid, SIGKILL);
    EXPECT_EQ(testing::WaitExit(pid), -SIGKILL);
    ASSERT_TRUE(ready) << "the child never got ready";
    fs::remove(dir / "ready");
    Result<testing::ipstate::Observation> left = testing::ipstate::Observe(topo->client());
    ASSERT_TRUE(left);
    EXPECT_NE(testing::ipstate::Diff(before, *left), "") << "the changes outlive the child";
    struct stat st;
    ASSERT_EQ(::stat((dir / "network_snapshot_velto0.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  std::shared_ptr<windowsWireGuardConfigurator> configurator() {
    return std::make_shared<windowsWireGuardConfigurator>(api, windowsHostResolver{}, nullptr,
                                                          &SystemClock::Default());
  }
  void expectBackToBefore() {
    Result<testing::ipstate::Observation> after = testing::ipstate::Observe(topo->client());
    ASSERT_TRUE(after);
    EXPECT_EQ(testing::ipstate::Diff(before, *after), "");
    EXPECT_TRUE(fs::is_empty(dir.path())) << "the file is retired";
  }
  std::unique_ptr<testing::Topology> topo;
  testing::ipstate::Observation before;
  std::shared_ptr<linuxNetworkAPI> api;
  testing::TempDir dir;
  testing::CapturedNetworkWarnings quiet;
};

TEST_F(StaleRepairNetnsTest, KilledDaemonsSnapshotIsReleasedByTheNextProcess) {
  ASSERT_NO_FATAL_FAILURE(crashChild("whole"));
  staleRepairOptions opts{
      .newNetworkConfigurator = [&]() -> Result<std::shared_ptr<netconfig::SnapshotRestorer>> {
        return configurator();
      }};
  auto [r, err] = repairStalePacketSnapshots(Context::Background(), dir.path().string(), opts);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Result, "released");
  EXPECT_EQ(r.Reason, "stale network snapshot restored");
  EXPECT_EQ(r.Actual, "snapshots=1");
  expectBackToBefore();

  auto [again, err2] = repairStalePacketSnapshots(Context::Background(), dir.path().string(), opts);
  ASSERT_FALSE(err2);
  EXPECT_EQ(again.Result, "already_ok");
}

// The file published before the first change undoes a half-made apply: the next apply's restore
// of stale snapshots brings the namespace back.
TEST_F(StaleRepairNetnsTest, ApplyKilledHalfWayIsUndoneByTheNextApplysRestore) {
  ASSERT_NO_FATAL_FAILURE(crashChild("hold"));
  std::shared_ptr<windowsWireGuardConfigurator> conf = configurator();
  Status s = restoreNetworkSnapshotsBeforeApplyWithRetire(
      Context::Background(), conf.get(), dir.path().string(), platform::retirePacketSnapshot);
  ASSERT_TRUE(s) << s.error().Message();
  expectBackToBefore();
}

}  // namespace
}  // namespace velto::packetnet
