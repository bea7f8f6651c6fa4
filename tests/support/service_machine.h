// Machines under a temporary root for the tests of the service steps and of the commands that
// drive them (header-only): a root that is never "/", a clock that moves exactly as far as the
// code waits, a digest of a tree, and a Linux machine with systemd.
//
//   SystemdMachine m;   // a fake systemctl on its search path, alice in its account database
//   auto r = daemon::InstallService(ctx, *m.p, m.source, "", false);
//   EXPECT_EQ(m.State(), "active\n");
//
// The systemd machine's account database is edited by the real account tools: run what installs
// or purges inside TestWithPrivateEtc (support/private_etc.h).
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "daemon/service.h"
#include "support/test_support.h"
#include "support/scripted_platform.h"

namespace velto::testing {

// A clock for blocking waits on the test's own thread: each timer advances the time by its
// delay and fires at once, so a 10 s wait takes no real time and its length is exact.
class SteppingClock final : public Clock {
 public:
  Time Now() override { return Time::FromUnix(1700000000).Add(elapsed_); }
  MonoTime Monotonic() override { return MonoTime() + std::chrono::hours(1) + elapsed_; }
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override {
    if (d > Duration::zero()) elapsed_ += d;
    fn();
    return TimerHandle();
  }
  Duration Elapsed() const { return elapsed_; }

 private:
  Duration elapsed_{0};
};

// A root directory for destructive steps; refuses "/" so no test can reach the machine's own
// files.
class TestRoot {
 public:
  TestRoot() {
    root_ = std::filesystem::weakly_canonical(dir_.path());
    if (root_ == "/" || root_.empty()) throw std::runtime_error("refusing / as a test root");
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
  }
  const std::filesystem::path& path() const { return root_; }
  std::string operator/(const std::string& rel) const { return (root_ / rel).native(); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
};

// A hash of every entry under dir: paths, types, modes, link targets and file bytes.
inline std::string TreeDigest(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st;
    lstat(it->path().c_str(), &st);
    std::string line =
        it->path().lexically_relative(dir).native() + " " + std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(it->path()).native();
    if (S_ISREG(st.st_mode)) line += " " + ReadFile(it->path());
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (auto& l : lines) all += l + "\n";
  return std::to_string(std::hash<std::string>{}(all)) + "\n" + all;
}

// Makes an executable file with the given bytes, mode 0755.
inline void WriteExecutable(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  WriteFile(path, bytes);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// A machine with the directories a Linux system already has, its own account database (root,
// and alice who runs the install through sudo), a fake systemctl on the search path that logs
// its arguments and keeps the unit's state in a file, and a source binary; the fake's files
// live outside the root so that the root can be compared before and after.
struct SystemdMachine {
  TestRoot root;
  TempDir tools;
  SteppingClock clock;
  std::unique_ptr<testing::ScriptedPlatform<daemon::systemdServicePlatform>> p;
  std::string source = (tools.path() / "velto-src").native();
  std::string B = root / "opt/VeltoCLI/velto";

  SystemdMachine() {
    for (const char* d : {"etc/systemd/system", "etc/systemd/user", "etc/polkit-1/rules.d",
                          "usr/share/polkit-1/actions", "usr/local/bin", "opt", "var/lib", "var/log", "run/user/0"}) {
      std::filesystem::create_directories(root / d);
    }
    for (auto it = std::filesystem::recursive_directory_iterator(root.path());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      std::filesystem::permissions(it->path(), std::filesystem::perms(0755));
    }
    // The root's own account database, which the account tools edit (--prefix): root, and
    // alice who runs the install through sudo.
    WriteFile(root / "etc/passwd",
              "root:x:0:0:root:/root:/bin/sh\n"
              "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
    WriteFile(root / "etc/shadow",
              "root:*:19000:0:99999:7:::\n"
              "alice:*:19000:0:99999:7:::\n");
    WriteFile(root / "etc/group", kGroups);
    WriteFile(root / "etc/gshadow", "root:*::\nsudo:*::\nalice:!::\n");
    std::filesystem::permissions(root / "etc/shadow", std::filesystem::perms(0640));
    std::filesystem::permissions(root / "etc/gshadow", std::filesystem::perms(0640));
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
    p = testing::NewScriptedPlatform<daemon::systemdServicePlatform>(
        root.path(), clock,
        daemon::SystemdPlatformOptions{(tools.path() / "bin").native() + ":/usr/bin:/bin"});
    p->on.invokingUser = [] { return std::optional<std::pair<uid_t, std::string>>({1000, "alice"}); };
  }
  static constexpr const char* kGroups = "root:x:0:\nsudo:x:27:\nalice:x:1000:\n";
  std::string TakeLog() {
    std::filesystem::path log = tools.path() / "systemctl.log";
    if (!std::filesystem::exists(log)) return "";
    std::string text = ReadFile(log);
    std::filesystem::remove(log);
    return text;
  }
  std::string State() { return ReadFile(tools.path() / "veltod.state"); }
};

}  // namespace velto::testing
