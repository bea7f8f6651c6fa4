#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon/fixture.h"
#include "platform/machine/winerror.h"
#include "support/scripted_platform.h"

namespace velto::daemon::testing {
namespace {

using platform::WinErr;
using platform::emu::Fault;

// The emulated machine under a fresh root, with a source binary outside it and recording fakes
// for the companions another layer supplies.
struct EmulatedInstall {
  TestRoot root;
  velto::testing::TempDir src_dir;
  SteppingClock clock;
  std::unique_ptr<velto::testing::ScriptedPlatform<emulatedServicePlatform>> p =
      velto::testing::NewScriptedPlatform<emulatedServicePlatform>(root.path(), clock);
  std::string source = (src_dir.path() / "velto").native();
  std::string B = root / "opt/VeltoCLI/velto";
  std::vector<std::string> hooks;

  EmulatedInstall() {
    WriteExecutable(source, "velto build 2\n");
    p->on.WriteDLLIfChanged = [this](std::string_view path, mode_t mode) {
      hooks.push_back(Sprintf("dll %s %o", path, mode));
      return std::pair<std::string, Error>{"bin/amd64/wintun.dll", {}};
    };
    p->on.InstallACLAssets = [this](std::string_view dir) -> Status {
      hooks.push_back(Sprintf("acl %s", dir));
      return {};
    };
  }

  void AddService(platform::emu::ServiceRecord s) {
    auto m = ReadMachine(root.path());
    m.services.push_back(std::move(s));
    WriteMachine(root.path(), m);
  }
  void AddFault(Fault f) {
    auto m = ReadMachine(root.path());
    m.faults.push_back(std::move(f));
    WriteMachine(root.path(), m);
  }
  ServiceOperationOutcome Install(std::string_view binary = "", bool dry = false) {
    return InstallService(Context::Background(), *p, source, binary, dry);
  }
};

TEST(InstallServiceTest, DryRunsReturnThePlanAndChangeNothing) {
  {
    EmulatedInstall e;
    const std::string before = TreeDigest(e.root.path());
    auto r = e.Install("", true);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.result.DryRun);
    EXPECT_EQ(r.result.Binary, e.B);
    EXPECT_EQ(r.result.Unit, "Windows Service veltod");
    EXPECT_EQ(r.result.Actions.size(), 14u);
    std::string golden = WithRoot(Golden("install_plan_emulated.txt"), e.root.path());
    EXPECT_EQ(JoinLines(r.result.Actions), golden.replace(golden.find("$SRC"), 4, e.source));
    EXPECT_EQ(TreeDigest(e.root.path()), before) << "a dry run changed the root";
    EXPECT_TRUE(e.hooks.empty());
  }
  {
    TestRoot root;
    velto::testing::TempDir src;
    SteppingClock clock;
    auto p = velto::testing::NewScriptedPlatform<systemdServicePlatform>(root.path(), clock);
    p->on.invokingUser = [] { return std::optional<std::pair<uid_t, std::string>>({1000, "alice"}); };
    WriteExecutable(src / "velto", "velto build 2\n");
    p->on.windowsConnectServiceManager =
        [](uint32_t) -> Result<std::unique_ptr<windowsServiceManager>> {
      ADD_FAILURE() << "a dry run connected to the service manager";
      return Fail(errors::New("unexpected"));
    };
    const std::string before = TreeDigest(root.path());
    auto r = InstallService(Context::Background(), *p, (src / "velto").native(), "", true);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.result.DryRun);
    EXPECT_EQ(r.result.Unit, "systemd unit veltod.service");
    std::string golden = WithRoot(Golden("install_plan_systemd.txt"), root.path());
    EXPECT_EQ(JoinLines(r.result.Actions),
              golden.replace(golden.find("$SRC"), 4, (src / "velto").native()));
    EXPECT_EQ(TreeDigest(root.path()), before);
  }
}

