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

// A machine with the directories a Linux system already has, a fake systemctl on the search
// path that logs its arguments and keeps the unit's state in a file, and a source binary; the
// fake's files live outside the root so that the root can be compared before and after.
struct SystemdMachine {
  TestRoot root;
  velto::testing::TempDir tools;
  SteppingClock clock;
  std::unique_ptr<ServicePlatform> p;
  std::string source = (tools.path() / "velto-src").native();
  std::string B = root / "opt/VeltoCLI/velto";

  SystemdMachine() {
    for (const char* d : {"etc/systemd/system", "etc/systemd/user", "etc/polkit-1/rules.d",
                          "usr/local/bin", "opt", "var/lib", "var/log", "run/user/0"}) {
      fs::create_directories(root / d);
    }
    for (auto it = fs::recursive_directory_iterator(root.path());
         it != fs::recursive_directory_iterator(); ++it) {
      fs::permissions(it->path(), fs::perms(0755));
    }
    // The root's own account database, which the account tools edit (--prefix): root, and
    // alice who runs the install through sudo.
    velto::testing::WriteFile(root / "etc/passwd",
                              "root:x:0:0:root:/root:/bin/sh\n"
                              "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
    velto::testing::WriteFile(root / "etc/shadow",
                              "root:*:19000:0:99999:7:::\n"
                              "alice:*:19000:0:99999:7:::\n");
    velto::testing::WriteFile(root / "etc/group", kGroups);
    velto::testing::WriteFile(root / "etc/gshadow", "root:*::\nsudo:*::\nalice:!::\n");
    fs::permissions(root / "etc/shadow", fs::perms(0640));
    fs::permissions(root / "etc/gshadow", fs::perms(0640));
    WriteExecutable(source, "velto build 3\n");
    const std::string log = (tools.path() / "systemctl.log").native();
    const std::string state = (tools.path() / "veltod.state").native();
    WriteExecutable(tools.path() / "bin/systemctl",
                    "#!/bin/sh\n"
                    "echo \"$*\" >> '" +
                        log +
                        "'\n"
                        "case \"$1\" in\n"
                        "  show) s=$(cat '" +
                        state +
                        "' 2>/dev/null || echo inactive)\n"
                        "        echo \"ActiveState=$s\"; echo MainPID=0 ;;\n"
                        "  start) echo active > '" +
                        state +
                        "' ;;\n"
                        "  stop) echo inactive > '" +
                        state +
                        "' ;;\n"
                        "esac\n");
    p = NewSystemdServicePlatform(root.path(), clock,
                                  {(tools.path() / "bin").native() + ":/usr/bin:/bin"});
    p->invokingUser = [] { return std::optional<std::pair<uid_t, std::string>>({1000, "alice"}); };
  }
  static constexpr const char* kGroups = "root:x:0:\nsudo:x:27:\nalice:x:1000:\n";
  std::string TakeLog() {
    fs::path log = tools.path() / "systemctl.log";
    if (!fs::exists(log)) return "";
    std::string text = ReadFile(log);
    fs::remove(log);
    return text;
  }
  std::string State() { return ReadFile(tools.path() / "veltod.state"); }
};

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
    EXPECT_EQ(ReadFile(s.root / "etc/group"), SystemdMachine::kGroups) << "the group was removed";
    // The tools keep a backup of each file they change, as on any machine.
    fs::remove(s.root / "etc/group-");
    fs::remove(s.root / "etc/gshadow-");
    EXPECT_EQ(TreeDigest(s.root.path()), before);
  });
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
