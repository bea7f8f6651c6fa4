#include <gtest/gtest.h>

#include "daemon/fixture.h"
#include "platform/machine/winerror.h"
#include "support/scripted_platform.h"

namespace velto::daemon::testing {
namespace {

using platform::emu::Fault;

// An installation on the emulated machine: the binary and a sibling in the install directory,
// the data directory, the service, the task and the PATH entry.
struct Installed {
  TestRoot root;
  SteppingClock clock;
  std::unique_ptr<velto::testing::ScriptedPlatform<emulatedServicePlatform>> p =
      velto::testing::NewScriptedPlatform<emulatedServicePlatform>(root.path(), clock);
  std::string D = root / "opt/VeltoCLI";
  std::string B = root / "opt/VeltoCLI/velto";

  explicit Installed(bool with_service = true, std::string command_line = "") {
    WriteExecutable(B, "velto");
    velto::testing::WriteFile(D + "/wintun.dll", "dll");
    fs::create_directories(root / "var/lib/velto");
    velto::testing::WriteFile(root / "var/lib/velto/state.json", "{}");
    auto m = ReadMachine(root.path());
    if (with_service) {
      auto s = InstalledVeltod(*p, B, platform::kServiceRunning);
      if (!command_line.empty()) s.config.BinaryPathName = WithRoot(command_line, root.path());
      m.services.push_back(s);
    }
    m.tasks.push_back({std::string(kUserAgentTaskName), {}, true});
    m.path =
        platform::RegistryValue{"C:\\Windows;" + D + ";C:\\Tools", platform::emu::kRegExpandSZ};
    WriteMachine(root.path(), m);
    p->on.currentExecutable = [] { return Result<std::string>("/usr/bin/velto-uninstaller"); };
  }
  // The machine's state apart from its call log, and the files under the root apart from it.
  std::string State() {
    auto m = ReadMachine(root.path());
    m.calls.clear();
    return json::Marshal(m) + TreeDigest(root / "opt") + TreeDigest(root / "var");
  }
  ServiceOperationOutcome Uninstall(bool purge, bool dry = false, std::string_view expected = "") {
    return UninstallService(Context::Background(), *p, purge, dry, expected, false);
  }
};

TEST(UninstallServiceTest, NothingInstalledStillCleansUp) {
  Installed e(/*with_service=*/false);
  auto r = e.Uninstall(false);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.result.Unit, "Windows Service veltod");
  EXPECT_EQ(r.result.Binary, "") << "only a purge reports the binary";
  auto m = ReadMachine(e.root.path());
  EXPECT_TRUE(m.tasks.empty());
  EXPECT_EQ(m.path->text, "C:\\Windows;C:\\Tools");
  EXPECT_EQ(m.path->type, platform::emu::kRegExpandSZ);
  EXPECT_TRUE(fs::exists(e.B)) << "no purge keeps the files";
  // A second run finds the task already gone and still succeeds.
  auto again = e.Uninstall(false);
  EXPECT_FALSE(again.err) << again.err.Message();
}

TEST(UninstallServiceTest, PurgeRemovesServiceDataAndInstallDirectory) {
  Installed e;
  auto plan = e.Uninstall(true, /*dry=*/true);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  EXPECT_EQ(JoinLines(plan.result.Actions),
            WithRoot(Golden("uninstall_plan_emulated.txt"), e.root.path()));
  EXPECT_EQ(plan.result.Binary, e.B);
  auto r = e.Uninstall(true, false, plan.result.Binary);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto m = ReadMachine(e.root.path());
  EXPECT_TRUE(m.services.empty());
  EXPECT_TRUE(m.tasks.empty());
  EXPECT_FALSE(fs::exists(e.D));
  EXPECT_FALSE(fs::exists(e.root / "var/lib/velto"));
  EXPECT_TRUE(fs::exists(e.root / "opt")) << "only the VeltoCLI directory goes";
}

TEST(UninstallServiceTest, PurgeRefusals) {
  struct Case {
    std::string where;
    std::string command_line;  // registered; $ROOT replaced
    std::string expected;      // from an earlier plan
    std::string want;
  };
  const std::vector<Case> cases = {
      {"another tool's arguments",
       "$ROOT/opt/VeltoCLI/velto run --service --supervisor windows --x", "",
       "cannot verify veltod service binary before purge"},
      {"another lifecycle word", "$ROOT/opt/VeltoCLI/velto run --service --supervisor systemd", "",
       "cannot verify veltod service binary before purge"},
      {"arguments in another case", "$ROOT/opt/VeltoCLI/velto RUN --service --supervisor windows",
       "", "cannot verify veltod service binary before purge"},
      {"binary outside a VeltoCLI directory",
       "$ROOT/usr/local/bin/velto run --service --supervisor windows", "",
       "cannot verify veltod service binary before purge"},
      {"relative binary", "velto run --service --supervisor windows", "",
       "cannot verify veltod service binary before purge"},
      {"the binary moved after the plan",
       "$ROOT/opt/VeltoCLI/velto run --service --supervisor windows", "$ROOT/srv/VeltoCLI/velto",
       "verified Velto binary path changed after purge plan: $ROOT/srv/VeltoCLI/velto != "
       "$ROOT/opt/VeltoCLI/velto"},
  };
  for (const auto& c : cases) {
    for (bool dry : {true, false}) {
      Installed e(true, c.command_line);
      const std::string before = e.State();
      auto r = e.Uninstall(true, dry, WithRoot(c.expected, e.root.path()));
      std::string where = c.where + (dry ? " (dry run)" : "");
      ASSERT_TRUE(r.err) << where;
      EXPECT_EQ(r.err.Message(), WithRoot(c.want, e.root.path())) << where;
      EXPECT_EQ(e.State(), before) << where << ": something changed";
    }
  }
}

TEST(UninstallServiceTest, PurgeFromInsideTheInstallDirectorySchedulesTheRest) {
  Installed e;
  e.p->on.currentExecutable = [&] { return Result<std::string>(e.B); };
  auto r = e.Uninstall(true);
  ASSERT_FALSE(r.err) << r.err.Message();
  const std::vector<std::string> tail(r.result.Actions.end() - 3, r.result.Actions.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"remove install directory except current executable " + e.D,
                                      "schedule current executable delete on reboot -> " + e.B,
                                      "schedule install directory delete on reboot -> " + e.D}));
  EXPECT_TRUE(fs::exists(e.B)) << "the running uninstaller stays";
  EXPECT_FALSE(fs::exists(e.D + "/wintun.dll"));
  EXPECT_EQ(ReadMachine(e.root.path()).pending_deletes, (std::vector<std::string>{e.B, e.D}));
}