TEST(InstallServiceTest, RefusesBadSourcesAndTargetsBeforeOpeningAnything) {
  struct Case {
    std::string where;
    std::string source;  // empty: the fixture's
    std::string binary;  // relative to the root unless absolute
    std::function<void(EmulatedInstall&)> setup;
    std::string want;  // with $ROOT
  };
  const std::vector<Case> cases = {
      {"missing source", "/nonexistent/velto", "", nullptr,
       "stat source binary: stat /nonexistent/velto: no such file or directory"},
      {"quote in target", "", "opt/Velto\"CLI/velto", nullptr,
       "binary path must not contain quotes or newlines: $ROOT/opt/Velto\"CLI/velto"},
      {"newline in target", "", "opt/VeltoCLI/vel\nto", nullptr,
       "binary path must not contain quotes or newlines: $ROOT/opt/VeltoCLI/vel\nto"},
      {"world-writable install directory", "", "",
       [](EmulatedInstall& e) {
         fs::create_directories(e.root / "opt/VeltoCLI");
         fs::permissions(e.root / "opt/VeltoCLI", fs::perms(0777));
       },
       "refusing service binary $ROOT/opt/VeltoCLI/velto: $ROOT/opt/VeltoCLI is writable by "
       "group or others"},
      {"group-writable root", "", "",
       [](EmulatedInstall& e) { fs::permissions(e.root.path(), fs::perms(0775)); },
       "refusing service binary $ROOT/opt/VeltoCLI/velto: $ROOT is writable by group or others"},
      {"binary owned by another user", "", "",
       [](EmulatedInstall& e) {
         WriteExecutable(e.B, "old");
         ASSERT_EQ(chown(e.B.c_str(), 4321, 4321), 0);
       },
       "refusing service binary $ROOT/opt/VeltoCLI/velto: $ROOT/opt/VeltoCLI/velto is owned by "
       "uid 4321, not root"},
      {"target outside the root", "", "/usr/local/bin/velto", nullptr,
       "refusing service binary /usr/local/bin/velto: it is outside the install root $ROOT"},
  };
  for (const auto& c : cases) {
    for (bool dry : {true, false}) {
      EmulatedInstall e;
      if (c.setup) c.setup(e);
      const std::string before = TreeDigest(e.root.path());
      std::string binary = c.binary.empty() || c.binary[0] == '/' ? c.binary : e.root / c.binary;
      auto r = InstallService(Context::Background(), *e.p, c.source.empty() ? e.source : c.source,
                              binary, dry);
      std::string where = c.where + (dry ? " (dry run)" : "");
      ASSERT_TRUE(r.err) << where;
      EXPECT_EQ(r.err.Message(), WithRoot(c.want, e.root.path())) << where;
      EXPECT_TRUE(r.result.Actions.empty()) << where;
      EXPECT_EQ(TreeDigest(e.root.path()), before) << where << ": the machine was touched";
    }
  }
}

TEST(InstallServiceTest, TheInstallWritesTheEmbeddedACLAssetsBesideTheBinary) {
  EmulatedInstall e;
  // The platform's own step instead of the recording fake.
  e.p->on.InstallACLAssets = nullptr;  // the machine's own again
  auto r = e.Install();
  ASSERT_FALSE(r.err) << r.err.Message();
  const fs::path A = e.root / "opt/VeltoCLI/acl-assets";
  EXPECT_EQ(fs::status(A).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(A / "pac/template-global.pac").permissions(), fs::perms(0644));
  EXPECT_TRUE(fs::exists(A / "gfwlist/gfwlist.seed.txt"));
}

TEST(InstallServiceTest, FreshInstallRegistersEverything) {
  EmulatedInstall e;
  auto r = e.Install();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.result.DryRun);
  EXPECT_EQ(velto::testing::ReadFile(e.B), "velto build 2\n");
  EXPECT_EQ(fs::status(e.B).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(e.root / "var/lib/velto").permissions(), fs::perms(0700));
  const std::string D = e.root / "opt/VeltoCLI";
  EXPECT_EQ(e.hooks,
            (std::vector<std::string>{"dll " + D + "/wintun.dll 644", "acl " + D + "/acl-assets"}));

  auto m = ReadMachine(e.root.path());
  ASSERT_EQ(m.services.size(), 1u);
  const auto& s = m.services[0];
  EXPECT_EQ(s.config.BinaryPathName, e.B + " run --service --supervisor windows");
  EXPECT_EQ(s.config.DisplayName, "Velto Daemon");
  EXPECT_EQ(s.config.Description, "Velto privileged control daemon");
  EXPECT_EQ(s.config.StartType, 2u);
  EXPECT_EQ(s.config.ServiceType, 0x10u);
  EXPECT_EQ(s.config.SidType, 1u);
  EXPECT_EQ(s.security_descriptor, kServiceSDDL);
  EXPECT_EQ(s.recovery_actions,
            (std::vector<platform::RecoveryAction>{{1, 1000}, {1, 5000}, {0, 0}}));
  EXPECT_EQ(s.recovery_reset_seconds, 86400u);
  EXPECT_TRUE(s.failure_actions_on_non_crash);
  EXPECT_EQ(s.state, platform::kServiceRunning);
  ASSERT_EQ(m.tasks.size(), 1u);
  EXPECT_EQ(m.tasks[0].name, "\\VeltoCLI\\VeltoCLI User Agent");
  EXPECT_TRUE(m.tasks[0].running);
  ASSERT_TRUE(m.path.has_value());
  EXPECT_EQ(m.path->text, D);
  EXPECT_EQ(m.environment_broadcasts, 1u);
  // No temporary copy is left beside the binary.
  EXPECT_EQ(std::distance(fs::directory_iterator(D), fs::directory_iterator()), 1);
}

