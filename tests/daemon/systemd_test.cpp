#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/fixture.h"
#include "platform/machinepath/machinepath.h"
#include "platform/servicemanager/systemd.h"
#include "support/private_etc.h"

namespace velto::daemon::testing {
namespace {

using velto::testing::ReadFile;

// The account tools run for real on the root's /etc; a private /etc guards the machine's own
// should one of them not keep to the root.
TEST(SystemdBackendTest, InstallThenPurgeLeavesTheRootAsItWas) {
  velto::testing::TestWithPrivateEtc([] {
    SystemdMachine s;
    const std::string before = TreeDigest(s.root.path());
    auto r = InstallService(Context::Background(), *s.p, s.source, "", false);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(s.TakeLog(), Golden("systemctl_install.log"));
    // The operator group is made with alice, who ran the install through sudo, as its member.
    const std::string groups = ReadFile(s.root / "etc/group");
    ASSERT_TRUE(groups.starts_with(SystemdMachine::kGroups)) << groups;
    const std::string added = groups.substr(std::string(SystemdMachine::kGroups).size());
    EXPECT_TRUE(added.starts_with("velto:x:") && added.ends_with(":alice\n") &&
                std::count(added.begin(), added.end(), '\n') == 1)
        << groups;
    EXPECT_NE(ReadFile(s.root / "etc/gshadow").find("\nvelto:!::alice\n"), std::string::npos);
    EXPECT_EQ(ReadFile(s.root / "etc/systemd/system/veltod.service"),
              WithRoot(Golden("veltod.service"), s.root.path()));
    EXPECT_EQ(ReadFile(s.root / "etc/systemd/user/velto-user-agent.service"),
              WithRoot(Golden("velto-user-agent.service"), s.root.path()));
    EXPECT_EQ(ReadFile(s.root / "etc/polkit-1/rules.d/50-veltod.rules"), Golden("50-veltod.rules"));
    // The GUI's recovery helper beside the binary, root's own, the very file the GUI carries;
    // the polkit action lets pkexec run that file alone, and only for an administrator.
    const fs::path helper = s.root / "opt/VeltoCLI/daemon-recovery.sh";
    const fs::path action = s.root / "usr/share/polkit-1/actions/com.velto.service-recovery.policy";
    struct stat st {};
    ASSERT_EQ(stat(helper.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(ReadFile(helper),
              ReadFile(velto::testing::SourceDir() / "assets/gui/daemon-recovery.sh"));
    EXPECT_EQ(ReadFile(action),
              WithRoot(Golden("com.velto.service-recovery.policy"), s.root.path()));
    EXPECT_EQ(ReadFile(s.B), "velto build 3\n");
    EXPECT_EQ(fs::read_symlink(s.root / "usr/local/bin/velto"), s.B);
    EXPECT_EQ(s.State(), "active\n");

    auto plan = UninstallService(Context::Background(), *s.p, true, true, "", false);
    ASSERT_FALSE(plan.err) << plan.err.Message();
    EXPECT_EQ(JoinLines(plan.result.Actions),
              WithRoot(Golden("uninstall_plan_systemd.txt"), s.root.path()));
    EXPECT_EQ(s.TakeLog(), "") << "the dry run ran systemctl";
    auto u = UninstallService(Context::Background(), *s.p, true, false, plan.result.Binary, false);
    ASSERT_FALSE(u.err) << u.err.Message();
    EXPECT_EQ(s.TakeLog(), Golden("systemctl_uninstall.log"));
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_FALSE(fs::exists(action));
    EXPECT_EQ(ReadFile(s.root / "etc/group"), SystemdMachine::kGroups) << "the group was removed";
    // The tools keep a backup of each file they change, as on any machine.
    fs::remove(s.root / "etc/group-");
    fs::remove(s.root / "etc/gshadow-");
    EXPECT_EQ(TreeDigest(s.root.path()), before);
  });
}

// systemd's own reader finds nothing to complain about in the unit: no unknown key, no value it
// cannot parse (it ignores either with a warning, which would leave the service unconfined); and
// its own rating of the confinement is at most 5.0 of 10 (its threshold counts in tenths).
TEST(SystemdBackendTest, SystemdReadsTheUnitWithoutAComplaintAndRatesItAtMostFive) {
  SystemdMachine s;
  ASSERT_FALSE(InstallService(Context::Background(), *s.p, s.source, "", false).err);
  const std::string unit = s.root / "etc/systemd/system/veltod.service";
  EXPECT_EQ(velto::testing::CommandOutput("systemd-analyze verify '" + unit + "' 2>&1"), "");
  const std::string rating = velto::testing::CommandOutput(
      "systemd-analyze security --offline=yes --threshold=50 --no-pager '" + unit +
      "' 2>&1 && echo within");
  EXPECT_TRUE(rating.ends_with("within\n")) << rating;
}

// A unit written before the confinement and the watchdog existed gets them with the next update.
TEST(SystemdBackendTest, AnUpdateConfinesAUnitWrittenBefore) {
  SystemdMachine s;
  ASSERT_FALSE(InstallService(Context::Background(), *s.p, s.source, "", false).err);
  const fs::path unit = s.root / "etc/systemd/system/veltod.service";
  platform::SystemdUnit old = platform::ParseSystemdUnit(ReadFile(unit));
  old.restart = "on-failure";
  old.service_lines.clear();
  velto::testing::WriteFile(unit, platform::SystemdUnitText(old));
  ASSERT_FALSE(InstallService(Context::Background(), *s.p, s.source, "", false).err);
  EXPECT_EQ(ReadFile(unit), WithRoot(Golden("veltod.service"), s.root.path()));
}

TEST(SystemdBackendTest, AForeignPathEntryIsNeverReplaced) {
  velto::testing::TestWithPrivateEtc([] {
    SystemdMachine s;
    ASSERT_FALSE(InstallService(Context::Background(), *s.p, s.source, "", false).err);
    const std::string link = s.root / "usr/local/bin/velto";
    fs::remove(link);
    velto::testing::WriteFile(link, "someone else's velto");
    auto r = InstallService(Context::Background(), *s.p, s.source, "", false);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Message(), link + " already exists and does not link to " + s.B +
                                   "; it was left in place: remove it or install elsewhere");
    EXPECT_EQ(ReadFile(link), "someone else's velto");
    EXPECT_EQ(s.State(), "active\n") << "the guard did not start the old service again";
    auto u = UninstallService(Context::Background(), *s.p, true, false, "", false);
    ASSERT_FALSE(u.err) << u.err.Message();
    EXPECT_EQ(ReadFile(link), "someone else's velto");
  });
}

TEST(SystemdBackendTest, PurgeVerifiesTheExecStartExactly) {
  for (const std::string exec : {"$ROOT/opt/VeltoCLI/velto run --service --supervisor windows",
                                 "-$ROOT/opt/VeltoCLI/velto run --service --supervisor systemd",
                                 "$ROOT/opt/VeltoCLI/velto run --service --supervisor systemd ;x",
                                 "$ROOT/opt/veltocli/velto run --service --supervisor systemd",
                                 "${DIR}/velto run --service --supervisor systemd"}) {
    velto::testing::TestWithPrivateEtc([&] {
      SystemdMachine s;
      ASSERT_FALSE(InstallService(Context::Background(), *s.p, s.source, "", false).err);
      platform::SystemdUnit unit;
      unit.description = "Velto Daemon";
      unit.exec_start = WithRoot(exec, s.root.path());
      velto::testing::WriteFile(s.root / "etc/systemd/system/veltod.service",
                                platform::SystemdUnitText(unit));
      auto u = UninstallService(Context::Background(), *s.p, true, false, "", false);
      ASSERT_TRUE(u.err) << exec;
      EXPECT_EQ(u.err.Message(), "cannot verify veltod service binary before purge") << exec;
      EXPECT_TRUE(fs::exists(s.B)) << exec;
    });
  }
}

// The account added to the group is the one behind sudo (SUDO_UID), else pkexec (PKEXEC_UID),
// looked up in the root's account database.
TEST(SystemdBackendTest, TheInvokingUserComesFromSudoOrPkexec) {
  SystemdMachine s;
  auto p = NewSystemdServicePlatform(s.root.path(), s.clock);
  struct Case {
    const char* sudo;
    const char* pkexec;
    std::optional<std::pair<uid_t, std::string>> want;
  } cases[] = {
      {"1000", nullptr, std::pair<uid_t, std::string>{1000, "alice"}},
      {nullptr, "1000", std::pair<uid_t, std::string>{1000, "alice"}},
      {"", "1000", std::pair<uid_t, std::string>{1000, "alice"}},
      {"0", "1000", std::nullopt},      // root itself needs no group
      {"4242", nullptr, std::nullopt},  // no account under the root
      {"10x", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  const char* saved_sudo = std::getenv("SUDO_UID");
  const char* saved_pkexec = std::getenv("PKEXEC_UID");
  const std::string keep_sudo = saved_sudo ? saved_sudo : "",
                    keep_pkexec = saved_pkexec ? saved_pkexec : "";
  for (const Case& c : cases) {
    set("SUDO_UID", c.sudo);
    set("PKEXEC_UID", c.pkexec);
    EXPECT_EQ(p->invokingUser(), c.want)
        << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-");
  }
  set("SUDO_UID", saved_sudo ? keep_sudo.c_str() : nullptr);
  set("PKEXEC_UID", saved_pkexec ? keep_pkexec.c_str() : nullptr);
}

TEST(SystemdBackendTest, ChangingUnitsNeedsRoot) {
  platform::SystemdOptions opts{"/nonexistent", nullptr, [] { return false; }};
  auto m = platform::ConnectSystemdServiceManager(opts, platform::kManagerAllAccess);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "manage system units: operation not permitted");
  EXPECT_TRUE(platform::ConnectSystemdServiceManager(opts, platform::kManagerConnect));
}

}  // namespace
}  // namespace velto::daemon::testing