TEST(UninstallServiceTest, AServiceMarkedForDeletionCountsAsDeleted) {
  Installed e;
  auto m = ReadMachine(e.root.path());
  m.faults.push_back({"Delete", 1072});
  WriteMachine(e.root.path(), m);
  auto r = e.Uninstall(false);
  EXPECT_FALSE(r.err) << r.err.Message();
}

TEST(UninstallServiceTest, TheDryRunNeedsNoRights) {
  Installed e;
  auto m = ReadMachine(e.root.path());
  m.admin = false;
  WriteMachine(e.root.path(), m);
  const std::string before = e.State();
  auto plan = e.Uninstall(true, true);
  ASSERT_FALSE(plan.err) << plan.err.Message();
  EXPECT_TRUE(plan.result.DryRun);
  EXPECT_EQ(plan.result.Binary, e.B);
  EXPECT_EQ(e.State(), before);
  auto r = e.Uninstall(true, false, plan.result.Binary);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "connect service manager: access is denied (Windows error 5)");
}

TEST(UninstallServiceTest, TheInstallDirectoryGuard) {
  Installed e;
  for (const std::string& dir :
       std::vector<std::string>{"/usr/local/bin", e.root / "usr/local/bin", "/opt/VeltoCLI"}) {
    auto st = removeWindowsInstallDir(*e.p, dir);
    ASSERT_FALSE(st) << dir;
  }
  EXPECT_EQ(removeWindowsInstallDir(*e.p, e.root / "usr/local/bin").error().Message(),
            "remove " + e.root / "usr/local/bin" +
                ": refusing to remove non-VeltoCLI install directory; delete it manually if this "
                "was intentional");
  EXPECT_EQ(removeWindowsInstallDir(*e.p, "/opt/VeltoCLI").error().Message(),
            "remove /opt/VeltoCLI: refusing to remove a directory outside the install root " +
                e.root.path().native());
}

}  // namespace
}  // namespace velto::daemon::testing