TEST(InstallServiceTest, UpdateKeepsAnotherAccountAndRestarts) {
  EmulatedInstall e;
  auto old = InstalledVeltod(*e.p, e.root / "opt/VeltoCLI/old-velto", platform::kServiceRunning);
  old.config.ServiceStartName = "NT AUTHORITY\\LocalService";
  e.AddService(old);
  auto r = e.Install();
  ASSERT_FALSE(r.err) << r.err.Message();
  auto m = ReadMachine(e.root.path());
  ASSERT_EQ(m.services.size(), 1u);
  EXPECT_EQ(m.services[0].config.ServiceStartName, "NT AUTHORITY\\LocalService");
  EXPECT_EQ(m.services[0].config.BinaryPathName, e.B + " run --service --supervisor windows");
  EXPECT_EQ(m.services[0].state, platform::kServiceRunning);
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "Control veltod 1"), m.calls.end());
  EXPECT_NE(std::find(m.calls.begin(), m.calls.end(), "UpdateConfig veltod"), m.calls.end());
}

TEST(InstallServiceTest, InstallFromTheInstalledCopySkipsTheCopy) {
  EmulatedInstall e;
  WriteExecutable(e.B, "installed build\n");
  struct stat before;
  ASSERT_EQ(stat(e.B.c_str(), &before), 0);
  auto r = InstallService(Context::Background(), *e.p, e.B, "", false);
  ASSERT_FALSE(r.err) << r.err.Message();
  struct stat after;
  ASSERT_EQ(stat(e.B.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the binary was replaced";
  EXPECT_EQ(velto::testing::ReadFile(e.B), "installed build\n");
}

TEST(InstallServiceTest, AFailureAfterTheStopRestartsTheOldService) {
  Error boom = WinErr(87);
  struct Case {
    std::string where;
    std::function<void(EmulatedInstall&)> inject;
    std::string want;  // with $ROOT
  };
  const std::string kBoom = "the parameter is incorrect (Windows error 87)";
  const std::vector<Case> cases = {
      {"12 copy",
       [&](EmulatedInstall& e) {
         e.p->on.copyWindowsServiceBinary = [&](std::string_view, std::string_view) -> Status {
           return Fail(errors::Errorf("open source binary: %w", boom));
         };
       },
       "open source binary: " + kBoom},
      {"13 wintun",
       [&](EmulatedInstall& e) {
         e.p->on.WriteDLLIfChanged = [&](std::string_view, mode_t) {
           return std::pair<std::string, Error>{"bin/amd64/wintun.dll", boom};
         };
       },
       "install embedded bin/amd64/wintun.dll to $ROOT/opt/VeltoCLI/wintun.dll: " + kBoom},
      {"14 data directory",
       [](EmulatedInstall& e) {
         fs::create_directories(e.root / "var/lib");
         velto::testing::WriteFile(e.root / "var/lib/velto", "not a directory");
       },
       "mkdir $ROOT/var/lib/velto: mkdir $ROOT/var/lib/velto: not a directory"},
      {"15 acl assets",
       [&](EmulatedInstall& e) {
         e.p->on.InstallACLAssets = [&](std::string_view) -> Status {
           return Fail(errors::Errorf("install embedded acl assets: %w", boom));
         };
       },
       "install embedded acl assets: " + kBoom},
      {"16 machine PATH",
       [](EmulatedInstall& e) {
         e.AddFault({"RegOpenKey", 87});
       },
       "open machine environment registry: " + kBoom},
      {"17 agent task",
       [](EmulatedInstall& e) {
         e.AddFault({"schtasks /Create", 5, 1, "ERROR: Access is denied."});
       },
       "schtasks.exe /Create /TN \\VeltoCLI\\VeltoCLI User Agent /XML $TMPXML /F: ERROR: Access "
       "is denied."},
      {"18 update config",
       [](EmulatedInstall& e) {
         e.AddFault({"UpdateConfig", 87});
       },
       kBoom},
      {"19 security",
       [](EmulatedInstall& e) {
         e.AddFault({"SetSecurityDescriptor", 87});
       },
       kBoom},
      {"20 recovery",
       [](EmulatedInstall& e) {
         e.AddFault({"SetRecoveryActions", 87});
       },
       kBoom},
      {"21 restart",
       [](EmulatedInstall& e) {
         e.AddFault({"Start", 87});
       },
       kBoom},
      {"19 with the guard's start failing too",
       [](EmulatedInstall& e) {
         e.AddFault({"SetSecurityDescriptor", 87});
         e.AddFault({"Start", 1052});
       },
       kBoom + "\n" + "the requested control is not valid for this service (Windows error 1052)"},
  };
  for (const auto& c : cases) {
    EmulatedInstall e;
    e.AddService(InstalledVeltod(*e.p, e.B, platform::kServiceRunning));
    c.inject(e);
    auto r = e.Install();
    ASSERT_TRUE(r.err) << c.where;
    std::string msg = r.err.Message();
    std::string want = WithRoot(c.want, e.root.path());
    if (size_t x = want.find("$TMPXML"); x != std::string::npos) {
      // The definition's temporary path is random; everything around it is fixed.
      size_t start = msg.find("/XML ") + 5, end = msg.find(" /F");
      ASSERT_NE(end, std::string::npos) << c.where;
      EXPECT_TRUE(msg.substr(start, end - start).ends_with("/user-agent-task.xml")) << msg;
      want.replace(x, 7, msg.substr(start, end - start));
    }
    EXPECT_EQ(msg, want) << c.where;
    EXPECT_EQ(r.result.Binary, e.B) << c.where;
    auto m = ReadMachine(e.root.path());
    ASSERT_EQ(m.services.size(), 1u) << c.where;
    bool guard_failed = c.where.find("guard") != std::string::npos;
    EXPECT_EQ(m.services[0].state,
              guard_failed ? platform::kServiceStopped : platform::kServiceRunning)
        << c.where << ": the guard did not restart the service";
  }
}

TEST(InstallServiceTest, FreshInstallFailureStartsNothing) {
  EmulatedInstall e;
  e.AddFault({"SetSecurityDescriptor", 87});
  auto r = e.Install();
  ASSERT_TRUE(r.err);
  auto m = ReadMachine(e.root.path());
  ASSERT_EQ(m.services.size(), 1u);
  EXPECT_EQ(m.services[0].state, platform::kServiceStopped);
}

TEST(InstallServiceTest, ALockedBinaryIsFreedAndCopiedAgainWithinThirtySeconds) {
  for (int failures : {3, -1}) {
    EmulatedInstall e;
    int attempts = 0, terminations = 0;
    e.p->on.copyWindowsServiceBinary = [&](std::string_view s, std::string_view b) -> Status {
      ++attempts;
      if (failures < 0 || attempts <= failures) {
        return Fail(errors::Errorf("install binary: %w", WinErr(32)));
      }
      return copyWindowsServiceBinary(s, b);
    };
    e.p->on.terminateWindowsProcessesByPath = [&](const Context&, std::string_view path) -> Status {
      EXPECT_EQ(path, e.B);
      ++terminations;
      return {};
    };
    const Duration start = e.clock.Elapsed();
    auto r = e.Install();
    if (failures > 0) {
      ASSERT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(attempts, failures + 1);
      // One termination before the first copy (the stale-process step), one per failed copy.
      EXPECT_EQ(terminations, 1 + failures);
      EXPECT_EQ(velto::testing::ReadFile(e.B), "velto build 2\n");
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(platform::IsWinErr(r.err, 32)) << r.err.Message();
      Duration spent = e.clock.Elapsed() - start;
      EXPECT_GE(spent, std::chrono::seconds(30));
      EXPECT_LT(spent, std::chrono::seconds(31));
    }
  }
}

TEST(InstallServiceTest, AServiceThatNeverStopsIsEndedThroughItsProcesses) {
  EmulatedInstall e;
  auto s = InstalledVeltod(*e.p, e.B, platform::kServiceRunning);
  s.stop_to = platform::kServiceStopPending;  // the control is taken, the service hangs
  e.AddService(s);
  int terminations = 0;
  e.p->on.terminateWindowsProcessesByPath = [&](const Context&, std::string_view) -> Status {
    // Ending the service's process is what finally stops it.
    ++terminations;
    auto m = ReadMachine(e.root.path());
    m.services[0].state = platform::kServiceStopped;
    m.services[0].stop_to = platform::kServiceStopped;
    WriteMachine(e.root.path(), m);
    return {};
  };
  auto r = e.Install();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_GE(terminations, 1);
  EXPECT_GE(e.clock.Elapsed(), std::chrono::seconds(10)) << "the stop was not waited for";
  EXPECT_EQ(ReadMachine(e.root.path()).services[0].state, platform::kServiceRunning);
}

TEST(InstallServiceTest, WithoutAdministratorRightsTheConnectionFails) {
  EmulatedInstall e;
  auto m = ReadMachine(e.root.path());
  m.admin = false;
  WriteMachine(e.root.path(), m);
  auto r = e.Install();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "connect service manager: access is denied (Windows error 5)");
  EXPECT_TRUE(platform::IsWinErr(r.err, 5));
  EXPECT_FALSE(fs::exists(e.B));
}

}  // namespace
}  // namespace velto::daemon::testing
