// A power loss while connected: the machine's /etc/resolv.conf survives it, the service's runtime
// folder does not. The kept original of resolv.conf must survive with it, under the packet
// recovery root, so the next start's packet repair can give the file back.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "daemon/compose/engines.h"
#include "engine/interfaces/packet.h"
#include "netaddr/text.h"
#include "support/child_process.h"
#include "support/daemon_files.h"
#include "support/io_loop.h"
#include "support/test_support.h"

namespace velto::compose {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConnectedRole = "packet-root-connected";
constexpr std::string_view kRestartRole = "packet-root-restart";
const std::string kLANResolvConf =
    "# the LAN's resolver\nnameserver 192.168.1.1\nsearch lan.example\n";

// The child's own mount and network namespaces, with dir/resolv.conf bound over the machine's
// file, and the service's layout in dir (configuration in dir, runtime files in dir/run).
// Returns the recovery root the service computes from it.
std::string EnterServiceMachine(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) _exit(20);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(21);
  const fs::path resolv = dir / "resolv.conf";
  if (::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) _exit(22);
  const config::Paths paths = velto::testing::DaemonPathsIn(dir);
  config::resolveServicePathsFunc = [paths] { return Result<config::Paths>(paths); };
  return config::PacketRecoveryRoot(paths);
}

// The daemon's network options as the service hands them over.
daemonNetworkOptions ServiceNetwork(IoPool& pool, const fs::path& dir) {
  return {
      .pool = &pool,
      .legacyRecoveryRoot = config::LegacyPacketRecoveryRoot(velto::testing::DaemonPathsIn(dir))};
}

// Connected: the controller as the service makes it, and DNS set on the tunnel's link through
// the daemon's per-link DNS. Then it waits to be killed. "<dir>\n<old|new>": old plays the
// version that kept its recovery files in the runtime folder.
[[noreturn]] void RunConnectedChild(const std::string& arg) {
  const std::vector<std::string> lines = velto::testing::ChildArgLines(arg);
  const fs::path dir = lines.at(0);
  std::string root = EnterServiceMachine(dir);
  if (lines.at(1) == "old")
    root = config::LegacyPacketRecoveryRoot(velto::testing::DaemonPathsIn(dir));
  fs::create_directories(root);
  velto::testing::IoLoop io;
  const daemonNetworkOptions net = ServiceNetwork(io.pool(), dir);
  auto controller = NewControllerWithRecoveryRoot("daemon", root, SystemClock::Default(), net);
  if (!controller) _exit(23);
  auto dns = openDaemonLinkDNS(root, SystemClock::Default(), net);
  if (!dns) _exit(24);
  if (!(*dns)->Set("Velto", 7, 4, {{*netaddr::ParseIP("10.7.0.1", true)}, {}})) _exit(25);
  velto::testing::WriteFile(dir / "connected", "");
  for (;;) ::pause();
}

// The next boot's start: the controller's repair with no runtime, as the start-up packet repair
// runs it. Writes the result word.
[[noreturn]] void RunRestartChild(const std::string& arg) {
  const fs::path dir = arg;
  const std::string root = EnterServiceMachine(dir);
  velto::testing::IoLoop io;
  auto controller = NewControllerWithRecoveryRoot("daemon", root, SystemClock::Default(),
                                                  ServiceNetwork(io.pool(), dir));
  if (!controller) _exit(30);
  auto* repairer = packet::As<packet::Repairer>(controller->get());
  if (repairer == nullptr) _exit(31);
  auto [result, err] = repairer->Repair(Context::Background());
  if (err) _exit(32);
  velto::testing::WriteFile(dir / "repaired", result.Result);
  _exit(0);
}

// Children take over once every static object exists (the path functions live in other
// translation units), from a global set-up that runs before any test.
class PacketRootChildRoles : public ::testing::Environment {
 public:
  void SetUp() override {
    if (auto arg = velto::testing::ChildArg(kConnectedRole)) RunConnectedChild(*arg);
    if (auto arg = velto::testing::ChildArg(kRestartRole)) RunRestartChild(*arg);
  }
};
[[maybe_unused]] ::testing::Environment* const kPacketRootChildRoles =
    ::testing::AddGlobalTestEnvironment(new PacketRootChildRoles);

TEST(PacketRootPowerLossTest, TheNextStartGivesResolvConfBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount and network namespaces";
  struct Row {
    std::string where;
    bool old_version;  // the killed daemon kept its files in the runtime folder
    bool power_loss;   // the boot empties the runtime folder
    bool restored;
  } rows[] = {
      {"power loss", false, true, true},
      {"update while connected, files at the old place", true, false, true},
      // What the move mends: the kept original went with the runtime folder.
      {"power loss, files at the old place", true, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.where);
    velto::testing::TempDir dir;
    const fs::path resolv = dir / "resolv.conf", run = dir / "run";
    velto::testing::WriteFile(resolv, kLANResolvConf);
    fs::create_directories(run);
    const config::Paths paths = velto::testing::DaemonPathsIn(dir.path());
    auto saved = config::resolveServicePathsFunc;
    config::resolveServicePathsFunc = [paths] { return Result<config::Paths>(paths); };
    const fs::path root = config::PacketRecoveryRoot(paths);
    const fs::path legacy = config::LegacyPacketRecoveryRoot(paths);
    config::resolveServicePathsFunc = saved;
    EXPECT_EQ(root, dir / "packet") << "the service's root lies beside its state";
    EXPECT_EQ(legacy, run / "packet");
    const fs::path used = r.old_version ? legacy : root;

    pid_t connected = velto::testing::SpawnSelf(
        kConnectedRole, dir.path().string() + "\n" + (r.old_version ? "old" : "new"));
    ASSERT_TRUE(velto::testing::WaitForPath(dir / "connected"))
        << "child exit " << velto::testing::WaitExit(connected, std::chrono::seconds(1));
    const std::string crashed = velto::testing::ReadFile(resolv);
    EXPECT_NE(crashed.find("nameserver 10.7.0.1"), std::string::npos) << crashed;
    EXPECT_TRUE(fs::exists(used / "resolv_conf_original.json"));

    // The process dies at once; a boot empties the runtime folder.
    ASSERT_EQ(::kill(connected, SIGKILL), 0);
    EXPECT_EQ(velto::testing::WaitExit(connected), -SIGKILL);
    if (r.power_loss) {
      fs::remove_all(run);
      fs::create_directories(run);
    }

    pid_t restart = velto::testing::SpawnSelf(kRestartRole, dir.path().string());
    ASSERT_EQ(velto::testing::WaitExit(restart), 0);
    EXPECT_EQ(velto::testing::ReadFile(resolv), r.restored ? kLANResolvConf : crashed);
    EXPECT_FALSE(fs::exists(root / "resolv_conf_original.json"));
    EXPECT_FALSE(fs::exists(legacy)) << "the old place is repaired once and removed";
    EXPECT_EQ(velto::testing::ReadFile(dir / "repaired"), "already_ok");
  }
}

}  // namespace
}  // namespace velto::compose
